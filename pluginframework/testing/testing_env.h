// Test helpers: a private temporary directory for the whole test process (TMPDIR is set before
// any thread starts and the directory is removed at exit), and a writer tests can wait on.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "helper/iox/writer.h"
#include "helper/locks/locks.h"

namespace plugintest {

// The process's private TMPDIR.
const std::string& PrivateTempDir();
// Names in the directory (without "." and "..").
std::vector<std::string> ListDir(const std::string& dir);
// Plugin socket files ("plugin…") left in the private TMPDIR, joined by blanks ("" for none).
std::string SocketFiles();

// Collects what is written and lets a test wait for a condition on it.
class WaitableWriter : public iox::Writer {
 public:
  fault::Error Write(std::string_view bytes) override;
  std::string Contents();
  // Waits until `pred(contents)` holds or `timeout` passes; returns whether it held.
  bool WaitFor(const std::function<bool(const std::string&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  locks::Mutex mu_;
  locks::CondVar cv_;
  std::string contents_;
};

}  // namespace plugintest
