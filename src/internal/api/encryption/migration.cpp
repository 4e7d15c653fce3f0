/*
 * Serves the routes that migrate encrypted drives and snapshots, report the state of a migration,
 * estimate its time, and migrate a snapshot and then restore it. A handler gets its caller from
 * Begin, passes an owner or manager gate where the route has one, and asks the migrator or the
 * pool manager behind the adapters. Migrate-and-restore is answered with 202 before the work is
 * done: StartFor queues RunMigrationRestore, which reports its outcome through notices. The API
 * object is shared by routes, tasks and restore callbacks, and Stop() has to let running callbacks
 * finish before it stops the tasks.
 */
#include "internal/api/encryption/migration.h"

#include <boost/describe.hpp>
#include <fmt/format.h>

#include "internal/api/encryption/answers.h"
#include "internal/api/encryption/errors.h"
#include "internal/api/encryption/requests.h"
#include "internal/api/errors.h"
#include "internal/api/failures.h"
#include "internal/api/snapshots/checks.h"
#include "internal/encryption/migration/copy.h"
#include "internal/encryption/storage/manager.h"
#include "internal/notification/manager.h"
#include "internal/notification/resource.h"
#include "internal/utils/lookups.h"
#include "pellix/http/responses/responses.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::encryption {

namespace migration = tavix::encryption::migration;
using pellix::http::router::Context;


namespace {

// ---- adapters ----

class Queries final : public MigrationQueries {
 public:
  // Keeps the migrator alive for as long as the handlers may ask it. The pointer is used without a
  // check, so it must not be null.
  explicit Queries(std::shared_ptr<migration::EncryptedDriveMigrator> m) : m_(std::move(m)) {}
  pellix::Result<model::DriveMigrationSummary> GetDriveMigrationSummary(const pellix::Context& ctx) override {
    return m_->GetDriveMigrationSummary(ctx);
  }
  pellix::Status ScheduleDriveMigration(const pellix::Context& ctx) override { return m_->ScheduleDriveMigration(ctx); }
  pellix::Result<migration::SnapshotMigration> GetPersonalDriveSnapshotMigration(const model::Uuid& profile,
                                                                                 const model::Uuid& snapshot) override {
    return m_->GetPersonalDriveSnapshotMigration(profile, snapshot);
  }
  pellix::Result<migration::SnapshotMigration> GetSharedDriveSnapshotMigration(const model::Uuid& drive,
                                                                               const model::Uuid& snapshot) override {
    return m_->GetSharedDriveSnapshotMigration(drive, snapshot);
  }
  // An error is passed straight on; a value is converted to nanoseconds, the unit that the Eta
  // answer takes. GetSnapshotMigrationEstimationTime does the same.
  pellix::Result<std::chrono::nanoseconds> GetDriveMigrationEstimationTime(const pellix::Context& ctx) override {
    PX_ASSIGN_OR_RETURN(auto d, m_->GetDriveMigrationEstimationTime(ctx));
    return std::chrono::nanoseconds(d);
  }
  pellix::Result<std::chrono::nanoseconds> GetSnapshotMigrationEstimationTime(const pellix::Context& ctx,
                                                                             const std::string& path) override {
    PX_ASSIGN_OR_RETURN(auto d, m_->GetSnapshotMigrationEstimationTime(ctx, path));
    return std::chrono::nanoseconds(d);
  }
  void UpdateDriveModeAfterMigrationRestoration(const pellix::Context& ctx, const drivepath::PathHelper& drive) override {
    m_->UpdateDriveModeAfterMigrationRestoration(ctx, drive);
  }

 private:
  std::shared_ptr<migration::EncryptedDriveMigrator> m_;
};

// The pool manager may be null. Each call goes through Ready() first, so a missing manager turns
// into an "unavailable" error instead of a null access. A new method here needs the same check.
class Starts final : public MigrationStarts {
 public:
  explicit Starts(std::shared_ptr<tavix::encryption::storage::Manager> m) : m_(std::move(m)) {}
  pellix::Status StartDriveMigration() override {
    PX_TRY(Ready());
    return m_->StartDriveMigration();
  }
  // The manager's call takes no context, so a stop does not reach a running snapshot migration
  // this way. RunMigrationRestore checks its own context once the call has returned.
  pellix::Status StartDriveSnapshotMigration(const pellix::Context&, const drivepath::PathHelper& snapshot) override {
    PX_TRY(Ready());
    return m_->StartDriveSnapshotMigration(snapshot);
  }
  pellix::Status CheckAndUnlockDrive(const pellix::Context& ctx, const drivepath::PathHelper& drive) override {
    PX_TRY(Ready());
    return m_->CheckAndUnlockDrive(ctx, drive);
  }

 private:
  pellix::Status Ready() const {
    if (!m_) return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "pool encryption manager not available"));
    return pellix::Ok();
  }
  std::shared_ptr<tavix::encryption::storage::Manager> m_;
};

