/*
 * Runs a small subset of Oracle SQL against a JSON document that holds users, sessions, tables and
 * settings. Execute looks for an injected fault, then ExecuteInner classifies the text, sets
 * PL/SQL aside and passes the rest through Tokenize and Parser to one handler per statement. Row
 * changes go to a private copy in the Transaction, which Commit writes back and Rollback drops.
 * Login, Logout and the kill functions maintain the "sessions" array, on which locks, views and
 * DROP USER depend. Numbers and dates travel as canonical text or 64-bit integers, so stored
 * values can be read back without loss.
 */
#include "tests/standin/engine.h"

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "tests/standin/audit.h"
#include "tests/standin/containers.h"
#include "tests/standin/names.h"
#include "tests/standin/plsql.h"
#include "tests/standin/privileges.h"
#include "tests/standin/scheduler.h"
#include "tests/standin/version.h"

namespace standin {

using nlohmann::json;

// A full error already carries its own prefix, as injected faults do. For the others the code is
// padded to five digits, so 942 gives "ORA-00942: " before the text.
std::string OraError::Formatted() const {
  if (full) return text;
  char head[16];
  std::snprintf(head, sizeof head, "ORA-%05d: ", code);
  return head + text;
}

OraError Ora(int code, std::string text) { return OraError{code, std::move(text), false}; }

namespace {

// ---------------------------------------------------------------------------------------------
// Error texts (Oracle's own wording)

OraError Quoted(int code, const char* before, const std::string& name, const char* after) {
  return Ora(code, std::string(before) + "'" + name + "'" + after);
}
OraError ErrInvalidSql() { return Ora(900, "invalid SQL statement"); }
OraError ErrInvalidChar() { return Ora(911, "invalid character"); }
OraError ErrMissingOption() { return Ora(922, "missing or invalid option"); }
OraError ErrNotEnded() { return Ora(933, "SQL command not properly ended"); }
OraError ErrNoTable() { return Ora(942, "table or view does not exist"); }
OraError ErrPrivileges() { return Ora(1031, "insufficient privileges"); }
OraError ErrNoUser(const std::string& u) { return Quoted(1918, "user ", u, " does not exist"); }
OraError ErrBadPassword() { return Ora(988, "missing or invalid password(s)"); }
OraError ErrNoUserName() { return Ora(1935, "missing user or role name"); }

// ---------------------------------------------------------------------------------------------
// Tokenizer

enum class Tok { kIdent, kQuoted, kString, kNumber, kBind, kSym, kBad, kEnd };

struct Token {
  Tok t = Tok::kEnd;
  std::string text;  // kIdent: upper-cased; kQuoted/kString: content; kBind: name; kSym: symbol
  std::string raw;   // kIdent: as written
};

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Bytes from 0x80 up count as letters, which keeps a name written in UTF-8 together in one token.
bool IdentStart(unsigned char c) { return std::isalpha(c) || c >= 0x80; }
bool IdentChar(unsigned char c) {
  return std::isalnum(c) || c == '_' || c == '$' || c == '#' || c >= 0x80;
}

bool Digit(std::string_view s, size_t i) {
  return i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]));
}

// The length of the number literal at `i` ([-]digits[.digits][E[+-]digits], or with the point
// first), 0 when there is none.
size_t NumberLength(std::string_view s, size_t i) {
  size_t j = i;
  // The minus sign belongs to the literal, since the parser has no arithmetic that would need it
  // as an operator.
  if (j < s.size() && s[j] == '-') ++j;
  // A leading point needs a digit behind it. Otherwise the point is left for the symbol branch of
  // Tokenize, which the dot between schema and table relies on.
  if (!Digit(s, j) && !(j < s.size() && s[j] == '.' && Digit(s, j + 1))) return 0;
  while (Digit(s, j)) ++j;
  if (j < s.size() && s[j] == '.') {
    ++j;
    while (Digit(s, j)) ++j;
  }
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    // The exponent is taken only when a digit follows: 1E5 is three characters long, while 1EM
    // stops after the 1 and leaves EM to be read as a word.
    size_t k = j + 1;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    if (Digit(s, k)) {
      j = k;
      while (Digit(s, j)) ++j;
    }
  }
  return j - i;
}

// Splits SQL text into tokens; quoting rules are Oracle's (no escapes in "...", '' in '...').
// An unterminated quote or an unknown character gives one kBad token at that point.
std::vector<Token> Tokenize(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (std::isspace(c)) {
      ++i;
      continue;
    }
    // Comments are recognised before number literals, because both can begin with a minus sign;
    // --5 is therefore a comment.
    if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      size_t end = s.find("*/", i + 2);
      // A block comment that is not closed swallows the rest of the text without an error.
      i = end == std::string_view::npos ? s.size() : end + 2;
      continue;
    }
    Token t;
    if (IdentStart(c)) {
      size_t j = i;
      while (j < s.size() && IdentChar(static_cast<unsigned char>(s[j]))) ++j;
      t.t = Tok::kIdent;
      t.raw = std::string(s.substr(i, j - i));
      t.text = Upper(t.raw);
      i = j;
    } else if (c == '"') {
      size_t end = s.find('"', i + 1);
      // An empty pair of quotes is refused like an unclosed one, so a kQuoted token has at least
      // one character.
      if (end == std::string_view::npos || end == i + 1) {
        out.push_back({Tok::kBad, "\"", ""});
        return out;
      }
      t.t = Tok::kQuoted;
      t.text = std::string(s.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (c == '\'') {
      std::string v;
      size_t j = i + 1;
      bool closed = false;
      while (j < s.size()) {
        if (s[j] == '\'') {
          // A doubled quote stands for one quote inside the string: 'it''s' yields it's.
          if (j + 1 < s.size() && s[j + 1] == '\'') {
            v += '\'';
            j += 2;
            continue;
          }
          closed = true;
          ++j;
          break;
        }
        v += s[j++];
      }
      if (!closed) {
        out.push_back({Tok::kBad, "'", ""});
        return out;
      }
      t.t = Tok::kString;
      t.text = std::move(v);
      i = j;
    } else if (size_t n = NumberLength(s, i); n > 0) {
      // Numbers are tried before the symbols because both can start with a point: .5 becomes a
      // number, while the point in a.b becomes a symbol.
      t.t = Tok::kNumber;
      t.text = std::string(s.substr(i, n));
      i += n;
    } else if (c == ':') {
      size_t j = i + 1;
      while (j < s.size() && IdentChar(static_cast<unsigned char>(s[j]))) ++j;
      if (j == i + 1) {
        out.push_back({Tok::kBad, ":", ""});
        return out;
      }
      t.t = Tok::kBind;
      t.text = Upper(s.substr(i + 1, j - i - 1));
      i = j;
    } else if (c == '<' || c == '!') {
      if (i + 1 < s.size() && (s[i + 1] == '>' || s[i + 1] == '=')) {
        t.t = Tok::kSym;
        t.text = "<>";
        i += 2;
      } else {
        out.push_back({Tok::kBad, std::string(1, static_cast<char>(c)), ""});
        return out;
      }
    } else if (std::string_view("(),=.*").find(static_cast<char>(c)) != std::string_view::npos) {
      t.t = Tok::kSym;
      t.text = std::string(1, static_cast<char>(c));
      ++i;
    } else {
      // ';', '?', '@', ... are not SQL; Oracle refuses them with ORA-00911.
      out.push_back({Tok::kBad, std::string(1, static_cast<char>(c)), ""});
      return out;
    }
    out.push_back(std::move(t));
  }
  // A complete scan is the only one that ends in kEnd. A scan that was cut short ends in kBad, so
  // Parser::AtEnd stays false for it. Either way the list has at least one token, which
  // Parser::Peek depends on.
  out.push_back({Tok::kEnd, "", ""});
  return out;
}

std::string FirstWord(std::string_view sql) {
  for (const Token& t : Tokenize(sql)) {
    if (t.t == Tok::kIdent) return t.text;
    // Opening parentheses are passed over, so a query wrapped in them is still classified by its
    // SELECT.
    if (t.t == Tok::kSym && t.text == "(") continue;
    break;
  }
  return "";
}

// CREATE [OR REPLACE] PROCEDURE | FUNCTION | PACKAGE | TRIGGER | TYPE: a PL/SQL unit, whose
// body (semicolons and all) the stand-in does not read.
bool PlsqlUnit(std::string_view sql) {
  // The first semicolon of the body stops Tokenize with a kBad token. That does not matter here,
  // as the words that decide come before it.
  std::vector<Token> t = Tokenize(sql);
  size_t i = 0;
  auto word = [&](const char* w) {
    if (i < t.size() && t[i].t == Tok::kIdent && t[i].text == w) {
      ++i;
      return true;
    }
    return false;
  };
  if (!word("CREATE")) return false;
  // Each successful word() moves on by one token, so OR is consumed before REPLACE is looked for;
  // OR followed by anything else is no unit.
  if (word("OR") && !word("REPLACE")) return false;
  return word("PROCEDURE") || word("FUNCTION") || word("PACKAGE") || word("TRIGGER") ||
         word("TYPE");
}

// ---------------------------------------------------------------------------------------------
// Column types beyond NUMBER and VARCHAR2 (NUMBER(p,s), FLOAT, LONG, CLOB, DATE, TIMESTAMP),
// numbers that are no 64-bit integers, and points in time

// Adds one unit in the last place of a digit string (which may grow by a digit).
void Increment(std::string& digits) {
  // Carries from the right: 129 becomes 130, while 99 turns into 00 and then gets a new first
  // digit, giving 100.
  for (size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      ++digits[i];
      return;
    }
    digits[i] = '0';
  }
  digits.insert(digits.begin(), '1');
}

// Strips leading and trailing zeros and keeps at most 40 significant digits, as NUMBER does.
void NormalizeDecimal(Decimal& d) {
  // Leading zeros carry no value and leave the exponent alone; for a number made of zeros the
  // whole string goes.
  size_t lead = d.digits.find_first_not_of('0');
  d.digits.erase(0, lead == std::string::npos ? d.digits.size() : lead);
  if (d.digits.size() > 40) {
    // The 41st digit decides the rounding, and the exponent grows by the number of digits dropped
    // so that the magnitude stays the same. Rounding up forty nines makes a 1 followed by forty
    // zeros; the loop below strips those again, so the limit of 40 digits still holds.
    bool up = d.digits[40] >= '5';
    d.exp += static_cast<int>(d.digits.size()) - 40;
    d.digits.resize(40);
    if (up) Increment(d.digits);
  }
  while (!d.digits.empty() && d.digits.back() == '0') {
    d.digits.pop_back();
    ++d.exp;
  }
  // Zero is reset to the default value, which also drops its sign and exponent. This makes -0,
  // 0.00 and 0E5 identical, as Compare needs for its field-by-field test.
  if (d.digits.empty()) d = Decimal{};
}

// Rounds half away from zero to `scale` digits after the point (a negative scale rounds to tens,
// hundreds...).
void RoundToScale(Decimal& d, int scale) {
  // A number whose last digit already lies at or before the cut has nothing to round.
  if (d.digits.empty() || d.exp >= -scale) return;
  // With 12.345 and scale 2 the digits are 12345 and the exponent is -3, so 5 - 3 + 2 = 4 digits
  // are kept. The fifth is a 5, so 1234 is raised to 1235, and the exponent -2 makes it 12.35.
  long keep = static_cast<long>(d.digits.size()) + d.exp + scale;  // digits before the cut
  // The number is less than a tenth of the last unit kept, so it cannot round up. 0.004 at scale 1
  // gives 1 - 3 + 1 = -1 and becomes zero.
  if (keep < 0) {
    d = Decimal{};
    return;
  }
  bool up =
      static_cast<size_t>(keep) < d.digits.size() && d.digits[static_cast<size_t>(keep)] >= '5';
  d.digits.resize(static_cast<size_t>(keep));
  d.exp = -scale;
  if (up) {
    // No digit is kept, yet the first one dropped was 5 or more. 0.06 at scale 1 keeps 0 digits,
    // starts again from "0" and is raised to 1 with exponent -1, which is 0.1.
    if (d.digits.empty()) d.digits = "0";
    Increment(d.digits);
  }
  NormalizeDecimal(d);
}

// NUMBER(p,s) and FLOAT(p) columns, and INTEGER (NUMBER with scale 0 and no precision).
OraError NumberColumn(const std::string& type, int size, std::optional<int> scale, json* cj) {
  (*cj)["type"] = "NUMBER";
  // INTEGER stores scale 0 with precision 0, so values are rounded to whole numbers without a
  // limit on their digits. Plain NUMBER stores neither key, and TableColumn then reads precision 0
  // and scale -127.
  if (type == "INTEGER" || type == "INT") {
    (*cj)["precision"] = 0;
    (*cj)["scale"] = 0;
  } else if (type == "FLOAT") {
    // A FLOAT without a precision gets 126. The scale of -127 stored below marks a floating value,
    // and CoerceNumber leaves such columns unrounded.
    if (size == 0) size = 126;
    if (size < 1 || size > 126 || scale)
      return Ora(1724, "floating point precision is out of range (1 to 126)");
    (*cj)["precision"] = size;
    (*cj)["scale"] = -127;
  } else if (size != 0 || scale) {
    // A scale without a usable precision is refused here too, since this branch is entered when
    // either of them was given.
    if (size < 1 || size > 38)
      return Ora(1727, "numeric precision specifier is out of range (1 to 38)");
    if (scale && (*scale < -84 || *scale > 127))
      return Ora(1728, "numeric scale specifier is out of range (-84 to 127)");
    (*cj)["precision"] = size;
    (*cj)["scale"] = scale.value_or(0);
  }
  return {};
}

// The column of a table as the state file declares it.
Column TableColumn(const json& c) {
  Column col;
  col.name = c.value("name", std::string());
  std::string type = c.value("type", std::string());
  if (type == "NUMBER") {
    col.numeric = true;
    col.precision = static_cast<std::int16_t>(c.value("precision", 0));
    // The default depends on the precision read just before: without one the column is floating
    // (-127), with one it holds whole numbers (0).
    col.scale = static_cast<std::int8_t>(c.value("scale", col.precision == 0 ? -127 : 0));
  } else if (type == "LONG") {
    col.type = ColumnType::kLong;
    col.size = 0;  // a LONG reports no usable size
  } else if (type == "CLOB") {
    col.type = ColumnType::kClob;
    col.size = 4000;
  } else if (type == "DATE") {
    col.type = ColumnType::kDate;
    col.size = 7;
    col.scale = 0;
  } else if (type == "TIMESTAMP" || type == "TIMESTAMP WITH TIME ZONE") {
    col.type = type == "TIMESTAMP" ? ColumnType::kTimestamp : ColumnType::kTimestampTz;
    col.size = type == "TIMESTAMP" ? 11 : 13;
    col.scale = static_cast<std::int8_t>(c.value("scale", 6));
  } else {
    col.size = static_cast<std::uint16_t>(c.value("size", 4000));
  }
  return col;
}

