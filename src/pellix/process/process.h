// Running outside programs: an argv list, never a shell; each child in a process group of
// its own, with no descriptor of ours above stderr; stopped with SIGINT when its context
// ends and killed with SIGKILL after a grace; output captured up to a cap.
//
//   process::Command cmd{.name = "exportfs", .args = {"-v"}, .search_dirs = {"/usr/sbin"}};
//   PX_ASSIGN_OR_RETURN(std::string out, process::RunCombined(ctx, cmd));
//
// A program is found in the command's search_dirs when they are given (and only there:
// a name with a "/" must lie directly in one of them), otherwise in $PATH.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/fileio/fd.h"

namespace pellix::process {

// The program is not in the folders it may be taken from.
inline constexpr Sentinel kToolRefused{"program outside the configured folders"};
// The program was not found.
inline constexpr Sentinel kToolNotFound{"executable file not found"};
// The program ran and ended with a non-zero status or a signal.
inline constexpr Sentinel kExitFailure{"program failed"};

struct Command {
  std::string name;
  std::vector<std::string> args;
  // When not empty, the only folders the program is looked up in.
  std::vector<std::string> search_dirs;
  // The child's environment ("KEY=value"); nullopt passes ours on.
  std::optional<std::vector<std::string>> env;
  // Working folder of the child; empty keeps ours.
  std::string dir;
  // Given to the child on its standard input (empty: /dev/null).
  std::string input;
  // Descriptors of ours given to the child as its standard input / output instead (a pipe
  // between two children, a file to write to); they stay ours. stdin_fd wins over input;
  // with stdout_fd the standard output is not captured.
  int stdin_fd = -1;
  int stdout_fd = -1;
  // The same for standard error (a file of its own); with it standard error is not
  // captured.
  int stderr_fd = -1;
  // From SIGINT (context ended) to SIGKILL; zero sends SIGKILL at once.
  std::chrono::milliseconds grace{std::chrono::seconds(5)};
  // Bytes kept of each captured stream; the rest is read and dropped.
  std::size_t output_limit = 16u << 20;
  // Capabilities (CAP_* numbers) raised as ambient in the child, so a program run by an
  // unprivileged daemon holding them keeps them across exec. Each must be permitted to us.
  std::vector<int> ambient_caps;
  // The child gets SIGTERM when the thread that started it ends (for supervised servers).
  bool end_with_starting_thread = false;
  // Descriptors of ours handed to the child as its 3, 4, ... in this order (a secret read
  // from a pipe, say); they stay ours, the caller closes them once the child has started.
  std::vector<int> pass_fds;
};

struct ExitStatus {
  int code = -1;   // exit code, -1 when ended by a signal
  int signal = 0;  // the signal that ended it, 0 when it exited
  bool Success() const { return code == 0; }
  // "exit status 3", "signal: killed", "signal: interrupt"
  std::string String() const;
};

struct Finished {
  ExitStatus status;
  std::string out;         // standard output (both streams for a combined run)
  std::string err;         // standard error of a separate run
  bool truncated = false;  // a stream passed output_limit
  bool stopped = false;    // the context ended the run
};

enum class Streams { kCombined, kSeparate };

// Finds the program as Run would (see the header comment): its absolute path.
[[nodiscard]] Result<std::string> LookPath(const Command& cmd);

// Runs the program to its end. Fails only when it cannot start; how it ended is in the
// result. When ctx ends first, the process group gets SIGINT, then SIGKILL after the grace.
[[nodiscard]] Result<Finished> Run(const Context& ctx, const Command& cmd, Streams streams = Streams::kSeparate);

// Runs the program and returns its standard output; fails (kExitFailure) with "<name>: exit
// status N: <stderr>" when it does not succeed, or with the context's error when ctx ended it.
[[nodiscard]] Result<std::string> RunOutput(const Context& ctx, const Command& cmd);
// The same with both streams in one.
[[nodiscard]] Result<std::string> RunCombined(const Context& ctx, const Command& cmd);
// Calls on_line for every line of standard output (without its "\n") as it arrives;
// fails as RunOutput does. A line longer than output_limit is handed over in pieces.
[[nodiscard]] Status RunLines(const Context& ctx, const Command& cmd, const std::function<void(std::string_view)>& on_line);

// Calls on_record for every record of standard output ended by `separator` ('\0' for
// find's -print0), and for a last unterminated one; a record longer than output_limit is
// handed over in pieces. Fails only when the program cannot start: how it ended is in the
// result (its standard error kept up to output_limit), for programs whose non-zero exits
// are not all failures.
[[nodiscard]] Result<Finished> RunRecords(const Context& ctx, const Command& cmd, char separator,
                                          const std::function<void(std::string_view)>& on_record);

// What RunStreaming calls while the child runs, all on the calling thread.
struct StreamHandlers {
  // Once, with the child's process id, before any output is handed over.
  std::function<void(pid_t)> on_start;
  // Every piece of standard output and of standard error as it is read (at most 64 KiB).
  std::function<void(std::string_view)> on_out;
  std::function<void(std::string_view)> on_err;
};

// Runs the program to its end, handing its streams over as they arrive instead of
// capturing them (Finished's out and err stay empty). Fails only when it cannot start.
[[nodiscard]] Result<Finished> RunStreaming(const Context& ctx, const Command& cmd, const StreamHandlers& handlers);

// A started child whose output goes to /dev/null, for programs that run for long
// (servers under a supervisor).
class Child {
 public:
  [[nodiscard]] static Result<Child> Start(const Command& cmd);
  // The same with the child's standard error on a pipe: the read end (non-blocking) is
  // returned with the child, for programs that report on standard error while they run.
  [[nodiscard]] static Result<std::pair<Child, fileio::UniqueFd>> StartWithStderr(const Command& cmd);
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();  // a child still running is killed and reaped

  pid_t pid() const { return pid_; }
  // Gives the child up: this object no longer signals, kills or reaps it, and the caller
  // reaps it (waitpid on the pid returned).
  [[nodiscard]] pid_t Release();
  // Readable once the child has exited (for poll).
  int pidfd() const { return pidfd_.get(); }
  // Sends sig to the child's process group.
  void Signal(int sig) const;
  // Waits for the child to end. When ctx ends first, sends SIGINT to its group and
  // SIGKILL after the command's grace, then reaps it.
  ExitStatus Wait(const Context& ctx);
  // Reaps the child if it has ended; nullopt while it runs.
  std::optional<ExitStatus> TryWait();

 private:
  Child() = default;
  friend class Runner;
  pid_t pid_ = -1;
  fileio::UniqueFd pidfd_;
  std::chrono::milliseconds grace_{0};
  bool reaped_ = false;
};

}  // namespace pellix::process
