/*
 * Moves file activities from callers into the file_activities table, reads them back, trims the
 * table and runs two resumable one-time migrations. Enqueue puts a record on a queue guarded by
 * mu_; a single writer thread collects records into batches, reports their system events and
 * inserts them with retries. Stop makes the writer drain the queue before it is joined, and later
 * records are refused. The list methods share one SELECT whose column order Scan depends on.
 * Migrate fills in missing sources first, then replays stored activities as events, keeping its
 * progress in the key-value store.
 */
#include "internal/fileactivity/service.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>
#include <google/protobuf/util/message_differencer.h>

#include "internal/fileactivity/client.h"
#include "pellix/thread/name.h"
#include "pkg/keyval/keyval.h"
#include "pkg/tvorm/codec.h"

namespace tavix::fileactivity {
namespace db = pellix::database;
using namespace std::chrono_literals;

namespace {

// The order here is a contract with insertBatch, which binds its values in the same sequence and
// casts by position. kSelect repeats the columns with id in front, so a column's index in Scan is
// one higher than here.
constexpr std::string_view kColumns =
    "created_at, user_id, action, sub_action, is_shared_drive, drive_id, root_type, path, is_dir, ino, dir_ino, "
    "data, source, previous_root_type, previous_path, previous_dir_ino";
constexpr std::size_t kColumnCount = 16;
constexpr std::string_view kSelect =
    "SELECT id, created_at, user_id::text, action, sub_action, is_shared_drive, drive_id::text, root_type, path, "
    "is_dir, ino, dir_ino, data, source, previous_root_type, previous_path, previous_dir_ino FROM file_activities";
constexpr int kDefaultLimit = 100;
constexpr std::int64_t kRetentionChunk = 2000;
constexpr std::int64_t kBackfillChunk = 10000;
constexpr int kReplayPage = 100;
constexpr std::string_view kBackfillKey = "file_activity_source_backfill";
constexpr std::string_view kReplayKey = "file_activity_system_event_migration";

// The size check avoids passing memcpy a null pointer, which an empty buffer's data() may return;
// that is undefined even for zero bytes.
db::Bytes ToBytes(const std::string& s) {
  db::Bytes b(s.size());
  if (!s.empty()) std::memcpy(b.data(), s.data(), s.size());
  return b;
}

// Undoes the signed cast made in insertBatch: the column holds a signed 64-bit number, so an inode
// of 2^64-1 is stored as -1 and comes back here as 2^64-1.
pellix::Result<std::uint64_t> U64(const db::Field& f) {
  PX_ASSIGN_OR_RETURN(std::int64_t v, f.Int());
  return static_cast<std::uint64_t>(v);
}

// Indexes follow kSelect, so changing a column there means changing the numbers here. The first
// value that fails to convert ends the scan with its error.
pellix::Result<FileActivity> Scan(const db::Row& r) {
  FileActivity a;
  PX_ASSIGN_OR_RETURN(a.ID, r[0].Int());
  PX_ASSIGN_OR_RETURN(auto at, tvorm::ParseTimestamp(r[1].Text()));
  a.CreatedAt = std::chrono::time_point_cast<std::chrono::system_clock::duration>(at);
  a.UserID = std::string(r[2].Text());
  PX_ASSIGN_OR_RETURN(auto action, r[3].Int());
  a.action = static_cast<Action>(action);
  PX_ASSIGN_OR_RETURN(auto sub, r[4].Int());
  a.SubAction = static_cast<std::int32_t>(sub);
  PX_ASSIGN_OR_RETURN(a.IsSharedDrive, r[5].Bool());
  a.DriveID = std::string(r[6].Text());
  PX_ASSIGN_OR_RETURN(auto root, r[7].Int());
  a.root_type = static_cast<RootType>(root);
  a.Path = std::string(r[8].Text());
  PX_ASSIGN_OR_RETURN(a.IsDir, r[9].Bool());
  PX_ASSIGN_OR_RETURN(a.Ino, U64(r[10]));
  PX_ASSIGN_OR_RETURN(a.DirIno, U64(r[11]));
  // Null and zero-length details both end up as an empty Data, which the detail readers treat as
  // "no details".
  if (!r[12].IsNull()) {
    PX_ASSIGN_OR_RETURN(auto bytes, r[12].Blob());
    a.Data.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  PX_ASSIGN_OR_RETURN(auto source, r[13].Int());
  a.source = static_cast<Source>(source);
  if (!r[14].IsNull()) {
    PX_ASSIGN_OR_RETURN(auto v, r[14].Int());
    a.PreviousRootType = static_cast<std::int32_t>(v);
  }
  if (!r[15].IsNull()) a.PreviousPath = std::string(r[15].Text());
  if (!r[16].IsNull()) {
    PX_ASSIGN_OR_RETURN(a.PreviousDirIno, U64(r[16]));
  }
  return a;
}

// One unreadable row fails the whole list; no partial result is returned.
pellix::Result<std::vector<FileActivity>> ScanAll(const db::Rows& rows) {
  std::vector<FileActivity> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    PX_ASSIGN_OR_RETURN(auto a, Scan(row));
    out.push_back(std::move(a));
  }
  return out;
}

std::string Placeholder(std::size_t n) { return "$" + std::to_string(n); }

// RFC 3339 text of a time, in UTC with microseconds, and back.
std::string FormatRFC3339(WallTime t) {
  // Rounding down rather than toward zero keeps times before 1970 correct: one microsecond before
  // the epoch gives day 1969-12-31 and time 23:59:59.999999, where truncation would give a
  // negative time of day. PostgreSQL timestamps also hold microseconds, so a created_at read from
  // the table survives the trip through text unchanged.
  const auto us = std::chrono::floor<std::chrono::microseconds>(t);
  const auto day = std::chrono::floor<std::chrono::days>(us);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{us - day};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:06d}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

// Accepts only the UTC form ending in Z; an offset such as +02:00 gives nothing.
std::optional<WallTime> ParseRFC3339(std::string_view text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  double s = 0;
  char z = 0;
  // sscanf needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  if (std::sscanf(copy.c_str(), "%d-%d-%dT%d:%d:%lf%c", &y, &mo, &d, &h, &mi, &s, &z) != 7 || z != 'Z') {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  // Rejects dates that are not on the calendar, such as February 30.
  if (!ymd.ok()) return std::nullopt;
  auto t = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
           std::chrono::microseconds(static_cast<std::int64_t>(s * 1e6 + 0.5));
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(t);
}

// The epoch serves as "no position yet" for the event replay.
bool IsZero(WallTime t) { return t == WallTime{}; }

}  // namespace

std::shared_ptr<Service> Service::New(Options options) {
  std::shared_ptr<Service> svc(new Service(std::move(options)));
  // The thread starts only once the object is fully built. It captures a raw pointer because a
  // shared one would keep the service alive from its own thread, and the destructor, which stops
  // that thread, would never run.
  svc->writer_ = std::thread([raw = svc.get()] { raw->start(); });
  pellix::thread::SetName(svc->writer_, "file-activity");
  return svc;
}

Service::Service(Options options)
    : opts_((pellix::MustHave(options.Check()), std::move(options))),
      queue_({.memory_capacity = opts_.queue_capacity, .spill_dir = opts_.spill_dir, .log = opts_.log}) {
  if (!opts_.log) opts_.log = pellix::logger::Discard();
  clock_ = opts_.clock ? opts_.clock : &pellix::clock::System();
  drives_ = opts_.drives ? opts_.drives : std::make_shared<drives::Drives>(opts_.db, nullptr);
  // With a batch size of 0, drain would pop nothing and return while records were still queued.
  if (opts_.batch_size == 0) opts_.batch_size = 1;
  // At least one attempt is needed: with none, handleBatch would skip its loop and ask a success
  // status for its error.
  if (opts_.insert_attempts < 1) opts_.insert_attempts = 1;
}

Service::~Service() { Stop(); }

std::shared_ptr<Client> Service::NewClient(Source source) {
  // shared_from_this needs the service to be owned by a shared_ptr already, which New ensures.
  return std::make_shared<Client>(shared_from_this(), source);
}

WallTime Service::Now() const { return opts_.now ? opts_.now() : std::chrono::system_clock::now(); }

// Returns after the writer has drained the queue and ended; call_once makes concurrent callers
// wait for that too. It must not be called from the to_event or report callbacks while they run on
// the writer thread, as a thread cannot join itself.
void Service::Stop() {
  std::call_once(stop_once_, [this] {
    {
      // Setting the flag under mu_ closes the gap between the writer's test of its condition and
      // its sleep; otherwise the notification could fall in between and be missed.
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (writer_.joinable()) writer_.join();
  });
}

// Returns false only once stopping has begun, and counts the refused record. The check and the
// push share one lock, so an accepted record is in the queue before stopping_ can be set and is
// therefore seen by drain.
bool Service::Enqueue(FileActivity record) {
  std::unique_lock lock(mu_);
  if (stopping_) {
    ++counters_.dropped_stopped;
    return false;
  }
  queue_.Push(std::move(record));
  // Wakes the writer only when it sleeps on an empty queue or a full batch is ready. While
  // collecting, it looks again within about 10ms by itself, and while inserting it tests the queue
  // before its next sleep.
  const bool wake = writer_idle_ || queue_.Size() >= opts_.batch_size;
  lock.unlock();
  if (wake) cv_.notify_one();
  return true;
}

Service::Counters Service::GetCounters() const {
  std::lock_guard lock(mu_);
  Counters c = counters_;
  // The spill count is kept by the queue, not in counters_, so it is filled in on the copy.
  c.spilled = queue_.SpilledEver();
  return c;
}

std::size_t Service::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.Size();
}

// The writer thread's main loop: sleep until there is a record, gather more until the batch is
// full or the window closes, then write with mu_ released so that callers can keep queueing.
void Service::start() {
  std::vector<FileActivity> batch;
  batch.reserve(opts_.batch_size);
  for (;;) {
    batch.clear();
    {
      std::unique_lock lock(mu_);
      writer_idle_ = true;
      cv_.wait(lock, [&] { return stopping_ || !queue_.Empty(); });
      writer_idle_ = false;
      // Leaves without popping; whatever is queued is left to drain below.
      if (stopping_) break;
      auto first = queue_.Pop();
      if (!first) continue;  // the spilled records could not be read back (logged)
      batch.push_back(std::move(*first));
      // The window runs from the first record; later ones do not extend it.
      const auto deadline = clock_->Now() + opts_.batch_wait;
      // Stopping ends the collection early, but the records already taken are still written by
      // handleBatch before the loop comes round and exits.
      while (batch.size() < opts_.batch_size && !stopping_) {
        if (auto next = queue_.Pop()) {
          batch.push_back(std::move(*next));
          continue;
        }
        const auto now = clock_->Now();
        if (now >= deadline) break;
        // The wait is capped at 10ms because the deadline is measured on clock_, which may be an
        // injected clock, while wait_for sleeps in real time. The cap makes the loop read clock_
        // again regularly.
        cv_.wait_for(lock, std::min<pellix::clock::Duration>(deadline - now, 10ms));
      }
    }
    if (auto st = handleBatch(batch); !st) {
      opts_.log->Error("[FileActivity] Create activities failed: {}", st.error().message());
    }
  }
  drain(batch);
}

// Runs after stopping_ is set, when Enqueue adds nothing more, so the loop ends once the queue
// gives no record. A batch that fails is logged and the next one is still tried.
void Service::drain(std::vector<FileActivity>& batch) {
  for (;;) {
    batch.clear();
    {
      std::lock_guard lock(mu_);
      while (batch.size() < opts_.batch_size) {
        auto next = queue_.Pop();
        if (!next) break;
        batch.push_back(std::move(*next));
      }
    }
    if (batch.empty()) return;
    if (auto st = handleBatch(batch); !st) {
      opts_.log->Error("[FileActivity] Create activities for draining channel failed: {}", st.error().message());
    }
  }
}

// Reports events first and inserts second. Reporting is outside the retry loop, so a retry does
// not repeat an event, but the events of a batch that is dropped in the end have already gone out.
pellix::Status Service::handleBatch(std::vector<FileActivity>& batch) {
  if (opts_.to_event) {
    for (const auto& rec : batch) {
      if (rec.ignoreSystemEvent) continue;
      Event ev = opts_.to_event(rec);
      if (ev && opts_.report) opts_.report(*ev, rec.CreatedAt);
    }
  }
  pellix::Status st = pellix::Ok();
  for (int attempt = 1; attempt <= opts_.insert_attempts; ++attempt) {
    st = insertBatch(batch);
    if (st) {
      std::lock_guard lock(mu_);
      counters_.inserted_rows += batch.size();
      return st;
    }
    // Waits only between attempts: three attempts mean two waits. The wait uses the background
    // context, so Stop does not cut it short and may take that much longer.
    if (attempt < opts_.insert_attempts) {
      opts_.log->Warn("insert of {} file activities failed (attempt {} of {}): {}", batch.size(), attempt,
                      opts_.insert_attempts, st.error().message());
      clock_->Sleep(pellix::Context::Background(), opts_.insert_retry_wait);
    }
  }
  {
    std::lock_guard lock(mu_);
    counters_.dropped_rows += batch.size();
  }
  return pellix::Fail(pellix::Wrapf(std::move(st).error(), "{} activities dropped", batch.size()));
}

// Writes the batch as one multi-row INSERT, so a statement the database rejects leaves none of its
// rows behind and the whole batch can be retried. PostgreSQL allows 65535 parameters per
// statement; at 16 per row that limits a batch to 4095 rows.
pellix::Status Service::insertBatch(const std::vector<FileActivity>& batch) const {
  if (batch.empty()) return pellix::Ok();
  std::string sql = "INSERT INTO file_activities (" + std::string(kColumns) + ") VALUES ";
  std::vector<db::Param> params;
  params.reserve(batch.size() * kColumnCount);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const auto& a = batch[i];
    sql += i == 0 ? "(" : ", (";
    for (std::size_t c = 0; c < kColumnCount; ++c) {
      if (c != 0) sql += ", ";
      // Numbers run on across rows: the second row (i = 1) starts at $17, and its user_id (c = 1)
      // is $18::uuid. Positions 1 and 5 are user_id and drive_id, sent as text and cast.
      sql += Placeholder(i * kColumnCount + c + 1);
      if (c == 1 || c == 5) sql += "::uuid";
    }
    sql += ")";
    // From here to the last value, the order must match kColumns.
    params.emplace_back(a.CreatedAt);
    // An empty string is not a valid uuid and would fail the whole batch, so the system id takes
    // its place; drive_id gets the same treatment.
    params.emplace_back(a.UserID.empty() ? std::string(kSystemUserID) : a.UserID);
    params.emplace_back(static_cast<int>(a.action));
    params.emplace_back(static_cast<int>(a.SubAction));
    params.emplace_back(a.IsSharedDrive);
    params.emplace_back(a.DriveID.empty() ? std::string(kSystemUserID) : a.DriveID);
    params.emplace_back(static_cast<int>(a.root_type));
    params.emplace_back(a.Path);
    params.emplace_back(a.IsDir);
    params.emplace_back(static_cast<long long>(a.Ino));
    params.emplace_back(static_cast<long long>(a.DirIno));
    params.emplace_back(ToBytes(a.Data));
    params.emplace_back(static_cast<int>(a.source));
    params.emplace_back(a.PreviousRootType);
    params.emplace_back(a.PreviousPath);
    params.emplace_back(a.PreviousDirIno ? std::optional<long long>(static_cast<long long>(*a.PreviousDirIno))
                                         : std::nullopt);
  }
  auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), opts_.statement_timeout);
  PX_ASSIGN_OR_RETURN(auto conn, opts_.db->Acquire(ctx));
  PX_ASSIGN_OR_RETURN(auto rows, conn.Exec(sql, params));
  (void)rows;
  cancel();
  return pellix::Ok();
}

