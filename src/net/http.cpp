#include "net/http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "util/files.h"

namespace vyn::net {
namespace {

std::once_flag g_initOnce;

// Where a reply body goes: memory, or for a successful download the caller's file.
struct BodySink {
  CURL* handle = nullptr;
  std::string* body = nullptr;
  std::FILE* file = nullptr;  // set for downloads
  std::uint64_t limit = 0;    // most bytes kept in `body` (for a download: of an error reply)
  bool tooLarge = false;
  int writeErrno = 0;  // set when the file could not be written
};

// Only the body of a successful download goes to its file; any other reply of a download is kept
// in memory for its error text, and that much of it is plenty.
constexpr std::size_t kDownloadErrorBodyLimit = 1 << 20;

size_t appendBody(char* data, size_t size, size_t count, void* userdata) {
  auto* sink = static_cast<BodySink*>(userdata);
  const size_t n = size * count;
  if (sink->file != nullptr) {
    long status = 0;
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status == 200) {
      if (std::fwrite(data, 1, n, sink->file) != n) {
        sink->writeErrno = errno != 0 ? errno : EIO;
        return 0;  // ends the transfer
      }
      return n;
    }
  }
  if (sink->body->size() + n > sink->limit) {
    sink->tooLarge = true;
    return 0;  // ends the transfer
  }
  sink->body->append(data, n);
  return n;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The system store stays trusted (libcurl's default bundle); SSL_CERT_FILE and SSL_CERT_DIR add
// to it instead of replacing it.
CURLcode addEnvironmentTrust(CURL*, void* sslctx, void*) {
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  if (file != nullptr && *file == '\0') file = nullptr;
  if (dir != nullptr && *dir == '\0') dir = nullptr;
  if (file != nullptr || dir != nullptr) {
    // A missing or unreadable file simply adds nothing; verification then fails as usual.
    SSL_CTX_load_verify_locations(static_cast<SSL_CTX*>(sslctx), file, dir);
  }
  return CURLE_OK;
}

bool isTransient(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

int abandonTransfer(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return (*static_cast<const std::function<bool()>*>(data))() ? 1 : 0;
}

// One handle per thread: curl_easy_reset keeps its connection and TLS session caches.
std::unique_ptr<CURL, EasyDeleter>& threadSlot() {
  thread_local std::unique_ptr<CURL, EasyDeleter> handle;
  return handle;
}

CURL* threadHandle() {
  auto& handle = threadSlot();
  if (!handle) handle.reset(curl_easy_init());
  return handle.get();
}

}  // namespace

void GlobalInit() {
  std::call_once(g_initOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void CloseThreadConnections() { threadSlot().reset(); }

void PrepareGlobalInit() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_THREADSAFE) == 0) GlobalInit();
}

FormPart FormPart::Field(std::string name, std::string value) {
  FormPart p;
  p.name = std::move(name);
  p.value = std::move(value);
  return p;
}

FormPart FormPart::File(std::string name, std::string filePath, std::string fileName,
                        std::string contentType) {
  FormPart p;
  p.name = std::move(name);
  p.filePath = std::move(filePath);
  p.fileName = std::move(fileName);
  p.contentType = std::move(contentType);
  return p;
}

Transport::Transport(std::vector<Header> headers, Limits limits)
    : headers_(std::move(headers)), limits_(limits) {}

Response Transport::Do(const Request& request) const {
  GlobalInit();
  Response out;
  CURL* h = threadHandle();
  if (h == nullptr) {
    out.error = "cannot create an HTTP handle";
    return out;
  }
  curl_easy_reset(h);

  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  // The transport's headers, then the request's own.
  for (const auto* list : {&headers_, &request.headers}) {
    for (const Header& header : *list) {
      // The value is never shown: it may be the token.
      if (header.value.find_first_of("\r\n") != std::string::npos) {
        out.error = fmt::format("the {} header value contains a line break", header.name);
        return out;
      }
      addHeader(header.name + ": " + header.value);
    }
  }
  addHeader("Expect:");  // send bodies at once rather than waiting for "100 Continue"

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  BodySink sink{h, &out.body};
  sink.limit = limits_.replyBytes;
  std::unique_ptr<std::FILE, FileCloser> file;
  if (!request.saveTo.empty()) {
    // Truncated on every attempt, so a retried download starts afresh.
    file.reset(std::fopen(request.saveTo.c_str(), "wbe"));
    if (!file) {
      out.error = fmt::format("open {}: {}", request.saveTo, util::ErrnoText(errno));
      return out;
    }
    sink.file = file.get();
    sink.limit = kDownloadErrorBodyLimit;
  }
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // Only HTTPS, redirects included, so the token never travels in clear text. libcurl keeps the
  // authorization header away from a redirect to another host; the other headers follow always.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, addEnvironmentTrust);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, limits_.connectTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits_.lowSpeedBytes);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, limits_.lowSpeedSeconds);
  if (request.abandon) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, abandonTransfer);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &request.abandon);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  if (request.timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  }

  std::unique_ptr<curl_mime, MimeDeleter> mime;
  if (request.method == "POST") {
    if (!request.form.empty()) {
      mime.reset(curl_mime_init(h));
      for (const FormPart& part : request.form) {
        curl_mimepart* p = curl_mime_addpart(mime.get());
        curl_mime_name(p, part.name.c_str());
        if (part.filePath.empty()) {
          curl_mime_data(p, part.value.data(), part.value.size());
          continue;
        }
        if (CURLcode rc = curl_mime_filedata(p, part.filePath.c_str()); rc != CURLE_OK) {
          out.error = fmt::format("open {}: {}", part.filePath, curl_easy_strerror(rc));
          return out;
        }
        curl_mime_filename(p, part.fileName.c_str());
        curl_mime_type(p, part.contentType.c_str());
      }
      curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    } else {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    }
  }

  const CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  if (file && std::fclose(file.release()) != 0 && rc == CURLE_OK) {
    out.error = fmt::format("write {}: {}", request.saveTo, util::ErrnoText(errno));
  }
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    if (sink.writeErrno != 0) {
      detail = fmt::format("write {}: {}", request.saveTo, util::ErrnoText(sink.writeErrno));
    }
    if (sink.tooLarge) {
      detail = sink.file != nullptr
                   ? "the error reply is too large"
                   : fmt::format("the reply is larger than {} bytes", limits_.replyBytes);
    }
    out.error = fmt::format("{} \"{}\": {}", request.method, request.url, detail);
    out.transientError = isTransient(rc) && sink.writeErrno == 0 && !sink.tooLarge;
    out.aborted = rc == CURLE_ABORTED_BY_CALLBACK;
  }
  // The handle outlives these lists; it must not keep pointers to them.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_MIMEPOST, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
  return out;
}

}  // namespace vyn::net
