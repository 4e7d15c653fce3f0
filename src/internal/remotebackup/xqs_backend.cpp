/*
 * Turns a task's source folders into one request to the cloud writer and the writer's answer back
 * into job reports. FullSync drives it: folders become SourceDriveRefs, their distinct drives and
 * folders go into the request, and the result is matched to the same refs again, so the refs'
 * order is the order of the reports. Two pieces of state are shared between calls: the stop signal
 * in shutdown_, and the cloud reports kept by run id from FullSync until RunFinished takes them
 * out.
 */
#include "internal/remotebackup/xqs_backend.h"

#include <algorithm>
#include <set>
#include <stop_token>
#include <utility>

#include "internal/remotebackup/errors.h"
#include "pellix/path/path.h"
#include "pellix/strconv/strconv.h"
#include "pkg/tvorm/orm.h"

namespace tavix::remotebackup {

namespace xb = xqsbackup;
using pellix::Context;
using pellix::Error;

namespace {

// Splits a path at its slashes and drops empty pieces: "/shared/Team" gives "shared" and "Team",
// since the empty piece before the leading slash has end == i. "/" and "" give no elements.
std::vector<std::string> Elements(std::string_view clean) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < clean.size()) {
    const auto j = clean.find('/', i);
    const auto end = j == std::string_view::npos ? clean.size() : j;
    if (end > i) out.emplace_back(clean.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

// "/" and the elements from `from` on; empty for none.
std::string Rest(const std::vector<std::string>& e, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < e.size(); ++i) out += "/" + e[i];
  return out;
}

Error DriveBackupFailed(const Uuid& id) { return pellix::Errorf("xqs backend: drive {} backup failed", tvorm::ToString(id)); }

// The engine's kind for a drive's resolve failure, among the three a drive can have.
const pellix::Sentinel* ReplacementOf(const Error& err) {
  // The result points at one of the error kinds declared elsewhere, so callers must not free it;
  // null means that the failure is none of the three and the caller has to choose another error.
  if (pellix::Is(err, xb::kDriveNotFound)) return &kErrSrcNotFound;
  if (pellix::Is(err, xb::kDriveLocked)) return &kErrXQSDriveLocked;
  if (pellix::Is(err, xb::kDriveNFSIsolated)) return &kErrXQSDriveNFSIsolated;
  return nullptr;
}

// The error for one folder's report. The caller must have checked that resolve_err is set, as it
// is dereferenced at once. A replaced kind is returned without the cause's text;
// TranslateCycleFailure adds that text for the run's error.
Error DriveFailureErr(const xb::DriveResult& d) {
  const Error& err = *d.resolve_err;
  if (const auto* r = ReplacementOf(err)) return Error(*r);
  if (IsTerminalCloudErr(err)) return err;
  return DriveBackupFailed(d.drive_id);
}

}  // namespace

pellix::Result<std::shared_ptr<XQSBackend>> XQSBackend::New(pellix::logger::LoggerPtr log, std::shared_ptr<xb::Writer> writer,
                                                            std::shared_ptr<xb::VersionIDAllocator> allocator,
                                                            std::shared_ptr<xb::SharedDriveLookup> lookup,
                                                            std::shared_ptr<xb::ConfigSyncer> syncer) {
  if (!log) return pellix::Failf("xqs backend: logger must not be nil");
  if (!writer) return pellix::Failf("xqs backend: writer must not be nil");
  if (!allocator) return pellix::Failf("xqs backend: version id allocator must not be nil");
  // The constructor is private, which std::make_shared cannot reach, hence the plain new.
  return std::shared_ptr<XQSBackend>(
      new XQSBackend(std::move(log), std::move(writer), std::move(allocator), std::move(lookup), std::move(syncer)));
}

XQSBackend::XQSBackend(pellix::logger::LoggerPtr log, std::shared_ptr<xb::Writer> writer,
                       std::shared_ptr<xb::VersionIDAllocator> allocator, std::shared_ptr<xb::SharedDriveLookup> lookup,
                       std::shared_ptr<xb::ConfigSyncer> syncer)
    : log_(std::move(log)),
      writer_(std::move(writer)),
      allocator_(std::move(allocator)),
      lookup_(std::move(lookup)),
      syncer_(std::move(syncer)) {}

XQSBackend::~XQSBackend() { shutdown_.second(); }

// There is no way back: shutdown_ is made once with the object and not renewed, so a stopped
// backend refuses later runs for the rest of its life.
void XQSBackend::Shutdown() { shutdown_.second(); }

pellix::Status XQSBackend::CheckHealth(const Context& ctx, const RemoteBackupTask& task) {
  return writer_->CheckHealth(ctx, task.id);
}

// Serves both as a hook of its own and as an early step of FullSync, so a run also queues its
// task's configuration.
void XQSBackend::SyncConfig(const Uuid& task_id) {
  if (!syncer_) return;
  syncer_->Enqueue(task_id);
  syncer_->Kick();
}

// Maps a folder to a drive by its first elements: "mydrive" through the task's owner, "personal"
// through the id that follows, "shared" through the name that follows. Anything else, a failed
// lookup included, comes back with found false. What remains is the sub path: "/shared/Team/docs"
// gives Team's drive and "/docs".
SourceDriveRef XQSBackend::ParseSourceDir(const Context& ctx, const std::string& dir, const Uuid& owner) {
  // The added slash lets a relative "shared/Team" resolve like an absolute one. Cleaning comes
  // before the split, so ".." is applied first: "/shared/Team/docs/../../Media" is read as
  // "/shared/Media".
  const std::string clean = pellix::path::Clean("/" + dir);
  const auto e = Elements(clean);
  SourceDriveRef ref;
  std::string sub;
  // Whole elements are compared, not prefixes, so "/mydrivex" is not taken for the personal drive.
  if (!e.empty() && e[0] == "mydrive") {
    if (!lookup_ || owner == tvorm::kNilUuid) return ref;
    auto id = lookup_->PersonalDriveIDByUser(ctx, owner);
    if (!id) {
      // The cause is logged here because the ref has no room for it; the caller sees just an
      // unresolved folder.
      log_->Warn("xqs backend: personal drive lookup for user {}: {}", tvorm::ToString(owner), id.error());
      return ref;
    }
    ref.drive_id = *id;
    sub = Rest(e, 1);
  } else if (e.size() >= 2 && e[0] == "personal") {
    // The id stands in the path itself, so this form works without a lookup.
    auto id = tvorm::ParseUuid(e[1]);
    if (!id) return ref;
    ref.drive_id = *id;
    sub = Rest(e, 2);
  } else if (e.size() >= 2 && e[0] == "shared") {
    if (!lookup_) return ref;
    auto id = lookup_->SharedDriveIDByName(ctx, e[1]);
    if (!id) {
      log_->Warn("xqs backend: shared drive lookup {}: {}", pellix::strconv::Quote(e[1]), id.error());
      return ref;
    }
    ref.drive_id = *id;
    sub = Rest(e, 2);
  } else {
    return ref;
  }
  // A lookup can succeed and still give the nil id; that counts as not found, so a found ref has a
  // real drive id.
  ref.found = ref.drive_id != tvorm::kNilUuid;
  if (!ref.found) ref.drive_id = tvorm::kNilUuid;
  ref.sub_path = sub == "/" ? std::string() : sub;
  return ref;
}

std::vector<SourceDriveRef> XQSBackend::ResolveSourceDrives(const Context& ctx, const RemoteBackupTask& task) {
  std::vector<SourceDriveRef> refs;
  refs.reserve(task.source_dirs.items.size());
  for (const auto& dir : task.source_dirs.items) {
    auto ref = ParseSourceDir(ctx, dir, task.user_id);
    if (!ref.found) {
      log_->Warn("xqs backend: sourceDir {} does not resolve to a live drive (reported as source-not-found)", pellix::strconv::Quote(dir));
    }
    // Unresolved folders are kept as well: BuildSourceReports makes one report per ref, and
    // dropping one would shift the reports against the task's folders.
    refs.push_back(std::move(ref));
  }
  return refs;
}

namespace {

std::vector<Uuid> FoundDrives(const std::vector<SourceDriveRef>& refs) {
  std::vector<Uuid> ids;
  for (const auto& r : refs) {
    // A linear search instead of a set, because the drives must stay in first-seen order.
    if (r.found && std::find(ids.begin(), ids.end(), r.drive_id) == ids.end()) ids.push_back(r.drive_id);
  }
  return ids;
}

}  // namespace

std::vector<Uuid> XQSBackend::SelectedDrives(const Context& ctx, const RemoteBackupTask& task) {
  return FoundDrives(ResolveSourceDrives(ctx, task));
}

std::optional<std::map<Uuid, std::vector<std::string>>> DriveSubPaths(const std::vector<SourceDriveRef>& refs) {
  // Collected apart from the lists because the whole drive may be named after some of its folders;
  // only when the refs have been read is it known which lists to drop.
  std::set<Uuid> whole;
  std::map<Uuid, std::vector<std::string>> lists;
  for (const auto& r : refs) {
    if (!r.found) continue;
    if (r.sub_path.empty()) {
      whole.insert(r.drive_id);
      continue;
    }
    auto& l = lists[r.drive_id];
    if (std::find(l.begin(), l.end(), r.sub_path) == l.end()) l.push_back(r.sub_path);
  }
  for (const auto& id : whole) lists.erase(id);
  // No restriction is given as an absent map, not as an empty one. A drive selected whole beside a
  // restricted one simply has no entry.
  if (lists.empty()) return std::nullopt;
  return lists;
}

// Matches refs to the writer's drives by id, so several folders of one drive share that drive's
// outcome. The reports are in the order of the refs, duplicates included.
std::vector<BackendJobReport> BuildSourceReports(const std::vector<SourceDriveRef>& refs, const xb::RunResult* result) {
  std::map<Uuid, const xb::DriveResult*> drives;
  if (result != nullptr) {
    for (const auto& d : result->drives) drives.emplace(d.drive_id, &d);
  }
  const bool cycle_failed = result != nullptr && result->task_status == xb::kStatusFailed;
  std::vector<BackendJobReport> reports;
  reports.reserve(refs.size());
  for (const auto& ref : refs) {
    BackendJobReport r;
    r.finished = true;
    // Without a match the source is reported as not found. That covers an unresolved folder, a
    // resolved drive absent from the result, and, with a null result, every ref.
    auto it = ref.found ? drives.find(ref.drive_id) : drives.end();
    if (it == drives.end()) {
      r.general_err = Error(kErrSrcNotFound);
    } else {
      const auto& d = *it->second;
      // A drive that failed while being resolved stays "not started", in contrast to the other
      // failures below.
      if (d.status == xb::kStatusFailed && d.resolve_err) {
        r.general_err = DriveFailureErr(d);
        r.export_log = result->error_list_path;
      } else if (d.status == xb::kStatusSuccessful) {
        r.started = r.has_transfers = r.success = true;
      } else if (d.status == xb::kStatusPartiallySuccessful) {
        r.started = r.has_transfers = true;
        r.skip_errs.push_back(pellix::Errorf("drive {} partially backed up", tvorm::ToString(d.drive_id)));
        r.export_log = result->error_list_path;
      } else {
        // Takes in a failed drive without a resolve error and any status not named above.
        r.started = r.has_transfers = true;
        r.general_err = DriveBackupFailed(d.drive_id);
        r.export_log = result->error_list_path;
      }
    }
    // A failed cycle overrides the drives: one that was successful loses started and success and
    // gets an error too. An error set above is more specific and is kept.
    if (cycle_failed) {
      r.started = false;
      r.success = false;
      if (!r.general_err) r.general_err = DriveBackupFailed(ref.drive_id);
    }
    reports.push_back(std::move(r));
  }
  return reports;
}

// The first drive with a known or terminal cause decides the run's error; drives with other causes
// are passed over. A known kind is joined with its cause, as in "xqs drive is locked: xqsbackup:
// drive is locked".
Error TranslateCycleFailure(const xb::RunResult& result) {
  for (const auto& d : result.drives) {
    if (!d.resolve_err) continue;
    if (const auto* r = ReplacementOf(*d.resolve_err)) return Error(*r, fmt::format("{}: {}", r->text(), d.resolve_err->message()));
    if (IsTerminalCloudErr(*d.resolve_err)) return *d.resolve_err;
  }
  return Error("xqs backend: cycle failed (no drives succeeded)");
}

SyncOutcome XQSBackend::FullSync(const Context& caller_ctx, const Context& run_ctx, RemoteBackupTask task,
                                 const RemoteBackupTaskRun& run, const SyncEventEmitter& events) {
  // Sends the run's error event and builds the matching outcome, so the two carry the same error.
  // The event takes a copy first, since err is moved into the outcome afterwards.
  auto fail = [&](const Context& ctx, Error err, std::vector<BackendJobReport> reports = {}) {
    events.Send(ctx, SyncEvent{.type = std::string(kSyncEventError), .err = err});
    return SyncOutcome{.reports = std::move(reports), .err = std::move(err)};
  };
  // 1.
  if (shutdown_.first.Done()) return fail(run_ctx, Error(kErrRunInterrupted));
  // 2. Both contexts end with the daemon's stop.
  auto [exec_child, exec_cancel] = pellix::WithCancel(caller_ctx);
  auto [run_child, run_cancel] = pellix::WithCancel(run_ctx);
  // Cancels both child contexts on every way out of the function, the early returns included.
  struct Cancel {
    pellix::CancelFunc a, b;
    ~Cancel() {
      a();
      b();
    }
  } release{exec_cancel, run_cancel};
  // If the stop came after the check in step 1, the callback runs right here in the constructor,
  // so it is not missed. Being declared after release, it is unregistered before release cancels.
  std::stop_callback on_shutdown(shutdown_.first.token(), [c1 = exec_cancel, c2 = run_cancel] {
    c1();
    c2();
  });
  // 3.
  SyncConfig(task.id);
  // 4.
  const auto refs = ResolveSourceDrives(run_child, task);
  const auto drive_ids = FoundDrives(refs);
  // Kept apart from drive_ids: with one folder gone and another found the run goes on, but it ends
  // with a not-found error in step 13.
  const bool missing = std::any_of(refs.begin(), refs.end(), [](const SourceDriveRef& r) { return !r.found; });
  // 5.
  if (drive_ids.empty()) {
    Error err = missing ? Error(kErrSrcNotFound, fmt::format("{}: no source drive exists", kErrSrcNotFound.text()))
                        : Error("xqs backend: task has no source drives");
    // No drive was found, so each report says that its source is missing; a task without folders
    // gets an empty list.
    return fail(run_child, std::move(err), BuildSourceReports(refs, nullptr));
  }
  // 6.
  auto version = allocator_->NextVersionID(run_child, task.id);
  if (!version) return fail(run_child, pellix::Wrap(std::move(version).error(), "xqs backend: allocate version id"));
  // 7.
  xb::RunRequest req;
  req.task_id = task.id;
  req.task_name = task.name;
  req.drive_ids = drive_ids;
  req.drive_sub_paths = DriveSubPaths(refs);
  req.triggered_by = run.trigger;
  req.snapshot_id = tvorm::NewUuid();
  req.version_id = *version;
  req.task_run_id = run.id;
  req.has_missing_sources = missing;
  // A resumed run continues from the share it had reached; an unreadable report starts
  // from nothing.
  if (auto report = ReportOf(run); report && *report) req.progress_floor = (*report)->progress / 100.0;
  // By value: the writer may call it from its own tasks.
  req.on_progress = [events, ctx = run_child](const xb::ProgressSnapshot& p) {
    SyncStats s;
    // An estimate of zero is left unset, so that it does not read as "done now".
    if (p.eta > std::chrono::nanoseconds::zero()) s.eta = p.eta;
    s.speed = p.speed;
    // The writer counts progress from 0 to 1, the statistics in percent: 0.5 becomes 50. The floor
    // above is converted the other way.
    s.progress = p.progress * 100;
    s.bytes = p.bytes;
    s.current_item = p.current_item;
    events.Send(ctx, SyncEvent{.type = std::string(kSyncEventStats), .stats = std::move(s)});
  };
  // 8.
  events.Send(run_child, SyncEvent{.type = std::string(kSyncEventSyncing)});
  auto out = writer_->Run(exec_child, run_child, req);
  // 9.
  if (out.result) {
    // Kept before the error check, because a run may return an error and a result together and its
    // report is still wanted by RunFinished.
    std::lock_guard lock(pending_mu_);
    pending_reports_[run.id] = out.result->cloud_report;
  }
  // 10.
  if (out.err) {
    Error err = *out.err;
    // The kind "run interrupted" is put over the writer's own error, so callers can tell a stop
    // from a failure while the cause stays in the text.
    if (shutdown_.first.Done()) err = pellix::Wrap(std::move(err), kErrRunInterrupted, std::string(kErrRunInterrupted.text()));
    std::vector<BackendJobReport> reports(refs.size());
    for (auto& r : reports) {
      r.finished = true;
      r.general_err = err;
    }
    // Uses run_ctx, not run_child: after a shutdown the child is already cancelled.
    return fail(run_ctx, std::move(err), std::move(reports));
  }
  if (!out.result) return fail(run_ctx, Error("xqs backend: the writer gave no result"), BuildSourceReports(refs, nullptr));
  const auto& result = *out.result;
  // 11.
  for (const auto& e : result.err) log_->Warn("xqs backend: task {} cycle error: {}", tvorm::ToString(task.id), e);
  // 12.
  auto reports = BuildSourceReports(refs, &result);
  // 13.
  std::optional<Error> err;
  // The order sets the precedence: a failed cycle hides a missing folder, and a missing folder
  // hides a single drive's resolve failure. A drive that is merely partially backed up gives no
  // run error.
  if (result.task_status == xb::kStatusFailed) {
    err = TranslateCycleFailure(result);
  } else if (missing) {
    err = Error(kErrSrcNotFound);
  } else if (std::any_of(result.drives.begin(), result.drives.end(),
                         [](const xb::DriveResult& d) { return d.status == xb::kStatusFailed && d.resolve_err; })) {
    err = TranslateCycleFailure(result);
  }
  // 14.
  if (!err) {
    events.Send(run_ctx, SyncEvent{.type = std::string(kSyncEventSuccess)});
    return SyncOutcome{.reports = std::move(reports)};
  }
  return fail(run_ctx, std::move(*err), std::move(reports));
}

// Joins the status recorded for the run with the report FullSync kept for it. If nothing was kept,
// as for a run that ended before the writer or was already reported, the call still goes out with
// a default report.
void XQSBackend::RunFinished(const Context& ctx, const RemoteBackupTask& task, const RemoteBackupTaskRun& run) {
  xb::CloudReport report;
  {
    // The lock covers just the map. The report is moved out and its entry erased, so the call to
    // the cloud runs without holding up other runs.
    std::lock_guard lock(pending_mu_);
    if (auto it = pending_reports_.find(run.id); it != pending_reports_.end()) {
      report = std::move(it->second);
      pending_reports_.erase(it);
    }
  }
  xb::LastRun last;
  last.status = run.status;
  last.finished_at = run.finished_at;
  last.error_codes = run.error_codes.items;
  writer_->ReportToCloud(ctx, report.task_config, report.latest_snapshot_manifest, std::move(last), report.progress, task.id);
}

}  // namespace tavix::remotebackup
