/*
 * Carries out the HTTP steps behind the snapshot routes of personal and shared drives, with one
 * Core per family whose personal_ flag picks the way. A request goes through Begin (caller and
 * manager check), ReadUser (the user row, personal drives), Open (path, then controller) and the
 * controller's operation. A helper that returns nullopt, null or false has already answered the
 * request, so its caller just returns. Core's methods are const and keep request state in Who,
 * which has to be filled in that order because the path and the failure lines read it.
 */
#include "internal/api/snapshots/core.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/api/errors.h"
#include "internal/api/snapshots/checks.h"
#include "internal/drives/drives.h"
#include "internal/utils/lookups.h"
#include "internal/snapshot/errors/errors.h"
#include "internal/snapshot/scheduled_run.h"
#include "pkg/storage/kind.h"
#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/orm.h"

namespace tavix::api::snapshots::internal {

namespace json = boost::json;
namespace resp = pellix::http::responses;

namespace {

// Both views point at string literals, so they stay valid after LinesOf returns.
struct Lines {
  std::string_view trace, failure;
};

// The trace line (info) and the failure line (error) of each route. Personal lines name
// the caller's id; shared lines the drive's name first.
Lines LinesOf(Op op, bool personal) {
  // Trace lines are formatted with the drive name, the caller's id and the snapshot id as {0}, {1}
  // and {2}, and a line may leave some unused. Personal kDeleteOne with "", "u1" and "s9" gives
  // "delete snapshot s9 of personal drive, userID: u1". Failure lines take two values in order:
  // the drive's label, then the error. These strings are parsed at run time, so the compiler
  // doesn't check a changed placeholder.
  if (personal) {
    switch (op) {
      case Op::kGet: return {"get snapshots of personal drive, userID: {1}", "failed to get snapshots of personal drive {}: {}"};
      case Op::kTake: return {"take snapshot of personal drive, userID: {1}", "failed to take snapshot of personal drive {}: {}"};
      case Op::kDeleteAll:
        return {"delete snapshots of personal drive, userID: {1}", "failed to delete snapshots of personal drive {}: {}"};
      case Op::kDeleteOne:
        return {"delete snapshot {2} of personal drive, userID: {1}", "failed to delete snapshot of personal drive {}: {}"};
      case Op::kUpdate:
        return {"patch snapshot {2} of personal drive, userID: {1}", "failed to update snapshot of personal drive {}: {}"};
      case Op::kLock:
        return {"update snapshot {2} lock of personal drive, userID: {1}",
                "failed to update snapshot lock of personal drive {}: {}"};
      case Op::kRestore:
        return {"restore snapshot {2} of personal drive, userID: {1}", "failed to restore snapshot of personal drive {}: {}"};
      // Here {2} holds the user whose drive is cleared, where the other lines put a snapshot id,
      // and {1} is still the caller.
      case Op::kDeleteUser:
        return {"delete snapshots of personal drive of user {2}, authUserID: {1}",
                "failed to delete snapshots of personal drive {}: {}"};
    }
  }
  switch (op) {
    case Op::kGet: return {"get snapshots of shared drive {0}, userID: {1}", "failed to get snapshots of shared drive {}: {}"};
    case Op::kTake: return {"take snapshot of shared drive {0}, userID: {1}", "failed to take snapshot of shared drive {}: {}"};
    case Op::kDeleteAll:
      return {"delete snapshots of shared drive {0}, userID: {1}", "failed to delete snapshots of shared drive {}: {}"};
    case Op::kDeleteOne:
      return {"delete snapshot {2} of shared drive {0}, userID: {1}", "failed to delete snapshot of shared drive {}: {}"};
    case Op::kUpdate:
      return {"patch snapshot {2} of shared drive {0}, userID: {1}", "failed to update snapshot of shared drive {}: {}"};
    case Op::kLock:
      return {"update snapshot {2} lock of shared drive {0}, userID: {1}",
              "failed to update snapshot lock of shared drive {}: {}"};
    case Op::kRestore:
      return {"restore snapshot {2} of shared drive {0}, userID: {1}", "failed to restore snapshot of shared drive {}: {}"};
    // Shared drives have no line for this operation; the empty pair below formats to an empty
    // message.
    case Op::kDeleteUser: break;
  }
  return {"", ""};
}

}  // namespace

// The id is parsed before the query so that malformed text fails here and not in the database's
// uuid cast. A failed query is passed on unchanged, while an empty result becomes kProhibited
// wrapped with "access". The coalesce turns a NULL policy id into an empty string, so callers
// can't tell the two apart.
pellix::Result<UserRow> GetUserByID(const pellix::Context& ctx, pellix::database::Service& db, const std::string& id) {
  if (!tvorm::ParseUuid(id)) return pellix::Fail(pellix::Errorf("invalid user id"));
  PX_ASSIGN_OR_RETURN(auto row, db.QueryRow(ctx, "SELECT username, coalesce(applied_policy_id::text, '') FROM users WHERE id = $1::uuid",
                                                 id));
  if (!row) return pellix::Fail(pellix::Wrap(pellix::Error(kProhibited), "access"));
  UserRow u;
  u.username = std::string((*row)[0].Text());
  u.applied_policy_id = std::string((*row)[1].Text());
  return u;
}

pellix::Status TakeSnapshotReq::Validate() const { return CheckDescription(Description); }

std::optional<model::Uuid> SnapshotID(Context& c, const Params& p) {
  auto id = ParseRequiredUUID(p, "snapshotId");
  if (!id) {
    c.BadRequest(id.error());
    return std::nullopt;
  }
  return *id;
}

// The trace line is written before the manager check, so a refused request to a shared drive still
// leaves its trace. Personal drives skip that check because the drive is derived from the caller.
// user_name and applied_policy_id are still empty in the result; ReadUser fills them.
std::optional<Who> Core::Begin(Context& c, Op op, std::string_view snapshot_id) const {
  Who who;
  auto params = ParamsOf(c.Req);
  if (!personal_) who.drive_name = params["sharedDriveName"];
  auto caller = ParseAuthUser(c);
  if (!caller) return std::nullopt;
  who.caller = *caller;
  const std::string id = tvorm::ToString(who.caller.id);
  d_->log->Info(fmt::runtime(LinesOf(op, personal_).trace), who.drive_name, id, snapshot_id);
  if (!personal_) {
    // Two different negatives: a lookup that failed is logged and answered as an internal error,
    // while a lookup that worked and said no is answered Forbidden.
    auto ok = utils::CheckManager(c.Req.ctx, *d_->db, id);
    if (!ok) {
      d_->log->Error("check manager err: {}", ok.error());
      c.InternalError(ok.error());
      return std::nullopt;
    }
    if (!*ok) {
      c.Forbidden();
      return std::nullopt;
    }
  }
  return who;
}

// Has to run before Area and Failed on personal drives, since both use user_name. On shared drives
// it succeeds without a query, which lets the common routes call it unconditionally.
bool Core::ReadUser(Context& c, Who& who) const {
  if (!personal_) return true;
  auto user = GetUserByID(c.Req.ctx, *d_->db, tvorm::ToString(who.caller.id));
  if (!user) {
    d_->log->Error("failed to get username: {}", user.error());
    c.InternalError(user.error());
    return false;
  }
  who.user_name = user->username;
  who.applied_policy_id = user->applied_policy_id;
  return true;
}

// An empty snapshot_id asks for the area as a whole, as the listing and the bulk deletion do. A
// name or id that yields no valid path is answered Forbidden and logged as a warning with the
// caller's unique_id.
std::optional<drivepath::PathHelper> Core::Area(Context& c, const Who& who, std::string_view snapshot_id) const {
  auto ph = personal_ ? drivepath::NewPathHelperFromMyDriveSnapshot(who.user_name, snapshot_id, "")
                      : drivepath::NewPathHelperFromSharedDriveSnapshot(who.drive_name, snapshot_id, "");
  if (!ph) {
    d_->log->Warn("user ({}) tries to access invalid path", who.caller.unique_id);
    c.Forbidden();
    return std::nullopt;
  }
  return *ph;
}

std::unique_ptr<snapshot::DriveController> Core::Controller(Context& c, const drivepath::PathHelper& ph) const {
  // The controller factory in Deps is optional; without one the request fails as kUnavailable
  // through the same branch as a factory error.
  auto ctl = d_->controller ? d_->controller(ph)
                            : pellix::Result<std::unique_ptr<snapshot::DriveController>>(
                                  pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "no snapshot manager")));
  if (!ctl) {
    SendSnapshotError(c, ctl.error());
    api::LogAnswered(*d_->log, c.Resp, "failed to get drive controller: {}", ctl.error());
    return nullptr;
  }
  return std::move(*ctl);
}

