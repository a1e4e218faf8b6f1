// A finished query's result as the semantic layer sends it: Base64 of a JSON object with a
// schema (column names) and rows keyed by column name.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace vyn::sl {

struct Field {
  std::string Name;
};

struct Schema {
  std::vector<Field> Fields;
};

struct JsonResultFromSl {
  sl::Schema Schema;
  // Each row is a JSON object from column name to value.
  std::vector<nlohmann::json> Data;
};

// Standard Base64 (RFC 4648, "=" fill required); anything else is rejected.
Result<std::string> DecodeBase64(std::string_view text);

// Parses the decoded bytes of a jsonResult.
Result<JsonResultFromSl> ParseJsonResult(std::string_view json);

// Renders the rows as a text table without the "index" column; returns the number of rows and
// the table.
std::pair<std::size_t, std::string> parseJsonResults(const std::vector<Field>& fields,
                                                     const std::vector<nlohmann::json>& data);

// A cell's text: numbers in their shortest form (exponent below 1e-4 and from 1e6), booleans,
// "<nil>" for null.
std::string FormatCell(const nlohmann::json& value);

}  // namespace vyn::sl
