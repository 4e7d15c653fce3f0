// The disk statistics recorder: rows with rates from counter growth, or without rates for
// disks that report no throughput, background writes and hourly retention clean-ups.
#include "internal/storage/diskstat/diskstat.h"

#include <tuple>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "internal/cron/spec.h"

namespace tavix::storage::diskstat {
namespace {

namespace ps = ::tavix::pkg::storage;
using std::chrono::microseconds;

// Intervals shorter than 10 ms give no row, because dividing by so small a span would inflate the
// rates.
constexpr double kMinSeconds = 0.01;
// In KB per second, so 10 GB/s. A rate above it is logged as abnormal but the row is still
// written.
constexpr double kMaxRate = 1e7;

std::chrono::system_clock::time_point SysTime(Time t) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(t);
}

// Empty text gives no ids, "p1,p2" gives two, and a trailing comma adds no empty id because the
// loop ends once the text is used up.
std::vector<std::string> SplitIds(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// NULL stays distinct from zero, so a step whose rows all lack rates is returned without a rate
// instead of as an idle disk.
std::optional<double> Number(const pellix::database::Row& r, std::size_t i) {
  if (r[i].IsNull()) return std::nullopt;
  return std::stod(std::string(r[i].Text()));
}

}  // namespace

Manager::Manager(pellix::logger::LoggerPtr log, std::shared_ptr<pellix::database::Service> db, Config config)
    : log_(log ? std::move(log) : pellix::logger::Discard()),
      db_(std::move(db)),
      zone_(config.zone ? config.zone : cron::LocalZone()) {
  // Runs in the body because it needs log_ already initialised for the message about a history
  // shorter than a bin.
  std::tie(bin_, history_) =
      iostat::BinAndHistory(config.bin_interval, config.max_history, kDefaultBinInterval, kDefaultMaxHistory, log_);
}

Manager::~Manager() { recording_.Stop(); }

// Checked before the bins are cleared, so that a second call leaves the samples of a running
// recording alone.
void Manager::Start(const ps::ServicePtr& service) {
  if (recording_.Active()) {
    log_->Warn("already started");
    return;
  }
  {
    // Cleared before subscribing: once the recording starts, Push may fill the map at once, and a
    // later clear would drop those first samples.
    std::lock_guard bins(bins_mu_);
    bins_.clear();
  }
  if (!recording_.Start(service, ps::events::kDiskStatUpdated, [this](const ps::DiskStatUpdatedEvent& e) { Push(e); })) {
    log_->Warn("already started");
  }
}

void Manager::Stop() {
  if (!recording_.Stop()) {
    log_->Warn("not start yet");
    return;
  }
  // Locked only after the recording has stopped. Stopping joins the background work, and
  // ClearHistory passes this same mutex to RemoveStale, so waiting with it held could deadlock.
  std::lock_guard bins(bins_mu_);
  bins_.clear();
}

void Manager::Flush() { recording_.Flush(); }

// Takes one of two paths. An event without an I/O timestamp gives at most one rate-less row per
// bin; the others move an interval from begin to end, which becomes a row when a sample enters
// another bin or a counter falls.
void Manager::Push(const ps::DiskStatUpdatedEvent& ev) {
  if (ev.serial.empty()) return;
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lock(bins_mu_);
    // Slot and serial together form the key, so a disk moved to another slot starts with a fresh
    // entry.
    auto& slot = bins_[ev.slot_id + "_" + ev.serial];
    if (!slot) slot = std::make_shared<Entry>();
    // The shared pointer keeps the entry alive if it leaves the map after bins_mu_ is released.
    // From here only the entry's own mutex is held, so one disk doesn't block the others.
    e = slot;
  }
  std::lock_guard lock(e->mu);
  // Facts come from the current event even when the rates below end at the previous sample. Rates
  // and timestamp are filled in later.
  DiskStat row{.temperature = static_cast<double>(ev.temperature),
               .bad_sector_count = ev.bad_sector_count,
               .life_span = ev.life_span,
               .storage_pool_ids = ev.pool_ids,
               .slot_id = ev.slot_id,
               .serial = ev.serial,
               .type = ev.type,
               .is_cache_slots = ev.is_cache_slots};
  const Time event_time = ev.timestamp;
  if (ev.io_stat.timestamp == Time{}) {
    // With one-minute bins, an event at 12:00:10 is written, 12:00:40 is skipped and 12:01:05 is
    // written. last_sample starts at the epoch, so a disk's first event passes.
    if (Bin(event_time) == Bin(e->last_sample)) return;
    const Time old = e->last_sample;
    row.timestamp = event_time;
    e->last_sample = event_time;
    Background(row, std::make_pair(Bin(old), Bin(event_time)));
    return;
  }
  const Time t = ev.io_stat.timestamp;
  const Counters now{.read = static_cast<std::uint64_t>(ev.io_stat.cumulative_read_kb),
                     .write = static_cast<std::uint64_t>(ev.io_stat.cumulative_write_kb),
                     .timestamp = t};
  if (!e->begin.set()) {
    e->begin = now;
    return;
  }
  if (t < e->begin.timestamp) return;
  // The second sample is only stored, even if it already lies in a later bin; closing an interval
  // takes a third.
  if (!e->end.set()) {
    e->end = now;
    return;
  }
  if (t < e->end.timestamp) return;
  // A fall in either counter counts as a restart. end then keeps the previous sample, so the rates
  // cover only the growth before the fall.
  const bool went_back = now.read < e->end.read || now.write < e->end.write;
  if (!went_back) {
    e->end = now;
    if (Bin(e->begin.timestamp) == Bin(t)) return;
  }
  // The difference between begin and end.
  std::optional<DiskStat> out;
  const double dt = std::chrono::duration<double>(e->end.timestamp - e->begin.timestamp).count();
  // The counters are compared with begin again because the second sample became end without such a
  // check. If it was lower, the unsigned subtraction would wrap to a huge number.
  if (dt >= kMinSeconds && e->end.read >= e->begin.read && e->end.write >= e->begin.write) {
    // For example, reads going from 1000 to 1600 KB in 60 s give 10 KB/s.
    row.read_kbps = static_cast<double>(e->end.read - e->begin.read) / dt;
    row.write_kbps = static_cast<double>(e->end.write - e->begin.write) / dt;
    row.timestamp = e->end.timestamp;
    if (*row.read_kbps > kMaxRate || *row.read_kbps < 0 || *row.write_kbps > kMaxRate || *row.write_kbps < 0) {
      log_->Warn(
          "diskstat: abnormal data detected, slotID={}, serial={}, type={}, readKBPS={:.2f}, writeKBPS={:.2f}, "
          "beginRead={}, beginWrite={}, beginTime={}, endRead={}, endWrite={}, endTime={}",
          ev.slot_id, ev.serial, ev.type, *row.read_kbps, *row.write_kbps, e->begin.read, e->begin.write,
          SysTime(e->begin.timestamp), e->end.read, e->end.write, SysTime(e->end.timestamp));
    }
    out = row;
    // Recorded here too, so that an event without throughput later in the same bin adds no second
    // row.
    e->last_sample = event_time;
  }
  // Must be read before begin is replaced on the next line.
  const Time old_bin = Bin(e->begin.timestamp);
  // Normally the closing sample also opens the next interval, so no growth is lost between rows.
  // After a fall the new, lower counters are the only usable start. This happens even when no row
  // came out.
  e->begin = went_back ? now : e->end;
  e->end = Counters{};
  // The clean-up is tied to a change of bin, so an interval closed by falling counters writes its
  // row without one.
  if (out) Background(out, went_back ? std::nullopt : std::optional(std::make_pair(old_bin, Bin(t))));
}

