/*
 * Starts child processes, feeds and reads their streams, and ends them when a context does.
 * LookPath settles the program, Spawn prepares everything, forks and waits until the exec has
 * worked or failed, Supervise polls the child and its pipes, and Reap collects the status. The Run
 * functions go through these steps in one call by way of RunWith, while Child spreads them over
 * its own methods. Each child leads its own process group, so signals reach its descendants in
 * that group too. A pid is signalled only while it is unreaped, since the system may reuse it
 * afterwards.
 */
#include "pellix/process/process.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stop_token>

#include "pellix/fileio/fileio.h"

// The child gets this when the command brings no environment of its own.
extern char** environ;

namespace pellix::process {
namespace {

using fileio::UniqueFd;
using Clock = std::chrono::steady_clock;

Error SysError(std::string_view what, int err) { return Errorf("{}: {}", what, std::strerror(err)); }

// The check for a regular file is needed because folders usually carry the execute bit too. stat
// follows links, so a link to a program counts.
bool Executable(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Stops at one character, so that "/" stays itself: "/usr/bin//" gives "/usr/bin".
std::string TrimSlashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// What the child reports through its error pipe when it cannot exec.
struct ChildFailure {
  // Also the index into kStage in Spawn, so the two must keep the same order. Failures in placing
  // descriptors are reported as 0 too.
  int stage;  // 0 exec, 1 chdir, 2 capabilities
  int err;
};

struct Pipes {
  UniqueFd out_read, out_write, err_read, err_write;
};

// Adds the flag to those already set. Capture::Drain reads until EAGAIN and would hang on a
// blocking descriptor.
Status NonBlocking(int fd) {
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) return pellix::Fail(SysError("fcntl", errno));
  return Ok();
}

// Where the child's standard streams go (kErrOnly: stdout to /dev/null, stderr on a pipe).
enum class Sink { kNull, kCombined, kSeparate, kErrOnly };

struct Spawned {
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd out;  // read ends, non-blocking (invalid for kNull)
  // Also set for kErrOnly, and for kCombined when stdout_fd takes standard output elsewhere.
  UniqueFd err;  // read end of stderr for kSeparate
};

// One capability set in the layout of capget/capset (version 3: two 32-bit words).
struct CapSets {
  // The 0 means the calling thread, so the same header reads the parent's sets before the fork and
  // sets the child's after it.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, 2> data{};
};

// Returns a child only once its exec has succeeded; a child that failed earlier is already reaped
// and comes back as an error. All that allocates is done before the fork, because another thread
// may hold the heap's lock at that moment and the child would then wait for it forever.
Result<Spawned> Spawn(const Command& cmd, Sink sink) {
  PX_ASSIGN_OR_RETURN(std::string path, LookPath(cmd));

  // The pointers borrow from cmd, which outlives the exec. The first argument is the name as the
  // caller wrote it, not the path that was found.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.name.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // An environment that is set but empty gives the child no variables at all, unlike one that is
  // not set.
  if (cmd.env) {
    for (const auto& e : *cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  char** env = cmd.env ? envp.data() : environ;

  UniqueFd in;
  if (cmd.stdin_fd >= 0) {
    // A duplicate, so that closing it after the fork leaves the caller's descriptor open.
    in.Reset(::fcntl(cmd.stdin_fd, F_DUPFD_CLOEXEC, 0));
    if (!in) return Fail(SysError("dup stdin", errno));
  } else if (cmd.input.empty()) {
    in.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!in) return Fail(SysError("open /dev/null", errno));
  } else {
    // A memory file takes the whole input before the child exists. With a pipe, an input larger
    // than its buffer would block here with nobody reading.
    in.Reset(::memfd_create("stdin", MFD_CLOEXEC));
    if (!in) return Fail(SysError("memfd_create", errno));
    PX_TRY(fileio::WriteAll(in.get(), cmd.input));
    // The child shares the file offset and would otherwise start at the end and read nothing.
    if (::lseek(in.get(), 0, SEEK_SET) != 0) return Fail(SysError("lseek", errno));
  }
  UniqueFd out_r, out_w, err_r, err_w;
  if (sink == Sink::kNull || sink == Sink::kErrOnly) {
    out_w.Reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!out_w) return Fail(SysError("open /dev/null", errno));
    if (sink == Sink::kErrOnly) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
      err_r.Reset(p[0]);
      err_w.Reset(p[1]);
      PX_TRY(NonBlocking(err_r.get()));
    }
  } else {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
    out_r.Reset(p[0]);
    out_w.Reset(p[1]);
    // The two ends of a pipe have separate status flags, so the child's write end still blocks as
    // programs expect.
    PX_TRY(NonBlocking(out_r.get()));
    if (sink == Sink::kSeparate) {
      if (::pipe2(p, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
      err_r.Reset(p[0]);
      err_w.Reset(p[1]);
      PX_TRY(NonBlocking(err_r.get()));
    }
  }
  if (cmd.stdout_fd >= 0) {
    if (!err_w) {
      // Standard error keeps where both streams were to go (/dev/null, or the capture pipe,
      // then read as the run's err).
      err_w = std::move(out_w);
      if (sink == Sink::kCombined) err_r = std::move(out_r);
    }
    // No pipe is left to read standard output from, so the run's out stays empty.
    out_r.Reset();
    out_w.Reset(::fcntl(cmd.stdout_fd, F_DUPFD_CLOEXEC, 0));
    if (!out_w) return Fail(SysError("dup stdout", errno));
  }
  if (cmd.stderr_fd >= 0) {
    err_r.Reset();
    err_w.Reset(::fcntl(cmd.stderr_fd, F_DUPFD_CLOEXEC, 0));
    if (!err_w) return Fail(SysError("dup stderr", errno));
  }
  const int child_in = in.get();
  const int child_out = out_w.get();
  // Without a stderr descriptor both streams share one write end, which keeps their output in the
  // order it was written.
  const int child_err = err_w ? err_w.get() : out_w.get();

  // Tells the parent how the exec went: a successful exec closes the write end and the parent
  // reads end of file, while a failure sends a ChildFailure first.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
  UniqueFd report_r(report[0]), report_w(report[1]);

  CapSets caps;
  // A capability can be raised as ambient only if it is both permitted and inheritable. The sets
  // are read and checked here, where a plain error can be returned; only the child applies them,
  // so this process keeps its own.
  if (!cmd.ambient_caps.empty()) {
    if (::syscall(SYS_capget, &caps.header, caps.data.data()) != 0) return Fail(SysError("capget", errno));
    for (int cap : cmd.ambient_caps) {
      if (cap < 0 || cap > CAP_LAST_CAP) return Failf("capability {} is not known", cap);
      // Capability 33 is bit 1 of word 1: 33 % 32 is 1 and 33 / 32 is 1.
      const auto bit = 1u << (cap % 32);
      auto& word = caps.data[static_cast<std::size_t>(cap / 32)];
      if (!(word.permitted & bit)) return Failf("capability {} is not permitted to this process", cap);
      word.inheritable |= bit;
    }
  }
  const char* dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str();
  const int npass = static_cast<int>(cmd.pass_fds.size());
  std::vector<int> pass_moved(cmd.pass_fds.size(), -1);  // filled in the child, allocated here
  const bool pdeath = cmd.end_with_starting_thread;
  // Taken before the fork, for the child to compare with getppid.
  const pid_t parent = ::getpid();

  // The child starts on the cores new threads start on, when the process has set them
  // (a thread bound to one core, an event loop's, may start children that need more).
  cpu_set_t child_cores;
  bool set_cores = false;
  if (pthread_attr_t attr; ::pthread_getattr_default_np(&attr) == 0) {
    // An attribute without cores of its own reads as every core: nothing to set then.
    set_cores = ::pthread_attr_getaffinity_np(&attr, sizeof child_cores, &child_cores) == 0 &&
                CPU_COUNT(&child_cores) < CPU_SETSIZE;
    ::pthread_attr_destroy(&attr);
  }
  // Signals stay blocked from the fork until the child has reset their handlers, so no
  // handler of ours runs in the child.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child: async-signal-safe calls only until exec.
    int report_fd = report[1];
    // errno is read before any other call can change it. report_fd is captured by reference
    // because it may move below, and _exit skips the exit handlers and buffers inherited from the
    // parent.
    auto fail = [&](int stage) {
      ChildFailure f{stage, errno};
      [[maybe_unused]] auto n = ::write(report_fd, &f, sizeof f);
      ::_exit(127);
    };
    // An exec resets handlers but keeps ignored signals ignored, so those must be set back by
    // hand.
    for (int s = 1; s < NSIG; ++s) {
      if (s == SIGKILL || s == SIGSTOP) continue;
      ::signal(s, SIG_DFL);
    }
    ::setpgid(0, 0);
    if (set_cores) (void)::sched_setaffinity(0, sizeof child_cores, &child_cores);
    if (pdeath) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // A parent that ended between the fork and the prctl sends no signal any more; the changed
      // parent pid shows it.
      if (::getppid() != parent) ::_exit(126);
    }
    // Passed descriptors and the report pipe move above the slots 3.. they are given
    // first, so placing one never overwrites another.
    if (npass > 0) {
      // F_DUPFD picks a free number from the given one upwards. With two passed descriptors, slots
      // 3 and 4 stay reserved and the copies land at 5 or above.
      const int moved = ::fcntl(report_fd, F_DUPFD_CLOEXEC, 3 + npass);
      if (moved < 0) fail(0);
      report_fd = moved;
      for (int i = 0; i < npass; ++i) {
        pass_moved[static_cast<std::size_t>(i)] = ::fcntl(cmd.pass_fds[static_cast<std::size_t>(i)], F_DUPFD_CLOEXEC, 3 + npass);
        if (pass_moved[static_cast<std::size_t>(i)] < 0) fail(0);
      }
    }
    const int fds[3] = {child_in, child_out, child_err};
    for (int target = 0; target < 3; ++target) {
      // dup2 clears close-on-exec on its copy but does nothing when both numbers are equal, so
      // here the flag is cleared by hand.
      if (fds[target] == target) {
        ::fcntl(target, F_SETFD, 0);
      } else if (::dup2(fds[target], target) < 0) {
        fail(0);
      }
    }
    // Everything above stderr (and the passed descriptors) closes at exec; the report
    // pipe stays open until then.
    ::syscall(SYS_close_range, static_cast<unsigned>(3 + npass), ~0U, CLOSE_RANGE_CLOEXEC);
    // The slots are filled after the marking, so they survive the exec while the moved copies
    // close. pass_fds[0] becomes 3, pass_fds[1] becomes 4.
    for (int i = 0; i < npass; ++i) {
      if (::dup2(pass_moved[static_cast<std::size_t>(i)], 3 + i) < 0) fail(0);
    }
    // Done before the exec, so a relative program path is resolved from this folder.
    if (dir != nullptr && ::chdir(dir) != 0) fail(1);
    if (!cmd.ambient_caps.empty()) {
      // The inheritable bits must be in place before the ambient ones can be raised.
      if (::syscall(SYS_capset, &caps.header, caps.data.data()) != 0) fail(2);
      for (int cap : cmd.ambient_caps) {
        if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, static_cast<unsigned long>(cap), 0UL, 0UL) != 0) fail(2);
      }
    }
    // The mask survives an exec, so without this the program would start with its signals blocked.
    // It starts with none blocked, whatever the parent's mask was.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path.c_str(), argv.data(), env);
    // execve returns only when it has failed.
    fail(0);
  }
  // Kept before the calls below can overwrite it.
  const int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return Fail(SysError("fork", fork_err));
  ::setpgid(pid, pid);  // also here, so a signal to the group cannot come before it exists
  // While this process holds a write end, the read below and the later reads of the output would
  // never see end of file.
  report_w.Reset();
  in.Reset();
  out_w.Reset();
  err_w.Reset();

  ChildFailure f{};
  ssize_t n;
  // Blocks until the child execs or gives up. Zero bytes mean that the exec went through.
  while ((n = ::read(report_r.get(), &f, sizeof f)) < 0 && errno == EINTR) {
  }
  if (n > 0) {
    // The child exits right after its report; collecting it here leaves no zombie.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    static constexpr const char* kStage[] = {"exec", "chdir", "raise capabilities for"};
    return Failf("{} \"{}\": {}", kStage[f.stage], cmd.name, std::strerror(f.err));
  }
  Spawned s;
  s.pid = pid;
  // The child is not reaped yet, so the pid still means this child. The descriptor becomes
  // readable when it ends, which lets one poll watch the child and its pipes.
  s.pidfd.Reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!s.pidfd) {
    const int err = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return Fail(SysError("pidfd_open", err));
  }
  s.out = std::move(out_r);
  s.err = std::move(err_r);
  return s;
}

