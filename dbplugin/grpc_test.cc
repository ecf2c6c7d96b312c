// The plugin-side service and the host-side client over a real gRPC channel (a Unix socket in a
// private directory), in one process.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <thread>

#include "dbhelper/connutil/connutil.h"
#include "dbplugin/databasemiddleware.h"
#include "dbplugin/grpc_transport.h"
#include "dbplugin/server.h"
#include "dbplugin/status.h"
#include "dbplugin/testing/recording_database.h"
#include "grpcpp/generic/generic_stub.h"
#include "grpcpp/grpcpp.h"
#include "helper/strutil/strutil.h"
#include "helper/urlutil/url.h"
#include "pluginframework/grpc_creds.h"
#include "pluginframework/grpc_server.h"
#include "tests/testutil/threads.h"

namespace plugindb {
namespace {

using callctx::Context;
using plugindb::testing::RecordingDatabase;

// A gRPC server serving one service on a Unix socket, and a connection to it.
class Harness {
 public:
  // The order matters: the socket is listening before the serving thread starts and before the
  // client dials, so the dial needs no retry or sleep. The checks are EXPECT because gtest's fatal
  // assertions cannot be used in a constructor.
  explicit Harness(std::shared_ptr<grpc::Service> service) {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // string literal. Each Harness gets its own directory, so several can exist without sharing a
    // socket path.
    char tmpl[] = "/tmp/dbplugin_test_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/sock";
    auto listener = plugin::ListenUnix(path_);
    EXPECT_TRUE(listener.ok()) << listener.error().Text();
    listener_ = std::move(listener).value();
    server_ = plugin::DefaultGRPCServer({});
    server_->RegisterService(std::move(service));
    // Serve occupies this thread until the destructor calls Stop. It works on *listener_ by
    // reference, which is why the listener has to outlive the thread.
    thread_ = std::thread([this] { (void)server_->Serve(*listener_); });
    auto ch = plugin::DialGRPC({"unix", path_}, std::nullopt);
    EXPECT_TRUE(ch.ok()) << ch.error().Text();
    channel_ = *ch;
  }
  // Teardown runs in dependency order: the harness gives up its channel, Stop makes Serve return,
  // join waits for that, and only then is the listener freed. The socket file goes before its
  // directory because rmdir removes only empty directories.
  ~Harness() {
    channel_.reset();
    server_->Stop();
    thread_.join();
    listener_.reset();
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }

  std::shared_ptr<grpc::Channel> channel() { return channel_; }
  // Every call makes a new stub, but all of them share the one channel, so what one stub's calls
  // do to the connection is visible to the next.
  std::unique_ptr<pb::Database::Stub> Stub() { return pb::Database::NewStub(channel_); }

