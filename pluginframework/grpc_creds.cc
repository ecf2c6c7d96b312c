/*
 * Turns the optional TLS configuration into gRPC server credentials or into a connected client
 * channel. Without a configuration both sides use plaintext; with one, both first pass it through
 * CheckVersion, so a TLS 1.3 minimum is refused on either side. DialGRPC also drives the
 * connection attempt itself and returns a channel only once it has been seen ready.
 */
#include "pluginframework/grpc_creds.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <chrono>

namespace plugin {

namespace {

fault::Error CheckVersion(const TLSConfig& tls) {
  if (tls.min_version == TLSVersion::kTLS13) {
    return fault::New("tls: a minimum version of TLS 1.3 is not supported by this transport");
  }
  return {};
}

}  // namespace

fault::Result<std::shared_ptr<grpc::ServerCredentials>> ServerCredentialsFor(
    const std::optional<TLSConfig>& tls) {
  if (!tls) return grpc::InsecureServerCredentials();
  if (fault::Error err = CheckVersion(*tls)) return err;
  if (tls->cert_chain_pem.empty() || tls->private_key_pem.empty()) {
    return fault::New("tls: neither Certificates nor GetCertificate set in Config");
  }
  // Three cases: required means a client without a valid certificate is rejected; a CA alone means
  // a certificate is optional but verified when presented; neither means none is asked for.
  grpc_ssl_client_certificate_request_type request = GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE;
  if (tls->require_and_verify_client_cert) {
    request = GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
  } else if (!tls->client_ca_pem.empty()) {
    request = GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_AND_VERIFY;
  }
  grpc::SslServerCredentialsOptions opts(request);
  opts.pem_root_certs = tls->client_ca_pem;
  // The pair takes the private key first and the certificate chain second.
  opts.pem_key_cert_pairs.push_back({tls->private_key_pem, tls->cert_chain_pem});
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::SslServerCredentials(opts);
  if (!creds) return fault::New("tls: cannot build server credentials");
  return creds;
}

fault::Result<std::shared_ptr<grpc::Channel>> DialGRPC(const NetAddr& addr,
                                                       const std::optional<TLSConfig>& tls) {
  std::string target;
  if (addr.network == "unix") {
    target = "unix:" + addr.address;
  } else if (addr.network == "tcp") {
    target = "dns:///" + addr.address;
  } else {
    return fault::Errorf("Unknown address type: %s", addr.network);
  }
  grpc::ChannelArguments args;
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (tls) {
    if (fault::Error err = CheckVersion(*tls)) return err;
    grpc::SslCredentialsOptions opts;
    opts.pem_root_certs = tls->root_ca_pem;
    opts.pem_private_key = tls->private_key_pem;
    opts.pem_cert_chain = tls->cert_chain_pem;
    creds = grpc::SslCredentials(opts);
    // The target is a socket path or host:port, which need not match the certificate, so the
    // configured name is checked in its place.
    if (!tls->server_name.empty()) args.SetSslTargetNameOverride(tls->server_name);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  // One connection attempt at a time, retried quickly only by the loop below.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(target, creds, args);
  if (!channel) return fault::Errorf("dial %s: cannot create channel", addr.address);
  // One absolute deadline is shared by all turns of the loop, so several state changes together
  // still get 10 seconds, not 10 each.
  auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(10);
  // Channels connect lazily; passing true asks an idle one to start connecting. The usual path is
  // idle, connecting, ready.
  grpc_connectivity_state state = channel->GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      return fault::Errorf("dial %s %s: connection failed", addr.network, addr.address);
    }
    // Returns false only when the deadline passes with the state still equal to `state`, which is
    // why the state is read again after each change.
    if (!channel->WaitForStateChange(state, deadline)) {
      return fault::Errorf("dial %s %s: timed out", addr.network, addr.address);
    }
    state = channel->GetState(true);
  }
  return channel;
}

}  // namespace plugin
