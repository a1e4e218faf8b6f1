/*
 * Unit tests for turning a JSON query result into a bordered text table, for formatting single
 * cells, for strict base64 decoding and for measuring terminal column width. Most table tests go
 * through render, which parses the result document and then builds the table. Each expected string
 * therefore checks parsing, column choice, alignment and the cleaning of control bytes together.
 */
#include <gtest/gtest.h>

#include "sl/json_result.h"
#include "terminal/table/table.h"

namespace vyn::sl {
namespace {

using json = nlohmann::json;

// Parses the result and expects that to succeed, expects the reported row count to equal the
// number of data rows, then returns only the table text.
std::string render(const std::string& resultJson) {
  auto parsed = ParseJsonResult(resultJson);
  EXPECT_TRUE(parsed) << parsed.error().message();
  auto [count, table] = parseJsonResults(parsed->Schema.Fields, parsed->Data);
  EXPECT_EQ(count, parsed->Data.size());
  return table;
}

TEST(SlTable, RendersTheDefaultStyle) {
  // index is dropped; numeric columns (header included) are right-aligned; a missing cell and a
  // null are <nil>, which makes that column text; wide characters count two columns.
  EXPECT_EQ(render(R"({"schema":{"fields":[{"name":"index"},{"name":"metric_time"},
      {"name":"revenue"},{"name":"city"},{"name":"ok"},{"name":"gone"}]},
      "data":[{"index":0,"metric_time":"2024-06-01","revenue":100000,"city":"東京","ok":true,"gone":1},
              {"index":1,"metric_time":"2024-06-02","revenue":1e6,"city":"Zürich","ok":false},
              {"index":2,"metric_time":"2024-06-03","revenue":0.5,"city":"a\u001b[2Jb","ok":null}]})"),
            "+-------------+---------+--------+-------+-------+\n"
            "| METRIC_TIME | REVENUE | CITY   | OK    | GONE  |\n"
            "+-------------+---------+--------+-------+-------+\n"
            "| 2024-06-01  |  100000 | 東京   | true  | 1     |\n"
            "| 2024-06-02  |   1e+06 | Zürich | false | <nil> |\n"
            "| 2024-06-03  |     0.5 | a\xEF\xBF\xBD[2Jb | <nil> | <nil> |\n"
            "+-------------+---------+--------+-------+-------+");
}

// The index column is dropped even when it is the only other field, so one column is left. With no
// rows, the bottom border follows the header border directly.
TEST(SlTable, EmptyDataHasOnlyTheHeader) {
  EXPECT_EQ(render(R"({"schema":{"fields":[{"name":"index"},{"name":"trips"}]},"data":[]})"),
            "+-------+\n"
            "| TRIPS |\n"
            "+-------+\n"
            "+-------+");
}

// Cells are looked up by the raw field name. The header shows the name upper-cased, with its
// escape, bell and newline bytes each replaced, so the name as sent never reaches the terminal.
TEST(SlTable, ColumnNamesFromTheServiceCannotDriveTheTerminal) {
  // The name is cleaned for the header but still finds its cells.
  EXPECT_EQ(render(R"({"schema":{"fields":[{"name":"a\u001b]0;x\u0007\nb"}]},
      "data":[{"a\u001b]0;x\u0007\nb":7}]})"),
            "+-----------+\n"
            "| A\xEF\xBF\xBD]0;X\xEF\xBF\xBD\xEF\xBF\xBD"
            "B |\n"
            "+-----------+\n"
            "|         7 |\n"
            "+-----------+");
}

// These cases mark where plain notation gives way to an exponent: 999999 stays plain but 1e6
// becomes 1e+06, and 0.0001 stays plain but 0.00001 becomes 1e-05. The exponent has at least two
// digits, and 0.1 + 0.2 shows every digit needed to tell it apart from 0.3.
TEST(SlTable, NumbersUseTheShortestForm) {
  const std::pair<double, std::string_view> cases[] = {
      {0, "0"},
      {1.5, "1.5"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {-2.5e-7, "-2.5e-07"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1e+21"},
      {-42, "-42"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(FormatCell(json(value)), text) << value;
  EXPECT_EQ(FormatCell(json(1000000)), "1e+06");  // integers too
}

TEST(SlBase64, AcceptsOnlyStrictStandardBase64) {
  const std::pair<std::string_view, std::string_view> good[] = {
      {"", ""}, {"YQ==", "a"}, {"YWI=", "ab"}, {"YWJj", "abc"}, {"+/+/", "\xfb\xff\xbf"}};
  for (const auto& [in, out] : good) {
    auto r = DecodeBase64(in);
    ASSERT_TRUE(r) << in << ": " << r.error().message();
    EXPECT_EQ(*r, out);
  }
  // Each rejected input must fail with a message naming the offset of the first byte that cannot
  // be accepted. In YR== the R at offset 1 leaves set bits under the fill, and in YQ==YQ==
  // decoding stops at the fill at offset 2.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"YQ", "illegal base64 data at input byte 0"},      // fill missing
      {"YWJj\n", "illegal base64 data at input byte 4"},  // line break
      {"-_-_", "illegal base64 data at input byte 0"},    // URL alphabet
      {"YR==", "illegal base64 data at input byte 1"},    // stray bits under the fill
      {"Y===", "illegal base64 data at input byte 1"},
      {"YQ==YQ==", "illegal base64 data at input byte 2"},
  };
  for (const auto& [in, error] : bad) {
    auto r = DecodeBase64(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().message(), error) << in;
  }
}

TEST(TerminalTable, DisplayWidthCountsColumns) {
  EXPECT_EQ(terminal::DisplayWidth("abc"), 3u);
  EXPECT_EQ(terminal::DisplayWidth("東京"), 4u);
  EXPECT_EQ(terminal::DisplayWidth("e\xCC\x81"), 1u);         // e + combining acute
  EXPECT_EQ(terminal::DisplayWidth("\xF0\x9F\x9A\xB2"), 2u);  // bicycle emoji
  EXPECT_EQ(terminal::DisplayWidth("\xFF"), 1u);
}

}  // namespace
}  // namespace vyn::sl
