// TLS over a connected stream socket, for the net/rpc transport (gRPC applies TLS itself).
//
// `TLSServer` and `TLSClient` take ownership of a connected socket, run the handshake (at most
// 10 seconds) and return the encrypted connection; on failure the socket is closed. The server
// presents `cert_chain_pem`/`private_key_pem` and verifies client certificates against
// `client_ca_pem` (requiring one with `require_and_verify_client_cert`); the client verifies
// the server against `root_ca_pem` (the system roots when empty) and, when `server_name` is
// set, that name, and presents its own certificate when it has one. TLS 1.2 at least, or 1.3
// when `min_version` asks for it.
//
// The connection follows `muxer::Conn`: one reader and one writer may run at once (the TLS
// state is locked only while a record is processed, never while waiting), and `Close` from any
// thread wakes both; the socket is closed once neither runs.
#pragma once

#include <memory>

#include "helper/fault/error.h"
#include "muxer/conn.h"
#include "pluginframework/listener.h"
#include "pluginframework/tls_config.h"

namespace plugin {

fault::Result<std::shared_ptr<muxer::Conn>> TLSServer(UniqueFd fd, const TLSConfig& config);
fault::Result<std::shared_ptr<muxer::Conn>> TLSClient(UniqueFd fd, const TLSConfig& config);

}  // namespace plugin
