// The default shared drive: its row at set-up, its pool when the first pool is ready, and
// the one hand-over of its id to that pool's ready callback.
#include "internal/shareddrive/default_drive.h"

#include <vector>

#include "internal/shareddrive/names.h"
#include "internal/tvdc/helper/helper.h"
#include "internal/tvdc/helper/prop.h"
#include "internal/tvpath/drivepath.h"
#include "pkg/tvorm/orm.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::shareddrive {

namespace db = pellix::database;
namespace tvdcc = drive_config::client;

bool IsUnassignedDefaultDrive(const model::SharedDrive& d) {
  return (d.name == kDefaultSharedDriveName || d.name == kLegacyDefaultSharedDriveName) &&
         (d.storage_pool_id.empty() || d.storage_pool_id == kLegacyPoolID);
}

std::optional<tvdcc::Prop> DatasetProp(std::string_view storage_kind, const model::DriveProp& prop) {
  if (storage_kind != "ZFS") return std::nullopt;
  return tvdc::helper::ClientProp(prop);
}

DefaultDrive::DefaultDrive(Env env)
    : env_((pellix::MustHave(env.Check()), std::move(env))), log_(env_.log ? env_.log : pellix::logger::Discard()) {}

pellix::Status DefaultDrive::Create(const pellix::Context& ctx) {
  const std::string name(kDefaultSharedDriveName);
  const std::string acl_type = env_.advanced_acl && env_.advanced_acl() ? "acl" : "rbac";
  auto found = env_.db->QueryRow(ctx,
                                 "SELECT id::text, COALESCE(storage_pool_id, '') FROM shared_drives "
                                 "WHERE name = ANY($1) ORDER BY created_at, id LIMIT 1",
                                 std::vector<std::string>{name, std::string(kLegacyDefaultSharedDriveName)});
  if (!found) return pellix::Fail(pellix::Wrap(found.error(), "check default shared drive"));
  if (!*found) {
    auto st = env_.db->WithTx(ctx, [&](db::Tx& tx) -> pellix::Status {
      // A drive of the name in another letter case is another drive, never this one.
      PX_ASSIGN_OR_RETURN(bool taken, SharedDriveNameTaken(tx, name));
      if (taken) return pellix::Fail(pellix::Error(kErrNameConflict, fmt::format("name conflict: [{}]", name)));
      PX_TRY(tx.Query("INSERT INTO shared_drives (id, created_at, updated_at, quota, storage_pool_id, name, "
                      "on_disk_name, acl_type) VALUES ($1, now(), now(), -1, '', $2, $3, $4)",
                      tvorm::ToString(tvorm::NewUuid()), name, FolderName(name), acl_type));
      return pellix::Ok();
    });
    if (!st) return pellix::Fail(pellix::Wrap(st.error(), "created shared drive db record err"));
    return pellix::Ok();
  }
  if ((**found)[1].Text() != kLegacyPoolID) return pellix::Ok();
  auto cleared = env_.db->Query(ctx, "UPDATE shared_drives SET storage_pool_id = '', updated_at = now() WHERE id = $1",
                                std::string((**found)[0].Text()));
  if (!cleared) return pellix::Fail(pellix::Wrap(cleared.error(), "remove legacy storage pool id"));
  return pellix::Ok();
}

