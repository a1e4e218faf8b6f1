/*
 * Implements the paged, filterable list that the inline terminal program drives through Update and
 * View. Update turns key and size messages into changes to four pieces of state: filter state,
 * filter text, page and cursor. Every move ends in clampCursor, which keeps the page and the
 * cursor inside the visible items. VisibleItems, PerPage and TotalPages are recomputed from that
 * state on each call, and View draws the title, the status line, one page of items and a footer
 * from them.
 */
#include "terminal/components/list.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace vyn::components {
namespace {

// Each item takes two lines, title and description, and one empty line separates neighbours.
constexpr int kItemHeight = 2;
constexpr int kItemSpacing = 1;

// Lowercases byte by byte so that filtering ignores the case of ASCII letters.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Item texts come from a file the user may not have written: no control characters reach the
// terminal, and each stays on one line.
std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    // Bytes from 0x80 up pass, so UTF-8 characters stay intact; a line break also becomes "?",
    // which is why printableLines splits the text first.
    if (c < 0x20 || c == 0x7f) {
      out += '?';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The same for a text of several lines.
std::string printableLines(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    // For the last piece end is npos, which substr reads as "to the end of the text".
    out += printable(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

int countLines(const std::string& text) {
  // A text without line breaks counts as one line, and a trailing newline adds an empty one.
  return 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

void setItemDelegateStyles(ListStyles& s) {
  // Empty styles leave the selected item plain, marked only by selectedBorder.
  s.selectedTitle.clear();
  s.selectedDescription.clear();
}

void setListStyles(ListStyles& s) {
  s.filterPrompt.clear();
  s.filterCursor.clear();
}

}  // namespace

List::List(std::vector<std::shared_ptr<const Item>> items) : items_(std::move(items)) {}

void List::SetSize(int width, int height) {
  width_ = width;
  height_ = height;
  clampCursor();
}

std::vector<std::shared_ptr<const Item>> List::VisibleItems() const {
  // While a filter is being typed but is still empty, all items show.
  if (state_ == FilterState::Unfiltered || filter_.empty()) return items_;
  std::vector<std::shared_ptr<const Item>> out;
  const std::string needle = lower(filter_);
  for (const auto& item : items_) {
    // A case-insensitive substring match on each item's FilterValue; the items keep their order.
    if (lower(item->FilterValue()).find(needle) != std::string::npos) out.push_back(item);
  }
  return out;
}

// Lines around the items: the title, an empty line, the status or filter line, an empty line;
// below them an empty line, the page line and the help line.
int List::PerPage() const {
  // The title's lines plus three lines above the items and three below.
  const int chrome = countLines(title_) + 3 + 3;
  const int room = height_ - chrome;
  // Adding one spacing accounts for the last item, which has no gap after it: with height 20 and a
  // one-line title, room is 13 and (13 + 1) / 3 gives 4 items per page; a tiny window still shows
  // 1.
  return std::max(1, (room + kItemSpacing) / (kItemHeight + kItemSpacing));
}

int List::TotalPages() const {
  const int n = static_cast<int>(VisibleItems().size());
  // Rounds up, and an empty list still has one page: 10 items at 4 per page give 3 pages.
  return std::max(1, (n + PerPage() - 1) / PerPage());
}

void List::clampCursor() {
  const int n = static_cast<int>(VisibleItems().size());
  const int per = PerPage();
  page_ = std::clamp(page_, 0, std::max(0, TotalPages() - 1));
  // The cursor counts from the top of the page: with 10 items, 4 per page, page 2 holds only 2
  // items, so the cursor is held to 0 or 1; with no items it is 0.
  const int onPage = std::max(0, std::min(per, n - page_ * per));
  cursor_ = std::clamp(cursor_, 0, std::max(0, onPage - 1));
}

void List::moveUp() {
  if (cursor_ > 0) {
    --cursor_;
  } else if (page_ > 0) {
    --page_;
    // Moving up from the top of a page lands on the last slot of the previous page, which is
    // always full.
    cursor_ = PerPage() - 1;
  }
  clampCursor();
}

void List::moveDown() {
  const int n = static_cast<int>(VisibleItems().size());
  // Does nothing on the last visible item, so Down never wraps or opens an empty page.
  if (Index() + 1 >= n) return;
  if (cursor_ + 1 < PerPage()) {
    ++cursor_;
  } else {
    ++page_;
    cursor_ = 0;
  }
  clampCursor();
}

void List::prevPage() {
  if (page_ > 0) --page_;
  clampCursor();
}

void List::nextPage() {
  if (page_ + 1 < TotalPages()) ++page_;
  clampCursor();
}

void List::resetFilter() {
  state_ = FilterState::Unfiltered;
  filter_.clear();
  page_ = 0;
  cursor_ = 0;
}

Cmd List::Update(const Msg& msg) {
  if (const auto* size = std::get_if<WindowSizeMsg>(&msg)) {
    SetSize(size->width, size->height);
    return Cmd::None;
  }
  // Msg has only these two alternatives, so anything that is not a size message is a key.
  const KeyMsg& key = std::get<KeyMsg>(msg);
  if (key.type == KeyType::CtrlC) return Cmd::Quit;

  if (state_ == FilterState::Filtering) {
    switch (key.type) {
      case KeyType::Esc:
        resetFilter();
        break;
      case KeyType::Enter:
      case KeyType::Tab:
        // Accepting an empty filter returns to Unfiltered, so an applied filter never has empty
        // text.
        state_ = filter_.empty() ? FilterState::Unfiltered : FilterState::FilterApplied;
        break;
      case KeyType::Backspace:
        if (!filter_.empty()) {
          // Drop one whole UTF-8 character.
          size_t end = filter_.size() - 1;
          while (end > 0 && (static_cast<unsigned char>(filter_[end]) & 0xC0) == 0x80) --end;
          filter_.erase(end);
        }
        // Any change to the filter text changes which items are visible, so the selection returns
        // to the first item.
        page_ = cursor_ = 0;
        break;
      case KeyType::Rune:
        filter_ += key.text;
        page_ = cursor_ = 0;
        break;
      case KeyType::Up:
        moveUp();
        break;
      case KeyType::Down:
        moveDown();
        break;
      default:
        break;
    }
    return Cmd::None;
  }

  switch (key.type) {
    case KeyType::Up:
      moveUp();
      break;
    case KeyType::Down:
      moveDown();
      break;
    case KeyType::Left:
    case KeyType::PageUp:
      prevPage();
      break;
    case KeyType::Right:
    case KeyType::PageDown:
      nextPage();
      break;
    case KeyType::Home:
      page_ = cursor_ = 0;
      break;
    case KeyType::End:
      page_ = TotalPages() - 1;
      // Putting the cursor past the page and clamping lands it on the last visible item, however
      // full that page is.
      cursor_ = PerPage();
      clampCursor();
      break;
    case KeyType::Esc:
      // Esc only clears an applied filter; without one it does nothing and does not quit.
      if (state_ == FilterState::FilterApplied) resetFilter();
      break;
    case KeyType::Rune:
      // Each text matches at most one of these letters, which mirror the arrow, page and jump
      // keys.
      if (key.text == "k") moveUp();
      if (key.text == "j") moveDown();
      if (key.text == "h" || key.text == "b" || key.text == "u") prevPage();
      if (key.text == "l" || key.text == "f" || key.text == "d") nextPage();
      if (key.text == "g") page_ = cursor_ = 0;
      if (key.text == "G") {
        page_ = TotalPages() - 1;
        cursor_ = PerPage();
        clampCursor();
      }
      // Starting a filter discards any filter applied before.
      if (key.text == "/") {
        state_ = FilterState::Filtering;
        filter_.clear();
        page_ = cursor_ = 0;
      }
      if (key.text == "q") return Cmd::Quit;
      break;
    default:
      break;
  }
  return Cmd::None;
}

std::string List::styled(const std::string& sgr, const std::string& text) const {
  // With colors off, no style or an empty text, the text is returned without escape sequences.
  if (!styles_.colors || sgr.empty() || text.empty()) return text;
  // Wraps the text in an SGR sequence and resets all attributes after it.
  return fmt::format("\x1b[{}m{}\x1b[0m", sgr, text);
}

std::string List::View() const {
  const auto visible = VisibleItems();
  const int n = static_cast<int>(visible.size());
  std::string out = styled(styles_.title, printableLines(title_)) + "\n\n";
  if (state_ == FilterState::Filtering) {
    out += styled(styles_.filterPrompt, "Filter: ") + printable(filter_) +
           styled(styles_.filterCursor, "█");
  } else if (state_ == FilterState::FilterApplied) {
    out += fmt::format("“{}” {} {}", printable(filter_), n, n == 1 ? "item" : "items");
  } else {
    out += fmt::format("{} {}", n, n == 1 ? "item" : "items");
  }
  out += "\n\n";

  const int per = PerPage();
  const int first = page_ * per;
  const int last = std::min(n, first + per);
  // With nothing to show, the placeholder takes the first item's place.
  if (n == 0) out += styled(styles_.normalDescription, "No items.");
  for (int i = first; i < last; ++i) {
    if (i > first) out += std::string(static_cast<size_t>(kItemSpacing), '\n');
    const bool selected = i == Index();
    const std::string title = printable(visible[static_cast<size_t>(i)]->Title());
    const std::string desc = printable(visible[static_cast<size_t>(i)]->Description());
    if (selected) {
      out += styles_.selectedBorder + styled(styles_.selectedTitle, title) + "\n" +
             styles_.selectedBorder + styled(styles_.selectedDescription, desc) + "\n";
    } else {
      out += "  " + styled(styles_.normalTitle, title) + "\n  " +
             styled(styles_.normalDescription, desc) + "\n";
    }
  }
  // Keep the footer in place when the page is not full.
  const int shown = std::max(1, (last - first) * (kItemHeight + kItemSpacing) - kItemSpacing);
  // A full page's line count, with gaps only between items; the padding tops up a short page, so
  // with 4 per page (11 lines) and 2 items shown (5 lines), 6 newlines are added.
  const int room = per * (kItemHeight + kItemSpacing) - kItemSpacing;
  // The placeholder has no newline of its own, unlike an item's description.
  if (n == 0) out += "\n";
  for (int i = shown; i < room; ++i) out += "\n";

  out += "\n";
  // The page line is left empty when everything fits on one page, so the footer keeps its line
  // count.
  out += TotalPages() > 1 ? fmt::format("{}/{}", page_ + 1, TotalPages()) : "";
  out += "\n";
  const std::string help = state_ == FilterState::Filtering
                               ? "enter choose • esc clear filter"
                               : "↑/k up • ↓/j down • / filter • enter choose • q quit";
  out += styled(styles_.help, help);
  return out;
}

// Builds the list and clears the selected and filter styles, so those parts show without color.
List NewList(std::vector<std::shared_ptr<const Item>> items) {
  List list(std::move(items));
  setItemDelegateStyles(list.Styles());
  setListStyles(list.Styles());
  return list;
}

}  // namespace vyn::components
