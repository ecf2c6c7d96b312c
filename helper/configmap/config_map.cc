#include "helper/configmap/config_map.h"

#include <cmath>

#include "helper/strutil/strutil.h"

namespace configmap {

namespace {

// Also checks the depth (`depth` the level of `value`) before the walks that recurse.
fault::Error CheckRepresentable(const Json& value, int depth) {
  switch (value.type()) {
    case Json::value_t::number_float: {
      double d = value.get<double>();
      if (!std::isfinite(d)) {
        return fault::Errorf("cannot encode %s in JSON",
                             std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
      }
      return {};
    }
    case Json::value_t::object:
    case Json::value_t::array:
      if (depth > kMaxDepth) {
        return fault::Errorf("cannot encode JSON nested deeper than %d levels", kMaxDepth);
      }
      for (const auto& item : value) {
        if (auto err = CheckRepresentable(item, depth + 1)) return err;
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
  if (value.is_number_integer() || value.is_number_unsigned()) {
    value = value.get<double>();
  } else if (value.is_structured()) {
    for (auto& item : value) NumbersToDouble(item);
  }
}

fault::Result<std::string> EncodeJson(const Json& value) {
  if (auto err = CheckRepresentable(value, 1)) return err;
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

fault::Result<std::string> Encode(const ConfigMap& map) {
  if (!map) return std::string("null");
  return EncodeJson(*map);
}

fault::Result<ConfigMap> Decode(std::string_view bytes) {
  auto doc = Parse(bytes);
  if (!doc.ok()) return doc.error();
  if (doc->is_null()) return ConfigMap();
  return FromJson(std::move(doc).value());
}

fault::Error DecodeInto(std::string_view bytes, ConfigMap& target) {
  auto doc = Parse(bytes);
  if (!doc.ok()) return doc.error();
  if (doc->is_null()) return {};
  if (!target) target = NewMap();
  for (auto& [key, value] : doc->items()) (*target)[key] = value;
  return {};
}

}  // namespace configmap
