// A test fixture that gives each test its own Oracle stand-in database: a temporary state file
// named by ORACLE_STANDIN_STATE, removed when the test ends. For tests only.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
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
  // Changes the state file under the stand-in's own lock, so that a save of a library call
  // running meanwhile (a pool closing in the background) is neither lost nor loses this change.
  template <typename F>
  void Edit(F change) const {
    const int held = LockCurrent();
    nlohmann::json doc = Read();
    change(doc);
    std::filesystem::path tmp = path_.string() + ".tmp";
    std::ofstream(tmp) << doc.dump();
    // As the stand-in saves: the new file is locked before it takes the name.
    const int next = open(tmp.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(next, 0);
    ASSERT_EQ(flock(next, LOCK_EX), 0);
    std::filesystem::rename(tmp, path_);
    close(next);
    close(held);
  }

  // Opens and locks the file the path names now (a save renames a new file into place, so the
  // one locked must still be the one named).
  int LockCurrent() const {
    for (;;) {
      const int fd = open(path_.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) return -1;
      struct stat held {};
      struct stat named {};
      if (flock(fd, LOCK_EX) == 0 && fstat(fd, &held) == 0 && stat(path_.c_str(), &named) == 0 &&
          held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
        return fd;
      }
      close(fd);
    }
  }

  std::filesystem::path path_;
};

}  // namespace oci8::testing
