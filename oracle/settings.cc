/*
 * Merges a configuration map's keys into a `Settings` that already holds defaults or earlier
 * values, and formats durations for messages. `DecodeSettings` reads the keys through a
 * `LenientDecoder` or `FindKey`, and a field whose value has to pass a check here is assigned only
 * once it passes. Failed checks are held in one variable per key until the end, so a bad key does
 * not stop later ones from being set. The decoder's own error is returned first, then the first
 * held one in reading order.
 */
#include "oracle/settings.h"

#include <string>

#include "absl/strings/ascii.h"
#include "absl/strings/str_format.h"
#include "dbhelper/connutil/connutil.h"
#include "helper/strutil/strutil.h"
#include "oracle/statements.h"

namespace oracle {

fault::Error DecodeSettings(const configmap::ConfigMap& conf, Settings& settings) {
  if (!conf) return {};
  connutil::LenientDecoder d(conf);
  d.Bool("disconnect_sessions", &settings.disconnect_sessions);  // an absent key keeps the value
  d.Bool("split_statements", &settings.split_statements);
  if (const configmap::Json* v = connutil::FindKey(*conf, "revocation_timeout")) {
    settings.revocation_timeout_raw = *v;
  }

  fault::Error timeout_error;
  // Tests the stored raw value, not the key, so a value kept from an earlier call is parsed again;
  // while it is null, the current duration stands.
  if (!settings.revocation_timeout_raw.is_null()) {
    auto timeout =
        connutil::ParseDurationKey("revocation_timeout", settings.revocation_timeout_raw);
    if (!timeout.ok()) {
      timeout_error = timeout.error();
    } else if (timeout->count() <= 0) {
      timeout_error = fault::New("invalid revocation_timeout: it must be longer than zero");
    } else {
      settings.revocation_timeout = *timeout;
    }
  }
  fault::Error check_error;
  if (std::string mode; d.Text("verify_privileges", &mode)) {
    auto check = ParsePrivilegeCheck(mode);
    if (check.ok()) {
      settings.verify_privileges = *check;
    } else {
      check_error = check.error();
    }
  }
  d.Bool("expiry_failsafe", &settings.expiry_failsafe);
  if (const configmap::Json* v = connutil::FindKey(*conf, "expiry_failsafe_grace")) {
    settings.expiry_failsafe_grace_raw = *v;
  }
  fault::Error grace_error;
  if (!settings.expiry_failsafe_grace_raw.is_null()) {
    auto grace =
        connutil::ParseDurationKey("expiry_failsafe_grace", settings.expiry_failsafe_grace_raw);
    if (!grace.ok()) {
      // A grace of zero passes, unlike a zero revocation_timeout.
      grace_error = grace.error();
    } else if (grace->count() < 0) {
      grace_error = fault::New("invalid expiry_failsafe_grace: it must not be negative");
    } else {
      settings.expiry_failsafe_grace = *grace;
    }
  }
  fault::Error role_error;
  if (std::string role; d.Text("managed_role", &role)) {
    // Stripping comes first, so a value of blanks alone clears the role. `SqlUserName` serves only
    // as the check below: the field keeps the name unquoted.
    role = std::string(absl::StripAsciiWhitespace(role));
    if (role.empty()) {
      settings.managed_role.clear();
    } else if (auto quoted = SqlUserName(role); !quoted.ok()) {
      role_error = fault::Errorf(
          "invalid managed_role: %s cannot be written as an Oracle identifier (a double quote, a "
          "control character, or longer than 128 bytes)",
          strutil::QuoteCapped(role));
    } else {
      settings.managed_role = role;
    }
  }
  d.Text("lock_statement", &settings.lock_statement);
  d.Text("session_query", &settings.session_query);
  fault::Error kill_error;
  if (std::string kill = settings.kill_statement; d.Text("kill_statement", &kill)) {
    // An empty text skips the placeholder check, so it can bring back the built-in statement. A
    // text with {{sid}} alone is refused and the earlier statement stays.
    if (!kill.empty() && (kill.find("{{sid}}") == std::string::npos ||
                          kill.find("{{serial}}") == std::string::npos)) {
      kill_error =
          fault::New("invalid kill_statement: it must name the session as {{sid}} and {{serial}}");
    } else {
      settings.kill_statement = kill;
    }
  }
  if (fault::Error e = d.Error()) return e;
  if (timeout_error) return timeout_error;
  if (check_error) return check_error;
  if (grace_error) return grace_error;
  if (role_error) return role_error;
  return kill_error;
}

// 90 s gives "90s" and 1500 ms gives "1500ms"; a rest below one millisecond is cut off, so 2.5 ms
// gives "2ms".
std::string DurationText(std::chrono::nanoseconds d) {
  if (d % std::chrono::seconds(1) == std::chrono::nanoseconds(0)) {
    return absl::StrFormat("%ds", std::chrono::duration_cast<std::chrono::seconds>(d).count());
  }
  return absl::StrFormat("%dms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace oracle
