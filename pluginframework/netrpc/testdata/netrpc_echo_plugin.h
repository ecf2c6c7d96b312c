// The net/rpc test plugin "echo": one method, "Plugin.Echo", which returns its argument (a
// `netrpc.wire.StringValue`). Used by the `netrpc-test-plugin` program and by the host side of
// the framework's tests.
//
// When the environment variable NETRPC_TEST_PLUGIN_PRINT is set in the plugin process, every
// dispense of the plugin writes its value and a newline to the program's standard output and
// "stderr: " with the value and a newline to its standard error, so that a host can watch the
// output relay.
#pragma once

#include <memory>
#include <string>

#include "netrpc/rpc.h"
#include "pluginframework/netrpc/mux_broker.h"
#include "pluginframework/netrpc/plugin.h"

namespace plugintest {

// What the host dispenses.
class EchoRPC {
 public:
  explicit EchoRPC(std::shared_ptr<netrpc::Client> client) : client_(std::move(client)) {}
  fault::Result<std::string> Echo(const std::string& text);

 private:
  std::shared_ptr<netrpc::Client> client_;
};

class NetRPCEchoPlugin : public plugin::NetRPCPlugin {
 public:
  fault::Result<std::any> Client(plugin::MuxBroker& broker,
                                 std::shared_ptr<netrpc::Client> client) override;
  fault::Result<std::any> Server(plugin::MuxBroker& broker) override;
};

}  // namespace plugintest
