/*
 * Splits, resolves and rewrites URLs for the client. SplitURL and ResolveURL let libcurl parse,
 * and return its error text on failure. ReplaceAuthority works on the raw text instead, so
 * whatever lies outside the authority stays byte for byte the same.
 */
#include "httpclient/internal/url.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>

namespace httpclient::internal {
namespace {

struct URLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using URLHandle = std::unique_ptr<CURLU, URLDeleter>;

std::string GetPart(CURLU* u, CURLUPart part, unsigned flags) {
  char* out = nullptr;
  // An absent part and a failed lookup both give "", so callers cannot tell them apart.
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return "";
  std::string s = out;
  curl_free(out);
  return s;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

fault::Result<URLParts> SplitURL(std::string_view url) {
  URLHandle u(curl_url());
  if (!u) return fault::New("out of memory");
  // libcurl needs a terminated string, which a string_view does not promise.
  std::string text(url);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(),
                              CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE);
  if (rc != CURLUE_OK) return fault::New(curl_url_strerror(rc));
  URLParts parts;
  parts.scheme = GetPart(u.get(), CURLUPART_SCHEME, 0);
  parts.host = GetPart(u.get(), CURLUPART_HOST, 0);
  // With this flag a URL without a port gets its scheme's default, such as 443 for https, if
  // libcurl knows the scheme.
  parts.port = GetPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  // IPv6 hosts arrive bracketed; "[::1]" is stored as "::1" with ipv6 set.
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
    parts.ipv6 = true;
  }
  for (char& c : parts.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return parts;
}

fault::Result<std::string> ResolveURL(std::string_view base, std::string_view ref) {
  URLHandle u(curl_url());
  if (!u) return fault::New("out of memory");
  std::string b(base), r(ref);
  CURLUcode rc =
      curl_url_set(u.get(), CURLUPART_URL, b.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE);
  if (rc == CURLUE_OK) {
    rc = curl_url_set(u.get(), CURLUPART_URL, r.c_str(),
                      CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE);
  }
  if (rc != CURLUE_OK) return fault::New(curl_url_strerror(rc));
  return GetPart(u.get(), CURLUPART_URL, 0);
}

std::string ReplaceAuthority(std::string_view url, std::string_view authority,
                             std::string* old_host) {
  size_t scheme_end = url.find("://");
  // Without "://" the text comes back unchanged and old_host is not written.
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t start = scheme_end + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view old = url.substr(start, end - start);
  size_t at = old.rfind('@');
  if (at != std::string_view::npos) old = old.substr(at + 1);
  if (old_host != nullptr) {
    std::string decoded;
    *old_host = PercentDecode(old, &decoded) ? decoded : std::string(old);
  }
  std::string out(url.substr(0, start));
  out += authority;
  out += url.substr(end);
  return out;
}

bool PercentDecode(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    // Two digits must follow the percent sign: "%41" decodes to "A", while "%4" fails. On failure
    // out keeps what was decoded so far, so callers must check the result before using it.
    if (i + 2 >= in.size()) return false;
    int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

}  // namespace httpclient::internal
