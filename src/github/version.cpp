/*
 * Parses release names into numbers, a pre-release part and a build part, prints them back in
 * normalised form and orders them. ParseVersion splits off the build part first, then reads the
 * dotted numbers, then validates whatever follows as the pre-release. Compare orders the numbers,
 * treating missing ones as zero, and hands equal numbers to comparePrerelease. The build part is
 * kept for String but never compared.
 */
#include "github/version.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace vyn::github {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isIdentChar(char c) { return isDigit(c) || isLetter(c) || c == '-' || c == '~'; }

// Always returns at least one part and keeps empty ones: "a..b" gives "a", "", "b", and an empty
// text gives one empty part.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Dot-separated identifiers, none empty, each of letters, digits, "-" and "~".
bool validIdentifiers(std::string_view text) {
  if (text.empty()) return false;
  for (std::string_view id : split(text, '.')) {
    if (id.empty() || !std::all_of(id.begin(), id.end(), isIdentChar)) return false;
  }
  return true;
}

// An empty identifier does not count as numeric, so it falls to the text comparison.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isDigit);
}

// Semantic Versioning 2.0.0, rule 11: identifiers compared in turn, numeric ones as numbers and
// lower than alphanumeric ones, which compare as text; a longer list wins when all else is equal.
int comparePrerelease(std::string_view a, std::string_view b) {
  auto as = split(a, '.');
  auto bs = split(b, '.');
  for (std::size_t i = 0; i < std::min(as.size(), bs.size()); ++i) {
    const bool an = allDigits(as[i]);
    const bool bn = allDigits(bs[i]);
    if (an && bn) {
      // Compare digit strings as numbers of any length: strip leading zeros, then length, then
      // text.
      auto strip = [](std::string_view s) {
        // An all-zero string strips to empty, so "000" equals "0". "007" against "10" becomes "7"
        // against "10" and is lower by length.
        auto nz = s.find_first_not_of('0');
        return nz == std::string_view::npos ? std::string_view() : s.substr(nz);
      };
      std::string_view x = strip(as[i]);
      std::string_view y = strip(bs[i]);
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
      continue;
    }
    // A numeric identifier is lower than an alphanumeric one, so "1" comes before "alpha".
    if (an != bn) return an ? -1 : 1;
    if (int c = as[i].compare(bs[i]); c != 0) return c < 0 ? -1 : 1;
  }
  if (as.size() == bs.size()) return 0;
  // Reached when the lists are equal up to the shorter one, so "rc.1" is lower than "rc.1.2".
  return as.size() < bs.size() ? -1 : 1;
}

}  // namespace

std::string Version::String() const {
  std::string out;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0) out += '.';
    // Numbers print without leading zeros, so "v01.2" comes out as "1.2.0".
    out += std::to_string(numbers[i]);
  }
  if (!prerelease.empty()) out += "-" + prerelease;
  if (!build.empty()) out += "+" + build;
  return out;
}

Result<Version> ParseVersion(std::string_view text) {
  auto invalid = [&] { return Errf("malformed version: {}", text); };
  std::string_view rest = text;
  // Only one lowercase "v" is dropped, so "V1.0" fails at the numeric part.
  if (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);

  Version v;
  // Everything after the first "+" is the build part. For example, "v1.4beta+git.5" yields build
  // "git.5" and then parses as 1.4.0 with pre-release "beta".
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    if (!validIdentifiers(v.build)) return invalid();
    rest = rest.substr(0, plus);
  }

  // The numeric part: digits and dots up to the first other character.
  std::size_t end = 0;
  while (end < rest.size() && (isDigit(rest[end]) || rest[end] == '.')) ++end;
  std::string_view numeric = rest.substr(0, end);
  std::string_view pre = rest.substr(end);
  // "1.2.-rc" or "1." leave a dangling dot, which no number follows.
  if (numeric.empty() || numeric.back() == '.') return invalid();
  for (std::string_view part : split(numeric, '.')) {
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // Rejects an empty part, such as the middle of "1..2", and any number beyond 64 bits, which
    // from_chars reports as out of range.
    if (part.empty() || ec != std::errc() || ptr != part.data() + part.size()) return invalid();
    v.numbers.push_back(n);
  }
  while (v.numbers.size() < 3) v.numbers.push_back(0);

  if (!pre.empty()) {
    if (pre.front() == '-') {
      pre.remove_prefix(1);
      if (pre.empty()) return invalid();
    } else if (!isLetter(pre.front()) && pre.front() != '~') {
      return invalid();
    }
    if (!validIdentifiers(pre)) return invalid();
    v.prerelease = std::string(pre);
  }
  return v;
}

int Compare(const Version& a, const Version& b) {
  const std::size_t n = std::max(a.numbers.size(), b.numbers.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t x = i < a.numbers.size() ? a.numbers[i] : 0;
    const std::uint64_t y = i < b.numbers.size() ? b.numbers[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  // A version with a pre-release is lower than the same numbers without one, so "1.0.0-rc"
  // precedes "1.0.0".
  if (a.prerelease.empty() != b.prerelease.empty()) return a.prerelease.empty() ? 1 : -1;
  return comparePrerelease(a.prerelease, b.prerelease);
}

}  // namespace vyn::github
