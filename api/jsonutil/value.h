// A decoded JSON value that keeps numbers as the decimal text they were written as.
//
// JSON decoded into untyped slots (a secret's data map, token claims) must not lose or round
// numbers, and must keep a number apart from a string: 42 is the number text "42", "42" is the
// string "42". Objects hold each member name once (a repeated name keeps its last value).
//
// A plain value type: copies are deep and independent; no sharing, no locking. Copying,
// comparing, writing and destroying a value walk it with a work list of their own, never by
// recursion, so the depth of a value costs heap and not stack: a value as deep as the decoder
// accepts is safe on any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace jsonutil {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Value() = default;  // null
  Value(const Value& other);
  Value(Value&& other) noexcept = default;
  Value& operator=(const Value& other);
  // Safe also when `other` lies inside this value.
  Value& operator=(Value&& other) noexcept;
  ~Value();

  static Value Bool(bool b);
  // `text` must be a JSON number; it is kept as given.
  static Value Number(std::string text);
  static Value String(std::string s);
  static Value FromArray(Array a);
  static Value FromObject(Object o);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }

  // The content when the value is of that kind, else nullptr.
  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  const std::string* AsNumberText() const;
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const Array* AsArray() const { return std::get_if<Array>(&v_); }
  const Object* AsObject() const { return std::get_if<Object>(&v_); }
  Array* MutableArray() { return std::get_if<Array>(&v_); }
  Object* MutableObject() { return std::get_if<Object>(&v_); }

  // For an object: the member named exactly `name`, else the first (in key order) whose name
  // equals it ignoring ASCII case, else nullptr. nullptr for anything but an object.
  const Value* Field(std::string_view name) const;

  // Compact JSON text: numbers as their text, object members in key order, invalid UTF-8 in
  // strings replaced by U+FFFD.
  std::string Dump() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  struct NumberText {
    std::string text;
    friend bool operator==(const NumberText&, const NumberText&) = default;
  };
  // Moves every non-empty array or object directly inside this value into `pending`, leaving
  // nulls in their places.
  void DetachContainers(std::vector<Value>* pending);

  std::variant<std::monostate, bool, NumberText, std::string, Array, Object> v_;
};

}  // namespace jsonutil
