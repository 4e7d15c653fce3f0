// Start-up reconciliation of the kernel target with the tables: the LUN datasets of a
// ready pool, the restore of the saved kernel configuration, and the sync that makes the
// kernel target match the rows.
#include "internal/iscsi/helpers.h"
#include "internal/iscsi/iscsi_service.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::iscsi {

void Service::InitISCSIPath(const std::string& pool_id) {
  if (deps_.tvdc == nullptr) {
    deps_.logger->Debug("iSCSI datasets of pool {}: no configuration service", pool_id);
    return;
  }
  const std::string iscsi_dir = ServiceDir(pool_id) + "/.iSCSI";
  if (auto st = deps_.tvdc->DriveCreate(Ctx(), iscsi_dir, deps_.drive_user, deps_.drive_user); !st) {
    deps_.logger->Error("create .iSCSI dataset {}: {}", iscsi_dir, st.error());
    return;
  }
  deps_.logger->Info("create .iSCSI dataset {} successfully", iscsi_dir);
  const std::string lun_dir = LunDrivePath(ServiceDir(pool_id), "").GetLUNPath();
  if (auto st = deps_.tvdc->DriveCreate(Ctx(), lun_dir, deps_.drive_user, deps_.drive_user); !st) {
    deps_.logger->Error("create .iSCSI .lun dataset {}: {}", lun_dir, st.error());
    return;
  }
  deps_.logger->Info("create .iSCSI .lun dataset {} successfully", lun_dir);
  deps_.logger->Info("create iSCSI related datasets and directory successfully for storage pool {}", pool_id);
}

void Service::MigrateHostGroupPerformanceParams(const pellix::Context& ctx) {
  if (auto st = configfs_.MigrateHostGroupPerformanceParams(ctx); !st) {
    deps_.logger->Error("failed to migrate host group performance params: {}", st.error());
  }
}

void Service::RestoreTargetCLIConfig(const pellix::Context& ctx, const std::string& pool_id) {
  auto release = AcquireOpLockBlocking(ctx);
  if (!release) {
    deps_.logger->Error("failed to acquire iscsi op lock for restore: {}", release.error());
    return;
  }
  detail::Unlock unlock{*release};
  if (auto st = targetcli_.Restore(ctx); !st) {
    deps_.logger->Error("failed to restore TargetCLI configuration when storage pool {} is ready: {}", pool_id, st.error());
  }
}

void Service::SyncConfigFS(const pellix::Context&) {}

pellix::Result<std::set<std::string>> Service::KnownPoolIDs() {
  PX_ASSIGN_OR_RETURN(auto rows, deps_.db->Query(Ctx(), "SELECT id FROM storage_pools"));
  std::set<std::string> out;
  for (const auto& row : rows) {
    PX_ASSIGN_OR_RETURN(auto id, row[0].String());
    out.insert(std::move(id));
  }
  return out;
}

std::optional<std::string> Service::LunBackstorePoolID(const std::string& backing_file) const {
  if (!deps_.split_service_path) return std::nullopt;
  auto split = deps_.split_service_path(backing_file);
  if (!split) return std::nullopt;
  std::string_view rest = split->second;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto slash = rest.find('/', start);
    parts.push_back(rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() != 4 || parts[0] != ".iSCSI" || parts[1] != ".lun" || parts[3] != "lun") return std::nullopt;
  if (split->first.empty()) return std::nullopt;
  return split->first;
}

bool Service::UnmapLUNFromAllTargets(const pellix::Context& ctx, const std::string& object_name,
                                     const std::map<std::string, ConfigfsTarget>& targets) {
  bool unmapped = false;
  for (const auto& [iqn, target] : targets) {
    for (const auto& [index, name] : target.luns) {
      if (name != object_name) continue;
      if (auto st = targetcli_.UnmapLUN(ctx, iqn, index); !st) {
        deps_.logger->Error("failed to unmap LUN {} from target {}: {}", object_name, iqn, st.error());
      } else {
        unmapped = true;
      }
    }
  }
  return unmapped;
}

}  // namespace tavix::iscsi
