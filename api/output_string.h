// The error a dry run returns: the request turned into a curl command line.
//
// The command line carries every header, with the token header's value replaced by
// "$(tarvo print token)", so it never holds the token. It is built once, on first use, under a
// lock of its own: the error may be read from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "helper/fault/error.h"
#include "httpclient/client.h"

namespace api {

class OutputStringError : public fault::ErrorValue {
 public:
  explicit OutputStringError(httpclient::Request request) : request_(std::move(request)) {}

  // "output a string, please", or the failure met building the command line.
  std::string Text() const override;
  // The command line ("" when building it failed).
  std::string CurlString() const;

 private:
  void Build() const;

  httpclient::Request request_;
  mutable std::once_flag built_;
  mutable fault::Error parsingError_;
  mutable std::string parsedCurlString_;
};

// The error of the latest dry run in the process, none before the first.
std::shared_ptr<const OutputStringError> LastOutputStringError();
void SetLastOutputStringError(std::shared_ptr<const OutputStringError> err);

}  // namespace api
