// A small GraphQL client: one operation per HTTP POST of JSON, "data" decoded by the caller.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "net/http.h"
#include "util/result.h"

namespace vyn::net {

struct GraphQLRequest {
  std::string OpName;
  std::string Query;
  // Absent for operations without variables: the body then has no "variables" key.
  std::optional<nlohmann::ordered_json> Variables;
};

// The JSON body: "query", "variables" (when present) and "operationName", in that order.
std::string GraphQLBody(const GraphQLRequest& request);

class GraphQLClient {
 public:
  virtual ~GraphQLClient() = default;
  // Sends the operation and stores the reply's "data" (null when missing) in *data. Fails on a
  // transport error, a status other than 200, a reply that is not JSON, or a non-empty "errors"
  // list; *data still holds what the reply carried in the last case.
  virtual Result<void> MakeRequest(const GraphQLRequest& request, nlohmann::json* data) = 0;
};

// A GraphQL client posting to `endpoint` through `transport`, which stamps its own headers.
class HTTPGraphQLClient final : public GraphQLClient {
 public:
  HTTPGraphQLClient(std::string endpoint, Transport transport);
  Result<void> MakeRequest(const GraphQLRequest& request, nlohmann::json* data) override;

 private:
  std::string endpoint_;
  Transport transport_;
};

// Decodes a reply body into *data and maps the status and the error list to an error.
Result<void> DecodeGraphQLReply(long status, const std::string& body, nlohmann::json* data);

}  // namespace vyn::net
