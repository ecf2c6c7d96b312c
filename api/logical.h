// The logical interface of the client: reading paths and unwrapping wrapped responses.
//
// `Unwrap` may change the client's token (see its comment), so it must not run at the same time
// as other calls on the same client that depend on the token.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api/secret.h"
#include "helper/fault/error.h"
#include "httpclient/header.h"

namespace api {

class Client;

class Logical {
 public:
  explicit Logical(std::shared_ptr<Client> c) : c_(std::move(c)) {}

  fault::Result<std::optional<Secret>> Read(const std::string& path);
  fault::Result<std::optional<Secret>> ReadWithData(const std::string& path,
                                                    const httpclient::Values* data);
  // Exchanges a wrapping token for the wrapped secret. When the client has no token and
  // `wrappingToken` is not empty, the wrapping token becomes the client's token for good;
  // during the fallback read of "pellory/response" the client's token is the wrapping token and
  // is restored on every way out.
  fault::Result<std::optional<Secret>> Unwrap(const std::string& wrapping_token);

 private:
  std::shared_ptr<Client> c_;
};

}  // namespace api
