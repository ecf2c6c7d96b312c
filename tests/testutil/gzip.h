// Gzip compression for test inputs (one gzip member, default level). Aborts on a zlib failure,
// which only a broken zlib can cause. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace testutil {

std::string Gzip(std::string_view in);

}  // namespace testutil
