/*
 * Runs a PL/SQL anonymous block against a database held in a JSON document. RunBlock passes the
 * source through Lex, which yields positioned tokens, then BlockParser, which builds a tree of
 * Blk, St and Ex nodes, then Runner, which walks that tree. Names, argument counts and loop
 * queries are checked while parsing, so the block's statements start to run after the whole text
 * has compiled. Both later stages keep a stack of scopes searched from the innermost outwards, and
 * Runner depends on the parser having refused unknown names. SQL inside the block goes to
 * ExecuteInner with the session and transaction of the caller.
 */
#include "tests/standin/plsql.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "tests/standin/audit.h"
#include "tests/standin/scheduler.h"
#include "tests/standin/version.h"

namespace standin {

using nlohmann::json;

// A document without a "plsql" key yields JSON null here, which differs from "run", so blocks stay
// off unless the document asks for them.
bool BlocksRun(const json& doc) { return doc.value("plsql", json()) == json("run"); }

// A numeric "virtual_clock_ms" takes the place of the system clock. DBMS_SESSION.SLEEP moves that
// key forward, so a later SYSTIMESTAMP in the same block shows the time slept.
std::int64_t DatabaseNowMs(const json& doc) {
  const json& v = doc.value("virtual_clock_ms", json());
  if (v.is_number()) return v.get<std::int64_t>();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

// Works byte by byte. The cast to unsigned char matters because toupper is undefined for negative
// values, which bytes of 0x80 and above can be where char is signed.
std::string Up(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Tokens, with the line and column each begins at (1-based, as Oracle reports them)

enum class T { kIdent, kQuoted, kString, kNumber, kBind, kSym, kEnd };

// The offsets begin and end index the source text, end being one past the last byte. ParseFor
// needs them to copy a query as it was written.
struct Tk {
  T t = T::kEnd;
  std::string text;  // kIdent upper-cased; kQuoted/kString content; kBind name; kSym symbol
  size_t begin = 0, end = 0;
  int line = 1, col = 1;
  // Numbered by occurrence, not by name: `:a := :a + 1` holds occurrences 0 and 1, and each takes
  // its own entry in the caller's bind list.
  int bind = -1;  // kBind: the placeholder's occurrence number in the block
};

// A compile error: ORA-06550 with the position and what was wrong.
OraError CompileError(int line, int col, const std::string& what) {
  // The text already carries its ORA-06550 prefix. Messages with a second position repeat the
  // prefix inside `what`, as Undeclared does.
  return OraError{
      6550,
      "ORA-06550: line " + std::to_string(line) + ", column " + std::to_string(col) + ":\n" + what,
      true};
}

// Bytes of 0x80 and above count as letters, so a name written in UTF-8 stays one token. Digits, _,
// $ and # may follow but not start a name.
bool IdStart(unsigned char c) { return std::isalpha(c) || c >= 0x80; }
bool IdChar(unsigned char c) {
  return std::isalnum(c) || c == '_' || c == '$' || c == '#' || c >= 0x80;
}

// One pass over the source: i is the start of the current token and j moves to one past its end.
// On an error `out` keeps the tokens read so far, and the caller must not parse them.
OraError Lex(std::string_view s, std::vector<Tk>* out) {
  size_t i = 0;
  int line = 1;
  size_t line_start = 0;
  int binds = 0;
  auto advance_to = [&](size_t j) {
    for (; i < j; ++i)
      if (s[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
  };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (std::isspace(c)) {
      advance_to(i + 1);
      continue;
    }
    if (s.compare(i, 2, "--") == 0) {
      size_t e = s.find('\n', i);
      advance_to(e == std::string_view::npos ? s.size() : e);
      continue;
    }
    if (s.compare(i, 2, "/*") == 0) {
      size_t e = s.find("*/", i + 2);
      // A comment that is not closed swallows the rest of the source, so the parser then meets the
      // end token.
      advance_to(e == std::string_view::npos ? s.size() : e + 2);
      continue;
    }
    Tk t;
    t.begin = i;
    t.line = line;
    t.col = static_cast<int>(i - line_start) + 1;
    size_t j = i + 1;
    if (IdStart(c)) {
      while (j < s.size() && IdChar(static_cast<unsigned char>(s[j]))) ++j;
      t.t = T::kIdent;
      t.text = Up(s.substr(i, j - i));
    } else if (c == '"') {
      // Quoted names keep their case and get a kind of their own, so "BEGIN" in quotes is not
      // taken for the keyword. An empty name is refused with the same message as an unclosed one.
      size_t e = s.find('"', i + 1);
      if (e == std::string_view::npos || e == i + 1)
        return CompileError(t.line, t.col, "PLS-00103: Encountered the symbol \"\"\"");
      t.t = T::kQuoted;
      t.text = std::string(s.substr(i + 1, e - i - 1));
      j = e + 1;
    } else if (c == '\'') {
      bool closed = false;
      while (j < s.size()) {
        if (s[j] == '\'') {
          // A doubled quote stands for one quote and does not end the string: 'it''s' gives the
          // text it's.
          if (j + 1 < s.size() && s[j + 1] == '\'') {
            t.text += '\'';
            j += 2;
            continue;
          }
          closed = true;
          ++j;
          break;
        }
        t.text += s[j++];
      }
      if (!closed) return CompileError(t.line, t.col, "PLS-00103: Encountered the symbol \"'\"");
      t.t = T::kString;
    } else if (std::isdigit(c) || (c == '.' && i + 1 < s.size() &&
                                   std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
      // Starting again at i lets the fraction loop read a leading point: in ".5" the first loop
      // takes nothing, then the point and the 5 are taken.
      j = i;
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      // "1..3" is a range, not a number with a point.
      if (j + 1 < s.size() && s[j] == '.' && s[j + 1] != '.') {
        ++j;
        while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      }
      // k looks ahead so that the e is taken only when digits follow. "2e-3" is one number, while
      // "1else" gives the number 1 and then the word ELSE.
      if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
        size_t k = j + 1;
        if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
        if (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) {
          j = k;
          while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
        }
      }
      t.t = T::kNumber;
      t.text = std::string(s.substr(i, j - i));
    } else if (c == ':' && j < s.size() && s[j] != '=' &&
               IdChar(static_cast<unsigned char>(s[j]))) {
      while (j < s.size() && IdChar(static_cast<unsigned char>(s[j]))) ++j;
      // The colon is dropped from the name. ":=" does not reach this branch, because '=' cannot be
      // part of a name.
      t.t = T::kBind;
      t.text = Up(s.substr(i + 1, j - i - 1));
      t.bind = binds++;
    } else {
      static const char* const kTwo[] = {":=", "=>", "||", "<>", "!=", "<=", ">=", ".."};
      t.t = T::kSym;
      // Two-character symbols are tried first; otherwise "<=" would come out as "<" and "=". A
      // lone ':' , '!' or '|' is in neither list and ends in the error below.
      for (const char* sym : kTwo)
        if (s.compare(i, 2, sym) == 0) {
          t.text = sym;
          j = i + 2;
        }
      if (t.text.empty()) {
        if (std::string_view(";,().=<>+-*/%").find(static_cast<char>(c)) == std::string_view::npos)
          return CompileError(
              t.line, t.col,
              "PLS-00103: Encountered the symbol \"" + std::string(1, static_cast<char>(c)) + "\"");
        t.text = std::string(1, static_cast<char>(c));
      }
      // With one spelling of "not equal", the operator table in ParseBinary and the comparison in
      // Runner need just "<>".
      if (t.text == "!=") t.text = "<>";
    }
    t.end = j;
    advance_to(j);
    out->push_back(std::move(t));
  }
  // The closing kEnd token stops the parser's lookahead and gives "end-of-file" errors a position,
  // one past the last character. Because of it the token list of a successful Lex is not empty.
  Tk end;
  end.begin = end.end = s.size();
  end.line = line;
  end.col = static_cast<int>(s.size() - line_start) + 1;
  out->push_back(end);
  return {};
}

// ---------------------------------------------------------------------------------------------
// The parsed block

struct Ex {
  // k tells which of the other fields have a meaning. The literal NULL is a kLit whose lit was
  // left at its default.
  enum K { kLit, kBool, kVar, kField, kBind, kBinary, kNot, kIsNull, kCall } k = kLit;
  Value lit;
  // For kBool, 1 is TRUE and 0 is FALSE; other kinds leave it at -1.
  int boolean = -1;
  std::string name, field, op;  // kVar/kField: variable (and column); kBinary: operator
  bool negate = false;          // kIsNull: IS NOT NULL
  int bind = -1;
  std::vector<std::unique_ptr<Ex>> args;  // operands, or a function's arguments
  int line = 0, col = 0;
};

struct Blk;

// One statement. k selects the fields in use, and several kinds share `args`, so a new kind has to
// say what it keeps there.
struct St {
  enum K {
    kNull,
    kAssign,
    kExec,
    kIf,
    kFor,
    kRange,
    kWhile,
    kLoop,
    kExit,
    kContinue,
    kCall,
    kRaise,
    kBlock,
    kCommit,
    kRollback
  } k = kNull;
  // Where the statement starts. Runner reports this line for an error raised while the statement
  // runs.
  int line = 0, col = 0;
  std::string name;                       // assignment target, procedure, exception, record
  std::unique_ptr<Ex> expr;               // assigned value, EXECUTE IMMEDIATE text
  std::vector<std::unique_ptr<Ex>> args;  // call arguments, USING values; IF, WHILE, WHEN
                                          // conditions; a counting FOR loop's two bounds
  std::vector<std::string> arg_names;     // named notation (upper case), "" positional
  std::vector<std::vector<St>> branches;  // IF: one per condition, then ELSE when present
  std::string query;                      // FOR: the query, variables replaced by placeholders
  std::vector<std::unique_ptr<Ex>> query_binds;  // their values, in placeholder order
  std::vector<St> body;                          // FOR, WHILE, LOOP: the loop body
  bool reverse = false;                          // FOR ... IN REVERSE
  // A shared_ptr accepts Blk while it is merely declared; Blk itself holds St by value and so has
  // to be defined after it.
  std::shared_ptr<Blk> block;                    // a nested block
  int bind = -1;  // an assignment to a placeholder: its occurrence number
};

// A variable or an exception. DATE and TIMESTAMP set none of the type flags, so Runner stores
// their values by the same path as texts.
struct Decl {
  std::string name;
  bool exception = false;
  int code = 0;  // EXCEPTION_INIT
  bool boolean = false;
  bool numeric = false;
  // 0 means no limit. Runner::Assign compares it with the length of the value's text in bytes.
  size_t max_len = 0;  // VARCHAR2(n)
  std::unique_ptr<Ex> init;
};

struct Handler {
  std::vector<std::string> names;  // OTHERS, a predefined exception, or a declared one
  std::vector<St> body;
};

struct Blk {
  std::vector<Decl> decls;
  std::vector<St> body;
  std::vector<Handler> handlers;
};

// The exceptions PL/SQL predefines, with their error codes.
const std::map<std::string, int>& PredefinedExceptions() {
  // PredefinedMessage needs an entry for each code listed here; without one, RAISE of that name
  // would give an "ORA-nnnnn: " with nothing after it.
  static const std::map<std::string, int> kM = {
      {"NO_DATA_FOUND", 1403},       {"TOO_MANY_ROWS", 1422},     {"ZERO_DIVIDE", 1476},
      {"VALUE_ERROR", 6502},         {"INVALID_NUMBER", 1722},    {"DUP_VAL_ON_INDEX", 1},
      {"LOGIN_DENIED", 1017},        {"NOT_LOGGED_ON", 1012},     {"PROGRAM_ERROR", 6501},
      {"STORAGE_ERROR", 6500},       {"TIMEOUT_ON_RESOURCE", 51}, {"INVALID_CURSOR", 1001},
      {"CURSOR_ALREADY_OPEN", 6511},
  };
  return kM;
}

// The messages of the predefined exceptions' errors (Error Messages).
std::string PredefinedMessage(int code) {
  static const std::map<int, std::string> kM = {
      {1403, "no data found"},
      {1422, "exact fetch returns more than requested number of rows"},
      {1476, "divisor is equal to zero"},
      {6502, "PL/SQL: numeric or value error"},
      {1722, "invalid number"},
      {1, "unique constraint violated"},
      {1017, "invalid username/password; logon denied"},
      {1012, "not logged on"},
      {6501, "PL/SQL: program error"},
      {6500, "PL/SQL: storage error"},
      {51, "timeout occurred while waiting for a resource"},
      {1001, "invalid cursor"},
      {6511, "PL/SQL: cursor already open"},
  };
  auto it = kM.find(code);
  return it == kM.end() ? "" : it->second;
}

// The functions an expression may call, with their argument counts.
struct Fn {
  // Both bounds are inclusive.
  int min, max;
};
// The parser accepts exactly these names, and Runner::Function must have a branch for each. A name
// without a branch there would evaluate to NULL with no error.
const std::map<std::string, Fn>& Functions() {
  static const std::map<std::string, Fn> kM = {
      {"TO_CHAR", {1, 1}},      {"UPPER", {1, 1}},
      {"LOWER", {1, 1}},        {"LENGTH", {1, 1}},
      {"NVL", {2, 2}},          {"SQLERRM", {0, 0}},
      {"SQLCODE", {0, 0}},      {"TO_TIMESTAMP_TZ", {2, 2}},
      {"SYSTIMESTAMP", {0, 0}}, {"USER", {0, 0}},
      {"TRIM", {1, 1}},
  };
  return kM;
}

// A recursive descent parser that does not backtrack: choices are made by looking one or two
// tokens ahead. A method that returns false or a null pointer has recorded the error in err_, and
// callers just pass the failure up. The parser keeps references to the tokens and the source, so
// both must outlive it; the finished tree owns its strings and does not need them.
class BlockParser {
 public:
  BlockParser(json& doc, const Session& s, Transaction& txn, std::string_view src,
              const std::vector<Tk>& t)
      : doc_(doc), s_(s), txn_(txn), src_(src), t_(t) {}

  // The outermost END needs its semicolon, and nothing but blanks and comments may follow it, so a
  // trailing "/" is refused.
  OraError Parse(Blk* out) {
    if (!ParseBlock(out)) return err_;
    if (!Sym(";"))
      return Fail(Peek(), "PLS-00103: Encountered the symbol \"" + Word(Peek()) +
                              "\" when expecting \";\"");
    if (Peek().t != T::kEnd)
      return Fail(Peek(), "PLS-00103: Encountered the symbol \"" + Word(Peek()) + "\"");
    return {};
  }

 private:
  // Looking past the end gives the kEnd token again, so callers may peek two tokens ahead without
  // checking the length.
  const Tk& Peek(size_t ahead = 0) const { return t_[std::min(p_ + ahead, t_.size() - 1)]; }
  // Stays on kEnd once there. The reference returned points into the token list, which does not
  // change while parsing, so it remains valid after further calls.
  const Tk& Next() {
    const Tk& t = Peek();
    if (p_ < t_.size() - 1) ++p_;
    return t;
  }
  // Lex has upper-cased identifiers, so kw must be written in upper case. Strings and quoted names
  // do not match because of their kind.
  bool IsKw(const char* kw, size_t ahead = 0) const {
    return Peek(ahead).t == T::kIdent && Peek(ahead).text == kw;
  }
  bool Kw(const char* kw) {
    if (!IsKw(kw)) return false;
    Next();
    return true;
  }
  bool IsSym(const char* sym, size_t ahead = 0) const {
    return Peek(ahead).t == T::kSym && Peek(ahead).text == sym;
  }
  bool Sym(const char* sym) {
    if (!IsSym(sym)) return false;
    Next();
    return true;
  }
  static std::string Word(const Tk& t) { return t.t == T::kEnd ? "end-of-file" : t.text; }
  // Keeps the first error. Methods further up may fail again while the parse unwinds, and the
  // message nearest to the cause must survive that.
  OraError Fail(const Tk& at, const std::string& what) {
    if (!err_) err_ = CompileError(at.line, at.col, what);
    return err_;
  }
  bool Expect(const char* sym) {
    if (Sym(sym)) return true;
    Fail(Peek(), "PLS-00103: Encountered the symbol \"" + Word(Peek()) + "\" when expecting \"" +
                     sym + "\"");
    return false;
  }
  bool ExpectKw(const char* kw) {
    if (Kw(kw)) return true;
    Fail(Peek(), "PLS-00103: Encountered the symbol \"" + Word(Peek()) + "\" when expecting \"" +
                     kw + "\"");
    return false;
  }
  // For PL/SQL that may be valid but that this parser does not handle. It returns false so that a
  // caller can return the call itself.
  bool NotModelled(const Tk& at, const std::string& what) {
    Fail(at, "not modelled by the stand-in: " + what);
    return false;
  }
  // Gives the two-part message of a statement dropped over an unknown name, with the same position
  // in both parts.
  bool Undeclared(const Tk& at, const std::string& name) {
    Fail(at, "PLS-00201: identifier '" + name + "' must be declared\nORA-06550: line " +
                 std::to_string(at.line) + ", column " + std::to_string(at.col) +
                 ":\nPL/SQL: Statement ignored");
    return false;
  }

  // Names in scope: variables (with whether they are records) and exceptions.
  struct Scope {
    std::map<std::string, bool> vars;  // name -> is a FOR loop record
    std::set<std::string> read_only;   // constants and loop indexes
    std::set<std::string> exceptions;
  };
  // The innermost scope that has the name decides. If an outer block declares x as a constant and
  // an inner one declares its own x, the inner x can be assigned.
  bool ReadOnly(const std::string& n) const {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it)
      if (it->vars.count(n)) return it->read_only.count(n) > 0;
    return false;
  }
  // The result answers two questions: null means that the name is unknown, and the bool it points
  // to says whether the name is a loop record.
  const bool* FindVar(const std::string& n) const {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it)
      if (auto f = it->vars.find(n); f != it->vars.end()) return &f->second;
    return nullptr;
  }
  bool FindException(const std::string& n) const {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it)
      if (it->exceptions.count(n)) return true;
    return PredefinedExceptions().count(n) > 0;
  }

  // Popping the scope here covers every way out of ParseBlockInScope, failures included.
  bool ParseBlock(Blk* b) {
    scopes_.emplace_back();
    bool ok = ParseBlockInScope(b);
    scopes_.pop_back();
    return ok;
  }

  bool ParseBlockInScope(Blk* b) {
    if (Kw("DECLARE")) {
      while (!IsKw("BEGIN")) {
        // ExpectKw cannot succeed at the end of the text; it is called for its message, which then
        // asks for BEGIN.
        if (Peek().t == T::kEnd) return ExpectKw("BEGIN");
        if (!ParseDecl(b)) return false;
      }
    }
    if (!ExpectKw("BEGIN")) return false;
    // ParseStatements stops in front of EXCEPTION or END without consuming it, so the tests below
    // still see the word.
    if (!ParseStatements(&b->body, {"EXCEPTION", "END"})) return false;
    if (Kw("EXCEPTION")) {
      while (Kw("WHEN")) {
        Handler h;
        do {
          const Tk& n = Peek();
          if (n.t != T::kIdent) return Expect("THEN");
          // OTHERS is not an exception in any scope and has to be let through by hand. Any other
          // name must be known at this point.
          if (n.text != "OTHERS" && !FindException(n.text)) return Undeclared(n, n.text);
          h.names.push_back(n.text);
          Next();
        } while (Kw("OR"));
        if (!ExpectKw("THEN")) return false;
        // A counter and not a flag, because a handler may hold a block with handlers of its own,
        // and leaving the inner one must not end the outer.
        ++in_handler_;
        const bool ok = ParseStatements(&h.body, {"WHEN", "END"});
        --in_handler_;
        if (!ok) return false;
        b->handlers.push_back(std::move(h));
      }
    }
    if (!ExpectKw("END")) return false;
    if (Peek().t == T::kIdent) Next();  // END label
    return true;
  }

  bool ParseDecl(Blk* b) {
    const Tk& at = Peek();
    if (Kw("PRAGMA")) {
      if (!ExpectKw("EXCEPTION_INIT") || !Expect("(")) return false;
      const Tk& n = Next();
      auto d = std::find_if(b->decls.begin(), b->decls.end(),
                            [&](const Decl& x) { return x.exception && x.name == n.text; });
      if (d == b->decls.end()) return Undeclared(n, n.text);
      if (!Expect(",")) return false;
      // The sign is a token of its own and is dropped, because error codes are kept positive in
      // Decl, Var and Raised.
      Sym("-");
      const Tk& num = Next();
      if (num.t != T::kNumber) return NotModelled(num, "EXCEPTION_INIT with this argument");
      d->code = std::atoi(num.text.c_str());  // -1918 names ORA-01918
      return Expect(")") && Expect(";");
    }
    if (at.t != T::kIdent) return NotModelled(at, "this declaration");
    if (IsKw("CURSOR") || IsKw("TYPE") || IsKw("PROCEDURE") || IsKw("FUNCTION"))
      return NotModelled(at, at.text + " declarations");
    Decl d;
    d.name = Next().text;
    if (Kw("EXCEPTION")) {
      d.exception = true;
      // Entering the name at once lets the handlers and RAISE statements further down find it.
      scopes_.back().exceptions.insert(d.name);
      b->decls.push_back(std::move(d));
      return Expect(";");
    }
    const bool constant = Kw("CONSTANT");
    const Tk& type = Next();
    if (type.t != T::kIdent) return NotModelled(type, "this declaration");
    static const std::set<std::string> kNumeric = {"NUMBER", "INTEGER", "PLS_INTEGER",
                                                   "BINARY_INTEGER", "SIMPLE_INTEGER"};
    static const std::set<std::string> kTexts = {"VARCHAR2", "VARCHAR", "CHAR", "CLOB"};
    if (kNumeric.count(type.text)) {
      d.numeric = true;
    } else if (type.text == "BOOLEAN") {
      d.boolean = true;
    } else if (!kTexts.count(type.text) && type.text != "DATE" && type.text != "TIMESTAMP") {
      return NotModelled(type, "the type " + type.text);
    }
    if (IsSym("%")) return NotModelled(Peek(), "%TYPE and %ROWTYPE");
    // Precision and scale of a number, or the fraction digits of a TIMESTAMP, are read and
    // dropped. For text types the size becomes the limit that Assign applies.
    if (Sym("(")) {
      const Tk& n = Next();
      if (n.t != T::kNumber) return Expect(")");
      if (kTexts.count(type.text)) d.max_len = static_cast<size_t>(std::atol(n.text.c_str()));
      if (Sym(",")) Next();
      Kw("BYTE") || Kw("CHAR");
      if (!Expect(")")) return false;
    }
    if (type.text == "TIMESTAMP" && Kw("WITH")) {
      if (!ExpectKw("TIME") || !ExpectKw("ZONE")) return false;
    }
    if (Kw("NOT") && !ExpectKw("NULL")) return false;
    if (Sym(":=") || Kw("DEFAULT")) {
      d.init = ParseExpr();
      if (!d.init) return false;
    }
    scopes_.back().vars[d.name] = false;
    // Constants share this set with the index of a counting loop, and ParseStatement refuses both
    // as targets.
    if (constant) scopes_.back().read_only.insert(d.name);
    b->decls.push_back(std::move(d));
    return Expect(";");
  }

  bool AtAny(const std::vector<const char*>& words) const {
    for (const char* w : words)
      if (IsKw(w)) return true;
    return false;
  }

  // Reads up to one of the words in `until` and leaves that word unread. At the end of the text
  // the error names the last word of the list, so callers put END there. `out` must start empty: a
  // list without statements is an error, which is why an empty branch has to hold NULL;.
  bool ParseStatements(std::vector<St>* out, const std::vector<const char*>& until) {
    while (!AtAny(until)) {
      if (Peek().t == T::kEnd) return ExpectKw(until.back());
      St st;
      if (!ParseStatement(&st)) return false;
      out->push_back(std::move(st));
    }
    if (out->empty())
      return Fail(Peek(), "PLS-00103: Encountered the symbol \"" + Word(Peek()) +
                              "\" when expecting one of the following statements"),
             false;
    return true;
  }

  // A call may have no parentheses at all. arg_names grows together with args, so index i refers
  // to the same argument in both, and named arguments are told apart by the "=>" one token ahead.
  bool ParseArgs(St* st) {
    if (!Sym("(")) return true;
    if (Sym(")")) return true;
    do {
      std::string name;
      if ((Peek().t == T::kIdent || Peek().t == T::kQuoted) && IsSym("=>", 1)) {
        name = Up(Next().text);
        Next();
      }
      auto e = ParseExpr();
      if (!e) return false;
      st->args.push_back(std::move(e));
      st->arg_names.push_back(name);
    } while (Sym(","));
    return Expect(")");
  }

  // Chooses by the first word. Assignments and procedure calls come last because they can start
  // with any identifier, so a keyword tested after them would be taken for a name.
  bool ParseStatement(St* st) {
    const Tk& at = Peek();
    st->line = at.line;
    st->col = at.col;
    // :placeholder := expr; the client's variable, bound IN OUT as every placeholder of a block.
    if (at.t == T::kBind) {
      st->bind = Next().bind;
      if (!Sym(":=")) return Expect(":=");
      st->k = St::kAssign;
      st->expr = ParseExpr();
      return st->expr && Expect(";");
    }
    if (at.t != T::kIdent) {
      if (at.t == T::kSym && at.text == "<") return NotModelled(at, "labels");
      return Fail(at, "PLS-00103: Encountered the symbol \"" + Word(at) + "\""), false;
    }
    // The word is tested but not consumed, because ParseBlock reads DECLARE and BEGIN itself.
    if (IsKw("BEGIN") || IsKw("DECLARE")) {
      st->k = St::kBlock;
      st->block = std::make_shared<Blk>();
      return ParseBlock(st->block.get()) && Expect(";");
    }
    // Nothing is stored, since kNull is what a new St starts with.
    if (Kw("NULL")) return Expect(";");
    if (Kw("EXECUTE")) {
      if (!ExpectKw("IMMEDIATE")) return false;
      st->k = St::kExec;
      st->expr = ParseExpr();
      if (!st->expr) return false;
      if (IsKw("INTO") || IsKw("BULK") || IsKw("RETURNING") || IsKw("RETURN"))
        return NotModelled(Peek(), "EXECUTE IMMEDIATE ... " + Peek().text);
      if (Kw("USING")) {
        do {
          Kw("IN");
          auto e = ParseExpr();
          if (!e) return false;
          st->args.push_back(std::move(e));
        } while (Sym(","));
      }
      return Expect(";");
    }
    if (Kw("IF")) {
      st->k = St::kIf;
      do {
        auto c = ParseExpr();
        if (!c) return false;
        st->args.push_back(std::move(c));
        if (!ExpectKw("THEN")) return false;
        st->branches.emplace_back();
        if (!ParseStatements(&st->branches.back(), {"ELSIF", "ELSE", "END"})) return false;
      } while (Kw("ELSIF"));
      if (Kw("ELSE")) {
        // ELSE adds a branch without a condition: IF a ELSIF b ELSE gives two args and three
        // branches, and Runner knows the ELSE by its index being past the args.
        st->branches.emplace_back();
        if (!ParseStatements(&st->branches.back(), {"END"})) return false;
      }
      return ExpectKw("END") && ExpectKw("IF") && Expect(";");
    }
    if (Kw("FOR")) return ParseFor(st);
    if (Kw("WHILE")) {
      st->k = St::kWhile;
      auto c = ParseExpr();
      if (!c) return false;
      st->args.push_back(std::move(c));
      return ExpectKw("LOOP") && ParseLoopBody(st);
    }
    if (Kw("LOOP")) {
      st->k = St::kLoop;
      return ParseLoopBody(st);
    }
    if (IsKw("EXIT") || IsKw("CONTINUE")) {
      st->k = Next().text == "EXIT" ? St::kExit : St::kContinue;
      // loops_ is not reset for a nested block, so EXIT is accepted in a block inside a loop. At
      // run time flow_ passes through RunBlk in the same way to reach that loop.
      if (loops_ == 0)
        return Fail(at,
                    "PLS-00376: illegal " + at.text + " statement; it must appear inside a loop"),
               false;
      // Without WHEN args stays empty, which Runner reads as unconditional.
      if (Kw("WHEN")) {
        auto c = ParseExpr();
        if (!c) return false;
        st->args.push_back(std::move(c));
      } else if (Peek().t == T::kIdent) {
        return NotModelled(Peek(), "labels");
      }
      return Expect(";");
    }
    // Caught here by name, since they would otherwise fall through to the procedure call below and
    // be reported as undeclared identifiers.
    if (IsKw("GOTO") || IsKw("CASE") || IsKw("RETURN") || IsKw("OPEN") || IsKw("FETCH") ||
        IsKw("CLOSE") || IsKw("FORALL"))
      return NotModelled(at, at.text + " statements");
    if (IsKw("SELECT") || IsKw("INSERT") || IsKw("UPDATE") || IsKw("DELETE") || IsKw("MERGE") ||
        IsKw("LOCK") || IsKw("SAVEPOINT") || IsKw("SET"))
      return NotModelled(at, "static SQL (" + at.text + ") in a block; use EXECUTE IMMEDIATE");
    if (Kw("COMMIT") || Kw("ROLLBACK")) {
      st->k = at.text == "COMMIT" ? St::kCommit : St::kRollback;
      Kw("WORK");
      return Expect(";");
    }
    if (Kw("RAISE")) {
      st->k = St::kRaise;
      if (Peek().t == T::kIdent) {
        const Tk& n = Next();
        if (!FindException(n.text)) return Undeclared(n, n.text);
        // The name is left empty for a bare RAISE, and Runner takes that as raising the current
        // exception again. The in_handler_ test below makes sure that there is one.
        st->name = n.text;
      } else if (in_handler_ == 0) {
        return Fail(at,
                    "PLS-00367: a RAISE statement with no exception name must be inside an "
                    "exception handler"),
               false;
      }
      return Expect(";");
    }
    // name := expr; or a procedure call name[.name](args);
    std::string name = Next().text;
    if (Sym(":=")) {
      const bool* rec = FindVar(name);
      // A loop record as a whole is no target, so it is refused along with unknown names.
      if (!rec || *rec) return Undeclared(at, name);
      if (ReadOnly(name)) {
        Fail(at, "PLS-00363: expression '" + name +
                     "' cannot be used as an assignment target\nORA-06550: line " +
                     std::to_string(at.line) + ", column " + std::to_string(at.col) +
                     ":\nPL/SQL: Statement ignored");
        return false;
      }
      st->k = St::kAssign;
      st->name = name;
      st->expr = ParseExpr();
      return st->expr && Expect(";");
    }
    // Joins the parts into one upper-case name such as DBMS_SESSION.SLEEP, the form that
    // KnownProcedure and Runner::Call compare.
    while (Sym(".")) {
      const Tk& part = Next();
      if (part.t != T::kIdent && part.t != T::kQuoted) return Expect(";");
      name += "." + Up(part.text);
    }
    st->k = St::kCall;
    st->name = name;
    // The arguments are parsed before the procedure's name is checked, so a mistake among them is
    // the one reported when both are wrong.
    if (!ParseArgs(st)) return false;
    if (!KnownProcedure(at, name)) return false;
    return Expect(";");
  }

  // Must agree with Runner::Call, which treats a name that it does not recognise as a
  // DBMS_SCHEDULER procedure. A name accepted here therefore needs a branch there.
  bool KnownProcedure(const Tk& at, const std::string& name) {
    if (name == "RAISE_APPLICATION_ERROR" || name == "DBMS_OUTPUT.PUT_LINE" ||
        name == "DBMS_SESSION.SET_IDENTIFIER" || name == "DBMS_SESSION.CLEAR_IDENTIFIER")
      return true;
    if (name == "DBMS_SESSION.SLEEP") {
      // DBMS_SESSION.SLEEP came with 18c.
      if (ServerRelease(doc_)[0] < 18) {
        Fail(at, "PLS-00302: component 'SLEEP' must be declared\nORA-06550: line " +
                     std::to_string(at.line) + ", column " + std::to_string(at.col) +
                     ":\nPL/SQL: Statement ignored");
        return false;
      }
      return true;
    }
    if (name.rfind("DBMS_SCHEDULER.", 0) == 0) {
      // 15 is the length of "DBMS_SCHEDULER.", so the procedure's bare name is what gets looked
      // up.
      if (SchedulerProcedure(name.substr(15))) return true;
      return NotModelled(at, name);
    }
    if (name.rfind("DBMS_", 0) == 0) return NotModelled(at, name);
    // Names the first part alone: a call of foo.bar(1) reports 'FOO'.
    return Undeclared(at, name.substr(0, name.find('.')));
  }

  // Covers both kinds of FOR. An opening parenthesis followed by SELECT makes it a query loop, and
  // anything else, such as (1)..3, goes to ParseRange.
  bool ParseFor(St* st) {
    st->k = St::kFor;
    const Tk& rec = Next();
    if (rec.t != T::kIdent) return Expect("IN");
    st->name = rec.text;
    if (!ExpectKw("IN")) return false;
    if (!IsSym("(") || !IsKw("SELECT", 1)) return ParseRange(st);
    Next();
    // The query runs as written, with each PL/SQL variable, record field and placeholder in it
    // replaced by a placeholder of its own.
    size_t depth = 1;
    // The source offset up to which text has been copied into q. The gap before each token is
    // copied as well, so spacing and comments inside the query stay as written.
    size_t last = Peek().begin;
    std::string q;
    int n = 0;
    while (true) {
      const Tk& t = Peek();
      if (t.t == T::kEnd) return Expect(")");
      if (t.t == T::kSym && t.text == "(") ++depth;
      // The parenthesis that opened the query counts as depth 1. Those of subqueries and function
      // calls bring the depth back to 1 and are copied; the one that reaches 0 ends the query.
      if (t.t == T::kSym && t.text == ")" && --depth == 0) break;
      if (t.t == T::kSym && t.text == ";")
        return Fail(t, "PLS-00103: Encountered the symbol \";\""), false;
      std::unique_ptr<Ex> value;
      size_t end = t.end;
      // A name after a point is a column, so t.id stays as it is even when the block has a
      // variable called id.
      const bool after_dot = p_ > 0 && t_[p_ - 1].t == T::kSym && t_[p_ - 1].text == ".";
      if (t.t == T::kBind) {
        value = std::make_unique<Ex>();
        value->k = Ex::kBind;
        value->bind = t.bind;
      } else if (t.t == T::kIdent && !after_dot && FindVar(t.text)) {
        value = std::make_unique<Ex>();
        value->name = t.text;
        if (*FindVar(t.text)) {
          if (!IsSym(".", 1) || Peek(2).t != T::kIdent) return NotModelled(t, "a whole record");
          value->k = Ex::kField;
          value->field = Peek(2).text;
          // A record field spans three tokens. These two calls and the Next at the end of the loop
          // step over all of them, and moving `end` keeps ".column" from being copied after the
          // placeholder.
          end = Peek(2).end;
          Next();
          Next();
        } else {
          value->k = Ex::kVar;
        }
      }
      q += std::string(src_.substr(last, t.begin - last));
      if (value) {
        // With a variable v_id, "WHERE id = v_id" becomes "WHERE id = :pv1". Placeholder :pvN
        // belongs to query_binds[N-1], the order in which Runner evaluates the values.
        q += ":pv" + std::to_string(++n);
        st->query_binds.push_back(std::move(value));
      } else {
        q += std::string(src_.substr(t.begin, t.end - t.begin));
      }
      last = end;
      Next();
    }
    st->query = q;
    Next();  // ')'
    // Compiling the block checks the query as it checks static SQL: the view must exist for the
    // owner and the columns read through the record must be in its select list.
    Result r = ExecuteInner(doc_, s_, txn_, st->query, {}, true);
    if (r.error)
      return Fail(rec, "PL/SQL: " + r.error.Formatted() + "\nORA-06550: line " +
                           std::to_string(rec.line) + ", column " + std::to_string(rec.col) +
                           ":\nPL/SQL: SQL Statement ignored"),
             false;
    if (!ExpectKw("LOOP")) return false;
    // The record's scope opens after the query has been read, so the query cannot refer to the
    // record that it fills.
    scopes_.emplace_back();
    scopes_.back().vars[st->name] = true;
    records_[st->name] = r.columns;
    bool ok = ParseLoopBody(st);
    scopes_.pop_back();
    return ok;
  }

  // FOR i IN [REVERSE] lo..hi LOOP: the index is a read-only variable of the loop's own scope;
  // the bounds are read in the enclosing one.
  bool ParseRange(St* st) {
    st->k = St::kRange;
    // The bounds are written low to high in either direction: both 1..3 and REVERSE 1..3 have args
    // 1 and 3, and Runner counts the second as 3, 2, 1.
    st->reverse = Kw("REVERSE");
    for (int i = 0; i < 2; ++i) {
      auto e = ParseExpr();
      if (!e) return false;
      st->args.push_back(std::move(e));
      if (i == 0 && !Expect("..")) return false;
    }
    if (!ExpectKw("LOOP")) return false;
    scopes_.emplace_back();
    scopes_.back().vars[st->name] = false;
    scopes_.back().read_only.insert(st->name);
    bool ok = ParseLoopBody(st);
    scopes_.pop_back();
    return ok;
  }

  // The statements after LOOP, then END LOOP;
  bool ParseLoopBody(St* st) {
    // loops_ goes down before `ok` is looked at, so it is balanced on failure too.
    ++loops_;
    bool ok = ParseStatements(&st->body, {"END"});
    --loops_;
    return ok && ExpectKw("END") && ExpectKw("LOOP") && Expect(";");
  }

  // expr := or-expr; precedence OR < AND < NOT < comparison < || and + - < * /
  std::unique_ptr<Ex> ParseExpr() { return ParseBinary(0); }

  // Each level reads its operands from the next one and folds to the left, so 10 - 3 - 2 is (10 -
  // 3) - 2 = 5. In 1 + 2 * 3, level 4 takes the 1 and the +, level 5 returns 2 * 3 as the right
  // operand, and the result is 7. The empty entry at level 2 holds the place of NOT, and past the
  // table come the primaries.
  std::unique_ptr<Ex> ParseBinary(int level) {
    static const std::vector<std::vector<const char*>> kOps = {
        {"OR"}, {"AND"}, {}, {"=", "<>", "<", ">", "<=", ">="}, {"||", "+", "-"}, {"*", "/"}};
    if (level == 2) {  // NOT
      const Tk& at = Peek();
      if (Kw("NOT")) {
        auto e = std::make_unique<Ex>();
        e->k = Ex::kNot;
        e->line = at.line;
        e->col = at.col;
        // Calling its own level allows NOT NOT x. The operand reaches down through the
        // comparisons, so NOT a = b means NOT (a = b).
        auto a = ParseBinary(2);
        if (!a) return nullptr;
        e->args.push_back(std::move(a));
        return e;
      }
      return ParseBinary(3);
    }
    if (level >= static_cast<int>(kOps.size())) return ParsePrimary();
    auto left = ParseBinary(level + 1);
    if (!left) return nullptr;
    while (true) {
      const Tk& at = Peek();
      // IS [NOT] NULL follows its operand and wraps what has been read so far. It sits at the
      // level of comparisons, so a || b IS NULL tests the joined text.
      if (level == 3 && Kw("IS")) {
        auto e = std::make_unique<Ex>();
        e->k = Ex::kIsNull;
        e->negate = Kw("NOT");
        if (!ExpectKw("NULL")) return nullptr;
        e->args.push_back(std::move(left));
        left = std::move(e);
        continue;
      }
      std::string op;
      // AND and OR arrive as identifiers and the rest as symbols. Checking the kind keeps a string
      // literal 'OR' from being read as an operator.
      for (const char* o : kOps[level])
        if ((at.t == T::kSym && at.text == o) || (at.t == T::kIdent && at.text == o)) op = o;
      if (op.empty()) return left;
      Next();
      auto right = ParseBinary(level + 1);
      if (!right) return nullptr;
      auto e = std::make_unique<Ex>();
      e->k = Ex::kBinary;
      e->op = op;
      e->line = at.line;
      e->col = at.col;
      e->args.push_back(std::move(left));
      e->args.push_back(std::move(right));
      left = std::move(e);
    }
  }

  std::unique_ptr<Ex> ParsePrimary() {
    const Tk& t = Peek();
    auto e = std::make_unique<Ex>();
    e->line = t.line;
    e->col = t.col;
    if (t.t == T::kSym && t.text == "(") {
      Next();
      auto inner = ParseExpr();
      if (!inner || !Expect(")")) return nullptr;
      return inner;
    }
    // A minus sign gets here where an operand is due, as in a - -3. It is accepted in front of a
    // number literal; before anything else it ends in the error for an unexpected symbol.
    if (t.t == T::kSym && t.text == "-" && Peek(1).t == T::kNumber) {
      Next();
      Decimal d;
      ParseDecimal("-" + Next().text, &d);
      e->lit = NumberValue(d);
      return e;
    }
    if (t.t == T::kNumber) {
      Decimal d;
      ParseDecimal(Next().text, &d);
      e->lit = NumberValue(d);
      return e;
    }
    if (t.t == T::kString) {
      e->lit = Value::Text(Next().text);
      return e;
    }
    if (t.t == T::kBind) {
      e->k = Ex::kBind;
      e->bind = Next().bind;
      return e;
    }
    if (t.t != T::kIdent) {
      Fail(t, "PLS-00103: Encountered the symbol \"" + Word(t) + "\"");
      return nullptr;
    }
    if (t.text == "NULL") {
      Next();
      return e;
    }
    if (t.text == "TRUE" || t.text == "FALSE") {
      e->k = Ex::kBool;
      e->boolean = Next().text == "TRUE" ? 1 : 0;
      return e;
    }
    // DATE and TIMESTAMP start a literal just when a string follows; otherwise they are looked up
    // like other names.
    if ((t.text == "TIMESTAMP" || t.text == "DATE") && Peek(1).t == T::kString) {
      // ANSI literals, as in SQL: DATE 'YYYY-MM-DD', TIMESTAMP 'YYYY-MM-DD HH24:MI:SS[.FF][ TZ]'.
      const bool date = Next().text == "DATE";
      const Tk& lit = Next();
      DateTime dt;
      // The length test keeps a time of day out of a DATE literal, since 'YYYY-MM-DD' is exactly
      // 10 characters.
      if (!ParseDateTime(lit.text, &dt) || (date && lit.text.size() != 10)) {
        Fail(lit, "PL/SQL: ORA-01861: literal does not match format string");
        return nullptr;
      }
      dt.is_timestamp = !date;
      e->lit = Value{Value::kDateTime, 0, FormatDateTime(dt)};
      return e;
    }
    if (t.text == "INTERVAL" || t.text == "CASE" || t.text == "SYSDATE")
      return NotModelled(t, t.text + " in an expression"), nullptr;
    const std::string name = Next().text;
    // Variables are looked up before functions, so a variable called USER hides the function of
    // that name.
    if (const bool* rec = FindVar(name)) {
      if (!*rec) {
        e->k = Ex::kVar;
        e->name = name;
        return e;
      }
      if (!Expect(".")) return nullptr;
      const Tk& f = Next();
      e->k = Ex::kField;
      e->name = name;
      e->field = f.t == T::kQuoted ? f.text : Up(f.text);
      // The columns found when the loop's query was checked, so a misspelled field fails at
      // compile time and not in the middle of a run.
      const auto& cols = records_[name];
      if (std::none_of(cols.begin(), cols.end(),
                       [&](const Column& c) { return c.name == e->field; })) {
        Fail(f, "PLS-00302: component '" + e->field + "' must be declared");
        return nullptr;
      }
      return e;
    }
    auto fn = Functions().find(name);
    if (fn == Functions().end()) {
      Undeclared(t, name);
      return nullptr;
    }
    e->k = Ex::kCall;
    e->name = name;
    // The parentheses are optional, as SQLERRM and USER are usually written without them. The
    // count below still refuses a bare UPPER, which needs one argument.
    if (Sym("(")) {
      if (!IsSym(")")) {
        do {
          auto a = ParseExpr();
          if (!a) return nullptr;
          e->args.push_back(std::move(a));
        } while (Sym(","));
      }
      if (!Expect(")")) return nullptr;
    }
    const int n = static_cast<int>(e->args.size());
    if (n < fn->second.min || n > fn->second.max) {
      Fail(t, "PLS-00306: wrong number or types of arguments in call to '" + name + "'");
      return nullptr;
    }
    return e;
  }

  json& doc_;
  const Session& s_;
  Transaction& txn_;
  // Must be the very text that Lex read, because the token offsets index into it.
  std::string_view src_;
  const std::vector<Tk>& t_;
  // Stays within the token list, at most on the closing kEnd.
  size_t p_ = 0;
  OraError err_;
  std::vector<Scope> scopes_;
  std::map<std::string, std::vector<Column>> records_;
  int in_handler_ = 0;  // exception handlers being parsed, for RAISE without a name
  int loops_ = 0;       // loops being parsed, for EXIT and CONTINUE
};

// ---------------------------------------------------------------------------------------------
// Running a parsed block

// An exception on its way out: the error code handlers compare, the full text (several lines
// for errors raised below this block), and the line of the block it was raised at.
struct Raised {
  // Positive, so ORA-01403 is 1403; SQLCODE turns the sign.
  int code = 0;
  std::string text;
  // 0 means not known yet. Runner::Run fills it in at the innermost statement that the exception
  // passes.
  int line = 0;
  std::string user_exception;  // a declared exception without EXCEPTION_INIT
  bool fatal = false;          // no handler catches it: the loop bound (ours)
};

// The loop passes one run of a block may make in all (ours): a broken block ends instead of
// spinning for ever.
constexpr int kMaxLoopPasses = 100000;

// The result of an expression. SQL values and BOOLEANs are kept apart, and for a BOOLEAN v has no
// meaning, so test IsBool before reading v.
struct PV {
  Value v;
  int boolean = -2;  // -2: not a BOOLEAN; -1 NULL; 0 FALSE; 1 TRUE
  bool IsBool() const { return boolean != -2; }
};

// NULL becomes an empty text, which is what makes NULL vanish in a concatenation.
std::string TextOf(const Value& v) {
  switch (v.kind) {
    case Value::kNull:
      return "";
    case Value::kInt:
      return std::to_string(v.i);
    case Value::kDecimal:
    case Value::kText:
      return v.s;
    case Value::kDateTime:
      return DisplayDateTime(v.s);
  }
  return "";
}

// `what` is appended directly and so brings its own ": ". The line is left at 0 for Run to fill
// in.
Raised ValueError(const std::string& what) {
  return {6502, "ORA-06502: PL/SQL: numeric or value error" + what, 0, {}};
}

// Text is accepted with blanks around it, so '  12 ' gives 12. NULL and date values return false,
// and callers that treat NULL differently have to test for it first.
bool ToNumber(const Value& v, Decimal* d) {
  if (v.Numeric()) {
    *d = ToDecimal(v);
    return true;
  }
  if (v.kind == Value::kText) {
    std::string s = v.s;
    s.erase(0, s.find_first_not_of(' '));
    s.erase(s.find_last_not_of(' ') + 1);
    return ParseDecimal(s, d);
  }
  return false;
}

// Goes through a double, so digits beyond its precision are rounded away.
double AsDouble(const Decimal& d) { return std::strtod(CanonicalNumber(d).c_str(), nullptr); }

// TO_TIMESTAMP_TZ(text, mask) for the mask elements YYYY, MM, DD, HH24 (HH, HH12 read as
// 24-hour), MI, SS, FF[1-9], TZH, TZM, TZR (UTC, GMT or an offset) and separators.
bool ToTimestampTz(const std::string& text, const std::string& mask, DateTime* out) {
  DateTime t;
  t.is_timestamp = true;
  t.has_zone = true;
  // Elements are matched without regard to case. The copy is as long as mask, so separators can be
  // compared with mask[i] at the same index.
  std::string m = Up(mask);
  size_t i = 0, j = 0;
  bool zone_negative = false;
  // Takes one to max digits, so MM reads both "7" and "07". j moves only when there was a digit.
  auto digits = [&](size_t max, int* v) {
    size_t k = j;
    while (k < text.size() && k - j < max && std::isdigit(static_cast<unsigned char>(text[k]))) ++k;
    if (k == j) return false;
    *v = std::atoi(text.substr(j, k - j).c_str());
    j = k;
    return true;
  };
  int tzh = 0, tzm = 0;
  while (i < m.size()) {
    auto at = [&](const char* e) { return m.compare(i, std::strlen(e), e) == 0; };
    if (at("YYYY")) {
      if (!digits(4, &t.year)) return false;
      i += 4;
    } else if (at("MM")) {
      if (!digits(2, &t.month)) return false;
      i += 2;
    } else if (at("DD")) {
      if (!digits(2, &t.day)) return false;
      i += 2;
    } else if (at("HH24") || at("HH12")) {
      // The four-letter forms have to be tested before plain HH, or the 24 would remain in the
      // mask and be compared with the text as a separator.
      if (!digits(2, &t.hour)) return false;
      i += 4;
    } else if (at("HH")) {
      if (!digits(2, &t.hour)) return false;
      i += 2;
    } else if (at("MI")) {
      if (!digits(2, &t.minute)) return false;
      i += 2;
    } else if (at("SS")) {
      if (!digits(2, &t.second)) return false;
      i += 2;
    } else if (at("FF")) {
      i += 2;
      if (i < m.size() && std::isdigit(static_cast<unsigned char>(m[i]))) ++i;
      size_t k = j;
      while (k < text.size() && std::isdigit(static_cast<unsigned char>(text[k]))) ++k;
      std::string f = text.substr(j, k - j);
      if (f.empty() || f.size() > 9) return false;
      // Padding on the right turns a fraction into nanoseconds: "5" becomes "500000000", half a
      // second.
      f.resize(9, '0');
      t.nanos = std::atoi(f.c_str());
      j = k;
    } else if (at("TZH")) {
      if (j < text.size() && (text[j] == '+' || text[j] == '-')) zone_negative = text[j++] == '-';
      if (!digits(2, &tzh)) return false;
      i += 3;
    } else if (at("TZM")) {
      if (!digits(2, &tzm)) return false;
      i += 3;
    } else if (at("TZR")) {
      std::string rest = Up(text.substr(j));
      if (rest.rfind("UTC", 0) == 0 || rest.rfind("GMT", 0) == 0) {
        j += 3;
      } else if (j < text.size() && (text[j] == '+' || text[j] == '-')) {
        zone_negative = text[j++] == '-';
        // The checks run from left to right and each moves j on, so the length test has to come
        // before the colon is read. "+05:30" leaves tzh at 5 and tzm at 30.
        if (!digits(2, &tzh) || j >= text.size() || text[j++] != ':' || !digits(2, &tzm))
          return false;
      } else {
        return false;
      }
      i += 3;
    } else if (std::isalpha(static_cast<unsigned char>(m[i]))) {
      return false;  // an element the stand-in does not read
    } else {
      if (j >= text.size() || text[j] != mask[i]) return false;
      ++i;
      ++j;
    }
  }
  // Text left over after the mask ends is a mismatch.
  if (j != text.size()) return false;
  // The sign applies to hours and minutes together: "-05:30" is -(5 * 60 + 30) = -330. Negating
  // the hours alone would give -270.
  t.zone_minutes = (zone_negative ? -1 : 1) * (tzh * 60 + tzm);
  // Checked by a round trip through the engine's own reading of a point in time.
  DateTime check;
  if (!ParseDateTime(FormatDateTime(t), &check)) return false;
  *out = t;
  return true;
}

// Walks the tree. Methods return nullopt when they finish normally and a Raised when an exception
// is on its way out, which callers hand up until RunBlk finds a handler. EXIT and CONTINUE travel
// separately in flow_. Lookups of variables are used without a null check, because the parser has
// refused unknown names and the scopes here open in the same places.
class Runner {
 public:
  Runner(json& doc, const Session& s, Transaction& txn,
         const std::vector<std::optional<Value>>& binds, BlockBinds* out)
      : doc_(doc), s_(s), txn_(txn), binds_(binds), out_(out) {
    // One empty entry for each bind, so the caller can tell the placeholders that were assigned
    // from the rest.
    if (out_) out_->assigned.assign(binds_.size(), std::nullopt);
  }

