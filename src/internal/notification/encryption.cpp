// Encryption work on the console: the pool operations (key update, decrypting all of a
// pool, unlocking and locking its encrypted drives), the per-drive encryption and
// decryption tasks, the migration of encrypted drives to passphrase mode, and the
// snapshots taken during that migration.
//
// Who hears what:
//   owners+     the console owner, then the personal drive's owner unless it is nobody
//   owners      the console owner alone
//   people      the administrators, then the shared drive's members
//   admins      the administrators
//   drive owner the personal drive's owner alone
//   user        the user the notification names
//   all         every connected client
// A failed lookup is logged and the kind yields nothing.
#include <optional>

#include <boost/json/object.hpp>

#include "internal/notification/manager.h"
#include "pkg/tvorm/codec.h"

namespace tavix::notification {
namespace {

namespace json = boost::json;
using tvorm::ToString;

// Divides as a double so that fractions survive: 1,500,000,000 ns gives 1.5, where integer
// division would give 1. A zero or negative duration passes through unchanged in sign.
double Seconds(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e9; }

// The common start of the personal drive task bodies; callers add eta, progress or the failure
// keys to the returned object. The drive is identified by its storage profile, not by a drive id.
json::object PDBody(const model::Uuid& profile, const EncryptionAction& action) {
  return {{"storageProfileID", ToString(profile)}, {"action", action}};
}
// The shared drive counterpart of PDBody. The key differs, so a client tells the two kinds of
// drive apart by which id is present as well as by the event name.
json::object SDBody(const model::Uuid& drive, const EncryptionAction& action) {
  return {{"sharedDriveID", ToString(drive)}, {"action", action}};
}

using Recipients = std::function<std::optional<std::vector<std::string>>(const Base&)>;

// One event to whoever `who` gives, none when it gives nothing.
NotificationPtr To(const pellix::logger::LoggerPtr& log, Recipients who, std::string name, json::object body) {
  // The recipients are looked up when the function runs, not when the notification is made.
  // Running it moves the name and the body out, which is why it is mutable: with const captures
  // the moves would turn into copies. After one run both are spent, so it serves a single run.
  return Defer(log, [who = std::move(who), name = std::move(name), body = std::move(body)](Base& b) mutable {
    // An empty list and no list are different answers: an empty list still adds an event,
    // addressed to nobody, while nullopt adds none. A recipient source that fails must therefore
    // return nullopt.
    if (auto to = who(b)) b.AddEvent(std::move(name), false, std::move(*to), std::move(body));
  });
}

// There is no lookup here, so unlike To() this adds its event whenever it runs. As there, the name
// and the body are moved out on the first run.
NotificationPtr ToAllClients(const pellix::logger::LoggerPtr& log, std::string name, json::object body) {
  return Defer(log, [name = std::move(name), body = std::move(body)](Base& b) mutable {
    // With the to-all flag set the recipient list is not used, so it stays empty.
    b.AddEvent(std::move(name), true, {}, std::move(body));
  });
}

// The id is turned into text at once and held by value, so the result does not depend on the
// caller's Uuid staying alive. It gives a list of exactly one and does not check that the user
// exists.
Recipients User(const model::Uuid& user) {
  return [id = ToString(user)](const Base&) { return std::optional<std::vector<std::string>>({id}); };
}

// Called only for a non-empty code, so the presence of errorCode marks a failed task. Null
// metadata is still written, as a null under errorMetadata. The code is taken by reference because
// the callers test it again afterwards to choose the event name.
void AddFailure(json::object& body, const std::string& code, json::value metadata) {
  body["errorCode"] = code;
  body["errorMetadata"] = std::move(metadata);
}

// Migration failures carry a space figure in place of the metadata. It is written even when it is
// 0, so a client can't read the key's presence as a lack of space.
void AddMigrationFailure(json::object& body, const std::string& code, std::int64_t required_space) {
  body["errorCode"] = code;
  body["requiredSpace"] = required_space;
}

}  // namespace

// ---- Pools ----

NotificationPtr Manager::NewEncryptionCompletedNotification(const model::Uuid& user_id, std::string pool_id,
                                                            EncryptionAction action, std::int64_t succeeded,
                                                            std::int64_t failed) {
  // The event name is the same whatever the counts are: 3 succeeded and 2 failed is still
  // DRIVE_ENCRYPTION_COMPLETED, and a client has to read failedCnt to notice the failures.
  return To(d_.log, User(user_id), "DRIVE_ENCRYPTION_COMPLETED",
            {{"storagePoolID", std::move(pool_id)}, {"action", std::move(action)}, {"succeededCnt", succeeded},
             {"failedCnt", failed}});
}

// The form without counts. It sends the same two event names as the overload below, so clients
// must accept these events with the pool id alone.
NotificationPtr Manager::NewEncryptionKeyUpdateNotification(const model::Uuid& user_id, std::string pool_id,
                                                            bool succeeded) {
  return To(d_.log, User(user_id), succeeded ? "ENCRYPTION_KEY_UPDATED" : "ENCRYPTION_KEY_UPDATE_FAILED",
            {{"storagePoolID", std::move(pool_id)}});
}

// Which counts are sent depends on the outcome, and the others are dropped. Success with failed =
// 2 gives storagePoolID and failed; failure with restored = 4 and not_restored = 1 gives
// storagePoolID, restored and notRestored, without failed.
NotificationPtr Manager::NewEncryptionKeyUpdateNotification(const model::Uuid& user_id, std::string pool_id, bool succeeded,
                                                            std::int64_t failed, std::int64_t restored,
                                                            std::int64_t not_restored) {
  json::object body{{"storagePoolID", std::move(pool_id)}};
  if (succeeded) {
    body["failed"] = failed;
  } else {
    body["restored"] = restored;
    body["notRestored"] = not_restored;
  }
  return To(d_.log, User(user_id), succeeded ? "ENCRYPTION_KEY_UPDATED" : "ENCRYPTION_KEY_UPDATE_FAILED", std::move(body));
}

// One event for the pool as a whole; it says neither which drives failed nor how many.
NotificationPtr Manager::NewAllResourcesDecryptionNotification(const model::Uuid& user_id, std::string pool_id,
                                                               bool succeeded) {
  return To(d_.log, User(user_id), succeeded ? "ALL_RESOURCES_DECRYPTION_SUCCEEDED" : "ALL_RESOURCES_DECRYPTION_FAILED",
            {{"storagePoolID", std::move(pool_id)}});
}

// Both counts are passed on as given, with no check that unlocked stays within total, and no
// percentage is worked out: 3 of 10 is sent as total 10 and unlocked 3.
NotificationPtr Manager::NewAllEncryptedDrivesUnlockingNotification(std::string pool_id, std::int64_t total,
                                                                    std::int64_t unlocked) {
  return ToAllClients(d_.log, "ALL_ENCRYPTED_DRIVES_UNLOCK_PROGRESS",
                      {{"storagePoolID", std::move(pool_id)}, {"total", total}, {"unlocked", unlocked}});
}

// Carries no counts, so the end of the unlocking is told by this event's name and not by a
// progress event in which unlocked reaches total.
NotificationPtr Manager::NewAllEncryptedDrivesUnlockedNotification(std::string pool_id) {
  return ToAllClients(d_.log, "ALL_ENCRYPTED_DRIVES_UNLOCK_SUCCEEDED", {{"storagePoolID", std::move(pool_id)}});
}

// Sent to all clients like the progress events, so whoever saw the unlocking begin also learns
// that it stopped. No cause is included.
NotificationPtr Manager::NewAllEncryptedDrivesUnlockFailedNotification(std::string pool_id) {
  return ToAllClients(d_.log, "ALL_ENCRYPTED_DRIVES_UNLOCK_FAILED", {{"storagePoolID", std::move(pool_id)}});
}

NotificationPtr Manager::NewStoragePoolLockedNotification(std::string pool_id) {
  return ToAllClients(d_.log, "STORAGE_POOL_ENCRYPTION_LOCKED", {{"storagePoolID", std::move(pool_id)}});
}

// ---- Drive tasks ----

NotificationPtr Manager::NewPDEncryptionStartedNotification(const model::Uuid& profile_id, EncryptionAction action,
                                                            std::chrono::nanoseconds eta) {
  auto body = PDBody(profile_id, action);
  body["eta"] = Seconds(eta);
  // The profile id is captured by value, since the parameter is a reference that may be gone when
  // the function runs. The manager is captured as a bare pointer and must outlive the
  // notification.
  return To(d_.log, [this, profile_id](const Base& b) { return OwnersAndDriveOwner(b, profile_id); },
            "PERSONAL_DRIVE_ENCRYPTION_STARTED", std::move(body));
}

NotificationPtr Manager::NewPDEncryptionProgressNotification(const model::Uuid& profile_id, EncryptionAction action,
                                                             double progress, std::chrono::nanoseconds eta) {
  auto body = PDBody(profile_id, action);
  body["progress"] = progress;
  body["eta"] = Seconds(eta);
  // Progress goes to the console owner alone, so no profile id is captured. The drive's owner
  // hears of the start and the finish but gets no progress in between.
  return To(d_.log, [this](const Base& b) { return Owners(b); }, "PERSONAL_DRIVE_ENCRYPTION_PROGRESS", std::move(body));
}

NotificationPtr Manager::NewPDEncryptionFinishedNotification(const model::Uuid& profile_id, EncryptionAction action,
                                                             std::string error_code, boost::json::value error_metadata) {
  auto body = PDBody(profile_id, action);
  // An empty code means success, and then any metadata passed in is dropped. The code is not moved
  // from here, because the choice of event name below reads it again; the body and the name must
  // agree on the outcome.
  if (!error_code.empty()) AddFailure(body, error_code, std::move(error_metadata));
  return To(d_.log, [this, profile_id](const Base& b) { return OwnersAndDriveOwner(b, profile_id); },
            error_code.empty() ? "PERSONAL_DRIVE_ENCRYPTION_SUCCEEDED" : "PERSONAL_DRIVE_ENCRYPTION_FAILED",
            std::move(body));
}

NotificationPtr Manager::NewSDEncryptionStartedNotification(const model::Uuid& drive_id, EncryptionAction action,
                                                            std::chrono::nanoseconds eta) {
  auto body = SDBody(drive_id, action);
  body["eta"] = Seconds(eta);
  // Administrators and members are looked up when the function runs, so someone added to the drive
  // after the notification was made, but before that, is included.
  return To(d_.log, [this, drive_id](const Base& b) { return AdminsAndMembers(b, drive_id); },
            "SHARED_DRIVE_ENCRYPTION_STARTED", std::move(body));
}

NotificationPtr Manager::NewSDEncryptionProgressNotification(const model::Uuid& drive_id, EncryptionAction action,
                                                             double progress, std::chrono::nanoseconds eta) {
  auto body = SDBody(drive_id, action);
  body["progress"] = progress;
  body["eta"] = Seconds(eta);
  // As for personal drives, progress is for the console owner alone: administrators and members
  // who were told of the start get no progress events.
  return To(d_.log, [this](const Base& b) { return Owners(b); }, "SHARED_DRIVE_ENCRYPTION_PROGRESS", std::move(body));
}

NotificationPtr Manager::NewSDEncryptionFinishedNotification(const model::Uuid& drive_id, EncryptionAction action,
                                                             std::string error_code, boost::json::value error_metadata) {
  auto body = SDBody(drive_id, action);
  // The same rule as for personal drives: the code alone decides between SUCCEEDED and FAILED, and
  // the failure keys appear only with the latter.
  if (!error_code.empty()) AddFailure(body, error_code, std::move(error_metadata));
  return To(d_.log, [this, drive_id](const Base& b) { return AdminsAndMembers(b, drive_id); },
            error_code.empty() ? "SHARED_DRIVE_ENCRYPTION_SUCCEEDED" : "SHARED_DRIVE_ENCRYPTION_FAILED",
            std::move(body));
}

// ---- Migration to passphrase mode ----

NotificationPtr Manager::NewEncryptedPDMigrationStartedNotif(const model::Uuid& profile_id) {
  // Migration bodies are built without PDBody because there is no action to report; the event name
  // says what is happening.
  return To(d_.log, [this, profile_id](const Base& b) { return OwnersAndDriveOwner(b, profile_id); },
            "ENCRYPTED_PERSONAL_DRIVE_MIGRATION_STARTED", {{"storageProfileID", ToString(profile_id)}});
}

NotificationPtr Manager::NewEncryptedPDMigrationProgressNotif(const model::Uuid& profile_id, double progress) {
  // Unlike encryption progress, this also goes to the drive's owner, so each step looks up the
  // recipients again. There is no eta in the body.
  return To(d_.log, [this, profile_id](const Base& b) { return OwnersAndDriveOwner(b, profile_id); },
            "ENCRYPTED_PERSONAL_DRIVE_MIGRATION_PROGRESS",
            {{"storageProfileID", ToString(profile_id)}, {"progress", progress}});
}

NotificationPtr Manager::NewEncryptedPDMigrationFinishedNotif(const model::Uuid& profile_id, std::string error_code,
                                                              std::int64_t required_space) {
  json::object body{{"storageProfileID", ToString(profile_id)}};
  // required_space is dropped on success, even if it isn't 0. With an empty code the body holds
  // the profile id only; with a code it gains errorCode and requiredSpace.
  if (!error_code.empty()) AddMigrationFailure(body, error_code, required_space);
  return To(d_.log, [this, profile_id](const Base& b) { return OwnersAndDriveOwner(b, profile_id); },
            error_code.empty() ? "ENCRYPTED_PERSONAL_DRIVE_MIGRATION_SUCCEEDED"
                               : "ENCRYPTED_PERSONAL_DRIVE_MIGRATION_FAILED",
            std::move(body));
}

NotificationPtr Manager::NewEncryptedSDMigrationStartedNotif(const model::Uuid& drive_id) {
  return To(d_.log, [this, drive_id](const Base& b) { return AdminsAndMembers(b, drive_id); },
            "ENCRYPTED_SHARED_DRIVE_MIGRATION_STARTED", {{"sharedDriveID", ToString(drive_id)}});
}

NotificationPtr Manager::NewEncryptedSDMigrationProgressNotif(const model::Uuid& drive_id, double progress) {
  // Administrators and members receive each progress step here, whereas
  // SHARED_DRIVE_ENCRYPTION_PROGRESS reaches the console owner alone.
  return To(d_.log, [this, drive_id](const Base& b) { return AdminsAndMembers(b, drive_id); },
            "ENCRYPTED_SHARED_DRIVE_MIGRATION_PROGRESS", {{"sharedDriveID", ToString(drive_id)}, {"progress", progress}});
}

NotificationPtr Manager::NewEncryptedSDMigrationFinishedNotif(const model::Uuid& drive_id, std::string error_code,
                                                              std::int64_t required_space) {
  json::object body{{"sharedDriveID", ToString(drive_id)}};
  // The same split as for personal drives. The code has to stay intact until the event name has
  // been chosen from it, so it is passed by reference.
  if (!error_code.empty()) AddMigrationFailure(body, error_code, required_space);
  return To(d_.log, [this, drive_id](const Base& b) { return AdminsAndMembers(b, drive_id); },
            error_code.empty() ? "ENCRYPTED_SHARED_DRIVE_MIGRATION_SUCCEEDED" : "ENCRYPTED_SHARED_DRIVE_MIGRATION_FAILED",
            std::move(body));
}

// ---- Migration snapshots ----

NotificationPtr Manager::NewEncryptedPDSnapshotMigrationFailedNotif(const model::Uuid& profile_id,
                                                                    std::string error_code,
                                                                    std::int64_t required_space) {
  // The body names no drive: the event goes to the drive's owner alone, for whom it can only mean
  // their own. The event name is fixed, so the code can be moved, and it is sent even when empty.
  return To(d_.log, [this, profile_id](const Base& b) { return DriveOwner(b, profile_id); },
            "ENCRYPTED_MY_DRIVE_SNAPSHOT_MIGRATION_FAILED",
            {{"errorCode", std::move(error_code)}, {"requiredSpace", required_space}});
}

NotificationPtr Manager::NewEncryptedSDSnapshotMigrationFailedNotif(const model::Uuid& drive_id, std::string error_code,
                                                                    std::int64_t required_space) {
  // Members are left out, unlike in the drive's other migration events. The drive id therefore
  // serves only the body, where administrators need it to tell one shared drive from another.
  return To(d_.log, [this](const Base& b) { return Admins(b, "failed to get drive admin IDs"); },
            "ENCRYPTED_SHARED_DRIVE_SNAPSHOT_MIGRATION_FAILED",
            {{"sharedDriveID", ToString(drive_id)}, {"errorCode", std::move(error_code)}, {"requiredSpace", required_space}});
}

NotificationPtr Manager::NewEncryptedPDSnapshotMigrationRestorationNotif(const model::Uuid& user_id,
                                                                         const model::Uuid& snapshot_id,
                                                                         const pellix::Status& err) {
  // Despite its name, err is true when the restoration succeeded: a Status tests true for success.
  // Swapping the two names because of how the condition reads would report each outcome as its
  // opposite. The cause of a failure is not sent.
  return To(d_.log, User(user_id), err ? "MY_DRIVE_RESTORED_FROM_SNAPSHOT" : "MY_DRIVE_RESTORE_FAILED_FROM_SNAPSHOT",
            {{"snapshotID", ToString(snapshot_id)}});
}

NotificationPtr Manager::NewEncryptedSDSnapshotMigrationRestorationNotif(const model::Uuid& drive_id,
                                                                         const model::Uuid& snapshot_id,
                                                                         const pellix::Status& err) {
  // Here too a true err is the success case. The administrators get both the drive and the
  // snapshot id, since unlike a personal drive's owner they can't infer the drive.
  return To(d_.log, [this](const Base& b) { return Admins(b, "failed to get drive admin IDs"); },
            err ? "SHARED_DRIVE_RESTORED_FROM_SNAPSHOT" : "SHARED_DRIVE_RESTORE_FAILED_FROM_SNAPSHOT",
            {{"sharedDriveID", ToString(drive_id)}, {"snapshotID", ToString(snapshot_id)}});
}

}  // namespace tavix::notification
