/*
 * Judges a configuration map against one constant table of keys and sorts the findings into
 * problems, which refuse the map, and unknown names, which only earn a warning. `CheckConfig`
 * looks a key up with `Known`; a hit sends its value to `ValueProblem`, a miss sends its name to
 * `NearMiss`, which measures it with `EditDistance`. `ConfigError` then folds the problems into
 * one error, and `WarnUnknownKeys` logs the names left over. The table is the only shared state
 * and is constant.
 */
#include "oracle/config_check.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "absl/strings/ascii.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "dbhelper/connutil/connutil.h"
#include "helper/parseutil/parseutil.h"
#include "helper/strutil/strutil.h"

namespace oracle {
namespace {

using configmap::Json;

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

// A key this far from a known one, or nearer, is taken for a misspelling of it.
constexpr int kTypoDistance = 2;
// The longest value a message shows; longer ones are cut.
constexpr size_t kLongestShownValue = 64;

// The article is part of the result, so it fits both "the configuration is %s" and "(%s, not
// shown)" as it stands.
std::string KindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "a text";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "a number";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    default:
      return "null";
  }
}

// The value as JSON (texts quoted, non-ASCII escaped), cut to a readable length; a secret
// value only as its kind.
std::string Shown(const Json& v, ValueKind kind) {
  // This return must stay ahead of the dump: an array or object under a secret key may hold the
  // secret as well, so nothing of the value may reach the text.
  if (kind == ValueKind::kSecretText) return absl::StrFormat("(%s, not shown)", KindOf(v));
  // With the `replace` handler, invalid UTF-8 turns into a replacement character; the default
  // handler would throw. Since the output is pure ASCII, the cut below cannot split a multi-byte
  // character.
  std::string text = v.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
  if (text.size() > kLongestShownValue) text = text.substr(0, kLongestShownValue) + "...";
  return text;
}

// A key as given when it is plain (letters, digits, "_", "-", "."), else quoted; cut to a
// readable length.
std::string ShownName(std::string_view name) {
  // An empty name counts as not plain, so it appears as a pair of quotes instead of leaving a gap
  // in the message.
  const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return absl::ascii_isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  });
  std::string shown = plain ? std::string(name) : strutil::Quote(name);
  // The cut comes after the quoting, so quotes and escapes count towards the limit.
  if (shown.size() > kLongestShownValue) shown = shown.substr(0, kLongestShownValue) + "...";
  return shown;
}

constexpr const char* kDurationForms = "a duration such as 30s or 1h, or whole seconds";

// The switch has no default, so compilers that warn about unhandled enumerators point here when a
// kind is added. The empty text for `kOther` reaches no message, because `ValueProblem` does not
// refuse that kind.
std::string Expected(const KnownKey& key) {
  switch (key.kind) {
    case ValueKind::kText:
    case ValueKind::kSecretText:
      return "a text";
    case ValueKind::kBool:
      return "true or false";
    case ValueKind::kWholeNumber:
      return "a whole number";
    case ValueKind::kBoundedNumber:
      return absl::StrFormat("a whole number from %d to %d", key.min, key.max);
    case ValueKind::kDuration:
      return absl::StrFormat("%s, zero or longer", kDurationForms);
    case ValueKind::kPositiveDuration:
      return absl::StrFormat("%s, longer than zero", kDurationForms);
    case ValueKind::kCheckMode:
      return "one of warn, error, off";
    case ValueKind::kOther:
      break;
  }
  return "";
}

// The whole number `v` holds (5, 5.0, "5"); none for a fraction, a non-number or one out of
// range.
std::optional<int64_t> WholeNumber(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Doubles from -2^63 up to (not including) 2^63 convert.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 ||
        d >= 9223372036854775808.0) {
      return std::nullopt;
    }
    // The test above must come first: casting a double that does not fit is undefined behaviour.
    // 5.0 becomes 5, while 2.5 was turned away because its truncation, 2, differs from it.
    return static_cast<int64_t>(d);
  }
  if (v.is_string()) {
    auto n = parseutil::ParseIntLiteral(v.get<std::string>());
    if (n.ok()) return *n;
  }
  return std::nullopt;
}