  // Handlers are tried in source order and the first match runs. Work done by the body before the
  // error is not undone here.
  std::optional<Raised> RunBlk(const Blk& b) {
    scopes_.emplace_back();
    // An error in the declarations leaves the block at once: its own handlers do not see it.
    std::optional<Raised> r = Declare(b);
    const bool declared = !r;
    if (declared) r = Run(b.body);
    if (r && declared && !r->fatal) {
      for (const Handler& h : b.handlers) {
        if (!Catches(h, *r)) continue;
        // While the handler runs, its exception is on top of this stack for SQLCODE, SQLERRM and a
        // bare RAISE. It is popped before the outcome is looked at.
        handling_.push_back(*r);
        std::optional<Raised> again = Run(h.body);
        handling_.pop_back();
        // A handler that ends normally clears the error, and the block counts as done. An error
        // raised in the handler replaces the old one and leaves the block, without a look at the
        // sibling handlers.
        r = again;
        break;
      }
    }
    scopes_.pop_back();
    return r;
  }

 private:
  // One type serves for variables, loop records and exceptions. Exceptions are stored under
  // "exception " plus their name, and the blank in that key keeps them apart from a variable of
  // the same name.
  struct Var {
    PV value;
    bool numeric = false;
    size_t max_len = 0;
    std::vector<Column> cols;  // a FOR loop record
    std::vector<Value> row;
    int code = 0;  // an exception
  };