void Service::Retention() {
  if (auto st = retention(pellix::Context::Background()); !st) {
    opts_.log->Error("file activity retention failed: {}", st.error().message());
  }
}

// Brings the table down to row_cap by deleting the lowest ids, which are the earliest inserted. An
// excess of 4500 goes in statements of 2000, 2000 and 500 rows, which keeps each one short. The
// count is taken once, so rows added meanwhile wait for the next run.
pellix::Status Service::retention(const pellix::Context& ctx) {
  auto count = opts_.db->QueryRow(ctx, "SELECT count(*) FROM file_activities");
  if (!count) return pellix::Fail(pellix::Wrap(std::move(count).error(), "get file activity count failed"));
  PX_ASSIGN_OR_RETURN(std::int64_t n, (**count)[0].Int());
  opts_.log->Info("retention got {} activities", n);
  std::int64_t excess = n - opts_.row_cap;
  if (excess <= 0) return pellix::Ok();
  opts_.log->Info("start deleting {} old activities...", excess);
  while (excess > 0) {
    const std::int64_t chunk = std::min(excess, kRetentionChunk);
    auto del = opts_.db->Query(
        ctx, "DELETE FROM file_activities WHERE id IN (SELECT id FROM file_activities ORDER BY id ASC LIMIT $1)",
        static_cast<long long>(chunk));
    if (!del) return pellix::Fail(pellix::Wrap(std::move(del).error(), "delete activities failed"));
    opts_.log->Info("deleted {} activities by retention", chunk);
    // Subtracts what was asked for, not what was deleted, so the loop ends even if other deletions
    // leave fewer rows to match.
    excess -= chunk;
  }
  return pellix::Ok();
}

