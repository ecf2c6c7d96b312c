// Random text over the 62 letters and digits, uniform per character.
//
// Bytes come from the OS cryptographic source (`randbytes::GenerateRandomBytes`), drawn in batches
// of length + length/4; bytes of 248 and above are skipped so that every character is equally
// likely. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "helper/fault/error.h"

namespace base62 {

inline constexpr char kCharset[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// `length` random characters; "" without touching the source for 0. Fails with the source's
// "failed to read random bytes: ..." error, or for a negative length.
fault::Result<std::string> Random(int64_t length);

}  // namespace base62
