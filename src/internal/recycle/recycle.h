// The SMB recycle bin: the switch for all personal drives together (a fixed row of the
// services table, handed to the configuration service), the switch of each shared drive
// (a column of its row, reaching its SMB share through post-set functions), and the
// permission migration that gives a drive's trash folders the modes the SMB server needs.
//
// A migration brings ".trashcan" (on Btrfs also ".encrypted" and ".unencrypted") of one
// drive to mode 0770. Every folder is opened beneath the drive folder without following a
// link and changed through its descriptor, so a trash folder replaced by a link fails the
// migration instead of changing the link's target. A failed attempt leaves a row in
// samba_recycle_migration_failures (its first failure time kept), is reported to the error
// sender, tells the administrators once per run of failures, and is retried by a
// background loop until it succeeds or its drive is gone.
//
//   auto m = recycle::New({.log = log, .db = db, .tvdc = tvdc, .notify = push, .interval = 1min});
//   m->AddPostSetSharedDriveFns({rewrite_share});
//   PX_TRY(m->SetSharedDrive(ctx, drive_id, true));   // migrates, stores, rewrites the share
//   m->Start(); ... m->Stop();
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/basic.h"
#include "internal/model/shared_drive.h"
#include "internal/notification/event/event.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::drive_config::client {
class Client;
}
namespace tavix::pkg::analytics {
class ErrorSender;
}

namespace tavix::recycle {

// A migration failed while a shared drive's switch was turned on.
inline constexpr pellix::Sentinel kErrMigrateFailed{"samba recycle migrate failed"};

inline constexpr std::string_view kDriveTypeShared = "shared";
inline constexpr std::string_view kDriveTypePersonal = "personal";

// Why a migration runs (logs and error reports only).
inline constexpr std::string_view kTriggerSetSharedDrive = "SetSharedDrive";
inline constexpr std::string_view kTriggerOnPoolReady = "OnPoolReady";
inline constexpr std::string_view kTriggerUnlockDrive = "UnlockDrive";
inline constexpr std::string_view kTriggerSnapshotRestore = "SnapshotRestore";
inline constexpr std::string_view kTriggerBackgroundRetry = "BackgroundRetry";

// The status shown beside a switch.
inline constexpr std::string_view kStatusNone = "";
inline constexpr std::string_view kStatusOptimal = "optimal";
inline constexpr std::string_view kStatusFirstFailed = "migrateFirstFailed";
inline constexpr std::string_view kStatusFailed = "migrateFailed";

// The realtime events sent to the administrators.
inline constexpr std::string_view kEventFirstFailed = "SAMBA_RECYCLE_MIGRATE_FIRST_FAILED";
inline constexpr std::string_view kEventFailed = "SAMBA_RECYCLE_MIGRATE_FAILED";

// How long a run of failures may last before it counts as stuck.
inline constexpr std::chrono::hours kStuckAfter{24};
// The retry period when none is configured, and the shortest one accepted.
inline constexpr std::chrono::minutes kDefaultMigrateInterval{5};
inline constexpr std::chrono::seconds kMinMigrateInterval{1};

// Runs after a shared drive's switch changed, inside the transaction that stored it.
using PostSetSharedDriveFn = std::function<pellix::Status(pellix::database::Querier& tx, const model::SharedDrive& drive)>;

// Required: db, notify, file_system (Check, when the recycle-bin manager is made).
struct Deps {
  pellix::logger::LoggerPtr log;                   // topic "recycle"
  std::shared_ptr<pellix::database::Service> db;  // never a caller's transaction
  std::shared_ptr<drive_config::client::Client> tvdc;
  // Hands realtime events to the web clients.
  std::function<void(std::vector<notification::event::Event>)> notify;
  // Failure reports; null: the process-wide sender.
  std::shared_ptr<pkg::analytics::ErrorSender> analytics;
  // The retry period; below kMinMigrateInterval it is raised to it.
  std::chrono::nanoseconds interval = kDefaultMigrateInterval;
  // "ZFS" or "Btrfs"; null: the storage stack decided at start-up.
  std::function<std::string()> file_system;
  // The present time; null: the system clock.
  std::function<model::Time()> now;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("recycle::Deps", {PX_MEMBER(db), PX_MEMBER(notify), PX_MEMBER(file_system)});
  }
};

class Manager {
 public:
  virtual ~Manager() = default;

  // Appends post-set functions, run in the order given.
  virtual void AddPostSetSharedDriveFns(std::vector<PostSetSharedDriveFn> fns) = 0;
  // Applies the stored personal-drive switch to the configuration service.
  [[nodiscard]] virtual pellix::Status Init(const pellix::Context& ctx) = 0;
  // Migrates one drive ("shared": its id; "personal": the owner's applied storage profile).
  [[nodiscard]] virtual pellix::Status Migrate(const pellix::Context& ctx, const model::Uuid& id,
                                               std::string_view drive_type, std::string_view trigger) = 0;
  // Migrates the drive an absolute path lies in; paths in no drive, in a snapshot or in
  // a drive that cannot be found migrate nothing and are no error.
  [[nodiscard]] virtual pellix::Status MigrateByPath(const pellix::Context& ctx, std::string_view path,
                                                     std::string_view trigger) = 0;
  [[nodiscard]] virtual std::string PersonalDriveAggregateStatus(const pellix::Context& ctx) = 0;
  [[nodiscard]] virtual pellix::Result<bool> PersonalDriveEnabled(const pellix::Context& ctx) = 0;
  // Applies the personal-drive switch after a configuration restore; failures are logged.
  virtual void PostRestore(const pellix::Context& ctx) = 0;
  // Stores the personal-drive switch and sends it on, in one transaction: a refusal of
  // the configuration service leaves the stored switch as it was.
  [[nodiscard]] virtual pellix::Status SetPersonalDrive(const pellix::Context& ctx, const model::TavosUser& user,
                                                        bool enabled) = 0;
  // Sets one shared drive's switch: migration (when turned on), column and post-set
  // functions in one transaction. A failed migration wraps kErrMigrateFailed.
  [[nodiscard]] virtual pellix::Status SetSharedDrive(const pellix::Context& ctx, const model::Uuid& id,
                                                      bool enabled) = 0;
  [[nodiscard]] virtual std::string SharedDriveStatus(const pellix::Context& ctx, const model::Uuid& id) = 0;
  // Starts the retry loop; Stop ends it and waits for it.
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

[[nodiscard]] std::shared_ptr<Manager> New(Deps deps);

// The migration of every drive on a pool that became ready: its shared drives, and the
// personal drives of users whose applied storage profile lies on it. Failures are
// recorded by the migrations themselves; a failed lookup is returned.
[[nodiscard]] pellix::Status MigratePoolDrives(const pellix::Context& ctx, Manager& m, pellix::database::Service& db,
                                               const std::string& pool_id);

}  // namespace tavix::recycle
