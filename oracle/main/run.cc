/*
 * Builds the plugin's backend, wraps it in the error-sanitizing middleware and serves it.
 */
#include "oracle/main/run.h"

#include <memory>
#include <utility>

#include "dbplugin/databasemiddleware.h"
#include "oracle/oracle.h"
#include "plugins/serve/serve.h"

namespace oracle {

std::shared_ptr<plugindb::Database> NewPlugin() {
  Producers producers = NewProducers();
  auto backend = std::make_shared<Oracle>(producers.connection, producers.credentials);
  // The lambda asks the producer at each call instead of keeping a list, and takes the pointer by
  // move, so the backend must have been given its copy before.
  return std::make_shared<plugindb::DatabaseErrorSanitizerMiddleware>(
      std::move(backend),
      [producer = std::move(producers.connection)] { return producer->SecretValues(); });
}

fault::Error Run(std::optional<api::TLSConfig> apiTLSConfig) {
  // Serving returns once it ends; an error means it never started.
  return plugins::Serve(NewPlugin(), std::move(apiTLSConfig));
}

}  // namespace oracle
