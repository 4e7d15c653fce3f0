// Pool readiness. "servicepath" builds the pool-readiness manager early, so the entries
// after it can register their callbacks, and switches the service paths to the pool
// layout under the host root with the manager's smallest pool. "storagemanager" starts
// the manager with the storage service once every callback is in, and stops it first of
// the storage side at the stop.
#include "cmd/tavix-drive/subsystems/storage_manager.h"

#include "brevane/application/host_root.h"
#include "cmd/tavix-drive/subsystems/drives.h"
#include "internal/storage/multipool/workspace.h"
#include "pkg/storage/service.h"

namespace tavix::cmd::subsystems {

namespace {

class ServicePath final : public subsystem::Subsystem {
 public:
  std::string_view Name() const override { return "servicepath"; }
  // Last of the pool side to stop: the process-wide service paths go back to the fixed
  // layout and let go of the database.
  void Stop() override { tvpath::SetHostRoot(tvpath::HostRoot()); }
};

class StorageManager final : public subsystem::Subsystem {
 public:
  StorageManager(pellix::logger::LoggerPtr log, std::shared_ptr<multipool::Manager> manager,
                 std::shared_ptr<pkg::storage::Service> storage)
      : log_(std::move(log)), manager_(std::move(manager)), storage_(std::move(storage)) {}
  std::string_view Name() const override { return "storagemanager"; }

  pellix::Status Start(const pellix::Context&) override {
    if (!storage_) log_->Warn("no storage service: the storage manager follows no pools");
    manager_->Start(storage_);
    return pellix::Ok();
  }
  void Stop() override {
    log_->Info("stopping storage manager...");
    manager_->Stop();
  }

 private:
  pellix::logger::LoggerPtr log_;
  std::shared_ptr<multipool::Manager> manager_;
  std::shared_ptr<pkg::storage::Service> storage_;
};

}  // namespace

std::shared_ptr<multipool::Manager> BuildPoolReadiness(const std::string& host_root, pellix::logger::LoggerPtr log,
                                                       std::shared_ptr<multipool::Workspace> workspace,
                                                       std::shared_ptr<tvpath::ServicePathDB> lookups,
                                                       std::vector<PostRestoreStep>& post_restore) {
  tvpath::SetHostRoot(host_root);
  auto pools = std::make_shared<multipool::Manager>(
      multipool::ManagerOptions{.logger = std::move(log), .workspace = std::move(workspace)});
  // The service paths outlive the daemon's objects: the smallest pool is asked of the
  // manager only while it exists.
  tvpath::InitMultiPool(std::move(lookups),
                        [weak = std::weak_ptr<multipool::Manager>(pools)]() -> pellix::Result<std::string> {
                          auto m = weak.lock();
                          if (!m) return pellix::Fail(multipool::kErrPoolIDNotFound);
                          return m->GetMinPoolID();
                        });
  post_restore.push_back({"drop records of missing pools", [pools] { pools->DropRecordsOfMissingPools(); }});
  post_restore.push_back({"provision pools again", [pools] { pools->PostRestoreProvision(); }});
  return pools;
}

std::unique_ptr<subsystem::Subsystem> StorageManagerSubsystem(pellix::logger::LoggerPtr log,
                                                              std::shared_ptr<multipool::Manager> manager,
                                                              std::shared_ptr<pkg::storage::Service> storage) {
  return std::make_unique<StorageManager>(std::move(log), std::move(manager), std::move(storage));
}

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewServicePath(Wiring& w) {
  if (!w.tvdc) return pellix::Failf("the configuration-service client is not built yet");
  auto root = w.app.GetConfig().value_or(brevane::application::Config());
  PX_ASSIGN_OR_RETURN(auto reads, AccessReadsOf(w));
  w.pools = BuildPoolReadiness(brevane::application::HostRoot(root), w.app.Logger("storageManager"),
                               multipool::NewClientWorkspace(w.tvdc), tvpath::NewServicePathDB(w.app.DBService(), reads),
                               w.post_restore);
  return std::make_unique<ServicePath>();
}

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewStorageManager(Wiring& w) {
  if (!w.pools) return pellix::Failf("the storage manager is not built yet");
  return StorageManagerSubsystem(w.app.Logger("app"), w.pools, w.storage);
}

}  // namespace tavix::cmd::subsystems
