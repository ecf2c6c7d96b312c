// net/rpc frames from a peer: the server reads the input as one connection and answers what it
// can parse, until the input ends.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "fuzz/feed_conn.h"
#include "netrpc.pb.h"
#include "netrpc/rpc.h"

namespace {

netrpc::Server& TheServer() {
  static netrpc::Server* server = [] {
    auto* s = new netrpc::Server();
    auto r = std::make_shared<netrpc::Receiver>();
    r->HandleMessage<netrpc::wire::StringValue, netrpc::wire::StringValue>(
        "Echo", [](const callctx::Context&, const netrpc::wire::StringValue& in,
                   netrpc::wire::StringValue* out) {
          out->set_value(in.value());
          return fault::Error();
        });
    (void)s->Register("Svc", r);
    return s;
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto conn =
      std::make_shared<fuzz::FeedConn>(std::string_view(reinterpret_cast<const char*>(data), size));
  TheServer().ServeConn(conn);
  return 0;
}
