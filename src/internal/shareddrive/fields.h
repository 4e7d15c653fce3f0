// Changes to one field of an existing shared drive on behalf of a user: its quota, its
// name (and with it the folder), its dataset properties and its SMB recycle bin. Each
// change keeps the configuration service, the drive's SMB share and the database row in
// step; a rename undoes its finished steps (share, folder) when a later one fails, so a
// failed rename leaves folder, share and row as they were.
//
// A step that succeeds updates the record it was given; a step asked for the value the
// drive already has does nothing and answers false.
//
//   shareddrive::FieldUpdater fields({.log = log, .db = db, .tvdc = tvdc, .drives = mgr});
//   PX_ASSIGN_OR_RETURN(bool renamed, fields.Rename(ctx, drive, "Projects"));
#pragma once

#include <cstdint>
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/model/shared_drive.h"
#include "internal/shareddrive/shareddrive.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::drive_config::client {
class Client;
struct Prop;
}  // namespace tavix::drive_config::client

namespace tavix::worm {
class Store;
}

namespace tavix::shareddrive {

// Another drive (or a folder on the drive's pool) already has the name.
inline constexpr pellix::Sentinel kErrNameExists{"the name already exists", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kErrInvalidQuota{"invalid quota", pellix::Kind::kInvalid};

class FieldUpdater {
 public:
  // Required: db, tvdc, drives, worm_store (Check, when the updater is made).
  struct Deps {
    pellix::logger::LoggerPtr log;  // optional: nothing logged
    std::shared_ptr<pellix::database::Service> db;
    std::shared_ptr<drive_config::client::Client> tvdc;
    std::shared_ptr<Manager> drives;
    // The recycle bin's switch of a drive (migration, row and share in one step); null:
    // the row and the share description are written here.
    std::function<pellix::Status(const pellix::Context&, const model::Uuid& id, bool enabled)> set_samba_recycle;
    // The retention ledger: pending automatic locks are purged when the automatic lock is
    // switched off or on, and their deadlines recomputed when it changes.
    std::shared_ptr<worm::Store> worm_store;

    [[nodiscard]] pellix::Status Check() const {
      return pellix::RequireMembers("shareddrive::FieldUpdater::Deps",
                                    {PX_MEMBER(db), PX_MEMBER(tvdc), PX_MEMBER(drives), PX_MEMBER(worm_store)});
    }
  };
  explicit FieldUpdater(Deps deps);

  // The quota in gigabytes (negative: no limit of its own): first on the dataset, then on
  // the row. A failed row update leaves the dataset's quota set.
  [[nodiscard]] pellix::Result<bool> UpdateQuota(const pellix::Context& ctx, model::SharedDrive& drive,
                                                 std::int64_t quota) const;
  // The display name and the folder (one safe segment of the name): share description,
  // folder, row, in that order, each undone when a later one fails. Renames of one drive
  // run one at a time, each from the name the row holds when it starts. kErrNameExists when
  // another drive of the console has the name, another drive of the pool has the folder
  // name (letter case aside), or a folder of that name already lies on the pool.
  [[nodiscard]] pellix::Result<bool> Rename(const pellix::Context& ctx, model::SharedDrive& drive,
                                            const std::string& name) const;
  // The dataset properties; deduplication switched on is remembered (a failure to
  // remember it is only logged).
  [[nodiscard]] pellix::Status SetProp(const pellix::Context& ctx, model::SharedDrive& drive,
                                       const drive_config::client::Prop& prop) const;
  // The SMB recycle bin: through the recycle bin's switch when there is one (its errors
  // come back as they are), else the row, then the share description; the row goes back
  // when the description cannot be written.
  [[nodiscard]] pellix::Result<bool> SetSambaRecycle(const pellix::Context& ctx, model::SharedDrive& drive,
                                                     bool enabled) const;
  // The auto write-lock of a drive with retention (absent: none): the stored
  // configuration first, then the lock state of the data folder is reset when auto
  // locking was switched on or off. The stored configuration stays when the reset fails.
  [[nodiscard]] pellix::Status SetWormAutoWriteLock(const pellix::Context& ctx, model::SharedDrive& drive,
                                                    const std::optional<model::AutoWriteLock>& lock) const;

 private:
  [[nodiscard]] std::mutex& RenameLock(const model::Uuid& id) const;

  Deps d_;
  pellix::logger::LoggerPtr log_;
  // Renames of a drive are serialised by a lock picked by its id.
  mutable std::array<std::mutex, 16> rename_locks_;
};

}  // namespace tavix::shareddrive
