/*
 * Builds the values of a JSON tree, looks up object members and writes the tree out as compact
 * text. Each factory moves its argument into the one variant that holds the content. kind() is
 * that variant's index, so the Kind enum and the variant's alternatives must stay in the same
 * order. Dump passes one growing string through the recursive DumpTo.
 */
#include "api/jsonutil/value.h"

#include <nlohmann/json.hpp>

#include "helper/strutil/strutil.h"

namespace jsonutil {

Value Value::Bool(bool b) {
  Value v;
  v.v_ = b;
  return v;
}

Value Value::Number(std::string text) {
  Value v;
  // The wrapper gives numbers a variant slot of their own; a bare string here would make the value
  // a kString.
  v.v_ = NumberText{std::move(text)};
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.v_ = std::move(s);
  return v;
}

Value Value::FromArray(Array a) {
  Value v;
  v.v_ = std::move(a);
  return v;
}

Value Value::FromObject(Object o) {
  Value v;
  v.v_ = std::move(o);
  return v;
}

const std::string* Value::AsNumberText() const {
  const auto* n = std::get_if<NumberText>(&v_);
  return n ? &n->text : nullptr;
}

namespace {

void DumpTo(const Value& v, std::string* out) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out->append("null");
      return;
    case Value::Kind::kBool:
      out->append(*v.AsBool() ? "true" : "false");
      return;
    case Value::Kind::kNumber:
      out->append(*v.AsNumberText());
      return;
    case Value::Kind::kString:
      // nlohmann's dump throws on invalid UTF-8 by default, so the replace handler is passed both
      // here and for member names.
      out->append(nlohmann::json(*v.AsString())
                      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      return;
    case Value::Kind::kArray: {
      out->push_back('[');
      bool first = true;
      for (const Value& e : *v.AsArray()) {
        if (!first) out->push_back(',');
        first = false;
        DumpTo(e, out);
      }
      out->push_back(']');
      return;
    }
    case Value::Kind::kObject: {
      out->push_back('{');
      bool first = true;
      for (const auto& [name, e] : *v.AsObject()) {
        if (!first) out->push_back(',');
        first = false;
        out->append(
            nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        out->push_back(':');
        DumpTo(e, out);
      }
      out->push_back('}');
      return;
    }
  }
}

}  // namespace

const Value* Value::Field(std::string_view name) const {
  const Object* o = AsObject();
  if (!o) return nullptr;
  if (auto it = o->find(name); it != o->end()) return &it->second;
  // Reached only without an exact match. With members "Data" and "data", Field("DATA") gives
  // "Data", since 'D' sorts before 'd'.
  for (const auto& [key, value] : *o) {
    if (strutil::EqualFoldASCII(key, name)) return &value;
  }
  return nullptr;
}

std::string Value::Dump() const {
  std::string out;
  DumpTo(*this, &out);
  return out;
}

}  // namespace jsonutil