 private:
  std::string dir_, path_;
  std::unique_ptr<plugin::Listener> listener_;
  std::unique_ptr<plugin::GRPCServerHandle> server_;
  std::thread thread_;
  std::shared_ptr<grpc::Channel> channel_;
};

// Passes no limits, so the service runs with its default worker and queue sizes. Tests that need a
// small queue call NewDatabaseService themselves.
std::shared_ptr<grpc::Service> ServiceOver(std::shared_ptr<Database> db) {
  return NewDatabaseService(std::make_shared<gRPCServer>(std::move(db)));
}

// Does no range check, so tests can build timestamps the service must reject, such as Ts(5, -1).
google::protobuf::Timestamp Ts(int64_t s, int32_t n = 0) {
  google::protobuf::Timestamp ts;
  ts.set_seconds(s);
  ts.set_nanos(n);
  return ts;
}

// Reduces the recorded calls to their operation names, in recorded order; an empty result proves
// that nothing reached the backend.
std::vector<std::string> Ops(RecordingDatabase& db) {
  std::vector<std::string> ops;
  for (const auto& c : db.Calls()) ops.push_back(c.op);
  return ops;
}

// Each row runs against its own backend, server and channel, so an error set for one row cannot
// leak into another. An empty `ops` means the service rejected the request while converting it; a
// non-empty one means the backend was called and the failure, if any, came from it or from
// converting its reply.
TEST(ServerTest, FailureTable) {
  // JSON has no way to write NaN, so this map can exist in memory but cannot be encoded. It drives
  // the two rows where the backend succeeds and only its reply fails.
  auto nan_map = configmap::FromJson({{"x", std::nan("")}});
  struct Case {
    std::string name;
    // Null in rows that need no preparation; the loop tests for that, since calling an empty
    // std::function throws.
    std::function<void(RecordingDatabase&)> setup;
    std::function<grpc::Status(pb::Database::Stub&, grpc::ClientContext*)> call;
    grpc::StatusCode code;
    std::string message;
    std::vector<std::string> ops;  // what the backend saw
  } cases[] = {
      {"create without expiration",
       nullptr,
       [](auto& s, auto* c) {
         // The expiration is left unset, which is not the same as zero: the "backend create fails"
         // row sends Ts(0) and does reach the backend.
         pb::CreateUserRequest req;
         pb::CreateUserResponse resp;
         return s.CreateUser(c, req, &resp);
       },
       grpc::StatusCode::UNKNOWN,
       "timestamp: nil Timestamp",
       {}},
      {"renew without expiration",
       nullptr,
       [](auto& s, auto* c) {
         pb::RenewUserRequest req;
         pb::Empty resp;
         return s.RenewUser(c, req, &resp);
       },
       grpc::StatusCode::UNKNOWN,
       "timestamp: nil Timestamp",
       {}},
      {"create with negative nanos",
       nullptr,
       [](auto& s, auto* c) {
         pb::CreateUserRequest req;
         *req.mutable_expiration() = Ts(5, -1);
         pb::CreateUserResponse resp;
         return s.CreateUser(c, req, &resp);
       },
       grpc::StatusCode::UNKNOWN,
       "timestamp: seconds:5 nanos:-1: nanos not in range [0, 1e9)",
       {}},
      {"renew after year 9999",
       nullptr,
       [](auto& s, auto* c) {
         // 253402300800 is the first second of 10000-01-01 UTC, one past the last second that a
         // protobuf Timestamp may hold.
         pb::RenewUserRequest req;
         *req.mutable_expiration() = Ts(253402300800);
         pb::Empty resp;
         return s.RenewUser(c, req, &resp);
       },
       grpc::StatusCode::UNKNOWN,
       "timestamp: seconds:253402300800 after 10000-01-01",
       {}},
      {"init with empty config",
       nullptr,
       [](auto& s, auto* c) {
         // The config is never set, so the service decodes the empty string. The expected message
         // comes from the same decoder, so the row checks that its text travels unchanged and does
         // not pin the wording.
         pb::InitRequest req;
         pb::InitResponse resp;
         return s.Init(c, req, &resp);
       },
       grpc::StatusCode::UNKNOWN,
       configmap::Decode("").error().Text(),
       {}},
      {"initialize with a list",
       nullptr,
       [](auto& s, auto* c) {
         pb::InitializeRequest req;
         // Valid JSON, but not an object, so it cannot become a config map.
         req.set_config("[1]");
         pb::Empty resp;
         return s.Initialize(c, req, &resp);
       },
       grpc::StatusCode::UNKNOWN,
       configmap::Decode("[1]").error().Text(),
       {}},
      {"backend create fails",
       [](auto& db) { db.errors["CreateUser"] = fault::New("boom"); },
       [](auto& s, auto* c) {
         pb::CreateUserRequest req;
         *req.mutable_expiration() = Ts(0);
         pb::CreateUserResponse resp;
         auto st = s.CreateUser(c, req, &resp);
         // The reply stays blank on failure; no half-filled credentials reach the caller.
         EXPECT_EQ(resp.username(), "");
         return st;
       },
       grpc::StatusCode::UNKNOWN,
       "boom",
       {"CreateUser"}},
      {"backend type fails",
       [](auto& db) { db.errors["Type"] = fault::New("no type"); },
       [](auto& s, auto* c) {
         pb::TypeResponse resp;
         return s.Type(c, pb::Empty(), &resp);
       },
       grpc::StatusCode::UNKNOWN,
       "no type",
       {"Type"}},
      {"backend revoke fails with a status",
       [](auto& db) {
         // An error that already carries a gRPC status keeps its own code and message, where a
         // plain error such as "boom" is sent as UNKNOWN.
         db.errors["RevokeUser"] =
             fault::Make<GRPCStatusError>(grpc::StatusCode::PERMISSION_DENIED, "nope");
       },
       [](auto& s, auto* c) {
         pb::Empty resp;
         return s.RevokeUser(c, pb::RevokeUserRequest(), &resp);
       },
       grpc::StatusCode::PERMISSION_DENIED,
       "nope",
       {"RevokeUser"}},
      {"rotate result not JSON",
       [nan_map](auto& db) { db.rotate_reply = nan_map; },
       [](auto& s, auto* c) {
         // The backend has done its work by the time encoding fails, so the host sees an error
         // although RotateRootCredentials is among the recorded operations.
         pb::RotateRootCredentialsResponse resp;
         return s.RotateRootCredentials(c, pb::RotateRootCredentialsRequest(), &resp);
       },
       grpc::StatusCode::UNKNOWN,
       configmap::Encode(nan_map).error().Text(),
       {"RotateRootCredentials"}},
      {"init result not JSON",
       [nan_map](auto& db) { db.init_reply = nan_map; },
       [](auto& s, auto* c) {
         pb::InitRequest req;
         // A valid config, so that the request passes and the failure can come only from encoding
         // the reply.
         req.set_config("{}");
         pb::InitResponse resp;
         return s.Init(c, req, &resp);
       },
       grpc::StatusCode::UNKNOWN,
       configmap::Encode(nan_map).error().Text(),
       {"Init"}},
      {"backend close fails",
       [](auto& db) { db.errors["Close"] = fault::New("busy"); },
       [](auto& s, auto* c) {
         // The backend's "busy" is dropped: the host gets OK with no message, and the recorded
         // operation is the proof that Close was called at all.
         pb::Empty resp;
         return s.Close(c, pb::Empty(), &resp);
       },
       grpc::StatusCode::OK,
       "",
       {"Close"}},
  };
  // The two rows built on nan_map mean something only while that map cannot be encoded.
  ASSERT_FALSE(configmap::Encode(nan_map).ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = std::make_shared<RecordingDatabase>();
    if (c.setup) c.setup(*db);
    Harness h(ServiceOver(db));
    auto stub = h.Stub();
    grpc::ClientContext ctx;
    auto status = c.call(*stub, &ctx);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
    EXPECT_EQ(Ops(*db), c.ops);
  }
}

// A generated stub can send only well-formed messages, so the raw bytes go through a generic stub
// to the CreateUser method by its path. The failure must stay confined to that call: the backend
// sees nothing, and an ordinary Type call on the same server still succeeds.
TEST(ServerTest, UndecodableRequestFailsTheCallOnly) {
  auto db = std::make_shared<RecordingDatabase>();
  Harness h(ServiceOver(db));
  grpc::GenericStub generic(h.channel());
  grpc::ClientContext ctx;
  grpc::ByteBuffer out;
  grpc::Slice garbage(std::string("\x1a\xff\xff\xff\xff\x0f"));
  grpc::ByteBuffer in(&garbage, 1);
  grpc::Status status;
  // The completion callback runs on a gRPC thread, so `status` and `done` are handed over under
  // this mutex. The callback captures these locals by reference, so the test must not leave before
  // it has run; the wait below ensures that.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  generic.UnaryCall(&ctx, "/dbplugin.Database/CreateUser", grpc::StubOptions(), &in, &out,
                    [&](grpc::Status s) {
                      std::lock_guard<std::mutex> lock(mu);
                      status = std::move(s);
                      done = true;
                      cv.notify_all();
                    });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return done; });
  }
  // Only failure is required here, not a particular code.
  EXPECT_FALSE(status.ok());
  EXPECT_TRUE(db->Calls().empty());

  // The service keeps serving.
  grpc::ClientContext ctx2;
  pb::TypeResponse resp;
  ASSERT_TRUE(h.Stub()->Type(&ctx2, pb::Empty(), &resp).ok());
  EXPECT_EQ(resp.type(), "recording");
}

