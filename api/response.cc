/*
 * Judges an HTTP response by its status, builds one error text for a failed call and decodes JSON
 * bodies. Error and DecodeJSON read the same body stream under the same size limit. Error leaves a
 * successful body untouched and replaces a failed one with a rereadable copy, so it can run before
 * DecodeJSON, which uses the body up.
 */
#include "api/response.h"

#include <sstream>

#include "api/compressutil/compress.h"
#include "api/jsonutil/json.h"

namespace api {

Response::~Response() = default;

void Response::Close() {
  if (http_ && http_->body) (void)http_->body->Close();
}

fault::Error Response::Error() {
  const int code = http_->status_code;
  if ((code >= 200 && code < 400) || code == 429) return {};

  std::string body;
  if (http_->body) {
    auto read = httpclient::ReadAll(*http_->body, kMaxResponseBodySize);
    // Returned bare, and the body is left partly read, not replaced.
    if (!read.ok()) return read.error();
    body = std::move(read.value());
    (void)http_->body->Close();
  }
  // Also set when there was no body, so that later readers find an empty one.
  http_->body = std::make_shared<httpclient::BytesReader>(body);

  const std::string method = http_->request ? http_->request->method : std::string();
  const std::string url =
      http_->request ? httpclient::RedactURL(http_->request->url) : std::string();
  std::string head = "Error making API request.\n\nURL: " + method + " " + url +
                     "\nCode: " + std::to_string(code) + ".";

  // The server's error document: {"errors": [text, ...]}.
  jsonutil::Value doc;
  const fault::Error decode_error = jsonutil::DecodeJSON(body, &doc);
  // A compressed body that would grow past the limit is no error document, and quoting its
  // bytes would tell nothing: say what happened instead.
  if (fault::Is(decode_error, compressutil::ErrTooLarge)) {
    return fault::New(head + " The body could not be read: " + decode_error.Text());
  }
  bool decoded = !decode_error;
  std::vector<std::string> errors;
  // A JSON null, or an object without "errors", counts as decoded and gives an empty list.
  if (decoded && !doc.is_null()) {
    if (!doc.AsObject()) {
      decoded = false;
    } else if (const jsonutil::Value* list = doc.Field("errors"); list && !list->is_null()) {
      if (!list->AsArray()) {
        decoded = false;
      } else {
        for (const jsonutil::Value& e : *list->AsArray()) {
          if (e.is_null()) {
            errors.emplace_back();
          } else if (e.AsString()) {
            errors.push_back(*e.AsString());
          } else {
            // One element of another type discards the list, and the raw body is quoted instead.
            decoded = false;
            break;
          }
        }
      }
    }
  }
  if (!decoded) {
    // Only a prefix: the body is whatever the peer sent, and error texts end up in logs.
    std::string quoted =
        body.size() > kMaxQuotedBody ? body.substr(0, kMaxQuotedBody) + "..." : body;
    return fault::New(head + " Raw Message:\n\n" + quoted);
  }
  std::string text = head + " Errors:\n\n";
  // No separator: "first" and "second" give "* first* second".
  for (const auto& e : errors) text += "* " + e;
  return fault::New(std::move(text));
}

fault::Error Response::DecodeJSON(jsonutil::Value* out) {
  if (!http_->body) return jsonutil::ErrNilReader;
  auto read = httpclient::ReadAll(*http_->body, kMaxResponseBodySize);
  if (!read.ok()) return read.error();
  std::istringstream in(std::move(read.value()));
  return jsonutil::DecodeJSONFromReader(&in, out);
}

}  // namespace api
