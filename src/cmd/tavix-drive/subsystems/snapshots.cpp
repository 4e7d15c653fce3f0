// The snapshot manager: built after the shared drives, the recycle manager and the
// notifications; re-applies every drive's schedule when it starts, recovers the snapshot
// rows of every pool that becomes ready, follows the console's time zone, joins the
// configuration restore, and runs its clean-up on "snapshot.schedule". Scheduled takes
// tell the web clients, record a file activity and report their event. The snapshot routes
// of personal and shared drives are served over it, and tell the same places.
#include <algorithm>
#include <chrono>
#include <memory>

#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/api/filters.h"
#include "internal/backup/data/records.h"
#include "internal/backup/records.h"
#include "internal/backup/service.h"
#include "internal/recycle/recycle.h"
#include "internal/snapshot/task/tasks.h"
#include "internal/api/snapshots/drives.h"
#include "internal/notification/resource.h"
#include "internal/systemevent/texts.h"
#include "internal/cron/spec_scheduler.h"
#include "internal/drives/drives.h"
#include "internal/encryption/system/encryptor.h"
#include "internal/encryption/migration/mode/mode.h"
#include "internal/encryption/storage/manager.h"
#include "internal/fileactivity/client.h"
#include "internal/fileactivity/service.h"
#include "internal/notification/manager.h"
#include "internal/samba/samba.h"
#include "internal/shareddrive/event/event.h"
#include "internal/shareddrive/shareddrive.h"
#include "pellix/observer/subscriber/subscriber.h"
#include "internal/api/snapshots/restore/restore_mismatch.h"
#include "internal/api/snapshots/settings/settings.h"
#include "internal/snapshot/cleaner/cleaner.h"
#include "internal/snapshot/cleaner_queue.h"
#include "internal/subvol/cleaner.h"
#include "internal/snapshot/manager.h"
#include "internal/snapshot/path/path.h"
#include "internal/snapshot/scheduled_run.h"
#include "internal/storage/multipool/multipool.h"
#include "internal/sysevent/center.h"
#include "internal/system/system.h"
#include "internal/systemevent/builders.h"
#include "internal/tvpath/drivepath.h"
#include "internal/tvpath/servicepath.h"
#include "internal/trashcan/alerter.h"
#include "pkg/storage/kind.h"
#include "pkg/storage/settings.h"
#include "brevane/application/host_root.h"
#include "pkg/tvorm/codec.h"
#include "pkg/zulmgo/helper/helper.h"
#include "pkg/zulmgo/zulmgo.h"
#include "settings_snapshots.pb.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::cmd::subsystems {
namespace {

// The trash growth alerter as the snapshot restores' trash hook.
class TrashRestore final : public snapshot::core::TrashRestoreHook {
 public:
  explicit TrashRestore(std::shared_ptr<trashcan::UsageAlerter> alerter) : alerter_(std::move(alerter)) {}
  // The hook's interface passes no context, so the alerter runs under a background one and a
  // cancelled restore does not cut it short. The alerter's status goes back to the caller
  // unchanged.
  pellix::Status PostSnapshotRestore(const std::string& trash_dir) override {
    return alerter_->PostSnapshotRestore(pellix::Context::Background(), trash_dir);
  }

 private:
  std::shared_ptr<trashcan::UsageAlerter> alerter_;
};

namespace pb = ::tavix::drive::sysevent;

// What the web clients see of a restore that deletes the newer snapshots first: the
// restore trigger, the progress of the deletion and its summary.
class RestoreNotices final : public snapshot::core::RestoreNotifier {
 public:
  // The manager must not be null: the methods call it without a test, and NewSnapshots builds this
  // notifier only when notifications exist.
  explicit RestoreNotices(std::shared_ptr<notification::Manager> n) : n_(std::move(n)) {}
  void RestoreTrigger(bool started) override { Send(n_->NewSnapshotRestoreTriggerNotification(started)); }
  // A personal drive's notification also carries the profile id, which the shared one does
  // without; Deletion picks its builder in the same way.
  void Progress(const snapshot::core::RestoreDrive& d, int total, int remaining, double percent) override {
    Send(d.personal ? n_->NewPDSnapshotDeleteRestoreProgressNotification(d.drive_id, d.profile_id, total, remaining, percent)
                    : n_->NewSDSnapshotDeleteRestoreProgressNotification(d.drive_id, total, remaining, percent));
  }
  void Deletion(const snapshot::core::RestoreDrive& d, int succeeded, int failed) override {
    Send(d.personal ? n_->NewPDSnapshotsDeletionNotification(d.drive_id, d.profile_id, succeeded, failed)
                    : n_->NewSDSnapshotsDeletionNotification(d.drive_id, succeeded, failed));
  }

 private:
  void Send(const notification::NotificationPtr& n) {
    if (n) n_->NotifyClients(n->Events());
  }
  std::shared_ptr<notification::Manager> n_;
};

// Whether the last configuration restore succeeded, as the configuration backup stored it.
class LastRestore final : public snapshot::RestoreChecker {
 public:
  explicit LastRestore(std::shared_ptr<backup::ResultManager> results) : results_(std::move(results)) {}
  pellix::Result<bool> IsLastRestoreSuccess() const override {
    // The results manager answers with a value and an optional error, turned here into one Result.
    // Its "no record" error is exchanged for the snapshot package's own, so the caller can tell a
    // restore that was not recorded from a failed read without knowing the backup's errors. That
    // test has to come before the general one, which would pass the original error on.
    auto [ok, err] = results_->IsLastRestoreSuccess();
    if (err && pellix::Is(*err, backup::kNoRestoreRecord)) return pellix::Fail(pellix::Error(snapshot::kErrNoRestoreRecord));
    if (err) return pellix::Fail(std::move(*err));
    return ok;
  }

