/*
 * Runs the host's end of a plugin connection. `DialRPC` yields a byte connection, plain or under
 * TLS, which `NewRPCClient` turns into a multiplexed session whose first three streams carry
 * control calls, standard output and standard error. Dispensing is a control call that returns a
 * stream number, followed by a dial of that number through the broker. At the end the streams and
 * the broker are closed first, so that the background threads can finish and be joined.
 */
#include "pluginframework/netrpc/rpc_client.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "muxer/frame.h"
#include "muxer/mux.h"
#include "netrpc.pb.h"
#include "pluginframework/netrpc/plugin.h"
#include "pluginframework/netrpc/stream.h"
#include "pluginframework/netrpc/tls_conn.h"

namespace plugin {

using netrpc::wire::BoolValue;
using netrpc::wire::Empty;
using netrpc::wire::StringValue;
using netrpc::wire::Uint32Value;

fault::Result<std::unique_ptr<RPCClient>> RPCClient::NewRPCClient(
    const std::shared_ptr<muxer::Conn>& conn, PluginSet plugins) {
  auto session = muxer::Client(conn);
  if (!session.ok()) {
    (void)conn->Close();
    return session.error();
  }
  std::unique_ptr<RPCClient> c(new RPCClient());
  c->session_ = *session;
  c->plugins_ = std::move(plugins);
  std::shared_ptr<muxer::Stream> streams[3];
  // The opening order is part of the protocol: the server takes the first stream it accepts as
  // control, the second as standard output and the third as standard error, so reordering would
  // cross the streams.
  for (auto& s : streams) {
    auto opened = c->session_->OpenStream();
    if (!opened.ok()) {
      (void)c->session_->Close();
      return opened.error();
    }
    s = *opened;
  }
  c->stdout_ = streams[1];
  c->stderr_ = streams[2];
  c->broker_ = std::make_unique<MuxBroker>(c->session_);
  // The thread holds a bare broker pointer, so it has to be joined before `broker_` is destroyed;
  // `Close` and the destructor both do so.
  c->broker_thread_ = std::thread([b = c->broker_.get()] { b->Run(); });
  c->control_ = std::make_unique<netrpc::Client>(streams[0]);
  return c;
}

// Also serves a client whose construction stopped half way, hence the null checks. Unlike `Close`
// it sends no quit call, so the plugin is not asked to exit.
RPCClient::~RPCClient() {
  if (control_) (void)control_->Close();
  if (broker_) (void)broker_->Close();
  JoinThreads();
}

// `joinable` turns false after a join, so a second call, such as the destructor's after `Close`,
// finds nothing left to wait for.
void RPCClient::JoinThreads() {
  locks::MutexLock lock(mu_);
  for (std::thread* t : {&broker_thread_, &stdout_thread_, &stderr_thread_}) {
    if (t->joinable()) t->join();
  }
}

fault::Error RPCClient::SyncStreams(std::shared_ptr<iox::Writer> out,
                                    std::shared_ptr<iox::Writer> err) {
  if (!out) out = std::make_shared<iox::DiscardWriter>();
  if (!err) err = std::make_shared<iox::DiscardWriter>();
  auto start = [](const char* label, std::shared_ptr<muxer::Stream> src,
                  std::shared_ptr<iox::Writer> sink) {
    return std::thread([label, src, sink] {
      CopyStream(
          label, [&src](std::span<char> b) { return src->Read(b); },
          [&sink](std::string_view b) { return sink->Write(b); });
    });
  };
  locks::MutexLock lock(mu_);
  if (stdout_thread_.joinable()) return fault::New("output streams are already synced");
  stdout_thread_ = start("stdout", stdout_, std::move(out));
  stderr_thread_ = start("stderr", stderr_, std::move(err));
  return {};
}

fault::Result<std::any> RPCClient::Dispense(const std::string& name) {
  auto it = plugins_.find(name);
  if (it == plugins_.end() || !it->second) {
    return fault::Errorf("unknown plugin type: %s", name);
  }
  StringValue arg;
  arg.set_value(name);
  Uint32Value id;
  // The plugin picks the stream number and has started the thread that accepts on it before it
  // replies; for a reply of 7 the host dials 7.
  if (fault::Error err = control_->Call("Dispenser.Dispense", arg, &id)) return err;
  auto stream = broker_->Dial(id.value());
  if (!stream.ok()) return stream.error();
  auto client = std::make_shared<netrpc::Client>(*stream);
  NetRPCPlugin* side = NetRPCSide(*it->second);
  if (side == nullptr) return ErrNetRPCUnsupported;
  return side->Client(*broker_, std::move(client));
}

fault::Error RPCClient::Ping() {
  BoolValue arg;
  arg.set_value(true);
  Empty reply;
  return control_->Call("Control.Ping", arg, &reply);
}

fault::Error RPCClient::Close() {
  BoolValue arg;
  arg.set_value(true);
  Empty reply;
  // The quit call has to go out before the control stream closes. Its error is returned only when
  // all the closes succeed, and a failed quit does not stop the closing.
  fault::Error quit_err = control_->Call("Control.Quit", arg, &reply);
  fault::Error first = control_->Close();
  for (const auto& s : {stdout_, stderr_}) {
    fault::Error e = s->Close();
    if (!first) first = e;
  }
  fault::Error e = broker_->Close();
  if (!first) first = e;
  JoinThreads();
  return first ? first : quit_err;
}

fault::Result<std::shared_ptr<muxer::Conn>> DialRPC(const NetAddr& addr,
                                                    const std::optional<TLSConfig>& tls) {
  UniqueFd fd;
  if (addr.network == "unix") {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // A path as long as the array is refused too, because the zeroed structure must keep a
    // terminating NUL; with a 108-byte `sun_path` the longest accepted path is 107 bytes.
    if (addr.address.size() >= sizeof sa.sun_path) {
      return fault::Errorf("cannot connect to unix socket %s: the path is too long", addr.address);
    }
    std::memcpy(sa.sun_path, addr.address.data(), addr.address.size());
    fd.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      return fault::Errorf("cannot connect to unix socket %s: %s", addr.address,
                           std::strerror(errno));
    }
  } else if (addr.network == "tcp") {
    // The last colon splits host from port, since an IPv6 host has colons itself: `[::1]:8080`
    // splits at index 5 into `[::1]` and `8080`, and the brackets are then stripped to give `::1`,
    // the form `getaddrinfo` takes.
    size_t colon = addr.address.rfind(':');
    if (colon == std::string::npos) {
      return fault::Errorf("cannot connect to %s: the address has no port", addr.address);
    }
    std::string host = addr.address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), addr.address.substr(colon + 1).c_str(), &hints, &res);
    if (rc != 0) return fault::Errorf("cannot connect to %s: %s", addr.address, gai_strerror(rc));
    int last_errno = 0;
    for (addrinfo* ai = res; ai != nullptr && !fd.valid(); ai = ai->ai_next) {
      UniqueFd s(::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (s.valid() && ::connect(s.get(), ai->ai_addr, ai->ai_addrlen) == 0) {
        fd = std::move(s);
      } else {
        last_errno = errno;
      }
    }
    ::freeaddrinfo(res);
    if (!fd.valid()) {
      return fault::Errorf("cannot connect to %s: %s", addr.address, std::strerror(last_errno));
    }
    int one = 1;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  } else {
    return fault::Errorf("dial: unknown network %s", addr.network);
  }
  if (tls) return TLSClient(std::move(fd), *tls);
  return std::shared_ptr<muxer::Conn>(std::make_shared<muxer::FdConn>(fd.Release()));
}

}  // namespace plugin
