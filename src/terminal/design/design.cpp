/*
 * Renders text in a screen style: the text is split at newlines, each line is word-wrapped when
 * the style has a width, every line is indented by the margin, and margin newlines are added
 * before and after. With margin 1, the lines "a" and "b" become "\n a\n b\n".
 */
#include "terminal/design/design.h"

#include <vector>

namespace vyn::design {
namespace {

// Keeps empty pieces, so "a\n" gives "a" and "", and an empty text gives one empty line.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    lines.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// Word wrap on blanks; a word longer than the width is cut.
std::vector<std::string> wrap(const std::string& line, size_t width) {
  // With width 5, "hello world" gives "hello" and "world". Consecutive blanks give empty words,
  // and each of these adds one blank to the current line when it fits.
  std::vector<std::string> out;
  std::string current;
  size_t pos = 0;
  while (pos <= line.size()) {
    size_t end = line.find(' ', pos);
    std::string word = line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    // A word longer than the width is cut into width-sized pieces, and the pending line is flushed
    // first. With width 3, "abcdefgh" gives "abc" and "def", and "gh" stays pending.
    while (word.size() > width) {
      if (!current.empty()) {
        out.push_back(current);
        current.clear();
      }
      out.push_back(word.substr(0, width));
      word.erase(0, width);
    }
    if (current.empty()) {
      current = word;
    } else if (current.size() + 1 + word.size() <= width) {
      current += ' ' + word;
    } else {
      out.push_back(current);
      current = word;
    }
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  // The pending line is always pushed, so an empty input line still yields one empty line.
  out.push_back(current);
  return out;
}

}  // namespace

std::string Style::Render(std::string_view text) const {
  std::vector<std::string> lines;
  for (auto& line : splitLines(text)) {
    // A width of 0 or less leaves each line as it is.
    if (width > 0) {
      for (auto& part : wrap(line, static_cast<size_t>(width))) lines.push_back(part);
    } else {
      lines.push_back(line);
    }
  }
  std::string out;
  const std::string left(static_cast<size_t>(margin), ' ');
  for (int i = 0; i < margin; ++i) out += "\n";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n";
    out += left + lines[i];
  }
  for (int i = 0; i < margin; ++i) out += "\n";
  return out;
}

// Adds margins but never wraps; the message style also wraps at 80 cells.
Style ListPageStyle() { return {.margin = 1}; }
Style MessageStyle() { return {.margin = 1, .width = 80}; }

}  // namespace vyn::design