std::unique_ptr<snapshot::DriveController> Core::Open(Context& c, const Who& who, std::string_view snapshot_id) const {
  auto ph = Area(c, who, snapshot_id);
  if (!ph) return nullptr;
  return Controller(c, *ph);
}

std::optional<std::pair<drivepath::PathHelper, drivepath::PathHelper>> Core::RestorePaths(
    Context& c, const Who& who, pellix::Result<drivepath::PathHelper> drive, std::string_view what,
    std::string_view snapshot_id) const {
  // The drive path comes in as an unchecked Result, so callers can hand over the path builder's
  // outcome directly. The snapshot path is derived from that drive path, which keeps the pair on
  // the same drive.
  if (!drive) {
    d_->log->Warn("user ({}) tries to access invalid {} path", who.caller.unique_id, what);
    c.Forbidden();
    return std::nullopt;
  }
  auto snap = drive->ToSnapshotPath(snapshot_id);
  if (!snap) {
    d_->log->Warn("user ({}) tries to access invalid snapshot path", who.caller.unique_id);
    c.Forbidden();
    return std::nullopt;
  }
  return std::make_pair(std::move(*drive), std::move(*snap));
}

void Core::Failed(Context& c, Op op, const Who& who, const pellix::Error& err, bool worm) const {
  std::string_view line = LinesOf(op, personal_).failure;
  // This text names a shared drive whatever personal_ is, so worm is meant for shared routes. It
  // replaces the operation's own failure line.
  if (worm) line = "failed to update snapshot worm lock of shared drive {}: {}";
  // The answer is sent before logging because the log level is taken from the response's status
  // code.
  SendSnapshotError(c, err);
  d_->log->Log(api::AnswerLevel(c.Resp.StatusCode()), fmt::format(fmt::runtime(line), DriveLabel(who), err));
}

