/*
 * Turns a JSON answer into a Secret. ParseSecret reads the body under a size limit, decodes it and
 * hands the value to SecretFromJSON, which copies the members out through Fields, one for the
 * secret and one for each nested object. A mismatch does not stop the decoding: the first one is
 * remembered, nested errors are passed to the outer Fields, and the half-filled Secret is dropped
 * at the end if there was one.
 */
#include "api/secret.h"

#include <climits>
#include <cstdlib>
#include <sstream>

#include "api/jsonutil/json.h"
#include "api/response.h"
#include "helper/parseutil/parseutil.h"
#include "helper/timeutil/time.h"

namespace api {

namespace {

const char* KindName(const jsonutil::Value& v) {
  switch (v.kind()) {
    case jsonutil::Value::Kind::kNull:
      return "null";
    case jsonutil::Value::Kind::kBool:
      return "bool";
    case jsonutil::Value::Kind::kNumber:
      return "number";
    case jsonutil::Value::Kind::kString:
      return "string";
    case jsonutil::Value::Kind::kArray:
      return "array";
    case jsonutil::Value::Kind::kObject:
      return "object";
  }
  return "value";
}

// Decodes the members of one JSON object into fields, remembering the first mismatch.
class Fields {
 public:
  // Keeps a reference to `v`, which must outlive this object. `record` is the name shown in error
  // texts.
  Fields(const jsonutil::Value& v, std::string record) : v_(v), record_(std::move(record)) {}

  fault::Error error() const { return err_; }

  void Text(const char* name, std::string* out) {
    if (const jsonutil::Value* f = Get(name)) {
      if (f->AsString()) {
        *out = *f->AsString();
      } else {
        Mismatch(*f, name, "a text");
      }
    }
  }
  void Bool(const char* name, bool* out) {
    if (const jsonutil::Value* f = Get(name)) {
      if (f->AsBool()) {
        *out = *f->AsBool();
      } else {
        Mismatch(*f, name, "a boolean");
      }
    }
  }
  void Int(const char* name, int* out) {
    if (const jsonutil::Value* f = Get(name)) {
      const std::string* text = f->AsNumberText();
      if (text == nullptr) {
        Mismatch(*f, name, "an integer");
        return;
      }
      // Numbers arrive as text, so one that does not fit is reported here instead of being cut
      // down to an int. The member has the right JSON type, hence a text of its own rather than
      // Mismatch.
      auto n = parseutil::ParseInt32(*text);
      if (!n.ok()) {
        Fail(fault::Errorf("field %s.%s holds the number %s, not a 32-bit integer", record_, name,
                           *text));
        return;
      }
      *out = *n;
    }
  }
  void Texts(const char* name, std::vector<std::string>* out) {
    if (const jsonutil::Value* f = Get(name)) {
      if (!f->AsArray()) return Mismatch(*f, name, "an array of texts");
      // Collected aside and moved to `out` only when each element has passed, so a mismatch leaves
      // the field as it was. A null element becomes an empty text.
      std::vector<std::string> items;
      for (const jsonutil::Value& e : *f->AsArray()) {
        if (e.is_null()) {
          items.emplace_back();
        } else if (e.AsString()) {
          items.push_back(*e.AsString());
        } else {
          return Mismatch(e, name, "a text", /*element=*/true);
        }
      }
      *out = std::move(items);
    }
  }
  void TextMap(const char* name, std::map<std::string, std::string>* out) {
    if (const jsonutil::Value* f = Get(name)) {
      if (!f->AsObject()) return Mismatch(*f, name, "an object of texts");
      std::map<std::string, std::string> items;
      for (const auto& [k, e] : *f->AsObject()) {
        if (e.is_null()) {
          // Indexing alone creates the key with an empty text, so a null value keeps its key.
          items[k];
        } else if (e.AsString()) {
          items[k] = *e.AsString();
        } else {
          return Mismatch(e, name, "a text", /*element=*/true);
        }
      }
      *out = std::move(items);
    }
  }
  // The member's value when it is an object; none for null or absent.
  const jsonutil::Value* Object(const char* name) {
    const jsonutil::Value* f = Get(name);
    if (f && !f->AsObject()) {
      Mismatch(*f, name, "an object");
      return nullptr;
    }
    return f;
  }
  // The first error wins. An empty `err` changes nothing, so the result of a nested Fields can be
  // passed on without checking it.
  void Fail(fault::Error err) {
    if (!err_) err_ = std::move(err);
  }

 private:
  // The member, or none when absent or null (a null leaves a field as it is).
  const jsonutil::Value* Get(const char* name) {
    const jsonutil::Value* f = v_.Field(name);
    return (f && !f->is_null()) ? f : nullptr;
  }
  // `want` with its article ("an integer"); `element` when `got` is an element of the member.
  void Mismatch(const jsonutil::Value& got, const char* name, const char* want,
                bool element = false) {
    // A number inside "warnings" reads "field Secret.warnings holds a JSON number element, not a
    // text".
    Fail(fault::Errorf("field %s.%s holds a JSON %s%s, not %s", record_, name, KindName(got),
                       element ? " element" : "", want));
  }

