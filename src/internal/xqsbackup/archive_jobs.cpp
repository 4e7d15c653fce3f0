/*
 * Plans and builds zip archives of backed-up drives, folders and files, and keeps the state of
 * each job. CreateArchive picks a pool, registers a job and queues RunWorker, which checks the
 * cloud, turns the scope into a manifest, writes the entries to a staging file and marks the job
 * ready. ResolveScope supplies the manifest and WriteEntry streams and verifies one blob at a
 * time, reporting progress as it goes. Errors end in Fail or Abort, which set the final status and
 * remove the staging folder. Whatever the outcome, a claimed job must end with done set, because
 * cancelling and expiry wait for it.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <exception>
#include <set>

#include <fmt/format.h>

#include "internal/archive/zipstream.h"
#include "internal/xqsbackup/archive_internal.h"
#include "internal/xqsbackup/meta.h"
#include "internal/xqsbackup/restore_reasons.h"
#include "internal/xqsbackup/restore_run.h"
#include "internal/xqsbackup/verified.h"
#include "internal/xqsbackup/writer.h"
#include "pellix/fileio/beneath.h"
#include "pellix/path/path.h"
#include "pellix/strconv/strconv.h"
#include "pkg/osext/remove.h"
#include "pkg/tvorm/codec.h"
#include "pkg/xqs/xqs.h"

namespace tavix::xqsbackup {

namespace {

using pellix::fileio::UniqueFd;

// Stands in for a drive label or task name that is empty.
constexpr std::string_view kDefaultLabel = "XQS_Archive";
// A link is followed while its depth is at most 15; top-level items have depth 0, so up to 16
// nested links are followed and the next is skipped.
constexpr int kMaxSymlinkDepth = 15;
// The shortest gap between two progress notices caused by arriving bytes.
constexpr auto kByteEmitInterval = std::chrono::milliseconds(500);

// Knows only the ASCII blanks. Unlike std::isspace it depends on no locale and accepts negative
// char values, as UTF-8 bytes may be.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result points into the caller's text and must not outlive it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Takes off all slashes at both ends but none inside: "//a/b/" gives "a/b" and "/" gives an empty
// view.
std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The pointer leads into the snapshot's own list, so it is good only as long as the snapshot is.
// Null means the drive is not recorded there.
const DriveEntry* FindDrive(const Snapshot& snapshot, const Uuid& id) {
  if (!snapshot.drives) return nullptr;
  for (const auto& d : *snapshot.drives) {
    if (d.drive_id == id) return &d;
  }
  return nullptr;
}

// The drive's label, else its recorded name; empty when both are.
std::string LabelOf(BrowseService& browse, const DriveEntry& d) {
  std::string label = browse.DriveLabel(d);
  return label.empty() ? d.drive_name : label;
}

// The one drive that all items share. An empty list, an id that cannot be decoded or a second
// drive gives nullopt, and the caller falls back to the task name.
std::optional<Uuid> SingleDriveForItems(const std::vector<ItemID>& ids) {
  std::optional<Uuid> drive;
  for (const auto& id : ids) {
    auto d = DecodeItemID(id);
    if (!d) return std::nullopt;
    if (drive && *drive != d->drive_id) return std::nullopt;
    drive = d->drive_id;
  }
  return drive;
}

// One named drive gives its label, say "Photos"; items from that one drive give "Photos-Items".
// Items from several drives give the task name with "-Items", several drives the task name with
// "-Drives", and a scope that names neither gives the bare task name. An empty task name yields
// the default label without a suffix.
std::string DefaultArchiveLabel(BrowseService& browse, const Snapshot& snapshot, const Scope& scope) {
  auto drive_label = [&](const Uuid& id) -> std::string {
    const DriveEntry* d = FindDrive(snapshot, id);
    if (d == nullptr) return "";
    return LabelOf(browse, *d);
  };
  if (scope.drives.size() == 1) {
    std::string label = drive_label(scope.drives.front());
    return label.empty() ? std::string(kDefaultLabel) : label;
  }
  if (scope.drives.empty() && !scope.item_ids.empty()) {
    if (auto drive = SingleDriveForItems(scope.item_ids)) {
      std::string label = drive_label(*drive);
      return (label.empty() ? std::string(kDefaultLabel) : label) + "-Items";
    }
    return snapshot.task_name.empty() ? std::string(kDefaultLabel) : snapshot.task_name + "-Items";
  }
  if (scope.drives.empty()) return snapshot.task_name.empty() ? std::string(kDefaultLabel) : snapshot.task_name;
  return snapshot.task_name.empty() ? std::string(kDefaultLabel) : snapshot.task_name + "-Drives";
}

// A failure of the zip writer keeps the system's error number (a full pool says ENOSPC),
// so the job's reason code can tell a full disk from other faults.
pellix::Error ZipFailure(const archive::ZipStreamWriter& zip, pellix::Error err) {
  // Zero or less means the writer recorded no system error, and the error passes through
  // unchanged.
  const int n = zip.LastErrno();
  return n > 0 ? pellix::WithDetail(std::move(err), SysErrno{n}) : err;
}

}  // namespace

pellix::Error WithOperand(const pellix::Sentinel& sentinel, std::string_view operand) {
  return pellix::Error(sentinel, fmt::format("{}: {}", sentinel.text(), operand));
}

pellix::Error NotFound(const Uuid& id) { return WithOperand(kErrArchiveNotFound, tvorm::ToString(id)); }

// ---- planning helpers -----------------------------------------------------------------

std::string SanitizeZipSegment(std::string_view s) {
  // Makes one path segment that common file systems accept. " ..a/b:c. " first becomes " ..a_b_c.
  // ", is trimmed to "..a_b_c." and ends as "__a_b_c_". Bytes from 0x80 up are kept, so UTF-8
  // names survive. The result may be empty, and callers need a fallback for that.
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    const bool bad = u < 0x20 || u == 0x7f || std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos;
    out += bad ? '_' : c;
  }
  std::string trimmed(Trim(out));
  // Leading dots are replaced after the trim, since a dot behind a blank only comes to the front
  // then. A name of nothing but dots turns into underscores, so ".." cannot climb out of the
  // archive.
  for (char& c : trimmed) {
    if (c != '.') break;
    c = '_';
  }
  for (auto it = trimmed.rbegin(); it != trimmed.rend() && *it == '.'; ++it) *it = '_';
  return trimmed;
}

// The result is a single file name, never a path: "a/b" becomes "a_b.zip", "Q1.ZIP" stays as it
// is, and an empty name, "." or ".." becomes "archive.zip". The staging path is built from it, and
// Name() later reads it back as the part after the last slash.
std::string SanitizeArchiveFilename(std::string_view name) {
  std::string s;
  for (char c : Trim(name)) {
    // A NUL byte would cut the name short in system calls.
    if (c == '\0') continue;
    s += (c == '/' || c == '\\') ? '_' : c;
  }
  if (s.empty() || s == "." || s == "..") return "archive.zip";
  if (pellix::strconv::ToLower(s).ends_with(".zip")) return s;
  return s + ".zip";
}

std::string ArchiveJoin(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    // Empty parts leave no doubled slash. {"", "/Docs/a.txt"} gives "Docs/a.txt", and {"", "/"}
    // gives an empty path, which the manifest treats as the zip's own root.
    p = TrimSlashes(p);
    if (p.empty()) continue;
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

std::string DefaultArchiveName(BrowseService& browse, const Snapshot& snapshot, const Scope& scope,
                               std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  std::array<char, 32> buf{};
  // The stamp has 19 characters and fits the buffer; strftime returns that length without the
  // closing NUL. It holds no colons, so it can be part of a file name.
  const std::size_t n = std::strftime(buf.data(), buf.size(), "%Y-%m-%d_%H-%M-%S", &local);
  return fmt::format("{}-{}", DefaultArchiveLabel(browse, snapshot, scope), std::string_view(buf.data(), n));
}

pellix::Result<std::map<Uuid, std::string>> ComputeDrivePrefixes(BrowseService& browse, const Snapshot& snapshot,
                                                                 const Scope& scope) {
  // Collects the drives the scope touches, in one of three ways: the whole task, named drives, or
  // the drives of the items. Duplicates are dropped further down.
  std::vector<Uuid> ids;
  if (scope.task) {
    if (snapshot.drives) {
      for (const auto& d : *snapshot.drives) {
        // A drive without a root tree has nothing to pack and must not force prefixes on the
        // others.
        if (!d.root_tree_id.empty()) ids.push_back(d.drive_id);
      }
    }
  } else if (!scope.drives.empty()) {
    ids = scope.drives;
  } else {
    for (const auto& id : scope.item_ids) {
      auto d = DecodeItemID(id);
      if (!d) return pellix::Fail(pellix::Wrap(d.error(), "decode item id"));
      ids.push_back(d->drive_id);
    }
  }
  std::vector<std::pair<std::string, Uuid>> labelled;
  std::set<Uuid> seen;
  for (const auto& id : ids) {
    if (!seen.insert(id).second) continue;
    const DriveEntry* d = FindDrive(snapshot, id);
    // Refused here, before any entry is planned, when the snapshot does not hold the drive.
    if (d == nullptr) {
      return pellix::Fail(WithOperand(kErrDriveNotPresent, "drive_id=" + tvorm::ToString(id)));
    }
    // Falls back from label to recorded name to id. The emptiness test comes after the sanitizing,
    // because a label of blanks only turns empty there.
    std::string label = SanitizeZipSegment(browse.DriveLabel(*d));
    if (label.empty()) label = SanitizeZipSegment(d->drive_name);
    if (label.empty()) label = tvorm::ToString(id);
    labelled.emplace_back(std::move(label), id);
  }
  std::map<Uuid, std::string> out;
  // With a single drive its folders sit at the top of the zip, with no drive folder around them.
  if (labelled.size() <= 1) {
    for (const auto& [label, id] : labelled) out[id] = "";
    return out;
  }
  // Sorting by label and then by id makes the numbering independent of the order in which the
  // scope names the drives.
  std::sort(labelled.begin(), labelled.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return tvorm::ToString(a.second) < tvorm::ToString(b.second);
  });
  std::set<std::string> taken;
  for (const auto& [label, id] : labelled) {
    std::string name = label;
    // Two drives called "Bob" become "Bob" and "Bob (1)". A third whose real label is "Bob (1)"
    // finds that name taken and becomes "Bob (1) (1)".
    for (int n = 1; taken.contains(name); ++n) name = fmt::format("{} ({})", label, n);
    taken.insert(name);
    out[id] = name;
  }
  return out;
}

// The first match wins, so the order matters for an error that carries several causes. An error
// that matches nothing gets E_UNKNOWN.
std::string ArchiveReasonCode(const pellix::Error& err) {
  const std::string text = pellix::strconv::ToLower(err.message());
  const auto* sys = pellix::DetailOf<SysErrno>(err);
  if (pellix::Is(err, kDriveLocked)) return "E_DRIVE_LOCKED";
  if (pellix::Is(err, kDriveNFSIsolated)) return "E_DRIVE_ISOLATED";
  // A full disk is recognised by the error number that ZipFailure attaches, by the system's
  // message for errors that carry only text, or by the manager's own size checks.
  if ((sys != nullptr && sys->value == ENOSPC) || text.find("no space left on device") != std::string::npos ||
      pellix::Is(err, kErrInsufficientPoolStorage)) {
    return "E_STORAGE_FULL";
  }
  if (pellix::Is(err, xqs::kErrQuotaExceeded)) return "E_XQS_QUOTA_EXCEEDED";
  if (pellix::Is(err, xqs::kErrNoSubscription)) return "E_XQS_NO_SUBSCRIPTION";
  if (pellix::Is(err, xqs::kErrSubscriptionExpired)) return "E_XQS_SUBSCRIPTION_EXPIRED";
  if (pellix::Is(err, xqs::kErrDeviceSuspended)) return "E_XQS_SUSPENDED";
  if (pellix::Is(err, kErrSnapshotNotFound) || IsItemNotFound(err)) return "E_SNAPSHOT_DROPPED";
  if (pellix::Is(err, kErrFolderTooLarge)) return "E_FOLDER_TOO_LARGE";
  if (pellix::Is(err, kErrArchiveTooManyFiles)) return "E_ARCHIVE_TOO_MANY_FILES";
  if (xqs::IsCloudUnreachable(err)) return "E_CLOUD_UNREACHABLE";
  return "E_UNKNOWN";
}

pellix::Status RemoveStageDir(const std::string& mount_point, const Uuid& id) {
  PX_ASSIGN_OR_RETURN(UniqueFd root, pellix::fileio::OpenRoot(mount_point));
  auto staging = pellix::fileio::OpenDirBeneath(root.get(), kArchiveStagingRel, pellix::fileio::Links::kNone);
  if (!staging) {
    if (pellix::Is(staging.error(), pellix::kNotFound)) return pellix::Ok();
    return pellix::Fail(staging.error());
  }
  // Only this job's folder goes; the staging folder above it is shared with other jobs.
  return osext::RemoveAllAt(staging->get(), tvorm::ToString(id));
}

// ---- pools ----------------------------------------------------------------------------

pellix::Result<StagingPool> PickDefaultArchivePool(PoolLister& pools) {
  // Chooses the lowest-numbered pool that is provisioned, mounted, in a listed status and of known
  // capacity. Free space plays no part in the choice: if pool 1 is full and pool 2 is empty, pool
  // 1 is still chosen and the size check decides afterwards.
  auto all = pools.GetAllStoragePools();
  if (!all) return pellix::Fail(pellix::Wrap(all.error(), "xqsbackup: list storage pools"));
  static constexpr std::string_view kUsable[] = {
      "atRisk",    "syncing",         "updating",         "expanding",           "repairing",           "scrubbing",
      "scrubbingPaused", "fullyOperational", "noDataProtectionYet", "raidBadBlocksAtRisk", "raidBadBlocksDetected"};
  // Points into `all`, which must stay unchanged until the result is copied out below.
  const multipool::StoragePool* best = nullptr;
  for (const auto& p : *all) {
    if (p.provision_state != multipool::ProvisionState::kProvisioned) continue;
    if (p.pool.mount_status != "mounted") continue;
    if (std::find(std::begin(kUsable), std::end(kUsable), p.pool.status) == std::end(kUsable)) continue;
    if (p.pool.capacity == 0) continue;
    if (best == nullptr || p.pool.number < best->pool.number) best = &p;
  }
  if (best == nullptr) return pellix::Fail(kErrNoArchivePool);
  const auto& p = best->pool;
  // Usage can exceed the reported capacity; the unsigned difference would then wrap to a huge
  // number, so it is held at 0.
  return StagingPool{p.id, p.mount_point, p.capacity > p.usage ? p.capacity - p.usage : 0, p.number};
}

namespace {

// Narrows the pool manager to the two calls the archives need. It shares ownership, so the manager
// lives as long as the lister.
class MultipoolLister final : public PoolLister {
 public:
  explicit MultipoolLister(std::shared_ptr<multipool::Manager> m) : m_(std::move(m)) {}
  pellix::Result<std::vector<multipool::StoragePool>> GetAllStoragePools() override { return m_->GetAllStoragePools(); }
  bool IsAnyStorageReady() override { return m_->IsAnyStorageReady(); }

 private:
  std::shared_ptr<multipool::Manager> m_;
};

}  // namespace

std::optional<std::uint64_t> PoolFreeBytes(PoolLister& pools, std::string_view pool_id) {
  auto all = pools.GetAllStoragePools();
  if (!all) return std::nullopt;
  for (const auto& p : *all) {
    // A full pool gives 0, which is an answer; nullopt means unknown, and RunWorker then skips its
    // size check.
    if (p.pool.id == pool_id) return p.pool.capacity > p.pool.usage ? p.pool.capacity - p.pool.usage : 0;
  }
  return std::nullopt;
}

std::uint64_t SelectedDriveBytes(const Snapshot& snapshot, const Scope& scope) {
  std::uint64_t total = 0;
  if (!snapshot.drives) return 0;
  // As a set, a drive named twice is counted once. For a scope of items the set is empty and the
  // sum is 0, so the early check in CreateArchive lets it through and the worker's check on the
  // manifest takes over.
  const std::set<Uuid> named(scope.drives.begin(), scope.drives.end());
  for (const auto& d : *snapshot.drives) {
    // For a whole task only drives with a successful backup and a root tree count; a drive that is
    // named counts whatever its status.
    const bool taken = scope.task ? d.status == kDriveStatusSuccessful && !d.root_tree_id.empty() : named.contains(d.drive_id);
    if (taken && d.total_size > 0) total += static_cast<std::uint64_t>(d.total_size);
  }
  return total;
}

pellix::Error InsufficientStorage(std::uint64_t need, std::uint64_t free) {
  return pellix::Error(kErrInsufficientPoolStorage,
                       fmt::format("{}: need {} bytes, {} free", kErrInsufficientPoolStorage.text(), need, free));
}

std::shared_ptr<PoolLister> PoolListerOf(std::shared_ptr<multipool::Manager> pools) {
  return std::make_shared<MultipoolLister>(std::move(pools));
}

// ---- jobs -----------------------------------------------------------------------------

std::string ArchiveJob::Name() const {
  // The staged file's name doubles as the archive's display name, so it is not stored twice.
  const auto slash = stage_path.rfind('/');
  return slash == std::string::npos ? stage_path : stage_path.substr(slash + 1);
}

// Returns as soon as the job is queued; the build runs on a worker, and its outcome shows in the
// job's status. The caller's ctx serves only to fetch the snapshot.
pellix::Result<Uuid> ArchiveManager::CreateArchive(const pellix::Context& ctx, const Uuid& task_id,
                                                   const Uuid& snapshot_id, const Scope& scope, std::string_view name,
                                                   std::string_view created_by) {
  PX_ASSIGN_OR_RETURN(const StagingPool pool, PickDefaultArchivePool(*s_->pools));
  PX_ASSIGN_OR_RETURN(SnapshotPtr snapshot, s_->browse->GetSnapshot(ctx, task_id, snapshot_id));
  // Whole drives are known by their recorded size: more than the pool holds is refused now.
  if (const std::uint64_t need = SelectedDriveBytes(*snapshot, scope); need > pool.free_bytes) {
    return pellix::Fail(InsufficientStorage(need, pool.free_bytes));
  }
  const auto now = s_->Now();
  const std::string chosen = name.empty() ? DefaultArchiveName(*s_->browse, *snapshot, scope, now) : std::string(name);
  const Uuid id = tvorm::NewUuid();
  auto job = std::make_shared<ArchiveJobInternal>();
  job->mount_point = pool.mount_point;
  job->state.id = id;
  job->state.task_id = task_id;
  job->state.snapshot_id = snapshot_id;
  job->state.pool_id = pool.id;
  job->state.stage_path =
      pellix::path::Join({pool.mount_point, kArchiveStagingRel, tvorm::ToString(id), SanitizeArchiveFilename(chosen)});
  job->state.created_by = std::string(created_by);
  job->state.status = std::string(kArchiveWaiting);
  job->state.created_at = std::chrono::time_point_cast<std::chrono::microseconds>(now);
  // Derived from the shutdown context and not from the caller's, so the build goes on after the
  // request that asked for it has ended.
  std::tie(job->ctx, job->cancel) = pellix::WithCancel(s_->shutdown_ctx);
  {
    std::unique_lock lock(s_->mu);
    // Registered before it is queued: the worker's folder would otherwise look like an orphan, and
    // the returned id could be unknown.
    s_->jobs[id] = job;
  }
  State* s = s_.get();
  // The task shares ownership of the job and the snapshot, but holds State by raw pointer;
  // Shutdown stops the workers before State is released.
  if (auto st = s_->workers->Go([s, job, snapshot, scope](const pellix::Context&) { s->RunWorker(job, snapshot, scope); }); !st) {
    {
      std::unique_lock lock(s_->mu);
      // A job that was not queued would stay waiting for good, so it is taken out again.
      s_->jobs.erase(id);
    }
    job->cancel();
    return pellix::Fail(pellix::Wrap(st.error(), "xqsbackup: archive: queue job"));
  }
  return id;
}

// Oldest first, and only the jobs of this creator. Cancelled jobs are left out although they may
// remain in the table until their expiry.
std::vector<ArchiveJob> ArchiveManager::ListArchives(std::string_view created_by) const {
  std::vector<ArchiveJob> out;
  {
    std::shared_lock lock(s_->mu);
    for (const auto& [id, job] : s_->jobs) {
      ArchiveJob copy = job->Snapshot();
      if (copy.created_by == created_by && copy.status != kArchiveCancelled) out.push_back(std::move(copy));
    }
  }
  std::sort(out.begin(), out.end(), [](const ArchiveJob& a, const ArchiveJob& b) { return a.created_at < b.created_at; });
  return out;
}

pellix::Result<ArchiveJob> ArchiveManager::GetArchive(const Uuid& id) const {
  auto job = s_->Find(id);
  if (!job) return pellix::Fail(NotFound(id));
  return job->Snapshot();
}

// Ok means that the job has ended, not that it succeeded; the caller has to read the status. If
// ctx ends first, its error is returned and the job goes on.
pellix::Status ArchiveManager::WaitForArchive(const pellix::Context& ctx, const Uuid& id) {
  auto job = s_->Find(id);
  if (!job) return pellix::Fail(NotFound(id));
  std::unique_lock lock(job->done_mu);
  if (!pellix::Wait(ctx, job->done_cv, lock, [&] { return job->done; })) return pellix::Fail(ctx.Err());
  return pellix::Ok();
}

// Also serves to delete a finished archive: for a job that is already done the cancel and the wait
// have no effect, and the folder and the table entry are removed.
pellix::Status ArchiveManager::CancelArchive(const Uuid& id) {
  auto job = s_->Find(id);
  if (!job) return pellix::Fail(NotFound(id));
  job->cancel();
  job->ReleaseUnclaimed();
  // The folder may go only once the worker has ended; a running worker could still create it or
  // write into it. ReleaseUnclaimed above keeps this wait short for a job still in the queue.
  job->WaitDone();
  if (auto st = RemoveStageDir(job->mount_point, id); !st) {
    // A failed removal does not fail the call: the entry is erased below, and the orphan reap
    // later finds a folder without a job.
    s_->log->Warn("archive {}: remove staging dir: {}", tvorm::ToString(id), st.error().message());
  }
  std::unique_lock lock(s_->mu);
  s_->jobs.erase(id);
  return pellix::Ok();
}

pellix::Status ArchiveManager::SetExpiresAt(const Uuid& id, Time at) {
  auto job = s_->Find(id);
  if (!job) return pellix::Fail(NotFound(id));
  std::unique_lock lock(job->mu);
  // Holds until the next final status, as ApplyStatusLocked sets the expiry anew on ready, failed
  // or cancelled.
  job->state.expires_at = at;
  return pellix::Ok();
}

// ---- status and progress --------------------------------------------------------------

void ArchiveManager::State::ApplyStatusLocked(ArchiveJobInternal& job, std::string_view status) {
  // The caller holds job.mu exclusively. Ready archives live for ready_ttl, failed and cancelled
  // ones for failed_ttl: ready at 10:00 with 24 hours expires at 10:00 the next day. Other
  // statuses leave the expiry alone.
  job.state.status = std::string(status);
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(Now());
  if (status == kArchiveReady) {
    job.state.expires_at = now + std::chrono::duration_cast<std::chrono::microseconds>(cfg.ready_ttl);
  } else if (status == kArchiveFailed || status == kArchiveCancelled) {
    job.state.expires_at = now + std::chrono::duration_cast<std::chrono::microseconds>(cfg.failed_ttl);
  }
}

void ArchiveManager::State::SetStatus(ArchiveJobInternal& job, std::string_view status) {
  std::unique_lock lock(job.mu);
  ApplyStatusLocked(job, status);
}

void ArchiveManager::State::SetProgress(ArchiveJobInternal& job, int pct) {
  ArchiveJob copy;
  {
    std::unique_lock lock(job.mu);
    job.state.progress = pct;
    // A percentage already reported is not reported twice.
    if (pct == job.emitted_pct) return;
    job.emitted_pct = pct;
    job.last_byte_emit = std::chrono::steady_clock::now();
    // The notifier is called after the lock is dropped, on this copy, so it may ask for the job
    // without deadlocking.
    copy = job.state;
  }
  if (cfg.notifier) cfg.notifier->OnProgress(copy.id, copy.Name(), copy.created_by, pct, copy.downloaded_bytes);
}

void ArchiveManager::State::AddDownloadedBytes(ArchiveJobInternal& job, std::int64_t n) {
  // Called for each chunk of a download.
  if (n <= 0) return;
  ArchiveJob copy;
  {
    std::unique_lock lock(job.mu);
    job.state.downloaded_bytes += n;
    // Whole percent, rounded down: 50 of 200 bytes is 25. The min holds the figure at 100 should
    // more arrive than planned, and a total of 0 stays at 0 until SetProgress(100).
    job.state.progress = job.total_bytes > 0
                             ? static_cast<int>(std::min(job.total_bytes, job.state.downloaded_bytes) * 100 / job.total_bytes)
                             : 0;
    const auto now = std::chrono::steady_clock::now();
    // The state is already up to date here; only the notice is held back. After a notice at 0 ms,
    // a chunk at 300 ms is silent and one at 600 ms is reported.
    if (now - job.last_byte_emit < kByteEmitInterval) return;
    job.last_byte_emit = now;
    job.emitted_pct = job.state.progress;
    copy = job.state;
  }
  if (cfg.notifier) cfg.notifier->OnProgress(copy.id, copy.Name(), copy.created_by, copy.progress, copy.downloaded_bytes);
}

std::string ArchiveManager::State::Classify(const pellix::Error& err) const {
  // A configured classifier replaces the built-in mapping completely.
  return cfg.classify ? cfg.classify(err) : ArchiveReasonCode(err);
}

void ArchiveManager::State::Fail(ArchiveJobInternal& job, const pellix::Error& err) {
  ArchiveJob copy;
  {
    // Error code and status change under one lock, so no snapshot shows a failed job without its
    // code. Classify runs under this lock too, so a configured classifier must not ask the manager
    // for this job.
    std::unique_lock lock(job.mu);
    job.state.error_code = Classify(err);
    ApplyStatusLocked(job, kArchiveFailed);
    copy = job.state;
  }
  log->Error("archive {}: {}", tvorm::ToString(copy.id), err.message());
  (void)RemoveStageDir(job.mount_point, copy.id);
  if (cfg.notifier) cfg.notifier->OnFailed(copy.id, copy.Name(), copy.created_by, err);
}

void ArchiveManager::State::Abort(ArchiveJobInternal& job, const pellix::Error& err) {
  // Once the job's context is done, any error counts as a cancellation, because a download cut
  // short may report something else. A cancelled job gets no error code and no failure notice.
  if (pellix::Is(err, pellix::kCanceled) || job.ctx.Done()) {
    SetStatus(job, kArchiveCancelled);
    (void)RemoveStageDir(job.mount_point, job.Snapshot().id);
    return;
  }
  Fail(job, err);
}

// ---- manifest -------------------------------------------------------------------------

pellix::Result<std::vector<ArchiveManifestEntry>> ArchiveManager::State::ResolveScope(const pellix::Context& ctx,
                                                                                     const Snapshot& snapshot,
                                                                                     const Uuid& task_id,
                                                                                     const Scope& scope) {
  // Walks the scope and lists what the zip will hold, in the order ExpandScope delivers it.
  // Nothing is downloaded as file content here; entries carry only the hash, size and time that
  // the later steps need.
  PX_ASSIGN_OR_RETURN(const auto prefixes, ComputeDrivePrefixes(*browse, snapshot, scope));
  std::vector<ArchiveManifestEntry> out;
  int files = 0;
  std::set<std::string> expanded;  // resolved folders already expanded through a link
  const ScopeOptions options{.include_dirs = true, .include_symlinks = true, .on_item_done = {}};

  auto add_file = [&](const Uuid& drive, const std::string& path, const TreeNode& node,
                      const std::string& zip_path) -> pellix::Status {
    // Counts files, including those reached through links, but not folders. The entry that would
    // pass the limit fails the whole plan.
    if (++files > kMaxArchiveFiles) {
      return pellix::Fail(WithOperand(kErrArchiveTooManyFiles, fmt::format("limit {}", kMaxArchiveFiles)));
    }
    auto sha = DecodeShaRef(node.content);
    if (!sha) return pellix::Fail(pellix::Wrapf(sha.error(), "decode content sha for {}", pellix::strconv::Quote(path)));
    out.push_back({drive, *sha, zip_path, node.size, node.mtime, false});
    return pellix::Ok();
  };

  // A std::function, because the lambda calls itself for the contents of linked folders. It
  // captures by reference and is used only while this method runs.
  std::function<pellix::Status(const ScopeItem&, const std::string&, int)> visit;
  visit = [&](const ScopeItem& item, const std::string& zip_path, int depth) -> pellix::Status {
    const TreeNode& node = *item.node;
    if (node.type == kNodeTypeDir) {
      // The root folder of a drive without a prefix has an empty path and needs no entry.
      if (!zip_path.empty()) out.push_back({item.drive_id, "", zip_path, 0, node.mtime, true});
      return pellix::Ok();
    }
    if (node.type == kNodeTypeFile) return add_file(item.drive_id, item.path, node, zip_path);
    // Node types other than folder, file and link are left out.
    if (node.type != kNodeTypeSymlink) return pellix::Ok();
    if (depth > kMaxSymlinkDepth) {
      log->Warn("xqsbackup archive: symlink depth {} at {} exceeded, skipped", depth, pellix::strconv::Quote(item.path));
      return pellix::Ok();
    }
    auto leaf = browse->ResolveSymlinkLeaf(ctx, snapshot, item.path, &node, task_id, item.drive_id);
    if (!leaf) {
      // A folder too large to read fails the archive, since its contents would be missing; any
      // other link that cannot be resolved costs only that link and a warning.
      if (pellix::Is(leaf.error(), kErrFolderTooLarge)) return pellix::Fail(leaf.error());
      log->Warn("xqsbackup archive: skip symlink {}: {}", pellix::strconv::Quote(item.path), leaf.error().message());
      return pellix::Ok();
    }
    if (!leaf->node) return pellix::Ok();
    // The target's content is stored under the link's own path, so the zip holds a regular file
    // and no link.
    if (leaf->node->type == kNodeTypeFile) return add_file(item.drive_id, leaf->path, *leaf->node, zip_path);
    if (leaf->node->type != kNodeTypeDir) return pellix::Ok();
    if (!expanded.insert(leaf->path).second) return pellix::Ok();
    auto id = EncodeItemID(item.drive_id, leaf->path);
    if (!id) return pellix::Fail(pellix::Wrap(id.error(), "encode resolved folder id"));
    const std::string base = leaf->path;
    Scope sub;
    sub.item_ids = {*id};
    return browse->ExpandScope(
        ctx, snapshot, sub, options,
        [&, base, zip_path, depth](const ScopeItem& inner) -> pellix::Status {
          // Moves the target's contents below the link. With a link at "Docs/link" to "/Shared",
          // the item "/Shared/x/y.txt" leaves "x/y.txt" and lands at "Docs/link/x/y.txt". The
          // target itself leaves an empty rest and becomes the folder "Docs/link".
          std::string_view rel = inner.path;
          // The root is handled apart because base + "/" would be "//" and match nothing.
          if (base == "/") {
            rel = TrimSlashes(rel);
          } else if (rel == base) {
            // The next test includes the slash, so "/Shared2" is not taken for part of "/Shared".
            rel = {};
          } else if (rel.starts_with(base + "/")) {
            rel.remove_prefix(base.size() + 1);
          }
          // Goes back through visit, so links inside the linked folder are followed too, one level
          // deeper.
          return visit(inner, ArchiveJoin({zip_path, rel}), depth + 1);
        },
        task_id);
  };

  auto top = [&](const ScopeItem& item) -> pellix::Status {
    auto it = prefixes.find(item.drive_id);
    // With the prefix "Bob", "/Docs/a.txt" becomes "Bob/Docs/a.txt".
    const std::string prefix = it == prefixes.end() ? std::string() : it->second;
    return visit(item, ArchiveJoin({prefix, item.path}), 0);
  };
  PX_TRY(browse->ExpandScope(ctx, snapshot, scope, options, top, task_id));
  return out;
}

// ---- the worker -----------------------------------------------------------------------

pellix::Status ArchiveManager::State::WriteEntry(const pellix::Context& ctx, ArchiveJobInternal& job,
                                                 archive::ZipStreamWriter& zip, const ArchiveManifestEntry& entry) {
  // Writes one manifest entry. On any error the zip is left incomplete, so the caller must give up
  // the whole archive.
  if (entry.is_dir) {
    if (auto st = zip.AddDir(entry.zip_path, entry.mtime); !st) {
      return pellix::Fail(pellix::Wrap(ZipFailure(zip, st.error()), "create zip dir entry"));
    }
    return pellix::Ok();
  }
  PX_ASSIGN_OR_RETURN(const std::string key, BlobKey(entry.content_sha, job.state.task_id));
  if (auto st = zip.BeginFile(entry.zip_path, entry.mtime); !st) {
    return pellix::Fail(pellix::Wrap(ZipFailure(zip, st.error()), "create zip entry"));
  }
  // The bytes are checked against the entry's size and hash as they pass: a body that
  // is not the backed-up content fails the archive instead of shipping in it.
  Sha256Stream hash;
  std::int64_t got = 0;
  auto st = browse->DownloadObjectResumable(ctx, key, [&](std::string_view chunk) -> pellix::Status {
    // An error returned from here ends the download, and ZipFailure keeps the error number through
    // to the reason code.
    if (auto w = zip.Write(chunk); !w) return pellix::Fail(ZipFailure(zip, w.error()));
    hash.Update(chunk);
    got += static_cast<std::int64_t>(chunk.size());
    AddDownloadedBytes(job, static_cast<std::int64_t>(chunk.size()));
    return pellix::Ok();
  });
  if (!st) return pellix::Fail(pellix::Wrap(st.error(), "download blob"));
  // The size is compared first because it gives the clearer message: 80 bytes received for a
  // recorded 100 is reported as such and not as a hash mismatch. The bytes are already in the zip
  // by now, which is why RunWorker discards the file.
  if (got != entry.size) {
    return pellix::Fail(pellix::Wrap(
        pellix::Error(kErrBlobIntegrity, fmt::format("{}: {} holds {} bytes, the tree records {}",
                                                     kErrBlobIntegrity.text(), key, got, entry.size)),
        "download blob"));
  }
  if (const std::string sum = hash.HexDigest(); sum != entry.content_sha) {
    return pellix::Fail(pellix::Wrap(BlobHashMismatch(key, entry.content_sha, sum), "download blob"));
  }
  return pellix::Ok();
}

void ArchiveManager::State::RunWorker(const std::shared_ptr<ArchiveJobInternal>& job, SnapshotPtr snapshot,
                                      Scope scope) {
  const pellix::Context& ctx = job->ctx;
  // No done flag is set on this path; ReleaseUnclaimed has already set it, or Claim would have
  // succeeded.
  if (!job->Claim()) return;  // cancelled while it waited for a worker
  try {
    SetStatus(*job, kArchiveInProgress);
    const ArchiveJob start = job->Snapshot();
    if (cfg.notifier) cfg.notifier->OnProgress(start.id, start.Name(), start.created_by, 0, 0);

    // A lambda, so that each early return leaves only the build and the closing steps below still
    // run. Abort is used where an error can stem from cancelling, Fail for local faults.
    const auto run = [&]() {
      // The cloud must answer before anything is planned or written.
      if (auto st = CloudReachablePreflight(ctx, *browse->Cloud(), start.task_id, start.snapshot_id); !st) {
        return Abort(*job, st.error());
      }
      auto manifest = ResolveScope(ctx, *snapshot, start.task_id, scope);
      if (!manifest) return Abort(*job, manifest.error());
      log->Info("archive {}: worker start, manifest entries={}, stage={}", tvorm::ToString(start.id), manifest->size(),
                start.stage_path);
      std::int64_t total = 0;
      // Folders have size 0 and add nothing.
      for (const auto& e : *manifest) total += e.size;
      {
        std::unique_lock lock(job->mu);
        // Set before the first byte arrives, as AddDownloadedBytes divides by it.
        job->total_bytes = total;
      }
      // Nothing is written for an archive the pool cannot hold.
      if (auto free = PoolFreeBytes(*pools, start.pool_id); free && total > 0 && static_cast<std::uint64_t>(total) > *free) {
        return Fail(*job, InsufficientStorage(static_cast<std::uint64_t>(total), *free));
      }

      auto root = pellix::fileio::OpenRoot(job->mount_point);
      if (!root) return Fail(*job, pellix::Wrap(root.error(), "mkdir staging dir"));
      // The folder and the file are open to their owner only.
      auto dir = pellix::fileio::MkdirAllBeneath(
          root->get(), pellix::path::Join({kArchiveStagingRel, tvorm::ToString(start.id)}), 0700);
      if (!dir) return Fail(*job, pellix::Wrap(dir.error(), "mkdir staging dir"));
      auto file = pellix::fileio::CreateBeneath(dir->get(), start.Name(), 0600, pellix::fileio::Links::kNone);
      if (!file) return Fail(*job, pellix::Wrap(file.error(), "create staging file"));
      auto zip = archive::ZipStreamWriter::Open(file->get());
      if (!zip) return Fail(*job, pellix::Wrap(zip.error(), "create staging file"));

      for (const auto& entry : *manifest) {
        // Lets a cancelled job stop between entries, also in a run of folders where no download
        // would notice it.
        if (ctx.Done()) {
          (void)(*zip)->Close();
          // The file is closed before Abort removes the folder it lies in.
          file->Reset();
          return Abort(*job, ctx.Err());
        }
        if (auto st = WriteEntry(ctx, *job, **zip, entry); !st) {
          (void)(*zip)->Close();
          file->Reset();
          return Abort(*job, pellix::Wrapf(st.error(), "entry {}", entry.zip_path));
        }
      }
      // Sent while the status is still in progress; a client must go by the status and not by 100
      // percent.
      SetProgress(*job, 100);
      // Closing writes the zip's directory, without which the file cannot be read. The order from
      // here on is fixed: close the zip, sync, close the file, and only then ready, because
      // DownloadArchive opens the file as soon as it sees that status.
      if (auto st = (*zip)->Close(); !st) return Fail(*job, pellix::Wrap(ZipFailure(**zip, st.error()), "close zip"));
      if (::fsync(file->get()) != 0) return Fail(*job, pellix::Wrap(SysError(errno), "sync staging file"));
      // Release hands over the descriptor, so a close error can be seen and the UniqueFd does not
      // close it again.
      if (::close(file->Release()) != 0) return Fail(*job, pellix::Wrap(SysError(errno), "sync staging file"));
      SetStatus(*job, kArchiveReady);
      if (cfg.notifier) cfg.notifier->OnCreated(start.id, start.Name(), start.created_by);
    };
    run();
  } catch (const std::exception& e) {
    // An exception must end here: if it skipped the steps below, done would stay false and
    // CancelArchive would wait without end.
    Fail(*job, pellix::Errorf("worker panic: {}", e.what()));
  } catch (...) {
    Fail(*job, pellix::Errorf("worker panic: {}", "unknown fault"));
  }
  // The work is over; this ends the job's own context.
  job->cancel();
  {
    std::lock_guard lock(job->done_mu);
    // Set under done_mu, so a waiter that has just tested the flag cannot miss the wake-up. It
    // comes after the final status, so whoever wakes sees the outcome.
    job->done = true;
  }
  job->done_cv.notify_all();
}

}  // namespace tavix::xqsbackup