pellix::Result<DriveFile> Service::newDriveFile(std::string_view path) const {
  // Normalizing works on the text alone and does not follow links: "/a/b/../c/" becomes "/a/c/".
  // The loop then strips the trailing slash, because the parent of "/a/c/" would be "/a/c" itself
  // and DirInodeNumber would look at the wrong directory. A lone "/" is kept.
  std::string clean = std::filesystem::path(path).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  auto of = drives_->GetDriveIDByFilePath(pellix::Context::Background(), clean);
  if (!of) return pellix::Fail(pellix::Wrap(std::move(of).error(), "get drive id failed"));
  const auto in = drives::FullPathToDrivePath(clean);
  if (!in.parsed) return pellix::Failf("convert full path to drive path failed");
  return DriveFile{.IsSharedDrive = of->kind == drives::kDriveTypeShared,
                   .DriveID = of->id,
                   .root_type = in.in_data ? ROOT_TYPE_DATA : ROOT_TYPE_TRASH,
                   .Path = in.path,
                   .fullPath = clean};
}

pellix::Result<DriveFileWithInfo> Service::newDriveFileWithInfo(std::string_view path) const {
  PX_ASSIGN_OR_RETURN(auto f, newDriveFile(path));
  struct stat st {};
  // lstat describes a symbolic link itself rather than its target, so the inode is that of the
  // entry at this path.
  if (::lstat(f.fullPath.c_str(), &st) != 0) {
    // Saved at once, since the formatting below may change errno. A missing file gets the
    // kNotFound code, so callers can tell it from other failures.
    const int err = errno;
    std::string text = fmt::format("stat file failed: lstat {}: {}", f.fullPath, std::strerror(err));
    return pellix::Fail(err == ENOENT ? pellix::Error(pellix::kNotFound, std::move(text)) : pellix::Error(std::move(text)));
  }
  DriveFileWithInfo out;
  // Moves the located file into the base part of the result; fullPath must not be read from `f`
  // after this.
  static_cast<DriveFile&>(out) = std::move(f);
  out.is_dir = S_ISDIR(st.st_mode);
  out.ino = static_cast<std::uint64_t>(st.st_ino);
  return out;
}

