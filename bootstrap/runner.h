// The plugin's command-line settings for reaching the server's HTTP API.
//
// `APIClientMeta` holds the values of the five flags "ca-cert", "ca-path", "client-cert",
// "client-key" and "tls-skip-verify"; `FlagSet` binds a flag set named "tarvo plugin settings"
// to them, which reports parse errors to its caller (and its output) instead of ending the
// process. `GetTLSConfig` forms the API client's TLS settings only when a flag asked for one.
//
// Thread-safety: one holder is used from one thread. The flag set points into the holder, so
// the holder must outlive it and must not move while the set is used.
#pragma once

#include <optional>
#include <string>

#include "api/client.h"
#include "helper/flag/flag.h"

namespace pluginutil {

class APIClientMeta {
 public:
  // The flag set, bound to this holder's fields. `output` receives the parser's messages and
  // usage listing (standard error when empty).
  flag::FlagSet FlagSet(flag::FlagSet::Output output = nullptr);

  // A TLS configuration when any text flag is not empty or "tls-skip-verify" is set; none
  // otherwise (not an empty record).
  std::optional<api::TLSConfig> GetTLSConfig() const;

 private:
  std::string flagCACert;
  std::string flagCAPath;
  std::string flagClientCert;
  std::string flagClientKey;
  bool flagInsecure = false;
};

}  // namespace pluginutil
