// A private temporary directory for one test, removed with everything below it on destruction.
//
// Made with mkdtemp (mode 0700) below the test's temporary directory ($TEST_TMPDIR or $TMPDIR,
// else /tmp). A failure to make it aborts, since no test can go on without it. Not thread-safe
// for concurrent `Write`s of the same name.
#pragma once

#include <string>

namespace testutil {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes `content` to `name` below the directory (making the directories between); returns
  // the full path. Aborts when the file cannot be written.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace testutil
