#include "tests/standin/version.h"

#include <cstdio>

namespace standin {

Release ServerRelease(const nlohmann::json& doc) {
  Release r = {19, 3, 0, 0, 0};
  const nlohmann::json& v = doc.is_object() ? doc.value("version", nlohmann::json()) : nullptr;
  if (!v.is_string()) return r;
  Release parts = {0, 0, 0, 0, 0};
  if (std::sscanf(v.get<std::string>().c_str(), "%d.%d.%d.%d.%d", &parts[0], &parts[1], &parts[2],
                  &parts[3], &parts[4]) >= 2)
    r = parts;
  return r;
}

std::uint32_t PackedRelease(const Release& r) {
  auto bits = [](int v, unsigned mask) { return static_cast<std::uint32_t>(v) & mask; };
  if (r[0] >= 18)
    return bits(r[0], 0xFF) << 24 | bits(r[1], 0xFF) << 16 | bits(r[2], 0x0F) << 12 |
           bits(r[3], 0xFF) << 4 | bits(r[4], 0x0F);
  return bits(r[0], 0xFF) << 24 | bits(r[1], 0x0F) << 20 | bits(r[2], 0xFF) << 12 |
         bits(r[3], 0x0F) << 8 | bits(r[4], 0xFF);
}

std::string ReleaseBanner(const Release& r) {
  char buf[200];
  if (r[0] >= 18) {
    const char* name = r[0] >= 23 ? "ai" : "c";
    std::snprintf(buf, sizeof buf,
                  "Oracle Database %d%s Enterprise Edition Release %d.0.0.0.0 - Production\n"
                  "Version %d.%d.%d.%d.%02d",
                  r[0], name, r[0], r[0], r[1], r[2], r[3], r[4]);
  } else {
    std::snprintf(
        buf, sizeof buf,
        "Oracle Database %dc Enterprise Edition Release %d.%d.%d.%d.%d - 64bit Production", r[0],
        r[0], r[1], r[2], r[3], r[4]);
  }
  return buf;
}

std::size_t PasswordLimit(const nlohmann::json& doc) {
  return ServerRelease(doc)[0] >= 23 ? 1024 : 30;
}

}  // namespace standin
