// The connection string of the "oci8" driver:
//
//   [oracle://][user[(:|/)password]@]connect-identifier[?option=value[&|;option=value...]]
//
// split at the last "@" and the last "?", the credentials at their first ":" or "/", every
// part percent-decoded ("invalid URL escape \"%zz\"" on a malformed escape in the credentials
// or the connect identifier; an option with a malformed escape is skipped). Options: `as`
// (sysdba, sysoper, sysasm), `loc` (a zone of the system's zone database), `isolation`
// (READONLY, SERIALIZABLE, DEFAULT), `questionph` (a boolean), `prefetch_rows` and
// `prefetch_memory` (unsigned 32-bit), and `call_timeout` (ours: a duration text such as "60s",
// "500ms" or a number of seconds; "0" for none), the bound of every round trip of a call that
// comes without a deadline, teardown included (60 s by default; clients 18.1 and later). With
// user name, password and connect identifier all empty the session authenticates externally.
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

struct DSN {
  std::string username;
  std::string password;
  std::string connect;         // handed to the client library unchanged
  bool external_auth = false;  // operating-system authentication, no connect identifier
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

// Decodes "%XX" escapes ("+" stays "+", or becomes a space with `plus_is_space`).
fault::Result<std::string> PercentDecode(std::string_view in, bool plus_is_space);

// Checks that `name` is a zone of the zone database (the TZif files under $ZONEINFO, then under
// /usr/share/zoneinfo); the error says why not.
fault::Error CheckZone(std::string_view name);

// Rewrites "?" placeholders outside quotes and comments into Oracle's positional ":1", ":2"...
std::string QuestionToPositional(std::string_view query);

}  // namespace oci8