  Var* Find(const std::string& n) {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it)
      if (auto f = it->find(n); f != it->end()) return &f->second;
    return nullptr;
  }

  bool Catches(const Handler& h, const Raised& r) {
    for (const std::string& n : h.names) {
      if (n == "OTHERS") return true;
      Var* v = Find("exception " + n);
      if (v) {
        // With an EXCEPTION_INIT code the numbers are compared, so an exception tied to -1918 also
        // catches an ORA-01918 that came from EXECUTE IMMEDIATE. Without a code the match is by
        // name.
        if (v->code ? v->code == r.code : r.user_exception == n) return true;
        continue;
      }
      auto p = PredefinedExceptions().find(n);
      if (p != PredefinedExceptions().end() && p->second == r.code) return true;
    }
    return false;
  }

  // Works in source order, so an initial value can use the variables declared before it.
  std::optional<Raised> Declare(const Blk& b) {
    for (const Decl& d : b.decls) {
      if (d.exception) {
        scopes_.back()["exception " + d.name].code = 0;
        continue;
      }
      Var v;
      v.numeric = d.numeric;
      v.max_len = d.max_len;
      // Marks the variable as a BOOLEAN holding NULL. Assign decides by this mark which values it
      // takes.
      if (d.boolean) v.value.boolean = -1;
      // The variable has to be in the scope before its initial value is assigned, because Assign
      // finds it by name.
      scopes_.back()[d.name] = v;
      if (d.init)
        if (auto r = Assign(d.name, *d.init)) return r;
    }
    // EXCEPTION_INIT codes, set after the names exist.
    for (const Decl& d : b.decls)
      if (d.exception) scopes_.back()["exception " + d.name].code = d.code;
    return std::nullopt;
  }

