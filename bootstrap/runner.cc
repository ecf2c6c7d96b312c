/*
 * Binds command-line flags to the fields of one holder and turns what was parsed into optional TLS
 * settings, so the returned set has to parse its arguments before the settings are asked for.
 */
#include "bootstrap/runner.h"

#include <utility>

namespace pluginutil {

flag::FlagSet APIClientMeta::FlagSet(flag::FlagSet::Output output) {
  flag::FlagSet fs("tarvo plugin settings", std::move(output));
  fs.StringVar(&flagCACert, "ca-cert", "", "");
  fs.StringVar(&flagCAPath, "ca-path", "", "");
  fs.StringVar(&flagClientCert, "client-cert", "", "");
  fs.StringVar(&flagClientKey, "client-key", "", "");
  fs.BoolVar(&flagInsecure, "tls-skip-verify", false, "");
  return fs;
}

std::optional<api::TLSConfig> APIClientMeta::GetTLSConfig() const {
  // Values are compared, not presence: "-ca-cert=" or "-tls-skip-verify=false" leaves the default
  // and counts as not given.
  if (flagCACert.empty() && flagCAPath.empty() && flagClientCert.empty() && flagClientKey.empty() &&
      !flagInsecure) {
    return std::nullopt;
  }
  api::TLSConfig t;
  t.CACert = flagCACert;
  t.CAPath = flagCAPath;
  t.ClientCert = flagClientCert;
  t.ClientKey = flagClientKey;
  t.Insecure = flagInsecure;
  return t;
}

}  // namespace pluginutil