// Turns the outcomes of a migration into notifications. Either pointer may be null, and then its
// kind of notice is dropped silently; the migration itself does not depend on a notice getting
// out.
class Notices final : public MigrationNotices {
 public:
  Notices(std::shared_ptr<notification::Manager> n, std::shared_ptr<notification::ResourceNotifier> r)
      : n_(std::move(n)), r_(std::move(r)) {}
  // `required_space` is 0 unless the failure is a lack of capacity, in which case it is the space
  // that the drive needs.
  void SnapshotMigrationFailed(bool personal, const model::Uuid& drive, const std::string& code,
                               std::int64_t required_space) override {
    if (!n_) return;
    Publish(personal ? n_->NewEncryptedPDSnapshotMigrationFailedNotif(drive, code, required_space)
                     : n_->NewEncryptedSDSnapshotMigrationFailedNotif(drive, code, required_space));
  }
  // One notice covers both endings: `outcome` says whether the restore worked. `target` is a user
  // for a personal drive and the drive itself for a shared one, as SendRestoration chooses.
  void SnapshotMigrationRestored(bool personal, const model::Uuid& target, const model::Uuid& snapshot,
                                 const pellix::Status& outcome) override {
    if (!n_) return;
    Publish(personal ? n_->NewEncryptedPDSnapshotMigrationRestorationNotif(target, snapshot, outcome)
                     : n_->NewEncryptedSDSnapshotMigrationRestorationNotif(target, snapshot, outcome));
  }
  void DriveReloaded(const tvpath::DriveFilePath& root) override {
    if (r_) r_->ResourceUpdated("", root);
  }

 private:
  // Takes the result of either builder and passes over a null one, so the callers need no check of
  // their own.
  void Publish(const notification::NotificationPtr& n) {
    if (n) n_->Publish(*n);
  }
  std::shared_ptr<notification::Manager> n_;
  std::shared_ptr<notification::ResourceNotifier> r_;
};

// ---- lookups ----

struct LocalUser {
  model::Uuid id{};
  std::string username;
  // Stays nil for a user without a policy. It also serves as the id of the user's personal drive
  // in the migrator's lookups and in the failure notice.
  model::Uuid applied_policy_id{};
};

// The drive user of that id: the access error for an empty id or one the table lacks,
// "invalid user id" for one that is no UUID.
pellix::Result<LocalUser> UserByID(const MigrationDeps& d, const pellix::Context& ctx, const std::string& id) {
  if (id.empty()) return pellix::Fail(api::kAccessProhibited);
  // Parsed before the query, because the ::uuid cast in the SQL would otherwise turn a malformed
  // id into a database error.
  auto uid = tvorm::ParseUuid(id);
  if (!uid) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "invalid user id"));
  PX_ASSIGN_OR_RETURN(auto row, d.db->QueryRow(ctx, "SELECT username, applied_policy_id::text FROM users WHERE id = $1::uuid",
                                               id));
  if (!row) return pellix::Fail(api::kAccessProhibited);
  LocalUser u;
  u.id = *uid;
  PX_ASSIGN_OR_RETURN(u.username, (*row)[0].String());
  // A policy that is missing or does not parse leaves the id nil; it is not an error for the user
  // lookup.
  if (auto p = tvorm::ParseUuid((*row)[1].Text())) u.applied_policy_id = *p;
  return u;
}

// Whether the caller, who must have a drive user, is the console owner: as the console's
// sign-in resolved them, or as the identity service's roles say.
pellix::Result<bool> OwnerDetails(const MigrationDeps& d, const pellix::Context& ctx, const AuthUser& caller) {
  // The user found is thrown away; the call is here for its failure. A caller without a row in
  // users gets the access error even if the sign-in marked them as owner.
  PX_TRY(UserByID(d, ctx, caller.unique_id));
  if (caller.is_owner) return true;
  // Reached only when the sign-in did not already settle the matter. Without an identity service
  // the answer is "unavailable", not "no", so the caller is not told that they are no owner.
  if (!d.is_owner) return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "no identity service"));
  return d.is_owner(caller.unique_id);
}

// A drive that does not exist is a value here, not an error: callers have to compare the id with
// nil before they use the rest.
struct SharedDrive {
  model::Uuid id{};  // nil: no drive of that name
  bool worm = false;
};

pellix::Result<SharedDrive> SharedDriveByName(const MigrationDeps& d, const pellix::Context& ctx,
                                              const std::string& name) {
  // No drive is named with text that is not UTF-8 or holds a NUL.
  if (!pellix::database::ValidText(name)) return SharedDrive{};
  // Names match regardless of case, so several rows can fit, and the ORDER BY decides. False sorts
  // before true: drives of type 'shared' come first, then the exact spelling, then the lowest id.
  // With shared drives "Team" and "team", asking for "team" gives "team"; with "Team" alone it
  // gives "Team".
  PX_ASSIGN_OR_RETURN(auto row, d.db->QueryRow(ctx, "SELECT id::text, worm IS NOT NULL FROM shared_drives WHERE lower(name) = lower($1) "
                                                    "ORDER BY type <> 'shared', name <> $1, id LIMIT 1",
                                               name));
  if (!row) return SharedDrive{};
  SharedDrive out;
  PX_ASSIGN_OR_RETURN(out.id, tvorm::ParseUuid((*row)[0].Text()));
  PX_ASSIGN_OR_RETURN(out.worm, (*row)[1].Bool());
  return out;
}