// A cell of the state file read as a value of its column.
Value CellValue(const Column& col, const json& v) {
  if (v.is_null()) return Value::Null();
  if (col.numeric) {
    // Integers bypass the text route, so that their 64 bits are not squeezed through a double.
    if (v.is_number_integer()) return Value::Int(v.get<std::int64_t>());
    std::string text;
    if (v.is_number()) {
      char buf[64];
      // to_chars writes the shortest text that reads back as the same double, so 0.1 in the state
      // file stays 0.1 instead of a long binary expansion.
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<double>());
      text.assign(buf, r.ptr);
    } else if (v.is_string()) {
      text = v.get<std::string>();
    }
    Decimal d;
    // Text that is no number does not fail here; it falls through to the generic conversions below
    // and is returned as text.
    if (ParseDecimal(text, &d)) return NumberValue(d);
  } else if (col.type == ColumnType::kDate || col.type == ColumnType::kTimestamp ||
             col.type == ColumnType::kTimestampTz) {
    DateTime t;
    if (v.is_string() && ParseDateTime(v.get<std::string>(), &t)) {
      // The declared type decides the flags, whatever the text contained: a DATE loses its
      // fraction, and a column without a time zone loses its offset.
      t.is_timestamp = col.type != ColumnType::kDate;
      if (!t.is_timestamp) t.nanos = 0;
      if (col.type != ColumnType::kTimestampTz) t.zone_minutes = 0;
      t.has_zone = col.type == ColumnType::kTimestampTz;  // no zone given: UTC
      return Value{Value::kDateTime, 0, FormatDateTime(t)};
    }
  }
  if (v.is_string()) return Value::Text(v.get<std::string>());
  if (v.is_number()) return Value::Int(v.get<std::int64_t>());
  if (v.is_boolean()) return Value::Int(v.get<bool>() ? 1 : 0);
  return Value::Null();
}

// Rounds to the column's scale first and checks the precision afterwards, so a value that grows by
// a digit through rounding is judged by its rounded form.
OraError CoerceNumber(const Column& col, Value* v) {
  Decimal d;
  if (v->kind == Value::kDateTime)
    return Ora(932, "inconsistent datatypes: expected NUMBER got DATE");
  if (v->Numeric()) {
    d = ToDecimal(*v);
  } else if (!ParseDecimal(v->s, &d)) {
    return Ora(1722, "invalid number");
  }
  bool fixed = col.scale != -127;  // NUMBER(p,s) and INTEGER; FLOAT and NUMBER keep 40 digits
  if (fixed) {
    RoundToScale(d, col.scale);
    // Counts the digits before the decimal point. 123.45 has five digits and exponent -2, which
    // makes 3; NUMBER(4,2) leaves room for 4 - 2 = 2, so it is refused with ORA-01438. A value
    // below 1 can give zero or less.
    long most = d.digits.empty() ? 0 : static_cast<long>(d.digits.size()) + d.exp;
    if (col.precision > 0 && most > col.precision - col.scale)
      return Ora(1438, "value larger than specified precision allowed for this column");
  }
  *v = NumberValue(d);
  return {};
}

OraError CoerceDateTime(const Column& col, Value* v) {
  if (v->Numeric()) return Ora(932, "inconsistent datatypes: expected DATE got NUMBER");
  DateTime t;
  // Text is refused even when it looks like a date. Only values that already are points in time
  // pass, such as DATE and TIMESTAMP literals.
  if (v->kind != Value::kDateTime || !ParseDateTime(v->s, &t))
    return Ora(1861, "literal does not match format string");
  if (col.type == ColumnType::kDate) {
    t.is_timestamp = t.has_zone = false;
    t.nanos = 0;
    t.zone_minutes = 0;
  } else {
    t.is_timestamp = true;
    int unit = 1;
    const int digits = col.scale;  // NOLINT(bugprone-signed-char-misuse): a small signed number
    // Makes the unit ten to the power of 9 minus the column's digits. Scale 6 gives 1000, so
    // 123456789 nanoseconds lose the last 789 and become 123456000.
    for (int i = digits; i < 9; ++i) unit *= 10;
    t.nanos -= t.nanos % unit;  // the stand-in cuts the fraction to the column's digits
    if (col.type == ColumnType::kTimestamp) {
      t.has_zone = false;
      t.zone_minutes = 0;
    } else if (!t.has_zone) {
      t.has_zone = true;  // the stand-in's session time zone is UTC
    }
  }
  *v = Value{Value::kDateTime, 0, FormatDateTime(t)};
  return {};
}

// ---------------------------------------------------------------------------------------------
// Users, roles and privileges (privileges.cc)

bool Has(json& doc, const Session& s, const std::string& priv) { return SessionHas(doc, s, priv); }

bool UserConnected(const json& doc, const std::string& user) {
  for (const json& r : doc["sessions"])
    if (r.is_object() && r.value("username", json()).is_string() &&
        r["username"].get<std::string>() == user)
      return true;
  return false;
}

// Fractions are cut toward zero. Anything that is not a number gives the default; its usual value
// of -1 matches no sid or serial that Login hands out.
std::int64_t JsonInt(const json& v, std::int64_t def = -1) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number()) return static_cast<std::int64_t>(v.get<double>());
  return def;
}

// ---------------------------------------------------------------------------------------------
// Parser helpers

struct Expr {
  enum Kind { kCol, kLit, kBind, kUser, kUpper, kLower, kStar, kSysContext } kind = kLit;
  std::string name;  // column name
  Value lit;
  // Counts occurrences in the statement, not distinct names; see Parser::NextBind.
  int bind = 0;  // 0-based placeholder occurrence
  std::unique_ptr<Expr> arg;
  std::unique_ptr<Expr> arg2;  // SYS_CONTEXT's parameter
  std::string label;           // column heading
};

// For IS NULL and IS NOT NULL the right side stays empty, so op must be looked at before right is
// followed.
struct Cond {
  std::unique_ptr<Expr> left, right;
  enum Op { kEq, kNe, kIsNull, kNotNull } op = kEq;
};

class Parser {
 public:
  explicit Parser(std::vector<Token> toks) : t_(std::move(toks)) {}

  const Token& Peek(size_t ahead = 0) const {
    // Looking beyond the end gives the last token again, so callers need no bounds check. The
    // token list must not be empty, which holds for whatever Tokenize returns.
    size_t i = std::min(p_ + ahead, t_.size() - 1);
    return t_[i];
  }
  const Token& Next() {
    // The tokens do not move while the parser lives, so the returned reference remains usable
    // after the position has advanced. On the last token the position stays where it is.
    const Token& t = Peek();
    if (p_ < t_.size() - 1) ++p_;
    return t;
  }
  bool IsKw(const char* kw, size_t ahead = 0) const {
    // Quoted identifiers have another token kind, so a column named "FROM" in quotes is not
    // mistaken for the keyword.
    return Peek(ahead).t == Tok::kIdent && Peek(ahead).text == kw;
  }
  bool Kw(const char* kw) {
    // Consumes the word only on a match, so a row of Kw calls can try alternatives. A chain joined
    // with && may have consumed its first word when the second fails; the handlers then end with
    // an error instead of trying another reading.
    if (!IsKw(kw)) return false;
    Next();
    return true;
  }
  bool Sym(const char* sym) {
    if (Peek().t != Tok::kSym || Peek().text != sym) return false;
    Next();
    return true;
  }
  bool AtEnd() const { return Peek().t == Tok::kEnd; }
  const std::vector<Token>& Tokens() const { return t_; }
  bool HasBad() const {
    for (const Token& t : t_)
      if (t.t == Tok::kBad) return true;
    return false;
  }
  // A user or role name: a reserved word is one only when quoted, unless it names a role
  // (CONNECT, RESOURCE), which the statements then treat as that role.
  bool UserName(std::string* out) {
    // Predefined role names pass although they are reserved. The caller can then answer with a
    // conflict or a missing user instead of a missing name.
    if (Peek().t == Tok::kIdent && ReservedWord(Peek().text) &&
        !PredefinedRoles().count(Peek().text))
      return false;
    return Name(out);
  }
  // An identifier with Oracle's case rule: unquoted upper-cased, quoted as written.
  bool Name(std::string* out) {
    const Token& t = Peek();
    if (t.t != Tok::kIdent && t.t != Tok::kQuoted) return false;
    *out = t.text;
    Next();
    return true;
  }
  // [schema.]name; the schema is returned when present.
  bool QualifiedName(std::string* name, std::string* schema) {
    if (!Name(name)) return false;
    // The first name turns into the schema only when a dot follows: SYS.DUAL gives schema SYS and
    // name DUAL, while DUAL alone leaves the schema untouched.
    if (Sym(".")) {
      *schema = *name;
      if (!Name(name)) return false;
    }
    return true;
  }
  // Each occurrence gets the next position, so a statement that uses :a twice needs two values.
  // Placeholders lists repeated names in the same way.
  int NextBind() { return binds_++; }
  int BindCount() const { return binds_; }

  // expr := literal | :bind | USER | UPPER(expr) | LOWER(expr) | column | *
  std::unique_ptr<Expr> ParseExpr(OraError* err) {
    auto e = std::make_unique<Expr>();
    const Token& t = Peek();
    if (t.t == Tok::kNumber) {
      e->kind = Expr::kLit;
      Decimal d;
      // The result needs no check, because the tokenizer accepts just those number forms that
      // ParseDecimal can read.
      ParseDecimal(t.text, &d);
      e->lit = NumberValue(d);
      e->label = t.text;
      Next();
    } else if (t.t == Tok::kIdent && t.text == "NULL") {
      e->kind = Expr::kLit;
      e->label = "NULL";
      Next();
    } else if (t.t == Tok::kIdent && (t.text == "DATE" || t.text == "TIMESTAMP") &&
               Peek(1).t == Tok::kString) {
      // ANSI literals: DATE 'YYYY-MM-DD', TIMESTAMP 'YYYY-MM-DD HH24:MI:SS[.FF][ +HH:MM]'.
      bool date = t.text == "DATE";
      e->label = t.text + " '" + Peek(1).text + "'";
      DateTime dt;
      // ParseDateTime accepts a time of day as well, so a DATE literal is additionally held to the
      // ten characters of YYYY-MM-DD.
      if (!ParseDateTime(Peek(1).text, &dt) || (date && Peek(1).text.size() != 10)) {
        *err = Ora(1861, "literal does not match format string");
        return nullptr;
      }
      // The keyword decides the type: a TIMESTAMP literal without a fraction is still a timestamp,
      // and is then written with nine zeros after the point.
      dt.is_timestamp = !date;
      e->kind = Expr::kLit;
      e->lit = Value{Value::kDateTime, 0, FormatDateTime(dt)};
      Next();
      Next();
    } else if (t.t == Tok::kString) {
      e->kind = Expr::kLit;
      e->lit = Value::Text(t.text);
      e->label = "'" + t.text + "'";
      Next();
    } else if (t.t == Tok::kBind) {
      e->kind = Expr::kBind;
      e->bind = NextBind();
      e->label = ":" + t.text;
      Next();
    } else if (t.t == Tok::kSym && t.text == "*") {
      e->kind = Expr::kStar;
      Next();
    } else if (t.t == Tok::kIdent && (t.text == "UPPER" || t.text == "LOWER") &&
               Peek(1).t == Tok::kSym && Peek(1).text == "(") {
      e->kind = t.text == "UPPER" ? Expr::kUpper : Expr::kLower;
      std::string fn = t.text;
      Next();
      Next();
      // The argument is a full expression, so calls may be nested, as in UPPER(LOWER(name)).
      e->arg = ParseExpr(err);
      if (!e->arg) return nullptr;
      if (!Sym(")")) {
        *err = Ora(907, "missing right parenthesis");
        return nullptr;
      }
      e->label = fn + "(" + e->arg->label + ")";
    } else if (t.t == Tok::kIdent && t.text == "SYS_CONTEXT" && Peek(1).t == Tok::kSym &&
               Peek(1).text == "(") {
      // SYS_CONTEXT(namespace, parameter[, length])
      e->kind = Expr::kSysContext;
      Next();
      Next();
      e->arg = ParseExpr(err);
      if (!e->arg) return nullptr;
      if (!Sym(",")) {
        *err = Ora(909, "invalid number of arguments");
        return nullptr;
      }
      e->arg2 = ParseExpr(err);
      if (!e->arg2) return nullptr;
      // A length argument is parsed and then dropped; it does not shorten the result.
      if (Sym(",") && !ParseExpr(err)) return nullptr;
      if (!Sym(")")) {
        *err = Ora(907, "missing right parenthesis");
        return nullptr;
      }
      e->label = "SYS_CONTEXT(" + e->arg->label + "," + e->arg2->label + ")";
    } else if (t.t == Tok::kIdent && t.text == "USER") {
      e->kind = Expr::kUser;
      e->label = "USER";
      Next();
    } else if (t.t == Tok::kIdent || t.t == Tok::kQuoted) {
      // Reached after the keyword branches, so an unquoted USER or NULL is not a column, while the
      // same word in double quotes arrives here as one.
      e->kind = Expr::kCol;
      Name(&e->name);
      if (Sym(".")) {  // table.column: the qualifier is ignored
        if (!Name(&e->name)) {
          *err = Ora(904, "invalid identifier");
          return nullptr;
        }
      }
      e->label = e->name;
    } else {
      *err = Ora(936, "missing expression");
      return nullptr;
    }
    return e;
  }

  // WHERE cond [AND cond]...
  bool ParseWhere(std::vector<Cond>* conds, OraError* err) {
    // A statement without WHERE succeeds with no conditions, and Matches then lets every row
    // through.
    if (!Kw("WHERE")) return true;
    do {
      Cond c;
      c.left = ParseExpr(err);
      if (!c.left) return false;
      if (Kw("IS")) {
        // NOT is consumed here, so the NULL keyword is the next thing expected in both forms.
        c.op = Kw("NOT") ? Cond::kNotNull : Cond::kIsNull;
        if (!Kw("NULL")) {
          *err = Ora(908, "missing NULL keyword");
          return false;
        }
      } else {
        if (Sym("="))
          c.op = Cond::kEq;
        else if (Sym("<>"))
          c.op = Cond::kNe;
        else {
          *err = Ora(920, "invalid relational operator");
          return false;
        }
        c.right = ParseExpr(err);
        if (!c.right) return false;
      }
      // Conditions are joined by AND alone. After any other word the loop ends, and the handler
      // reports the leftover text as a statement not properly ended.
      conds->push_back(std::move(c));
    } while (Kw("AND"));
    return true;
  }

