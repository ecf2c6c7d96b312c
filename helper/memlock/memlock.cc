#include "helper/memlock/memlock.h"

#include <sys/mman.h>
#include <sys/prctl.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace memlock {

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not be in buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

fault::Error LockMemory() {
  if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) return fault::New(ErrnoText(errno));
  return {};
}

fault::Error ProtectFromDumps() {
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return fault::New("cannot mark the process not dumpable: " + ErrnoText(errno));
  }
  return {};
}

}  // namespace memlock
