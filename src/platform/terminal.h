// The interactive terminal: raw keyboard input and the window size, for full-line screens such
// as the project list. Every call acts on standard input and standard output.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vyn::platform {

struct TerminalSize {
  int width = 0;
  int height = 0;
};

// The window size of the terminal on standard output; nullopt when it is not known.
std::optional<TerminalSize> GetTerminalSize();

// Keys arrive one by one, unechoed, with Ctrl-C as a byte instead of a signal. The previous mode
// is kept for RestoreTerminal.
Result<void> EnterRawMode();
// Puts back the mode saved by EnterRawMode; does nothing when none is saved. Safe to call from
// any thread and more than once.
void RestoreTerminal();

// Waits up to `timeout` for input: the bytes read, "" when none came, nullopt at the end of input.
Result<std::optional<std::string>> ReadTerminalInput(std::chrono::milliseconds timeout);

// Writes all of `bytes` to standard output, unbuffered.
Result<void> WriteTerminal(std::string_view bytes);

}  // namespace vyn::platform
