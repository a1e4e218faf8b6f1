// Scenario files: every test hook of the emulator, driven from JSON (see README.md).
#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "emulator/internal.h"

namespace emulator {
namespace {

using json = nlohmann::json;

// Thrown while reading a scenario; the message says where and what.
struct ScenarioError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parse catches this exception and returns its text, e.g. "invocations[2].events: expected a list
// of events".
[[noreturn]] void Fail(const std::string& where, const std::string& what) {
  throw ScenarioError(fmt::format("{}: {}", where, what));
}

// Rejects keys the scenario does not know, so a typo is reported instead of ignored.
void OnlyKeys(const json& obj, const std::string& where, std::initializer_list<const char*> keys) {
  // Key names are compared exactly, so case matters. A non-object fails here, which also checks
  // the entry's type for every caller.
  if (!obj.is_object()) Fail(where, "expected an object");
  for (const auto& [k, v] : obj.items()) {
    bool known = false;
    for (const char* key : keys) known = known || k == key;
    if (!known) Fail(where, fmt::format("unknown key {:?}", k));
  }
}

// An absent key gives `def`. A present key that is not a string, null included, fails.
std::string Str(const json& obj, const char* key, const std::string& where, std::string def = {}) {
  if (!obj.contains(key)) return def;
  if (!obj[key].is_string()) Fail(fmt::format("{}.{}", where, key), "expected a string");
  return obj[key].get<std::string>();
}

// `def` may lie below `min`: callers pass -1 with a minimum of 0, or 0 with a minimum of 1, so an
// absent key stays distinguishable from any value a file can give. Only JSON integers count, so
// 3.0 is rejected.
std::int64_t Int(const json& obj, const char* key, const std::string& where, std::int64_t def,
                 std::int64_t min = 0) {
  if (!obj.contains(key)) return def;
  const json& v = obj[key];
  if (!v.is_number_integer() || v.get<std::int64_t>() < min) {
    Fail(fmt::format("{}.{}", where, key), fmt::format("expected an integer of at least {}", min));
  }
  return v.get<std::int64_t>();
}

bool Bool(const json& obj, const char* key, const std::string& where, bool def) {
  if (!obj.contains(key)) return def;
  if (!obj[key].is_boolean()) Fail(fmt::format("{}.{}", where, key), "expected true or false");
  return obj[key].get<bool>();
}

// Order and duplicates are kept as written.
std::vector<std::string> StrList(const json& obj, const char* key, const std::string& where) {
  std::vector<std::string> out;
  if (!obj.contains(key)) return out;
  std::string at = fmt::format("{}.{}", where, key);
  if (!obj[key].is_array()) Fail(at, "expected a list of strings");
  for (const auto& v : obj[key]) {
    if (!v.is_string()) Fail(at, "expected a list of strings");
    out.push_back(v.get<std::string>());
  }
  return out;
}

// "250ms", "3s", "1m" or a number of milliseconds.
std::chrono::milliseconds Duration(const json& obj, const char* key, const std::string& where,
                                   std::chrono::milliseconds def) {
  // A non-negative JSON integer is read as milliseconds. Anything else must be a string of 1 to 9
  // digits with an optional unit, which keeps stoll in range. "3s" gives 3000 ms and "250" gives
  // 250 ms. A negative integer or a float reaches the string check as empty text and fails.
  // Callers pass an impossible `def`, such as -1 ms, to tell an absent key apart.
  if (!obj.contains(key)) return def;
  std::string at = fmt::format("{}.{}", where, key);
  const json& v = obj[key];
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return std::chrono::milliseconds(v.get<std::int64_t>());
  }
  static const std::regex kForm(R"(([0-9]{1,9})(ms|s|m)?)");
  std::smatch m;
  std::string text = v.is_string() ? v.get<std::string>() : "";
  if (!std::regex_match(text, m, kForm)) Fail(at, "expected a duration such as 500ms, 3s or 1m");
  std::int64_t n = std::stoll(m[1].str());
  if (m[2] == "s") return std::chrono::seconds(n);
  if (m[2] == "m") return std::chrono::minutes(n);
  return std::chrono::milliseconds(n);
}

// The pattern is compiled only to validate it, with std::regex's default ECMAScript grammar, so a
// bad path is reported while parsing instead of when the hooks run.
void CheckRegex(const std::string& pattern, const std::string& where) {
  try {
    std::regex re(pattern);
  } catch (const std::regex_error& e) {
    Fail(where, fmt::format("invalid regular expression {:?}: {}", pattern, e.what()));
  }
}

// An event: a string is sent as it is, anything else as its compact JSON text.
std::string EventText(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Only the list itself is type-checked; elements of any JSON type are accepted and turned into
// text by EventText.
std::vector<std::string> Events(const json& list, const std::string& where) {
  if (!list.is_array()) Fail(where, "expected a list of events");
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& e : list) out.push_back(EventText(e));
  return out;
}

// Uses the standard alphabet. Each character adds 6 bits, and a byte is emitted whenever 8 are
// pending. For "QQ==", the first Q gives 6 bits and the second 12, so one byte 'A' is emitted and
// the 4 leftover bits are dropped. Padding is optional, but after the first '=' only '=' may
// follow. Whitespace and URL-safe characters are rejected. Only the low bits of `acc` are read, so
// bits shifted out of the top do not matter.
std::optional<std::string> DecodeBase64(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  size_t i = 0;
  for (; i < in.size() && in[i] != '='; ++i) {
    int v = value(in[i]);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  for (; i < in.size(); ++i) {
    if (in[i] != '=') return std::nullopt;
  }
  return out;
}

// The bytes of one artifact: {"text": ...}, {"base64": ...} or {"zip": [entries]}.
std::string ArtifactBytes(const json& v, const std::string& where) {
  OnlyKeys(v, where, {"text", "base64", "zip"});
  // OnlyKeys limits which names may appear and this check requires exactly one of them, so both {}
  // and {"text": ..., "zip": ...} fail.
  if (v.size() != 1) Fail(where, "expected exactly one of text, base64 or zip");
  if (v.contains("text")) return Str(v, "text", where);
  if (v.contains("base64")) {
    auto bytes = DecodeBase64(Str(v, "base64", where));
    if (!bytes) Fail(where + ".base64", "not valid Base64");
    return *bytes;
  }
  // Entries keep list order and a name is required. data is taken as text, and mode defaults to
  // 0755 for directories and 0644 otherwise, before MakeZip packs the entries.
  const json& list = v["zip"];
  std::string at = where + ".zip";
  if (!list.is_array()) Fail(at, "expected a list of entries");
  std::vector<ZipEntry> entries;
  for (size_t i = 0; i < list.size(); ++i) {
    std::string e_at = fmt::format("{}[{}]", at, i);
    OnlyKeys(list[i], e_at, {"name", "data", "directory", "mode"});
    ZipEntry e;
    e.name = Str(list[i], "name", e_at);
    if (e.name.empty()) Fail(e_at + ".name", "required");
    e.data = Str(list[i], "data", e_at);
    e.directory = Bool(list[i], "directory", e_at, false);
    e.mode = static_cast<std::uint32_t>(Int(list[i], "mode", e_at, e.directory ? 0755 : 0644));
    if (e.mode > 07777) Fail(e_at + ".mode", "expected permission bits (at most 4095)");
    entries.push_back(std::move(e));
  }
  return MakeZip(entries);
}

// Status defaults to 200 and must lie in 100..599. The body, like an event, may be any JSON value.
// Header pairs come out in the key order nlohmann::json keeps for objects, which is sorted, not
// file order. The caller's OnlyKeys decides which other keys may sit beside these.
Reply ReplyFrom(const json& v, const std::string& where) {
  Reply r;
  r.status = static_cast<int>(Int(v, "status", where, 200, 100));
  if (r.status > 599) Fail(where + ".status", "expected an HTTP status");
  if (v.contains("body")) r.body = EventText(v["body"]);
  r.content_type = Str(v, "content_type", where, "application/json");
  if (v.contains("headers")) {
    std::string at = where + ".headers";
    if (!v["headers"].is_object()) Fail(at, "expected an object of header values");
    for (const auto& [k, h] : v["headers"].items()) {
      if (!h.is_string()) Fail(at, "expected an object of header values");
      r.headers.emplace_back(k, h.get<std::string>());
    }
  }
  return r;
}

// Appends `count` events made from `templ`: every "{n}" becomes the event's number, from 1.
void GenerateEvents(std::vector<std::string>& events, const std::string& templ,
                    std::int64_t count) {
  // The template is split at every "{n}". With "e{n}-{n}" the pieces are "e", "-" and "", and a
  // count of 2 appends "e1-1" and "e2-2". When no hole is left, substr from pos to npos takes the
  // rest of the template. A count of 0 appends nothing.
  std::vector<std::string_view> pieces;
  for (size_t pos = 0;;) {
    size_t hole = templ.find("{n}", pos);
    pieces.push_back(std::string_view(templ).substr(pos, hole - pos));
    if (hole == std::string::npos) break;
    pos = hole + 3;
  }
  events.reserve(events.size() + static_cast<size_t>(count));
  for (std::int64_t n = 1; n <= count; ++n) {
    std::string e(pieces[0]);
    for (size_t i = 1; i < pieces.size(); ++i) {
      fmt::format_to(std::back_inserter(e), "{}{}", n, pieces[i]);
    }
    events.push_back(std::move(e));
  }
}

// Generated events are only described here and made when the scenario is applied.
ScriptedInvocation InvocationFrom(const json& v, const std::string& where,
                                  std::string* generate_template, std::int64_t* generate_count) {
  // "when" is allowed here but read by Parse. Generated events leave only through the two
  // out-parameters, so a scenario asking for millions of events stays small until it is applied.
  OnlyKeys(v, where,
           {"when", "id", "state", "exit_code", "args", "type", "start_timestamp_micros", "events",
            "generated_events", "pages", "file_artifacts", "dir_artifacts", "overwrite_artifact",
            "artifacts"});
  ScriptedInvocation s;
  s.id = Str(v, "id", where);
  s.state = Str(v, "state", where, "success");
  // Exit codes from -255 upward are accepted.
  s.exit_code = static_cast<int>(Int(v, "exit_code", where, 0, -255));
  s.args = StrList(v, "args", where);
  s.type = Str(v, "type", where, "cli");
  if (v.contains("start_timestamp_micros")) {
    s.start_timestamp_micros = Int(v, "start_timestamp_micros", where, 0);
  }
  if (v.contains("events")) s.events = Events(v["events"], where + ".events");
  if (v.contains("generated_events")) {
    std::string at = where + ".generated_events";
    const json& g = v["generated_events"];
    OnlyKeys(g, at, {"count", "template"});
    *generate_count = Int(g, "count", at, 0);
    // The count is 0 when absent. The template is required whenever generated_events is given, and
    // it may be any JSON value, turned into text like an event.
    if (*generate_count > 50'000'000) Fail(at + ".count", "at most 50000000 events");
    if (!g.contains("template")) Fail(at + ".template", "required");
    *generate_template = EventText(g["template"]);
  }
  if (v.contains("pages")) {
    std::string at = where + ".pages";
    if (!v["pages"].is_array()) Fail(at, "expected a list of pages");
    for (size_t i = 0; i < v["pages"].size(); ++i) {
      const json& p = v["pages"][i];
      std::string p_at = fmt::format("{}[{}]", at, i);
      OnlyKeys(p, p_at, {"offset", "events", "next"});
      EventPage page;
      page.offset = Int(p, "offset", p_at, 0);
      if (p.contains("events")) page.events = Events(p["events"], p_at + ".events");
      // An absent or null "next" leaves the page without a next offset. Offsets of different pages
      // are not checked against each other.
      if (p.contains("next") && !p["next"].is_null()) page.next = Int(p, "next", p_at, 0);
      s.pages.push_back(std::move(page));
    }
  }
  s.file_artifacts = StrList(v, "file_artifacts", where);
  s.dir_artifacts = StrList(v, "dir_artifacts", where);
  s.overwrite_artifact = Str(v, "overwrite_artifact", where);
  if (v.contains("artifacts")) {
    std::string at = where + ".artifacts";
    if (!v["artifacts"].is_object()) Fail(at, "expected an object of artifact names");
    for (const auto& [name, a] : v["artifacts"].items()) {
      // Each artifact's bytes are built now, zips included. The error path quotes the name, e.g.
      // invocations[0].artifacts["a.json"].
      s.artifacts[name] = ArtifactBytes(a, fmt::format("{}[{:?}]", at, name));
    }
  }
  return s;
}

Fault FaultFrom(const json& v, const std::string& where) {
  // All kinds share one key list in Parse, so keys a kind does not use, such as "status" on a
  // delay, are accepted and ignored.
  std::string kind = Str(v, "fault", where);
  if (kind == "status") {
    Reply r = ReplyFrom(v, where);
    // Fault::Status takes no headers, so they are copied onto its reply afterwards.
    Fault f = Fault::Status(r.status, r.body, r.content_type);
    f.reply.headers = r.headers;
    return f;
  }
  if (kind == "delay") {
    if (!v.contains("delay")) Fail(where + ".delay", "required for a delay");
    // Presence is checked first, so Duration's default is never used here.
    return Fault::Delay(Duration(v, "delay", where, {}));
  }
  if (kind == "drop-connection") return Fault::DropConnection();
  if (kind == "close-mid-reply") return Fault::CloseMidReply();
  if (kind == "truncate-body") return Fault::TruncateBody();
  // A missing "fault" key reads as empty text and also lands here; Fail never returns.
  Fail(where + ".fault",
       "expected status, delay, drop-connection, close-mid-reply or truncate-body");
}

}  // namespace

// Parsing is all-or-nothing: any ScenarioError or nlohmann::json exception discards the partial
// scenario and leaves its message in *error. Options become one closure for ApplyOptions, which
// runs before the server is built. Everything else becomes hooks for Apply, added by section
// (strict, semantic manifest, overrides, faults, invocations) rather than in file order. The three
// counters count entries of the last three sections.
std::optional<Scenario> Scenario::Parse(std::string_view text, std::string* error) {
  Scenario sc;
  try {
    json doc;
    try {
      doc = json::parse(text);
    } catch (const json::parse_error& e) {
      throw ScenarioError(fmt::format("not valid JSON: {}", e.what()));
    }
    OnlyKeys(doc, "scenario",
             {"description", "options", "strict", "semantic_manifest", "overrides", "faults",
              "invocations"});
    if (doc.contains("options")) {
      const json& o = doc["options"];
      const std::string at = "options";
      OnlyKeys(o, at,
               {"port", "run_duration", "failure_mode", "connection_type", "dev_environment",
                "page_size", "project_id", "token", "query_pending_polls", "tunnel"});
      Options def;
      // These sentinels mean "leave unchanged": port -1, run_duration -1 ms, empty strings, page
      // size 0 (a file must give at least 1), polls -1, and unset optionals. For {"options":
      // {"run_duration": "3s"}} the closure sets only run_duration, to 3000 ms.
      int port = static_cast<int>(Int(o, "port", at, -1, -1));
      if (port > 65535) Fail("options.port", "expected a port number");
      auto duration = Duration(o, "run_duration", at, std::chrono::milliseconds(-1));
      std::string mode = Str(o, "failure_mode", at);
      if (!mode.empty() && mode != "none" && mode != "fail-runs" && mode != "fail-connection") {
        Fail("options.failure_mode", "expected none, fail-runs or fail-connection");
      }
      std::string conn = Str(o, "connection_type", at);
      std::optional<bool> dev;
      if (o.contains("dev_environment")) dev = Bool(o, "dev_environment", at, true);
      std::optional<bool> tunnel;
      if (o.contains("tunnel")) tunnel = Bool(o, "tunnel", at, false);
      auto page = Int(o, "page_size", at, 0, 1);
      std::string project = Str(o, "project_id", at);
      std::string token = Str(o, "token", at);
      auto polls = Int(o, "query_pending_polls", at, -1);
      // Everything is captured by value, so the closure does not depend on the parsed JSON.
      sc.options_ = [=](Options& out) {
        if (port >= 0) out.port = port;
        if (duration.count() >= 0) out.run_duration = duration;
        if (mode == "none") out.failure_mode = FailureMode::kNone;
        if (mode == "fail-runs") out.failure_mode = FailureMode::kFailRuns;
        if (mode == "fail-connection") out.failure_mode = FailureMode::kFailConnection;
        if (!conn.empty()) out.connection_type = conn;
        if (dev) out.has_development_environment = *dev;
        if (tunnel) out.tunnel_enabled = *tunnel;
        if (page > 0) out.events_page_size = static_cast<size_t>(page);
        if (!project.empty()) out.project_id = project;
        if (!token.empty()) out.token = token;
        if (polls >= 0) out.query_pending_polls = static_cast<int>(polls);
      };
    }
    if (doc.contains("strict")) {
      bool strict = Bool(doc, "strict", "scenario", false);
      sc.hooks_.emplace_back([strict](Server& s) { s.SetStrict(strict); });
    }
    if (doc.contains("semantic_manifest")) {
      const json& m = doc["semantic_manifest"];
      // Null is allowed and passes an empty optional to the server, which is distinct from false.
      if (!m.is_null() && !m.is_boolean())
        Fail("semantic_manifest", "expected true, false or null");
      std::optional<bool> available;
      if (m.is_boolean()) available = m.get<bool>();
      sc.hooks_.emplace_back([available](Server& s) { s.SetSemanticManifestAvailable(available); });
    }
    // An absent section reads as the static empty array, so the loop for it runs zero times.
    auto list = [&](const char* key) -> const json& {
      static const json kEmpty = json::array();
      if (!doc.contains(key)) return kEmpty;
      if (!doc[key].is_array()) Fail(key, "expected a list");
      return doc[key];
    };
    const json& overrides = list("overrides");
    for (size_t i = 0; i < overrides.size(); ++i) {
      std::string at = fmt::format("overrides[{}]", i);
      const json& v = overrides[i];
      OnlyKeys(v, at, {"method", "path", "times", "status", "body", "content_type", "headers"});
      std::string method = Str(v, "method", at);
      std::string path = Str(v, "path", at);
      if (path.empty()) Fail(at + ".path", "required");
      CheckRegex(path, at + ".path");
      // Int admits kUnlimited and above; 0 passes that check and is rejected on the next line.
      int times = static_cast<int>(Int(v, "times", at, 1, kUnlimited));
      if (times == 0) Fail(at + ".times", "expected -1 (unlimited) or at least 1");
      Reply reply = ReplyFrom(v, at);
      // Each hook holds its own copies, so the same Scenario can be applied to more than one
      // server.
      sc.hooks_.emplace_back([=](Server& s) { s.SetOverride(method, path, reply, times); });
      ++sc.overrides_;
    }
    const json& faults = list("faults");
    for (size_t i = 0; i < faults.size(); ++i) {
      std::string at = fmt::format("faults[{}]", i);
      const json& v = faults[i];
      OnlyKeys(v, at,
               {"method", "path", "operation", "fault", "count", "status", "body", "content_type",
                "headers", "delay"});
      std::string method = Str(v, "method", at);
      std::string path = Str(v, "path", at);
      std::string operation = Str(v, "operation", at);
      // A fault targets either a GraphQL operation or a path pattern; for a path, the method is
      // optional.
      if (!operation.empty() && (!path.empty() || !method.empty())) {
        Fail(at + ".operation", "a GraphQL operation takes no method or path");
      }
      if (path.empty() && operation.empty()) Fail(at + ".path", "required");
      if (!path.empty()) CheckRegex(path, at + ".path");
      int count = static_cast<int>(Int(v, "count", at, 1, kUnlimited));
      if (count == 0) Fail(at + ".count", "expected -1 (every request) or at least 1");
      Fault fault = FaultFrom(v, at);
      if (operation.empty()) {
        sc.hooks_.emplace_back([=](Server& s) { s.InjectFault(method, path, fault, count); });
      } else {
        sc.hooks_.emplace_back([=](Server& s) { s.InjectGraphQLFault(operation, fault, count); });
      }
      ++sc.faults_;
    }
    const json& invocations = list("invocations");
    for (size_t i = 0; i < invocations.size(); ++i) {
      std::string at = fmt::format("invocations[{}]", i);
      // An absent "when" means "next". "next" goes to ScriptNextInvocation and "existing" goes to
      // AddInvocation.
      std::string when = Str(invocations[i], "when", at, "next");
      if (when != "next" && when != "existing") Fail(at + ".when", "expected next or existing");
      std::string templ;
      std::int64_t count = 0;
      // The hook's copies share one parsed invocation. Each application copies it and appends the
      // generated events after any listed ones, so the parsed scenario never holds them.
      auto script =
          std::make_shared<ScriptedInvocation>(InvocationFrom(invocations[i], at, &templ, &count));
      sc.hooks_.emplace_back([script, when, templ, count](Server& s) {
        ScriptedInvocation copy = *script;
        GenerateEvents(copy.events, templ, count);
        if (when == "next") {
          s.ScriptNextInvocation(std::move(copy));
        } else {
          s.AddInvocation(std::move(copy));
        }
      });
      ++sc.invocations_;
    }
  } catch (const ScenarioError& e) {
    if (error != nullptr) *error = e.what();
    return std::nullopt;
  } catch (const json::exception& e) {
    if (error != nullptr) *error = e.what();
    return std::nullopt;
  }
  return sc;
}

std::optional<Scenario> Scenario::Load(const std::filesystem::path& file, std::string* error) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  // An empty file is also reported as "cannot read": inserting a stream buffer that yields no
  // characters sets failbit on `text`.
  if (!in || !(text << in.rdbuf())) {
    if (error != nullptr) *error = fmt::format("cannot read {}", file.string());
    return std::nullopt;
  }
  auto sc = Parse(text.str(), error);
  // Parse errors get the file path as a prefix; the message for an unreadable file already names
  // it.
  if (!sc && error != nullptr) *error = fmt::format("{}: {}", file.string(), *error);
  return sc;
}

// Without an "options" section the closure is empty and `options` is left as it was.
void Scenario::ApplyOptions(Options& options) const {
  if (options_) options_(options);
}

// Hooks run in the order Parse added them, and each run installs its overrides, faults and
// invocations again.
void Scenario::Apply(Server& server) const {
  for (const auto& hook : hooks_) hook(server);
}

}  // namespace emulator
