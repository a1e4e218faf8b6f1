/*
 * JsonTypeError names the offending value through JsonKind, so callers pass only the value, the
 * field name and the expected type.
 */
#include "util/json_fields.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vyn::util {

const char* JsonKind(const nlohmann::json& value) {
  using Kind = nlohmann::json::value_t;
  switch (value.type()) {
    case Kind::string:
      return "string";
    case Kind::boolean:
      return "bool";
    case Kind::array:
      return "array";
    case Kind::object:
      return "object";
    case Kind::number_integer:
    case Kind::number_unsigned:
    case Kind::number_float:
      return "number";
    // Every other type, null included, lands here and is named "null".
    default:
      return "null";
  }
}

Error JsonTypeError(const nlohmann::json& value, std::string_view field, std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", JsonKind(value),
                           field, type));
}

const nlohmann::json* JsonMember(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  // The pointer points into object, so it stays usable only while object is alive and unchanged.
  return &*it;
}

}  // namespace vyn::util
