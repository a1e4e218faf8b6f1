// vyn-emulator: runs the local vyn Cloud emulator until Ctrl-C.
#include <fmt/format.h>
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "emulator/emulator.h"

namespace {

// Printed on stdout by --help, and on stderr by Fail after the message of every usage error.
constexpr const char* kUsage = R"(Usage: vyn-emulator [options]

Serves the vyn Cloud invocation and semantic-layer APIs over HTTPS on 127.0.0.1.

Options:
  --port N                 port to listen on (default 0: any free port)
  --cert PATH              where to write the certificate PEM (default: a temporary file)
  --run-duration D         time an invocation runs, e.g. 0, 500ms, 3s (default 2s)
  --failure-mode M         none, fail-runs or fail-connection (default none)
  --connection-type T      warehouse type of the development environment (default postgres)
  --no-dev-environment     answer 404 for the development environment
  --tunnel                 postgres/redshift development environment behind an SSH tunnel
  --page-size N            most events per page (default 1000)
  --project-id ID          project id to serve (default 70403103953001)
  --token TOKEN            token to accept (default: a fixed emulator token)
  --host-name NAME         127.0.0.1 or localhost, used in the printed account host
  --write-home DIR         also write DIR/.vyn/vyn_cloud.yml
  --scenario FILE          apply a JSON scenario: options, overrides, faults, invocations
                           (options given on the command line take precedence)
  --keep-invocations N     most invocations kept; the oldest finished ones are forgotten
                           past it (default 100; 0 keeps all)
  --verbose                log every request on stderr
  -h, --help               show this help
)";

// Accepts "500ms", "3s", "1m" or a bare number of milliseconds. stoll reads the leading integer
// and reports how many characters it used, and the rest must be a known unit. "3s" gives value 3
// and unit "s", so 3000 ms. "1.5s" leaves ".5s" and is rejected. Text without leading digits makes
// stoll throw, which is also a rejection.
bool ParseDuration(const std::string& text, std::chrono::milliseconds* out) {
  size_t used = 0;
  long long value = 0;
  try {
    value = std::stoll(text, &used);
  } catch (...) {
    return false;
  }
  std::string unit = text.substr(used);
  // Negative values are rejected even though stoll accepts a sign.
  if (value < 0) return false;
  if (unit.empty() || unit == "ms") {
    *out = std::chrono::milliseconds(value);
  } else if (unit == "s") {
    *out = std::chrono::seconds(value);
  } else if (unit == "m") {
    *out = std::chrono::minutes(value);
  } else {
    return false;
  }
  return true;
}

// Exit status 2 marks a usage error, the same status as an unreadable scenario; the help text
// follows the message.
int Fail(const std::string& message) {
  std::fprintf(stderr, "vyn-emulator: %s\n%s", message.c_str(), kUsage);
  return 2;
}

}  // namespace

