// gRPC statuses as errors of the project's error model.
//
// `GRPCStatusError` is the kind of every failed gRPC call on the host side: it keeps the status
// code and message, and reads "rpc error: code = <Name> desc = <message>" with the code's
// conventional name (Canceled, Unknown, DeadlineExceeded, Unimplemented, Unavailable, ...).
// Values are immutable and may be shared between threads.
#pragma once

#include <string>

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

// The error of a failed status; no error for OK.
fault::Error StatusToError(const grpc::Status& status);
// The status a failed call answers with: a `GRPCStatusError` keeps its code and message;
// any other error becomes code Unknown with the error's text. OK for no error.
grpc::Status ErrorToStatus(const fault::Error& err);

}  // namespace plugindb
