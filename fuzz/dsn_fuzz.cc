// The Oracle driver's connection string and its query-text rewriting. The password is a secret:
// after its first byte the input is "<user>\n<rest>" and the string parsed is
// "<user>/<marker><rest>", with an "@" after the marker when <rest> has none (credentials come
// only before an "@"); the first byte picks the quoted password form "<user>/"<marker>"...". No
// error text may hold the marker, nor may the user name or the identifier attached to (which are
// shown and logged) when the user name is a plain one.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/secret_marker.h"
#include "sql/oci8/dsn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto dsn = oci8::ParseDSN(bytes); dsn.ok()) {
    (void)oci8::AttachIdentifier(*dsn, std::chrono::seconds(5), true);
  }
  (void)oci8::PercentDecode(bytes, true);
  (void)oci8::QuestionToPositional(bytes);

  if (fuzz::HoldsPiece(bytes)) return 0;
  if (bytes.empty()) return 0;
  const bool quoted = (bytes[0] & 1) != 0;
  std::string_view rest = bytes.substr(1);
  const size_t nl = rest.find('\n');
  const std::string_view user =
      nl == std::string_view::npos ? std::string_view() : rest.substr(0, nl);
  const std::string_view tail = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
  std::string text(user);
  text += "/";
  if (quoted) text += "\"";
  text += fuzz::kMarker;
  if (quoted) text += "\"";
  if (tail.find('@') == std::string_view::npos) text += "@";
  text += tail;
  auto dsn = oci8::ParseDSN(text);
  if (!dsn.ok()) {
    fuzz::CheckNoSecret(dsn.error().Text(), "ParseDSN");
    return 0;
  }
  if (user.find_first_of("/@\"") != std::string_view::npos) return 0;
  fuzz::CheckNoSecret(dsn->username, "the DSN's user name");
  fuzz::CheckNoSecret(dsn->connect, "the DSN's identifier");
  fuzz::CheckNoSecret(oci8::AttachIdentifier(*dsn, std::chrono::seconds(5), true),
                      "AttachIdentifier");
  return 0;
}