 private:
  std::shared_ptr<backup::ResultManager> results_;
};

// The snapshot records of the configuration backup, written again after each change of a
// drive kind's snapshots (the records service's backup of its tables).
class SnapshotRecords final : public snapshot::task::BackupRefresher {
 public:
  // NewSnapshots makes two of these, one over the personal and one over the shared drives'
  // records, so a change in one kind does not write the other's records again.
  SnapshotRecords(std::shared_ptr<backup::data::Service> records, std::shared_ptr<pellix::database::Service> db)
      : records_(std::move(records)), db_(std::move(db)) {}
  pellix::Status RefreshSnapshots() override {
    PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(pellix::Context::Background()));
    auto done = records_->Backup({.with_full_data = false, .dir = "", .timestamp = std::chrono::system_clock::now()}, conn);
    if (!done) return pellix::Fail(std::move(done).error());
    return pellix::Ok();
  }

 private:
  std::shared_ptr<backup::data::Service> records_;
  std::shared_ptr<pellix::database::Service> db_;
};

// The SMB recycle bin of a restored drive moved into place (built before this entry).
class RecycleOfRestore final : public snapshot::task::RecycleMigrator {
 public:
  explicit RecycleOfRestore(std::shared_ptr<std::shared_ptr<recycle::Manager>> slot) : slot_(std::move(slot)) {}
  pellix::Status MigrateByPath(const std::string& drive_path, const std::string& trigger) override {
    // The slot is read at the time of the call, so a manager put there after construction is used.
    // The local copy keeps it alive until the migration returns.
    auto m = *slot_;
    // An error and not a quiet success, so the restore learns that the bin was not moved.
    if (!m) return pellix::Failf("recycle bin manager unavailable");
    return m->MigrateByPath(pellix::Context::Background(), drive_path, trigger);
  }

 private:
  std::shared_ptr<std::shared_ptr<recycle::Manager>> slot_;
};

// Asks the system manager at each call and caches nothing, so a changed time zone shows at the
// next question. The reference does not own the manager, which therefore has to outlive this
// object.
class ConsoleFacts final : public snapshot::SystemFacts {
 public:
  explicit ConsoleFacts(brevane::system::Manager& m) : m_(m) {}
  bool IsSetup() const override { return m_.IsSetup(); }
  std::string Timezone() const override { return m_.Timezone(); }

 private:
  brevane::system::Manager& m_;
};

// Gives the snapshot manager its view of the pools and also works without a pool manager. In that
// case a lookup of one pool fails as unavailable, the list of pools is empty, the provision state
// is 0 and the storage check passes.
class ManagedPools final : public snapshot::PoolSource {
 public:
  explicit ManagedPools(std::shared_ptr<multipool::Manager> m) : m_(std::move(m)) {}
  pellix::Result<snapshot::PoolUsage> GetStoragePool(const std::string& id) const override {
    if (!m_) return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "no pool manager"));
    PX_ASSIGN_OR_RETURN(auto p, m_->GetStoragePool(id));
    return Usage(p);
  }
  pellix::Result<std::vector<snapshot::PoolUsage>> GetAllStoragePools() const override {
    std::vector<snapshot::PoolUsage> out;
    if (!m_) return out;
    PX_ASSIGN_OR_RETURN(auto all, m_->GetAllStoragePools());
    for (const auto& p : all) out.push_back(Usage(p));
    return out;
  }
  int ProvisionState(const std::string& id) const override {
    return m_ ? static_cast<int>(m_->GetProvisionState(id)) : 0;
  }
  // The ids come from the service paths and not from the pool manager, so this answers even when
  // that is null. The list has one entry per path, in the paths' order, and repeated ids are kept.
  pellix::Result<std::vector<std::string>> ServicePoolIDs() const override {
    PX_ASSIGN_OR_RETURN(auto paths, tvpath::AllServicePaths());
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.StoragePoolID());
    return out;
  }
  pellix::Status CheckPoolNotStorageFound(const std::string& id) const override {
    return m_ ? m_->CheckPoolNotStorageFound(id) : pellix::Status(pellix::Ok());
  }

 private:
  // Keeps the three facts that are passed on about a pool. The sizes are cast explicitly because a
  // braced initialiser rejects an implicit narrowing conversion.
  static snapshot::PoolUsage Usage(const multipool::StoragePool& p) {
    return {p.pool.id, static_cast<std::int64_t>(p.pool.capacity), static_cast<std::int64_t>(p.pool.usage)};
  }
  std::shared_ptr<multipool::Manager> m_;
};

// Fills a scheduled-take message of type M: the drive's label as readable data and its panel id as
// the reference. M must have both fields, which the compiler checks for the types ReportEvent
// uses.
template <typename M>
std::unique_ptr<const sysevent::Message> DriveMessage(const snapshot::ScheduledTakeEvent& e) {
  auto m = std::make_unique<M>();
  m->mutable_data()->set_drive(e.drive_label);
  m->mutable_panel_data()->mutable_drive()->set_id(e.panel_id);
  return m;
}

// Where a finished scheduled take is told: the web clients, the file activity, the events.
// The clock's time of a record's time; times the clock cannot hold (the zero time of an
// unset field) are clamped to its range.
std::chrono::system_clock::time_point SystemTime(model::Time t) {
  using Clock = std::chrono::system_clock;
  // The limits are held in microseconds, the unit of the comparison below. With a 64-bit
  // nanosecond clock the maximum 9223372036854775807 ns becomes 9223372036854775 us, which
  // converts back to 9223372036854775000 ns and still fits; the lower limit is set one microsecond
  // further inside the range.
  constexpr auto lo = std::chrono::time_point_cast<std::chrono::microseconds>(Clock::time_point::min()) +
                      std::chrono::microseconds(1);
  constexpr auto hi = std::chrono::time_point_cast<std::chrono::microseconds>(Clock::time_point::max());
  const auto us = std::chrono::time_point_cast<std::chrono::microseconds>(t);
  // Clamping has to precede the cast to the clock's own unit, where a large value would overflow.
  // On a 64-bit nanosecond clock the start of the year 3000 is 32503680000000000 us, above the
  // upper limit of 9223372036854775 us, so it comes out as that limit, in the year 2262.
  return std::chrono::time_point_cast<Clock::duration>(std::clamp(us, lo, hi));
}

