// The emulator's multipart/form-data parser (it takes uploads from any client): no crash, and
// every part it reports lies inside the body. Input: boundary, NUL, body.
#include "emulator/internal.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = vyn::fuzz::Bytes(data, size);
  size_t nul = in.find('\0');
  if (nul == std::string_view::npos) return -1;
  std::string_view content_type = in.substr(0, nul);
  std::string_view body = in.substr(nul + 1);
  auto boundary = emulator::detail::MultipartBoundary(content_type);
  if (!boundary) return 0;
  std::vector<std::pair<size_t, size_t>> spans;
  auto parts = emulator::detail::ParseMultipart(body, *boundary, &spans);
  if (!parts) return 0;
  if (spans.size() != parts->size()) vyn::fuzz::Violation("one span per part");
  for (const auto& [start, length] : spans) {
    if (start > body.size() || length > body.size() - start)
      vyn::fuzz::Violation("span outside the body");
  }
  auto copied = emulator::detail::ParseMultipart(body, *boundary);
  if (!copied || copied->size() != parts->size()) vyn::fuzz::Violation("the two forms disagree");
  for (size_t i = 0; i < spans.size(); ++i) {
    if ((*copied)[i].value != body.substr(spans[i].first, spans[i].second)) {
      vyn::fuzz::Violation("a part's value is not its span");
    }
  }
  return 0;
}