// ---- answers ----

// A record with ToBrief and ToDetail as the single envelope takes it.
template <typename T>
struct View final : pellix::http::responses::DataTransfer {
  // A reference, not a copy: the record has to outlive the view. Detail builds the view and uses
  // it within one expression, which keeps to that.
  const T& record;
  explicit View(const T& r) : record(r) {}
  pellix::Result<boost::json::value> ToBrief() const override { return record.ToBrief(); }
  pellix::Result<boost::json::value> ToDetail() const override {
    // Decided at compile time. A record type without ToDetail still compiles and is shown in its
    // brief form.
    if constexpr (requires { record.ToDetail(); }) {
      return record.ToDetail();
    } else {
      return record.ToBrief();  // one form for both
    }
  }
};

// Answers 200 with the record's detailed form. If the record cannot be turned into JSON, the
// answer is an internal error and no partial body is sent.
template <typename T>
void Detail(Context& c, const T& record) {
  auto body = pellix::http::responses::NewSingleResponse(View<T>(record), "detail");
  if (!body) return c.InternalError(body.error());
  c.JSON(200, std::move(*body));
}

// The two flags are copied into the model's record, which has the JSON form that Detail needs.
void SnapshotState(Context& c, const migration::SnapshotMigration& m) {
  Detail(c, model::SnapshotMigration{.need_migration = m.need_migration, .migrating = m.migrating});
}

// The duration is rounded up to whole seconds, so 12.2 seconds is answered as 13.
void Eta(Context& c, std::chrono::nanoseconds d) {
  c.JSON(200,
         pellix::http::responses::NewSingleArbitraryResponse(pellix::http::router::ToAnswer(EtaAnswer{.eta = EtaSeconds(d)})));
}

// The signed-in console owner; false after answering.
bool OwnerGate(Context& c, const MigrationDeps& d, const AuthUser& u, std::string_view handler) {
  auto owner = OwnerDetails(d, c.Req.ctx, u);
  if (!owner) {
    // A caller who has no access is an ordinary event and logged as a warning; a failed lookup is
    // an error. The answer takes the same path for both.
    if (pellix::Is(owner.error(), api::kAccessProhibited)) {
      d.log->Warn("encryptionMigrationAPI.{}: get user details err: {}", handler, owner.error());
    } else {
      d.log->Error("encryptionMigrationAPI.{}: get user details err: {}", handler, owner.error());
    }
    SendEncryptionError(c, owner.error());
    return false;
  }
  if (!*owner) {
    d.log->Warn("encryptionMigrationAPI.{} is restricted to owner only", handler);
    SendEncryptionError(c, api::kOwnerOnly);
    return false;
  }
  return true;
}

// A member of the managers group; false after answering through the encryption table.
bool ManagerGate(Context& c, const MigrationDeps& d, const AuthUser& u, std::string_view handler) {
  auto manager = utils::CheckManager(c.Req.ctx, *d.db, u.unique_id);
  if (!manager) {
    // Answered first, then logged: LogAnswered is handed the response, so the answer has to be in
    // it by then. The other handlers that use LogAnswered keep this order too.
    SendEncryptionError(c, manager.error());
    api::LogAnswered(*d.log, c.Resp, "encryptionMigrationAPI.{}: check manager err: {}", handler, manager.error());
    return false;
  }
  if (!*manager) {
    d.log->Warn("encryptionMigrationAPI.{} is restricted to system managers only", handler);
    SendEncryptionError(c, api::kManagerOnly);
    return false;
  }
  return true;
}

// The signed-in caller and, for a route on one snapshot, the snapshot's id (read first);
// nullopt after answering. The start is logged as `started` followed by the caller's id.
struct Caller {
  AuthUser user;
  // Stays nil on routes that are not about one snapshot.
  model::Uuid snapshot{};
};
std::optional<Caller> Begin(Context& c, const MigrationDeps& d, bool on_snapshot, std::string_view started) {
  Caller out;
  // Comes before the sign-in, so a bad snapshot id is answered with 400 whoever is calling, and no
  // start is logged for it.
  if (on_snapshot) {
    auto id = ParseRequiredUUID(ParamsOf(c.Req), "snapshotId");
    if (!id) {
      c.BadRequest(id.error());
      return std::nullopt;
    }
    out.snapshot = *id;
  }
  auto u = ParseAuthUser(c);
  if (!u) return std::nullopt;
  out.user = *u;
  d.log->Info("{}{}", started, u->unique_id);
  return out;
}

