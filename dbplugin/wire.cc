/*
 * Converts expirations and records between their in-memory and wire forms. Both timestamp
 * directions go through `ValidateTimestamp`, so an out-of-range time is refused with the same text
 * whether it is being sent or received. The record conversions copy field by field and cannot
 * fail.
 */
#include "dbplugin/wire.h"

#include "absl/strings/str_format.h"

// The single-text statement fields are deprecated in the schema but still carried.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace plugindb {
namespace {

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z in seconds since 1970.
constexpr int64_t kMinValidSeconds = -62135596800;
// Inclusive: this second is valid with nanos up to 999999999, and 253402300800 is the first one
// refused.
constexpr int64_t kMaxValidSeconds = 253402300799;

}  // namespace

std::string TimestampText(const google::protobuf::Timestamp& ts) {
  std::string out;
  if (ts.seconds() != 0) out = absl::StrFormat("seconds:%d", ts.seconds());
  if (ts.nanos() != 0) {
    // The blank is added only after a seconds part: (0, 7) gives "nanos:7", (5, 7) gives
    // "seconds:5 nanos:7".
    if (!out.empty()) out += ' ';
    out += absl::StrFormat("nanos:%d", ts.nanos());
  }
  return out;
}

// The first failing check decides the text, so a timestamp with both seconds and nanos out of
// range is reported for its seconds.
fault::Error ValidateTimestamp(const google::protobuf::Timestamp* ts) {
  if (ts == nullptr) return fault::New("timestamp: nil Timestamp");
  if (ts->seconds() < kMinValidSeconds) {
    return fault::Errorf("timestamp: %s before 0001-01-01", TimestampText(*ts));
  }
  if (ts->seconds() > kMaxValidSeconds) {
    return fault::Errorf("timestamp: %s after 10000-01-01", TimestampText(*ts));
  }
  // Nanos count forward even before 1970: 1.5 seconds before the epoch is seconds -2, nanos
  // 500000000.
  if (ts->nanos() < 0 || ts->nanos() >= 1000000000) {
    return fault::Errorf("timestamp: %s: nanos not in range [0, 1e9)", TimestampText(*ts));
  }
  return {};
}

// The UTC offset is not sent; `unix_seconds` already fixes the instant.
fault::Result<google::protobuf::Timestamp> TimeToTimestamp(const timeutil::Time& t) {
  google::protobuf::Timestamp ts;
  ts.set_seconds(t.unix_seconds);
  ts.set_nanos(t.nanos);
  if (auto err = ValidateTimestamp(&ts)) return err;
  return ts;
}

fault::Result<timeutil::Time> TimestampToTime(const google::protobuf::Timestamp* ts) {
  // Also rejects null, which makes the dereferences below valid.
  if (auto err = ValidateTimestamp(ts)) return err;
  return timeutil::Time::FromUnix(ts->seconds(), ts->nanos(), 0);
}

void StatementsToProto(const Statements& in, pb::Statements* out) {
  out->set_creation_statements(in.CreationStatements);
  out->set_revocation_statements(in.RevocationStatements);
  out->set_rollback_statements(in.RollbackStatements);
  out->set_renew_statements(in.RenewStatements);
  // `Assign` replaces the list's contents, so a reused message keeps no earlier statements.
  out->mutable_creation()->Assign(in.Creation.begin(), in.Creation.end());
  out->mutable_revocation()->Assign(in.Revocation.begin(), in.Revocation.end());
  out->mutable_rollback()->Assign(in.Rollback.begin(), in.Rollback.end());
  out->mutable_renewal()->Assign(in.Renewal.begin(), in.Renewal.end());
}

Statements StatementsFromProto(const pb::Statements& in) {
  Statements out;
  out.CreationStatements = in.creation_statements();
  out.RevocationStatements = in.revocation_statements();
  out.RollbackStatements = in.rollback_statements();
  out.RenewStatements = in.renew_statements();
  out.Creation.assign(in.creation().begin(), in.creation().end());
  out.Revocation.assign(in.revocation().begin(), in.revocation().end());
  out.Rollback.assign(in.rollback().begin(), in.rollback().end());
  out.Renewal.assign(in.renewal().begin(), in.renewal().end());
  return out;
}

void UsernameConfigToProto(const UsernameConfig& in, pb::UsernameConfig* out) {
  out->set_displayname(in.DisplayName);
  out->set_rolename(in.RoleName);
}

UsernameConfig UsernameConfigFromProto(const pb::UsernameConfig& in) {
  // Positional: display name first, then role. Both are strings, so a swap would still compile.
  return UsernameConfig{in.displayname(), in.rolename()};
}

}  // namespace plugindb
