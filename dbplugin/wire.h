// The generated wire messages and service stubs of the database plugin protocol, and the
// conversions between them and the in-memory records of `database.h`.
//
// The schema's package is `dbplugin`, which is also our own namespace, and its messages
// `Statements` and `UsernameConfig` share names with the contract's records. The generated code
// is therefore compiled into the namespace `dbplugin_pb` (reachable as `plugindb::pb`); the
// wire names (package, messages, service, method paths, registered file name) are untouched.
// Include the generated headers only through this one.
//
// Every function here is pure and may be called from any thread.
#pragma once

#include <string>

#include "dbplugin/database.h"
#include "google/protobuf/timestamp.pb.h"
#include "helper/fault/error.h"
#include "helper/timeutil/time.h"

#pragma push_macro("dbplugin")
#define dbplugin dbplugin_pb
#include "builtin/logical/database/dbplugin/database.grpc.pb.h"
#include "builtin/logical/database/dbplugin/database.pb.h"
#pragma pop_macro("dbplugin")

namespace plugindb {

namespace pb = ::dbplugin_pb;

// The schema file's registered path.
inline constexpr const char* kSchemaFile = "builtin/logical/database/dbplugin/database.proto";

// The timestamp in the protocol buffers' compact text form: the set fields as name:value pairs,
// separated by one blank ("seconds:5 nanos:-1"); empty for the zero timestamp.
std::string TimestampText(const google::protobuf::Timestamp& ts);

// Checks the range of the published Timestamp type, in this order: absent ("timestamp: nil
// Timestamp"), before 0001-01-01, after 9999-12-31T23:59:59Z, nanos outside [0, 1e9).
fault::Error ValidateTimestamp(const google::protobuf::Timestamp* ts);

// An expiration as a Timestamp; fails with the validation's error when it is out of range.
fault::Result<google::protobuf::Timestamp> TimeToTimestamp(const timeutil::Time& t);
// A validated Timestamp (null = absent) as a time in UTC.
fault::Result<timeutil::Time> TimestampToTime(const google::protobuf::Timestamp* ts);

// Records to messages and back; all eight statement fields travel unchanged.
void StatementsToProto(const Statements& in, pb::Statements* out);
Statements StatementsFromProto(const pb::Statements& in);
void UsernameConfigToProto(const UsernameConfig& in, pb::UsernameConfig* out);
UsernameConfig UsernameConfigFromProto(const pb::UsernameConfig& in);

}  // namespace plugindb
