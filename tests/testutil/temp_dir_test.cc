/*
 * Follows a temporary directory through its life: mode, nested writes, replacing a file, distinct
 * names and removal at the end of the scope.
 */
#include "tests/testutil/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace testutil {
namespace {

namespace fs = std::filesystem;

TEST(TempDirTest, PrivateWritableAndRemovedWithEverythingBelow) {
  // Declared outside the inner block, because the last checks need the paths after `dir` has been
  // destroyed.
  std::string path, file;
  {
    TempDir dir;
    path = dir.path();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    file = dir.Write("a/b/c.pem", "one");
    EXPECT_EQ(file, path + "/a/b/c.pem");
    dir.Write("a/b/c.pem", "two");  // replaces
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "two");
    TempDir other;
    EXPECT_NE(other.path(), path);
  }
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace testutil
