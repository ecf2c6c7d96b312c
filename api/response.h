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