  // Evaluates first and stores last, so a failed assignment leaves the old value in place.
  std::optional<Raised> Assign(const std::string& name, const Ex& e) {
    PV val;
    if (auto r = Eval(e, &val)) return r;
    Var* v = Find(name);
    // A BOOLEAN and a plain value do not mix, except that NULL may go into a BOOLEAN. The second
    // IsBool test is needed because a BOOLEAN result leaves v at its default, which would pass for
    // NULL.
    if (v->value.IsBool() != val.IsBool() && !(val.v.kind == Value::kNull && !val.IsBool()))
      return ValueError("");
    if (v->value.IsBool()) {
      v->value.boolean = val.IsBool() ? val.boolean : -1;
      return std::nullopt;
    }
    // A numeric variable converts text, so '42' is stored as the number 42. The line further down
    // does the reverse and stores a number as text in any other variable.
    if (v->numeric && val.v.kind != Value::kNull && !val.v.Numeric()) {
      Decimal d;
      if (!ToNumber(val.v, &d)) return ValueError(": character to number conversion error");
      val.v = NumberValue(d);
    }
    if (!v->numeric && val.v.Numeric()) val.v = Value::Text(TextOf(val.v));
    // For VARCHAR2(3) the text 'abcd' has length 4 and raises ORA-06502.
    if (v->max_len && TextOf(val.v).size() > v->max_len)
      return ValueError(": character string buffer too small");
    v->value = val;
    return std::nullopt;
  }

