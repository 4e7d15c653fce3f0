#include "pkg/protect/m365backup/restoremgr/restore_manager.h"

namespace tavix::m365backup::restoremgr {

std::filesystem::path RestoreErrorLogPath(const std::filesystem::path& pool_dir, std::string_view id) {
  return pool_dir / kBackupsDir / kRestoreErrorLogDir / (std::string(id) + ".log");
}

namespace {
class StubManager final : public RestoreManager {
 public:
  pellix::Status OnStoragePoolReady(const std::filesystem::path&) override { return {}; }
  pellix::Status Start() override { return {}; }
  void Close() override {}
  void NotifyNewRestoration() override {}
  pellix::Status CancelRestoration(const pellix::Context&, std::string_view) override { return {}; }
  pellix::Status CancelRestorationsByTask(const pellix::Context&, const Uuid&) override { return {}; }
  void SetOnChanged(RestorationChangedFunc) override {}
};
}  // namespace

std::unique_ptr<RestoreManager> NewRestoreManager(RestoreManagerOptions) { return std::make_unique<StubManager>(); }
std::shared_ptr<RestoreJobRunner> NewConnectorJobRunner() { return nullptr; }

}  // namespace tavix::m365backup::restoremgr
