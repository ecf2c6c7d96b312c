/*
 * Turns a request into a curl command line and keeps the latest such error for the process. Text
 * and CurlString share one once flag, so whichever is called first runs Build and later calls
 * reuse its result. The mutex guards just the pointer to the latest error.
 */
#include "api/output_string.h"

#include <algorithm>
#include <cctype>

#include "absl/strings/ascii.h"
#include "absl/strings/str_format.h"
#include "helper/locks/locks.h"

namespace api {

namespace {
locks::Mutex last_mu;
std::shared_ptr<const OutputStringError> last_error ABSL_GUARDED_BY(last_mu);
}  // namespace

std::shared_ptr<const OutputStringError> LastOutputStringError() {
  locks::MutexLock lock(last_mu);
  return last_error;
}

void SetLastOutputStringError(std::shared_ptr<const OutputStringError> err) {
  locks::MutexLock lock(last_mu);
  last_error = std::move(err);
}

void OutputStringError::Build() const {
  auto body = request_.BodyBytes();
  if (!body.ok()) {
    parsingError_ = body.error();
    return;
  }
  std::string out = "curl ";
  if (request_.method() != "GET") out = absl::StrFormat("%s-X %s ", out, request_.method());
  for (const auto& [name, values] : request_.header()) {
    const std::string lower = absl::AsciiStrToLower(name);
    for (const auto& v : values) {
      // The placeholder lands inside double quotes, where a shell still expands $(...), so the
      // token is fetched when the command runs.
      const std::string shown = lower == "x-tarvo-token" ? "$(tarvo print token)" : v;
      out = absl::StrFormat("%s-H \"%s: %s\" ", out, name, shown);
    }
  }
  if (!body->empty()) {
    std::string escaped;
    for (char c : *body) {
      // Single quotes allow no escapes, so the string is closed, a double-quoted ' added and the
      // string reopened: it's becomes 'it'"'"'s'.
      if (c == '\'') {
        escaped += "'\"'\"'";
      } else {
        escaped.push_back(c);
      }
    }
    out = absl::StrFormat("%s-d '%s' ", out, escaped);
  }
  parsedCurlString_ = absl::StrFormat("%s%s", out, request_.url());
}

std::string OutputStringError::Text() const {
  std::call_once(built_, [this] { Build(); });
  if (parsingError_) return parsingError_.Text();
  return "output a string, please";
}

std::string OutputStringError::CurlString() const {
  std::call_once(built_, [this] { Build(); });
  return parsedCurlString_;
}

}  // namespace api
