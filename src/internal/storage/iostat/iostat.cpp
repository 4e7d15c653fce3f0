// The throughput recorder: bins on the local wall clock, reported rates (ZFS) or rates
// from counter growth (LVM/Btrfs), background row writes and hourly retention clean-ups.
#include "internal/storage/iostat/iostat.h"

#include <tuple>

#include <date/date.h>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "internal/cron/spec.h"

namespace tavix::storage::iostat {
namespace {

namespace ps = ::tavix::pkg::storage;
using std::chrono::microseconds;

// Below 10 ms between two samples no rate is computed, as the small divisor would distort it.
constexpr double kMinSeconds = 0.01;
// In KB per second, so 100 GB/s. Going over it causes a warning, not the loss of the row.
constexpr double kMaxRate = 1e8;

std::chrono::system_clock::time_point SysTime(Time t) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(t);
}

Time FromMicros(std::int64_t us) { return Time(microseconds(us)); }

}  // namespace

// Picks the largest unit that divides the duration exactly: 169 hours gives "169h0m0s" and 90
// minutes "1h30m0s". What is not a whole number of minutes is given in seconds alone, so 90
// seconds is "90s".
std::string DurationText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d % hours(1) == nanoseconds::zero()) return fmt::format("{}h0m0s", duration_cast<hours>(d).count());
  if (d % minutes(1) == nanoseconds::zero()) {
    auto h = duration_cast<hours>(d);
    auto m = duration_cast<minutes>(d - h);
    return h.count() ? fmt::format("{}h{}m0s", h.count(), m.count()) : fmt::format("{}m0s", m.count());
  }
  return fmt::format("{}s", duration<double>(d).count());
}

// Shifts t to local time, rounds down to a multiple of length and shifts back. With an offset of
// +5:30 and one-hour bins, 12:10 UTC is 17:40 local, the bin starts at 17:00 and the result is
// 11:30 UTC. A length of zero or less returns t unchanged.
Time BinStart(Time t, microseconds length, const date::time_zone* zone) {
  if (length <= microseconds::zero()) return t;
  // The offset in force at t serves both shifts, even if the zone changed its offset between the
  // bin's start and t.
  const auto offset = zone->get_info(std::chrono::floor<std::chrono::seconds>(t)).offset;
  // The origin is a midnight, so lengths that divide a day evenly give bins that line up with
  // local midnight.
  static const Time origin = std::chrono::time_point_cast<microseconds>(date::sys_days(date::year{1} / 1 / 1));
  const auto local = t + offset - origin;
  auto n = local / length;
  // Integer division rounds toward zero, which for times before the origin would give the end of
  // the bin instead of its start.
  if (local % length < microseconds::zero()) --n;
  return origin + n * length - offset;
}

// Each value that is zero or negative, also after cutting to microseconds, takes its own default
// first. If history is then shorter than a bin, both are replaced: no bin and a history of 30 s
// become 1 minute and 30 s, which fails the check, so the result is both defaults.
std::pair<microseconds, microseconds> BinAndHistory(std::chrono::nanoseconds bin, std::chrono::nanoseconds history,
                                                    microseconds default_bin, microseconds default_history,
                                                    const pellix::logger::LoggerPtr& log) {
  auto b = std::chrono::duration_cast<microseconds>(bin);
  auto h = std::chrono::duration_cast<microseconds>(history);
  if (b <= microseconds::zero()) b = default_bin;
  if (h <= microseconds::zero()) h = default_history;
  if (h < b) {
    log->Error("bin interval ({}) should not be larger than max history ({}); fallback to default values",
               DurationText(b), DurationText(h));
    return {default_bin, default_history};
  }
  return {b, h};
}

Manager::Manager(pellix::logger::LoggerPtr log, std::shared_ptr<pellix::database::Service> db, Config config)
    : log_(log ? std::move(log) : pellix::logger::Discard()),
      db_(std::move(db)),
      zone_(config.zone ? config.zone : cron::LocalZone()) {
  // Assigned in the body because BinAndHistory may log, which needs log_ to be set.
  std::tie(bin_, history_) =
      BinAndHistory(config.bin_interval, config.max_history, kDefaultBinInterval, kDefaultMaxHistory, log_);
}

