#include "helper/configmap/config_map.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <string>

namespace configmap {
namespace {

// 'B' is byte 0x42 and 'a' is 0x61, so the upper-case key comes first; a case-blind sort would put
// it elsewhere. `1.0` and `1` stay distinct because encoding keeps a number's stored kind.
TEST(ConfigMapTest, EncodesKeysInByteOrderAndAbsentAsNull) {
  ConfigMap map = NewMap();
  (*map)["b"] = 1.0;
  (*map)["a"] = "x";
  (*map)["B"] = true;
  (*map)["nested"] = Json::object({{"z", 1}, {"y", nullptr}});
  auto text = Encode(map);
  ASSERT_TRUE(text.ok()) << text.error().Text();
  EXPECT_EQ(*text, R"({"B":true,"a":"x","b":1.0,"nested":{"y":null,"z":1}})");
  EXPECT_EQ(*Encode(ConfigMap()), "null");
}

TEST(ConfigMapTest, EncodingRefusesNonFiniteNumbersAndReplacesBadUtf8) {
  ConfigMap map = NewMap();
  (*map)["x"] = std::nan("");
  EXPECT_EQ(Encode(map).error().Text(), "cannot encode NaN in JSON");
  (*map)["x"] = std::string("ab\xe2\x82", 4);  // cut inside a multi-byte character
  // The two bytes left of the cut character become one U+FFFD (EF BF BD), not one each.
  auto text = Encode(map);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "{\"x\":\"ab\xef\xbf\xbd\"}");
}

TEST(ConfigMapTest, DecodeTurnsNumbersIntoDoubles) {
  auto map = Decode(R"({"max_open_connections": 4, "list": [1, "a"], "n": {"k": 2}})");
  ASSERT_TRUE(map.ok()) << map.error().Text();
  ASSERT_TRUE(*map);
  EXPECT_TRUE((**map)["max_open_connections"].is_number_float());
  EXPECT_EQ((**map)["max_open_connections"].get<double>(), 4.0);
  EXPECT_TRUE((**map)["list"][0].is_number_float());
  EXPECT_TRUE((**map)["n"]["k"].is_number_float());
}

TEST(ConfigMapTest, DecodeNullAndErrors) {
  auto null_map = Decode("null");
  ASSERT_TRUE(null_map.ok());
  // Success with an empty handle: `ok()` alone does not tell a caller that there is a map to use.
  EXPECT_FALSE(*null_map);
  EXPECT_EQ(Decode("").error().Text(), "empty JSON input");
  EXPECT_FALSE(Decode("{").ok());
  EXPECT_EQ(Decode("[1]").error().Text(), "a configuration map is a JSON object, not a JSON array");
  EXPECT_FALSE(Decode("\"text\"").ok());
}

TEST(ConfigMapTest, DecodeIntoMergesIntoTheCallersOwnMap) {
  ConfigMap mine = NewMap();
  (*mine)["keep"] = "me";
  ConfigMap alias = mine;
  ASSERT_FALSE(DecodeInto(R"({"password":"new"})", mine));
  EXPECT_EQ(mine, alias);  // the very same map
  EXPECT_EQ((*alias)["password"], "new");
  EXPECT_EQ((*alias)["keep"], "me");
  ASSERT_FALSE(DecodeInto("null", mine));
  EXPECT_EQ(mine, alias);
  ConfigMap absent;
  ASSERT_FALSE(DecodeInto(R"({"a":1})", absent));
  ASSERT_TRUE(absent);
}

TEST(ConfigMapTest, DecodeErrorsDoNotQuoteTheInput) {
  const char* cases[] = {
      R"({"password": s3cretpw})",
      "{\"password\":\"s3cretpw\xff\"}",
      R"({"password":"s3cretpw)",
      R"({"password":"s3cretpw"} s3cretpw)",
  };
  for (const char* in : cases) {
    SCOPED_TRACE(in);
    auto map = Decode(in);
    ASSERT_FALSE(map.ok());
    // Searching for a prefix of the secret also catches a message that quotes only part of it.
    EXPECT_EQ(map.error().Text().find("s3cret"), std::string::npos) << map.error().Text();
    EXPECT_NE(map.error().Text().find("parse error"), std::string::npos) << map.error().Text();
  }
  EXPECT_NE(Decode(R"({"a":1} x)").error().Text().find("expected end of input"), std::string::npos);
}

