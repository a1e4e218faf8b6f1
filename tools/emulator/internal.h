// Pieces shared by the emulator's sources; not part of its public interface.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/emulator.h"

namespace emulator::detail {

using Bytes = std::shared_ptr<const std::string>;

// Bytes made on first use, once, by whichever thread asks first (artifacts the engine builds
// only when someone downloads them).
class LazyBytes {
 public:
  explicit LazyBytes(Bytes ready) : bytes_(std::move(ready)) {}
  explicit LazyBytes(std::function<std::string()> make) : make_(std::move(make)) {}
  Bytes Get() {
    std::call_once(once_, [this] {
      if (!bytes_) bytes_ = std::make_shared<const std::string>(make_());
      make_ = nullptr;
    });
    return bytes_;
  }

 private:
  std::once_flag once_;
  std::function<std::string()> make_;
  Bytes bytes_;
};
using Artifact = std::shared_ptr<LazyBytes>;
inline Artifact ReadyArtifact(std::string bytes) {
  return std::make_shared<LazyBytes>(std::make_shared<const std::string>(std::move(bytes)));
}

// A reply before it is written; large bodies are shared, not copied.
struct Out {
  int status = 200;
  std::string content_type = "application/json";
  Bytes body;
  std::vector<Field> headers;
  bool no_route = false;  // no route of the emulator serves the request (404 or 405)
};

Out JsonOut(int status, std::string body);
Out DetailOut(int status, std::string_view detail);
// 404 "Not Found" or 405 "Method Not Allowed": a request the emulator has no route for.
Out NoRouteOut(int status);

// Appends `s` as a JSON string literal (quotes included).
void AppendJsonString(std::string& out, std::string_view s);

// RFC 3339 UTC time with microseconds, e.g. 2026-01-02T03:04:05.123456Z.
std::string Rfc3339(std::chrono::system_clock::time_point t);
std::int64_t UnixMicros(std::chrono::system_clock::time_point t);

// --- multipart/form-data ------------------------------------------------------------------
// The boundary of a multipart/form-data content type; nullopt for any other type.
std::optional<std::string> MultipartBoundary(std::string_view content_type);
// The parts in order; nullopt when the body is not a complete, well-formed form.
// With `spans`, each part's value position in `body` is added there and file parts (those with
// a file name) are left empty, so the caller can take a large upload without copying it.
std::optional<std::vector<FormPart>> ParseMultipart(
    std::string_view body, std::string_view boundary,
    std::vector<std::pair<size_t, size_t>>* spans = nullptr);

// True when the bytes open as a zip archive (entries are not read).
bool IsZip(const std::string& bytes);
// Entries in archive order; the data of an entry is read only when `with_data(name)` is true.
std::optional<std::vector<ZipEntry>> ReadZipEntries(
    const std::string& bytes, const std::function<bool(std::string_view)>& with_data);

// --- TLS --------------------------------------------------------------------------------
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
struct TlsMaterial {
  std::unique_ptr<EVP_PKEY, KeyDeleter> key;
  std::unique_ptr<X509, CertDeleter> cert;
  std::string cert_pem;
};
// A self-signed certificate for 127.0.0.1 and localhost; nullopt with *error on failure.
std::optional<TlsMaterial> GenerateCertificate(std::string* error);

// --- simulated engine ---------------------------------------------------------------------
struct EngineInput {
  std::vector<std::string> args;
  std::string type = "cli";
  std::shared_ptr<const std::string> archive;  // the uploaded zip
  std::string project_subdir;
  std::string invocation_id;
  std::string default_project_name;
  std::string connection_type;
  FailureMode failure_mode = FailureMode::kNone;
  std::chrono::system_clock::time_point start;
  std::chrono::milliseconds duration{0};
};

struct EngineOutput {
  std::vector<std::string> events;
  std::vector<std::int64_t> at_ms;  // when each event appears, relative to the start
  std::string state = "success";
  int exit_code = 0;
  std::vector<std::string> file_artifacts;
  std::vector<std::string> dir_artifacts;
  std::string overwrite_artifact;
  std::map<std::string, Artifact> artifacts;
};

// One run in two halves: reading the project out of the upload, which is the check that it is
// a zip archive and is done before the create request is answered, and planning the run
// (events, final state, artifacts), which the server leaves to its engine thread.
class EngineRun {
 public:
  // nullopt: the upload is not a readable zip archive.
  static std::optional<EngineRun> Read(EngineInput in);
  EngineOutput PlanRun();

  EngineRun(EngineRun&&) noexcept;
  EngineRun& operator=(EngineRun&&) noexcept;
  ~EngineRun();

 private:
  struct State;
  explicit EngineRun(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A core event as the engine emits it.
std::string CoreEvent(std::string_view invocation_id, std::string_view level, std::string_view code,
                      std::string_view name, std::string_view msg,
                      std::chrono::system_clock::time_point ts);

// The log artifact for events already produced (used on cancel).
std::string LogZip(const std::vector<std::string>& events);

// --- semantic layer ---------------------------------------------------------------------
class SemanticLayer {
 public:
  explicit SemanticLayer(int pending_polls);
  ~SemanticLayer();
  // Answers one GraphQL POST body (headers already checked).
  Out Handle(const std::string& body, bool manifest_available);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace emulator::detail