// A negative pid addresses the whole group. If that fails, for instance because the group does not
// exist, the child alone is signalled.
void SignalGroup(pid_t pid, int sig) {
  if (::kill(-pid, sig) != 0) ::kill(pid, sig);
}

// Blocks until the child has ended and gives its pid back to the system, so it must run once per
// child and no signal may follow it.
ExitStatus Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ExitStatus st;
  if (WIFEXITED(status)) st.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) st.signal = WTERMSIG(status);
  return st;
}

// Wakes a poll when the context is cancelled (a deadline is the poll's own time-out).
class StopWake {
 public:
  explicit StopWake(const Context& ctx)
      : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), cb_(ctx.token(), [this] {
          // An eventfd takes writes of exactly eight bytes.
          const std::uint64_t one = 1;
          [[maybe_unused]] auto n = ::write(fd_.get(), &one, sizeof one);
        }) {}
  int fd() const { return fd_.get(); }

 private:
  // Must stay before cb_: the callback can run during construction if the stop was already
  // requested, and cb_ is destroyed first, so it never writes to a closed descriptor.
  UniqueFd fd_;
  std::stop_callback<std::function<void()>> cb_;
};

// One captured stream.
struct Capture {
  // Borrowed from Spawned; Supervise sets it to -1 at the end of the stream.
  int fd = -1;
  std::string* into = nullptr;
  // For plain capture the most bytes kept; for lines the length at which an unfinished one is
  // handed out anyway.
  std::size_t limit = 0;
  // Shared by both captures of a run, so it does not tell which stream was cut.
  bool* truncated = nullptr;
  const std::function<void(std::string_view)>* on_line = nullptr;
  std::string pending;  // an unfinished line
  char separator = '\n';
  const std::function<void(std::string_view)>* on_chunk = nullptr;

