#include "pluginframework/plugin.h"

namespace plugin {

const errwrap::Error ErrNetRPCUnsupported = errwrap::New("net/rpc plugin protocol not supported");

}  // namespace plugin
