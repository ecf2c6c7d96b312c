#include "oracle/settings.h"

#include <algorithm>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "dbhelper/connutil/connutil.h"
#include "helper/parseutil/parseutil.h"

namespace oracle {

namespace {

using configmap::Json;

const Json* Find(const Json& obj, std::string_view key) { return connutil::FindKey(obj, key); }

// The lenient converter's texts leave the key's place empty ("''"); name the key there.
std::string NameKey(std::string reason, std::string_view key) {
  if (size_t at = reason.find("''"); at != std::string::npos) {
    reason.replace(at, 2, "'" + std::string(key) + "'");
  }
  return reason;
}

}  // namespace

fault::Error DecodeSettings(const configmap::ConfigMap& conf, Settings& settings) {
  if (!conf) return {};
  const Json& obj = *conf;
  std::vector<std::string> failures;
  auto boolean = [&](const char* key, bool& field) {
    const Json* v = Find(obj, key);
    if (!v) return;
    auto b = parseutil::ParseBool(parseutil::FromJson(*v));
    if (!b.ok()) {
      failures.push_back(NameKey(b.error().Text(), key));
      return;
    }
    field = *b;
  };
  boolean("disconnect_sessions", settings.disconnect_sessions);
  boolean("split_statements", settings.split_statements);
  if (const Json* v = Find(obj, "revocation_timeout")) settings.revocation_timeout_raw = *v;

  fault::Error timeout_error;
  if (!settings.revocation_timeout_raw.is_null()) {
    auto timeout =
        parseutil::ParseDurationSecond(parseutil::FromJson(settings.revocation_timeout_raw));
    if (!timeout.ok()) {
      timeout_error = fault::Wrapf("invalid revocation_timeout: {{err}}", timeout.error());
    } else if (timeout->count() <= 0) {
      timeout_error = fault::New("invalid revocation_timeout: it must be longer than zero");
    } else {
      settings.revocation_timeout = *timeout;
    }
  }
  if (failures.empty()) return timeout_error;
  std::vector<std::string> points;
  for (const std::string& f : failures) points.push_back("* " + f);
  std::sort(points.begin(), points.end());
  return fault::Errorf("%d error(s) decoding:\n\n%s", points.size(), absl::StrJoin(points, "\n"));
}

std::string DurationText(std::chrono::nanoseconds d) {
  if (d % std::chrono::seconds(1) == std::chrono::nanoseconds(0)) {
    return absl::StrFormat("%ds", std::chrono::duration_cast<std::chrono::seconds>(d).count());
  }
  return absl::StrFormat("%dms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace oracle