 private:
  std::vector<Token> t_;
  size_t p_ = 0;
  int binds_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Row sources and evaluation

struct Source {
  // Every row has one value per column, in the same order; Eval finds a column by its position and
  // uses that position in the row.
  std::vector<Column> columns;
  std::vector<std::vector<Value>> rows;
};

Value FromJson(const json& v) {
  // For view cells, which have no declared column type: numbers become integers with any fraction
  // cut off.
  if (v.is_number()) return Value::Int(JsonInt(v));
  if (v.is_string()) return Value::Text(v.get<std::string>());
  if (v.is_boolean()) return Value::Int(v.get<bool>() ? 1 : 0);
  return Value::Null();
}

json ToJson(const Value& v) {
  // CellValue is the way back. Large numbers and dates are both stored as strings, and the
  // declared type of the column is what tells them apart when the row is read again.
  if (v.kind == Value::kInt) return v.i;
  if (v.kind == Value::kText || v.kind == Value::kDecimal || v.kind == Value::kDateTime)
    return v.s;  // a number that is no 64-bit integer is kept exact, as text
  return nullptr;
}

// Everything an expression may refer to. In INSERT there is no row, so src and row are null and a
// column name ends in ORA-00904. Only Select sets doc; without it UserEnv answers null. The
// pointers are borrowed and must outlive the evaluation.
struct EvalCtx {
  const Session* session;
  const std::vector<std::optional<Value>>* binds;
  const Source* src;
  const std::vector<Value>* row;
  json* doc = nullptr;  // for SYS_CONTEXT
};

// SYS_CONTEXT('USERENV', parameter) for the parameters the stand-in knows.
bool UserEnv(const EvalCtx& c, const Value& ns, const Value& param, Value* out, OraError* err) {
  if (ns.kind != Value::kText || Upper(ns.s) != "USERENV" || !c.doc) {
    *out = Value::Null();  // an application context that is not set
    return true;
  }
  // A parameter that is not text becomes an empty name, matches none of the cases and ends in
  // ORA-02003.
  const std::string p = param.kind == Value::kText ? Upper(param.s) : "";
  if (p == "CON_NAME") {
    *out = Value::Text(ContainerName(*c.doc, c.session->con_id));
  } else if (p == "CON_ID") {
    *out = Value::Text(std::to_string(c.session->con_id));
  } else if (p == "DATABASE_ROLE") {
    *out = Value::Text(DatabaseRole(*c.doc));
  } else if (p == "SESSION_USER" || p == "CURRENT_USER") {
    *out = Value::Text(c.session->user);
  } else if (p == "CLIENT_IDENTIFIER") {
    *out = Value::Text(ClientIdentifier(*c.doc, *c.session));
  } else {
    *err = Ora(2003, "invalid USERENV parameter");
    return false;
  }
  return true;
}

bool Eval(const Expr& e, const EvalCtx& c, Value* out, OraError* err) {
  switch (e.kind) {
    case Expr::kLit:
      *out = e.lit;
      return true;
    case Expr::kUser:
      *out = Value::Text(c.session->user);
      return true;
    case Expr::kBind: {
      const auto& b = *c.binds;
      // An empty optional means that nothing was bound at this position. A bound NULL is a value
      // that is present, and it passes.
      if (e.bind >= static_cast<int>(b.size()) || !b[e.bind]) {
        *err = Ora(1008, "not all variables bound");
        return false;
      }
      *out = *b[e.bind];
      return true;
    }
    case Expr::kUpper:
    case Expr::kLower: {
      Value v;
      if (!Eval(*e.arg, c, &v, err)) return false;
      // Numbers and dates are turned into text before the case change, dates in their display form
      // and not in the stored one. Null passes through unchanged.
      if (v.kind == Value::kInt) v = Value::Text(std::to_string(v.i));
      if (v.kind == Value::kDecimal) v = Value::Text(v.s);
      if (v.kind == Value::kDateTime) v = Value::Text(DisplayDateTime(v.s));
      if (v.kind == Value::kText) v.s = e.kind == Expr::kUpper ? Upper(v.s) : Lower(v.s);
      *out = v;
      return true;
    }
    case Expr::kCol: {
      // Without a source the loop does not run, and any column name is reported as invalid.
      for (size_t i = 0; c.src && i < c.src->columns.size(); ++i) {
        if (c.src->columns[i].name == e.name) {
          *out = c.row ? (*c.row)[i] : Value::Null();
          return true;
        }
      }
      *err = Ora(904, "\"" + e.name + "\": invalid identifier");
      return false;
    }
    case Expr::kStar:
      *err = Ora(936, "missing expression");
      return false;
    case Expr::kSysContext: {
      Value ns, param;
      if (!Eval(*e.arg, c, &ns, err) || !Eval(*e.arg2, c, &param, err)) return false;
      return UserEnv(c, ns, param, out, err);
    }
  }
  return false;
}

// Compares with Oracle's implicit conversion of a text to a number. Null never matches.
bool Compare(const Value& a, const Value& b, bool* equal, OraError* err) {
  // False is returned for a null as well as for an error. The caller has to look at the error to
  // tell them apart, as Matches does.
  if (a.kind == Value::kNull || b.kind == Value::kNull) return false;
  // Two values of the same kind compare directly. Decimals take the numeric route below, together
  // with pairs of different kinds.
  if (a.kind == b.kind && a.kind != Value::kDecimal) {
    *equal = a.kind == Value::kInt ? a.i == b.i : a.s == b.s;
    return true;
  }
  if (a.kind == Value::kDateTime || b.kind == Value::kDateTime) {
    *err = Ora(932, "inconsistent datatypes: expected DATE got " +
                        std::string(a.Numeric() || b.Numeric() ? "NUMBER" : "CHAR"));
    return false;
  }
  // Numbers compare by value; a text compared with a number is converted to one.
  Decimal x, y;
  // Numeric equality is tested field by field, which works because ParseDecimal normalises: the
  // text '1.50' and the number 1.5 both become digits 15 with exponent -1.
  bool ok = true;
  for (auto [v, d] : {std::pair{&a, &x}, std::pair{&b, &y}}) {
    if (v->Numeric())
      *d = ToDecimal(*v);
    else
      ok = ok && ParseDecimal(v->s, d);
  }
  if (!ok) {
    *err = Ora(1722, "invalid number");
    return false;
  }
  *equal = x.negative == y.negative && x.digits == y.digits && x.exp == y.exp;
  return true;
}

// Whether the row passes every condition. Returns false with `*err` set on an error.
bool Matches(const std::vector<Cond>& conds, const EvalCtx& c, bool* pass, OraError* err) {
  *pass = true;
  for (const Cond& cond : conds) {
    Value l;
    if (!Eval(*cond.left, c, &l, err)) return false;
    if (cond.op == Cond::kIsNull || cond.op == Cond::kNotNull) {
      bool isnull = l.kind == Value::kNull;
      // The loop goes on after a failed condition. An error in a later one is therefore reported
      // even for a row that has already been ruled out.
      if (isnull != (cond.op == Cond::kIsNull)) *pass = false;
      continue;
    }
    Value r;
    if (!Eval(*cond.right, c, &r, err)) return false;
    bool eq = false;
    // A separate error object shows whether this one comparison failed, as opposed to having met a
    // null.
    OraError cerr;
    bool known = Compare(l, r, &eq, &cerr);
    if (cerr) {
      *err = cerr;
      return false;
    }
    // A comparison with null is unknown and fails for = and for <> alike.
    if (!known || eq != (cond.op == Cond::kEq)) *pass = false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Tables: the dictionary views and the tables created with CREATE TABLE

// ---------------------------------------------------------------------------------------------
// Sessions: instances, kills and lingering KILLED rows
//
// Every row has an instance ("inst_id", 1 when absent); a login lands on the instance named by
// the state key "instance". v$session shows the rows of the reader's own instance, gv$session
// every row with its INST_ID. A kill marks the row KILLED and stamps "killed_at_ms" (wall clock,
// shared by every process); the row then stays for "kill_linger_ms" (200 by default) or until
// the victim's next call has been told ORA-00028, whichever comes first. With "kill_linger_ms"
// 0 a row goes at once, unless it is "uninterruptible" (busy in a call that cannot be broken),
// which is only marked and stays while that call lasts. A row flagged "logoff_after_lookup"
// ends right after the first session-view query that returns it, as a session that logs off
// between a lookup and a kill.

std::int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int RowInstance(const json& row) {
  std::int64_t inst = JsonInt(row.value("inst_id", json()), 1);
  // Values outside 1 to 65535 count as instance 1, the same range that ALTER SYSTEM KILL SESSION
  // accepts after the @ sign.
  return inst >= 1 && inst <= 0xffff ? static_cast<int>(inst) : 1;
}

bool RowKilled(const json& row) { return row.value("status", json()) == "KILLED"; }

bool RowIs(const json& row, std::int64_t sid, std::int64_t serial) {
  return row.is_object() && JsonInt(row.value("sid", json())) == sid &&
         JsonInt(row.value("serial", json())) == serial;
}

std::int64_t KillLingerMs(const json& doc) {
  // A negative setting counts as 0, which removes killed rows at once.
  return std::max<std::int64_t>(0, JsonInt(doc.value("kill_linger_ms", json()), 200));
}

// Whether the row's session is busy in a call that cannot be interrupted: "uninterruptible",
// until "uninterruptible_until_ms" (wall clock) when that is given.
bool RowBusy(const json& row, std::int64_t now) {
  if (!row.is_object() || row.value("uninterruptible", json()) != json(true)) return false;
  const json& until = row.value("uninterruptible_until_ms", json());
  // Without a numeric end time the row stays busy for as long as its flag is set.
  return !until.is_number() || JsonInt(until) > now;
}

// Whether the row's session has a transaction open: a table it holds locked, or the test's
// "in_transaction" flag.
bool RowInTransaction(const json& doc, const json& row) {
  if (row.value("in_transaction", json()) == json(true)) return true;
  const json& tables = doc.value("tables", json());
  if (!tables.is_object()) return false;
  for (const auto& [name, t] : tables.items()) {
    // LockTable writes "locked_by" straight into the shared document, and Commit and Rollback
    // remove it. A lock that names this row therefore shows an open transaction, even one that
    // belongs to another process.
    const json& lb = t.is_object() ? t.value("locked_by", json()) : json();
    if (lb.is_object() &&
        RowIs(row, JsonInt(lb.value("sid", json())), JsonInt(lb.value("serial", json()))))
      return true;
  }
  return false;
}

// The instance new connections land on.
int LoginInstance(const json& doc) {
  std::int64_t inst = JsonInt(doc.value("instance", json()), 1);
  return inst >= 1 && inst <= 0xffff ? static_cast<int>(inst) : 1;
}

// A free sid on `inst`: sids are numbered per instance, as on a cluster.
int FreeSid(const json& doc, int inst) {
  std::set<std::int64_t> used;
  // KILLED rows still occupy their sid until they are removed. Rows of other instances do not
  // count, so two instances may both have a sid 1.
  for (const json& r : doc["sessions"])
    if (r.is_object() && RowInstance(r) == inst) used.insert(JsonInt(r.value("sid", json())));
  // Takes the lowest gap: with 1, 2 and 4 in use the result is 3.
  int sid = 1;
  while (used.count(sid)) ++sid;
  return sid;
}

// Drops KILLED rows whose linger time has passed and that are no longer busy, and marks KILLED
// the rows waiting to be disconnected whose transaction has ended. Returns true when any row
// changed.
bool ExpireKilledSessions(json& doc) {
  json& rows = doc["sessions"];
  if (!rows.is_array()) return false;
  const std::int64_t now = WallClockMs(), linger = KillLingerMs(doc);
  bool changed = false;
  // Marking comes before the removal pass. With a linger time of 0, a row whose transaction has
  // just ended is marked and, unless it is busy, removed within the same call.
  for (json& r : rows) {
    if (!r.is_object() || r.value("disconnect_after_transaction", json()) != json(true) ||
        RowInTransaction(doc, r))
      continue;
    r.erase("disconnect_after_transaction");
    r["status"] = "KILLED";
    r["killed_at_ms"] = now;
    changed = true;
  }
  for (auto it = rows.begin(); it != rows.end();) {
    // A KILLED row without a time stamp counts as killed at time 0, so its linger time has long
    // passed. A busy row stays whatever its age.
    if (it->is_object() && RowKilled(*it) && !RowBusy(*it, now) &&
        JsonInt(it->value("killed_at_ms", json()), 0) + linger <= now) {
      // erase returns the next element, so the iterator is advanced only in the other branch.
      it = rows.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  return changed;
}

// v$session (the reader's instance) or gv$session (all, with INST_ID first). `ids` receives the
// sid and serial# of each row, in row order.
Source SessionView(json& doc, const Session& reader, bool global,
                   std::vector<std::pair<std::int64_t, std::int64_t>>* ids) {
  Source src;
  // Added first so that the heading lines up with the instance value, which is pushed first into
  // each row below.
  if (global) src.columns.push_back({"INST_ID", true, 22});
  for (const Column& col : std::initializer_list<Column>{{"SID", true, 22},
                                                         {"SERIAL#", true, 22},
                                                         {"USERNAME", false, 128},
                                                         {"STATUS", false, 8},
                                                         {"CON_ID", true, 22},
                                                         {"CLIENT_IDENTIFIER", false, 64}})
    src.columns.push_back(col);
  const std::int64_t now = WallClockMs();
  for (const json& r : doc["sessions"]) {
    if (!r.is_object()) continue;
    if (!global && RowInstance(r) != reader.inst_id) continue;
    if (!RowVisible(doc, reader, r)) continue;  // the reader's containers only
    std::vector<Value> row;
    if (global) row.push_back(Value::Int(RowInstance(r)));
    row.push_back(Value::Int(JsonInt(r.value("sid", json()))));
    row.push_back(Value::Int(JsonInt(r.value("serial", json()))));
    row.push_back(FromJson(r.value("username", json())));
    // The reader's own session is active because it is running this very query. KILLED takes
    // precedence over both other states in the line below.
    const bool active = RowIs(r, reader.sid, reader.serial) || RowBusy(r, now) ||
                        r.value("active", json()) == json(true);
    row.push_back(Value::Text(RowKilled(r) ? "KILLED" : active ? "ACTIVE" : "INACTIVE"));
    row.push_back(Value::Int(RowContainer(doc, r)));
    row.push_back(FromJson(r.value("client_identifier", json())));
    src.rows.push_back(std::move(row));
    // Grows in step with src.rows: entry i names the session shown in row i. A new filter must
    // therefore skip the row before either list has been extended.
    ids->emplace_back(JsonInt(r.value("sid", json())), JsonInt(r.value("serial", json())));
  }
  return src;
}

// Ends the "logoff_after_lookup" sessions among those a session-view query just returned.
void LogOffAfterLookup(json& doc, const std::vector<std::pair<std::int64_t, std::int64_t>>& seen) {
  json& rows = doc["sessions"];
  for (auto it = rows.begin(); it != rows.end();) {
    // The pairs come from the rows that passed the WHERE clause, so a session that was merely
    // scanned stays logged in.
    bool hit = it->is_object() && it->value("logoff_after_lookup", false) &&
               std::any_of(seen.begin(), seen.end(),
                           [&](const auto& id) { return RowIs(*it, id.first, id.second); });
    it = hit ? rows.erase(it) : std::next(it);
  }
}

// ALTER SYSTEM KILL SESSION 'sid,serial#[,@inst]': without an instance only the killer's own
// instance is searched.
OraError KillSession(json& doc, const Session& killer, std::int64_t sid, std::int64_t serial,
                     std::optional<int> inst) {
  const int target = inst.value_or(killer.inst_id);
  // The instance is part of the comparison, since another instance may have a session with the
  // same numbers.
  if (sid == killer.sid && serial == killer.serial && target == killer.inst_id)
    return Ora(27, "cannot kill current session");
  json& rows = doc["sessions"];
  for (auto it = rows.begin(); it != rows.end(); ++it) {
    if (!RowIs(*it, sid, serial) || RowInstance(*it) != target) continue;
    if (!RowVisible(doc, killer, *it)) continue;  // a PDB reaches its own sessions only
    // A second kill is refused without touching the time stamp, so it does not prolong the row's
    // linger time.
    if (RowKilled(*it)) return Ora(31, "session marked for kill");
    const bool busy = RowBusy(*it, WallClockMs());
    // Without linger time the row goes straight away, and the victim's next look-up finds no row.
    // A busy session cannot go yet and takes the marking path below instead.
    if (!busy && KillLingerMs(doc) == 0) {
      rows.erase(it);
      return {};
    }
    (*it)["status"] = "KILLED";
    (*it)["killed_at_ms"] = WallClockMs();
    // The row has been marked although an error is returned: ORA-00031 tells the killer that the
    // session will end when its current call does.
    if (busy) return Ora(31, "session marked for kill");
    return {};
  }
  // A session in a container the killer may not see ends here as well, with the same answer as one
  // that does not exist.
  return Ora(30, "User session ID does not exist.");
}

// ALTER SYSTEM DISCONNECT SESSION 'sid,serial#' on the killer's instance: IMMEDIATE ends the
// session's process at once (its row goes, whatever its state); POST_TRANSACTION waits for an
// open transaction to end; otherwise it is a kill.
OraError DisconnectSession(json& doc, const Session& killer, std::int64_t sid, std::int64_t serial,
                           bool post_transaction, bool immediate) {
  // No instance is compared here, because the statement cannot name one and the search below
  // covers the killer's own instance alone.
  if (sid == killer.sid && serial == killer.serial) return Ora(27, "cannot kill current session");
  json& rows = doc["sessions"];
  for (auto it = rows.begin(); it != rows.end(); ++it) {
    if (!RowIs(*it, sid, serial) || RowInstance(*it) != killer.inst_id) continue;
    if (!RowVisible(doc, killer, *it)) continue;  // a PDB reaches its own sessions only
    // The row is merely flagged. ExpireKilledSessions marks it KILLED in a later call, once the
    // transaction has ended. With no transaction open, the statement goes on as if
    // POST_TRANSACTION had not been written.
    if (post_transaction && !RowKilled(*it) && RowInTransaction(doc, *it)) {
      (*it)["disconnect_after_transaction"] = true;
      return {};
    }
    // Removes the row even when it is busy or already KILLED, which a plain kill would refuse or
    // postpone.
    if (immediate) {
      rows.erase(it);
      return {};
    }
    return KillSession(doc, killer, sid, serial, std::nullopt);
  }
  return Ora(30, "User session ID does not exist.");
}

Source UsersView(json& doc, const Session& reader, bool dba) {
  Source src;
  src.columns = {{"USERNAME", false, 128}};
  if (dba) src.columns.push_back({"ACCOUNT_STATUS", false, 32});
  // Taken as a copy, because update() below would otherwise write the PDB's users into the root's
  // map. Where a name exists in both, the PDB's entry replaces the common one.
  json all = doc["users"];  // the common users (all of a non-CDB), then a PDB's own
  if (IsCdb(doc) && reader.con_id > kRootConId) all.update(UsersOf(doc, reader.con_id));
  for (auto& [name, u] : all.items()) {
    std::vector<Value> row = {Value::Text(name)};
    if (dba) {
      std::string st = "OPEN";
      if (u.is_object() && u.value("locked", false)) st = "LOCKED";
      // Needs the lock state from the line above, because the two flags combine into a single
      // text.
      if (u.is_object() && u.value("password_expired", false))
        st = st == "OPEN" ? "EXPIRED" : "EXPIRED & LOCKED";
      row.push_back(Value::Text(st));
    }
    src.rows.push_back(std::move(row));
  }
  return src;
}

json* FindTable(json& doc, const std::string& name) {
  if (!doc.contains("tables") || !doc["tables"].is_object()) return nullptr;
  // Tables are found by their bare name, whoever owns them, so a name can exist once in the whole
  // document. The returned pointer holds until the "tables" object is changed.
  auto it = doc["tables"].find(name);
  if (it == doc["tables"].end() || !it->is_object()) return nullptr;
  return &*it;
}

bool MayUseTable(json& doc, const Session& s, const json& table, const char* any_priv) {
  // The owner needs no privilege. Callers answer a refusal with ORA-00942, the same as for a table
  // that does not exist.
  return table.value("owner", std::string()) == s.user || Has(doc, s, any_priv);
}

Source TableSource(const json& table, const json& rows) {
  Source src;
  for (const json& c : table["columns"]) src.columns.push_back(TableColumn(c));
  // The rows come in separately from the table, so a caller can pass the transaction's own copy,
  // or an empty array when it needs the columns alone. A stored row that is too short is filled up
  // with nulls.
  for (const json& r : rows) {
    std::vector<Value> row;
    for (size_t i = 0; i < src.columns.size(); ++i)
      row.push_back(r.is_array() && i < r.size() ? CellValue(src.columns[i], r[i]) : Value::Null());
    src.rows.push_back(std::move(row));
  }
  return src;
}

const json& VisibleRows(const json& table, const Transaction& txn, const std::string& name) {
  // A transaction that has touched the table reads its own copy, with its uncommitted changes.
  // Every other session reads the rows of the last commit.
  auto it = txn.tables.find(name);
  return it != txn.tables.end() ? it->second : table["rows"];
}

// Takes the table's row lock for the session's transaction (Oracle would wait; the stand-in
// refuses at once, as with NOWAIT).
OraError LockTable(json& doc, const Session& s, json& table, Transaction& txn,
                   const std::string& name) {
  if (txn.read_only)
    return Ora(1456,
               "may not perform insert/delete/update operation inside a READ ONLY transaction");
  if (table.contains("locked_by") && table["locked_by"].is_object()) {
    // Just sid and serial are filled in, which is all that SessionAlive looks at.
    Session holder;
    holder.sid = static_cast<int>(JsonInt(table["locked_by"].value("sid", json())));
    holder.serial = static_cast<int>(JsonInt(table["locked_by"].value("serial", json())));
    bool mine = holder.sid == s.sid && holder.serial == s.serial;
    // A lock left behind by a session that is gone or KILLED does not block; it is taken over by
    // the line below.
    if (!mine && SessionAlive(doc, holder))
      return Ora(54, "resource busy and acquire with NOWAIT specified or timeout expired");
  }
  table["locked_by"] = {{"sid", s.sid}, {"serial", s.serial}};
  // The copy is made on the first lock only. Copying again at the next statement would throw away
  // the changes the transaction has already made to this table.
  if (!txn.tables.count(name)) txn.tables[name] = table["rows"];
  txn.started = true;
  return {};
}

// ---------------------------------------------------------------------------------------------
// The password verify function ("password_verify") and the identifier limit ("long_identifiers")

// The verify function's rules when the state sets one (an object), else null.
const json* VerifyFunction(const json& doc) {
  // Hands back a pointer into the document, valid while "password_verify" is not changed.
  auto it = doc.find("password_verify");
  return it != doc.end() && it->is_object() ? &*it : nullptr;
}

// ORA-28003 when a verify function is set and `pw` fails it: too short, or fewer upper-case
// letters, lower-case letters, digits or special characters (every other byte) than it asks for.
OraError VerifyPassword(const json& doc, const std::string& pw) {
  const json* f = VerifyFunction(doc);
  if (!f) return {};
  std::int64_t upper = 0, lower = 0, digits = 0, special = 0;
  for (char ch : pw) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 'A' && c <= 'Z') {
      ++upper;
    } else if (c >= 'a' && c <= 'z') {
      ++lower;
    } else if (c >= '0' && c <= '9') {
      ++digits;
    } else {
      ++special;
    }
  }
  // The first rule that fails names itself in the verify function's own error, which Oracle
  // stacks under ORA-28003; "function_errors" false plays a function that returns FALSE
  // instead of raising one, which leaves ORA-28003 alone.
  const struct {
    // Each rule pairs a key of the verify settings with what the password has, plus the code and
    // text of the error it raises. Except for the length rule, the texts are format strings with
    // one %d.
    const char* key;
    std::int64_t have;
    int code;
    const char* what;
  } rules[] = {
      {"min_length", static_cast<std::int64_t>(pw.size()), 20001, "Password length less than "},
      {"min_upper", upper, 20002, "Password must contain at least %d uppercase character(s)"},
      {"min_lower", lower, 20003, "Password must contain at least %d lowercase character(s)"},
      {"min_digits", digits, 20004, "Password must contain at least %d digit(s)"},
      {"min_special", special, 20005, "Password must contain at least %d special character(s)"},
  };
  const bool stacked = f->value("function_errors", json()) != json(false);
  for (const auto& r : rules) {
    // A rule that the state does not mention asks for 0, and every count meets that.
    const std::int64_t need = JsonInt(f->value(r.key, json()), 0);
    if (r.have >= need) continue;
    if (!stacked) return Ora(28003, "password verification for the specified password failed");
    char line[128];
    // The length text ends in its number, so it is appended. The other texts contain the place for
    // theirs and are formatted on their own first.
    if (r.code == 20001)
      std::snprintf(line, sizeof line, "ORA-%05d: %s%lld", r.code, r.what,
                    static_cast<long long>(need));
    else {
      char what[96];
      std::snprintf(what, sizeof what, r.what, static_cast<int>(need));
      std::snprintf(line, sizeof line, "ORA-%05d: %s", r.code, what);
    }
    return Ora(28003,
               std::string("password verification for the specified password failed\n") + line);
  }
  return {};
}

// A session changing its own password without ALTER USER must name the current one with
// REPLACE while a verify function is set (ORA-28221), and a REPLACE it gives must match
// (ORA-28008). Holders of ALTER USER (and privileged sessions) need neither.
OraError CheckOwnPasswordChange(json& doc, const Session& s, const json& user, bool self,
                                bool replace, const std::string& old) {
  // For another user's password there is nothing to check here, because AlterUser has already
  // asked for ALTER USER before it calls this.
  if (!self || Has(doc, s, "ALTER USER")) return {};
  if (!replace) {
    if (VerifyFunction(doc)) return Ora(28221, "REPLACE not specified");
    return {};
  }
  const json& stored = user.value("password", json());
  // A stored password that is not text can be matched by no REPLACE value, so the change is
  // refused.
  if (!stored.is_string() || stored.get<std::string>() != old)
    return Ora(28008, "invalid old password");
  return {};
}

// The profile's reuse limits ("password_reuse": {"time_days", "max"}); a limit that is absent,
// null or "UNLIMITED" is unlimited. Numbers below 0 count as 0.
struct ReuseLimits {
  std::optional<double> days;
  std::optional<std::int64_t> max;
  bool Any() const { return days || max; }
};

ReuseLimits ReuseOf(const json& doc) {
  ReuseLimits l;
  auto it = doc.find("password_reuse");
  if (it == doc.end() || !it->is_object()) return l;
  if (const json& d = it->value("time_days", json()); d.is_number())
    l.days = std::max(0.0, d.get<double>());
  if (const json& m = it->value("max", json()); m.is_number())
    l.max = std::max<std::int64_t>(0, JsonInt(m, 0));
  return l;
}

// ORA-28007 when `pw` was a password of `user`, its current one or one of its
// "password_history" (oldest first: {"password", "replaced_at_ms"}), and the limits keep it
// from coming back: one limit set and the other unlimited, never; both set, once REUSE_TIME has
// passed since it was replaced and REUSE_MAX changes have been made since.
OraError CheckReuse(const json& doc, const json& user, const std::string& pw, std::int64_t now_ms) {
  const ReuseLimits l = ReuseOf(doc);
  if (!l.Any()) return {};
  // How many changes and how many days ago `pw` was set aside; the current password has not
  // been yet: no change made since, no time passed.
  std::optional<std::pair<std::int64_t, double>> since;
  const json& current = user.value("password", json());
  const json& history = user.value("password_history", json::array());
  if (current.is_string() && current.get<std::string>() == pw) {
    // With no change and no time since, the current password is let through only when both limits
    // are set to 0.
    since = {0, 0.0};
  } else if (history.is_array()) {
    // Searches from the newest entry back, so for a password that was used several times the
    // latest use counts.
    for (size_t i = history.size(); i-- > 0 && !since;) {
      const json& h = history[i];
      if (!h.is_object() || h.value("password", json()) != json(pw)) continue;
      // An entry without a time stamp counts as replaced just now, which gives 0 days.
      const std::int64_t replaced = JsonInt(h.value("replaced_at_ms", json()), now_ms);
      // The difference includes the change that set the password aside: with three entries and a
      // match at index 1, 3 - 1 = 2 changes have been made. Milliseconds are divided by
      // 86,400,000, the length of a day.
      since = {static_cast<std::int64_t>(history.size() - i),
               static_cast<double>(now_ms - replaced) / 86'400'000.0};
    }
  }
  if (!since) return {};  // never used
  if (l.days && l.max && since->first >= *l.max && since->second >= *l.days) return {};
  return Ora(28007, "the password cannot be reused");
}

// Records the password that `user` sets aside in its history while a reuse limit is set.
void RecordPasswordChange(const json& doc, json& user, std::int64_t now_ms) {
  if (!ReuseOf(doc).Any()) return;
  json& history = user["password_history"];
  if (!history.is_array()) history = json::array();
  // Saves the password that is still stored in the entry, so this must run before the caller
  // writes the new one.
  history.push_back({{"password", user.value("password", json())}, {"replaced_at_ms", now_ms}});
}

// ORA-00972 for a name longer than 30 bytes, or 128 with "long_identifiers" true. Passwords
// (after IDENTIFIED BY and REPLACE) are not names: theirs is the release's limit.
OraError CheckIdentifierLengths(const json& doc, const std::vector<Token>& toks) {
  const json& longer = doc.value("long_identifiers", json());
  const size_t limit = longer.is_boolean() && longer.get<bool>() ? 128 : 30;
  auto keyword = [&](size_t i, const char* kw) {
    return toks[i].t == Tok::kIdent && toks[i].text == kw;
  };
  for (size_t i = 0; i < toks.size(); ++i) {
    const Token& t = toks[i];
    const size_t bytes = t.t == Tok::kIdent    ? t.raw.size()
                         : t.t == Tok::kQuoted ? t.text.size()
                                               : 0;
    // Looks back at the one or two tokens before the current one. The tests on i come first and
    // keep the index from running below zero.
    const bool password = (i >= 2 && keyword(i - 1, "BY") && keyword(i - 2, "IDENTIFIED")) ||
                          (i >= 1 && keyword(i - 1, "REPLACE"));
    if (bytes > (password ? PasswordLimit(doc) : limit)) return Ora(972, "identifier is too long");
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Statement shapes

struct Ctx {
  // Bundles references for one statement, so it must not outlive the call that builds it. Handlers
  // fill res with columns, rows and counts, but return their error; ExecuteInner puts it into the
  // result.
  json& doc;
  const Session& s;
  Transaction& txn;
  const std::vector<std::optional<Value>>& binds;
  bool describe_only;
  Result& res;
};

// Password after IDENTIFIED BY: quoted or not, its case is kept.
bool ParsePassword(Parser& p, std::string* pw) {
  const Token& t = p.Peek();
  if (t.t == Tok::kQuoted) {
    *pw = t.text;
  } else if (t.t == Tok::kIdent) {
    *pw = t.raw;
  } else {
    return false;
  }
  p.Next();
  return true;
}

// CONTAINER = ALL | CURRENT
bool ParseContainerClause(Parser& p, ContainerClause* out) {
  if (!p.Kw("CONTAINER") || !p.Sym("=")) return false;
  if (p.Kw("ALL")) {
    *out = ContainerClause::kAll;
  } else if (p.Kw("CURRENT")) {
    *out = ContainerClause::kCurrent;
  } else {
    return false;
  }
  return true;
}

// Options after the password of CREATE/ALTER USER: the ones that matter are kept, the storage
// options are accepted and ignored.
bool ParseUserOptions(Parser& p, bool* lock, bool* unlock, bool* expire,
                      ContainerClause* container) {
  // Options may come in any order. The flags are only switched on here, never cleared, so the
  // caller has to pass them in as false.
  while (!p.AtEnd()) {
    // Peeks without consuming, because ParseContainerClause expects to read the word CONTAINER
    // itself.
    if (p.IsKw("CONTAINER")) {
      if (!ParseContainerClause(p, container)) return false;
    } else if (p.Kw("ACCOUNT")) {
      if (p.Kw("LOCK"))
        *lock = true;
      else if (p.Kw("UNLOCK"))
        *unlock = true;
      else
        return false;
    } else if (p.Kw("PASSWORD")) {
      if (!p.Kw("EXPIRE")) return false;
      *expire = true;
    } else if (p.Kw("DEFAULT") || p.Kw("TEMPORARY")) {
      std::string ts;
      if (!p.Kw("TABLESPACE") || !p.Name(&ts)) return false;
    } else if (p.Kw("QUOTA")) {
      if (!p.Kw("UNLIMITED")) {
        if (p.Peek().t != Tok::kNumber) return false;
        p.Next();
        if (p.Peek().t == Tok::kIdent && !p.IsKw("ON")) p.Next();  // K, M, G
      }
      std::string ts;
      if (!p.Kw("ON") || !p.Name(&ts)) return false;
    } else if (p.Kw("PROFILE")) {
      std::string prof;
      if (!p.Name(&prof)) return false;
    } else {
      return false;
    }
  }
  return true;
}

OraError CreateUser(Ctx& c, Parser& p) {
  std::string name, pw;
  if (!p.UserName(&name)) return ErrNoUserName();
  if (!p.Kw("IDENTIFIED")) return ErrMissingOption();
  if (!p.Kw("BY")) return ErrMissingOption();
  if (!ParsePassword(p, &pw)) return ErrBadPassword();
  bool lock = false, unlock = false, expire = false;
  ContainerClause container = ContainerClause::kNone;
  if (!ParseUserOptions(p, &lock, &unlock, &expire, &container)) return ErrMissingOption();
  // The syntax is settled before the privilege, so a malformed statement gets its syntax error
  // even from a user who may not create anyone.
  if (!Has(c.doc, c.s, "CREATE USER")) return ErrPrivileges();
  if (OraError e = CheckCreateName(c.doc, c.s, name, container)) return e;
  // Users and roles share one set of names, so either kind blocks the new one.
  if (FindUser(c.doc, c.s, name) || IsRole(c.doc, c.s, name))
    return Quoted(1920, "user name ", name, " conflicts with another user or role name");
  if (OraError e = VerifyPassword(c.doc, pw)) return e;
  // The account starts with no privileges of its own; Login refuses it until a grant has given it
  // CREATE SESSION.
  json u = {{"password", pw}, {"privileges", json::array()}};
  // The flags are stored only when set. Readers treat a missing key as false, and AlterUser
  // removes a key to clear it.
  if (lock) u["locked"] = true;
  if (expire) u["password_expired"] = true;
  UsersOf(c.doc, c.s.con_id)[name] = u;
  return {};
}

// ALTER USER u SET CONTAINER_DATA = ALL | DEFAULT | (c[, ...]) CONTAINER = CURRENT
OraError AlterContainerData(Ctx& c, Parser& p, const std::string& user) {
  ContainerDataChange change;
  change.user = user;
  // Accepts SET alone, so the ADD and REMOVE forms that AlterUser sends here end in ORA-00922.
  if (!p.Kw("SET") || !p.Kw("CONTAINER_DATA") || !p.Sym("=")) return ErrMissingOption();
  if (p.Kw("ALL")) {
    change.all = true;
  } else if (p.Kw("DEFAULT")) {
    change.reset = true;
  } else if (p.Sym("(")) {
    do {
      std::string name;
      // Only the form of the names is checked while parsing; SetContainerData finds out whether
      // the containers exist.
      if (!p.Name(&name)) return Ora(65015, "missing or invalid container name");
      change.containers.push_back(name);
    } while (p.Sym(","));
    if (!p.Sym(")")) return Ora(907, "missing right parenthesis");
  } else {
    return ErrMissingOption();
  }
  ContainerClause container = ContainerClause::kNone;
  if (p.IsKw("CONTAINER") && !ParseContainerClause(p, &container)) return ErrMissingOption();
  if (!p.AtEnd()) return ErrMissingOption();  // FOR object: not modelled
  if (!Has(c.doc, c.s, "ALTER USER")) return ErrPrivileges();
  return SetContainerData(c.doc, c.s, change);
}

OraError AlterUser(Ctx& c, Parser& p) {
  std::string name, pw;
  if (!p.UserName(&name)) return ErrNoUserName();
  if (p.IsKw("SET") || p.IsKw("ADD") || p.IsKw("REMOVE")) return AlterContainerData(c, p, name);
  bool set_pw = false, replace = false;
  std::string old;
  if (p.Kw("IDENTIFIED")) {
    if (!p.Kw("BY")) return ErrMissingOption();
    if (!ParsePassword(p, &pw)) return ErrBadPassword();
    set_pw = true;
    if (p.Kw("REPLACE")) {
      if (!ParsePassword(p, &old)) return ErrBadPassword();
      replace = true;
    }
  }
  bool lock = false, unlock = false, expire = false;
  ContainerClause container = ContainerClause::kNone;
  if (!ParseUserOptions(p, &lock, &unlock, &expire, &container)) return ErrMissingOption();
  // A statement that would change nothing is refused. A tablespace, quota, profile or CONTAINER
  // clause alone does not count as a change.
  if (!set_pw && !lock && !unlock && !expire) return ErrMissingOption();
  if (OraError e = CheckClause(c.doc, c.s, container)) return e;
  bool self = name == c.s.user;
  // Changing one's own password needs no privilege; anything else needs ALTER USER.
  if (!(self && set_pw && !lock && !unlock && !expire) && !Has(c.doc, c.s, "ALTER USER"))
    return ErrPrivileges();
  // The look-up follows the privilege check, so a session without ALTER USER gets ORA-01031
  // whether or not the other user exists.
  json* u = FindUser(c.doc, c.s, name);
  if (!u) return ErrNoUser(name);
  // A common user's password is one for every container: it changes in the root only.
  if (set_pw && c.s.con_id > kRootConId && CommonUser(c.doc, c.s.con_id, name))
    return Ora(65066, "The specified changes must apply to all containers");
  if (set_pw) {
    // All three checks come before the first write. A refused password therefore leaves the
    // account and its history as they were.
    if (OraError e = CheckOwnPasswordChange(c.doc, c.s, *u, self, replace, old)) return e;
    if (OraError e = VerifyPassword(c.doc, pw)) return e;
    // One reading of the clock serves both the reuse check and the history entry, so the two
    // agree.
    const std::int64_t now = WallClockMs();
    if (OraError e = CheckReuse(c.doc, *u, pw, now)) return e;
    RecordPasswordChange(c.doc, *u, now);
    (*u)["password"] = pw;
    // Cleared before the expire option is applied below, so IDENTIFIED BY combined with PASSWORD
    // EXPIRE leaves the new password expired.
    u->erase("password_expired");
  }
  if (lock) (*u)["locked"] = true;
  // Applied after the lock, so UNLOCK wins if a statement gives both.
  if (unlock) u->erase("locked");
  if (expire) (*u)["password_expired"] = true;
  return {};
}

// A user that owns objects (here: tables) is dropped only with CASCADE, which drops them too.
OraError DropOwnedTables(json& doc, const std::string& user, bool cascade) {
  if (!doc.contains("tables") || !doc["tables"].is_object()) return {};
  json& tables = doc["tables"];
  // The names are collected first and erased afterwards, since erasing from an object while
  // looping over it would invalidate the iterator.
  std::vector<std::string> owned;
  for (auto& [tname, t] : tables.items())
    if (t.is_object() && t.value("owner", std::string()) == user) owned.push_back(tname);
  if (owned.empty()) return {};
  if (!cascade) return Quoted(1922, "CASCADE must be specified to drop ", user, "");
  for (const std::string& tname : owned) tables.erase(tname);
  return {};
}

OraError DropUser(Ctx& c, Parser& p) {
  std::string name;
  if (!p.UserName(&name)) return ErrNoUserName();
  const bool cascade = p.Kw("CASCADE");
  if (!p.AtEnd()) return ErrNotEnded();
  if (!Has(c.doc, c.s, "DROP USER")) return ErrPrivileges();
  if (!FindUser(c.doc, c.s, name)) return ErrNoUser(name);
  // Decided before anything is dropped, and used twice: to refuse the statement inside a PDB and
  // to pick the map that holds the user.
  const bool common = CommonUser(c.doc, c.s.con_id, name);
  if (common && c.s.con_id > kRootConId) return Ora(65050, "Common DDLs only allowed in CDB$ROOT");
  // Every session row counts, KILLED ones too, until it is gone.
  if (UserConnected(c.doc, name))
    return Ora(1940, "cannot drop a user that is currently connected");
  // Comes after all checks on the user, so tables disappear only when the user is certain to go as
  // well.
  if (OraError e = DropOwnedTables(c.doc, name, cascade)) return e;
  // In a non-CDB common is false and the session's container is 0, for which UsersOf returns the
  // top-level map.
  UsersOf(c.doc, common ? kRootConId : c.s.con_id).erase(name);
  return {};
}

// GRANT a, b TO x, y [WITH ADMIN OPTION] / REVOKE a, b FROM x, y, and the same with
// ON [schema.]object for object privileges (see privileges.cc).
OraError GrantRevoke(Ctx& c, Parser& p, bool grant) {
  const char* to = grant ? "TO" : "FROM";
  GrantStatement g;
  g.grant = grant;
  bool quoted = false;
  // One round per item between commas. The words of an item are joined with single spaces, so
  // CREATE SESSION, CONNECT gives the two items "CREATE SESSION" and "CONNECT".
  for (;;) {
    std::string words;
    while (p.Peek().t == Tok::kIdent || p.Peek().t == Tok::kQuoted) {
      // The words that end the list are tested on unquoted identifiers, so a quoted "TO" would
      // still be taken as part of a name.
      if (p.IsKw(to) || p.IsKw("ON")) break;
      if (p.Peek().t == Tok::kQuoted) quoted = true;
      words += (words.empty() ? "" : " ") + p.Next().text;
    }
    if (words.empty()) return Ora(990, "missing or invalid privilege");
    g.what.push_back(words);
    if (!p.Sym(",")) break;
  }
  // With an object the listed privileges are not checked here but passed on to ApplyGrant as they
  // are. Without one each item must be a known role or system privilege.
  if (p.Kw("ON")) {
    std::string name, schema;
    if (!p.QualifiedName(&name, &schema)) return Ora(903, "invalid table name");
    g.object = schema.empty() ? name : schema + "." + name;
  } else {
    for (const std::string& w : g.what) {
      if (!quoted && (IsRole(c.doc, c.s, w) || SystemPrivileges().count(w))) continue;
      // The number of words picks the error: an unknown single word is taken for a missing role
      // (ORA-01919), several words for a misspelt privilege (ORA-00990).
      if (w.find(' ') == std::string::npos) return Quoted(1919, "role ", w, " does not exist");
      return Ora(990, "missing or invalid privilege");
    }
  }
  if (!p.Kw(to)) return ErrMissingOption();
  do {
    std::string u;
    if (!p.Name(&u)) return Ora(987, "missing or invalid username(s)");
    g.grantees.push_back(u);
  } while (p.Sym(","));
  if (grant && p.Kw("WITH")) {
    if (!p.Kw("ADMIN") || !p.Kw("OPTION")) return ErrMissingOption();
    g.admin_option = true;
  }
  if (p.IsKw("CONTAINER") && !ParseContainerClause(p, &g.container)) return ErrMissingOption();
  if (!p.AtEnd()) return ErrNotEnded();
  return ApplyGrant(c.doc, c.s, g);
}

// ALTER SYSTEM KILL SESSION 'sid,serial#[,@inst]' [IMMEDIATE | FORCE | NOREPLAY]
// ALTER SYSTEM DISCONNECT SESSION 'sid,serial#' [POST_TRANSACTION] [IMMEDIATE]
OraError AlterSystem(Ctx& c, Parser& p) {
  const bool disconnect = p.Kw("DISCONNECT");
  if ((!disconnect && !p.Kw("KILL")) || !p.Kw("SESSION")) return ErrMissingOption();
  if (p.Peek().t != Tok::kString) return Ora(26, "missing or invalid session ID");
  std::string id = p.Next().text;
  bool post_transaction = false, immediate = false;
  // Takes the options in any order and number, and stops at the first word that does not fit the
  // statement.
  for (;;) {
    if (disconnect && p.Kw("POST_TRANSACTION")) {
      post_transaction = true;
    } else if (p.Kw("IMMEDIATE")) {
      immediate = true;
    } else if (disconnect || !(p.Kw("FORCE") || p.Kw("NOREPLAY"))) {
      break;
    }
  }
  if (!p.AtEnd()) return ErrNotEnded();
  if (!Has(c.doc, c.s, "ALTER SYSTEM")) return ErrPrivileges();
  long sid = -1, serial = -1;
  int used = 0;
  std::string rest;
  // The %n stores how many characters were read but does not count as a conversion, hence the 2.
  // For '12,34,@1' it gives sid 12, serial 34 and used 5, which leaves ",@1" to be read below.
  if (std::sscanf(id.c_str(), " %ld , %ld%n", &sid, &serial, &used) != 2 || sid < 0 || serial < 0)
    return Ora(26, "missing or invalid session ID");
  rest = id.substr(static_cast<size_t>(used));
  if (disconnect) {
    // DISCONNECT takes no instance, so nothing but spaces may follow the serial number.
    if (rest.find_first_not_of(' ') != std::string::npos)
      return Ora(26, "missing or invalid session ID");
    return DisconnectSession(c.doc, c.s, sid, serial, post_transaction, immediate);
  }
  std::optional<int> inst;
  if (!rest.empty()) {
    // Only an instance number may follow: ",@1".
    long n = 0;
    // Records how far the scan got, so that text after the instance number is noticed: for ",@1x"
    // it stops at 3 of 4 characters and the id is refused.
    int used2 = 0;
    if (std::sscanf(rest.c_str(), " , @ %ld %n", &n, &used2) != 1 ||
        static_cast<size_t>(used2) != rest.size() || n < 1 || n > 0xffff)
      return Ora(26, "missing or invalid session ID");
    inst = static_cast<int>(n);
  }
  return KillSession(c.doc, c.s, sid, serial, inst);
}

// LONG, CLOB, DATE, TIMESTAMP[(fs)] [WITH TIME ZONE].
OraError OtherColumn(Parser& p, const std::string& type, int size, json* cj) {
  if (type == "LONG" || type == "CLOB" || type == "DATE") {
    (*cj)["type"] = type;
    return {};
  }
  if (type != "TIMESTAMP") return Ora(902, "invalid datatype");
  // The size is 0 when no precision was written, and the scale then becomes 6.
  if (size < 0 || size > 9) return Ora(30088, "datetime/interval precision is out of range");
  (*cj)["scale"] = size == 0 ? 6 : size;
  (*cj)["type"] = "TIMESTAMP";
  // WITH can only begin WITH TIME ZONE here, so once it has been read the other two words are
  // required.
  if (p.Kw("WITH")) {
    if (!p.Kw("TIME") || !p.Kw("ZONE")) return Ora(902, "invalid datatype");
    (*cj)["type"] = "TIMESTAMP WITH TIME ZONE";
  }
  return {};
}

// CREATE TABLE t (col type [(n[, m])], ...)
OraError CreateTable(Ctx& c, Parser& p) {
  std::string name, schema;
  if (!p.QualifiedName(&name, &schema)) return Ora(903, "invalid table name");
  if (!p.Sym("(")) return Ora(906, "missing left parenthesis");
  json cols = json::array();
  do {
    std::string col, type;
    if (!p.Name(&col) || !p.Name(&type)) return Ora(904, "invalid identifier");
    // Stays 0 when the type has no parentheses. Each type decides for itself what that means: a
    // default for NUMBER, FLOAT and TIMESTAMP, an error for the character types.
    int size = 0;
    std::optional<int> scale;
    if (p.Sym("(")) {
      if (p.Peek().t != Tok::kNumber) return ErrMissingOption();
      // Six characters are enough to exceed every limit checked later and few enough to stay
      // within an int, however long the literal is.
      size = std::stoi(p.Next().text.substr(0, 6));
      if (p.Sym(",")) {
        if (p.Peek().t != Tok::kNumber) return ErrMissingOption();
        scale = std::stoi(p.Next().text.substr(0, 6));
      }
      if (!p.Sym(")")) return Ora(907, "missing right parenthesis");
    }
    json cj = {{"name", col}};
    if (type == "NUMBER" || type == "INTEGER" || type == "INT" || type == "FLOAT") {
      if (OraError e = NumberColumn(type, size, scale, &cj)) return e;
    } else if (type == "VARCHAR2" || type == "VARCHAR" || type == "CHAR") {
      if (size <= 0) return Ora(906, "missing left parenthesis");
      cj["type"] = "VARCHAR2";
      cj["size"] = size;
    } else if (OraError e = OtherColumn(p, type, size, &cj)) {
      return e;
    }
    cols.push_back(cj);
  } while (p.Sym(","));
  if (!p.Sym(")")) return Ora(907, "missing right parenthesis");
  if (!p.AtEnd()) return ErrNotEnded();
  if (!Has(c.doc, c.s, "CREATE TABLE")) return ErrPrivileges();
  // A table may not take a user's name either.
  if (FindTable(c.doc, name) || FindUser(c.doc, c.s, name))
    return Ora(955, "name is already used by an existing object");
  if (!c.doc.contains("tables") || !c.doc["tables"].is_object()) c.doc["tables"] = json::object();
  // The new table belongs to the session's user; a schema written in the statement is read but has
  // no effect on the owner.
  c.doc["tables"][name] = {{"owner", c.s.user}, {"columns", cols}, {"rows", json::array()}};
  return {};
}

OraError DropTable(Ctx& c, Parser& p) {
  std::string name, schema;
  if (!p.QualifiedName(&name, &schema)) return Ora(903, "invalid table name");
  p.Kw("PURGE");
  if (!p.AtEnd()) return ErrNotEnded();
  json* t = FindTable(c.doc, name);
  // A table the session may not drop is reported as missing.
  if (!t || !MayUseTable(c.doc, c.s, *t, "DROP ANY TABLE")) return ErrNoTable();
  // A lock of the session's own is already gone at this point: ExecuteInner commits the open
  // transaction before it runs DDL, and that releases it.
  if (t->contains("locked_by") && (*t)["locked_by"].is_object()) {
    Session holder;
    holder.sid = static_cast<int>(JsonInt((*t)["locked_by"].value("sid", json())));
    holder.serial = static_cast<int>(JsonInt((*t)["locked_by"].value("serial", json())));
    if (SessionAlive(c.doc, holder))
      return Ora(54, "resource busy and acquire with NOWAIT specified or timeout expired");
  }
  c.doc["tables"].erase(name);
  return {};
}

OraError ResolveTable(Ctx& c, Parser& p, const char* any_priv, std::string* name, json** t) {
  std::string schema;
  if (!p.QualifiedName(name, &schema)) return Ora(903, "invalid table name");
  *t = FindTable(c.doc, *name);
  if (!*t || !MayUseTable(c.doc, c.s, **t, any_priv)) return ErrNoTable();
  return {};
}

// Converts a value to a column's type for storage.
OraError Coerce(const Column& col, Value* v) {
  // Null fits every type, and leaving here spares the conversions below from handling it.
  if (v->kind == Value::kNull) return {};
  if (col.numeric) return CoerceNumber(col, v);
  if (col.type == ColumnType::kDate || col.type == ColumnType::kTimestamp ||
      col.type == ColumnType::kTimestampTz)
    return CoerceDateTime(col, v);
  // A date stored in a character column takes its display form, such as 05-MAR-24, and not the
  // canonical one.
  if (v->kind == Value::kDateTime) *v = Value::Text(DisplayDateTime(v->s));
  if (v->kind == Value::kDecimal) *v = Value::Text(v->s);
  // LONG and CLOB take text of any length, so they leave before the size check.
  if (col.type == ColumnType::kLong || col.type == ColumnType::kClob) {
    if (v->kind == Value::kInt) *v = Value::Text(std::to_string(v->i));
    return {};
  }
  {
    if (v->kind == Value::kInt) *v = Value::Text(std::to_string(v->i));
    // The length is counted in bytes, so a character that takes two bytes in UTF-8 uses up two of
    // the column's size.
    if (v->s.size() > col.size)
      return Ora(12899, "value too large for column \"" + col.name +
                            "\" (actual: " + std::to_string(v->s.size()) +
                            ", maximum: " + std::to_string(col.size) + ")");
  }
  return {};
}

// INSERT INTO t [(cols)] VALUES (exprs)
OraError Insert(Ctx& c, Parser& p) {
  if (!p.Kw("INTO")) return Ora(925, "missing INTO keyword");
  std::string name;
  json* t = nullptr;
  if (OraError e = ResolveTable(c, p, "INSERT ANY TABLE", &name, &t)) return e;
  // An empty row list is passed because only the columns are needed here.
  Source src = TableSource(*t, json::array());
  // Entry i is the column that receives the i-th value. For INSERT INTO t (b, a) on a table with
  // columns a and b it holds 1, 0, so the first value goes to position 1.
  std::vector<size_t> targets;
  if (p.Sym("(")) {
    do {
      std::string col;
      if (!p.Name(&col)) return Ora(904, "invalid identifier");
      size_t i = 0;
      while (i < src.columns.size() && src.columns[i].name != col) ++i;
      if (i == src.columns.size()) return Ora(904, "\"" + col + "\": invalid identifier");
      targets.push_back(i);
    } while (p.Sym(","));
    if (!p.Sym(")")) return Ora(907, "missing right parenthesis");
  } else {
    for (size_t i = 0; i < src.columns.size(); ++i) targets.push_back(i);
  }
  if (!p.Kw("VALUES")) return Ora(926, "missing VALUES keyword");
  if (!p.Sym("(")) return Ora(906, "missing left parenthesis");
  std::vector<std::unique_ptr<Expr>> exprs;
  OraError err;
  do {
    auto e = p.ParseExpr(&err);
    if (!e) return err;
    exprs.push_back(std::move(e));
  } while (p.Sym(","));
  if (!p.Sym(")")) return Ora(907, "missing right parenthesis");
  if (!p.AtEnd()) return ErrNotEnded();
  if (exprs.size() < targets.size()) return Ora(947, "not enough values");
  if (exprs.size() > targets.size()) return Ora(913, "too many values");
  // One cell per column of the table. Columns that the statement does not list keep the default
  // value.
  std::vector<Value> row(src.columns.size());
  EvalCtx ec{&c.s, &c.binds, nullptr, nullptr};
  for (size_t i = 0; i < exprs.size(); ++i) {
    Value v;
    if (!Eval(*exprs[i], ec, &v, &err)) return err;
    if (OraError ce = Coerce(src.columns[targets[i]], &v)) return ce;
    row[targets[i]] = v;
  }
  // Comes after every value has been evaluated and converted, so a failing INSERT neither locks
  // the table nor starts a transaction. It must come before the push below, because it puts the
  // committed rows into the transaction's copy to which the new row is added.
  if (OraError le = LockTable(c.doc, c.s, *t, c.txn, name)) return le;
  json jr = json::array();
  for (const Value& v : row) jr.push_back(ToJson(v));
  c.txn.tables[name].push_back(jr);
  c.res.row_count = 1;
  return {};
}

// DELETE [FROM] t [WHERE ...] / UPDATE t SET c = e[, ...] [WHERE ...]
OraError DeleteUpdate(Ctx& c, Parser& p, bool update) {
  if (!update) p.Kw("FROM");
  std::string name;
  json* t = nullptr;
  if (OraError e = ResolveTable(c, p, update ? "UPDATE ANY TABLE" : "DELETE ANY TABLE", &name, &t))
    return e;
  Source src = TableSource(*t, json::array());
  OraError err;
  std::vector<std::pair<size_t, std::unique_ptr<Expr>>> sets;
  if (update) {
    if (!p.Kw("SET")) return Ora(971, "missing SET keyword");
    do {
      std::string col;
      if (!p.Name(&col)) return Ora(904, "invalid identifier");
      size_t i = 0;
      while (i < src.columns.size() && src.columns[i].name != col) ++i;
      if (i == src.columns.size()) return Ora(904, "\"" + col + "\": invalid identifier");
      if (!p.Sym("=")) return Ora(927, "missing equal sign");
      auto e = p.ParseExpr(&err);
      if (!e) return err;
      // Keeps the column's position next to its expression, so the row loop needs no further
      // search by name.
      sets.emplace_back(i, std::move(e));
    } while (p.Sym(","));
  }
  std::vector<Cond> conds;
  if (!p.ParseWhere(&conds, &err)) return err;
  if (!p.AtEnd()) return ErrNotEnded();
  // Reads the transaction's own copy if there is one, so a second UPDATE builds on the result of
  // the first.
  Source view = TableSource(*t, VisibleRows(*t, c.txn, name));
  json kept = json::array();
  std::uint64_t n = 0;
  for (auto& row : view.rows) {
    bool pass = false;
    EvalCtx ec{&c.s, &c.binds, &view, &row};
    if (!Matches(conds, ec, &pass, &err)) return err;
    if (pass) {
      ++n;
      // A matching row that is not copied to kept is thereby deleted; rows that do not match are
      // copied unchanged.
      if (!update) continue;
      // Results go to a second row while the expressions still read the old one. SET a = b, b = a
      // therefore swaps the two values.
      std::vector<Value> next = row;
      for (auto& [i, e] : sets) {
        Value v;
        if (!Eval(*e, ec, &v, &err)) return err;
        if (OraError ce = Coerce(view.columns[i], &v)) return ce;
        next[i] = v;
      }
      row = next;
    }
    json jr = json::array();
    for (const Value& v : row) jr.push_back(ToJson(v));
    kept.push_back(jr);
  }
  // All rows have been evaluated by now. An error in any of them has returned earlier, with
  // nothing locked and nothing changed.
  if (OraError le = LockTable(c.doc, c.s, *t, c.txn, name)) return le;
  // Replaces the whole copy that LockTable made or kept. The row count is the number of rows
  // matched, even when an update wrote the same values again.
  c.txn.tables[name] = kept;
  c.res.row_count = n;
  return {};
}

// SELECT item[, item] FROM [schema.]source [WHERE ...]
OraError Select(Ctx& c, Parser& p) {
  std::vector<std::unique_ptr<Expr>> items;
  OraError err;
  do {
    auto e = p.ParseExpr(&err);
    if (!e) return err;
    if (e->kind != Expr::kStar) {
      std::string alias;
      if (p.Kw("AS")) {
        if (!p.Name(&alias)) return ErrMissingOption();
      } else if (p.Peek().t == Tok::kQuoted || (p.Peek().t == Tok::kIdent && !p.IsKw("FROM"))) {
        // A word after an item that is not FROM is its alias, with or without AS. A quoted alias
        // is accepted whatever its text.
        p.Name(&alias);
      }
      if (!alias.empty()) e->label = alias;
    }
    items.push_back(std::move(e));
  } while (p.Sym(","));
  if (!p.Kw("FROM")) return Ora(923, "FROM keyword not found where expected");
  std::string name, schema;
  if (!p.QualifiedName(&name, &schema)) return Ora(903, "invalid table name");
  std::string alias;
  // WHERE and FOR must not be taken for an alias, as they begin the clauses that follow. The alias
  // itself is not used, since qualifiers in front of columns are ignored.
  if (p.Peek().t == Tok::kIdent && !p.IsKw("WHERE") && !p.IsKw("FOR")) p.Name(&alias);
  std::vector<Cond> conds;
  if (!p.ParseWhere(&conds, &err)) return err;
  bool for_update = false;
  if (p.Kw("FOR")) {
    if (!p.Kw("UPDATE")) return ErrNotEnded();
    p.Kw("NOWAIT");
    for_update = true;
  }
  if (!p.AtEnd()) return ErrNotEnded();

  Source src;
  bool session_view = false;
  std::vector<std::pair<std::int64_t, std::int64_t>> session_ids;  // per row of a session view
  json* locked = nullptr;                                          // the table FOR UPDATE locks
  if (name == "DUAL") {
    src.columns = {{"DUMMY", false, 1}};
    src.rows = {{Value::Text("X")}};
  } else if (name == "V$SESSION" || name == "V_$SESSION" || name == "GV$SESSION" ||
             name == "GV_$SESSION") {
    if (!MayReadDictionary(c.doc, c.s, name)) return ErrNoTable();
    session_view = true;
    // The two global names are the only ones in this branch that begin with G.
    src = SessionView(c.doc, c.s, name[0] == 'G', &session_ids);
  } else if (name == "V$RESERVED_WORDS" || name == "V_$RESERVED_WORDS") {
    if (!MayReadDictionary(c.doc, c.s, name)) return ErrNoTable();
    src.columns = {{"KEYWORD", false, 128}, {"LENGTH", true, 22}, {"RESERVED", false, 1}};
    for (const auto& [word, reserved] : Keywords())
      src.rows.push_back({Value::Text(std::string(word)),
                          Value::Int(static_cast<std::int64_t>(word.size())),
                          Value::Text(reserved ? "Y" : "N")});
  } else if (name == "DBA_USERS") {
    if (!MayReadDictionary(c.doc, c.s, name)) return ErrNoTable();
    src = UsersView(c.doc, c.s, true);
  } else if (name == "ALL_USERS") {
    src = UsersView(c.doc, c.s, false);
  } else if (name == "V$DATABASE" || name == "V_$DATABASE") {
    if (!MayReadDictionary(c.doc, c.s, name)) return ErrNoTable();
    DatabaseView(c.doc, &src.columns, &src.rows);
  } else if (name == "PRODUCT_COMPONENT_VERSION" || name == "V$VERSION" ||
             name == "V_$VERSION") {  // granted to PUBLIC
    ReleaseView(c.doc, name, c.s.inst_id, &src.columns, &src.rows);
  } else if (name == "V$INSTANCE" || name == "V_$INSTANCE") {
    if (!MayReadDictionary(c.doc, c.s, name)) return ErrNoTable();
    ReleaseView(c.doc, name, c.s.inst_id, &src.columns, &src.rows);
  } else if (name == "DBA_CONTAINER_DATA") {
    if (!MayReadDictionary(c.doc, c.s, name)) return ErrNoTable();
    ContainerDataView(c.doc, &src.columns, &src.rows);
  } else if (PrivilegeView(c.doc, c.s, name, &src.columns, &src.rows, &err) ||
             SchedulerView(c.doc, c.s, name, &src.columns, &src.rows, &err) ||
             AuditView(c.doc, c.s, name, &src.columns, &src.rows, &err)) {
    // These functions return true as soon as they know the name, even when they refuse the reader,
    // so the error has to be examined before the rows are used.
    if (err) return err;
  } else if (json* t = FindTable(c.doc, name);
             t && MayUseTable(c.doc, c.s, *t, "SELECT ANY TABLE")) {
    src = TableSource(*t, VisibleRows(*t, c.txn, name));
    // Only real tables can be locked. On a view FOR UPDATE is accepted and has no effect.
    if (for_update) locked = t;
  } else {
    return ErrNoTable();
  }

  // Columns: expand "*", check names (also when only describing).
  std::vector<const Expr*> out;
  std::vector<Expr> star_cols;
  // The list out keeps pointers to these elements, so the vector must not reallocate while it is
  // filled. Each item adds at most one entry per source column, which makes the product a
  // sufficient bound.
  star_cols.reserve(src.columns.size() * items.size());
  for (const auto& e : items) {
    if (e->kind == Expr::kStar) {
      for (const Column& col : src.columns) {
        Expr x;
        x.kind = Expr::kCol;
        x.name = col.name;
        x.label = col.name;
        star_cols.push_back(std::move(x));
        out.push_back(&star_cols.back());
      }
    } else {
      out.push_back(e.get());
    }
  }
  for (const Expr* e : out) {
    Column col;
    col.name = Upper(e->label);
    // Follows nested calls down to the innermost argument, so UPPER(LOWER(name)) is described by
    // the column name. SYS_CONTEXT also has arguments, but they do not describe its result, so the
    // walk stops there.
    const Expr* base = e;
    while (base->arg && base->kind != Expr::kSysContext) base = base->arg.get();
    if (base->kind == Expr::kSysContext) {
      col.size = 256;  // VARCHAR2(256) unless a length is given
    } else if (base->kind == Expr::kCol) {
      bool found = false;
      for (const Column& sc : src.columns) {
        if (sc.name == base->name) {
          if (e->kind == Expr::kCol) {  // the column itself: its type as declared
            // The label is kept aside because the assignment that follows overwrites the whole
            // column, including an alias given in the query.
            std::string label = col.name;
            col = sc;
            col.name = label;
          } else {
            // UPPER and LOWER turn numbers and dates into text, which is described as 40 bytes
            // wide; a character column keeps its declared size.
            col.size = sc.numeric || sc.type != ColumnType::kDefault ? 40 : sc.size;
          }
          found = true;
        }
      }
      if (!found) return Ora(904, "\"" + base->name + "\": invalid identifier");
    } else if (base->kind == Expr::kLit && e->kind == Expr::kLit && base->lit.Numeric()) {
      col.numeric = true;  // a number literal is a NUMBER without precision
      col.size = 22;
    } else if (base->kind == Expr::kLit && e->kind == Expr::kLit &&
               base->lit.kind == Value::kDateTime) {
      DateTime dt;
      ParseDateTime(base->lit.s, &dt);
      col.type = !dt.is_timestamp ? ColumnType::kDate
                 : dt.has_zone    ? ColumnType::kTimestampTz
                                  : ColumnType::kTimestamp;
      col.size = col.type == ColumnType::kDate ? 7 : 13;
      col.scale = col.type == ColumnType::kDate ? 0 : 9;
    } else if (base->kind == Expr::kLit) {
      // At least 1, so that an empty string literal does not describe a column of no width.
      col.size = static_cast<std::uint16_t>(
          std::max<size_t>(1, base->lit.kind == Value::kText ? base->lit.s.size() : 40));
    } else {
      col.numeric = false;
      col.size = 128;
    }
    c.res.columns.push_back(col);
  }
  c.res.query = true;
  // Describing stops before anything is locked, evaluated or logged off, so it works without bound
  // values and leaves the document as it was.
  if (c.describe_only) return {};
  if (locked) {
    // A refused lock returns here, before any row has been added to the result.
    if (OraError le = LockTable(c.doc, c.s, *locked, c.txn, name)) return le;
    c.res.for_update = true;
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> returned_sessions;
  for (size_t i = 0; i < src.rows.size(); ++i) {
    const auto& row = src.rows[i];
    EvalCtx ec{&c.s, &c.binds, &src, &row, &c.doc};
    bool pass = false;
    if (!Matches(conds, ec, &pass, &err)) return err;
    if (!pass) continue;
    std::vector<Value> vals;
    for (const Expr* e : out) {
      Value v;
      // Evaluated for rows that passed the WHERE clause, so a conversion error in the select list
      // cannot come from a row that was filtered out.
      if (!Eval(*e, ec, &v, &err)) return err;
      vals.push_back(v);
    }
    c.res.rows.push_back(std::move(vals));
    if (session_view) returned_sessions.push_back(session_ids[i]);
  }
  // Runs once the result is complete; a query that fails on some row logs nobody off.
  if (session_view) LogOffAfterLookup(c.doc, returned_sessions);
  return {};
}

// CREATE ROLE r [NOT IDENTIFIED] / DROP ROLE r (see privileges.cc).
OraError CreateRoleStatement(Ctx& c, Parser& p) {
  std::string name;
  if (!p.Name(&name)) return Ora(1937, "missing or invalid role name");
  // NOT must be followed by IDENTIFIED; any other way to identify the role is left over and fails
  // the end test below.
  if (p.Kw("NOT") && !p.Kw("IDENTIFIED")) return ErrMissingOption();
  if (!p.AtEnd()) return ErrNotEnded();
  return CreateRole(c.doc, c.s, name);
}

OraError DropRoleStatement(Ctx& c, Parser& p) {
  std::string name;
  if (!p.Name(&name)) return Ora(1937, "missing or invalid role name");
  if (!p.AtEnd()) return ErrNotEnded();
  return DropRole(c.doc, c.s, name);
}

OraError RunSql(Ctx& c, Parser& p) {
  if (p.Kw("SELECT")) return Select(c, p);
  if (p.Kw("INSERT")) return Insert(c, p);
  if (p.Kw("DELETE")) return DeleteUpdate(c, p, false);
  if (p.Kw("UPDATE")) return DeleteUpdate(c, p, true);
  // Only the syntax is checked here. ExecuteInner carries out the commit or rollback once this has
  // returned without an error.
  if (p.Kw("COMMIT") || p.Kw("ROLLBACK")) {
    p.Kw("WORK");
    if (!p.AtEnd()) return ErrNotEnded();
    return {};
  }
  if (p.Kw("CREATE")) {
    if (p.Kw("USER")) return CreateUser(c, p);
    if (p.Kw("TABLE")) return CreateTable(c, p);
    if (p.Kw("ROLE")) return CreateRoleStatement(c, p);
    return ErrInvalidSql();
  }
  if (p.Kw("ALTER")) {
    if (p.Kw("USER")) return AlterUser(c, p);
    if (p.Kw("SYSTEM")) return AlterSystem(c, p);
    return ErrInvalidSql();
  }
  if (p.Kw("DROP")) {
    if (p.Kw("USER")) return DropUser(c, p);
    if (p.Kw("TABLE")) return DropTable(c, p);
    if (p.Kw("ROLE")) return DropRoleStatement(c, p);
    return ErrInvalidSql();
  }
  if (p.Kw("GRANT")) return GrantRevoke(c, p, true);
  if (p.Kw("REVOKE")) return GrantRevoke(c, p, false);
  // Words that Classify knows but that have no handler here, such as MERGE, WITH and TRUNCATE, end
  // in ORA-00900 too.
  return ErrInvalidSql();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public functions

StmtClass Classify(std::string_view sql, std::uint16_t* oci_type) {
  // The first word decides, so even a statement that will not parse gets a class.
  std::string w = FirstWord(sql);
  struct Row {
    const char* word;
    StmtClass cls;
    std::uint16_t type;
  };
  static const Row kTable[] = {
      {"SELECT", StmtClass::kQuery, 1},
      {"WITH", StmtClass::kQuery, 1},
      {"UPDATE", StmtClass::kDml, 2},
      {"DELETE", StmtClass::kDml, 3},
      {"INSERT", StmtClass::kDml, 4},
      {"MERGE", StmtClass::kDml, 16},
      {"CREATE", StmtClass::kDdl, 5},
      {"DROP", StmtClass::kDdl, 6},
      {"ALTER", StmtClass::kDdl, 7},
      {"GRANT", StmtClass::kDdl, 0},
      {"REVOKE", StmtClass::kDdl, 0},
      {"TRUNCATE", StmtClass::kDdl, 0},
      {"BEGIN", StmtClass::kPlsql, 8},
      {"DECLARE", StmtClass::kPlsql, 9},
      {"CALL", StmtClass::kPlsql, 10},
      {"COMMIT", StmtClass::kTxnControl, 21},
      {"ROLLBACK", StmtClass::kTxnControl, 17},
  };
  for (const Row& r : kTable) {
    if (w == r.word) {
      StmtClass cls = r.cls;
      // ALTER SYSTEM and ALTER SESSION are system control, not data definition.
      if (w == "ALTER") {
        // Needs the second word, which FirstWord does not give, so the text is split again.
        auto toks = Tokenize(sql);
        if (toks.size() > 1 && toks[1].t == Tok::kIdent &&
            (toks[1].text == "SYSTEM" || toks[1].text == "SESSION"))
          cls = StmtClass::kSystem;
      }
      // The type number stays that of ALTER, even when the class has just been changed to kSystem.
      // The pointer may be null if the caller wants the class alone.
      if (oci_type) *oci_type = r.type;
      return cls;
    }
  }
  if (oci_type) *oci_type = 0;
  return StmtClass::kUnknown;
}

std::vector<std::string> Placeholders(std::string_view sql) {
  std::vector<std::string> out;
  // Scans the raw text instead of using Tokenize, which would stop at the first semicolon of a
  // PL/SQL block and miss the binds behind it.
  size_t i = 0;
  while (i < sql.size()) {
    char c = sql[i];
    if (c == '\'' || c == '"') {
      // A doubled quote needs no special case: 'it''s' is read as two literals side by side, and
      // the scan ends at the same place.
      size_t end = sql.find(c, i + 1);
      i = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      while (i < sql.size() && sql[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else if (c == ':' && i + 1 < sql.size() && sql[i + 1] != '=' &&
               IdentChar(static_cast<unsigned char>(sql[i + 1]))) {
      // An assignment sign is not a bind, so x := :a yields just A. Repeated names are listed once
      // for each occurrence.
      size_t j = i + 1;
      while (j < sql.size() && IdentChar(static_cast<unsigned char>(sql[j]))) ++j;
      out.push_back(Upper(sql.substr(i + 1, j - i - 1)));
      i = j;
    } else {
      ++i;
    }
  }
  return out;
}

std::string LoginName(std::string_view given) {
  // The length test keeps a single quote character from being taken as both the opening and the
  // closing one.
  if (given.size() >= 2 && given.front() == '"' && given.back() == '"')
    return std::string(given.substr(1, given.size() - 2));
  return Upper(given);
}

OraError Login(json& doc, bool external, const std::string& user, const std::string& password,
               LoginMode mode, const json& extra, Session* out, const std::string& connect) {
  std::string name;
  // Needs its container before the first FindUser, because the same name can belong to different
  // users in different containers.
  Session as;  // the session about to begin, for the look-ups
  if (OraError e = ResolveContainer(doc, connect, &as.con_id)) return e;
  if (external) {
    const json& ext = doc.value("external_user", json());
    if (!ext.is_string()) return Ora(1017, "invalid username/password; logon denied");
    name = ext.get<std::string>();
    if (!FindUser(doc, as, name)) return Ora(1017, "invalid username/password; logon denied");
  } else {
    name = LoginName(user);
    if (name.empty()) return Ora(1017, "invalid username/password; logon denied");
    if (password.empty()) return Ora(1005, "null password given; logon denied");
    json* u = FindUser(doc, as, name);
    // An unknown user, a stored password that is not text and a wrong password all give the same
    // error.
    if (!u || !(*u)["password"].is_string() || (*u)["password"].get<std::string>() != password)
      return Ora(1017, "invalid username/password; logon denied");
  }
  // Both branches above have returned when the user was missing, so the pointer can be followed.
  json& u = *FindUser(doc, as, name);
  // Tested after the password, so somebody who does not know it gets ORA-01017 and does not learn
  // that the account is locked.
  if (u.value("locked", false)) return Ora(28000, "the account is locked");
  bool privileged = mode != LoginMode::kNormal;
  const Holdings held = HoldingsOf(doc, as, name);
  if (privileged) {
    // A privileged login needs the DBA role or the privilege named here, and it does not ask for
    // CREATE SESSION.
    const char* need = mode == LoginMode::kSysdba    ? "SYSDBA"
                       : mode == LoginMode::kSysoper ? "SYSOPER"
                                                     : "SYSASM";
    if (!held.roles.count("DBA") && !held.privileges.count(need)) return ErrPrivileges();
  } else if (!held.privileges.count("CREATE SESSION")) {
    return Ora(1045, "user " + name + " lacks CREATE SESSION privilege; logon denied");
  }
  if (u.value("password_expired", false)) return Ora(28001, "the password has expired");

  // Dead rows go first, so that FreeSid can hand out their sids again.
  PruneDeadSessions(doc);
  const int inst = LoginInstance(doc);
  const int sid = FreeSid(doc, inst);
  // The counter is stored in the document and only goes up. A reused sid thus comes with a new
  // serial, and anything that still holds the old pair, such as a table lock, does not match the
  // new session.
  std::int64_t serial = JsonInt(doc.value("serial_seq", json()), 0) + 1;
  doc["serial_seq"] = serial;
  out->sid = sid;
  out->serial = static_cast<int>(serial);
  out->user = name;
  out->sysdba = privileged;
  out->inst_id = inst;
  out->con_id = as.con_id;
  json row = {{"sid", sid}, {"serial", serial}, {"username", name}, {"inst_id", inst}};
  // Left out in a non-CDB, where RowContainer answers 0 for a row without it.
  if (IsCdb(doc)) row["con_id"] = as.con_id;
  // The caller's fields are copied after the standard ones and replace them where the keys are the
  // same.
  if (extra.is_object())
    for (auto& [k, v] : extra.items()) row[k] = v;
  if (privileged)
    row["privilege"] = mode == LoginMode::kSysdba    ? "SYSDBA"
                       : mode == LoginMode::kSysoper ? "SYSOPER"
                                                     : "SYSASM";
  doc["sessions"].push_back(row);
  return {};
}

bool SessionAlive(const json& doc, const Session& s) {
  const json& rows = doc["sessions"];
  if (!rows.is_array()) return false;
  // A KILLED row counts as dead although it is still listed. The first row that matches decides.
  for (const json& r : rows)
    if (RowIs(r, s.sid, s.serial)) return !RowKilled(r);
  return false;
}

bool Logout(json& doc, const Session& s) {
  json& rows = doc["sessions"];
  for (auto it = rows.begin(); it != rows.end(); ++it) {
    if (it->is_object() && JsonInt(it->value("sid", json())) == s.sid &&
        JsonInt(it->value("serial", json())) == s.serial) {
      rows.erase(it);
      return true;
    }
  }
  // False tells the caller that the row was already gone, for instance because the session was
  // killed and its linger time has passed.
  return false;
}

bool PruneDeadSessions(json& doc) {
  json& rows = doc["sessions"];
  if (!rows.is_array()) return false;
  // Its result is kept, because the caller has to know of a change made in either step.
  bool changed = ExpireKilledSessions(doc);
  for (auto it = rows.begin(); it != rows.end();) {
    // Rows without a "pid" give 0 and are not tested, so sessions that no process stands behind
    // remain.
    std::int64_t pid = it->is_object() ? JsonInt(it->value("pid", json()), 0) : 0;
    // Signal 0 sends nothing and merely asks whether the process exists. The call also fails when
    // the process belongs to another user, so ESRCH is required before the row is removed.
    if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      it = rows.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  return changed;
}

void TimePassed(json& doc, std::int64_t virtual_ms) {
  if (!doc.contains("sessions")) return;
  if (virtual_ms > 0) {
    for (json& r : doc["sessions"]) {
      // Only KILLED rows have their times moved; a session that is busy but not killed keeps its
      // end time.
      if (!r.is_object() || !RowKilled(r)) continue;
      for (const char* key : {"killed_at_ms", "uninterruptible_until_ms"})
        if (r.value(key, json()).is_number()) r[key] = JsonInt(r[key]) - virtual_ms;
    }
  }
  PruneDeadSessions(doc);
}

Result Execute(json& doc, const Session& s, Transaction& txn, std::string_view sql,
               const std::vector<std::optional<Value>>& binds, bool describe_only,
               BlockBinds* block_binds) {
  Result res;
  auto log = [&](const OraError& e) {
    // Describing a statement leaves no trace in the log, as nothing has been executed.
    if (describe_only) return;
    doc["log"].push_back({{"user", s.user},
                          {"sql", std::string(sql)},
                          {"error", e ? json(e.Formatted()) : json(nullptr)}});
  };
  // Injected faults come first: an error fault fails the statement as configured, and it
  // changes nothing; the call layer acts on the other kinds after the statement ran.
  res.fault = PickFault(doc, sql, s.user, !describe_only);
  // Two kinds of fault let the statement run: one with a "warning" and one with "lost_reply" set
  // to true. Every other fault ends the call here.
  if (res.fault.is_object() && !res.fault.contains("warning") &&
      res.fault.value("lost_reply", json()) != json(true)) {
    std::string text = res.fault.value("error", json()).is_string()
                           ? res.fault["error"].get<std::string>()
                           : "ORA-00600: internal error code";
    int code = 0;
    // The number is read from the text, so "ORA-00054: ..." gives 54. A text without such a
    // prefix, or with the number 0, is reported as 20000.
    if (std::sscanf(text.c_str(), "ORA-%d", &code) != 1 || code <= 0) code = 20000;
    // An error raised by a statement inside a PL/SQL block ("raised_in_block") comes with the
    // line of the block it was raised at, the line of `match` here.
    if (Classify(sql) == StmtClass::kPlsql && res.fault.value("raised_in_block", false) &&
        !res.fault.contains("ends") && text.find("ORA-06512") == std::string::npos) {
      const std::string& match = res.fault["match"].get_ref<const std::string&>();
      const std::string_view before = sql.substr(0, sql.find(match));
      text += "\nORA-06512: at line " +
              std::to_string(1 + std::count(before.begin(), before.end(), '\n'));
    }
    res.error = OraError{code, text, true};
    log(res.error);
    return res;
  }
  // Set aside because the next assignment replaces the whole result, including its fault.
  json fault = std::move(res.fault);
  res = ExecuteInner(doc, s, txn, sql, binds, describe_only, block_binds);
  res.fault = std::move(fault);
  log(res.error);
  return res;
}

Result ExecuteInner(json& doc, const Session& s, Transaction& txn, std::string_view sql,
                    const std::vector<std::optional<Value>>& binds, bool describe_only,
                    BlockBinds* block_binds) {
  Result res;
  // The database cleans killed sessions up on its own: a statement of a block or a job sees
  // the rows whose linger has passed gone, as a call does.
  if (doc.contains("sessions")) ExpireKilledSessions(doc);
  StmtClass cls = Classify(sql);
  // ALTER SYSTEM has the class kSystem and passes, so sessions can still be killed on a read-only
  // database. Queries, blocks and transaction control pass as well.
  if ((cls == StmtClass::kDdl || cls == StmtClass::kDml) && ReadOnlyDatabase(doc)) {
    res.error = Ora(16000, "database or pluggable database open for read-only access");
    return res;
  }
  // Tested before the parser is built, because the semicolons in the body would make it fail with
  // ORA-00911.
  if (PlsqlUnit(sql)) {
    // Stored as written, not compiled; like all DDL it commits before and after.
    Commit(doc, s, txn);
    return res;
  }
  if (cls == StmtClass::kPlsql) {
    // Run through the block engine (plsql.h) when the state asks for it, else recorded as
    // executed without being interpreted.
    if (!describe_only && BlocksRun(doc))
      res.error = RunBlock(doc, s, txn, sql, binds, block_binds);
    // When blocks are not run, the result is empty and without an error.
    return res;
  }
  Parser p(Tokenize(sql));
  // Checked before any parsing, since a list that ends in kBad has no end token for the handlers
  // to find.
  if (p.HasBad()) {
    res.error = ErrInvalidChar();
    return res;
  }
  if (OraError e = CheckIdentifierLengths(doc, p.Tokens())) {
    res.error = e;
    return res;
  }
  bool ddl = cls == StmtClass::kDdl || cls == StmtClass::kSystem;
  // Placeholders reads the raw text, so the binds are found before a handler stumbles over them.
  // This return and the ones above come before the commit, so they leave an open transaction open.
  if (ddl && !Placeholders(sql).empty()) {
    res.error = Ora(1027, "bind variables not allowed for data definition operations");
    return res;
  }
  if (cls == StmtClass::kDdl) Commit(doc, s, txn);  // before the statement, even if it fails
  // The handlers write straight into res through this reference.
  Ctx c{doc, s, txn, binds, describe_only, res};
  res.error = RunSql(c, p);
  // Runs after the statement so that the record carries its outcome; failed statements are
  // recorded too, with their error code.
  if (!describe_only) AuditStatement(doc, s, sql, res.error);
  if (res.error) {
    // A handler may have filled columns or some of the rows before it failed, and none of that may
    // reach the caller.
    res.query = false;
    res.columns.clear();
    res.rows.clear();
    res.row_count = 0;
  }
  if (cls == StmtClass::kTxnControl && !res.error) {
    // ROLLBACK is the only other word in this class, so one comparison is enough.
    if (FirstWord(sql) == "COMMIT")
      Commit(doc, s, txn);
    else
      Rollback(doc, s, txn);
  }
  if (cls == StmtClass::kDdl) Commit(doc, s, txn);
  return res;
}

// ---------------------------------------------------------------------------------------------
// Numbers and points in time (the call layer converts with them too); fault kinds

bool ParseDecimal(std::string_view text, Decimal* out) {
  Decimal d;
  size_t i = 0;
  // The sign is consumed in the same expression that tests it; a plus leaves the number positive.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) d.negative = text[i++] == '-';
  bool any = false;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    d.digits += text[i++];
    any = true;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      d.digits += text[i++];
      // Every digit after the point lowers the exponent. -12.50e3 gathers the digits 1250 with
      // exponent -2, the e3 raises that to 1, and stripping the zero leaves 125 with exponent 2,
      // which is -12500.
      --d.exp;
      any = true;
    }
  }
  // Refuses texts such as a lone point or sign, which have got this far without a single digit.
  if (!any) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    // An exponent letter needs something behind it: 1e and 1e+ are no numbers.
    if (i >= text.size()) return false;
    int e = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      // Stops growing once the value has six digits, so that a long exponent cannot overflow the
      // int; the remaining digits are skipped.
      if (e < 100000) e = e * 10 + (text[i] - '0');
      ++i;
    }
    d.exp += neg ? -e : e;
  }
  // The whole text must have been used. Spaces, too, make it no number.
  if (i != text.size()) return false;
  NormalizeDecimal(d);
  *out = d;
  return true;
}

std::string CanonicalNumber(const Decimal& d) {
  if (d.digits.empty()) return "0";
  const int len = static_cast<int>(d.digits.size());
  std::string body;
  // The digits 125 show the three forms: exponent 2 gives 12500, exponent -1 gives 12.5 and
  // exponent -4 gives .0125. No zero is written before a leading point.
  if (d.exp >= 0) {
    body = d.digits + std::string(static_cast<size_t>(d.exp), '0');
  } else if (int point = len + d.exp; point > 0) {
    body = d.digits.substr(0, static_cast<size_t>(point)) + "." +
           d.digits.substr(static_cast<size_t>(point));
  } else {
    body = "." + std::string(static_cast<size_t>(-point), '0') + d.digits;
  }
  std::string sign = d.negative ? "-" : "";
  // A longer text switches to scientific notation: the digits 15 with exponent 99 make 101
  // characters and are written as 1.5E+100.
  if (sign.size() + body.size() <= 64) return sign + body;
  // The exponent belongs to a number with one digit before the point: for the digits 15 and
  // exponent 99 it is 2 + 99 - 1 = 100.
  int e10 = len + d.exp - 1;
  std::string sci = d.digits.substr(0, 1);
  if (len > 1) sci += "." + d.digits.substr(1);
  int mag = e10 < 0 ? -e10 : e10;
  return sign + sci + (e10 < 0 ? "E-" : "E+") + (mag < 10 ? "0" : "") + std::to_string(mag);
}

Decimal ToDecimal(const Value& v) {
  Decimal d;
  // Other kinds give a default Decimal, which is zero, so callers test Numeric() first.
  if (v.kind == Value::kInt)
    ParseDecimal(std::to_string(v.i), &d);
  else if (v.kind == Value::kDecimal)
    ParseDecimal(v.s, &d);
  return d;
}

Value NumberValue(const Decimal& d) {
  // The digit count is a quick first test, since no 64-bit integer has more than 19 digits. It
  // also keeps a huge exponent from building a long string of zeros.
  if (d.exp >= 0 && d.digits.size() + static_cast<size_t>(d.exp) <= 19) {
    std::string text =
        (d.negative ? "-" : "") + d.digits + std::string(static_cast<size_t>(d.exp), '0');
    if (d.digits.empty()) text = "0";
    std::int64_t n = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), n);
    // Nineteen digits can still be too large: 9999999999999999999 exceeds the 64-bit range,
    // from_chars reports it, and the number is kept as decimal text.
    if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return Value::Int(n);
  }
  return Value{Value::kDecimal, 0, CanonicalNumber(d)};
}

bool ParseDateTime(std::string_view text, DateTime* out) {
  DateTime t;
  // Reads exactly n digits at a fixed position and checks the length of the text itself, so short
  // input gives false instead of a read beyond the end.
  auto num = [&](size_t at, size_t n, int* v) {
    if (at + n > text.size()) return false;
    int x = 0;
    for (size_t k = at; k < at + n; ++k) {
      if (!std::isdigit(static_cast<unsigned char>(text[k]))) return false;
      x = x * 10 + (text[k] - '0');
    }
    *v = x;
    return true;
  };
  // The length test stands before text[4] and text[7] are read. Single-digit months and days do
  // not fit the fixed positions and are refused.
  if (!num(0, 4, &t.year) || text.size() < 10 || text[4] != '-' || !num(5, 2, &t.month) ||
      text[7] != '-' || !num(8, 2, &t.day))
    return false;
  // A time of day is recognised by the colon three characters on. In "2024-01-02 +02:00" that
  // character is a 2, so the text behind the space is left for the zone below.
  size_t i = 10;
  if (i < text.size() && (text[i] == ' ' || text[i] == 'T') && i + 3 < text.size() &&
      text[i + 3] == ':') {
    if (!num(i + 1, 2, &t.hour) || text[i + 3] != ':' || !num(i + 4, 2, &t.minute) ||
        i + 6 >= text.size() || text[i + 6] != ':' || !num(i + 7, 2, &t.second))
      return false;
    i += 9;
    if (i < text.size() && text[i] == '.') {
      size_t start = ++i;
      while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
      if (i == start || i - start > 9) return false;
      std::string frac(text.substr(start, i - start));
      // Filled up on the right to nine digits, which makes the fraction a count of nanoseconds: .5
      // becomes 500000000.
      frac.resize(9, '0');
      t.nanos = std::stoi(frac);
      // Writing a fraction is what makes the value a timestamp. FormatDateTime relies on this by
      // giving every timestamp one, even if it is all zeros.
      t.is_timestamp = true;
    }
  }
  if (i < text.size() && text[i] == ' ') ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    int h = 0, m = 0;
    if (!num(i + 1, 2, &h) || i + 3 >= text.size() || text[i + 3] != ':' || !num(i + 4, 2, &m) ||
        h > 14 || m > 59)
      return false;
    t.has_zone = true;
    // The sign covers hours and minutes together: -05:30 gives -330.
    t.zone_minutes = (text[i] == '-' ? -1 : 1) * (h * 60 + m);
    i += 6;
  }
  if (i != text.size()) return false;
  // February has 29 days in the table; the test below takes the day away again when the year is no
  // leap year.
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
  // A month outside 1 to 12 has already ended the test when the table is read, so the index stays
  // in range. The output is written only after everything has passed.
  if (t.year < 1 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > kDays[t.month - 1] ||
      (t.month == 2 && t.day == 29 && !leap) || t.hour > 23 || t.minute > 59 || t.second > 59)
    return false;
  *out = t;
  return true;
}

// " +hh:mm" (or " -hh:mm") when the value carries a zone.
void AppendZone(const DateTime& t, std::string& out) {
  if (!t.has_zone) return;
  // The sign is written separately, because dividing a negative number would lose it for offsets
  // below an hour: -30 has to become -00:30.
  const int m = t.zone_minutes < 0 ? -t.zone_minutes : t.zone_minutes;
  char buf[16];
  std::snprintf(buf, sizeof buf, " %c%02d:%02d", t.zone_minutes < 0 ? '-' : '+', m / 60, m % 60);
  out += buf;
}

DateTime UtcTimestamp(std::int64_t ms) {
  // Whole seconds go through gmtime_r, and the remainder becomes the fraction further down: 1500
  // ms gives one second and 500000000 nanoseconds.
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  DateTime t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  t.nanos = static_cast<int>(ms % 1000) * 1000000;
  t.is_timestamp = true;
  return t;
}

std::string FormatDateTime(const DateTime& t) {
  char buf[64];
  // Fixed widths and a fixed order of fields let ParseDateTime read the text back, and they give
  // equal values equal texts.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  std::string out = buf;
  // The fraction also serves as a type mark: ParseDateTime sets is_timestamp when it finds one, so
  // a DATE must be written without it.
  if (t.is_timestamp) {
    std::snprintf(buf, sizeof buf, ".%09d", t.nanos);
    out += buf;
  }
  AppendZone(t, out);
  return out;
}

std::string DisplayDateTime(const std::string& text) {
  static const char* const kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                        "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  DateTime t;
  // Text that is no point in time is returned as it is.
  if (!ParseDateTime(text, &t)) return text;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d-%s-%02d", t.day, kMonths[t.month - 1], t.year % 100);
  std::string out = buf;
  if (!t.is_timestamp) return out;
  // On the 12-hour clock both midnight and noon show 12: hour 0 gives 12 AM, hour 12 gives 12 PM
  // and hour 13 gives 01 PM.
  int h12 = t.hour % 12 == 0 ? 12 : t.hour % 12;
  // The display shows six digits of the fraction, so the last three digits of the nanoseconds are
  // cut off.
  std::snprintf(buf, sizeof buf, " %02d.%02d.%02d.%06d %s", h12, t.minute, t.second, t.nanos / 1000,
                t.hour < 12 ? "AM" : "PM");
  out += buf;
  AppendZone(t, out);
  return out;
}

void Commit(json& doc, const Session& s, Transaction& txn) {
  for (auto& [name, rows] : txn.tables) {
    json* t = FindTable(doc, name);
    // The table may have been dropped since the transaction touched it; its rows are then
    // discarded.
    if (!t) continue;
    (*t)["rows"] = rows;
    const json& lb = t->value("locked_by", json());
    // Removes the lock only if it still names this session. Another session may have taken it over
    // after this one was killed.
    if (lb.is_object() && JsonInt(lb.value("sid", json())) == s.sid &&
        JsonInt(lb.value("serial", json())) == s.serial)
      t->erase("locked_by");
  }
  // Leaves the transaction as if it had not begun, read-only setting included. A commit with
  // nothing changed comes down to this line.
  txn = Transaction{};
}

void Rollback(json& doc, const Session& s, Transaction& txn) {
  for (auto& [name, rows] : txn.tables) {
    // The table itself still holds the rows of the last commit, as changes were made to the
    // private copy alone. Rolling back therefore means releasing the lock and dropping the copy.
    json* t = FindTable(doc, name);
    if (!t) continue;
    const json& lb = t->value("locked_by", json());
    if (lb.is_object() && JsonInt(lb.value("sid", json())) == s.sid &&
        JsonInt(lb.value("serial", json())) == s.serial)
      t->erase("locked_by");
  }
  txn = Transaction{};
}

}  // namespace standin