// The task owns copies of its arguments because it can run after Push has returned and the entry
// has changed. The row is written before old ones are deleted.
void Manager::Background(std::optional<DiskStat> row, std::optional<std::pair<Time, Time>> clean) {
  auto st = recording_.Go([this, row = std::move(row), clean](const pellix::Context& ctx) {
    if (row) Write(ctx, *row);
    if (clean) ClearHistory(ctx, clean->first, clean->second);
  });
  if (!st) log_->Error("failed to write disk stat sample to database: {}", st.error().message());
}

void Manager::Write(const pellix::Context& ctx, const DiskStat& row) {
  log_->Debug("write disk stat sample: {{SlotID:{} Serial:{} Timestamp:{}}}", row.slot_id, row.serial,
              SysTime(row.timestamp));
  // A second row for the same disk and timestamp replaces the first. A failure is only logged, so
  // the clean-up in the same task still runs.
  auto st = db_->Query(
      ctx,
      "INSERT INTO disk_stats (temperature, read_kbytes_per_second, write_kbytes_per_second, bad_sector_count, "
      "life_span, storage_pool_ids, slot_id, serial, type, is_cache_slots, timestamp) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) ON CONFLICT (slot_id, serial, timestamp) DO UPDATE SET "
      "temperature = EXCLUDED.temperature, read_kbytes_per_second = EXCLUDED.read_kbytes_per_second, "
      "write_kbytes_per_second = EXCLUDED.write_kbytes_per_second, bad_sector_count = EXCLUDED.bad_sector_count, "
      "life_span = EXCLUDED.life_span, storage_pool_ids = EXCLUDED.storage_pool_ids, type = EXCLUDED.type, "
      "is_cache_slots = EXCLUDED.is_cache_slots",
      row.temperature, row.read_kbps, row.write_kbps, row.bad_sector_count, row.life_span, row.storage_pool_ids,
      row.slot_id, row.serial, row.type, row.is_cache_slots, SysTime(row.timestamp));
  if (!st) {
    log_->Error("failed to write disk stat sample of disk {}_{} to database: {}", row.slot_id, row.serial,
                st.error().message());
  }
}

