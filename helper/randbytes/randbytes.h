// Random bytes from the operating system's cryptographic source (getrandom(2)).
//
// This is the only random source of credential generation. Safe to call from any thread.
// Tests may replace the source with `SetRandomSourceForTesting`; production code never does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "helper/fault/error.h"

namespace randbytes {

// `size` bytes from the OS source. On failure no bytes are returned and the error reads
// "failed to read random bytes: <reason>". A negative size is refused the same way.
fault::Result<std::vector<uint8_t>> GenerateRandomBytes(int64_t size);

// Fills `buf` with `size` bytes from the source in use; the error is the source's reason,
// without the "failed to read random bytes: " prefix.
fault::Error ReadRandom(uint8_t* buf, size_t size);

// A replacement source: fills `buf` or returns an error. nullptr restores the OS source.
// Returns the previous replacement. Meant for tests that need the source to fail.
using RandomSource = fault::Error (*)(uint8_t* buf, size_t size);
RandomSource SetRandomSourceForTesting(RandomSource source);

}  // namespace randbytes