void DefaultDrive::AssignToStoragePool(const pellix::Context& ctx, model::SharedDrive drive, const std::string& pool_id) {
  // 1. A drive on the legacy pool keeps it while that pool exists.
  if (drive.storage_pool_id == kLegacyPoolID && env_.pools) {
    auto legacy = env_.pools->GetPool(std::string(kLegacyPoolID));
    if (legacy) return;
    if (!pellix::Is(legacy.error(), kErrStoragePoolNotFound)) {
      log_->Error("failed to get legacy pool: {}", legacy.error());
      return;
    }
  }
  // 2. The row takes the pool, and the current name.
  const std::string id = tvorm::ToString(drive.id);
  bool renamed = false, taken = false;
  auto st = env_.db->WithTx(ctx, [&](db::Tx& tx) -> pellix::Status {
    // Only while the drive is still without pool: two pools made ready at once must not
    // both give it a dataset.
    PX_ASSIGN_OR_RETURN(auto updated, tx.Query("UPDATE shared_drives SET storage_pool_id = $1, updated_at = now() "
                                               "WHERE id = $2 AND COALESCE(storage_pool_id, '') IN ('', $3)",
                                               pool_id, id, std::string(kLegacyPoolID)));
    taken = updated.affected() == 1;
    if (!taken || drive.name != kLegacyDefaultSharedDriveName) return pellix::Ok();
    // A failed rename must not abort the transaction: it runs under a savepoint.
    PX_ASSIGN_OR_RETURN(auto sp, tx.BeginSavepoint());
    auto r = [&]() -> pellix::Status {
      PX_ASSIGN_OR_RETURN(bool held, SharedDriveNameTaken(tx, kDefaultSharedDriveName, drive.id));
      if (held) return pellix::Fail(pellix::Error(kErrNameConflict, "another drive holds the name"));
      PX_TRY(tx.Query("UPDATE shared_drives SET name = $1 WHERE id = $2", std::string(kDefaultSharedDriveName), id));
      return pellix::Ok();
    }();
    if (!r) {
      log_->Warn("failed to rename default shared drive from {} to {}: {}", drive.name, kDefaultSharedDriveName,
                 r.error());
      return sp.Rollback();
    }
    renamed = true;
    return sp.Release();
  });
  if (!st) {
    log_->Error("failed to assign storage pool {} to the default shared drive: db update: {}", pool_id, st.error());
    return;
  }
  if (!taken) {
    log_->Info("default shared drive already has a storage pool, not assigning pool {}", pool_id);
    return;
  }
  if (renamed) drive.name = std::string(kDefaultSharedDriveName);
  // 3. The record follows.
  drive.storage_pool_id = pool_id;
  // 4, 5. The dataset.
  const tvpath::DrivePathPtr drive_path = tvpath::NewSharedDrivePath(pool_id, drive.DirName());
  const std::string path = drive_path->String();
  tvdcc::OptionList opts;
  if (auto prop = DatasetProp(env_.storage_kind, model::DriveProp{.compression_level = "default"})) {
    opts.push_back(tvdcc::WithProperties(*prop));
  }
  pellix::Status made = env_.tvdc->DriveCreate(ctx, path, env_.drive_user, env_.drive_user, opts);
  if (made) made = tvdc::helper::MakeDriveRoots(drive_path->GetServicePath().String(), path);
  if (!made) {
    log_->Error("failed to assign storage pool {} to the default shared drive: {}", pool_id, made.error());
    return;
  }
  // 6. The pool's ready callback projects the drive once.
  projection_.store(std::make_shared<const Projection>(Projection{pool_id, drive.id}));
  // 7. The quota.
  if (auto q = env_.tvdc->DriveQuotaSet(ctx, path, tvdc::helper::QuotaFormat(drive.quota)); !q) {
    log_->Error("failed to assign storage pool {} to the default shared drive: set quota err: {}", pool_id, q.error());
  }
  // 8. The share.
  if (auto s = env_.mgr->UpdateSharedDriveSambaConfig(ctx, nullptr, drive); !s) {
    log_->Error("failed to assign storage pool {} to the default shared drive: update samba config err: {}", pool_id,
                s.error());
  }
  // 9. Subscribers hear of the drive as a new one.
  env_.mgr->TriggerUpdateEvent(event::Event{.action = std::string(event::kCreate), .shared_drive = drive, .extras = {}});
}

std::pair<model::Uuid, bool> DefaultDrive::TakeProjection(const std::string& pool_id) {
  auto pending = projection_.load();
  if (!pending || pending->pool_id != pool_id) return {model::Uuid{}, false};
  // Only the caller whose swap replaces this very record gets it.
  if (!projection_.compare_exchange_strong(pending, nullptr)) return {model::Uuid{}, false};
  return {pending->drive_id, true};
}

void CreateDefaultSharedDrive(const pellix::logger::Logger& log, const std::function<bool()>& is_setup,
                              DefaultDrive& drive) {
  if (is_setup && is_setup()) return;
  if (auto st = drive.Create(pellix::Context::Background()); !st) {
    log.Error("create default shared drive err: {}", st.error());
    return;
  }
  log.Info("created default shared drive successfully");
}

}  // namespace tavix::shareddrive
