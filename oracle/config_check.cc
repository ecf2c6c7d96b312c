#include "oracle/config_check.h"

namespace oracle {
namespace {

// The one list of the keys `Init` reads. Keep each group in the order of its documentation.
constexpr KnownKey kKnownKeys[] = {
    // The connection producer (dbhelper/connutil).
    {"connection_url", ValueKind::kSecretText},
    {"username", ValueKind::kText},
    {"password", ValueKind::kSecretText},
    {"max_open_connections", ValueKind::kWholeNumber},
    {"max_idle_connections", ValueKind::kWholeNumber},
    {"max_connection_lifetime", ValueKind::kDuration},
    {"ping_interval", ValueKind::kDuration},
    // The credential rules (oracle/creds.h).
    {"password_length", ValueKind::kBoundedNumber, 8, 128},
    {"password_min_upper", ValueKind::kBoundedNumber, 0, 128},
    {"password_min_lower", ValueKind::kBoundedNumber, 0, 128},
    {"password_min_digits", ValueKind::kBoundedNumber, 0, 128},
    {"password_min_special", ValueKind::kBoundedNumber, 0, 128},
    {"password_special_chars", ValueKind::kText},
    {"username_template", ValueKind::kText},
    {"username_max_length", ValueKind::kBoundedNumber, 30, 128},
    // The backend settings (oracle/settings.h) and the root account's check.
    {"disconnect_sessions", ValueKind::kBool},
    {"split_statements", ValueKind::kBool},
    {"revocation_timeout", ValueKind::kPositiveDuration},
    {"verify_privileges", ValueKind::kCheckMode},
    // The expiry fail-safe and the managed role.
    {"expiry_failsafe", ValueKind::kOther},
    {"expiry_failsafe_grace", ValueKind::kOther},
    {"managed_role", ValueKind::kOther},
    // Session control during a revocation.
    {"lock_statement", ValueKind::kOther},
    {"session_query", ValueKind::kOther},
    {"kill_statement", ValueKind::kOther},
};

}  // namespace

std::span<const KnownKey> KnownKeys() { return kKnownKeys; }

}  // namespace oracle
