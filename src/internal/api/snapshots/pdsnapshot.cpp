// The snapshot routes of the caller's own personal drive, and a manager's deletion of
// every snapshot of a user's personal drive.
#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/api/snapshots/checks.h"
#include "internal/api/snapshots/core.h"
#include "internal/drives/drives.h"
#include "internal/snapshot/errors/errors.h"
#include "internal/snapshot/scheduled_run.h"
#include "internal/snapshot/worm_lock.h"
#include "internal/systemevent/texts.h"
#include "internal/utils/lookups.h"
#include "pkg/storage/kind.h"
#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/orm.h"

namespace tavix::api::snapshots {

namespace json = boost::json;
namespace resp = pellix::http::responses;
using namespace internal;


namespace {

// Handed to ListSnapshots as the limit for a personal drive's listing.
constexpr std::int64_t kMaxPersonalLimit = 128;

// When ListSnapshots returns nothing, this handler writes no answer of its own; that has been left
// to the helper, which is given the context for it. The other handlers here treat their helpers in
// the same way. A drive without snapshots is no failure and yields an empty list.
void GetSnapshots(const Core& core, Context& c) {
  auto listed = ListSnapshots(core, c, kMaxPersonalLimit);
  if (!listed) return;
  std::vector<json::value> items;
  for (const auto& s : listed->snapshots) items.push_back(s.Object());
  Listing(c, items, listed->page);
}

// Prepares the take, builds the callback that reports it, and leaves both the start and the answer
// to StartTake.
void TakeSnapshot(const Core& core, Context& c) {
  auto take = BeginTake(core, c);
  if (!take) return;
  // Everything is captured by value, and the dependencies by shared pointer, because the callback
  // may run after the request and its context are gone. Neither core nor c may be captured here.
  auto done = [deps = core.deps_ptr(), caller = take->who.caller.id, user_name = take->who.user_name, s = take->record](
                  const pellix::Status& outcome, const std::vector<model::Snapshot>& taken) {
    const Deps& d = *deps;
    // A failed take may hand back no snapshot. The record prepared for the request then stands in,
    // so the report can still name what was asked for.
    const model::Snapshot& snap = taken.empty() ? s : taken.front();
    if (d.reporter) {
      model::PersonalDriveSnapshot p;
      // Copies the common snapshot fields into the base part of the personal record; the owner's
      // id and name are not among them and are filled in separately.
      static_cast<model::Snapshot&>(p) = snap;
      p.user_id = caller;
      p.username = user_name;
      // Sent for success and failure alike, with the outcome turned into an error code. The file
      // activity below is for successful takes only.
      d.reporter->NotifyPDTake(caller, p, snapshot::errors::ToErrCode(outcome));
    }
    // A take that failed made no snapshot: nothing is recorded.
    if (!outcome) return;
    // Uses a background context because the request's own may already have ended when the callback
    // runs.
    auto drive = d.drives->GetUserDriveID(pellix::Context::Background(), tvorm::ToString(caller));
    if (!drive) {
      d.log->Error("get user drive for take snapshot activity failed {}: {}", tvorm::ToString(caller), drive.error());
      return;
    }
    auto drive_id = tvorm::ParseUuid(*drive);
    if (d.reporter && drive_id) {
      d.reporter->Activity({.kind = SnapshotActivity::Kind::kTake, .user = caller, .drive = *drive_id, .snapshot = snap.id,
                            .created_at = snap.created_at, .shared = false});
    }
  };
  StartTake(core, c, *take, std::move(done));
}

// The file activity of a standard lock change; failures are only logged.
void ReportStandardLock(const Deps& d, bool locked, const model::Uuid& caller, const model::Uuid& sid) {
  // Called only after the lock change has been applied, so nothing here can undo it or alter the
  // answer. Each early return merely leaves the activity unrecorded.
  const std::string caller_id = tvorm::ToString(caller);
  auto drive = d.drives->GetUserDriveID(pellix::Context::Background(), caller_id);
  if (!drive) {
    d.log->Warn("fileactivity: get user drive id of {} for snapshot lock-toggle audit failed: {}", caller_id, drive.error());
    return;
  }
  auto drive_id = tvorm::ParseUuid(*drive);
  if (!drive_id) {
    d.log->Warn("fileactivity: parse user drive id {} for snapshot lock-toggle audit failed: {}", *drive, drive_id.error());
    return;
  }
  // The user id is part of the condition, so a snapshot id belonging to someone else's drive finds
  // no row.
  auto row = d.db->QueryRow(pellix::Context::Background(),
                            "SELECT created_at FROM personal_drive_snapshots WHERE id = $1::uuid AND user_id = $2::uuid",
                            tvorm::ToString(sid), caller_id);
  model::Time created{};
  // A failed query, a missing row and an undecodable time are folded into one status, each step
  // running only if the one before it succeeded. The row is therefore never read when it is
  // absent, and a single log line covers all three.
  pellix::Status st = row ? pellix::Status(pellix::Ok()) : pellix::Status(pellix::Fail(row.error()));
  if (st && !*row) st = pellix::Fail(pellix::Error(tvorm::kRecordNotFound));
  if (st) st = tvorm::Codec<model::Time>::Decode((**row)[0], created);
  if (!st) {
    d.log->Warn("fileactivity: load personal snapshot {} for snapshot lock-toggle audit failed: {}", tvorm::ToString(sid),
                st.error());
    return;
  }
  if (!d.reporter) return;
  d.reporter->Activity({.kind = locked ? SnapshotActivity::Kind::kLock : SnapshotActivity::Kind::kUnlock,
                        .user = caller, .drive = *drive_id, .snapshot = sid, .created_at = created, .shared = false});
}

// Turns the standard lock of one of the caller's snapshots on or off. The id, the caller and the
// user record are settled before the body is read, and the body before the controller is opened,
// so a bad request never reaches the drive.
void UpdateSnapshotLock(const Core& core, Context& c) {
  auto sid = SnapshotID(c, ParamsOf(c.Req));
  if (!sid) return;
  const std::string sid_text = tvorm::ToString(*sid);
  auto who = core.Begin(c, Op::kLock, sid_text);
  if (!who || !core.ReadUser(c, *who)) return;
  UpdateSnapshotLockReq req;
  if (auto st = c.BindBody(req); !st) return c.BadRequest(st.error());
  // Personal drives have no WORM locks.
  if (req.Worm) return SendSnapshotError(c, pellix::Error(snapshot::kErrDriveNotWorm));
  // Tests whether the field was given, not what it says. A Locked of false passes and unlocks the
  // snapshot, while leaving it out is an invalid value.
  if (!req.Locked) return SendSnapshotError(c, pellix::Error(kInvalidValue));
  auto ctl = core.Open(c, *who, sid_text);
  if (!ctl) return;
  if (auto st = ctl->UpdateSnapshot(c.Req.ctx, *sid, {.locked = req.Locked}); !st) {
    return core.Failed(c, Op::kLock, *who, st.error());
  }
  // Reached only when the update succeeded. The value picks the kind of activity: true records a
  // lock, false an unlock.
  ReportStandardLock(core.deps(), *req.Locked, who->caller.id, *sid);
  c.Ok();
}

// Locks the drive, starts the restore and leaves reporting and unlocking to the callback. The
// controller is opened before the lock is taken, so a failure to open it leaves no lock behind.
void RestoreSnapshot(const Core& core, Context& c) {
  const Deps& d = core.deps();
  auto sid = SnapshotID(c, ParamsOf(c.Req));
  if (!sid) return;
  const std::string sid_text = tvorm::ToString(*sid);
  auto who = core.Begin(c, Op::kRestore, sid_text);
  if (!who) return;
  auto user = GetUserByID(c.Req.ctx, *d.db, tvorm::ToString(who->caller.id));
  if (!user) {
    d.log->Error("failed to get user: {}", user.error());
    return c.InternalError(user.error());
  }
  who->user_name = user->username;
  // The result is a pair: first is the root that is locked, restored and unlocked, second is the
  // path the controller is opened with.
  auto drive = core.RestorePaths(c, *who, drivepath::NewPathHelperFromMyDrive(user->username, "", {}), "mydrive", sid_text);
  if (!drive) return;
  auto ctl = core.Controller(c, drive->second);
  if (!ctl) return;
  // The controller closes the owner's SMB connections on Btrfs before the restore starts.
  if (!LockBeforeRestore(c, d, drive->first, "failed to lock drive before personal snapshot {} restore: {}", user->username)) {
    return;
  }
  // A personal drive is identified by the user's applied policy. If that id cannot be parsed the
  // restore still goes ahead, and its reports carry the nil id.
  const auto drive_id = tvorm::ParseUuid(user->applied_policy_id).value_or(model::Uuid{});
  // Read before the restore starts and kept for the callback, which combines it with the snapshot
  // it is handed.
  auto stored = StoredSnapshot(d, c.Req.ctx, true, *sid, who->caller.id);
  constexpr std::string_view unlock_line = "failed to check and unlock drive after personal snapshot restore: {}";
  // Captured by value for the same reason as in TakeSnapshot. The log line is a view of a string
  // literal, which lives as long as the program, so copying the view is enough.
  auto done = [deps = core.deps_ptr(), caller = who->caller.id, drive_id, root = drive->first, stored, unlock_line](
                  const pellix::Status& outcome, const std::vector<model::Snapshot>& restored) {
    const Deps& d = *deps;
    if (restored.empty()) {
      d.log->Warn("missing snapshot in restore callback");
      return;
    }
    const model::Snapshot snap = RestoredSnapshot(restored, stored);
    if (d.reporter) {
      // The notification goes out whatever the outcome, and the outcome goes with it.
      d.reporter->NotifyPDRestore(caller, drive_id, snap, outcome);
      // Only a restore that took is recorded; on ZFS it ends after the answer.
      if (outcome) {
        d.reporter->ResourceUpdated(root);
        d.reporter->Activity({.kind = SnapshotActivity::Kind::kRestore, .user = caller, .drive = drive_id,
                              .snapshot = snap.id, .shared = false});
      }
    }
    // Runs after a failed restore as well as a successful one, so the user gets the drive back
    // either way.
    UnlockAfterRestore(d, root, unlock_line);
  };
  // The root and the log line are passed along with the callback. A restore that cannot be started
  // is answered as a failure here, without reaching the success answer below.
  if (auto st = StartRestore(c.Req.ctx, d, *ctl, *sid, drive->first, unlock_line, std::move(done)); !st) {
    return core.Failed(c, Op::kRestore, *who, st.error());
  }
  Restored(c, d);
}


}  // namespace

namespace internal {

// The events of a manager's deletion of another user's snapshots.
void ReportPersonalDeletion(const Deps& d, const model::Uuid& caller, const Deps::Names& caller_names, const model::Uuid& target,
                        const Deps::Names& target_names, const std::string& target_drive,
                        const pellix::Status& outcome, const std::vector<model::Snapshot>& deleted) {
  // Reports only a deletion that succeeded, removed at least one snapshot and was made by someone
  // other than the owner. A manager who clears their own drive through this route therefore causes
  // no event.
  if (!outcome || deleted.empty() || caller == target || !d.reporter) return;
  SnapshotEvent base{.actor = caller, .actor_name = caller_names.display, .personal = true, .owner = target,
                     .owner_name = target_names.display};
  base.user_text = caller_names.full;
  base.drive_text = systemevent::GetPersonalDriveText(target_names.display);
  base.panel_user = tvorm::ToString(caller);
  // The drive is given by the target user's applied policy id, the same id that stands for a
  // personal drive in the restore reports.
  base.panel_drive = target_drive;
  // Supplies the names for both forms, one event for many snapshots or one for each, and leaves
  // the choice to ReportDeletions. The time text is computed per snapshot, from its creation time.
  ReportDeletions(d, base, deleted,
                  {.multiple_type = "personalDriveSnapshotsDeleted",
                   .single_type = "personalDriveSnapshotDeleted",
                   .single_message = "SnapshotDeletedV1",
                   .time_text = [](const model::Snapshot& s) { return systemevent::GetSnapshotTimestampText(s.created_at); }});
}


}  // namespace internal

namespace {

// Lets a manager delete the snapshots of any user's personal drive. Two people are involved
// throughout: the caller, whose rights are checked and who is named as the actor, and the target,
// whose drive is opened.
void DeleteUserSnapshots(const Core& core, Context& c) {
  const Deps& d = core.deps();
  auto p = ParamsOf(c.Req);
  auto target = ParseRequiredUUID(p, "userId");
  if (!target) return c.BadRequest(target.error());
  // Leaving the parameter out means no force, and WithForce is then not added to the options.
  const bool force = ParseOptionalBool(p, "force", false);
  const std::string target_id = tvorm::ToString(*target);
  auto who = core.Begin(c, Op::kDeleteUser, target_id);
  if (!who) return;
  const std::string caller_id = tvorm::ToString(who->caller.id);
  // Done before the target is looked up, so a caller who is not a manager is refused without that
  // lookup. A check that cannot be carried out is an internal error, not a refusal.
  auto manager = utils::CheckManager(c.Req.ctx, *d.db, caller_id);
  if (!manager) {
    d.log->Error("check manager err: {}", manager.error());
    return c.InternalError(manager.error());
  }
  if (!*manager) return c.Forbidden();
  auto user = GetUserByID(c.Req.ctx, *d.db, target_id);
  if (!user) {
    d.log->Error("failed to get username: {}", user.error());
    return c.InternalError(user.error());
  }
  // A copy of the caller's record with only the user name replaced. It makes Open and Failed work
  // on the target's drive, while the original still supplies the actor for the events.
  Who target_drive = *who;
  target_drive.user_name = user->username;
  auto ctl = core.Open(c, target_drive, "");
  if (!ctl) return;
  // The events name both users as the identity service has them.
  Deps::Names caller_names, target_names;
  // Both names are fetched before anything is deleted, so a failed lookup ends the request with
  // every snapshot still in place. With no identity service configured, the names stay empty and
  // the deletion goes on.
  if (d.identity) {
    auto a = d.identity(caller_id);
    if (!a) {
      d.log->Error("failed to get admin user: {}", a.error());
      return c.InternalError(pellix::Wrap(a.error(), "get admin tavos info"));
    }
    auto t = d.identity(target_id);
    if (!t) {
      d.log->Error("failed to get user: {}", t.error());
      return c.InternalError(pellix::Wrap(t.error(), "get user tavos info"));
    }
    caller_names = *a;
    target_names = *t;
  }
  // The callback owns copies of the ids and names, so it can report after this handler has
  // returned.
  std::vector<snapshot::Option> options{snapshot::WithCallback(
      [deps = core.deps_ptr(), caller = who->caller.id, caller_names, target = *target, target_names,
       drive = user->applied_policy_id](const pellix::Status& outcome, const std::vector<model::Snapshot>& deleted) {
        ReportPersonalDeletion(*deps, caller, caller_names, target, target_names, drive, outcome, deleted);
      })};
  if (force) options.push_back(snapshot::WithForce());
  if (auto st = ctl->DeleteSnapshots(c.Req.ctx, options); !st) {
    return core.Failed(c, Op::kDeleteUser, target_drive, st.error());
  }
  c.Ok();
}

}  // namespace

// Builds the route table over one shared Core. Every handler holds a reference to it, so the Core
// lives as long as any of the routes.
std::vector<NamedRoute> PersonalDriveRoutes(std::shared_ptr<const Deps> deps) {
  // Must come before the next line, which moves deps away and leaves the pointer empty.
  pellix::MustHave(deps->Check());
  auto core = std::make_shared<const Core>(std::move(deps), true);
  // Turns a plain function of Core and Context into a handler. The two deletion helpers take a
  // third argument and do not fit this shape, so they are wrapped in lambdas of their own that
  // pass null.
  auto bind = [core](void (*fn)(const Core&, Context&)) { return [core, fn](Context& c) { fn(*core, c); }; };
  // Matches lower-case hex in the usual 8-4-4-4-12 groups, with 8, 9, a or b opening the fourth. A
  // path segment of another shape does not match the route, so its handler is not reached.
  const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  const std::string one = "/v1/snapshots/mydrive/{snapshotId:" + uuid + "}";
  return {
      {"getSnapshots", {"GET", "/v1/snapshots/mydrive", bind(GetSnapshots), false}},
      {"takeSnapshot", {"POST", "/v1/snapshots/mydrive", bind(TakeSnapshot), false}},
      {"deleteSnapshots",
       {"DELETE", "/v1/snapshots/mydrive", [core](Context& c) { internal::DeleteSnapshots(*core, c, nullptr); }, false}},
      {"updateSnapshot", {"PATCH", one, bind(internal::UpdateSnapshot), false}},
      {"deleteSnapshot",
       {"DELETE", one, [core](Context& c) { internal::DeleteSnapshot(*core, c, nullptr); }, false}},
      {"updateSnapshotLock", {"PUT", one + "/lock", bind(UpdateSnapshotLock), false}},
      {"restoreSnapshot", {"POST", one + "/restorations", bind(RestoreSnapshot), false}},
      {"deleteUserSnapshots",
       {"DELETE", "/v1/snapshots/personal/{userId:" + uuid + "}", bind(DeleteUserSnapshots), false}},
  };
}

}  // namespace tavix::api::snapshots
