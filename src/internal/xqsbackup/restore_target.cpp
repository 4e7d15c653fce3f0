// Restore targets: the units of a restoration whose completion is known while the walk
// goes on (one per drive, or one per selected top-level item), their finishers that apply
// the deferred folder metadata deepest first, flush the drive's error list, publish
// progress and send the terminal report, and the finalisation of what belongs to no target.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "internal/xqsbackup/meta.h"
#include "internal/xqsbackup/restore_state.h"
#include "pellix/fileio/beneath.h"
#include "pellix/path/path.h"

namespace tavix::xqsbackup {

using restore_internal::ParentOf;
using restore_internal::SlashCount;

// Has to run before the walk, since Visit and OnItemDone look targets up here. A run over whole
// drives gets one target per drive at "/". A run over items gets one per top item, and the other
// selected items are attached to the target around them: with "/docs" on top, "/docs/a" goes into
// its nested list.
void RestoreWorker::State::RegisterTargets(const std::vector<RestoreDriveScope>& drives,
                                           const std::vector<ItemID>& top_ids, const std::vector<ItemID>& all_ids) {
  auto make = [&](const Uuid& drive, const std::string& path) {
    TargetKey key{drive, path};
    // A repeated drive or item keeps its first Target.
    if (targets.contains(key)) return;
    auto t = std::make_unique<Target>();
    t->drive_id = drive;
    t->path = path;
    targets.emplace(std::move(key), std::move(t));
  };
  if (cfg.row.scope_type != "items") {
    for (const auto& d : drives) make(d.id, "/");
    return;
  }
  for (const auto& id : top_ids) {
    if (auto d = DecodeItemID(id)) make(d->drive_id, d->path);
  }
  for (const auto& id : all_ids) {
    auto d = DecodeItemID(id);
    // Ids that do not decode are left out, and a top item is a target itself, so it must not be
    // nested in its own list.
    if (!d || targets.contains({d->drive_id, d->path})) continue;
    if (Target* t = TargetFor(d->path, d->drive_id)) {
      if (std::ranges::find(t->nested, d->path) == t->nested.end()) t->nested.push_back(d->path);
    }
  }
  // The TargetFor calls above left their last hit in cur_target; the walk begins with none.
  cur_target = nullptr;
  for (auto& [key, t] : targets) {
    // Deepest first, so "/a/b/c" with 3 slashes comes before "/a/b" with 2. FinishTarget keeps
    // this order for the folder states, where ApplyTargetDirMeta takes the first match as the
    // nearest folder and inner folders report before outer ones.
    std::ranges::stable_sort(t->nested, [](const std::string& a, const std::string& b) {
      return SlashCount(a) > SlashCount(b);
    });
  }
}

// Tries the target of the previous call first, as neighbouring nodes of a walk mostly share it,
// then climbs the parents: "/docs/a/b" looks up itself, "/docs/a" and then "/docs". A hit on the
// cached target ends the search without looking for a deeper one, so targets must not lie inside
// each other. It writes cur_target without a lock and belongs to the walking thread.
RestoreWorker::State::Target* RestoreWorker::State::TargetFor(const std::string& path, const Uuid& drive) {
  if (cur_target != nullptr && cur_target->drive_id == drive) {
    const auto& tp = cur_target->path;
    if (tp == "/" || tp == path || (path.size() > tp.size() && path.starts_with(tp) && path[tp.size()] == '/')) {
      return cur_target;
    }
  }
  std::string p = path;
  while (true) {
    if (auto it = targets.find({drive, p}); it != targets.end()) {
      cur_target = it->second.get();
      return cur_target;
    }
    // ParentOf ends at "/", which has been looked up by now, so the climb stops here with no
    // target.
    if (p == "/" || p == "." || p.empty()) return nullptr;
    p = ParentOf(p);
  }
}

void RestoreWorker::State::OnItemDone(const ItemID& id) {
  auto d = DecodeItemID(id);
  if (!d) return;
  auto it = targets.find({d->drive_id, d->path});
  FinishTarget(it == targets.end() ? nullptr : it->second.get());
}

// Runs on the walking thread once the target's nodes have been visited, and hands the rest to a
// finisher. The walked flag makes a second call do nothing. After a cancellation the target keeps
// done false, which leaves its folder metadata to FinalizeRemaining.
void RestoreWorker::State::FinishTarget(Target* t) {
  if (t == nullptr || t->walked || cfg.ctx.Done()) return;
  t->walked = true;
  std::optional<pellix::Error> stop;
  {
    std::lock_guard l(mu);
    if (auto it = drive_stop_err.find(t->drive_id); it != drive_stop_err.end()) stop = it->second;
  }
  std::vector<std::string> paths = t->nested;
  paths.push_back(t->path);
  // Visit turns nodes of a stopped drive away before it sends any event, so announced items of
  // this target may still be waiting. They fail here with the stop error and are marked walked, so
  // FailUnwalked passes them by.
  if (stop && item_events) {
    auto& items = started[t->drive_id];
    for (const auto& p : paths) {
      auto it = items.find(p);
      if (it == items.end() || it->second.walked) continue;
      it->second.walked = true;
      EmitItemFailed(it->second.subject, p, *stop, t->drive_id);
    }
  }
  // The states are looked up here and not in the finisher, because folder_states has no lock and
  // the walk goes on adding to it.
  std::vector<FolderState*> states;
  if (item_events) {
    auto& fs = folder_states[t->drive_id];
    for (const auto& p : paths) {
      if (auto it = fs.find(p); it != fs.end()) states.push_back(it->second.get());
    }
  }
  auto report = TargetReporter(t, states);
  // Blocks the walk while too many finishers are pending. If the context ends during the wait, the
  // target stays not done.
  if (!finisher_slots.Acquire(cfg.ctx)) return;
  // Counted before the job is handed over, so WaitFinishers cannot return between the two.
  finishers.Add();
  auto job = [this, t, states = std::move(states), report = std::move(report)] {
    // Folder metadata has to wait for the last file body, since writing into a folder changes its
    // times and needs its working mode. The walk has left the target, so no further body is added
    // to this group.
    t->wg.Wait();
    if (!cfg.ctx.Done()) {
      ApplyTargetDirMeta(t, states);
      t->done = true;
      // Flushed before the report, because the hooks receive the path of the error list and may
      // read it.
      FlushErrorLog(t->drive_id);
      EmitProgress();
      report();
    }
    finisher_slots.Release();
    finishers.Done();
  };
  auto shared_job = std::make_shared<decltype(job)>(std::move(job));
  // When the group does not take the job, it runs on the walking thread, so the report is still
  // sent and the slot and the wait group are still given back.
  if (auto go = finisher_group.Go([shared_job](const pellix::Context&) { (*shared_job)(); }); !go) (*shared_job)();
}

// Gathers what the report needs while still on the walking thread, as drive_fail_cause is written
// there without a lock. The closure holds copies and runs on the finisher. A drive run sends one
// on_drive_done; an item run closes the target's selected folders.
std::function<void()> RestoreWorker::State::TargetReporter(Target* t, std::vector<FolderState*> states) {
  const Uuid drive = t->drive_id;
  if (drive_events) {
    // A drive that is not in the configuration is still reported, with its id and an otherwise
    // empty scope.
    RestoreDriveScope scope{drive, {}, {}, 0};
    for (const auto& d : cfg.drives) {
      if (d.id == drive) scope = d;
    }
    std::optional<pellix::Error> cause;
    if (auto it = drive_fail_cause.find(drive); it != drive_fail_cause.end()) cause = it->second;
    return [this, scope, cause] {
      if (cfg.hooks.on_drive_done) cfg.hooks.on_drive_done(scope, cause, ErrorListPathFor(scope.id));
    };
  }
  std::optional<pellix::Error> stop;
  {
    std::lock_guard l(mu);
    if (auto it = drive_stop_err.find(drive); it != drive_stop_err.end()) stop = it->second;
  }
  return [this, states = std::move(states), stop, drive] {
    for (FolderState* fs : states) EmitFolderTerminal(fs, stop, drive);
  };
}

namespace {

// The mask keeps the permission bits and the sticky bit and drops file type, setuid and setgid:
// 040755 and 02755 both print as mode=0755. Zero is handled apart so that it prints as "0" and not
// "00".
std::string WantText(const TreeNode& n) {
  const std::uint32_t mode = n.mode & 01777;
  return fmt::format("uid={} gid={} mode={}", n.uid, n.gid, mode == 0 ? std::string("0") : fmt::format("0{:o}", mode));
}

// A missing entry can arrive as a pellix code or as a system error number carried in the detail,
// so both are checked.
bool IsNotExist(const pellix::Error& err) {
  if (pellix::Is(err, pellix::kNotFound)) return true;
  const auto* e = pellix::DetailOf<SysErrno>(err);
  return e != nullptr && e->value == ENOENT;
}

}  // namespace

// The folder is reopened beneath its drive's landing directory, one component at a time
// and never through a link, so a folder swapped for a link after it was created is not
// followed by the privileged chmod/chown.
pellix::Status RestoreWorker::State::ApplyDirMetaBeneath(const PendingDirMeta& e) {
  const std::string landing = LandingDir(e.drive_id);
  if (landing.empty()) return ApplyDirMeta(e.target, e.node);
  std::string rel;
  if (e.target != landing) {
    // The added slash stops a sibling with the same prefix: with landing "/r/a", the target
    // "/r/ab" is refused, while "/r/a/x/y" gives the relative path "x/y". The landing directory
    // itself keeps rel empty.
    if (!e.target.starts_with(landing + "/")) return pellix::Failf("folder {} is outside its drive", e.target);
    rel = e.target.substr(landing.size() + 1);
  }
  auto root = OpenLanding(landing);
  if (!root) return pellix::Fail(pellix::Wrap(root.error(), "open dir for meta"));
  auto dir = pellix::fileio::OpenDirBeneath(root->get(), rel, pellix::fileio::Links::kNone);
  if (!dir) return pellix::Fail(pellix::Wrap(dir.error(), "open dir for meta"));
  return ApplyDirMetaFd(dir->get(), e.node);
}

// Goes through the list backwards, so folders noted later, below their parents, are done first and
// a parent gets its final owner and mode after them. One failure is logged and recorded, and the
// loop goes on with the next folder.
void RestoreWorker::State::ApplyTargetDirMeta(Target* t, const std::vector<FolderState*>& states) {
  for (auto it = t->dir_meta.rbegin(); it != t->dir_meta.rend(); ++it) {
    auto st = ApplyDirMetaBeneath(*it);
    if (st) continue;
    const pellix::Error err = pellix::Wrap(st.error(), "apply dir meta");
    LogFinalizeFailure(it->target, WantText(it->node), err, it->drive_id);
    RecordFailed(it->target, err, it->drive_id);
    // The states come deepest first, so the first match is the nearest selected folder, and a
    // folder's own metadata failure counts against itself. The loop stops there because
    // NoteDescendantFailed climbs to the outer folders; going on would count the failure twice for
    // them.
    for (FolderState* fs : states) {
      const auto& p = fs->canonical_path;
      if (p == "/" || p == it->path || (it->path.starts_with(p) && it->path.size() > p.size() && it->path[p.size()] == '/')) {
        NoteDescendantFailed(fs, err);
        break;
      }
    }
  }
  // Emptied so that a later pass over the targets has nothing to apply again.
  t->dir_meta.clear();
}

// Must run after WaitFinishers, since it uses the same dir_meta lists as the finishers without a
// lock. It picks up the targets that were not finished, passing no folder states, so a failure
// here is recorded but raises no folder's count.
void RestoreWorker::State::FinalizeRemaining() {
  for (auto& [key, t] : targets) {
    if (!t->done) ApplyTargetDirMeta(t.get(), {});
  }
  // A drive with a landing directory but no shared folders still needs its root finalised, so the
  // two sources are joined in a set and each drive is handled once.
  std::set<Uuid> drives;
  for (const auto& [drive, list] : shared_dir_meta) drives.insert(drive);
  for (const auto& [drive, dir] : DriveTargetsCopy()) drives.insert(drive);
  for (const auto& drive : drives) FinalizeShared(drive);
  if (!target_base.empty()) {
    // Set after the drives are done; a failure is logged and does not fail any item.
    if (auto st = ChmodChownDirSafe(target_base, -1, -1, 0770); !st) {
      log->Warn("xqsbackup restore: set restore folder mode {}: {}", target_base, st.error());
    }
  }
}

// Handles the folders that belong to no single target, such as parents of several selected items.
// The list is moved out and erased, so a second call finds no folders to apply.
void RestoreWorker::State::FinalizeShared(const Uuid& drive) {
  std::vector<PendingDirMeta> list;
  if (auto it = shared_dir_meta.find(drive); it != shared_dir_meta.end()) {
    list = std::move(it->second);
    shared_dir_meta.erase(it);
  }
  std::set<std::string> seen;
  std::vector<PendingDirMeta> uniq;
  for (auto& e : list) {
    // The same parent may be noted by several items; the first entry for a target path counts.
    if (seen.insert(e.target).second) uniq.push_back(std::move(e));
  }
  // The entries come from different items, so their order says nothing about depth. Sorting by
  // slashes puts "/r/a/b" before "/r/a".
  std::ranges::stable_sort(uniq, [](const PendingDirMeta& a, const PendingDirMeta& b) {
    return SlashCount(a.target) > SlashCount(b.target);
  });
  for (const auto& e : uniq) {
    if (auto st = ApplyDirMetaBeneath(e); !st) {
      RecordFinalizeFailure(e.target, WantText(e.node),
                            "Directory restored successfully, but some metadata attributes (permissions/time) could "
                            "not be fully applied.",
                            pellix::Wrap(st.error(), "apply dir meta"), drive);
    }
  }
  FinalizeRestoreRoot(drive);
}

// A folder that no longer exists counts as a failure. With another error its contents are still in
// place, so it is recorded as a warning and the item does not fail for it.
void RestoreWorker::State::RecordFinalizeFailure(const std::string& path, const std::string& want,
                                                 const std::string& message, const pellix::Error& err,
                                                 const Uuid& drive) {
  if (IsNotExist(err)) {
    RecordFailed(path, err, drive);
    return;
  }
  LogFinalizeFailure(path, want, err, drive);
  RecordWarning(path, message, err, drive);
}

void RestoreWorker::State::LogFinalizeFailure(const std::string& path, const std::string& want,
                                              const pellix::Error& err, const Uuid& drive) {
  log->Warn(
      "xqsbackup restore: failed to apply owner/mode at finalize, data is restored: restore={} drive={} path={} "
      "want={}: {}",
      tvorm::ToString(cfg.row.id), tvorm::ToString(drive), path, want, err);
}

}  // namespace tavix::xqsbackup
