/*
 * Gives the process a soft memory limit and enforces it with a background thread that compares
 * resident memory with the limit about once a second. SetMemoryLimit makes the decision purely
 * through the Ops it is handed; ProcessOps ties those to the one Reclaimer and to /proc/meminfo.
 * The environment variable is read when the limit is first asked for, and the thread starts with
 * the first limit set, so a process without a limit has no such thread.
 */
#include "cmd/tavix-drive/app/memory_limit.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "pellix/process/allocator.h"

namespace tavix::cmd::memory {
namespace {

// The second field of statm is the resident size in pages, hence the page size factor. If the file
// can't be read the result is 0, which is never above a limit.
std::uint64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Holds the limit and, once one is set, the thread that hands freed heap memory
// back to the system while the process is above it. Lives as long as the process.
class Reclaimer {
 public:
  static Reclaimer& Get() {
    static Reclaimer r;
    return r;
  }

  // An environment value that doesn't parse, or is zero, counts as no limit, so SetMemoryLimit
  // goes on to the rule based on total memory.
  std::optional<std::uint64_t> Limit() {
    std::lock_guard lock(mu_);
    if (!read_env_) {
      read_env_ = true;
      if (const char* env = std::getenv(kLimitVariable); env != nullptr && *env != '\0') {
        if (auto size = ParseSize(env); size && *size > 0) Start(*size);
      }
    }
    return limit_;
  }

  void Set(std::uint64_t limit) {
    std::lock_guard lock(mu_);
    // Marks the environment as read, so that a later Limit() can't replace this limit with the
    // variable's.
    read_env_ = true;
    Start(limit);
  }

 private:
  // Callers hold mu_. With the thread already running, only the numbers change and its next round
  // uses them.
  void Start(std::uint64_t limit) {
    limit_ = limit;
    limit_used_ = limit;
    if (thread_.joinable()) return;
    thread_ = std::jthread([this](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      while (!cv.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; })) {
        std::uint64_t limit = limit_used_.load();
        if (limit > 0 && ResidentBytes() > limit) pellix::process::ReleaseFreeMemory();
      }
    });
  }

  std::mutex mu_;
  bool read_env_ = false;
  std::optional<std::uint64_t> limit_;
  // The thread's copy of limit_, atomic so that it is read without taking mu_; 0 means no limit.
  std::atomic<std::uint64_t> limit_used_{0};
  std::jthread thread_;
};

}  // namespace

pellix::Result<std::uint64_t> ParseSize(std::string_view text) {
  std::uint64_t number = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // from_chars accepts no leading blank or sign, and it also reports a number too large for 64
  // bits.
  if (ec != std::errc() || p == text.data()) return pellix::Failf("invalid size \"{}\"", text);
  std::string_view unit = text.substr(static_cast<size_t>(p - text.data()));
  static constexpr std::pair<std::string_view, std::uint64_t> kUnits[] = {
      {"", 1}, {"B", 1}, {"KiB", 1ull << 10}, {"MiB", 1ull << 20}, {"GiB", 1ull << 30},
      {"KB", 1000}, {"MB", 1000'000}, {"GB", 1000'000'000}};
  for (const auto& [name, factor] : kUnits) {
    if (unit == name) {
      // Dividing first keeps the check itself from overflowing: for GiB the largest number allowed
      // is 17179869183.
      if (number > UINT64_MAX / factor) return pellix::Failf("invalid size \"{}\": too large", text);
      return number * factor;
    }
  }
  return pellix::Failf("invalid size \"{}\": unknown unit", text);
}

Ops ProcessOps() {
  return {
      .current_limit = [] { return Reclaimer::Get().Limit(); },
      .set_limit = [](std::uint64_t limit) { Reclaimer::Get().Set(limit); },
      .total_memory = []() -> pellix::Result<std::uint64_t> {
        std::ifstream meminfo("/proc/meminfo");
        std::string key;
        std::uint64_t kb = 0;
        std::string unit;
        // MemTotal is the first row on Linux, so the loop ends before rows without a unit, which
        // would throw the three-part read out of step.
        while (meminfo >> key >> kb >> unit) {
          if (key == "MemTotal:") return kb * 1024;
        }
        return pellix::Failf("MemTotal not found in /proc/meminfo");
      },
  };
}

void SetMemoryLimit(const pellix::logger::LoggerPtr& logger, const Ops& ops) {
  // With ProcessOps this is more than a query: the first call also puts a limit from the
  // environment into force.
  if (auto limit = ops.current_limit()) {
    logger->Info("memory limit {} MB is set by the environment, left unchanged", *limit >> 20);
    return;
  }
  auto total = ops.total_memory();
  if (!total) {
    logger->Error("read system memory failed, memory limit stays unset: {}", total.error());
    return;
  }
  if (*total < kThreshold) {
    ops.set_limit(kDefaultLimit);
    logger->Info("memory limit set to {} MB: total memory {} MB is below {} MB", kDefaultLimit >> 20, *total / kMiB,
                 kThreshold >> 20);
    return;
  }
  logger->Info("total memory {} MB is not below {} MB, memory limit stays unset", *total / kMiB, kThreshold >> 20);
}

}  // namespace tavix::cmd::memory
