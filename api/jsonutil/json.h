// JSON decoding with detection of compressed input.
//
// `DecodeJSON` accepts plain JSON text or a compressed form marked by its first byte (see
// api/compressutil). Both decoders read one JSON value and ignore whatever follows it; numbers
// are kept as their decimal text (see value.h). Nesting deeper than 10000 levels is refused.
//
// Stateless functions, callable from any thread. On failure `*out` is left unchanged.
#pragma once

#include <istream>
#include <string_view>

#include "api/jsonutil/value.h"
#include "helper/fault/error.h"

namespace jsonutil {

// "EOF": the input held no JSON value at all (nothing, or only white space).
extern const fault::Error ErrEndOfInput;
// "'io.Reader' being decoded is nil"
extern const fault::Error ErrNilReader;
// "output parameter 'out' is nil"
extern const fault::Error ErrNilOut;
// "'data' being decoded is nil"
extern const fault::Error ErrNilData;
// "decompressed data being decoded is invalid"
extern const fault::Error ErrInvalidDecompressed;

// Decodes `data` (empty counts as absent), decompressing it first when it is marked as
// compressed: "failed to decompress JSON: {{err}}" when that fails.
fault::Error DecodeJSON(std::string_view data, Value* out);

// Decodes one JSON value read from `in`.
fault::Error DecodeJSONFromReader(std::istream* in, Value* out);

}  // namespace jsonutil
