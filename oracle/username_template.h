// User names from an operator's layout: literal text and the fields {{display_name}},
// {{role_name}}, {{random N}} (N letters and digits, 1 to 128) and {{unix_time}} (seconds since
// 1970), for example "app_{{role_name}}_{{random 8}}". Blanks inside the braces do not count.
//
// Every name is an identifier that Oracle accepts unquoted: each byte of the filled text goes
// through `OracleIdentifierBytes` (ASCII letters lower-cased; digits, "_", "$" and "#" kept;
// every other byte "_", one per byte of a multi-byte character), the first character is a
// letter, and the name is at most the maximum length. So that a name keeps its random part and
// its layout, a name over the maximum is fitted by cutting the display and role names (from
// their ends, the longest first), never the literal text, the random characters or the time.
//
// `Parse` refuses what can never give such a name: an empty template, an unknown field, a
// malformed one, a template that begins with literal text not beginning with a letter or with
// {{unix_time}}, and one whose fixed parts (literal text, random characters, time digits)
// alone exceed the maximum. A {{random N}} at the very start draws a letter first; a display or
// role name at the very start that is empty or begins with something else is preceded by "v",
// the letter the default names begin with.
//
// A name that is one of Oracle's reserved words (reserved_words.h) is never given: a template
// with random characters draws them again, one without is refused (by `Parse` when it is
// literal text alone, else by `Generate` for the input that gives such a name).
//
// Immutable after `Parse`; `Generate` may run on any thread at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dbplugin/database.h"
#include "helper/fault/error.h"

namespace oracle {

// `name` with ASCII letters lower-cased, digits, "_", "$" and "#" kept, and every other byte
// replaced by "_", byte for byte.
std::string OracleIdentifierBytes(std::string_view name);

class UsernameTemplate {
 public:
  // The template `text` with names cut to `max_length` bytes; errors name "username_template"
  // (or "username_max_length" for a maximum the fixed parts do not fit in).
  static fault::Result<UsernameTemplate> Parse(std::string_view text, int max_length);

  // A name for `config` at the current time. Fails when the random source fails or the name
  // would be a reserved word that no other draw can avoid.
  fault::Result<std::string> Generate(const plugindb::UsernameConfig& config) const;
  // True when the names hold {{random N}} characters.
  bool HasRandomPart() const { return random_count_ > 0; }

  // The same with the time given, in seconds since 1970.
  fault::Result<std::string> Generate(const plugindb::UsernameConfig& config,
                                      int64_t unix_seconds) const;

 private:
  struct Piece {
    enum Kind { kLiteral, kDisplayName, kRoleName, kRandom, kUnixTime } kind = kLiteral;
    std::string literal;  // kLiteral: already through OracleIdentifierBytes
    int count = 0;        // kRandom
  };

  UsernameTemplate() = default;
  // One name from the pieces, reserved word or not.
  fault::Result<std::string> Draw(const plugindb::UsernameConfig& config,
                                  int64_t unix_seconds) const;

  int max_length_ = 0;
  std::vector<Piece> pieces_;
  int random_count_ = 0;  // characters of all {{random N}} fields
};

}  // namespace oracle