  // A chunk handler comes first, then a line handler, and only without either are the bytes
  // stored.
  void Take(const char* data, std::size_t n) {
    if (on_chunk != nullptr) {
      (*on_chunk)(std::string_view(data, n));
      return;
    }
    if (on_line != nullptr) {
      // With "ab" pending, the data "c\nde\nf" hands out "abc" and "de" and leaves "f" for the
      // next call.
      pending.append(data, n);
      std::size_t start = 0;
      for (std::size_t nl; (nl = pending.find(separator, start)) != std::string::npos; start = nl + 1) {
        (*on_line)(std::string_view(pending).substr(start, nl - start));
      }
      pending.erase(0, start);
      // Keeps a stream without separators from growing in memory without end. With a limit of 4,
      // "abcdef" goes out whole as one piece and the line continues in the next.
      if (pending.size() >= limit) {
        (*on_line)(pending);
        pending.clear();
      }
      return;
    }
    // What does not fit is dropped but was still read, so the child never stalls on a full pipe.
    // With a limit of 10 and 8 bytes stored, 5 new ones leave room for 2 and set truncated.
    const std::size_t room = into->size() < limit ? limit - into->size() : 0;
    if (n > room) *truncated = true;
    into->append(data, std::min(n, room));
  }
  // Reads what is there; false at end of stream.
  bool Drain() {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        Take(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      // The last line may lack its separator. A read error other than the two above ends the
      // stream in the same way.
      if (on_line != nullptr && !pending.empty()) (*on_line)(pending);
      pending.clear();
      return false;
    }
  }
};

