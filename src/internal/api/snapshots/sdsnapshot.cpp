// The snapshot routes of a shared drive named in the path, for the drive managers group:
// listings with each snapshot's WORM lock, standard and WORM locks, and restores refused
// on WORM drives and on drives of a found pool. Takes, deletions and restores raise
// system events named after the identity service's view of the caller.
#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/api/snapshots/checks.h"
#include "internal/api/errors.h"
#include "internal/api/snapshots/core.h"
#include "internal/api/wormgate.h"
#include "internal/drives/drives.h"
#include "internal/model/shared_drive.h"
#include "internal/snapshot/errors/errors.h"
#include "internal/snapshot/scheduled_run.h"
#include "internal/systemevent/texts.h"
#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/orm.h"

namespace tavix::api::snapshots {

namespace json = boost::json;
namespace resp = pellix::http::responses;
using namespace internal;

namespace {

constexpr std::int64_t kMaxSharedLimit = 256;

// A nil id means no drive was found; RestoreSnapshot tests for it to answer 404.
struct Drive {
  model::Uuid id{};
  std::string name;
};

// The shared drive of that name, or the empty record when there is none.
pellix::Result<Drive> DriveByName(const Deps& d, const std::string& name) {
  // Names match without regard to case, so several rows can fit. False sorts before true: rows of
  // type 'shared' come first, then the exact spelling, then the lowest id. With "Team" and "team"
  // both of type 'shared', asking for "team" gives "team".
  PX_ASSIGN_OR_RETURN(auto row, d.db->QueryRow(pellix::Context::Background(),
                                               "SELECT id::text, name FROM shared_drives WHERE lower(name) = lower($1) "
                                               "ORDER BY type <> 'shared', name <> $1, id LIMIT 1",
                                               name));
  if (!row) return Drive{};
  PX_ASSIGN_OR_RETURN(auto id, tvorm::ParseUuid((*row)[0].Text()));
  return Drive{id, std::string((*row)[1].Text())};
}

// Both ids have to match, so a snapshot id that belongs to another drive does not load through
// this drive's path.
pellix::Result<model::SharedDriveSnapshot> SnapshotRow(const Deps& d, const pellix::Context& ctx, const model::Uuid& sid,
                                                       const model::Uuid& drive) {
  PX_ASSIGN_OR_RETURN(auto conn, d.db->Acquire(ctx));
  return tvorm::First(conn, model::SharedDriveSnapshotTable(), "WHERE id = $1::uuid AND shared_drive_id = $2::uuid",
                      tvorm::ToString(sid), tvorm::ToString(drive));
}

std::string TimeText(const Deps& d, const model::Snapshot& s) {
  return systemevent::GetSnapshotTimestampTextFromTimeAndName(s.created_at, s.name, d.storage_kind);
}

// The caller as the identity service names them; nullopt (logged) when it cannot.
std::optional<Deps::Names> Caller(const Deps& d, const model::Uuid& caller) {
  // Without an identity callback the names are blank but present, so events are still raised. Only
  // a failed lookup gives nullopt, on which the callers here drop the event.
  if (!d.identity) return Deps::Names{};
  auto names = d.identity(tvorm::ToString(caller));
  if (!names) {
    d.log->Error("failed to get user {} for shared drive snapshot event: {}", tvorm::ToString(caller), names.error());
    return std::nullopt;
  }
  return *names;
}

// Fills the fields that take, deletion and restore events have in common: who acted and on which
// drive. The caller adds the type, the message and the snapshots.
SnapshotEvent EventOf(const Deps::Names& caller_names, const model::Uuid& caller, const Drive& drive) {
  SnapshotEvent e{.actor = caller, .actor_name = caller_names.display, .personal = false, .shared_drive = drive.id,
                  .shared_drive_name = drive.name};
  e.user_text = caller_names.display;
  e.drive_text = drive.name;
  e.panel_user = tvorm::ToString(caller);
  e.panel_drive = tvorm::ToString(drive.id);
  return e;
}


}  // namespace

namespace internal {

// The events of deleted snapshots: one for three or more, else one each.
void ReportSharedDeletion(const Deps& d, const model::Uuid& caller, const std::string& name, const pellix::Status& outcome,
                    const std::vector<model::Snapshot>& deleted, bool bulk) {
  // A failed deletion, one that removed nothing, and a missing reporter all end here, before the
  // identity and drive lookups are spent.
  if (!outcome || deleted.empty() || !d.reporter) return;
  auto names = Caller(d, caller);
  if (!names) return;
  auto drive = DriveByName(d, name);
  if (!drive) {
    d.log->Error("failed to get shared drive {} for snapshot deletion event: {}", name, drive.error());
    return;
  }
  // A single deletion reports its one snapshot, whatever else the task handed back.
  ReportDeletions(d, EventOf(*names, caller, *drive), bulk ? deleted : std::vector<model::Snapshot>{deleted.front()},
                  {.multiple_type = "sharedDriveSnapshotsDeleted",
                   .single_type = "sharedDriveSnapshotDeleted",
                   .single_message = "SnapshotDeletedV2",
                   .time_text = [&d](const model::Snapshot& s) { return TimeText(d, s); }});
}


}  // namespace internal

namespace {

// Fetches the page of snapshots first, then the drive id, then the locks of just that page, and
// merges them into one detail view per snapshot. Any failing step answers with an error, so a
// listing is never sent without its lock state.
void GetSnapshots(const Core& core, Context& c) {
  const Deps& d = core.deps();
  auto got = ListSnapshots(core, c, kMaxSharedLimit);
  if (!got) return;
  const Who* who = &got->who;
  auto drive = core.SharedDriveID(c.Req.ctx, who->drive_name);
  if (!drive) {
    SendSnapshotError(c, drive.error());
    return api::LogAnswered(*d.log, c.Resp, "failed to get shared drive id of {}: {}", who->drive_name, drive.error());
  }
  std::vector<model::Uuid> ids;
  for (const auto& s : got->snapshots) ids.push_back(s.id);
  // One call for all ids of the page, in place of a lookup per snapshot.
  auto locks = snapshot::core::SnapshotWormStore(d.db).GetMany(c.Req.ctx, *drive, ids);
  if (!locks) {
    SendSnapshotError(c, locks.error());
    return api::LogAnswered(*d.log, c.Resp, "failed to load worm state of shared drive {} snapshots: {}", who->drive_name, locks.error());
  }
  std::vector<json::value> items;
  for (const auto& s : got->snapshots) {
    model::SharedDriveSnapshot sd;
    // The cast assigns only the base part of the record; the drive's id and name and the lock are
    // not in the listed snapshot and are set by the lines below.
    static_cast<model::Snapshot&>(sd) = s;
    sd.shared_drive_id = *drive;
    sd.shared_drive_name = who->drive_name;
    // A snapshot with no entry in the map keeps its worm field unset.
    if (auto it = locks->find(s.id); it != locks->end()) sd.worm = it->second;
    auto view = sd.ToDetail();
    if (!view) return c.InternalError(view.error());
    items.push_back(std::move(*view));
  }
  Listing(c, items, got->page);
}

// Resolves the drive before starting anything, so an unknown drive is a 404 and no take begins.
// The reporting sits in a callback handed to StartTake, which gets the outcome and the snapshots
// taken.
void TakeSnapshot(const Core& core, Context& c) {
  auto take = BeginTake(core, c);
  if (!take) return;
  const Who* who = &take->who;
  auto drive_id = core.SharedDriveID(c.Req.ctx, who->drive_name);
  if (!drive_id) {
    if (pellix::KindOf(drive_id.error()) == pellix::Kind::kNotFound) {
      return c.NotFound(fmt::format("shared drive {} not found", who->drive_name));
    }
    return c.InternalError(pellix::Errorf("failed to get ID of shared drive {}", who->drive_name));
  }
  // Everything is captured by value, the dependencies through a shared pointer, so the callback
  // does not rely on the request or on this stack frame.
  auto done = [deps = core.deps_ptr(), caller = who->caller.id, drive = Drive{*drive_id, who->drive_name}, s = take->record](
                  const pellix::Status& outcome, const std::vector<model::Snapshot>& taken) {
    const Deps& d = *deps;
    if (!d.reporter) return;
    // When the task hands back no snapshot, as a failed take may, the record prepared by BeginTake
    // stands in, so the notification still has a snapshot to describe.
    const model::Snapshot& snap = taken.empty() ? s : taken.front();
    model::SharedDriveSnapshot sd;
    static_cast<model::Snapshot&>(sd) = snap;
    sd.shared_drive_id = drive.id;
    sd.shared_drive_name = drive.name;
    d.reporter->NotifySDTake(caller, sd, snapshot::errors::ToErrCode(outcome));
    // A take that failed made no snapshot: nothing is recorded.
    if (outcome) {
      d.reporter->Activity({.kind = SnapshotActivity::Kind::kTake, .user = caller, .drive = drive.id, .snapshot = snap.id,
                            .created_at = snap.created_at, .shared = true});
    }
    // The notification and the activity are already out at this point: a failed identity lookup
    // costs only the system event.
    auto names = Caller(d, caller);
    if (!names) return;
    SnapshotEvent e = EventOf(*names, caller, drive);
    if (!outcome) {
      e.legacy_type = "sharedDriveSnapshotGenerationFailed";
      e.message = "SnapshotCreationFailedV1";
    } else {
      e.legacy_type = "sharedDriveSnapshotTaken";
      e.snapshots = {snap};
      e.message = "SnapshotCreatedV1";
    }
    d.reporter->Event(e);
  };
  StartTake(core, c, *take, std::move(done));
}

// The events of a bulk deletion.
snapshot::task::Callback BulkDeletion(const std::shared_ptr<const Deps>& deps, const Who& who) {
  // The drive's name is kept and not its id; ReportSharedDeletion looks the drive up again when
  // the deletion has finished.
  return [deps, caller = who.caller.id, name = who.drive_name](const pellix::Status& outcome,
                                                               const std::vector<model::Snapshot>& deleted) {
    ReportSharedDeletion(*deps, caller, name, outcome, deleted, true);
  };
}

// The event of a single deletion names the snapshot as it was stored: the controller gives
// the deleted snapshot by id only, so its row is read before the deletion starts.
snapshot::task::Callback SingleDeletion(const std::shared_ptr<const Deps>& deps, const Who& who, const model::Uuid& sid) {
  // Stays empty when the drive lookup fails. That is logged and the callback is still returned, so
  // a problem with the event's details does not stop the deletion.
  std::optional<model::Snapshot> stored;
  auto drive = DriveByName(*deps, who.drive_name);
  if (!drive) {
    deps->log->Error("failed to get shared drive {} for snapshot deletion event: {}", who.drive_name, drive.error());
  } else {
    stored = StoredSnapshot(*deps, pellix::Context::Background(), false, sid, drive->id);
  }
  return [deps, caller = who.caller.id, name = who.drive_name, stored](const pellix::Status& outcome,
                                                                       const std::vector<model::Snapshot>& deleted) {
    std::vector<model::Snapshot> told = deleted;
    // Only the first element is replaced by way of the stored row, which is enough because a
    // single deletion reports just its first snapshot. An empty list is left empty and raises no
    // event.
    if (!told.empty()) told.front() = RestoredSnapshot(told, stored);
    ReportSharedDeletion(*deps, caller, name, outcome, told, false);
  };
}

// The file activity of a lock change; failures are only logged.
void ReportLock(const Deps& d, SnapshotActivity::Kind kind, const std::string& name, const model::Uuid& sid,
                const model::Uuid& caller) {
  // This text goes only into the warnings below; the activity itself carries the kind.
  std::string_view what = "snapshot lock-toggle";
  if (kind == SnapshotActivity::Kind::kLockImmutable) what = "lock-snapshot-immutable";
  if (kind == SnapshotActivity::Kind::kRetentionExtended) what = "immutable-snapshot-retention-extended";
  const auto ctx = pellix::Context::Background();
  auto id = d.drives->GetSharedDriveIDByName(ctx, name);
  // Carries a failed name lookup over as a failed id, so that both it and an unparsable id end in
  // the one warning below.
  auto drive = id ? tvorm::ParseUuid(*id) : pellix::Result<model::Uuid>(pellix::Fail(id.error()));
  if (!drive) {
    d.log->Warn("fileactivity: get shared drive id of {} for {} audit failed: {}", name, what, drive.error());
    return;
  }
  auto row = SnapshotRow(d, ctx, sid, *drive);
  if (!row) {
    d.log->Warn("fileactivity: load snapshot {} for {} audit failed: {}", tvorm::ToString(sid), what, row.error());
    return;
  }
  // Tested after the lookups, so their failures are logged even when there is no reporter.
  if (!d.reporter) return;
  SnapshotActivity a{.kind = kind, .user = caller, .drive = *drive, .snapshot = sid, .created_at = row->created_at,
                     .shared = true};
  // The row was read after the lock change, so the expiry recorded is the stored one and not the
  // one asked for. Without a lock on the row, until is left alone.
  if (row->worm) a.until = row->worm->expires_at;
  d.reporter->Activity(a);
}

// Answers a WORM change with the snapshot read afresh from the database, so the client sees the
// lock as it was stored. It has to run after the controller's update.
void RespondUpdatedSnapshot(const Core& core, Context& c, const std::string& name, const model::Uuid& sid) {
  const Deps& d = core.deps();
  auto drive = core.SharedDriveID(c.Req.ctx, name);
  if (!drive) {
    SendSnapshotError(c, drive.error());
    return api::LogAnswered(*d.log, c.Resp, "failed to get shared drive id of {}: {}", name, drive.error());
  }
  auto row = SnapshotRow(d, c.Req.ctx, sid, *drive);
  if (!row) {
    SendSnapshotError(c, row.error());
    return api::LogAnswered(*d.log, c.Resp, "failed to load snapshot {} of shared drive {}: {}", tvorm::ToString(sid), name, row.error());
  }
  // The name is set from the path, as in the listing, before the view is built.
  row->shared_drive_name = name;
  auto view = row->ToDetail();
  if (!view) return c.InternalError(view.error());
  c.JSON(200, resp::BaseResponse(resp::NewSingleArbitraryResponse(std::move(*view))));
}

// Handles two kinds of lock in one route: a WORM change, answered with the updated snapshot, and
// the plain locked flag, answered with a bare success. The body is fully checked before the
// controller is opened, and the activity is reported only after the controller accepted the
// change.
void UpdateSnapshotLock(const Core& core, Context& c) {
  const Deps& d = core.deps();
  auto sid = SnapshotID(c, ParamsOf(c.Req));
  if (!sid) return;
  const std::string sid_text = tvorm::ToString(*sid);
  auto who = core.Begin(c, Op::kLock, sid_text);
  if (!who) return;
  UpdateSnapshotLockReq req;
  if (auto st = c.BindBody(req); !st) return c.BadRequest(st.error());
  // Exactly one of the two must be given. Equal presence means both or neither: a body with locked
  // and worm compares true with true and is refused, as is an empty one. This also makes the later
  // dereference of req.Locked valid.
  if (req.Locked.has_value() == req.Worm.has_value()) return SendSnapshotError(c, pellix::Error(kInvalidValue));
  if (req.Worm) {
    if (auto st = CheckWorm(*req.Worm); !st) return SendSnapshotError(c, st.error());
  }
  auto ctl = core.Open(c, *who, sid_text);
  if (!ctl) return;
  if (req.Worm) {
    if (auto st = ctl->UpdateSnapshotWormLock(c.Req.ctx, *sid, req.Worm->ToConfig()); !st) {
      return core.Failed(c, Op::kLock, *who, st.error(), true);
    }
    using K = SnapshotActivity::Kind;
    // An immutable lock overrides this first choice: with action "extend" it is recorded as a
    // retention extension, with another action as an immutable lock. Lock kind "none" stays an
    // unlock, and a remaining kind is a plain lock.
    K kind = req.Worm->lock_kind == "none" ? K::kUnlock : K::kLock;
    if (req.Worm->lock_kind == model::kSnapshotLockImmutable) {
      kind = req.Worm->action == "extend" ? K::kRetentionExtended : K::kLockImmutable;
    }
    ReportLock(d, kind, who->drive_name, *sid, who->caller.id);
    return RespondUpdatedSnapshot(core, c, who->drive_name, *sid);
  }
  if (auto st = ctl->UpdateSnapshot(c.Req.ctx, *sid, {.locked = req.Locked}); !st) {
    return core.Failed(c, Op::kLock, *who, st.error());
  }
  ReportLock(d, *req.Locked ? SnapshotActivity::Kind::kLock : SnapshotActivity::Kind::kUnlock, who->drive_name, *sid,
             who->caller.id);
  c.Ok();
}

// Runs its checks from the request inwards: ids and caller, paths, controller, drive, then the
// WORM and pool refusals. Only after these is the drive locked and the restore started. A new
// refusal belongs before the lock, since an early return after it would leave the drive locked.
void RestoreSnapshot(const Core& core, Context& c) {
  const Deps& d = core.deps();
  auto sid = SnapshotID(c, ParamsOf(c.Req));
  if (!sid) return;
  const std::string sid_text = tvorm::ToString(*sid);
  auto who = core.Begin(c, Op::kRestore, sid_text);
  if (!who) return;
  auto paths = core.RestorePaths(c, *who, drivepath::NewPathHelperFromSharedDrive(who->drive_name, "", {}), "shared drive",
                                 sid_text);
  if (!paths) return;
  const drivepath::PathHelper* root = &paths->first;  // the drive itself
  auto ctl = core.Controller(c, paths->second);
  if (!ctl) return;
  auto drive = DriveByName(d, who->drive_name);
  if (!drive) {
    SendSnapshotError(c, drive.error());
    return api::LogAnswered(*d.log, c.Resp, "failed to get shared drive: {}", drive.error());
  }
  // DriveByName reports a missing drive as an empty record and not as an error, so this test is
  // needed besides the one above.
  if (drive->id == model::Uuid{}) return c.NotFound("shared drive not found");
  // A failed check ends the request: the restore does not go on while it is unknown whether the
  // drive is WORM.
  auto worm = IsWormDrive(c.Req.ctx, *d.db, tvorm::ToString(drive->id));
  if (!worm) {
    SendSnapshotError(c, worm.error());
    return api::LogAnswered(*d.log, c.Resp, "failed to get shared drive: {}", worm.error());
  }
  if (*worm) return DenyWormRestore(c, *d.log, who->drive_name, tvorm::ToString(who->caller.id));
  // The pool check is optional; with no callback set, the restore proceeds. A found pool gives a
  // 403 whose details hold the code clients can test for.
  if (d.on_found_pool && d.on_found_pool(c.Req.ctx, who->drive_name)) {
    resp::BaseResponse body;
    body.err = resp::Error{"Forbidden", {}, json::object{{"code", "E_POOL_READ_ONLY"}}};
    body.type = std::string(resp::kSingle);
    return c.JSON(403, std::move(body));
  }
  // The controller closes the drive's SMB connections on Btrfs before the restore starts.
  if (!LockBeforeRestore(c, d, *root, "failed to lock drive before shared snapshot {} restore: {}", who->drive_name)) return;
  // Read before the restore starts, so the callback can describe the snapshot from its row even if
  // the task reports less.
  auto stored = StoredSnapshot(d, c.Req.ctx, false, *sid, drive->id);
  // A view of a string literal, which lives as long as the program, so the callback may keep it.
  constexpr std::string_view unlock_line = "failed to check and unlock drive after shared snapshot restore: {}";
  // On ZFS this runs after the answer was sent, so it owns copies of the drive, the root path and
  // the stored row; root in particular points into paths, which ends with the handler.
  auto done = [deps = core.deps_ptr(), caller = who->caller.id, drive = *drive, root = *root, stored, unlock_line](
                  const pellix::Status& outcome, const std::vector<model::Snapshot>& restored) {
    const Deps& d = *deps;
    if (restored.empty()) {
      d.log->Warn("missing snapshot in restore callback");
      return;
    }
    const model::Snapshot snap = RestoredSnapshot(restored, stored);
    if (d.reporter) {
      d.reporter->NotifySDRestore(drive.id, snap, outcome);
      // Only a restore that took is recorded; on ZFS it ends after the answer.
      if (outcome) {
        d.reporter->ResourceUpdated(root);
        d.reporter->Activity({.kind = SnapshotActivity::Kind::kRestore, .user = caller, .drive = drive.id,
                              .snapshot = snap.id, .shared = true});
      }
    }
    // The drive is unlocked whatever the outcome, and before the reporter and identity checks,
    // whose early returns would otherwise skip it.
    UnlockAfterRestore(d, root, unlock_line);
    if (!d.reporter) return;
    auto names = Caller(d, caller);
    if (!names) return;
    SnapshotEvent e = EventOf(*names, caller, drive);
    // Success and failure raise the same event apart from these two names; the snapshot and its
    // time are given in both cases.
    e.legacy_type = outcome ? "sharedDriveSnapshotRestored" : "sharedDriveSnapshotRestorationFailed";
    e.message = outcome ? "SnapshotRestoredV1" : "SnapshotRestorationFailedV1";
    e.snapshots = {snap};
    e.time_text = TimeText(d, snap);
    e.panel_snapshot = snap.id;
    d.reporter->Event(e);
  };
  // An error here means the restore was not started as asked; it is answered to the client through
  // Failed.
  if (auto st = StartRestore(c.Req.ctx, d, *ctl, *sid, *root, unlock_line, std::move(done)); !st) {
    return core.Failed(c, Op::kRestore, *who, st.error());
  }
  Restored(c, d);
}

}  // namespace

// Builds one Core and lets every handler share it. Three paths are composed from the same prefix:
// the drive's collection, one snapshot, and the actions below that snapshot.
std::vector<NamedRoute> SharedDriveRoutes(std::shared_ptr<const Deps> deps) {
  // Checked once while the routes are built, so the handlers can use required dependencies without
  // testing them on each request.
  pellix::MustHave(deps->Check());
  auto core = std::make_shared<const Core>(std::move(deps), false);
  // Turns a plain handler function into a route handler; the shared pointer in the inner lambda
  // keeps the Core alive as long as the route.
  auto bind = [core](void (*fn)(const Core&, Context&)) { return [core, fn](Context& c) { fn(*core, c); }; };
  // Takes lowercase hex only, with the fourth group starting with 8, 9, a or b:
  // "40000000-0000-4000-8000-000000000001" fits, the same id with "7000" as fourth group does not.
  const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  const std::string all = "/v1/snapshots/shared/{sharedDriveName}";
  const std::string one = all + "/{snapshotId:" + uuid + "}";
  return {
      {"getSnapshots", {"GET", all, bind(GetSnapshots), false}},
      {"takeSnapshot", {"POST", all, bind(TakeSnapshot), false}},
      {"deleteSnapshots",
       {"DELETE", all,
        [core](Context& c) {
          // Deletions cannot go through bind, because the common handler also needs a function
          // that makes the completion callback once the caller and drive are known.
          internal::DeleteSnapshots(*core, c, [&d = core->deps_ptr()](const Who& w) { return BulkDeletion(d, w); });
        },
        false}},
      {"updateSnapshot", {"PATCH", one, bind(internal::UpdateSnapshot), false}},
      {"deleteSnapshot",
       {"DELETE", one,
        [core](Context& c) {
          // This maker also receives the snapshot id, since SingleDeletion reads the stored row
          // before the deletion begins.
          internal::DeleteSnapshot(*core, c, [&d = core->deps_ptr()](const Who& w, const model::Uuid& sid) {
            return SingleDeletion(d, w, sid);
          });
        },
        false}},
      {"updateSnapshotLock", {"PUT", one + "/lock", bind(UpdateSnapshotLock), false}},
      {"restoreSnapshot", {"POST", one + "/restorations", bind(RestoreSnapshot), false}},
  };
}

}  // namespace tavix::api::snapshots