Manager::~Manager() { recording_.Stop(); }

void Manager::StartV2(const ps::ServicePtr& service, RecorderMode mode) {
  if (recording_.Active()) {
    log_->Warn("already started");
    return;
  }
  // Set before subscribing, since Push reads it for every sample, and after the check above, so a
  // refused second call can't switch the mode of a running recording.
  mode_ = mode;
  {
    std::lock_guard bins(bins_mu_);
    // Begin samples of an earlier run must not pair with new ones, which may come in another mode
    // or after a long gap.
    bins_.clear();
  }
  if (!recording_.Start(service, ps::events::kPoolIOStatUpdated,
                        [this](const ps::PoolIOStatUpdatedEvent& e) { Push(e.pool_id, e.io_stat); })) {
    log_->Warn("already started");
  }
}

void Manager::Stop() {
  if (!recording_.Stop()) {
    log_->Warn("not start yet");
    return;
  }
  // The background work has ended by now. Taking the lock before stopping could deadlock with a
  // clean-up that needs the same mutex.
  std::lock_guard bins(bins_mu_);
  bins_.clear();
}

void Manager::Flush() { recording_.Flush(); }

// Collects the entries under bins_mu_ and then locks them one by one, so a busy pool doesn't hold
// up the map. Results come in order of pool id.
std::vector<IOStat> Manager::LatestIOStats() const {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lock(bins_mu_);
    for (const auto& [id, e] : bins_) entries.push_back(e);
  }
  std::vector<IOStat> out;
  for (const auto& e : entries) {
    std::lock_guard lock(e->mu);
    // Push adds an entry to the map before it fills it, so a reader in between can meet one
    // without a sample.
    if (e->latest.timestamp != Time{}) out.push_back(e->latest);
  }
  return out;
}

void Manager::Push(const std::string& pool_id, const ps::IOStat& sample) {
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lock(bins_mu_);
    auto& slot = bins_[pool_id];
    if (!slot) slot = std::make_shared<Entry>();
    // Holding a shared pointer keeps the entry valid after the map lock is released, even if a
    // clean-up removes it from the map.
    e = slot;
  }
  std::lock_guard lock(e->mu);
  // Updated before the mode is looked at, so it has each sample's reported rates even when no row
  // results. In cumulative mode these are not the rates computed from the counters.
  e->latest = IOStat{.read_kbps = sample.read_kbps,
                     .write_kbps = sample.write_kbps,
                     .storage_pool_id = pool_id,
                     .timestamp = std::chrono::time_point_cast<microseconds>(sample.timestamp)};
  if (mode_ == RecorderMode::kInstantaneous) {
    PushInstantaneous(*e, pool_id, sample);
  } else if (mode_ == RecorderMode::kCumulative) {
    PushCumulative(*e, pool_id, sample);
  }
}

// Uses only begin's timestamp, as a mark of the current bin. The first sample in a new bin
// supplies the rates, while the row gets the start of the bin just left: samples at 12:00:10,
// 12:00:40 and 12:01:05 give one row at 12:00:00 with the rates of 12:01:05.
void Manager::PushInstantaneous(Entry& e, const std::string& pool_id, const ps::IOStat& sample) {
  const Time t = std::chrono::time_point_cast<microseconds>(sample.timestamp);
  if (!e.begin.set()) {
    e.begin.timestamp = t;
    return;
  }
  const Time old_bin = Bin(e.begin.timestamp);
  if (old_bin == Bin(t)) return;
  IOStat row{.read_kbps = sample.read_kbps, .write_kbps = sample.write_kbps, .storage_pool_id = pool_id,
             .timestamp = old_bin};
  e.begin.timestamp = t;
  Background(row, std::make_pair(old_bin, Bin(t)));
}