// A parameter that the route does not have gives an empty string, not an error. The result is
// returned by value because the map it is found in ends with this call.
std::string PathParam(Context& c, const std::string& name) {
  auto params = ParamsOf(c.Req);
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

// ---- handlers ----

void StartDriveMigration(MigrationAPI& api, Context& c) {
  const auto& d = api.deps();
  auto who = Begin(c, d, false, "start encrypted drive migration, userID: ");
  // The gate runs before the body is read, so a caller who is not the owner gets the same refusal
  // whatever they sent.
  if (!who || !OwnerGate(c, d, who->user, "startDriveMigration")) return;
  EncryptedDriveMigrationReq req;
  if (auto st = c.BindBody(req); !st) {
    d.log->Warn("encryptionMigrationAPI.startDriveMigration: failed to bind request body: {}", st.error());
    return SendEncryptionError(c, api::kInvalidRequestBody);
  }
  // A scheduled migration goes to the migrator, an immediate one to the pool manager. Both are
  // answered with 202, which says that the request was taken on, not that the drives are migrated.
  if (req.ScheduledMigration) {
    if (auto st = d.migrator->ScheduleDriveMigration(c.Req.ctx); !st) {
      SendEncryptionError(c, st.error());
      return api::LogAnswered(*d.log, c.Resp, "failed to schedule drive migration: {}", st.error());
    }
  } else if (auto st = d.pools->StartDriveMigration(); !st) {
    SendEncryptionError(c, st.error());
    return api::LogAnswered(*d.log, c.Resp, "failed to start drive migration: {}", st.error());
  }
  c.Accepted();
}

// There is no owner or manager gate here: a signed-in caller is enough to read the summary, while
// starting the migration takes the owner.
void GetDriveMigrationInfo(MigrationAPI& api, Context& c) {
  const auto& d = api.deps();
  if (!Begin(c, d, false, "get encrypted drive migration info, userID: ")) return;
  auto summary = d.migrator->GetDriveMigrationSummary(c.Req.ctx);
  if (!summary) {
    SendEncryptionError(c, summary.error());
    return api::LogAnswered(*d.log, c.Resp, "failed to get drive migration summary: {}", summary.error());
  }
  Detail(c, *summary);
}

// One migrate-and-restore: what the background task needs.
struct MigrationRestore {
  bool personal = true;
  drivepath::PathHelper drive;
  drivepath::PathHelper snapshot;
  // Shared, not unique, because the record is captured by a task held in a std::function, and that
  // has to be copyable.
  std::shared_ptr<snapshot::DriveController> controller;
  model::Uuid snapshot_id{};
  model::Uuid drive_id{};  // the personal drive's storage profile, or the shared drive
  // The caller. For a personal drive this is also the one the restoration notice is addressed to.
  model::Uuid user_id{};
  std::string name;  // the user's, or the shared drive's
};

// The failed migration told to the clients, with the space the drive needs when the
// console ran out of it.
void SendSnapshotMigrationFailed(const MigrationDeps& d, const pellix::Context& ctx, const MigrationRestore& r,
                                 const pellix::Error& err) {
  std::string code = migration::ToErrorCode(err);
  std::int64_t required = 0;
  // Only a lack of capacity needs a figure. When the space cannot be determined, the code is
  // changed to "unknown", so clients are not told of a shortage together with a needed space of 0.
  if (code == migration::kCodeInsufficientCapacity) {
    auto usage = d.usage ? d.usage(ctx, r.snapshot.DriveFullPath())
                         : pellix::Result<std::int64_t>(pellix::Fail(pellix::Error("no quota source")));
    if (usage) {
      required = *usage;
    } else {
      d.log->Warn("get requiredSpace: {}", usage.error());
      code = std::string(migration::kCodeUnknown);
    }
  }
  if (d.notices) d.notices->SnapshotMigrationFailed(r.personal, r.drive_id, code, required);
}

// A personal drive is named by its user here, while the failure notice above uses drive_id for
// both kinds. A shared drive is named by its own id in both.
void SendRestoration(const MigrationDeps& d, const MigrationRestore& r, const pellix::Status& outcome) {
  if (d.notices) d.notices->SnapshotMigrationRestored(r.personal, r.personal ? r.user_id : r.drive_id, r.snapshot_id, outcome);
}

// A failure is only logged: this runs after the restore, when there is no request left to answer.
void UnlockAfterRestore(const MigrationDeps& d, const pellix::Context& ctx, const drivepath::PathHelper& drive) {
  if (auto st = d.pools->CheckAndUnlockDrive(ctx, drive); !st) {
    d.log->Error("failed to check and unlock drive after snapshot {} migration-restoration: {}", drive.DriveFullPath(),
                 st.error());
  }
}

// Builds what happens once the restore has ended. The callback owns the API object, so the
// dependencies still exist whenever it runs. After a success it announces the reloaded drive,
// updates the drive's mode and unlocks it; after a failure it just unlocks.
snapshot::task::Callback RestoreCallback(std::shared_ptr<MigrationAPI> api, drivepath::PathHelper drive) {
  return [api = std::move(api), drive = std::move(drive)](const pellix::Status& outcome,
                                                           const std::vector<model::Snapshot>&) {
    const auto& d = api->deps();
    // Neither the request's nor the task's context is used: both may have ended by now, and the
    // drive still has to be unlocked.
    const auto ctx = pellix::Context::Background();
    // The restore locked the drive: it is mounted again however the restore ended, or it
    // would stay locked until a manual unlock or a restart.
    if (!outcome) return UnlockAfterRestore(d, ctx, drive);
    // A path that cannot be converted costs the clients their update notice, but the mode update
    // and the unlock below still take place.
    if (auto path = drivepath::ToTVDriveFilePath(drive); !path) {
      d.log->Error("failed to get file path for path ({}): {}", drive.FileFullPath(), path.error());
    } else if (d.notices) {
      auto notices = d.notices;
      // The notice runs as a task of its own, so the unlock does not wait for it. The notifier and
      // the path are captured by value because this callback may have returned before the task
      // starts.
      if (auto st = api->Go([notices, root = *path](const pellix::Context&) { notices->DriveReloaded(root); }); !st) {
        d.log->Warn("failed to start resource update notification: {}", st.error());
      }
    }
    // Comes before the unlock, and returns nothing, so whatever happens in it does not keep the
    // drive locked.
    d.migrator->UpdateDriveModeAfterMigrationRestoration(ctx, drive);
    UnlockAfterRestore(d, ctx, drive);
  };
}

// `ctx` is the task's: it ends when the routes stop.
void RunMigrationRestore(const std::shared_ptr<MigrationAPI>& api, const pellix::Context& ctx, const MigrationRestore& r) {
  const auto& d = api->deps();
  // The restore depends on this step. If the migration fails, the task ends with the failure
  // notice, and neither a restore nor a restoration notice follows.
  if (auto st = d.pools->StartDriveSnapshotMigration(ctx, r.snapshot); !st) {
    if (r.personal) {
      d.log->Error("failed to start personal drive snapshot migration: {}", st.error());
    } else {
      d.log->Error("failed to start shared drive snapshot migration: {}", st.error());
    }
    // The space the drive needs is asked for even while stopping: the failure is told.
    return SendSnapshotMigrationFailed(d, pellix::Context::Background(), r, st.error());
  }
  // The place where a stop is noticed, as the migration call above is not given the context. The
  // snapshot stays migrated, the restore is not begun and no notice is sent; the log line is the
  // only trace.
  if (ctx.Done()) {
    d.log->Warn("snapshot {} of {} migrated, restore left undone: {}", tvorm::ToString(r.snapshot_id), r.name,
                ctx.Err());
    return;
  }
  // The callback is wrapped by RestoreDone, so it does nothing once the routes have stopped.
  auto st = r.controller->RestoreSnapshot(ctx, r.snapshot_id, {snapshot::WithCallback(api->RestoreDone(r.drive))});
  if (!st) {
    if (r.personal) {
      d.log->Error("failed to restore snapshot of personal drive {} after migration: {}", r.name, st.error());
    } else {
      d.log->Error("failed to restore snapshot of shared drive {} after migration: {}", r.name, st.error());
    }
  }
  // Sent after a failure as well as a success; `st` tells the clients which it was.
  SendRestoration(d, r, st);
}

// The snapshot of the drive and its controller, then the task and 202; answers every
// failure (`drive_kind` names the drive in the log: "mydrive", "shared drive").
void StartFor(MigrationAPI& api, Context& c, const pellix::Result<drivepath::PathHelper>& drive, MigrationRestore r,
              std::string_view handler, std::string_view drive_kind) {
  // `drive` arrives as an unchecked result, so both callers leave the refusal of a bad path to
  // this function. Nothing is started until the drive path, the snapshot path and the controller
  // are all in hand.
  const auto& d = api.deps();
  // Taken as text now, because `r` is moved into the task further down.
  const std::string caller = tvorm::ToString(r.user_id);
  if (!drive) {
    d.log->Warn("encryptionMigrationAPI.{}: user ({}) tries to access invalid {} path", handler, caller, drive_kind);
    return c.Forbidden();
  }
  auto snap = drive->ToSnapshotPath(tvorm::ToString(r.snapshot_id));
  if (!snap) {
    d.log->Warn("encryptionMigrationAPI.{}: user ({}) tries to access invalid snapshot path", handler, caller);
    return c.Forbidden();
  }
  auto ctl = d.controller ? d.controller(*snap)
                          : pellix::Result<std::unique_ptr<snapshot::DriveController>>(
                                pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "no snapshot manager")));
  // Controller errors are answered through the snapshot table, not the encryption one that the
  // rest of these handlers use.
  if (!ctl) {
    snapshots::SendSnapshotError(c, ctl.error());
    return api::LogAnswered(*d.log, c.Resp, "encryptionMigrationAPI.{}: failed to get drive controller: {}", handler, ctl.error());
  }
  r.drive = *drive;
  r.snapshot = *snap;
  // The factory gives a unique pointer; it is turned into a shared one so that the task's lambda
  // can be copied.
  r.controller = std::shared_ptr<snapshot::DriveController>(std::move(*ctl));
  // The task holds the API object, so it stays alive until the task has ended, even if the routes
  // are dropped first.
  auto self = api.shared_from_this();
  // When the task is not accepted, the caller gets an internal error and no 202, and the migration
  // has not begun.
  if (auto st = api.Go([self, r = std::move(r)](const pellix::Context& ctx) { RunMigrationRestore(self, ctx, r); });
      !st) {
    d.log->Error("failed to start snapshot migration and restoration: {}", st.error());
    return c.InternalError(st.error());
  }
  c.Accepted();
}

