// HTTPS requests on libcurl. Every request of the program goes through Transport::Do, which
// stamps the identity headers and verifies TLS; callers map the replies to their own errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vyn::net {

// Initialises libcurl for the whole process. Call from main before any thread starts; calling it
// again is harmless. Transport::Do calls it too, for programs (tests) that did not.
void GlobalInit();

struct Header {
  std::string name;
  std::string value;
};

// One part of a multipart/form-data body: a text field, or a file part whose content is streamed
// from filePath while the request is sent.
struct FormPart {
  std::string name;
  std::string value;
  std::string filePath;
  std::string fileName;
  std::string contentType;

  static FormPart Field(std::string name, std::string value);
  static FormPart File(std::string name, std::string filePath, std::string fileName,
                       std::string contentType);
};

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<FormPart> form;            // a POST with parts sends them as multipart/form-data
  std::chrono::milliseconds timeout{0};  // limit for the whole exchange; 0: none
  std::vector<Header> headers;           // this request's own, after the transport's
  std::string body;                      // a POST without parts sends this body
  // When set, the body of a 200 reply is written to this file (created or truncated) instead of
  // Response::body, so a download of any size takes no memory; other replies stay in memory.
  std::string saveTo;
};

// What came back. status is 0 when no reply arrived; error is set when the exchange failed (before
// a reply, or while the body was read when status is set).
struct Response {
  long status = 0;
  std::string body;
  std::optional<std::string> error;
  // The failure is of a kind that may pass: refused or reset connection, time-out, truncated reply.
  bool transientError = false;
};

// Stamps every request, redirected ones included, with the given headers. Each thread keeps one
// libcurl handle, so a thread that polls reuses its connection instead of paying a TLS handshake
// per request. Safe for concurrent use.
class Transport {
 public:
  explicit Transport(std::vector<Header> headers);
  Response Do(const Request& request) const;

 private:
  std::vector<Header> headers_;
};

}  // namespace vyn::net
