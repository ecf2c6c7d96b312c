#include "helper/urlutil/url.h"

#include <gtest/gtest.h>

namespace urlutil {
namespace {

TEST(ParseTest, Components) {
  const struct {
    const char* in;
    const char* scheme;
    const char* user;  // Userinfo::String(), or nullptr for none
    const char* host;
    const char* hostname;
    const char* port;
    const char* path;
    const char* query;
    const char* fragment;
    const char* opaque;
  } cases[] = {
      {"https://example.com:8200/v1/sys?a=b#frag", "https", nullptr, "example.com:8200",
       "example.com", "8200", "/v1/sys", "a=b", "frag", ""},
      {"HTTP://Host/", "http", nullptr, "Host", "Host", "", "/", "", "", ""},
      {"http://[::1]:8200", "http", nullptr, "[::1]:8200", "::1", "8200", "", "", "", ""},
      {"http://[fe80::1%25en0]/", "http", nullptr, "[fe80::1%en0]", "fe80::1%en0", "", "/", "", "",
       ""},
      {"http://user:p%40ss@db:1521/x", "http", "user:p%40ss", "db:1521", "db", "1521", "/x", "", "",
       ""},
      {"http://only@host", "http", "only", "host", "host", "", "", "", "", ""},
      {"http://a@b@host", "http", "a%40b", "host", "host", "", "", "", "", ""},
      {"http://host/a%2Fb%20c", "http", nullptr, "host", "host", "", "/a/b c", "", "", ""},
      {"unix:///tmp/agent.sock", "unix", nullptr, "", "", "", "/tmp/agent.sock", "", "", ""},
      {"mailto:someone@example.com", "mailto", nullptr, "", "", "", "", "", "",
       "someone@example.com"},
      {"/relative/path?x=1", "", nullptr, "", "", "", "/relative/path", "x=1", "", ""},
      {"example.com:8200", "example.com", nullptr, "", "", "", "", "", "", "8200"},
      {"//host:1/p", "", nullptr, "host:1", "host", "1", "/p", "", "", ""},
      {"http://host:/", "http", nullptr, "host:", "host", "", "/", "", "", ""},
      {"http://host?", "http", nullptr, "host", "host", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = Parse(c.in);
    ASSERT_TRUE(u.ok()) << u.error().Text();
    EXPECT_EQ(u->scheme, c.scheme);
    if (c.user) {
      ASSERT_TRUE(u->user.has_value());
      EXPECT_EQ(u->user->String(), c.user);
    } else {
      EXPECT_FALSE(u->user.has_value());
    }
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
    EXPECT_EQ(u->Path, c.path);
    EXPECT_EQ(u->raw_query, c.query);
    EXPECT_EQ(u->fragment, c.fragment);
    EXPECT_EQ(u->opaque, c.opaque);
  }
}

TEST(ParseTest, UserInfoDecoded) {
  auto u = Parse("oracle://sys:Pa%3Ass%2Fw@db/");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->user->username, "sys");
  EXPECT_EQ(u->user->password, "Pa:ss/w");
  EXPECT_TRUE(u->user->password_set);
  EXPECT_EQ(u->String(), "oracle://sys:Pa%3Ass%2Fw@db/");
  EXPECT_EQ(u->Redacted(), "oracle://sys:xxxxx@db/");
  auto no_password = Parse("http://sys@db/");
  ASSERT_TRUE(no_password.ok());
  EXPECT_FALSE(no_password->user->password_set);
}

TEST(ParseTest, FailuresAreURLErrors) {
  const struct {
    const char* in;
    const char* text;
    bool escape_kind;
  } cases[] = {
      {"://host", "parse \"://host\": missing protocol scheme", false},
      {"http://host:port/", "parse \"http://host:port/\": invalid port \":port\" after host",
       false},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host", false},
      {"http://[::1]x/", "parse \"http://[::1]x/\": invalid port \"x\" after host", false},
      {"http://host/%zz", "parse \"http://host/%zz\": invalid URL escape \"%zz\"", true},
      {"http://host/%4", "parse \"http://host/%4\": invalid URL escape \"%4\"", true},
      {"http://host/a%", "parse \"http://host/a%\": invalid URL escape \"%\"", true},
      {"http://ho%41st/", "parse \"http://ho%41st/\": invalid URL escape \"%41\"", true},
      {"http://ho st/", "parse \"http://ho st/\": invalid character \" \" in host name", false},
      {"http://us er@host/",
       "parse \"http://us er@host/\": invalid user information before the host", false},
      {"http://u:%zz@host/", "parse \"http://u:%zz@host/\": invalid URL escape \"%zz\"", true},
      {"a:b/c:d", "", false},  // a scheme and an opaque part: fine
      {"127.0.0.1:8200/x",
       "parse \"127.0.0.1:8200/x\": first path segment in URL cannot contain colon", false},
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon", false},
      {"http://host/\n", "parse \"http://host/\\n\": invalid control character in URL", false},
      {"http://host/#%zz", "parse \"http://host/#%zz\": invalid URL escape \"%zz\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = Parse(c.in);
    if (c.text[0] == '\0') {
      EXPECT_TRUE(u.ok());
      continue;
    }
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().Text(), c.text);
    const auto* url_error = fault::As<URLError>(u.error());
    ASSERT_NE(url_error, nullptr);
    EXPECT_EQ(url_error->Op(), "parse");
    EXPECT_EQ(fault::ContainsType<EscapeError>(u.error()), c.escape_kind);
  }
}

TEST(ParseTest, URLErrorIsFoundAtAnyDepthOfAWrappingChain) {
  auto u = Parse("http://host/%zz");
  ASSERT_FALSE(u.ok());
  auto wrapped = fault::Wrapf("error configuring client: {{err}}",
                              fault::Wrapf("bad address: {{err}}", u.error()));
  EXPECT_TRUE(fault::ContainsType<URLError>(wrapped));
  EXPECT_EQ(wrapped.Text(),
            "error configuring client: bad address: parse \"http://host/%zz\": invalid URL "
            "escape \"%zz\"");
  EXPECT_FALSE(fault::ContainsType<URLError>(fault::New(wrapped.Text())));
}

TEST(StringTest, RoundTrips) {
  const char* cases[] = {
      "https://example.com:8200/v1/sys/wrapping/unwrap",
      "http://[::1]:8200/a%20b?x=1&y=2#f",
      "unix:///tmp/agent.sock",
      "mailto:someone@example.com",
      "/just/a/path?",
      "http://host/a%2Fb",  // the original encoding of an escaped "/" is kept
      "./a:b",
  };
  for (const char* in : cases) {
    SCOPED_TRACE(in);
    auto u = Parse(in);
    ASSERT_TRUE(u.ok()) << u.error().Text();
    EXPECT_EQ(u->String(), in);
  }
  URL built;
  built.scheme = "https";
  built.host = "example.com";
  built.Path = "a b?";
  EXPECT_EQ(built.String(), "https://example.com/a%20b%3F");
}

TEST(UnescapeTest, ModesAndErrors) {
  EXPECT_EQ(*QueryUnescape("a+b%20c%2B"), "a b c+");
  EXPECT_EQ(*PathUnescape("a+b%2Fc"), "a+b/c");
  EXPECT_EQ(*PathUnescape("%E2%82%AC"), "\xE2\x82\xAC");
  const struct {
    const char* in;
    const char* text;
  } bad[] = {
      {"%", "invalid URL escape \"%\""},          {"ab%g1", "invalid URL escape \"%g1\""},
      {"%1", "invalid URL escape \"%1\""},        {"x%zzzz", "invalid URL escape \"%zz\""},
      {"%\xff", "invalid URL escape \"%\\xff\""},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.in);
    auto got = PathUnescape(c.in);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.text);
    EXPECT_NE(fault::As<EscapeError>(got.error()), nullptr);
  }
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
}

