// A filterable list of two-line items (title above description) for the inline terminal UI.
//
// Keys: up/k and down/j move, left/h/PgUp and right/l/PgDn page, Home/g and End/G jump, "/"
// starts a filter over the items' filter values, Esc clears it, q quits. While a filter is typed,
// printable keys edit it and Enter accepts it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "terminal/components/program.h"

namespace vyn::components {

class Item {
 public:
  virtual ~Item() = default;
  virtual std::string Title() const = 0;
  virtual std::string Description() const = 0;
  virtual std::string FilterValue() const = 0;
};

enum class FilterState { Unfiltered, Filtering, FilterApplied };

struct ListStyles {
  bool colors = true;
  // The selected item's left border mark.
  std::string selectedBorder = "│ ";
  // Styles of the parts, as SGR parameters ("" for none).
  std::string title = "1";
  std::string selectedTitle;
  std::string selectedDescription;
  std::string normalTitle;
  std::string normalDescription = "2";
  std::string filterPrompt;
  std::string filterCursor;
  std::string help = "2";
};

class List {
 public:
  explicit List(std::vector<std::shared_ptr<const Item>> items);

  void SetTitle(std::string title) { title_ = std::move(title); }
  const std::string& Title() const { return title_; }
  void SetSize(int width, int height);
  int Width() const { return width_; }
  int Height() const { return height_; }
  ListStyles& Styles() { return styles_; }

  Cmd Update(const Msg& msg);
  std::string View() const;

  // The items shown: those matching the filter while one is typed or applied, otherwise all.
  std::vector<std::shared_ptr<const Item>> VisibleItems() const;
  // Position of the cursor among the visible items: page × items per page + cursor.
  int Index() const { return page_ * PerPage() + cursor_; }
  int Cursor() const { return cursor_; }
  int Page() const { return page_; }
  int PerPage() const;
  int TotalPages() const;
  FilterState State() const { return state_; }
  const std::string& FilterText() const { return filter_; }

 private:
  void moveUp();
  void moveDown();
  void prevPage();
  void nextPage();
  void clampCursor();
  void resetFilter();
  std::string styled(const std::string& sgr, const std::string& text) const;

  std::vector<std::shared_ptr<const Item>> items_;
  std::string title_;
  int width_ = 0;
  int height_ = 0;
  int cursor_ = 0;
  int page_ = 0;
  FilterState state_ = FilterState::Unfiltered;
  std::string filter_;
  ListStyles styles_;
};

// A list with the two-line item presentation and the project's plain selection styles.
List NewList(std::vector<std::shared_ptr<const Item>> items);

}  // namespace vyn::components
