// Support for the end-to-end tests: a private Oracle stand-in database per test, and a raw
// launcher that runs the plugin executable with an exact environment and collects its streams.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "nlohmann/json.hpp"

namespace e2e {

// A temporary directory with a stand-in state file holding one root account (DBA) that accepts
// connections on `kConnect`. Removed with everything in it on destruction.
class StandinDB {
 public:
  static constexpr const char* kConnect = "localhost:1521/XE";
  StandinDB(const std::string& root_user, const std::string& root_password);
  ~StandinDB();
  StandinDB(const StandinDB&) = delete;
  StandinDB& operator=(const StandinDB&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& state_file() const { return state_; }
  // A directory inside it that any user may create sockets in (for a plugin run as nobody).
  std::string SocketDir() const;
  nlohmann::json Read() const;
  // Sets one top-level key of the state (under the stand-in's lock).
  void Set(const std::string& key, const nlohmann::json& value) const;
  // The environment a plugin needs to reach this database through the stand-in.
  std::vector<std::string> PluginEnv() const;
  // The configuration map of Init for the root account.
  nlohmann::json Config(const std::string& password) const;

 private:
  std::string dir_, state_, root_user_;
};

struct RawOptions {
  std::vector<std::string> args;  // after the program name
  std::vector<std::string> env;   // the whole environment
  bool memlock_limit_zero = false;
  bool drop_root = false;  // run as nobody when started as root
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

struct RawResult {
  std::string first_line;  // the first line of standard output, without its "\n"
  std::string stdout_text;
  std::string stderr_text;
  bool exited = false;  // ended by itself (not killed by us)
  int exit_status = -1;
  bool timed_out = false;
  std::chrono::nanoseconds to_first_line{0};  // from just before the launch to the handshake line
};

// Runs the plugin until it prints a handshake line or exits; a plugin that is serving is then
// killed. Every stream is read to its end and the process is reaped before returning.
RawResult RunRaw(const std::string& path, const RawOptions& options);

}  // namespace e2e