TEST(ServerTest, ConvertsRequestsAndReplies) {
  auto db = std::make_shared<RecordingDatabase>();
  Harness h(ServiceOver(db));
  auto stub = h.Stub();

  // Absent records read as empty ones; RevokeUser needs no expiration.
  {
    grpc::ClientContext ctx;
    // -62135596800 is the start of year 1, the earliest second a Timestamp may hold. It is
    // accepted, and it arrives as the zero Time, which the IsZero check below relies on.
    pb::CreateUserRequest req;
    *req.mutable_expiration() = Ts(-62135596800);
    pb::CreateUserResponse resp;
    ASSERT_TRUE(stub->CreateUser(&ctx, req, &resp).ok());
    // The backend answers with "u-" followed by the display name; with no username config sent,
    // the name is empty.
    EXPECT_EQ(resp.username(), "u-");
    grpc::ClientContext ctx2;
    pb::Empty empty;
    ASSERT_TRUE(stub->RevokeUser(&ctx2, pb::RevokeUserRequest(), &empty).ok());
  }
  // "{}" is an empty map, "null" an absent one; an absent result travels as "null".
  for (const char* config : {"{}", "null"}) {
    grpc::ClientContext ctx;
    pb::InitRequest req;
    req.set_config(config);
    pb::InitResponse resp;
    ASSERT_TRUE(stub->Init(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.config(), config);
  }
  {
    grpc::ClientContext ctx;
    pb::RotateRootCredentialsRequest req;
    req.add_statements("ALTER USER x");
    pb::RotateRootCredentialsResponse resp;
    ASSERT_TRUE(stub->RotateRootCredentials(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.config(), "null");
  }
  // Initialize reaches the backend's Init; what Init returns is dropped.
  {
    grpc::ClientContext ctx;
    pb::InitializeRequest req;
    req.set_config(R"({"max_open_connections":4})");
    req.set_verify_connection(true);
    pb::Empty resp;
    ASSERT_TRUE(stub->Initialize(&ctx, req, &resp).ok());
  }
  // The recorded order is CreateUser, RevokeUser, Init with "{}", Init with "null",
  // RotateRootCredentials, and Init again on behalf of Initialize. The indices below depend on it,
  // so a call added above shifts them.
  auto calls = db->Calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].statements, Statements{});
  EXPECT_EQ(calls[0].username_config, UsernameConfig{});
  EXPECT_TRUE(calls[0].expiration.IsZero());
  // Tells the empty map from the absent one: "{}" must arrive as a non-null map without entries,
  // while the next call's "null" must arrive as a null pointer.
  ASSERT_NE(calls[2].config, nullptr);
  EXPECT_TRUE(calls[2].config->empty());
  EXPECT_EQ(calls[3].config, nullptr);
  EXPECT_EQ(calls[4].rotate_statements, std::vector<std::string>{"ALTER USER x"});
  EXPECT_EQ(calls[5].op, "Init");
  EXPECT_TRUE(calls[5].verify_connection);
  ASSERT_NE(calls[5].config, nullptr);
  // The integer 4 was sent, but the config decoder turns JSON numbers into floating point.
  EXPECT_TRUE((*calls[5].config)["max_open_connections"].is_number_float());
}

class ClientTest : public ::testing::Test {
 protected:
  // Tests call this themselves, rather than having it in SetUp, so that they can prepare db_ or
  // choose another service first. The `done` context given to the client stands for the plugin's
  // life: cancelling it through done_cancel_ tells the client that the plugin has gone.
  void Serve(std::shared_ptr<grpc::Service> service) {
    harness_ = std::make_unique<Harness>(std::move(service));
    auto [done, cancel] = callctx::WithCancel(Context::Background());
    done_cancel_ = cancel;
    client_ = std::make_unique<gRPCClient>(NewDatabaseClient(harness_->channel()),
                                           harness_->channel(), done);
  }
  // The client goes first because it uses the harness's channel, then the server stops.
  // done_cancel_ is called even when a test has already called it, so cancelling twice has to be
  // harmless. A test that builds its client without Serve must set done_cancel_ itself.
  void TearDown() override {
    client_.reset();
    harness_.reset();
    done_cancel_();
  }

  // Exists from the fixture's construction, so errors and replies can be set before the server
  // starts.
  std::shared_ptr<RecordingDatabase> db_ = std::make_shared<RecordingDatabase>();
  std::unique_ptr<Harness> harness_;
  callctx::CancelFunc done_cancel_;
  std::unique_ptr<gRPCClient> client_;
};

// Sends each operation once through client, channel and service, and compares what the backend
// recorded with what the caller passed.
TEST_F(ClientTest, RoundTripsEveryOperation) {
  Serve(ServiceOver(db_));
  auto ctx = Context::Background();
  // Some strings and one list are left empty on purpose of the comparison below: empty fields must
  // come back empty, not missing or shifted.
  Statements st{"c1", "", "", "r1", {"CREATE {{name}}"}, {}, {"ROLLBACK"}, {"RENEW"}};

  auto type = client_->Type();
  ASSERT_TRUE(type.ok()) << type.error().Text();
  EXPECT_EQ(*type, "recording");

  auto [tctx, tcancel] = callctx::WithTimeout(ctx, std::chrono::minutes(5));
  callctx::ScopedCancel scoped(tcancel);
  // The time carries an offset of -18000 seconds, five hours behind UTC. A Timestamp has only
  // seconds and nanoseconds, so the instant survives, including its 42 ns, while the offset
  // arrives as 0.
  auto creds = client_->CreateUser(tctx, st, {"disp", "role"},
                                   timeutil::Time::FromUnix(1700000000, 42, -18000));
  ASSERT_TRUE(creds.ok()) << creds.error().Text();
  EXPECT_EQ(creds->username, "u-disp");
  EXPECT_EQ(creds->password, "p-role");
  // A fault::Error tests true when it holds an error, so EXPECT_FALSE here means success.
  EXPECT_FALSE(client_->RenewUser(ctx, st, "bob", timeutil::Time::FromUnix(7)));
  EXPECT_FALSE(client_->RevokeUser(ctx, st, "bob"));
  auto rotated = client_->RotateRootCredentials(ctx, {"ALTER"});
  ASSERT_TRUE(rotated.ok());
  EXPECT_EQ(*rotated, nullptr);  // the reply "null" is the absent map
  EXPECT_FALSE(client_->Initialize(ctx, configmap::FromJson({{"b", 1}, {"a", 2}}), false));
  EXPECT_FALSE(client_->Close());

  auto calls = db_->Calls();
  // Type, CreateUser, RenewUser, RevokeUser, RotateRootCredentials, Init and Close, in that order;
  // Initialize shows up as Init.
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[1].statements, st);
  EXPECT_EQ(calls[1].username_config, (UsernameConfig{"disp", "role"}));
  EXPECT_EQ(calls[1].expiration, timeutil::Time::FromUnix(1700000000, 42));
  EXPECT_EQ(calls[1].expiration.utc_offset, 0);
  // The caller's deadline reaches the backend.
  ASSERT_TRUE(calls[1].deadline.has_value());
  // The deadline was set five minutes ahead. Asking for more than four leaves a minute for the
  // calls made since then and still tells a forwarded deadline from a short default.
  EXPECT_GT(*calls[1].deadline, callctx::Clock::now() + std::chrono::minutes(4));
  EXPECT_EQ(calls[2].username, "bob");
  EXPECT_EQ(calls[2].expiration, timeutil::Time::FromUnix(7));
  EXPECT_EQ(calls[4].rotate_statements, std::vector<std::string>{"ALTER"});
  EXPECT_EQ(calls[5].op, "Init");
  // The map was built as b=1, a=2. The dump lists keys in sorted order, and the integers have
  // become 2.0 and 1.0 on their way through the decoder.
  EXPECT_EQ(calls[5].config->dump(), R"({"a":2.0,"b":1.0})");
  EXPECT_EQ(calls[6].op, "Close");
}

