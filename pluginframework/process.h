// Launching a plugin program.
//
// `SpawnProcess` starts `path` with `args` (argv[0] included) and exactly the environment `env`,
// standard input inherited, standard output and error on the given descriptors, and no other
// descriptor of the host open in the child. The caller reaps the child (waitpid).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "helper/fault/error.h"

namespace plugin {

fault::Result<pid_t> SpawnProcess(const std::string& path, const std::vector<std::string>& args,
                                  const std::vector<std::string>& env, int stdout_fd,
                                  int stderr_fd);

// "exit status N", "signal: NAME", or no error for a clean exit.
fault::Error WaitStatusError(int status);

}  // namespace plugin
