// Live-photo media assets: a still photo and its paired video kept together as one asset.
#include "internal/photobackup/internal.h"

namespace tavix::photobackup {

namespace {
pellix::Error NotBuilt() { return pellix::Error(kNotImplemented, "media-asset: not implemented"); }
}  // namespace

pellix::Status PhotoBackup::OnStillUploaded(const StillUploadEvent&) { return pellix::Fail(NotBuilt()); }
pellix::Status PhotoBackup::OnPairedVideoUploaded(const PairedVideoUploadEvent&) { return pellix::Fail(NotBuilt()); }
std::optional<AssetIdentity> PhotoBackup::GetAssetIdentity(const std::string&) { return std::nullopt; }
std::optional<AssetMatch> PhotoBackup::LookupAssetByPath(const std::string&, const std::string&) {
  return std::nullopt;
}
pellix::Result<Asset> PhotoBackup::LookupAsset(const std::string&, const std::string&) {
  return pellix::Fail(NotBuilt());
}
pellix::Status PhotoBackup::OnStillMoved(const std::string&, const std::string&, const std::string&,
                                         const std::string&) {
  return pellix::Fail(NotBuilt());
}
pellix::Status PhotoBackup::UpdateStillPrimaryPath(const std::string&, const std::string&, const std::string&) {
  return pellix::Fail(NotBuilt());
}
pellix::Status PhotoBackup::OnStillDeleted(const std::string&, const std::string&) { return pellix::Fail(NotBuilt()); }
pellix::Status PhotoBackup::ReconcileAssetFile(const std::string&, const std::string&) { return pellix::Ok(); }
pellix::Status PhotoBackup::ReconcileAssetPool(const std::string&) { return pellix::Ok(); }

std::unique_lock<std::mutex> PhotoBackup::LockAsset(const std::string& pool_id, const std::string& asset_id) {
  std::mutex* mu = nullptr;
  {
    std::lock_guard l(asset_mutexes_mu_);
    auto& slot = asset_mutexes_[pool_id + ":" + asset_id];
    if (!slot) slot = std::make_unique<std::mutex>();
    mu = slot.get();
  }
  return std::unique_lock<std::mutex>(*mu);
}

}  // namespace tavix::photobackup
