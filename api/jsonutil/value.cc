#include "api/jsonutil/value.h"

#include <iterator>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <utility>
#include <vector>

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

// Arrays and maps of values move their elements when they grow; a throwing move would make
// them copy instead.
static_assert(std::is_nothrow_move_constructible_v<Value>);

namespace {

bool IsNonEmptyContainer(const Value& v) {
  const Array* a = v.AsArray();
  const Object* o = v.AsObject();
  return (a && !a->empty()) || (o && !o->empty());
}

void AppendQuoted(const std::string& text, std::string* out) {
  out->append(nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

Value::Value(const Value& other) {
  // Each pair is a source and the null value that becomes its copy; the slots of an array or
  // object are made before their pairs are queued, and do not move afterwards.
  std::vector<std::pair<const Value*, Value*>> work{{&other, this}};
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    if (const Array* a = src->AsArray()) {
      Array& copy = dst->v_.emplace<Array>(a->size());
      for (size_t i = 0; i < a->size(); ++i) work.emplace_back(&(*a)[i], &copy[i]);
    } else if (const Object* o = src->AsObject()) {
      Object& copy = dst->v_.emplace<Object>();
      for (const auto& [name, member] : *o) {
        auto it = copy.emplace_hint(copy.end(), name, Value());
        work.emplace_back(&member, &it->second);
      }
    } else {
      dst->v_ = src->v_;  // a scalar
    }
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  // Taken out first: `other` may lie inside the content this value is about to drop.
  Value taken(std::move(other));
  v_.swap(taken.v_);
  return *this;  // `taken` destroys the old content
}

void Value::DetachContainers(std::vector<Value>* pending) {
  auto detach = [pending](Value& child) {
    if (!IsNonEmptyContainer(child)) return;
    pending->emplace_back();
    pending->back().v_.swap(child.v_);
  };
  if (Array* a = MutableArray()) {
    for (Value& child : *a) detach(child);
  } else if (Object* o = MutableObject()) {
    for (auto& [name, child] : *o) detach(child);
  }
}

Value::~Value() {
  // Only containers whose children hold no containers are destroyed by the members'
  // destructors; deeper content is taken apart level by level here.
  std::vector<Value> pending;
  DetachContainers(&pending);
  while (!pending.empty()) {
    Value next;
    next.v_.swap(pending.back().v_);
    pending.pop_back();
    next.DetachContainers(&pending);
  }
}

bool operator==(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (x->v_.index() != y->v_.index()) return false;
    if (const Array* xa = x->AsArray()) {
      const Array& ya = *y->AsArray();
      if (xa->size() != ya.size()) return false;
      for (size_t i = 0; i < xa->size(); ++i) work.emplace_back(&(*xa)[i], &ya[i]);
    } else if (const Object* xo = x->AsObject()) {
      const Object& yo = *y->AsObject();
      if (xo->size() != yo.size()) return false;
      for (auto xi = xo->begin(), yi = yo.begin(); xi != xo->end(); ++xi, ++yi) {
        if (xi->first != yi->first) return false;
        work.emplace_back(&xi->second, &yi->second);
      }
    } else if (!(x->v_ == y->v_)) {  // scalars
      return false;
    }
  }
  return true;
}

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
  // What is left to write, last first: a value, a member name (written with its colon), or a
  // piece of punctuation.
  struct Piece {
    const Value* value = nullptr;
    const std::string* name = nullptr;
    char punct = 0;
  };
  std::string out;
  std::vector<Piece> todo{{this}};
  while (!todo.empty()) {
    Piece p = todo.back();
    todo.pop_back();
    if (p.punct) {
      out.push_back(p.punct);
      continue;
    }
    if (p.name) {
      AppendQuoted(*p.name, &out);
      out.push_back(':');
      continue;
    }
    const Value& v = *p.value;
    switch (v.kind()) {
      case Kind::kNull:
        out.append("null");
        break;
      case Kind::kBool:
        out.append(*v.AsBool() ? "true" : "false");
        break;
      case Kind::kNumber:
        out.append(*v.AsNumberText());
        break;
      case Kind::kString:
        AppendQuoted(*v.AsString(), &out);
        break;
      case Kind::kArray: {
        const Array& a = *v.AsArray();
        out.push_back('[');
        todo.push_back({.punct = ']'});
        for (size_t i = a.size(); i-- > 0;) {
          todo.push_back({.value = &a[i]});
          if (i > 0) todo.push_back({.punct = ','});
        }
        break;
      }
      case Kind::kObject: {
        const Object& o = *v.AsObject();
        out.push_back('{');
        todo.push_back({.punct = '}'});
        for (auto it = o.rbegin(); it != o.rend(); ++it) {
          todo.push_back({.value = &it->second});
          todo.push_back({.name = &it->first});
          if (std::next(it) != o.rend()) todo.push_back({.punct = ','});
        }
        break;
      }
    }
  }
  return out;
}

}  // namespace jsonutil
