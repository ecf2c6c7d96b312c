// URL parsing and query encoding in the manner of Go's net/url.
//
// `Parse` splits a URL into scheme, opaque part, user info, host (with port), path (decoded,
// with the original encoding kept in `RawPath` when it differs), raw query and fragment. Every
// failure of `Parse` is an error of kind `URLError` (text `parse "<url>": <reason>`), whose
// `Err` is the reason; a bad percent-escape reason is of kind `EscapeError` (text
// `invalid URL escape "%zz"`) and a bad host byte of kind `InvalidHostError`. Callers recognise
// URL-parsing errors by kind at any depth of a wrapping chain (`fault::ContainsType`).
//
// All functions are pure and may be called from any thread; a `URL` is a plain value.
// `String()` writes the password of the user info; use `Redacted()` for anything shown.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helper/fault/error.h"

namespace urlutil {

// Which part of a URL a text belongs to; decides what must be escaped.
enum class Encoding {
  kPath,
  kPathSegment,
  kHost,
  kZone,
  kUserPassword,
  kQueryComponent,
  kFragment
};

// A malformed percent-escape; `escape` is at most three bytes from the "%".
class EscapeError : public fault::ErrorValue {
 public:
  explicit EscapeError(std::string escape) : escape_(std::move(escape)) {}
  std::string Text() const override;
  const std::string& escape() const { return escape_; }

 private:
  std::string escape_;
};

// A byte that may not appear in a host name.
class InvalidHostError : public fault::ErrorValue {
 public:
  explicit InvalidHostError(std::string what) : what_(std::move(what)) {}
  std::string Text() const override;

 private:
  std::string what_;
};

// The error of a URL operation: `Op` ("parse"), the URL it was given, and the reason `Err`,
// which it wraps.
class URLError : public fault::ErrorValue {
 public:
  URLError(std::string op, std::string url, fault::Error err)
      : op_(std::move(op)), url_(std::move(url)), err_(std::move(err)) {}
  std::string Text() const override;
  std::optional<std::vector<fault::Error>> WrappedErrors() const override {
    return std::vector<fault::Error>{err_};
  }
  const std::string& Op() const { return op_; }
  const std::string& URL() const { return url_; }
  const fault::Error& Err() const { return err_; }

 private:
  std::string op_;
  std::string url_;
  fault::Error err_;
};

struct Userinfo {
  std::string username;
  std::string password;
  bool password_set = false;

  // "user" or "user:password", escaped for user info.
  std::string String() const;
  friend bool operator==(const Userinfo&, const Userinfo&) = default;
};

// Query parameters: keys to their values in order of appearance.
class Values {
 public:
  // The first value of `key`, or "".
  std::string Get(const std::string& key) const;
  void Set(const std::string& key, std::string value) { map_[key] = {std::move(value)}; }
  void Add(const std::string& key, std::string value) { map_[key].push_back(std::move(value)); }
  void Del(const std::string& key) { map_.erase(key); }
  bool Has(const std::string& key) const { return map_.count(key) != 0; }
  bool empty() const { return map_.empty(); }
  const std::map<std::string, std::vector<std::string>>& map() const { return map_; }

  // "k=v&k2=v2" with keys in ascending byte order, each key and value query-escaped.
  std::string Encode() const;

  friend bool operator==(const Values&, const Values&) = default;

 private:
  std::map<std::string, std::vector<std::string>> map_;
};

struct URL {
  std::string scheme;  // lower-cased
  std::string opaque;  // the rest of a URL without "//" or "/" after the scheme
  std::optional<Userinfo> user;
  std::string host;      // "host" or "host:port", "[v6]" or "[v6]:port"
  std::string Path;      // decoded
  std::string raw_path;  // the original encoding of Path, when it is not the default one
  bool omit_host = false;
  bool force_query = false;  // a "?" with nothing after it
  std::string raw_query;     // without the "?"
  std::string fragment;      // decoded, without the "#"
  std::string raw_fragment;

  // Host without the port; an IPv6 literal without its brackets.
  std::string Hostname() const;
  // The digits after the host's last ":", or "".
  std::string Port() const;
  bool IsAbs() const { return !scheme.empty(); }
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The decoded query; malformed pairs are left out.
  Values Query() const;
  // The URL reassembled.
  std::string String() const;
  // Like String, with a password replaced by "xxxxx".
  std::string Redacted() const;
};

// Parses an absolute or relative URL (with an optional fragment). Failures are `URLError`s.
fault::Result<URL> Parse(std::string_view raw);

// Percent-decoding: "%41" to "A"; in query components "+" also to " ". Failures are
// `EscapeError`s (or `InvalidHostError`s for hosts).
fault::Result<std::string> Unescape(std::string_view s, Encoding mode);
fault::Result<std::string> PathUnescape(std::string_view s);
fault::Result<std::string> QueryUnescape(std::string_view s);
std::string Escape(std::string_view s, Encoding mode);
std::string PathEscape(std::string_view s);
std::string QueryEscape(std::string_view s);

// Decodes "k=v&k2=v2". Returns every pair that decoded and the first error met (a pair with
// ";" in it, or a bad escape); the other pairs are kept.
std::pair<Values, fault::Error> ParseQuery(std::string_view query);

}  // namespace urlutil
