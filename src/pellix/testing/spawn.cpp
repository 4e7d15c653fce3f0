#include "pellix/testing/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace pellix::testing {

pid_t Spawn(std::vector<std::string> args, const SpawnOptions& opts) {
  if (args.empty()) {
    errno = EINVAL;
    return -1;
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = opts.env;
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* const* child_env = env.empty() ? environ : envp.data();
  // The child writes why it could not start (an errno) here; the pipe's end at its exec
  // tells that it started.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child: async-signal-safe calls only until exec.
    auto fail = [&] {
      const int e = errno;
      [[maybe_unused]] auto n = ::write(report[1], &e, sizeof e);
      ::_exit(127);
    };
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) fail();
    if (!opts.out.empty()) {
      const int fd = ::open(opts.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::dup2(fd, 1) < 0) fail();
    }
    if (!opts.err.empty()) {
      const int fd = ::open(opts.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::dup2(fd, 2) < 0) fail();
    } else if (!opts.out.empty() && ::dup2(1, 2) < 0) {
      fail();
    }
    if (!opts.dir.empty() && ::chdir(opts.dir.c_str()) != 0) fail();
    // Nothing of ours (a test runner's output pipe above all) reaches the child but the
    // report pipe, which closes at exec.
    const unsigned keep = static_cast<unsigned>(report[1]);
    if (keep > 3) ::close_range(3, keep - 1, 0);
    ::close_range(keep + 1, ~0U, 0);
    ::execve(argv[0], argv.data(), child_env);
    fail();
  }
  const int spawn_errno = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    errno = spawn_errno;
    return -1;
  }
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    errno = child_errno;
    return -1;
  }
  return pid;
}

}  // namespace pellix::testing
