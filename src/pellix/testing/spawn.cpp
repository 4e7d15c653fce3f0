/*
 * Turns an argument list and options into a process::Command, opens the output files it names,
 * starts it and returns the pid.
 */
#include "pellix/testing/spawn.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "pellix/fileio/fd.h"
#include "pellix/process/process.h"

namespace pellix::testing {

namespace {

Result<fileio::UniqueFd> MakeFile(const std::string& path) {
  fileio::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return Failf("make {}: {}", path, std::strerror(errno));
  return fd;
}

}  // namespace

Result<pid_t> Spawn(std::vector<std::string> args, const SpawnOptions& opts) {
  if (args.empty()) return Failf("spawn: no program");
  process::Command cmd{.name = args.front(), .args = {args.begin() + 1, args.end()}, .dir = opts.dir};
  if (!opts.env.empty()) cmd.env = opts.env;
  // Declared out here so that the files stay open until Start has run; the command is given only
  // the bare descriptors.
  fileio::UniqueFd out, err;
  if (!opts.out.empty()) {
    PX_ASSIGN_OR_RETURN(out, MakeFile(opts.out));
    cmd.stdout_fd = out.get();
    // With no err file both streams share this descriptor; a given err replaces it for stderr
    // below.
    cmd.stderr_fd = out.get();
  }
  if (!opts.err.empty()) {
    PX_ASSIGN_OR_RETURN(err, MakeFile(opts.err));
    cmd.stderr_fd = err.get();
  }
  cmd.end_with_starting_thread = true;
  PX_ASSIGN_OR_RETURN(process::Child child, process::Child::Start(cmd));
  return child.Release();
}

}  // namespace pellix::testing
