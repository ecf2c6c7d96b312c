// The plugin server: turns a `ServeConfig` into a served plugin process.
//
// `Serve` checks the handshake cookie (a missing or different cookie, or a configuration
// without one, ends the process with a fixed text on standard error and status 1), negotiates
// the protocol version with the host, opens the framework's Unix socket, obtains the TLS
// configuration, starts the protocol server, prints the one handshake line on standard output
// ("1|<version>|unix|<path>|grpc|<base64 extra>" for gRPC, "1|<version>|unix|<path>|netrpc"
// for net/rpc) and serves until the server's done signal fires (for gRPC: until the host kills
// the process; for net/rpc: when the host quits the plugin; for both: on SIGTERM). Start-up
// failures after the socket was opened are logged ("plugin init error", "plugin tls init",
// "protocol init") and returned (the same text with the error after ": "), so that the program
// can end with a non-zero exit status; serving that ends returns no error. The socket file is
// removed on every way out.
//
// While serving: SIGINT is logged ("plugin received interrupt signal, ignoring") and ignored;
// SIGTERM is logged ("plugin received terminate signal, stopping") and ends serving as the done
// signal does;
// the program's standard writers (`iox::Stdout()`/`Stderr()`) point at pipes (over gRPC
// drained and dropped; over net/rpc copied to the host's output streams), while descriptors 1
// and 2, the logger and the plain line logger keep the inherited outputs. Every thread `Serve`
// starts is joined before it returns, and on every way out the standard writers are restored,
// the interrupt pipe is closed (SIGINT, once ignored, stays so; SIGTERM gets its default action
// back) and gRPC's log lines are dropped.
//
// The protocol server comes from the configuration's table (`ServeConfig::Servers`): a plugin set
// whose plugins have a gRPC side is served over gRPC when the table offers it, any other over
// net/rpc (through TLS when the provider gives a configuration). A negotiated protocol that the
// table does not offer fails start-up ("protocol init: unknown server protocol: netrpc").
#pragma once

#include <string>
#include <vector>

#include "pluginframework/plugin.h"

namespace plugin {

fault::Error Serve(const ServeConfig& config);

struct NegotiatedProtocol {
  int version = 0;
  Protocol protocol;
  PluginSet plugins;
};

// Picks the highest version of the configuration's sets (`VersionedPlugins`, with `Plugins` as
// version `ProtocolVersion`) that the host accepts ("PLUGIN_PROTOCOL_VERSIONS"), else the lowest,
// and the protocol to serve it over; the configuration is left as it was. Unparsable pieces of
// the host's list are reported on standard error and skipped.
NegotiatedProtocol ProtocolVersion(const ServeConfig& config);

}  // namespace plugin
