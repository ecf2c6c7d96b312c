// Small URL helpers over libcurl's URL parser. Not part of the public interface.
#pragma once

#include <string>
#include <string_view>

#include "helper/fault/error.h"

namespace httpclient::internal {

struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // without brackets for IPv6
  std::string port;    // explicit or the scheme's default
  bool ipv6 = false;
};

// Parses an absolute URL; fails with libcurl's reason.
fault::Result<URLParts> SplitURL(std::string_view url);
// Resolves `ref` against the absolute URL `base`.
fault::Result<std::string> ResolveURL(std::string_view base, std::string_view ref);
// Replaces the authority (user information, host and port) of an absolute URL; returns the old
// authority's host and port.
std::string ReplaceAuthority(std::string_view url, std::string_view authority,
                             std::string* old_host);
// Decodes %XX escapes; false on a malformed escape.
bool PercentDecode(std::string_view in, std::string* out);

}  // namespace httpclient::internal
