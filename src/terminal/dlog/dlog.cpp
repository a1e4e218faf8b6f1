/*
 * Process-wide logger that turns client messages and remote engine events into terminal output.
 * The setters fill a config that the output functions read. message() builds a structured event
 * and formats it as plain text or one JSON line. output() then filters it by level, makes plain
 * text terminal-safe, and sends it either straight to the stdout/stderr hooks or through the live
 * status line. A fatal message flushes and ends the process. The colour helpers consult both the
 * config and an availability flag, which is decided once when the logger is constructed.
 */
#include "terminal/dlog/dlog.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/platform.h"
#include "terminal/dlog/event.h"
#include "terminal/dlog/live_logger.h"
#include "terminal/dlog/process_io.h"
#include "terminal/dlog/safe_text.h"

namespace vyn::dlog {
namespace {

// Defaults: plain format, level info, interactive, colours on. The setters below write these
// fields without taking a lock.
struct loggingConfig {
  LogFormat Format = LogFormat::Plain;
  LogLevel Level = LogLevel::Info;
  bool InteractivityDisabled = false;
  bool ColorsDisabled = false;
  bool CorePrintEventAllowed = false;
};

// Written by the command's thread after the interrupt handler is armed and read by that
// handler's thread when it prints, hence the lock.
struct loggingContext {
  mutable std::mutex mu;
  std::string InvocationID;

  std::string invocationID() const {
    std::lock_guard lock(mu);
    return InvocationID;
  }
  void setInvocationID(std::string id) {
    std::lock_guard lock(mu);
    InvocationID = std::move(id);
  }
};

// Fills only the empty hooks, so a test can replace one service and keep the real ones for the
// rest.
Hooks withDefaults(Hooks hooks) {
  if (!hooks.writeStdout) hooks.writeStdout = detail::WriteStdout;
  if (!hooks.writeStderr) hooks.writeStderr = detail::WriteStderr;
  if (!hooks.now) hooks.now = [] { return std::chrono::system_clock::now(); };
  if (!hooks.stdoutIsTerminal)
    hooks.stdoutIsTerminal = [] { return platform::IsConsole(platform::StdStream::Output); };
  if (!hooks.getenv) {
    // Wraps the C getenv: an unset variable becomes nullopt, and a set one is copied into a
    // string.
    hooks.getenv = [](const char* name) -> std::optional<std::string> {
      const char* value = std::getenv(name);
      if (value == nullptr) return std::nullopt;
      return std::string(value);
    };
  }
  if (!hooks.sleep) hooks.sleep = detail::SleepFor;
  if (!hooks.exit) hooks.exit = [](int status) { platform::ExitProcess(status); };
  return hooks;
}

void restoreTerminalAtExit();

// The one process-wide logger. The live status line's animation task runs until the process
// ends, so the production instance is never destroyed (see logging()).
struct logging {
  explicit logging(Hooks h) : hooks(withDefaults(std::move(h))) {
    // NO_COLOR turns colours off only when set to a non-empty value. TERM=dumb or a stdout that is
    // not a terminal also turns them off.
    const auto noColor = hooks.getenv("NO_COLOR");
    const auto term = hooks.getenv("TERM");
    colorsUnavailable =
        (noColor && !noColor->empty()) || (term && *term == "dumb") || !hooks.stdoutIsTerminal();
    // The live logger writes and sleeps through the same hooks, so a test sees its terminal bytes
    // too.
    liveLogger = LiveLogger::NewLiveLogger({hooks.writeStdout, hooks.writeStderr, hooks.sleep});
    static std::once_flag registered;
    // ResetForTesting constructs new loggers, so call_once keeps the exit cleanup from being
    // registered more than once.
    std::call_once(registered, [] { platform::AddExitCleanup(restoreTerminalAtExit); });
  }

