// Drive members, NFS isolation and the file-service connections of shared drives.
#include "internal/shareddrive/members.h"

#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "internal/model/group.h"
#include "internal/tvdc/helper/helper.h"
#include "pkg/tvorm/orm.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::shareddrive {

namespace db = pellix::database;
namespace fs = std::filesystem;
namespace tvdcc = drive_config::client;
using model::SharedDrive;
using model::Uuid;

namespace {

pellix::Result<SharedDrive> DriveByID(db::Querier& q, const Uuid& id) {
  auto d = tvorm::First(q, model::SharedDriveTable(), "WHERE id = $1", tvorm::ToString(id));
  if (!d && pellix::Is(d.error(), tvorm::kRecordNotFound)) return pellix::Fail(db::kResourceNotFound);
  return d;
}

pellix::Result<SharedDrive> DriveByID(db::Service& service, const pellix::Context& ctx, const Uuid& id) {
  PX_ASSIGN_OR_RETURN(auto conn, service.Acquire(ctx));
  return DriveByID(conn, id);
}

}  // namespace

pellix::Result<Uuid> SetUserDriveRole(db::Querier& tx, const Uuid& drive_id, const Uuid& user_id, const Uuid& role_id) {
  const std::string drive = tvorm::ToString(drive_id);
  const std::string user = tvorm::ToString(user_id);
  auto current = tx.QueryRow("SELECT role_id FROM shared_drives_users_roles WHERE user_id = $1 AND shared_drive_id = $2",
                             user, drive);
  if (!current) return pellix::Fail(pellix::Wrap(current.error(), "get existing user drive role"));
  Uuid previous{};
  if (*current) {
    if (auto st = tvorm::Codec<Uuid>::Decode((**current)[0], previous); !st) {
      return pellix::Fail(pellix::Wrap(st.error(), "get existing user drive role"));
    }
  }
  if (auto r = tx.Query("DELETE FROM shared_drives_users_roles WHERE user_id = $1 AND shared_drive_id = $2", user, drive);
      !r) {
    return pellix::Fail(pellix::Wrap(r.error(), "delete user drive role"));
  }
  if (role_id != Uuid{}) {
    auto r = tx.Query(
        "INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id, created_at, updated_at) "
        "VALUES ($1, $2, $3, now(), now()) ON CONFLICT (shared_drive_id, user_id) DO UPDATE SET role_id = $3, "
        "updated_at = now()",
        drive, user, tvorm::ToString(role_id));
    if (!r) return pellix::Fail(pellix::Wrap(r.error(), "create user drive role"));
  }
  return previous;
}

Connections::Connections(Env env, LockedFn locked)
    : env_(std::move(env)), log_(env_.log ? env_.log : pellix::logger::Discard()), locked_(std::move(locked)) {}

Connections::~Connections() = default;

pellix::Status Connections::ReplaceDriveUserMembers(const pellix::Context& ctx, const Uuid& drive_id,
                                                    const std::map<Uuid, Uuid>& members) {
  auto drive = DriveByID(*env_.db, ctx, drive_id);
  if (!drive) return pellix::Fail(pellix::Wrapf(drive.error(), "get shared drive {}", tvorm::ToString(drive_id)));
  // Administrators reach every drive without a row.
  std::map<Uuid, Uuid> wanted;
  {
    std::vector<std::string> ids;
    for (const auto& [user, role] : members) ids.push_back(tvorm::ToString(user));
    auto managers = env_.db->Query(ctx,
                                   "SELECT user_id::text FROM groups_users WHERE group_id = $1 AND "
                                   "user_id::text = ANY($2)",
                                   tvorm::ToString(model::kManagerGroupID), ids);
    if (!managers) {
      return pellix::Fail(pellix::Wrapf(managers.error(), "check manager {}", ids.empty() ? "" : ids.front()));
    }
    std::set<std::string> admins;
    for (const auto& row : *managers) admins.insert(std::string(row[0].Text()));
    for (const auto& [user, role] : members) {
      if (!admins.contains(tvorm::ToString(user))) wanted.emplace(user, role);
    }
  }
  return env_.db->WithTx(ctx, [&](db::Tx& tx) -> pellix::Status {
    auto rows = tx.Query("SELECT user_id, role_id FROM shared_drives_users_roles WHERE shared_drive_id = $1 FOR UPDATE",
                         tvorm::ToString(drive_id));
    if (!rows) return pellix::Fail(pellix::Wrap(rows.error(), "list current drive members"));
    std::map<Uuid, Uuid> current;
    for (const auto& row : *rows) {
      Uuid user{}, role{};
      PX_TRY(tvorm::Codec<Uuid>::Decode(row[0], user));
      PX_TRY(tvorm::Codec<Uuid>::Decode(row[1], role));
      current.emplace(user, role);
    }
    bool changed = false;
    for (const auto& [user, role] : wanted) {
      auto it = current.find(user);
      if (it != current.end() && it->second == role) continue;
      PX_TRY(SetUserDriveRole(tx, drive_id, user, role));
      changed = true;
    }
    for (const auto& [user, role] : current) {
      if (wanted.contains(user)) continue;
      PX_TRY(SetUserDriveRole(tx, drive_id, user, Uuid{}));
      changed = true;
    }
    if (!changed) return pellix::Ok();
    return env_.mgr->UpdateSharedDriveSambaConfig(ctx, &tx, *drive);
  });
}

