// A stand-in uploader over the in-memory object store of the tests: a sync writes one
// object per item of the range below the version prefix, a merge moves a version's
// objects into the base the way the drive engine does, and each call is recorded.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/xqsbackup/memstore_test.h"
#include "pkg/protect/m365backup/cloudcopy/cloudmeta/uploader.h"

namespace tavix::m365backup::cloudmeta::testing {

// Scripted CloudSyncUploader for tests. Fill `items`, set the error fields and hooks, then run the
// code under test and read Calls(). The overrides for syncing, counting, merging, tree work and
// closing log a text line through Record before anything else, so a call that fails still shows
// up. `mu_` covers the log, the closed flag and the observer.
class FakeUploader : public CloudSyncUploader {
 public:
  explicit FakeUploader(std::shared_ptr<xqsbackup::testing::MemStore> store) : store_(std::move(store)) {}

  // Items per version: a sync of (from, to] uploads the items of every version in it.
  std::map<std::uint64_t, std::vector<std::pair<std::string, std::string>>> items;  // version -> (name, body)
  // A set error makes its method fail right after the call is recorded, before the store is
  // touched. For `sync_error` the `on_sync` hook and the context check come first.
  std::optional<pellix::Error> sync_error;
  std::optional<pellix::Error> merge_error;
  std::optional<pellix::Error> rewrite_error;
  std::optional<pellix::Error> rebuild_error;
  // Runs inside Sync before it uploads (a test may stop the service there).
  std::function<void(const pellix::Context&)> on_sync;
  // Runs while an item is begun and its bytes streamed, before it ends.
  std::function<void(const pellix::Context&, const std::string& name)> on_item;

