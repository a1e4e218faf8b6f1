// HTTPS requests on libcurl. Every request of the program goes through Transport::Do, which
// stamps the identity headers and verifies TLS; callers map the replies to their own errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vyn::net {

// Initialises libcurl for the whole process on first use (Transport::Do calls it); calling it
// again is harmless. Its cost (the TLS library's set-up) is paid only by commands that talk to
// the service.
void GlobalInit();

// Called from main before any thread starts: a libcurl whose global set-up is not thread-safe is
// initialised at once; a thread-safe one is left to its first use.
void PrepareGlobalInit();

// Closes the connections the calling thread keeps open for reuse (the next request opens a new
// one). For a process that outlives a peer it stops itself, such as a test ending its emulator:
// the peer then need not wait for its idle time-out.
void CloseThreadConnections();

// When a transfer gives up. A peer that accepts the connection and then goes silent, or drips
// bytes, becomes a time-out error instead of a hang. Defaults are build settings.
struct Limits {
  long connectTimeoutSeconds = VYN_CONNECT_TIMEOUT_SECONDS;
  // A transfer that moves fewer than lowSpeedBytes per second for lowSpeedSeconds is aborted.
  long lowSpeedBytes = VYN_LOW_SPEED_BYTES;
  long lowSpeedSeconds = VYN_LOW_SPEED_SECONDS;
  // A reply body kept in memory (not a download to a file) larger than this fails the request
  // instead of taking the memory a broken or hostile peer asks for.
  std::uint64_t replyBytes = VYN_REPLY_SIZE_LIMIT;
};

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
  // Polled while the transfer runs (about every second when idle, more often when busy); true
  // aborts it and the reply carries aborted.
  std::function<bool()> abandon;
};

// What came back. status is 0 when no reply arrived; error is set when the exchange failed (before
// a reply, or while the body was read when status is set).
struct Response {
  long status = 0;
  std::string body;
  std::optional<std::string> error;
  // The failure is of a kind that may pass: refused or reset connection, time-out, truncated reply.
  bool transientError = false;
  // The request's abandon predicate stopped the transfer.
  bool aborted = false;
};

// Stamps every request, redirected ones included, with the given headers. Each thread keeps one
// libcurl handle, so a thread that polls reuses its connection instead of paying a TLS handshake
// per request. Safe for concurrent use.
class Transport {
 public:
  explicit Transport(std::vector<Header> headers, Limits limits = {});
  Response Do(const Request& request) const;

 private:
  std::vector<Header> headers_;
  Limits limits_;
};

}  // namespace vyn::net
