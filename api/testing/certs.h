// Test certificates made with OpenSSL into a temporary directory that is removed on destruction.
#pragma once

#include <string>
#include <vector>

namespace apitest {

struct KeyPair {
  std::string cert_pem, key_pem;    // key in SEC 1 ("EC PRIVATE KEY") form
  std::string cert_der, key_der;    // the same in DER (key: SEC 1)
  std::string key_pkcs8_der;        // the key in PKCS #8 DER
  std::string cert_file, key_file;  // PEM files in the directory
};

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `content` to `name` below the directory; returns the full path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// A P-256 certificate for "localhost" and 127.0.0.1 with `common_name`, signed by `issuer`
// (self-signed when `issuer` is null), written as `<name>.pem` and `<name>-key.pem` into `dir`.
KeyPair MakeCert(const TempDir& dir, const std::string& name, const std::string& common_name,
                 const KeyPair* issuer = nullptr, bool is_ca = true);

// An RSA key in PKCS #1 DER form.
std::string MakeRSAKeyDER();

}  // namespace apitest