// Looks up the directory holding the file, for example "/a" for "/a/c". It relies on fullPath
// having no trailing slash, as newDriveFile leaves it.
pellix::Result<std::uint64_t> Service::DirInodeNumber(const DriveFile& f) {
  const std::string dir = std::filesystem::path(f.fullPath).parent_path().string();
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    const int err = errno;
    std::string text = fmt::format("lstat {}: {}", dir, std::strerror(err));
    return pellix::Fail(err == ENOENT ? pellix::Error(pellix::kNotFound, std::move(text)) : pellix::Error(std::move(text)));
  }
  return static_cast<std::uint64_t>(st.st_ino);
}

pellix::Result<drives::Snapshot> Service::GetSnapshot(std::string_view id) const {
  return drives_->GetSnapshot(pellix::Context::Background(), id);
}

// Lists one file's history, newest id first. StartID is an exclusive cursor and 0 means none;
// After is exclusive too. With StartID set, After unset and Limit 0, the query ends in "id < $3
// ORDER BY id DESC LIMIT $4", with $4 bound to 100.
pellix::Result<std::vector<FileActivity>> Service::ListActivitiesForFile(const FileQueryOptions& o) const {
  std::vector<db::Param> params;
  params.emplace_back(o.DriveID);
  params.emplace_back(static_cast<long long>(o.Ino));
  std::string any = "ino = $2";
  // A directory also matches entries that are in it or were moved out of it.
  if (o.IsDir) any += " OR dir_ino = $2 OR previous_dir_ino = $2";
  // The action options add rows from the whole drive, whatever their inode. The literals are
  // compared with the integers insertBatch stores for Action, so they must stay in step with the
  // schema.
  if (o.WithTakeSnapshot) any += " OR action = 6";
  if (o.WithRestoreSnapshot) any += " OR action = 7";
  if (o.WithSnapshotLock) any += " OR action IN (13, 14, 16, 17)";
  if (o.WithSnapshotCopySource) any += " OR action = 18";
  // The parentheses matter: AND binds tighter than OR, so without them the added conditions would
  // match rows of other drives.
  std::string sql = std::string(kSelect) + " WHERE drive_id = $1::uuid AND (" + any + ")";
  if (o.After) {
    params.emplace_back(*o.After);
    sql += " AND created_at > " + Placeholder(params.size());
  }
  if (o.StartID != 0) {
    params.emplace_back(static_cast<long long>(o.StartID));
    sql += " AND id < " + Placeholder(params.size());
  }
  params.emplace_back(o.Limit == 0 ? kDefaultLimit : o.Limit);
  sql += " ORDER BY id DESC LIMIT " + Placeholder(params.size());
  auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), opts_.statement_timeout);
  PX_ASSIGN_OR_RETURN(auto conn, opts_.db->Acquire(ctx));
  PX_ASSIGN_OR_RETURN(auto rows, conn.Exec(sql, params));
  return ScanAll(rows);
}

