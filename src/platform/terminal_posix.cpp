// POSIX side of the interactive terminal.
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "platform/terminal.h"

namespace vyn::platform {
namespace {

std::mutex modeMutex;
// The mode from before the first EnterRawMode; empty when none is saved; guarded by modeMutex.
std::optional<termios> savedMode;

std::string errnoText(int error) { return std::strerror(error); }

}  // namespace

std::optional<TerminalSize> GetTerminalSize() {
  winsize ws{};
  // A failing ioctl or a zero width or height counts as unknown.
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) {
    return std::nullopt;
  }
  return TerminalSize{ws.ws_col, ws.ws_row};
}

Result<void> EnterRawMode() {
  std::lock_guard lock(modeMutex);
  termios mode{};
  if (tcgetattr(STDIN_FILENO, &mode) != 0) {
    return Errf("reading the terminal mode: {}", errnoText(errno));
  }
  termios raw = mode;
  // Turns off flow control, CR/NL translation, stripping and break signals; with ISIG off below,
  // Ctrl-C arrives as a byte.
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT);
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  // read returns as soon as one byte is there, with no timer.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) {
    return Errf("setting the terminal mode: {}", errnoText(errno));
  }
  // Keeps only the first saved mode, so a second call does not save the raw mode over it.
  if (!savedMode) savedMode = mode;
  return {};
}

void RestoreTerminal() {
  std::lock_guard lock(modeMutex);
  if (!savedMode) return;
  // TCSAFLUSH drops input not yet read; the result is ignored and the saved mode is cleared.
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &*savedMode);
  savedMode.reset();
}

Result<std::optional<std::string>> ReadTerminalInput(std::chrono::milliseconds timeout) {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  int ready = 0;
  do {
    // A negative timeout makes poll wait without limit.
    ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return Errf("waiting for input: {}", errnoText(errno));
  if (ready == 0) return std::optional<std::string>(std::string());
  char buf[256];
  ssize_t n = 0;
  do {
    n = ::read(STDIN_FILENO, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EIO) return std::optional<std::string>();  // the terminal went away
    return Errf("reading input: {}", errnoText(errno));
  }
  // A zero-byte read is the end of input, like EIO above.
  if (n == 0) return std::optional<std::string>();
  return std::optional<std::string>(std::string(buf, static_cast<size_t>(n)));
}

Result<void> WriteTerminal(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errf("writing to the terminal: {}", errnoText(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace vyn::platform
