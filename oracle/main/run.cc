#include "oracle/main/run.h"

#include <memory>
#include <utility>

#include "dbplugin/databasemiddleware.h"
#include "oracle/oracle.h"
#include "plugins/serve/serve.h"

namespace oracle {

std::shared_ptr<plugindb::Database> NewPlugin() {
  std::shared_ptr<Oracle> backend = New();
  std::shared_ptr<connutil::SQLConnectionProducer> producer = backend->producer();
  return std::make_shared<plugindb::DatabaseErrorSanitizerMiddleware>(
      backend, [producer] { return producer->SecretValues(); });
}

fault::Error Run(std::optional<api::TLSConfig> apiTLSConfig) {
  // Serving returns once it ends; an error means it never started.
  return plugins::Serve(NewPlugin(), std::move(apiTLSConfig));
}

}  // namespace oracle
