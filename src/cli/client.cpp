/*
 * Maps request types to the text the service expects and tells final invocation states apart.
 */
#include "cli/client.h"

namespace vyn::cli {

std::string_view String(RequestType type) {
  switch (type) {
    case RequestType::CLI:
      return "cli";
    case RequestType::Sqlfluff:
      return "sqlfluff";
    case RequestType::Sqlfmt:
      return "sqlfmt";
  }
  // Reached only for a value outside the three enumerators.
  return "";
}

bool IsInvocationStateFinal(std::string_view state) {
  return state == "success" || state == "canceled" || state == "failed";
}

}  // namespace vyn::cli
