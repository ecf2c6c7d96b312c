/*
 * Turns PEM text into reference-counted OpenSSL objects. Blocks are walked one by one, certificate
 * blocks are decoded from DER, and the results fill either a pool of roots or a chain that is
 * checked against its private key. A process-wide counter stamps pools and key pairs; the
 * transport puts these numbers into its connection cache key, so changed contents need a new
 * number. The parsing helpers clear OpenSSL's per-thread error queue, so that old errors do not
 * show up in later TLS calls.
 */
#include "httpclient/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstring>
#include <functional>

#include "httpclient/ca_loader.h"
#include "httpclient/internal/pem.h"

namespace httpclient {
namespace {

// Starts at 1, which leaves 0 for a certificate without an id and for "no pool" in the transport's
// key.
std::atomic<uint64_t> next_id{1};

uint64_t NewId() { return next_id.fetch_add(1); }

}  // namespace

namespace internal {

// Takes over the caller's reference; the last copy of the handle frees it.
X509Ptr WrapX509(x509_st* cert) { return X509Ptr(cert, X509_free); }
PKeyPtr WrapPKey(evp_pkey_st* key) { return PKeyPtr(key, EVP_PKEY_free); }

void ForEachPEMBlock(std::string_view pem, const std::function<void(const PEMBlock&)>& fn) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Ends at the end of the input and also at a malformed block, so blocks behind a malformed one
    // are not visited.
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    PEMBlock block{name, header != nullptr && header[0] != '\0',
                   std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))};
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    fn(block);
  }
  BIO_free(bio);
  ERR_clear_error();
}

X509Ptr ParseCertificateDER(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  x509_st* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ERR_clear_error();
  if (cert == nullptr) return nullptr;
  // d2i_X509 moves `p` past what it parsed, so any other position than the end means extra bytes.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(cert);  // trailing data
    return nullptr;
  }
  return WrapX509(cert);
}

}  // namespace internal

CertPool::CertPool() : id_(NewId()) {}
// The copy keeps the id because the contents are equal, so connections made under either pool can
// be shared.
CertPool::CertPool(const CertPool& other) : certs_(other.certs_), id_(other.id_) {}
CertPool& CertPool::operator=(const CertPool& other) {
  certs_ = other.certs_;
  id_ = other.id_;
  return *this;
}

void CertPool::AddCert(X509Ptr cert) {
  if (!cert) return;
  certs_.push_back(std::move(cert));
  // A new id keeps connections made under the smaller set of roots from being reused.
  id_ = NewId();
}

bool CertPool::AppendCertsFromPEM(std::string_view pem) {
  bool added = false;
  internal::ForEachPEMBlock(pem, [&](const internal::PEMBlock& block) {
    if (block.type != "CERTIFICATE" || block.has_headers) return;
    X509Ptr cert = internal::ParseCertificateDER(block.bytes);
    if (!cert) return;
    AddCert(std::move(cert));
    added = true;
  });
  return added;
}

std::vector<std::string> CertPool::Subjects() const {
  std::vector<std::string> out;
  for (const auto& cert : certs_) {
    // With a null buffer OpenSSL allocates the text, so it is freed below.
    char* line = X509_NAME_oneline(X509_get_subject_name(cert.get()), nullptr, 0);
    out.emplace_back(line != nullptr ? line : "");
    OPENSSL_free(line);
  }
  return out;
}

fault::Result<Certificate> X509KeyPair(std::string_view cert_pem, std::string_view key_pem) {
  Certificate out;
  // The two flags only choose the error text. The suffix test matches "EC PRIVATE KEY" too: 14 -
  // 11 = 3, where "PRIVATE KEY" begins.
  bool saw_key_in_cert = false;
  bool saw_block = false;
  internal::ForEachPEMBlock(cert_pem, [&](const internal::PEMBlock& block) {
    saw_block = true;
    if (block.type == "CERTIFICATE") {
      // Input order is kept, so the leaf must come first; blocks that do not parse are skipped.
      if (X509Ptr cert = internal::ParseCertificateDER(block.bytes)) out.chain.push_back(cert);
    } else if (block.type.size() >= 11 &&
               block.type.compare(block.type.size() - 11, 11, "PRIVATE KEY") == 0) {
      saw_key_in_cert = true;
    }
  });
  if (out.chain.empty()) {
    if (saw_key_in_cert) {
      return fault::New(
          "tls: failed to find certificate PEM data in certificate input, but did find a "
          "private key; PEM inputs may have been switched");
    }
    if (saw_block) return fault::New("tls: failed to parse certificate from certificate input");
    return fault::New("tls: failed to find any PEM data in certificate input");
  }

  BIO* bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  if (bio == nullptr) return fault::New("tls: out of memory");
  // A callback that refuses to supply a pass phrase: an encrypted key fails instead of
  // prompting on the terminal.
  auto no_password = [](char*, int, int, void*) -> int { return -1; };
  evp_pkey_st* key = PEM_read_bio_PrivateKey(bio, nullptr, no_password, nullptr);
  BIO_free(bio);
  ERR_clear_error();
  if (key == nullptr) {
    bool any = false;
    // A second walk over the input, made only to tell "no PEM at all" from "a key that does not
    // parse".
    internal::ForEachPEMBlock(key_pem, [&](const internal::PEMBlock&) { any = true; });
    if (!any) return fault::New("tls: failed to find any PEM data in key input");
    return fault::New("tls: failed to parse private key");
  }
  // Wrapped before the check, so that the mismatch return frees the key.
  out.private_key = internal::WrapPKey(key);
  if (X509_check_private_key(out.chain.front().get(), key) != 1) {
    ERR_clear_error();
    return fault::New("tls: private key does not match public key");
  }
  out.id = NewId();
  return out;
}

fault::Result<Certificate> LoadX509KeyPair(const std::string& cert_file,
                                           const std::string& key_file) {
  auto cert = ReadFile(cert_file);
  if (!cert.ok()) return cert.error();
  auto key = ReadFile(key_file);
  if (!key.ok()) return key.error();
  auto pair = X509KeyPair(*cert, *key);
  // Wipes the key text whether or not it parsed; unlike memset, this call is not optimized away.
  OPENSSL_cleanse(key->data(), key->size());
  return pair;
}

}  // namespace httpclient
