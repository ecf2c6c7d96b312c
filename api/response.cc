#include "api/response.h"

#include <algorithm>
#include <sstream>

#include "api/compressutil/compress.h"
#include "api/jsonutil/json.h"

namespace api {
namespace {

// The entries as "* a* b", at most kMaxQuotedErrors bytes of them, marked when cut.
std::string QuoteErrors(const std::vector<std::string>& errors) {
  size_t total = 0;
  for (const auto& e : errors) total += 2 + e.size();
  std::string out;
  out.reserve(std::min(total, kMaxQuotedErrors));
  for (const auto& e : errors) {
    out += "* ";
    out += e;
    if (out.size() >= kMaxQuotedErrors) break;
  }
  if (total <= kMaxQuotedErrors) return out;
  size_t cut = kMaxQuotedErrors;
  // Not inside a UTF-8 sequence: back off to the lead byte of the one that would be split.
  auto continuation = [&](size_t i) { return (static_cast<unsigned char>(out[i]) & 0xC0) == 0x80; };
  while (cut > 0 && continuation(cut)) --cut;
  out.resize(cut);
  return out + "... (cut: " + std::to_string(errors.size()) + " errors, " + std::to_string(total) +
         " bytes in all)";
}

}  // namespace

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
    if (!read.ok()) return read.error();
    body = std::move(read.value());
    (void)http_->body->Close();
  }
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
  return fault::New(head + " Errors:\n\n" + QuoteErrors(errors));
}

fault::Error Response::DecodeJSON(jsonutil::Value* out) {
  if (!http_->body) return jsonutil::ErrNilReader;
  auto read = httpclient::ReadAll(*http_->body, kMaxResponseBodySize);
  if (!read.ok()) return read.error();
  std::istringstream in(std::move(read.value()));
  return jsonutil::DecodeJSONFromReader(&in, out);
}

}  // namespace api
