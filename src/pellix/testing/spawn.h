// Starts a child process for a test (a daemon, the simulator) that ends with the test:
// the child gets SIGTERM when the thread that started it ends, so a test that crashes or
// is killed does not leave it running, holding ports and mounts after the test run. The
// start is pellix::process's (argv without a shell, a process group of its own, nothing
// of ours above stderr); the test then owns the pid and reaps it itself.
//
//   PX_ASSIGN_OR_RETURN(pid_t pid, pellix::testing::Spawn({binary, "-c", config}, {.dir = dir, .out = dir + "/stdout"}));
//   ...
//   ::kill(pid, SIGTERM); ::waitpid(pid, &status, 0);
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "pellix/error.h"

namespace pellix::testing {

struct SpawnOptions {
  std::string dir;  // the child's working folder; empty: this process's
  std::string out;  // its standard output, a file made afresh (mode 0644); empty: /dev/null
  std::string err;  // its standard error, likewise; empty: with the output
  // The child's environment ("NAME=value"); empty: this process's.
  std::vector<std::string> env;
};

// Starts the program args[0] (a path) with `args`; its pid once it runs. Fails when it
// cannot be started: the program missing or not executable, the folder gone, a file that
// cannot be made.
[[nodiscard]] Result<pid_t> Spawn(std::vector<std::string> args, const SpawnOptions& opts);

}  // namespace pellix::testing
