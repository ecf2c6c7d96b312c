// The configuration map: text keys to JSON values, shared by reference.
//
// A `ConfigMap` is a shared handle to one JSON object; an empty handle is the absent map (JSON
// "null"). Holders of the same handle see each other's changes, which is what lets a backend
// write a rotated password into "the very map" it was configured with. Objects keep their keys in
// ascending byte order, so every encoding is sorted.
//
// Thread-safety: none of its own; a map is guarded by whoever shares it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "helper/fault/error.h"
#include "nlohmann/json.hpp"

namespace configmap {

using Json = nlohmann::json;
using ConfigMap = std::shared_ptr<Json>;

// The deepest nesting of arrays and objects a map may have, the map itself the first level.
// Deeper documents are refused when decoded and deeper values when encoded: copying, comparing
// and encoding a JSON value recurse, and at this depth they fit on a thread stack of 256 KiB, the
// least the plugin's threads are given (they take the process's default size).
inline constexpr int kMaxDepth = 512;

// A new, empty (but present) map.
ConfigMap NewMap();
// A present map holding a copy of `object` (which must be a JSON object).
ConfigMap FromJson(Json object);

// One JSON document in UTF-8, keys in ascending byte order at every depth; "null" for the
// absent map. Fails on a value JSON cannot represent (a non-finite number) and on one nested
// deeper than kMaxDepth levels. Invalid UTF-8 in
// texts is replaced by U+FFFD, never thrown on.
fault::Result<std::string> Encode(const ConfigMap& map);
// Any JSON value, with the same rules.
fault::Result<std::string> EncodeJson(const Json& value);

// Reads one JSON document: "null" gives the absent map; an object gives a fresh map whose
// numbers are all double-precision values; anything else (empty input, malformed JSON, another
// kind of document) fails with the reader's error; a document nested deeper than kMaxDepth
// levels is refused before it is read.
fault::Result<ConfigMap> Decode(std::string_view bytes);

// Like Decode, but stores the object's members into `target` (creating it when absent); "null"
// leaves `target` as it is.
fault::Error DecodeInto(std::string_view bytes, ConfigMap& target);

// Turns every number of `value` (at any depth) into a double-precision value.
void NumbersToDouble(Json& value);

}  // namespace configmap