pellix::Status Connections::ApplyNFSIsolation(const pellix::Context& ctx, const std::vector<Uuid>& drive_ids) {
  std::vector<pellix::Error> failures;
  for (const auto& id : drive_ids) {
    const std::string text = tvorm::ToString(id);
    log_->Info("drive {} entered NFS isolated mode, removing SMB share", text);
    if (auto st = env_.tvdc->SambaShareDelete(ctx, text); !st) {
      log_->Warn("failed to delete SMB share for NFS isolated drive {}: {}", text, st.error());
      failures.push_back(pellix::Wrapf(st.error(), "drive {}", text));
    }
    auto drive = DriveByID(*env_.db, ctx, id);
    if (!drive) {
      log_->Warn("failed to load drive {} for OnChanged event: {}", text, drive.error());
      continue;
    }
    if (drive->quota != -1) {
      auto cleared = [&]() -> pellix::Status {
        PX_ASSIGN_OR_RETURN(auto path, tvpath::NewSharedDrivePathByName(drive->name));
        PX_TRY(env_.db->Query(ctx, "UPDATE shared_drives SET quota = -1, updated_at = now() WHERE id = $1", text));
        drive->quota = -1;
        return env_.tvdc->DriveQuotaSet(ctx, path->String(), "none");
      }();
      if (!cleared) {
        log_->Warn("failed to clear quota for NFS isolated drive {}: {}", text, cleared.error());
        failures.push_back(pellix::Wrapf(cleared.error(), "drive {} quota clear", text));
      }
    }
    event::UpdateExtras x;
    x.update_status = event::UpdateStatus{drive->status};
    env_.mgr->TriggerUpdateEvent(
        event::Event{.action = std::string(event::kUpdate), .shared_drive = *drive, .extras = std::move(x)});
  }
  if (failures.empty()) return pellix::Ok();
  std::string joined;
  for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f.message();
  return pellix::Fail(pellix::Error(joined));
}

pellix::Status Connections::EnableSambaConnection(const pellix::Context& ctx, const std::string& name) {
  auto st = env_.db->WithTx(ctx, [&](db::Tx& tx) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(auto rows, tvorm::Find(tx, model::SharedDriveTable(),
                                               "WHERE lower(name) = lower($1) "
                                               "ORDER BY type <> 'shared', name <> $1, id LIMIT 1 FOR UPDATE",
                                               name));
    if (rows.empty()) return pellix::Fail(db::kResourceNotFound);
    if (!rows[0].IsActive()) return pellix::Ok();
    return env_.mgr->UpdateSharedDriveSambaConfig(ctx, &tx, rows[0]);
  });
  if (!st) return pellix::Fail(pellix::Wrap(st.error(), "updated shared drive samba config err"));
  return pellix::Ok();
}

pellix::Status Connections::DisableSambaConnection(const pellix::Context& ctx, const std::string& name) {
  auto drive = env_.mgr->GetSharedDrive(ctx, name);
  if (!drive) return pellix::Fail(pellix::Wrap(drive.error(), "got shared drive err"));
  if (auto st = env_.tvdc->SambaShareDelete(ctx, tvorm::ToString(drive->id)); !st) {
    return pellix::Fail(pellix::Wrap(st.error(), "tvdc samba share delete err"));
  }
  return pellix::Ok();
}

pellix::Status Connections::DisableNFSConnection(const pellix::Context& ctx, const std::string& name) {
  auto row = env_.db->QueryRow(ctx,
                               "SELECT d.id::text FROM (SELECT id FROM shared_drives WHERE lower(name) = lower($1) "
                               "ORDER BY type <> 'shared', name <> $1, id LIMIT 1) d "
                               "WHERE EXISTS (SELECT 1 FROM nfs_shared_drive_rules r WHERE r.shared_drive_id = d.id)",
                               name);
  if (!row) return pellix::Fail(pellix::Wrap(row.error(), "got shared drive err"));
  if (!*row) return pellix::Ok();
  auto done = env_.tvdc->NFSExportConfigDelete(ctx, tvdcc::NFSExportDriveType::kShared, std::string((**row)[0].Text()));
  if (!done) return pellix::Fail(pellix::Wrap(done.error(), "tvdc nfs export config delete err"));
  return pellix::Ok();
}

pellix::Status Connections::AfterEncryption(const pellix::Context& ctx, const Uuid& drive_id,
                                            const tvpath::DrivePath& path) {
  if (!path.IsShared()) return pellix::Ok();
  auto drive = DriveByID(*env_.db, ctx, drive_id);
  if (!drive) return pellix::Fail(pellix::Wrapf(drive.error(), "get shared drive {}", tvorm::ToString(drive_id)));
  return env_.mgr->UpdateSharedDriveSambaConfig(ctx, nullptr, *drive);
}

bool Connections::DriveAvailable(const pellix::Context& ctx, const Uuid& drive_id) {
  const std::string text = tvorm::ToString(drive_id);
  auto drive = DriveByID(*env_.db, ctx, drive_id);
  if (!drive) {
    log_->Warn("drive availability: get shared drive {} err: {}", text, drive.error());
    return true;
  }
  const std::string data = tvpath::NewSharedDrivePath(drive->storage_pool_id, drive->DirName())->String() + "/.data";
  std::error_code ec;
  const fs::file_status st = fs::status(data, ec);
  if (ec == std::errc::no_such_file_or_directory || (!ec && !fs::exists(st))) return false;
  if (ec) {
    log_->Warn("drive availability: stat data dir of drive {} err: {}", text, ec.message());
    return true;
  }
  if (!locked_) return true;
  auto locked = locked_(drive_id);
  if (!locked) {
    log_->Warn("drive availability: check lock state of drive {} err: {}", text, locked.error());
    return true;
  }
  return !*locked;
}

}  // namespace tavix::shareddrive
