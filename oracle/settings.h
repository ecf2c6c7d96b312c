// The Oracle backend's own settings, read by `Oracle::Init` from the configuration map beside
// the connection producer's keys, once the whole map has passed the check of
// oracle/config_check.h (where every key is listed), and with the same decoding: a key matches
// exactly or else ignoring case, an absent or null key keeps the current value, and every key
// that converts is set even when another fails.
//
// Not thread-safe; the backend guards its copy with the producer's lock.
#pragma once

#include <chrono>
#include <string>

#include "helper/configmap/config_map.h"
#include "helper/fault/error.h"
#include "oracle/privileges.h"

namespace oracle {

struct Settings {
  // "disconnect_sessions": a revocation locks the account, kills its sessions and waits for
  // them to go before its statements run. False runs the statements alone.
  bool disconnect_sessions = true;
  // "split_statements": statement list elements are cut into statements (at ";", or as base64
  // and JSON arrays). False runs each element as one statement.
  bool split_statements = true;
  // "revocation_timeout": a duration ("30s", "2m", or whole seconds); the longest a
  // revocation waits for sessions to end, and the bound of a failed creation's clean-up.
  configmap::Json revocation_timeout_raw;  // null until a value is given
  std::chrono::nanoseconds revocation_timeout = std::chrono::seconds(30);
  // "verify_privileges": "warn", "error" or "off" (any case); what an Init that verifies the
  // connection does with the check of oracle/privileges.h.
  PrivilegeCheck verify_privileges = PrivilegeCheck::kWarn;
  // "expiry_failsafe": every created account also gets a one-time scheduler job that ends it at
  // its expiration plus `expiry_failsafe_grace`, should the server's revocation never come (see
  // oracle/failsafe.h). False (the default) sends no scheduler call at all.
  bool expiry_failsafe = false;
  // "expiry_failsafe_grace": a duration, zero or more; how long after the expiration the job
  // starts, so that the server's own revocation comes first.
  configmap::Json expiry_failsafe_grace_raw;  // null until a value is given
  std::chrono::nanoseconds expiry_failsafe_grace = std::chrono::minutes(10);
  // "managed_role": a role the DBA created; when set, every created account is granted it after
  // the creation statements, and Init checks that it exists and that the root may grant it.
  // Empty (the default): no grant.
  std::string managed_role;
  // Session control of a revocation (oracle/revocation.h); empty keeps the built-in statement.
  // "lock_statement": locks the account, {{name}} being its name as an identifier.
  // "session_query": the account's sessions, as rows of instance, SID, serial# and status; the
  // user name is bound to its one placeholder.
  // "kill_statement": ends one session; {{sid}}, {{serial}} and {{inst_id}} are the numbers the
  // query returned. It must name {{sid}} and {{serial}}.
  std::string lock_statement;
  std::string session_query;
  std::string kill_statement;
};

// Merges the keys present in `conf` into `settings`. Conversion failures are reported together
// as "N error(s) decoding:" with one "* reason" line each (as the connection producer reports
// its own); a duration that does not parse, or is not positive, as "invalid revocation_timeout:
// ..."; a check mode other than the three as "invalid verify_privileges: ..."; a grace that
// does not parse, or is negative, as "invalid expiry_failsafe_grace: ..."; a managed_role that
// no identifier can hold as "invalid managed_role: ..."; a kill statement without {{sid}} or
// {{serial}} as "invalid kill_statement: ...". An absent map changes nothing.
fault::Error DecodeSettings(const configmap::ConfigMap& conf, Settings& settings);

// A duration for messages: whole seconds as "<n>s", anything else as "<n>ms".
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace oracle