// The legacy form of a snapshot event: of a personal drive's owner, or of a shared drive.
model::SysEvent LegacySnapshotEvent(std::string_view storage_kind, bool personal, const std::string& type,
                                    const std::vector<model::Snapshot>& snapshots, const systemevent::ConsoleUser& actor,
                                    const model::Uuid& drive, const std::string& name) {
  // For a personal drive the id and name are those of the owning user, so they go in as a console
  // user; a drive's own id passed here would name the wrong owner. The storage kind plays no part
  // in this form.
  if (personal) {
    return systemevent::GenPersonalDriveSnapshotSysEvent(type, snapshots, actor, systemevent::ConsoleUser(drive, name));
  }
  model::SharedDrive sd;
  sd.id = drive;
  sd.name = name;
  return systemevent::GenSharedDriveSnapshotSysEvent(type, snapshots, actor, sd, storage_kind);
}

class Reporter final : public snapshot::ScheduledRunReporter {
 public:
  Reporter(std::shared_ptr<notification::Manager> notifications, std::shared_ptr<fileactivity::Service> activity,
           std::shared_ptr<sysevent::Center> events, std::string storage_kind)
      : notifications_(std::move(notifications)),
        activity_(std::move(activity)),
        events_(std::move(events)),
        storage_kind_(std::move(storage_kind)) {}

  // Builds the drive kind's own snapshot record from the plain one and sends its notification. The
  // caller id is nil because a schedule and not a user started the take.
  void NotifyClients(bool personal, const snapshot::ScheduledDrive& drive, const model::Snapshot& s,
                     const std::string& code) override {
    if (!notifications_) return;
    notification::NotificationPtr n;
    if (personal) {
      model::PersonalDriveSnapshot p;
      // Assigning through the base reference copies the common snapshot fields and leaves the
      // derived ones alone; the owner, which the plain record does not hold, is filled in after.
      // For a personal drive, drive.id is the user's id.
      static_cast<model::Snapshot&>(p) = s;
      p.user_id = drive.id;
      n = notifications_->NewPDSnapshotCreateNotification(model::Uuid{}, p, code);
    } else {
      model::SharedDriveSnapshot p;
      static_cast<model::Snapshot&>(p) = s;
      p.shared_drive_id = drive.id;
      p.shared_drive_name = drive.name;
      n = notifications_->NewSDSnapshotCreateNotification(model::Uuid{}, p, code);
    }
    if (n) notifications_->NotifyClients(n->Events());
  }
  pellix::Status ReportTakeSnapshot(const model::Uuid& user, const model::Uuid& drive_id, const model::Snapshot& s,
                                    bool shared) override {
    // Without an activity log the report counts as done, so a finished take is not turned into a
    // failure.
    if (!activity_) return pellix::Ok();
    activity_->NewClient(fileactivity::SOURCE_SYSTEM)
        ->ReportTakeSnapshot(tvorm::ToString(user), tvorm::ToString(drive_id), tvorm::ToString(s.id),
                            SystemTime(s.created_at), shared);
    return pellix::Ok();
  }
  void ReportEvent(bool personal, const snapshot::ScheduledDrive& drive, const snapshot::ScheduledTakeEvent& e) override {
    if (!events_) return;
    const systemevent::ConsoleUser system(model::Uuid{}, "");
    // The personal form shows the owner's display name, the shared form the drive's name; drive.id
    // is the user in the first case and the drive in the second.
    model::SysEvent legacy = LegacySnapshotEvent(storage_kind_, personal, e.legacy_name, e.snapshots, system, drive.id,
                                                 personal ? drive.display_name : drive.name);
    std::unique_ptr<const sysevent::Message> message;
    if (e.message == "SnapshotCreatedScheduledV1") {
      message = DriveMessage<pb::SnapshotCreatedScheduledV1>(e);
    } else if (e.message == "SnapshotCreationFailedSnapshotsLockedV1") {
      message = DriveMessage<pb::SnapshotCreationFailedSnapshotsLockedV1>(e);
    } else {
      // Other names end up here too, so a new kind of scheduled-take event needs a branch of its
      // own above, or it is told as a lack of storage.
      message = DriveMessage<pb::SnapshotCreationFailedInsufficientStorageV1>(e);
    }
    events_->ProcessAndReportNewEvent(std::move(legacy), std::move(message));
  }

 private:
  std::shared_ptr<notification::Manager> notifications_;
  std::shared_ptr<fileactivity::Service> activity_;
  std::shared_ptr<sysevent::Center> events_;
  std::string storage_kind_;
};

