#include "dbhelper/connutil/connutil.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <vector>

#include "absl/strings/str_join.h"
#include "dbhelper/dbutil/dbutil.h"
#include "helper/parseutil/parseutil.h"
#include "helper/strutil/strutil.h"

namespace connutil {

const fault::Error ErrNotInitialized = fault::New("connection has not been initialized");

namespace {

using configmap::Json;

// The value for `key`: an exact match, else the first key equal to it ignoring case; nullptr
// when absent or null.
const Json* Find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const Json* found = nullptr;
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

std::string GoTypeName(const Json& v) {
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
      return "float64";
    case Json::value_t::array:
      return "[]interface {}";
    case Json::value_t::object:
      return "map[string]interface {}";
    default:
      return "<nil>";
  }
}

std::string Unconvertible(std::string_view key, std::string_view target, const Json& v) {
  return absl::StrFormat("'%s' expected type '%s', got unconvertible type '%s'", key, target,
                         GoTypeName(v));
}

// The shortest decimal text of `d` without an exponent.
std::string ShortestDecimal(double d) {
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return absl::StrFormat("%f", d);
  return std::string(buf, end);
}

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

// Go's strconv.ParseInt(s, 0, 64) for the prefixes "0x"/"0X" (base 16) and "0" (base 8).
std::optional<int64_t> ParseIntLiteral(const std::string& s, std::string& reason) {
  auto fail = [&](const char* why) {
    reason = "strconv.ParseInt: parsing " + strutil::Quote(s) + ": " + why;
    return std::nullopt;
  };
  std::string_view t = s;
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  } else if (t.size() >= 2 && t[0] == '0') {
    base = 8;
    t.remove_prefix(1);
  }
  if (t.empty()) return fail("invalid syntax");
  uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : t) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return fail("invalid syntax");
    }
    if (digit >= base) return fail("invalid syntax");
    if (magnitude > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(digit)) /
                        static_cast<uint64_t>(base)) {
      overflow = true;
    } else {
      magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
  }
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (overflow || magnitude > kMaxPositive + (negative ? 1 : 0)) return fail("value out of range");
  if (negative)
    return magnitude == kMaxPositive + 1 ? std::numeric_limits<int64_t>::min()
                                         : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

std::optional<int64_t> ToInt(std::string_view key, const Json& v, std::string& reason) {
  switch (v.type()) {
    case Json::value_t::number_integer:
      return v.get<int64_t>();
    case Json::value_t::number_unsigned:
      return static_cast<int64_t>(v.get<uint64_t>());
    case Json::value_t::number_float: {
      double d = std::trunc(v.get<double>());
      if (std::isnan(d)) return 0;
      if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
      if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(d);
    }
    case Json::value_t::boolean:
      return v.get<bool>() ? 1 : 0;
    case Json::value_t::string: {
      std::string why;
      auto n = ParseIntLiteral(v.get<std::string>(), why);
      if (!n) reason = absl::StrFormat("cannot parse '%s' as int: %s", key, why);
      return n;
    }
    default:
      reason = Unconvertible(key, "int", v);
      return std::nullopt;
  }
}

