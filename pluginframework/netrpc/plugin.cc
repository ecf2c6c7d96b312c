/*
 * Supplies factories that turn connection parameters into a net/rpc server or a connected client.
 * The server factory only builds an object, while the client factory dials, opens the session and
 * starts the output copies before it hands the client out.
 */
#include "pluginframework/netrpc/plugin.h"

#include "pluginframework/netrpc/rpc_client.h"
#include "pluginframework/netrpc/rpc_server.h"

namespace plugin {

const fault::Error ErrNetRPCUnsupported = fault::New("net/rpc plugin protocol not supported");

ProtocolServerFactory NetRPCProtocolServer() {
  return [](const ProtocolServerParams& p) -> std::unique_ptr<ServerProtocol> {
    // TLS, when configured, is terminated on every accepted connection before it is served.
    return std::make_unique<RPCServer>(p.plugins, p.stdout_fd, p.stderr_fd, p.done, p.fire_done,
                                       p.tls);
  };
}

ProtocolClientFactory NetRPCProtocolClient() {
  return [](const ProtocolClientParams& p) -> fault::Result<std::unique_ptr<ClientProtocol>> {
    auto conn = DialRPC(p.addr, p.tls);
    if (!conn.ok()) return conn.error();
    auto c = RPCClient::NewRPCClient(*conn, p.plugins);
    if (!c.ok()) return c.error();
    // A set error means failure. The client is already connected by then, so it is closed, which
    // also asks the plugin to quit.
    if (fault::Error err = (*c)->SyncStreams(p.sync_stdout, p.sync_stderr)) {
      (void)(*c)->Close();
      return err;
    }
    return std::unique_ptr<ClientProtocol>(std::move(*c));
  };
}

}  // namespace plugin
