// oracle-database-plugin: the Oracle database plugin of the Tarvo server.
//
// Started by the server with the API TLS flags and the plugin environment; standard output
// carries only the handshake line, standard error the log. Run by hand, `-version` prints the
// build and the protocol versions, `-probe-client` loads the Oracle client library as serving
// would and says which one it found, and `-h` lists the flags; each exits without serving.
#include <dlfcn.h>
#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "bootstrap/runner.h"
#include "build_info.h"
#include "dbplugin/plugin.h"
#include "helper/memlock/memlock.h"
#include "logging/global.h"
#include "oracle/main/run.h"
#include "pluginframework/plugin.h"
#include "sql/oci8/library.h"

namespace {

constexpr char kAbout[] =
    "oracle-database-plugin: the Oracle database plugin of the Tarvo secrets server.\n"
    "The server starts it (see the README's registration steps); run by hand, it refuses to\n"
    "serve. -version and -probe-client answer and exit.\n\n";

std::string VersionText() {
  std::vector<int> versions;
  for (const auto& [v, set] : plugindb::VersionedPlugins(nullptr)) versions.push_back(v);
  return absl::StrFormat(
      "oracle-database-plugin %s (commit %s)\n"
      "plugin protocol versions: %s (handshake core version %d)\n",
      TDP_VERSION, TDP_COMMIT, absl::StrJoin(versions, ", "), plugin::kCoreProtocolVersion);
}

// Loads the client library as the first connection would; prints the name that loaded, the
// file it is, and the client's own version. 0 when a usable library loaded, else 1.
int ProbeClient() {
  auto lib = oci8::Library::Load();
  if (!lib.ok()) {
    std::fprintf(stderr, "oracle-database-plugin: no usable Oracle client library: %s\n",
                 lib.error().Text().c_str());
    return 1;
  }
  const oci8::Api& api = (*lib)->api();
  std::string file = "(unknown file)";
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(api.EnvNlsCreate), &info) != 0 && info.dli_fname) {
    file = info.dli_fname;
  }
  std::printf("client library: %s (%s)\n", (*lib)->name().c_str(), file.c_str());
  if (api.ClientVersion) {
    oci::sword v[5] = {0, 0, 0, 0, 0};
    api.ClientVersion(&v[0], &v[1], &v[2], &v[3], &v[4]);
    std::printf("OCIClientVersion: %d.%d.%d.%d.%d\n", v[0], v[1], v[2], v[3], v[4]);
  } else {
    std::printf("OCIClientVersion: not available (a client before 18.1)\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Four malloc arenas, not one for each of the many threads that serving starts: each arena
  // keeps the pages it freed, and the calls' allocations are short-lived (per-thread caches take
  // most of them before an arena is locked).
  mallopt(M_ARENA_MAX, 4);
  // Before any secret reaches memory: no core file, no same-user ptrace or /proc/<pid>/mem read
  // shall reach the passwords and the TLS key the plugin holds. A failure (it cannot fail on
  // Linux for an unprivileged process) is reported and start-up goes on.
  if (fault::Error err = memlock::ProtectFromDumps()) {
    logging::PlainLog(err.Text());
  }
  pluginutil::APIClientMeta api_client_meta;
  std::string messages;
  flag::FlagSet flags = api_client_meta.FlagSet([&](std::string_view m) { messages += m; });
  bool version = false, probe_client = false;
  flags.BoolVar(&version, "version", false,
                "print the version, the commit and the protocol versions, then exit");
  flags.BoolVar(&probe_client, "probe-client", false,
                "load the Oracle client library as serving would, print which file it is and "
                "its OCIClientVersion, then exit (1 when none is usable)");
  fault::Error parsed =
      flags.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (parsed == flag::ErrHelp) {
    std::fputs(kAbout, stdout);
    std::fputs(flags.Usage().c_str(), stdout);
    return 0;
  }
  // Any other fault has been described in `messages`; start-up goes on with the values parsed
  // so far, as the server passes only the flags above.
  if (parsed) std::fputs(messages.c_str(), stderr);
  if (version) {
    std::fputs(VersionText().c_str(), stdout);
    return 0;
  }
  if (probe_client) return ProbeClient();

  if (fault::Error err = oracle::Run(api_client_meta.GetTLSConfig())) {
    logging::PlainLog(err.Text());  // dated, on the standard error the process started with
    return 1;
  }
  return 0;
}
