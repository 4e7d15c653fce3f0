// Shared drives: the one shared-drive manager of the process, handed to the entries
// after it through the wiring. At start the installed share descriptions of drives that
// no longer exist are removed.
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/shareddrive/shareddrive.h"
#include "internal/storage/multipool/multipool.h"
#include "internal/tvdc/helper/helper.h"
#include "internal/tvpath/servicepath.h"

namespace tavix::cmd::subsystems {

namespace {

// The pool-readiness manager as the shared-drive manager sees it.
class Pools final : public shareddrive::PoolReadiness {
 public:
  explicit Pools(std::shared_ptr<multipool::Manager> m) : m_(std::move(m)) {}
  pellix::Result<Pool> GetPool(const std::string& id) const override {
    if (!m_) return pellix::Fail(shareddrive::kErrStoragePoolNotFound);
    auto p = m_->GetStoragePool(id);
    if (!p && pellix::Is(p.error(), multipool::kErrPoolIDNotFound)) {
      return pellix::Fail(shareddrive::kErrStoragePoolNotFound);
    }
    if (!p) return pellix::Fail(p.error());
    return Pool{.storage_found = m_->IsStorageFound(id),
                .provisioned = p->provision_state == multipool::ProvisionState::kProvisioned};
  }

 private:
  std::shared_ptr<multipool::Manager> m_;
};

class SharedDrives final : public subsystem::Subsystem {
 public:
  SharedDrives(pellix::logger::LoggerPtr app_log, std::shared_ptr<shareddrive::Manager> mgr)
      : app_log_(std::move(app_log)), mgr_(std::move(mgr)) {}
  std::string_view Name() const override { return "shareddrives"; }
  pellix::Status Start(const pellix::Context& ctx) override {
    if (auto st = mgr_->RemoveInvalidSambaConfigs(ctx); !st) {
      app_log_->Error("failed to remove invalid shared drive configs: {}", st.error());
    }
    return pellix::Ok();
  }

 private:
  pellix::logger::LoggerPtr app_log_;
  std::shared_ptr<shareddrive::Manager> mgr_;
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewSharedDrives(Wiring& w) {
  shareddrive::Deps d;
  d.log = w.app.Logger("sharedDriveManager");
  d.db = w.app.DBService();
  d.tvdc = w.tvdc;
  d.pools = std::make_shared<Pools>(w.pools);
  d.drive_user = tvdc::helper::Get().drive_user;
  d.storage_kind = w.storage_kind.empty() ? "ZFS" : w.storage_kind;
  d.installed_share_dir = tvpath::HostDir("/etc/samba/config.d");
  w.shared_drives = shareddrive::NewManager(std::move(d));
  return std::make_unique<SharedDrives>(w.app.Logger("app"), w.shared_drives);
}

}  // namespace tavix::cmd::subsystems
