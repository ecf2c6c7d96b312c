/*
 * Turns a connection string into a DSN struct, and rewrites "?" placeholders in query text.
 * ParseDSN splits the raw text first and decodes the parts afterwards, so an escaped separator
 * such as "%40" does not split anything. The options go into a map that is then read key by key: a
 * bad value ends the parse with an error, while an unknown key is ignored. A named zone is
 * accepted once one of its candidate files begins with the zone file magic. The result depends on
 * the environment and on the zone files present, not on the string alone.
 */
#include "sql/oci8/dsn.h"

#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "helper/parseutil/parseutil.h"
#include "helper/urlutil/url.h"
#include "oci/oci_api.h"
#include "sql/oci8/zone.h"

namespace oci8 {

namespace {

// The value of option `key` (its first occurrence), or nullopt.
std::optional<std::string> Option(const std::map<std::string, std::string>& opts,
                                  const std::string& key) {
  auto it = opts.find(key);
  if (it == opts.end()) return std::nullopt;
  return it->second;
}

// Cuts the list first and decodes key and value afterwards, so "%26" can stand for "&" inside a
// value. Empty pieces are dropped, and a key without "=" gets an empty value.
std::map<std::string, std::string> ParseOptions(std::string_view list) {
  std::map<std::string, std::string> opts;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find_first_of("&;", start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view piece = list.substr(start, end - start);
    // After the last piece this is size() + 1, which ends the loop.
    start = end + 1;
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string_view raw_key = piece.substr(0, eq);
    std::string_view raw_value = eq == std::string_view::npos ? "" : piece.substr(eq + 1);
    auto key = PercentDecode(raw_key, true);
    auto value = PercentDecode(raw_value, true);
    // The skip comes before the insert, so a well-formed repeat still counts: "as=%zz&as=sysoper"
    // yields "sysoper".
    if (!key.ok() || !value.ok()) continue;
    opts.emplace(std::move(key).value(), std::move(value).value());  // the first value counts
  }
  return opts;
}

// All four bytes must be read, so a missing or shorter file does not count as a zone.
bool IsZoneFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  char magic[4] = {};
  in.read(magic, 4);
  return in.gcount() == 4 && std::string_view(magic, 4) == "TZif";
}

}  // namespace

fault::Result<std::string> PercentDecode(std::string_view in, bool plus_is_space) {
  return plus_is_space ? urlutil::QueryUnescape(in) : urlutil::PathUnescape(in);
}

// The name must not be empty, because front() reads its first character; ParseDSN takes an empty
// `loc` as UTC before it gets here. A "/" further in is accepted, as in "Europe/Berlin".
fault::Error CheckZone(std::string_view name) {
  if (name.find("..") != std::string_view::npos || name.front() == '/' || name.front() == '\\') {
    return fault::New("a time zone name may not be a path");
  }
  for (const std::string& path : ZoneFilePaths(name)) {
    if (IsZoneFile(path)) return {};
  }
  return fault::New("unknown time zone " + std::string(name));
}

