/*
 * Checks Gzip by unpacking its output with zlib's own inflate, and checks the text helpers against
 * small fixed inputs with known answers.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "tests/testutil/gzip.h"
#include "tests/testutil/text.h"

namespace testutil {
namespace {

// Unpacks in a single inflate call with room for 1 MiB; a longer result would fail the
// Z_STREAM_END expectation.
std::string Gunzip(const std::string& in) {
  z_stream s{};
  EXPECT_EQ(inflateInit2(&s, 16 + MAX_WBITS), Z_OK);
  std::string out(1 << 20, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  inflateEnd(&s);
  return out;
}

TEST(GzipTest, RoundTripsIncludingIncompressibleInput) {
  std::string noise;
  // Unsigned multiplication wraps at 32 bits and the top byte is kept: i = 1 gives 158 and i = 2
  // gives 60.
  for (unsigned i = 0; i < 100000; ++i) noise.push_back(static_cast<char>((i * 2654435761u) >> 24));
  for (const std::string& in : {std::string(), std::string("hello"), noise}) {
    SCOPED_TRACE(in.size());
    const std::string gz = Gzip(in);
    ASSERT_GE(gz.size(), 2u);
    // Every gzip member starts with these two bytes, which a zlib wrapper would not have.
    EXPECT_EQ(gz.substr(0, 2), "\x1f\x8b");
    EXPECT_EQ(Gunzip(gz), in);
  }
}

TEST(TextTest, ShapesAndLines) {
  struct Case {
    const char* s;
    const char* shape;
    bool want;
  } cases[] = {
      {"2024/01/31 15:04:05", "9999/99/99 99:99:99", true},
      {"2024/01/31 15:04:0x", "9999/99/99 99:99:99", false},
      {"2024-01-31", "9999/99/99", false},
      {"12", "999", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(HasShape(c.s, c.shape), c.want);
  }
  // The empty string between "b" and "c" shows that blank lines are kept.
  EXPECT_EQ(Lines("a\nb\n\nc"), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_TRUE(Lines("").empty());
}

}  // namespace
}  // namespace testutil
