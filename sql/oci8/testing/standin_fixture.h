// A test fixture that gives each test its own Oracle stand-in database: a temporary state file
// named by ORACLE_STANDIN_STATE, removed when the test ends. For tests only.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "nlohmann/json.hpp"

namespace oci8::testing {

inline constexpr const char* kConnect = "db:1521/ORCL";

// Calls the stand-in has waiting out a latency or a connect (its test hook; 0 until the driver
// has loaded it).
inline int WaitingCalls() {
  void* lib = dlopen("libclntsh.so.12.1", RTLD_NOW | RTLD_NOLOAD);
  if (!lib) return 0;
  auto* fn = reinterpret_cast<int (*)()>(dlsym(lib, "standin_waiting_calls"));
  int n = fn ? fn() : 0;
  dlclose(lib);
  return n;
}

class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    path_ =
        std::filesystem::path(::testing::TempDir()) /
        ("oci8-standin-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + ".json");
    nlohmann::json doc = {
        {"users",
         {{"SYSTEM", {{"password", "manager"}, {"privileges", {"CREATE SESSION", "DBA"}}}},
          {"APP", {{"password", "Secret1"}, {"privileges", {"CREATE SESSION"}}}},
          {"NOLOGIN", {{"password", "x"}, {"privileges", nlohmann::json::array()}}},
          {"OPS$TARVO", {{"password", ""}, {"privileges", {"CREATE SESSION"}}}}}},
        {"sessions", nlohmann::json::array()},
        {"log", nlohmann::json::array()},
        {"faults", nlohmann::json::array()},
        {"latency_ms", 0},
        {"kill_linger_ms", 0},  // killed rows go at once; a test that wants them to linger says so
        {"connect", {kConnect, ""}},
        {"external_user", "OPS$TARVO"},
    };
    Write(doc);
    setenv("ORACLE_STANDIN_STATE", path_.c_str(), 1);
  }

  void TearDown() override {
    nlohmann::json doc = Read();
    EXPECT_TRUE(!doc.contains("leaks") || doc["leaks"].empty()) << doc["leaks"].dump();
    std::filesystem::remove(path_);
    unsetenv("ORACLE_STANDIN_STATE");
  }

  nlohmann::json Read() const {
    std::ifstream in(path_);
    return nlohmann::json::parse(in);
  }
  // Replaces the state file whole (renamed into place, as the stand-in itself does).
  void Write(const nlohmann::json& doc) const {
    std::filesystem::path tmp = path_.string() + ".tmp";
    std::ofstream(tmp) << doc.dump();
    std::filesystem::rename(tmp, path_);
  }
  template <typename F>
  void Edit(F change) const {
    nlohmann::json doc = Read();
    change(doc);
    Write(doc);
  }

  std::filesystem::path path_;
};

}  // namespace oci8::testing
