// A tiny inline terminal UI: a model receives key and window-size messages, says when to quit,
// and renders itself as text that replaces its previous rendering in place (no alternate screen).
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.h"

namespace vyn::components {

enum class KeyType {
  Rune,  // a printable character, in `text`
  Enter,
  Esc,
  CtrlC,
  Backspace,
  Tab,
  Up,
  Down,
  Left,
  Right,
  PageUp,
  PageDown,
  Home,
  End,
  Unknown,  // a key or sequence nothing here uses
};

struct KeyMsg {
  KeyType type = KeyType::Unknown;
  std::string text;  // the character of a Rune, UTF-8

  bool IsRune(std::string_view r) const { return type == KeyType::Rune && text == r; }
};

struct WindowSizeMsg {
  int width = 0;
  int height = 0;
};

using Msg = std::variant<KeyMsg, WindowSizeMsg>;

enum class Cmd { None, Quit };

class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Init() { return Cmd::None; }
  virtual Cmd Update(const Msg& msg) = 0;
  virtual std::string View() const = 0;
};

// Decodes the keys at the front of `pending` and removes them. An escape sequence cut off at the
// end stays in `pending` unless `flush` is set, when a lone ESC counts as the Esc key.
std::vector<KeyMsg> DecodeKeys(std::string& pending, bool flush);

// Fits a rendered view to the terminal: at most `width` visible cells per line (escape sequences
// take none), lines joined with CR LF and each ending with erase-to-end-of-line.
std::string FitToWidth(std::string_view view, int width);

// Keeps the first `height` lines of a rendered view (at least one), so that a window shorter
// than the view does not scroll: the frame is redrawn by moving the cursor up over its own
// lines, which only works while all of them are on the screen. Styles are reset at a cut.
std::string FitToHeight(std::string_view view, int height);

// Runs the model on the terminal until it asks to quit or input ends. The terminal's mode and
// cursor are restored on every way out, also when a termination signal ends the process.
Result<void> RunProgram(Model& model);

}  // namespace vyn::components
