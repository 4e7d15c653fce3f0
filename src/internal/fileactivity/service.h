// The file-activity log: a queue of records that reporting clients fill without waiting
// (held in memory up to a bound, spilled to a file past it), one writer thread that
// gathers them into batches, hands each record's catalogue event to
// the event log and inserts the batch into file_activities; the row cap kept by a
// scheduled retention; the two listings; and the one-time source back-fill and event
// replay run at start-up.
//
//   auto svc = fileactivity::Service::New({.db = db, .log = log, .to_event = ..., .report = ...});
//   auto web = svc->NewClient(fileactivity::SOURCE_WEB);
//   web->ReportUpload(user_id, "/volume/.../Team/.data/docs/report.pdf");
//   svc->Stop();   // drains the queue into the table
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <google/protobuf/message.h>

#include "internal/drives/drives.h"
#include "internal/fileactivity/queue.h"
#include "internal/fileactivity/record.h"
#include "pellix/clock/clock.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::fileactivity {

class Client;

using WallTime = std::chrono::system_clock::time_point;
// A catalogue event built from one record; null when the record gives none.
using Event = std::unique_ptr<google::protobuf::Message>;
using ToEvent = std::function<Event(const FileActivity&)>;
// Hands an event, stamped with the given time, to the event log.
using ReportEvent = std::function<void(const google::protobuf::Message&, WallTime)>;

inline constexpr std::int64_t kDefaultRowCap = 5'000'000;

// Required: db (Check, when the service is made); the others say what their absence means.
struct Options {
  std::shared_ptr<pellix::database::Service> db;
  pellix::logger::LoggerPtr log;  // the topic "fileActivity"; null: nothing is logged
  std::int64_t row_cap = kDefaultRowCap;
  ToEvent to_event;     // null: records give no events
  ReportEvent report;   // null: events are dropped
  // Drive lookups for paths on disk; built over `db` when null.
  std::shared_ptr<const drives::Drives> drives;
  // Time: the clock measures the batch window and the waits; `now` stamps records.
  pellix::clock::Clock* clock = nullptr;        // null: the system clock
  std::function<WallTime()> now;                // null: the system's wall clock
  std::chrono::milliseconds batch_wait{2000};   // a batch stays open this long after its first record
  // Records held in memory; later ones wait in a spill file made in `spill_dir` (empty:
  // the temporary directory) until the writer has taken those before them.
  std::size_t queue_capacity = 4096;
  std::string spill_dir;
  std::size_t batch_size = 200;
  // A failed insert is tried this many times in all, `insert_retry_wait` apart.
  int insert_attempts = 3;
  std::chrono::milliseconds insert_retry_wait{1000};
  std::chrono::milliseconds statement_timeout{30000};

  [[nodiscard]] pellix::Status Check() const { return pellix::RequireMembers("fileactivity::Options", {PX_MEMBER(db)}); }
};

// The drive location of a path on disk.
struct DriveFile {
  bool IsSharedDrive = false;
  std::string DriveID;
  RootType root_type = ROOT_TYPE_UNSPECIFIED;
  std::string Path;      // inside the drive's root
  std::string fullPath;  // the cleaned absolute path
};
// The same with the facts of the item, read without following a final link.
struct DriveFileWithInfo : DriveFile {
  bool is_dir = false;
  std::uint64_t ino = 0;
};

// The history of one item.
// Required: none (the arguments of one call).
struct FileQueryOptions {
  std::string DriveID;
  bool IsDir = false;
  std::uint64_t Ino = 0;
  std::int64_t StartID = 0;  // not 0: only smaller ids
  int Limit = 0;             // 0: 100
  bool WithTakeSnapshot = false;
  bool WithRestoreSnapshot = false;
  bool WithSnapshotLock = false;
  bool WithSnapshotCopySource = false;
  std::optional<WallTime> After;  // only rows created later
};

