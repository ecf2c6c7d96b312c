/*
 * Reads the release from the state document and derives from it the forms in which a server
 * reports it: a packed integer, a banner, and the rows of the release views. ServerRelease is the
 * one reader of the "version" key here; the views and the password limit go through it and so
 * agree. The layouts change at 18, and the banner's naming and padding again at 23. Nothing is
 * cached, so a changed key counts from the next call.
 */
#include "tests/standin/version.h"

#include <cstdio>
#include <utility>

namespace standin {

Release ServerRelease(const nlohmann::json& doc) {
  Release r = {19, 3, 0, 0, 0};
  // value() throws on anything but an object, hence the test before it. A missing key or a value
  // that is not a string leaves the default release.
  const nlohmann::json& v = doc.is_object() ? doc.value("version", nlohmann::json()) : nullptr;
  if (!v.is_string()) return r;
  // Parsing goes into a zeroed copy, so missing numbers become 0 and a failed parse cannot spoil
  // the default. "21.5" gives 21.5.0.0.0; "21" matches only one number and gives 19.3.0.0.0.
  Release parts = {0, 0, 0, 0, 0};
  if (std::sscanf(v.get<std::string>().c_str(), "%d.%d.%d.%d.%d", &parts[0], &parts[1], &parts[2],
                  &parts[3], &parts[4]) >= 2)
    r = parts;
  return r;
}

std::uint32_t PackedRelease(const Release& r) {
  // The mask keeps a number that is too large from spilling into its neighbour's bits, and the
  // unsigned cast keeps the shift by 24 well defined.
  auto bits = [](int v, unsigned mask) { return static_cast<std::uint32_t>(v) & mask; };
  // 19.3.0.0.0 packs to 0x13030000 and 23.4.0.24.5 to 0x17040185. In the older layout below,
  // 12.2.0.1.0 packs to 0x0C200100.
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
    // The `*` takes its width from the argument before r[4]: from 23 the last number has two
    // digits, so 23.4.0.24.5 ends in "23.4.0.24.05", while 19.3.0.0.0 stays as it is.
    std::snprintf(buf, sizeof buf,
                  "Oracle Database %d%s Enterprise Edition Release %d.0.0.0.0 - Production\n"
                  "Version %d.%d.%d.%d.%0*d",
                  r[0], name, r[0], r[0], r[1], r[2], r[3], r[0] >= 23 ? 2 : 1, r[4]);
  } else {
    std::snprintf(
        buf, sizeof buf,
        "Oracle Database %dc Enterprise Edition Release %d.%d.%d.%d.%d - 64bit Production", r[0],
        r[0], r[1], r[2], r[3], r[4]);
  }
  return buf;
}

namespace {

// "19.3.0.0.0" as the banner's second line writes it.
std::string FullVersion(const Release& r) {
  // Cutting the text out of the banner keeps the zero padding the same in both. "Version " is 8
  // characters long; banners before 18 do not contain it and give "".
  const std::string banner = ReleaseBanner(r);
  const size_t at = banner.rfind("Version ");
  return at == std::string::npos ? "" : banner.substr(at + 8);
}

// From 18 the VERSION columns carry the feature release only ("19.0.0.0.0"), VERSION_FULL the
// whole; before, VERSION is the whole.
std::string ShortVersion(const Release& r) {
  char buf[64];
  if (r[0] >= 18)
    std::snprintf(buf, sizeof buf, "%d.0.0.0.0", r[0]);
  else
    std::snprintf(buf, sizeof buf, "%d.%d.%d.%d.%d", r[0], r[1], r[2], r[3], r[4]);
  return buf;
}

Column Text(const char* name, std::uint16_t size) { return {name, false, size}; }
Column Number(const char* name) { return {name, true, 22}; }

}  // namespace

bool ReleaseView(const nlohmann::json& doc, const std::string& view, int inst_id,
                 std::vector<Column>* columns, std::vector<std::vector<Value>>* rows) {
  // `columns` is overwritten but `rows` is appended to, so the caller should pass `rows` empty.
  // Neither is touched when the answer is false.
  const Release r = ServerRelease(doc);
  const bool full = r[0] >= 18;
  const std::string version = ShortVersion(r);
  const std::string banner = ReleaseBanner(r);
  // Before 18 the banner has no newline; find() then gives npos and the whole banner is the first
  // line.
  const std::string first_line = banner.substr(0, banner.find('\n'));
  if (view == "PRODUCT_COMPONENT_VERSION") {
    *columns = {Text("PRODUCT", 80), Text("VERSION", 80)};
    // Cells are matched to columns by position, so this column and its cell in the row below must
    // depend on the same condition and stand in the same place.
    if (full) columns->push_back(Text("VERSION_FULL", 80));
    columns->push_back(Text("STATUS", 80));
    char product[96];
    std::snprintf(product, sizeof product, "Oracle Database %d%s Enterprise Edition ", r[0],
                  r[0] >= 23 ? "ai" : "c");
    if (full) {
      rows->push_back({Value::Text(product), Value::Text(version), Value::Text(FullVersion(r)),
                       Value::Text("Production")});
    } else {  // one row for each component
      const std::pair<std::string, const char*> components[] = {{"NLSRTL ", "Production"},
                                                                {product, "64bit Production"},
                                                                {"PL/SQL ", "Production"},
                                                                {"TNS for Linux: ", "Production"}};
      for (const auto& [name, status] : components)
        rows->push_back({Value::Text(name), Value::Text(version), Value::Text(status)});
    }
    return true;
  }
  if (view == "V$VERSION" || view == "V_$VERSION") {
    *columns = {Text("BANNER", 80)};
    if (full) {
      columns->push_back(Text("BANNER_FULL", 160));
      columns->push_back(Text("BANNER_LEGACY", 80));
    }
    columns->push_back(Number("CON_ID"));
    if (full) {
      rows->push_back(
          {Value::Text(first_line), Value::Text(banner), Value::Text(first_line), Value::Int(0)});
    } else {
      for (const std::string& line : {first_line, "PL/SQL Release " + version + " - Production",
                                      "CORE\t" + version + "\tProduction",
                                      "TNS for Linux: Version " + version + " - Production",
                                      "NLSRTL Version " + version + " - Production"})
        rows->push_back({Value::Text(line), Value::Int(0)});
    }
    return true;
  }
  if (view == "V$INSTANCE" || view == "V_$INSTANCE") {
    *columns = {Number("INSTANCE_NUMBER"), Text("VERSION", 17)};
    if (full) columns->push_back(Text("VERSION_FULL", 17));
    columns->push_back(Text("STATUS", 12));
    std::vector<Value> row = {Value::Int(inst_id), Value::Text(version)};
    if (full) row.push_back(Value::Text(FullVersion(r)));
    row.push_back(Value::Text("OPEN"));
    rows->push_back(std::move(row));
    return true;
  }
  return false;
}

std::size_t PasswordLimit(const nlohmann::json& doc) {
  return ServerRelease(doc)[0] >= 23 ? 1024 : 30;
}

}  // namespace standin