std::optional<std::vector<snapshot::Option>> Core::ListOptions(Context& c, const Params& p, std::int64_t max_limit) const {
  auto offset = ParseOptionalInt(p, "offset", 0);
  if (!offset) {
    c.BadRequest(offset.error());
    return std::nullopt;
  }
  auto limit = ParseOptionalInt(p, "limit", 0);
  // A limit above the maximum is turned into a failed result, so it shares the 400 branch with an
  // unparsable one. With max_limit 100, a limit of 100 passes and 101 is refused. A missing limit
  // becomes 0, passes this check and goes to the controller as 0.
  if (limit && *limit > max_limit) limit = pellix::Fail(kInvalidLimit);
  if (!limit) {
    c.BadRequest(limit.error());
    return std::nullopt;
  }
  return std::vector<snapshot::Option>{snapshot::WithPagination(static_cast<int>(*offset), static_cast<int>(*limit))};
}

pellix::Result<model::Uuid> Core::SharedDriveID(const pellix::Context& ctx, const std::string& name) const {
  // The drives service gives the id as text; a lookup error is returned as it is, and text that
  // isn't a uuid fails in the parse.
  PX_ASSIGN_OR_RETURN(auto id, d_->drives->GetSharedDriveIDByName(ctx, name));
  return tvorm::ParseUuid(id);
}

void Listing(Context& c, const std::vector<json::value>& items, const snapshot::Pagination& page) {
  json::array data;
  for (const auto& v : items) data.push_back(v);
  auto body = resp::NewCollectionArbitraryResponse(std::move(data));
  // The page numbers are the controller's own, not the request's offset and limit.
  body.SetPaging(static_cast<std::uint32_t>(page.offset), static_cast<std::uint32_t>(page.limit),
                 static_cast<std::uint32_t>(page.total));
  c.JSON(200, std::move(body));
}

bool StorageReady(Context& c, const Deps& d) {
  // Without a storage_ready hook the storage counts as ready.
  if (!d.storage_ready || d.storage_ready()) return true;
  c.InternalError(pellix::Error(kStorageNotReady));
  return false;
}

std::optional<model::Snapshot> BindTake(Context& c) {
  TakeSnapshotReq req;
  if (auto st = c.BindBody(req); !st) {
    c.BadRequest(st.error());
    return std::nullopt;
  }
  model::Snapshot s;
  // The id is chosen here, before the snapshot exists, because BeginTake needs it to build the
  // path the controller is opened with.
  s.id = tvorm::NewUuid();
  s.description = req.Description;
  s.locked = req.Locked;
  return s;
}

