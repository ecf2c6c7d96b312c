/*
 * Reads an Oracle connection string into a `DSN` and prepares identifiers and queries for the
 * client library. `ParseDSN` cuts the text into credentials, connect identifier and options;
 * `ParseOptions` separates the driver's own options from those that go back onto the identifier,
 * and the former are then checked one by one. `AttachIdentifier` later uses the kind recorded in
 * the `DSN` to decide where a connect timeout can be placed. `QuestionToPositional` stands apart
 * and works on the query text alone.
 */
#include "sql/oci8/dsn.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "absl/algorithm/container.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_join.h"
#include "helper/parseutil/parseutil.h"
#include "helper/strutil/strutil.h"
#include "helper/urlutil/url.h"
#include "oci/oci_api.h"
#include "sql/oci8/zone.h"

namespace oci8 {

namespace {

// The options the driver reads itself; every other key belongs to the connect identifier.
constexpr std::string_view kDriverOptions[] = {
    "as", "loc", "isolation", "questionph", "prefetch_rows", "prefetch_memory", "call_timeout",
};

// Easy Connect's documented parameters (any case): never taken for a misspelt option.
constexpr std::string_view kEasyConnectParameters[] = {
    "enable",
    "failover",
    "load_balance",
    "recv_buf_size",
    "send_buf_size",
    "sdu",
    "source_route",
    "retry_count",
    "retry_delay",
    "connect_timeout",
    "transport_connect_timeout",
    "expire_time",
    "ssl_server_dn_match",
    "ssl_server_cert_dn",
    "wallet_location",
    "https_proxy",
    "https_proxy_port",
};

// The value of option `key`, or nullopt.
std::optional<std::string> Option(const std::map<std::string, std::string>& opts,
                                  const std::string& key) {
  auto it = opts.find(key);
  if (it == opts.end()) return std::nullopt;
  return it->second;
}

bool IsDriverOption(std::string_view key) { return absl::c_linear_search(kDriverOptions, key); }

// The optimal-string-alignment distance: insertions, deletions, substitutions and swaps of two
// neighbours, one each.
size_t EditDistance(std::string_view a, std::string_view b) {
  // `d[i][j]` is the distance between the first i characters of `a` and the first j of `b`; row 0
  // and column 0 are therefore plain lengths.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap builds on the prefixes before both characters: for "lco" and "loc", d[3][3] becomes
      // d[1][1] + 1 = 1, where the other edits alone give 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The driver option `key` looks like a misspelling of, if any.
std::optional<std::string_view> Resembled(std::string_view key) {
  // Driver options are matched in exact case, so "LOC" gets here too; lowered, it is at distance 0
  // from "loc" and is reported instead of slipping into the identifier.
  const std::string lower = absl::AsciiStrToLower(std::string(key));
  if (absl::c_linear_search(kEasyConnectParameters, lower)) return std::nullopt;
  for (std::string_view option : kDriverOptions) {
    // Short names allow one edit, longer ones two: "lco" resembles "loc", and "prefetchrow"
    // resembles "prefetch_rows". The sums below avoid subtracting unsigned lengths, which could
    // wrap.
    const size_t allowed = option.size() <= 4 ? 1 : 2;
    // The distance is at least the difference of the lengths.
    if (lower.size() > option.size() + allowed || option.size() > lower.size() + allowed) continue;
    if (EditDistance(lower, option) <= allowed) return option;
  }
  return std::nullopt;
}

ConnectKind KindOf(std::string_view connect) {
  std::string_view trimmed = strutil::TrimASCIISpace(connect);
  if (trimmed.empty()) return ConnectKind::kNone;
  // Tested before the Easy Connect characters, because a descriptor may contain those as well.
  // Otherwise "db1:1521/ORCL" is Easy Connect and "sales" an alias.
  if (trimmed.front() == '(') return ConnectKind::kDescriptor;
  if (connect.find_first_of("/:,?") != std::string_view::npos) return ConnectKind::kEasyConnect;
  return ConnectKind::kAlias;
}

// The options after the identifier: the driver's into `opts` (the first value of a key
// counts), the others, as written, into `kept`. Fails on a misspelt driver option.
fault::Error ParseOptions(std::string_view list, std::map<std::string, std::string>& opts,
                          std::vector<std::string>& kept) {
  size_t start = 0;
  // The last piece sets `start` to size + 1, which ends the loop; a trailing separator only adds
  // one empty piece, which is skipped.
  while (start <= list.size()) {
    size_t end = list.find_first_of("&;", start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view piece = list.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string_view raw_key = piece.substr(0, eq);
    // A key without "=" has an empty value: a bare "loc" selects UTC, while a bare "isolation" is
    // refused by `ParseDSN`.
    std::string_view raw_value = eq == std::string_view::npos ? "" : piece.substr(eq + 1);
    auto decoded_key = PercentDecode(raw_key, true);
    const std::string key = decoded_key.ok() ? *decoded_key : std::string(raw_key);
    if (!IsDriverOption(key)) {
      if (std::optional<std::string_view> option = Resembled(key)) {
        return fault::Errorf("unknown option \"%s\" (did you mean \"%s\"?)", strutil::Capped(key),
                             *option);
      }
      kept.emplace_back(piece);
      continue;
    }
    auto value = PercentDecode(raw_value, true);
    if (!value.ok()) continue;
    opts.emplace(key, std::move(value).value());
  }
  return {};
}

// The position right after each "(DESCRIPTION=" of a descriptor (any case and spacing), and
// whether any "(CONNECT_TIMEOUT=" is set.
struct DescriptorScan {
  std::vector<size_t> descriptions;
  bool connect_timeout = false;
};

DescriptorScan ScanDescriptor(std::string_view text) {
  DescriptorScan scan;
  // The search resumes right after each parenthesis, so nested groups are visited too and the
  // recorded positions ascend.
  for (size_t open = text.find('('); open != std::string_view::npos;
       open = text.find('(', open + 1)) {
    size_t i = open + 1;
    while (i < text.size() && absl::ascii_isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t name_end = i;
    while (name_end < text.size() &&
           (absl::ascii_isalnum(static_cast<unsigned char>(text[name_end])) ||
            text[name_end] == '_')) {
      ++name_end;
    }
    size_t eq = name_end;
    while (eq < text.size() && absl::ascii_isspace(static_cast<unsigned char>(text[eq]))) ++eq;
    if (eq >= text.size() || text[eq] != '=') continue;
    // The whole name is compared, underscores included, so "DESCRIPTION_LIST" does not count as
    // "DESCRIPTION" nor "TRANSPORT_CONNECT_TIMEOUT" as "CONNECT_TIMEOUT". For
    // "(DESCRIPTION=(ADDRESS=" the position recorded is 13.
    const std::string name = absl::AsciiStrToUpper(std::string(text.substr(i, name_end - i)));
    if (name == "DESCRIPTION") scan.descriptions.push_back(eq + 1);
    if (name == "CONNECT_TIMEOUT") scan.connect_timeout = true;
  }
  return scan;
}

bool IsZoneFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // Compiled zone files begin with this magic. The count check refuses files shorter than four
  // bytes, and directories, from which nothing can be read.
  char magic[4] = {};
  in.read(magic, 4);
  return in.gcount() == 4 && std::string_view(magic, 4) == "TZif";
}

}  // namespace

fault::Result<std::string> PercentDecode(std::string_view in, bool plus_is_space) {
  // Options are decoded as query text; credentials and the identifier are decoded as path text, so
  // that a "+" in a password stays a "+".
  return plus_is_space ? urlutil::QueryUnescape(in) : urlutil::PathUnescape(in);
}

fault::Error CheckZone(std::string_view name) {
  // `name` must not be empty, since its first character is read; `ParseDSN` handles an empty "loc"
  // before calling. Paths are refused before any file is opened, so "Europe/Paris" passes on to
  // the lookup but "../x" does not.
  if (name.find("..") != std::string_view::npos || name.front() == '/' || name.front() == '\\') {
    return fault::New("a time zone name may not be a path");
  }
  for (const std::string& path : ZoneFilePaths(name)) {
    if (IsZoneFile(path)) return {};
  }
  return fault::New("unknown time zone " + strutil::Capped(name));
}

fault::Result<DSN> ParseDSN(std::string_view dsn) {
  if (dsn.empty()) return fault::New("empty dsn");
  constexpr std::string_view kPrefix = "oracle://";
  if (dsn.substr(0, kPrefix.size()) == kPrefix) dsn.remove_prefix(kPrefix.size());

  DSN out;
  std::string_view rest = dsn;
  // The last "@" ends the credentials, so a password may hold a raw one: "scott/p@ss@db1" gives
  // user "scott", password "p@ss" and identifier "db1".
  if (size_t at = dsn.rfind('@'); at != std::string_view::npos) {
    std::string_view creds = dsn.substr(0, at);
    rest = dsn.substr(at + 1);
    // Only the first ":" or "/" separates user from password; later ones belong to the password.
    size_t cut = creds.find_first_of(":/");
    // The escape's bytes would be bytes of the credential.
    auto user = PercentDecode(creds.substr(0, cut), false);
    if (!user.ok()) return fault::New("invalid URL escape in the user name");
    out.username = std::move(user).value();
    if (cut != std::string_view::npos) {
      auto password = PercentDecode(creds.substr(cut + 1), false);
      if (!password.ok()) return fault::New("invalid URL escape in the password");
      out.password = std::move(password).value();
    }
  }

  std::map<std::string, std::string> opts;
  std::vector<std::string> kept;  // the identifier's own parameters
  // The options are cut off before the identifier is decoded, so an escaped "%3F" stays part of
  // the identifier.
  if (size_t q = rest.rfind('?'); q != std::string_view::npos) {
    if (fault::Error e = ParseOptions(rest.substr(q + 1), opts, kept)) return e;
    rest = rest.substr(0, q);
  }
  auto connect = PercentDecode(rest, false);
  if (!connect.ok()) {
    return fault::Wrapf("{{err}} in the connect identifier", connect.error());
  }
  out.connect = std::move(connect).value();
  out.connect_kind = KindOf(out.connect);
  if (!kept.empty()) {
    if (out.connect_kind == ConnectKind::kDescriptor) {
      std::string key = kept.front().substr(0, kept.front().find('='));
      return fault::Errorf(
          "unknown option \"%s\": a connect descriptor takes no Easy Connect parameters",
          strutil::Capped(key));
    }
    // With "sales?sdu=8192&loc=UTC", "loc" went to the driver and "sdu=8192" returns here, giving
    // "sales?sdu=8192". The parameters turn an alias into Easy Connect, which lets
    // `AttachIdentifier` add to them.
    out.connect += out.connect.find('?') == std::string::npos ? "?" : "&";
    out.connect += absl::StrJoin(kept, "&");
    if (out.connect_kind != ConnectKind::kNone) out.connect_kind = ConnectKind::kEasyConnect;
  }

  if (auto as = Option(opts, "as")) {
    if (*as == "sysdba" || *as == "SYSDBA") {
      out.session_mode = oci::OCI_SYSDBA;
    } else if (*as == "sysoper" || *as == "SYSOPER") {
      out.session_mode = oci::OCI_SYSOPER;
    } else if (*as == "sysasm" || *as == "SYSASM") {
      out.session_mode = oci::OCI_SYSASM;
    } else {
      return fault::Errorf("Invalid as: %s", strutil::Capped(*as));
    }
  }
  // Because options are decoded as query text, a zone with a plus sign needs an escape:
  // "loc=Etc/GMT%2B5".
  if (auto loc = Option(opts, "loc")) {
    if (loc->empty() || *loc == "UTC") {
      out.location = LocationKind::kUTC;
    } else if (*loc == "Local") {
      out.location = LocationKind::kLocal;
    } else {
      if (fault::Error e = CheckZone(*loc)) {
        return fault::Errorf("Invalid loc: %s: %s", strutil::Capped(*loc), e.Text());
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
      return fault::Errorf("Invalid isolation: %s", strutil::Capped(*iso));
    }
  }
  if (auto qph = Option(opts, "questionph")) {
    // Empty text is refused separately, whatever the parser makes of it.
    auto b = parseutil::ParseBoolText(*qph);
    if (!b.ok() || qph->empty())
      return fault::Errorf("Invalid questionpm: %s", strutil::Capped(*qph));
    out.question_placeholders = *b;
  }
  if (auto rows = Option(opts, "prefetch_rows")) {
    auto n = parseutil::ParseUint32(*rows);
    if (!n.ok()) return fault::Errorf("invalid prefetch_rows: %s", strutil::Capped(*rows));
    out.prefetch_rows = *n;
  }
  if (auto mem = Option(opts, "prefetch_memory")) {
    auto n = parseutil::ParseUint32(*mem);
    if (!n.ok()) return fault::Errorf("invalid prefetch_memory: %s", strutil::Capped(*mem));
    out.prefetch_memory = *n;
  }
  if (auto timeout = Option(opts, "call_timeout")) {
    auto d = parseutil::ParseDurationSecond(parseutil::Value(*timeout));
    // The attribute holds milliseconds in 32 bits.
    if (timeout->empty() || !d.ok() || d->count() < 0 ||
        *d > std::chrono::milliseconds(std::numeric_limits<uint32_t>::max())) {
      return fault::Errorf("invalid call_timeout: %s", strutil::Capped(*timeout));
    }
    // Rounding up turns a fraction of a millisecond into 1 rather than 0. The check above keeps
    // the result within 4,294,967,295.
    out.call_timeout = std::chrono::ceil<std::chrono::milliseconds>(*d);
  }

  // True for "/@db1" and for a string without "@"; a user name without a password does not count.
  out.external_auth = out.username.empty() && out.password.empty();
  // A variable that is set but empty still counts as set and turns this off.
  out.utf8 = std::getenv("NLS_LANG") == nullptr && std::getenv("NLS_NCHAR") == nullptr;
  return out;
}

std::string AttachIdentifier(const DSN& dsn, std::chrono::seconds timeout, bool easy_connect_plus) {
  // A timeout of zero or less is written as 1.
  const std::string seconds = std::to_string(std::max<int64_t>(timeout.count(), 1));
  switch (dsn.connect_kind) {
    case ConnectKind::kEasyConnect: {
      if (!easy_connect_plus) return dsn.connect;
      size_t q = dsn.connect.find('?');
      // Walks the parameters from the "?"; without one, `start` is npos and the loop is skipped. A
      // connect timeout already present, in any case, wins over `timeout`.
      for (size_t start = q; start != std::string::npos;) {
        const size_t end = dsn.connect.find_first_of("&;", start + 1);
        // For the last piece `end` is npos and the length is huge; substr cuts it at the end of
        // the text.
        std::string_view piece = std::string_view(dsn.connect).substr(start + 1, end - start - 1);
        if (strutil::EqualFoldASCII(piece.substr(0, piece.find('=')), "connect_timeout")) {
          return dsn.connect;
        }
        start = end;
      }
      // With 5 seconds, "db1/ORCL" becomes "db1/ORCL?connect_timeout=5", and "db1/ORCL?sdu=8192"
      // gets "&connect_timeout=5".
      return dsn.connect + (q == std::string::npos ? "?" : "&") + "connect_timeout=" + seconds;
    }
    case ConnectKind::kDescriptor: {
      DescriptorScan scan = ScanDescriptor(dsn.connect);
      // One timeout anywhere leaves the whole descriptor as it is, even when it has several
      // descriptions.
      if (scan.connect_timeout) return dsn.connect;
      std::string out = dsn.connect;
      const std::string parameter = "(CONNECT_TIMEOUT=" + seconds + ")";
      // Inserting from the last position to the first keeps the remaining offsets valid, as each
      // insertion shifts only the text after it.
      for (auto it = scan.descriptions.rbegin(); it != scan.descriptions.rend(); ++it) {
        out.insert(*it, parameter);
      }
      return out;
    }
    default:
      return dsn.connect;
  }
}

std::string QuestionToPositional(std::string_view query) {
  std::string out;
  out.reserve(query.size() + 8);
  int n = 0;
  size_t i = 0;
  while (i < query.size()) {
    char c = query[i];
    // A doubled quote needs no special case: 'it''s ?' is copied as two adjacent literals, and its
    // question mark stays. An unterminated one runs to the end of the query.
    if (c == '\'' || c == '"') {  // a literal or quoted identifier, copied whole
      size_t end = query.find(c, i + 1);
      end = end == std::string_view::npos ? query.size() : end + 1;
      out.append(query.substr(i, end - i));
      i = end;
    } else if (c == '-' && i + 1 < query.size() && query[i + 1] == '-') {
      // The newline is left for the next round, which copies it as an ordinary character.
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
      // Numbers start at 1 and follow the order of appearance: "a = ? AND b = '?' AND c = ?"
      // becomes "a = :1 AND b = '?' AND c = :2".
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
