#include "api/jsonutil/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <sstream>
#include <string>

#include "tests/testutil/gzip.h"

namespace jsonutil {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testutil::Gzip;

// The marker byte and the compressed bytes after it.
std::string Marked(char marker, const std::string& body) {
  std::string out(1, marker);
  out.append(body);
  return out;
}

// 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer can hold, and 0.10 would
// lose its last zero if it were stored as a double.
TEST(DecodeJSONTest, NumbersKeepTheirTextAndStayApartFromStrings) {
  Value v;
  ASSERT_FALSE(DecodeJSON(
      R"({"int":42,"neg":-3,"exp":1.5e3,"frac":0.10,"big":18446744073709551616,"str":"42",
          "list":[1,true,null,{"x":2}]})",
      &v));
  struct Case {
    const char* key;
    const char* text;
  } numbers[] = {{"int", "42"},
                 {"neg", "-3"},
                 {"exp", "1.5e3"},
                 {"frac", "0.10"},
                 {"big", "18446744073709551616"}};
  for (const auto& c : numbers) {
    SCOPED_TRACE(c.key);
    const Value* f = v.Field(c.key);
    ASSERT_NE(f, nullptr);
    ASSERT_NE(f->AsNumberText(), nullptr);
    EXPECT_EQ(*f->AsNumberText(), c.text);
    EXPECT_EQ(f->AsString(), nullptr);
  }
  ASSERT_NE(v.Field("str")->AsString(), nullptr);
  EXPECT_EQ(v.Field("str")->AsNumberText(), nullptr);
  EXPECT_EQ(v.Field("list")->Dump(), R"([1,true,null,{"x":2}])");
}

// Data and data differ only in case, so each lookup must prefer the exact name; lease_id has no
// exact match and is found by ignoring case.
TEST(DecodeJSONTest, FieldMatchesExactlyThenIgnoringCase) {
  Value v;
  ASSERT_FALSE(DecodeJSON(R"({"Data":1,"data":2,"LEASE_ID":"x"})", &v));
  EXPECT_EQ(*v.Field("data")->AsNumberText(), "2");
  EXPECT_EQ(*v.Field("Data")->AsNumberText(), "1");
  EXPECT_EQ(*v.Field("lease_id")->AsString(), "x");
  EXPECT_EQ(v.Field("missing"), nullptr);
}

// The leading spaces have to be skipped, and the second object must not cause an error.
TEST(DecodeJSONTest, ReadsOneValueAndIgnoresTheRest) {
  std::istringstream in(R"(  {"a":"b"} {"second":1})");
  Value v;
  ASSERT_FALSE(DecodeJSONFromReader(&in, &v));
  EXPECT_EQ(v.Dump(), R"({"a":"b"})");
}

TEST(DecodeJSONTest, CompressedInput) {
  Value v;
  ASSERT_FALSE(DecodeJSON(Marked('G', Gzip(R"({"errors":["a"]})")), &v));
  EXPECT_EQ(v.Dump(), R"({"errors":["a"]})");
}

TEST(DecodeJSONTest, Failures) {
  Value untouched = Value::String("keep");
  struct Case {
    const char* name;
    std::string input;
    std::string want;  // exact, or a prefix when ending in "*"
  } cases[] = {
      {"empty", "", "'data' being decoded is nil"},
      {"canary only", "G", "failed to decompress JSON: invalid 'data' after the canary"},
      {"plain text starting with S", "Server is down", "failed to decompress JSON: snappy: *"},
      {"gzip of nothing", Marked('G', Gzip("")), "decompressed data being decoded is invalid"},
      {"white space only", " \n\t ", "end of input"},
      {"not json", "<html>", "*"},
      {"truncated", R"({"a":)", "*"},
      {"too deep", std::string(10001, '[') + std::string(10001, ']'), "exceeded max depth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value v = untouched;
    fault::Error err = DecodeJSON(c.input, &v);
    ASSERT_TRUE(err);
    if (c.want.back() == '*') {
      EXPECT_THAT(err.Text(), StartsWith(c.want.substr(0, c.want.size() - 1)));
    } else {
      EXPECT_EQ(err.Text(), c.want);
    }
    EXPECT_EQ(v, untouched);
  }
  Value v;
  // The input may be a token or a secret: no error text quotes a piece of it.
  for (const char* input : {R"({"signature":"c2VjcmV0LXNpZ25hdHVyZQ)", R"({"k": c2VjcmV0})",
                            R"(["c2VjcmV0", c2VjcmV0)"}) {
    SCOPED_TRACE(input);
    fault::Error err = DecodeJSON(input, &v);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Text(), Not(HasSubstr("c2VjcmV0")));
    EXPECT_THAT(err.Text(), Not(HasSubstr("last read")));
  }
  EXPECT_TRUE(fault::Is(DecodeJSON("   ", &v), ErrEndOfInput));
  EXPECT_EQ(DecodeJSON("{}", nullptr).Text(), "output parameter 'out' is nil");
  EXPECT_EQ(DecodeJSONFromReader(nullptr, &v).Text(), "'io.Reader' being decoded is nil");
}

