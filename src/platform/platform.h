// Operating-system services behind one small interface (POSIX now).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "util/result.h"

namespace vyn::platform {

// The user's home directory, or nullopt when it cannot be determined.
std::optional<std::string> HomeDir();

enum class StdStream { Input, Output, Error };

// True when the standard stream is attached to a terminal (a console).
bool IsConsole(StdStream stream);

// Termination signals (Ctrl-C and SIGTERM) are never handled inside a signal handler: they are
// blocked in every thread and one waiting thread receives them. Call this from main before any
// other thread starts, so that every later thread inherits the blocked mask. Until a handler is
// installed, a signal ends the process exactly as it would by default. Safe to call more than once.
void BlockTerminationSignals();

enum class TerminationSignal { Interrupt, Terminate };

// Routes the first following termination signal to handler, which runs on the signal thread
// (never in signal context). Signals arriving while the handler runs stay pending. A later call
// replaces the handler. Starts the signal thread if BlockTerminationSignals has not run yet.
void OnTerminationSignal(std::function<void(TerminationSignal)> handler);

// Flushes stdout and stderr and ends the process at once with the status, without running
// destructors (other threads may still be using process-wide objects).
[[noreturn]] void ExitProcess(int status);

// Options for a listening socket: its address can be reused at once after a restart, but never
// shared with another listener (so a port in use is reported, not silently split).
void SetListeningSocketOptions(std::intptr_t socket);

// Opens the URL in the user's default browser through the system's opener (xdg-open, open, or
// `cmd /c start` on Windows), started directly without a shell. Returns once the opener has
// started, without waiting for it; an error when it cannot be started.
Result<void> OpenURL(const std::string& url);

// Creates a new, empty file in the system's temporary directory whose name is prefix, random
// characters, then suffix. Returns its path.
Result<std::string> CreateTempFile(const std::string& prefix, const std::string& suffix);

}  // namespace vyn::platform