// No gate is needed for a role: the drive is derived from the caller's own user record, so the
// request cannot name somebody else's.
void StartPDSnapshotMigrationAndRestoration(MigrationAPI& api, Context& c) {
  const auto& d = api.deps();
  auto who = Begin(c, d, true, "start encrypted personal drive snapshot migration and restoration, userID: ");
  if (!who) return;
  auto user = UserByID(d, c.Req.ctx, who->user.unique_id);
  if (!user) {
    d.log->Error("failed to get user: {}", user.error());
    return c.InternalError(user.error());
  }
  // drive, snapshot and controller are left empty here; StartFor fills them in after checking the
  // paths.
  StartFor(api, c, drivepath::NewPathHelperFromMyDrive(user->username, ""),
           {.personal = true, .snapshot_id = who->snapshot, .drive_id = user->applied_policy_id,
            .user_id = who->user.id, .name = user->username},
           "startPDSnapshotMigrationAndRestoration", "mydrive");
}

void StartSDSnapshotMigrationAndRestoration(MigrationAPI& api, Context& c) {
  const auto& d = api.deps();
  // Read before Begin because the start line in the log includes it.
  const std::string name = PathParam(c, "sharedDriveName");
  auto who = Begin(c, d, true,
                   fmt::format("start encrypted shared drive snapshot migration and restoration, shared drive: {},userID: ",
                               name));
  if (!who) return;
  // Checked before the drive is looked up, so a caller who is no manager gets 403 whether or not
  // such a drive exists. The refusals here are plain 500 and 403 answers, which is why ManagerGate
  // with its encryption table is not used.
  auto manager = utils::CheckManager(c.Req.ctx, *d.db, who->user.unique_id);
  if (!manager) {
    d.log->Error("encryptionMigrationAPI.startSDSnapshotMigrationAndRestoration: check manager err: {}", manager.error());
    return c.InternalError(manager.error());
  }
  if (!*manager) return c.Forbidden();
  auto drive = SharedDriveByName(d, c.Req.ctx, name);
  if (!drive) {
    SendEncryptionError(c, drive.error());
    return api::LogAnswered(*d.log, c.Resp, "encryptionMigrationAPI.startSDSnapshotMigrationAndRestoration: get shared drive err: {}", drive.error());
  }
  // The lookup reports an unknown name as a nil id and not as an error, so this check must come
  // before the drive is used.
  if (drive->id == model::Uuid{}) return c.NotFound("shared drive not found");
  // A restore would replace the contents of a write-once drive, so it is refused before the
  // migration starts and not after it.
  if (drive->worm) return snapshots::DenyWormRestore(c, *d.log, name, who->user.unique_id);
  StartFor(api, c, drivepath::NewPathHelperFromSharedDrive(name, ""),
           {.personal = false, .snapshot_id = who->snapshot, .drive_id = drive->id, .user_id = who->user.id,
            .name = name},
           "startSDSnapshotMigrationAndRestoration", "shared drive");
}