  // `:p := expr`: the value goes to the client's buffer, which limits a text to its room.
  std::optional<Raised> AssignBind(int bind, const Ex& e) {
    PV val;
    if (auto r = Eval(e, &val)) return r;
    // A placeholder can be assigned when the client bound a value to it, NULL included, and wants
    // results back. An empty entry in binds_ means not bound.
    if (bind >= static_cast<int>(binds_.size()) || !binds_[bind] || !out_)
      return Raised{1008, "ORA-01008: not all variables bound", 0, {}};
    if (val.IsBool()) return ValueError("");
    // `room` may be shorter than the bind list; placeholders beyond its end have no limit.
    const size_t room =
        bind < static_cast<int>(out_->room.size()) ? out_->room[bind] : BlockBinds::kNoLimit;
    if (val.v.kind != Value::kNull && TextOf(val.v).size() > room)
      return ValueError(": character string buffer too small");
    binds_[bind] = val.v;
    out_->assigned[bind] = val.v;
    return std::nullopt;
  }

  std::optional<Raised> Run(const std::vector<St>& body) {
    for (const St& st : body) {
      std::optional<Raised> r = RunOne(st);
      if (r) {
        if (r->line == 0) r->line = st.line;
        return r;
      }
      if (flow_ != Flow::kNone) break;  // EXIT or CONTINUE: the rest of the body is skipped
    }
    return std::nullopt;
  }

