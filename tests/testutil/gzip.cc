/*
 * Compresses the whole input with one deflate call into a buffer sized up front, so there is no
 * output loop; any result but a finished stream aborts.
 */
#include "tests/testutil/gzip.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>

namespace testutil {

std::string Gzip(std::string_view in) {
  z_stream s{};
  // 16 + MAX_WBITS: a gzip wrapper rather than a zlib one.
  if (deflateInit2(&s, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    std::fprintf(stderr, "gzip: deflateInit2 failed\n");
    std::abort();
  }
  // deflateBound allows for input that does not shrink.
  std::string out(deflateBound(&s, in.size()) + 32, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&s, Z_FINISH);
  // total_out lives in the caller's z_stream, so it can still be read after this frees zlib's
  // state.
  deflateEnd(&s);
  if (rc != Z_STREAM_END) {
    std::fprintf(stderr, "gzip: deflate failed (%d)\n", rc);
    std::abort();
  }
  out.resize(s.total_out);
  return out;
}

}  // namespace testutil
