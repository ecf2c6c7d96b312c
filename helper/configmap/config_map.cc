/*
 * Converts between JSON text and a shared configuration map. Both decoders go through Parse, which
 * refuses blank, too deeply nested, malformed or non-object input and turns every number into a
 * double; they differ in what a JSON null means and in whether an existing map is extended.
 * Encoding first looks for numbers JSON cannot express, then prints compactly.
 */
#include "helper/configmap/config_map.h"

#include <cmath>

namespace configmap {

namespace {

// Walks the whole document and stops at the first NaN or infinity. Without it the JSON library
// would print such a number as null, losing the value silently.
fault::Error CheckRepresentable(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_float: {
      double d = value.get<double>();
      if (!std::isfinite(d)) {
        return fault::Errorf("json: unsupported value: %s",
                             std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
      }
      return {};
    }
    case Json::value_t::object:
    case Json::value_t::array:
      for (const auto& item : value) {
        if (auto err = CheckRepresentable(item)) return err;
      }
      return {};
    default:
      return {};
  }
}

const char* KindName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

// The reader's message without the input it quotes ("last read: '...'"): a configuration holds
// passwords, and a malformed one must not put them into an error text.
std::string ReaderMessage(const Json::exception& e) {
  std::string text = e.what();
  static constexpr std::string_view kLastRead = "; last read: '";
  const size_t quoted = text.find(kLastRead);
  if (quoted == std::string::npos) return text;
  static constexpr std::string_view kExpected = "'; expected ";
  const size_t expected = text.rfind(kExpected);
  std::string out = text.substr(0, quoted);
  // Resumes after the closing quote, so "A; last read: 'x'; expected B" becomes "A; expected B".
  // Without an expected part, everything from the marker on is dropped.
  if (expected != std::string::npos && expected > quoted) out += text.substr(expected + 1);
  return out;
}

// Nesting beyond this is refused before parsing: every later walk of a document recurses.
constexpr int kMaxDepth = 10000;

// Only counts brackets outside strings; whether they match is left to the parser. Depth 10000
// passes, 10001 does not.
bool TooDeep(std::string_view bytes) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

fault::Result<Json> Parse(std::string_view bytes) {
  if (bytes.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return fault::New("unexpected end of JSON input");
  }
  if (TooDeep(bytes)) return fault::New("json: exceeded max depth");
  Json doc;
  try {
    doc = Json::parse(bytes.begin(), bytes.end());
  } catch (const Json::exception& e) {
    return fault::New(ReaderMessage(e));
  }
  // Null passes, since each caller gives it its own meaning.
  if (!doc.is_null() && !doc.is_object()) {
    return fault::Errorf("json: cannot unmarshal %s into a configuration map", KindName(doc));
  }
  NumbersToDouble(doc);
  return doc;
}

}  // namespace

ConfigMap NewMap() { return std::make_shared<Json>(Json::object()); }

ConfigMap FromJson(Json object) { return std::make_shared<Json>(std::move(object)); }

// Integers beyond 2^53 can lose precision: 9007199254740993 becomes 9007199254740992.
void NumbersToDouble(Json& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) {
    value = value.get<double>();
  } else if (value.is_structured()) {
    for (auto& item : value) NumbersToDouble(item);
  }
}

fault::Result<std::string> EncodeJson(const Json& value) {
  if (auto err = CheckRepresentable(value)) return err;
  // Invalid UTF-8 is printed as the replacement character; the library's default handler would
  // throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

fault::Result<std::string> Encode(const ConfigMap& map) {
  if (!map) return std::string("null");
  return EncodeJson(*map);
}

fault::Result<ConfigMap> Decode(std::string_view bytes) {
  auto doc = Parse(bytes);
  if (!doc.ok()) return doc.error();
  // An empty pointer, which Encode turns back into "null".
  if (doc->is_null()) return ConfigMap();
  return FromJson(std::move(doc).value());
}

// Merges top-level keys only: a nested object replaces the old one whole, and keys absent from the
// input stay. A failure or a null leaves the target as it was.
fault::Error DecodeInto(std::string_view bytes, ConfigMap& target) {
  auto doc = Parse(bytes);
  if (!doc.ok()) return doc.error();
  if (doc->is_null()) return {};
  if (!target) target = NewMap();
  for (auto& [key, value] : doc->items()) (*target)[key] = value;
  return {};
}

}  // namespace configmap
