/*
 * Converts errors to gRPC statuses and back, so a status code relayed through both directions is
 * kept.
 */
#include "dbplugin/status.h"

#include "pluginframework/grpc_client.h"

namespace plugindb {

std::string GRPCStatusError::Text() const {
  return plugin::GRPCStatusText(static_cast<int>(code_), message_);
}

fault::Error StatusToError(const grpc::Status& status) {
  if (status.ok()) return {};
  return fault::Make<GRPCStatusError>(status.error_code(), status.error_message());
}

grpc::Status ErrorToStatus(const fault::Error& err) {
  if (!err) return grpc::Status::OK;
  // Looked for before the UNKNOWN fallback: NOT_FOUND goes out as NOT_FOUND, with its bare
  // message, not Text().
  if (const auto* s = fault::As<GRPCStatusError>(err)) {
    return grpc::Status(s->Code(), s->Message());
  }
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Text());
}

}  // namespace plugindb
