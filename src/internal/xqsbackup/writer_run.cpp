/*
 * Runs one backup cycle of a task into cloud storage and the smaller jobs around it: health check,
 * configuration push, reports and the sweep after a restore. Run takes the task lock, checks
 * subscription and capacity, then walks the drives one after another; FinalizeSnapshot reads the
 * stored drive entries back and builds the manifest from them. Side threads sample and report
 * progress from a shared tracker. Two contexts run through it: stopping the run's own ends the
 * walking, while the caller's still carries the commits that turn the finished drives into a
 * snapshot.
 */
#include "internal/xqsbackup/writer_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "internal/xqsbackup/verified.h"
#include "pkg/tvorm/codec.h"
#include "pkg/xqs/nettrace/nettrace.h"
#include "pkg/util/errorlog/errorlog.h"

namespace tavix::xqsbackup {

namespace {

model::Time NowUTC() {
  // Cut to whole microseconds, the precision used here for the times in the results and the
  // manifest.
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

std::string Id(const Uuid& id) { return tvorm::ToString(id); }

bool IsZero(const Uuid& id) { return id == Uuid{}; }

// Runs `f` when leaving the scope.
class Defer {
 public:
  explicit Defer(std::function<void()> f) : f_(std::move(f)) {}
  ~Defer() {
    if (f_) f_();
  }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  std::function<void()> f_;
};

}  // namespace

// Keeps a run's warning list bounded over many drives. With a limit of 10, a list of 8 and 5 more,
// room is 2: two are added, then one "warnings_truncated" entry, which makes 11. The next call
// finds 11 >= 10 and returns at once, so the notice appears once at most.
void AppendWarningsBounded(std::vector<SnapshotWarning>& list, const std::vector<SnapshotWarning>& more) {
  if (list.size() >= kMaxRunWarnings) return;
  const std::size_t room = kMaxRunWarnings - list.size();
  if (more.size() <= room) {
    list.insert(list.end(), more.begin(), more.end());
    return;
  }
  list.insert(list.end(), more.begin(), more.begin() + static_cast<std::ptrdiff_t>(room));
  list.push_back(SnapshotWarning{
      "warnings_truncated", Uuid{}, "",
      fmt::format("aggregate warnings truncated at {} entries; per-drive failed_count carries the true tally",
                  kMaxRunWarnings)});
}

// Counts what a backup of `root` would meet, as {items, bytes}. Directories count as items without
// bytes, and the root itself is not counted: a root holding b (5 bytes) and a/c (10 bytes) gives
// {3, 15}. What cannot be opened or read is skipped silently, and a cancelled context returns the
// count so far, so the figure is an estimate.
std::pair<std::int64_t, std::int64_t> PrecountFiles(const pellix::Context& ctx, const std::string& root,
                                                    const std::vector<std::string>& scope) {
  std::int64_t items = 0;
  std::int64_t bytes = 0;
  // An explicit stack instead of recursion: a deep tree needs neither call depth nor a descriptor
  // per level, since one directory is open at a time.
  std::vector<std::string> stack{root};
  while (!stack.empty() && !ctx.Done()) {
    const std::string dir_path = std::move(stack.back());
    stack.pop_back();
    // O_NOFOLLOW refuses a path that has turned into a symbolic link since it was examined, so the
    // count does not leave the drive through it.
    const int fd = ::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // From success on, the descriptor belongs to `dir` and closedir releases it; only on failure
    // must it be closed by hand.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      continue;
    }
    while (const dirent* d = ::readdir(dir)) {
      const std::string_view n(d->d_name);
      if (n == "." || n == "..") continue;
      // A root such as "/" already ends in a slash, and a doubled one would disturb the path
      // relative to the root that the scope is compared with.
      std::string child = dir_path.ends_with('/') ? dir_path + std::string(n) : dir_path + "/" + std::string(n);
      if (!InScope(scope, DriveRelPath(root, child))) continue;
      struct stat st{};
      // lstat describes a link itself, not its target, so links, sockets and devices match neither
      // branch below and are not counted.
      if (::lstat(child.c_str(), &st) != 0) continue;
      if (S_ISREG(st.st_mode)) {
        ++items;
        bytes += st.st_size;
      } else if (S_ISDIR(st.st_mode)) {
        ++items;
        stack.push_back(std::move(child));
      }
    }
    ::closedir(dir);
  }
  return {items, bytes};
}

// Gives closing writes a context that still works. A live `ctx` is passed through with an empty
// cancel function; one that is done is replaced by a fresh context limited to 5 seconds, detached
// from the cancelled one.
std::pair<pellix::Context, pellix::CancelFunc> FinalizeWriteCtx(const pellix::Context& ctx) {
  if (!ctx.Done()) return {ctx, pellix::CancelFunc{}};
  return pellix::WithTimeout(pellix::Context::Background(), std::chrono::seconds(5));
}

pellix::Result<std::shared_ptr<BackupWriter>> BackupWriter::New(std::shared_ptr<xqs::CloudStorage> cloud,
                                                                std::shared_ptr<DriveResolver> resolver,
                                                                WriterConfig cfg) {
  if (!cloud) return pellix::Failf("xqsbackup: writer: cloud storage must not be nil");
  if (!resolver) return pellix::Failf("xqsbackup: writer: drive resolver must not be nil");
  PX_TRY(cfg.Check());
  // The constructor checks nothing itself; by this point both pointers are set and the
  // configuration has passed its own check.
  return std::shared_ptr<BackupWriter>(new BackupWriter(std::move(cloud), std::move(resolver), std::move(cfg)));
}

BackupWriter::BackupWriter(std::shared_ptr<xqs::CloudStorage> cloud, std::shared_ptr<DriveResolver> resolver,
                           WriterConfig cfg)
    : cloud_(std::move(cloud)),
      resolver_(std::move(resolver)),
      cfg_(std::move(cfg)),
      blob_pool_workers_(cfg_.blob_pool_workers > 0 ? cfg_.blob_pool_workers : 4),
      tree_pool_workers_(cfg_.tree_pool_workers > 0 ? cfg_.tree_pool_workers : 8),
      usage_book_(cloud_, cfg_.storage_usage, cfg_.logger) {}

// Fills the tracker's totals before the copy starts, for the progress fraction and the capacity
// check. A drive that does not resolve adds nothing and is only logged; the backup loop resolves
// it again and records the failure there.
void BackupWriter::PrecountAllDrives(const pellix::Context& run_ctx, const RunRequest& req, ProgressTracker& tracker) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // fetch_add hands each index to exactly one thread, so a slow drive holds up one thread while
    // the others take the rest. The totals are atomic for the same reason.
    for (std::size_t i = next.fetch_add(1); i < req.drive_ids.size(); i = next.fetch_add(1)) {
      if (run_ctx.Done()) return;
      const Uuid& drive = req.drive_ids[i];
      auto got = resolver_->ResolveDrive(run_ctx, drive);
      if (got.err) {
        cfg_.logger->Warn("xqsbackup precount: drive {} resolve failed: {}", Id(drive), *got.err);
        continue;
      }
      std::vector<std::string> scope;
      if (req.drive_sub_paths) {
        if (auto it = req.drive_sub_paths->find(drive); it != req.drive_sub_paths->end()) scope = it->second;
      }
      const auto [items, bytes] = PrecountFiles(run_ctx, got.resolution.root_path, scope);
      tracker.total_items.fetch_add(items);
      tracker.total_bytes.fetch_add(bytes);
    }
  };
  std::vector<std::thread> threads;
  // At most 4 threads, and no more than there are drives: 10 drives get 4, 2 drives get 2. They
  // are joined below because `work` refers to locals of this function.
  const std::size_t n = std::min<std::size_t>(4, req.drive_ids.size());
  for (std::size_t i = 0; i < n; ++i) threads.emplace_back(work);
  for (auto& t : threads) t.join();
}

