/*
 * Decodes the semantic layer's Base64 query result, parses it as JSON into a schema of column
 * names and object rows, and renders those rows as a terminal table. DecodeBase64 runs first, and
 * ParseJsonResult turns its bytes into a JsonResultFromSl. parseJsonResults then builds the table
 * from that value's fields and data, calling FormatCell for each cell. Every text that came from
 * the service, cell values and column names alike, passes through cleanText before it reaches the
 * terminal, while lookups still use the raw names.
 */
#include "sl/json_result.h"

#include <openssl/evp.h>

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "terminal/table/table.h"

namespace vyn::sl {
namespace {

// Accepts only the 64 symbols of the standard alphabet; "=" is handled apart as fill, and the
// URL-safe "-" and "_" are rejected.
bool isBase64Char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Maps a symbol to its 6-bit value; callers check it with isBase64Char first, so anything not
// matched above is "/" and gets 63.
int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  return c == '+' ? 62 : 63;
}

// Text from the service goes to the terminal: control characters (escape sequences, line breaks
// that would tear the table apart) are shown as U+FFFD instead.
std::string cleanText(const std::string& text) {
  // Returns how many bytes the control character at i takes: 1 for C0 controls and DEL, 2 for a
  // UTF-8 encoded C1 control, 0 for anything else.
  auto isControl = [&](std::size_t i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return std::size_t{1};
    // C1 controls, U+0080..U+009F, are C2 80..C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return std::size_t{2};
    }
    return std::size_t{0};
  };
  // Finds the first control character; a text without any is returned as it is, and no copy is
  // built.
  std::size_t i = 0;
  while (i < text.size() && isControl(i) == 0) ++i;
  if (i == text.size()) return text;
  std::string out = text.substr(0, i);
  while (i < text.size()) {
    if (std::size_t n = isControl(i); n != 0) {
      // Each control, one or two bytes long, becomes the three UTF-8 bytes of U+FFFD.
      out += "\xEF\xBF\xBD";
      i += n;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

// Gives the shortest digits that read back to the same double; the scientific form supplies the
// exponent, and exponents from -4 to 5 switch to fixed notation. For example 1000000 gives
// "1e+06", 0.5 gives "0.5" and 0.00001 stays "1e-05".
std::string formatNumber(double v) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(sci.ptr - buf));
  const auto e = s.find('e');
  int exponent = 0;
  // from_chars does not accept a leading "+", so a positive exponent's sign is skipped; a "-" is
  // parsed with the digits.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exponent);
  if (exponent < -4 || exponent >= 6) return std::string(s);
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

}  // namespace

Result<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) {
    // Reports where the incomplete last group of four starts: 10 characters give byte 8.
    return Errf("illegal base64 data at input byte {}", text.size() - text.size() % 4);
  }
  std::size_t pad = 0;
  // Fill is counted only at the very end; a "=" anywhere else falls in the body and fails the
  // symbol check. A nonempty text here has at least 4 characters, so text.size() - 2 is in range.
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t body = text.size() - pad;
  for (std::size_t i = 0; i < body; ++i) {
    if (!isBase64Char(static_cast<unsigned char>(text[i]))) {
      return Errf("illegal base64 data at input byte {}", i);
    }
  }
  // The bits that the fill leaves over must be zero, so every text has one spelling.
  if (pad > 0) {
    const int last = base64Value(static_cast<unsigned char>(text[body - 1]));
    // With one "=" the last symbol carries 2 unused low bits, with two it carries 4; with one "=",
    // a value of 5 (binary 101) is rejected because its low bits are 01.
    if ((pad == 1 && (last & 0x03) != 0) || (pad == 2 && (last & 0x0F) != 0)) {
      return Errf("illegal base64 data at input byte {}", body - 1);
    }
  }
  // 3 bytes for every 4 symbols, fill included, which is what EVP_DecodeBlock writes.
  std::string out(text.size() / 4 * 3, '\0');
  constexpr std::size_t kChunk = 1 << 20;  // a multiple of 4 that fits OpenSSL's int lengths
  std::size_t written = 0;
  // Chunks start at multiples of 4 and only the last one can hold fill, so each call decodes whole
  // groups.
  for (std::size_t off = 0; off < text.size(); off += kChunk) {
    const std::size_t len = std::min(kChunk, text.size() - off);
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                  reinterpret_cast<const unsigned char*>(text.data() + off),
                                  static_cast<int>(len));
    if (n < 0) return Errf("illegal base64 data at input byte {}", off);
    written += static_cast<std::size_t>(n);
  }
  // EVP_DecodeBlock writes 3 bytes for every group even when it ends in fill, so the bytes
  // standing for "=" are cut here: 8 symbols with one "=" decode to 6 bytes and keep 5.
  out.resize(written - pad);
  return out;
}

