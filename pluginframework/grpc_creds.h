// gRPC credentials and connections from the plugin channel's TLS configuration.
//
// Server side: the configured chain and key; client certificates are verified against
// `client_ca_pem` and, with `require_and_verify_client_cert`, required. Client side: the
// configured chain and key (when given) are presented and the server is verified against
// `root_ca_pem` (the system roots when empty) under `server_name`. gRPC negotiates TLS 1.2 or
// 1.3; a configuration that demands at least 1.3 is refused with an error rather than silently
// weakened.
#pragma once

#include <memory>
#include <optional>

#include "helper/fault/error.h"
#include "pluginframework/listener.h"
#include "pluginframework/tls_config.h"

namespace grpc {
class Channel;
class ChannelCredentials;
class ServerCredentials;
}  // namespace grpc

namespace plugin {

// Insecure credentials when `tls` is absent.
fault::Result<std::shared_ptr<grpc::ServerCredentials>> ServerCredentialsFor(
    const std::optional<TLSConfig>& tls);

// Opens a client connection to `addr` ("unix" path or "tcp" host:port) and blocks until it is
// up; fails at once when the connection or the TLS handshake fails, and after 10 seconds at the
// latest. TLS when `tls` is given, else plaintext.
fault::Result<std::shared_ptr<grpc::Channel>> DialGRPC(const NetAddr& addr,
                                                       const std::optional<TLSConfig>& tls);

}  // namespace plugin
