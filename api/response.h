// A response of the server, with the decoding of its error bodies.
//
// Not thread-safe: one thread uses a response at a time. The body is closed by whoever holds the
// response last (or explicitly with `Close`).
#pragma once

#include <memory>

#include "api/jsonutil/value.h"
#include "helper/fault/error.h"
#include "httpclient/http.h"

namespace api {

// The largest response body the client reads; a longer one fails with
// `httpclient::ErrBodyTooLarge`. The server's answers are kilobytes; whoever answers at the
// token's address must not be able to make the plugin hold more.
inline constexpr size_t kMaxResponseBodySize = 32u << 20;

// How much of a body an error text quotes; longer bodies are cut there and marked "...".
inline constexpr size_t kMaxQuotedBody = 1024;
// How much of the server's "errors" list an error text quotes, all entries together (each with
// its "* "): the list is what the peer sent, and error texts are logged, retried and wrapped. The
// same bound as a raw body's, and room for several of the server's usual one-line errors; a
// longer list is cut there (never inside a UTF-8 sequence) and marked with "... (cut: N errors,
// B bytes in all)".
inline constexpr size_t kMaxQuotedErrors = 1024;

class Response {
 public:
  explicit Response(httpclient::ResponsePtr http) : http_(std::move(http)) {}
  ~Response();

  int StatusCode() const { return http_->status_code; }
  const httpclient::HTTPResponse& http() const { return *http_; }
  httpclient::HTTPResponse& http() { return *http_; }

  // None for a status from 200 to 399 and for 429. Otherwise the whole body is read (and
  // replaced by a reader over the same bytes, so it can be read again from the start) and the
  // error's text is "Error making API request." with the method, the URL, the code and either
  // the server's "errors" list or the raw body.
  fault::Error Error();
  // Decodes the body (numbers kept as text).
  fault::Error DecodeJSON(jsonutil::Value* out);
  // Closes the body.
  void Close();

 private:
  httpclient::ResponsePtr http_;
};

}  // namespace api
