/*
 * Turns database failures into texts an operator can act on. HintFor picks advice by the ORA
 * number that OraCode reads from the error; WithHint appends it, while AtLogin puts the user and
 * the connect identifier in front. Each new text goes into a HintedError that wraps the original,
 * so the number stays readable and the functions can be applied one after another.
 */
#include "oracle/hints.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "oracle/ora_codes.h"
#include "oracle/statements.h"

namespace oracle {

namespace {

using ora::kAccountLocked;
using ora::kFirstTnsCode;
using ora::kLastTnsCode;
using ora::kLogonDenied;
using ora::kNoListener;
using ora::kPasswordVerify;
using ora::kUnknownService;
using ora::kUnknownStatement;
constexpr int kNoPrivilege = ora::kInsufficientPrivileges;

constexpr size_t kLongestStatementShown = 200;

// Text() gives only the new text, so whoever builds one must copy in whatever part of the inner
// error's text should still be seen.
class HintedError : public fault::ErrorValue {
 public:
  HintedError(fault::Error inner, std::string text)
      : inner_(std::move(inner)), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  std::optional<std::vector<fault::Error>> WrappedErrors() const override {
    return std::vector<fault::Error>{inner_};
  }

 private:
  fault::Error inner_;
  std::string text_;
};

}  // namespace

std::string HintFor(const fault::Error& err, const HintContext& context) {
  switch (OraCode(err)) {
    case kUnknownStatement:
      // With splitting off, the cut at ";" cannot be the cause, so this advice would mislead.
      if (!context.split_statements) return "";
      return "statements are cut at each \";\", which splits a PL/SQL block; set "
             "split_statements=false to run each element of the list as written";
    case kPasswordVerify:
      return "the database's password verify function refused the generated password; set "
             "password_length, password_min_upper, password_min_lower, password_min_digits, "
             "password_min_special (and password_special_chars) to meet its rules";
    case kNoPrivilege:
      // Privileges found missing by the last check are named; without any, the general advice
      // below is given.
      if (!context.missing_privileges.empty()) {
        return "the privilege check of the last initialization found the root account without " +
               context.missing_privileges;
      }
      return "the root account lacks a privilege or role that the statement needs, or cannot "
             "grant it to others (WITH ADMIN OPTION)";
    case kLogonDenied:
      return "the user name or the password of the configuration is wrong for this database";
    case kNoListener:
      return "no listener answers at that host and port: check the connect identifier and that "
             "the listener runs (lsnrctl status)";
    case kUnknownService:
      return "the listener does not know that service name: check the service of the connect "
             "identifier (lsnrctl services lists those it knows)";
    default:
      return "";
  }
}

// The number survives the wrapping, so a second call on the result would append the hint again.
fault::Error WithHint(fault::Error err, const HintContext& context) {
  if (!err) return err;
  const std::string hint = HintFor(err, context);
  if (hint.empty()) return err;
  // Built in its own statement because the return moves err away.
  std::string text = absl::StrCat(err.Text(), "; hint: ", hint);
  return fault::Make<HintedError>(std::move(err), std::move(text));
}

fault::Error AtLogin(fault::Error err, std::string_view user, std::string_view connect) {
  if (!err) return err;
  const int code = OraCode(err);
  // A number outside this set, such as ORA-01031, leaves the error unchanged.
  const bool login = code == kLogonDenied || code == kAccountLocked ||
                     (code >= kFirstTnsCode && code <= kLastTnsCode);
  if (!login) return err;
  std::string text = absl::StrFormat(
      "user %s at %s: %s", user.empty() ? "(none)" : std::string(user),
      connect.empty() ? "(the default database)" : std::string(connect), err.Text());
  return fault::Make<HintedError>(std::move(err), std::move(text));
}

fault::Error Reworded(fault::Error inner, std::string text) {
  return fault::Make<HintedError>(std::move(inner), std::move(text));
}

// index counts from 0 but is shown from 1: index 1 with count 3 reads "statement 2 of 3". A text
// of 200 bytes is shown whole; one of 201 loses its last byte and gains "...".
std::string StatementPlace(size_t index, size_t count, std::string_view text) {
  std::string shown(text.substr(0, kLongestStatementShown));
  if (text.size() > kLongestStatementShown) shown += "...";
  return absl::StrFormat("statement %d of %d (%s)", index + 1, count, shown);
}

}  // namespace oracle
