/*
 * Pins down the timestamp rules and their exact error texts, the round trip of the records, and
 * the schema as registered in the running program. The schema test reads descriptors rather than
 * generated classes, so it checks names, field numbers and order independently of the C++
 * namespace the code is compiled into.
 */
#include "dbplugin/wire.h"

#include <gtest/gtest.h>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"

namespace plugindb {
namespace {

// Sets the fields unchecked, so that invalid timestamps can be built too.
google::protobuf::Timestamp Ts(int64_t seconds, int32_t nanos) {
  google::protobuf::Timestamp ts;
  ts.set_seconds(seconds);
  ts.set_nanos(nanos);
  return ts;
}

// The table holds both bounds, the first second beyond each, and nanos just outside their range at
// either end. The last valid second is paired with 999999999 nanos to show that the fraction does
// not push it over the limit.
TEST(TimestampTest, ValidationTexts) {
  struct Case {
    int64_t seconds;
    int32_t nanos;
    std::string want;  // empty: valid
  } cases[] = {
      {-62135596800, 0, ""},
      {-62135596801, 999999999,
       "timestamp: seconds:-62135596801 nanos:999999999 before 0001-01-01"},
      {-62135596801, 0, "timestamp: seconds:-62135596801 before 0001-01-01"},
      {253402300799, 999999999, ""},
      {253402300800, 0, "timestamp: seconds:253402300800 after 10000-01-01"},
      {5, -1, "timestamp: seconds:5 nanos:-1: nanos not in range [0, 1e9)"},
      {0, 1000000000, "timestamp: nanos:1000000000: nanos not in range [0, 1e9)"},
      // The range checks come before the nanos check.
      {-62135596801, -1, "timestamp: seconds:-62135596801 nanos:-1 before 0001-01-01"},
      {0, 0, ""},
  };
  // Each case runs through the validator and both conversions, which must agree on what is valid.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto ts = Ts(c.seconds, c.nanos);
    // An empty error reads "<nil>", hence the substitution for valid cases.
    EXPECT_EQ(ValidateTimestamp(&ts).Text(), c.want.empty() ? "<nil>" : c.want);
    auto t = TimestampToTime(&ts);
    EXPECT_EQ(t.ok(), c.want.empty());
    // Built from the raw numbers, not from `t`, because `t` holds no value in the failing cases.
    auto back = TimeToTimestamp(timeutil::Time::FromUnix(c.seconds, c.nanos));
    EXPECT_EQ(back.error().Text(), c.want.empty() ? "<nil>" : c.want);
  }
  EXPECT_EQ(ValidateTimestamp(nullptr).Text(), "timestamp: nil Timestamp");
  EXPECT_EQ(TimestampToTime(nullptr).error().Text(), "timestamp: nil Timestamp");
}

// A default `Time` is the start of year 1, not 1970. It lies exactly on the lower bound, so it
// must convert without error.
TEST(TimestampTest, ZeroTimeAndZonesConvert) {
  auto zero = TimeToTimestamp(timeutil::Time{});
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->seconds(), -62135596800);
  EXPECT_EQ(zero->nanos(), 0);

  // An instant shown at UTC+02:00 arrives as the same instant in UTC, nanoseconds kept.
  auto ts = TimeToTimestamp(timeutil::Time::FromUnix(1700000000, 123456789, 7200));
  // Stops the test here on failure, since the next lines dereference the result.
  ASSERT_TRUE(ts.ok());
  EXPECT_EQ(ts->seconds(), 1700000000);
  auto t = TimestampToTime(&*ts);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->unix_seconds, 1700000000);
  EXPECT_EQ(t->nanos, 123456789);
  // The 7200 seconds of offset are gone after the trip, while seconds and nanos are the same.
  EXPECT_EQ(t->utc_offset, 0);
}

TEST(RecordsTest, StatementsTravelUnchanged) {
  // Only single-text fields are set; the equality check fails if a conversion also fills the lists
  // from them.
  Statements only_legacy;
  only_legacy.CreationStatements = "CREATE USER {{name}};";
  only_legacy.RenewStatements = "ALTER USER {{name}};";
  // Every field has a different value, so mixing two up in one direction breaks equality. The
  // empty string ending the last list must survive as an element.
  Statements full{"a", "b", "c", "d", {"e1", "e2"}, {"f"}, {"g"}, {"h1", ""}};
  for (const auto& s : {only_legacy, full, Statements{}}) {
    pb::Statements wire;
    StatementsToProto(s, &wire);
    EXPECT_EQ(StatementsFromProto(wire), s);
  }
  pb::UsernameConfig wire;
  UsernameConfigToProto({"disp", "role"}, &wire);
  // Checks the message itself, because a round trip alone would not notice names swapped in both
  // directions.
  EXPECT_EQ(wire.displayname(), "disp");
  EXPECT_EQ(UsernameConfigFromProto(wire), (UsernameConfig{"disp", "role"}));
}

