// The connection string of the "oci8" driver:
//
//   [oracle://][user[(:|/)password]@]connect-identifier[?option=value[&|;option=value...]]
//
// split at the last "@" and the last "?", the credentials at their first ":" or "/", the
// credentials and the connect identifier percent-decoded. A malformed escape fails: in the user
// name or the password the error says only where it is ("invalid URL escape in the password"),
// never which bytes; in the identifier it quotes the escape.
//
// Options: the driver's own are `as` (sysdba, sysoper, sysasm), `loc` (a zone of the system's
// zone database), `isolation` (READONLY, SERIALIZABLE, DEFAULT), `questionph` (a boolean),
// `prefetch_rows` and `prefetch_memory` (unsigned 32-bit), and `call_timeout` (ours: a duration
// text such as "60s", "500ms" or a number of seconds; "0" for none), the bound of every round
// trip of a call that comes without a deadline, teardown included (60 s by default; clients
// 18.1 and later). Their keys and values are percent-decoded ("+" is a space; a piece whose
// value does not decode is skipped), and the first value of a key counts. Every other
// `key=value` is an Easy Connect parameter (`connect_timeout`, `wallet_location`, `sdu`...): it
// stays on the identifier, as written and in order, joined by "&". A key within one edit of a
// driver option of up to four letters, or within two of a longer one, ignoring case, is taken
// for a misspelling and refused ("unknown option \"call_timout\" (did you mean
// \"call_timeout\"?)"), unless it is one of Easy Connect's documented parameters; a connect
// descriptor ("(DESCRIPTION=...)") takes no parameters, so any other key on one is refused.
//
// Credentials: with no user name and no password the session authenticates externally
// (OCI_CRED_EXT): with a connect identifier (`/@alias`) through the client's wallet or another
// external service for it, without one through the operating system.
//
// Parsing reads NLS_LANG, NLS_NCHAR and ZONEINFO from the environment and the zone files; it is
// otherwise pure and may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "helper/fault/error.h"

namespace oci8 {

enum class Isolation {
  kClientDefault,  // no option: read-write, begun by the first statement (no OCITransStart)
  kReadOnly,       // an explicit OCITransStart, read-only
  kSerializable,   // an explicit OCITransStart, serializable
  kNoStart,        // "DEFAULT": no explicit transaction start
};

enum class LocationKind { kLocal, kUTC, kNamed };

// What the connect identifier is, to the client library.
enum class ConnectKind {
  kNone,         // empty: the local default database
  kEasyConnect,  // host[:port][/service...] and Easy Connect Plus forms (a "/", ":", "," or "?")
  kDescriptor,   // "(DESCRIPTION=...)" or "(DESCRIPTION_LIST=...)"
  kAlias,        // a bare name: a net service name (tnsnames.ora, a directory), or a host alone
};

struct DSN {
  std::string username;
  std::string password;
  std::string connect;  // the identifier, with the parameters that are not the driver's
  ConnectKind connect_kind = ConnectKind::kNone;
  bool external_auth = false;  // no user name and no password: OCI_CRED_EXT
  uint32_t session_mode = 0;   // OCI_SYSDBA, OCI_SYSOPER or OCI_SYSASM, or 0
  LocationKind location = LocationKind::kLocal;
  std::string location_name;  // the zone name for kNamed
  Isolation isolation = Isolation::kClientDefault;
  bool question_placeholders = false;
  uint32_t prefetch_rows = 0;
  uint32_t prefetch_memory = 4096;
  std::chrono::milliseconds call_timeout{60000};  // 0: calls without a deadline are unbounded
  bool utf8 = true;  // AL32UTF8 for both character sets; false when NLS_LANG or NLS_NCHAR is set
};

fault::Result<DSN> ParseDSN(std::string_view dsn);

// The identifier to attach with: `dsn.connect`, with a connect timeout of `timeout` (whole
// seconds, at least 1) where the operator set none and the identifier can take one: an Easy
// Connect identifier gets "connect_timeout=N" when the client reads Easy Connect Plus
// parameters (`easy_connect_plus`: 19c and later), each DESCRIPTION of a descriptor
// "(CONNECT_TIMEOUT=N)". An alias and the empty identifier stay as they are.
std::string AttachIdentifier(const DSN& dsn, std::chrono::seconds timeout, bool easy_connect_plus);

// Decodes "%XX" escapes ("+" stays "+", or becomes a space with `plus_is_space`).
fault::Result<std::string> PercentDecode(std::string_view in, bool plus_is_space);

// Checks that `name` is a zone of the zone database (the TZif files under $ZONEINFO, then under
// /usr/share/zoneinfo); the error says why not.
fault::Error CheckZone(std::string_view name);

// Rewrites "?" placeholders outside quotes and comments into Oracle's positional ":1", ":2"...
std::string QuestionToPositional(std::string_view query);

}  // namespace oci8
