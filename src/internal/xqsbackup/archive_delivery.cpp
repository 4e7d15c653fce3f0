/*
 * Builds the archive manager and covers the late part of an archive's life: download, expiry,
 * removal of leftover staging folders and shutdown. New fills in defaults, starts the builders and
 * arms a ticker whose callback, CleanupPass, sweeps expired jobs when a sweep is due and then
 * reaps folders that belong to no job. DownloadArchive sends a ready zip through DeliveryWriter,
 * which tells it whether to mark the job as downloaded. The job table in State is guarded by mu
 * and a job's visible state by the job's own mu; code that needs both takes State's first.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "internal/xqsbackup/archive_internal.h"
#include "internal/xqsbackup/meta.h"
#include "pellix/fileio/beneath.h"
#include "pellix/http/servecontent.h"
#include "pellix/strconv/strconv.h"
#include "pkg/osext/remove.h"
#include "pkg/tvorm/codec.h"

namespace tavix::xqsbackup {

namespace {

using pellix::fileio::UniqueFd;

// Counts what the response carried, so a delivery to the last byte can be told apart.
class DeliveryWriter final : public pellix::http::ResponseWriter {
 public:
  explicit DeliveryWriter(pellix::http::ResponseWriter& w) : w_(w) {}
  pellix::http::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int code) override {
    // Only the first code is kept for ReachedEnd, though each call is still passed on.
    if (status_ == 0) status_ = code;
    w_.WriteHeader(code);
  }
  pellix::Status Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    auto st = w_.Write(data);
    // A failed write adds nothing, so a transfer that breaks off stays short of the expected
    // count.
    if (st) n_ += static_cast<std::int64_t>(data.size());
    return st;
  }
  pellix::Status WriteFile(int fd, std::uint64_t offset, std::uint64_t length) override {
    // A body sent without WriteHeader counts as a plain 200, for file ranges as well as for Write.
    if (status_ == 0) status_ = 200;
    auto st = w_.WriteFile(fd, offset, length);
    if (st) n_ += static_cast<std::int64_t>(length);
    return st;
  }
  bool HeaderWritten() const override { return w_.HeaderWritten(); }
  int StatusCode() const override { return w_.StatusCode(); }

  // Whether the answer carried the file up to its last byte.
  [[nodiscard]] bool ReachedEnd(std::int64_t size) {
    if (status_ == 200) return n_ == size;
    if (status_ != 206) return false;
    // A partial answer is judged by its Content-Range. With a size of 1000, "bytes 500-999/1000"
    // and 500 bytes written reach the end, since 999 + 1 is 1000; "bytes 0-499/1000" does not. A
    // resumed download therefore counts by its last part alone.
    const std::string range(w_.Header().Get("Content-Range"));
    long long first = 0, last = 0, total = 0;
    char tail = 0;
    // The trailing %c catches extra text: a well-formed value converts exactly three fields, while
    // a missing header or a longer value gives another count and is refused.
    if (std::sscanf(range.c_str(), "bytes %lld-%lld/%lld%c", &first, &last, &total, &tail) != 3) return false;
    return last + 1 == size && n_ == last - first + 1;
  }

 private:
  pellix::http::ResponseWriter& w_;
  int status_ = 0;
  std::int64_t n_ = 0;
};

}  // namespace

// ---- construction and shutdown --------------------------------------------------------

ArchiveManager::ArchiveManager(std::shared_ptr<State> state) : s_(std::move(state)) {}

pellix::Result<std::shared_ptr<ArchiveManager>> ArchiveManager::New(std::shared_ptr<PoolLister> pools,
                                                                    std::shared_ptr<BrowseService> browse,
                                                                    ArchiveConfig config) {
  if (!pools) return pellix::Failf("xqsbackup: archive: pool lister must not be nil");
  if (!browse) return pellix::Failf("xqsbackup: archive: browse service must not be nil");
  if (!config.logger) return pellix::Failf("xqsbackup: archive: logger must not be nil");
  // Zero and negative spans count as unset. Without the defaults a ready archive would be due for
  // removal at the next sweep.
  if (config.ready_ttl <= std::chrono::nanoseconds::zero()) config.ready_ttl = std::chrono::hours(24);
  if (config.failed_ttl <= std::chrono::nanoseconds::zero()) config.failed_ttl = std::chrono::hours(1);
  if (config.cleanup_interval <= std::chrono::nanoseconds::zero()) config.cleanup_interval = std::chrono::hours(1);
  auto s = std::make_shared<State>();
  s->pools = std::move(pools);
  s->browse = std::move(browse);
  s->log = config.logger->WithTopic("archive");
  s->cfg = std::move(config);
  // Each job's context is derived from this one, so a single cancel at shutdown reaches all
  // builds.
  std::tie(s->shutdown_ctx, s->shutdown_cancel) = pellix::WithCancel(pellix::Context::Background());
  const int workers = s->cfg.workers > 0 ? s->cfg.workers : kDefaultArchiveWorkers;
  s->pool = std::make_unique<pellix::executor::Pool>(pellix::executor::PoolOptions{
      .name = "archives", .workers = static_cast<std::size_t>(workers), .max_queued = 1024, .logger = s->log});
  s->workers = std::make_unique<pellix::executor::TaskGroup>(*s->pool, s->shutdown_ctx);
  // The callback gets a raw pointer because State owns the ticker; a shared_ptr here would form a
  // cycle and keep State alive for good. Shutdown stops the ticker before State can go.
  State* raw = s.get();
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(s->cfg.cleanup_interval);
  // Set without loop_mu because the ticker has not started yet. The first sweep is due one full
  // period from now.
  s->next_tick = std::chrono::steady_clock::now() + period;
  s->cleanup.Start({.name = "archive clean-up", .period = period, .logger = s->log},
                   [raw](const pellix::Context&) { raw->CleanupPass(); }, s->shutdown_ctx);
  return std::shared_ptr<ArchiveManager>(new ArchiveManager(std::move(s)));
}

ArchiveManager::~ArchiveManager() { Shutdown(); }

// May be called more than once, and the destructor calls it again. The clean-up ends first, then
// the builders, and only then are leftover jobs released. Folders of finished archives stay on
// disk; a new manager starts with an empty job table, so its orphan reap takes them.
void ArchiveManager::Shutdown() {
  std::call_once(s_->stop_once, [&] {
    s_->shutdown_cancel();
  });
  {
    std::lock_guard join(s_->join_mu);
    s_->cleanup.Stop();
  }
  // The workers have been cancelled; they end at their next entry or read. Jobs still
  // waiting are dropped and count as done.
  s_->workers->Stop();
  s_->pool->Stop();
  std::vector<std::shared_ptr<ArchiveJobInternal>> jobs;
  {
    // The jobs are copied out so that they are released without holding mu.
    std::shared_lock lock(s_->mu);
    for (const auto& [id, job] : s_->jobs) jobs.push_back(job);
  }
  // Jobs that no worker claimed would never be marked done, and callers in WaitDone would hang;
  // ReleaseUnclaimed wakes them.
  for (const auto& job : jobs) {
    job->cancel();
    job->ReleaseUnclaimed();
  }
}

// ---- the clean-up loop ----------------------------------------------------------------

void ArchiveManager::State::CleanupPass() {
  // Runs on the beat and also after a Poke. A poked run before next_tick skips the sweep and does
  // the reap alone.
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(cfg.cleanup_interval);
  bool sweep = false;
  {
    std::lock_guard lock(loop_mu);
    if (std::chrono::steady_clock::now() >= next_tick) {
      sweep = true;
      // Advancing from the old tick, not from now, keeps the beat from drifting. With a one-hour
      // period, a sweep due at 12:00 that runs at 12:05 leaves the next one due at 13:00, and
      // RunIn is given what remains of the 55 minutes.
      next_tick += period;
    }
  }
  if (sweep) CleanupExpiredAt(Now());
  ReapOrphansIfReady();
  std::lock_guard lock(loop_mu);
  cleanup.RunIn(next_tick - std::chrono::steady_clock::now());
}

void ArchiveManager::RequestOrphanReap() { s_->cleanup.Poke(); }

void ArchiveManager::State::ReapOrphansIfReady() {
  if (!pools->IsAnyStorageReady()) return;
  if (auto n = ReapOrphansNow(); !n) log->Warn("failed to reap orphaned archive staging dirs: {}", n.error().message());
}

pellix::Result<int> ArchiveManager::ReapOrphans() { return s_->ReapOrphansNow(); }

// Returns how many folders were removed. A pool or folder that cannot be handled is logged and
// passed over; only a failure to list the pools is returned as an error.
pellix::Result<int> ArchiveManager::State::ReapOrphansNow() {
  auto all = pools->GetAllStoragePools();
  if (!all) return pellix::Fail(pellix::Wrap(all.error(), "xqsbackup: archive: list pools for orphan reap"));
  int removed = 0;
  for (const auto& p : *all) {
    if (p.pool.mount_status != "mounted") continue;
    const std::string root_path = p.pool.mount_point + "/" + std::string(kArchiveStagingRel);
    auto mount = pellix::fileio::OpenRoot(p.pool.mount_point);
    pellix::Result<UniqueFd> staging =
        mount ? pellix::fileio::OpenDirBeneath(mount->get(), kArchiveStagingRel, pellix::fileio::Links::kNone)
              : pellix::Result<UniqueFd>(pellix::Fail(mount.error()));
    if (!staging) {
      // A pool that has never held an archive has no staging folder, which is not worth a warning.
      if (!pellix::Is(staging.error(), pellix::kNotFound)) {
        log->Warn("archive orphan reap: read {}: {}", root_path, staging.error().message());
      }
      continue;
    }
    // The listing works on its own descriptor; removals go through `staging`.
    DIR* d = ::fdopendir(::dup(staging->get()));
    if (d == nullptr) {
      log->Warn("archive orphan reap: read {}: {}", root_path, SysError(errno).message());
      continue;
    }
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
      if (e->d_type != DT_DIR) continue;
      names.emplace_back(e->d_name);
    }
    ::closedir(d);
    for (const auto& name : names) {
      auto id = tvorm::ParseUuid(name);
      // The name must be the UUID's own text, in upper or lower case, so "." and ".." and foreign
      // folders are left alone.
      if (!id || tvorm::ToString(*id) != pellix::strconv::ToLower(name)) continue;
      // CreateArchive registers a job before its worker can make the folder, so an id absent from
      // the table has no build behind it.
      if (Find(*id)) continue;
      struct stat st{};
      // The entry is looked at again without following links, since it may have changed after the
      // listing.
      if (::fstatat(staging->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const std::string path = root_path + "/" + name;
      if (S_ISLNK(st.st_mode)) {
        log->Warn("archive orphan reap: refuse to remove symlink {}", path);
        continue;
      }
      if (!S_ISDIR(st.st_mode)) continue;
      if (auto rm = osext::RemoveAllAt(staging->get(), name); !rm) {
        log->Warn("archive orphan reap: remove {}: {}", path, rm.error().message());
        continue;
      }
      ++removed;
    }
  }
  if (removed > 0) log->Info("archive orphan reap: removed {} staging dir(s)", removed);
  return removed;
}

void ArchiveManager::CleanupExpired(std::chrono::system_clock::time_point now) { s_->CleanupExpiredAt(now); }

void ArchiveManager::State::CleanupExpiredAt(std::chrono::system_clock::time_point now) {
  std::vector<std::pair<Uuid, std::shared_ptr<ArchiveJobInternal>>> targets;
  {
    std::shared_lock lock(mu);
    for (const auto& [id, job] : jobs) {
      std::shared_lock jl(job->mu);
      // A zero expires_at means no expiry. The comparison is strict, so a job that expires exactly
      // at `now` waits for a later sweep.
      if (job->state.expires_at != model::kZeroTime && now > job->state.expires_at) targets.emplace_back(id, job);
    }
  }
  for (const auto& [id, job] : targets) {
    // This runs after the shared lock is dropped, because the erase below takes mu exclusively and
    // would deadlock under it. The wait covers a job that was given an expiry while still being
    // built.
    job->cancel();
    job->WaitDone();
    {
      std::unique_lock lock(mu);
      // Erased before the folder goes: if the removal fails, the id is unknown from here on and
      // the orphan reap tries again.
      jobs.erase(id);
    }
    const std::string dir = job->mount_point + "/" + std::string(kArchiveStagingRel) + "/" + tvorm::ToString(id);
    if (auto st = RemoveStageDir(job->mount_point, id); !st) {
      log->Warn("archive cleanup: remove staging dir {}: {}", dir, st.error().message());
    } else {
      log->Info("archive cleanup: reaped expired archive {}", tvorm::ToString(id));
    }
  }
}

// ---- delivery -------------------------------------------------------------------------

pellix::Status ArchiveManager::DownloadArchive(pellix::http::ResponseWriter& w, const pellix::http::Request& r,
                                               const Uuid& id) {
  auto job = s_->Find(id);
  if (!job) return pellix::Fail(NotFound(id));
  // Working on a copy keeps job->mu free during a long transfer.
  const ArchiveJob copy = job->Snapshot();
  if (copy.status != kArchiveReady) {
    return pellix::Fail(WithOperand(kErrArchiveNotReady, "status=" + copy.status));
  }
  // The staged file is reached by descriptor below the pool's mount point.
  auto mount = pellix::fileio::OpenRoot(job->mount_point);
  if (!mount) return pellix::Fail(pellix::Wrap(mount.error(), "open staging file"));
  const std::string rel = std::string(kArchiveStagingRel) + "/" + tvorm::ToString(id) + "/" + copy.Name();
  auto file = pellix::fileio::OpenBeneath(mount->get(), rel, O_RDONLY | O_NOFOLLOW, pellix::fileio::Links::kNone);
  if (!file) return pellix::Fail(pellix::Wrap(file.error(), "open staging file"));
  struct stat st{};
  if (::fstat(file->get(), &st) != 0) return pellix::Fail(pellix::Wrap(SysError(errno), "stat staging file"));
  // Up to this point no header has been touched, so the caller can still answer with an error.
  if (!S_ISREG(st.st_mode)) return pellix::Fail(pellix::Wrap(pellix::Error("not a regular file"), "stat staging file"));

  w.Header().Set("Content-Type", "application/zip");
  w.Header().Set("Content-Disposition", AttachmentDisposition(copy.Name()));
  DeliveryWriter dw(w);
  // HTTP dates carry whole seconds, so the nanoseconds are dropped.
  const auto modtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
  pellix::http::ServeContent(dw, r, copy.Name(), modtime, file->get(), static_cast<std::uint64_t>(st.st_size));
  // The method returns Ok even for a transfer that broke off, as the response has already begun;
  // only the downloaded flag shows the difference.
  if (dw.ReachedEnd(st.st_size)) {
    std::unique_lock lock(job->mu);
    job->state.downloaded = true;
  }
  return pellix::Ok();
}

multipool::OnStoragePoolReadyFn ArchivePoolReadyCallback(std::weak_ptr<ArchiveManager> manager) {
  // The weak pointer keeps the callback from holding the manager alive; once the manager is gone
  // the event does nothing.
  return [manager = std::move(manager)](const pellix::Context&, const multipool::StoragePoolReadyData&) {
    if (auto m = manager.lock()) m->RequestOrphanReap();
  };
}

}  // namespace tavix::xqsbackup
