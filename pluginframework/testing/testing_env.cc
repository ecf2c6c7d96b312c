/*
 * Gives the test process a temporary directory of its own and implements the writer that tests can
 * wait on. The directory is made during static initialisation and TMPDIR is pointed at it, so that
 * later users of TMPDIR work inside it; the holder's destructor removes it at exit.
 * `WaitableWriter` guards its text with one mutex and wakes waiters on each write.
 */
#include "pluginframework/testing/testing_env.h"

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace plugintest {

namespace {

struct TempDirHolder {
  std::string path;
  TempDirHolder() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/pftest.XXXXXX";
    // mkdtemp replaces the X's in place, so `templ` holds the real name only after this call.
    if (mkdtemp(templ.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path = templ;
    setenv("TMPDIR", path.c_str(), 1);
  }
  ~TempDirHolder() {
    // With an error code, a failed removal cannot throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Made during static initialisation, before any thread exists.
TempDirHolder& Holder() {
  static TempDirHolder holder;
  return holder;
}
const bool kMadeEarly = (Holder(), true);

}  // namespace

const std::string& PrivateTempDir() { return Holder().path; }

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // A directory that cannot be opened yields an empty list.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  return names;
}

std::string SocketFiles() {
  std::string found;
  for (const auto& n : ListDir(PrivateTempDir())) {
    if (n.rfind("plugin", 0) == 0) found += (found.empty() ? "" : " ") + n;
  }
  return found;
}

fault::Error WaitableWriter::Write(std::string_view bytes) {
  locks::MutexLock lock(mu_);
  contents_.append(bytes);
  cv_.notify_all();
  return {};
}

std::string WaitableWriter::Contents() {
  locks::MutexLock lock(mu_);
  return contents_;
}

bool WaitableWriter::WaitFor(const std::function<bool(const std::string&)>& pred,
                             std::chrono::milliseconds timeout) {
  locks::UniqueLock lock(mu_);
  // `pred` runs with `mu_` held, so it must not call `Contents()` or `Write()`.
  return cv_.wait_for(lock, timeout, [&] { return pred(contents_); });
}

}  // namespace plugintest
