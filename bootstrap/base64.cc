#include "bootstrap/base64.h"

#include <array>

namespace pluginutil {

namespace {

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::array<int8_t, 256> Reverse(std::string_view alphabet) {
  std::array<int8_t, 256> r;
  r.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i)
    r[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return r;
}

fault::Error Illegal(size_t at) {
  return fault::Errorf("illegal base64 data at input byte %d", at);
}

fault::Result<std::string> Decode(std::string_view in, const std::array<int8_t, 256>& rev,
                                  bool padded, bool skip_newlines) {
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int n = 0;     // sextets in acc
  int pads = 0;  // "=" seen
  size_t pad_at = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (skip_newlines && (c == '\r' || c == '\n')) continue;
    if (c == '=' && padded) {
      if (n < 2) return Illegal(i);
      if (pads == 0) pad_at = i;
      ++pads;
      if (n + pads > 4) return Illegal(i);
      continue;
    }
    if (pads > 0) return Illegal(pad_at);
    const int8_t v = rev[static_cast<uint8_t>(c)];
    if (v < 0) return Illegal(i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++n == 4) {
      out.push_back(static_cast<char>((acc >> 16) & 0xff));
      out.push_back(static_cast<char>((acc >> 8) & 0xff));
      out.push_back(static_cast<char>(acc & 0xff));
      acc = 0;
      n = 0;
    }
  }
  if (padded && n != 0 && n + pads != 4) return Illegal(in.size());
  if (!padded || pads > 0) {
    if (n == 1) return Illegal(in.size());
    if (n == 2) out.push_back(static_cast<char>((acc >> 4) & 0xff));
    if (n == 3) {
      out.push_back(static_cast<char>((acc >> 10) & 0xff));
      out.push_back(static_cast<char>((acc >> 2) & 0xff));
    }
  }
  return out;
}

std::string Encode(std::string_view in, std::string_view alphabet, bool padded) {
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = uint32_t{static_cast<uint8_t>(in[i])} << 16 |
                       uint32_t{static_cast<uint8_t>(in[i + 1])} << 8 |
                       static_cast<uint8_t>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
  }
  const size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{static_cast<uint8_t>(in[i])} << 16;
    if (rest == 2) v |= uint32_t{static_cast<uint8_t>(in[i + 1])} << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
    if (padded) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

}  // namespace

fault::Result<std::string> DecodeStd(std::string_view in) {
  static const auto rev = Reverse(kStd);
  return Decode(in, rev, true, true);
}

fault::Result<std::string> DecodeRawURL(std::string_view in) {
  static const auto rev = Reverse(kURL);
  return Decode(in, rev, false, false);
}

std::string EncodeStd(std::string_view in) { return Encode(in, kStd, true); }
std::string EncodeRawURL(std::string_view in) { return Encode(in, kURL, false); }

}  // namespace pluginutil