// Refuses a first backup that cannot fit. With 100 bytes of quota and 70 used, 30 are available: a
// need of 40 fails, a need of 30 passes. It is a courtesy check, so a missing usage source, a
// failed listing or a failed fetch lets the run go on.
pellix::Status BackupWriter::CheckInitialCapacity(const pellix::Context& run_ctx, std::int64_t need,
                                                  const Uuid& task_id) {
  if (!cfg_.usage) return pellix::Ok();
  auto ids = ListSnapshotIDsForTask(run_ctx, *cloud_, task_id);
  if (!ids) {
    cfg_.logger->Warn("xqsbackup writer: capacity check skipped, snapshot list failed: {}", ids.error());
    return pellix::Ok();
  }
  // Once the task has a snapshot, the full size of its drives no longer says how much a new one
  // has to upload, so the comparison is made for the first one only.
  if (!ids->empty()) return pellix::Ok();
  auto usage = cfg_.usage->GetUsage(run_ctx);
  if (!usage) {
    cfg_.logger->Warn("xqsbackup writer: capacity check skipped, usage fetch failed: {}", usage.error());
    return pellix::Ok();
  }
  const std::int64_t available = usage->total_quota_bytes - usage->total_used_bytes;
  // A quota of 0 or less is not taken as a limit.
  if (usage->total_quota_bytes > 0 && available < need) {
    return pellix::Fail(pellix::Error(kErrInsufficientStorage,
                                      fmt::format("xqs capacity check: {}: need {} bytes, {} available",
                                                  kErrInsufficientStorage.text(), need, available)));
  }
  return pellix::Ok();
}

