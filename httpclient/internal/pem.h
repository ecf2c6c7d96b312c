// PEM and X.509 helpers shared by the TLS units. Not part of the public interface.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "httpclient/tls.h"

namespace httpclient::internal {

struct PEMBlock {
  std::string type;
  bool has_headers = false;
  std::string bytes;  // the decoded content
};

// Calls `fn` for every PEM block of `pem`, in order; scanning stops at a malformed block.
void ForEachPEMBlock(std::string_view pem, const std::function<void(const PEMBlock&)>& fn);
// A certificate from DER bytes; none when they do not parse or carry trailing data.
X509Ptr ParseCertificateDER(const std::string& der);
X509Ptr WrapX509(x509_st* cert);
PKeyPtr WrapPKey(evp_pkey_st* key);

}  // namespace httpclient::internal
