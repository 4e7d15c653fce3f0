// What the personal-drive and shared-drive snapshot routes share: the caller and the drive
// resolved two ways (the caller's own personal drive by user name, a shared drive by the
// name in the path, managers only), then the same steps: the drive's snapshot area, its
// controller, the operation, and the failure answered by SendSnapshotError. Only the route
// files of this folder include it.
#pragma once

#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <string_view>

#include <boost/describe.hpp>

#include "internal/api/failures.h"
#include "internal/api/snapshots/drives.h"
#include "pellix/http/router/context.h"
#include "pellix/http/router/schema.h"

namespace tavix::api::snapshots::internal {

using pellix::http::router::Context;

enum class Op { kGet, kTake, kDeleteAll, kDeleteOne, kUpdate, kLock, kRestore, kDeleteUser };

// The route's caller and drive.
struct Who {
  AuthUser caller;
  std::string user_name;          // personal: the caller's user name
  std::string applied_policy_id;  // personal: the caller's personal-drive id
  std::string drive_name;         // shared: the name in the path
};

// A user row: name and personal-drive id; kNotFound when there is none.
struct UserRow {
  std::string username;
  std::string applied_policy_id;
};
[[nodiscard]] pellix::Result<UserRow> GetUserByID(const pellix::Context& ctx, pellix::database::Service& db,
                                                  const std::string& id);

class Core {
 public:
  Core(std::shared_ptr<const Deps> deps, bool personal) : d_(std::move(deps)), personal_(personal) {}

  const Deps& deps() const { return *d_; }
  const std::shared_ptr<const Deps>& deps_ptr() const { return d_; }
  bool personal() const { return personal_; }

  // Identifies the caller, logs the route's trace line and, on shared drives, requires
  // the managers group; nullopt once answered.
  [[nodiscard]] std::optional<Who> Begin(Context& c, Op op, std::string_view snapshot_id) const;
  // Personal drives: the caller's user row ("failed to get username"); shared: nothing.
  [[nodiscard]] bool ReadUser(Context& c, Who& who) const;
  // The snapshot area of the drive (the snapshot named, or none); Forbidden when none.
  [[nodiscard]] std::optional<drivepath::PathHelper> Area(Context& c, const Who& who, std::string_view snapshot_id) const;
  // The drive's controller; answered through SendSnapshotError when there is none.
  [[nodiscard]] std::unique_ptr<snapshot::DriveController> Controller(Context& c, const drivepath::PathHelper& ph) const;
  // Area, then Controller.
  [[nodiscard]] std::unique_ptr<snapshot::DriveController> Open(Context& c, const Who& who, std::string_view snapshot_id) const;
  // A restore's drive path and its snapshot's path; Forbidden (logged with `what`, the
  // kind of drive path) when either cannot be built.
  [[nodiscard]] std::optional<std::pair<drivepath::PathHelper, drivepath::PathHelper>> RestorePaths(
      Context& c, const Who& who, pellix::Result<drivepath::PathHelper> drive, std::string_view what,
      std::string_view snapshot_id) const;
  // Logs the route's failure line and answers through SendSnapshotError.
  void Failed(Context& c, Op op, const Who& who, const pellix::Error& err, bool worm = false) const;
  // The drive's name in log lines: the user name or the shared drive's name.
  const std::string& DriveLabel(const Who& who) const { return personal_ ? who.user_name : who.drive_name; }

  // The listing options from "offset" and "limit" (at most `max_limit`); BadRequest on failure.
  [[nodiscard]] std::optional<std::vector<snapshot::Option>> ListOptions(Context& c, const Params& p,
                                                                         std::int64_t max_limit) const;

  // A shared drive's id by name; kNotFound when there is none.
  [[nodiscard]] pellix::Result<model::Uuid> SharedDriveID(const pellix::Context& ctx, const std::string& name) const;

 private:
  std::shared_ptr<const Deps> d_;
  bool personal_;
};

// A fresh snapshot record of a manual take, from the body.
struct TakeSnapshotReq {
  std::string Description;  // at most 40 characters
  bool Locked = false;
  [[nodiscard]] pellix::Status Validate() const;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"description", "at most 40 characters"}, {"locked", "a standard lock against deletion"}}};
  }
};
BOOST_DESCRIBE_STRUCT(TakeSnapshotReq, (), (Description, Locked))

// The snapshot id of the path; answered 400 with the invalid-value error when malformed.
[[nodiscard]] std::optional<model::Uuid> SnapshotID(Context& c, const Params& p);

// A drive-level failure with no pool provisioned: 500 "storage is not ready".
inline constexpr pellix::Sentinel kStorageNotReady{"storage is not ready"};

