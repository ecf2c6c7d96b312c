#include "helper/memlock/memlock.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace memlock {
namespace {

TEST(MlockTest, ErrnoTextIsLowerCase) {
  EXPECT_EQ(ErrnoText(EPERM), "operation not permitted");
  EXPECT_EQ(ErrnoText(ENOMEM), "cannot allocate memory");
}

// In a child, so that the test process itself keeps its memory unlocked: with a lock limit of
// zero and no privilege to raise it, locking fails with the system's text.
TEST(MlockTest, FailsWithTheSystemsTextUnderAZeroLimit) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit zero{0, 0};
    if (setrlimit(RLIMIT_MEMLOCK, &zero) != 0) _exit(2);
    fault::Error err = LockMemory();
    if (!err) _exit(geteuid() == 0 ? 0 : 3);  // root may lock regardless of the limit
    bool known = err.Text() == "cannot allocate memory" || err.Text() == "operation not permitted";
    _exit(known ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// In a child, which can then show that it is no longer dumpable.
TEST(MlockTest, ProtectFromDumpsClearsTheDumpableMark) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (prctl(PR_GET_DUMPABLE) != 1) _exit(2);
    if (ProtectFromDumps()) _exit(3);
    _exit(prctl(PR_GET_DUMPABLE) == 0 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace memlock
