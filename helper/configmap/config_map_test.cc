/*
 * Pins the text that maps encode to and what decoding accepts, refuses and stores. Inputs go
 * through `Encode`, `Decode` or `DecodeInto`, and failures are checked on the returned
 * `fault::Error`, whose wording is part of what is fixed here. Each test builds its own maps and
 * shares no state with the others.
 */
#include "helper/configmap/config_map.h"

#include <gtest/gtest.h>

#include <cmath>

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

// 200000 brackets exceed the 10000-level limit, while 100 pass. The last input holds 20000
// brackets inside one text, so counting raw brackets would wrongly refuse it.
TEST(ConfigMapTest, DeepNestingIsRefusedNotOverflowingTheStack) {
  std::string deep = "{\"a\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_EQ(Decode(deep).error().Text(), "JSON nested deeper than 10000 levels");
  std::string fine = "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_TRUE(Decode(fine).ok());
  // Brackets inside texts do not count.
  EXPECT_TRUE(Decode("{\"a\":\"" + std::string(20000, '[') + "\\\"\"}").ok());
}

}  // namespace
}  // namespace configmap