// The registered schema is the contract with hosts in other languages.
TEST(SchemaTest, RegisteredUnderItsPathWithItsNames) {
  // The pool of schemas linked into this program, which are registered under their wire names.
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  const auto* file = pool->FindFileByName(kSchemaFile);
  ASSERT_NE(file, nullptr);
  // Stays "dbplugin" although the C++ classes live in `dbplugin_pb`.
  EXPECT_EQ(file->package(), "dbplugin");
  // In declaration order: the loop compares by index, so reordering messages in the schema fails
  // the test as well.
  const char* messages[] = {"InitializeRequest",
                            "InitRequest",
                            "CreateUserRequest",
                            "RenewUserRequest",
                            "RevokeUserRequest",
                            "RotateRootCredentialsRequest",
                            "Statements",
                            "UsernameConfig",
                            "InitResponse",
                            "CreateUserResponse",
                            "TypeResponse",
                            "RotateRootCredentialsResponse",
                            "Empty"};
  // Fatal on mismatch, because the loop uses the schema's count to index `messages`.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(std::size(messages)));
  for (int i = 0; i < file->message_type_count(); ++i) {
    EXPECT_EQ(file->message_type(i)->full_name(), std::string("dbplugin.") + messages[i]);
  }
  EXPECT_TRUE(pool->FindMessageTypeByName("dbplugin.InitializeRequest")->options().deprecated());
  const auto* st = pool->FindMessageTypeByName("dbplugin.Statements");
  // Fields 1 to 4 are the deprecated single texts and 5 to 8 the lists that go with them. The wire
  // carries numbers, not names, so renumbering would break existing peers.
  for (int n = 1; n <= 8; ++n) {
    SCOPED_TRACE(n);
    ASSERT_NE(st->FindFieldByNumber(n), nullptr);
    EXPECT_EQ(st->FindFieldByNumber(n)->options().deprecated(), n <= 4);
    EXPECT_EQ(st->FindFieldByNumber(n)->is_repeated(), n > 4);
  }
  const auto* uc = pool->FindMessageTypeByName("dbplugin.UsernameConfig");
  // The schema spells the names in mixed case, while the C++ accessors are lower case, as in
  // `displayname()`.
  EXPECT_EQ(uc->FindFieldByNumber(1)->name(), "DisplayName");
  EXPECT_EQ(uc->FindFieldByNumber(2)->name(), "RoleName");
  // Field 3 must be the well-known Timestamp type, which is what the conversions above produce and
  // accept.
  EXPECT_EQ(pool->FindMessageTypeByName("dbplugin.CreateUserRequest")
                ->FindFieldByNumber(3)
                ->message_type()
                ->full_name(),
            "google.protobuf.Timestamp");

  const auto* svc = pool->FindServiceByName("dbplugin.Database");
  ASSERT_NE(svc, nullptr);
  // Each row is method, request, reply. gRPC builds the call path from service and method name, so
  // a renamed method would no longer be found by its callers.
  const char* methods[][3] = {
      {"Type", "Empty", "TypeResponse"},
      {"CreateUser", "CreateUserRequest", "CreateUserResponse"},
      {"RenewUser", "RenewUserRequest", "Empty"},
      {"RevokeUser", "RevokeUserRequest", "Empty"},
      {"RotateRootCredentials", "RotateRootCredentialsRequest", "RotateRootCredentialsResponse"},
      {"Init", "InitRequest", "InitResponse"},
      {"Close", "Empty", "Empty"},
      {"Initialize", "InitializeRequest", "Empty"}};
  // Fatal, because the loop below takes eight methods by index.
  ASSERT_EQ(svc->method_count(), 8);
  for (int i = 0; i < 8; ++i) {
    const auto* m = svc->method(i);
    SCOPED_TRACE(m->name());
    EXPECT_EQ(m->name(), methods[i][0]);
    EXPECT_EQ(m->input_type()->name(), methods[i][1]);
    EXPECT_EQ(m->output_type()->name(), methods[i][2]);
    // Every method is unary: one request, one reply.
    EXPECT_FALSE(m->client_streaming() || m->server_streaming());
    // Index 7 is `Initialize`, the one method expected to be marked deprecated.
    EXPECT_EQ(m->options().deprecated(), i == 7);
  }
}

}  // namespace
}  // namespace plugindb