  // One pass of a loop's body. `*more` says whether the loop goes on (no EXIT left it).
  std::optional<Raised> Pass(const St& st, bool* more) {
    // The count runs over all loops of the block together, so nested loops use it up jointly.
    if (++passes_ > kMaxLoopPasses) {
      Raised r{6501,
               "ORA-06501: PL/SQL: program error\nthe stand-in ends a block after " +
                   std::to_string(kMaxLoopPasses) + " loop passes",
               0,
               {}};
      // Without this a WHEN OTHERS inside an endless loop would catch the error and let the loop
      // go on.
      r.fatal = true;
      return r;
    }
    std::optional<Raised> r = Run(st.body);
    *more = !r && flow_ != Flow::kExit;
    // Clearing the flag here makes EXIT and CONTINUE act on the innermost loop alone; the loop
    // around it sees kNone and continues its body.
    flow_ = Flow::kNone;
    return r;
  }

  // A condition of IF, WHILE or WHEN: whether it is TRUE (FALSE and NULL are not).
  std::optional<Raised> IsTrue(const Ex& e, bool* yes) {
    PV c;
    if (auto r = Eval(e, &c)) return r;
    if (!c.IsBool()) return ValueError("");
    *yes = c.boolean == 1;
    return std::nullopt;
  }

