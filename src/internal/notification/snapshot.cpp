// Snapshots of personal ("my drive") and shared drives: takes, restores, the deletion of
// the snapshots newer than the one restored, the deferred deletion queue and whether a
// restore may be started.
#include <algorithm>
#include <chrono>

#include <boost/json/object.hpp>

#include "internal/model/snapshot.h"
#include "internal/model/snapshot_overview.h"
#include "internal/notification/manager.h"
#include "pkg/tvorm/codec.h"

namespace tavix::notification {
namespace {

namespace json = boost::json;
using tvorm::ToString;

// A nil user id means that nobody asked for the snapshot, and the events then carry the word
// "schedule" in place of an id.
std::string TriggeredBy(const model::Uuid& user) { return user.is_nil() ? "schedule" : ToString(user); }

// A Status is true when there was no error, so the parameter called err selects the success name
// when it tests true.
std::string_view RestoreName(const pellix::Status& err) {
  return err ? "DRIVE_SNAPSHOT_RESTORE_SUCCEEDED" : "DRIVE_SNAPSHOT_RESTORE_FAILED";
}

// Up to two events: the snapshots removed and those that could not be.
void AddDeletionCounts(Base& b, const std::vector<std::string>& to, const std::string& drive, std::int64_t succeeded,
                       std::int64_t failed) {
  // A count of zero or less adds no event. With 3 removed and 1 failed there are two events, with
  // counts 3 and 1; with 3 and 0 there is only the first.
  if (succeeded > 0) b.AddEvent("DRIVE_SNAPSHOTS_DELETED", false, to, json::object{{"driveID", drive}, {"count", succeeded}});
  if (failed > 0) {
    b.AddEvent("DRIVE_SNAPSHOTS_DELETION_FAILED", false, to, json::object{{"driveID", drive}, {"count", failed}});
  }
}

json::object DeleteRestoreProgress(const model::Uuid& drive, std::int64_t total, std::int64_t deleting, double progress) {
  return {{"driveID", ToString(drive)}, {"totalDelCnt", total}, {"deletingCnt", deleting}, {"progress", progress}};
}

}  // namespace

NotificationPtr Manager::NewPDSnapshotCreateNotification(const model::Uuid& user_id,
                                                         const model::PersonalDriveSnapshot& snapshot,
                                                         std::string error_code) {
  // Everything needed is turned into strings and JSON before the function returns, because the
  // references passed in may be gone when the lambda runs. It is mutable so that the body can be
  // moved into the event. The event goes to the snapshot's owner, while whoever asked for the
  // snapshot appears only as triggeredBy.
  return Defer(d_.log, [user = TriggeredBy(user_id), owner = ToString(snapshot.user_id), body = snapshot.Object(),
                        error_code = std::move(error_code)](Base& b) mutable {
    // An empty error code means success, here and in the shared drive variant below.
    if (!error_code.empty()) {
      b.AddEvent("MY_DRIVE_SNAPSHOT_CREATE_FAILED", false, {owner},
                 json::object{{"errorCode", error_code}, {"triggeredBy", user}});
      return;
    }
    b.AddEvent("MY_DRIVE_SNAPSHOT_CREATED", false, {owner}, json::object{{"snapshot", std::move(body)}, {"triggeredBy", user}});
  });
}

NotificationPtr Manager::NewSDSnapshotCreateNotification(const model::Uuid& user_id,
                                                         const model::SharedDriveSnapshot& snapshot,
                                                         std::string error_code) {
  // The administrators are looked up when the lambda runs, through the captured this, so the
  // manager must still exist at that time. The snapshot is captured whole because its body is
  // built only then.
  return Defer(d_.log, [this, user_id, snapshot, error_code = std::move(error_code)](Base& b) {
    // A take is always told to the administrators; a failure to whoever asked for it,
    // or to the administrators when the schedule took it.
    std::vector<std::string> to;
    // Only a failure with a known user goes to that user alone. A nil user with error "x", a nil
    // user without error and a known user without error all take the administrators' branch.
    if (user_id.is_nil() || error_code.empty()) {
      // If the lookup fails, the recipient list stays empty and the code goes on to add the event.
      if (auto admins = Admins(b, "failed to get drive manager")) to = std::move(*admins);
    } else {
      to = {ToString(user_id)};
    }
    if (!error_code.empty()) {
      b.AddEvent("SHARED_DRIVE_SNAPSHOT_CREATE_FAILED", false, std::move(to),
                 json::object{{"sharedDrive", snapshot.SharedDrive()},
                              {"errorCode", error_code},
                              {"triggeredBy", TriggeredBy(user_id)}});
      return;
    }
    // The brief is needed for the success event only and building it can fail; then the error is
    // logged and no event is added. The failure event above does without it and carries the shared
    // drive alone.
    auto brief = snapshot.ToBrief();
    if (!brief) {
      b.Log()->Error("failed to get shared drive snapshot success event body: {}", brief.error());
      return;
    }
    b.AddEvent("SHARED_DRIVE_SNAPSHOT_CREATED", false, std::move(to),
               json::object{{"snapshot", std::move(*brief)}, {"triggeredBy", TriggeredBy(user_id)}});
  });
}

NotificationPtr Manager::NewPDSnapshotRestoreNotification(const model::Uuid& user_id, const model::Uuid& drive_id,
                                                          const model::Snapshot& snapshot, const pellix::Status& err) {
  // The outcome is reduced to an event name right away, so the lambda does not depend on the
  // caller's status. The recipient is the id as it stands: a nil user is not turned into
  // "schedule" here.
  return Defer(d_.log, [name = std::string(RestoreName(err)), user = ToString(user_id),
                        body = json::object{{"driveID", ToString(drive_id)}, {"snapshotID", ToString(snapshot.id)}}](
                           Base& b) mutable { b.AddEvent(std::move(name), false, {user}, std::move(body)); });
}

NotificationPtr Manager::NewSDSnapshotRestoreNotification(const model::Uuid& drive_id, const model::Snapshot& snapshot,
                                                          const pellix::Status& err) {
  return Defer(d_.log, [this, drive_id, name = std::string(RestoreName(err)),
                        body = json::object{{"driveID", ToString(drive_id)}, {"snapshotID", ToString(snapshot.id)}}](
                           Base& b) mutable {
    // When the recipients cannot be found, no event is added. The lookup runs with the lambda, so
    // it sees the members of that time and not those at the start of the restore.
    if (auto to = AdminsAndMembers(b, drive_id)) b.AddEvent(std::move(name), false, std::move(*to), std::move(body));
  });
}

NotificationPtr Manager::NewPDSnapshotDeleteRestoreProgressNotification(const model::Uuid& user_id,
                                                                        const model::Uuid& drive_id, std::int64_t total,
                                                                        std::int64_t deleting, double progress) {
  return Defer(d_.log, [user = ToString(user_id), body = DeleteRestoreProgress(drive_id, total, deleting, progress)](
                           Base& b) mutable {
    b.AddEvent("DRIVE_SNAPSHOT_DELETE_RESTORE_PROGRESS", false, {user}, std::move(body));
  });
}

NotificationPtr Manager::NewSDSnapshotDeleteRestoreProgressNotification(const model::Uuid& drive_id, std::int64_t total,
                                                                        std::int64_t deleting, double progress) {
  // The body is computed at once and so keeps the progress of the moment of the call, while the
  // recipients are found later.
  return Defer(d_.log, [this, drive_id, body = DeleteRestoreProgress(drive_id, total, deleting, progress)](Base& b) mutable {
    if (auto to = AdminsAndMembers(b, drive_id)) {
      b.AddEvent("DRIVE_SNAPSHOT_DELETE_RESTORE_PROGRESS", false, std::move(*to), std::move(body));
    }
  });
}

NotificationPtr Manager::NewPDSnapshotsDeletionNotification(const model::Uuid& user_id, const model::Uuid& drive_id,
                                                            std::int64_t succeeded, std::int64_t failed) {
  return Defer(d_.log, [user = ToString(user_id), drive = ToString(drive_id), succeeded, failed](Base& b) {
    AddDeletionCounts(b, {user}, drive, succeeded, failed);
  });
}

NotificationPtr Manager::NewSDSnapshotsDeletionNotification(const model::Uuid& drive_id, std::int64_t succeeded,
                                                            std::int64_t failed) {
  return Defer(d_.log, [this, drive = ToString(drive_id), succeeded, failed](Base& b) {
    // Leaves before the lookup of administrators, as AddDeletionCounts would add nothing for these
    // counts anyway.
    if (succeeded <= 0 && failed <= 0) return;
    if (auto admins = Admins(b, "failed to get drive admin IDs")) AddDeletionCounts(b, *admins, drive, succeeded, failed);
  });
}

NotificationPtr Manager::NewSnapshotDeletionNotification(const model::SnapshotDeletionNotif& status) {
  // The lambda needs a copy of its own, both to outlive the caller's reference and to write the
  // timestamp into it.
  return Defer(d_.log, [this, status = model::SnapshotDeletionNotif(status)](Base& b) mutable {
    std::vector<std::string> to;
    // The first field that is set decides, in the order personal, shared, system. If none is set,
    // the event is added with an empty recipient list; if a lookup fails, there is no event.
    if (status.personal_drive) {
      auto admins = Admins(b, "failed to get drive manager");
      if (!admins) return;
      to = std::move(*admins);
      to.push_back(ToString(status.personal_drive->user.id));
      // The drive's user may be an administrator too and would then be listed twice. Sorting must
      // come first, because std::unique removes only equal neighbours: "b", "a" plus "a" becomes
      // "a", "a", "b" and then "a", "b".
      std::sort(to.begin(), to.end());
      to.erase(std::unique(to.begin(), to.end()), to.end());
    } else if (status.shared_drive) {
      auto people = AdminsAndMembers(b, status.shared_drive->shared_drive.id);
      if (!people) return;
      to = std::move(*people);
    } else if (status.system) {
      auto admins = Admins(b, "failed to get drive manager");
      if (!admins) return;
      to = std::move(*admins);
    }
    // The time is that of the run and overwrites whatever the caller had set. Digits finer than a
    // microsecond are cut off, not rounded.
    status.timestamp = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    b.AddEvent("SNAPSHOT_DELETION_STATUS", false, std::move(to), status.ToNotification());
  });
}

NotificationPtr Manager::NewSnapshotRestoreTriggerNotification(bool disabled) {
  return Defer(d_.log, [disabled](Base& b) {
    // The name alone tells the state, so the body is null. This call passes true and no
    // recipients, where the other events here pass false and a list.
    b.AddEvent(disabled ? "DRIVE_SNAPSHOT_RESTORE_TRIGGER_DISABLED" : "DRIVE_SNAPSHOT_RESTORE_TRIGGER_ENABLED", true, {},
               nullptr);
  });
}

}  // namespace tavix::notification
