// The two floors that dbplugin_bench measures the database service against: bare unary methods
// served by the benchmark's plugin beside `dbplugin.Database`, on the same gRPC server, taking
// and answering CreateUser's own messages with a fixed reply. One is served on gRPC's
// synchronous API, the other on its callback API.
#pragma once

namespace dbpluginbench {

inline constexpr const char* kSyncFloorMethod = "/tdpbench.SyncFloor/CreateUser";
inline constexpr const char* kCallbackFloorMethod = "/tdpbench.CallbackFloor/CreateUser";

// The name of the floors' entry in the plugin sets.
inline constexpr const char* kFloorPluginName = "floor";

}  // namespace dbpluginbench
