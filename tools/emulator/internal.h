// Pieces shared by the emulator's sources; not part of its public interface.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/emulator.h"

namespace emulator::detail {

using Bytes = std::shared_ptr<const std::string>;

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
std::optional<std::vector<FormPart>> ParseMultipart(std::string_view body,
                                                    std::string_view boundary);

// True when the bytes open as a zip archive (entries are not read).
bool IsZip(const std::string& bytes);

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
  const std::string* archive = nullptr;  // the uploaded zip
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
  std::map<std::string, Bytes> artifacts;
};

EngineOutput RunEngine(const EngineInput& in);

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
