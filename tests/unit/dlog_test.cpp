/*
 * Tests the dlog logging package through its testing hooks. Each fixture captures stdout and
 * stderr, freezes the clock, fakes the terminal check and the environment, drives the status
 * line's sleeps with a manual ticker, and turns process exit into a thrown FatalExit.
 * Parameterised suites cover one-line client messages in plain and JSON form, level filtering, the
 * live status line, and the rendering and validation of remote engine events. Further tests cover
 * control-sequence filtering and the colour helpers, and a death test checks the real exit path.
 */
#include "terminal/dlog/dlog.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "terminal/dlog/testing.h"

namespace vyn::dlog {
namespace {

using namespace std::chrono;

// Escape sequences expected in live output, named by the role the tests give them.
const std::string kErase = "\x1b[2K\r";
const std::string kBold = "\x1b[0;39;49;1;24;27m";
const std::string kUnbold = "\x1b[0;39;49;22;24;27m";
const std::string kHide = "\x1b[?25l";
const std::string kShow = "\x1b[?25h";
const std::string kClearDots = "\b\b\b\x1b[0J";

// 2024-01-02T03:04:05.5Z
const system_clock::time_point kNow =
    sys_days{year{2024} / 1 / 2} + hours{3} + minutes{4} + seconds{5} + milliseconds{500};

// Thrown by the exit hook instead of ending the process, so a test can read the status and carry
// on; RunCall catches it.
struct FatalExit {
  int status;
};

// Builds the exact JSON line expected for a client message at kNow. Keys appear in sorted order,
// info.msg holds the text while data.msg stays empty, and the fraction of the timestamp is
// trimmed. The invocation id is empty unless a test passes one.
std::string clientJSON(std::string_view level, std::string_view msg, std::string_view id = "") {
  return fmt::format(
      R"({{"data":{{"msg":""}},"info":{{"category":"","code":"Z050","extra":{{}},)"
      R"("invocation_id":"{}","level":"{}","msg":"{}","name":"","ts":"2024-01-02T03:04:05.5Z"}}}})"
      "\n",
      id, level, msg);
}

class DlogTest : public ::testing::Test {
 protected:
  DlogTest() { Reset(); }
  // Closes the ticker, then calls ResetForTesting with no options, so the hooks installed by Reset
  // do not outlive this fixture.
  ~DlogTest() override {
    ticker_.Close();
    ResetForTesting();
  }

  // Installs every hook. The lambdas read now_, terminal_ and env_ each time they are called, so
  // JSONTimeStamps can move the clock without calling Reset.
  void Reset() {
    ResetForTesting({
        .writeStdout = out_.Writer(),
        .writeStderr = err_.Writer(),
        .now = [this] { return now_; },
        .stdoutIsTerminal = [this] { return terminal_; },
        .getenv = [this](const char* name) -> std::optional<std::string> {
          // Only names in env_ are seen; this hook never consults the process environment.
          if (auto it = env_.find(name); it != env_.end()) return it->second;
          return std::nullopt;
        },
        .sleep = ticker_.Sleeper(),
        .exit = [](int status) { throw FatalExit{status}; },
    });
  }

  // Runs call; returns the exit status if it ended the process.
  static std::optional<int> RunCall(const std::function<void()>& call) {
    try {
      call();
    } catch (const FatalExit& e) {
      return e.status;
    }
    return std::nullopt;
  }