// Lists shared-drive activities by time, newest first. Before and StartID are exclusive, while
// After is inclusive here, unlike in ListActivitiesForFile. No timeout is added; the caller's
// context sets the limit.
pellix::Result<std::vector<FileActivity>> Service::ListActivitiesForSysLog(const pellix::Context& ctx,
                                                                           const SysLogQueryOptions& o) const {
  std::vector<db::Param> params;
  std::string sql = std::string(kSelect) + " WHERE is_shared_drive";
  if (!o.DriveID.empty()) {
    params.emplace_back(o.DriveID);
    sql += " AND drive_id = " + Placeholder(params.size()) + "::uuid";
  }
  if (o.Before && o.StartID != 0) {
    params.emplace_back(*o.Before);
    // Taken before the next value is added, because the placeholder number comes from the current
    // size of params.
    const auto t = Placeholder(params.size());
    params.emplace_back(static_cast<long long>(o.StartID));
    // Comparing the pair follows the sort order, so rows sharing a timestamp are not lost between
    // pages. If a page ends at id 7 and id 5 has the same time, the next page starts with 5;
    // comparing the time alone would skip it.
    sql += " AND (created_at, id) < (" + t + "::timestamptz, " + Placeholder(params.size()) + "::bigint)";
  } else if (o.Before) {
    params.emplace_back(*o.Before);
    sql += " AND created_at < " + Placeholder(params.size());
  } else if (o.StartID != 0) {
    params.emplace_back(static_cast<long long>(o.StartID));
    sql += " AND id < " + Placeholder(params.size());
  }
  if (o.After) {
    params.emplace_back(*o.After);
    sql += " AND created_at >= " + Placeholder(params.size());
  }
  params.emplace_back(o.Limit == 0 ? kDefaultLimit : o.Limit);
  sql += " ORDER BY created_at DESC, id DESC LIMIT " + Placeholder(params.size());
  PX_ASSIGN_OR_RETURN(auto conn, opts_.db->Acquire(ctx));
  PX_ASSIGN_OR_RETURN(auto rows, conn.Exec(sql, params));
  return ScanAll(rows);
}