// The Btrfs drive lock before a restore; answered through SendSnapshotError on failure.
bool LockBeforeRestore(Context& c, const Deps& d, const drivepath::PathHelper& drive, std::string_view line,
                       std::string_view label) {
  // True means the restore may go on, not that a lock was taken: ZFS and a missing lock hook both
  // pass without locking.
  if (d.storage_kind == pkg::storage::kFileSystemZFS || !d.locker.lock_drive) return true;
  if (auto st = d.locker.lock_drive(c.Req.ctx, drive); !st) {
    SendSnapshotError(c, st.error());
    d.log->Log(api::AnswerLevel(c.Resp.StatusCode()), fmt::format(fmt::runtime(line), label, st.error()));
    return false;
  }
  return true;
}

// The drive is locked again, or unlocked, once its restore is over.
void UnlockAfterRestore(const Deps& d, const drivepath::PathHelper& drive, std::string_view line) {
  if (!d.locker.check_and_unlock_drive) return;
  // Uses a background context because a restore can end after its request has finished or been
  // cancelled, and the drive must still be given back. A failure is only logged, as there may be
  // no request left to answer.
  if (auto st = d.locker.check_and_unlock_drive(pellix::Context::Background(), drive); !st) {
    d.log->Error(fmt::runtime(line), st.error());
  }
}

pellix::Status StartRestore(const pellix::Context& ctx, const Deps& d, snapshot::DriveController& ctl,
                            const model::Uuid& snapshot_id, const drivepath::PathHelper& drive, std::string_view line,
                            snapshot::task::Callback done) {
  // Shared with the callback, which may run on another thread and after this function has
  // returned.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto st = ctl.RestoreSnapshot(
      ctx, snapshot_id,
      {snapshot::WithCallback([ran, done = std::move(done)](const pellix::Status& outcome,
                                                            const std::vector<model::Snapshot>& restored) {
        // Set before done runs, so that once the callback has begun, the check below leaves the
        // drive to it and the drive isn't given back twice.
        ran->store(true);
        done(outcome, restored);
      })});
  // Refused as concurrent: another restore of the drive runs, holds the drive and gives it
  // back itself.
  if (!st && !ran->load() && !pellix::Is(st.error(), snapshot::errors::kErrConcurrent)) UnlockAfterRestore(d, drive, line);
  return st;
}

void Restored(Context& c, const Deps& d) {
  // Accepted because on ZFS the restore is still going on when the answer is sent.
  if (d.storage_kind == pkg::storage::kFileSystemZFS) return c.Accepted();
  c.Ok();
}

std::optional<model::Snapshot> StoredSnapshot(const Deps& d, const pellix::Context& ctx, bool personal,
                                              const model::Uuid& snapshot_id, const model::Uuid& owner) {
  model::Snapshot s;
  s.id = snapshot_id;
  // The owner is part of both conditions, a user id for personal drives and a shared drive id
  // otherwise, so a snapshot of another drive is not found even when its id exists.
  const std::string sql = personal ? "SELECT created_at, name, description, locked FROM personal_drive_snapshots "
                                     "WHERE id = $1::uuid AND user_id = $2::uuid"
                                   : "SELECT created_at, name, description, locked FROM shared_drive_snapshots "
                                     "WHERE id = $1::uuid AND shared_drive_id = $2::uuid";
  auto row = d.db->QueryRow(ctx, sql, tvorm::ToString(snapshot_id), tvorm::ToString(owner));
  // A failed query and a missing row both give nullopt; callers can't tell them apart and no error
  // is logged here.
  if (!row || !*row) return std::nullopt;
  model::Snapshot full = s;
  if (!tvorm::Codec<model::Time>::Decode((**row)[0], full.created_at)) return std::nullopt;
  full.name = std::string((**row)[1].Text());
  full.description = std::string((**row)[2].Text());
  // PostgreSQL writes a true boolean as "t" in text form.
  full.locked = (**row)[3].Text() == "t";
  return full;
}

// The list must not be empty, since front() is read in either case. The stored record wins only
// when its id matches the first entry; otherwise that entry is returned as the controller gave it.
model::Snapshot RestoredSnapshot(const std::vector<model::Snapshot>& restored, const std::optional<model::Snapshot>& stored) {
  if (stored && restored.front().id == stored->id) return *stored;
  return restored.front();
}