  testing::Capture out_;
  testing::Capture err_;
  testing::ManualTicker ticker_;
  system_clock::time_point now_ = kNow;
  // True by default, so unless a test disables interactivity or picks JSON, messages go through
  // the live status line.
  bool terminal_ = true;
  std::map<std::string, std::string> env_;
};

// ---- client messages, not live -------------------------------------------------------------

struct MessageCase {
  std::string name;
  LogFormat format;
  std::function<void()> call;
  std::string out;
  std::string err;
  // nullopt when the call is expected to return; 1 for the Fatal variants.
  std::optional<int> exitStatus;
};

class ClientMessageTest : public DlogTest, public ::testing::WithParamInterface<MessageCase> {};

// With interactivity disabled, each call must reach its stream in exactly one write, so a line is
// never split across writes.
TEST_P(ClientMessageTest, WritesOneLineToTheRightStream) {
  const MessageCase& c = GetParam();
  DisableInteractivity();
  SetFormat(c.format);
  EXPECT_EQ(RunCall(c.call), c.exitStatus);
  EXPECT_EQ(out_.Take(), c.out);
  EXPECT_EQ(err_.Take(), c.err);
  EXPECT_EQ(out_.Writes() + err_.Writes(), 1) << "one write per line";
}

// Cases show that Info, Infoln and PrintToStdout print text literally, even "{}" and "%", while
// the f variants format it. Warnings, errors and fatals go to stderr, and fatals exit with 1. In
// JSON, PrintToStdout uses level "all". The escape case expects angle brackets, ampersand, control
// characters and the line separator escaped, valid UTF-8 kept, and an invalid byte replaced.
INSTANTIATE_TEST_SUITE_P(
    Functions, ClientMessageTest,
    ::testing::Values(
        MessageCase{"PlainInfo", LogFormat::Plain, [] { Info("Sending project"); },
                    "Sending project\n", ""},
        MessageCase{"PlainInfoln", LogFormat::Plain, [] { Infoln("a 100% line {}"); },
                    "a 100% line {}\n", ""},
        MessageCase{"PlainInfof", LogFormat::Plain, [] { Infof("id {} of {:>3}", "x", 7); },
                    "id x of   7\n", ""},
        MessageCase{"PlainWarningf", LogFormat::Plain, [] { Warningf("careful {}", 1); }, "",
                    "careful 1\n"},
        MessageCase{"PlainError", LogFormat::Plain, [] { Error(vyn::Error("it broke")); }, "",
                    "it broke\n"},
        MessageCase{"PlainPrintToStdout", LogFormat::Plain,
                    [] { PrintToStdout("Created invocation id 9"); }, "Created invocation id 9\n",
                    ""},
        MessageCase{"PlainFatal", LogFormat::Plain, [] { Fatal(vyn::Error("gone")); }, "", "gone\n",
                    1},
        MessageCase{"PlainFatalf", LogFormat::Plain, [] { Fatalf("code {}", 3); }, "", "code 3\n",
                    1},
        MessageCase{"JSONInfo", LogFormat::JSON, [] { Info("Sending project"); },
                    clientJSON("info", "Sending project"), ""},
        MessageCase{"JSONInfoln", LogFormat::JSON, [] { Infoln("l"); }, clientJSON("info", "l"),
                    ""},
        MessageCase{"JSONInfof", LogFormat::JSON, [] { Infof("n={}", 2); },
                    clientJSON("info", "n=2"), ""},
        MessageCase{"JSONWarningf", LogFormat::JSON, [] { Warningf("w"); }, "",
                    clientJSON("warn", "w")},
        MessageCase{"JSONError", LogFormat::JSON, [] { Error("e"); }, "", clientJSON("error", "e")},
        MessageCase{"JSONPrintToStdout", LogFormat::JSON, [] { PrintToStdout("p"); },
                    clientJSON("all", "p"), ""},
        MessageCase{"JSONFatal", LogFormat::JSON, [] { Fatal("f"); }, "", clientJSON("fatal", "f"),
                    1},
        MessageCase{"JSONEscapes", LogFormat::JSON,
                    [] { Infoln("a<b>&\"q\"\\\n\t\x01 \xE2\x80\xA8 \xC3\xA9 \xFF"); },
                    clientJSON("info", R"(a\u003cb\u003e\u0026\"q\"\\\n\t\u0001 \u2028 é \ufffd)"),
                    ""}),
    [](const auto& info) { return info.param.name; });

// The invocation id is empty in lines before SetInvocationID and appears in those after it.
TEST_F(DlogTest, JSONCarriesTheInvocationIDOnceSet) {
  SetFormat(LogFormat::JSON);
  SetInvocationID("inv-7");
  PrintToStdout("x");
  EXPECT_EQ(out_.Take(), clientJSON("all", "x", "inv-7"));
}

// The fraction keeps up to nine digits minus trailing zeros and is dropped when zero: 120
// microseconds gives ".00012".
TEST_F(DlogTest, JSONTimeStampsTrimTheFraction) {
  SetFormat(LogFormat::JSON);
  const auto base = sys_days{year{2024} / 12 / 31} + hours{23} + minutes{59} + seconds{59};
  const struct {
    system_clock::duration fraction;
    std::string ts;
  } cases[] = {
      {nanoseconds{0}, "2024-12-31T23:59:59Z"},
      {nanoseconds{1}, "2024-12-31T23:59:59.000000001Z"},
      {microseconds{120}, "2024-12-31T23:59:59.00012Z"},
      {nanoseconds{999999999}, "2024-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    // Only the clock field changes; the now hook reads it on each call.
    now_ = base + c.fraction;
    Infoln("t");
    const std::string line = out_.Take();
    // Searches for the timestamp as the last member, so the closing braces are checked too.
    EXPECT_NE(line.find("\"ts\":\"" + c.ts + "\"}}\n"), std::string::npos) << line;
  }
}

struct LevelCase {
  LogLevel level;
  bool info, warning, error, all;
};

// When not live, the level hides info lines below it, while PrintToStdout lines show at every
// level. Debug and Info behave the same here.
TEST_F(DlogTest, ConfiguredLevelFiltersWhenNotLive) {
  const LevelCase cases[] = {
      {LogLevel::Debug, true, true, true, true},
      {LogLevel::Info, true, true, true, true},
      {LogLevel::Warn, false, true, true, true},
      {LogLevel::Error, false, false, true, true},  // --quiet
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(LevelName(c.level));
    DisableInteractivity();
    SetLogLevel(c.level);
    Info("i");
    Infoln("l");
    Warningf("w");
    Error("e");
    PrintToStdout("a");
    EXPECT_EQ(out_.Take(), std::string(c.info ? "i\nl\n" : "") + (c.all ? "a\n" : ""));
    EXPECT_EQ(err_.Take(), std::string(c.warning ? "w\n" : "") + (c.error ? "e\n" : ""));
  }
}

// Even at Error level, Fatalf prints and exits with 1.
TEST_F(DlogTest, FatalIsAlwaysPrintedAndExitsWithOne) {
  DisableInteractivity();
  SetLogLevel(LogLevel::Error);
  EXPECT_EQ(RunCall([] { Fatalf("Encountered an error: {}", vyn::Error("x")); }), 1);
  EXPECT_EQ(err_.Take(), "Encountered an error: x\n");
}

// ---- live status line ------------------------------------------------------------------------

TEST_F(DlogTest, LiveRoutesProgressToStatusAndLinesAboveIt) {
  Info("Sending");  // interactive plain is the default
  // Waits until the status line has reached one sleep, so its first frame with dots is in the
  // capture before the next call.
  ticker_.AwaitSleeps(1);
  Infoln("line");
  Warningf("warn {}", 1);
  // An info line erases the status, prints, then redraws the status without dots. A warning goes
  // to stderr while stdout erases and redraws the status around it.
  EXPECT_EQ(out_.Take(), "\n" + kErase + kBold + "Sending..." + kUnbold + kHide + kClearDots +
                             kErase + "line\n\n" + kErase + kBold + "Sending" + kUnbold + kErase +
                             "\x1b[1A\n" + kErase + kBold + "Sending" + kUnbold);
  EXPECT_EQ(err_.Take(), "warn 1\n");
  Flush();
  // The second Flush adds nothing once the status line is closed.
  Flush();
  EXPECT_EQ(out_.Take(), kShow + kErase + kBold + "Sending" + kUnbold + "\n");
}

// At Error level the status line is still drawn, but Infoln and Warningf are dropped entirely.
TEST_F(DlogTest, QuietLiveKeepsTheStatusButDropsInfoLines) {
  SetLogLevel(LogLevel::Error);
  Info("Streaming");
  ticker_.AwaitSleeps(1);
  Infoln("dropped");
  Warningf("dropped");
  EXPECT_EQ(out_.Take(), "\n" + kErase + kBold + "Streaming..." + kUnbold + kHide + kClearDots);
  EXPECT_EQ(err_.Take(), "");
}

TEST_F(DlogTest, LiveFatalClosesTheStatusLineThenExits) {
  Info("Working");
  ticker_.AwaitSleeps(1);
  // Discards the frames drawn so far, so only the output of Fatal is compared.
  out_.Take();
  EXPECT_EQ(RunCall([] { Fatal("bad"); }), 1);
  EXPECT_EQ(err_.Take(), "bad\n");
  // The message goes to stderr, then stdout closes the status line and shows the cursor before the
  // process exits.
  EXPECT_EQ(out_.Take(), kErase + "\n" + kErase + kBold + "Working" + kUnbold + kShow + kErase +
                             kBold + "Working" + kUnbold + "\n");
}

// Neither configuration is live, so Pause, Flush and Info write no escape byte. In the default
// live setup, Pause writes only the show sequence.
TEST_F(DlogTest, PauseAndFlushOnlyActWhenLive) {
  const std::function<void()> notLive[] = {[] { DisableInteractivity(); },
                                           [] { SetFormat(LogFormat::JSON); }};
  for (const auto& configure : notLive) {
    Reset();
    configure();
    Pause();
    Flush();
    Info("x");
    EXPECT_EQ(out_.Take().find('\x1b'), std::string::npos) << "no control sequences";
  }
  Reset();
  Pause();
  EXPECT_EQ(out_.Take(), kShow);
}

// ---- remote engine events --------------------------------------------------------------------

struct CoreCase {
  std::string name;
  LogFormat format;
  LogLevel level;
  bool quiet;  // AllowCorePrintEvents
  std::string raw;
  std::string out;
  std::string err;
  std::string error;  // non-empty: EmitCoreEvent fails with a message containing this
};

class CoreEventTest : public DlogTest, public ::testing::WithParamInterface<CoreCase> {};

TEST_P(CoreEventTest, RendersOrFails) {
  const CoreCase& c = GetParam();
  DisableInteractivity();
  SetFormat(c.format);
  SetLogLevel(c.level);
  if (c.quiet) AllowCorePrintEvents();
  const Result<void> result = EmitCoreEvent(c.raw);
  if (c.error.empty()) {
    // The streamed message is evaluated only when the expectation fails, so error() is never
    // called on a successful result.
    EXPECT_TRUE(result.has_value()) << result.error().message();
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().message().find(c.error), std::string::npos)
        << result.error().message();
  }
  EXPECT_EQ(out_.Take(), c.out);
  EXPECT_EQ(err_.Take(), c.err);
}

// Builds a minimal engine event. Plain output shows only the time of day from ts and info.msg "m";
// data.msg never appears.
std::string event(std::string_view level, std::string_view ts = "2024-01-02T03:04:05.123Z",
                  std::string_view name = "MainReportVersion") {
  return fmt::format(
      R"({{"data":{{"msg":"hidden"}},"info":{{"level":"{}","msg":"m","name":"{}","ts":"{}"}}}})",
      level, name, ts);
}

constexpr auto P = LogFormat::Plain;
constexpr auto J = LogFormat::JSON;
constexpr auto kDebug = LogLevel::Debug;
constexpr auto kInfo = LogLevel::Info;
// The level that --quiet maps to, as marked in ConfiguredLevelFiltersWhenNotLive.
constexpr auto kQuiet = LogLevel::Error;

// Plain output is the time of day and the message. Warn and error go to stderr, info to stdout,
// and debug appears only at Debug level. Any other level text, including fatal, upper case or
// empty, is treated as trace and never shown. With AllowCorePrintEvents, events named exactly
// PrintEvent show at any level, even trace; without it they follow their level.
INSTANTIATE_TEST_SUITE_P(
    Levels, CoreEventTest,
    ::testing::Values(
        CoreCase{"WarnPlainOnStderr", P, kInfo, false, event("warn"), "", "03:04:05 m\n"},
        CoreCase{"ErrorPlainOnStderr", P, kInfo, false, event("error"), "", "03:04:05 m\n"},
        CoreCase{"InfoPlainOnStdout", P, kInfo, false, event("info"), "03:04:05 m\n", ""},
        CoreCase{"DebugHiddenAtInfo", P, kInfo, false, event("debug"), "", ""},
        CoreCase{"DebugShownAtDebug", P, kDebug, false, event("debug"), "03:04:05 m\n", ""},
        CoreCase{"TraceNeverShown", P, kDebug, false, event("trace"), "", ""},
        CoreCase{"FatalIsTrace", P, kDebug, false, event("fatal"), "", ""},
        CoreCase{"UpperCaseIsTrace", P, kDebug, false, event("INFO"), "", ""},
        CoreCase{"EmptyLevelIsTrace", J, kDebug, false, event(""), "", ""},
        CoreCase{"WarnJSONOnStderr", J, kInfo, false, event("warn"), "", event("warn") + "\n"},
        CoreCase{"InfoHiddenWhenQuiet", P, kQuiet, true, event("info"), "", ""},
        CoreCase{"PrintEventShownWhenQuiet", P, kQuiet, true,
                 event("info", "2024-01-02T03:04:05Z", "PrintEvent"), "03:04:05 m\n", ""},
        CoreCase{"TracePrintEventShownWhenQuiet", J, kQuiet, true,
                 event("trace", "x", "PrintEvent"), event("trace", "x", "PrintEvent") + "\n", ""},
        CoreCase{"PrintEventWithoutQuietFollowsItsLevel", P, kInfo, false,
                 event("info", "2024-01-02T03:04:05Z", "PrintEvent"), "03:04:05 m\n", ""},
        CoreCase{"PrintEventWithoutQuietHiddenAtError", P, kQuiet, false,
                 event("info", "2024-01-02T03:04:05Z", "PrintEvent"), "", ""},
        CoreCase{"PrintEventNameIsExact", P, kQuiet, true,
                 event("info", "2024-01-02T03:04:05Z", "printevent"), "", ""}),
    [](const auto& info) { return info.param.name; });

// Plain output prints the clock time as written, without converting offsets. It rejects a missing
// zone, an empty stamp, a missing date, an empty fraction, hour 24 and a leap day in a non-leap
// year. This check happens even for hidden trace events. JSON output passes the stamp through
// unchecked.
INSTANTIATE_TEST_SUITE_P(
    TimeStamps, CoreEventTest,
    ::testing::Values(CoreCase{"OffsetKeptNotConverted", P, kInfo, false,
                               event("info", "2024-01-02T23:59:58.5+05:30"), "23:59:58 m\n", ""},
                      CoreCase{"NegativeOffset", P, kInfo, false,
                               event("info", "2024-02-29T00:00:00-08:00"), "00:00:00 m\n", ""},
                      CoreCase{"MissingZoneFailsPlain", P, kInfo, false,
                               event("info", "2024-01-02T03:04:05"), "", "", "parsing time"},
                      CoreCase{"MissingZonePassesJSON", J, kInfo, false,
                               event("info", "2024-01-02T03:04:05"),
                               event("info", "2024-01-02T03:04:05") + "\n", ""},
                      CoreCase{"EmptyStampFailsPlain", P, kInfo, false, event("info", ""), "", "",
                               "parsing time"},
                      CoreCase{"NoDateFailsPlain", P, kInfo, false, event("info", "03:04:05Z"), "",
                               "", "parsing time"},
                      CoreCase{"EmptyFractionFailsPlain", P, kInfo, false,
                               event("info", "2024-01-02T03:04:05.Z"), "", "", "parsing time"},
                      CoreCase{"Hour24FailsPlain", P, kInfo, false,
                               event("info", "2024-01-02T24:00:00Z"), "", "", "parsing time"},
                      CoreCase{"Feb30FailsPlain", P, kInfo, false,
                               event("info", "2023-02-29T01:00:00Z"), "", "", "parsing time"},
                      CoreCase{"HiddenLevelStillValidatesStamp", P, kInfo, false,
                               event("trace", "bad"), "", "", "parsing time"}),
    [](const auto& info) { return info.param.name; });

// JSON output keeps key order, number spelling and string escapes and drops only whitespace; null
// members render as empty text in plain output. Malformed input, trailing text, empty text, text
// after a NUL byte and numbers beyond double range fail decoding. Fields of the wrong type, such
// as a fractional or exponent pid, fail with the field's path.
INSTANTIATE_TEST_SUITE_P(
    Decoding, CoreEventTest,
    ::testing::Values(
        CoreCase{
            "JSONKeepsEverythingButWhitespace", J, kInfo, false,
            "\r\n { \"zeta\" : [ 1.50 , 2e3, true, null ],\n\t\"info\": {\"ts\": \"x y\", "
            "\"level\" : \"info\", \"msg\": \"a \\u003c b\\n \\\" }\", \"pid\": 12, "
            "\"extra\": {\"k\": \"v\", \"n\": null}},\n \"data\": {} } \n",
            R"({"zeta":[1.50,2e3,true,null],"info":{"ts":"x y","level":"info","msg":"a \u003c b\n \" }","pid":12,"extra":{"k":"v","n":null}},"data":{}})"
            "\n",
            ""},
        CoreCase{"NullMembersAreEmpty", P, kInfo, false,
                 R"({"data":null,"info":{"level":"info","msg":null,"ts":"2024-01-02T03:04:05Z",)"
                 R"("pid":null,"extra":null,"code":null}})",
                 "03:04:05 \n", ""},
        CoreCase{"MalformedFails", J, kInfo, false, R"({"info":{"level":"info"})", "", "",
                 "invalid event JSON"},
        CoreCase{"TrailingGarbageFails", J, kInfo, false, event("info") + " x", "", "",
                 "invalid event JSON"},
        CoreCase{"EmptyTextFails", J, kInfo, false, "", "", "", "invalid event JSON"},
        CoreCase{"TextAfterANulByteFails", J, kInfo, false,
                 event("info") + std::string("\0\n\x1b[2J", 6), "", "",
                 "invalid event JSON: NUL byte at offset"},
        CoreCase{"NumberBeyondDoubleFails", P, kInfo, false, R"({"info":{"pid":1e999}})", "", "",
                 "invalid event JSON: number overflow"},
        CoreCase{"LevelOfWrongTypeFails", J, kInfo, false, R"({"info":{"level":2}})", "", "",
                 "info.level"},
        CoreCase{"NonTextExtraFails", J, kInfo, false,
                 R"({"info":{"level":"info","extra":{"a":1}}})", "", "", "info.extra"},
        CoreCase{"ExtraNotAnObjectFails", J, kInfo, false, R"({"info":{"extra":["a"]}})", "", "",
                 "info.extra"},
        CoreCase{"FractionalPidFails", J, kInfo, false, R"({"info":{"pid":1.5}})", "", "",
                 "info.pid"},
        CoreCase{"ExponentPidFails", J, kInfo, false, R"({"info":{"pid":1e3}})", "", "",
                 "info.pid"},
        CoreCase{"HugePidFails", J, kInfo, false, R"({"info":{"pid":18446744073709551615}})", "",
                 "", "info.pid"},
        CoreCase{"DataOfWrongTypeFails", J, kInfo, false, R"({"data":"x"})", "", "", "data"},
        CoreCase{"ArrayEventFails", J, kInfo, false, R"([1])", "", "", "cannot unmarshal"}),
    [](const auto& info) { return info.param.name; });

