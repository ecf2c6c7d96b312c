#include "bootstrap/jwt.h"

#include <sstream>

#include "api/jsonutil/json.h"
#include "bootstrap/base64.h"

namespace pluginutil {

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

fault::Error DecodeObject(std::string_view text, std::string_view what, jsonutil::Value* out) {
  std::istringstream in{std::string(text)};
  jsonutil::Value v;
  if (auto err = jsonutil::DecodeJSONFromReader(&in, &v)) {
    return fault::Wrapf(std::string(what) + " is not valid JSON: {{err}}", err);
  }
  if (!v.AsObject()) return fault::Errorf("%s is not a JSON object", std::string(what));
  *out = std::move(v);
  return {};
}

// Checks one signature's protected header (base64url JSON object, when present), its
// unprotected header (an object, when present) and the signature's encoding.
fault::Error CheckSignature(const std::string* protected_b64, const jsonutil::Value* header,
                            const std::string* signature_b64) {
  if (protected_b64 == nullptr && (header == nullptr || header->is_null())) {
    return fault::New("token has no header");
  }
  if (protected_b64 != nullptr) {
    auto raw = DecodeRawURL(*protected_b64);
    if (!raw.ok()) return fault::Wrapf("token header is not base64url: {{err}}", raw.error());
    jsonutil::Value object;
    if (auto err = DecodeObject(*raw, "token header", &object)) return err;
  }
  if (header != nullptr && !header->is_null() && !header->AsObject()) {
    return fault::New("token header is not a JSON object");
  }
  if (signature_b64 == nullptr) return fault::New("token has no signature");
  auto sig = DecodeRawURL(*signature_b64);
  if (!sig.ok()) return fault::Wrapf("token signature is not base64url: {{err}}", sig.error());
  return {};
}

fault::Result<std::string> ParseCompact(std::string_view token) {
  std::string_view parts[3];
  size_t from = 0;
  for (int i = 0; i < 3; ++i) {
    const size_t dot = i < 2 ? token.find('.', from) : std::string_view::npos;
    if (i < 2 && dot == std::string_view::npos) {
      return fault::New("compact JWS format must have three parts");
    }
    parts[i] = token.substr(from, i < 2 ? dot - from : std::string_view::npos);
    from = dot + 1;
  }
  if (parts[2].find('.') != std::string_view::npos) {
    return fault::New("compact JWS format must have three parts");
  }
  const std::string protected_b64(parts[0]);
  const std::string signature_b64(parts[2]);
  if (auto err = CheckSignature(&protected_b64, nullptr, &signature_b64)) return err;
  auto payload = DecodeRawURL(parts[1]);
  if (!payload.ok()) {
    return fault::Wrapf("token payload is not base64url: {{err}}", payload.error());
  }
  return payload;
}

fault::Result<std::string> ParseJSONSerialization(std::string_view token) {
  jsonutil::Value doc;
  if (auto err = DecodeObject(token, "token", &doc)) return err;
  const jsonutil::Object& o = *doc.AsObject();
  auto member = [&o](const char* name) -> const jsonutil::Value* {
    auto it = o.find(name);
    return it == o.end() ? nullptr : &it->second;
  };
  auto text = [](const jsonutil::Value* v) { return v ? v->AsString() : nullptr; };

  const jsonutil::Value* payload = member("payload");
  if (payload == nullptr || payload->AsString() == nullptr) {
    return fault::New("token has no payload");
  }
  if (const jsonutil::Value* sigs = member("signatures")) {
    const jsonutil::Array* list = sigs->AsArray();
    if (list == nullptr || list->empty()) return fault::New("token has no signature");
    for (const jsonutil::Value& s : *list) {
      if (!s.AsObject()) return fault::New("token signature entry is not a JSON object");
      if (auto err = CheckSignature(text(s.Field("protected")), s.Field("header"),
                                    text(s.Field("signature")))) {
        return err;
      }
    }
  } else if (auto err = CheckSignature(text(member("protected")), member("header"),
                                       text(member("signature")))) {
    return err;
  }
  auto decoded = DecodeRawURL(*payload->AsString());
  if (!decoded.ok()) {
    return fault::Wrapf("token payload is not base64url: {{err}}", decoded.error());
  }
  return decoded;
}

}  // namespace

fault::Result<std::string> ParseSignedPayload(std::string_view token) {
  std::string stripped;
  stripped.reserve(token.size());
  for (char c : token) {
    if (!IsSpace(c)) stripped.push_back(c);
  }
  if (!stripped.empty() && stripped[0] == '{') return ParseJSONSerialization(stripped);
  return ParseCompact(stripped);
}

Claims ParseUnverifiedClaims(std::string_view token) {
  Claims claims;
  auto payload = ParseSignedPayload(token);
  if (!payload.ok()) {
    claims.parse_error = payload.error();
    return claims;
  }
  claims.claims_error = DecodeObject(*payload, "token payload", &claims.object);
  return claims;
}

}  // namespace pluginutil
