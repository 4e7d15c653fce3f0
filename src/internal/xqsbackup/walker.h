// The drive walk of a backup run: turns a drive's data root (or folders inside it) into
// content blobs, tree objects and the drive's reach list. Files whose size and times
// match the task's latest earlier snapshot are not read again; blobs already stored or
// already handled in the walk are not uploaded again; trees equal to the earlier tree at
// the same place are not uploaded at all. Files are hashed and uploaded in parallel and
// trees uploaded in the background, under slot queues the run shares between its drives.
// The walk never follows a symbolic link: links are recorded as links, and every file
// and folder is opened without following a link planted in its place.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/xqsbackup/layout.h"
#include "internal/xqsbackup/progress.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pkg/util/errorlog/errorlog.h"
#include "pkg/xqs/xqs.h"

namespace tavix::xqsbackup {

// A bounded number of slots; a wait also ends with its context.
class Slots {
 public:
  explicit Slots(int count) : free_(count > 0 ? count : 1), capacity_(free_) {}
  [[nodiscard]] bool Acquire(const pellix::Context& ctx);
  void Release();
  [[nodiscard]] int Capacity() const { return capacity_; }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int free_;
  int capacity_;
};

// A file up to this size is read once: its bytes are hashed in memory and sent from the
// same buffer, so they are neither read nor hashed a second time (larger files are read
// again for their upload and hashed again as they are sent). At most one such buffer
// exists per blob slot.
inline constexpr std::int64_t kReadOnceMax = 4 << 20;

inline constexpr std::size_t kMaxDriveWarnings = 1024;
inline constexpr std::size_t kMaxFailedSample = 16;

struct DriveWalkResult {
  std::string root_tree_sha;  // empty when the drive root could not be read
  std::string reach_sha;
  std::string reach_body;
  std::int64_t item_count = 0;
  std::int64_t total_size = 0;
  std::int64_t failed_count = 0;
  std::vector<FailedItem> failed_sample;
  std::vector<SnapshotWarning> warnings;
};

struct WalkParams {
  xqs::CloudStorage* cloud = nullptr;
  pellix::logger::LoggerPtr logger;
  std::string root_path;
  std::vector<std::string> scope;  // drive-relative folders, each beginning with "/"; empty: all
  util::errorlog::Logger* error_log = nullptr;
  Slots* blob_slots = nullptr;
  Slots* tree_slots = nullptr;
  ProgressTracker* tracker = nullptr;
  Uuid task_id{};
  Uuid drive_id{};
  // A seam for tests: called with a folder's drive-relative path once its entries are
  // listed, before any of them is opened.
  std::function<void(const std::string& rel)> after_list;
};

// Walks one drive. Dropped entries are recorded in the result; an error means the walk
// as a whole failed (a terminal cloud refusal, a stopped run, a failed tree upload).
[[nodiscard]] pellix::Result<DriveWalkResult> WalkDrive(const pellix::Context& ctx, const WalkParams& params);

// "/" followed by the path relative to root; "/" for root itself or when there is none.
[[nodiscard]] std::string DriveRelPath(const std::string& root, const std::string& path);
// Whether a drive-relative path is in scope: equal to a scope folder, inside one, or a
// folder on the way to one; everything is in an empty scope.
[[nodiscard]] bool InScope(const std::vector<std::string>& scope, const std::string& rel);
// The lower-case hex SHA-256 of a file's bytes, read 64 KiB at a time.
[[nodiscard]] pellix::Result<std::string> HashFileSha256(const pellix::Context& ctx, const std::string& path);
// An absolute target inside the drive becomes relative to the link's folder; anything
// else is kept as read.
[[nodiscard]] std::string NormalizeSymlinkTarget(const std::string& root, const std::string& link_path,
                                                 const std::string& target);
// A mode as text: type letters then nine permission characters ("prw-r--r--").
[[nodiscard]] std::string ModeString(mode_t mode);
// The ids of the task's snapshot folders.
[[nodiscard]] pellix::Result<std::vector<Uuid>> ListSnapshotIDsForTask(const pellix::Context& ctx,
                                                                     xqs::CloudStorage& cloud, const Uuid& task);

}  // namespace tavix::xqsbackup
