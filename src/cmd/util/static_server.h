// A small HTTP server for a directory of static files (the generated documentation site).
//
// Only files below the directory are ever served: request paths with ".." steps (also when
// percent-encoded), backslashes or control characters are refused, and a path whose real
// location (symbolic links resolved) is outside the directory is not found. A directory is
// answered with its index.html; there are no directory listings.
#pragma once

#include <memory>
#include <string>

#include "util/result.h"

namespace vyn::cmd::util {

class StaticServer {
 public:
  explicit StaticServer(std::string root);
  ~StaticServer();
  StaticServer(const StaticServer&) = delete;
  StaticServer& operator=(const StaticServer&) = delete;

  // Binds the address; port 0 takes any free port. Returns the bound port.
  Result<int> Bind(const std::string& host, int port);
  // Serves on the bound socket until Stop; an error when the server fails.
  Result<void> Serve();
  // Safe to call from any thread, also before Serve has started.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vyn::cmd::util