// Fills a route event's message of type M. The fields differ between the message types, so the
// optional ones are guarded by requires tests settled at compile time: where M lacks the setter
// the branch is dropped and the same template still compiles.
template <typename M>
std::unique_ptr<const sysevent::Message> RouteMessage(const api::snapshots::SnapshotEvent& e, bool with_time,
                                                      bool target_user) {
  auto m = std::make_unique<M>();
  m->mutable_data()->set_user(e.user_text);
  m->mutable_data()->set_drive(e.drive_text);
  if constexpr (requires { m->mutable_data()->set_time(std::string()); }) {
    if (with_time) m->mutable_data()->set_time(e.time_text);
  }
  if constexpr (requires { m->mutable_data()->set_count(0); }) m->mutable_data()->set_count(e.count);
  // A type with a target user gets the panel user there if target_user is true; with the flag
  // false it carries no panel user. Types without that field name the user as the performer,
  // whatever the flag says.
  if constexpr (requires { m->mutable_panel_data()->mutable_targetuser(); }) {
    if (target_user) m->mutable_panel_data()->mutable_targetuser()->set_id(e.panel_user);
  } else {
    m->mutable_panel_data()->mutable_performedby()->set_id(e.panel_user);
  }
  m->mutable_panel_data()->mutable_drive()->set_id(e.panel_drive);
  if constexpr (requires { m->mutable_panel_data()->mutable_snapshotversion(); }) {
    // An event without a panel snapshot leaves the version unset; when there is one, the version
    // carries the drive's id beside its own.
    if (e.panel_snapshot) {
      m->mutable_panel_data()->mutable_snapshotversion()->set_driveid(e.panel_drive);
      m->mutable_panel_data()->mutable_snapshotversion()->set_id(tvorm::ToString(*e.panel_snapshot));
    }
  }
  return m;
}

// Where the snapshot routes tell what happened: the web clients, the file activity of the
// web source, the event center and the resource notifier.
class RouteReporter final : public api::snapshots::Reporter {
 public:
  // The notification manager, the activity service, the event center and the resource notifier may
  // be null; the methods test theirs and do nothing without it. The activity client is made once
  // here, unlike in the scheduled reporter, which asks for a new one per take. The log is used
  // untested and has to be there.
  RouteReporter(std::shared_ptr<notification::Manager> notifications, std::shared_ptr<fileactivity::Service> activity,
                std::shared_ptr<sysevent::Center> events, std::shared_ptr<notification::ResourceNotifier> resources,
                std::string storage_kind, pellix::logger::LoggerPtr log)
      : notifications_(std::move(notifications)),
        activity_(activity ? activity->NewClient(fileactivity::SOURCE_WEB) : nullptr),
        events_(std::move(events)),
        resources_(std::move(resources)),
        storage_kind_(std::move(storage_kind)),
        log_(std::move(log)) {}

  void NotifyPDTake(const model::Uuid& caller, const model::PersonalDriveSnapshot& s, const std::string& code) override {
    if (!notifications_) return;
    if (auto n = notifications_->NewPDSnapshotCreateNotification(caller, s, code)) notifications_->NotifyClients(n->Events());
  }
  void NotifySDTake(const model::Uuid& caller, const model::SharedDriveSnapshot& s, const std::string& code) override {
    if (!notifications_) return;
    if (auto n = notifications_->NewSDSnapshotCreateNotification(caller, s, code)) notifications_->NotifyClients(n->Events());
  }
  // The outcome goes into the notification, so a failed restore is told through the same call as a
  // successful one. The shared form below takes no caller.
  void NotifyPDRestore(const model::Uuid& caller, const model::Uuid& drive, const model::Snapshot& s,
                       const pellix::Status& outcome) override {
    if (!notifications_) return;
    if (auto n = notifications_->NewPDSnapshotRestoreNotification(caller, drive, s, outcome)) {
      notifications_->NotifyClients(n->Events());
    }
  }
  void NotifySDRestore(const model::Uuid& drive, const model::Snapshot& s, const pellix::Status& outcome) override {
    if (!notifications_) return;
    if (auto n = notifications_->NewSDSnapshotRestoreNotification(drive, s, outcome)) notifications_->NotifyClients(n->Events());
  }
  void Activity(const api::snapshots::SnapshotActivity& a) override {
    if (!activity_) return;
    using K = api::snapshots::SnapshotActivity::Kind;
    auto at = SystemTime(a.created_at);
    std::optional<std::chrono::system_clock::time_point> until;
    // The retention end is clamped like the creation time, so an end beyond the clock's range is
    // told as the clock's limit. An absent end stays absent.
    if (a.until) until = SystemTime(*a.until);
    const std::string sid = tvorm::ToString(a.snapshot);
    // There is no default case, so a new kind reports nothing until it gets a case here. The two
    // immutable kinds pass the retention end; a restore passes no time.
    switch (a.kind) {
      case K::kTake:
        return activity_->ReportTakeSnapshot(tvorm::ToString(a.user), tvorm::ToString(a.drive), sid, at, a.shared);
      case K::kRestore: return activity_->ReportRestoreSnapshot(tvorm::ToString(a.user), tvorm::ToString(a.drive), sid, a.shared);
      case K::kLock: return activity_->ReportLockSnapshot(a.user, a.drive, sid, at, a.shared);
      case K::kUnlock: return activity_->ReportUnlockSnapshot(a.user, a.drive, sid, at, a.shared);
      case K::kLockImmutable: return activity_->ReportLockSnapshotImmutable(a.user, a.drive, sid, at, until);
      case K::kRetentionExtended:
        return activity_->ReportImmutableSnapshotRetentionExtended(a.user, a.drive, sid, at, until);
    }
  }
  void Event(const api::snapshots::SnapshotEvent& e) override {
    if (!events_) return;
    // The owner's id and name describe a personal drive, the shared drive's id and name a shared
    // one; the flag has to pick the same side for both, as the helper reads them by it.
    model::SysEvent legacy =
        LegacySnapshotEvent(storage_kind_, e.personal, e.legacy_type, e.snapshots,
                            systemevent::ConsoleUser(e.actor, e.actor_name), e.personal ? e.owner : e.shared_drive,
                            e.personal ? e.owner_name : e.shared_drive_name);
    std::unique_ptr<const sysevent::Message> message;
    // The names differ, so at most one of these tests matches; a name that matches none leaves the
    // message null, and the legacy event is still reported. Of the two flags the first adds the
    // time and the second names the user as the target: a deletion passes true and false, a failed
    // creation false and true.
    if (e.message == "SnapshotCreatedV1") message = RouteMessage<pb::SnapshotCreatedV1>(e, false, false);
    if (e.message == "SnapshotCreationFailedV1") message = RouteMessage<pb::SnapshotCreationFailedV1>(e, false, true);
    if (e.message == "SnapshotDeletedV1") message = RouteMessage<pb::SnapshotDeletedV1>(e, true, false);
    if (e.message == "SnapshotDeletedV2") message = RouteMessage<pb::SnapshotDeletedV2>(e, true, false);
    if (e.message == "SnapshotDeletedMultipleV1") message = RouteMessage<pb::SnapshotDeletedMultipleV1>(e, false, false);
    if (e.message == "SnapshotRestoredV1") message = RouteMessage<pb::SnapshotRestoredV1>(e, true, false);
    if (e.message == "SnapshotRestorationFailedV1") message = RouteMessage<pb::SnapshotRestorationFailedV1>(e, true, false);
    events_->ProcessAndReportNewEvent(std::move(legacy), std::move(message));
  }
  void ResourceUpdated(const drivepath::PathHelper& root) override {
    if (!resources_) return;
    // A path that cannot be turned into a drive file path is logged and the notice dropped; the
    // caller gets no result and goes on.
    auto path = drivepath::ToTVDriveFilePath(root);
    if (!path) {
      log_->Error("failed to get file path for path ({}): {}", root.FileFullPath(), path.error());
      return;
    }
    resources_->ResourceUpdated("", *path);
  }

