// The keys `Oracle::Init` knows and the check of a whole configuration map against them, run
// before anything is decoded, so that every problem of a map is reported in one error and a map
// with any problem changes nothing.
//
// What is checked: every key of the map is a known key (ignoring case, as the decoders match
// them) or is reported; a key within two edits (a letter added, dropped, changed, or two
// neighbours swapped; case ignored) of a known key is refused as a typo, any other unknown key
// is returned for a warning and otherwise ignored. Every known key's value is checked against
// what the key takes (`ValueKind`); a null value keeps the current setting and is not checked.
// Checks that need several keys at once (a password policy, a user-name template) stay with the
// decoders.
//
// Number forms: JSON numbers arrive as doubles, so a whole number is also accepted as 5.0 and as
// the text "5"; 2.5 is refused where a whole number is meant. A duration is a text such as
// "30s", "1m30s", "500ms" or "1h", or a whole number of seconds (5, 5.0 or "5"); a fraction of a
// second must be written as text ("2.5s"). No duration may be negative.
//
// Stateless; safe on any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "helper/configmap/config_map.h"
#include "helper/fault/error.h"
#include "logging/log.h"

namespace oracle {

// What a key's value must be.
enum class ValueKind {
  kText,              // a text (a number or boolean is taken as its text)
  kSecretText,        // a text that no message shows (it is, or may hold, a password)
  kBool,              // true or false (also "true", "false", "1", "0", "t", "f")
  kWholeNumber,       // a whole number of either sign
  kBoundedNumber,     // a whole number from `min` to `max`
  kDuration,          // a duration, zero or longer
  kPositiveDuration,  // a duration longer than zero
  kCheckMode,         // "warn", "error" or "off", any case
  kOther,             // checked by its own decoder only; the name is known
};

struct KnownKey {
  std::string_view name;
  ValueKind kind;
  int64_t min = 0;  // kBoundedNumber only
  int64_t max = 0;
};

// Every key `Init` reads, in one list (config_check.cc): a new key is added there, or it is
// reported as unknown.
std::span<const KnownKey> KnownKeys();

// What `CheckConfig` found.
struct ConfigFindings {
  // One line per problem, in the map's key order: "<key> = <value>: expected <what>" (a secret
  // key's value shown only as its kind), or "unknown key <key> (did you mean <known key>?)".
  std::vector<std::string> problems;
  // Keys that are neither known nor a near miss of one, as given.
  std::vector<std::string> unknown;
};

// Checks every key of `conf`. A map that is absent, or null, has nothing to check; one that is
// not an object is a problem of its own.
ConfigFindings CheckConfig(const configmap::ConfigMap& conf);

// No error for no problems; else one error holding every problem: "invalid configuration: <p>"
// for one, "invalid configuration, <n> problems:" and a "* <p>" line each for more.
fault::Error ConfigError(const std::vector<std::string>& problems);

// One warn line for the keys of `unknown` (none for none), naming them and the known keys.
void WarnUnknownKeys(logging::Logger& logger, const std::vector<std::string>& unknown);

// The edits that turn `a` into `b`, ASCII case ignored: letters inserted, deleted, replaced,
// and neighbours swapped, each counting one.
int EditDistance(std::string_view a, std::string_view b);

}  // namespace oracle