void GetPDSnapshotMigrationInfo(MigrationAPI& api, Context& c) {
  const auto& d = api.deps();
  auto who = Begin(c, d, true, "get encrypted personal drive snapshot migration info, userID: ");
  if (!who) return;
  auto user = UserByID(d, c.Req.ctx, who->user.unique_id);
  if (!user) {
    // A caller without access gets 403 here; a lookup that failed for another reason gets 500.
    if (pellix::Is(user.error(), api::kAccessProhibited)) {
      c.Forbidden();
    } else {
      c.InternalError(user.error());
    }
    return api::LogAnswered(*d.log, c.Resp, "encryptionMigrationAPI.getPDSnapshotMigrationInfo: get user err: {}", user.error());
  }
  // The personal drive is looked up by its storage profile, which is the user's applied policy. A
  // user without one asks with the nil id.
  auto state = d.migrator->GetPersonalDriveSnapshotMigration(user->applied_policy_id, who->snapshot);
  if (!state) {
    SendEncryptionError(c, state.error());
    return api::LogAnswered(*d.log, c.Resp, "failed to get personal drive snapshot migration: {}", state.error());
  }
  SnapshotState(c, *state);
}

void GetSDSnapshotMigrationInfo(MigrationAPI& api, Context& c) {
  const auto& d = api.deps();
  auto who = Begin(c, d, true, "get encrypted shared drive snapshot migration info, userID: ");
  if (!who || !ManagerGate(c, d, who->user, "getSDSnapshotMigrationInfo")) return;
  // A name that matches no drive goes on with the nil id.
  auto drive = utils::GetSharedDriveIDByName(c.Req.ctx, *d.db, PathParam(c, "sharedDriveName"));
  if (!drive) {
    SendEncryptionError(c, drive.error());
    return api::LogAnswered(*d.log, c.Resp, "encryptionMigrationAPI.getSDSnapshotMigrationInfo: get shared drive id err: {}", drive.error());
  }
  // Gets the nil id for an unknown name, so the answer to a name without a drive is whatever the
  // migrator says about that id.
  auto state = d.migrator->GetSharedDriveSnapshotMigration(*drive, who->snapshot);
  if (!state) {
    SendEncryptionError(c, state.error());
    return api::LogAnswered(*d.log, c.Resp, "failed to get shared drive snapshot migration: {}", state.error());
  }
  SnapshotState(c, *state);
}