TEST(QueryTest, ParseAndEncode) {
  auto [values, err] = ParseQuery("b=2&a=1&a=%20x&c&=e&&d=%zz&k=v");
  EXPECT_EQ(err.Text(), "invalid URL escape \"%zz\"");  // the good pairs are still kept
  EXPECT_EQ(values.map().at("a"), (std::vector<std::string>{"1", " x"}));
  EXPECT_EQ(values.Get("c"), "");
  EXPECT_TRUE(values.Has("c"));
  EXPECT_EQ(values.Get(""), "e");
  EXPECT_FALSE(values.Has("d"));
  EXPECT_EQ(values.Get("k"), "v");
  EXPECT_EQ(values.Encode(), "=e&a=1&a=+x&b=2&c=&k=v");

  auto semicolon = ParseQuery("a=1;b=2&c=3");
  EXPECT_EQ(semicolon.second.Text(), "invalid semicolon separator in query");
  EXPECT_EQ(semicolon.first.Encode(), "c=3");

  Values v;
  v.Set("wrap ttl", "5m");
  v.Add("list", "a&b");
  EXPECT_EQ(v.Encode(), "list=a%26b&wrap+ttl=5m");
  EXPECT_EQ(ParseQuery(v.Encode()).first, v);
}

}  // namespace
}  // namespace urlutil
