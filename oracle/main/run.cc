/*
 * Builds the Oracle backend, wraps it in the error-sanitizing middleware and passes it to the
 * plugin server; a failed build is returned before serving starts.
 */
#include "oracle/main/run.h"

#include <memory>
#include <utility>

#include "dbplugin/databasemiddleware.h"
#include "oracle/oracle.h"
#include "plugins/serve/serve.h"

namespace oracle {

fault::Result<std::any> NewPlugin() {
  std::shared_ptr<Oracle> backend = New();
  std::shared_ptr<connutil::SQLConnectionProducer> producer = backend->producer();
  std::shared_ptr<plugindb::Database> sanitized =
      std::make_shared<plugindb::DatabaseErrorSanitizerMiddleware>(
          backend, [producer] { return producer->SecretValues(); });
  return std::any(std::move(sanitized));
}

fault::Error Run(std::optional<api::TLSConfig> apiTLSConfig) {
  auto plugin = NewPlugin();
  if (!plugin.ok()) return plugin.error();
  plugins::Serve(std::move(plugin).value(), std::move(apiTLSConfig));
  return {};
}

}  // namespace oracle
