// The storage pool service: built over the database once the storage kind is decided,
// connected to the firmware's storage service at start, disconnected at the stop. Once it
// follows the storage itself, the framework's own storage manager is switched off.
#include "brevane/application/host_root.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "pkg/storage/lvm/service.h"

namespace tavix::cmd::subsystems {

namespace {

class StorageService final : public subsystem::Subsystem {
 public:
  StorageService(pellix::logger::LoggerPtr log, std::shared_ptr<pkg::storage::Service> service,
                 std::function<void()> disable_framework_manager)
      : log_(std::move(log)), service_(std::move(service)), disable_(std::move(disable_framework_manager)) {}
  std::string_view Name() const override { return "storage"; }

  // A connection that cannot be made (an unusable address) is logged by the service and
  // leaves the stored pools as loaded; the start goes on.
  pellix::Status Start(const pellix::Context&) override {
    (void)service_->Connect();
    disable_();
    return pellix::Ok();
  }

  void Stop() override {
    log_->Info("disconnecting Storage Service...");
    service_->Disconnect();
  }

 private:
  pellix::logger::LoggerPtr log_;
  std::shared_ptr<pkg::storage::Service> service_;
  std::function<void()> disable_;
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewStorageService(Wiring& w) {
  namespace storage = tavix::pkg::storage;
  auto root = w.app.GetConfig().value_or(brevane::application::Config());
  auto settings = storage::LoadSettings(root.Section("storage").value_or(brevane::application::Config()),
                                        brevane::application::HostRoot(root));
  auto service = storage::lvm::New({.log = w.app.Logger("storageService"), .db = w.app.DBService(), .settings = settings});
  w.storage = service;
  return std::make_unique<StorageService>(w.app.Logger("app"), service,
                                          [&app = w.app] { app.DisableStorageManager(); });
}

}  // namespace tavix::cmd::subsystems
