/*
 * Serves a directory of static files over HTTP with cpp-httplib. Every GET goes through resolve,
 * which checks the decoded request path segment by segment, canonicalizes root and target, and
 * reports one Lookup outcome. The handler maps Found to a streamed file, AddSlash to a 301
 * redirect, BadRequest to 400 and NotFound to 404. Serve listens on the socket that Bind prepared
 * until Stop, whose flag Serve reads, so that a stop requested before or during listening ends
 * without an error.
 */
#include "cmd/util/static_server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string_view>

#include <fmt/format.h>

#include "platform/platform.h"

namespace vyn::cmd::util {
namespace {

namespace fs = std::filesystem;

// The extension is lowercased first, so INDEX.HTML maps to text/html; an unknown or missing
// extension falls back to a generic binary type.
std::string contentType(const fs::path& file) {
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const std::pair<std::string_view, const char*> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".sql", "text/plain; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".xml", "application/xml"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
  };
  for (const auto& [e, type] : types) {
    if (ext == e) return type;
  }
  return "application/octet-stream";
}

// Whether p is root itself or below it; both are canonical paths.
bool within(const fs::path& root, const fs::path& p) {
  // Path elements are compared pairwise rather than as text prefixes, so /srv/site2 is not inside
  // /srv/site; if p runs out before root does, p is an ancestor and fails.
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

// The outcomes of resolving a request path; the GET handler turns each into exactly one response.
enum class Lookup { Found, NotFound, BadRequest, AddSlash };

// The file a decoded request path names below root, or why there is none.
Lookup resolve(const fs::path& root, const std::string& path, fs::path* file) {
  // httplib has already percent-decoded the path, so an encoded ".." arrives here as a literal
  // step and is refused below.
  if (path.empty() || path.front() != '/') return Lookup::BadRequest;
  fs::path rel;
  std::size_t start = 1;
  // Walks the segments between slashes: for "/a//./b/" the empty and "." segments are skipped,
  // leaving rel = a/b, while any ".." rejects the request instead of being collapsed.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view part(path.data() + start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return Lookup::BadRequest;
    for (unsigned char c : part) {
      // Backslashes and colons are refused because on Windows they act as separators or drive
      // prefixes.
      if (c < 0x20 || c == 0x7f || c == '\\' || c == ':') return Lookup::BadRequest;
    }
    rel /= fs::path(std::string(part));
  }
  std::error_code ec;
  // Canonicalizing the root as well as the target makes the containment test compare real
  // locations, so a symbolic link inside the tree that points outside it is not found; canonical
  // also fails on a missing path, which becomes NotFound.
  const fs::path realRoot = fs::canonical(root, ec);
  if (ec) return Lookup::NotFound;
  fs::path target = fs::canonical(realRoot / rel, ec);
  if (ec || !within(realRoot, target)) return Lookup::NotFound;
  if (fs::is_directory(target, ec)) {
    if (path.back() != '/') return Lookup::AddSlash;
    target = fs::canonical(target / "index.html", ec);
    if (ec || !within(realRoot, target)) return Lookup::NotFound;
  }
  // Only regular files: a named pipe or a device would block or never end.
  if (!fs::is_regular_file(target, ec)) return Lookup::NotFound;
  *file = target;
  return Lookup::Found;
}

void serveFile(const fs::path& file, httplib::Response& res) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  // The stream is held by a shared_ptr that the provider lambda captures, so it stays open after
  // serveFile returns, for as long as the reply is being produced.
  auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
  if (ec || !*in) {
    res.status = 404;
    return;
  }
  res.set_header("Cache-Control", "no-cache");
  res.set_header("X-Content-Type-Options", "nosniff");
  // Streamed in pieces: a manifest can be large.
  res.set_content_provider(static_cast<std::size_t>(size), contentType(file),
                           [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             char buf[64 * 1024];
                             // Seeking to the requested offset on every call means a read never
                             // depends on where the previous call left the stream.
                             in->seekg(static_cast<std::streamoff>(offset));
                             const auto want =
                                 static_cast<std::streamsize>(std::min(length, sizeof buf));
                             in->read(buf, want);
                             const std::streamsize got = in->gcount();
                             if (got <= 0) return false;  // the file shrank: end the reply early
                             // A failed write to the sink returns false, which ends the reply.
                             return sink.write(buf, static_cast<std::size_t>(got));
                           });
}

}  // namespace

// The handler captures a raw pointer to this Impl, which stays valid as long as impl_ owns it,
// because the httplib::Server running the handler lives inside the same Impl.
struct StaticServer::Impl {
  fs::path root;
  httplib::Server server;
  // Written by Stop and read by Serve, possibly from different threads, hence atomic.
  std::atomic<bool> stopRequested{false};
};

StaticServer::StaticServer(std::string root) : impl_(std::make_unique<Impl>()) {
  impl_->root = fs::path(std::move(root));
  Impl* impl = impl_.get();
  // Platform socket options are applied through httplib's hook to the socket it creates for
  // listening.
  impl->server.set_socket_options(
      [](socket_t sock) { platform::SetListeningSocketOptions(static_cast<std::intptr_t>(sock)); });
  // A single catch-all GET route; only the decoded path is used, never the query or the headers.
  impl->server.Get(".*", [impl](const httplib::Request& req, httplib::Response& res) {
    fs::path file;
    switch (resolve(impl->root, req.path, &file)) {
      case Lookup::Found:
        serveFile(file, res);
        return;
      case Lookup::AddSlash:
        // Relative links inside the directory's index.html only work below the slash.
        res.set_redirect(req.path + "/", 301);
        return;
      case Lookup::BadRequest:
        res.status = 400;
        return;
      case Lookup::NotFound:
        res.status = 404;
        return;
    }
  });
}

// The destructor calls Stop so that a running listen loop is told to end before impl_ goes away.
StaticServer::~StaticServer() { Stop(); }

Result<int> StaticServer::Bind(const std::string& host, int port) {
  if (port < 0 || port > 65535) return Errf("listen tcp {}:{}: invalid port", host, port);
  if (port == 0) {
    const int bound = impl_->server.bind_to_any_port(host);
    if (bound < 0) return Errf("listen tcp {}:0: cannot bind to a port", host);
    return bound;
  }
  if (!impl_->server.bind_to_port(host, port)) {
    return Errf("listen tcp {}:{}: the address is in use or not allowed", host, port);
  }
  return port;
}

Result<void> StaticServer::Serve() {
  // A Stop that came before Serve makes Serve return at once without listening.
  if (impl_->stopRequested) return {};
  // A false result from the listen loop counts as an error only when no stop was requested.
  if (!impl_->server.listen_after_bind() && !impl_->stopRequested) {
    return Err("the documentation server stopped unexpectedly");
  }
  return {};
}

void StaticServer::Stop() {
  impl_->stopRequested = true;
  impl_->server.stop();
}

}  // namespace vyn::cmd::util
