/*
 * Converts between event JSON text and StructuredEvent. Decoding parses the text with
 * nlohmann::json and checks each known member's type; the first mismatch becomes the returned
 * error. Encoding writes one JSON line in a fixed member order through AppendJSONString, which
 * escapes control characters, HTML-sensitive characters and the JavaScript line separators.
 * CompactValidJSON strips blanks from text that has already been parsed. The RFC 3339 helpers
 * write UTC stamps for client events and read back the time of day of remote ones.
 */
#include "terminal/dlog/event.h"

#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json_fields.h"
#include "util/utf8.h"

namespace vyn::dlog {
namespace {

using nlohmann::json;

// Wraps the shared type-error text in unexpected so callers can return it directly.
tl::unexpected<vyn::Error> typeError(const json& value, std::string_view field,
                                     std::string_view type) {
  return tl::unexpected(util::JsonTypeError(value, field, type));
}

// When JsonMember finds no member, out keeps its current value and decoding succeeds.
Result<void> decodeText(const json& object, const char* key, std::string_view field,
                        std::string& out) {
  const json* value = util::JsonMember(object, key);
  if (value == nullptr) return {};
  if (!value->is_string()) return typeError(*value, field, "string");
  out = value->get<std::string>();
  return {};
}

Result<void> decodeData(const json& object, StructuredEventData& data) {
  // Only "msg" is read from the data object; other members are ignored.
  if (!object.is_object()) return typeError(object, "data", "object");
  return decodeText(object, "msg", "data.msg", data.Msg);
}

Result<void> decodeInfo(const json& object, StructuredEventInfo& info) {
  if (!object.is_object()) return typeError(object, "info", "object");
  // Pointers to members let one loop decode all eight text members, stopping at the first wrong
  // type.
  const struct {
    const char* key;
    std::string_view field;
    std::string StructuredEventInfo::*target;
  } texts[] = {
      {"category", "info.category", &StructuredEventInfo::Category},
      {"code", "info.code", &StructuredEventInfo::Code},
      {"invocation_id", "info.invocation_id", &StructuredEventInfo::InvocationID},
      {"level", "info.level", &StructuredEventInfo::Level},
      {"msg", "info.msg", &StructuredEventInfo::Msg},
      {"name", "info.name", &StructuredEventInfo::Name},
      {"thread", "info.thread", &StructuredEventInfo::Thread},
      {"ts", "info.ts", &StructuredEventInfo::Ts},
  };
  for (const auto& text : texts) {
    if (auto r = decodeText(object, text.key, text.field, info.*text.target); !r) return r;
  }
  if (const json* extra = util::JsonMember(object, "extra")) {
    if (!extra->is_object()) return typeError(*extra, "info.extra", "map[string]string");
    for (const auto& [key, value] : extra->items()) {
      // A null value in "extra" is stored as an empty string rather than rejected.
      if (value.is_null()) {
        info.Extra[key] = "";
      } else if (value.is_string()) {
        info.Extra[key] = value.get<std::string>();
      } else {
        return typeError(value, "info.extra", "string");
      }
    }
  }
  // nlohmann stores non-negative integer literals as unsigned, so 42 takes the second branch,
  // while -5 takes the first. 9223372036854775808 exceeds int64 and 1.0 is a float, so both are
  // rejected.
  if (const json* pid = util::JsonMember(object, "pid")) {
    // Only integer literals that fit; 1.0 or 1e3 are numbers of another kind.
    if (pid->is_number_integer() && !pid->is_number_unsigned()) {
      info.PID = pid->get<std::int64_t>();
    } else if (pid->is_number_unsigned() &&
               pid->get<std::uint64_t>() <=
                   static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      info.PID = static_cast<std::int64_t>(pid->get<std::uint64_t>());
    } else {
      return typeError(*pid, "info.pid", "int");
    }
  }
  return {};
}

// The four whitespace characters that the JSON grammar allows between tokens.
bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads exactly count decimal digits. If the text is too short or holds a non-digit, it returns
// false and leaves out untouched.
bool parseDigits(std::string_view s, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > s.size()) return false;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  out = value;
  return true;
}

// Gregorian leap rule, so 1900 has a 28-day February and 2000 has 29. Month must be 1 to 12 for
// the table index.
int daysInMonth(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

// Unknown members are ignored, and the first member of the wrong type stops decoding with an
// error.
Result<StructuredEvent> DecodeStructuredEvent(std::string_view raw) {
  // The JSON reader stops at a NUL byte as if the text ended there; what follows would then be
  // printed unchecked with the event.
  if (const auto nul = raw.find('\0'); nul != std::string_view::npos) {
    return Errf("invalid event JSON: NUL byte at offset {}", nul);
  }
  json document;
  try {
    document = json::parse(raw);
  } catch (const json::exception& e) {
    // Syntax errors and numbers out of range ("1e999"). Drop the library's
    // "[json.exception.parse_error.101] " tag.
    std::string_view message = e.what();
    if (const auto close = message.find("] "); close != std::string_view::npos) {
      message.remove_prefix(close + 2);
    }
    return Errf("invalid event JSON: {}", message);
  }
  StructuredEvent event = NewStructuredEvent();
  // A document that is just null decodes to an empty event rather than an error.
  if (document.is_null()) return event;
  if (!document.is_object()) return typeError(document, "(event)", "object");
  if (const json* data = util::JsonMember(document, "data")) {
    if (auto r = decodeData(*data, event.Data); !r) return tl::unexpected(r.error());
  }
  if (const json* info = util::JsonMember(document, "info")) {
    if (auto r = decodeInfo(*info, event.Info); !r) return tl::unexpected(r.error());
  }
  return event;
}

// ASCII is escaped byte by byte. A valid multi-byte UTF-8 sequence is copied whole, except for the
// two JavaScript line separators.
void AppendJSONString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t length = util::Utf8SequenceLength(text.substr(i));
      // An invalid byte becomes one U+FFFD, and only that byte is skipped, so a valid sequence
      // right after it is still kept.
      if (length == 0) {
        out += "\\ufffd";
        ++i;
        continue;
      }
      const std::string_view sequence = text.substr(i, length);
      // U+2028 and U+2029 end lines in JavaScript.
      if (sequence == "\xE2\x80\xA8") {
        out += "\\u2028";
      } else if (sequence == "\xE2\x80\xA9") {
        out += "\\u2029";
      } else {
        out += sequence;
      }
      i += length;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

// The field lambda appends a comma after each value. "ts" is written last without one so that the
// object closes cleanly. Extra keys come out in the map's sorted order.
std::string EncodeStructuredEvent(const StructuredEvent& event) {
  std::string out;
  out.reserve(256 + event.Info.Msg.size());
  const auto field = [&out](std::string_view key, std::string_view value) {
    out += '"';
    out += key;
    out += "\":";
    AppendJSONString(out, value);
    out += ',';
  };
  out += "{\"data\":{\"msg\":";
  AppendJSONString(out, event.Data.Msg);
  out += "},\"info\":{";
  field("category", event.Info.Category);
  field("code", event.Info.Code);
  out += "\"extra\":{";
  bool first = true;
  for (const auto& [key, value] : event.Info.Extra) {
    if (!first) out += ',';
    first = false;
    AppendJSONString(out, key);
    out += ':';
    AppendJSONString(out, value);
  }
  out += "},";
  field("invocation_id", event.Info.InvocationID);
  field("level", event.Info.Level);
  field("msg", event.Info.Msg);
  field("name", event.Info.Name);
  // A zero pid and an empty thread are left out, and every other member is always written.
  if (event.Info.PID != 0) out += fmt::format("\"pid\":{},", event.Info.PID);
  if (!event.Info.Thread.empty()) field("thread", event.Info.Thread);
  out += "\"ts\":";
  AppendJSONString(out, event.Info.Ts);
  out += "}}";
  return out;
}

// Tracks whether it is inside a string so that blanks there are kept. The escaped flag skips the
// byte after a backslash, so \" does not end the string. { "a" : "b c" } becomes {"a":"b c"}.
std::string CompactValidJSON(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  // Copied in runs between the blanks that are dropped; a compact event is one run.
  std::size_t run = 0;
  bool inString = false;
  bool escaped = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (isJSONSpace(c)) {
      // Copies the run before this blank and starts the next run after it.
      out.append(raw.substr(run, i - run));
      run = i + 1;
    } else if (c == '"') {
      inString = true;
    }
  }
  out.append(raw.substr(run));
  return out;
}

// Flooring to whole days gives the right date and a non-negative time of day even for instants
// before the epoch.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto ns = time_point_cast<nanoseconds>(time);
  const auto day = floor<days>(ns);
  const year_month_day date{day};
  const hh_mm_ss clock{ns - day};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  if (const auto fraction = clock.subseconds().count(); fraction != 0) {
    // Pads to nine digits, then drops trailing zeros. Half a second gives "500000000", trimmed to
    // ".5".
    std::string digits = fmt::format("{:09}", fraction);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

// Expects the fixed layout YYYY-MM-DDTHH:MM:SS, an optional fraction of any length, then "Z" or
// ±HH:MM. The offset is checked but not applied, so a time part of 23:10:05+02:00 yields 23:10:05.
Result<TimeOfDay> ParseRFC3339TimeOfDay(std::string_view stamp) {
  const auto bad = [stamp](std::string_view why) {
    return Errf("parsing time {:?} as RFC 3339: {}", stamp, why);
  };
  int year = 0;
  int month = 0;
  int day = 0;
  TimeOfDay tod;
  // Each separator index is guarded by a size check, and parseDigits checks its own bounds.
  if (!parseDigits(stamp, 0, 4, year) || stamp.size() < 5 || stamp[4] != '-' ||
      !parseDigits(stamp, 5, 2, month) || stamp.size() < 8 || stamp[7] != '-' ||
      !parseDigits(stamp, 8, 2, day)) {
    return bad("bad date");
  }
  if (stamp.size() < 11 || stamp[10] != 'T' || !parseDigits(stamp, 11, 2, tod.hour) ||
      stamp.size() < 14 || stamp[13] != ':' || !parseDigits(stamp, 14, 2, tod.minute) ||
      stamp.size() < 17 || stamp[16] != ':' || !parseDigits(stamp, 17, 2, tod.second)) {
    return bad("bad time of day");
  }
  // The month range is tested first, and the short-circuit keeps daysInMonth from indexing outside
  // its table.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) {
    return bad("date out of range");
  }
  // A leap second (second 60) is rejected here.
  if (tod.hour > 23 || tod.minute > 59 || tod.second > 59) return bad("time out of range");
  std::size_t pos = 19;
  if (pos < stamp.size() && stamp[pos] == '.') {
    const std::size_t digitsStart = ++pos;
    while (pos < stamp.size() && stamp[pos] >= '0' && stamp[pos] <= '9') ++pos;
    if (pos == digitsStart) return bad("empty fraction");
  }
  const std::string_view zone = stamp.substr(pos);
  if (zone == "Z") return tod;
  int offsetHours = 0;
  int offsetMinutes = 0;
  // The size test comes first so that zone[3] is only read when the zone has exactly six
  // characters.
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') ||
      !parseDigits(zone, 1, 2, offsetHours) || zone[3] != ':' ||
      !parseDigits(zone, 4, 2, offsetMinutes)) {
    return bad(zone.empty() ? "missing zone" : "bad zone");
  }
  if (offsetHours > 23 || offsetMinutes > 59) return bad("zone out of range");
  return tod;
}

}  // namespace vyn::dlog
