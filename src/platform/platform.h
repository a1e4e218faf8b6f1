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
// installed, a signal runs the exit clean-ups and then ends the process as it would by default.
// Safe to call more than once.
void BlockTerminationSignals();

enum class TerminationSignal { Interrupt, Terminate };

// Routes the first following termination signal to handler, which runs on a thread of its own
// (never in signal context). A signal that arrives while the handler runs ends the process as
// the default action would (after the exit clean-ups), so a second Ctrl-C always works. A later
// call replaces the handler. Starts the signal thread if BlockTerminationSignals has not run yet.
void OnTerminationSignal(std::function<void(TerminationSignal)> handler);

// Runs fn on every way the process ends through this layer or a termination signal: ExitProcess,
// the default end on a signal, and a fatal exit that calls RunExitCleanups. fn must be safe to
// call from any thread while other threads still run; it is called at most once.
void AddExitCleanup(void (*fn)());
// Runs the clean-ups: removes the temporary files still registered and calls the AddExitCleanup
// functions. Called by ExitProcess and before a signal ends the process.
void RunExitCleanups();

// Flushes stdout and stderr, runs the exit clean-ups and ends the process at once with the
// status, without running destructors (other threads may still be using process-wide objects).
[[noreturn]] void ExitProcess(int status);

// Options for a listening socket: its address can be reused at once after a restart, but never
// shared with another listener (so a port in use is reported, not silently split).
void SetListeningSocketOptions(std::intptr_t socket);

// Opens the URL in the user's default browser through the system's opener (xdg-open, open, or
// `cmd /c start` on Windows), started directly without a shell. Returns once the opener has
// started, without waiting for it; an error when it cannot be started.
Result<void> OpenURL(const std::string& url);

// Creates a new, empty file in the system's temporary directory whose name is prefix, random
// characters, then suffix. Returns its path. The file is registered as temporary: the exit
// clean-ups remove it unless RemoveTempFile has.
Result<std::string> CreateTempFile(const std::string& prefix, const std::string& suffix);

// Registers a temporary file that the exit clean-ups remove if the process ends first, or
// forgets it (ForgetTempFile: it was renamed into place or removed by its owner).
void TrackTempFile(const std::string& path);
void ForgetTempFile(const std::string& path);
// Removes a temporary file and forgets it.
void RemoveTempFile(const std::string& path);

}  // namespace vyn::platform
