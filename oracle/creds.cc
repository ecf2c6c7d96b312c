/*
 * Decodes the rules for account names and passwords, and generates both by them. `Configure`
 * builds a complete new set of rules from the map and the settings so far, and replaces the shared
 * pointer under `mu_` only when that worked. The generating methods take a snapshot through
 * `Rules` and work on it without the lock. A null pointer, or a rule that is not set, means the
 * behaviour of the base producer.
 */
#include "oracle/creds.h"

#include <algorithm>

#include "dbhelper/connutil/connutil.h"

namespace oracle {

// The replacement is one character for one, so this step leaves the length as it was.
std::string OracleSafeName(std::string_view name) {
  std::string out = OracleIdentifierBytes(name);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '$' || c == '#'; }, '_');
  return out;
}

fault::Result<CredentialRules> DecodeCredentialRules(const configmap::ConfigMap& conf,
                                                     const CredentialSettings& current) {
  CredentialRules rules;
  CredentialSettings& s = rules.settings;
  // Starting from the current settings is what makes a partial map work: a field changes only when
  // the decoder delivers a value for its key.
  s = current;
  connutil::LenientDecoder d(conf);
  auto integer = [&](const char* key, std::optional<int64_t>& field) {
    int64_t v;
    if (d.Int(key, &v)) field = v;
  };
  auto text = [&](const char* key, std::optional<std::string>& field) {
    std::string v;
    if (d.Text(key, &v)) field = std::move(v);
  };
  integer("password_length", s.password_length);
  integer("password_min_upper", s.password_min_upper);
  integer("password_min_lower", s.password_min_lower);
  integer("password_min_digits", s.password_min_digits);
  integer("password_min_special", s.password_min_special);
  text("password_special_chars", s.password_special_chars);
  text("username_template", s.username_template_text);
  integer("username_max_length", s.username_max_length);
  // Asked once after all the reads, before anything is built from the fields.
  if (fault::Error e = d.Error()) return e;

  // Looks at the merged settings, not just this map: a map that sets only `password_min_digits`
  // still gets the length configured earlier. An unset minimum becomes 0, while an unset length
  // keeps the policy's own default. With none of these set there is no generator, and
  // `GeneratePassword` uses the base producer.
  if (s.password_length || s.password_min_upper || s.password_min_lower || s.password_min_digits ||
      s.password_min_special || s.password_special_chars) {
    credsutil::PasswordPolicy policy;
    policy.length = s.password_length.value_or(policy.length);
    policy.min_upper = s.password_min_upper.value_or(0);
    policy.min_lower = s.password_min_lower.value_or(0);
    policy.min_digits = s.password_min_digits.value_or(0);
    policy.min_special = s.password_min_special.value_or(0);
    if (s.password_special_chars) policy.special_chars = *s.password_special_chars;
    auto generator = credsutil::PasswordGenerator::New(policy);
    if (!generator.ok()) return generator.error();
    rules.password_generator = std::move(generator).value();
  }

  int max_length = kDefaultUsernameMaxLength;
  if (s.username_max_length) {
    const int64_t v = *s.username_max_length;
    // The range check precedes the narrowing to `int` below. The default is also the lowest value
    // allowed.
    if (v < kDefaultUsernameMaxLength || v > kLongestUsernameMaxLength) {
      return fault::Errorf("username_max_length must be between %d and %d, not %d",
                           kDefaultUsernameMaxLength, kLongestUsernameMaxLength, v);
    }
    max_length = static_cast<int>(v);
  }
  if (s.username_template_text) {
    // Parsed anew on every call, even if the text is unchanged, because the maximum length may
    // have changed.
    auto parsed = UsernameTemplate::Parse(*s.username_template_text, max_length);
    if (!parsed.ok()) return parsed.error();
    rules.username_template = std::move(parsed).value();
  }
  return rules;
}

// Reads the rules through `Rules` so that the other object's lock is held for it. The two objects
// then share one constant set of rules, but each has its own `mu_`.
oracleCredentialsProducer::oracleCredentialsProducer(const oracleCredentialsProducer& other)
    : SQLCredentialsProducer(other), rules_(other.Rules()) {}

oracleCredentialsProducer& oracleCredentialsProducer::operator=(
    const oracleCredentialsProducer& other) {
  if (this == &other) return *this;
  SQLCredentialsProducer::operator=(other);
  // Taken before this object's lock, so the two locks are never held together; otherwise `a = b`
  // and `b = a` on two threads could deadlock.
  auto rules = other.Rules();
  locks::MutexLock lock(mu_);
  rules_ = std::move(rules);
  return *this;
}

// The returned pointer keeps its rules alive even if `Configure` replaces them while a caller is
// still generating.
std::shared_ptr<const CredentialRules> oracleCredentialsProducer::Rules() const {
  locks::MutexLock lock(mu_);
  return rules_;
}

fault::Error oracleCredentialsProducer::Configure(const configmap::ConfigMap& conf) {
  // Held across the decoding, so two concurrent calls cannot start from the same settings and lose
  // one another's changes.
  locks::MutexLock lock(mu_);
  auto rules = DecodeCredentialRules(conf, rules_ ? rules_->settings : CredentialSettings{});
  if (!rules.ok()) return rules.error();
  rules_ = std::make_shared<const CredentialRules>(std::move(rules).value());
  return {};
}

fault::Result<std::string> oracleCredentialsProducer::GenerateUsername(
    plugindb::UsernameConfig config) const {
  const std::shared_ptr<const CredentialRules> rules = Rules();
  // A template's result is returned as it is, without passing through `OracleSafeName`.
  if (rules && rules->username_template) return rules->username_template->Generate(config);
  auto name = [&] {
    if (!rules || !rules->settings.username_max_length) {
      return SQLCredentialsProducer::GenerateUsername(std::move(config));
    }
    // Copies just the base part, so the longer limit applies to this one name and the shared
    // producer, const here, stays untouched.
    SQLCredentialsProducer longer(*this);
    longer.UsernameLen = static_cast<int>(*rules->settings.username_max_length);
    return longer.GenerateUsername(std::move(config));
  }();
  if (!name.ok()) return name.error();
  return OracleSafeName(*name);
}

// Names from the base producer count as having a random part; only a template can make the answer
// false.
bool oracleCredentialsProducer::NamesHaveRandomPart() const {
  const std::shared_ptr<const CredentialRules> rules = Rules();
  return !rules || !rules->username_template || rules->username_template->HasRandomPart();
}

fault::Result<std::string> oracleCredentialsProducer::GeneratePassword() const {
  const std::shared_ptr<const CredentialRules> rules = Rules();
  if (rules && rules->password_generator) return rules->password_generator->Generate();
  auto password = SQLCredentialsProducer::GeneratePassword();
  if (!password.ok()) return password.error();
  std::string out = std::move(password).value();
  // Applies to the base producer's passwords alone; those of a configured generator have already
  // been returned unchanged.
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

}  // namespace oracle