// The problem with `v` as the value of `key`, or nothing.
std::optional<std::string> ValueProblem(const KnownKey& key, const Json& v) {
  // Builds the message from the table's spelling of the key, not the map's: PASSWORD_LENGTH with 7
  // gives "password_length = 7: expected a whole number from 8 to 128".
  auto refused = [&](std::string_view note = "") {
    std::string line =
        absl::StrFormat("%s = %s: expected %s", key.name, Shown(v, key.kind), Expected(key));
    if (!note.empty()) line += absl::StrFormat(" (%s)", note);
    return line;
  };
  switch (key.kind) {
    case ValueKind::kText:
    case ValueKind::kSecretText:
      // Arrays and objects are what is left to refuse here, as `CheckConfig` has already passed
      // over null.
      if (v.is_string() || v.is_number() || v.is_boolean()) return std::nullopt;
      return refused();
    case ValueKind::kBool:
      if (parseutil::ParseBool(parseutil::FromJson(v)).ok()) return std::nullopt;
      return refused();
    case ValueKind::kWholeNumber:
    case ValueKind::kBoundedNumber: {
      const std::optional<int64_t> n = v.is_boolean() ? std::nullopt : WholeNumber(v);
      if (!n) return refused();
      // Both ends are allowed: 8 and 128 pass for `password_length`, 7 does not. The kind is
      // tested first because a plain whole number has `min` and `max` of 0, which would refuse
      // everything but 0.
      if (key.kind == ValueKind::kBoundedNumber && (*n < key.min || *n > key.max)) {
        return refused();
      }
      return std::nullopt;
    }
    case ValueKind::kDuration:
    case ValueKind::kPositiveDuration: {
      // Asks whether there is a whole number, not whether it is nonzero, so 0 goes on to the
      // checks below. It runs before the parsing so that 2.5 gets the hint about writing "2.5s".
      if (v.is_number() && !WholeNumber(v)) {
        return refused("write a fraction of a second as text, such as \"2.5s\"");
      }
      if (!v.is_number() && !v.is_string()) return refused();
      auto d = connutil::ParseDurationKey(key.name, v);
      if (!d.ok()) return refused();
      // Zero depends on the kind: "0s" passes for `ping_interval`, but 0 is refused for
      // `revocation_timeout`.
      if (d->count() < 0 || (key.kind == ValueKind::kPositiveDuration && d->count() == 0)) {
        return refused();
      }
      return std::nullopt;
    }
    case ValueKind::kCheckMode:
      if (v.is_string()) {
        const std::string lower = absl::AsciiStrToLower(v.get<std::string>());
        if (lower == "warn" || lower == "error" || lower == "off") return std::nullopt;
      }
      return refused();
    case ValueKind::kOther:
      break;
  }
  return std::nullopt;
}

// The result points into the constant table, so it stays valid for the whole run and nobody frees
// it.
const KnownKey* Known(std::string_view name) {
  for (const KnownKey& key : kKnownKeys) {
    if (strutil::EqualFoldASCII(key.name, name)) return &key;
  }
  return nullptr;
}

// The known key nearest to `name` when it is near enough to be a misspelling of it.
const KnownKey* NearMiss(std::string_view name) {
  const KnownKey* best = nullptr;
  // Starting one above the limit makes the strict comparison do two jobs: a distance of 3 or more
  // is never taken, and on a tie the key listed first wins.
  int best_distance = kTypoDistance + 1;
  for (const KnownKey& key : kKnownKeys) {
    const int d = EditDistance(name, key.name);
    if (d < best_distance) {
      best = &key;
      best_distance = d;
    }
  }
  return best;
}

}  // namespace

std::span<const KnownKey> KnownKeys() { return kKnownKeys; }

