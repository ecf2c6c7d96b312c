// stdout-recorder FILE PROGRAM [ARG...]: runs PROGRAM with its standard output going through a
// pipe that this program copies both to its own standard output and to FILE, so a test can see
// everything a plugin ever wrote there while the host still reads the handshake line. The
// program is killed when the recorder dies (PR_SET_PDEATHSIG), so killing the recorder ends
// both. Exits with the program's status (128 + signal when it was killed).
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: stdout-recorder FILE PROGRAM [ARG...]\n");
    return 2;
  }
  int out = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int p[2];
  if (out < 0 || ::pipe2(p, O_CLOEXEC) != 0) return 2;
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) return 2;
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) _exit(127);
    ::dup2(p[1], STDOUT_FILENO);
    ::execv(argv[2], argv + 2);
    _exit(127);
  }
  ::close(p[1]);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (::write(out, buf, static_cast<size_t>(n)) != n) return 2;
    ssize_t off = 0;
    while (off < n) {
      ssize_t w = ::write(STDOUT_FILENO, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      off += w;
    }
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ::close(out);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