// The shared-drive activities of the system log, newest first.
// Required: none (the arguments of one call).
struct SysLogQueryOptions {
  std::string DriveID;       // empty: every shared drive
  std::int64_t StartID = 0;  // cursor: the id of the last row given
  int Limit = 0;             // 0: 100
  std::optional<WallTime> Before;  // cursor: the time of the last row given, or an upper bound
  std::optional<WallTime> After;   // only rows created at or after it
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  // Builds the service and starts its writer.
  [[nodiscard]] static std::shared_ptr<Service> New(Options options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // A reporting client that writes `source` into every record.
  [[nodiscard]] std::shared_ptr<Client> NewClient(Source source);

  // Ends the writer after it has drained the queue into the table. Records reported
  // afterwards are dropped at once.
  void Stop();

  // Trims the table to the row cap, oldest ids first; failures are logged.
  void Retention();

  [[nodiscard]] pellix::Result<std::vector<FileActivity>> ListActivitiesForFile(const FileQueryOptions& o) const;
  [[nodiscard]] pellix::Result<std::vector<FileActivity>> ListActivitiesForSysLog(const pellix::Context& ctx,
                                                                                  const SysLogQueryOptions& o) const;
  // Every row, oldest first (tests and tools).
  [[nodiscard]] pellix::Result<std::vector<FileActivity>> ListAll(const pellix::Context& ctx) const;
  // The one-time source back-fill, then the one-time replay of stored shared-drive
  // activities as events. Failures are logged; a later start takes up what is left.
  void Migrate(const pellix::Context& ctx);

  // Puts a finished record on the queue at once, whatever the queue holds; false when
  // it was dropped because the service stopped.
  bool Enqueue(FileActivity record);

  // Path resolution of the reporting clients.
  [[nodiscard]] pellix::Result<DriveFile> newDriveFile(std::string_view path) const;
  [[nodiscard]] pellix::Result<DriveFileWithInfo> newDriveFileWithInfo(std::string_view path) const;
  [[nodiscard]] static pellix::Result<std::uint64_t> DirInodeNumber(const DriveFile& f);
  [[nodiscard]] pellix::Result<drives::Snapshot> GetSnapshot(std::string_view id) const;

  [[nodiscard]] WallTime Now() const;
  [[nodiscard]] const pellix::logger::LoggerPtr& Log() const { return opts_.log; }

  struct Counters {
    std::uint64_t spilled = 0;          // records that waited in the spill file
    std::uint64_t dropped_stopped = 0;  // reports after Stop
    std::uint64_t dropped_rows = 0;     // rows of batches whose insert failed
    std::uint64_t inserted_rows = 0;
  };
  [[nodiscard]] Counters GetCounters() const;
  // Records waiting in the queue, in memory or spilled (the writer has taken the others).
  [[nodiscard]] std::size_t Queued() const;

  // Within the package and its tests.
  [[nodiscard]] pellix::Status retention(const pellix::Context& ctx);
  [[nodiscard]] pellix::Status backfillSource(const pellix::Context& ctx);
  void migrateSystemEvents(const pellix::Context& ctx);

 private:
  explicit Service(Options options);
  void start();
  [[nodiscard]] pellix::Status handleBatch(std::vector<FileActivity>& batch);
  [[nodiscard]] pellix::Status insertBatch(const std::vector<FileActivity>& batch) const;
  void drain(std::vector<FileActivity>& batch);

  Options opts_;
  pellix::clock::Clock* clock_;
  std::shared_ptr<const drives::Drives> drives_;

  mutable std::mutex mu_;
  std::condition_variable cv_;  // the writer: a record came, or stop
  RecordQueue queue_;
  bool stopping_ = false;
  // The writer waits for a batch's first record; once a batch is open it looks at the
  // queue every 10 ms, so records that come meanwhile wake it only when a batch is full.
  bool writer_idle_ = false;
  std::optional<pellix::clock::TimePoint> deadline_;  // the open batch's window
  Counters counters_;
  std::once_flag stop_once_;
  std::thread writer_;
};

}  // namespace tavix::fileactivity
