// Who may use a shared drive and over which file service it is reached: one user's role
// set inside a caller's transaction, a drive's whole user membership replaced (its SMB
// share rewritten in the same transaction when anything changed), drives switched into
// NFS isolation, SMB shares and NFS exports taken away and given back around encryption,
// and whether a drive's data can be reached at all.
//
//   Connections c(env);
//   PX_TRY(c.ReplaceDriveUserMembers(ctx, drive_id, {{ann, editor_role}}));
//   if (!c.DriveAvailable(ctx, drive_id)) ...
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/model/shared_drive.h"
#include "internal/shareddrive/default_drive.h"
#include "internal/tvpath/drivepath.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"

namespace tavix::shareddrive {

// Sets the user's role on the drive inside tx; the nil role removes the user. Returns the
// role the user held before (nil when none, or when the call fails).
[[nodiscard]] pellix::Result<model::Uuid> SetUserDriveRole(pellix::database::Querier& tx, const model::Uuid& drive_id,
                                                           const model::Uuid& user_id, const model::Uuid& role_id);

class Connections {
 public:
  // Whether a drive's encryption is locked; null: no drive is locked.
  using LockedFn = std::function<pellix::Result<bool>(const model::Uuid& drive_id)>;

  explicit Connections(Env env, LockedFn locked = nullptr);
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // Makes the drive's user membership equal to members (user id → role id),
  // administrators left out: they reach every drive without a row. Nothing is written
  // when nothing changes.
  [[nodiscard]] pellix::Status ReplaceDriveUserMembers(const pellix::Context& ctx, const model::Uuid& drive_id,
                                                       const std::map<model::Uuid, model::Uuid>& members);

  // For drives just set NFS-isolated: their SMB shares go, their quotas are lifted and an
  // "update" event follows for each. Every drive is tried; the failures come back joined.
  [[nodiscard]] pellix::Status ApplyNFSIsolation(const pellix::Context& ctx, const std::vector<model::Uuid>& drive_ids);

  // By display name: the share of an active drive installed again; the share removed;
  // the NFS export removed (its rules stay, for the next rebuild of all exports).
  [[nodiscard]] pellix::Status EnableSambaConnection(const pellix::Context& ctx, const std::string& name);
  [[nodiscard]] pellix::Status DisableSambaConnection(const pellix::Context& ctx, const std::string& name);
  [[nodiscard]] pellix::Status DisableNFSConnection(const pellix::Context& ctx, const std::string& name);

  // After an encryption or decryption task ended well: a shared drive's share is brought
  // in line with its record.
  [[nodiscard]] pellix::Status AfterEncryption(const pellix::Context& ctx, const model::Uuid& drive_id,
                                               const tvpath::DrivePath& path);

  // False when the drive's data folder is missing or its encryption is locked; true in
  // every case of doubt.
  [[nodiscard]] bool DriveAvailable(const pellix::Context& ctx, const model::Uuid& drive_id);

 private:
  Env env_;
  pellix::logger::LoggerPtr log_;
  LockedFn locked_;
};

}  // namespace tavix::shareddrive
