// HTTP header fields: a multi-map from field name to values, matched without regard to case.
//
// Names are kept in canonical form ("content-type" becomes "Content-Type": the first letter and
// every letter after a "-" upper case, the rest lower case), so lookups ignore case and
// iteration is in canonical-name order. Values keep their order of addition. A plain value type:
// copying copies every name and value. Not thread-safe for concurrent writes.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace httpclient {

// The canonical form of a header name. Names holding a space or another character not allowed
// in a field name are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  Header() = default;

  // The first value of `name`, or the empty text.
  std::string Get(std::string_view name) const;
  // Every value of `name` (empty when absent).
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name` by `value`.
  void Set(std::string_view name, std::string value);
  // Appends `value` to the values of `name`.
  void Add(std::string_view name, std::string value);
  // Removes `name` and all its values.
  void Del(std::string_view name);

  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  Map::const_iterator begin() const { return fields_.begin(); }
  Map::const_iterator end() const { return fields_.end(); }
  const Map& fields() const { return fields_; }

  friend bool operator==(const Header& a, const Header& b) { return a.fields_ == b.fields_; }

 private:
  Map fields_;
};

// Query and form values: name to list of values.
using Values = std::map<std::string, std::vector<std::string>>;

// Escapes `s` for use in a query: letters, digits and "-_.~" stay, a space becomes "+",
// everything else becomes "%XX".
std::string QueryEscape(std::string_view s);
// "name=value" pairs in name order (values in their order), each part query-escaped, joined by
// "&". No values give the empty text.
std::string EncodeValues(const Values& values);

}  // namespace httpclient
