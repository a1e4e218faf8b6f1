// Page styles shared by the interactive screens.
#pragma once

#include <string>
#include <string_view>

namespace vyn::design {

struct Style {
  int margin = 0;  // blank cells on all four sides
  int width = 0;   // wrap the text to this many cells; 0: as it is

  // The text with its margins (and wrapped when a width is set).
  std::string Render(std::string_view text) const;
  // Cells the margins take across and down.
  int HorizontalFrameSize() const { return 2 * margin; }
  int VerticalFrameSize() const { return 2 * margin; }
};

// The list screen.
Style ListPageStyle();
// A screen's closing message.
Style MessageStyle();

}  // namespace vyn::design
