#include "pkg/protect/m365backup/onedrive/drive_source.h"

namespace tavix::protect::m365backup::onedrive {

namespace {

class GraphPager final : public DeltaPager {
 public:
  explicit GraphPager(msgraph::CollectionRequest<msgraph::DriveItem> req) : req_(std::move(req)) {}
  pellix::Result<DriveItemPage> Next(const pellix::Context& ctx) override { return req_.Next(ctx); }

 private:
  msgraph::CollectionRequest<msgraph::DriveItem> req_;
};

class GraphDriveSource final : public DriveSource {
 public:
  explicit GraphDriveSource(std::shared_ptr<const msgraph::DriveClient> client) : client_(std::move(client)) {}

  std::unique_ptr<DeltaPager> RootDelta(std::string_view link, std::string_view prefer) override {
    auto req = client_->GetRootDelta(link);
    req.WithHeader("Prefer", prefer);
    return std::make_unique<GraphPager>(std::move(req));
  }

  pellix::Result<GraphDriveItem> GetItem(const pellix::Context& ctx, std::string_view item_id,
                                         bool with_permissions) override {
    auto req = client_->GetItem(item_id);
    if (with_permissions) req.WithPermissions();
    PX_ASSIGN_OR_RETURN(auto resp, req.Exec(ctx));
    return std::move(resp.item);
  }

  std::unique_ptr<msgraph::ReadCloser> GetItemContentReader(const pellix::Context& ctx, std::string_view item_id,
                                                            std::int64_t size) override {
    return client_->GetItemContentReader(ctx, item_id, size);
  }

 private:
  std::shared_ptr<const msgraph::DriveClient> client_;
};

}  // namespace

std::shared_ptr<DriveSource> NewGraphDriveSource(std::shared_ptr<const msgraph::DriveClient> client) {
  return std::make_shared<GraphDriveSource>(std::move(client));
}

}  // namespace tavix::protect::m365backup::onedrive
