// gRPC statuses as errors of the project's error model.
//
// `GRPCStatusError` is the kind of every failed gRPC call on the host side: it keeps the status
// code and message, and reads "rpc error: code = <Name> desc = <message>" with the code's
// conventional name (Canceled, Unknown, DeadlineExceeded, Unimplemented, Unavailable, ...).
// Values are immutable and may be shared between threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "grpcpp/support/status.h"
#include "helper/fault/error.h"

namespace plugindb {

class GRPCStatusError : public fault::ErrorValue {
 public:
  GRPCStatusError(grpc::StatusCode code, std::string message)
      : code_(code), message_(std::move(message)) {}
  std::string Text() const override;
  grpc::StatusCode Code() const { return code_; }
  const std::string& Message() const { return message_; }

 private:
  grpc::StatusCode code_;
  std::string message_;
};

// The most bytes a status message may take in a call's trailers, where gRPC carries it
// percent-encoded (every byte outside printable ASCII, and '%', as three): well below the
// plugin's limit on a call's header list (pluginframework's kGRPCMaxMetadataBytes, 8 KiB, on
// both ends), so that a failed call's status always reaches the host. Beyond that limit gRPC
// drops the status and answers the host with its own "metadata size exceeds limit".
inline constexpr size_t kMaxStatusMessageBytes = 4096;

// The size of `message` percent-encoded as a status message.
size_t PercentEncodedSize(std::string_view message);

// `message` as it may travel in a status: unchanged when it fits in kMaxStatusMessageBytes,
// otherwise cut at a character boundary (a whole UTF-8 sequence is never split) and marked
// " [cut from N bytes]" with the size it had.
std::string CapStatusMessage(std::string message);

// The error of a failed status; no error for OK.
fault::Error StatusToError(const grpc::Status& status);
// The status a failed call answers with: a `GRPCStatusError` keeps its code and message;
// any other error becomes code Unknown with the error's text; the message is capped
// (`CapStatusMessage`). OK for no error.
grpc::Status ErrorToStatus(const fault::Error& err);

}  // namespace plugindb
