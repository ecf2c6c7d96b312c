// The floor for the start-up benchmark: prints one line, then waits to be killed (so that its
// memory can be read the same way as the plugin's).
#include <unistd.h>

int main() {
  static const char kLine[] = "1|4|unix|/tmp/plugin000000000|grpc\n";
  if (::write(STDOUT_FILENO, kLine, sizeof kLine - 1) != sizeof kLine - 1) return 1;
  for (;;) ::pause();
}
