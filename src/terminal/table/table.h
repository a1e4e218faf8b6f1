// A plain text table: "+", "-" and "|" borders, one space of padding, upper-case headers, rules
// above and below the header and at the bottom only. Widths count display columns, so wide and
// combining characters line up.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vyn::terminal {

struct TableColumn {
  std::string title;
  bool rightAligned = false;  // the title too
};

// Rows hold one cell per column; each line ends with a line feed.
std::string RenderTable(const std::vector<TableColumn>& columns,
                        const std::vector<std::vector<std::string>>& rows);

// Terminal columns the UTF-8 text takes.
std::size_t DisplayWidth(std::string_view text);

}  // namespace vyn::terminal