Result<JsonResultFromSl> ParseJsonResult(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // Strips the library's bracketed exception id, such as "[json.exception.parse_error.101] ",
    // and keeps only the message.
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != what.npos) {
      what = what.substr(close + 2);
    }
    return Errf("the query result is not valid JSON: {}", what);
  }
  auto invalid = [](std::string_view what) {
    return Errf("the query result is not valid: {}", what);
  };
  if (!doc.is_object()) return invalid("not a JSON object");
  JsonResultFromSl out;
  // A missing or null "schema", "fields", field "name" or "data" counts as absent and leaves the
  // default empty value; any other wrong type fails with a message naming the part.
  if (auto schema = doc.find("schema"); schema != doc.end() && !schema->is_null()) {
    if (!schema->is_object()) return invalid("\"schema\" is not an object");
    if (auto fields = schema->find("fields"); fields != schema->end() && !fields->is_null()) {
      if (!fields->is_array()) return invalid("\"fields\" is not a list");
      for (const auto& f : *fields) {
        if (!f.is_object()) return invalid("a field is not an object");
        Field field;
        if (auto name = f.find("name"); name != f.end() && !name->is_null()) {
          if (!name->is_string()) return invalid("a field's name is not a text");
          field.Name = name->get<std::string>();
        }
        // A field without a name is still kept, with an empty Name, so the columns stay in schema
        // order.
        out.Schema.Fields.push_back(std::move(field));
      }
    }
  }
  if (auto data = doc.find("data"); data != doc.end() && !data->is_null()) {
    if (!data->is_array()) return invalid("\"data\" is not a list");
    out.Data.reserve(data->size());
    // The rows are moved out of the local document rather than copied.
    for (auto& row : *data) {
      // A null row becomes an empty object, so all of its cells render as "<nil>".
      if (row.is_null()) row = nlohmann::json::object();
      if (!row.is_object()) return invalid("a row is not an object");
      out.Data.push_back(std::move(row));
    }
  }
  return out;
}

std::string FormatCell(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return "<nil>";
    case nlohmann::json::value_t::string:
      return cleanText(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
      // Integers also go through double, so 1000000 is shown as "1e+06" and 123 as "123".
      return formatNumber(static_cast<double>(value.get<std::int64_t>()));
    case nlohmann::json::value_t::number_unsigned:
      return formatNumber(static_cast<double>(value.get<std::uint64_t>()));
    case nlohmann::json::value_t::number_float:
      return formatNumber(value.get<double>());
    default:
      // Objects and arrays are shown as compact one-line JSON; invalid UTF-8 inside is replaced
      // instead of throwing, and the result is then cleaned.
      return cleanText(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

std::pair<std::size_t, std::string> parseJsonResults(const std::vector<Field>& fields,
                                                     const std::vector<nlohmann::json>& data) {
  // Column names come from the service too: shown cleaned, looked up as they are.
  std::vector<terminal::TableColumn> columns;
  std::vector<const std::string*> keys;
  for (const Field& f : fields) {
    // The "index" column is left out entirely, both its header and its cells.
    if (f.Name == "index") continue;
    columns.push_back({cleanText(f.Name), true});
    // The pointers into fields stay valid for the whole call; they give the raw name for lookups,
    // while the header shows the cleaned one.
    keys.push_back(&f.Name);
  }
  std::vector<std::vector<std::string>> rows;
  rows.reserve(data.size());
  // A null stands in for a key that a row lacks, so that cell shows "<nil>".
  static const nlohmann::json kAbsent;
  for (const nlohmann::json& entry : data) {
    std::vector<std::string> row;
    row.reserve(columns.size());
    for (std::size_t c = 0; c < columns.size(); ++c) {
      auto it = entry.find(*keys[c]);
      const nlohmann::json& value = it == entry.end() ? kAbsent : *it;
      // A column starts right-aligned and stays so only while every row holds a number there; one
      // missing value or text makes it left-aligned, and with no rows every column stays
      // right-aligned.
      columns[c].rightAligned = columns[c].rightAligned && value.is_number();
      row.push_back(FormatCell(value));
    }
    rows.push_back(std::move(row));
  }
  // The count is the number of data rows, not the number of lines in the table.
  return {data.size(), terminal::RenderTable(columns, rows)};
}

}  // namespace vyn::sl
