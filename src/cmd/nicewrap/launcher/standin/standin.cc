// A stand-in transcoder for the launcher's tests: prints what it was started with, one
// "key=value" line each (pid, nice, the CPUs it may run on, every environment variable,
// every argument), and ends with the status given by an argument "--exit=N".
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

int main(int argc, char** argv) {
  std::printf("pid=%d\n", static_cast<int>(::getpid()));
  errno = 0;
  std::printf("nice=%d\n", ::getpriority(PRIO_PROCESS, 0));
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  std::printf("cpus=");
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    const char* sep = "";
    for (int i = 0; i < CPU_SETSIZE; ++i) {
      if (CPU_ISSET(i, &cpus)) std::printf("%s%d", sep, i), sep = ",";
    }
  }
  std::printf("\n");
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) std::printf("env=%s\n", *e);
  int code = 0;
  for (int i = 0; i < argc; ++i) {
    std::printf("arg=%s\n", argv[i]);
    if (std::strncmp(argv[i], "--exit=", 7) == 0) code = std::atoi(argv[i] + 7);
  }
  std::fprintf(stderr, "stand-in transcoder\n");
  return code;
}
