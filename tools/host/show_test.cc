// What the host tool prints of a configuration: no password unless asked for.
#include "tools/host/show.h"

#include <gtest/gtest.h>

#include "nlohmann/json.hpp"

namespace host {
namespace {

TEST(ShowTest, MaskConnectionURLHidesOnlyThePassword) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"system/s3cret@db:1521/XE", "system/[hidden]@db:1521/XE"},
      {"system:s3cret@db:1521/XE", "system:[hidden]@db:1521/XE"},
      {"oracle://system:s3cret@db:1521/XE?as=sysdba",
       "oracle://system:[hidden]@db:1521/XE?as=sysdba"},
      {"u/p@ss@db", "u/[hidden]@db"},  // an "@" inside the password is hidden with it
      {"u/p%40ss@db", "u/[hidden]@db"},
      {"u/p@db?wallet_location=/w@x", "u/[hidden]@db?wallet_location=/w@x"},
      {"u/p@(DESCRIPTION=(ADDRESS=(HOST=db)(PORT=1521)))",
       "u/[hidden]@(DESCRIPTION=(ADDRESS=(HOST=db)(PORT=1521)))"},
      // Nothing to hide.
      {"{{username}}/{{password}}@db:1521/XE", "{{username}}/{{password}}@db:1521/XE"},
      {"/@alias", "/@alias"},
      {"u/@db", "u/@db"},
      {"u@db:1521/XE", "u@db:1521/XE"},
      {"db:1521/XE", "db:1521/XE"},
      {"db:1521/XE?opt=a@b", "db:1521/XE?opt=a@b"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(MaskConnectionURL(c.url), c.want);
  }
}

TEST(ShowTest, ShowConfigHidesBothPasswordsUnlessAsked) {
  auto map = std::make_shared<nlohmann::json>(nlohmann::json{
      {"connection_url", "root/pw1@db"}, {"password", "pw2"}, {"username", "root"}, {"n", 2}});
  EXPECT_EQ(
      ShowConfig(map, false),
      R"({"connection_url":"root/[hidden]@db","n":2,"password":"[hidden]","username":"root"})");
  EXPECT_EQ(ShowConfig(map, true),
            R"({"connection_url":"root/pw1@db","n":2,"password":"pw2","username":"root"})");
  EXPECT_EQ(ShowConfig(nullptr, false), "null");
}

}  // namespace
}  // namespace host