// With the reply {"a":1} and the caller's {"a":"x","b":2}, the map ends as {"a":1.0,"b":2}: keys
// in the reply overwrite, the others stay. The reply's number is a float because it was decoded
// from JSON, while "b" never left the caller's map.
TEST_F(ClientTest, InitMergesTheReplyIntoTheCallersMap) {
  db_->init_reply = configmap::FromJson({{"a", 1}});
  Serve(ServiceOver(db_));
  auto mine = configmap::FromJson({{"a", "x"}, {"b", 2}});
  auto got = client_->Init(Context::Background(), mine, true);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, mine);  // the very map
  EXPECT_EQ((*mine)["a"], 1.0);
  EXPECT_EQ((*mine)["b"], 2);

  // A null map is sent as "null". The client then returns null rather than the caller's map, so an
  // absent reply is not mistaken for one that changed nothing.
  db_->init_reply = configmap::ConfigMap();
  got = client_->Init(Context::Background(), mine, false);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, nullptr);
}

TEST_F(ClientTest, FailuresBeforeAndAfterTheCall) {
  db_->errors["CreateUser"] = fault::New("create failed");
  Serve(ServiceOver(db_));
  auto ctx = Context::Background();

  // Out of range: nothing is sent.
  auto creds = client_->CreateUser(ctx, {}, {}, timeutil::Time::FromUnix(253402300800));
  EXPECT_EQ(creds.error().Text(), "timestamp: seconds:253402300800 after 10000-01-01");
  // The message shows no seconds because the protobuf text form leaves out a field that is zero.
  EXPECT_EQ(client_->RenewUser(ctx, {}, "u", timeutil::Time::FromUnix(0, -5)).Text(),
            "timestamp: nanos:-5: nanos not in range [0, 1e9)");
  // Encoding the config fails in the client, before there is a request to send.
  auto init = client_->Init(ctx, configmap::FromJson({{"x", std::nan("")}}), false);
  EXPECT_FALSE(init.ok());
  // Covers all three calls above: none of them reached the backend.
  EXPECT_TRUE(db_->Calls().empty());

  // The same call with a valid time does travel. The plain backend error comes back under the
  // UNKNOWN code, the client puts the "rpc error" text around it, and the typed error can still be
  // taken out of the result.
  creds = client_->CreateUser(ctx, {}, {}, timeutil::Time::FromUnix(1));
  EXPECT_EQ(creds.error().Text(), "rpc error: code = Unknown desc = create failed");
  ASSERT_NE(fault::As<GRPCStatusError>(creds.error()), nullptr);
}

// Both sanitizers of the running plugin: the inner one scrubs the password, the outer one the
// URL-parsing error.
TEST_F(ClientTest, ErrorsArriveSanitized) {
  // An error passes from db_ through `inner`, then `outer`, and only then to the service, so both
  // have acted before the text leaves the plugin. The map gives each secret and what replaces it.
  auto inner = std::make_shared<DatabaseErrorSanitizerMiddleware>(db_, [] {
    return std::map<std::string, std::string>{{"s3cret", "[password]"}};
  });
  auto outer = std::make_shared<DatabaseErrorSanitizerMiddleware>(inner, nullptr);
  // The secret occurs twice, to check that every occurrence is replaced and not just the first.
  db_->errors["RevokeUser"] = fault::New("ORA-01017: s3cret rejected; s3cret");
  // "%zz" is not a valid escape, so parsing fails with an error that can quote the URL, password
  // included. The whole text is replaced, and even the wrapping "error verifying connection" does
  // not reach the host.
  db_->errors["Init"] = fault::Wrapf("error verifying connection: {{err}}",
                                     urlutil::Parse("oracle://u:s3cret@h%zz/").error());
  Serve(ServiceOver(outer));
  EXPECT_EQ(client_->RevokeUser(Context::Background(), {}, "u").Text(),
            "rpc error: code = Unknown desc = ORA-01017: [password] rejected; [password]");
  EXPECT_EQ(client_->Init(Context::Background(), configmap::NewMap(), true).error().Text(),
            "rpc error: code = Unknown desc = unable to parse connection url");
}

