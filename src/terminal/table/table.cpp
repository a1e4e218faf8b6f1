/*
 * Measures UTF-8 text in terminal columns and lays rows out as a bordered grid. DisplayWidth
 * decodes each code point and asks codePointWidth, which binary-searches two sorted range tables.
 * RenderTable measures the upper-cased titles and every cell once and takes each column's maximum.
 * It then writes a rule, the header, a rule, the body rows and a final rule, padding each cell by
 * the gap between its column's width and its own.
 */
#include "terminal/table/table.h"

#include <algorithm>
#include <cstdint>

namespace vyn::terminal {
namespace {

struct Range {
  char32_t first, last;
};

// Zero-width: combining marks, zero-width spaces and joiners, variation selectors.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A},
    {0x064B, 0x065F}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E},
    {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x20D0, 0x20FF},
    {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

// East Asian wide and fullwidth characters, and the emoji blocks, take two columns.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4},
    {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251}, {0x1F300, 0x1F64F},
    {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F9FF}, {0x1FA70, 0x1FAFF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

template <std::size_t N>
bool inRanges(char32_t c, const Range (&ranges)[N]) {
  // upper_bound finds the first range that starts after c, so the range before it is the only one
  // that can hold c; this needs each table sorted by first and free of overlaps. For c = 0x0301
  // the search stops at {0x0483, 0x0489}, and the range before it, {0x0300, 0x036F}, holds c, so c
  // is zero-width.
  auto it = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                             [](char32_t v, const Range& r) { return v < r.first; });
  return it != std::begin(ranges) && c <= std::prev(it)->last;
}

std::size_t codePointWidth(char32_t c) {
  // No range in either table starts below 0x300, so smaller code points skip both searches.
  if (c < 0x300) return 1;
  if (inRanges(c, kZeroWidth)) return 0;
  return inRanges(c, kWide) ? 2 : 1;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only ASCII letters change, so the bytes of a multi-byte UTF-8 title pass through intact.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::size_t DisplayWidth(std::string_view text) {
  std::size_t width = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++width;
      ++i;
      continue;
    }
    // The lead byte alone picks the length. A continuation byte (0x80-0xBF) gives 1 and counts as
    // a stray byte, and so does a sequence cut off by the end of the text.
    std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (len == 1 || i + len > text.size()) {  // a stray byte counts as one column
      ++width;
      ++i;
      continue;
    }
    // 0x7F >> len masks the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three and
    // 0x07 for four. Each continuation byte then adds six more bits.
    char32_t c = b & (0x7F >> len);
    bool valid = true;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cont = static_cast<unsigned char>(text[i + k]);
      if ((cont & 0xC0) != 0x80) {
        valid = false;
        break;
      }
      c = (c << 6) | (cont & 0x3F);
    }
    if (!valid) {
      ++width;
      ++i;
      continue;
    }
    width += codePointWidth(c);
    i += len;
  }
  return width;
}

std::string RenderTable(const std::vector<TableColumn>& columns,
                        const std::vector<std::vector<std::string>>& rows) {
  const std::size_t n = columns.size();
  std::vector<std::string> titles;
  std::vector<std::size_t> widths(n, 0);
  titles.reserve(n);
  for (std::size_t c = 0; c < n; ++c) {
    titles.push_back(upper(columns[c].title));
    widths[c] = DisplayWidth(titles[c]);
  }
  // Cell widths are measured once and kept for padding.
  std::vector<std::size_t> cellWidths;
  cellWidths.reserve(rows.size() * n);
  std::size_t bytes = 0;
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < n; ++c) {
      // A row shorter than the column list gets empty cells of width 0; cells past the last column
      // are never measured or printed.
      const std::size_t w = c < row.size() ? DisplayWidth(row[c]) : 0;
      cellWidths.push_back(w);
      widths[c] = std::max(widths[c], w);
      if (c < row.size()) bytes += row[c].size();
    }
  }

  std::string rule = "+";
  for (std::size_t w : widths) rule.append(w + 2, '-').push_back('+');

  // The reserve counts rows + 4 lines, each a rule plus its line feed, and adds the cells' bytes,
  // since multi-byte text takes more bytes than columns.
  std::size_t totalWidth = rule.size() + 1;
  std::string out;
  out.reserve(totalWidth * (rows.size() + 4) + bytes);
  auto line = [&](auto cellText, auto cellWidth) {
    out.push_back('|');
    for (std::size_t c = 0; c < n; ++c) {
      const std::string_view text = cellText(c);
      // This never underflows, because widths[c] is the maximum of the title and every cell in
      // that column.
      const std::size_t pad = widths[c] - cellWidth(c);
      out.push_back(' ');
      if (columns[c].rightAligned) out.append(pad, ' ');
      out.append(text);
      if (!columns[c].rightAligned) out.append(pad, ' ');
      out.append(" |");
    }
    out.push_back('\n');
  };

  out.append(rule).push_back('\n');
  line([&](std::size_t c) { return std::string_view(titles[c]); },
       [&](std::size_t c) { return DisplayWidth(titles[c]); });
  out.append(rule).push_back('\n');
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto& row = rows[r];
    line(
        [&](std::size_t c) {
          return c < row.size() ? std::string_view(row[c]) : std::string_view();
        },
        [&](std::size_t c) { return cellWidths[r * n + c]; });
  }
  out.append(rule);
  return out;
}

}  // namespace vyn::terminal
