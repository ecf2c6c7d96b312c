#include "tools/host/plugin_host.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <any>
#include <filesystem>
#include <fstream>
#include <utility>

#include "dbplugin/plugin.h"

namespace host {
namespace {

fault::Result<std::string> MakeTempDir() {
  // mkdtemp overwrites the six X characters in place, so the template must be a writable string,
  // and that same string is the result.
  std::string tmpl = (std::filesystem::temp_directory_path() / "dbplugin-host.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return fault::Errorf("cannot make a temporary directory under %s",
                         std::filesystem::temp_directory_path().string());
  }
  return tmpl;
}

}  // namespace

fault::Result<std::unique_ptr<PluginHost>> PluginHost::Launch(PluginOptions options) {
  std::unique_ptr<PluginHost> h(new PluginHost());

  plugin::ClientConfig cfg;
  static_cast<plugin::HandshakeConfig&>(cfg) = plugindb::HandshakeConfig();
  cfg.VersionedPlugins.emplace();
  for (auto& [version, set] : plugindb::VersionedPlugins(nullptr)) {
    for (int v : options.versions) {
      if (v == version) (*cfg.VersionedPlugins)[version] = set;
    }
  }
  if (cfg.VersionedPlugins->empty()) {
    return fault::New("no protocol version to offer: the plugin speaks versions 3 and 4");
  }
  std::vector<std::string> args = {options.path};
  args.insert(args.end(), options.path_args.begin(), options.path_args.end());
  std::vector<std::string> env;

  if (options.metadata_mode) {
    env.push_back("TARVO_PLUGIN_METADATA_MODE=true");
  } else {
    auto https = MakeIdentity(Curve::kP256, "localhost");
    if (!https.ok())
      return fault::Wrapf("making the unwrap endpoint's certificate: {{err}}", https.error());
    auto channel = MakeIdentity(Curve::kP521, "localhost");
    if (!channel.ok())
      return fault::Wrapf("making the plugin channel's certificate: {{err}}", channel.error());
    h->channel_ = *channel;
    auto server = UnwrapServer::Start(std::move(https).value(), *channel);
    if (!server.ok()) return server.error();
    h->unwrap_ = std::move(server).value();
    auto token = h->unwrap_->IssueToken();
    if (!token.ok()) return fault::Wrapf("making the wrapping token: {{err}}", token.error());

    auto dir = MakeTempDir();
    if (!dir.ok()) return dir.error();
    h->temp_dir_ = *dir;
    const std::string ca_file = h->temp_dir_ + "/unwrap-ca.pem";
    {
      // The endpoint's certificate (public), which the plugin's API client must trust.
      std::ofstream out(ca_file, std::ios::trunc);
      out << h->unwrap_->TLSCertPEM();
      if (!out) return fault::Errorf("cannot write %s", ca_file);
    }
    env.push_back("TARVO_PLUGIN_METADATA_MODE=false");
    env.push_back(std::string("TARVO_UNWRAP_TOKEN=") + *token);
    if (options.ca_via_env) {
      env.push_back("TARVO_CACERT=" + ca_file);
    } else {
      args.push_back("-ca-cert=" + ca_file);
    }
    plugin::TLSConfig tls;
    tls.cert_chain_pem = channel->cert_pem;
    tls.private_key_pem = channel->key_pem;
    tls.root_ca_pem = channel->cert_pem;
    tls.server_name = channel->common_name;
    cfg.TLSConfig = tls;
  }
  for (auto& a : options.args) args.push_back(a);
  for (auto& e : options.env) env.push_back(e);

  cfg.Cmd = plugin::Command{options.path, args, env};
  cfg.AllowedProtocols = {plugin::kProtocolGRPC};
  cfg.StartTimeout = options.start_timeout;
  cfg.kill_grace = options.kill_grace;
  cfg.Stderr = options.raw_stderr ? options.raw_stderr : std::make_shared<iox::DiscardWriter>();
  if (options.logger) {
    cfg.Logger = options.logger;
  } else {
    logging::LoggerOptions lo;
    lo.Output = std::make_shared<iox::DiscardWriter>();
    cfg.Logger = logging::New(lo);
  }
  h->client_ = std::make_unique<plugin::Client>(std::move(cfg));

  auto protocol = h->client_->GetClient();
  h->RemoveTempDir();  // the plugin has unwrapped (or failed to) by now
  if (!protocol.ok()) return fault::Wrapf("starting the plugin: {{err}}", protocol.error());
  auto dispensed = (*protocol)->Dispense(plugindb::kPluginName);
  if (!dispensed.ok()) return fault::Wrapf("dispensing the database: {{err}}", dispensed.error());
  auto* db = std::any_cast<std::shared_ptr<plugindb::Database>>(&*dispensed);
  if (db == nullptr || !*db) return fault::New("dispensing the database: unexpected object");
  h->db_ = *db;
  return h;
}

pid_t PluginHost::Pid() {
  auto r = client_ ? client_->ReattachConfig() : std::nullopt;
  return r ? r->Pid : -1;
}

std::vector<std::string> PluginHost::UnwrapRequests() const {
  return unwrap_ ? unwrap_->Requests() : std::vector<std::string>{};
}

fault::Error PluginHost::CloseDatabase() {
  if (!closed_ && db_) {
    closed_ = true;
    if (fault::Error err = db_->Close()) close_error_ = err.Text();
  }
  if (close_error_.empty()) return {};
  return fault::New(close_error_);
}

const PluginHost::Ending& PluginHost::Stop() {
  if (ending_) return *ending_;
  Ending e;
  if (client_ && !client_->Exited()) {
    // While the channel is up: the plugin releases its connections before it is asked to go.
    if (fault::Error err = CloseDatabase()) e.close_error = err.Text();
  } else if (closed_) {
    e.close_error = close_error_;
  }
  if (client_) {
    client_->Kill();
    e.wait_status = client_->ExitStatus();
  }
  ending_ = std::move(e);
  return *ending_;
}

// Clearing the path makes a second call do nothing, so Launch and the destructor can both call it.
// The error_code overload keeps a failed removal from throwing out of the destructor.
void PluginHost::RemoveTempDir() {
  if (temp_dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(temp_dir_, ec);
  temp_dir_.clear();
}

PluginHost::~PluginHost() {
  (void)Stop();
  db_.reset();
  client_.reset();  // joins the client's threads
  unwrap_.reset();
  RemoveTempDir();
}

}  // namespace host
