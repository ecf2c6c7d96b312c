// Generation of user names, passwords and expiration texts for new database accounts.
//
// Every random character comes from `base62::Random`, that is from the OS cryptographic source;
// no other random source is used. Producers hold only their settings and may be used from any
// number of threads at once. A failing random source is the only failure: the operation then
// returns no text and the "failed to read random bytes: ..." error.
#pragma once

#include <cstdint>
#include <string>

#include "dbplugin/database.h"
#include "helper/fault/error.h"
#include "helper/timeutil/time.h"

namespace credsutil {

class CredentialsProducer {
 public:
  virtual ~CredentialsProducer() = default;
  virtual fault::Result<std::string> GenerateExpiration(timeutil::Time ttl) const = 0;
  virtual fault::Result<std::string> GeneratePassword() const = 0;
  virtual fault::Result<std::string> GenerateUsername(plugindb::UsernameConfig config) const = 0;
};

// User names "v<sep><display><sep><role><sep><20 random><sep><unix seconds>", cut to
// `UsernameLen` bytes; passwords "A1a-" and 16 random characters; expirations
// "2031-07-04 09:05:00+0000" in the time's own zone.
struct SQLCredentialsProducer : CredentialsProducer {
  // Bytes of the display name kept: > 0 a maximum, -1 none, anything else all.
  int DisplayNameLen = 0;
  // The same for the role name.
  int RoleNameLen = 0;
  // Maximum bytes of the whole name; 0 or less: no limit. Cuts may split a UTF-8 character.
  int UsernameLen = 0;
  std::string Separator;

  fault::Result<std::string> GenerateExpiration(timeutil::Time ttl) const override;
  fault::Result<std::string> GeneratePassword() const override;
  fault::Result<std::string> GenerateUsername(plugindb::UsernameConfig config) const override;
};

// `length` characters: "A1a-" (with `prependA1a`) and random letters and digits for the rest.
// Lengths below 10 fail with "minimum length of 10 is required".
fault::Result<std::string> RandomAlphaNumeric(int length, bool prependA1a);

// `t` in its own zone as "YYYY-MM-DD hh:mm:ss+hhmm" (no fraction of a second).
std::string FormatExpiration(const timeutil::Time& t);

}  // namespace credsutil
