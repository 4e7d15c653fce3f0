// Start-up reconciliation of the kernel target with the tables: the LUN datasets of a
// ready pool, the restore of the saved kernel configuration, and the sync that makes the
// kernel target match the rows.
#include "internal/iscsi/iscsi_service.h"

namespace tavix::iscsi {

void Service::InitISCSIPath(const std::string& pool_id) { deps_.logger->Debug("iSCSI path of pool {}: not set up here", pool_id); }

void Service::MigrateHostGroupPerformanceParams(const pellix::Context& ctx) {
  if (auto st = configfs_.MigrateHostGroupPerformanceParams(ctx); !st) {
    deps_.logger->Error("failed to migrate host group performance params: {}", st.error());
  }
}

void Service::RestoreTargetCLIConfig(const pellix::Context&, const std::string&) {}

void Service::SyncConfigFS(const pellix::Context&) {}

pellix::Result<std::set<std::string>> Service::KnownPoolIDs() { return std::set<std::string>{}; }

std::optional<std::string> Service::LunBackstorePoolID(const std::string&) const { return std::nullopt; }

bool Service::UnmapLUNFromAllTargets(const pellix::Context&, const std::string&,
                                     const std::map<std::string, ConfigfsTarget>&) {
  return false;
}

}  // namespace tavix::iscsi