int ClampToInt(int64_t n) {
  return static_cast<int>(
      std::clamp<int64_t>(n, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

SQLConnectionProducer::~SQLConnectionProducer() {
  if (db_) db_->Close();
}

fault::Error SQLConnectionProducer::Decode(const configmap::ConfigMap& conf) {
  if (!conf) return {};
  const Json& obj = *conf;
  std::vector<std::string> failures;
  auto text = [&](const char* key, std::string& field, bool secret) {
    const Json* v = Find(obj, key);
    if (!v) return;
    std::string reason;
    auto t = ToText(key, *v, reason);
    if (!t) {
      failures.push_back(reason);
      return;
    }
    if (secret) {
      std::lock_guard lock(secret_mu_);
      field = std::move(*t);
    } else {
      field = std::move(*t);
    }
  };
  auto integer = [&](const char* key, int64_t& field) {
    const Json* v = Find(obj, key);
    if (!v) return;
    std::string reason;
    auto n = ToInt(key, *v, reason);
    if (!n) {
      failures.push_back(reason);
      return;
    }
    field = *n;
  };
  text("connection_url", ConnectionURL, false);
  integer("max_open_connections", MaxOpenConnections);
  integer("max_idle_connections", MaxIdleConnections);
  if (const Json* v = Find(obj, "max_connection_lifetime")) MaxConnectionLifetimeRaw = *v;
  text("username", Username, false);
  text("password", Password, true);
  if (failures.empty()) return {};
  std::vector<std::string> points;
  for (const std::string& f : failures) points.push_back("* " + f);
  std::sort(points.begin(), points.end());
  return fault::Errorf("%d error(s) decoding:\n\n%s", points.size(), absl::StrJoin(points, "\n"));
}

fault::Result<configmap::ConfigMap> SQLConnectionProducer::Init(const callctx::Context& ctx,
                                                                configmap::ConfigMap conf,
                                                                bool verify_connection) {
  std::lock_guard lock(mu_);
  RawConfig = std::move(conf);
  if (fault::Error e = Decode(RawConfig)) return e;
  if (ConnectionURL.empty()) return fault::New("connection_url cannot be empty");

  ConnectionURL =
      dbutil::QueryHelper(ConnectionURL, {{"username", Username}, {"password", Password}});

  if (MaxOpenConnections == 0) MaxOpenConnections = 2;
  if (MaxIdleConnections == 0) MaxIdleConnections = MaxOpenConnections;
  if (MaxIdleConnections > MaxOpenConnections) MaxIdleConnections = MaxOpenConnections;
  if (MaxConnectionLifetimeRaw.is_null()) MaxConnectionLifetimeRaw = "0s";

  auto lifetime = parseutil::ParseDurationSecond(parseutil::FromJson(MaxConnectionLifetimeRaw));
  if (!lifetime.ok()) {
    max_connection_lifetime_ = std::chrono::nanoseconds(0);
    return fault::Wrapf("invalid max_connection_lifetime: {{err}}", lifetime.error());
  }
  max_connection_lifetime_ = *lifetime;
  Initialized = true;

  if (verify_connection) {
    auto handle = Connection(ctx);
    if (!handle.ok()) return fault::Wrapf("error verifying connection: {{err}}", handle.error());
    auto db = std::any_cast<std::shared_ptr<sql::DB>>(*handle);
    if (fault::Error e = db->Ping(ctx)) {
      return fault::Wrapf("error verifying connection: {{err}}", e);
    }
  }
  return RawConfig;
}

fault::Error SQLConnectionProducer::Initialize(const callctx::Context& ctx,
                                               configmap::ConfigMap conf, bool verify_connection) {
  return Init(ctx, std::move(conf), verify_connection).error();
}

fault::Result<std::any> SQLConnectionProducer::Connection(const callctx::Context& ctx) {
  if (!Initialized) return ErrNotInitialized;
  if (db_) {
    if (!db_->Ping(ctx)) return std::any(db_);
    db_->Close();  // its outcome does not matter: a new pool replaces it
    db_.reset();
  }
  std::string driver = Type == "mssql" ? "sqlserver" : Type;
  std::string url = ConnectionURL;
  if (url.rfind("postgres://", 0) == 0 || url.rfind("postgresql://", 0) == 0) {
    url += url.find('?') != std::string::npos ? "&timezone=utc" : "?timezone=utc";
  }
  auto db = sql::DB::Open(driver, url);
  if (!db.ok()) return db.error();
  std::shared_ptr<sql::DB> handle = std::move(db).value();
  handle->SetMaxOpenConns(ClampToInt(MaxOpenConnections));
  handle->SetMaxIdleConns(ClampToInt(MaxIdleConnections));
  handle->SetConnMaxLifetime(max_connection_lifetime_);
  db_ = handle;
  return std::any(std::move(handle));
}

fault::Error SQLConnectionProducer::Close() {
  std::lock_guard lock(mu_);
  if (db_) db_->Close();
  db_.reset();
  return {};
}

std::map<std::string, std::string> SQLConnectionProducer::SecretValues() const {
  std::lock_guard lock(secret_mu_);
  return {{Password, "[password]"}};
}

}  // namespace connutil