TEST(ConfigMapTest, DeepNestingIsRefusedNotOverflowingTheStack) {
  std::string deep = "{\"a\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_EQ(Decode(deep).error().Text(), "JSON nested deeper than 512 levels");
  std::string fine = "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_TRUE(Decode(fine).ok());
  // Brackets inside texts do not count.
  EXPECT_TRUE(Decode("{\"a\":\"" + std::string(20000, '[') + "\\\"\"}").ok());
}

// An object holding `levels` levels of objects and arrays in turn (the map itself the first),
// with a number at each level.
std::string Nested(int levels) {
  std::string open, close;
  for (int i = 0; i < levels; ++i) {
    const bool object = i % 2 == 0, last = i + 1 == levels;
    open += object ? (last ? "{\"n\":1" : "{\"n\":1,\"k\":") : (last ? "[1" : "[1,");
    close.insert(0, object ? "}" : "]");
  }
  return open + close;
}

TEST(ConfigMapTest, NestingIsBoundedAtTheLimitAndBeyondIt) {
  EXPECT_EQ(kMaxDepth, 512);
  EXPECT_TRUE(Decode(Nested(kMaxDepth)).ok());
  EXPECT_EQ(Decode(Nested(kMaxDepth + 1)).error().Text(), "JSON nested deeper than 512 levels");
  ConfigMap target;
  EXPECT_EQ(DecodeInto(Nested(kMaxDepth + 1), target).Text(), "JSON nested deeper than 512 levels");
  EXPECT_FALSE(target);

  // A map built in code is held to the same limit when it is encoded.
  Json deep = Json::object();
  for (int i = 1; i < kMaxDepth; ++i) deep = Json::array({std::move(deep)});
  auto map = FromJson(Json::object({{"k", deep}}));
  EXPECT_EQ(Encode(map).error().Text(), "cannot encode JSON nested deeper than 512 levels");
  (*map)["k"] = std::move(deep[0]);
  EXPECT_TRUE(Encode(map).ok());
}

// Everything the plugin does with a map at the deepest nesting it accepts fits on a thread of
// 256 KiB, less than the plugin's threads (gRPC's and the database workers, which take the
// process's default size from RLIMIT_STACK) are ever given.
TEST(ConfigMapTest, TheDeepestAcceptedMapFitsOnASmallThreadStack) {
  // AddressSanitizer's red zones make every frame several times larger (at -O1 the test needs
  // between 256 and 512 KiB there), and so does a build without optimisation (the library's
  // copy of a map, which recurses, keeps every temporary in its frame at -O0); the bound is about
  // the build that ships.
#if !defined(__OPTIMIZE__)
  constexpr size_t kStack = size_t{256 << 10} * 8;
#elif defined(__SANITIZE_ADDRESS__)
  constexpr size_t kStack = size_t{256 << 10} * 8;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  constexpr size_t kStack = size_t{256 << 10} * 8;
#else
  constexpr size_t kStack = 256 << 10;
#endif
#else
  constexpr size_t kStack = 256 << 10;
#endif
  struct Outcome {
    bool decoded = false, encoded_same = false, copies_equal = false, numbers_doubles = false;
  } outcome;
  auto body = [](void* arg) -> void* {
    auto& out = *static_cast<Outcome*>(arg);
    auto map = Decode(Nested(kMaxDepth));
    out.decoded = map.ok();
    if (!map.ok()) return nullptr;
    auto bytes = Encode(*map);
    if (bytes.ok()) {
      auto again = Decode(*bytes);
      out.encoded_same = again.ok() && **again == **map;
    }
    Json copy = **map;
    out.copies_equal = copy == **map && !(copy != **map);
    NumbersToDouble(copy);
    out.numbers_doubles = copy == **map;
    return nullptr;
  };
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, kStack), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, body, &outcome), 0);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  EXPECT_TRUE(outcome.decoded);
  EXPECT_TRUE(outcome.encoded_same);
  EXPECT_TRUE(outcome.copies_equal);
  EXPECT_TRUE(outcome.numbers_doubles);
}

}  // namespace
}  // namespace configmap
