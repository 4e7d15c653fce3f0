// The uploader of one user-service's cloud copy as the copy, the cloud retention and the
// tree rewrite drive it: uploads of version ranges below a version prefix, the count of
// what a range holds, merges of a version into a base, and the rewrite of folder trees.
// The drive engine's CloudSyncManager is the real one (WrapCloudSyncManager); tests give
// stand-ins.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pkg/protect/m365backup/onedrive/cloud_sync.h"

namespace tavix::m365backup::cloudmeta {

class CloudSyncUploader {
 public:
  virtual ~CloudSyncUploader() = default;
  // Closes the per-user database the uploader reads.
  [[nodiscard]] virtual pellix::Status Close() = 0;
  // Folds the version's objects into the base, deletes the version's data; the bytes
  // added to the base.
  [[nodiscard]] virtual pellix::Result<std::int64_t> MergeVersions(const pellix::Context& ctx,
                                                                   const std::string& base_prefix,
                                                                   const std::string& version_prefix) = 0;
  virtual void ObserveStream(std::shared_ptr<protect::m365backup::onedrive::StreamObserver> observer) = 0;
  [[nodiscard]] virtual pellix::Status RebuildTreesFromCloud(const pellix::Context& ctx,
                                                             const std::string& version_prefix) = 0;
  [[nodiscard]] virtual pellix::Status RewriteTrees(const pellix::Context& ctx, std::uint64_t from, std::uint64_t to,
                                                    const std::string& version_prefix) = 0;
  // Uploads the changes of (from, to] below the prefix; the bytes uploaded.
  [[nodiscard]] virtual pellix::Result<std::int64_t> Sync(const pellix::Context& ctx, std::uint64_t from,
                                                          std::uint64_t to, const std::string& version_prefix,
                                                          const protect::m365backup::onedrive::OnProgress& progress) = 0;
  // Items and file bytes of (from, to].
  [[nodiscard]] virtual pellix::Result<protect::m365backup::onedrive::VersionRangeCount> SyncItemCount(
      const pellix::Context& ctx, std::uint64_t from, std::uint64_t to) = 0;
};

[[nodiscard]] std::unique_ptr<CloudSyncUploader> WrapCloudSyncManager(
    std::unique_ptr<protect::m365backup::onedrive::CloudSyncManager> manager);

}  // namespace tavix::m365backup::cloudmeta
