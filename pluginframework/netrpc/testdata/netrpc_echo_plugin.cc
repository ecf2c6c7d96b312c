/*
 * Implements both ends of a one-method test service: the plugin side answers with its own
 * argument, and the host side wraps the RPC client in a typed object whose call returns that text.
 */
#include "pluginframework/netrpc/testdata/netrpc_echo_plugin.h"

#include <cstdlib>

#include "helper/iox/writer.h"
#include "netrpc.pb.h"

namespace plugintest {

fault::Result<std::string> EchoRPC::Echo(const std::string& text) {
  netrpc::wire::StringValue arg, reply;
  arg.set_value(text);
  if (fault::Error err = client_->Call("Plugin.Echo", arg, &reply)) return err;
  return reply.value();
}

fault::Result<std::any> NetRPCEchoPlugin::Client(plugin::MuxBroker&,
                                                 std::shared_ptr<netrpc::Client> client) {
  // The `any` holds exactly a `std::shared_ptr<EchoRPC>`, so a `std::any_cast` has to name that
  // type.
  return std::any(std::make_shared<EchoRPC>(std::move(client)));
}

fault::Result<std::any> NetRPCEchoPlugin::Server(plugin::MuxBroker&) {
  // A variable that is set but empty still prints: a bare newline to standard output, and "stderr:
  // " with a newline to standard error.
  if (const char* text = std::getenv("NETRPC_TEST_PLUGIN_PRINT")) {
    (void)iox::Stdout()->Write(std::string(text) + "\n");
    (void)iox::Stderr()->Write("stderr: " + std::string(text) + "\n");
  }
  auto receiver = std::make_shared<netrpc::Receiver>();
  receiver->HandleMessage<netrpc::wire::StringValue, netrpc::wire::StringValue>(
      "Echo", [](const callctx::Context&, const netrpc::wire::StringValue& in,
                 netrpc::wire::StringValue* out) {
        out->set_value(in.value());
        return fault::Error();
      });
  return std::any(receiver);
}

}  // namespace plugintest