 private:
  std::shared_ptr<notification::Manager> notifications_;
  std::shared_ptr<fileactivity::Client> activity_;
  std::shared_ptr<sysevent::Center> events_;
  std::shared_ptr<notification::ResourceNotifier> resources_;
  std::string storage_kind_;
  pellix::logger::LoggerPtr log_;
};

// The snapshot routes of personal and shared drives, over the manager.
std::vector<brevane::restful::API> DriveSnapshotRoutes(Wiring& w, const std::shared_ptr<snapshot::Manager>& m) {
  auto deps = std::make_shared<api::snapshots::Deps>();
  deps->log = w.app.Logger("api");
  deps->db = w.app.DBService();
  deps->drives = w.drives ? w.drives : std::make_shared<const drives::Drives>(w.app.DBService(), GroupsOf(w));
  // The weak pointer keeps this function from extending the manager's life; once the manager is
  // gone, a request fails as unavailable.
  deps->controller = [weak = std::weak_ptr<snapshot::Manager>(m)](const drivepath::PathHelper& ph)
      -> pellix::Result<std::unique_ptr<snapshot::DriveController>> {
    auto mgr = weak.lock();
    if (!mgr) return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "snapshot manager stopped"));
    return mgr->DriveController(ph);
  };
  deps->storage_ready = StorageReady(w);
  // A kind other than ZFS, an empty one included, is treated as Btrfs here, so the routes see one
  // of two values.
  deps->storage_kind = w.storage_kind == pkg::storage::kFileSystemZFS ? std::string(pkg::storage::kFileSystemZFS)
                                                                      : std::string(pkg::storage::kFileSystemBtrfs);
  deps->reporter = std::make_shared<RouteReporter>(w.notifications, w.file_activity, w.event_center, w.resource_notifier,
                                                   deps->storage_kind, deps->log);
  if (w.identity) {
    deps->identity = [identity = w.identity](const std::string& id) -> pellix::Result<api::snapshots::Deps::Names> {
      PX_ASSIGN_OR_RETURN(auto user, identity->GetUser(id));
      // A user whose full name the identity service does not hold goes by the display name.
      return api::snapshots::Deps::Names{user.Name(), user.full_name.empty() ? user.Name() : user.full_name};
    };
  }
  // An encrypted drive is locked before its restore and given back after, by the pool
  // encryption manager, built after this entry.
  deps->locker = SnapshotDriveLocker(w.drive_locker_slot);
  auto filters = std::make_shared<const api::Filters>(api::FilterDeps{.log = deps->log, .db = deps->db});
  deps->on_found_pool = [filters](const pellix::Context& ctx, const std::string& name) {
    return filters->CheckSharedDriveOnFoundPoolByName(ctx, name);
  };
  std::vector<brevane::restful::API> routes;
  for (auto& r : api::snapshots::PersonalDriveRoutes(deps)) routes.push_back(std::move(r.api));
  for (auto& r : api::snapshots::SharedDriveRoutes(deps)) routes.push_back(std::move(r.api));
  return routes;
}

// Ties the manager to the daemon's life: Start re-applies the schedules through Reset, the routine
// job cleans up, and Stop ends the calendar and then the tasks. NewSnapshots gives the manager its
// job getters, so they are in place before Start.
class Snapshots final : public subsystem::Subsystem {
 public:
  Snapshots(std::shared_ptr<snapshot::Manager> m, std::shared_ptr<snapshot::ScheduledJobs> pd,
            std::shared_ptr<snapshot::ScheduledJobs> sd, std::string schedule, std::vector<brevane::restful::API> routes)
      : m_(std::move(m)), pd_(std::move(pd)), sd_(std::move(sd)), schedule_(std::move(schedule)), routes_(std::move(routes)) {}
  std::string_view Name() const override { return "snapshots"; }
  std::vector<brevane::restful::API> Routes() override { return routes_; }
  std::vector<cron::SpecJob> Jobs() override {
    // An empty schedule means no clean-up job. The takes of the drives do not depend on it: they
    // run on the manager's own schedules.
    if (schedule_.empty()) return {};
    return {{.name = "snapshot routine",
             .spec = schedule_,
             .add_error = "add snapshot cronjob err",
             .run = [m = m_](const pellix::Context&) { m->Routine(); }}};
  }
  pellix::Status Start(const pellix::Context&) override {
    m_->Reset();
    return pellix::Ok();
  }
  void Stop() override {
    // The calendar jobs and the tasks end with the manager; the job getters it calls are
    // dropped after it.
    m_->Schedules().UnsetAll();
    // Comes after the schedules are cleared, so that no calendar job hands new work to a stopped
    // scheduler.
    m_->TaskScheduler().Stop();
  }