DriveResult BackupWriter::RunSingleDrive(const pellix::Context& run_ctx, const Uuid& drive_id,
                                         const std::vector<std::string>& scope, util::errorlog::Logger* error_log,
                                         Slots& blob, Slots& tree, ProgressTracker& tracker, const Uuid& task_id) {
  DriveResult r;
  r.drive_id = drive_id;
  // Failed until proven otherwise, so both early returns below report the right status without
  // setting it.
  r.status = std::string(kStatusFailed);
  auto got = resolver_->ResolveDrive(run_ctx, drive_id);
  const auto& res = got.resolution;
  if (got.err) {
    // The resolver may fail and still know the drive, for example when it is locked; whatever it
    // filled in is kept so that the result can name the drive.
    r.drive_name = res.display_name;
    r.drive_type = res.type;
    r.owner_user_id = res.owner_user_id;
    r.warnings.push_back(SnapshotWarning{"drive_resolve_failed", drive_id, "", got.err->message()});
    r.resolve_err = *got.err;
    cfg_.logger->Warn("xqsbackup writer: drive {} resolve failed: {}", Id(drive_id), *got.err);
    return r;
  }
  r.drive_name = res.display_name;
  r.drive_type = res.type;
  r.owner_user_id = res.owner_user_id;
  r.drive_root_uid = res.owner_uid;
  r.drive_root_gid = res.owner_gid;
  // The slots and the tracker belong to the run, not to this drive, so the limits on parallel work
  // and the progress figures hold across drives.
  WalkParams params{.cloud = cloud_.get(),
                    .logger = cfg_.logger,
                    .root_path = res.root_path,
                    .scope = scope,
                    .error_log = error_log,
                    .blob_slots = &blob,
                    .tree_slots = &tree,
                    .tracker = &tracker,
                    .task_id = task_id,
                    .drive_id = drive_id};
  auto walked = WalkDrive(run_ctx, params);
  if (!walked) {
    r.warnings.push_back(SnapshotWarning{"drive_walk_failed", drive_id, res.root_path, walked.error().message()});
    // Run ends the whole cycle on a terminal error found in resolve_err. Other walk errors stay a
    // warning, and the next drive is still tried.
    if (IsTerminalCloudErr(walked.error())) r.resolve_err = walked.error();
    cfg_.logger->Error("xqsbackup writer: drive {} walk failed: {}", Id(drive_id), walked.error());
    return r;
  }
  r.root_tree_sha = walked->root_tree_sha;
  r.reach_sha = walked->reach_sha;
  r.reach_body = std::move(walked->reach_body);
  r.item_count = walked->item_count;
  r.total_size = walked->total_size;
  r.failed_count = walked->failed_count;
  r.failed_sample = std::move(walked->failed_sample);
  r.warnings.insert(r.warnings.end(), walked->warnings.begin(), walked->warnings.end());
  // Without a root tree there is nothing to restore from, so the drive has failed even if no
  // single item was counted as failed. With a tree, one failed item is enough for
  // "partiallySuccessful".
  if (r.root_tree_sha.empty()) {
    r.status = std::string(kStatusFailed);
  } else if (r.failed_count < 1) {
    r.status = std::string(kStatusSuccessful);
  } else {
    r.status = std::string(kStatusPartiallySuccessful);
  }
  return r;
}

// Stores the final entry of a drive over the in-progress one that Run wrote. The reach manifest
// goes first, so an entry does not name a body that failed to upload. If either step fails, the
// in-progress entry stays behind and FinalizeSnapshot turns it into a failed one.
pellix::Status BackupWriter::CommitDriveFinish(const pellix::Context& ctx, const DriveResult& d, const RunRequest& req) {
  if (!d.reach_body.empty()) {
    BytesReader reader(d.reach_body);
    ObjectMetadata meta{{std::string(kContentShaMeta), d.reach_sha}};
    if (auto st = cloud_->Upload(ctx, SnapshotDriveReachKey(req.task_id, req.snapshot_id, d.drive_id), reader, meta);
        !st) {
      return pellix::Fail(pellix::Wrap(st.error(), "upload reach manifest"));
    }
  }
  DriveEntry e;
  e.drive_id = d.drive_id;
  e.drive_name = d.drive_name;
  e.drive_type = d.drive_type;
  e.owner_user_id = d.owner_user_id;
  e.drive_root_uid = d.drive_root_uid;
  e.drive_root_gid = d.drive_root_gid;
  e.status = d.status;
  e.item_count = d.item_count;
  e.total_size = d.total_size;
  e.failed_count = d.failed_count;
  e.failed_sample = d.failed_sample;
  // A drive that failed before its tree was stored has no hash, and the reference is left unset
  // instead of pointing at nothing.
  if (!d.root_tree_sha.empty()) e.root_tree_id = ShaRef(d.root_tree_sha);
  if (!d.reach_sha.empty()) e.reach_sha256 = ShaRef(d.reach_sha);
  return UploadDriveEntry(ctx, *cloud_, req.task_id, req.snapshot_id, e);
}

