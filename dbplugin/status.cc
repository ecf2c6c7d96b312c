/*
 * Converts between gRPC statuses and the project's errors in both directions. Messages on their
 * way out through ErrorToStatus pass CapStatusMessage, which measures them in percent-encoded
 * bytes rather than raw length; StatusToError keeps a message as received.
 */
#include "dbplugin/status.h"

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "helper/strutil/strutil.h"
#include "pluginframework/grpc_client.h"

namespace plugindb {
namespace {

size_t EncodedByteSize(unsigned char b) { return b >= 0x20 && b <= 0x7e && b != '%' ? 1 : 3; }

}  // namespace

size_t PercentEncodedSize(std::string_view message) {
  size_t n = 0;
  for (char c : message) n += EncodedByteSize(static_cast<unsigned char>(c));
  return n;
}

std::string CapStatusMessage(std::string message) {
  if (PercentEncodedSize(message) <= kMaxStatusMessageBytes) return message;
  const std::string mark = absl::StrCat(" [cut from ", message.size(), " bytes]");
  // The mark is plain ASCII, one byte per character: for a message of 10000 bytes it takes 23,
  // leaving 4073.
  const size_t budget = kMaxStatusMessageBytes - PercentEncodedSize(mark);
  // Whole characters while they fit; a byte that starts no valid sequence counts alone.
  std::string_view rest(message);
  size_t kept = 0, used = 0;
  while (!rest.empty()) {
    char32_t cp;
    // At least 1, so that the loop always advances.
    const size_t len = std::max<size_t>(strutil::DecodeRune(rest, cp), 1);
    size_t cost = 0;
    for (size_t i = 0; i < len; ++i) cost += EncodedByteSize(static_cast<unsigned char>(rest[i]));
    if (used + cost > budget) break;
    used += cost;
    kept += len;
    rest.remove_prefix(len);
  }
  message.resize(kept);
  message += mark;
  return message;
}

std::string GRPCStatusError::Text() const {
  return plugin::GRPCStatusText(static_cast<int>(code_), message_);
}

fault::Error StatusToError(const grpc::Status& status) {
  if (status.ok()) return {};
  return fault::Make<GRPCStatusError>(status.error_code(), status.error_message());
}

grpc::Status ErrorToStatus(const fault::Error& err) {
  if (!err) return grpc::Status::OK;
  // Takes the bare message, not Text(), so the "rpc error:" prefix is not carried inside the new
  // status's message.
  if (const auto* s = fault::As<GRPCStatusError>(err)) {
    return grpc::Status(s->Code(), CapStatusMessage(s->Message()));
  }
  return grpc::Status(grpc::StatusCode::UNKNOWN, CapStatusMessage(err.Text()));
}

}  // namespace plugindb