 private:
  std::shared_ptr<snapshot::Manager> m_;
  std::shared_ptr<snapshot::ScheduledJobs> pd_, sd_;
  std::string schedule_;
  std::vector<brevane::restful::API> routes_;
};

// The settings routes of personal and shared drives and the snapshot views.
std::vector<brevane::restful::API> SettingRoutes(Wiring& w, const std::shared_ptr<snapshot::Manager>& m) {
  auto d = std::make_shared<api::snapshots::settings::Deps>();
  d->log = w.app.Logger("api");
  d->db = w.app.DBService();
  d->snapshots = m;
  d->storage_kind = w.storage_kind;
  if (auto identity = w.identity) {
    d->identity_user = [identity](std::string_view id) { return identity->GetUser(id); };
    d->identity_users = [identity] { return zulmgo::helper::GetUserMap(*identity); };
  }
  if (auto events = w.event_center) {
    // Both parts of the event are moved on, since the message has a single owner. Without an event
    // center the report function stays empty.
    d->report = [events](model::SysEvent legacy, std::unique_ptr<const sysevent::Message> message) {
      events->ProcessAndReportNewEvent(std::move(legacy), std::move(message));
    };
  }
  std::vector<brevane::restful::API> out;
  for (auto& r : api::snapshots::settings::Routes(d)) out.push_back(std::move(r.api));
  return out;
}

// Cuts fractions off toward zero: 1500 ms becomes 1 s and 500 ms becomes 0 s.
std::chrono::seconds Seconds(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d); }

}  // namespace

api::snapshots::DriveLocker SnapshotDriveLocker(std::shared_ptr<std::shared_ptr<encryption::storage::DriveLocker>> slot) {
  api::snapshots::DriveLocker out;
  // The slot itself must be there, but it may hold nothing. It is read at the time of the call, so
  // a locker put in later is found; while the slot is empty the lock succeeds without doing
  // anything.
  out.lock_drive = [slot](const pellix::Context& ctx, const drivepath::PathHelper& drive) -> pellix::Status {
    auto locker = *slot;
    return locker ? locker->LockDrive(ctx, drive) : pellix::Ok();
  };
  out.check_and_unlock_drive = [slot](const pellix::Context& ctx, const drivepath::PathHelper& drive) -> pellix::Status {
    auto locker = *slot;
    return locker ? locker->CheckAndUnlockDrive(ctx, drive) : pellix::Ok();
  };
  return out;
}

// The default overview window of 7 days back and 30 ahead lies within the default ceilings of 31
// days each way. The keys are read independently and not compared here: setting pastDays to 40
// alone gives a window beyond the ceiling, so maxPastDays has to be raised with it. The run
// history is cut to whole seconds, while the hard retention timeout keeps the resolution it was
// read with.
snapshot::ManagerConfig SnapshotManagerConfig(const brevane::application::Config& cfg) {
  return snapshot::ManagerConfig{
      .snapshot_run_max_history = Seconds(cfg.GetDuration("snapshot.snapshotRunMaxHistory")),
      // Built-in window and ceilings: without them every overview naming a window fails.
      .sched_overview_max_past = static_cast<int>(cfg.GetInt("snapshot.scheduleOverview.maxPastDays", 31)),
      .sched_overview_max_future = static_cast<int>(cfg.GetInt("snapshot.scheduleOverview.maxFutureDays", 31)),
      .sched_overview_past = static_cast<int>(cfg.GetInt("snapshot.scheduleOverview.pastDays", 7)),
      .sched_overview_future = static_cast<int>(cfg.GetInt("snapshot.scheduleOverview.futureDays", 30)),
      .sched_busy_day_threshold = static_cast<int>(cfg.GetInt("snapshot.scheduleOverview.busyDayThreshold", 1)),
      .hard_retention = cfg.GetBool("snapshot.hardRetention", false),
      .hard_retention_timeout = cfg.GetDuration("snapshot.hardRetentionTimeout")};
}

