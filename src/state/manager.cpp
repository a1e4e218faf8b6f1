#include "state/manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "util/strings.h"

namespace vyn::state {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxLine = 64 * 1024;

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
    if (ec) return Errf("mkdir {}: {}", file.parent_path().string(), ec.message());
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Errf("open {}: {}", file.string(), std::strerror(errno));
    const std::string line = invocationId + "\n";
    const ssize_t n = ::write(fd, line.data(), line.size());
    const int writeErrno = errno;
    ::close(fd);
    if (n < 0) return Errf("write {}: {}", file.string(), std::strerror(writeErrno));
    if (static_cast<std::size_t>(n) != line.size()) {
      return Errf("write {}: short write", file.string());
    }
    return {};
  }

  Result<std::string> GetLatestInvocationID() override {
    const fs::path file = cacheFile();
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return noInvocations();
      return Errf("open {}: {}", file.string(), std::strerror(errno));
    }
    std::string content;
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int readErrno = errno;
        ::close(fd);
        return Errf("read {}: {}", file.string(), std::strerror(readErrno));
      }
      if (n == 0) break;
      content.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);

    std::optional<std::string_view> last;
    std::string_view rest = content;
    while (!rest.empty()) {
      std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (line.size() > kMaxLine) return Errf("read {}: line too long", file.string());
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      last = line;
    }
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
