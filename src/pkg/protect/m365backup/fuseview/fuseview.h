// The read-only file-system view of the backups: while the backup service runs it mounts
// a FUSE file system that shows the stored objects of every open task as plain files,
// so an outside program (the thumbnail generator) reads a backed-up file in place:
//
//   <mount point>/tasks/<task id>/<bucket name>/<object id>
//
// with every "/" of a bucket name or object id shown as "~" (and "~" of a looked-up name
// read back as "/"; a name that itself holds "~" is listed but cannot be looked up). Task
// folders are the open tasks only; files are mode 0444 with the object's size, read on
// demand through a positional reader per open file. Nothing can be written, created,
// removed or renamed, and only the daemon's own user reaches the view (no allow_other).
//
// The view reads through TaskSource (the task manager's open tasks and their chunk
// repositories, NewTaskManagerSource) and keeps no cache of its own. It is served by
// threads of its own, started by Mount and stopped and joined by Unmount (or the
// destructor): one waits on the device while the view is idle, and another starts
// whenever a request finds none waiting, up to FUSEOptions::threads. Closing the device
// at unmount ends the kernel connection, so files that an outside program still holds
// open fail instead of hanging the stop.
//
//   fuseview::FUSEManager fuse(fuseview::NewTaskManagerSource(tasks), log);
//   fuse.MountFUSE();                                         // logs failures, never fails
//   if (auto p = fuse.GetFUSEItemPath(task_id, "/users/u1/drive", "/items/i1:7")) Gen(*p);
//   fuse.UnmountFUSE();
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/fileio/fd.h"
#include "pellix/logger/logger.h"

namespace tavix::m365backup {
class TaskManager;
}

namespace tavix::m365backup::fuseview {

inline constexpr pellix::Sentinel kErrDuplicatedMount{"duplicated mount", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kErrNotMounted{"FUSE filesystem is not mounted", pellix::Kind::kConflict};

inline constexpr std::string_view kBaseDirName = "tavix-drive-m365-fuse";
inline constexpr std::string_view kTasksDirName = "tasks";

// ---- what the view reads -----------------------------------------------------------------

// One object opened for reading. Reads at or past the end give 0 bytes.
class ObjectReader {
 public:
  virtual ~ObjectReader() = default;
  [[nodiscard]] virtual pellix::Result<std::size_t> ReadAt(std::span<std::byte> buf, std::int64_t offset) = 0;
  [[nodiscard]] virtual pellix::Status Close() = 0;
};

// One bucket of a task's repository.
class BucketView {
 public:
  virtual ~BucketView() = default;
  // Ascending byte order.
  [[nodiscard]] virtual pellix::Result<std::vector<std::string>> ListObjectIDs(const pellix::Context& ctx) = 0;
  [[nodiscard]] virtual pellix::Result<bool> Exists(const pellix::Context& ctx, std::string_view object_id) = 0;
  [[nodiscard]] virtual pellix::Result<std::uint64_t> GetObjectSize(const pellix::Context& ctx,
                                                                    std::string_view object_id) = 0;
  // A missing object is an error of kind not found.
  [[nodiscard]] virtual pellix::Result<std::unique_ptr<ObjectReader>> GetSeekableReader(
      std::string_view object_id) = 0;
};

// The chunk repository of one open task.
class TaskRepository {
 public:
  virtual ~TaskRepository() = default;
  // Bucket names in ascending byte order.
  [[nodiscard]] virtual pellix::Result<std::vector<std::string>> ListBuckets(const pellix::Context& ctx) = 0;
  // An existing bucket (never created here); a missing one is an error of kind not found.
  [[nodiscard]] virtual pellix::Result<std::unique_ptr<BucketView>> Bucket(const pellix::Context& ctx,
                                                                           std::string_view name) = 0;
};

// The open tasks. Safe to call from any thread.
class TaskSource {
 public:
  virtual ~TaskSource() = default;
  // Canonical ids (lower-case, with hyphens) of the tasks open now, in no fixed order.
  [[nodiscard]] virtual std::vector<std::string> OpenTaskIDs() = 0;
  // The open task of that canonical id; null when it is not open.
  [[nodiscard]] virtual std::shared_ptr<TaskRepository> FindOpenTask(std::string_view task_id) = 0;
};

// The task manager's open tasks (read under its lock) and their repositories.
[[nodiscard]] std::shared_ptr<TaskSource> NewTaskManagerSource(TaskManager& tasks);

// ---- names ---------------------------------------------------------------------------------

// "/" -> "~" and back.
[[nodiscard]] std::string EncodeName(std::string_view name);
[[nodiscard]] std::string DecodeName(std::string_view name);

// "<TMPDIR, or /tmp when unset or empty>/tavix-drive-m365-fuse".
[[nodiscard]] std::string DefaultBaseDir();

// ---- the manager ---------------------------------------------------------------------------

// Required: none (tuning values, each with its default).
struct FUSEOptions {
  std::string base_dir;      // empty: DefaultBaseDir()
  int threads = 4;           // serving threads at most while mounted (one while idle), at least 1
};

class FUSEManager {
 public:
  FUSEManager(std::shared_ptr<TaskSource> source, pellix::logger::LoggerPtr logger, FUSEOptions options = {});
  ~FUSEManager();  // unmounts when still mounted
  FUSEManager(const FUSEManager&) = delete;
  FUSEManager& operator=(const FUSEManager&) = delete;

  // Mounts the view on the directory and starts serving it. kErrDuplicatedMount when
  // mounted already; "mount failed: ..." otherwise.
  [[nodiscard]] pellix::Status Mount(const std::string& mount_point);
  // Stops serving and unmounts; kErrNotMounted when not mounted. The manager is not
  // mounted afterwards even when the unmount itself failed (its error is returned).
  [[nodiscard]] pellix::Status Unmount();
  [[nodiscard]] bool IsMounted() const;
  [[nodiscard]] std::string GetMountPoint() const;
  // <mount point>/tasks/<task id>/<bucket, mapped>/<object id, mapped>, cleaned.
  [[nodiscard]] std::string GetItemPath(std::string_view task_id, std::string_view bucket_name,
                                        std::string_view object_id) const;

  // The service's side. MountFUSE makes the base folder (0755), removes what runs that
  // ended without their stop left in it (their mount points, unmounted first), and makes
  // a fresh mount point "mount-YYYYMMDD-HHMMSS-<random>" (0700) in it, with a lock file
  // "<mount point>.lock" held while it is in use, and mounts there; every failure is
  // logged and leaves the view unmounted (and the fresh folder removed). UnmountFUSE
  // unmounts and removes the mount point and its lock; failures are logged.
  void MountFUSE();
  void UnmountFUSE();
  // The item's path in the view; nullopt while the view is not mounted.
  [[nodiscard]] std::optional<std::string> GetFUSEItemPath(std::string_view task_id, std::string_view bucket_name,
                                                           std::string_view object_id) const;

 private:
  class Server;

  std::shared_ptr<TaskSource> source_;
  pellix::logger::LoggerPtr logger_;
  FUSEOptions options_;

  void RemoveLeftovers(int base_fd, dev_t base_dev);
  bool DetachMount(const std::string& dir);

  mutable std::mutex mu_;           // guards mount_point_, server_ and the mount point's lock
  std::string mount_point_;
  std::unique_ptr<Server> server_;
  pellix::fileio::UniqueFd mount_lock_;  // held while MountFUSE's mount point is in use
  std::string mount_lock_path_;
};

}  // namespace tavix::m365backup::fuseview
