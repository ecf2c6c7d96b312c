// One API request: method, URL, query parameters, headers, token and body.
//
// A `Request` is built by `Client::NewRequest` for one call and belongs to that call; it is not
// thread-safe. It may be sent twice only through the one redirect `RawRequestWithContext`
// follows.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "helper/fault/error.h"
#include "helper/urlutil/url.h"
#include "httpclient/body.h"
#include "httpclient/client.h"
#include "httpclient/header.h"
#include "httpclient/http.h"

namespace api {

inline constexpr char kHeaderToken[] = "X-Tarvo-Token";
inline constexpr char kHeaderWrapTTL[] = "X-Tarvo-Wrap-TTL";
inline constexpr char kHeaderMFA[] = "X-Tarvo-MFA";
inline constexpr char kHeaderPolicyOverride[] = "X-Tarvo-Policy-Override";
inline constexpr char kHeaderNamespace[] = "X-Tarvo-Namespace";

struct Request {
  std::string Method;
  urlutil::URL URL;
  httpclient::Values Params;
  std::shared_ptr<const httpclient::Header> Headers;  // the client's table, shared
  std::string ClientToken;
  std::vector<std::string> MFAHeaderVals;
  std::string WrapTTL;
  nlohmann::json Obj;                    // the value last encoded as the JSON body
  std::optional<std::string> BodyBytes;  // wins over Body
  std::shared_ptr<httpclient::Reader> Body;
  int64_t BodySize = 0;
  bool PolicyOverride = false;

  // Encodes `value` as compact JSON (object members in key order) into BodyBytes and keeps it
  // in Obj. On failure nothing changes.
  fault::Error SetJSONBody(nlohmann::json value);
  // Encodes Obj again when there is a JSON body; otherwise does nothing.
  fault::Error ResetJSONBody();

  // The HTTP request with its headers and a readable body.
  fault::Result<httpclient::RequestPtr> ToHTTP();
  // The retryable request of the client layer (query from Params, body, server headers).
  fault::Result<httpclient::Request> ToHTTPRequest();
};

}  // namespace api
