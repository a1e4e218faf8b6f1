/*
 * Keeps the invocation ids of finished runs in one append-only text file per state folder, cloud
 * host and project, and reads the newest one back. The path is built from the state path and the
 * config's host and project id each time it is needed, so NewManager touches nothing on disk.
 * CacheInvocationID creates the folders and appends a line, and GetLatestInvocationID returns the
 * last line.
 */
#include "state/manager.h"

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "util/files.h"
#include "util/strings.h"

namespace vyn::state {
namespace {

namespace fs = std::filesystem;

// The longest line GetLatestInvocationID accepts, 64 KiB; one longer line fails the whole read.
constexpr std::size_t kMaxLine = std::size_t{64} * 1024;

class manager final : public Manager {
 public:
  manager(std::string statePath, const config::CLI& config)
      : StatePath(std::move(statePath)), ProjectID(config.ProjectID), CloudHost(config.CloudHost) {}

  Result<void> CacheInvocationID(const std::string& invocationId) override {
    // One id per line: an id that could start a line of its own is never written.
    if (invocationId.empty() || invocationId.find_first_of("\r\n") != std::string::npos) {
      return Errf("invalid invocation id {}: not cached", util::Quote(invocationId));
    }
    const fs::path file = cacheFile();
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return Err(util::SysError("mkdir", file.parent_path().string(), ec.value()));
    // Append mode puts each id after the earlier ones, so the last line is always the newest.
    auto out = platform::File::Open(file.string(), platform::File::Mode::Append, 0644);
    if (!out) return Err(util::SysError("open", file.string(), out.error()));
    if (auto r = out->WriteAll(invocationId + "\n"); !r) {
      return Err(util::SysError("write", file.string(), r.error()));
    }
    (void)out->Close();
    return {};
  }

  Result<std::string> GetLatestInvocationID() override {
    const fs::path file = cacheFile();
    auto in = platform::File::Open(file.string(), platform::File::Mode::Read);
    if (!in) {
      // A file that does not exist yet means nothing was cached, which is not an I/O error.
      if (in.error() == ENOENT) return noInvocations();
      return Err(util::SysError("open", file.string(), in.error()));
    }
    auto read = in->ReadToEnd();
    if (!read) return Err(util::SysError("read", file.string(), read.error()));
    const std::string content = std::move(*read);

    std::optional<std::string_view> last;
    std::string_view rest = content;
    // Splits on LF and keeps the last line seen: for "a\nb\n" the final LF leaves rest empty, so
    // the result is "b" and not an empty line.
    while (!rest.empty()) {
      std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (line.size() > kMaxLine) return Errf("read {}: line too long", file.string());
      // A CR before the LF is dropped, so a file with CR LF line ends gives the same id.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      last = line;
    }
    // An empty file gets the same message as a missing one.
    if (!last) return noInvocations();
    return std::string(*last);
  }

 private:
  fs::path cacheFile() const {
    // Joined as text and cleaned, so an odd id cannot replace the folder (as "/" + id would).
    return fs::path(StatePath + "/cloud-cli/" + CloudHost + "/" + ProjectID + "/invocations")
        .lexically_normal();
  }

  tl::unexpected<Error> noInvocations() const {
    return Errf("there aren't any previous invocations for project-id: `{}`", ProjectID);
  }

  std::string StatePath;
  std::string ProjectID;
  std::string CloudHost;
};

}  // namespace

std::unique_ptr<Manager> NewManager(std::string statePath, const config::CLI& config) {
  return std::make_unique<manager>(std::move(statePath), config);
}

}  // namespace vyn::state
