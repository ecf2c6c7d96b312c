/*
 * Splits, resolves and rewrites URLs and undoes percent escapes. SplitURL and ResolveURL pass the
 * text to libcurl's URL parser through a handle that keeps the library loaded and frees the parsed
 * URL when it goes; a parse failure becomes an error with libcurl's own reason. ReplaceAuthority
 * and PercentDecode work on the text alone and need no library.
 */
#include "httpclient/internal/url.h"

#include <cctype>
#include <memory>
#include <utility>

#include "httpclient/internal/libcurl.h"

namespace httpclient::internal {
namespace {

// A parsed URL and the library that parsed it (held while the handle lives).
class URLHandle {
 public:
  static fault::Result<URLHandle> Make() {
    auto curl = Curl::Load();
    if (!curl.ok()) return curl.error();
    CURLU* u = (*curl)->api().url();
    if (u == nullptr) return fault::New("out of memory");
    return URLHandle(std::move(curl).value(), u);
  }
  // The source's u_ becomes null, so its destructor neither frees the URL a second time nor
  // touches its emptied curl_.
  URLHandle(URLHandle&& other) noexcept
      : curl_(std::move(other.curl_)), u_(std::exchange(other.u_, nullptr)) {}
  URLHandle& operator=(URLHandle&&) = delete;
  ~URLHandle() {
    if (u_ != nullptr) curl_->api().url_cleanup(u_);
  }

  CURLUcode Set(CURLUPart part, const std::string& text, unsigned flags) {
    return curl_->api().url_set(u_, part, text.c_str(), flags);
  }
  // Gives "" for a part the URL lacks as well as for a failed call, so callers cannot tell the two
  // apart. libcurl allocates the text, hence the copy and the library's own free.
  std::string Get(CURLUPart part, unsigned flags) const {
    char* out = nullptr;
    if (curl_->api().url_get(u_, part, &out, flags) != CURLUE_OK || out == nullptr) return "";
    std::string s = out;
    curl_->api().free(out);
    return s;
  }
  std::string Reason(CURLUcode rc) const { return curl_->api().url_strerror(rc); }

 private:
  URLHandle(CurlRef curl, CURLU* u) : curl_(std::move(curl)), u_(u) {}
  CurlRef curl_;
  CURLU* u_;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

fault::Result<URLParts> SplitURL(std::string_view url) {
  auto handle = URLHandle::Make();
  if (!handle.ok()) return handle.error();
  URLHandle& u = *handle;
  CURLUcode rc =
      u.Set(CURLUPART_URL, std::string(url), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE);
  if (rc != CURLUE_OK) return fault::New(u.Reason(rc));
  URLParts parts;
  parts.scheme = u.Get(CURLUPART_SCHEME, 0);
  parts.host = u.Get(CURLUPART_HOST, 0);
  parts.port = u.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
    parts.ipv6 = true;
  }
  for (char& c : parts.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return parts;
}

fault::Result<std::string> ResolveURL(std::string_view base, std::string_view ref) {
  auto handle = URLHandle::Make();
  if (!handle.ok()) return handle.error();
  URLHandle& u = *handle;
  CURLUcode rc =
      u.Set(CURLUPART_URL, std::string(base), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE);
  if (rc == CURLUE_OK) {
    rc = u.Set(CURLUPART_URL, std::string(ref),
               CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE);
  }
  if (rc != CURLUE_OK) return fault::New(u.Reason(rc));
  return u.Get(CURLUPART_URL, 0);
}

std::string ReplaceAuthority(std::string_view url, std::string_view authority,
                             std::string* old_host) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t start = scheme_end + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view old = url.substr(start, end - start);
  size_t at = old.rfind('@');
  if (at != std::string_view::npos) old = old.substr(at + 1);
  if (old_host != nullptr) {
    // A failed decode leaves partial output behind, so it goes to a temporary and the raw text is
    // used instead.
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
    // Both digits must exist: "%41" passes with i = 0 and size 3, "%4" fails.
    if (i + 2 >= in.size()) return false;
    int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

}  // namespace httpclient::internal
