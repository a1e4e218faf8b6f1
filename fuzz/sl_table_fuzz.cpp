// The table `vyn sl query` prints from a query result (the decoded JSON): it keeps its shape
// (three rules, a header and one line per row, every line as wide as the rules) whatever the
// column names and cells hold, and carries nothing that could drive the terminal, so printing it
// through the logger changes no byte.
#include "fuzz_input.h"
#include "logger_capture.h"
#include "sl/json_result.h"
#include "terminal/table/table.h"

namespace {

bool IsControl(std::string_view text, size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x20 || b == 0x7f) return true;
  return b == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(text[i + 1]) <= 0x9f;
}

void CheckShape(const std::string& table, size_t rows) {
  auto lines = vyn::fuzz::Split(table, '\n');
  if (lines.size() != rows + 4) vyn::fuzz::Violation("a row or header spans several lines");
  const std::string& rule = lines.front();
  if (rule.empty() || rule.find_first_not_of("+-") != std::string::npos || lines[2] != rule ||
      lines.back() != rule) {
    vyn::fuzz::Violation("rules are missing or differ");
  }
  for (const auto& line : lines) {
    if (vyn::terminal::DisplayWidth(line) != rule.size()) {
      vyn::fuzz::Violation("a line is not as wide as the rules");
    }
    for (size_t i = 0; i < line.size(); ++i) {
      if (IsControl(line, i)) vyn::fuzz::Violation("control character in the table");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return -1;
  auto result = vyn::sl::ParseJsonResult(vyn::fuzz::Bytes(data, size));
  if (!result) return 0;
  auto [count, table] = vyn::sl::parseJsonResults(result->Schema.Fields, result->Data);
  CheckShape(table, count);

  // Printed as the command prints it: plain, colour sequences allowed.
  std::string out;
  vyn::fuzz::CaptureLogger(out, vyn::dlog::LogFormat::Plain, false);
  vyn::dlog::Infoln(table);
  if (out != table + "\n") vyn::fuzz::Violation("the logger had to alter the table");
  return 0;
}
