// Locking the process's memory into RAM, so that secrets are never written to swap.
// Namespace memlock: the C library already has a function named mlock.
#pragma once

#include "helper/fault/error.h"

namespace memlock {

// Locks every page mapped now and every page mapped later (mlockall with MCL_CURRENT and
// MCL_FUTURE). On failure the error's text is the operating system's, in lower case.
fault::Error LockMemory();

// The operating system's text for an errno value, first letter in lower case.
std::string ErrnoText(int err);

}  // namespace memlock
