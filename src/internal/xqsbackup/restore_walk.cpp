// The restore worker's walk: the selection's preparation, the announcement of selected
// items, the visit of every node with the dispatch of file bodies to the file workers,
// the counters, and what the run reads back.
#include "internal/xqsbackup/restore_walk.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "internal/xqsbackup/restore_state.h"
#include "pellix/path/path.h"
#include "pellix/strconv/strconv.h"
#include "pkg/util/errorlog/errorlog.h"

namespace tavix::xqsbackup {

using restore_internal::BaseOf;
using restore_internal::ParentOf;

namespace restore_internal {

// Never returns an empty string: "/a/b" gives "/a", while "/a", "a" and "" give "/". Loops that
// climb with it therefore end at the root.
std::string ParentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// Trailing slashes are dropped first, so "/a/b/" gives "b". The first character is kept, which
// makes "//" end as "/".
std::string BaseOf(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Serves as a measure of depth: "/a/b" gives 2, while "/" and "/a" both give 1.
std::size_t SlashCount(std::string_view path) { return static_cast<std::size_t>(std::ranges::count(path, '/')); }

// A trailing or doubled slash leaves an empty segment, so "/a/" and "/a//b" are refused. A name
// that merely begins with dots, as in "/..a", passes.
bool SafeSnapshotPath(std::string_view path) {
  if (!path.starts_with('/')) return false;
  if (path == "/") return true;
  if (path.find('\0') != std::string_view::npos) return false;
  std::string_view rest = path.substr(1);
  while (true) {
    const auto slash = rest.find('/');
    // Without a further slash, substr takes the whole rest, so the last segment is checked like
    // the others before the loop returns true.
    const auto seg = rest.substr(0, slash);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace restore_internal

namespace {

// A restore never runs fewer than one file worker.
int WorkersOf(const RestoreWorkerConfig& c) { return std::max(1, c.file_workers); }

// Four workers allow 10 queued jobs. The slots that callers take first are capped at the worker
// count of the pool, so the jobs they let through stay below this bound.
pellix::executor::PoolOptions PoolOpts(std::string name, int workers) {
  pellix::executor::PoolOptions o;
  o.name = std::move(name);
  o.workers = static_cast<std::size_t>(workers);
  o.max_queued = static_cast<std::size_t>(workers) * 2 + 2;
  return o;
}

// The body restore's view of a file's byte credit.
class CreditAdapter final : public FileCredit {
 public:
  // Shares ownership of the credit, which must not be null: both methods use it unchecked.
  // RunFileBody passes no adapter to the body restore when a file has no credit.
  explicit CreditAdapter(restore_internal::CreditPtr c) : c_(std::move(c)) {}
  void Write(std::int64_t n) override { c_->Write(n); }
  void Reset() override { c_->Reset(); }

 private:
  restore_internal::CreditPtr c_;
};

// Anything that is not a folder, symbolic links included, is reported as a file.
std::string SubjectOf(const TreeNode& node) {
  return std::string(node.type == kNodeTypeDir ? kSubjectFolder : kSubjectFile);
}

}  // namespace

// The slots and pools are sized from cfg, which works because cfg is declared, and so built,
// before them. Finishers get twice the file workers: a file_workers of 0 becomes 1 worker and 2
// finisher slots.
RestoreWorker::State::State(RestoreWorkerConfig c)
    : cfg(std::move(c)),
      sem(WorkersOf(cfg)),
      finisher_slots(2 * WorkersOf(cfg)),
      file_pool(PoolOpts("restore-files", WorkersOf(cfg))),
      finisher_pool(PoolOpts("restore-finish", 2 * WorkersOf(cfg))),
      file_group(file_pool),
      finisher_group(finisher_pool) {
  log = cfg.log ? cfg.log : pellix::logger::Discard();
  explicit_base = cfg.row.restore_path.value_or("");
  folder_suffix = cfg.folder_suffix.empty() ? RestoreFolderSuffix(cfg.started_at) : cfg.folder_suffix;
  version = tvorm::ToString(cfg.row.source_snapshot_id);
  // At most one of the two flags is set, and neither without a notifier. Item runs send events per
  // selected item, other runs one per drive.
  item_events = cfg.hooks.notifier && cfg.row.scope_type == "items";
  drive_events = cfg.hooks.notifier && cfg.row.scope_type != "items";
  conflict = cfg.row.conflict_resolution;
  if (cfg.snapshot && cfg.snapshot->drives) {
    for (const auto& d : *cfg.snapshot->drives) {
      drive_types[d.drive_id] = d.drive_type;
      // Points into the snapshot's own list, which must stay in place and unchanged as long as
      // this State is used.
      drive_entries[d.drive_id] = &d;
    }
  }
  payload_paths = BuildPayloadPathSet(cfg.item_ids, cfg.row.scope_type);
  if (cfg.body) {
    // The body settings are copied before they are changed, so cfg.body stays as it was given. The
    // callbacks set below hold this, so the State must not move; the worker keeps it behind a
    // unique_ptr.
    body = *cfg.body;
    body->skip_existing = conflict == "skip";
    body->record_warning = [this](const std::string& p, std::string_view reason, const pellix::Error& e,
                                  const Uuid& d) { RecordWarning(p, std::string(reason), e, d); };
    body->open_landing = [this](const std::string& landing) { return OpenLanding(landing); };
  }
  if (!cfg.error_log_root.empty()) error_log_dir = pellix::path::Join({cfg.error_log_root, tvorm::ToString(cfg.row.id)});
  if (drive_events) {
    for (const auto& d : cfg.drives) drive_bars[d.id] = std::make_shared<restore_internal::ProgressBar>(d.total_size);
  }
}

// Returns an empty map for a scope other than "items", which Selected reads as no filter. Ids that
// do not decode are left out.
std::map<Uuid, std::set<std::string>> BuildPayloadPathSet(const std::vector<ItemID>& ids,
                                                          std::string_view scope_type) {
  std::map<Uuid, std::set<std::string>> out;
  if (scope_type != "items") return out;
  for (const auto& id : ids) {
    auto d = DecodeItemID(id);
    if (d) out[d->drive_id].insert(d->path);
  }
  return out;
}

namespace {
// Begins with the parent, so a path does not count as its own ancestor: "/a/b/c" checks "/a/b",
// "/a" and "/".
bool HasSelectedAncestor(const std::set<std::string>& set, std::string path) {
  while (path != "/" && path != "." && !path.empty()) {
    path = ParentOf(path);
    if (set.contains(path)) return true;
  }
  return false;
}
}  // namespace

// Drops repeated ids and ids below another selected item of the same drive. The paths are gathered
// in a first pass, so order does not matter: "/a/b", "/a", "/a" leaves a single "/a" even though
// the child came first. Ids that do not decode are kept, as nothing can be said about their place.
std::vector<ItemID> WithoutNestedItems(const std::vector<ItemID>& ids) {
  std::map<Uuid, std::set<std::string>> by_drive;
  for (const auto& id : ids) {
    if (auto d = DecodeItemID(id)) by_drive[d->drive_id].insert(d->path);
  }
  std::set<ItemID> seen;
  std::vector<ItemID> out;
  for (const auto& id : ids) {
    if (!seen.insert(id).second) continue;
    if (auto d = DecodeItemID(id); d && HasSelectedAncestor(by_drive[d->drive_id], d->path)) continue;
    out.push_back(id);
  }
  return out;
}

std::string RestoreWorker::State::ReasonCode(const pellix::Error& err) const {
  if (cfg.hooks.reason_code) return cfg.hooks.reason_code(err);
  return std::string(kReasonUnknown);
}

// ---- announcement ----

std::map<std::string, TreeNode> RestoreWorker::State::ChildrenOf(const std::string& dir, const Uuid& drive) {
  std::map<std::string, TreeNode> out;
  if (!cfg.hooks.walk_path) return out;
  auto walked = cfg.hooks.walk_path(drive, dir);
  // A result that carries a node of its own stands for a single entry and has no children to
  // offer. This and a failed listing give an empty map, so the items are just not announced.
  if (!walked || !walked->tree || walked->node != nullptr) {
    log->Debug("xqsbackup restore: announce parent unavailable: restore={} drive={} dir={} err={}",
               tvorm::ToString(cfg.row.id), tvorm::ToString(drive), dir,
               walked ? std::string("not a folder") : walked.error().message());
    return out;
  }
  for (const auto& n : walked->tree->nodes) out.emplace(n.name, n);
  return out;
}

// Shows the selected items as in progress before the walk reaches them. An item that cannot be
// found in its parent's listing is skipped here and gets its event from Visit if the walk comes to
// it.
void RestoreWorker::State::AnnounceItems(const std::vector<ItemID>& ids) {
  if (!item_events) return;
  std::map<std::pair<Uuid, std::string>, std::map<std::string, TreeNode>> cache;
  for (const auto& id : ids) {
    if (cfg.ctx.Done()) return;
    auto d = DecodeItemID(id);
    // The root has no parent whose listing could tell its type.
    if (!d || d->path == "/") continue;
    if (started[d->drive_id].contains(d->path)) continue;
    const std::string parent = ParentOf(d->path);
    auto key = std::make_pair(d->drive_id, parent);
    auto it = cache.find(key);
    // One listing per parent: ten selected files in "/docs" cost a single request. An empty result
    // from a failed listing is kept as well and is not tried again.
    if (it == cache.end()) it = cache.emplace(key, ChildrenOf(parent, d->drive_id)).first;
    const std::string name = BaseOf(d->path);
    auto found = it->second.find(name);
    if (found == it->second.end()) {
      log->Debug("xqsbackup restore: announce skipped, unresolved: restore={} drive={} path={}",
                 tvorm::ToString(cfg.row.id), tvorm::ToString(d->drive_id), d->path);
      continue;
    }
    const std::string subject = SubjectOf(found->second);
    // Stored with walked false. EmitItemInProgress sets it when the item is visited; what still
    // has false at the end is failed by FailUnwalked.
    started[d->drive_id][d->path] = {subject, false};
    if (cfg.hooks.on_item_in_progress) cfg.hooks.on_item_in_progress(Event(d->drive_id, subject, d->path));
  }
}

// ---- visit ----

void RestoreWorker::State::FailItem(FolderState* fs, const std::string& subject, const std::string& path,
                                    const pellix::Error& err, const Uuid& drive, const std::string& shown) {
  // The failure is recorded before the event goes out, because the event carries the path of the
  // error list. The shown path is the one for that list: the destination when it is known,
  // otherwise the snapshot path. The last call charges the failure to the selected folder around
  // the item, if there is one.
  RecordFailed(shown, err, drive);
  EmitItemFailed(subject, path, err, drive);
  NoteDescendantFailed(fs, err);
}

// A node that fails is recorded and the result is still Ok, so the walk goes on with the next one.
// An error is returned for a cancelled run and for a stopped drive. Folders and links are finished
// here on the walking thread, while file bodies go to the workers.
pellix::Status RestoreWorker::State::Visit(const Uuid& drive, const std::string& path, const TreeNode* node) {
  if (cfg.ctx.Done()) return pellix::Fail(cfg.ctx.Err());
  if (node == nullptr) return pellix::Ok();
  {
    std::lock_guard l(mu);
    // Checked before any event is sent, so nodes of a stopped drive pass silently; FinishTarget
    // then fails the announced items among them.
    if (drive_stop_err.contains(drive)) return pellix::Fail(kErrSkipItem);
  }
  const std::string subject = SubjectOf(*node);
  Target* target = TargetFor(path, drive);
  // Looked up on the walking thread, as folder_states has no lock; a file worker later gets the
  // pointer.
  FolderState* fs = FindFolderState(path, drive);
  EmitItemInProgress(subject, path, drive);
  CreditPtr credit;
  // Stays null for folders and links, and the early exits below hand it to FinishCredit as it is.
  if (node->type == kNodeTypeFile) credit = CreditFor(*node, drive, path);

  // Names come from the cloud tree: a path with an empty, ".", ".." or NUL segment, or a
  // node whose name is not the path's last segment (a name holding "/"), is never placed.
  if (!restore_internal::SafeSnapshotPath(path) || (path != "/" && !node->name.empty() && node->name != BaseOf(path))) {
    FinishCredit(credit);
    FailItem(fs, subject, path, pellix::Errorf("unsafe name in snapshot path {}", pellix::strconv::Quote(path)), drive,
             path);
    return pellix::Ok();
  }
  auto dst = TargetPath(drive, path);
  if (!dst) {
    FinishCredit(credit);
    FailItem(fs, subject, path, dst.error(), drive, path);
    return pellix::Ok();
  }
  RecordTopLevelRebaseTarget(*dst, drive, path, *node);
  const std::string root = LandingDir(drive);

  // The restore works on a copy so that the snapshot's node keeps its recorded owner; the restore
  // calls for files and links can be given both.
  TreeNode copy = *node;
  // An item recorded as root's takes the uid found for the drive: with 1000 found, it is restored
  // as 1000. When none is known, uid 0 stays.
  if (copy.uid == 0) {
    if (auto owner = RootItemOwner(drive)) copy.uid = *owner;
  }

  pellix::Status st = pellix::Ok();
  if (node->type == kNodeTypeFile) {
    // Counting and events for a file happen in RunFileBody once the body is done, so the code
    // below is for folders and links.
    return DispatchFile(target, fs, root, *dst, std::move(copy), node, credit, drive, path);
  }
  if (node->type == kNodeTypeSymlink) {
    // A configured hook takes precedence over the body restorer. With neither, the link fails as
    // an item and the walk continues.
    if (!cfg.hooks.restore_symlink && body) {
      st = RestoreSymlink(*body, root, *dst, copy, drive, *node);
    } else if (!cfg.hooks.restore_symlink) {
      st = pellix::Fail(pellix::Error("symbolic link restore is not available"));
    } else {
      st = cfg.hooks.restore_symlink(cfg.ctx, RestoreSymlinkRequest{root, *dst, copy, drive, path, conflict});
    }
  } else if (node->type == kNodeTypeDir) {
    st = RestoreDir(root, *dst, path, copy, target, drive);
  } else {
    st = pellix::Failf("unsupported node type {}", node->type);
  }
  if (!st) {
    FailItem(fs, subject, path, st.error(), drive, *dst);
    return pellix::Ok();
  }
  IncProcessedFor(drive);
  if (node->type == kNodeTypeDir) ReportRestored(*dst);
  // For a selected folder this registers its FolderState, which has to happen before its children
  // are visited, or FindFolderState would miss it and their failures would not be counted.
  EmitItemSuccessful(subject, path, RecordedSize(*node, drive, path), drive);
  return pellix::Ok();
}

// Hands one body to the file workers. The walk waits here for a free slot, so it cannot run far
// ahead of them or pile up jobs.
pellix::Status RestoreWorker::State::DispatchFile(Target* target, FolderState* fs, const std::string& root,
                                                  const std::string& dst, TreeNode node, const TreeNode* snap_node,
                                                  CreditPtr credit, const Uuid& drive, const std::string& path) {
  // False means the run was cancelled while waiting. The item fails with that error, and the next
  // Visit ends the walk.
  if (!sem.Acquire(cfg.ctx)) {
    FinishCredit(credit);
    FailItem(fs, std::string(kSubjectFile), path, cfg.ctx.Err(), drive, dst);
    return pellix::Ok();
  }
  // Both groups are raised before the job is handed over. Otherwise a finisher or WaitFiles could
  // see zero and go on while this body is still to be written.
  wg.Add();
  if (target != nullptr) target->wg.Add();
  auto job = [this, target, fs, root, dst, node = std::move(node), snap_node, credit, drive, path](
                 const pellix::Context&) {
    RunFileBody(fs, root, dst, node, snap_node, credit, drive, path);
    // The slot goes back first so that the walk can continue. wg.Done is last because the
    // destructor waits for it, and the job touches nothing of the State afterwards.
    sem.Release();
    if (target != nullptr) target->wg.Done();
    wg.Done();
  };
  auto shared_job = std::make_shared<decltype(job)>(std::move(job));
  // If the group does not take the job, it runs on the walking thread, so the slot and both groups
  // are always given back.
  if (auto go = file_group.Go([shared_job](const pellix::Context& ctx) { (*shared_job)(ctx); }); !go) {
    (*shared_job)(cfg.ctx);
  }
  return pellix::Ok();
}

// Runs on a file worker, or on the walking thread when the pool did not take the job. The restore
// hook comes first, then the body restorer, and with neither the file fails.
void RestoreWorker::State::RunFileBody(FolderState* fs, const std::string& root, const std::string& dst,
                                       const TreeNode& node, const TreeNode* snap_node, const CreditPtr& credit,
                                       const Uuid& drive, const std::string& path) {
  // True means that the file was written. False is a success without writing, for instance a
  // skipped existing file.
  pellix::Result<bool> wrote = false;
  if (!cfg.hooks.restore_file && body) {
    CreditAdapter adapter(credit);
    wrote = RestoreFile(cfg.ctx, *body, root, dst, node, credit ? &adapter : nullptr, drive, path,
                        snap_node != nullptr ? *snap_node : node);
  } else if (!cfg.hooks.restore_file) {
    wrote = pellix::Fail(pellix::Error("file restore is not available"));
  } else {
    RestoreFileRequest req;
    req.root = root;
    req.destination = dst;
    req.node = node;
    req.snapshot_node = snap_node;
    req.drive_id = drive;
    req.path = path;
    req.conflict = conflict;
    // A file that belongs to no bar has no credit, and the request then keeps its byte callbacks
    // unset.
    if (credit) {
      req.on_bytes = [credit](std::int64_t n) { credit->Write(n); };
      req.on_reset = [credit] { credit->Reset(); };
    }
    wrote = cfg.hooks.restore_file(cfg.ctx, req);
  }
  // Called before the result is looked at, so the bars settle for failed files too.
  FinishCredit(credit);
  if (!wrote) {
    FailItem(fs, std::string(kSubjectFile), path, wrote.error(), drive, dst);
    return;
  }
  IncProcessedFor(drive);
  // A file that was not written still counts as processed and successful, but no restored path is
  // reported for it.
  if (*wrote) ReportRestored(dst);
  EmitItemSuccessful(std::string(kSubjectFile), path, node.size, drive);
}

// A selected folder reached by its path comes as a node made from the folder's own
// metadata, without the size; its recorded size is then that of its tree.
std::int64_t RestoreWorker::State::RecordedSize(const TreeNode& node, const Uuid& drive, const std::string& path) {
  // The extra listing is made just for a selected folder of an item run whose size is 0, as that
  // size becomes the total of the folder's bar. Other nodes keep their own size.
  if (node.type != kNodeTypeDir || node.size != 0 || !item_events || !Selected(drive, path) || !cfg.hooks.walk_path) {
    return node.size;
  }
  auto walked = cfg.hooks.walk_path(drive, path);
  if (!walked || !walked->tree || walked->node != nullptr) return node.size;
  return walked->tree->self.size;
}

// File workers and the walking thread both count here. The total and the drive's number change
// under one lock, so readers do not see them apart.
void RestoreWorker::State::IncProcessedFor(const Uuid& drive) {
  std::lock_guard l(mu);
  ++processed;
  ++drive_processed[drive];
}

// ---- the worker ----

RestoreWorker::RestoreWorker(RestoreWorkerConfig cfg) : s_(std::make_unique<State>(std::move(cfg))) {}

// The order matters: finishers wait for file bodies, and they publish progress themselves, so the
// publisher goes last. Assigning an empty jthread asks the old one to stop and joins it.
RestoreWorker::~RestoreWorker() {
  s_->wg.Wait();
  s_->finishers.Wait();
  s_->progress_stopped = true;
  s_->publisher = {};
}

std::function<void()> RestoreWorker::StartProgress() { return s_->StartProgress(); }
void RestoreWorker::AnnounceItems(const std::vector<ItemID>& ids) { s_->AnnounceItems(ids); }
void RestoreWorker::RegisterTargets(const std::vector<RestoreDriveScope>& drives, const std::vector<ItemID>& top,
                                    const std::vector<ItemID>& all) {
  s_->RegisterTargets(drives, top, all);
}

// Folders and links are asked for because Visit restores them itself. The callback holds this, so
// the worker must outlive the walk.
ScopeOptions RestoreWorker::ScopeOptionsForWalk() {
  ScopeOptions o;
  o.include_dirs = true;
  o.include_symlinks = true;
  o.on_item_done = [this](const ItemID& id) { s_->OnItemDone(id); };
  return o;
}

ScopeCallback RestoreWorker::Visitor() {
  return [this](const ScopeItem& item) { return s_->Visit(item.drive_id, item.path, item.node.get()); };
}

pellix::Status RestoreWorker::Visit(const Uuid& drive_id, const std::string& path, const TreeNode* node) {
  return s_->Visit(drive_id, path, node);
}
void RestoreWorker::OnItemDone(const ItemID& id) { s_->OnItemDone(id); }
void RestoreWorker::WaitFiles() { s_->wg.Wait(); }
void RestoreWorker::WaitFinishers() { s_->finishers.Wait(); }
void RestoreWorker::FinalizeRemaining() { s_->FinalizeRemaining(); }
void RestoreWorker::EmitDeferredFolders(const std::optional<pellix::Error>& err) { s_->EmitDeferredFolders(err); }
void RestoreWorker::FlushAllErrorLogs() { s_->FlushAllErrorLogs(); }
void RestoreWorker::CloseAllErrorLogs() { s_->CloseAllErrorLogs(); }
void RestoreWorker::FailUnwalked(const pellix::Error& err) { s_->FailUnwalked(err); }

std::int64_t RestoreWorker::Processed() const {
  std::lock_guard l(s_->mu);
  return s_->processed;
}
std::int64_t RestoreWorker::Failed() const {
  std::lock_guard l(s_->mu);
  return s_->failed;
}

// Counts, reasons and stop error are read under one lock and so fit together. A drive without
// entries gives the defaults.
RestoreDriveStats RestoreWorker::DriveStats(const Uuid& drive_id) const {
  RestoreDriveStats out;
  {
    std::lock_guard l(s_->mu);
    if (auto it = s_->drive_processed.find(drive_id); it != s_->drive_processed.end()) out.processed = it->second;
    if (auto it = s_->drive_failed.find(drive_id); it != s_->drive_failed.end()) out.failed = it->second;
    if (auto it = s_->drive_reasons.find(drive_id); it != s_->drive_reasons.end()) out.reasons = it->second.codes;
    if (auto it = s_->drive_stop_err.find(drive_id); it != s_->drive_stop_err.end()) out.stop_err = it->second;
  }
  // driveFailCause is written by the walking thread only; the run reads it after the walk.
  if (auto it = s_->drive_fail_cause.find(drive_id); it != s_->drive_fail_cause.end()) out.fail_cause = it->second;
  return out;
}

// In an item run the targets stand for items and not for drives, so every configured drive is
// returned. Otherwise a drive is pending while its "/" target is missing or not done.
std::vector<Uuid> RestoreWorker::PendingDriveIDs() const {
  std::vector<Uuid> out;
  for (const auto& d : s_->cfg.drives) {
    if (s_->cfg.row.scope_type == "items") {
      out.push_back(d.id);
      continue;
    }
    auto it = s_->targets.find({d.id, "/"});
    if (it == s_->targets.end() || !it->second->done) out.push_back(d.id);
  }
  return out;
}

bool RestoreWorker::AllTargetsDone() const {
  // Without this check all_of would be true for an empty map, and a run that never registered
  // targets would look complete.
  if (s_->targets.empty()) return false;
  return std::ranges::all_of(s_->targets, [](const auto& kv) { return kv.second->done.load(); });
}

// Goes by whether an error list was opened for a drive, not by the failure counters.
bool RestoreWorker::AnyDriveHasErrors() const {
  std::lock_guard l(s_->error_logs_mu);
  return !s_->error_logs.empty();
}

const std::string& RestoreWorker::ErrorLogDir() const { return s_->error_log_dir; }
std::string RestoreWorker::ErrorListPathFor(const Uuid& drive_id) const { return s_->ErrorListPathFor(drive_id); }

// Returns a copy, so the caller can go through it after the lock is released.
std::map<Uuid, std::string> RestoreWorker::DriveTargets() const {
  std::shared_lock l(s_->targets_mu);
  return s_->drive_targets;
}

// With an explicit base, each drive's whole landing directory is the one target. Otherwise the
// list collected by the visits is returned, read without a lock, so call this after the walk.
std::map<Uuid, std::vector<RebaseTarget>> RestoreWorker::RebaseTargetsForRun() const {
  if (s_->explicit_base.empty()) return s_->top_level_rebase_targets;
  std::map<Uuid, std::vector<RebaseTarget>> out;
  for (const auto& [drive, dir] : DriveTargets()) out[drive] = {RebaseTarget{dir, true}};
  return out;
}

void RestoreWorker::RecordFailed(const std::string& path, const pellix::Error& err, const Uuid& drive_id) {
  s_->RecordFailed(path, err, drive_id);
}
void RestoreWorker::RecordWarning(const std::string& path, const std::string& reason, const pellix::Error& err,
                                  const Uuid& drive_id) {
  s_->RecordWarning(path, reason, err, drive_id);
}

}  // namespace tavix::xqsbackup
