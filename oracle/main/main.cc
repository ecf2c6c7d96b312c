// oracle-database-plugin: the Oracle database plugin of the Tarvo server.
//
// Started by the server with the API TLS flags and the plugin environment; standard output
// carries only the handshake line, standard error the log.
#include <string>
#include <vector>

#include "bootstrap/runner.h"
#include "helper/mlock/mlock.h"
#include "logging/global.h"
#include "oracle/main/run.h"

int main(int argc, char** argv) {
  // Before any secret reaches memory: no core file, no same-user ptrace or /proc/<pid>/mem read
  // shall reach the passwords and the TLS key the plugin holds. A failure (it cannot fail on
  // Linux for an unprivileged process) is reported and start-up goes on.
  if (fault::Error err = memlock::ProtectFromDumps()) {
    logging::PlainLog(err.Text());
  }
  pluginutil::APIClientMeta apiClientMeta;
  flag::FlagSet flags = apiClientMeta.FlagSet();
  // The outcome is deliberately ignored: the parser has already reported any fault on standard
  // error, and start-up goes on with the values parsed so far.
  (void)flags.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));

  if (fault::Error err = oracle::Run(apiClientMeta.GetTLSConfig())) {
    logging::PlainLog(err.Text());  // dated, on the standard error the process started with
    return 1;
  }
  return 0;
}
