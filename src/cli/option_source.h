// Read access to the options of a parsed command line, by name and type. The command tree
// implements it; forwarding reads through it, so this folder needs nothing of the parser.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vyn::cli {

class OptionSource {
 public:
  virtual ~OptionSource() = default;
  // Each fails when no option of the name is visible from here, or it has another type.
  virtual Result<bool> GetBool(std::string_view name) const = 0;
  virtual Result<std::string> GetString(std::string_view name) const = 0;
  virtual Result<std::vector<std::string>> GetStringArray(std::string_view name) const = 0;
  virtual Result<std::int64_t> GetInt(std::string_view name) const = 0;
};

}  // namespace vyn::cli
