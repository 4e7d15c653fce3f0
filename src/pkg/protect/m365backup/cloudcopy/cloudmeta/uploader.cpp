/*
 * Adapts the drive engine's CloudSyncManager to the CloudSyncUploader interface by passing calls
 * straight through, so results and errors reach the caller just as the manager gave them.
 */
#include "pkg/protect/m365backup/cloudcopy/cloudmeta/uploader.h"

namespace tavix::m365backup::cloudmeta {

namespace {

namespace od = protect::m365backup::onedrive;

class DriveUploader final : public CloudSyncUploader {
 public:
  // Takes sole ownership. The methods use m_ without a check, so the manager must not be null.
  explicit DriveUploader(std::unique_ptr<od::CloudSyncManager> m) : m_(std::move(m)) {}
  // Closes the manager but does not destroy it; the object lives until this adapter goes.
  pellix::Status Close() override { return m_->Close(); }
  pellix::Result<std::int64_t> MergeVersions(const pellix::Context& ctx, const std::string& base_prefix,
                                             const std::string& version_prefix) override {
    return m_->MergeVersions(ctx, base_prefix, version_prefix);
  }
  // The observer is shared, so the caller may keep its own reference to it.
  void ObserveStream(std::shared_ptr<od::StreamObserver> observer) override { m_->ObserveStream(std::move(observer)); }
  pellix::Status RebuildTreesFromCloud(const pellix::Context& ctx, const std::string& version_prefix) override {
    return m_->RebuildTreesFromCloud(ctx, version_prefix);
  }
  pellix::Status RewriteTrees(const pellix::Context& ctx, std::uint64_t from, std::uint64_t to,
                              const std::string& version_prefix) override {
    return m_->RewriteTrees(ctx, from, to, version_prefix);
  }
  pellix::Result<std::int64_t> Sync(const pellix::Context& ctx, std::uint64_t from, std::uint64_t to,
                                    const std::string& version_prefix, const od::OnProgress& progress) override {
    return m_->Sync(ctx, from, to, version_prefix, progress);
  }
  pellix::Result<od::VersionRangeCount> SyncItemCount(const pellix::Context& ctx, std::uint64_t from,
                                                      std::uint64_t to) override {
    return m_->SyncItemCount(ctx, from, to);
  }

 private:
  std::unique_ptr<od::CloudSyncManager> m_;
};

}  // namespace

// The caller's pointer is empty afterwards. A null manager is not refused here; it would fail only
// at the first call through the result.
std::unique_ptr<CloudSyncUploader> WrapCloudSyncManager(std::unique_ptr<od::CloudSyncManager> manager) {
  return std::make_unique<DriveUploader>(std::move(manager));
}

}  // namespace tavix::m365backup::cloudmeta
