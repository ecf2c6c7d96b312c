/*
 * Checks the character mapping, the batch sizes and the error paths against a scripted byte
 * source, then the alphabet against the default source. The script, the read position and the
 * recorded batch sizes are globals shared by the source function and the tests, and the fixture
 * resets them before each test.
 */
#include "helper/base62/base62.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "helper/randbytes/randbytes.h"

namespace base62 {
namespace {

// A scripted source: hands out the bytes of `script` in order and records batch sizes.
std::vector<uint8_t> script;
size_t script_pos = 0;
std::vector<size_t> batches;

fault::Error Scripted(uint8_t* buf, size_t size) {
  batches.push_back(size);
  for (size_t i = 0; i < size; ++i) {
    // A test that draws more than it scripted gets an error instead of a read past the end.
    if (script_pos == script.size()) return fault::New("script exhausted");
    buf[i] = script[script_pos++];
  }
  return {};
}

class ScriptedSource : public ::testing::Test {
 protected:
  void SetUp() override {
    script.clear();
    script_pos = 0;
    batches.clear();
    previous_ = randbytes::SetRandomSourceForTesting(&Scripted);
  }
  // Puts the earlier source back, so tests without this fixture do not draw from the script.
  void TearDown() override { randbytes::SetRandomSourceForTesting(previous_); }
  randbytes::RandomSource previous_ = nullptr;
};

TEST_F(ScriptedSource, SkipsHighBytesAndDrawsBatchesOfAQuarterMore) {
  // Batch of 10 + 2 = 12 bytes: 248..255 are skipped, 61 maps to '9', 62 wraps to 'A'.
  script = {248, 0, 255, 25, 26, 51, 52, 61, 62, 247, 249, 250,  // 8 usable
            1,   2, 3,   4,  5,  6,  7,  8,  9,  10,  11,  12};
  auto got = Random(10);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // The first batch gives "AZaz09A9"; the second adds 1 as 'B' and 2 as 'C', and its other ten
  // bytes go unused.
  EXPECT_EQ(*got, "AZaz09A9BC");  // 247 = 3 * 62 + 61
  EXPECT_EQ(batches, (std::vector<size_t>{12, 12}));
}

TEST_F(ScriptedSource, ZeroLengthTouchesNothingAndFailuresPassThrough) {
  EXPECT_EQ(*Random(0), "");
  EXPECT_TRUE(batches.empty());
  script = {1, 2, 3};
  // Asks for 4 + 1 = 5 bytes, but the script holds 3.
  auto got = Random(4);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "failed to read random bytes: script exhausted");
  EXPECT_EQ(Random(-1).error().Text(), "invalid random text length -1");
}

TEST(Base62Test, UsesEveryCharacterAndOnlyThose) {
  auto got = Random(20000);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 20000u);
  std::map<char, int> counts;
  for (char c : *got) {
    ASSERT_NE(std::strchr(kCharset, c), nullptr) << c;
    ++counts[c];
  }
  EXPECT_EQ(counts.size(), 62u);
}

}  // namespace
}  // namespace base62
