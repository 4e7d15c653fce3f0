// Snapshots written in the layout's format into the in-memory store, for the tests of
// the browse side: trees named by the hash of their bytes, drive entries, progress
// states and manifests with their recorded hashes, plus hostile objects where a test
// plants them by hand.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/xqsbackup/browse.h"
#include "internal/xqsbackup/memstore_test.h"
#include "internal/xqsbackup/verified.h"
#include "pellix/logger/logger.h"
#include "pkg/tvorm/codec.h"

namespace tavix::xqsbackup::testing {

// The parse result is dereferenced unchecked, so the text has to be a well-formed UUID literal.
inline Uuid U(std::string_view text) { return *tvorm::ParseUuid(text); }

// The default content is a reference made of 64 'c' characters, and nothing here stores an object
// under it; a test that reads the bytes passes its own reference. The mode holds permission bits
// alone, while DirNode and LinkNode also set a type bit.
inline TreeNode FileNode(std::string name, std::int64_t size = 3, std::string content = ShaRef(std::string(64, 'c'))) {
  TreeNode n;
  n.name = std::move(name);
  n.type = std::string(kNodeTypeFile);
  n.size = size;
  n.content = std::move(content);
  n.mode = 0644;
  n.mtime = 1700000000;
  return n;
}

// Takes the bare hash that PutTree returns and turns it into a reference, so nested trees are
// built from the leaves up: put the child tree first, then name its hash here. An empty hash
// leaves the subtree empty, which gives a directory that points to no tree.
inline TreeNode DirNode(std::string name, const std::string& sha) {
  TreeNode n;
  n.name = std::move(name);
  n.type = std::string(kNodeTypeDir);
  n.subtree = sha.empty() ? std::string() : ShaRef(sha);
  n.mode = kModeDir | 0755;
  return n;
}

inline TreeNode LinkNode(std::string name, std::string target) {
  TreeNode n;
  n.name = std::move(name);
  n.type = std::string(kNodeTypeSymlink);
  n.target = std::move(target);
  n.mode = kModeSymlink | 0777;
  return n;
}

class BrowseFixture : public ::testing::Test {
 protected:
  const Uuid kTask = U("11111111-2222-4333-8444-555555555555");
  const Uuid kDriveA = U("0a000000-0000-4000-8000-000000000001");
  const Uuid kDriveB = U("0b000000-0000-4000-8000-000000000002");
  // Fixed times keep manifest bytes the same from run to run. kCompleted is computed from kCreated
  // and must stay declared after it.
  const Time kCreated = model::Time{std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}};
  const Time kCompleted = kCreated + std::chrono::hours(1);

  // Starts with the default config and no lookups; a test that needs others calls Rebuild again.
  void SetUp() override { Rebuild({}); }

  // Replaces the log and the service but keeps store_, so objects put earlier stay visible to the
  // new service while older log lines are gone.
  void Rebuild(BrowseConfig config, std::shared_ptr<DriveLookup> drives = nullptr,
               std::shared_ptr<DriveWormLookup> worm = nullptr, std::shared_ptr<UserDisplayNameLookup> users = nullptr) {
    log_ = std::make_shared<pellix::logger::MemoryWriter>();
    auto svc = BrowseService::New(store_, config, pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, log_),
                                  std::move(drives), std::move(worm), std::move(users));
    ASSERT_TRUE(svc) << svc.error().message();
    svc_ = *svc;
  }

  // Matches within one line and sees only what was logged since the last Rebuild.
  bool Logged(std::string_view text) const {
    for (const auto& l : log_->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Uploads the tree in canonical form; its hash.
  std::string PutTree(std::vector<TreeNode> nodes, TreeMeta self = {}) {
    Tree t;
    t.self = self;
    t.nodes = std::move(nodes);
    // The hash comes back bare, in the form that DirNode and Drive expect.
    auto sha = UploadTree(ctx_, *store_, kTask, t);
    EXPECT_TRUE(sha) << sha.error().message();
    return *sha;
  }

  DriveEntry Drive(const Uuid& id, std::string status, const std::string& root_sha, std::int64_t items = 1,
                   std::int64_t size = 10) {
    DriveEntry d;
    d.drive_id = id;
    // The first two characters of the id tell the names apart, as they differ between kDriveA and
    // kDriveB.
    d.drive_name = "drive-" + tvorm::ToString(id).substr(0, 2);
    d.drive_type = std::string(kDriveTypeShared);
    d.status = std::move(status);
    // An empty hash stands for a drive without a root tree.
    d.root_tree_id = root_sha.empty() ? std::string() : ShaRef(root_sha);
    d.item_count = items;
    d.total_size = size;
    return d;
  }

  // A finished snapshot's manifest, as the writer stores it.
  void PutManifest(const Uuid& snap, std::uint64_t version, std::vector<DriveEntry> drives,
                   std::string status = std::string(kDriveStatusSuccessful)) {
    Snapshot s;
    s.task_id = kTask;
    s.task_name = "nightly";
    s.version_id = version;
    s.task_status = std::move(status);
    // Totals are summed before the drives are moved into the manifest below. Two drives with the
    // default figures add 2 items and 20 bytes.
    for (const auto& d : drives) {
      s.item_count += d.item_count;
      s.total_size += d.total_size;
    }
    s.drives = std::move(drives);
    s.created_at = kCreated;
    s.completed_at = kCompleted;
    // Marshalled once, so the metadata is computed from exactly the bytes that are stored.
    const std::string body = MarshalCanonical(s);
    store_->Put(SnapshotManifestKey(kTask, snap), body, ManifestMetadata(s, body));
  }

  // A running snapshot: its state and the drive entries written so far.
  void PutRunning(const Uuid& snap, std::uint64_t version, const std::vector<DriveEntry>& drives) {
    // No manifest is written here, which is what sets this snapshot apart from one made by
    // PutManifest.
    SnapshotState st;
    st.task_id = kTask;
    st.task_name = "nightly";
    st.version_id = version;
    st.created_at = kCreated;
    ASSERT_TRUE(UploadSnapshotState(ctx_, *store_, kTask, snap, st));
    for (const auto& d : drives) ASSERT_TRUE(UploadDriveEntry(ctx_, *store_, kTask, snap, d));
  }

  // An object with a correct recorded hash.
  void PutRaw(const std::string& key, const std::string& body) { store_->Put(key, body, ContentMetadata(body)); }

  pellix::Context ctx_ = pellix::Context::Background();
  std::shared_ptr<MemStore> store_ = std::make_shared<MemStore>();
  std::shared_ptr<pellix::logger::MemoryWriter> log_;
  std::shared_ptr<BrowseService> svc_;
};

}  // namespace tavix::xqsbackup::testing
