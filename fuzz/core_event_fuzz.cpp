// Remote engine events, printed in plain and JSON form: no crash, JSON lines stay JSON, plain
// output keeps no terminal control sequence other than colours, and on a terminal the live status
// line only adds its own frame around the same text.
#include <nlohmann/json.hpp>

#include "fuzz_input.h"
#include "logger_capture.h"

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

// Prints one event the way `vyn run` does and returns everything written.
std::string Emit(std::string_view raw, vyn::dlog::LogFormat format, bool terminal) {
  std::string out;
  vyn::fuzz::CaptureLogger(out, format, terminal);
  vyn::dlog::AllowCorePrintEvents();
  vyn::dlog::SetInvocationID("fuzz");
  (void)vyn::dlog::EmitCoreEvent(raw);
  vyn::dlog::Flush();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw = vyn::fuzz::Bytes(data, size);

  // Redirected output: a plain line, no live status line.
  const std::string plain = Emit(raw, vyn::dlog::LogFormat::Plain, false);
  CheckPlain(plain);

  // On a terminal the line is printed above the (absent) status line: erase-line, the same text,
  // the separator line; closing the status line shows the cursor again.
  const std::string live = Emit(raw, vyn::dlog::LogFormat::Plain, true);
  std::string expected = plain.empty() ? "" : "\x1b[2K\r" + plain + "\n";
  expected += "\x1b[?25h\n";
  if (live != expected) vyn::fuzz::Violation("live output differs from the plain line");

  for (bool terminal : {false, true}) {
    const std::string json = Emit(raw, vyn::dlog::LogFormat::JSON, terminal);
    for (const auto& line : vyn::fuzz::Split(json, '\n')) {
      if (line.empty()) continue;
      if (!nlohmann::json::accept(line)) vyn::fuzz::Violation("JSON output line is not JSON");
    }
  }
  return 0;
}