int PollTimeout(std::optional<Clock::duration> left) {
  if (!left) return -1;
  // Rounded up, so that 0.3 ms left waits 1 ms and does not spin with 0. A time already past gives
  // 0, and the upper bound, about 12 days, keeps the value within an int.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 1 << 30));
}

// Waits for the child and reads its streams; on the context's end sends SIGINT, then
// SIGKILL after the grace. Returns whether the context ended the run.
bool Supervise(const Context& ctx, pid_t pid, int pidfd, std::chrono::milliseconds grace, std::vector<Capture*> streams) {
  StopWake wake(ctx);
  bool stopping = false, killed = false;
  Clock::time_point kill_at{};
  for (;;) {
    if (!stopping && ctx.Done()) {
      // Without a grace there is no SIGINT: kill_at is now, and the SIGKILL below follows in the
      // same round.
      if (grace.count() > 0) SignalGroup(pid, SIGINT);
      stopping = true;
      kill_at = Clock::now() + grace;
    }
    if (stopping && !killed && Clock::now() >= kill_at) {
      SignalGroup(pid, SIGKILL);
      killed = true;
    }
    // Rebuilt each round so that ended streams drop out. The child and the wake keep places 0 and
    // 1, which the code below relies on.
    std::vector<pollfd> fds{{pidfd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    for (auto* s : streams) {
      if (s->fd >= 0) fds.push_back({s->fd, POLLIN, 0});
    }
    std::optional<Clock::duration> left;  // none: until the child ends
    if (!stopping) left = ctx.Remaining();
    // After the SIGKILL no time limit is left, and the poll waits for the child's end.
    if (stopping && !killed) left = kill_at - Clock::now();
    // The eventfd is never read and stays readable, so watching it further would make every poll
    // return at once.
    if (stopping) fds[1].events = 0;  // the wake has done its work
    const int n = ::poll(fds.data(), fds.size(), PollTimeout(left));
    if (n < 0 && errno != EINTR) break;
    // Drained before the check for the child's end, so what it wrote last is still collected. The
    // descriptors do not block, so reading one without data costs little.
    for (auto* s : streams) {
      if (s->fd >= 0 && !s->Drain()) s->fd = -1;
    }
    // The child's end decides, not the end of its streams: a descendant that still holds a pipe
    // open does not keep the run waiting.
    if (n > 0 && (fds[0].revents & POLLIN)) break;
  }
  return stopping;
}

// A handler that throws while a child is supervised must not leave the child running
// unwatched: while armed, the child's group is killed and the child reaped on the way out.
struct KillOnUnwind {
  explicit KillOnUnwind(pid_t p) : pid(p) {}
  pid_t pid;
  bool armed = true;
  KillOnUnwind(const KillOnUnwind&) = delete;
  KillOnUnwind& operator=(const KillOnUnwind&) = delete;
  ~KillOnUnwind() {
    if (!armed) return;
    SignalGroup(pid, SIGKILL);
    (void)Reap(pid);
  }
};

// How a run hands its output over: captured (the default), standard output line by line
// (or record by record), or both streams piece by piece as they are read.
struct Handling {
  // Both pointers are borrowed and must stay valid until the run returns.
  const std::function<void(std::string_view)>* on_line = nullptr;
  char separator = '\n';
  const StreamHandlers* streaming = nullptr;
};

Result<Finished> RunWith(const Context& ctx, const Command& cmd, Sink sink, const Handling& how = {}) {
  PX_ASSIGN_OR_RETURN(Spawned sp, Spawn(cmd, sink));
  Finished fin;
  // Armed before the first handler runs, since on_start may throw as well.
  KillOnUnwind guard{sp.pid};
  // Stands in for a missing stream handler: the bytes are still read, so the child can go on
  // writing, and are not captured.
  const std::function<void(std::string_view)> drop = [](std::string_view) {};
  const std::function<void(std::string_view)>* out_chunk = nullptr;
  const std::function<void(std::string_view)>* err_chunk = nullptr;
  if (how.streaming != nullptr) {
    if (how.streaming->on_start) how.streaming->on_start(sp.pid);
    out_chunk = how.streaming->on_out ? &how.streaming->on_out : &drop;
    err_chunk = how.streaming->on_err ? &how.streaming->on_err : &drop;
  }
  // At least 1, because with 0 Take would hand out an empty line whenever nothing was pending.
  const std::size_t limit = std::max<std::size_t>(cmd.output_limit, 1);
  Capture out{sp.out.get(), &fin.out, limit, &fin.truncated, how.on_line, {}, how.separator, out_chunk};
  Capture err{sp.err.get(), &fin.err, limit, &fin.truncated, nullptr, {}, '\n', err_chunk};
  std::vector<Capture*> streams{&out};
  if (sp.err) streams.push_back(&err);
  fin.stopped = Supervise(ctx, sp.pid, sp.pidfd.get(), cmd.grace, streams);
  // Disarmed before the reaping, after which the pid may belong to another process.
  guard.armed = false;
  fin.status = Reap(sp.pid);
  return fin;
}

std::string Tail(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // The end is kept because tools tend to print the decisive message last.
  constexpr std::size_t kMax = 4096;
  return std::string(s.size() > kMax ? s.substr(s.size() - kMax) : s);
}

Status Check(const Context& ctx, const Command& cmd, const Finished& fin, std::string_view shown) {
  // Comes first, because a child stopped by the context usually shows a signal as its status and
  // the reason is the context's error.
  if (fin.stopped) return Fail(Wrapf(ctx.Err(), "{}: {}", cmd.name, fin.status.String()));
  if (fin.status.Success()) return Ok();
  const std::string tail = Tail(shown);
  return Fail(Error(kExitFailure, tail.empty() ? fmt::format("{}: {}", cmd.name, fin.status.String())
                                               : fmt::format("{}: {}: {}", cmd.name, fin.status.String(), tail)));
}

}  // namespace

std::string ExitStatus::String() const {
  if (signal != 0) {
    // The description is null for a number the library does not know, which is then shown as
    // digits. SIGKILL gives "signal: killed".
    std::string name = ::sigdescr_np(signal) ? ::sigdescr_np(signal) : std::to_string(signal);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "signal: " + name;
  }
  return fmt::format("exit status {}", code);
}

// With search_dirs set, only programs lying directly in those folders are accepted; otherwise PATH
// is used as a shell would.
Result<std::string> LookPath(const Command& cmd) {
  const std::string& name = cmd.name;
  // A NUL would cut the name short once it is passed on as a C string.
  if (name.empty() || name.find('\0') != std::string::npos) return Failf("exec \"{}\": not a program name", name);
  if (!cmd.search_dirs.empty()) {
    if (name.find('/') != std::string::npos) {
      const auto slash = name.rfind('/');
      const std::string parent = TrimSlashes(name.substr(0, slash));
      const std::string base = name.substr(slash + 1);
      bool inside = false;
      // Compared as text, apart from slashes at the end: with /usr/bin listed, /usr/bin/sub/x has
      // the parent /usr/bin/sub and is refused.
      for (const auto& d : cmd.search_dirs) inside = inside || TrimSlashes(d) == parent;
      if (!inside || base.empty() || base == "." || base == "..") {
        return Fail(Error(kToolRefused, fmt::format("exec \"{}\": {}", name, kToolRefused.text())));
      }
      if (!Executable(name)) return Fail(Error(kToolNotFound, fmt::format("exec \"{}\": {}", name, kToolNotFound.text())));
      return name;
    }
    for (const auto& d : cmd.search_dirs) {
      // The first folder that has the program wins, so the order of search_dirs matters.
      std::string candidate = TrimSlashes(d) + "/" + name;
      if (Executable(candidate)) return candidate;
    }
    std::string dirs;
    for (const auto& d : cmd.search_dirs) dirs += (dirs.empty() ? "" : ":") + d;
    return Fail(Error(kToolNotFound, fmt::format("exec \"{}\": {} in {}", name, kToolNotFound.text(), dirs)));
  }
  // Not checked here; a missing file shows up as Spawn's exec error.
  if (name.find('/') != std::string::npos) return name;
  const char* path_env = std::getenv("PATH");
  std::string_view path = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = path.find(':');
    std::string d(path.substr(0, colon));
    // An empty element, as in "/bin::/sbin", means the current folder.
    if (d.empty()) d = ".";
    std::string candidate = d + "/" + name;
    if (Executable(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return Fail(Error(kToolNotFound, fmt::format("exec \"{}\": {} in $PATH", name, kToolNotFound.text())));
}

// A non-zero exit or a stop is no error here; the caller finds both in Finished.
Result<Finished> Run(const Context& ctx, const Command& cmd, Streams streams) {
  return RunWith(ctx, cmd, streams == Streams::kCombined ? Sink::kCombined : Sink::kSeparate);
}

Result<std::string> RunOutput(const Context& ctx, const Command& cmd) {
  PX_ASSIGN_OR_RETURN(Finished fin, Run(ctx, cmd, Streams::kSeparate));
  // The error quotes the end of standard error, as standard output is the result itself.
  PX_TRY(Check(ctx, cmd, fin, fin.err));
  return std::move(fin.out);
}

Result<std::string> RunCombined(const Context& ctx, const Command& cmd) {
  PX_ASSIGN_OR_RETURN(Finished fin, Run(ctx, cmd, Streams::kCombined));
  PX_TRY(Check(ctx, cmd, fin, fin.out));
  return std::move(fin.out);
}

Status RunLines(const Context& ctx, const Command& cmd, const std::function<void(std::string_view)>& on_line) {
  PX_ASSIGN_OR_RETURN(Finished fin, RunWith(ctx, cmd, Sink::kSeparate, {.on_line = &on_line}));
  // Standard output went to on_line, so only the captured standard error can explain a failure.
  return Check(ctx, cmd, fin, fin.err);
}

Result<Finished> RunRecords(const Context& ctx, const Command& cmd, char separator,
                            const std::function<void(std::string_view)>& on_record) {
  return RunWith(ctx, cmd, Sink::kSeparate, {.on_line = &on_record, .separator = separator});
}

Result<Finished> RunStreaming(const Context& ctx, const Command& cmd, const StreamHandlers& handlers) {
  return RunWith(ctx, cmd, Sink::kSeparate, {.streaming = &handlers});
}

Result<Child> Child::Start(const Command& cmd) {
  PX_ASSIGN_OR_RETURN(Spawned sp, Spawn(cmd, Sink::kNull));
  Child c;
  c.pid_ = sp.pid;
  c.pidfd_ = std::move(sp.pidfd);
  c.grace_ = cmd.grace;
  return c;
}

// The caller must keep reading the returned descriptor, or a child that writes much will block on
// the full pipe. It is non-blocking.
Result<std::pair<Child, UniqueFd>> Child::StartWithStderr(const Command& cmd) {
  PX_ASSIGN_OR_RETURN(Spawned sp, Spawn(cmd, Sink::kErrOnly));
  Child c;
  c.pid_ = sp.pid;
  c.pidfd_ = std::move(sp.pidfd);
  c.grace_ = cmd.grace;
  return std::pair<Child, UniqueFd>(std::move(c), std::move(sp.err));
}

// The source is left with no pid and marked as reaped, so its destructor leaves the child alone.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), pidfd_(std::move(o.pidfd_)), grace_(o.grace_), reaped_(std::exchange(o.reaped_, true)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // Kills and reaps the child held so far before the new one moves in.
    this->~Child();
    new (this) Child(std::move(o));
  }
  return *this;
}

// Kills at once, without the grace, and waits for the end. Release or a finished Wait prevents it.
Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    SignalGroup(pid_, SIGKILL);
    Reap(pid_);
  }
}

// From here on the caller must reap the child; this object will neither signal nor wait for it.
pid_t Child::Release() {
  reaped_ = true;
  pidfd_.Reset();
  return std::exchange(pid_, -1);
}

void Child::Signal(int sig) const {
  if (pid_ > 0 && !reaped_) SignalGroup(pid_, sig);
}

ExitStatus Child::Wait(const Context& ctx) {
  // The status is not stored, so a second call returns a default one.
  if (pid_ <= 0 || reaped_) return ExitStatus{};
  Supervise(ctx, pid_, pidfd_.get(), grace_, {});
  reaped_ = true;
  return Reap(pid_);
}

std::optional<ExitStatus> Child::TryWait() {
  if (pid_ <= 0 || reaped_) return ExitStatus{};
  pollfd p{pidfd_.get(), POLLIN, 0};
  // Readable means that the child has ended, so Reap returns without waiting; nullopt means no end
  // was seen yet.
  if (::poll(&p, 1, 0) <= 0) return std::nullopt;
  reaped_ = true;
  return Reap(pid_);
}

}  // namespace pellix::process
