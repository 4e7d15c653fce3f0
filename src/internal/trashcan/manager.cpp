/*
 * Expires old trash entries and keeps an in-memory cache of how much space each trash root takes.
 * A cleanup pass goes drive by drive, removes what has aged out and publishes the removed names.
 * Usage requests read the cached entry under mu_ and may queue a walk, while samples may walk in
 * the calling thread; both paths end in Refresh, which stores the result and publishes it. The
 * inflight flag, set under mu_ before a walk and cleared when it lands, keeps callers from
 * starting a second walk for an entry that has one under way.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/chrono.h>

#include "internal/observer/stream.h"
#include "internal/trashcan/trashcan.h"
#include "pkg/osext/readdir.h"
#include "pkg/osext/remove.h"
#include "pkg/tvorm/codec.h"
#include "pellix/executor/executor.h"

namespace tavix::trashcan {
namespace {

using Clock = std::chrono::system_clock;

// What is known of one trash root. A time equal to the epoch means "never", so a default Entry is
// unmeasured and has no failure. After a failed walk, usage and computed_at still hold the last
// good measurement.
struct Entry {
  dirusage::Usage usage;
  Clock::time_point computed_at{};
  Clock::time_point last_fail_at{};
  bool inflight = false;
};

class ManagerImpl final : public Manager {
 public:
  // The comma expression checks the dependencies before d is moved into d_.
  explicit ManagerImpl(Deps d) : d_((pellix::MustHave(d.Check()), std::move(d))) {
    if (!d_.log) d_.log = pellix::logger::Discard();
    if (!d_.walk) {
      d_.walk = [](const std::string& root) { return dirusage::WalkContext(pellix::Context::Background(), root); };
    }
  }
  ~ManagerImpl() override { Stop(); }

  pellix::observer::subject::Observable<model::TrashRemovedEvent>& RemovedEvents() override { return removed_; }
  pellix::observer::subject::Observable<TrashUsageMeasuredEvent>& UsageEvents() override { return measured_; }

  void CleanupDriveTrashcan(const pellix::Context& ctx) override {
    if (!d_.drives) return;
    auto list = d_.drives(ctx);
    if (!list) {
      d_.log->Error("find drives from db err: {}", list.error());
      return;
    }
    for (const auto& drive : *list) {
      // The type is checked before DrivePath() is dereferenced below, so other drive types never
      // get that far.
      if (drive.type != drives::kDriveTypeShared && drive.type != drives::kDriveTypePersonal) {
        d_.log->Info("skip drive '{}' with type '{}' which is not supported", drive.name, drive.type);
        continue;
      }
      std::string root = drive.DrivePath()->GetTrashPath("").RootDir();
      auto names = CleanupExpiredTrash(root);
      PublishRemoved(drive, names);
    }
  }

  std::vector<std::string> CleanupExpiredTrash(const std::string& dir) override {
    const auto now = Now();
    std::vector<std::string> removed;
    // If dir is itself a symbolic link the open fails and nothing is removed. The later calls work
    // relative to fd, so renaming or replacing the path during the pass cannot send them to
    // another folder.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) {
        d_.log->Debug("dir {} not existed", dir);
      } else {
        d_.log->Error("failed to read dir, dir: {}, err: {}", dir, std::strerror(errno));
      }
      return removed;
    }
    // Names are gathered before anything is removed, so the directory does not change under its
    // own listing.
    std::vector<std::string> names;
    auto st = osext::ReadDirAt(pellix::Context::Background(), fd, [&](const osext::DirEntry& e) {
      names.push_back(e.name);
      return true;
    });
    if (!st) {
      d_.log->Error("failed to read dir, dir: {}, err: {}", dir, st.error());
      ::close(fd);
      return removed;
    }
    for (const auto& name : names) {
      struct stat info{};
      if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const auto changed = Clock::time_point(std::chrono::seconds(info.st_ctim.tv_sec) +
                                             std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(info.st_ctim.tv_nsec)));
      // The boundary counts as expired: an entry changed at second 1000 is kept at 2592999 and
      // removed at 2593000.
      if (now < changed + kExpiry) continue;
      if (auto r = osext::RemoveAllAtOnDevice(fd, name); !r) {
        d_.log->Error("failed to remove expired trash: {}", dir + "/" + name);
        continue;
      }
      // Only complete removals are returned, so a failed one is never announced by PublishRemoved.
      removed.push_back(name);
    }
    ::close(fd);
    return removed;
  }

  UsageResult TrashUsage(const std::string& root, const model::Uuid& drive_id) override {
    std::unique_lock l(mu_);
    auto& e = entries_[root];
    const auto now = Now();
    const bool measured = e.computed_at != Clock::time_point{};
    if (measured && now - e.computed_at < kFresh) return {e.usage, false, e.computed_at};
    // mu_ stays held while the task is queued, so a quick walk cannot clear inflight before it is
    // set here. When queueing fails, inflight stays false and a later call may try again.
    if (!e.inflight && !RecentFailure(e, now)) e.inflight = StartBackground(root, drive_id);
    if (measured) return {e.usage, false, e.computed_at};
    return {dirusage::Usage{}, true, Clock::time_point{}};
  }

  std::optional<Sample> SampleTrashUsage(const std::string& root, std::chrono::nanoseconds max_age,
                                         const model::Uuid& drive_id) override {
    {
      std::lock_guard l(mu_);
      auto& e = entries_[root];
      const auto now = Now();
      if (e.computed_at != Clock::time_point{} && now - e.computed_at < max_age) {
        return Sample{e.usage.on_disk_bytes, e.computed_at};
      }
      if (e.inflight || RecentFailure(e, now)) return std::nullopt;
      // Claimed before the lock is dropped, so a concurrent caller sees the walk as running. The
      // lock must be released before Refresh, which takes mu_ itself.
      e.inflight = true;
    }
    return Refresh(root, drive_id);
  }

  void ForgetTrashUsage(const std::string& root) override {
    std::lock_guard l(mu_);
    // A running walk is not interrupted; it finds no entry when it ends and drops its result. The
    // failure pause is forgotten too.
    entries_.erase(root);
  }

  void Stop() override { background_.Stop(); }

 private:
  Clock::time_point Now() const { return d_.now ? d_.now() : Clock::now(); }
  static bool RecentFailure(const Entry& e, Clock::time_point now) {
    return e.last_fail_at != Clock::time_point{} && now - e.last_fail_at < kFailurePause;
  }

  // With mu_ held: queues the measurement of root; false when it cannot be (stopped).
  bool StartBackground(const std::string& root, const model::Uuid& drive_id) {
    // root and drive_id are captured by value because the task may outlive the caller's
    // references.
    auto st = background_.Go([this, root, drive_id](const pellix::Context&) { (void)Refresh(root, drive_id); });
    if (!st) d_.log->Warn("trash usage measurement of {} not started: {}", root, st.error());
    return st.has_value();
  }

  // Expects the caller to have marked the entry inflight and not to hold mu_.
  std::optional<Sample> Refresh(const std::string& root, const model::Uuid& drive_id) {
    {
      std::unique_lock l(sem_mu_);
      // The pool's worker count alone would not bound the walks, since SampleTrashUsage also walks
      // in its callers' threads.
      sem_cv_.wait(l, [this] { return walking_ < kMaxWalks; });
      ++walking_;
    }
    const auto start = Now();
    auto walked = d_.walk(root);
    const auto end = Now();
    {
      std::lock_guard l(sem_mu_);
      --walking_;
    }
    sem_cv_.notify_one();

    std::unique_lock l(mu_);
    // The entry is looked up again because mu_ was free during the walk and ForgetTrashUsage may
    // have erased it.
    auto it = entries_.find(root);
    if (it == entries_.end()) return std::nullopt;
    auto& e = it->second;
    e.inflight = false;
    if (!walked) {
      e.last_fail_at = end;
      l.unlock();
      d_.log->Error("failed to measure trash usage: {}, error: {}", root, walked.error());
      return std::nullopt;
    }
    e.usage = walked->usage;
    e.computed_at = end;
    e.last_fail_at = {};
    // Unlocked before publishing: subscribers run in this thread, and one that asked for the usage
    // again would deadlock on mu_.
    l.unlock();
    if (walked->skipped > 0) {
      d_.log->Warn("trash usage measurement skipped {} unreadable entries: {}", walked->skipped, root);
    }
    d_.log->Info("measured trash usage {}: {} bytes on disk, {} files, {} dirs, took {}", root, walked->usage.on_disk_bytes,
                 walked->usage.files, walked->usage.dirs,
                 std::chrono::duration_cast<std::chrono::milliseconds>(end - start));
    measured_.Publish(TrashUsageMeasuredEvent{drive_id, root, walked->usage.on_disk_bytes, end});
    return Sample{walked->usage.on_disk_bytes, end};
  }

  void PublishRemoved(const drives::Drive& drive, const std::vector<std::string>& names) {
    if (!drive.IsSharedDrive() || names.empty()) return;
    auto parsed = tvorm::ParseUuid(drive.id);
    if (!parsed) {
      d_.log->Warn("skip trash ACL invalidation, bad drive id {:?}: {}", drive.id, parsed.error());
      return;
    }
    for (const auto& name : names) removed_.Publish(model::NewTrashRemovedEvent(*parsed, name));
  }

  // Must stay declared before walkers_, whose initializer reads d_.log.
  Deps d_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;

  // Separate from mu_, so waiting for a walk slot does not block requests that only read the
  // cache.
  std::mutex sem_mu_;
  std::condition_variable sem_cv_;
  int walking_ = 0;

  observer::Stream<model::TrashRemovedEvent> removed_;
  observer::Stream<TrashUsageMeasuredEvent> measured_;

  // The background measurements, kMaxWalks at a time; declared last, so that they are
  // stopped and joined while everything they touch still exists. Stop drops those that
  // wait for a worker and joins those that run.
  pellix::executor::Pool walkers_{{.name = "trashcan", .workers = kMaxWalks, .max_queued = 4096, .logger = d_.log}};
  pellix::executor::TaskGroup background_{walkers_};
};

}  // namespace

std::shared_ptr<Manager> New(Deps deps) { return std::make_shared<ManagerImpl>(std::move(deps)); }

}  // namespace tavix::trashcan
