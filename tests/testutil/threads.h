// The number of threads of the test process, for tests that bound or count threads.
#pragma once

#include <filesystem>

namespace testutil {

// The entries of /proc/self/task.
inline int ProcessThreads() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

}  // namespace testutil