// Limited to the owner, like the start of the migration it estimates.
void GetDriveMigrationEstimationTime(MigrationAPI& api, Context& c) {
  const auto& d = api.deps();
  auto who = Begin(c, d, false, "estimate encrypted drives migration time, userID: ");
  if (!who || !OwnerGate(c, d, who->user, "getDriveMigrationEstimationTime")) return;
  auto eta = d.migrator->GetDriveMigrationEstimationTime(c.Req.ctx);
  if (!eta) {
    SendEncryptionError(c, eta.error());
    return api::LogAnswered(*d.log, c.Resp, "failed to get drive migration time: {}", eta.error());
  }
  Eta(c, *eta);
}

// The estimate of one snapshot's migration (`drive_kind` names it in the logs: "personal
// drive", "shared drive").
void SnapshotEta(Context& c, const MigrationDeps& d, const Caller& who,
                 const pellix::Result<drivepath::PathHelper>& snapshot, std::string_view handler,
                 std::string_view drive_kind, std::string_view path_kind) {
  // An invalid path arrives as a failed result and is answered with 403 without asking the
  // migrator. `path_kind` names the path in this warning, while `drive_kind` is used for a failed
  // estimate.
  if (!snapshot) {
    d.log->Warn("encryptionMigrationAPI.{}: user ({}) tries to access invalid {} path", handler, who.user.unique_id,
                path_kind);
    return c.Forbidden();
  }
  auto eta = d.migrator->GetSnapshotMigrationEstimationTime(c.Req.ctx, snapshot->DriveFullPath());
  if (!eta) {
    SendEncryptionError(c, eta.error());
    return api::LogAnswered(*d.log, c.Resp, "failed to get {} snapshot migration time: {}", drive_kind, eta.error());
  }
  Eta(c, *eta);
}

void GetPDSnapshotMigrationEstimationTime(MigrationAPI& api, Context& c) {
  const auto& d = api.deps();
  auto who = Begin(c, d, true, "estimate encrypted personal drive snapshot migration time, userID: ");
  if (!who) return;
  auto user = UserByID(d, c.Req.ctx, who->user.unique_id);
  if (!user) {
    d.log->Error("encryptionMigrationAPI.getPDSnapshotMigrationEstimationTime: failed to get username: {}", user.error());
    return c.InternalError(user.error());
  }
  // The path is put together from the user name and the snapshot id alone; whether such a snapshot
  // exists is not checked here.
  SnapshotEta(c, d, *who, drivepath::NewPathHelperFromMyDriveSnapshot(user->username, tvorm::ToString(who->snapshot), ""),
              "getPDSnapshotMigrationEstimationTime", "personal drive", "personal drive");
}

void GetSDSnapshotMigrationEstimationTime(MigrationAPI& api, Context& c) {
  const auto& d = api.deps();
  auto who = Begin(c, d, true, "estimate encrypted shared drive snapshot migration time, userID: ");
  if (!who || !ManagerGate(c, d, who->user, "getSDSnapshotMigrationEstimationTime")) return;
  // The drive is not looked up in the table. The name from the URL goes straight into the path,
  // and a name that yields no valid path ends in SnapshotEta's 403.
  SnapshotEta(c, d, *who,
              drivepath::NewPathHelperFromSharedDriveSnapshot(PathParam(c, "sharedDriveName"),
                                                              tvorm::ToString(who->snapshot), ""),
              "getSDSnapshotMigrationEstimationTime", "shared drive", "shared drive snapshot");
}

}  // namespace

// The adapters are private to this translation unit, so these functions are the way to get one.
// The migrator must not be null.
std::shared_ptr<MigrationQueries> NewMigrationQueries(std::shared_ptr<migration::EncryptedDriveMigrator> migrator) {
  return std::make_shared<Queries>(std::move(migrator));
}

// A null manager is accepted here; each start then fails as "unavailable".
std::shared_ptr<MigrationStarts> NewMigrationStarts(std::shared_ptr<tavix::encryption::storage::Manager> pools) {
  return std::make_shared<Starts>(std::move(pools));
}

// Either argument may be null, which turns off the notices that depend on it.
std::shared_ptr<MigrationNotices> NewMigrationNotices(std::shared_ptr<notification::Manager> notifications,
                                                      std::shared_ptr<notification::ResourceNotifier> resources) {
  return std::make_shared<Notices>(std::move(notifications), std::move(resources));
}

