/*
 * Turns a GraphQLRequest into a JSON POST body, sends it through a Transport to one endpoint, and
 * turns the outcome into either the reply's "data" or an error message. MakeRequest builds the
 * body with GraphQLBody and calls Transport::Do. It reports transport failures itself and leaves
 * every received reply to DecodeGraphQLReply. That function checks the status, parses the body,
 * stores "data", and only then reports GraphQL errors as one line each, so data and an error can
 * come back together.
 */
#include "net/graphql.h"

#include <fmt/format.h>

namespace vyn::net {
namespace {

// A code not listed gives "", so statusLine prints the bare number: 418 gives "418", while 404
// gives "404 Not Found".
std::string_view reasonPhrase(long status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

std::string statusLine(long status) {
  std::string_view reason = reasonPhrase(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// One line per error: where it happened (file or "input", and the line), its path, its message.
std::string errorListText(const nlohmann::json& errors) {
  std::string out;
  for (const auto& e : errors) {
    if (!out.empty()) out += '\n';
    if (!e.is_object()) {
      out += "input: " + e.dump();
      continue;
    }
    std::string file = "input";
    if (auto ext = e.find("extensions"); ext != e.end() && ext->is_object()) {
      if (auto f = ext->find("file"); f != ext->end() && f->is_string())
        file = f->get<std::string>();
    }
    out += file;
    // Only the first location's line is shown; the column and any further locations are dropped.
    if (auto loc = e.find("locations"); loc != e.end() && loc->is_array() && !loc->empty()) {
      const auto& first = loc->front();
      if (first.is_object()) {
        if (auto line = first.find("line"); line != first.end() && line->is_number_integer()) {
          out += fmt::format(":{}", line->get<std::int64_t>());
        }
      }
    }
    out += ": ";
    if (auto path = e.find("path"); path != e.end() && path->is_array() && !path->empty()) {
      std::string joined;
      for (const auto& step : *path) {
        if (!joined.empty()) joined += '.';
        // Non-string steps such as list indexes are dumped as JSON, so ["metrics",0,"name"] gives
        // "metrics.0.name".
        joined += step.is_string() ? step.get<std::string>() : step.dump();
      }
      out += joined + " ";
    }
    if (auto m = e.find("message"); m != e.end() && m->is_string()) out += m->get<std::string>();
  }
  return out;
}

}  // namespace

std::string GraphQLBody(const GraphQLRequest& request) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["query"] = request.Query;
  if (request.Variables) body["variables"] = *request.Variables;
  body["operationName"] = request.OpName;
  // Compact output; invalid UTF-8 in the query or the variables is replaced rather than thrown as
  // an exception.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<void> DecodeGraphQLReply(long status, const std::string& body, nlohmann::json* data) {
  *data = nullptr;
  // The raw body goes into the message, and *data stays null.
  if (status != 200) return Errf("returned error {}: {}", statusLine(status), body);
  // With exceptions off, bad JSON yields a discarded value instead of throwing.
  nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
  if (reply.is_discarded()) return Err("the semantic layer's reply is not valid JSON");
  if (!reply.is_object()) return Err("the semantic layer's reply is not a JSON object");
  // "data" is stored before the errors are checked, so partial data survives a reply that also
  // lists errors.
  if (auto d = reply.find("data"); d != reply.end()) *data = std::move(*d);
  // An "errors" key that is empty or not an array is ignored, and the call succeeds.
  if (auto errors = reply.find("errors");
      errors != reply.end() && errors->is_array() && !errors->empty()) {
    return Err(errorListText(*errors));
  }
  return {};
}

HTTPGraphQLClient::HTTPGraphQLClient(std::string endpoint, Transport transport)
    : endpoint_(std::move(endpoint)), transport_(std::move(transport)) {}

Result<void> HTTPGraphQLClient::MakeRequest(const GraphQLRequest& request, nlohmann::json* data) {
  Request http;
  http.method = "POST";
  http.url = endpoint_;
  http.headers.push_back({"Content-Type", "application/json"});
  http.body = GraphQLBody(request);
  Response reply = transport_.Do(http);
  if (reply.error) {
    *data = nullptr;
    // A reply status other than 0 and 200 is reported alongside the transport error; status 0
    // means no reply code was received, so only the transport's text is returned.
    if (reply.status != 0 && reply.status != 200) {
      return Errf("returned error {}: <unreadable: {}>", statusLine(reply.status), *reply.error);
    }
    return Err(*reply.error);
  }
  return DecodeGraphQLReply(reply.status, reply.body, data);
}

}  // namespace vyn::net
