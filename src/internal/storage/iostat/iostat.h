// The throughput history of the storage pools: the storage service's "pool.iostat.updated"
// samples reduced to one row per pool and bin in io_stats (reported rates for ZFS,
// rates from the growth of the cumulative counters for LVM/Btrfs), rows older than the
// retention deleted, the latest sample of every pool, and a pool's averages per step.
//
//   iostat::Manager m(log, db, {.bin_interval = 1min});
//   m.StartV2(service, iostat::RecorderMode::kInstantaneous);
//   auto rows = m.QueryIOStats(ctx, pool_id, 5min, start, end);
//   m.Stop();
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <date/tz.h>

#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/executor/executor.h"
#include "pellix/logger/logger.h"
#include "internal/storage/iostat/recording.h"
#include "pkg/storage/events.h"
#include "pkg/storage/service.h"

namespace tavix::storage::iostat {

using Time = std::chrono::sys_time<std::chrono::microseconds>;

// One throughput sample or row of a pool (KB per second).
struct IOStat {
  double read_kbps = 0;
  double write_kbps = 0;
  std::string storage_pool_id;
  Time timestamp{};
  bool operator==(const IOStat&) const = default;
};

enum class RecorderMode : int { kCumulative = 0, kInstantaneous = 1 };

inline constexpr std::chrono::minutes kDefaultBinInterval{1};
inline constexpr std::chrono::hours kDefaultMaxHistory{169};

// Required: none (tuning values: a zero interval and a null zone take their defaults).
struct Config {
  std::chrono::nanoseconds bin_interval{};  // zero: 1 minute
  std::chrono::nanoseconds max_history{};   // zero: 169 hours
  // The zone whose wall clock the bins follow; the process's local zone when null.
  const date::time_zone* zone = nullptr;
};

// A duration as the configuration messages write it: "1m0s", "169h0m0s", "1.5s".
[[nodiscard]] std::string DurationText(std::chrono::nanoseconds d);

// The start of t's bin of `length`, on t's zone's wall clock.
[[nodiscard]] Time BinStart(Time t, std::chrono::microseconds length, const date::time_zone* zone);

class Manager {
 public:
  Manager(pellix::logger::LoggerPtr log, std::shared_ptr<pellix::database::Service> db, Config config);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void StartV2(const pkg::storage::ServicePtr& service, RecorderMode mode);
  // Stops recording and waits for the writes under way; the in-memory samples are dropped.
  void Stop();
  // Waits for the writes and clean-ups under way (they run in the background).
  void Flush();
  [[nodiscard]] std::vector<IOStat> LatestIOStats() const;
  // The pool's averages per step over [start, end), ascending, without pool id.
  [[nodiscard]] pellix::Result<std::vector<IOStat>> QueryIOStats(const pellix::Context& ctx, const std::string& pool_id,
                                                                 std::chrono::nanoseconds step, Time start, Time end);

  std::chrono::microseconds bin_interval() const { return bin_; }
  std::chrono::microseconds max_history() const { return history_; }

 private:
  struct Counters {
    std::uint64_t read = 0, write = 0;
    Time timestamp{};
    bool set() const { return timestamp != Time{}; }
  };
  struct Entry {
    std::mutex mu;
    Counters begin, end;
    IOStat latest;
  };
  void Push(const std::string& pool_id, const pkg::storage::IOStat& sample);
  void PushInstantaneous(Entry& e, const std::string& pool_id, const pkg::storage::IOStat& sample);
  void PushCumulative(Entry& e, const std::string& pool_id, const pkg::storage::IOStat& sample);
  std::optional<IOStat> Diff(const Entry& e, const std::string& pool_id) const;
  void Background(std::optional<IOStat> row, std::optional<std::pair<Time, Time>> clean);
  void Write(const pellix::Context& ctx, const IOStat& row);
  void ClearHistory(const pellix::Context& ctx, Time previous, Time next);
  Time Bin(Time t) const { return BinStart(t, bin_, zone_); }

  const pellix::logger::LoggerPtr log_;
  const std::shared_ptr<pellix::database::Service> db_;
  std::chrono::microseconds bin_;
  std::chrono::microseconds history_;
  const date::time_zone* zone_;

  std::atomic<RecorderMode> mode_{RecorderMode::kCumulative};
  mutable std::mutex bins_mu_;
  std::map<std::string, std::shared_ptr<Entry>> bins_;
  std::mutex clear_mu_;  // only tried
  // Last: stopping it joins the background work, which uses the members above.
  Recording<pkg::storage::PoolIOStatUpdatedEvent> recording_{"iostat"};
};

}  // namespace tavix::storage::iostat
