#include "cmd/tavix-drive/app/capability.h"

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <linux/capability.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

namespace tavix::cmd::capability {
namespace {

struct CapFree {
  void operator()(cap_t c) const { cap_free(c); }
};
using Caps = std::unique_ptr<std::remove_pointer_t<cap_t>, CapFree>;

pellix::Error Errno(std::string_view what) { return pellix::Errorf("{}: {}", what, std::strerror(errno)); }

// Capabilities belong to threads, and libcap changes only the calling thread's. The
// sets that libcap computes are therefore applied here with a system call that runs
// on every thread of the process: the calling thread directly, every other thread
// from a signal handler.
const int kSignal = SIGRTMIN + 5;

struct Request {
  std::atomic<long> nr{0};
  long args[6] = {};
  // Threads that have made the call, by thread id (written from the handler).
  std::array<std::atomic<pid_t>, 4096> done_tids{};
  std::atomic<int> done_count{0};
  std::atomic<int> failed_errno{0};
};
Request request;
std::mutex request_mu;

void OnSignal(int) {
  int saved = errno;
  long r = syscall(request.nr.load(), request.args[0], request.args[1], request.args[2], request.args[3],
                   request.args[4], request.args[5]);
  if (r == -1) request.failed_errno.store(errno);
  int slot = request.done_count.fetch_add(1);
  if (slot < static_cast<int>(request.done_tids.size())) {
    request.done_tids[static_cast<size_t>(slot)].store(static_cast<pid_t>(syscall(SYS_gettid)));
  }
  errno = saved;
}

std::set<pid_t> Threads() {
  std::set<pid_t> out;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') out.insert(static_cast<pid_t>(std::atoll(e->d_name)));
    }
    closedir(d);
  }
  return out;
}

long AllThreads(long nr, long a1, long a2, long a3, long a4, long a5, long a6) {
  std::lock_guard lock(request_mu);
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(kSignal, &sa, nullptr);
  });
  long r = syscall(nr, a1, a2, a3, a4, a5, a6);
  if (r == -1) return r;
  request.nr = nr;
  long args[] = {a1, a2, a3, a4, a5, a6};
  std::copy(std::begin(args), std::end(args), request.args);
  request.failed_errno = 0;
  request.done_count = 0;
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  std::set<pid_t> signalled{self};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Threads started meanwhile copy their creator's set, which may predate the change,
  // so the list is read again until every listed thread has made the call or ended.
  while (true) {
    std::set<pid_t> alive = Threads();
    std::set<pid_t> done{self};
    int count = std::min<int>(request.done_count.load(), static_cast<int>(request.done_tids.size()));
    for (int i = 0; i < count; ++i) done.insert(request.done_tids[static_cast<size_t>(i)].load());
    bool waiting = false;
    for (pid_t t : alive) {
      if (done.contains(t)) continue;
      waiting = true;
      if (signalled.insert(t).second) syscall(SYS_tgkill, getpid(), t, kSignal);  // ESRCH: it has ended
    }
    if (int e = request.failed_errno.load(); e != 0) {
      errno = e;
      return -1;
    }
    if (!waiting) break;
    if (std::chrono::steady_clock::now() > deadline) {
      errno = ETIMEDOUT;  // a thread that blocks the signal
      return -1;
    }
    sched_yield();
  }
  return r;
}

// Applies libcap's set (effective, permitted, inheritable) to every thread.
pellix::Status SetProcess(cap_t caps) {
  static __user_cap_header_struct header;
  static __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
  header = {.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  std::memset(data, 0, sizeof(data));
  for (int v = 0; v < static_cast<int>(cap_max_bits()) && v < 32 * _LINUX_CAPABILITY_U32S_3; ++v) {
    auto bit = 1u << (v % 32);
    cap_flag_value_t on = CAP_CLEAR;
    if (cap_get_flag(caps, v, CAP_EFFECTIVE, &on) == 0 && on == CAP_SET) data[v / 32].effective |= bit;
    if (cap_get_flag(caps, v, CAP_PERMITTED, &on) == 0 && on == CAP_SET) data[v / 32].permitted |= bit;
    if (cap_get_flag(caps, v, CAP_INHERITABLE, &on) == 0 && on == CAP_SET) data[v / 32].inheritable |= bit;
  }
  if (AllThreads(SYS_capset, reinterpret_cast<long>(&header), reinterpret_cast<long>(data), 0, 0, 0, 0) != 0) {
    return pellix::Fail(Errno("apply capabilities"));
  }
  return pellix::Ok();
}

}  // namespace

pellix::Status SetCapability(std::string_view name, std::initializer_list<Opt> options) {
  CapabilityConfig config;
  for (const Opt& o : options) o.apply(config, o.value);
  if (name != "CAP_SYS_RESOURCE") {
    // The process's set is still read first: failing to read it is fatal whatever the name.
    if (!Caps(cap_get_proc())) return pellix::Fail(pellix::Error(kReadFailed, Errno("read process capabilities").message()));
    return pellix::Fail(kCapNotSupported);
  }
  return Apply(CAP_SYS_RESOURCE, config);
}

pellix::Status Apply(int capability, const CapabilityConfig& config) {
  Caps caps(cap_get_proc());
  if (!caps) return pellix::Fail(pellix::Error(kReadFailed, Errno("read process capabilities").message()));
  Caps saved(cap_dup(caps.get()));
  if (!saved) return pellix::Fail(Errno("copy capabilities"));
  cap_value_t value = capability;

  if (config.effective) {
    if (cap_set_flag(caps.get(), CAP_EFFECTIVE, 1, &value, *config.effective ? CAP_SET : CAP_CLEAR) != 0) {
      return pellix::Fail(Errno("set effective flag"));
    }
  }
  PX_TRY(SetProcess(caps.get()));
  if (config.ambient) {
    long op = *config.ambient ? PR_CAP_AMBIENT_RAISE : PR_CAP_AMBIENT_LOWER;
    if (AllThreads(SYS_prctl, PR_CAP_AMBIENT, op, value, 0, 0, 0) != 0) {
      auto err = Errno("set ambient capability");
      (void)SetProcess(saved.get());  // back to the set the process had
      return pellix::Fail(err);
    }
  }
  return pellix::Ok();
}

}  // namespace tavix::cmd::capability
