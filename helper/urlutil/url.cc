#include "helper/urlutil/url.h"

#include "helper/strutil/strutil.h"

namespace urlutil {
namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool ShouldEscape(unsigned char c, Encoding mode) {
  if (IsAlnum(c)) return false;
  if (mode == Encoding::kHost || mode == Encoding::kZone) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Encoding::kPath:
          return c == '?';
        case Encoding::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Encoding::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Encoding::kQueryComponent:
          return true;
        case Encoding::kFragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Encoding::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

fault::Error NewEscapeError(std::string_view s) { return fault::Make<EscapeError>(std::string(s)); }

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// The scheme before the first ":", when the text starts with one.
fault::Error GetScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fault::New("missing protocol scheme");
      scheme.assign(raw.substr(0, i));
      rest = raw.substr(i + 1);
      return {};
    }
    break;
  }
  scheme.clear();
  rest = raw;
  return {};
}

fault::Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return fault::New("missing ']' in host");
    const std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return fault::New("invalid port " + strutil::Quote(colon_port) + " after host");
    }
    const size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Encoding::kHost);
      if (!h1.ok()) return h1.error();
      auto h2 = Unescape(host.substr(zone, close - zone), Encoding::kZone);
      if (!h2.ok()) return h2.error();
      auto h3 = Unescape(host.substr(close), Encoding::kHost);
      if (!h3.ok()) return h3.error();
      return *h1 + *h2 + *h3;
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return fault::New("invalid port " + strutil::Quote(colon_port) + " after host");
    }
  }
  return Unescape(host, Encoding::kHost);
}

fault::Error ParseAuthority(std::string_view authority, URL& url) {
  const size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host.ok()) return host.error();
  url.host = *host;
  if (at == std::string_view::npos) return {};
  const std::string_view info = authority.substr(0, at);
  if (!ValidUserinfo(info)) return fault::New("invalid user information before the host");
  Userinfo user;
  const size_t colon = info.find(':');
  auto name = Unescape(info.substr(0, colon), Encoding::kUserPassword);
  if (!name.ok()) return name.error();
  user.username = *name;
  if (colon != std::string_view::npos) {
    auto password = Unescape(info.substr(colon + 1), Encoding::kUserPassword);
    if (!password.ok()) return password.error();
    user.password = *password;
    user.password_set = true;
  }
  url.user = std::move(user);
  return {};
}

// True when `s` is a valid encoding of its own decoding under `mode` (only escapes where the
// default escaping would leave a byte as it is, and none that are malformed).
bool ValidEncoded(std::string_view s, Encoding mode) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        break;
      default:
        if (ShouldEscape(c, mode)) return false;
    }
  }
  return true;
}

fault::Error SetPath(URL& url, std::string_view p) {
  auto path = Unescape(p, Encoding::kPath);
  if (!path.ok()) return path.error();
  url.Path = *path;
  if (Escape(url.Path, Encoding::kPath) == p) {
    url.raw_path.clear();
  } else {
    url.raw_path.assign(p);
  }
  return {};
}

fault::Error SetFragment(URL& url, std::string_view f) {
  auto frag = Unescape(f, Encoding::kFragment);
  if (!frag.ok()) return frag.error();
  url.fragment = *frag;
  if (Escape(url.fragment, Encoding::kFragment) == f) {
    url.raw_fragment.clear();
  } else {
    url.raw_fragment.assign(f);
  }
  return {};
}

fault::Result<URL> ParseWithoutFragment(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return fault::New("invalid control character in URL");
    }
  }
  URL url;
  if (raw == "*") {
    url.Path = "*";
    return url;
  }
  std::string_view rest;
  if (auto err = GetScheme(raw, url.scheme, rest)) return err;
  for (char& c : url.scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) {
      url.opaque.assign(rest);  // a rootless path
      return url;
    }
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return fault::New("first path segment in URL cannot contain colon");
    }
  }
  const bool has_authority = rest.substr(0, 2) == "//";
  if ((!url.scheme.empty() || rest.substr(0, 3) != "///") && has_authority) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto err = ParseAuthority(authority, url)) return err;
  } else if (!url.scheme.empty() && !rest.empty() && rest[0] == '/') {
    url.omit_host = true;
  }
  if (auto err = SetPath(url, rest)) return err;
  return url;
}

std::pair<std::string_view, std::string_view> SplitHostPort(std::string_view host_port) {
  std::string_view host = host_port, port;
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, port};
}

}  // namespace

std::string EscapeError::Text() const { return "invalid URL escape " + strutil::Quote(escape_); }

std::string InvalidHostError::Text() const {
  return "invalid character " + strutil::Quote(what_) + " in host name";
}