// Does work only when the two bins lie in different hours: 12:58 to 12:59 returns at once, 12:59
// to 13:00 goes on. A disk's first rate-less row also passes, as its previous bin is that of the
// epoch.
void Manager::ClearHistory(const pellix::Context& ctx, Time previous, Time next) {
  const Time next_hour = iostat::BinStart(next, std::chrono::hours(1), zone_);
  if (iostat::BinStart(previous, std::chrono::hours(1), zone_) == next_hour) return;
  std::unique_lock lock(clear_mu_, std::try_to_lock);
  // Each disk crosses the hour on its own, and the DELETE covers the whole table, so a clean-up
  // already under way makes this one needless.
  if (!lock.owns_lock()) return;
  // Counted from the event's bin, not from the current clock. With 745 hours, 1 August 13:00 gives
  // 1 July 12:00.
  const Time cutoff = next - history_;
  log_->Debug("clear obsoleted disk stats: before {}", SysTime(cutoff));
  if (auto st = db_->Query(ctx, "DELETE FROM disk_stats WHERE timestamp < $1", SysTime(cutoff)); !st) {
    log_->Error("failed to delete obsoleted disk stats from database: {}", st.error().message());
  }
  // Runs even if the DELETE failed. With one-minute bins, the limit passed at 13:00 is 12:58.
  iostat::RemoveStale(bins_mu_, bins_, next_hour - 2 * bin_);
}

pellix::Result<std::vector<DiskStat>> Manager::QueryDiskStats(const pellix::Context& ctx, const std::string& pool_id,
                                                              std::chrono::nanoseconds step, Time start, Time end) {
  // Only whole minutes count, so a step of 90 seconds asks for 1 minute.
  const std::string interval =
      fmt::format("{} minutes", std::chrono::duration_cast<std::chrono::minutes>(step).count());
  // Steps are counted from a fixed UTC origin, not from the zone the recorder's bins follow.
  // Averages skip NULL rates, while bad sectors and life span take the worst value in the step.
  // Pools, type and cache flag are part of the grouping, so a disk whose pools change within a
  // step returns one row for each set.
  auto rows = db_->Query(
      ctx,
      "SELECT (extract(epoch FROM date_bin($1::interval, timestamp, TIMESTAMPTZ '2001-01-01 00:00:00+00')) * "
      "1000000)::bigint AS bin, avg(temperature), avg(read_kbytes_per_second), avg(write_kbytes_per_second), "
      "max(bad_sector_count), min(life_span), array_to_string(storage_pool_ids, ','), slot_id, serial, "
      "coalesce(type, ''), coalesce(is_cache_slots, false) FROM disk_stats "
      "WHERE timestamp >= $2 AND timestamp < $3 AND ($4 = '' OR $4 = ANY(storage_pool_ids)) "
      "GROUP BY bin, storage_pool_ids, slot_id, serial, type, is_cache_slots ORDER BY bin ASC, slot_id, serial",
      interval, SysTime(start), SysTime(end), pool_id);
  if (!rows) {
    if (pool_id.empty()) {
      log_->Error("failed to get disk stats: {}", rows.error().message());
    } else {
      log_->Error("failed to get disk stats for pool {}: {}", pool_id, rows.error().message());
    }
    return pellix::Fail(rows.error());
  }
  std::vector<DiskStat> out;
  for (const auto& r : *rows) {
    DiskStat d;
    d.timestamp = Time(microseconds(std::stoll(std::string(r[0].Text()))));
    d.temperature = Number(r, 1).value_or(0);
    d.read_kbps = Number(r, 2);
    d.write_kbps = Number(r, 3);
    d.bad_sector_count = static_cast<std::uint32_t>(Number(r, 4).value_or(0));
    if (auto l = Number(r, 5)) d.life_span = static_cast<std::uint32_t>(*l);
    d.storage_pool_ids = SplitIds(r[6].Text());
    d.slot_id = std::string(r[7].Text());
    d.serial = std::string(r[8].Text());
    d.type = std::string(r[9].Text());
    d.is_cache_slots = r[10].Text() == "t" || r[10].Text() == "true";
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace tavix::storage::diskstat
