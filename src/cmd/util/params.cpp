/*
 * Rewrites path-like values inside command-line arguments before they are sent. Each argument is
 * scanned for candidate values, and any value that names something existing locally, once
 * backslashes become slashes and the path is cleaned, is replaced in place by that cleaned form.
 * Other values and arguments pass through unchanged.
 */
#include "cmd/util/params.h"

#include <algorithm>

#include "util/files.h"

namespace vyn::cmd::util {
namespace {

// Splits at sep and drops empty pieces, so "a,,b," gives {"a","b"}; running to start == size keeps
// the last piece after the final separator.
std::vector<std::string> splitDropEmpty(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

std::vector<std::string> extractValues(std::string_view arg) {
  std::string text;
  text.reserve(arg.size());
  for (char c : arg) {
    // Example: +path:models\a becomes path:models\a, splitting at ':' leaves models\a as the
    // candidate, and a blank between values acts like a comma.
    if (c == '@' || c == '+' || c == '"' || c == '\'') continue;
    text += c == ' ' ? ',' : c;
  }
  std::vector<std::string> values;
  for (const auto& piece : splitDropEmpty(text, ',')) {
    auto parts = splitDropEmpty(piece, ':');
    if (!parts.empty()) values.push_back(std::move(parts.back()));
  }
  return values;
}

std::string normalizeValidPath(const std::string& value) {
  // Backslashes are separators on the platform these paths were typed on; clean them as such.
  std::string slashed = value;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  std::string cleaned = vyn::util::CleanPath(slashed);
  auto exists = vyn::util::DoesExist(cleaned);
  if (exists && *exists) return cleaned;
  return value;
}

std::vector<std::string> normalizeParams(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (std::string arg : args) {
    for (const auto& value : extractValues(arg)) {
      // The value is searched for in the argument as already rewritten, and only its first
      // occurrence is replaced.
      size_t at = arg.find(value);
      if (at == std::string::npos) continue;
      arg.replace(at, value.size(), normalizeValidPath(value));
    }
    out.push_back(std::move(arg));
  }
  return out;
}

}  // namespace vyn::cmd::util