// Text from the service reaches the terminal without its control sequences; JSON lines are
// already escaped and stay byte for byte what was received.
TEST_F(DlogTest, ServiceTextIsFilteredInPlainOutputOnly) {
  // The message holds a title sequence, a bell, a screen clear, a colour pair and a carriage
  // return.
  const std::string hostile = R"({"info":{"level":"info","ts":"2024-01-02T03:04:05Z",)"
                              R"("msg":"\u001b]0;title\u0007\u001b[2J\u001b[32mok\u001b[0m\rX"}})";
  DisableInteractivity();
  ASSERT_TRUE(EmitCoreEvent(hostile).has_value());
  // Control characters appear in caret form, except the colour sequences, which plain output
  // keeps.
  EXPECT_EQ(out_.Take(), "03:04:05 ^[]0;title^G^[[2J\x1b[32mok\x1b[0m^MX\n");
  // Client error text is filtered the same way as service text.
  Error("detail \x1b[1A\x1b[2Kfake");
  EXPECT_EQ(err_.Take(), "detail ^[[1A^[[2Kfake\n");

  // With colours disabled, the colour sequences are removed entirely rather than shown in caret
  // form.
  DisableColors();
  ASSERT_TRUE(EmitCoreEvent(hostile).has_value());
  EXPECT_EQ(out_.Take(), "03:04:05 ^[]0;title^G^[[2Jok^MX\n");

  SetFormat(LogFormat::JSON);
  ASSERT_TRUE(EmitCoreEvent(hostile).has_value());
  // JSON output is the received event unchanged, plus a newline.
  EXPECT_EQ(out_.Take(), hostile + "\n");
}

TEST_F(DlogTest, LiveCoreEventPrintsAboveTheStatusLine) {
  ASSERT_TRUE(EmitCoreEvent(event("info")).has_value());
  // In the default live mode an engine event is also printed after erasing the status line.
  EXPECT_EQ(out_.Take(), kErase + "03:04:05 m\n\n");
}

// ---- colours ---------------------------------------------------------------------------------

TEST_F(DlogTest, ColourHelpersWrapOnlyWhenColoursAreAvailable) {
  // Colours are available only on a terminal whose TERM is not dumb, with colours not disabled and
  // NO_COLOR empty or unset. Here even NO_COLOR=0 turns them off.
  const struct {
    std::string name;
    bool disabled;
    std::map<std::string, std::string> env;
    bool terminal;
    bool wrapped;
  } cases[] = {
      {"Enabled", false, {{"TERM", "xterm"}, {"NO_COLOR", ""}}, true, true},
      {"DisableColors", true, {}, true, false},
      {"NoColorSet", false, {{"NO_COLOR", "0"}}, true, false},
      {"DumbTerminal", false, {{"TERM", "dumb"}}, true, false},
      {"NotATerminal", false, {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_ = c.env;
    terminal_ = c.terminal;
    // Reinstalls the hooks after the fixture fields change for this case.
    Reset();
    if (c.disabled) DisableColors();
    const auto wrap = [&](int code, std::string text) {
      return c.wrapped ? fmt::format("\x1b[{}m{}\x1b[0m", code, text) : text;
    };
    // Without arguments the text stays literal, "{}" included; GreenString and BlueString format
    // theirs first.
    EXPECT_EQ(RedString("100% {}"), wrap(31, "100% {}"));
    EXPECT_EQ(GreenString("v{}", "0.41.0"), wrap(32, "v0.41.0"));
    EXPECT_EQ(YellowString("WARNING:"), wrap(33, "WARNING:"));
    EXPECT_EQ(BlueString("{}%", 5), wrap(34, "5%"));
    EXPECT_EQ(MagentaString("m"), wrap(35, "m"));
  }
}

// The real exit path: no hooks, the process itself ends with status 1.
TEST(DlogDeathTest, FatalFlushesAndExitsWithStatusOne) {
  // The threadsafe style re-runs the test binary for the child, which suits a logger that may run
  // background work.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // No hooks are installed, so Fatal must write exactly "boom" and a newline to stderr and end the
  // real process with status 1.
  EXPECT_EXIT(
      {
        ResetForTesting();
        DisableInteractivity();
        Fatal("boom");
      },
      ::testing::ExitedWithCode(1), "^boom\n$");
}

}  // namespace
}  // namespace vyn::dlog