// Keeps the first and the latest sample of an interval and writes their difference once a sample
// enters another bin or a counter falls. Samples older than the stored ones are ignored.
void Manager::PushCumulative(Entry& e, const std::string& pool_id, const ps::IOStat& sample) {
  const Time t = std::chrono::time_point_cast<microseconds>(sample.timestamp);
  const Counters now{.read = static_cast<std::uint64_t>(sample.cumulative_read_kb),
                     .write = static_cast<std::uint64_t>(sample.cumulative_write_kb),
                     .timestamp = t};
  if (!e.begin.set()) {
    e.begin = now;
    return;
  }
  if (t < e.begin.timestamp) return;
  // Stored without looking at bins or counters, so a row needs at least three samples.
  if (!e.end.set()) {
    e.end = now;
    return;
  }
  if (t < e.end.timestamp) return;
  // A falling counter means counting began anew. The row covers growth up to the previous sample,
  // and the interval restarts from the new values; Diff has to run before both are overwritten. No
  // clean-up is requested here.
  if (now.read < e.end.read || now.write < e.end.write) {
    auto row = Diff(e, pool_id);
    e.begin = now;
    e.end = Counters{};
    if (row) Background(row, std::nullopt);
    return;
  }
  e.end = now;
  // Still in the same bin: end has moved forward and the interval keeps growing.
  if (Bin(e.begin.timestamp) == Bin(t)) return;
  auto row = Diff(e, pool_id);
  const Time old_bin = Bin(e.begin.timestamp);
  // The end becomes the next begin, so growth is counted without gaps. This also happens when Diff
  // gave no row.
  e.begin = e.end;
  e.end = Counters{};
  if (row) Background(row, std::make_pair(old_bin, Bin(t)));
}

std::optional<IOStat> Manager::Diff(const Entry& e, const std::string& pool_id) const {
  const double dt = std::chrono::duration<double>(e.end.timestamp - e.begin.timestamp).count();
  // The second sample becomes end unchecked, so it can be lower than begin; subtracting these
  // unsigned values would wrap around.
  if (dt < kMinSeconds || e.end.read < e.begin.read || e.end.write < e.begin.write) return std::nullopt;
  // For example, 1000 to 1600 KB read in 60 s gives 10 KB/s. The row is stamped with the
  // interval's end, unlike the bin start used for reported rates.
  IOStat row{.read_kbps = static_cast<double>(e.end.read - e.begin.read) / dt,
             .write_kbps = static_cast<double>(e.end.write - e.begin.write) / dt,
             .storage_pool_id = pool_id,
             .timestamp = e.end.timestamp};
  if (row.read_kbps > kMaxRate || row.read_kbps < 0 || row.write_kbps > kMaxRate || row.write_kbps < 0) {
    log_->Warn(
        "iostat: abnormal data detected, poolID={}, readKBPS={:.2f}, writeKBPS={:.2f}, beginRead={}, beginWrite={}, "
        "beginTime={}, endRead={}, endWrite={}, endTime={}",
        pool_id, row.read_kbps, row.write_kbps, e.begin.read, e.begin.write, SysTime(e.begin.timestamp), e.end.read,
        e.end.write, SysTime(e.end.timestamp));
  }
  return row;
}

// Captures by value, since the task may run after the caller has released the entry. If the task
// can't be queued, the row is lost and only an error is logged.
void Manager::Background(std::optional<IOStat> row, std::optional<std::pair<Time, Time>> clean) {
  auto st = recording_.Go([this, row = std::move(row), clean](const pellix::Context& ctx) {
    if (row) Write(ctx, *row);
    if (clean) ClearHistory(ctx, clean->first, clean->second);
  });
  if (!st) log_->Error("failed to write io stat sample to database: {}", st.error().message());
}

