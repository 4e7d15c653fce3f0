// The disk statistics history: the storage service's "disk.stat.updated" samples reduced
// to rows per disk (slot and serial) and bin in disk_stats (temperature, rates from the
// growth of the cumulative counters, bad sectors, life span, pools), rows older than the
// retention deleted, and the binned query of one pool's disks or of all disks. Bins,
// differencing and clean-ups follow the pool throughput history (iostat.h).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/storage/iostat/iostat.h"

namespace tavix::storage::diskstat {

using iostat::Time;

struct DiskStat {
  double temperature = 0;
  std::optional<double> read_kbps, write_kbps;  // none: the disk reported no throughput
  std::uint32_t bad_sector_count = 0;
  std::optional<std::uint32_t> life_span;
  std::vector<std::string> storage_pool_ids;
  std::string slot_id;
  std::string serial;
  std::string type;
  bool is_cache_slots = false;
  Time timestamp{};
  bool operator==(const DiskStat&) const = default;
};

inline constexpr std::chrono::minutes kDefaultBinInterval{1};
inline constexpr std::chrono::hours kDefaultMaxHistory{745};

using Config = iostat::Config;  // zero durations: 1 minute and 745 hours

class Manager {
 public:
  Manager(pellix::logger::LoggerPtr log, std::shared_ptr<pellix::database::Service> db, Config config);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void Start(const pkg::storage::ServicePtr& service);
  void Stop();
  void Flush();  // waits for the writes and clean-ups under way
  // Per disk and step over [start, end); an empty pool id means all disks.
  [[nodiscard]] pellix::Result<std::vector<DiskStat>> QueryDiskStats(const pellix::Context& ctx,
                                                                     const std::string& pool_id,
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
    Time last_sample{};
  };
  void Push(const pkg::storage::DiskStatUpdatedEvent& e);
  void Background(std::optional<DiskStat> row, std::optional<std::pair<Time, Time>> clean);
  void Write(const pellix::Context& ctx, const DiskStat& row);
  void ClearHistory(const pellix::Context& ctx, Time previous, Time next);
  Time Bin(Time t) const { return iostat::BinStart(t, bin_, zone_); }

  const pellix::logger::LoggerPtr log_;
  const std::shared_ptr<pellix::database::Service> db_;
  std::chrono::microseconds bin_;
  std::chrono::microseconds history_;
  const date::time_zone* zone_;

  std::mutex bins_mu_;
  std::map<std::string, std::shared_ptr<Entry>> bins_;
  std::mutex clear_mu_;  // only tried
  // Last: stopping it joins the background work, which uses the members above.
  iostat::Recording<pkg::storage::DiskStatUpdatedEvent> recording_{"diskstat"};
};

}  // namespace tavix::storage::diskstat
