/*
 * Generates user names, passwords and expiration texts for SQL credentials. Names and passwords
 * both draw on `RandomAlphaNumeric`, whose failure is passed up to the caller, and the expiration
 * goes straight to `FormatExpiration`. The producer's fields only set lengths and the separator,
 * and no call changes them.
 */
#include "dbhelper/credsutil/credsutil.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "helper/base62/base62.h"

namespace credsutil {
namespace {

constexpr int kMinRandomLength = 10;

// The piece of `name` that goes into a user name, per the *NameLen rule.
std::string_view Cut(std::string_view name, int len) {
  // Lengths are bytes. A positive limit cuts, -1 drops the piece, and 0 keeps it whole.
  if (len > 0 && name.size() > static_cast<size_t>(len)) return name.substr(0, len);
  if (len == -1) return {};
  return name;
}

}  // namespace

fault::Result<std::string> RandomAlphaNumeric(int length, bool prependA1a) {
  if (length < kMinRandomLength) {
    return fault::Errorf("minimum length of %d is required", kMinRandomLength);
  }
  std::string out = prependA1a ? "A1a-" : "";
  // `length` includes the prefix: 20 with "A1a-" leaves 16 random characters.
  auto random = base62::Random(length - static_cast<int>(out.size()));
  if (!random.ok()) return random.error();
  out += *random;
  return out;
}

fault::Result<std::string> SQLCredentialsProducer::GenerateUsername(
    plugindb::UsernameConfig config) const {
  std::string name = "v";
  name.reserve(64);
  auto append = [&](std::string_view piece) {
    name += Separator;
    name += piece;
  };
  if (auto display = Cut(config.DisplayName, DisplayNameLen); !display.empty()) append(display);
  if (auto role = Cut(config.RoleName, RoleNameLen); !role.empty()) append(role);
  auto random = RandomAlphaNumeric(20, false);
  if (!random.ok()) return random.error();
  append(*random);
  append(std::to_string(timeutil::Time::Now().unix_seconds));
  // Cuts from the end, so the time goes first and the random part after it.
  if (UsernameLen > 0 && name.size() > static_cast<size_t>(UsernameLen)) name.resize(UsernameLen);
  return name;
}

fault::Result<std::string> SQLCredentialsProducer::GeneratePassword() const {
  return RandomAlphaNumeric(20, true);
}

fault::Result<std::string> SQLCredentialsProducer::GenerateExpiration(timeutil::Time ttl) const {
  return FormatExpiration(ttl);
}

std::string FormatExpiration(const timeutil::Time& t) {
  const timeutil::Civil c = timeutil::CivilOf(t);
  const int year = static_cast<int>(c.year);
  const int zone_minutes = t.utc_offset / 60;  // seconds of an offset are not shown
  const int abs_zone = std::abs(zone_minutes);
  char buf[64];
  // The year's sign is written apart because `%04d` would count it in the width: -5 gives "-0005".
  // An offset of -19800 seconds is -330 minutes, printed "-0530".
  const int n = std::snprintf(buf, sizeof buf, "%s%04d-%02u-%02u %02u:%02u:%02u%c%02d%02d",
                              year < 0 ? "-" : "", std::abs(year), c.month, c.day, c.hour, c.minute,
                              c.second, zone_minutes < 0 ? '-' : '+', abs_zone / 60, abs_zone % 60);
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace credsutil
