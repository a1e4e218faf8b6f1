// The interactive project list without a terminal: key decoding, the list's moves, paging and
// filter, and the project screen's Update/View.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "cmd/project/project.h"
#include "terminal/components/list.h"
#include "terminal/components/program.h"

namespace vyn {
namespace {

using components::KeyMsg;
using components::KeyType;
using ::testing::HasSubstr;
using ::testing::Not;

// A non-text key carries empty text; rune() builds the Rune keys that the list reads as commands
// (j, k, g, G, l, q) or, after "/", as filter text.
KeyMsg key(KeyType type) { return {type, {}}; }
KeyMsg rune(std::string r) { return {KeyType::Rune, std::move(r)}; }

// Counts newline characters plus one, so "a\nb" is 2 lines and "a\nb\n" is 3, the trailing newline
// counting as an empty last line.
int lineCount(const std::string& text) {
  return 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Item i gets id "7000"+i, so ids run 70000..70009 and then 700010, 700011. The WindowSizeMsg is
// sent before returning because PerPage and the view depend on it.
project::model screen(int projects, int width = 80, int height = 24) {
  std::vector<std::shared_ptr<const components::Item>> items;
  for (int i = 0; i < projects; ++i) {
    items.push_back(std::make_shared<project::item>("7000" + std::to_string(i),
                                                    "host" + std::to_string(i) + ".example"));
  }
  auto list = components::NewList(std::move(items));
  list.SetTitle("Current active project: 70000\n\nSelect a new active project");
  // With colours off the view holds no styling escapes, so the tests can compare it as plain text.
  list.Styles().colors = false;
  project::model m(std::move(list));
  m.Update(components::WindowSizeMsg{width, height});
  return m;
}

// Keys go through Update one at a time in order, and the commands they return are dropped.
void type(project::model& m, const std::vector<KeyMsg>& keys) {
  for (const auto& k : keys) m.Update(k);
}

TEST(TerminalKeys, DecodesKeysAndKeepsCutOffSequences) {
  struct Case {
    std::string bytes;
    bool flush;
    std::vector<KeyType> keys;
    std::string left;
  };
  // Without flush, a trailing escape, an unfinished sequence or a lone UTF-8 lead byte stays
  // pending for the next read. With flush, a lone trailing escape becomes Esc. An escape followed
  // by a plain character yields Esc then Rune, and a complete sequence with no key mapping yields
  // Unknown.
  const std::vector<Case> table = {
      {"\x1b[A\x1b[B\x1bOA\x1b[5~\x1b[6~\x1b[H\x1b[4~",
       false,
       {KeyType::Up, KeyType::Down, KeyType::Up, KeyType::PageUp, KeyType::PageDown, KeyType::Home,
        KeyType::End},
       ""},
      {"\r\n\x03\x7f\t",
       false,
       {KeyType::Enter, KeyType::Enter, KeyType::CtrlC, KeyType::Backspace, KeyType::Tab},
       ""},
      {"a\x1b", false, {KeyType::Rune}, "\x1b"},
      {"a\x1b", true, {KeyType::Rune, KeyType::Esc}, ""},
      {"\x1b[1", false, {}, "\x1b[1"},
      {"\x1bx", false, {KeyType::Esc, KeyType::Rune}, ""},
      {"\x1b[200~", false, {KeyType::Unknown}, ""},
      {"\xc3", false, {}, "\xc3"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    // DecodeKeys consumes from pending in place, so what remains after the call is the cut-off
    // tail.
    std::string pending = c.bytes;
    std::vector<KeyType> got;
    for (const auto& k : components::DecodeKeys(pending, c.flush)) got.push_back(k.type);
    EXPECT_EQ(got, c.keys);
    EXPECT_EQ(pending, c.left);
  }
  // The two-byte é decodes to one Rune holding both bytes.
  std::string utf8 = "é/";
  auto keys = components::DecodeKeys(utf8, false);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].text, "é");
  EXPECT_TRUE(keys[1].IsRune("/"));
}

// Escape sequences count as zero width and are kept; each output line ends in "\x1b[K" and lines
// are joined by "\r\n". "│ é" at width 2 keeps "│ " because the multi-byte box character counts as
// one column.
TEST(TerminalFit, CutsLinesToTheWidthIgnoringEscapes) {
  EXPECT_EQ(components::FitToWidth("abcdef\n\x1b[2mxy\x1b[0m", 4),
            "abcd\x1b[K\r\n\x1b[2mxy\x1b[0m\x1b[K");
  EXPECT_EQ(components::FitToWidth("│ é", 2), "│ \x1b[K");
}

// "\x1b[0m" is appended only when lines were cut. The empty line after a trailing newline counts
// as a cut line, and height 0 still keeps the first line.
TEST(TerminalFit, KeepsTheFirstLinesThatFitTheWindow) {
  struct Case {
    const char* view;
    int height;
    std::string want;
  };
  const Case cases[] = {
      {"a\nb\nc", 2, "a\nb\x1b[0m"},
      {"a\nb\nc", 3, "a\nb\nc"},
      {"a\nb\nc", 9, "a\nb\nc"},
      {"a\nb\n", 2, "a\nb\x1b[0m"},
      {"\x1b[1ma\nb\x1b[0m", 1, "\x1b[1ma\x1b[0m"},
      {"a\nb", 0, "a\x1b[0m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.view);
    EXPECT_EQ(components::FitToHeight(c.view, c.height), c.want);
  }
  // The list's smallest page is taller than a very short window; the frame must still fit.
  for (int height : {3, 6, 9}) {
    SCOPED_TRACE(height);
    auto m = screen(30, 80, height);
    EXPECT_LE(lineCount(components::FitToHeight(m.View(), height)), height);
  }
}

TEST(ProjectList, ViewFitsTheWindowAndPages) {
  for (int height : {14, 24, 40}) {
    SCOPED_TRACE(height);
    auto m = screen(30, 80, height);
    EXPECT_LE(lineCount(m.View()), height);
    EXPECT_GE(m.list.PerPage(), 1);
  }
  // 24 rows: the page style takes 2, the list's title and footer 9, each item 3 (2 + a gap).
  auto m = screen(30);
  // 30 items at 4 per page need 8 pages, shown as "1/8", and the view's 22 lines stay within the
  // 24 rows.
  EXPECT_EQ(m.list.PerPage(), 4);
  EXPECT_EQ(m.list.TotalPages(), 8);
  EXPECT_EQ(lineCount(m.View()), 22);
  EXPECT_THAT(m.View(), HasSubstr("Current active project: 70000\n"));
  EXPECT_THAT(m.View(), HasSubstr(" │ 70000\n │ host0.example\n"));
  EXPECT_THAT(m.View(), HasSubstr("1/8"));

  // A resize re-pages and keeps the cursor on an existing item.
  type(m, {key(KeyType::End)});
  EXPECT_EQ(m.list.Index(), 29);
  m.Update(components::WindowSizeMsg{80, 40});
  EXPECT_EQ(m.list.PerPage(), 10);
  EXPECT_LT(m.list.Index(), 30);
  EXPECT_LE(lineCount(m.View()), 40);
}

// 12 items at 4 per page make pages starting at 0, 4 and 8. PageDown and "l" move a whole page, so
// three "l" presses stop at 8, the last page's first item, not at 11, while j and k stop at the
// ends.
TEST(ProjectList, MovingAndPaging) {
  struct Case {
    std::string name;
    std::vector<KeyMsg> keys;
    int index;
  };
  const std::vector<Case> table = {
      {"down twice", {key(KeyType::Down), rune("j")}, 2},
      {"up at the top stays", {key(KeyType::Up), rune("k")}, 0},
      {"down across a page", {rune("j"), rune("j"), rune("j"), rune("j"), rune("j")}, 5},
      {"page down and up", {key(KeyType::PageDown), rune("l"), key(KeyType::PageUp)}, 4},
      {"end and home", {rune("G"), rune("g")}, 0},
      {"end", {key(KeyType::End)}, 11},
      {"down at the bottom stays", {rune("G"), rune("j")}, 11},
      {"page down past the end", {rune("l"), rune("l"), rune("l")}, 8},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    auto m = screen(12);
    type(m, c.keys);
    EXPECT_EQ(m.list.Index(), c.index);
  }
}

TEST(ProjectScreen, EnterChoosesAmongTheVisibleItems) {
  struct Case {
    std::string name;
    std::vector<KeyMsg> keys;
    std::string choice;  // empty: none
    bool quitting;
  };
  // Filter "1" matches 70001, 700010 and 700011 in that order, so Down picks 700010, and "11"
  // matches only 700011. "9" applied with Tab and then cleared by Esc restores all 12 items, so j
  // reaches 70001.
  const std::vector<Case> table = {
      {"first item", {}, "70000", false},
      {"after moving", {rune("j"), rune("j")}, "70002", false},
      // Filtering matches ids, and Enter chooses while the filter is still typed.
      {"typed filter", {rune("/"), rune("1"), rune("1")}, "700011", false},
      {"filter then move", {rune("/"), rune("1"), key(KeyType::Down)}, "700010", false},
      {"host text is not filtered", {rune("/"), rune("h")}, "", false},
      {"filter matching nothing", {rune("/"), rune("x")}, "", false},
      {"esc clears the filter", {rune("/"), rune("x"), key(KeyType::Esc)}, "70000", false},
      {"applied filter then esc",
       {rune("/"), rune("9"), key(KeyType::Tab), key(KeyType::Esc), rune("j")},
       "70001",
       false},
      {"backspace widens the filter",
       {rune("/"), rune("1"), rune("1"), key(KeyType::Backspace), key(KeyType::Down)},
       "700010",
       false},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    auto m = screen(12);
    type(m, c.keys);
    // Enter returns Quit in every case, even when the filter hides every item and no choice is
    // made.
    EXPECT_EQ(m.Update(key(KeyType::Enter)), components::Cmd::Quit);
    EXPECT_EQ(m.choice ? m.choice->id : "", c.choice);
    EXPECT_EQ(m.quitting, c.quitting);
  }
}

TEST(ProjectScreen, EndsWithItsMessage) {
  auto chosen = screen(3);
  type(chosen, {rune("j"), key(KeyType::Enter)});
  // Once a choice is made, the view is only the confirmation line.
  EXPECT_EQ(chosen.View(), "\n Set project with ID 70001 as the active project\n");

  auto aborted = screen(3);
  type(aborted, {rune("/"), rune("7")});
  // Ctrl-C quits even while filter text is typed, and leaves no choice.
  EXPECT_EQ(aborted.Update(key(KeyType::CtrlC)), components::Cmd::Quit);
  EXPECT_FALSE(aborted.choice);
  EXPECT_EQ(aborted.View(), "\n Exiting without setting a new active project\n");

  // q leaves without a choice and without the abort message; while filtering it is typed.
  auto left = screen(3);
  type(left, {rune("/"), rune("q")});
  EXPECT_EQ(left.list.FilterText(), "q");
  type(left, {key(KeyType::Esc)});
  // After Esc has cleared the filter, q is a command again.
  EXPECT_EQ(left.Update(rune("q")), components::Cmd::Quit);
  EXPECT_FALSE(left.choice);
  EXPECT_FALSE(left.quitting);
  EXPECT_THAT(left.View(), Not(HasSubstr("Exiting")));
}

// Both the id and the host embed escape sequences, and with colours off the view must contain no
// escape byte at all.
TEST(ProjectScreen, ItemTextCannotDriveTheTerminal) {
  std::vector<std::shared_ptr<const components::Item>> items = {
      std::make_shared<project::item>("7\x1b]0;x\x07", "h\x1b[2J")};
  auto list = components::NewList(std::move(items));
  list.Styles().colors = false;
  project::model m(std::move(list));
  m.Update(components::WindowSizeMsg{80, 24});
  EXPECT_THAT(m.View(), Not(HasSubstr("\x1b")));
}

}  // namespace
}  // namespace vyn
