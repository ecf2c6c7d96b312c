/*
 * Starts a child process with posix_spawn and turns a wait status into an error value. The
 * functions share no state: the caller waits for the pid that `SpawnProcess` returns, then passes
 * the status to `WaitStatusError`.
 */
#include "pluginframework/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace plugin {

fault::Result<pid_t> SpawnProcess(const std::string& path, const std::vector<std::string>& args,
                                  const std::vector<std::string>& env, int stdout_fd,
                                  int stderr_fd) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // An empty `args` still gives the child an argv[0], the path itself. The pointers borrow the
  // strings' buffers, so the strings must stay unchanged until the spawn.
  if (argv.empty()) argv.push_back(const_cast<char*>(path.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);
  // File actions run in the order they were added. Closing from 3 upwards before the two dup2
  // steps would lose `stdout_fd` and `stderr_fd` whenever they are 3 or higher.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal dispositions and an empty mask.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // posix_spawn ignores both signal sets unless these flags are set.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return fault::Errorf("fork/exec %s: %s", path, std::strerror(rc));
  return pid;
}

// Status of exit code 3 gives "exit status 3"; death by SIGKILL gives "signal: KILL".
fault::Error WaitStatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return fault::Errorf("exit status %d", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    // Null for a signal number that has no abbreviation.
    const char* name = sigabbrev_np(WTERMSIG(status));
    return fault::Errorf("signal: %s", name ? name : "unknown");
  }
  return fault::New("unknown wait status");
}

}  // namespace plugin
