/*
 * Random maps each accepted byte to a character by its remainder modulo 62 and returns once the
 * text is full, dropping the rest of the batch; if too many bytes were skipped, it draws another.
 */
#include "helper/base62/base62.h"

#include <vector>

#include "helper/randbytes/randbytes.h"

namespace base62 {

fault::Result<std::string> Random(int64_t length) {
  if (length == 0) return std::string();
  if (length < 0) return fault::Errorf("invalid random text length %d", length);
  const auto want = static_cast<size_t>(length);
  std::string out;
  out.reserve(want);
  // Integer division: a length below 4 gets no spare bytes.
  const int64_t batch_size = length + length / 4;
  while (true) {
    auto batch = randbytes::GenerateRandomBytes(batch_size);
    if (!batch.ok()) return batch.error();
    for (uint8_t b : *batch) {
      if (b >= 248) continue;  // 248 = 4 * 62: the rest would favour the first characters
      out.push_back(kCharset[b % 62]);
      if (out.size() == want) return out;
    }
  }
}

}  // namespace base62
