#include "api/logical.h"

#include <sstream>

#include "api/client.h"
#include "api/jsonutil/json.h"
#include "api/request.h"
#include "api/response.h"
#include "helper/strutil/strutil.h"

namespace api {

namespace {

constexpr char kWrappedResponseLocation[] = "pellory/response";

// Runs `fn` when the scope ends.
template <typename F>
class Deferred {
 public:
  explicit Deferred(F fn) : fn_(std::move(fn)) {}
  ~Deferred() { fn_(); }
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;

 private:
  F fn_;
};

bool HasContent(const Secret& s) { return !s.Warnings.empty() || (s.Data && !s.Data->empty()); }

using SecretResult = fault::Result<std::optional<Secret>>;

// The 404 rule shared by reads and unwraps: a body that holds a secret with warnings or data is
// an answer; an empty document is nothing; anything else is the send's error. `fallthrough`
// tells the caller that nothing usable came back.
SecretResult NotFoundSecret(Response& resp, const fault::Error& send_error, bool* fallthrough) {
  *fallthrough = false;
  auto parsed = ParseSecret(*resp.http().body);
  if (!parsed.ok()) {
    if (fault::Is(parsed.error(), jsonutil::ErrEndOfInput)) return std::optional<Secret>();
    return send_error;
  }
  if (parsed->has_value() && HasContent(**parsed)) return parsed;
  *fallthrough = true;
  return std::optional<Secret>();
}

// Sends `r` and reads its answer as a secret: an answer other than 404 is parsed (or the send's
// error returned); a 404 follows the rule above. The body is closed before returning.
SecretResult SendForSecret(Client& client, Request& r, bool* fallthrough) {
  *fallthrough = false;
  auto [ctx, cancel] = callctx::WithCancel(callctx::Context::Background());
  callctx::ScopedCancel cancel_on_return(cancel);
  RawResult sent = client.RawRequestWithContext(ctx, r);
  Deferred close_body([&] {
    if (sent.response) sent.response->Close();
  });
  if (!sent.response || sent.response->StatusCode() != 404) {
    if (sent.error) return sent.error;
    if (!sent.response) return std::optional<Secret>();
    return ParseSecret(*sent.response->http().body);
  }
  return NotFoundSecret(*sent.response, sent.error, fallthrough);
}

}  // namespace

SecretResult Logical::Read(const std::string& path) { return ReadWithData(path, nullptr); }

SecretResult Logical::ReadWithData(const std::string& path, const httpclient::Values* data) {
  Request r = c_->NewRequest("GET", "/v1/" + path);
  if (data) {
    for (const auto& [name, values] : *data) {
      auto& slot = r.Params[name];
      slot.insert(slot.end(), values.begin(), values.end());
    }
  }
  bool nothing = false;
  return SendForSecret(*c_, r, &nothing);
}

SecretResult Logical::Unwrap(const std::string& wrapping_token) {
  nlohmann::json body;  // null
  if (!wrapping_token.empty()) {
    const std::string current = c_->Token();
    if (current.empty()) {
      c_->SetToken(wrapping_token);
    } else if (wrapping_token != current) {
      body = nlohmann::json::object({{"token", wrapping_token}});
    }
  }

  Request r = c_->NewRequest("PUT", "/v1/sys/wrapping/unwrap");
  if (auto err = r.SetJSONBody(std::move(body))) return err;

  bool nothing = false;
  SecretResult found = SendForSecret(*c_, r, &nothing);
  if (!nothing) return found;

  // The older scheme: the wrapped response lies at a path readable with the wrapping token.
  std::string saved_token;
  bool restore = false;
  if (!wrapping_token.empty()) {
    saved_token = c_->Token();
    restore = true;
    c_->SetToken(wrapping_token);
  }
  Deferred restore_token([&] {
    if (restore) c_->SetToken(saved_token);
  });

  auto read = Read(kWrappedResponseLocation);
  if (!read.ok()) {
    return fault::Wrapf("error reading " + strutil::Quote(kWrappedResponseLocation) + ": {{err}}",
                        read.error());
  }
  if (!read->has_value()) {
    return fault::Errorf("no value found at %s", strutil::Quote(kWrappedResponseLocation));
  }
  const Secret& secret = **read;
  if (!secret.Data) return fault::New("\"data\" not found in wrapping response");
  auto it = secret.Data->find("response");
  if (it == secret.Data->end()) {
    return fault::New("\"response\" not found in wrapping response \"data\" map");
  }
  const std::string* text = it->second.AsString();
  if (text == nullptr) {
    return fault::New("\"response\" in wrapping response \"data\" map is not a string");
  }
  std::istringstream in(*text);
  jsonutil::Value doc;
  fault::Error err = jsonutil::DecodeJSONFromReader(&in, &doc);
  if (!err) {
    auto wrapped = SecretFromJSON(doc);
    if (wrapped.ok()) return std::optional<Secret>(std::move(wrapped.value()));
    err = wrapped.error();
  }
  return fault::Wrapf("error unmarshalling wrapped secret: {{err}}", err);
}

}  // namespace api
