// sudo as the simulator plays it: runs the program it is given, which must be one of the
// stand-in programs (a link to a file beside this one), named by its absolute path or by
// its bare name (looked up beside this one, as the console's sudo looks in its secure
// path), with the remaining arguments; no shell, no environment change. "-n" (never ask
// for a password) is taken and changes nothing. Anything else is refused with status 1.
#include <limits.h>
#include <sys/auxv.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  // sudo's own option: never prompt. The stand-in never does.
  if (argc >= 2 && std::string(argv[1]) == "-n") {
    argv[1] = argv[0];
    ++argv;
    --argc;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: sudo /path/to/tool [args...]\n");
    return 1;
  }
  char self[PATH_MAX] = {};
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  char real[PATH_MAX] = {};
  std::string target = argv[1];
  std::string mine(n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string());
  std::string folder = mine.substr(0, mine.rfind('/') + 1);
  // The folder this program was started from (the tools folder of links), for a bare name.
  const char* execfn = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  std::string started = execfn != nullptr ? execfn : argv[0];
  std::string started_folder = started.find('/') == std::string::npos ? "" : started.substr(0, started.rfind('/') + 1);
  if (!target.empty() && target.find('/') == std::string::npos && !started_folder.empty()) target = started_folder + target;
  if (n <= 0 || target.empty() || target[0] != '/' || ::realpath(target.c_str(), real) == nullptr) {
    std::fprintf(stderr, "sudo: %s: no such tool\n", argv[1]);
    return 1;
  }
  std::string resolved = real;
  if (resolved.rfind(folder, 0) != 0 || resolved.find('/', folder.size()) != std::string::npos) {
    std::fprintf(stderr, "sudo: %s is not a tool of %s\n", target.c_str(), folder.c_str());
    return 1;
  }
  std::vector<char*> args(argv + 1, argv + argc);
  args[0] = target.data();
  args.push_back(nullptr);
  ::execv(target.c_str(), args.data());
  std::perror("sudo: exec");
  return 1;
}
