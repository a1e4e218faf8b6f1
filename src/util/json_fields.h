// Reading fields of JSON documents from outside: one wording for a value of the wrong type.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/result.h"

namespace vyn::util {

// The kind of a JSON value as messages name it: "string", "number", "bool", "array", "object" or
// "null".
const char* JsonKind(const nlohmann::json& value);

// "json: cannot unmarshal <kind> into field <field> of type <type>".
Error JsonTypeError(const nlohmann::json& value, std::string_view field, std::string_view type);

// The member key of object, or nullptr when object is not an object or the member is absent or
// null (both read as "not given").
const nlohmann::json* JsonMember(const nlohmann::json& object, std::string_view key);

}  // namespace vyn::util
