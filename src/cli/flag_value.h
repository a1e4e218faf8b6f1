// The interface of typed option values: the parser calls Set with the word the user typed,
// help shows Type as the value placeholder, forwarding reads String.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vyn::cli {

class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual std::string String() const = 0;
  // Validates the word; on success stores it, on failure leaves the value unchanged.
  virtual Result<void> Set(std::string_view word) = 0;
  virtual std::string Type() const = 0;
  // The fixed words the option accepts (for completion and manual pages); empty for free text.
  virtual std::vector<std::string> Choices() const { return {}; }
};

}  // namespace vyn::cli