std::string URLError::Text() const { return op_ + " " + strutil::Quote(url_) + ": " + err_.Text(); }

std::string Userinfo::String() const {
  std::string out = Escape(username, Encoding::kUserPassword);
  if (password_set) {
    out.push_back(':');
    out += Escape(password, Encoding::kUserPassword);
  }
  return out;
}

fault::Result<std::string> Unescape(std::string_view s, Encoding mode) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return NewEscapeError(s.substr(i, 3));
      }
      // Hosts may only escape non-ASCII bytes, and "%25" for an IPv6 zone.
      if (mode == Encoding::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return NewEscapeError(s.substr(i, 3));
      }
      if (mode == Encoding::kZone) {
        const auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Encoding::kHost)) {
          return NewEscapeError(s.substr(i, 3));
        }
      }
      i += 3;
      continue;
    }
    if ((mode == Encoding::kHost || mode == Encoding::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
      return fault::Make<InvalidHostError>(std::string(s.substr(i, 1)));
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && mode == Encoding::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

fault::Result<std::string> PathUnescape(std::string_view s) {
  return Unescape(s, Encoding::kPathSegment);
}
fault::Result<std::string> QueryUnescape(std::string_view s) {
  return Unescape(s, Encoding::kQueryComponent);
}

std::string Escape(std::string_view s, Encoding mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (!ShouldEscape(c, mode)) {
      out.push_back(ch);
    } else if (c == ' ' && mode == Encoding::kQueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string PathEscape(std::string_view s) { return Escape(s, Encoding::kPathSegment); }
std::string QueryEscape(std::string_view s) { return Escape(s, Encoding::kQueryComponent); }

std::string Values::Get(const std::string& key) const {
  auto it = map_.find(key);
  return it == map_.end() || it->second.empty() ? std::string() : it->second.front();
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [key, values] : map_) {
    const std::string escaped_key = QueryEscape(key);
    for (const auto& value : values) {
      if (!out.empty()) out.push_back('&');
      out += escaped_key;
      out.push_back('=');
      out += QueryEscape(value);
    }
  }
  return out;
}

std::pair<Values, fault::Error> ParseQuery(std::string_view query) {
  Values values;
  fault::Error first;
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = fault::New("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key.ok()) {
      if (!first) first = key.error();
      continue;
    }
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value.ok()) {
      if (!first) first = value.error();
      continue;
    }
    values.Add(*key, std::move(*value));
  }
  return {std::move(values), first};
}

fault::Result<URL> Parse(std::string_view raw) {
  const size_t hash = raw.find('#');
  const std::string_view without_fragment = raw.substr(0, hash);
  auto url = ParseWithoutFragment(without_fragment);
  if (!url.ok()) {
    return fault::Make<URLError>("parse", std::string(without_fragment), url.error());
  }
  if (hash == std::string_view::npos) return url;
  if (auto err = SetFragment(*url, raw.substr(hash + 1))) {
    return fault::Make<URLError>("parse", std::string(raw), err);
  }
  return url;
}

std::string URL::Hostname() const { return std::string(SplitHostPort(host).first); }
std::string URL::Port() const { return std::string(SplitHostPort(host).second); }

std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, Encoding::kPath)) {
    auto p = Unescape(raw_path, Encoding::kPath);
    if (p.ok() && *p == Path) return raw_path;
  }
  if (Path == "*") return "*";
  return Escape(Path, Encoding::kPath);
}

std::string URL::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Encoding::kFragment)) {
    auto f = Unescape(raw_fragment, Encoding::kFragment);
    if (f.ok() && *f == fragment) return raw_fragment;
  }
  return Escape(fragment, Encoding::kFragment);
}

Values URL::Query() const { return ParseQuery(raw_query).first; }

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out.push_back(':');
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (!(omit_host && host.empty() && !user)) {
        if (!host.empty() || !Path.empty() || user) out += "//";
        if (user) {
          out += user->String();
          out.push_back('@');
        }
        if (!host.empty()) out += Escape(host, Encoding::kHost);
      }
    }
    const std::string path = EscapedPath();
    if (!path.empty() && path[0] != '/' && !host.empty()) out.push_back('/');
    if (out.empty() && path.substr(0, path.find('/')).find(':') != std::string::npos) {
      out += "./";  // keeps a colon in the first segment from reading as a scheme
    }
    out += path;
  }
  if (force_query || !raw_query.empty()) {
    out.push_back('?');
    out += raw_query;
  }
  if (!fragment.empty()) {
    out.push_back('#');
    out += EscapedFragment();
  }
  return out;
}

std::string URL::Redacted() const {
  if (!user || !user->password_set) return String();
  URL copy = *this;
  copy.user->password = "xxxxx";
  return copy.String();
}

}  // namespace urlutil
