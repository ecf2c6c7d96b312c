// The Oracle plugin's object graph and its serving entry.
//
// `NewPlugin` builds, in this order, the "oci8" connection producer, the Oracle credentials
// producer (`oracle::NewProducers`), the `Oracle` backend over both and the inner error sanitizer
// in front of it, whose secret-values function asks that very producer for its password each time
// it runs (so a rotated password is hidden too). The result is the sanitizer; it never fails.
//
// `Run` serves that value with `plugins::Serve` and returns when serving ends. It is called
// once, on the main thread; the objects live until the process ends.
#pragma once

#include <memory>
#include <optional>

#include "api/client.h"
#include "dbplugin/database.h"
#include "helper/fault/error.h"

namespace oracle {

std::shared_ptr<plugindb::Database> NewPlugin();

fault::Error Run(std::optional<api::TLSConfig> apiTLSConfig);

}  // namespace oracle
