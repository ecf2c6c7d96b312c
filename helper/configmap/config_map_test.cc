#include "helper/configmap/config_map.h"

#include <gtest/gtest.h>

#include <cmath>

namespace configmap {
namespace {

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
  EXPECT_EQ(Encode(map).error().Text(), "json: unsupported value: NaN");
  (*map)["x"] = std::string("ab\xe2\x82", 4);  // cut inside a multi-byte character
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
  EXPECT_FALSE(*null_map);
  EXPECT_EQ(Decode("").error().Text(), "unexpected end of JSON input");
  EXPECT_FALSE(Decode("{").ok());
  EXPECT_FALSE(Decode("[1]").ok());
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

}  // namespace
}  // namespace configmap
