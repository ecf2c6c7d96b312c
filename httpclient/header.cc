/*
 * Keeps header values under a canonical spelling of the field name and encodes name-value pairs
 * for queries. The Header methods that take a name pass it through CanonicalHeaderKey before
 * touching fields_, so a new one must do the same or miss stored entries. EncodeValues builds on
 * QueryEscape and shares no state with Header.
 */
#include "httpclient/header.h"

namespace httpclient {
namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  // One disallowed character leaves the whole name as given, so "my key" and "My Key" stay
  // separate entries.
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A digit after "-" uses up the capital: "x-3ab-ID" becomes "X-3ab-Id".
    upper = c == '-';
  }
  return out;
}

std::string Header::Get(std::string_view name) const {
  auto it = fields_.find(CanonicalHeaderKey(name));
  // An empty result can also mean a stored empty value; Has tells the two apart.
  if (it == fields_.end() || it->second.empty()) return "";
  return it->second.front();
}

std::vector<std::string> Header::Values(std::string_view name) const {
  auto it = fields_.find(CanonicalHeaderKey(name));
  if (it == fields_.end()) return {};
  return it->second;
}

bool Header::Has(std::string_view name) const {
  return fields_.count(CanonicalHeaderKey(name)) > 0;
}

void Header::Set(std::string_view name, std::string value) {
  fields_[CanonicalHeaderKey(name)] = std::vector<std::string>{std::move(value)};
}

void Header::Add(std::string_view name, std::string value) {
  fields_[CanonicalHeaderKey(name)].push_back(std::move(value));
}

void Header::Del(std::string_view name) { fields_.erase(CanonicalHeaderKey(name)); }

std::string QueryEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, since a negative char shifted right would index outside kHex; byte 0xC3 gives "%C3".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string EncodeValues(const Values& values) {
  std::string out;
  for (const auto& [name, list] : values) {
    std::string key = QueryEscape(name);
    for (const auto& v : list) {
      // Each pair adds "=", so out is non-empty from the second pair on, even after an empty name
      // and value.
      if (!out.empty()) out.push_back('&');
      out += key;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

}  // namespace httpclient
