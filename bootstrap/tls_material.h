// Turning the unwrapped secret's "ServerCert" and "ServerKey" into the plugin channel's TLS
// configuration.
//
// "ServerCert" is one X.509 certificate in DER form and "ServerKey" its elliptic-curve private
// key in SEC 1 DER form, both standard base64. The configuration trusts only that certificate
// (as root and as client authority), requires and verifies the peer's client certificate,
// accepts TLS 1.2 and later, and names the certificate's subject common name as server name.
// Pure function; no error text ever holds key material.
#pragma once

#include "api/jsonutil/value.h"
#include "helper/fault/error.h"
#include "pluginframework/tls_config.h"

namespace pluginutil {

// "error unmarshalling certificate"
extern const fault::Error ErrUnmarshallingCertificate;

// `data` is the secret's data map (none when the secret has none).
fault::Result<plugin::TLSConfig> TLSConfigFromSecretData(const jsonutil::Object* data);

}  // namespace pluginutil
