// The JSON event record shared by client messages and remote engine events, and the text
// forms around it (encoding, compaction, RFC 3339 time stamps).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vyn::dlog {

struct StructuredEventData {
  std::string Msg;
};

struct StructuredEventInfo {
  std::string Category;
  std::string Code;
  std::map<std::string, std::string> Extra;
  std::string InvocationID;
  std::string Level;
  std::string Msg;
  std::string Name;
  std::int64_t PID = 0;
  std::string Thread;
  std::string Ts;
};

struct StructuredEvent {
  StructuredEventData Data;
  StructuredEventInfo Info;
};

inline StructuredEvent NewStructuredEvent() { return {}; }

// Decodes one event text. Wrong member types (including non-text values in "extra") fail;
// unknown members are ignored and null leaves a member empty.
Result<StructuredEvent> DecodeStructuredEvent(std::string_view raw);

// One line of JSON, keys in member order, "pid"/"thread" left out when 0/empty, and "<", ">",
// "&" escaped so the line is safe to embed in HTML.
std::string EncodeStructuredEvent(const StructuredEvent& event);

// Appends text as a JSON string literal (with quotes). Invalid UTF-8 becomes U+FFFD.
void AppendJSONString(std::string& out, std::string_view text);

// Removes insignificant white space from text already decoded as JSON (no second validating
// pass); every other byte is kept as it is.
std::string CompactValidJSON(std::string_view raw);

// RFC 3339 in UTC with up to nine fraction digits, trailing zeros dropped, zone "Z".
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point time);

// The wall-clock time of day written in an RFC 3339 stamp, in the stamp's own offset.
struct TimeOfDay {
  int hour = 0;
  int minute = 0;
  int second = 0;
};
Result<TimeOfDay> ParseRFC3339TimeOfDay(std::string_view stamp);

}  // namespace vyn::dlog