// The innermost bracket opens with 9999 containers on the stack, just under the limit; the failure
// table uses 10001 brackets, where the last one is refused.
TEST(DecodeJSONTest, DeepButAllowedNesting) {
  Value v;
  ASSERT_FALSE(DecodeJSON(std::string(10000, '[') + std::string(10000, ']'), &v));
}

// Far below the default stack of the plugin's threads (see below).
constexpr size_t kSmallStack = size_t{256} * 1024;

// Runs `fn` on a thread of its own with a stack of `bytes`, and joins it.
void RunOnStack(size_t bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  const int created =
      pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attr);
  ASSERT_EQ(created, 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

// Every thread of the plugin (gRPC's and the service's workers) gets the process's default
// stack, 8 MiB unless the host lowers it. Values as deep as the decoder accepts are decoded,
// copied, compared, written and destroyed on a small fraction of that.
TEST(ValueTest, DeepestAcceptedValuesNeedLittleStack) {
  constexpr int kDepth = 10000;
  const std::string object = [] {
    std::string t;
    for (int i = 0; i < kDepth; ++i) t += R"({"a":)";
    return t + "1" + std::string(kDepth, '}');
  }();
  const std::string array = std::string(kDepth, '[') + std::string(kDepth, ']');
  const std::string mixed = [] {
    std::string t;
    for (int i = 0; i < kDepth / 2; ++i) t += R"([{"k":)";
    t += "null";
    for (int i = 0; i < kDepth / 2; ++i) t += "}]";
    return t;
  }();
  for (const std::string* text : {&object, &array, &mixed}) {
    SCOPED_TRACE(text->substr(0, 12));
    fault::Error decoded;
    bool copies_equal = false, assigned_equal = false, moved_equal = false, differ = true;
    std::string dumped;
    RunOnStack(kSmallStack, [&] {
      Value v;
      decoded = DecodeJSON(*text, &v);
      if (decoded) return;
      Value copy(v);
      copies_equal = copy == v;
      Value assigned = Value::Bool(true);
      assigned = copy;
      assigned_equal = assigned == v;
      Value moved(std::move(copy));
      moved_equal = moved == v;
      Value other;
      (void)DecodeJSON(*text, &other);
      // Unequal only at the innermost level.
      Value* inner = &other;
      for (;;) {
        if (Array* a = inner->MutableArray(); a && !a->empty()) {
          inner = &a->back();
        } else if (Object* o = inner->MutableObject(); o && !o->empty()) {
          inner = &o->begin()->second;
        } else {
          break;
        }
      }
      *inner = Value::String("x");
      differ = !(other == v);
      dumped = v.Dump();
      v = Value();  // destroyed by assignment
    });
    ASSERT_FALSE(decoded) << decoded.Text();
    EXPECT_TRUE(copies_equal);
    EXPECT_TRUE(assigned_equal);
    EXPECT_TRUE(moved_equal);
    EXPECT_TRUE(differ);
    EXPECT_EQ(dumped, *text);
  }
}

// A decoding that fails deep inside the input releases what it built on the same small stack.
TEST(ValueTest, AFailedDeepDecodingNeedsLittleStack) {
  fault::Error err;
  RunOnStack(kSmallStack, [&] {
    Value v;
    err = DecodeJSON(std::string(10000, '[') + "x", &v);
  });
  EXPECT_TRUE(err);
}

// Copies are independent, and a value may take the place of its own container.
TEST(ValueTest, CopiesAreDeepAndAValueMayReplaceItsContainer) {
  Value v;
  ASSERT_FALSE(DecodeJSON(R"({"a":[1,{"b":"c"}],"d":{}})", &v));
  Value copy = v;
  (*copy.MutableObject())["a"] = Value::Number("2");
  EXPECT_EQ(v.Dump(), R"({"a":[1,{"b":"c"}],"d":{}})");
  EXPECT_EQ(copy.Dump(), R"({"a":2,"d":{}})");
  EXPECT_NE(copy, v);

  Value& list = (*v.MutableObject())["a"];
  v = std::move((*list.MutableArray())[1]);
  EXPECT_EQ(v.Dump(), R"({"b":"c"})");
  Value& self = v;
  v = self;
  EXPECT_EQ(v.Dump(), R"({"b":"c"})");
}

// The input has b first but the dump has a first, and the quote and newline must come out escaped
// again.
TEST(ValueTest, DumpEscapesAndSortsMembers) {
  Value v;
  ASSERT_FALSE(DecodeJSON(R"({"b":"q\"uote\n","a":[]})", &v));
  EXPECT_EQ(v.Dump(), R"({"a":[],"b":"q\"uote\n"})");
}

}  // namespace
}  // namespace jsonutil
