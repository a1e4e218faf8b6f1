/*
 * Validates and stores the word-valued command-line flags. Each Set checks the word against a
 * fixed list and calls store only on a match, so a rejected word keeps the earlier value. Choices
 * offers the same lists. Resource, indirect-selection and output words must match exactly. The
 * sqlfluff format and templater are lowercased first and stored lowercased.
 */
#include "cli/flag_types.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace vyn::cli {
namespace {

bool contains(const std::vector<std::string>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The cast to unsigned char keeps bytes above 0x7f from reaching tolower as negative values, which
// would be undefined.
std::string lower(std::string_view word) {
  std::string out(word);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "a", "b", "c" without the outer quotes: the accepted words joined by `", "`.
std::string quotedList(const std::vector<std::string>& words) {
  // Example: raw and jinja give raw", "jinja, and the quotes around {} in the caller's format
  // complete it.
  return fmt::format("{}", fmt::join(words, "\", \""));
}

const std::vector<std::string> kResourceTypes = {
    "metric",   "semantic_model", "saved_query", "source",   "analysis", "default",
    "exposure", "test",           "seed",        "snapshot", "model",    "all"};

// Strips whitespace at both ends, so the item " test" in "model, test" validates.
std::string_view trim(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Needs a case-sensitive exact match. The list in the message is fixed text, not built from
// kResourceTypes.
Result<void> ResourceType::Validate(std::string_view word) {
  if (contains(kResourceTypes, word)) return {};
  return Errf(
      "unknown resource type: {}. Valid values are one of \"metric\", \"semantic_model\", "
      "\"saved_query\", \"source\", \"analysis\", \"default\", \"exposure\", \"test\", \"seed\", "
      "\"snapshot\", \"model\", \"all\"",
      word);
}

Result<void> ResourceType::Set(std::string_view word) {
  if (auto ok = Validate(word); !ok) return ok;
  store(std::string(word));
  return {};
}

// Joins with bare commas, so the trimmed list from "model, test" prints as "model,test".
std::string ResourceTypeList::String() const { return fmt::format("{}", fmt::join(items_, ",")); }

// Splits on every comma, trims each piece and validates it. items_ is replaced only after every
// piece passes, so "model,Test" leaves the old list. An empty piece, as in "model," or "", fails
// validation.
Result<void> ResourceTypeList::Set(std::string_view word) {
  std::vector<std::string> items;
  size_t start = 0;
  while (true) {
    size_t comma = word.find(',', start);
    std::string_view piece = trim(word.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (auto ok = ResourceType::Validate(piece); !ok) return ok;
    items.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  items_ = std::move(items);
  return {};
}

const std::vector<std::string> kIndirectSelection = {"eager", "cautious", "buildable", "empty"};
const std::vector<std::string> kOutputTypes = {"json", "name", "path", "selector"};

std::vector<std::string> ResourceType::Choices() const { return kResourceTypes; }
std::vector<std::string> ResourceTypeList::Choices() const { return kResourceTypes; }
std::vector<std::string> IndirectSelectionType::Choices() const { return kIndirectSelection; }
// The show command's output types come from their own two-word list, the same two words that
// ShowOutputType::Set checks.
std::vector<std::string> ShowOutputType::Choices() const { return {"json", "text"}; }
std::vector<std::string> OutputType::Choices() const { return kOutputTypes; }
std::vector<std::string> SqlfluffOutputFormat::Choices() const { return Accepted(); }
std::vector<std::string> SqlfluffTemplater::Choices() const { return Accepted(); }

Result<void> IndirectSelectionType::Set(std::string_view word) {
  if (!contains(kIndirectSelection, word)) {
    return Errf(
        "unknown indirect selection type: {}. Valid values are one of \"eager\", \"cautious\", "
        "\"buildable\", \"empty\"",
        word);
  }
  store(std::string(word));
  return {};
}

Result<void> ShowOutputType::Set(std::string_view word) {
  if (word != "json" && word != "text") {
    return Errf("unknown output type: {}. Valid values are one of \"json\", \"text\"", word);
  }
  store(std::string(word));
  return {};
}

Result<void> OutputType::Set(std::string_view word) {
  if (!contains(kOutputTypes, word)) {
    return Errf(
        "unknown output type: {}. Valid values are one of \"json\", \"name\", \"path\", "
        "\"selector\"",
        word);
  }
  store(std::string(word));
  return {};
}

const std::vector<std::string>& SqlfluffOutputFormat::Accepted() {
  static const std::vector<std::string> accepted = {
      "human", "json", "yaml", "github-annotation", "github-annotation-native", "none"};
  return accepted;
}

// Lowercases before matching, so JSON is accepted and stored as json. The error message quotes the
// folded word, not what was typed.
Result<void> SqlfluffOutputFormat::Set(std::string_view word) {
  std::string folded = lower(word);
  if (!contains(Accepted(), folded)) {
    return Errf("unknown format: {}. Valid values are one of \"{}\".", folded,
                quotedList(Accepted()));
  }
  store(std::move(folded));
  return {};
}

const std::vector<std::string>& SqlfluffTemplater::Accepted() {
  static const std::vector<std::string> accepted = {"raw", "jinja", "python", "placeholder", "vyn"};
  return accepted;
}

// Folds case the same way as the format flag, so Jinja is stored as jinja.
Result<void> SqlfluffTemplater::Set(std::string_view word) {
  std::string folded = lower(word);
  if (!contains(Accepted(), folded)) {
    return Errf("unknown templater: {}. Valid values are one of \"{}\"", folded,
                quotedList(Accepted()));
  }
  store(std::move(folded));
  return {};
}

}  // namespace vyn::cli