  // Returns a copy taken under the lock, so a test can inspect it while another thread is still
  // adding calls.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  pellix::Status Close() override {
    // Record locks `mu_` itself and std::mutex is not recursive, so it has to finish before the
    // lock below is taken.
    Record("Close");
    std::lock_guard lock(mu_);
    closed_ = true;
    return pellix::Ok();
  }
  pellix::Result<std::int64_t> MergeVersions(const pellix::Context& ctx, const std::string& base_prefix,
                                             const std::string& version_prefix) override {
    Record(fmt::format("MergeVersions {} {}", base_prefix, version_prefix));
    if (merge_error) return pellix::Fail(*merge_error);
    std::int64_t added = 0;
    std::vector<std::pair<std::string, xqsbackup::testing::MemStore::Object>> moved;
    // The objects are copied out first and written after the listing ends, so the store does not
    // change under the walk. Only the prefix is swapped: with base "b/" and version "v/3/", the
    // key "v/3/items/a.json" becomes "b/items/a.json".
    PX_TRY(store_->ListPrefixWithMetadata(ctx, version_prefix, [&](const xqs::ObjectInfo& info) -> pellix::Status {
      auto obj = store_->Get(info.key);
      if (obj) moved.emplace_back(base_prefix + info.key.substr(version_prefix.size()), *obj);
      return pellix::Ok();
    }));
    for (auto& [key, obj] : moved) {
      // Counts the full body of each moved object, whether or not the base already had one under
      // that key.
      added += static_cast<std::int64_t>(obj.body.size());
      store_->Put(key, obj.body, obj.meta);
    }
    // Deleting comes last, so a failure here leaves the objects under both prefixes instead of
    // losing them.
    PX_TRY(store_->DeletePrefix(ctx, version_prefix));
    return added;
  }
  void ObserveStream(std::shared_ptr<protect::m365backup::onedrive::StreamObserver> observer) override {
    std::lock_guard lock(mu_);
    observer_ = std::move(observer);
  }
  pellix::Status RebuildTreesFromCloud(const pellix::Context&, const std::string& version_prefix) override {
    Record("RebuildTreesFromCloud " + version_prefix);
    if (rebuild_error) return pellix::Fail(*rebuild_error);
    return pellix::Ok();
  }
  pellix::Status RewriteTrees(const pellix::Context&, std::uint64_t from, std::uint64_t to,
                              const std::string& version_prefix) override {
    Record(fmt::format("RewriteTrees {} {} {}", from, to, version_prefix));
    if (rewrite_error) return pellix::Fail(*rewrite_error);
    return pellix::Ok();
  }
  pellix::Result<std::int64_t> Sync(const pellix::Context& ctx, std::uint64_t from, std::uint64_t to,
                                    const std::string& version_prefix,
                                    const protect::m365backup::onedrive::OnProgress& progress) override {
    std::shared_ptr<protect::m365backup::onedrive::StreamObserver> obs;
    {
      // The observer is copied in a scope of its own because SyncWith calls Record, which takes
      // `mu_` again. The shared pointer also keeps the observer alive if ObserveStream replaces it
      // during the sync.
      std::lock_guard lock(mu_);
      obs = observer_;
    }
    return SyncWith(ctx, from, to, version_prefix, progress, obs);
  }
  // Sync reporting to the given observer (one uploader script serving several copies).
  pellix::Result<std::int64_t> SyncWith(const pellix::Context& ctx, std::uint64_t from, std::uint64_t to,
                                        const std::string& version_prefix,
                                        const protect::m365backup::onedrive::OnProgress& progress,
                                        const std::shared_ptr<protect::m365backup::onedrive::StreamObserver>& obs) {
    Record(fmt::format("Sync {} {} {}", from, to, version_prefix));
    if (on_sync) on_sync(ctx);
    // Checked after `on_sync`, so a hook that cancels the context stops the sync before the first
    // object is written.
    PX_TRY(ctx.Check());
    if (sync_error) return pellix::Fail(*sync_error);
    std::int64_t bytes = 0;
    for (const auto& [v, list] : items) {
      // Keeps the half-open range: from 2 to 4 uploads versions 3 and 4, in ascending order since
      // the map is sorted. When `from` is not below `to`, nothing matches and the result is 0.
      if (v <= from || v > to) continue;
      for (const auto& [name, body] : list) {
        std::function<void()> end;
        if (obs) {
          end = obs->BeginItem(name);
          // Added before `on_item` and released after both writes, so the hook sees the item open
          // with its bytes still outstanding.
          obs->AddStreamed(static_cast<std::int64_t>(body.size()));
        }
        if (on_item) on_item(ctx, name);
        store_->Put(version_prefix + "contents/" + name, body);
        store_->Put(version_prefix + "items/" + name + ".json", "{}");
        if (obs) {
          obs->ReleaseStreamed(static_cast<std::int64_t>(body.size()));
          end();
        }
        // The 2 is the length of the "{}" item record. A 5-byte body adds 7 to the result, while
        // progress is told 5.
        bytes += static_cast<std::int64_t>(body.size()) + 2;
        if (progress) progress(1, static_cast<std::int64_t>(body.size()));
      }
    }
    return bytes;
  }
  pellix::Result<protect::m365backup::onedrive::VersionRangeCount> SyncItemCount(const pellix::Context&,
                                                                               std::uint64_t from,
                                                                               std::uint64_t to) override {
    Record(fmt::format("SyncItemCount {} {}", from, to));
    protect::m365backup::onedrive::VersionRangeCount c;
    for (const auto& [v, list] : items) {
      if (v <= from || v > to) continue;
      for (const auto& [name, body] : list) {
        // Counts bodies without the "{}" records, so three items with 10 bytes in total give rows
        // 3 and file_bytes 10, where Sync over the same range returns 16.
        ++c.rows;
        c.file_bytes += static_cast<std::int64_t>(body.size());
      }
    }
    return c;
  }

 private:
  void Record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }

  std::shared_ptr<xqsbackup::testing::MemStore> store_;
  // Mutable so that the const getters can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  bool closed_ = false;
  std::shared_ptr<protect::m365backup::onedrive::StreamObserver> observer_;
};

}  // namespace tavix::m365backup::cloudmeta::testing