// Whether `s` is whole UTF-8 throughout.
bool WholeUTF8(std::string_view s) {
  while (!s.empty()) {
    char32_t cp;
    const size_t n = strutil::DecodeRune(s, cp);
    // Zero means that no whole character starts here. It has to end the loop, since removing a
    // prefix of zero bytes would repeat the same step for ever.
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

// The bound applies to the size after percent-encoding, where a percent sign, a control byte or a
// byte outside ASCII takes three bytes. With the bound at 4096, 1365 newlines take 4095 and pass,
// while 1366 percent signs take 4098 and are cut. After the mark's 22 bytes, 4074 remain, which is
// room for 1358 characters of three bytes each.
TEST(StatusTest, MessagesAreCutByTheirPercentEncodedSize) {
  struct Case {
    const char* name;
    std::string message;
    bool cut;
    size_t kept;  // bytes of the message kept when cut
  } cases[] = {
      {"printable ASCII up to the bound", std::string(kMaxStatusMessageBytes, 'a'), false, 0},
      // The mark, " [cut from 4097 bytes]", takes 22 bytes of the bound.
      {"one byte beyond", std::string(kMaxStatusMessageBytes + 1, 'a'), true,
       kMaxStatusMessageBytes - 22},
      {"percent signs count three", std::string(kMaxStatusMessageBytes / 3 + 1, '%'), true,
       (kMaxStatusMessageBytes - 22) / 3},
      {"control bytes count three", std::string(kMaxStatusMessageBytes / 3, '\n'), false, 0},
      {"invalid bytes are cut alone", std::string(kMaxStatusMessageBytes, '\xff'), true,
       (kMaxStatusMessageBytes - 22) / 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = CapStatusMessage(c.message);
    // Checked for cut messages too: the mark counts towards the bound and is not added on top of
    // it.
    EXPECT_LE(PercentEncodedSize(got), kMaxStatusMessageBytes);
    if (!c.cut) {
      EXPECT_EQ(got, c.message);
      continue;
    }
    // The mark gives the size of the original message in raw bytes, not its encoded size.
    const std::string mark = " [cut from " + std::to_string(c.message.size()) + " bytes]";
    EXPECT_EQ(got, c.message.substr(0, c.kept) + mark);
  }
}

// An error text far beyond what a call's trailers may carry still reaches the host, cut on a
// character boundary and marked, and the channel goes on serving.
TEST_F(ClientTest, HugeErrorTextsArriveCutAndTheChannelStaysUsable) {
  // Each text is about 100000 bytes; 11 is the length of "ORA-00604: ". The characters take one,
  // two and four raw bytes but one, six and twelve encoded ones, so the cut falls at a different
  // place in each row.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"ascii", "ORA-00604: " + std::string(100000 - 11, 'x')},
      {"two-byte", "ORA-00604: " +
                       [] {
                         // Two bytes are added per step, so the loop stops at 99990 and the whole
                         // text has 100001 bytes. With a 24-byte mark, 676 of these characters
                         // fit: 11 + 676*6 + 24 = 4091, and one more would make 4097.
                         std::string s;
                         while (s.size() < 100000 - 11) s += "\xc3\xa9";  // U+00E9
                         return s;
                       }()},
      {"four-byte after one", "ORA-00604: z" +
                                  [] {
                                    // The extra "z" makes the prefix 12 bytes long. Here 338
                                    // characters fit: 12 + 338*12 + 24 = 4092, and the next would
                                    // need twelve more. A cut by bytes alone could split a
                                    // character and leave invalid UTF-8.
                                    std::string s;
                                    while (s.size() < 100000 - 12)
                                      s += "\xf0\x9f\x94\x91";  // U+1F511
                                    return s;
                                  }()},
  };
  db_->errors["CreateUser"] = fault::New("placeholder");
  Serve(ServiceOver(db_));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_->errors["CreateUser"] = fault::New(c.text);
    auto [ctx, cancel] = callctx::WithTimeout(Context::Background(), std::chrono::minutes(1));
    auto creds = client_->CreateUser(ctx, {}, {}, timeutil::Time::FromUnix(1));
    // Called before the assertions, because a failing ASSERT returns from the test at once and
    // would skip it.
    cancel();
    ASSERT_FALSE(creds.ok());
    const auto* status = fault::As<GRPCStatusError>(creds.error());
    ASSERT_NE(status, nullptr) << creds.error().Text();
    // UNKNOWN is the code given to the backend's plain error, so the call failed with that error
    // and not with one of the transport's own.
    EXPECT_EQ(status->Code(), grpc::StatusCode::UNKNOWN) << status->Message();
    const std::string& got = status->Message();
    const std::string mark = " [cut from " + std::to_string(c.text.size()) + " bytes]";
    // Guards the subtractions below, which would wrap around if the message were shorter than the
    // mark.
    ASSERT_GT(got.size(), mark.size());
    EXPECT_LE(PercentEncodedSize(got), kMaxStatusMessageBytes);
    EXPECT_EQ(got.substr(got.size() - mark.size()), mark);
    const std::string kept = got.substr(0, got.size() - mark.size());
    EXPECT_EQ(c.text.compare(0, kept.size(), kept), 0) << "not a prefix of the error";
    EXPECT_TRUE(WholeUTF8(kept));
    // A character more would not have fitted.
    char32_t cp;
    // Reads the first character that was dropped. Putting it back in front of the mark must break
    // the bound, which proves that the kept part is as long as it can be.
    const size_t next_char = strutil::DecodeRune(std::string_view(c.text).substr(kept.size()), cp);
    EXPECT_GT(PercentEncodedSize(c.text.substr(0, kept.size() + next_char) + mark),
              kMaxStatusMessageBytes);

    // Uses the same client and channel as the failed call, so a connection broken by the large
    // error would show here.
    auto [next, next_cancel] = callctx::WithTimeout(Context::Background(), std::chrono::minutes(1));
    EXPECT_FALSE(client_->RevokeUser(next, {}, "u"));
    next_cancel();
  }
}

// A plugin from before Init: serves Initialize only (or nothing at all).
class LegacyService : public pb::Database::Service {
 public:
  explicit LegacyService(bool serve_initialize) : serve_initialize_(serve_initialize) {}
  // Falls through to the generated base method when Initialize is not served; that one answers
  // UNIMPLEMENTED, as it does for the methods this class does not override, Init among them.
  grpc::Status Initialize(grpc::ServerContext* ctx, const pb::InitializeRequest* req,
                          pb::Empty* resp) override {
    if (!serve_initialize_) return pb::Database::Service::Initialize(ctx, req, resp);
    // The handler runs on a gRPC thread while the test reads these fields from its own.
    std::lock_guard<std::mutex> lock(mu);
    config = req->config();
    verify = req->verify_connection();
    // The config text picks the outcome, so a single service can show both: an empty map arrives
    // as "{}" and fails, anything else succeeds.
    return req->config() == "{}" ? grpc::Status(grpc::StatusCode::UNKNOWN, "legacy failed")
                                 : grpc::Status::OK;
  }
  std::mutex mu;
  std::string config;
  bool verify = false;

 private:
  const bool serve_initialize_;
};

// A plugin that never answers Close: the host's Close gives up after its bound (Close takes no
// context of its own).
class SilentCloseService : public pb::Database::Service {
 public:
  // Polls for cancellation instead of blocking for good. When the host gives up, its call is
  // cancelled and the handler returns, which lets the harness stop the server.
  grpc::Status Close(grpc::ServerContext* ctx, const pb::Empty*, pb::Empty*) override {
    while (!ctx->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return grpc::Status(grpc::StatusCode::CANCELLED, "given up");
  }
};

TEST_F(ClientTest, CloseOfAPluginThatNeverAnswersEndsAtItsBound) {
  // Done by hand instead of through Serve, because the client needs a fourth argument, the bound
  // on Close, set here to 200 ms to keep the test short.
  harness_ = std::make_unique<Harness>(std::make_shared<SilentCloseService>());
  auto [done, cancel] = callctx::WithCancel(Context::Background());
  done_cancel_ = cancel;
  client_ = std::make_unique<gRPCClient>(NewDatabaseClient(harness_->channel()),
                                         harness_->channel(), done, std::chrono::milliseconds(200));
  // Before the bound this call never returned.
  EXPECT_TRUE(client_->Close());
}

// The service answers Init with UNIMPLEMENTED, and the client then sends the same config through
// Initialize. That reply has no config, so on success the caller gets back its own map, the same
// pointer with unchanged contents.
TEST_F(ClientTest, InitFallsBackToInitialize) {
  auto legacy = std::make_shared<LegacyService>(true);
  Serve(legacy);
  auto mine = configmap::FromJson({{"connection_url", "x"}});
  // A copy of the contents, since `mine` is a pointer and comparing it with itself would not
  // reveal a change.
  auto before = *mine;
  auto got = client_->Init(Context::Background(), mine, true);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, mine);
  EXPECT_EQ(*mine, before);
  {
    // The block ends before the next Init: its handler locks the same mutex, and holding it here
    // would leave the two waiting for each other.
    std::lock_guard<std::mutex> lock(legacy->mu);
    EXPECT_EQ(legacy->config, R"({"connection_url":"x"})");
    EXPECT_TRUE(legacy->verify);
  }
  // The error of the Initialize call is the one reported.
  EXPECT_EQ(client_->Init(Context::Background(), configmap::NewMap(), false).error().Text(),
            "rpc error: code = Unknown desc = legacy failed");
}

TEST_F(ClientTest, InitFallbackWithoutEitherMethodReportsInitialize) {
  Serve(std::make_shared<LegacyService>(false));
  auto got = client_->Init(Context::Background(), configmap::NewMap(), false);
  ASSERT_FALSE(got.ok());
  // Nothing follows "desc = " because the generated method gives no message.
  EXPECT_EQ(got.error().Text(), "rpc error: code = Unimplemented desc = ");
}

TEST_F(ClientTest, CallInFlightWhenThePluginGoesAwayIsPluginShutdown) {
  db_->block_create_user = true;
  Serve(ServiceOver(db_));
  fault::Error err;
  std::thread caller([&] {
    err = client_->CreateUser(Context::Background(), {}, {}, timeutil::Time::FromUnix(1)).error();
  });
  // Waits until the backend has recorded the call, so that the cancellation below meets a call in
  // flight and not one still to be sent.
  db_->WaitForCalls(1);
  done_cancel_();
  // `err` is written by the other thread and may be read only after this join.
  caller.join();
  EXPECT_EQ(err, ErrPluginShutdown);
  EXPECT_EQ(err.Text(), "plugin shutdown");
  db_->WaitForCalls(2);  // the host's cancellation reached the backend's context

  // After shutdown: bound calls map to "plugin shutdown", Type and Close do not.
  EXPECT_EQ(client_->RevokeUser(Context::Background(), {}, "u"), ErrPluginShutdown);
  auto type = client_->Type();
  ASSERT_FALSE(type.ok());
  // rfind with position 0 tests for a prefix; the description after it is left open.
  EXPECT_EQ(type.error().Text().rfind("rpc error: code = Canceled desc = ", 0), 0u)
      << type.error().Text();
  EXPECT_NE(client_->Close(), ErrPluginShutdown);
}

// The same situation as a plugin shutdown, except that the caller's own context ends. The client
// must tell the two apart and report an ordinary cancellation.
TEST_F(ClientTest, CallerCancellationIsNotShutdown) {
  db_->block_create_user = true;
  Serve(ServiceOver(db_));
  auto [ctx, cancel] = callctx::WithCancel(Context::Background());
  fault::Error err;
  // The copy `ctx = ctx` is needed because a structured binding cannot portably be captured by
  // reference in a lambda.
  std::thread caller([&, ctx = ctx] {
    err = client_->CreateUser(ctx, {}, {}, timeutil::Time::FromUnix(1)).error();
  });
  db_->WaitForCalls(1);
  cancel();
  caller.join();
  EXPECT_EQ(err.Text().rfind("rpc error: code = Canceled", 0), 0u) << err.Text();
  db_->WaitForCalls(2);
}

// Eight threads make 20 calls each on one shared client. Each thread uses its number as display
// name, so a reply delivered to the wrong caller has the wrong username and is missing from the
// total of 160.
TEST_F(ClientTest, ConcurrentCalls) {
  Serve(ServiceOver(db_));
  std::vector<std::thread> threads;
  std::atomic<int> ok = 0;
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      for (int j = 0; j < 20; ++j) {
        auto c = client_->CreateUser(Context::Background(), {}, {std::to_string(i), "r"},
                                     timeutil::Time::FromUnix(j));
        if (c.ok() && c->username == "u-" + std::to_string(i)) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 160);
}

// The service's workers and queue.

using testutil::ProcessThreads;

// A recording backend whose CreateUser, for a display name starting with "hold", waits until its
// context ends or the test releases it, and records how its context ended.
class HoldingDatabase : public RecordingDatabase {
 public:
  fault::Result<UserCredentials> CreateUser(const Context& ctx, Statements statements,
                                            UsernameConfig username_config,
                                            timeutil::Time expiration) override {
    // Decided before username_config is moved into the base call, after which its contents can no
    // longer be relied on.
    bool hold = username_config.DisplayName.rfind("hold", 0) == 0;
    // Recorded before the wait, so held calls already appear in Calls() and DisplayNames().
    auto creds = RecordingDatabase::CreateUser(ctx, std::move(statements),
                                               std::move(username_config), expiration);
    if (!hold) return creds;
    // The callback takes mu_ so that its notification cannot fall between the predicate check and
    // the start of the wait, where it would be lost. It is registered before mu_ is locked here,
    // and since `lock` is declared later, mu_ is free again before the registration is destroyed.
    auto wake = ctx.OnDone([this] {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    ++holding_;
    cv_.notify_all();
    // One condition variable serves both these held calls and the test waiting in WaitHolding, so
    // each change of state has to use notify_all; notify_one could wake the wrong side.
    cv_.wait(lock, [&] { return released_ || ctx.Done(); });
    --holding_;
    // A call that is released while its context is still live adds nothing to ended_.
    if (ctx.Done()) ended_.push_back(ctx.Err());
    cv_.notify_all();
    return creds;
  }

  // Waits until `n` calls are held at once; false after a minute.
  bool WaitHolding(int n) {
    // The count must match exactly, which also lets a test wait for 0. That is true before any
    // call has arrived, so first wait for the calls to be held and then for them to leave.
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return holding_ == n; });
  }
  // The release is permanent: released_ is not reset, so later "hold" calls return without
  // waiting.
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // How the contexts of held calls ended, for those that ended before their release.
  std::vector<fault::Error> Ended() {
    std::lock_guard<std::mutex> lock(mu_);
    return ended_;
  }
  std::vector<std::string> DisplayNames() {
    std::vector<std::string> names;
    for (const auto& c : Calls()) names.push_back(c.username_config.DisplayName);
    return names;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int holding_ = 0;                  // guarded by mu_
  bool released_ = false;            // guarded by mu_
  std::vector<fault::Error> ended_;  // guarded by mu_
};

// A held backend whose Init is that of a real connection producer (never connecting: nothing
// verifies), so that the pool limit is the one the producer settles on.
class PooledHoldingDatabase : public HoldingDatabase {
 public:
  int64_t PoolLimit() const override { return producer_.SettledMaxOpenConnections(); }
  fault::Result<configmap::ConfigMap> Init(const Context& ctx, configmap::ConfigMap config,
                                           bool verify_connection) override {
    // Goes to the producer instead of the recording base class, so Init does not appear among this
    // backend's recorded calls.
    return producer_.Init(ctx, std::move(config), verify_connection);
  }

 private:
  connutil::SQLConnectionProducer producer_{"oci8"};
};

// Counts the answers of calls by status code.
class Tally {
 public:
  void Add(grpc::StatusCode code) {
    std::lock_guard<std::mutex> lock(mu_);
    ++counts_[code];
    cv_.notify_all();
  }
  // Waits until `n` calls have been answered with `code`; false after a minute.
  bool WaitFor(grpc::StatusCode code, int n) {
    std::unique_lock<std::mutex> lock(mu_);
    // Uses "at least", because more answers may arrive before the waiter wakes. Indexing adds a
    // zero entry for a code not seen yet, so even this read needs the lock.
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return counts_[code] >= n; });
  }
  int Count(grpc::StatusCode code) {
    std::lock_guard<std::mutex> lock(mu_);
    return counts_[code];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<grpc::StatusCode, int> counts_;  // guarded by mu_
};

// One CreateUser in flight on the generated stub's callback API. Destruction cancels it and
// waits for its answer.
class PendingCreate {
 public:
  // The callback API keeps pointers to the context, request and response until the call is
  // answered, hence they are members and not locals. Without a timeout the call has no deadline
  // and ends only by an answer or by cancellation. A Tally passed in must outlive this object, so
  // tests declare it first.
  PendingCreate(pb::Database::Stub& stub, const std::string& display_name,
                std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                Tally* tally = nullptr) {
    req_.mutable_username_config()->set_displayname(display_name);
    *req_.mutable_expiration() = Ts(1);
    if (timeout) ctx_.set_deadline(std::chrono::system_clock::now() + *timeout);
    stub.async()->CreateUser(&ctx_, &req_, &resp_, [this, tally](grpc::Status status) {
      // The tally is updated before done_, so once Wait returns the answer has been counted.
      // Notifying under the lock keeps a waiting destructor from going on until the callback has
      // finished with the condition variable.
      std::lock_guard<std::mutex> lock(mu_);
      if (tally) tally->Add(status.error_code());
      status_ = std::move(status);
      done_ = true;
      cv_.notify_all();
    });
  }
  // TryCancel has no effect on a call that is already answered. The wait is what makes destruction
  // possible, since the callback uses `this`.
  ~PendingCreate() {
    ctx_.TryCancel();
    Wait();
  }
  PendingCreate(const PendingCreate&) = delete;
  PendingCreate& operator=(const PendingCreate&) = delete;

  void Cancel() { ctx_.TryCancel(); }
  // May be called repeatedly; the status is returned by copy and stays available.
  grpc::Status Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    return status_;
  }

 private:
  grpc::ClientContext ctx_;
  pb::CreateUserRequest req_;
  pb::CreateUserResponse resp_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;    // guarded by mu_
  grpc::Status status_;  // guarded by mu_
};

