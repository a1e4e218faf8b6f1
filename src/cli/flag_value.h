// The interface of typed option values: the parser calls Set with the word the user typed,
// help shows Type as the value placeholder, forwarding reads String.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace vyn::cli {

class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual std::string String() const = 0;
  // Validates the word; on success stores it, on failure leaves the value unchanged.
  virtual Result<void> Set(std::string_view word) = 0;
  virtual std::string Type() const = 0;
};

}  // namespace vyn::cli