// The comma expression runs Check() before the move, while `deps` still holds its values. tasks_
// reads deps_.executor, so deps_ has to be declared before tasks_ in the class: members are
// initialised in the order of declaration. Without an executor of its own the API uses the shared
// one named "encryption".
MigrationAPI::MigrationAPI(MigrationDeps deps)
    : deps_((pellix::MustHave(deps.Check()), std::move(deps))),
      tasks_(deps_.executor ? *deps_.executor : pellix::executor::Shared("encryption")) {}

// Tasks and restore callbacks hold the object through a shared pointer, so none of them can be in
// the middle of using it when this runs.
MigrationAPI::~MigrationAPI() { tasks_.Stop(); }

// The status says whether the task was accepted, not how it went. Callers have to handle a
// refusal, since the task does not run then.
pellix::Status MigrationAPI::Go(std::function<void(const pellix::Context&)> task) { return tasks_.Go(std::move(task)); }

void MigrationAPI::Wait() { tasks_.Wait(); }

// Wraps the restore callback so that Stop() can wait for it and switch it off. The object must be
// owned by a shared pointer, or shared_from_this fails.
snapshot::task::Callback MigrationAPI::RestoreDone(const drivepath::PathHelper& drive) {
  auto self = shared_from_this();
  return [self, done = RestoreCallback(self, drive)](const pellix::Status& outcome,
                                                     const std::vector<model::Snapshot>& snapshots) {
    // Held for the whole callback. It is a shared lock, so callbacks of several drives can run
    // side by side while Stop() waits for all of them. The flag is read after the lock is taken: a
    // callback that gets here after the stop returns without doing anything.
    std::shared_lock running(self->callbacks_);
    if (self->stopped_) return;
    done(outcome, snapshots);
  };
}

void MigrationAPI::Stop() {
  // The order matters. The flag goes first, so that callbacks starting from now on give up. Taking
  // the lock exclusively and releasing it at once then waits for those that had already passed the
  // check. The tasks stop last, because a running callback may still start its notice as a task.
  stopped_ = true;
  { std::unique_lock wait_running(callbacks_); }
  tasks_.Stop();
}

std::vector<snapshots::NamedRoute> MigrationAPI::Routes() {
  // The routes hold the handler object; the tasks they start hold it too, until they end.
  auto self = shared_from_this();
  // Turns a plain handler function into a route handler that carries a shared pointer to the API
  // object.
  auto bind = [self](void (*fn)(MigrationAPI&, Context&)) { return [self, fn](Context& c) { fn(*self, c); }; };
  // Takes lower-case hex only, and the fourth group has to begin with 8, 9, a or b. An id whose
  // fourth group is "c123" matches no route, so it does not reach Begin.
  const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  const std::string pd = "/snapshots/mydrive/{snapshotId:" + uuid + "}";
  const std::string sd = "/snapshots/shared/{sharedDriveName}/{snapshotId:" + uuid + "}";
  const std::string base = "/v1/encryption/migration";
  // Migrate-and-restore has a base path of its own but ends in the same tails as the state routes,
  // so one snapshot is addressed alike in both.
  const std::string restoration = "/v1/encryption/migration-restoration";
  return {
      {"startDriveMigration", {"POST", base + "/drives", bind(StartDriveMigration), false}},
      {"getDriveMigrationInfo", {"GET", base + "/drives", bind(GetDriveMigrationInfo), false}},
      {"startPDSnapshotMigrationAndRestoration",
       {"POST", restoration + pd, bind(StartPDSnapshotMigrationAndRestoration), false}},
      {"getPDSnapshotMigrationInfo", {"GET", base + pd, bind(GetPDSnapshotMigrationInfo), false}},
      {"startSDSnapshotMigrationAndRestoration",
       {"POST", restoration + sd, bind(StartSDSnapshotMigrationAndRestoration), false}},
      {"getSDSnapshotMigrationInfo", {"GET", base + sd, bind(GetSDSnapshotMigrationInfo), false}},
      {"getDriveMigrationEstimationTime",
       {"POST", base + "/drives/time-estimation", bind(GetDriveMigrationEstimationTime), false}},
      {"getPDSnapshotMigrationEstimationTime",
       {"POST", base + pd + "/time-estimation", bind(GetPDSnapshotMigrationEstimationTime), false}},
      {"getSDSnapshotMigrationEstimationTime",
       {"POST", base + sd + "/time-estimation", bind(GetSDSnapshotMigrationEstimationTime), false}},
  };
}

// Rounds up, so that a short remaining time is not shown as 0. 12.2 seconds is cut to 12, which is
// less than the input, and becomes 13; exactly 12 seconds stays 12; one nanosecond gives 1 and
// zero gives 0. A negative value is cut towards zero, which is already upwards: -1.5 seconds gives
// -1.
std::int64_t EtaSeconds(std::chrono::nanoseconds d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d);  // towards zero
  if (s < d) ++s;
  return s.count();
}

}  // namespace tavix::api::encryption