// Builds the manifest from the entries found in storage, not from memory, so it claims only what
// was really committed. Take drives A, B and C, where A is stored, B's final commit failed and the
// run stopped before C: A counts as successful, B is still in progress and becomes failed, and C
// gets a made-up failed entry. `result` is then brought in line: 1 successful, 0 partial, 2
// failed.
pellix::Status BackupWriter::FinalizeSnapshot(const pellix::Context& ctx, RunResult& result, int keep,
                                              const RunRequest& req) {
  std::vector<DriveEntry> entries;
  std::vector<SnapshotWarning> lost;
  auto listed = cloud_->ListPrefixWithMetadata(
      ctx, SnapshotDrivesPrefix(req.task_id, req.snapshot_id), [&](const xqs::ObjectInfo& info) {
        // Reach manifests and other objects may share the prefix; only JSON objects are considered
        // as entries.
        if (!info.key.ends_with(".json")) return pellix::Ok();
        auto sha_it = info.file_info.find(std::string(kContentShaMeta));
        pellix::Result<std::string> body =
            sha_it == info.file_info.end() || sha_it->second.empty()
                ? pellix::Result<std::string>(pellix::Failf("missing content-sha256 header"))
                : DownloadVerified(ctx, *cloud_, info.key, info, kMetaObjectCap, sha_it->second);
        if (!body) {
          cfg_.logger->Warn("xqsbackup writer: drive entry {} download failed: {}", info.key, body.error());
          lost.push_back(SnapshotWarning{"drive_entry_lost", Uuid{}, info.key, body.error().message()});
          // Returning Ok keeps the listing going: one damaged entry costs its own drive, which is
          // filled in as failed below, and leaves a warning, but not the snapshot.
          return pellix::Ok();
        }
        auto entry = ParseDriveEntry(*body);
        if (!entry) {
          cfg_.logger->Warn("xqsbackup writer: drive entry {} parse failed: {}", info.key, entry.error());
          lost.push_back(SnapshotWarning{"drive_entry_lost", Uuid{}, info.key, entry.error().message()});
          return pellix::Ok();
        }
        entries.push_back(std::move(*entry));
        return pellix::Ok();
      });
  if (!listed) return pellix::Fail(pellix::Wrap(listed.error(), "list drive entries"));
  result.warnings.insert(result.warnings.end(), lost.begin(), lost.end());

  // Only entries of the drives this run was asked for count; a stray object is ignored.
  std::erase_if(entries, [&](const DriveEntry& e) {
    return std::find(req.drive_ids.begin(), req.drive_ids.end(), e.drive_id) == req.drive_ids.end();
  });
  // The cycle is over, so an entry still in progress means that its final commit never arrived.
  for (auto& e : entries) {
    if (e.status == kDriveStatusInProgress) e.status = std::string(kDriveStatusFailed);
  }
  auto find_result = [&](const Uuid& id) -> DriveResult* {
    for (auto& d : result.drives) {
      if (d.drive_id == id) return &d;
    }
    return nullptr;
  };
  for (const auto& id : req.drive_ids) {
    if (std::any_of(entries.begin(), entries.end(), [&](const DriveEntry& e) { return e.drive_id == id; })) continue;
    DriveEntry e;
    e.drive_id = id;
    e.status = std::string(kDriveStatusFailed);
    if (const auto* d = find_result(id)) {
      e.drive_name = d->drive_name;
      e.drive_type = d->drive_type;
      e.owner_user_id = d->owner_user_id;
    } else {
      // Reached for a drive the loop never got to. The error is not looked at, as only the name,
      // type and owner are wanted here and they may stay empty.
      auto got = resolver_->ResolveDrive(ctx, id);
      e.drive_name = got.resolution.display_name;
      e.drive_type = got.resolution.type;
      e.owner_user_id = got.resolution.owner_user_id;
    }
    entries.push_back(std::move(e));
  }
  for (const auto& e : entries) {
    if (auto* d = find_result(e.drive_id)) {
      // Storage has the last word over the status that Run worked out in memory.
      d->status = e.status;
    } else {
      DriveResult nd;
      nd.drive_id = e.drive_id;
      nd.drive_name = e.drive_name;
      nd.drive_type = e.drive_type;
      nd.owner_user_id = e.owner_user_id;
      nd.status = e.status;
      nd.resolve_err = pellix::Error(kErrDriveNotReached);
      result.drives.push_back(std::move(nd));
    }
  }

  Snapshot m;
  m.task_id = req.task_id;
  m.task_name = req.task_name;
  m.version_id = req.version_id;
  m.snapshot_limit = keep;
  m.task_status = DeriveTaskStatus(entries);
  // A source that no longer exists has no drive entry to show its absence, so a fully successful
  // cycle is lowered here. Partial and failed states are left as they are.
  if (m.task_status == kStatusSuccessful && req.has_missing_sources) {
    m.task_status = std::string(kStatusPartiallySuccessful);
  }
  // Run has already counted while looping; the figures start again from 0 so that they match the
  // entries in the manifest and nothing is counted twice.
  result.drive_success = result.drive_partial = result.drive_failed = 0;
  result.item_count = result.total_size = 0;
  for (const auto& e : entries) {
    m.item_count += e.item_count;
    m.total_size += e.total_size;
    if (e.status == kDriveStatusSuccessful) {
      ++result.drive_success;
    } else if (e.status == kDriveStatusPartiallySuccessful) {
      ++result.drive_partial;
    } else {
      ++result.drive_failed;
    }
  }
  m.drives = std::move(entries);
  m.warnings = result.warnings;
  m.created_at = result.started;
  m.completed_at = result.completed;
  const std::string body = MarshalCanonical(m);
  result.task_status = m.task_status;
  result.item_count = m.item_count;
  result.total_size = m.total_size;

  // This upload is the commit point. On failure the function returns before the state object is
  // deleted and before the result carries a manifest to report.
  BytesReader reader(body);
  if (auto st = cloud_->Upload(ctx, SnapshotManifestKey(req.task_id, req.snapshot_id), reader, ManifestMetadata(m, body));
      !st) {
    return pellix::Fail(st.error());
  }
  result.cloud_report = CloudReport{};
  result.cloud_report.latest_snapshot_manifest = body;
  const std::string state_key = SnapshotStateKey(req.task_id, req.snapshot_id);
  // Deleted only after the manifest is stored, so an interruption between the two leaves both
  // rather than neither. A failed deletion is logged and does not undo the snapshot.
  if (auto st = cloud_->DeleteObject(ctx, state_key); !st) {
    cfg_.logger->Warn("xqsbackup writer: delete {}: {}", state_key, st.error());
  }
  // Done after the upload; a cache emptied earlier could be filled again from the state before
  // this snapshot.
  if (cfg_.browse_cache) {
    cfg_.browse_cache->InvalidateSnapshot(req.task_id, req.snapshot_id);
    cfg_.browse_cache->InvalidateSnapshotList(req.task_id);
  }
  return pellix::Ok();
}