  // A bound of a counting FOR loop, as a PLS_INTEGER rounded to the nearest integer.
  std::optional<Raised> Bound(const Ex& e, std::int64_t* out) {
    PV v;
    if (auto r = Eval(e, &v)) return r;
    if (v.IsBool() || v.v.kind == Value::kNull) return ValueError("");
    Decimal d;
    if (!ToNumber(v.v, &d)) return ValueError(": character to number conversion error");
    // std::round takes halves away from zero, so 2.5 becomes 3 and -2.5 becomes -3.
    const double x = std::round(AsDouble(d));
    if (x < -2147483648.0 || x > 2147483647.0)
      return Raised{1426, "ORA-01426: numeric overflow", 0, {}};
    *out = static_cast<std::int64_t>(x);
    return std::nullopt;
  }

  // The line stays 0, so Run fills in that of the statement that issued the SQL.
  static Raised FromError(const OraError& e) { return {e.code, e.Formatted(), 0, {}}; }

  std::optional<Raised> RunOne(const St& st) {
    switch (st.k) {
      case St::kNull:
        return std::nullopt;
      case St::kAssign:
        if (st.bind >= 0) return AssignBind(st.bind, *st.expr);
        return Assign(st.name, *st.expr);
      case St::kCommit:
        Commit(doc_, s_, txn_);
        return std::nullopt;
      case St::kRollback:
        Rollback(doc_, s_, txn_);
        return std::nullopt;
      case St::kBlock:
        return RunBlk(*st.block);
      case St::kIf:
        for (size_t i = 0; i < st.branches.size(); ++i) {
          // An index past the conditions is the ELSE branch, which runs without a test. The first
          // branch that applies ends the IF, so later conditions are not evaluated.
          if (i < st.args.size()) {
            bool yes = false;
            if (auto r = IsTrue(*st.args[i], &yes)) return r;
            if (!yes) continue;
          }
          return Run(st.branches[i]);
        }
        return std::nullopt;
      case St::kExit:
      case St::kContinue: {
        // Starts as true so that EXIT without WHEN takes effect.
        bool yes = true;
        if (!st.args.empty())
          if (auto r = IsTrue(*st.args[0], &yes)) return r;
        if (yes) flow_ = st.k == St::kExit ? Flow::kExit : Flow::kContinue;
        return std::nullopt;
      }
      case St::kLoop:
      case St::kWhile:
        // `more` does two jobs: it receives the WHILE condition before the pass and the word from
        // Pass afterwards whether an EXIT ended the loop.
        for (bool more = true; more;) {
          if (st.k == St::kWhile) {
            if (auto r = IsTrue(*st.args[0], &more)) return r;
            if (!more) break;
          }
          if (auto r = Pass(st, &more)) return r;
        }
        return std::nullopt;
      case St::kRange: {
        std::int64_t lo = 0, hi = 0;
        // Both bounds are evaluated once, before the index exists. Changing a variable used in
        // them inside the body does not change the number of passes.
        if (auto r = Bound(*st.args[0], &lo)) return r;
        if (auto r = Bound(*st.args[1], &hi)) return r;
        scopes_.emplace_back();
        Var& index = scopes_.back()[st.name];
        index.numeric = true;
        std::optional<Raised> r;
        bool more = true;
        // For 1..3 i runs 1, 2, 3, and in reverse 3, 2, 1. For 5..2 the first value already fails
        // the test in either direction, so there is no pass. The 64-bit counter can step beyond
        // the largest 32-bit bound without overflow.
        for (std::int64_t i = st.reverse ? hi : lo; more && i >= lo && i <= hi;
             i += st.reverse ? -1 : 1) {
          // The index is looked up again on each pass, because the body may push scopes and make
          // the vector reallocate.
          scopes_.back()[st.name].value.v = Value::Int(i);
          if ((r = Pass(st, &more))) break;
        }
        scopes_.pop_back();
        return r;
      }
      case St::kExec: {
        PV text;
        if (auto r = Eval(*st.expr, &text)) return r;
        if (text.IsBool()) return ValueError("");
        std::vector<std::optional<Value>> using_values;
        for (const auto& a : st.args) {
          PV v;
          if (auto r = Eval(*a, &v)) return r;
          using_values.push_back(v.v);
        }
        const std::string sql = TextOf(text.v);
        // A NULL text arrives here as an empty one and is refused before it reaches the SQL
        // engine.
        if (sql.empty()) return Raised{900, "ORA-00900: invalid SQL statement", 0, {}};
        Result res = ExecuteInner(doc_, s_, txn_, sql, using_values);
        if (res.error) return FromError(res.error);
        return std::nullopt;
      }
      case St::kFor: {
        std::vector<std::optional<Value>> values;
        for (const auto& b : st.query_binds) {
          PV v;
          if (auto r = Eval(*b, &v)) return r;
          values.push_back(v.v);
        }
        // The rows are held in `res` before the first pass, so what the body does to the tables
        // does not change the rows that it loops over.
        Result res = ExecuteInner(doc_, s_, txn_, st.query, values);
        if (res.error) return FromError(res.error);
        scopes_.emplace_back();
        Var& rec = scopes_.back()[st.name];
        // Columns and row are matched by index when a field is read. The columns stay for the
        // whole loop while the row is replaced on each pass.
        rec.cols = res.columns;
        std::optional<Raised> r;
        bool more = true;
        for (size_t i = 0; more && i < res.rows.size(); ++i) {
          scopes_.back()[st.name].row = res.rows[i];
          if ((r = Pass(st, &more))) break;
        }
        scopes_.pop_back();
        return r;
      }
      case St::kRaise: {
        if (st.name.empty()) {
          // The parser lets a bare RAISE through inside a handler alone, and handler bodies run
          // with an entry on this stack, so it is not empty here. Setting the line to 0 makes Run
          // report the line of this RAISE.
          Raised again = handling_.back();
          again.line = 0;
          return again;
        }
        Raised r;
        if (Var* v = Find("exception " + st.name)) {
          r.code = v->code ? v->code : 6510;
          r.user_exception = v->code ? "" : st.name;
          char head[16];
          // Codes are padded to five digits, so 1918 prints as "ORA-01918: ".
          std::snprintf(head, sizeof head, "ORA-%05d: ", r.code);
          r.text =
              v->code ? std::string(head) : "ORA-06510: PL/SQL: unhandled user-defined exception";
          if (!v->code) r.code = 1;  // SQLCODE of a user-defined exception
          return r;
        }
        // at() finds the name, because the parser accepts a RAISE just for declared and predefined
        // exceptions and the declared ones were handled above.
        r.code = PredefinedExceptions().at(st.name);
        char head[16];
        std::snprintf(head, sizeof head, "ORA-%05d: ", r.code);
        r.text = head + PredefinedMessage(r.code);
        return r;
      }
      case St::kCall:
        return Call(st);
    }
    return std::nullopt;
  }

  // The arguments are evaluated from left to right before the procedure is chosen, so an error in
  // one surfaces even for PUT_LINE, which prints nothing.
  std::optional<Raised> Call(const St& st) {
    std::vector<CallArg> args;
    for (size_t i = 0; i < st.args.size(); ++i) {
      PV v;
      if (auto r = Eval(*st.args[i], &v)) return r;
      CallArg a;
      a.name = st.arg_names[i];
      a.value = v.v;
      // -1 stands for a BOOLEAN that is NULL as well as for an argument that is not a BOOLEAN.
      a.boolean = v.IsBool() ? v.boolean : -1;
      args.push_back(std::move(a));
    }
    if (st.name == "RAISE_APPLICATION_ERROR") {
      Decimal d;
      if (args.size() < 2 || !ToNumber(args[0].value, &d)) return ValueError("");
      const double n = AsDouble(d);
      // Codes from -20999 to -20000 are allowed. -20001 with the text 'no' becomes code 20001 and
      // "ORA-20001: no".
      if (n > -20000 || n < -20999) {
        return Raised{21000,
                      "ORA-21000: error number argument to raise_application_error of " +
                          CanonicalNumber(d) + " is out of range",
                      0,
                      {}};
      }
      const int code = static_cast<int>(-n);
      return Raised{code, "ORA-" + std::to_string(code) + ": " + TextOf(args[1].value), 0, {}};
    }
    if (st.name == "DBMS_OUTPUT.PUT_LINE") return std::nullopt;  // no one reads the buffer
    if (st.name == "DBMS_SESSION.SET_IDENTIFIER" || st.name == "DBMS_SESSION.CLEAR_IDENTIFIER") {
      SetClientIdentifier(doc_, s_, args.empty() ? std::string() : TextOf(args[0].value));
      return std::nullopt;
    }
    if (st.name == "DBMS_SESSION.SLEEP") {
      Decimal d;
      if (args.size() != 1 || !ToNumber(args[0].value, &d)) return ValueError("");
      const double secs = AsDouble(d);
      if (secs < 0 || secs > 3600)
        return Raised{38148, "ORA-38148: invalid time limit specified", 0, {}};
      const auto ms = static_cast<std::int64_t>(std::llround(secs * 1000));
      // With a virtual clock nothing waits: a sleep of 1.5 adds 1500 to the clock in the document.
      // Otherwise the thread really sleeps, and TimePassed is then given 0.
      const bool virtual_clock = doc_.value("virtual_clock_ms", json()).is_number();
      if (virtual_clock)
        doc_["virtual_clock_ms"] = doc_["virtual_clock_ms"].get<std::int64_t>() + ms;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      TimePassed(doc_, virtual_clock ? ms : 0);
      return std::nullopt;
    }
    // DBMS_SCHEDULER (scheduler.h); the parser let no other name through.
    if (OraError e = SchedulerCall(doc_, s_, txn_, st.name.substr(15), args)) return FromError(e);
    return std::nullopt;
  }

