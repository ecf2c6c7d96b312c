#include "oracle/creds.h"

#include <algorithm>

namespace oracle {

std::string OracleSafeName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
      c = '_';
    }
  }
  return out;
}

fault::Result<std::string> oracleCredentialsProducer::GenerateUsername(
    plugindb::UsernameConfig config) const {
  auto name = SQLCredentialsProducer::GenerateUsername(std::move(config));
  if (!name.ok()) return name.error();
  return OracleSafeName(*name);
}

fault::Result<std::string> oracleCredentialsProducer::GeneratePassword() const {
  auto password = SQLCredentialsProducer::GeneratePassword();
  if (!password.ok()) return password.error();
  std::string out = std::move(password).value();
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

}  // namespace oracle