  Hooks hooks;
  loggingConfig config;
  std::unique_ptr<LiveLogger> liveLogger;
  loggingContext context;
  // Decided once from the environment the process started with.
  bool colorsUnavailable = false;
};

// Returns a reference to the pointer so that ResetForTesting can swap the instance in place.
logging*& instance() {
  // Intentionally leaked: the animation task may still use it while the process exits.
  static logging* current = new logging(Hooks{});
  return current;
}

logging& state() { return *instance(); }

// A process that ends while the status line animates must not leave the cursor hidden.
void restoreTerminalAtExit() {
  // Shows the cursor again if the animation thread hid it.
  if (logging* l = instance(); l != nullptr && l->liveLogger) l->liveLogger->RestoreTerminal();
}

// JSON output and non-interactive runs bypass the status line and write whole lines directly.
bool shouldUseLiveLogger(const logging& l) {
  return !l.config.InteractivityDisabled && l.config.Format == LogFormat::Plain;
}

// Both streams are flushed before the exit hook runs. If a hook returns, _Exit still ends the
// process, which keeps the noreturn promise.
[[noreturn]] void exitFatally(logging& l) {
  std::fflush(stdout);
  std::fflush(stderr);
  l.hooks.exit(1);
  std::_Exit(1);
}

void output(LogLevel level, std::string_view raw, bool isStatus) {
  logging& l = state();
  // Levels compare by their numeric value, so All (6) passes every configured level. With the
  // level set to Warn, an Info message (2) is dropped.
  if (level < l.config.Level) return;
  // JSON lines are escaped already and stay byte for byte as they are; plain text may carry
  // what the service sent.
  std::string filtered;
  // The second argument carries whether colours are enabled in the config.
  if (l.config.Format == LogFormat::Plain) filtered = TerminalSafe(raw, !l.config.ColorsDisabled);
  const std::string_view text = l.config.Format == LogFormat::Plain ? filtered : raw;
  const bool live = shouldUseLiveLogger(l);
  // The newline is added only on the direct path; the live logger appends its own.
  const auto line = [&text] {
    std::string s(text);
    s += '\n';
    return s;
  };
  // Trace through info, and All, go to stdout. Warn, error and fatal go to stderr.
  switch (level) {
    case LogLevel::Trace:
    case LogLevel::Debug:
    case LogLevel::Info:
    case LogLevel::All:
      if (!live) {
        l.hooks.writeStdout(line());
      } else if (isStatus) {
        // Only Info() sets isStatus, and it replaces the animated status line instead of printing
        // above it.
        l.liveLogger->Status(text);
      } else {
        l.liveLogger->Print(Destination::Stdout, text);
      }
      return;
    case LogLevel::Warn:
    case LogLevel::Error:
    case LogLevel::Fatal:
      if (live) {
        l.liveLogger->Print(Destination::Stderr, text);
      } else {
        l.hooks.writeStderr(line());
      }
      if (level == LogLevel::Fatal) {
        // Closes the status line and shows the cursor before the process ends.
        if (live) l.liveLogger->Flush();
        exitFatally(l);
      }
      return;
  }
}

// Builds the event for a client message with a fixed code, the current invocation id, the level
// name, and a time stamp from the now hook.
StructuredEvent buildCLIEvent(LogLevel level, std::string_view text, const logging& l) {
  StructuredEvent event = NewStructuredEvent();
  event.Info.Code = "Z050";
  event.Info.InvocationID = l.context.invocationID();
  event.Info.Level = LevelName(level);
  event.Info.Msg = text;
  event.Info.Ts = FormatRFC3339Nano(l.hooks.now());
  return event;
}

std::string formatCLIEvent(LogFormat format, const StructuredEvent& event) {
  // Plain output prints only the message. Other formats print the whole encoded event.
  if (format == LogFormat::Plain) return event.Info.Msg;
  return EncodeStructuredEvent(event);
}

void message(LogLevel level, std::string_view text, bool isStatus = false) {
  const logging& l = state();
  output(level, formatCLIEvent(l.config.Format, buildCLIEvent(level, text, l)), isStatus);
}

// Any unrecognised level becomes Trace, so at the default level info such events are dropped.
LogLevel parseDlogLevelFromCoreEventLevel(std::string_view level) {
  if (level == "debug") return LogLevel::Debug;
  if (level == "info") return LogLevel::Info;
  if (level == "warn") return LogLevel::Warn;
  if (level == "error") return LogLevel::Error;
  return LogLevel::Trace;
}

LogLevel allowOutputCorePrintEvent(const logging& l, const StructuredEvent& event, LogLevel level) {
  // Raising an allowed PrintEvent to All lets it pass any configured level filter.
  if (l.config.CorePrintEventAllowed && event.Info.Name == "PrintEvent") return LogLevel::All;
  return level;
}

// Prints the clock time written in the stamp, in the stamp's own offset, before the message. A
// stamp at 09:05:03 with msg "done" prints "09:05:03 done". An unreadable stamp is returned as an
// error instead of being printed.
Result<std::string> formatPlainCoreEvent(const StructuredEvent& event) {
  auto tod = ParseRFC3339TimeOfDay(event.Info.Ts);
  if (!tod) return tl::unexpected(tod.error());
  return fmt::format("{:02}:{:02}:{:02} {}", tod->hour, tod->minute, tod->second, event.Info.Msg);
}

// `raw` has been decoded already, so it is valid JSON.
std::string formatJSONCoreEvent(std::string_view raw) { return CompactValidJSON(raw); }

}  // namespace

// Indexes the table by the enum's numeric value; out-of-range values give an empty name.
std::string_view LevelName(LogLevel level) {
  static constexpr std::string_view names[] = {"trace", "debug", "info", "warn",
                                               "error", "fatal", "all"};
  const auto index = static_cast<std::int32_t>(level);
  if (index < 0 || index >= static_cast<std::int32_t>(std::size(names))) return "";
  return names[index];
}

void DisableInteractivity() { state().config.InteractivityDisabled = true; }
void DisableColors() { state().config.ColorsDisabled = true; }
void SetFormat(LogFormat format) { state().config.Format = format; }
void SetLogLevel(LogLevel level) { state().config.Level = level; }
void AllowCorePrintEvents() { state().config.CorePrintEventAllowed = true; }
void SetInvocationID(std::string id) { state().context.setInvocationID(std::move(id)); }

void Flush() {
  logging& l = state();
  if (shouldUseLiveLogger(l)) l.liveLogger->Flush();
}

void Pause() {
  logging& l = state();
  if (shouldUseLiveLogger(l)) l.liveLogger->Pause();
}

// When live, level All keeps the status line visible whatever level is configured. Otherwise the
// text is an ordinary info line.
void Info(std::string_view text) {
  message(shouldUseLiveLogger(state()) ? LogLevel::All : LogLevel::Info, text, true);
}
void Infoln(std::string_view text) { message(LogLevel::Info, text); }
void infofImpl(const std::string& text) { message(LogLevel::Info, text); }
void warningfImpl(const std::string& text) { message(LogLevel::Warn, text); }
void Error(std::string_view text) { message(LogLevel::Error, text); }
void Error(const ::vyn::Error& error) { message(LogLevel::Error, error.message()); }
void Fatal(std::string_view text) {
  message(LogLevel::Fatal, text);
  exitFatally(state());  // not reached: output() ends the process at level fatal
}
void Fatal(const ::vyn::Error& error) { Fatal(std::string_view(error.message())); }
void PrintToStdout(std::string_view text) { message(LogLevel::All, text); }

// A decoding error returns before anything is printed. JSON output prints the sender's own text,
// compacted, rather than re-encoding the event, so members this decoder ignores are kept.
Result<void> EmitCoreEvent(std::string_view raw) {
  auto event = DecodeStructuredEvent(raw);
  if (!event) return tl::unexpected(event.error());
  const logging& l = state();
  LogLevel level = parseDlogLevelFromCoreEventLevel(event->Info.Level);
  level = allowOutputCorePrintEvent(l, *event, level);
  if (l.config.Format != LogFormat::Plain) {
    output(level, formatJSONCoreEvent(raw), false);
    return {};
  }
  auto text = formatPlainCoreEvent(*event);
  if (!text) return tl::unexpected(text.error());
  output(level, *text, false);
  return {};
}

// Colour is added only when the config allows it and the environment supports it. The text is
// wrapped in the code's escape and a reset escape.
std::string colorize(int code, std::string text) {
  const logging& l = state();
  if (l.config.ColorsDisabled || l.colorsUnavailable) return text;
  return fmt::format("\x1b[{}m{}\x1b[0m", code, text);
}

std::string RedString(std::string_view text) { return colorize(31, std::string(text)); }
std::string GreenString(std::string_view text) { return colorize(32, std::string(text)); }
std::string YellowString(std::string_view text) { return colorize(33, std::string(text)); }
std::string BlueString(std::string_view text) { return colorize(34, std::string(text)); }
std::string MagentaString(std::string_view text) { return colorize(35, std::string(text)); }

// Deleting the old instance runs the live logger's destructor, which stops and joins its animation
// thread.
void ResetForTesting(Hooks hooks) {
  logging*& current = instance();
  delete current;
  current = new logging(std::move(hooks));
}

}  // namespace vyn::dlog