fault::Result<DSN> ParseDSN(std::string_view dsn) {
  if (dsn.empty()) return fault::New("empty dsn");
  constexpr std::string_view kPrefix = "oracle://";
  if (dsn.substr(0, kPrefix.size()) == kPrefix) dsn.remove_prefix(kPrefix.size());

  DSN out;
  std::string_view rest = dsn;
  // The search covers the options too, so an "@" inside an option value has to be written "%40".
  if (size_t at = dsn.rfind('@'); at != std::string_view::npos) {
    std::string_view creds = dsn.substr(0, at);
    rest = dsn.substr(at + 1);
    size_t cut = creds.find_first_of(":/");
    auto user = PercentDecode(creds.substr(0, cut), false);
    if (!user.ok()) return user.error();
    out.username = std::move(user).value();
    if (cut != std::string_view::npos) {
      auto password = PercentDecode(creds.substr(cut + 1), false);
      if (!password.ok()) return password.error();
      out.password = std::move(password).value();
    }
  }

  std::map<std::string, std::string> opts;
  // Only the text after the "@" is searched, so a "?" in the password stays there. A connect part
  // of "db?x=1?as=sysdba" gives the identifier "db?x=1" and one option.
  if (size_t q = rest.rfind('?'); q != std::string_view::npos) {
    opts = ParseOptions(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto connect = PercentDecode(rest, false);
  if (!connect.ok()) return connect.error();
  out.connect = std::move(connect).value();

  if (auto as = Option(opts, "as")) {
    if (*as == "sysdba" || *as == "SYSDBA") {
      out.session_mode = oci::OCI_SYSDBA;
    } else if (*as == "sysoper" || *as == "SYSOPER") {
      out.session_mode = oci::OCI_SYSOPER;
    } else if (*as == "sysasm" || *as == "SYSASM") {
      out.session_mode = oci::OCI_SYSASM;
    } else {
      return fault::Errorf("Invalid as: %s", *as);
    }
  }
  if (auto loc = Option(opts, "loc")) {
    if (loc->empty() || *loc == "UTC") {
      out.location = LocationKind::kUTC;
    } else if (*loc == "Local") {
      out.location = LocationKind::kLocal;
    } else {
      if (fault::Error e = CheckZone(*loc)) {
        return fault::Errorf("Invalid loc: %s: %s", *loc, e.Text());
      }
      out.location = LocationKind::kNamed;
      out.location_name = *loc;
    }
  }
  if (auto iso = Option(opts, "isolation")) {
    if (*iso == "READONLY") {
      out.isolation = Isolation::kReadOnly;
    } else if (*iso == "SERIALIZABLE") {
      out.isolation = Isolation::kSerializable;
    } else if (*iso == "DEFAULT") {
      out.isolation = Isolation::kNoStart;
    } else {
      return fault::Errorf("Invalid isolation: %s", *iso);
    }
  }
  if (auto qph = Option(opts, "questionph")) {
    auto b = parseutil::ParseBoolText(*qph);
    if (!b.ok() || qph->empty()) return fault::Errorf("Invalid questionpm: %s", *qph);
    out.question_placeholders = *b;
  }
  if (auto rows = Option(opts, "prefetch_rows")) {
    auto n = parseutil::ParseUint32(*rows);
    if (!n.ok()) return fault::Errorf("invalid prefetch_rows: %s", *rows);
    out.prefetch_rows = *n;
  }
  if (auto mem = Option(opts, "prefetch_memory")) {
    auto n = parseutil::ParseUint32(*mem);
    if (!n.ok()) return fault::Errorf("invalid prefetch_memory: %s", *mem);
    out.prefetch_memory = *n;
  }
  if (auto timeout = Option(opts, "call_timeout")) {
    auto d = parseutil::ParseDurationSecond(parseutil::Value(*timeout));
    // The attribute holds milliseconds in 32 bits.
    if (timeout->empty() || !d.ok() || d->count() < 0 ||
        *d > std::chrono::milliseconds(std::numeric_limits<uint32_t>::max())) {
      return fault::Errorf("invalid call_timeout: %s", *timeout);
    }
    // Rounds up because 0 means no limit: 400us becomes 1 ms, not 0. The upper bound checked above
    // is a whole number of milliseconds, so rounding cannot pass it.
    out.call_timeout = std::chrono::ceil<std::chrono::milliseconds>(*d);
  }

  out.external_auth = out.username.empty() && out.password.empty() && out.connect.empty();
  // Only the presence of the variables counts, not what they hold.
  out.utf8 = std::getenv("NLS_LANG") == nullptr && std::getenv("NLS_NCHAR") == nullptr;
  return out;
}

// Makes one pass and copies quoted text and comments in whole runs, so only a "?" outside them
// takes the next number. A doubled quote needs no special case: 'it''s' is copied as two adjacent
// literals. An unclosed quote or comment runs to the end of the text.
std::string QuestionToPositional(std::string_view query) {
  std::string out;
  out.reserve(query.size() + 8);
  int n = 0;
  size_t i = 0;
  while (i < query.size()) {
    char c = query[i];
    if (c == '\'' || c == '"') {  // a literal or quoted identifier, copied whole
      size_t end = query.find(c, i + 1);
      end = end == std::string_view::npos ? query.size() : end + 1;
      out.append(query.substr(i, end - i));
      i = end;
    } else if (c == '-' && i + 1 < query.size() && query[i + 1] == '-') {
      size_t end = query.find('\n', i);
      end = end == std::string_view::npos ? query.size() : end;
      out.append(query.substr(i, end - i));
      i = end;
    } else if (c == '/' && i + 1 < query.size() && query[i + 1] == '*') {
      size_t end = query.find("*/", i + 2);
      end = end == std::string_view::npos ? query.size() : end + 2;
      out.append(query.substr(i, end - i));
      i = end;
    } else if (c == '?') {
      out.push_back(':');
      out.append(std::to_string(++n));
      ++i;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

}  // namespace oci8
