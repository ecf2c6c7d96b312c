// The floors that dbplugin_bench measures the database service against: bare unary methods
// served by the benchmark's plugin beside `dbplugin.Database`, on the same gRPC server, taking
// and answering CreateUser's own messages with a fixed reply. One is served on gRPC's
// synchronous API, one on its callback API, and one on the callback API with the reply sent from
// a thread of the service's own (one hand-off per call, as the database service makes).
#pragma once

namespace bench {

inline constexpr const char* kSyncFloorMethod = "/tdpbench.SyncFloor/CreateUser";
inline constexpr const char* kCallbackFloorMethod = "/tdpbench.CallbackFloor/CreateUser";
inline constexpr const char* kHandOffFloorMethod = "/tdpbench.HandOffFloor/CreateUser";

// The name of the floors' entry in the plugin sets.
inline constexpr const char* kFloorPluginName = "floor";

}  // namespace bench
