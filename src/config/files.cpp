/*
 * Reads, validates and writes the credentials file and the project file. The loaders read the file
 * text through yamlread and decode the parsed tree with DecodeCloud or DecodeProject. DecodeText
 * catches any yamlread ReadError and turns it into a "config file parsing error". The project
 * file's path lists come from one key table, which also sets the order of validation and gives
 * each absent list a one-entry default. For writing, MarshalVynCloudYml builds the text line by
 * line, quoting every value that Scalar cannot leave plain, and WriteVynCloudYml replaces the file
 * atomically.
 */
#include "config/files.h"

#include <cerrno>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "config/yaml_read.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "util/files.h"

namespace vyn::config {
namespace {

namespace yr = yamlread;

// Pairs a project-file key with a member pointer to the list it fills, and with the single entry
// used when that key is absent or null.
struct PathList {
  const char* key;
  std::vector<std::string> VynProjectYml::*field;
  const char* fallback;
};

// Key order here is the order of validation.
constexpr PathList kPathLists[] = {
    {"analysis-paths", &VynProjectYml::AnalysisPaths, "analyses"},
    {"clean-targets", &VynProjectYml::CleanTargets, "target"},
    {"docs-paths", &VynProjectYml::DocsPaths, "docs"},
    {"macro-paths", &VynProjectYml::MacroPaths, "macros"},
    {"model-paths", &VynProjectYml::ModelPaths, "models"},
    {"seed-paths", &VynProjectYml::SeedPaths, "seeds"},
    {"snapshot-paths", &VynProjectYml::SnapshotPaths, "snapshots"},
    {"test-paths", &VynProjectYml::TestPaths, "tests"},
};

Error ParsingError(const std::string& detail) {
  return Error("config file parsing error: " + detail);
}

// Runs a record decoder, turning parser and shape failures into the parsing error.
template <class T, class Fn>
Result<T> DecodeText(const std::string& text, Fn&& decode) {
  try {
    return decode(yr::Parse(text));
  } catch (const yr::ReadError& e) {
    return Err(ParsingError(e.what()));
  }
}

VynCloudYml DecodeCloud(const yr::Node& root) {
  VynCloudYml out;
  const char* rec = "vyn_cloud.yml";
  out.Version = yr::Text(yr::Field(root, "version", rec), "version");
  const yr::Node ctx = yr::Field(root, "context", rec);
  out.Context.ActiveProjectID =
      yr::Text(yr::Field(ctx, "active-project", "context"), "active-project");
  out.Context.ActiveAccountHost = yr::Text(yr::Field(ctx, "active-host", "context"), "active-host");
  out.Context.DeferEnvID = yr::OptText(yr::Field(ctx, "defer-env-id", "context"), "defer-env-id");
  const yr::Node projects = yr::Field(root, "projects", rec);
  // The projects key may be absent, null or a list, and any other shape throws. Absent or null
  // leaves Projects empty.
  yr::ExpectSequence(projects, "projects");
  if (!yr::Missing(projects)) {
    out.Projects.reserve(projects.size());
    for (const auto& p : projects) {
      // A null entry would be an empty project in a lenient reader; a wrong shape is an error.
      yr::ExpectMapping(p, "projects entry");
      CloudProject cp;
      const char* pe = "projects entry";
      cp.ProjectID = yr::Text(yr::Field(p, "project-id", pe), "project-id");
      cp.AccountID = yr::OptText(yr::Field(p, "account-id", pe), "account-id");
      cp.AccountHost = yr::Text(yr::Field(p, "account-host", pe), "account-host");
      cp.TokenValue = yr::Text(yr::Field(p, "token-value", pe), "token-value");
      cp.TokenName = yr::Text(yr::Field(p, "token-name", pe), "token-name");
      cp.TestOnlySLURL = yr::OptText(yr::Field(p, "test-only-sl-url", pe), "test-only-sl-url");
      out.Projects.push_back(std::move(cp));
    }
  }
  return out;
}

VynProjectYml DecodeProject(const yr::Node& root) {
  VynProjectYml out;
  const char* rec = "vyn_project.yml";
  out.Name = yr::Text(yr::Field(root, "name", rec), "name");
  const yr::Node block = yr::Field(root, "vyn-cloud", rec);
  // A vyn-cloud key with no value is null, so it counts as no block at all and VynCloud stays
  // unset.
  yr::ExpectMapping(block, "vyn-cloud");
  if (!yr::Missing(block)) {
    VynCloud vc;
    vc.ProjectID = yr::OptText(yr::Field(block, "project-id", "vyn-cloud"), "project-id");
    vc.AccountHost = yr::OptText(yr::Field(block, "account-host", "vyn-cloud"), "account-host");
    vc.DeferEnvID = yr::OptText(yr::Field(block, "defer-env-id", "vyn-cloud"), "defer-env-id");
    out.VynCloud = vc;
  }
  for (const auto& list : kPathLists) {
    auto got = yr::OptTextList(yr::Field(root, list.key, rec), list.key);
    // For example, no model-paths key gives {"models"}. An explicit `model-paths: []` gives an
    // empty list, not the default, because OptTextList returns an engaged empty vector.
    out.*list.field = got ? std::move(*got) : std::vector<std::string>{list.fallback};
  }
  return out;
}

// Plain when the text reads back as the same text and nothing else (no number, boolean,
// null, indicator or comment); double-quoted with escapes otherwise.
bool PlainSafe(const std::string& s) {
  // An empty value must be quoted, or `key: ` would read back as null. A trailing space would be
  // dropped when the value is read back.
  if (s.empty() || s.back() == ' ') return false;
  const char first = s.front();
  const bool alpha = (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z');
  // A leading digit, sign, dot, quote or indicator could make the text read back as a number or as
  // YAML syntax, so such values are quoted.
  if (!alpha && first != '_' && first != '/') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '/' || c == '-' || c == '@' || c == '+' ||
                    c == '=' || c == ' ' || c == ':';
    if (!ok) return false;
    // A colon at the end or before a space would start a mapping value. For example, "host:443"
    // stays plain while "a: b" is quoted.
    if (c == ':' && (i + 1 == s.size() || s[i + 1] == ' ')) return false;
  }
  std::string lower;
  // The comparison is made on lower case, so "Yes", "NULL" and "On" are quoted too.
  for (char c : s) lower += char((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  for (const char* word : {"true", "false", "yes", "no", "on", "off", "y", "n", "null"}) {
    if (lower == word) return false;
  }
  return true;
}

std::string Scalar(const std::string& s) {
  if (PlainSafe(s)) return s;
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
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
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // Every other control byte becomes a hex escape, for example 0x01 becomes \x01. Bytes from
        // 0x80 up, such as UTF-8 sequences, are copied unchanged.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

void Line(std::string& out, const char* indent, const char* key, const std::string& value) {
  out += indent;
  out += key;
  out += ": ";
  out += Scalar(value);
  out += '\n';
}

}  // namespace

Result<VynCloudYml> LoadVynCloudYml(const std::string& folder) {
  const std::string path = util::JoinPath(folder, kVynCloudYmlName);
  int errnum = 0;
  auto text = yr::ReadFile(path, &errnum);
  if (!text) {
    // Only a missing file gets the download hint. Permission, not-a-regular-file and size failures
    // pass ReadFile's own error through.
    if (errnum == ENOENT) {
      return Errf(
          "vyn_cloud.yml credentials file for vyn Cloud not found. Download your credentials "
          "file from vyn Cloud to `{}`",
          util::CleanPath(folder));
    }
    return Err(text.error());
  }
  return DecodeText<VynCloudYml>(*text, DecodeCloud);
}

Result<VynProjectYml> LoadVynProjectYml(const std::string& folder) {
  const std::string path = util::JoinPath(folder, kVynProjectYmlName);
  int errnum = 0;
  auto text = yr::ReadFile(path, &errnum);
  if (!text) {
    if (errnum == ENOENT) return Err(kProjectFileNotFound);
    return Err(text.error());
  }
  auto project = DecodeText<VynProjectYml>(*text, DecodeProject);
  if (!project) return project;
  // Validation runs after the defaults are filled in, so it checks exactly the lists the caller
  // receives.
  if (auto ok = validateProjectPaths(*project); !ok) return Err(ok.error());
  return project;
}

Result<void> validateProjectPaths(const VynProjectYml& project) {
  for (const auto& list : kPathLists) {
    for (const auto& entry : project.*list.field) {
      if (entry.find("{{") != std::string::npos) {
        // For example, `model-paths: ["{{ var }}/models"]` fails and the message names model-paths
        // and that entry.
        return Errf("jinja not supported in '{}'. Path with jinja: '{}'", list.key, entry);
      }
    }
  }
  return {};
}

std::string MarshalVynCloudYml(const VynCloudYml& file) {
  std::string out;
  Line(out, "", "version", file.Version);
  out += "context:\n";
  Line(out, "    ", "active-project", file.Context.ActiveProjectID);
  Line(out, "    ", "active-host", file.Context.ActiveAccountHost);
  // Optional keys are written only when they are set, so an absent defer-env-id stays absent after
  // a rewrite.
  if (file.Context.DeferEnvID) Line(out, "    ", "defer-env-id", *file.Context.DeferEnvID);
  if (file.Projects.empty()) {
    // The flow-style empty list reads back as an empty list.
    out += "projects: []\n";
    return out;
  }
  out += "projects:\n";
  for (const auto& p : file.Projects) {
    // The "    - " prefix opens each list item, and the six-space indent of the later keys lines
    // them up under project-id.
    Line(out, "    - ", "project-id", p.ProjectID);
    if (p.AccountID) Line(out, "      ", "account-id", *p.AccountID);
    Line(out, "      ", "account-host", p.AccountHost);
    Line(out, "      ", "token-value", p.TokenValue);
    Line(out, "      ", "token-name", p.TokenName);
    if (p.TestOnlySLURL) Line(out, "      ", "test-only-sl-url", *p.TestOnlySLURL);
  }
  return out;
}

Result<void> WriteVynCloudYml(const std::string& path, const VynCloudYml& file) {
  auto fail = [](const platform::AtomicFile::Failure& f) -> Result<void> {
    return Err(util::SysError(f.op, f.path, f.err));
  };
  // The file is owner read/write only, since it holds token values.
  auto out = platform::AtomicFile::Create(path, 0600, /*exactPermissions=*/true);
  if (!out) return fail(out.error());
  if (auto r = out->Write(MarshalVynCloudYml(file)); !r) return fail(r.error());
  if (auto r = out->Commit(); !r) return fail(r.error());
  return {};
}

Result<std::string> GetVYNFolderInUserHomeDir() {
  auto home = platform::HomeDir();
  // An unavailable home directory is reported as undefined $HOME instead of producing a relative
  // ".vyn" path.
  if (!home) return Err("$HOME is not defined");
  return util::JoinPath(*home, ".vyn");
}

}  // namespace vyn::config