  // `out` is reset first, so a branch that sets nothing yields NULL. That is how a field beyond
  // the end of its row reads.
  std::optional<Raised> Eval(const Ex& e, PV* out) {
    *out = PV{};
    switch (e.k) {
      case Ex::kLit:
        out->v = e.lit;
        return std::nullopt;
      case Ex::kBool:
        out->boolean = e.boolean;
        return std::nullopt;
      case Ex::kVar:
        *out = Find(e.name)->value;
        return std::nullopt;
      case Ex::kField: {
        Var* rec = Find(e.name);
        for (size_t i = 0; i < rec->cols.size(); ++i)
          if (rec->cols[i].name == e.field && i < rec->row.size()) out->v = rec->row[i];
        return std::nullopt;
      }
      case Ex::kBind:
        // An empty entry means that the client bound nothing; a bound NULL is a value and passes.
        if (e.bind >= static_cast<int>(binds_.size()) || !binds_[e.bind])
          return Raised{1008, "ORA-01008: not all variables bound", 0, {}};
        out->v = *binds_[e.bind];
        return std::nullopt;
      case Ex::kNot: {
        PV a;
        if (auto r = Eval(*e.args[0], &a)) return r;
        if (!a.IsBool()) return ValueError("");
        // NOT NULL remains NULL (-1); otherwise 1 and 0 change places.
        out->boolean = a.boolean < 0 ? -1 : 1 - a.boolean;
        return std::nullopt;
      }
      case Ex::kIsNull: {
        PV a;
        if (auto r = Eval(*e.args[0], &a)) return r;
        const bool null = a.IsBool() ? a.boolean == -1 : a.v.kind == Value::kNull;
        // The comparison flips the answer for IS NOT NULL: with a NULL operand both sides are
        // true, which gives 0.
        out->boolean = null != e.negate ? 1 : 0;
        return std::nullopt;
      }
      case Ex::kBinary:
        return Binary(e, out);
      case Ex::kCall:
        return Function(e, out);
    }
    return std::nullopt;
  }

  std::optional<Raised> Binary(const Ex& e, PV* out) {
    PV a, b;
    if (auto r = Eval(*e.args[0], &a)) return r;
    if (auto r = Eval(*e.args[1], &b)) return r;
    const std::string& op = e.op;
    if (op == "AND" || op == "OR") {
      if (!a.IsBool() || !b.IsBool()) return ValueError("");
      const bool is_and = op == "AND";
      // Three-valued logic: FALSE decides an AND and TRUE an OR from either side, even against
      // NULL. NULL AND FALSE is FALSE, while NULL AND TRUE is NULL.
      if (a.boolean == (is_and ? 0 : 1) || b.boolean == (is_and ? 0 : 1))
        out->boolean = is_and ? 0 : 1;
      else if (a.boolean == -1 || b.boolean == -1)
        out->boolean = -1;
      else
        out->boolean = is_and ? 1 : 0;
      return std::nullopt;
    }
    if (a.IsBool() || b.IsBool()) {
      if (op == "=" || op == "<>") {
        if (a.boolean < 0 || b.boolean < 0)
          out->boolean = -1;
        else
          out->boolean = (a.boolean == b.boolean) == (op == "=") ? 1 : 0;
        return std::nullopt;
      }
      return ValueError("");
    }
    // Has to come before the NULL test below, since 'a' || NULL is 'a' and not NULL.
    if (op == "||") {
      out->v = Value::Text(TextOf(a.v) + TextOf(b.v));
      return std::nullopt;
    }
    // Arithmetic on NULL gives a NULL value and a comparison gives a NULL BOOLEAN, so in IF x =
    // NULL the branch is not taken.
    if (a.v.kind == Value::kNull || b.v.kind == Value::kNull) {
      if (op == "+" || op == "-" || op == "*" || op == "/")
        out->v = Value::Null();
      else
        out->boolean = -1;
      return std::nullopt;
    }
    // One number among the operands makes the comparison numeric: '10' > 9 is TRUE. Two texts are
    // compared as texts, where '10' sorts before '9'.
    const bool numbers = a.v.Numeric() || b.v.Numeric();
    if (op == "+" || op == "-" || op == "*" || op == "/" || numbers) {
      Decimal x, y;
      if (!ToNumber(a.v, &x) || !ToNumber(b.v, &y))
        return ValueError(": character to number conversion error");
      const double l = AsDouble(x), r = AsDouble(y);
      if (op == "+" || op == "-" || op == "*" || op == "/") {
        if (op == "/" && r == 0) return Raised{1476, "ORA-01476: divisor is equal to zero", 0, {}};
        const double v = op == "+" ? l + r : op == "-" ? l - r : op == "*" ? l * r : l / r;
        char buf[64];
        // Fifteen digits hide the rounding of the double: 0.1 + 0.2 prints as 0.3 and not with a
        // trailing 4 in the 17th place.
        std::snprintf(buf, sizeof buf, "%.15g", v);
        Decimal d;
        ParseDecimal(buf, &d);
        out->v = NumberValue(d);
        return std::nullopt;
      }
      out->boolean = Holds(op, l < r ? -1 : l > r ? 1 : 0);
      return std::nullopt;
    }
    const std::string l = TextOf(a.v), r = TextOf(b.v);
    out->boolean = Holds(op, l.compare(r) < 0 ? -1 : l.compare(r) > 0 ? 1 : 0);
    return std::nullopt;
  }

  // Takes the sign of a comparison, -1, 0 or 1. Any operator not listed counts as >=, so callers
  // must pass comparison operators alone.
  static int Holds(const std::string& op, int cmp) {
    bool v = op == "="    ? cmp == 0
             : op == "<>" ? cmp != 0
             : op == "<"  ? cmp < 0
             : op == ">"  ? cmp > 0
             : op == "<=" ? cmp <= 0
                          : cmp >= 0;
    return v ? 1 : 0;
  }

  std::optional<Raised> Function(const Ex& e, PV* out) {
    // The parser has checked the argument count, so the branches below may index a[0] and a[1]
    // directly. Both arguments of NVL are evaluated, whichever is returned.
    std::vector<PV> a(e.args.size());
    for (size_t i = 0; i < e.args.size(); ++i)
      if (auto r = Eval(*e.args[i], &a[i])) return r;
    for (const PV& v : a)
      if (v.IsBool()) return ValueError("");
    const std::string& n = e.name;
    if (n == "TO_CHAR" || n == "TRIM") {
      std::string t = TextOf(a[0].v);
      if (n == "TRIM") {
        t.erase(0, t.find_first_not_of(' '));
        t.erase(t.find_last_not_of(' ') + 1);
      }
      out->v = Value::Text(t);
    } else if (n == "UPPER" || n == "LOWER") {
      std::string t = TextOf(a[0].v);
      for (char& c : t)
        c = static_cast<char>(n == "UPPER" ? std::toupper(static_cast<unsigned char>(c))
                                           : std::tolower(static_cast<unsigned char>(c)));
      out->v = Value::Text(t);
    } else if (n == "LENGTH") {
      const std::string t = TextOf(a[0].v);
      // An empty text has the length NULL and not 0, because Oracle treats '' as NULL.
      out->v = t.empty() ? Value::Null() : Value::Int(static_cast<std::int64_t>(t.size()));
    } else if (n == "NVL") {
      out->v = a[0].v.kind == Value::kNull ? a[1].v : a[0].v;
    } else if (n == "SQLCODE") {
      // 0 outside a handler. Inside one it is the code with a minus sign, so 1476 gives -1476,
      // except that NO_DATA_FOUND gives 100.
      out->v = Value::Int(handling_.empty()               ? 0
                          : handling_.back().code == 1403 ? 100
                                                          : -handling_.back().code);
    } else if (n == "SQLERRM") {
      // The stored text may have several lines; the first one, with the error itself, is returned.
      const std::string t = handling_.empty() ? "ORA-0000: normal, successful completion"
                            : handling_.back().user_exception.empty()
                                ? handling_.back().text.substr(0, handling_.back().text.find('\n'))
                                : "User-Defined Exception";
      out->v = Value::Text(t);
    } else if (n == "USER") {
      out->v = Value::Text(s_.user);
    } else if (n == "SYSTIMESTAMP") {
      DateTime t = UtcTimestamp(DatabaseNowMs(doc_));
      t.has_zone = true;
      out->v = Value{Value::kDateTime, 0, FormatDateTime(t)};
    } else if (n == "TO_TIMESTAMP_TZ") {
      // A NULL text gives NULL, since Eval has already reset `out`.
      if (a[0].v.kind == Value::kNull) return std::nullopt;
      DateTime t;
      if (!ToTimestampTz(TextOf(a[0].v), TextOf(a[1].v), &t))
        return Raised{1861, "ORA-01861: literal does not match format string", 0, {}};
      out->v = Value{Value::kDateTime, 0, FormatDateTime(t)};
    }
    return std::nullopt;
  }

  json& doc_;
  const Session& s_;
  Transaction& txn_;
  std::vector<std::optional<Value>> binds_;  // a copy: the block may assign them
  BlockBinds* out_;
  // One map for each open block or loop, the innermost last. Loops push a map of their own for the
  // index or record.
  std::vector<std::map<std::string, Var>> scopes_;
  // The exceptions being handled, the innermost last. Empty means that no handler is running.
  std::vector<Raised> handling_;
  enum class Flow { kNone, kExit, kContinue };
  Flow flow_ = Flow::kNone;  // set by EXIT or CONTINUE until the loop it acts on sees it
  int passes_ = 0;           // loop passes made so far, against kMaxLoopPasses
};

}  // namespace

// `binds` is indexed by the occurrence of a placeholder in the text, as Lex numbers them. Lexing
// and parsing errors return before a Runner exists. A failed run returns its error without rolling
// the transaction back here.
OraError RunBlock(json& doc, const Session& s, Transaction& txn, std::string_view block,
                  const std::vector<std::optional<Value>>& binds, BlockBinds* out) {
  std::vector<Tk> toks;
  if (OraError e = Lex(block, &toks)) return e;
  Blk b;
  BlockParser parser(doc, s, txn, block, toks);
  if (OraError e = parser.Parse(&b)) return e;
  Runner runner(doc, s, txn, binds, out);
  std::optional<Raised> r = runner.RunBlk(b);
  if (!r) return {};
  // A block that fails hands nothing back.
  if (out) out->assigned.assign(out->assigned.size(), std::nullopt);
  return OraError{r->code, r->text + "\nORA-06512: at line " + std::to_string(r->line), true};
}

}  // namespace standin
