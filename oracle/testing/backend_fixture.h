// The fixture of the backend's tests on the Oracle stand-in: a backend, the root's configuration
// and an Init that must succeed. The backend is closed after each test.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "helper/callctx/context.h"
#include "helper/configmap/config_map.h"
#include "nlohmann/json.hpp"
#include "oracle/oracle.h"
#include "oracle/testing/backend_peer.h"
#include "sql/oci8/oci8.h"
#include "sql/oci8/testing/standin_fixture.h"

namespace oracle::testing {

class BackendTest : public oci8::testing::StandinTest {
 protected:
  static void SetUpTestSuite() { oci8::Register(); }
  void TearDown() override {
    EXPECT_FALSE(backend_->Close());
    StandinTest::TearDown();
  }

  // The stand-in's root account ("system"/"manager"), with `extra` keys added or replaced.
  static configmap::ConfigMap RootConfig(const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json conf = {
        {"connection_url", std::string("{{username}}/{{password}}@") + oci8::testing::kConnect},
        {"username", "system"},
        {"password", "manager"}};
    conf.update(extra);
    return configmap::FromJson(conf);
  }
  void InitRoot(const configmap::ConfigMap& conf) {
    auto r = backend_->Init(ctx_, conf, true);
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }

  // The password the backend's connection producer holds now, as the error sanitizer is given it.
  std::map<std::string, std::string> SecretValues() {
    return BackendPeer::Producer(*backend_).SecretValues();
  }

  std::shared_ptr<Oracle> backend_ = New();
  callctx::Context ctx_;
};

}  // namespace oracle::testing