void Manager::Write(const pellix::Context& ctx, const IOStat& row) {
  log_->Debug("write io stat sample: {{ReadKBPS:{} WriteKBPS:{} StoragePoolID:{} Timestamp:{}}}", row.read_kbps,
              row.write_kbps, row.storage_pool_id, SysTime(row.timestamp));
  // Writing the same pool and timestamp again overwrites the rates, so a repeated sample can't
  // create a duplicate.
  auto st = db_->Query(ctx,
                       "INSERT INTO io_stats (storage_pool_id, timestamp, read_kbytes_per_second, "
                       "write_kbytes_per_second) VALUES ($1, $2, $3, $4) ON CONFLICT (storage_pool_id, timestamp) DO "
                       "UPDATE SET read_kbytes_per_second = EXCLUDED.read_kbytes_per_second, "
                       "write_kbytes_per_second = EXCLUDED.write_kbytes_per_second",
                       row.storage_pool_id, SysTime(row.timestamp), row.read_kbps, row.write_kbps);
  if (!st) {
    log_->Error("failed to write io stat sample of pool {} to database: {}", row.storage_pool_id, st.error().message());
  }
}

void Manager::ClearHistory(const pellix::Context& ctx, Time previous, Time next) {
  const Time next_hour = BinStart(next, std::chrono::hours(1), zone_);
  // Passes once per pool and hour: bins 12:58 and 12:59 share an hour and return, 12:59 and 13:00
  // don't.
  if (BinStart(previous, std::chrono::hours(1), zone_) == next_hour) return;
  std::unique_lock lock(clear_mu_, std::try_to_lock);
  // Several pools can reach the new hour together. One DELETE covers them all, so the others give
  // up instead of waiting.
  if (!lock.owns_lock()) return;
  // Measured from the sample's bin: with 169 hours, the 8th at 13:00 gives the 1st at 12:00.
  const Time cutoff = next - history_;
  log_->Debug("clear obsoleted io stats: before {}", SysTime(cutoff));
  if (auto st = db_->Query(ctx, "DELETE FROM io_stats WHERE timestamp < $1", SysTime(cutoff)); !st) {
    log_->Error("failed to delete obsoleted io stats from database: {}", st.error().message());
  }
  // Also runs after a failed DELETE, so the map is tidied regardless of the database.
  RemoveStale(bins_mu_, bins_, next_hour - 2 * bin_);
}

pellix::Result<std::vector<IOStat>> Manager::QueryIOStats(const pellix::Context& ctx, const std::string& pool_id,
                                                          std::chrono::nanoseconds step, Time start, Time end) {
  const std::string interval =
      fmt::format("{} minutes", std::chrono::duration_cast<std::chrono::minutes>(step).count());
  // Steps start from a fixed UTC origin and may differ from the recorder's bins in the local zone.
  // A step without rows is missing from the result, not returned as zero.
  auto rows = db_->Query(ctx,
                         "SELECT (extract(epoch FROM date_bin($1::interval, timestamp, "
                         "TIMESTAMPTZ '2001-01-01 00:00:00+00')) * 1000000)::bigint AS bin, "
                         "avg(read_kbytes_per_second), avg(write_kbytes_per_second) FROM io_stats "
                         "WHERE timestamp >= $2 AND timestamp < $3 AND storage_pool_id = $4 "
                         "GROUP BY bin ORDER BY bin ASC",
                         interval, SysTime(start), SysTime(end), pool_id);
  if (!rows) {
    log_->Error("failed to get io stats for pool {}: {}", pool_id, rows.error().message());
    return pellix::Fail(rows.error());
  }
  std::vector<IOStat> out;
  for (const auto& r : *rows) {
    // A step whose rates are all NULL reads as 0 here, whereas the disk query keeps it empty.
    out.push_back(IOStat{.read_kbps = r[1].IsNull() ? 0 : std::stod(std::string(r[1].Text())),
                         .write_kbps = r[2].IsNull() ? 0 : std::stod(std::string(r[2].Text())),
                         .timestamp = FromMicros(std::stoll(std::string(r[0].Text())))});
  }
  return out;
}

}  // namespace tavix::storage::iostat
