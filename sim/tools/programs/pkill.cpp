// pkill as the simulator plays it, for the one form the daemon uses: "pkill -9 -g PGID"
// kills the process group PGID. Exits 0 when a process was signalled, 1 when the group
// has none (as pkill does when nothing matched), 2 for any other use.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4 || std::string(argv[1]) != "-9" || std::string(argv[2]) != "-g") {
    std::fprintf(stderr, "usage: pkill -9 -g PGID\n");
    return 2;
  }
  char* end = nullptr;
  errno = 0;
  const long pgid = std::strtol(argv[3], &end, 10);
  if (errno != 0 || end == argv[3] || *end != '\0' || pgid <= 1) {
    std::fprintf(stderr, "pkill: invalid process group: %s\n", argv[3]);
    return 2;
  }
  if (::kill(static_cast<pid_t>(-pgid), SIGKILL) != 0) return errno == ESRCH ? 1 : 3;
  return 0;
}
