/*
 * Binds five command-line flags to the fields of one holder and later turns those fields into
 * optional TLS settings. Parsing the flag set writes through the bound pointers, so GetTLSConfig
 * has to run after the parse; before it, the fields are still empty or false and the result is
 * nullopt.
 */
#include "bootstrap/runner.h"

#include <utility>

namespace pluginutil {

flag::FlagSet APIClientMeta::FlagSet(flag::FlagSet::Output output) {
  flag::FlagSet fs("tarvo plugin settings", std::move(output));
  fs.StringVar(&flagCACert, "ca-cert", "",
               "PEM file of the CA certificates that the server's API certificate is checked "
               "against when the plugin unwraps its certificate (overrides TARVO_CACERT)");
  fs.StringVar(&flagCAPath, "ca-path", "",
               "directory of PEM CA certificates for the same check (overrides TARVO_CAPATH)");
  fs.StringVar(
      &flagClientCert, "client-cert", "",
      "PEM client certificate presented to the server's API (overrides TARVO_CLIENT_CERT)");
  fs.StringVar(&flagClientKey, "client-key", "",
               "PEM private key of -client-cert (overrides TARVO_CLIENT_KEY)");
  fs.BoolVar(
      &flagInsecure, "tls-skip-verify", false,
      "do not verify the server's API certificate (overrides TARVO_SKIP_VERIFY; for tests only)");
  return fs;
}

std::optional<api::TLSConfig> APIClientMeta::GetTLSConfig() const {
  // Values are compared, not whether a flag was given: "-tls-skip-verify=false" alone still yields
  // nullopt, while "-ca-cert=ca.pem" alone yields a record whose other fields are empty or false.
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