// Early refusals carry an error and no result. Once the error log is set up, each exit goes
// through `finish` and carries a result, with an error as well if the cycle broke off. The
// deferred steps then unwind in reverse: live usage, error log, progress threads, traffic log,
// cycle registration and, last, the task lock.
RunOutcome BackupWriter::Run(const pellix::Context& caller_ctx, const pellix::Context& caller_run_ctx,
                             const RunRequest& req) {
  if (IsZero(req.task_id)) return {std::nullopt, pellix::Error("xqsbackup: writer.Run: task id is required")};
  if (IsZero(req.snapshot_id)) return {std::nullopt, pellix::Error("xqsbackup: writer.Run: snapshot id is required")};
  if (req.drive_ids.empty()) {
    return {std::nullopt, pellix::Error("xqsbackup: writer.Run: at least one drive must be selected")};
  }
  const std::string task = Id(req.task_id);
  if (cfg_.delete_probe && cfg_.delete_probe->IsDeletingForTask(req.task_id)) {
    return {std::nullopt, pellix::Error(kErrDeleteAllInFlight, fmt::format("{}: {}", kErrDeleteAllInFlight.text(), task))};
  }
  auto release = LockTask(cfg_.locks.get(), caller_ctx, req.task_id);
  if (!release) return {std::nullopt, pellix::Wrap(release.error(), "xqsbackup writer: acquire task lock")};
  Defer unlock([&] { (*release)(); });
  // Registered under the lock and ended before it is released, so a registered cycle of this kind
  // holds the task's lock for its whole span.
  if (cfg_.cycle_registry) cfg_.cycle_registry->Begin(req.task_id, req.snapshot_id);
  Defer end_cycle([&] {
    if (cfg_.cycle_registry) cfg_.cycle_registry->End(req.task_id, req.snapshot_id);
  });

  RunResult result;
  result.snapshot_id = req.snapshot_id;
  result.version_id = req.version_id;
  result.started = NowUTC();
  Slots blob_slots(blob_pool_workers_);
  Slots tree_slots(tree_pool_workers_);
  auto tracker = std::make_shared<ProgressTracker>();

  // Every request of the run is counted into one traffic record, logged as the run goes.
  auto net_stats = std::make_shared<xqs::nettrace::Stats>();
  // Both contexts feed the same statistics. `ctx` is for work that must finish even when the run
  // is stopped, `run_ctx` for work that should end with it.
  const pellix::Context ctx = xqs::nettrace::WithStats(caller_ctx, net_stats);
  const pellix::Context run_ctx = xqs::nettrace::WithStats(caller_run_ctx, net_stats);
  auto write_net = xqs::nettrace::LogNet(cfg_.logger, fmt::format("backup task={} run={}", task, Id(req.task_run_id)),
                                    net_stats, xqs::nettrace::BackupNetFields([tracker] {
                                      return std::pair{tracker->bytes.load() + tracker->inflight.load(),
                                                       tracker->items.load()};
                                    }));
  Defer net_log([&] { write_net(); });

  // Progress sampling and reporting, stopped when the run returns.
  std::atomic<std::shared_ptr<const ProgressSnapshot>> latest{
      std::make_shared<const ProgressSnapshot>(ProgressSnapshot{.progress = req.progress_floor})};
  // Detached from both run contexts, so the sampler has a stop signal of its own that the deferred
  // step below gives. The reporter's signal also follows the caller's context.
  auto stop_progress = pellix::WithCancel(pellix::Context::Background());
  auto stop_reporter = pellix::WithCancel(ctx);
  std::thread sampler;
  std::thread reporter;
  if (req.on_progress || HasReporter()) {
    sampler = std::thread([&, tracker] {
      EmitProgress(
          run_ctx, stop_progress.first, *tracker,
          [&](const ProgressSnapshot& snap) {
            // A new immutable snapshot is swapped in instead of changing the old one, so the
            // reporter reads a consistent set of values without a lock.
            latest.store(std::make_shared<const ProgressSnapshot>(snap));
            if (req.on_progress) req.on_progress(snap);
          },
          cfg_.progress_every, req.progress_floor, cfg_.logger);
    });
  }
  if (HasReporter()) {
    reporter = std::thread([&] { ReportProgress(stop_reporter.first, latest, req.task_id); });
  }
  // Both threads use locals of this function by reference, so they must be joined before those go.
  // A thread that was never started is not joinable and is skipped.
  Defer stop_sampler([&] {
    stop_reporter.second();
    stop_progress.second();
    if (sampler.joinable()) sampler.join();
    if (reporter.joinable()) reporter.join();
  });

  std::unique_ptr<util::errorlog::Logger> error_log;
  const std::string error_rel = Id(req.task_run_id) + "0.log";
  // Needs both a directory and a run id to name the file; otherwise the logger stays null and the
  // walk is given a null pointer.
  if (!cfg_.error_log_dir.empty() && !IsZero(req.task_run_id)) {
    error_log = std::make_unique<util::errorlog::Logger>(cfg_.error_log_dir, error_rel, cfg_.logger);
  }
  RunOutcome out;
  // Asks for errors before closing, while the logger still exists. The reset makes a second call
  // do nothing, which matters because `finish` calls it and the deferred step does so again.
  auto close_log = [&] {
    if (!error_log) return;
    if (error_log->HasErrors() && out.result) out.result->error_list_path = error_rel;
    if (auto st = error_log->Close(); !st) cfg_.logger->Warn("xqsbackup writer: close error log: {}", st.error());
    error_log.reset();
  };
  Defer close_log_at_exit(close_log);
  // The outcome is complete, error list path included, before the deferred steps run.
  auto finish = [&](std::optional<pellix::Error> err) {
    out.result = std::move(result);
    out.err = std::move(err);
    close_log();
  };

  if (cfg_.subscription) {
    // Comes before anything is written to the cloud, so a refused subscription leaves no
    // half-begun snapshot behind.
    if (auto st = cfg_.subscription->Preflight(run_ctx, CapabilityIntent::kWrite); !st) {
      auto err = pellix::Wrap(st.error(), "xqs subscription preflight");
      result.task_status = std::string(kStatusFailed);
      result.completed = NowUTC();
      result.err.push_back(err);
      finish(err);
      return out;
    }
  }
  // 0 means "no known limit": it is what remains when there is no policy or the fetch fails, and
  // it switches off the sweep at the end, so no version is removed on a guess.
  int keep = 0;
  if (cfg_.retention_policy) {
    auto k = cfg_.retention_policy->KeepVersions(run_ctx);
    if (!k) {
      cfg_.logger->Warn("xqsbackup writer: keepVersions fetch failed; sweep skipped this cycle: {}", k.error());
    } else {
      keep = *k;
    }
  }
  PrecountAllDrives(run_ctx, req, *tracker);
  if (auto st = CheckInitialCapacity(run_ctx, tracker->total_bytes.load(), req.task_id); !st) {
    result.task_status = std::string(kStatusFailed);
    result.completed = NowUTC();
    result.err.push_back(st.error());
    finish(st.error());
    return out;
  }
  auto stop_live = usage_book_.TrackLive(run_ctx, tracker, req.task_id);
  Defer stop_live_at_exit([&] { stop_live(); });

  // Written before the first drive object and deleted once the manifest is stored. A state object
  // without a manifest beside it thus belongs to a snapshot that was begun and not completed.
  SnapshotState state;
  state.task_id = req.task_id;
  state.task_name = req.task_name;
  state.version_id = req.version_id;
  state.snapshot_limit = keep;
  state.created_at = result.started;
  if (auto st = UploadSnapshotState(run_ctx, *cloud_, req.task_id, req.snapshot_id, state); !st) {
    finish(pellix::Wrap(st.error(), "upload state.json"));
    return out;
  }

  for (const auto& drive : req.drive_ids) {
    // A stopped run leaves the loop but not the function: the drives done so far are still
    // finalized, and the others appear in the manifest as failed.
    if (run_ctx.Done()) break;
    DriveEntry start;
    start.drive_id = drive;
    start.status = std::string(kDriveStatusInProgress);
    // Marks the drive as begun. Failure is not fatal, since FinalizeSnapshot also adds a failed
    // entry for a drive that has none; the error is kept in result.err.
    if (auto st = UploadDriveEntry(run_ctx, *cloud_, req.task_id, req.snapshot_id, start); !st) {
      cfg_.logger->Warn("xqsbackup writer: drive {} commit start: {}", Id(drive), st.error());
      result.err.push_back(pellix::Wrapf(st.error(), "commit drive start {}", Id(drive)));
    }
    std::vector<std::string> scope;
    if (req.drive_sub_paths) {
      if (auto it = req.drive_sub_paths->find(drive); it != req.drive_sub_paths->end()) scope = it->second;
    }
    DriveResult d = RunSingleDrive(run_ctx, drive, scope, error_log.get(), blob_slots, tree_slots, *tracker,
                                   req.task_id);
    // Uses the caller's context, so a drive whose walk has ended is recorded even if the run was
    // stopped meanwhile.
    if (auto st = CommitDriveFinish(ctx, d, req); !st) {
      cfg_.logger->Error("xqsbackup writer: drive {} commit finish: {}", Id(drive), st.error());
      d.status = std::string(kStatusFailed);
      d.warnings.push_back(SnapshotWarning{"drive_commit_failed", drive, "", st.error().message()});
    }
    if (d.status == kStatusSuccessful) {
      ++result.drive_success;
    } else if (d.status == kStatusPartiallySuccessful) {
      ++result.drive_partial;
    } else {
      ++result.drive_failed;
    }
    result.item_count += d.item_count;
    result.total_size += d.total_size;
    AppendWarningsBounded(result.warnings, d.warnings);
    // Worked out before `d` is moved into the list. After a terminal cloud error the remaining
    // drives would fail the same way, so they are not tried.
    const bool terminal = d.resolve_err && IsTerminalCloudErr(*d.resolve_err);
    d.reach_body.clear();  // stored already; not kept for the whole run
    result.drives.push_back(std::move(d));
    if (terminal) {
      cfg_.logger->Error("xqsbackup writer: aborting run task={}: terminal cloud error: {}", task,
                         *result.drives.back().resolve_err);
      break;
    }
  }
  // Set before finalizing because the manifest copies this time.
  result.completed = NowUTC();

  if (auto st = FinalizeSnapshot(ctx, result, keep, req); !st) {
    cfg_.logger->Error("xqsbackup writer: finalize snapshot {}: {}", Id(req.snapshot_id), st.error());
    finish(pellix::Wrap(st.error(), "finalize snapshot"));
    return out;
  }
  // Ends the live usage tracking before the final figure is saved below. The deferred step calls
  // it again, so it has to bear a second call.
  stop_live();

  // -1 stands for "no figure": it stays when the sweep is switched off, deferred or failed, and is
  // replaced by the sweep's result otherwise.
  std::int64_t figure = -1;
  if (cfg_.retention && keep > 0) {
    // The run was stopped while its caller goes on. Deleting old versions can take long, so it is
    // left to the next cycle rather than delaying the stop.
    if (run_ctx.Done() && !ctx.Done()) {
      cfg_.logger->Info("xqsbackup writer: run stopped, retention sweep deferred to next cycle task={}", task);
    } else {
      auto sweep_ctx = pellix::WithCancel(ctx);
      // Passes a stop of the run on to the sweep, which otherwise follows only the caller's
      // context. Being declared after sweep_ctx, the callback is removed before the context it
      // uses is destroyed.
      std::stop_callback on_stop(run_ctx.token(), [&] { sweep_ctx.second(); });
      auto swept = cfg_.retention->Sweep(sweep_ctx.first, keep, req.task_id);
      if (!swept) {
        cfg_.logger->Warn("xqsbackup writer: retention sweep task={}: {}", task, swept.error());
      } else {
        figure = *swept;
      }
    }
  }
  usage_book_.Save(run_ctx, figure, req.task_id);
  // The task's lock is still held here, and the prefix limits the clean-up to this task, so
  // uploads of other tasks are not touched.
  auto removed = cloud_->RemoveIncompleteUploads(ctx, TaskPrefix(req.task_id));
  if (removed.error) {
    cfg_.logger->Warn("xqsbackup writer: remove incomplete uploads task={}: {}", task, *removed.error);
  } else if (removed.count > 0) {
    cfg_.logger->Info("xqsbackup writer: reclaimed {} incomplete upload(s) task={}", removed.count, task);
  }
  finish(std::nullopt);
  return out;
}

