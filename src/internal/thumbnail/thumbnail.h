// The thumbnail manager: keeps one JPEG thumbnail beside every drive file that has been
// asked for one, in the shadow tree ".thumbnails" of the file's pool service directory
// (S/a/b/c.mp4 has S/.thumbnails/a/b/c.mp4.thumb.jpg). A thumbnail is fresh while its
// modification time equals its source file's, to the nanosecond; the manager makes a
// missing one, remakes a stale one, moves it with its file and deletes it, always on
// request and never by scanning.
//
// All work runs as named tasks ("thumbnail-" + the source's path) on a bounded queue with
// a fixed number of workers, so a flood of requests never forks more than
// workerConcurrency tools at once and a second request for a file that is being worked
// on fails at once (kErrTaskConflict). Every generation registers under the file's drive
// in the per-drive gate (internal/drivegate): a drive being encrypted or removed has its
// generation cancelled and refused ("blocked by system operation: <reason>") until it
// is unlocked. Sources are opened beneath their drive root by descriptor, so a link
// planted in a drive never makes the tools read outside it.
//
//   auto mgr = std::make_shared<thumbnail::Manager>(thumbnail::Options{.generator = gen, .size = 256});
//   mgr->StartWorker();
//   if (auto st = mgr->Get(ctx, file); !st && pellix::Is(st.error(), thumbnail::kErrNotApplicable)) ...
//   mgr->Stop();  // at teardown: joins the workers
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/cleanup/housekeeper/housekeeper.h"
#include "internal/drivegate/drivegate.h"
#include "internal/tvpath/drivepath.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pkg/thumbnail/generator.h"

namespace tavix::thumbnail {

inline constexpr pellix::Sentinel kErrNotApplicable{"not applicable", pellix::Kind::kNotFound};
inline constexpr pellix::Sentinel kErrUnsupportedFormat{"unsupported format", pellix::Kind::kPermission};
inline constexpr pellix::Sentinel kErrTaskConflict{"task conflict", pellix::Kind::kConflict};
// A drive whose thumbnail work is stopped: the gate's own refusal and cancellation cause.
inline constexpr const pellix::Sentinel& kErrBlockedBySystemOperation = drivegate::kErrBlocked;
// The task queue is full: the request is refused at once, not queued (kind: too many).
inline constexpr pellix::Sentinel kErrQueueFull{"thumbnail queue is full", pellix::Kind::kTooMany};
inline constexpr pellix::Sentinel kErrThumbnailNotFound{"thumbnail not found"};
inline constexpr pellix::Sentinel kErrMtimeNotMatch{"mtime not match"};
inline constexpr pellix::Sentinel kErrOriginalPathIsDir{"original path is a dir"};
inline constexpr pellix::Sentinel kErrThumbnailPathIsDir{"thumbnail path is a dir"};

// Run after a task succeeded, in order; their errors are combined into the result.
using Hook = std::function<pellix::Status()>;

// Section "thumbnail", with the generator.
// Required: generator (Check, when the manager is made).
struct Options {
  pellix::logger::LoggerPtr logger;                        // topic "thumbnail"; nothing logged when null
  std::shared_ptr<pkg::thumbnail::Generator> generator;    // makes the thumbnails
  std::int64_t queue_size = 10;                            // "queueSize"; 10 when 0 or less
  std::int64_t worker_concurrency = 1;                     // "workerConcurrency"; 1 when 0 or less
  std::int64_t size = 256;                                 // "size", pixels
  std::chrono::nanoseconds timeout{std::chrono::minutes(1)};  // "timeout"; one minute when 0 or less
  std::chrono::nanoseconds staging_staleness{};            // "stagingStaleness"; one hour when 0 or less

  [[nodiscard]] pellix::Status Check() const { return pellix::RequireMembers("thumbnail::Options", {PX_MEMBER(generator)}); }
};

class Manager final : public drivegate::Gate {
 public:
  explicit Manager(Options options);
  ~Manager() override;

  // Makes sure the file's thumbnail exists and is fresh. Fresh already: returns at once
  // and the hooks do not run. kErrNotApplicable for a folder, kErrUnsupportedFormat for
  // a type the generator refuses by format, kErrTaskConflict while another task works on
  // the file, the gate's refusal on a blocked drive. The caller's context only bounds the
  // wait: the task goes on to its end, hooks included.
  [[nodiscard]] pellix::Status Get(const pellix::Context& ctx, const tvpath::DriveFilePath& file,
                                   std::vector<Hook> hooks = {});
  // Get without waiting: the checks run here, the generation is queued on the workers (a
  // full queue refuses it) and its hooks run there. For work after an answer (uploads).
  [[nodiscard]] pellix::Status GetLater(const tvpath::DriveFilePath& file, std::vector<Hook> hooks = {});
  // Follows a file already moved from `from` to `to`: moves a fresh thumbnail, remakes a
  // missing or stale one, drops the thumbnails of a moved folder (kErrNotApplicable).
  // Into the trash nothing is made: a missing thumbnail stays missing and a stale one is
  // removed (both kErrNotApplicable).
  [[nodiscard]] pellix::Status Move(const pellix::Context& ctx, const tvpath::DriveFilePath& from,
                                    const tvpath::DriveFilePath& to, std::vector<Hook> hooks = {});
  // Move without waiting: the checks run here, the work is queued on the workers (a full
  // queue refuses it, logged) and logs its own outcome. For routes that must not wait.
  [[nodiscard]] pellix::Status MoveLater(const tvpath::DriveFilePath& from, const tvpath::DriveFilePath& to);
  // Removes the file's thumbnail file; one that does not exist is a failure.
  [[nodiscard]] pellix::Status Delete(const pellix::Context& ctx, const tvpath::DriveFilePath& file);
  // Follows an item removed for good, without waiting: a file's thumbnail is deleted, a
  // folder's thumbnail folder removed with everything below it, on the workers (logged);
  // an item that has none asks for nothing. For routes that must not wait.
  [[nodiscard]] pellix::Status RemoveLater(const tvpath::DriveFilePath& item, bool is_dir);

  // The clean-up service's housekeeper "thumbnail" over those pools: thumbnails whose
  // source is gone or changed, stale staging files and stray files are due for removal.
  [[nodiscard]] std::unique_ptr<cleanup::housekeeper::HouseKeeper> HouseKeeper(std::vector<std::string> pool_ids);

  // Starts the workers (once).
  void StartWorker();
  // Stops the workers: running tasks are cancelled and joined, waiting ones dropped.
  void Stop();

  // The thumbnail of a source file path (exposed for the file routes and tests).
  [[nodiscard]] static std::string ThumbnailPathOf(const tvpath::DriveFilePath& file) { return file.ThumbnailPath(); }

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavix::thumbnail
