// The routes' backend over the daemon's cloud backup service.
#include <memory>

#include "internal/api/cloudbackup/cloudbackup.h"
#include "internal/xqsbackup/service.h"

namespace tavix::api::cloudbackup {
namespace {

namespace xb = xqsbackup;

inline constexpr pellix::Sentinel kErrComponentMissing{"cloud backup component not set up", pellix::Kind::kUnavailable};

class ServiceBacked final : public Backend {
 public:
  explicit ServiceBacked(std::shared_ptr<xb::Service> s) : s_(std::move(s)) {}

  pellix::Result<xb::SummariesPtr> ListSnapshots(const pellix::Context& ctx, const Uuid& task) override {
    PX_ASSIGN_OR_RETURN(auto b, Browse());
    return b->ListSnapshots(ctx, task);
  }
  pellix::Result<std::vector<xb::DriveSummary>> ListDrives(const pellix::Context& ctx, const Uuid& task,
                                                           const Uuid& snapshot) override {
    PX_ASSIGN_OR_RETURN(auto b, Browse());
    return b->ListDrives(ctx, task, snapshot);
  }
  pellix::Result<std::vector<xb::DriveEntry>> SnapshotDrives(const pellix::Context& ctx, const Uuid& task,
                                                             const Uuid& snapshot) override {
    PX_ASSIGN_OR_RETURN(auto b, Browse());
    PX_ASSIGN_OR_RETURN(auto snap, b->GetSnapshot(ctx, task, snapshot));
    return snap->drives.value_or(std::vector<xb::DriveEntry>{});
  }
  pellix::Result<xb::FolderPage> GetFolder(const pellix::Context& ctx, const xb::ItemID& id, const xb::FolderQuery& q,
                                           const Uuid& task, const Uuid& snapshot) override {
    PX_ASSIGN_OR_RETURN(auto b, Browse());
    return b->GetFolder(ctx, id, q, task, snapshot);
  }
  pellix::Result<xb::FileInfo> GetItem(const pellix::Context& ctx, const xb::ItemID& id, const Uuid& task,
                                       const Uuid& snapshot) override {
    PX_ASSIGN_OR_RETURN(auto b, Browse());
    return b->GetItem(ctx, id, task, snapshot);
  }
  pellix::Status ServeFileContent(const pellix::Context& ctx, const xb::ItemID& id, pellix::http::ResponseWriter& w,
                                  const pellix::http::Request& r, const Uuid& task, const Uuid& snapshot) override {
    PX_ASSIGN_OR_RETURN(auto b, Browse());
    return b->ServeFileContent(ctx, id, w, r, task, snapshot);
  }
  bool IsTaskInDeleteFlow(const pellix::Context& ctx, const Uuid& task) override {
    auto d = s_->Delete();
    return d && d->IsTaskInDeleteFlow(ctx, task);
  }
  pellix::Status DeleteAllData(const pellix::Context& ctx, const Uuid& task) override {
    auto d = s_->Delete();
    if (!d) return pellix::Fail(pellix::Error(kErrComponentMissing, "no delete service"));
    PX_ASSIGN_OR_RETURN(auto id, d->DeleteAllData(ctx, task));
    (void)id;
    return pellix::Ok();
  }
  pellix::Result<std::string> ActiveRestoreStatus(const pellix::Context& ctx, const Uuid& task) override {
    return s_->ActiveRestoreStatus(ctx, task);
  }
  pellix::Result<Uuid> CreateArchive(const pellix::Context& ctx, const Uuid& task, const Uuid& snapshot,
                                     const xb::Scope& scope, std::string_view name,
                                     std::string_view created_by) override {
    PX_ASSIGN_OR_RETURN(auto a, Archives());
    return a->CreateArchive(ctx, task, snapshot, scope, name, created_by);
  }
  std::vector<xb::ArchiveJob> ListArchives(std::string_view created_by) override {
    auto a = s_->Archive();
    return a ? a->ListArchives(created_by) : std::vector<xb::ArchiveJob>{};
  }
  pellix::Result<xb::ArchiveJob> GetArchive(const Uuid& id) override {
    PX_ASSIGN_OR_RETURN(auto a, Archives());
    return a->GetArchive(id);
  }
  pellix::Status CancelArchive(const Uuid& id) override {
    PX_ASSIGN_OR_RETURN(auto a, Archives());
    return a->CancelArchive(id);
  }
  pellix::Status DownloadArchive(pellix::http::ResponseWriter& w, const pellix::http::Request& r,
                                 const Uuid& id) override {
    PX_ASSIGN_OR_RETURN(auto a, Archives());
    return a->DownloadArchive(w, r, id);
  }
  pellix::Result<Uuid> CreateRestoration(const pellix::Context& ctx, const xb::CreateRestorationRequest& req) override {
    PX_ASSIGN_OR_RETURN(auto m, Restores());
    return m->CreateRestoration(ctx, req);
  }
  pellix::Status CancelRestoration(const pellix::Context& ctx, const Uuid& id) override {
    PX_ASSIGN_OR_RETURN(auto m, Restores());
    return m->CancelRestoration(ctx, id);
  }
  pellix::Result<xb::RestorationRow> GetRestorationRow(const pellix::Context& ctx, const Uuid& id) override {
    PX_ASSIGN_OR_RETURN(auto m, Restores());
    return m->GetRestorationRow(ctx, id);
  }
  xb::RestoreManager::ErrorLog OpenDriveErrorLog(const pellix::Context& ctx, const Uuid& id,
                                                 const Uuid& drive) override {
    auto m = s_->Restore();
    if (!m) {
      xb::RestoreManager::ErrorLog out;
      out.err = pellix::Error(kErrComponentMissing, "no restoration manager");
      return out;
    }
    return m->OpenDriveErrorLog(ctx, id, drive);
  }

 private:
  template <typename T>
  static pellix::Result<std::shared_ptr<T>> Need(std::shared_ptr<T> p, std::string_view what) {
    if (!p) return pellix::Fail(pellix::Error(kErrComponentMissing, std::string("no ") + std::string(what)));
    return p;
  }
  pellix::Result<std::shared_ptr<xb::BrowseService>> Browse() const { return Need(s_->Browse(), "browse service"); }
  pellix::Result<std::shared_ptr<xb::ArchiveManager>> Archives() const { return Need(s_->Archive(), "archive manager"); }
  pellix::Result<std::shared_ptr<xb::RestoreManager>> Restores() const {
    return Need(s_->Restore(), "restoration manager");
  }

  std::shared_ptr<xb::Service> s_;
};

}  // namespace

std::shared_ptr<Backend> ServiceBackend(std::shared_ptr<xqsbackup::Service> service) {
  if (!service) return nullptr;
  return std::make_shared<ServiceBacked>(std::move(service));
}

}  // namespace tavix::api::cloudbackup