TEST(ServiceTest, HostCancellationEndsTheBackendsContext) {
  auto db = std::make_shared<HoldingDatabase>();
  Harness h(ServiceOver(db));
  auto stub = h.Stub();
  PendingCreate call(*stub, "hold");
  // Cancelling earlier could end the call before it reached the backend, and nothing would then be
  // recorded in Ended().
  ASSERT_TRUE(db->WaitHolding(1));
  call.Cancel();
  EXPECT_EQ(call.Wait().error_code(), grpc::StatusCode::CANCELLED);
  // The caller's own answer can arrive before the backend has noticed the cancellation, so the
  // test waits for the held call to leave before it reads how the context ended.
  ASSERT_TRUE(db->WaitHolding(0));
  EXPECT_EQ(db->Ended(), std::vector<fault::Error>{callctx::kCanceled});
}

// Two workers, a queue of one.
TEST(ServiceTest, CallsThatEndWhileQueuedLeaveTheQueueAndNeverReachTheBackend) {
  auto db = std::make_shared<HoldingDatabase>();
  // The limits are the fewest workers, the most workers and the queue length. Equal first values
  // fix the number of workers, whatever pool limit the backend reports.
  Harness h(NewDatabaseService(std::make_shared<gRPCServer>(db), {2, 2, 1}));
  auto stub = h.Stub();
  PendingCreate hold0(*stub, "hold-0"), hold1(*stub, "hold-1");
  ASSERT_TRUE(db->WaitHolding(2));  // every worker busy from here on

  // Probes are refused while the queue is full and time out in it once it is empty.
  auto wait_queue_empty = [&] {
    for (;;) {
      // The server drops an ended call from its queue at some moment after the caller has its
      // answer, so the test has to poll. A refusal comes back at once and the loop tries again; a
      // probe that gets the free place finds no worker and runs into its 200 ms deadline. If ended
      // calls kept their place, each probe would be refused and the loop would not finish.
      PendingCreate probe(*stub, "probe", std::chrono::milliseconds(200));
      auto code = probe.Wait().error_code();
      if (code == grpc::StatusCode::RESOURCE_EXHAUSTED) continue;
      EXPECT_EQ(code, grpc::StatusCode::DEADLINE_EXCEEDED);
      return;
    }
  };

  PendingCreate late(*stub, "late", std::chrono::milliseconds(50));
  EXPECT_EQ(late.Wait().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  wait_queue_empty();

  PendingCreate cancelled(*stub, "cancelled");
  cancelled.Cancel();
  EXPECT_EQ(cancelled.Wait().error_code(), grpc::StatusCode::CANCELLED);
  wait_queue_empty();

  db->Release();
  EXPECT_TRUE(hold0.Wait().ok());
  EXPECT_TRUE(hold1.Wait().ok());
  PendingCreate after(*stub, "after");
  EXPECT_TRUE(after.Wait().ok());
  // The last probe may still reach the backend: nothing waited for its own removal, and the
  // server's deadline of a call comes a moment after its caller's.
  auto names = db->DisplayNames();
  names.erase(std::remove(names.begin(), names.end(), "probe"), names.end());
  // The two held calls may reach the backend in either order. "late" and "cancelled" must be
  // missing from the list.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"after", "hold-0", "hold-1"}));
}

// One worker, a queue of one.
TEST(ServiceTest, ACallBeyondTheQueueIsRefusedAtOnce) {
  auto db = std::make_shared<HoldingDatabase>();
  Harness h(NewDatabaseService(std::make_shared<gRPCServer>(db), {1, 1, 1}));
  auto stub = h.Stub();
  PendingCreate hold(*stub, "hold");
  ASSERT_TRUE(db->WaitHolding(1));
  Tally tally;
  // The two calls race for the single place in the queue, so the checks below accept either one as
  // the winner.
  PendingCreate x(*stub, "x", std::nullopt, &tally), y(*stub, "y", std::nullopt, &tally);
  ASSERT_TRUE(tally.WaitFor(grpc::StatusCode::RESOURCE_EXHAUSTED, 1));
  db->Release();
  auto sx = x.Wait(), sy = y.Wait();
  // If x succeeded, y has to be the refused one, and the other way round. Together with the check
  // that one is ok, exactly one of them was refused.
  const auto& refused = sx.ok() ? sy : sx;
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(refused.error_message(), "too many calls waiting for the database backend");
  EXPECT_TRUE(sx.ok() || sy.ok());
  auto names = db->DisplayNames();
  ASSERT_EQ(names.size(), 2u);
  // The first name is "hold", recorded before the others were sent; the second is the call that
  // waited in the queue.
  EXPECT_EQ(names[1], sx.ok() ? "x" : "y");
}

// Type never touches the database: it is answered while every worker is busy and the queue is
// full.
TEST(ServiceTest, TypeIsAnsweredWhileTheQueueIsFull) {
  auto db = std::make_shared<HoldingDatabase>();
  Harness h(NewDatabaseService(std::make_shared<gRPCServer>(db), {1, 1, 1}));
  auto stub = h.Stub();
  PendingCreate hold(*stub, "hold");
  ASSERT_TRUE(db->WaitHolding(1));
  Tally tally;
  PendingCreate x(*stub, "x", std::nullopt, &tally), y(*stub, "y", std::nullopt, &tally);
  ASSERT_TRUE(tally.WaitFor(grpc::StatusCode::RESOURCE_EXHAUSTED, 1));
  for (int i = 0; i < 3; ++i) {
    grpc::ClientContext ctx;
    // If Type had to wait for a worker, this deadline would turn a hang into a failure.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(1));
    pb::Empty req;
    pb::TypeResponse resp;
    auto status = stub->Type(&ctx, req, &resp);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(resp.type(), "recording");
  }
  db->Release();
  EXPECT_TRUE(hold.Wait().ok());
  EXPECT_NE(x.Wait().ok(), y.Wait().ok());  // one waited, one was refused
}

TEST(ServiceTest, ThreadsStayBoundedWhateverTheNumberOfCalls) {
  // Of the 300 calls, 4 are held by workers and 16 are queued, so 280 must be refused.
  constexpr int kWorkers = 4, kQueue = 16, kCalls = 300;
  auto db = std::make_shared<HoldingDatabase>();
  Harness h(NewDatabaseService(std::make_shared<gRPCServer>(db), {kWorkers, kWorkers, kQueue}));
  auto stub = h.Stub();
  {
    // One finished call first, so that the threads started on first use are already part of the
    // `before` count.
    PendingCreate warm(*stub, "warm");
    ASSERT_TRUE(warm.Wait().ok());
  }
  const int before = ProcessThreads();
  Tally tally;
  // Declared after the tally, so it is destroyed first, while the callbacks can still count into
  // it.
  std::vector<std::unique_ptr<PendingCreate>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(std::make_unique<PendingCreate>(*stub, "hold", std::nullopt, &tally));
  }
  // Every call has reached the service once all but the held and queued ones are refused.
  ASSERT_TRUE(tally.WaitFor(grpc::StatusCode::RESOURCE_EXHAUSTED, kCalls - kWorkers - kQueue));
  ASSERT_TRUE(db->WaitHolding(kWorkers));
  const int during = ProcessThreads();
  // The workers, and room for what gRPC itself may start; a thread per call would be hundreds.
  EXPECT_LE(during, before + kWorkers + 32) << "before: " << before;
  db->Release();
  // After the release the 4 held and 16 queued calls all succeed, and the count of refusals must
  // still be exactly 280.
  ASSERT_TRUE(tally.WaitFor(grpc::StatusCode::OK, kWorkers + kQueue));
  EXPECT_EQ(tally.Count(grpc::StatusCode::RESOURCE_EXHAUSTED), kCalls - kWorkers - kQueue);
}