// Works in a fixed order: the dependencies, the manager, its publication in the wiring, the
// scheduled jobs, then the callbacks and routes. The callbacks registered with other parts hold
// the manager weakly, so they do not keep it alive. An optional service that is absent leaves its
// feature out and does not fail the start.
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewSnapshots(Wiring& w) {
  const auto config = w.app.GetConfig();  // the view must outlive its reads below
  const auto& cfg = *config;
  auto db = w.app.DBService();
  auto log = w.app.Logger("snapshotManager");
  // Where each pool keeps the snapshots' metadata files, below its service folder; read
  // once, before any path is built.
  snapshot::path::SetMetadataDir(cfg.GetString("snapshot.metadataDir"));

  snapshot::ManagerDeps d;
  d.db = db;
  d.tvdc = w.tvdc;
  d.logger = log;
  d.op_center = w.encryption_mode;  // takes and restores hold their drive in the one operation center
  d.cron = cron::New(log);
  d.system = std::make_shared<ConsoleFacts>(w.app.SystemManager());
  d.pools = std::make_shared<ManagedPools>(w.pools);
  d.cleaner = snapshot::cleaner::NewResourceCleaner(db, w.tvdc ? snapshot::cleaner::NewClientDeleter(w.tvdc) : nullptr, log);
  // A deleted snapshot's encrypted resources go first (the drive encryptor's hook).
  if (w.encryptor) {
    if (auto hook = w.encryptor->SnapshotResourceDeleteFn()) d.cleaner->AddSnapshotResourceDeleteHooks({std::move(hook)});
  }
  d.storage_kind = w.storage_kind;
  // The deferred-deletion cleaner is built after this entry (it stops before the manager
  // does): its queue is read through the wiring's slot.
  d.deletions = std::make_shared<snapshot::CleanerQueue>(
      [slot = w.subvol_cleaner_slot]() -> std::shared_ptr<const subvol::Cleaner> { return *slot; });
  d.config = SnapshotManagerConfig(cfg);
  // Finds a drive's pool through its service path, by the drive's name. Personal and shared names
  // are looked up separately, so the flag has to match the name; a failed lookup returns its
  // error.
  d.pool_of = [](bool personal, const std::string& name) -> pellix::Result<std::string> {
    PX_ASSIGN_OR_RETURN(auto sp, personal ? tvpath::GetServicePathByPersonalDriveName(name)
                                          : tvpath::GetServicePathBySharedDriveName(name));
    return sp.StoragePoolID();
  };
  // Without the client both functions stay empty, and calling an empty std::function throws, so
  // they have to be tested before use.
  if (w.tvdc) {
    d.hold = [tvdc = w.tvdc](const pellix::Context& ctx, const drivepath::PathHelper& ph, const model::Uuid& snapshot_id,
                             std::int64_t sec) -> pellix::Status {
      // The hold applies to shared drives: the path is made from the shared drive's name, and a
      // name that does not resolve returns its error before the service is called.
      PX_ASSIGN_OR_RETURN(auto drive, tvpath::NewSharedDrivePathByName(ph.SharedDriveName()));
      return tvdc->WormSnapshotHold(ctx, drive->String(), tvorm::ToString(snapshot_id), sec);
    };
    d.holds = [tvdc = w.tvdc](const std::string& drive_dir, const std::string& name)
        -> pellix::Result<std::vector<std::int64_t>> {
      PX_ASSIGN_OR_RETURN(auto infos, tvdc->WormSnapshotHoldGet(pellix::Context::Background(), drive_dir, name));
      std::vector<std::int64_t> out;
      // Just the expiry of a hold is kept, in seconds and in the order the service gave; no holds
      // give an empty list and not an error.
      for (const auto& i : infos) out.push_back(i.expiry_sec);
      return out;
    };
  }
  // A restore closes the drive's SMB connections first, with the control tools found in
  // the configured tool folders only (as the revoker of lost shares does).
  const samba::Tools tools =
      samba::ToolsIn(pkg::storage::LoadSettings(cfg.Section("storage").value_or(brevane::application::Config()),
                                                brevane::application::HostRoot(cfg))
                         .tool_paths);
  // The closures copy the tools, so these stay valid after this function returns.
  d.shares.close_share = [tools](const pellix::Context& ctx, const std::string& share) {
    return samba::CloseShare(ctx, tools, share);
  };
  d.shares.close_user_share = [tools](const pellix::Context& ctx, const std::string& share,
                                      const std::vector<std::string>& users) {
    return samba::CloseUserShare(ctx, tools, share, users);
  };
  if (w.identity) {
    d.user_names = [identity = w.identity](const pellix::Context&) {
      return zulmgo::helper::GetIDUserFullNameMap(*identity);
    };
  }
  // Restores tell the web clients how the deletion of the newer snapshots goes.
  if (w.notifications) d.restore_notifier = std::make_shared<RestoreNotices>(w.notifications);
  // The pool-ready recovery waits for a configuration restore that failed.
  d.restore_checker = std::make_shared<LastRestore>(std::make_shared<backup::ResultManager>(w.app.Logger("backup"), db));
  d.pd_data_svc = std::make_shared<SnapshotRecords>(backup::NewSnapshotRecords(true, log), db);
  d.sd_data_svc = std::make_shared<SnapshotRecords>(backup::NewSnapshotRecords(false, log), db);
  d.recycle = std::make_shared<RecycleOfRestore>(w.recycle_slot);
  // Has to come before the next line moves the dependencies away; after that d.cleaner would be
  // empty and the wiring would get a null cleaner.
  w.snapshot_resource_cleaner = d.cleaner;
  auto m = std::make_shared<snapshot::Manager>(std::move(d));
  // The wiring gets the manager twice: directly, for entries built later, and through the slot,
  // for functions that captured the slot before the manager existed.
  w.snapshot_manager = m;
  *w.snapshot_manager_slot = m;
  // A restored drive's trash starts its growth history anew.
  if (auto alerter = w.trash_alerter) m->SetTrashRestoreHook(std::make_shared<TrashRestore>(alerter));

  // The starter is given the manager, the job sets share the starter, and the manager gets the job
  // sets through SetJobGetters; the manager therefore has to exist before the others are built.
  auto starter = std::make_shared<snapshot::ControllerTakeStarter>(*m);
  auto reporter = std::make_shared<Reporter>(w.notifications, w.file_activity, w.event_center, w.storage_kind);
  // Filled by what the wiring has: without the identity service there are no display names,
  // without the drives object no drive ids. Both job sets get the same facts, though these concern
  // personal drives.
  snapshot::PersonalFacts facts;
  if (w.identity) {
    facts.display_name = [identity = w.identity](const model::Uuid& id) -> pellix::Result<std::string> {
      PX_ASSIGN_OR_RETURN(auto user, identity->GetUser(tvorm::ToString(id)));
      return user.Name();
    };
  }
  if (w.drives) {
    // Turns the user's id, which stands for a personal drive in the scheduled jobs, into the
    // drive's own id.
    facts.personal_drive_id = [drives = w.drives](const model::Uuid& id) -> pellix::Result<model::Uuid> {
      PX_ASSIGN_OR_RETURN(auto drive, drives->GetUserDriveID(pellix::Context::Background(), tvorm::ToString(id)));
      return tvorm::ParseUuid(drive);
    };
  }
  // The first argument is the kind, true for personal drives. The two job sets share the starter,
  // the reporter and the manager's schedules, so takes of both kinds go through one calendar.
  auto pd = std::make_shared<snapshot::ScheduledJobs>(true, db, starter, reporter, m->SchedulesPtr(), facts, log);
  auto sd = std::make_shared<snapshot::ScheduledJobs>(false, db, starter, reporter, m->SchedulesPtr(), facts, log);
  // Must be done before Start, whose Reset re-applies the schedules.
  m->SetJobGetters(pd, sd);

  // A shared drive switched active or deactivated switches its schedule with it.
  if (w.shared_drives) {
    w.shared_drives->OnChanged().Register(pellix::observer::subscriber::New<shareddrive::event::Event>(
        [weak = std::weak_ptr<snapshot::Manager>(m), log](const shareddrive::event::Event& e) {
          // The extras are null for an event that carries no update, and an update may concern
          // something other than the status; both are skipped, so they leave the drive's schedule
          // as it is.
          const auto* x = e.GetUpdateExtras();
          if (x == nullptr || !x->HasUpdateStatus()) return;
          auto mgr = weak.lock();
          if (!mgr) return;
          // The observer has no way to return an error, so a failed switch is logged and the
          // drive's own change stands.
          if (auto st = mgr->OnSharedDriveStatusChanged(e.shared_drive.id, e.shared_drive.name, e.shared_drive.status); !st) {
            log->Error("on update shared drive status: {}", st.error());
          }
        }));
  }
  if (w.pools) {
    // The pool's metadata folder is there before the manager reconciles the pool.
    auto metadata = std::make_shared<const snapshot::path::ConfigManager>(log);
    // The metadata helper is captured by a shared pointer because the callback is its owner once
    // this function ends; the manager in the second callback is held elsewhere and is captured
    // weakly.
    w.pools->AddOnStoragePoolReadyCallback({w.registered->Named(
        "snapshots.pool-ready", [metadata](const pellix::Context&, const multipool::StoragePoolReadyData& pool) {
          metadata->OnStoragePoolReady(pool.id);
        })});
    w.pools->AddOnStoragePoolReadyCallback(
        {w.registered->Named("snapshots.pool-ready.2", [weak = std::weak_ptr<snapshot::Manager>(m)](
                                                           const pellix::Context&, const multipool::StoragePoolReadyData& pool) {
          if (auto mgr = weak.lock()) mgr->HandlePoolReady(pool.id);
        })});
  }
  if (w.system_events) {
    w.system_events->AddTimezoneChangedCallback([weak = std::weak_ptr<snapshot::Manager>(m)] {
      if (auto mgr = weak.lock()) mgr->OnTimezoneChanged();
    });
  }
  // A manager that is gone answers Ok, so a change of a user's drive is not refused for the
  // snapshots' sake.
  w.snapshot_drive_update = [weak = std::weak_ptr<snapshot::Manager>(m)](const std::string& username, std::int64_t quota,
                                                                          bool enable) -> pellix::Status {
    auto mgr = weak.lock();
    if (!mgr) return pellix::Ok();
    return mgr->PostPersonalDriveUpdate(username, quota, enable);
  };
  // A result that arrives after the manager is gone is dropped, since there is no state left to
  // update.
  w.snapshot_deletion_complete = [weak = std::weak_ptr<snapshot::Manager>(m)](const std::string& name,
                                                                               bool succeeded) {
    if (auto mgr = weak.lock()) mgr->OnSnapshotDeletionComplete(name, succeeded);
  };
  // Runs the same Reset as Start, since the restored tables may hold other schedules than those in
  // force.
  w.post_restore.push_back({"snapshot", [weak = std::weak_ptr<snapshot::Manager>(m)] {
                              if (auto mgr = weak.lock()) mgr->Reset();
                            }});
  // The restore mismatches on the daemon's router, for managers.
  {
    auto mismatches = std::make_shared<api::snapshots::restore::Deps>();
    mismatches->log = w.app.Logger("api");
    // A manager that is gone reads as no mismatches, and dismissing then counts 0, so the routes
    // still have an answer to give.
    mismatches->mismatches = [weak = std::weak_ptr<snapshot::Manager>(m)] {
      auto mgr = weak.lock();
      return mgr ? mgr->GetMismatches() : std::vector<api::snapshots::restore::Entry>{};
    };
    mismatches->dismiss = [weak = std::weak_ptr<snapshot::Manager>(m)]() -> std::size_t {
      auto mgr = weak.lock();
      return mgr ? mgr->DismissMismatches() : 0;
    };
    // A key already in the map gets its handler replaced, so these keys have to be unique among
    // the daemon's handlers.
    for (auto& [key, h] : api::snapshots::restore::Handlers(mismatches)) w.api_handlers[key] = std::move(h);
  }
  // Both route sets need the manager, so they are built before the last statement moves the
  // pointer into the subsystem.
  auto routes = DriveSnapshotRoutes(w, m);
  for (auto& r : SettingRoutes(w, m)) routes.push_back(std::move(r));
  return std::make_unique<Snapshots>(std::move(m), std::move(pd), std::move(sd), cfg.GetString("snapshot.schedule"),
                                     std::move(routes));
}

}  // namespace tavix::cmd::subsystems
