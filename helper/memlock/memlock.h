// Keeping the process's memory to itself: locked into RAM, so that secrets are never written to
// swap, and out of core dumps and other processes' reach.
// Namespace memlock: the C library already has a function named mlock.
#pragma once

#include "helper/fault/error.h"

namespace memlock {

// Locks every page mapped now and every page mapped later (mlockall with MCL_CURRENT and
// MCL_FUTURE). On failure the error's text is the operating system's, in lower case.
fault::Error LockMemory();

// Marks the process as not dumpable (prctl PR_SET_DUMPABLE 0): no core file is written when it
// crashes, and processes of the same user can neither ptrace it nor read its memory through
// /proc. Root keeps both abilities. The mark survives threads started later; an exec clears it.
fault::Error ProtectFromDumps();

// The operating system's text for an errno value, first letter in lower case.
std::string ErrnoText(int err);

}  // namespace memlock