// Works in a fixed order. A first pass over argv only finds and loads the scenario, whose options
// go into `o` before the second pass so the command line overrides them. Then signals are blocked,
// the server starts, the scenario's hooks are applied to it, the connection details are printed,
// and the process waits for SIGINT or SIGTERM to stop it.
int main(int argc, char** argv) {
  // Two allocator arenas instead of one per request thread (the pool has 32): memory freed by
  // one request is reused by the next, instead of every thread's arena keeping its own
  // high-water mark of uploads.
  mallopt(M_ARENA_MAX, 2);
  emulator::Options o;
  // Nothing reads the request log here, and it and old invocations would hold every upload.
  o.keep_request_log = false;
  // Matches the default in the help text; a scenario's options never set it, only
  // --keep-invocations does.
  o.max_invocations = 100;
  std::string home;
  // The scenario's options come first so that the command line can still change them.
  std::optional<emulator::Scenario> scenario;
  std::string scenario_path;
  // The last --scenario wins. A trailing --scenario with no value leaves the path empty here and
  // is reported by the second pass.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // "--scenario=" is 11 characters long, so the rest of the argument is the path.
    if (arg.rfind("--scenario=", 0) == 0) {
      scenario_path = arg.substr(11);
    } else if (arg == "--scenario" && i + 1 < argc) {
      scenario_path = argv[i + 1];
    }
  }
  if (!scenario_path.empty()) {
    std::string error;
    scenario = emulator::Scenario::Load(scenario_path, &error);
    if (!scenario) {
      std::fprintf(stderr, "vyn-emulator: scenario %s\n", error.c_str());
      return 2;
    }
    scenario->ApplyOptions(o);
  }
  // "--name=value" is split at its first '='; otherwise need() takes the value from the next
  // argument.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    auto eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    // When '=' was present the value counts as given even if it is empty, so "--port=" fails as an
    // invalid port instead of taking the next argument. Without '=', i advances past the argument
    // that was consumed.
    auto need = [&]() -> bool {
      if (!value.empty() || eq != std::string::npos) return true;
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };
    // Flags that take no value are matched before need() is called, so they never consume the next
    // argument.
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--verbose") {
      o.quiet = false;
    } else if (arg == "--no-dev-environment") {
      o.has_development_environment = false;
    } else if (arg == "--tunnel") {
      o.tunnel_enabled = true;
    } else if (!need()) {
      return Fail(fmt::format("unknown option or missing value: {}", arg));
    } else if (arg == "--port") {
      try {
        // stoi reads only a leading integer, so the range check below is what rejects values
        // outside 0..65535; 0 asks for any free port.
        o.port = std::stoi(value);
      } catch (...) {
        return Fail("invalid port: " + value);
      }
      if (o.port < 0 || o.port > 65535) return Fail("invalid port: " + value);
    } else if (arg == "--cert") {
      o.cert_path = value;
    } else if (arg == "--run-duration") {
      if (!ParseDuration(value, &o.run_duration)) return Fail("invalid duration: " + value);
    } else if (arg == "--failure-mode") {
      if (value == "none") {
        o.failure_mode = emulator::FailureMode::kNone;
      } else if (value == "fail-runs") {
        o.failure_mode = emulator::FailureMode::kFailRuns;
      } else if (value == "fail-connection") {
        o.failure_mode = emulator::FailureMode::kFailConnection;
      } else {
        return Fail("invalid failure mode: " + value);
      }
    } else if (arg == "--connection-type") {
      o.connection_type = value;
    } else if (arg == "--page-size") {
      try {
        o.events_page_size = std::stoul(value);
      } catch (...) {
        return Fail("invalid page size: " + value);
      }
    } else if (arg == "--keep-invocations") {
      try {
        size_t used = 0;
        // `used` must cover the whole text. A leading '-' is rejected because stoul would wrap a
        // negative number into a huge count. value is never empty at the index, because stoul
        // throws on empty text first. 0 keeps all invocations.
        o.max_invocations = std::stoul(value, &used);
        if (used != value.size() || value[0] == '-') throw std::invalid_argument(value);
      } catch (...) {
        return Fail("invalid number of invocations: " + value);
      }
    } else if (arg == "--project-id") {
      o.project_id = value;
    } else if (arg == "--token") {
      o.token = value;
    } else if (arg == "--host-name") {
      if (value != "127.0.0.1" && value != "localhost") return Fail("invalid host name: " + value);
      o.host_name = value;
    } else if (arg == "--write-home") {
      home = value;
    } else if (arg == "--scenario") {
      // The scenario was already loaded in the first pass, so here only an empty "--scenario=" is
      // rejected.
      if (value.empty()) return Fail("missing scenario file");
    } else {
      return Fail("unknown option: " + arg);
    }
  }

  // Signals are taken by sigwait below; the server's threads inherit the blocked mask.
  sigset_t signals;
  // The mask must be set before the server exists. Threads it creates inherit the mask, so SIGINT
  // and SIGTERM stay pending for sigwait instead of taking their default action on some thread and
  // ending the process without Stop.
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  emulator::Server server(o);
  std::string error;
  if (!server.Start(&error)) {
    std::fprintf(stderr, "vyn-emulator: %s\n", error.c_str());
    return 1;
  }
  std::string scenario_note;
  if (scenario) {
    // Hooks need the running server, so they run after Start, while options had to be set before
    // the server was constructed.
    scenario->Apply(server);
    scenario_note =
        fmt::format("Scenario:     {} ({} overrides, {} faults, {} invocations)\n", scenario_path,
                    scenario->overrides(), scenario->faults(), scenario->invocations());
  }
  std::string yml_note;
  if (!home.empty()) {
    // WriteCloudYml may throw; the error ends the run with status 1 even though the server has
    // already started.
    try {
      yml_note = fmt::format("Wrote {}\n", server.WriteCloudYml(home).string());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "vyn-emulator: %s\n", e.what());
      return 1;
    }
  }
  std::string text = fmt::format(
      "vyn emulator listening on {}\n"
      "Account host: {}\n"
      "Certificate:  {}\n"
      "{}"
      "\n"
      "Trust the certificate in the client's shell:\n"
      "  export SSL_CERT_FILE={}\n"
      "\n"
      "~/.vyn/vyn_cloud.yml:\n"
      "{}\n{}"
      "Press Ctrl-C to stop.\n",
      server.url(), server.host(), server.cert_path(), scenario_note, server.cert_path(),
      server.CloudYml(), yml_note);
  std::fputs(text.c_str(), stdout);
  // Flushed so that a parent process reading stdout through a pipe sees the URL and certificate
  // path at once, not when the buffer fills.
  std::fflush(stdout);

  int sig = 0;
  // Returns once either signal is pending; which one arrived does not matter.
  sigwait(&signals, &sig);
  server.Stop();
  std::fputs("vyn emulator stopped\n", stdout);
  return 0;
}
