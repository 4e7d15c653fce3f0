// The console's current network throughput, measured on demand: while someone asks, one
// sampler reads the host's interface byte counters once a second and keeps the rates
// (KiB per second received and sent over every physical interface) between the last two
// readings; a minute after the last question it stops and forgets its sample, and the
// next question starts it again. Loopback, container, bond and aggregate interfaces are
// left out.
//
//   network::Monitor monitor(log, network::ProcNetDevReader(host_root));
//   auto stat = monitor.GetLatestStats();   // waits up to 3 s for a first sample
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::network {

inline constexpr pellix::Sentinel kStatsTimeout{"timeout waiting for network stats", pellix::Kind::kUnavailable};

struct NetworkIOStat {
  double receive_kbps = 0;   // "receiveKBPS"
  double transmit_kbps = 0;  // "transmitKBPS"
  // When the rates were taken; the epoch while there is no sample.
  std::chrono::system_clock::time_point timestamp{};
};

struct InterfaceCounters {
  std::uint64_t receive_bytes = 0;
  std::uint64_t transmit_bytes = 0;
};
// Interface name -> its byte counters.
using Snapshot = std::map<std::string, InterfaceCounters>;

// The counters of /proc/net/dev's text, physical interfaces only. A line that is not an
// interface row (the two headings, blank lines) is skipped; a row whose counters are not
// numbers fails the whole reading.
[[nodiscard]] pellix::Result<Snapshot> ParseNetDev(std::string_view text);

// Whether an interface is counted: its lower-cased name does not start with "lo",
// "docker", "veth", "lag" or "bond".
[[nodiscard]] bool Counted(std::string_view name);

// The rates between two readings `elapsed` apart. Below 10 ms nothing is computed; an
// interface missing from `next` or whose counter went down adds nothing (each logged at
// warning level); one new in `next` waits for the next interval.
[[nodiscard]] NetworkIOStat Rates(const Snapshot& prev, const Snapshot& next, std::chrono::duration<double> elapsed,
                                  pellix::logger::Logger& log);

// Reads <host_root>/proc/net/dev.
[[nodiscard]] std::function<pellix::Result<Snapshot>()> ProcNetDevReader(std::string host_root);

// Required: none (tuning values, each with its default).
struct MonitorOptions {
  std::chrono::milliseconds period{1000};  // between two readings
  std::chrono::milliseconds idle{60'000};  // the sampler stops this long after the last question
  std::chrono::milliseconds wait{3000};    // a question waits this long for a first sample
  std::chrono::milliseconds poll{50};
};

// Safe for any number of callers; Stop (or the destructor) ends and joins the sampler.
class Monitor {
 public:
  Monitor(pellix::logger::LoggerPtr log, std::function<pellix::Result<Snapshot>()> read, MonitorOptions options = {});
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // The latest sample, starting the sampler when it does not run; kStatsTimeout when
  // none arrives in time.
  [[nodiscard]] pellix::Result<NetworkIOStat> GetLatestStats();
  void Stop();

 private:
  void EnsureRunning();
  void Sample(const pellix::Context& ctx);
  void Clear();

  pellix::logger::LoggerPtr log_;
  std::function<pellix::Result<Snapshot>()> read_;
  MonitorOptions opt_;
  std::atomic<bool> running_{false};
  std::atomic<std::int64_t> last_access_{0};  // steady-clock ticks of the last question

  mutable std::shared_mutex stats_mu_;
  NetworkIOStat latest_;

  std::mutex life_mu_;  // guards what follows
  bool stopped_ = false;
  pellix::Context ctx_ = pellix::Context::Background();
  pellix::CancelFunc cancel_;
  std::thread sampler_;
};

}  // namespace tavix::network
