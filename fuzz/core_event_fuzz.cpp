// Remote engine events, printed in plain and JSON form: no crash, JSON lines stay JSON, and plain
// output keeps no terminal control sequence other than colours.
#include <nlohmann/json.hpp>

#include "fuzz_input.h"
#include "terminal/dlog/dlog.h"

namespace {

void CheckPlain(std::string_view out) {
  for (size_t i = 0; i < out.size(); ++i) {
    auto c = static_cast<unsigned char>(out[i]);
    if (c == 0x1b) {
      // Only colour sequences: ESC [ digits/;/: m
      size_t j = i + 1;
      if (j >= out.size() || out[j] != '[') vyn::fuzz::Violation("bare escape in plain output");
      ++j;
      while (j < out.size() &&
             (std::isdigit(static_cast<unsigned char>(out[j])) || out[j] == ';' || out[j] == ':')) {
        ++j;
      }
      if (j >= out.size() || out[j] != 'm') vyn::fuzz::Violation("non-colour escape sequence");
      i = j;
    } else if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
      vyn::fuzz::Violation("control character in plain output");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw = vyn::fuzz::Bytes(data, size);
  for (auto format : {vyn::dlog::LogFormat::Plain, vyn::dlog::LogFormat::JSON}) {
    std::string out;
    vyn::dlog::Hooks hooks;
    hooks.writeStdout = [&](std::string_view s) { out += s; };
    hooks.writeStderr = [&](std::string_view s) { out += s; };
    hooks.now = [] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(1767323045));
    };
    hooks.stdoutIsTerminal = [] { return false; };
    hooks.getenv = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    hooks.exit = [](int) { std::abort(); };
    vyn::dlog::ResetForTesting(hooks);
    vyn::dlog::SetFormat(format);
    vyn::dlog::SetLogLevel(vyn::dlog::LogLevel::Debug);
    vyn::dlog::AllowCorePrintEvents();
    vyn::dlog::SetInvocationID("fuzz");
    (void)vyn::dlog::EmitCoreEvent(raw);
    vyn::dlog::Flush();
    if (format == vyn::dlog::LogFormat::Plain) {
      CheckPlain(out);
    } else {
      for (const auto& line : vyn::fuzz::Split(out, '\n')) {
        if (line.empty()) continue;
        if (!nlohmann::json::accept(line)) vyn::fuzz::Violation("JSON output line is not JSON");
      }
    }
  }
  return 0;
}