pellix::Status BackupWriter::CheckHealth(const pellix::Context& ctx, const Uuid&) {
  if (!cloud_) return pellix::Failf("xqsbackup: writer: cloud storage not configured");
  // Asks for read capability only, a weaker demand than the write preflight at the start of a
  // cycle.
  if (cfg_.subscription) return cfg_.subscription->Preflight(ctx, CapabilityIntent::kRead);
  return pellix::Ok();
}

pellix::Status BackupWriter::SendReport(const pellix::Context& ctx, const Uuid& task_id,
                                       const drivecloud::Report& report) {
  // A configured function takes the place of the service client, so reports can be redirected in
  // one spot.
  if (cfg_.send_report) return cfg_.send_report(ctx, Id(task_id), report);
  return drivecloud::Client::Report(cfg_.cloud_reporter.get(), ctx, Id(task_id), report);
}

// Body of the reporter thread. It reports at once and then waits 2.5, 5, 10 and 20 seconds,
// staying at 20, so short runs show progress early and long ones cause little traffic. It returns
// when the context is cancelled.
void BackupWriter::ReportProgress(const pellix::Context& ctx,
                                  const std::atomic<std::shared_ptr<const ProgressSnapshot>>& latest,
                                  const Uuid& task_id) {
  std::chrono::milliseconds interval{2500};
  for (;;) {
    const auto began = std::chrono::steady_clock::now();
    drivecloud::Progress progress;
    progress.percent = 0;
    if (auto snap = latest.load()) {
      // The fraction is cut, not rounded: 0.756 becomes 75. The remaining time is rounded up, 1.2
      // seconds to 2, and is left out when it is 0.
      progress.percent = static_cast<std::int64_t>(snap->progress * 100);
      const auto secs = std::chrono::ceil<std::chrono::seconds>(snap->eta).count();
      if (secs > 0) progress.eta = secs;
    }
    progress.storage_usage = usage_book_.Current(ctx, task_id);
    drivecloud::Report report;
    report.progress = progress;
    // A report that fails because the run is ending is expected and not logged.
    if (auto st = SendReport(ctx, task_id, report); !st && !ctx.Done()) {
      cfg_.logger->Debug("failed to report progress of xqs task {}: {}", Id(task_id), st.error());
    }
    // The time spent on sending is taken off the wait, so the pace does not drift. If sending took
    // longer than the interval there is no sleep, and the context is checked directly instead.
    const auto left = began + interval - std::chrono::steady_clock::now();
    if (left > std::chrono::steady_clock::duration::zero() ? !ctx.SleepFor(left) : ctx.Done()) return;
    interval = std::min(interval * 2, std::chrono::milliseconds(20'000));
  }
}

void BackupWriter::ReportToCloud(const pellix::Context& ctx, const std::string& task_config,
                                 const std::string& manifest, LastRun last_run, double progress,
                                 const Uuid& task_id) {
  if (!HasReporter()) return;
  drivecloud::Report report;
  report.task_config = task_config;
  report.latest_snapshot_manifest = manifest;
  drivecloud::LastRun lr;
  lr.status = last_run.status;
  // A zero time means unknown and is left out, so the service does not record it as a real date.
  if (last_run.finished_at != model::kZeroTime) lr.finished_at = last_run.finished_at;
  lr.error_codes = last_run.error_codes;
  // Taken from the usage book, not from last_run; a storage_usage set by the caller is not used.
  lr.storage_usage = usage_book_.Current(ctx, task_id);
  report.last_run = std::move(lr);
  // Progress of 0 is omitted altogether, while 0.5 is sent as 50 percent.
  if (progress > 0) {
    report.progress = drivecloud::Progress{.percent = static_cast<std::int64_t>(progress * 100)};
  }
  if (auto st = SendReport(ctx, task_id, report); !st) {
    cfg_.logger->Error("failed to report task {} to tavix-drive-cloud: {}", Id(task_id), st.error());
  }
}

// Skips the upload when the stored object already carries the same content hash. A failed lookup,
// a missing object or one without a hash leads to an upload, so doubt costs a transfer and not a
// stale configuration.
pellix::Status BackupWriter::UploadTaskConfigBytes(const pellix::Context& ctx, const std::string& bytes,
                                                   const Uuid& task_id) {
  const std::string sha = Sha256OfBytes(bytes);
  const std::string key = TaskConfigKey(task_id);
  if (auto st = cloud_->StatObject(ctx, key); st && st->found) {
    if (auto it = st->info.file_info.find(std::string(kContentShaMeta)); it != st->info.file_info.end() &&
                                                                         it->second == sha) {
      return pellix::Ok();
    }
  }
  BytesReader reader(bytes);
  if (auto st = cloud_->Upload(ctx, key, reader, ContentMetadata(bytes)); !st) {
    return pellix::Fail(pellix::Wrap(st.error(), "upload task config"));
  }
  return pellix::Ok();
}

// The same bytes go to storage and into the report, so the two cannot differ. Storage comes first,
// and a failed upload returns before anything is reported. An upload skipped as unchanged still
// reports, since the last run may be new.
pellix::Status BackupWriter::SyncTaskConfig(const pellix::Context& ctx, const TaskConfig& config,
                                            std::optional<LastRun> last_run, const Uuid& task_id) {
  const std::string bytes = Marshal(config);
  if (auto st = UploadTaskConfigBytes(ctx, bytes, task_id); !st) return st;
  if (!HasReporter()) return pellix::Ok();
  drivecloud::Report report;
  report.task_config = bytes;
  if (last_run) {
    drivecloud::LastRun lr;
    lr.status = last_run->status;
    if (last_run->finished_at != model::kZeroTime) lr.finished_at = last_run->finished_at;
    lr.error_codes = last_run->error_codes;
    lr.storage_usage = usage_book_.Current(ctx, task_id);
    report.last_run = std::move(lr);
  }
  return SendReport(ctx, task_id, report);
}

pellix::Status BackupWriter::DeleteTaskConfig(const pellix::Context& ctx, const Uuid& task_id) {
  std::lock_guard lock(config_mu_);
  if (auto st = cloud_->DeleteObject(ctx, TaskConfigKey(task_id)); !st) {
    return pellix::Fail(pellix::Wrap(st.error(), "delete task config"));
  }
  return pellix::Ok();
}

// Applies the retention limit once a restore is over. It gives up quietly when a deletion is
// running, no policy is set or the lock cannot be had; nothing is lost, as the next backup cycle
// sweeps too.
void BackupWriter::SweepAfterRestore(const pellix::Context& ctx, const Uuid& task_id) {
  if (cfg_.delete_probe && cfg_.delete_probe->IsDeletingForTask(task_id)) return;
  if (!cfg_.retention_policy) return;
  auto release = LockTask(cfg_.locks.get(), ctx, task_id);
  if (!release) return;
  Defer unlock([&] { (*release)(); });
  // Registered with a nil snapshot id, as no snapshot is being written; End must be given the same
  // pair.
  if (cfg_.cycle_registry) cfg_.cycle_registry->Begin(task_id, Uuid{});
  Defer end_cycle([&] {
    if (cfg_.cycle_registry) cfg_.cycle_registry->End(task_id, Uuid{});
  });
  const std::string task = Id(task_id);
  auto keep = cfg_.retention_policy->KeepVersions(ctx);
  if (!keep) {
    cfg_.logger->Warn("xqsbackup writer: keepVersions fetch failed; post-restore sweep skipped task={}: {}", task,
                      keep.error());
    return;
  }
  // A limit of 0 or less means that nothing may be removed, so the function returns before the
  // sweep and leaves the saved usage alone.
  if (*keep <= 0 || !cfg_.retention) return;
  std::int64_t figure = -1;
  auto swept = cfg_.retention->Sweep(ctx, *keep, task_id);
  if (!swept) {
    cfg_.logger->Warn("xqsbackup writer: post-restore retention sweep task={}: {}", task, swept.error());
  } else {
    figure = *swept;
  }
  usage_book_.Save(ctx, figure, task_id);
}

}  // namespace tavix::xqsbackup