// Loads the entire table in id order, with no limit.
pellix::Result<std::vector<FileActivity>> Service::ListAll(const pellix::Context& ctx) const {
  PX_ASSIGN_OR_RETURN(auto rows, opts_.db->Query(ctx, std::string(kSelect) + " ORDER BY id"));
  return ScanAll(rows);
}

void Service::Migrate(const pellix::Context& ctx) {
  // Runs before the replay so that the rows it reads have their source filled in; a failure here
  // also holds the replay back.
  if (auto st = backfillSource(ctx); !st) {
    opts_.log->Error("failed to backfill file activity source: {}", st.error().message());
    return;
  }
  // Without a conversion there is nothing to replay; the marker stays unfinished so that
  // a later start with one replays the stored activities.
  if (!opts_.to_event) return;
  migrateSystemEvents(ctx);
}

// Fills in source for rows where it is 0, walking the id range in chunks. The marker is set to
// finished only after the last chunk, so an interrupted run starts over; the "source = 0"
// condition then passes over rows already done.
pellix::Status Service::backfillSource(const pellix::Context& ctx) {
  keyval::DBKeyVal kv(opts_.db);
  const boost::json::value fresh(boost::json::object{{"Finished", false}});
  auto marker = kv.GetOrCreate(ctx, kBackfillKey, fresh);
  if (!marker) return pellix::Fail(pellix::Wrap(std::move(marker).error(), "get source backfill status"));
  if (const auto* o = marker->if_object(); o != nullptr) {
    if (const auto* f = o->if_contains("Finished"); f != nullptr && f->is_bool() && f->as_bool()) return pellix::Ok();
  }
  auto range =
      opts_.db->QueryRow(ctx, "SELECT COALESCE(MIN(id), 1), COALESCE(MAX(id), 0) FROM file_activities WHERE source = 0");
  if (!range) return pellix::Fail(pellix::Wrap(std::move(range).error(), "get unstamped file activity id range"));
  PX_ASSIGN_OR_RETURN(std::int64_t lo, (**range)[0].Int());
  PX_ASSIGN_OR_RETURN(std::int64_t hi, (**range)[1].Int());
  // The lower bound is exclusive, hence lo - 1. With lo = 5 and hi = 12000 the chunks cover ids 5
  // to 10004 and 10005 to 20004.
  for (std::int64_t lower = lo - 1; lower < hi; lower += kBackfillChunk) {
    if (ctx.Done()) return pellix::Fail(pellix::Wrap(ctx.Err(), "source backfill cancelled"));
    auto up = opts_.db->Query(ctx,
                              "UPDATE file_activities SET source = CASE WHEN user_id = $3::uuid THEN 2 ELSE 1 END "
                              "WHERE id > $1 AND id <= $2 AND source = 0",
                              static_cast<long long>(lower), static_cast<long long>(lower + kBackfillChunk),
                              std::string(kSystemUserID));
    if (!up) return pellix::Fail(pellix::Wrapf(std::move(up).error(), "backfill source after id {}", lower));
  }
  if (auto st = kv.Store(ctx, kBackfillKey, boost::json::value(boost::json::object{{"Finished", true}})); !st) {
    return pellix::Fail(pellix::Wrap(std::move(st).error(), "store source backfill status"));
  }
  opts_.log->Info("file activity source backfill completed successfully");
  return pellix::Ok();
}

