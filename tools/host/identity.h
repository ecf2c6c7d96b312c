// Key material the host tool makes for one plugin run, with OpenSSL.
//
// `MakeIdentity` creates an elliptic-curve key (P-256 or P-521) and a self-signed X.509
// certificate for it whose subject common name and DNS name are `common_name` (and which also
// names 127.0.0.1), valid for a day. The certificate may sign others (CA:TRUE), so one
// certificate can serve as trust anchor and as end-entity, which is how the plugin channel uses
// it: both ends present it and trust only it.
//
// `MakeWrappingToken` makes a compact JWS (ES256 or ES512 by the key's curve) whose payload
// carries the "addr" claim, signed with the given key: the plugin never verifies it, but a
// realistic token has a real signature.
//
// Pure functions; key material is only ever returned, never logged or put into an error text.
#pragma once

#include <string>

#include "helper/fault/error.h"

namespace host {

enum class Curve { kP256, kP521 };

struct Identity {
  std::string common_name;
  std::string cert_pem;  // the certificate, PEM
  std::string key_pem;   // the private key, SEC 1 PEM ("EC PRIVATE KEY")
  std::string cert_der;  // the certificate, DER
  std::string key_der;   // the private key, SEC 1 DER
  Curve curve = Curve::kP256;
};

fault::Result<Identity> MakeIdentity(Curve curve, const std::string& common_name);

// A compact JWS over {"addr": addr, "iat": now, "exp": now + ttl, "jti": id}.
fault::Result<std::string> MakeWrappingToken(const Identity& signer, const std::string& addr,
                                             const std::string& id, int ttl_seconds);

// Standard base64 with "=" padding, and the URL-safe form without padding.
std::string Base64(std::string_view bytes);
std::string Base64URL(std::string_view bytes);

}  // namespace host
