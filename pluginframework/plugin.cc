/*
 * Defines the shared error that refuses either net/rpc plugin operation.
 */
#include "pluginframework/plugin.h"

namespace plugin {

const fault::Error ErrNetRPCUnsupported = fault::New("net/rpc plugin protocol not supported");

}  // namespace plugin
