// The records a server response decodes into.
//
// Member names match field names exactly, else without regard to ASCII case; unknown members
// are ignored; values in `Data` keep numbers as their decimal text. Plain values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/jsonutil/value.h"
#include "helper/fault/error.h"
#include "helper/timeutil/time.h"
#include "httpclient/body.h"

namespace api {

struct SecretAuth {
  std::string ClientToken;
  std::string Accessor;
  std::vector<std::string> Policies;
  std::vector<std::string> TokenPolicies;
  std::vector<std::string> IdentityPolicies;
  std::map<std::string, std::string> Metadata;
  bool Orphan = false;
  int LeaseDuration = 0;
  bool Renewable = false;
};

struct SecretWrapInfo {
  std::string Token;
  std::string Accessor;
  int TTL = 0;
  timeutil::Time CreationTime;
  std::string CreationPath;
  std::string WrappedAccessor;
};

struct Secret {
  std::string RequestID;
  std::string LeaseID;
  int LeaseDuration = 0;
  bool Renewable = false;
  std::optional<jsonutil::Object> Data;
  std::vector<std::string> Warnings;
  std::optional<SecretAuth> Auth;
  std::optional<SecretWrapInfo> WrapInfo;
};

// Decodes a secret from a decoded JSON value (a JSON null gives an empty secret).
fault::Result<Secret> SecretFromJSON(const jsonutil::Value& v);

// Reads the whole stream and decodes it. Nothing read: no secret and no error. A stream of only
// white space fails with `jsonutil::ErrEndOfInput`.
fault::Result<std::optional<Secret>> ParseSecret(httpclient::Reader& r);

}  // namespace api
