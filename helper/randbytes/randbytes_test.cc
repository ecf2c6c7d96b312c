/*
 * Checks sizes and variety against the real source, then swaps in a failing one to check the error
 * text.
 */
#include "helper/randbytes/randbytes.h"

#include <gtest/gtest.h>

#include <set>

namespace randbytes {
namespace {

TEST(GenerateRandomBytesTest, SizesAndDistinctDraws) {
  for (int64_t size : {0, 1, 32, 1 << 20}) {
    SCOPED_TRACE(size);
    auto bytes = GenerateRandomBytes(size);
    ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
    EXPECT_EQ(bytes->size(), static_cast<size_t>(size));
  }
  // Two 32-byte draws are never equal, and a large draw uses every byte value.
  EXPECT_NE(*GenerateRandomBytes(32), *GenerateRandomBytes(32));
  // With 65536 bytes each value is expected about 256 times, so a missing one points to a broken
  // source, not bad luck.
  auto big = *GenerateRandomBytes(1 << 16);
  EXPECT_EQ(std::set<uint8_t>(big.begin(), big.end()).size(), 256u);
}

TEST(GenerateRandomBytesTest, FailuresNameTheReason) {
  EXPECT_EQ(GenerateRandomBytes(-1).error().Text(),
            "failed to read random bytes: negative size -1");
  auto previous = SetRandomSourceForTesting(
      [](uint8_t*, size_t) { return fault::New("entropy source unavailable"); });
  auto bytes = GenerateRandomBytes(8);
  // Restored before the fatal assertion below, which could otherwise leave the failing source in
  // place for later tests.
  SetRandomSourceForTesting(previous);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().Text(), "failed to read random bytes: entropy source unavailable");
  EXPECT_TRUE(GenerateRandomBytes(8).ok());  // the OS source is back
}

}  // namespace
}  // namespace randbytes
