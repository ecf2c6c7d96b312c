#include "dbhelper/connutil/connutil.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "absl/strings/str_join.h"
#include "dbhelper/dbutil/dbutil.h"
#include "helper/parseutil/parseutil.h"
#include "helper/strutil/strutil.h"
#include "helper/urlutil/url.h"

namespace connutil {

const fault::Error ErrNotInitialized = fault::New("connection has not been initialized");

// The value for `key`: an exact match, else the first key equal to it ignoring case; nullptr
// when absent or null.
const configmap::Json* FindKey(const configmap::Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const configmap::Json* found = nullptr;
  // An exact key that holds null ends the search: {"username": null, "Username": "x"} gives
  // nullptr for "username", because the scan runs only when the exact key is absent.
  if (auto it = obj.find(key); it != obj.end()) {
    found = &*it;
  } else {
    for (auto it2 = obj.begin(); it2 != obj.end(); ++it2) {
      if (strutil::EqualFoldASCII(it2.key(), key)) {
        found = &it2.value();
        break;
      }
    }
  }
  return found && !found->is_null() ? found : nullptr;
}

fault::Result<std::chrono::nanoseconds> ParseDurationKey(std::string_view key,
                                                         const configmap::Json& raw) {
  if (raw.is_number()) {
    // A JSON number (a double once it has crossed the wire) is a whole number of seconds.
    const double secs = raw.get<double>();
    if (std::trunc(secs) != secs) {
      return fault::Errorf(
          "invalid %s: %s is not a whole number of seconds (write a fraction of a second as "
          "text, such as \"2.5s\")",
          key, raw.dump());
    }
    // Whole seconds that fit in nanoseconds: about 292 years either way.
    constexpr double kLongest = 9223372036.0;
    if (secs > kLongest || secs < -kLongest) {
      return fault::Errorf("invalid %s: duration of %s seconds is out of range", key, raw.dump());
    }
    return std::chrono::nanoseconds(std::chrono::seconds(static_cast<int64_t>(secs)));
  }
  if (raw.is_string()) {
    // A text that is neither a duration expression (its last letter names the unit) nor a
    // number of seconds.
    const std::string& text = raw.get_ref<const std::string&>();
    const char last = text.empty() ? 's' : text.back();
    const size_t digits = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    const bool number = std::all_of(text.begin() + static_cast<ptrdiff_t>(digits), text.end(),
                                    [](char c) { return c >= '0' && c <= '9'; });
    if (last != 's' && last != 'm' && last != 'h' && !number) {
      return fault::Errorf("invalid %s: %s is not a duration such as 30s or 1h, or whole seconds",
                           key, strutil::QuoteCapped(text));
    }
  }
  auto d = parseutil::ParseDurationSecond(parseutil::FromJson(raw));
  if (!d.ok()) return fault::Wrapf(absl::StrFormat("invalid %s: {{err}}", key), d.error());
  return *d;
}

namespace {

using configmap::Json;

// The kind of a JSON value, as the decoding errors name it.
std::string KindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
      return "int64";
    case Json::value_t::number_unsigned:
      return "uint64";
    case Json::value_t::number_float:
      return "double";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

std::string Unconvertible(std::string_view key, std::string_view target, const Json& v) {
  return absl::StrFormat("'%s' expected type '%s', got unconvertible type '%s'", key, target,
                         KindName(v));
}

// The shortest decimal text of `d` without an exponent.
std::string ShortestDecimal(double d) {
  // The largest double has 309 digits in fixed form and the smallest ones need a little over 320
  // characters, so finite values fit. 1e21 gives "1000000000000000000000" and 0.1 gives "0.1".
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return absl::StrFormat("%f", d);
  return std::string(buf, end);
}

// Scalars are accepted as text, so a password written as the number 12345 becomes "12345" and true
// becomes "1". Arrays and objects fail with a reason.
std::optional<std::string> ToText(std::string_view key, const Json& v, std::string& reason) {
  switch (v.type()) {
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::boolean:
      return v.get<bool>() ? "1" : "0";
    case Json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float:
      return ShortestDecimal(v.get<double>());
    default:
      reason = Unconvertible(key, "string", v);
      return std::nullopt;
  }
}

std::optional<int64_t> ToInt(std::string_view key, const Json& v, std::string& reason) {
  switch (v.type()) {
    case Json::value_t::number_integer:
      return v.get<int64_t>();
    case Json::value_t::number_unsigned:
      return static_cast<int64_t>(v.get<uint64_t>());
    case Json::value_t::number_float: {
      double d = std::trunc(v.get<double>());
      // Fractions are cut toward zero, 2.9 to 2 and -2.9 to -2. The range tests must precede the
      // cast, which is undefined for values that do not fit; as a double the upper bound is
      // rounded to 2^63, the first value too large, hence ">=".
      if (std::isnan(d)) return 0;
      if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
      if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(d);
    }
    case Json::value_t::boolean:
      return v.get<bool>() ? 1 : 0;
    case Json::value_t::string: {
      auto n = parseutil::ParseIntLiteral(v.get<std::string>());
      if (n.ok()) return *n;
      reason = absl::StrFormat("cannot parse '%s' as int: %s", key, n.error().Text());
      return std::nullopt;
    }
    default:
      reason = Unconvertible(key, "int", v);
      return std::nullopt;
  }
}

// The decoder's error: one "* reason" line per failing value, sorted, under a count.
fault::Error DecodingError(const std::vector<std::string>& failures) {
  if (failures.empty()) return {};
  std::vector<std::string> points;
  for (const std::string& f : failures) points.push_back("* " + f);
  // Sorting makes the text independent of the order in which the keys were read.
  std::sort(points.begin(), points.end());
  return fault::Errorf("%d error(s) decoding:\n\n%s", points.size(), absl::StrJoin(points, "\n"));
}

// Converts `key`'s value, when present, into `*out`; a value that does not convert adds its
// reason to `failures` and leaves `*out` as it was.
template <typename T, typename Convert>
bool ReadInto(const configmap::ConfigMap& conf, const char* key, T* out,
              std::vector<std::string>& failures, Convert convert) {
  const Json* v = conf ? FindKey(*conf, key) : nullptr;
  // False means "nothing stored", whether the key was absent or did not convert; only the latter
  // leaves a reason behind.
  if (!v) return false;
  std::string reason;
  std::optional<T> converted = convert(*v, reason);
  if (!converted) {
    failures.push_back(std::move(reason));
    return false;
  }
  *out = std::move(*converted);
  return true;
}

// The settings are 64-bit but the pool takes int: 5000000000 becomes 2147483647 and does not wrap
// around.
int ClampToInt(int64_t n) {
  return static_cast<int>(
      std::clamp<int64_t>(n, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

SQLConnectionProducer::~SQLConnectionProducer() {
  retirer_.Drain();
  locks::MutexLock lock(pool_mu_);
  if (db_) (void)db_->Close();  // nobody is left to tell
}

fault::Error SQLConnectionProducer::Decode(const configmap::ConfigMap& conf) {
  if (!conf) return {};
  LenientDecoder decoder(conf);
  if (decoder.Text("connection_url", &connection_url_)) url_template_ = connection_url_;
  decoder.Int("max_open_connections", &max_open_connections_);
  decoder.Int("max_idle_connections", &max_idle_connections_);
  if (const Json* v = FindKey(*conf, "max_connection_lifetime")) max_connection_lifetime_raw_ = *v;
  decoder.Text("username", &username_);
  if (std::string password; decoder.Text("password", &password)) {
    locks::MutexLock lock(secret_mu_);
    password_ = std::move(password);
  }
  if (const Json* v = FindKey(*conf, "ping_interval")) ping_interval_raw_ = *v;
  return decoder.Error();
}

fault::Result<configmap::ConfigMap> SQLConnectionProducer::Init(const callctx::Context& ctx,
                                                                configmap::ConfigMap conf,
                                                                bool verify_connection) {
  BackendWriterLock lock(mu_);
  return InitLocked(ctx, std::move(conf), verify_connection);
}

fault::Result<configmap::ConfigMap> SQLConnectionProducer::InitLocked(const callctx::Context& ctx,
                                                                      configmap::ConfigMap conf,
                                                                      bool verify_connection) {
  raw_config_ = std::move(conf);
  if (fault::Error e = Decode(raw_config_)) return e;
  if (connection_url_.empty()) return fault::New("connection_url cannot be empty");
  // Without an "@" after it, a connection string reads the filled-in password as part of its
  // connect identifier, which errors and logs show.
  if (size_t at = url_template_.find("{{password}}");
      at != std::string::npos && url_template_.find('@', at) == std::string::npos) {
    return fault::New(
        "connection_url holds {{password}} but no \"@\" after it: the password would be read as "
        "part of the connect identifier");
  }

  FillConnectionURL();

  if (max_open_connections_ == 0) max_open_connections_ = 2;
  settled_max_open_.store(max_open_connections_, std::memory_order_release);
  if (max_idle_connections_ == 0) max_idle_connections_ = max_open_connections_;
  if (max_idle_connections_ > max_open_connections_) max_idle_connections_ = max_open_connections_;
  if (max_connection_lifetime_raw_.is_null()) max_connection_lifetime_raw_ = "0s";

  auto lifetime = ParseDurationKey("max_connection_lifetime", max_connection_lifetime_raw_);
  if (!lifetime.ok()) {
    max_connection_lifetime_ = std::chrono::nanoseconds(0);
    return lifetime.error();
  }
  max_connection_lifetime_ = *lifetime;
  if (!ping_interval_raw_.is_null()) {
    auto interval = ParseDurationKey("ping_interval", ping_interval_raw_);
    if (!interval.ok()) return interval.error();
    ping_interval_ = std::max(*interval, std::chrono::nanoseconds(0));
  }
  initialized_ = true;
  // No operation is in flight: a pool opened with other settings can go at once.
  RetirePool(/*only_if_changed=*/true);

  if (verify_connection) {
    auto db = Pool(ctx, /*check=*/false);
    if (!db.ok()) return fault::Wrapf("error verifying connection: {{err}}", db.error());
    if (fault::Error e = (*db)->Ping(ctx)) {
      return fault::Wrapf("error verifying connection: {{err}}", e);
    }
  }
  return raw_config_;
}

fault::Error SQLConnectionProducer::Initialize(const callctx::Context& ctx,
                                               configmap::ConfigMap conf, bool verify_connection) {
  return Init(ctx, std::move(conf), verify_connection).error();
}

SQLConnectionProducer::PoolSettings SQLConnectionProducer::CurrentPoolSettings() const {
  return {
      connection_url_,         username_, password_, max_open_connections_, max_idle_connections_,
      max_connection_lifetime_};
}

// Moving the handle out leaves db_ null, so the next Pool call opens a new pool. Close runs after
// pool_mu_ is released, so a slow close does not hold up others waiting for that lock. With
// `only_if_changed`, a pool opened under equal settings, password included, is kept.
void SQLConnectionProducer::RetirePool(bool only_if_changed) {
  std::shared_ptr<sql::DB> retired;
  {
    locks::MutexLock lock(pool_mu_);
    if (!db_ || (only_if_changed && db_settings_ == CurrentPoolSettings())) return;
    retired = std::move(db_);
  }
  (void)retired->Close();  // a pool that fails to close is dropped all the same
}

void SQLConnectionProducer::PasswordRotated(const std::string& password) {
  {
    locks::MutexLock lock(secret_mu_);
    password_ = password;
  }
  FillConnectionURL();
  // A password change ends no open session: the old pool can log off after the call answers.
  std::shared_ptr<sql::DB> old;
  {
    locks::MutexLock lock(pool_mu_);
    old = std::move(db_);
  }
  if (old) retirer_.Retire(std::move(old));
}

fault::Error SQLConnectionProducer::CheckLogin(const callctx::Context& ctx,
                                               const std::string& password) const {
  auto opened = sql::DB::Open(DriverName(), FilledURL(password));
  if (!opened.ok()) return opened.error();
  std::shared_ptr<sql::DB> db = std::move(opened).value();
  db->SetMaxOpenConns(1);
  db->SetMaxIdleConns(0);
  fault::Error e = db->Ping(ctx);
  (void)db->Close();  // the answer is the ping's
  return e;
}

void SQLConnectionProducer::FillConnectionURL() { connection_url_ = FilledURL(password_); }

std::string SQLConnectionProducer::FilledURL(const std::string& password) const {
  // Escaped as user information, so that the connection string's decoding gives every byte
  // back ("%", "@", "/", ":" and "?" included).
  return dbutil::QueryHelper(
      url_template_, {{"username", urlutil::Escape(username_, urlutil::Encoding::kUserPassword)},
                      {"password", urlutil::Escape(password, urlutil::Encoding::kUserPassword)}});
}

bool SQLConnectionProducer::UsesExternalCredentials() const {
  std::shared_ptr<sql::driver::Driver> driver = sql::LookupDriver(DriverName());
  return initialized_ && driver && driver->UsesExternalCredentials(connection_url_);
}

std::string SQLConnectionProducer::DriverName() const {
  return type_ == "mssql" ? "sqlserver" : type_;
}

fault::Result<std::shared_ptr<sql::DB>> SQLConnectionProducer::Connection(
    const callctx::Context& ctx) {
  if (!initialized_) return ErrNotInitialized;
  return Pool(ctx, /*check=*/true);
}

fault::Result<std::shared_ptr<sql::DB>> SQLConnectionProducer::Pool(const callctx::Context& ctx,
                                                                    bool check) {
  std::shared_ptr<sql::DB> current;
  bool ping = false;
  {
    locks::MutexLock lock(pool_mu_);
    current = db_;
    if (current && check) {
      // One caller checks a pool that has sat idle; the others go on meanwhile.
      const auto now = std::chrono::steady_clock::now();
      ping = ping_interval_.count() == 0 ||
             (current->Stats().idle_for > ping_interval_ && now - last_check_ > ping_interval_);
      if (ping) last_check_ = now;
    }
  }
  if (current) {
    if (!ping) return current;
    fault::Error e = current->Ping(ctx);
    if (!e) return current;
    if (ctx.Done()) return e;  // the call gave up; the pool may be fine
  }

  locks::MutexLock lock(pool_mu_);
  if (db_ && db_ != current) return db_;  // another caller opened or replaced it meanwhile
  // A pool that failed its check is dropped; the operations still using it finish on it, and
  // it closes when the last of them lets go.
  db_.reset();
  std::string driver = DriverName();
  std::string url = connection_url_;
  if (url.rfind("postgres://", 0) == 0 || url.rfind("postgresql://", 0) == 0) {
    url += url.find('?') != std::string::npos ? "&timezone=utc" : "?timezone=utc";
  }
  auto opened = sql::DB::Open(driver, url);
  if (!opened.ok()) return opened.error();
  std::shared_ptr<sql::DB> handle = std::move(opened).value();
  handle->SetMaxOpenConns(ClampToInt(max_open_connections_));
  handle->SetMaxIdleConns(ClampToInt(max_idle_connections_));
  handle->SetConnMaxLifetime(max_connection_lifetime_);
  db_ = handle;
  db_settings_ = CurrentPoolSettings();
  last_check_ = std::chrono::steady_clock::now();
  return handle;
}

fault::Error SQLConnectionProducer::Close() {
  BackendWriterLock lock(mu_);
  RetirePool(/*only_if_changed=*/false);
  retirer_.Drain();
  return {};
}

// Reads password_ under the inner lock alone, which the analysis cannot express: password_ is
// checked against the producer's lock, and every write of it holds the inner lock as well.
std::map<std::string, std::string> SQLConnectionProducer::SecretValues() const
    ABSL_NO_THREAD_SAFETY_ANALYSIS {
  locks::MutexLock lock(secret_mu_);
  return {{password_, "[password]"}};
}

bool LenientDecoder::Text(const char* key, std::string* out) {
  return ReadInto(conf_, key, out, failures_,
                  [key](const Json& v, std::string& reason) { return ToText(key, v, reason); });
}

bool LenientDecoder::Int(const char* key, int64_t* out) {
  return ReadInto(conf_, key, out, failures_,
                  [key](const Json& v, std::string& reason) { return ToInt(key, v, reason); });
}

bool LenientDecoder::Bool(const char* key, bool* out) {
  return ReadInto(conf_, key, out, failures_,
                  [key](const Json& v, std::string& reason) -> std::optional<bool> {
                    auto b = parseutil::ParseBool(parseutil::FromJson(v));
                    if (b.ok()) return *b;
                    // The converter's texts leave the key's place empty ("''"): name the key.
                    reason = b.error().Text();
                    if (size_t at = reason.find("''"); at != std::string::npos) {
                      reason.replace(at, 2, "'" + std::string(key) + "'");
                    }
                    return std::nullopt;
                  });
}

// Meaningful after the last read: it covers the failures gathered so far and is empty when there
// were none.
fault::Error LenientDecoder::Error() const { return DecodingError(failures_); }

}  // namespace connutil