// The path's id is parsed before Begin, so a malformed one is answered 400 without a trace line or
// a manager check. The body is read only after the caller is accepted, and checked before the user
// row is queried.
void UpdateSnapshot(const Core& core, Context& c) {
  auto p = ParamsOf(c.Req);
  auto sid = SnapshotID(c, p);
  if (!sid) return;
  const std::string sid_text = tvorm::ToString(*sid);
  auto who = core.Begin(c, Op::kUpdate, sid_text);
  if (!who) return;
  UpdateSnapshotReq req;
  if (auto st = c.BindBody(req); !st) return c.BadRequest(st.error());
  if (auto st = CheckUpdate(req); !st) return c.BadRequest(st.error());
  if (!core.ReadUser(c, *who)) return;
  auto ctl = core.Open(c, *who, sid_text);
  if (!ctl) return;
  // The lock is left unset: this route passes on a name and a description, and lock changes are an
  // operation of their own (kLock).
  model::SnapshotUpdate update{.name = req.Name, .description = req.Description, .locked = std::nullopt};
  if (auto st = ctl->UpdateSnapshot(c.Req.ctx, *sid, update); !st) return core.Failed(c, Op::kUpdate, *who, st.error());
  c.Ok();
}

std::optional<Listed> ListSnapshots(const Core& core, Context& c, std::int64_t max_limit) {
  auto who = core.Begin(c, Op::kGet, "");
  if (!who || !core.ReadUser(c, *who)) return std::nullopt;
  auto ctl = core.Open(c, *who, "");
  if (!ctl) return std::nullopt;
  // Paging is checked after the controller is opened, so a caller with no access to the drive gets
  // that answer first, even when the limit is bad too.
  auto options = core.ListOptions(c, ParamsOf(c.Req), max_limit);
  if (!options) return std::nullopt;
  auto got = ctl->GetSnapshots(c.Req.ctx, *options);
  if (!got) {
    core.Failed(c, Op::kGet, *who, got.error());
    return std::nullopt;
  }
  return Listed{std::move(*who), std::move(got->first), got->second};
}

std::optional<Take> BeginTake(const Core& core, Context& c) {
  // Checked before the caller is identified, so without a ready storage each take gets the same
  // answer and leaves no trace line.
  if (!StorageReady(c, core.deps())) return std::nullopt;
  auto who = core.Begin(c, Op::kTake, "");
  if (!who) return std::nullopt;
  auto record = BindTake(c);
  if (!record || !core.ReadUser(c, *who)) return std::nullopt;
  // Opened with the new record's id, so the path names the snapshot about to be made.
  auto ctl = core.Open(c, *who, tvorm::ToString(record->id));
  if (!ctl) return std::nullopt;
  return Take{std::move(*who), std::move(*record), std::move(ctl)};
}

namespace {

// The end of a take as the route waits for it.
struct TakeOutcome {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<pellix::Status> result;

  void Set(pellix::Status st) {
    {
      std::lock_guard lock(mu);
      // The first result wins. After a normal callback the guard's destructor calls Set again with
      // its failure, and this check drops it.
      if (result) return;
      result = std::move(st);
    }
    cv.notify_all();
  }
};

// Held by the take's callback: a callback dropped without being called (the task went
// away unrun) still ends the wait.
struct TakeOutcomeGuard {
  explicit TakeOutcomeGuard(std::shared_ptr<TakeOutcome> o) : outcome(std::move(o)) {}
  // A copy would report the failure when destroyed, while the take was still running. The guard is
  // therefore shared through a shared_ptr, which also keeps the callback that captures it
  // copyable.
  TakeOutcomeGuard(const TakeOutcomeGuard&) = delete;
  TakeOutcomeGuard& operator=(const TakeOutcomeGuard&) = delete;
  std::shared_ptr<TakeOutcome> outcome;
  ~TakeOutcomeGuard() { outcome->Set(pellix::Fail(pellix::Error(pellix::Kind::kInternal, "snapshot take ended without a result"))); }
};

}  // namespace

