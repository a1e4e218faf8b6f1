// Helper of bench/sl_table_bench.sh:
//   sl_table_tool gen FILE [ROWS]   writes a query result (Base64 of the JSON) of ROWS x 8 columns
//   sl_table_tool render FILE       decodes it and prints the table, as `vyn sl query` does
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "sl/json_result.h"

namespace {

// Builds a query result as ordered JSON, {"schema":{"fields":[...]},"data":[rows]}, Base64-encodes
// it and writes only that text to path; always returns 0.
int gen(const char* path, long rows) {
  using ojson = nlohmann::ordered_json;
  static const char* kCities[] = {"Oakland", "San Francisco", "San José", "Berkeley", "東京"};
  static const char* kTypes[] = {"member", "casual"};
  ojson fields = ojson::array();
  // Each column name becomes a {"name": ...} object, kept in this order by ordered_json.
  for (const char* name : {"index", "metric_time", "station__city", "trip__user_type",
                           "trip__start_station", "trips", "revenue", "avg_minutes", "is_weekend"}) {
    fields.push_back({{"name", name}});
  }
  ojson data = ojson::array();
  for (long i = 0; i < rows; ++i) {
    // Row values cycle with i; for i = 13: metric_time "2024-02-14", city kCities[3], user type
    // kTypes[1], trips 91, revenue 16.75, is_weekend true since 13 % 7 = 6.
    data.push_back({{"index", i},
                    {"metric_time", fmt::format("2024-{:02d}-{:02d}", i % 12 + 1, i % 28 + 1)},
                    {"station__city", kCities[i % 5]},
                    {"trip__user_type", kTypes[i % 2]},
                    {"trip__start_station", fmt::format("Station {}", i % 997)},
                    {"trips", i * 7 % 100000},
                    {"revenue", static_cast<double>(i % 50000) * 1.25 + 0.5},
                    {"avg_minutes", static_cast<double>(i % 300) / 7.0},
                    {"is_weekend", i % 7 >= 5}});
  }
  const std::string json = ojson{{"schema", {{"fields", fields}}}, {"data", data}}.dump();
  // Room for 4 characters per started 3-byte group plus the NUL EVP_EncodeBlock writes: 10 JSON
  // bytes give 16 + 1; the returned count excludes the NUL, so the resize drops it.
  std::string b64(4 * ((json.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                reinterpret_cast<const unsigned char*>(json.data()),
                                static_cast<int>(json.size()));
  b64.resize(static_cast<std::size_t>(n));
  std::ofstream(path, std::ios::binary) << b64;
  return 0;
}

int render(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  const std::string b64 = std::move(buf).str();
  auto bytes = vyn::sl::DecodeBase64(b64);
  // The comma expression prints the error and returns 1.
  if (!bytes) return std::cerr << bytes.error().message() << "\n", 1;
  auto result = vyn::sl::ParseJsonResult(*bytes);
  if (!result) return std::cerr << result.error().message() << "\n", 1;
  // Empties the decoded buffer and asks to free its storage before the table is built, lowering
  // peak memory while rendering.
  bytes->clear();
  bytes->shrink_to_fit();
  auto [count, table] = vyn::sl::parseJsonResults(result->Schema.Fields, result->Data);
  std::fwrite(table.data(), 1, table.size(), stdout);
  std::fputc('\n', stdout);
  // The row count goes to stderr so stdout carries only the table.
  std::fprintf(stderr, "%zu rows\n", count);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "gen") {
    // ROWS defaults to 100000; std::stol throws on text that is not a number.
    return gen(argv[2], argc >= 4 ? std::stol(argv[3]) : 100000);
  }
  // render needs exactly one file argument; every other form prints usage and returns 2.
  if (argc == 3 && std::string(argv[1]) == "render") return render(argv[2]);
  std::cerr << "usage: sl_table_tool gen FILE [ROWS] | render FILE\n";
  return 2;
}
