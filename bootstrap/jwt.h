// Reading a signed JSON Web Token without verifying it.
//
// The wrapping token is checked by the server that unwraps it; the plugin only needs its
// claims to learn where that server is. `ParseUnverifiedClaims` accepts the JWS compact
// serialization (three base64url parts joined by dots) and the JWS JSON serialization (general
// or flattened); all white space is removed first. The signature is decoded but never checked.
// Pure functions; no error text ever holds the token or any part of it.
#pragma once

#include <string>
#include <string_view>

#include "api/jsonutil/value.h"
#include "helper/fault/error.h"

namespace pluginutil {

// The decoded payload of a signed token whose structure is well-formed.
fault::Result<std::string> ParseSignedPayload(std::string_view token);

// The payload decoded as a JSON object of claims. A structural failure is returned as
// `*parse_error`; a payload that is not a JSON object as `*claims_error`.
struct Claims {
  jsonutil::Value object;  // a JSON object
  fault::Error parse_error;
  fault::Error claims_error;
};
Claims ParseUnverifiedClaims(std::string_view token);

}  // namespace pluginutil