// The take runs in the background, but the answer waits for its end: a 200 means the
// snapshot and its row (description, creation time) are stored, so nothing acknowledged
// is lost when the daemon stops right after it. What only reports the take (notices,
// events, activities) runs after the answer.
void StartTake(const Core& core, Context& c, Take& take, snapshot::task::Callback done) {
  // Shared and not on the stack, because the callback may come after this function has given up
  // waiting and returned.
  auto outcome = std::make_shared<TakeOutcome>();
  auto guard = std::make_shared<TakeOutcomeGuard>(outcome);
  // The answer goes out first; the notices, events and activities of the take follow it.
  auto finished = [guard, done = std::move(done)](const pellix::Status& st, const std::vector<model::Snapshot>& taken) {
    guard->outcome->Set(st);
    if (done) done(st, taken);
  };
  if (auto st = take.controller->TakeSnapshot(c.Req.ctx, snapshot::kTriggerManual, take.record,
                                              {snapshot::WithCallback(std::move(finished))});
      !st) {
    return core.Failed(c, Op::kTake, take.who, st.error());
  }
  // Drops the route's own reference, leaving the guard to the callback. If it were kept, a
  // callback dropped unrun would not destroy the guard, and the wait would last until the
  // request's context ended. It must also happen before the lock is taken: this may be the last
  // reference, and the destructor locks the same mutex.
  guard.reset();
  std::unique_lock lock(outcome->mu);
  // False means the request's context ended first; its error is then answered as the failure of
  // the take. The mutex is released before answering so that a late callback isn't held up in Set.
  if (!pellix::Wait(c.Req.ctx, outcome->cv, lock, [&] { return outcome->result.has_value(); })) {
    lock.unlock();
    return core.Failed(c, Op::kTake, take.who, c.Req.ctx.Err());
  }
  const pellix::Status result = *outcome->result;
  lock.unlock();
  if (!result) return core.Failed(c, Op::kTake, take.who, result.error());
  c.Ok();
}

void DeleteSnapshots(const Core& core, Context& c, const CallbackFor& done) {
  const bool force = ParseOptionalBool(ParamsOf(c.Req), "force", false);
  auto who = core.Begin(c, Op::kDeleteAll, "");
  if (!who || !core.ReadUser(c, *who)) return;
  auto ctl = core.Open(c, *who, "");
  if (!ctl) return;
  std::vector<snapshot::Option> options;
  // The callback is made after ReadUser, so the Who it receives already has the user name and
  // policy id on personal drives.
  if (done) options.push_back(snapshot::WithCallback(done(*who)));
  if (force) options.push_back(snapshot::WithForce());
  if (auto st = ctl->DeleteSnapshots(c.Req.ctx, options); !st) return core.Failed(c, Op::kDeleteAll, *who, st.error());
  c.Ok();
}

void DeleteSnapshot(const Core& core, Context& c, const SnapshotCallbackFor& done) {
  auto p = ParamsOf(c.Req);
  auto sid = SnapshotID(c, p);
  if (!sid) return;
  const std::string sid_text = tvorm::ToString(*sid);
  auto who = core.Begin(c, Op::kDeleteOne, sid_text);
  if (!who || !core.ReadUser(c, *who)) return;
  auto ctl = core.Open(c, *who, sid_text);
  if (!ctl) return;
  std::vector<snapshot::Option> options;
  // Made before the deletion starts, so the callback's maker can still read the snapshot's row,
  // for example with StoredSnapshot.
  if (done) options.push_back(snapshot::WithCallback(done(*who, *sid)));
  if (auto st = ctl->DeleteSnapshot(c.Req.ctx, *sid, options); !st) return core.Failed(c, Op::kDeleteOne, *who, st.error());
  c.Ok();
}

void ReportDeletions(const Deps& d, const SnapshotEvent& base, const std::vector<model::Snapshot>& deleted,
                     const DeletionEvents& kinds) {
  // Three deleted snapshots give one event with count 3 and the whole list; two give two events
  // with one snapshot each; an empty list gives none.
  if (deleted.size() > 2) {
    SnapshotEvent e = base;
    e.legacy_type = std::string(kinds.multiple_type);
    e.snapshots = deleted;
    e.message = "SnapshotDeletedMultipleV1";
    e.count = static_cast<int>(deleted.size());
    d.reporter->Event(e);
    return;
  }
  for (const auto& s : deleted) {
    // Each event starts from a fresh copy of base, so nothing set for one snapshot carries over to
    // the next.
    SnapshotEvent e = base;
    e.legacy_type = std::string(kinds.single_type);
    e.snapshots = {s};
    e.message = std::string(kinds.single_message);
    // time_text must be set whenever one or two snapshots are reported, as calling an empty
    // std::function throws. The combined event doesn't use it.
    e.time_text = kinds.time_text(s);
    e.panel_snapshot = s.id;
    d.reporter->Event(e);
  }
}

}  // namespace tavix::api::snapshots::internal
