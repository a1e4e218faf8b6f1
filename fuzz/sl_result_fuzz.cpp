// A finished query's result as the semantic layer sends it: the Base64 text of "jsonResult" and
// the JSON it holds. Base64 has one spelling (an accepted text encodes back to itself, and any
// bytes survive encoding and decoding), and an accepted result keeps every row as an object that
// the table can render.
#include <openssl/evp.h>

#include "fuzz_input.h"
#include "sl/json_result.h"

namespace {

std::string Encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

void CheckResult(std::string_view text) {
  auto result = vyn::sl::ParseJsonResult(text);
  if (!result) return;
  for (const auto& row : result->Data) {
    if (!row.is_object()) vyn::fuzz::Violation("an accepted row is not an object");
  }
  auto [count, table] = vyn::sl::parseJsonResults(result->Schema.Fields, result->Data);
  if (count != result->Data.size()) vyn::fuzz::Violation("row count differs from the data");
  if (table.empty()) vyn::fuzz::Violation("no table for an accepted result");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256 * 1024) return -1;
  std::string_view raw = vyn::fuzz::Bytes(data, size);

  auto decoded = vyn::sl::DecodeBase64(raw);
  if (decoded && Encode(*decoded) != raw) vyn::fuzz::Violation("accepted Base64 is not canonical");
  auto again = vyn::sl::DecodeBase64(Encode(raw));
  if (!again || *again != raw) vyn::fuzz::Violation("bytes do not survive Base64");

  CheckResult(raw);
  if (decoded) CheckResult(*decoded);
  return 0;
}