// The workers follow the limit the backend's producer settled on, however the host wrote it:
// as a number, as text in any integer form the producer reads, or under a key in another case.
TEST(ServiceTest, WorkersFollowThePoolLimitOfInit) {
  struct Case {
    const char* config;
    int want;  // the limit plus the spare workers
  } cases[] = {
      {R"({"connection_url":"x","max_open_connections":6})", 8},
      {R"({"connection_url":"x","max_open_connections":16})", 18},
      {R"({"connection_url":"x","max_open_connections":"16"})", 18},
      {R"({"connection_url":"x","MAX_OPEN_CONNECTIONS":16})", 18},
      {R"({"connection_url":"x","Max_Open_Connections":"0x10"})", 18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    auto db = std::make_shared<PooledHoldingDatabase>();
    Harness h(ServiceOver(db));
    auto stub = h.Stub();
    {
      // Init has to be answered before any CreateUser is sent, since it is what settles the pool
      // limit and with it the number of workers.
      grpc::ClientContext ctx;
      pb::InitRequest req;
      req.set_config(c.config);
      pb::InitResponse resp;
      ASSERT_TRUE(stub->Init(&ctx, req, &resp).ok());
    }
    std::vector<std::unique_ptr<PendingCreate>> calls;
    // Sends as many calls as there should be workers and needs all of them held at the same time.
    // With a limit of 6 that is 8 calls; with fewer workers, some would stay in the queue and
    // WaitHolding would time out.
    for (int i = 0; i < c.want; ++i)
      calls.push_back(std::make_unique<PendingCreate>(*stub, "hold"));
    EXPECT_TRUE(db->WaitHolding(c.want));
    db->Release();
    for (auto& call : calls) EXPECT_TRUE(call->Wait().ok());
  }
}

TEST(ServiceTest, WorkersForAPoolLimit) {
  const DatabaseServiceLimits limits;  // 4 to 64, two spare
  struct Case {
    int64_t limit;
    size_t want;
  } cases[] = {
      {0, 7},  // none reported: unchanged
      {1, 4},
      {2, 4},
      {6, 8},
      {62, 64},
      {63, 64},
      {1000, 64},
      {-1, 64},  // no limit
      {std::numeric_limits<int64_t>::max(), 64},
      {std::numeric_limits<int64_t>::min(), 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    // The 7 is the current number of workers and comes back only when the limit is 0. Otherwise
    // the result is the limit plus two, kept within 4 and 64: 1 gives 3 and is raised to 4, 63
    // gives 65 and is lowered to 64. The largest int64 must not overflow when the spare workers
    // are added.
    EXPECT_EQ(DatabaseWorkersFor(c.limit, 7, limits), c.want);
  }
  // Here the range is 2 to 10 with the usual two spare workers: 1 gives 3, and 9 gives 11, lowered
  // to 10.
  EXPECT_EQ(DatabaseWorkersFor(1, 7, {2, 10, 1}), 3u);
  EXPECT_EQ(DatabaseWorkersFor(9, 7, {2, 10, 1}), 10u);
  EXPECT_EQ(DatabaseWorkersFor(5, 7, {12, 10, 1}), 12u);  // a floor above the ceiling wins
}

// The service asks the backend behind the sanitizer, not the configuration sent.
TEST(ServiceTest, ThePoolLimitPassesThroughTheSanitizer) {
  auto db = std::make_shared<PooledHoldingDatabase>();
  auto sanitized = std::make_shared<DatabaseErrorSanitizerMiddleware>(db, nullptr);
  gRPCServer server(sanitized);
  // Zero until the backend has been initialized, the value for which DatabaseWorkersFor leaves the
  // number of workers alone.
  EXPECT_EQ(server.PoolLimit(), 0);
  // Init is called on the backend directly, past the server and the sanitizer, so the server can
  // learn the new limit only by asking down the chain.
  ASSERT_TRUE(
      db->Init(Context::Background(), configmap::FromJson({{"connection_url", "x"}}), false).ok());
  // The config names no limit, so 2 is what the producer settles on by itself.
  EXPECT_EQ(server.PoolLimit(), 2);
  ASSERT_TRUE(
      db->Init(Context::Background(), configmap::FromJson({{"MAX_OPEN_CONNECTIONS", "-1"}}), false)
          .ok());
  // The limit was sent as text under an upper-case key and still arrives as the number -1, which
  // stands for no limit.
  EXPECT_EQ(server.PoolLimit(), -1);
}

}  // namespace
}  // namespace plugindb