// Replays stored shared-drive activities as events, from newest to oldest in pages of 100. The
// position is stored after each page, so a later start continues from there; a page that did not
// get that far is reported again.
void Service::migrateSystemEvents(const pellix::Context& ctx) {
  keyval::DBKeyVal kv(opts_.db);
  const boost::json::value fresh(
      boost::json::object{{"Finished", false}, {"FileActivityCreatedBefore", FormatRFC3339(WallTime{})}});
  auto marker = kv.GetOrCreate(ctx, kReplayKey, fresh);
  if (!marker) {
    opts_.log->Error("Get migration status failed: {}", marker.error().message());
    return;
  }
  bool finished = false;
  WallTime before{};
  std::int64_t before_id = 0;  // the id of the last row replayed, beside its time
  if (const auto* o = marker->if_object(); o != nullptr) {
    if (const auto* f = o->if_contains("Finished"); f != nullptr && f->is_bool()) finished = f->as_bool();
    if (const auto* t = o->if_contains("FileActivityCreatedBefore"); t != nullptr && t->is_string()) {
      before = ParseRFC3339(t->as_string()).value_or(WallTime{});
    }
    // A marker without this field leaves before_id at 0, and the query then pages by time alone.
    if (const auto* i = o->if_contains("FileActivityIDBefore"); i != nullptr && i->is_int64()) before_id = i->as_int64();
  }
  while (!finished) {
    SysLogQueryOptions q{.Limit = kReplayPage};
    if (!IsZero(before)) {
      q.Before = before;
      q.StartID = before_id;
    }
    auto page = ListActivitiesForSysLog(ctx, q);
    if (!page) {
      opts_.log->Error("Get unmigrated file activities failed: {}", page.error().message());
      return;
    }
    Event last;
    for (const auto& rec : *page) {
      if (ctx.Done()) {
        // A page cut short is not stored as done: the next start replays it again.
        opts_.log->Info("System event migration cancelled");
        return;
      }
      if (!opts_.to_event) continue;
      Event ev = opts_.to_event(rec);
      if (!ev) continue;
      // Skips an event identical to the one just before it in the same page. The descriptors are
      // compared first because MessageDifferencer expects two messages of the same type.
      const bool same = last && last->GetDescriptor() == ev->GetDescriptor() &&
                        google::protobuf::util::MessageDifferencer::Equals(*last, *ev);
      if (!same && opts_.report) opts_.report(*ev, rec.CreatedAt);
      last = std::move(ev);
    }
    // A short page means there is nothing older. With 250 rows the third page holds 50 and ends
    // the replay; with 200 the third is empty, and the position from the second is kept.
    if (page->size() < static_cast<std::size_t>(kReplayPage)) finished = true;
    if (!page->empty()) {
      before = page->back().CreatedAt;
      before_id = page->back().ID;
    }
    boost::json::object next{{"Finished", finished},
                             {"FileActivityCreatedBefore", FormatRFC3339(before)},
                             {"FileActivityIDBefore", before_id}};
    // If the position cannot be stored the replay stops, so it does not run further ahead of what
    // a restart would know.
    if (auto st = kv.Store(ctx, kReplayKey, boost::json::value(std::move(next))); !st) {
      opts_.log->Error("Update migration status failed: {}", st.error().message());
      return;
    }
  }
}

}  // namespace tavix::fileactivity
