// oracle-database-plugin: the Oracle database plugin of the Tarvo server.
//
// Started by the server with the API TLS flags and the plugin environment; standard output
// carries only the handshake line, standard error the log.
#include <ctime>
#include <string>
#include <vector>

#include "bootstrap/runner.h"
#include "helper/iox/writer.h"
#include "oracle/main/run.h"

namespace {

// "2006/01/02 15:04:05 " in local time.
std::string DatePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

}  // namespace

int main(int argc, char** argv) {
  pluginutil::APIClientMeta apiClientMeta;
  flag::FlagSet flags = apiClientMeta.FlagSet();
  // The outcome is deliberately ignored: the parser has already reported any fault on standard
  // error, and start-up goes on with the values parsed so far.
  (void)flags.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));

  if (fault::Error err = oracle::Run(apiClientMeta.GetTLSConfig())) {
    (void)iox::OriginalStderr()->Write(DatePrefix() + err.Text() + "\n");
    return 1;
  }
  return 0;
}