  const jsonutil::Value& v_;
  std::string record_;
  fault::Error err_;
};

// RFC 3339 with optional fractional seconds: 2006-01-02T15:04:05.999999999Z07:00.
fault::Result<timeutil::Time> ParseRFC3339(const std::string& s) {
  auto bad = [&] {
    return fault::Errorf("parsing time %s as RFC 3339: bad format", "\"" + s + "\"");
  };
  // Reads exactly `len` digits at `at`. It checks the bounds itself and leaves `out` alone on
  // failure.
  auto num = [&](size_t at, size_t len, int* out) {
    if (at + len > s.size()) return false;
    int v = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  int year, month, day, hour, minute, second;
  // The length test comes before the first direct index. Twenty characters cover the date and time
  // plus at least one for the zone, so positions up to 18 exist.
  if (!num(0, 4, &year) || s.size() < 20 || s[4] != '-' || !num(5, 2, &month) || s[7] != '-' ||
      !num(8, 2, &day) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, &hour) || s[13] != ':' ||
      !num(14, 2, &minute) || s[16] != ':' || !num(17, 2, &second)) {
    return bad();
  }
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is checked before it indexes the table. February has 29 days there, and the
  // leap-year test then rejects the 29th in other years. A leap second, 60, is refused.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59) {
    return bad();
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are dropped, not rounded. Shorter fractions are scaled up below:
      // ".5" becomes 500000000.
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
    for (int d = digits; d < 9; ++d) nanos *= 10;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!num(pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !num(pos + 4, 2, &om) || oh > 23 || om > 59) {
      return bad();
    }
    // "-07:30" gives -(25200 + 1800) = -27000 seconds. The sign and "hh:mm" take the six
    // characters skipped next.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  const int64_t local = timeutil::LocalSeconds(
      {year, static_cast<unsigned>(month), static_cast<unsigned>(day), static_cast<unsigned>(hour),
       static_cast<unsigned>(minute), static_cast<unsigned>(second)});
  // The fields are local time, so the offset is subtracted: 15:04:05-07:00 is 22:04:05 UTC.
  return timeutil::Time::FromUnix(local - offset, nanos, offset);
}

}  // namespace

fault::Result<Secret> SecretFromJSON(const jsonutil::Value& v) {
  Secret s;
  // JSON null gives a default Secret, not an error.
  if (v.is_null()) return s;
  if (!v.AsObject()) {
    return fault::Errorf("a secret is a JSON object, not a JSON %s", KindName(v));
  }
  Fields f(v, "Secret");
  f.Text("request_id", &s.RequestID);
  f.Text("lease_id", &s.LeaseID);
  f.Int("lease_duration", &s.LeaseDuration);
  f.Bool("renewable", &s.Renewable);
  if (const jsonutil::Value* data = f.Object("data")) s.Data = *data->AsObject();
  f.Texts("warnings", &s.Warnings);
  if (const jsonutil::Value* auth = f.Object("auth")) {
    SecretAuth a;
    Fields af(*auth, "SecretAuth");
    af.Text("client_token", &a.ClientToken);
    af.Text("accessor", &a.Accessor);
    af.Texts("policies", &a.Policies);
    af.Texts("token_policies", &a.TokenPolicies);
    af.Texts("identity_policies", &a.IdentityPolicies);
    af.TextMap("metadata", &a.Metadata);
    af.Bool("orphan", &a.Orphan);
    af.Int("lease_duration", &a.LeaseDuration);
    af.Bool("renewable", &a.Renewable);
    // An earlier mismatch in the secret itself takes precedence over one found in here.
    f.Fail(af.error());
    s.Auth = std::move(a);
  }
  if (const jsonutil::Value* wrap = f.Object("wrap_info")) {
    SecretWrapInfo w;
    Fields wf(*wrap, "SecretWrapInfo");
    wf.Text("token", &w.Token);
    wf.Text("accessor", &w.Accessor);
    wf.Int("ttl", &w.TTL);
    std::string created;
    wf.Text("creation_time", &created);
    // An absent, null or empty time leaves CreationTime at its default; only a non-empty text has
    // to parse.
    if (!created.empty()) {
      auto t = ParseRFC3339(created);
      if (t.ok()) {
        w.CreationTime = *t;
      } else {
        wf.Fail(t.error());
      }
    }
    wf.Text("creation_path", &w.CreationPath);
    wf.Text("wrapped_accessor", &w.WrappedAccessor);
    f.Fail(wf.error());
    s.WrapInfo = std::move(w);
  }
  if (auto err = f.error()) return err;
  return s;
}

fault::Result<std::optional<Secret>> ParseSecret(httpclient::Reader& r) {
  auto body = httpclient::ReadAll(r, kMaxResponseBodySize);
  if (!body.ok()) return body.error();
  // No body at all means no secret, whereas a body of "null" yields a default one.
  if (body->empty()) return std::optional<Secret>();
  std::istringstream in(std::move(body.value()));
  jsonutil::Value v;
  if (auto err = jsonutil::DecodeJSONFromReader(&in, &v)) return err;
  auto secret = SecretFromJSON(v);
  if (!secret.ok()) return secret.error();
  return std::optional<Secret>(std::move(secret.value()));
}

}  // namespace api
