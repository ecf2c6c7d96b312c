#include "helper/configmap/config_map.h"

#include <cmath>
#include <utility>
#include <vector>

#include "helper/strutil/strutil.h"

namespace configmap {

namespace {

// Also checks the depth before the walks that recurse (copying, comparing, encoding). Walks with
// a list of its own, so that it takes no stack however deep `value` is.
fault::Error CheckRepresentable(const Json& value) {
  std::vector<std::pair<const Json*, int>> todo = {{&value, 1}};  // a value and its level
  while (!todo.empty()) {
    const auto [v, depth] = todo.back();
    todo.pop_back();
    if (v->is_number_float()) {
      const double d = v->get<double>();
      if (!std::isfinite(d)) {
        return fault::Errorf("cannot encode %s in JSON",
                             std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
      }
    } else if (v->is_structured()) {
      if (depth > kMaxDepth) {
        return fault::Errorf("cannot encode JSON nested deeper than %d levels", kMaxDepth);
      }
      for (const auto& item : *v) todo.emplace_back(&item, depth + 1);
    }
  }
  return {};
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

// The reader's message without the input it quotes: a configuration holds passwords, and a
// malformed one must not put them into an error text.
std::string ReaderMessage(const Json::exception& e) {
  return strutil::WithoutQuotedInput(e.what());
}

fault::Result<Json> Parse(std::string_view bytes) {
  if (bytes.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return fault::New("empty JSON input");
  }
  // Refused before parsing: every later walk of a document recurses.
  if (strutil::JSONNestedDeeperThan(bytes, kMaxDepth))
    return fault::Errorf("JSON nested deeper than %d levels", kMaxDepth);
  Json doc;
  try {
    doc = Json::parse(bytes.begin(), bytes.end());
  } catch (const Json::exception& e) {
    return fault::New(ReaderMessage(e));
  }
  if (!doc.is_null() && !doc.is_object()) {
    return fault::Errorf("a configuration map is a JSON object, not a JSON %s", KindName(doc));
  }
  NumbersToDouble(doc);
  return doc;
}

}  // namespace

ConfigMap NewMap() { return std::make_shared<Json>(Json::object()); }

ConfigMap FromJson(Json object) { return std::make_shared<Json>(std::move(object)); }

void NumbersToDouble(Json& value) {
  std::vector<Json*> todo = {&value};  // a list of its own: no stack however deep `value` is
  while (!todo.empty()) {
    Json* v = todo.back();
    todo.pop_back();
    if (v->is_number_integer() || v->is_number_unsigned()) {
      *v = v->get<double>();
    } else if (v->is_structured()) {
      for (auto& item : *v) todo.push_back(&item);
    }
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
