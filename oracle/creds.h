// User names and passwords shaped for Oracle.
//
// `oracleCredentialsProducer` builds on the generic producer: a user name is the generic name
// (cut to `UsernameLen` bytes first), with every ASCII upper-case letter lower-cased and every
// other byte that is not an ASCII lower-case letter, digit or "_" replaced by "_" ("-" and "."
// among them). The result keeps the generic name's byte length and layout, so it never exceeds
// Oracle's identifier limit and can be spliced into a statement without changing what the
// statement does. A password is "A1a_" and 16 random letters and digits, case kept.
//
// The optional credential keys of `Init` (see `CredentialSettings`) replace these defaults: a
// password policy (credsutil::PasswordPolicy), a user-name template (UsernameTemplate) and the
// longest name. `Configure` reads them; with none of them ever set, names and passwords are
// exactly the defaults above.
//
// Thread-safety: the generators may run on any number of threads at once, also while
// `Configure` runs; each generation uses the rules in force when it starts. A failing random
// source is the only failure of a generator: no text and the source's error.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dbhelper/credsutil/credsutil.h"
#include "dbhelper/credsutil/password_policy.h"
#include "helper/configmap/config_map.h"
#include "helper/locks/locks.h"
#include "oracle/username_template.h"

namespace oracle {

inline constexpr int kDefaultUsernameMaxLength = 30;
inline constexpr int kLongestUsernameMaxLength = 128;

// The credential keys as decoded, each absent until a configuration sets it. An Init that omits
// a key keeps what an earlier one set, as for the connection keys.
struct CredentialSettings {
  std::optional<int64_t> password_length;             // "password_length"
  std::optional<int64_t> password_min_upper;          // "password_min_upper"
  std::optional<int64_t> password_min_lower;          // "password_min_lower"
  std::optional<int64_t> password_min_digits;         // "password_min_digits"
  std::optional<int64_t> password_min_special;        // "password_min_special"
  std::optional<std::string> password_special_chars;  // "password_special_chars"
  std::optional<std::string> username_template_text;  // "username_template"
  std::optional<int64_t> username_max_length;         // "username_max_length", 30 to 128
};

// What the generators follow, built from settings that passed every check.
struct CredentialRules {
  CredentialSettings settings;
  // Set when any password key is: passwords under this policy (unset keys at their defaults).
  std::optional<credsutil::PasswordGenerator> password_generator;
  // Set with "username_template": names from it.
  std::optional<UsernameTemplate> username_template;
  // With "username_max_length" (checked, in `settings`) the default names are cut to it instead
  // of `UsernameLen`.
};

// `current` with the credential keys of `conf` merged in, decoded leniently (as the connection
// keys are) and checked. Errors: the decoder's "N error(s) decoding:" for values that do not
// convert, else the first refusal, naming its key.
fault::Result<CredentialRules> DecodeCredentialRules(const configmap::ConfigMap& conf,
                                                     const CredentialSettings& current);

struct oracleCredentialsProducer : credsutil::SQLCredentialsProducer {
  oracleCredentialsProducer() = default;
  // Copies take the rules in force at the time of the copy.
  oracleCredentialsProducer(const oracleCredentialsProducer& other);
  oracleCredentialsProducer& operator=(const oracleCredentialsProducer& other);

  fault::Result<std::string> GenerateUsername(plugindb::UsernameConfig config) const override;
  fault::Result<std::string> GeneratePassword() const override;

  // False when the rules in force make names without random characters (a user-name template
  // without {{random N}}), which two requests, or a request and an account made before, can
  // share.
  bool NamesHaveRandomPart() const;

  // Merges the credential keys of `conf` into the rules in force (DecodeCredentialRules). On
  // error nothing changes.
  fault::Error Configure(const configmap::ConfigMap& conf) ABSL_LOCKS_EXCLUDED(mu_);
  // The rules in force; none before the first successful Configure.
  std::shared_ptr<const CredentialRules> Rules() const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  mutable locks::Mutex mu_;
  // Replaced whole, never changed.
  std::shared_ptr<const CredentialRules> rules_ ABSL_GUARDED_BY(mu_);
};

// `name` with ASCII upper-case letters lower-cased and every byte other than [a-z0-9_] replaced
// by "_", byte for byte.
std::string OracleSafeName(std::string_view name);

}  // namespace oracle
