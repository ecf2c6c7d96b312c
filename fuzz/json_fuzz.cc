// JSON with numbers kept as text, plain or compressed (the marker byte picks the form); a decoded
// value is copied, compared and written. The server's answers carry secrets (the unwrapped
// certificate's key): a document that begins with such a member holding a marker fails, if at
// all, with an error text without the marker.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/jsonutil/json.h"
#include "fuzz/secret_marker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (!fuzz::HoldsPiece(bytes)) {
    const std::string planted =
        R"({"data":{"ServerKey":")" + std::string(fuzz::kMarker) + "\"" + std::string(bytes);
    jsonutil::Value p;
    if (fault::Error err = jsonutil::DecodeJSON(planted, &p)) {
      fuzz::CheckNoSecret(err.Text(), "DecodeJSON");
    }
  }

  jsonutil::Value v;
  if (jsonutil::DecodeJSON(bytes, &v)) return 0;
  // Copies, comparisons and writing walk values without recursion: a copy equals its original
  // and writes the same text.
  const jsonutil::Value copy = v;
  if (!(copy == v) || copy.Dump() != v.Dump()) __builtin_trap();
  return 0;
}
