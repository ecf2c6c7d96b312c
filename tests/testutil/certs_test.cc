#include "tests/testutil/certs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

namespace testutil {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr Parse(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

// The result of verifying `leaf` against `root` for `purpose` (0 = any), and for `host` if given.
int Verify(const KeyPair& root, const KeyPair& leaf, int purpose, const char* host = nullptr) {
  X509Ptr ca = Parse(root.cert_pem), cert = Parse(leaf.cert_pem);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert.get(), nullptr);
  if (purpose != 0) X509_STORE_CTX_set_purpose(ctx, purpose);
  if (host != nullptr) X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), host, 0);
  int ok = X509_verify_cert(ctx);
  int err = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  ERR_clear_error();
  return err;
}

TEST(CertsTest, LeavesVerifyAgainstTheirCAForTheirPurposeAndNames) {
  KeyPair ca = MakeCA("Root");
  KeyPair other = MakeCA("Other");
  KeyPair server = MakeLocalhostLeaf(ca);
  KeyPair client = MakeLeaf(ca, "client-1", {}, {}, /*client=*/true);
  struct Case {
    const char* name;
    const KeyPair& root;
    const KeyPair& leaf;
    int purpose;
    const char* host;
    int want;
  } cases[] = {
      {"server for localhost", ca, server, X509_PURPOSE_SSL_SERVER, "localhost", X509_V_OK},
      {"server for another name", ca, server, X509_PURPOSE_SSL_SERVER, "example.test",
       X509_V_ERR_HOSTNAME_MISMATCH},
      {"server used as a client", ca, server, X509_PURPOSE_SSL_CLIENT, nullptr,
       X509_V_ERR_INVALID_PURPOSE},
      {"client", ca, client, X509_PURPOSE_SSL_CLIENT, nullptr, X509_V_OK},
      {"client used as a server", ca, client, X509_PURPOSE_SSL_SERVER, nullptr,
       X509_V_ERR_INVALID_PURPOSE},
      {"wrong root", other, server, X509_PURPOSE_SSL_SERVER, nullptr,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"CA is its own anchor", ca, ca, 0, nullptr, X509_V_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Verify(c.root, c.leaf, c.purpose, c.host), c.want);
  }
  EXPECT_EQ(client.subject_cn, "client-1");
  EXPECT_NE(server.cert_pem, MakeLocalhostLeaf(ca).cert_pem);
}

TEST(CertsTest, SelfSignedPeerServesBothEndsAndIsItsOwnCA) {
  auto peer = MakeCert({.common_name = "plugin.local",
                        .dns_names = {"localhost", "plugin.local"},
                        .ip_addresses = {"127.0.0.1"},
                        .is_ca = true,
                        .server_auth = true,
                        .client_auth = true});
  ASSERT_TRUE(peer.ok()) << peer.error().Text();
  EXPECT_EQ(Verify(*peer, *peer, X509_PURPOSE_SSL_SERVER, "plugin.local"), X509_V_OK);
  EXPECT_EQ(Verify(*peer, *peer, X509_PURPOSE_SSL_CLIENT), X509_V_OK);
  auto leaf = MakeCert({.common_name = "leaf"}, &*peer);
  ASSERT_TRUE(leaf.ok()) << leaf.error().Text();
  EXPECT_EQ(Verify(*peer, *leaf, 0), X509_V_OK);
}

TEST(CertsTest, EveryKeyEncodingHoldsTheCertificatesKey) {
  KeyPair pair = MakeLocalhostLeaf(MakeCA("Root"));
  EXPECT_THAT(pair.key_pem, StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_THAT(pair.key_sec1_pem, StartsWith("-----BEGIN EC PRIVATE KEY-----\n"));
  X509Ptr cert = Parse(pair.cert_pem);
  ASSERT_NE(cert, nullptr);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(pair.cert_der.data());
  X509Ptr from_der(d2i_X509(nullptr, &p, static_cast<long>(pair.cert_der.size())));
  ASSERT_NE(from_der, nullptr);
  EXPECT_EQ(X509_cmp(cert.get(), from_der.get()), 0);

  struct Case {
    const char* name;
    std::string text;
    bool der;
    int der_type;  // EVP_PKEY_EC for SEC 1; 0 for PKCS #8
  } cases[] = {
      {"pkcs8 pem", pair.key_pem, false, 0},
      {"sec1 pem", pair.key_sec1_pem, false, 0},
      {"sec1 der", pair.key_sec1_der, true, EVP_PKEY_EC},
      {"pkcs8 der", pair.key_pkcs8_der, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EVP_PKEY* key = nullptr;
    if (c.der) {
      const unsigned char* q = reinterpret_cast<const unsigned char*>(c.text.data());
      key = c.der_type != 0
                ? d2i_PrivateKey(c.der_type, nullptr, &q, static_cast<long>(c.text.size()))
                : d2i_AutoPrivateKey(nullptr, &q, static_cast<long>(c.text.size()));
    } else {
      BIO* bio = BIO_new_mem_buf(c.text.data(), static_cast<int>(c.text.size()));
      key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
    }
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(X509_check_private_key(cert.get(), key), 1);
    EVP_PKEY_free(key);
  }
  // Only the PKCS #8 form is a PKCS #8 structure.
  for (const std::string* der : {&pair.key_pkcs8_der, &pair.key_sec1_der}) {
    const unsigned char* q = reinterpret_cast<const unsigned char*>(der->data());
    PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &q, static_cast<long>(der->size()));
    EXPECT_EQ(p8 != nullptr, der == &pair.key_pkcs8_der);
    PKCS8_PRIV_KEY_INFO_free(p8);
  }
  ERR_clear_error();
}

TEST(CertsTest, FailuresAreErrors) {
  KeyPair not_an_issuer;
  not_an_issuer.cert_pem = "garbage";
  auto made = MakeCert({.common_name = "x"}, &not_an_issuer);
  ASSERT_FALSE(made.ok());
  EXPECT_THAT(made.error().Text(), StartsWith("test certificate: reading the issuer: "));
  auto bad_name = MakeCert({.common_name = "x", .dns_names = {""}});
  ASSERT_FALSE(bad_name.ok());
  EXPECT_THAT(bad_name.error().Text(), HasSubstr("extension DNS:"));
}

TEST(CertsTest, RSAKeyIsPKCS1) {
  const std::string der = MakeRSAKeyDER();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  EVP_PKEY_free(key);
}

}  // namespace
}  // namespace testutil