// Fills the edit-distance table row by row, where cell j of row i is the cost of turning the first
// i letters of `x` into the first j of `y`. A swap looks back two rows, hence three buffers.
int EditDistance(std::string_view a, std::string_view b) {
  const std::string x = absl::AsciiStrToLower(std::string(a));
  const std::string y = absl::AsciiStrToLower(std::string(b));
  // Three rows of the table: i-2, i-1 and i.
  std::vector<int> before(y.size() + 1), previous(y.size() + 1), current(y.size() + 1);
  // Row 0: reaching j letters from none takes j insertions. With `a` empty the loop does not run
  // and this row is the answer, 3 for "abc".
  std::iota(previous.begin(), previous.end(), 0);
  for (size_t i = 1; i <= x.size(); ++i) {
    current[0] = static_cast<int>(i);
    for (size_t j = 1; j <= y.size(); ++j) {
      const int cost = x[i - 1] == y[j - 1] ? 0 : 1;
      // In order: delete a letter of `x`, insert a letter of `y`, or replace one, which is free
      // when the two match.
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
      // For "passwrod" and "password" this holds at i = j = 7: "ro" against "or" costs `before[5]`
      // + 1 = 1, where two replacements would cost 2. The bounds on i and j keep the indices from
      // running below zero.
      if (i > 1 && j > 1 && x[i - 1] == y[j - 2] && x[i - 2] == y[j - 1]) {
        current[j] = std::min(current[j], before[j - 2] + 1);
      }
    }
    // The order of the swaps matters: `before` takes row i-1, then `previous` takes the row just
    // filled, and `current` gets the oldest buffer to overwrite. Reversed, `before` would receive
    // row i.
    std::swap(before, previous);
    std::swap(previous, current);
  }
  return previous[y.size()];
}

ConfigFindings CheckConfig(const configmap::ConfigMap& conf) {
  ConfigFindings findings;
  // The pointer is tested before it is followed, so an absent map ends here with no findings.
  if (!conf || conf->is_null()) return findings;
  if (!conf->is_object()) {
    findings.problems.push_back(
        absl::StrFormat("the configuration is %s, not an object of keys", KindOf(*conf)));
    // Stops here because the loop below asks the iterator for keys, which only an object has.
    return findings;
  }
  for (auto it = conf->begin(); it != conf->end(); ++it) {
    const std::string& name = it.key();
    if (const KnownKey* key = Known(name)) {
      // The skip has to precede `ValueProblem`, which would refuse a null for most kinds. A null
      // under an unknown name is still reported.
      if (it.value().is_null()) continue;  // keeps the current value
      if (auto problem = ValueProblem(*key, it.value())) findings.problems.push_back(*problem);
    } else if (const KnownKey* near = NearMiss(name)) {
      // Only the name goes into the message; the value under "pasword" may well be a password.
      findings.problems.push_back(
          absl::StrFormat("unknown key %s (did you mean %s?)", ShownName(name), near->name));
    } else {
      findings.unknown.push_back(ShownName(name));
    }
  }
  return findings;
}

// An empty list gives the error value that means no error, so a caller can pass the problems on
// without looking at them first.
fault::Error ConfigError(const std::vector<std::string>& problems) {
  if (problems.empty()) return {};
  if (problems.size() == 1) return fault::New("invalid configuration: " + problems.front());
  // The problems are an argument and not part of the format, so a percent sign in a shown value
  // stays plain text.
  return fault::Errorf("invalid configuration, %d problems:\n* %s", problems.size(),
                       absl::StrJoin(problems, "\n* "));
}

void WarnUnknownKeys(logging::Logger& logger, const std::vector<std::string>& unknown) {
  if (unknown.empty()) return;
  std::vector<std::string> known;
  for (const KnownKey& key : kKnownKeys) known.emplace_back(key.name);
  logger.Warn("unknown configuration keys ignored",
              {"keys", absl::StrJoin(unknown, ", "), "known", absl::StrJoin(known, ", ")});
}

}  // namespace oracle