// The listing answer: the items and the controller's page.
void Listing(Context& c, const std::vector<boost::json::value>& items, const snapshot::Pagination& page);
// False after answering 500 "storage is not ready" when no pool is provisioned.
[[nodiscard]] bool StorageReady(Context& c, const Deps& d);
// The record of a manual take from the body; nullopt after answering 400.
[[nodiscard]] std::optional<model::Snapshot> BindTake(Context& c);
// On Btrfs, the drive lock before a restore; false after answering its failure (the line
// takes the drive's label and the cause).
[[nodiscard]] bool LockBeforeRestore(Context& c, const Deps& d, const drivepath::PathHelper& drive, std::string_view line,
                                     std::string_view label);
// The drive locked again, or unlocked, once its restore is over (the line takes the cause).
void UnlockAfterRestore(const Deps& d, const drivepath::PathHelper& drive, std::string_view line);
// Starts the restore with its callback. When it is refused before its task ran, no
// callback comes and the drive is given back here, unless it was refused as concurrent: the
// restore that runs gives the drive back. Once the task ran (on Btrfs it runs before this
// returns), the callback has given it back.
[[nodiscard]] pellix::Status StartRestore(const pellix::Context& ctx, const Deps& d, snapshot::DriveController& ctl,
                                          const model::Uuid& snapshot_id, const drivepath::PathHelper& drive,
                                          std::string_view line, snapshot::task::Callback done);
// 202 on ZFS, where the restore goes on after the answer; 200 elsewhere.
void Restored(Context& c, const Deps& d);

// The stored record of a snapshot of the drive (nullopt when it cannot be read): what a
// restore's callback reports, where the controller gives the snapshot by id only.
[[nodiscard]] std::optional<model::Snapshot> StoredSnapshot(const Deps& d, const pellix::Context& ctx, bool personal,
                                                            const model::Uuid& snapshot_id, const model::Uuid& owner);
// The snapshot of a callback's list (a restore's or a deletion's): the stored record when
// it is that one.
[[nodiscard]] model::Snapshot RestoredSnapshot(const std::vector<model::Snapshot>& restored,
                                               const std::optional<model::Snapshot>& stored);

// The callback of a route's operation, made for its caller and drive; null: none.
using CallbackFor = std::function<snapshot::task::Callback(const Who&)>;
// The same for an operation on one snapshot, made before the operation starts.
using SnapshotCallbackFor = std::function<snapshot::task::Callback(const Who&, const model::Uuid& snapshot_id)>;

// The listing of the drive's snapshots (a page of at most `max_limit`); nullopt once answered.
struct Listed {
  Who who;
  std::vector<model::Snapshot> snapshots;
  snapshot::Pagination page;
};
[[nodiscard]] std::optional<Listed> ListSnapshots(const Core& core, Context& c, std::int64_t max_limit);

// A manual take up to its controller: the caller, the drive, the record from the body.
struct Take {
  Who who;
  model::Snapshot record;
  std::unique_ptr<snapshot::DriveController> controller;
};
[[nodiscard]] std::optional<Take> BeginTake(const Core& core, Context& c);
// Starts the take with its callback and answers.
void StartTake(const Core& core, Context& c, Take& take, snapshot::task::Callback done);

// The events of deleted snapshots from `base`: one with the count for three or more, else one
// each, of the kinds given.
struct DeletionEvents {
  std::string_view multiple_type;  // the legacy type of the one event for three or more
  std::string_view single_type;    // and of one snapshot's event, with its message
  std::string_view single_message;
  std::function<std::string(const model::Snapshot&)> time_text;
};
void ReportDeletions(const Deps& d, const SnapshotEvent& base, const std::vector<model::Snapshot>& deleted,
                     const DeletionEvents& kinds);
// The events of a manager's deletion of another user's personal-drive snapshots: none on a
// failure, for no snapshot or for the caller's own; one for three or more, else one each.
void ReportPersonalDeletion(const Deps& d, const model::Uuid& caller, const Deps::Names& caller_names,
                            const model::Uuid& target, const Deps::Names& target_names, const std::string& target_drive,
                            const pellix::Status& outcome, const std::vector<model::Snapshot>& deleted);
// The events of deleted shared-drive snapshots: none on a failure or for no snapshot; a bulk
// deletion of three or more is one event, otherwise one each (a single deletion: the first).
void ReportSharedDeletion(const Deps& d, const model::Uuid& caller, const std::string& name, const pellix::Status& outcome,
                          const std::vector<model::Snapshot>& deleted, bool bulk);

// The routes both families serve the same way past resolving the drive.
void UpdateSnapshot(const Core& core, Context& c);
void DeleteSnapshot(const Core& core, Context& c, const SnapshotCallbackFor& done);
void DeleteSnapshots(const Core& core, Context& c, const CallbackFor& done);

}  // namespace tavix::api::snapshots::internal
