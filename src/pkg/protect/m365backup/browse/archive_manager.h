// ArchiveManager: runs the zip downloads of backed-up drive items and mail as background
// jobs. A caller starts a job with a file name and a factory that builds the archiver
// (what goes into the zip); the manager creates the job's own folder under its archive
// directory (named by the job id), opens the zip file there, answers the id at once and
// writes the zip on a worker thread of its own, keeping status and progress in memory.
// Finished zips stay on disk until deleted or until they are 72 hours old: the cleanup
// runs at start and then every hour. After a restart only the files remain, and status
// and path are read from the job folders.
//
//   auto mgr = browse::NewArchiveManager({.dir = "/srv/.tavix-drive/.m365-archives", .logger = log});
//   mgr->Start();
//   PX_ASSIGN_OR_RETURN(auto id, mgr->CreateArchive(ctx, "photos", factory, on_progress, on_done));
//   ...
//   mgr->Stop();  // cancels running jobs and joins every thread
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pkg/protect/m365backup/mailbox/archive.h"
#include "pkg/protect/m365backup/onedrive/archive.h"

namespace tavix::m365backup::browse {

namespace onedrive = ::tavix::protect::m365backup::onedrive;
namespace mailbox = ::tavix::protect::m365backup::mailbox;

inline constexpr pellix::Sentinel kErrArchiveNotFound{"archive not found", pellix::Kind::kNotFound};
inline constexpr pellix::Sentinel kErrArchiveNotReady{"archive not ready", pellix::Kind::kConflict};

inline constexpr std::string_view kArchiveDir = "/srv/.tavix-drive/.m365-archives";
inline constexpr auto kArchiveExpiry = std::chrono::hours(72);
inline constexpr auto kArchiveCleanupInterval = std::chrono::hours(1);

// Job states: "pending" -> "in_progress" -> "completed" or "failed".
inline constexpr std::string_view kArchivePending = "pending";
inline constexpr std::string_view kArchiveInProgress = "in_progress";
inline constexpr std::string_view kArchiveCompleted = "completed";
inline constexpr std::string_view kArchiveFailed = "failed";

// The status answer of a job.
struct ArchiveProgress {
  std::string status;
  double progress = 0;
  std::string error_message;  // "errorMessage", left out when empty
  bool operator==(const ArchiveProgress&) const = default;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const ArchiveProgress& p);
ArchiveProgress tag_invoke(const boost::json::value_to_tag<ArchiveProgress>&, const boost::json::value& v);

// What a job runs: Prepare collects what goes into the zip, Write writes it, Close
// releases what the archiver holds (called once, however the job ended).
class Archiver {
 public:
  virtual ~Archiver() = default;
  [[nodiscard]] virtual pellix::Status Close() = 0;
  [[nodiscard]] virtual pellix::Status Prepare(const pellix::Context& ctx) = 0;
  [[nodiscard]] virtual pellix::Status Write(const pellix::Context& ctx) = 0;
};

using OnProgressCallback = std::function<void(const std::string& archive_id, double progress)>;
using OnCompleteCallback = std::function<void(const std::string& archive_id, const std::optional<pellix::Error>& err)>;

// The progress of one job as the archivers of both connectors see it: preparation takes
// the first 5 %, writing the rest. Every update is stored in the job and reported to the
// progress callback.
class ArchiveProgressCalculator final : public onedrive::ArchiveProgressCalculator, public mailbox::archiveProgressCalculator {
 public:
  static constexpr double kPrepareWeight = 5.0;
  static constexpr double kPrepareSmoothing = 2000.0;

  using Sink = std::function<void(double progress)>;
  explicit ArchiveProgressCalculator(Sink sink) : sink_(std::move(sink)) {}

  // min(5, 5 * (1 - e^(-n / 2000))) for n items counted.
  void UpdatePrepareProgress(std::int64_t counted) override;
  // 5.
  void CompletePrepareStage() override;
  // 5 + 95 * done / total, at most 100; 5 when total is 0 or less.
  void UpdateArchiveProgress(std::int64_t done, std::int64_t total) override;
  // 100.
  void Complete();

 private:
  Sink sink_;
};

// Builds the archiver of a job over the open zip file (the manager's descriptor: it
// stays the manager's and is closed after the archiver's Close) and the job's progress.
// The calculator lives as long as the job.
using ArchiverFactory = std::function<pellix::Result<std::unique_ptr<Archiver>>(int fd, ArchiveProgressCalculator& progress)>;

// Required: none (tuning values, each with its default).
struct ArchiveManagerOptions {
  std::filesystem::path dir = std::filesystem::path(kArchiveDir);
  pellix::logger::LoggerPtr logger;  // topic "m365-archive"; null: discard
};

class ArchiveManager {
 public:
  virtual ~ArchiveManager() = default;

  // Starts the cleanup loop (one cleanup at once, then every hour).
  virtual void Start() = 0;
  // Ends the cleanup loop, cancels running jobs and waits for every thread.
  virtual void Stop() = 0;

  // Creates the job's folder and zip file, builds the archiver and starts the job on a
  // worker thread; the id (a random UUID) is returned at once. `name` is a plain file
  // name; ".zip" is appended unless it is longer than four characters and ends in it.
  // `ctx` bounds only this set-up: the job runs until it ends or the manager stops.
  // `owner` (the user who asked for it) is kept in the job's folder beside the zip.
  [[nodiscard]] virtual pellix::Result<std::string> CreateArchive(const pellix::Context& ctx, std::string_view name,
                                                                  ArchiverFactory factory, OnProgressCallback on_progress = {},
                                                                  OnCompleteCallback on_complete = {},
                                                                  std::string_view owner = {}) = 0;
  // The user the archive was made for ("" for one made without); kErrArchiveNotFound
  // when there is no such archive.
  [[nodiscard]] virtual pellix::Result<std::string> GetArchiveOwner(std::string_view archive_id) = 0;
  // kErrArchiveNotFound for an id neither in memory nor on disk.
  [[nodiscard]] virtual pellix::Result<ArchiveProgress> GetArchiveStatus(std::string_view archive_id) = 0;
  // The zip's full path and its file name; kErrArchiveNotReady while the job runs,
  // kErrArchiveNotFound when there is no such zip.
  struct ArchivePath {
    std::filesystem::path path;
    std::string name;
  };
  [[nodiscard]] virtual pellix::Result<ArchivePath> GetArchivePath(std::string_view archive_id) = 0;
  // Forgets the job and removes its folder; kErrArchiveNotFound when there is none.
  [[nodiscard]] virtual pellix::Status DeleteArchive(std::string_view archive_id) = 0;
  // Removes the job folders (UUID names only) last modified more than 72 hours ago.
  [[nodiscard]] virtual pellix::Status CleanupExpiredArchives() = 0;
};

// Creates the archive directory (mode 0770, with parents); a failure is logged and the
// manager is built all the same (creating an archive then fails).
[[nodiscard]] std::unique_ptr<ArchiveManager> NewArchiveManager(ArchiveManagerOptions options);

}  // namespace tavix::m365backup::browse
