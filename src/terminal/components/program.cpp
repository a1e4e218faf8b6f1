/*
 * Runs a Model inline in the terminal. RunProgram puts the terminal in raw mode and reads input,
 * turns the bytes into key messages with DecodeKeys, and passes those and window-size changes to
 * the model. It then redraws the model's view in place. Each frame is cut to the window's height
 * by FitToHeight and its width by FitToWidth, and its line count is kept so that the next frame
 * can move the cursor back to its first line. Bytes of an unfinished escape sequence wait in a
 * buffer between reads until a short timeout flushes them.
 */
#include "terminal/components/program.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "platform/platform.h"
#include "platform/terminal.h"

namespace vyn::components {
namespace {

constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[?25h";
// How long to wait for the rest of an escape sequence, and between window-size checks.
constexpr std::chrono::milliseconds kEscapeWait{30};
constexpr std::chrono::milliseconds kIdleWait{100};
constexpr platform::TerminalSize kFallbackSize{80, 24};

// A continuation byte or invalid lead byte counts as one byte, so decoding always moves forward.
size_t utf8Length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// ESC [ A and ESC O A both give Up, and ESC [ 5 ~ gives PageUp; parameters on arrows are ignored,
// so ESC [ 1;5 A is still Up.
KeyType csiKey(std::string_view params, char final) {
  switch (final) {
    case 'A':
      return KeyType::Up;
    case 'B':
      return KeyType::Down;
    case 'C':
      return KeyType::Right;
    case 'D':
      return KeyType::Left;
    case 'H':
      return KeyType::Home;
    case 'F':
      return KeyType::End;
    case '~':
      if (params == "1" || params == "7") return KeyType::Home;
      if (params == "4" || params == "8") return KeyType::End;
      if (params == "5") return KeyType::PageUp;
      if (params == "6") return KeyType::PageDown;
      return KeyType::Unknown;
    default:
      return KeyType::Unknown;
  }
}

// Restores the terminal when a termination signal arrives while a program runs.
std::atomic<bool> programRunning{false};

void restoreScreen() {
  (void)platform::WriteTerminal(kShowCursor);
  platform::RestoreTerminal();
}

}  // namespace

std::vector<KeyMsg> DecodeKeys(std::string& pending, bool flush) {
  std::vector<KeyMsg> keys;
  size_t i = 0;
  while (i < pending.size()) {
    const auto c = static_cast<unsigned char>(pending[i]);
    if (c == 0x1b) {
      // A trailing ESC may start a sequence still arriving, so it is kept until flush says the
      // wait is over.
      if (i + 1 >= pending.size()) {
        if (!flush) break;
        keys.push_back({KeyType::Esc, {}});
        ++i;
        continue;
      }
      const char next = pending[i + 1];
      if (next == '[' || next == 'O') {
        // CSI: parameter bytes, then one final byte in 0x40..0x7E. SS3: one final byte.
        size_t j = i + 2;
        // Only CSI has parameter bytes; for SS3 the loop does not run and the byte after "O" is
        // the final one.
        while (j < pending.size() && next == '[' &&
               (static_cast<unsigned char>(pending[j]) < 0x40 ||
                static_cast<unsigned char>(pending[j]) > 0x7E)) {
          ++j;
        }
        if (j >= pending.size()) {
          if (!flush) break;
          // On flush an unfinished sequence becomes one Unknown key, and everything from its ESC
          // on is dropped.
          keys.push_back({KeyType::Unknown, {}});
          i = pending.size();
          continue;
        }
        std::string_view params(pending.data() + i + 2, j - i - 2);
        keys.push_back({csiKey(params, pending[j]), {}});
        i = j + 1;
        continue;
      }
      // An ESC followed by any other byte is the Esc key; that byte is then decoded as a key of
      // its own.
      keys.push_back({KeyType::Esc, {}});
      ++i;
      continue;
    }
    if (c == '\r' || c == '\n') {
      keys.push_back({KeyType::Enter, {}});
    } else if (c == 0x03) {
      keys.push_back({KeyType::CtrlC, {}});
    } else if (c == 0x7f || c == 0x08) {
      keys.push_back({KeyType::Backspace, {}});
    } else if (c == '\t') {
      keys.push_back({KeyType::Tab, {}});
    } else if (c < 0x20) {
      keys.push_back({KeyType::Unknown, {}});
    } else {
      size_t n = utf8Length(c);
      // A character cut off by the end of a read waits for its other bytes; on flush the partial
      // bytes become one Rune.
      if (i + n > pending.size()) {
        if (!flush) break;
        n = pending.size() - i;
      }
      keys.push_back({KeyType::Rune, pending.substr(i, n)});
      i += n;
      continue;
    }
    ++i;
  }
  // Only decoded bytes are removed, so what remains is an unfinished sequence or character for the
  // next call.
  pending.erase(0, i);
  return keys;
}

std::string FitToHeight(std::string_view view, int height) {
  size_t end = 0;
  // Skips height - 1 line breaks, so end marks the start of the last line kept; a view with fewer
  // lines is returned whole.
  for (int line = 1; line < std::max(1, height); ++line) {
    end = view.find('\n', end);
    if (end == std::string_view::npos) return std::string(view);
    ++end;
  }
  end = view.find('\n', end);
  if (end == std::string_view::npos) return std::string(view);
  // The line break after the last kept line is dropped, so the cursor stays on that line; the
  // reset closes any style the cut left open.
  std::string out(view.substr(0, end));
  out += "\x1b[0m";
  return out;
}

std::string FitToWidth(std::string_view view, int width) {
  std::string out;
  int cells = 0;
  size_t i = 0;
  auto endLine = [&] {
    out += "\x1b[K";
    cells = 0;
  };
  while (i < view.size()) {
    const auto c = static_cast<unsigned char>(view[i]);
    if (c == '\n') {
      endLine();
      // CR LF returns to column 0 whatever the terminal does with a lone LF.
      out += "\r\n";
      ++i;
      continue;
    }
    // Escape sequences are copied whole even past the width, so styles opened or closed beyond the
    // cut still take effect, and they count no cells.
    if (c == 0x1b && i + 1 < view.size() && view[i + 1] == '[') {
      size_t j = i + 2;
      while (j < view.size() && (static_cast<unsigned char>(view[j]) < 0x40 ||
                                 static_cast<unsigned char>(view[j]) > 0x7E)) {
        ++j;
      }
      out.append(view.substr(i, j + 1 - i));
      i = j + 1;
      continue;
    }
    // Each character counts as one cell, wide or not.
    size_t n = std::min(utf8Length(c), view.size() - i);
    if (cells < width) out.append(view.substr(i, n));
    ++cells;
    i += n;
  }
  endLine();
  return out;
}

Result<void> RunProgram(Model& model) {
  // If raw mode cannot be entered, nothing has been changed or written yet.
  if (auto raw = platform::EnterRawMode(); !raw) return raw;
  programRunning = true;
  platform::OnTerminationSignal([](platform::TerminationSignal signal) {
    // The flag tells the handler whether the screen still needs restoring; 130 and 143 are 128
    // plus the numbers of SIGINT and SIGTERM.
    if (programRunning) restoreScreen();
    (void)platform::WriteTerminal("\r\n");
    platform::ExitProcess(signal == platform::TerminationSignal::Interrupt ? 130 : 143);
  });

  int lines = 0;  // lines of the last frame
  platform::TerminalSize size = platform::GetTerminalSize().value_or(kFallbackSize);
  auto render = [&]() -> Result<void> {
    // Moves to column 0 and up to the first line of the previous frame: after a 5-line frame this
    // is CR, then ESC [ 4 A.
    std::string frame = lines > 1 ? fmt::format("\r\x1b[{}A", lines - 1) : "\r";
    const std::string view = FitToHeight(model.View(), size.height);
    frame += FitToWidth(view, size.width);
    // Clears everything below, so extra lines of a longer previous frame do not remain.
    frame += "\x1b[J";
    lines = 1;
    // Lines are counted in the height-fitted view that is on screen; long lines are cut rather
    // than wrapped, so the count matches.
    for (char ch : view) lines += ch == '\n';
    return platform::WriteTerminal(frame);
  };
  auto finish = [&](Result<void> result) -> Result<void> {
    // Cleared before restoring, so a signal arriving now does not restore a second time.
    programRunning = false;
    (void)platform::WriteTerminal("\r\n");
    restoreScreen();
    return result;
  };

  if (auto hidden = platform::WriteTerminal(kHideCursor); !hidden) return finish(hidden);
  // A model that quits in Init gets no size message but is still rendered.
  bool quit = model.Init() == Cmd::Quit;
  if (!quit) quit = model.Update(WindowSizeMsg{size.width, size.height}) == Cmd::Quit;
  if (auto shown = render(); !shown) return finish(shown);

  std::string pending;
  while (!quit) {
    // While bytes wait, the short timeout resolves a lone ESC after about 30 ms; otherwise the
    // longer one limits how late a resize is noticed.
    auto input = platform::ReadTerminalInput(pending.empty() ? kIdleWait : kEscapeWait);
    if (!input) return finish(Err(input.error()));
    if (!*input) break;  // end of input: leave without a choice
    // An empty read means the wait timed out, which is the cue to flush unfinished sequences.
    const bool timedOut = (*input)->empty();
    pending += **input;
    bool changed = false;
    // The size is polled on every pass, and a change reaches the model before the keys read in the
    // same pass.
    if (auto now = platform::GetTerminalSize().value_or(size);
        now.width != size.width || now.height != size.height) {
      size = now;
      changed = true;
      if (model.Update(WindowSizeMsg{size.width, size.height}) == Cmd::Quit) quit = true;
    }
    for (const KeyMsg& key : DecodeKeys(pending, timedOut)) {
      changed = true;
      if (model.Update(key) == Cmd::Quit) {
        quit = true;
        break;
      }
    }
    // Redraws only when a key or size change arrived, so idle timeouts write nothing.
    if (changed) {
      if (auto shown = render(); !shown) return finish(shown);
    }
  }
  // One last render shows the model's final state, which stays on screen above the new line that
  // finish writes.
  if (auto shown = render(); !shown) return finish(shown);
  return finish({});
}

}  // namespace vyn::components
