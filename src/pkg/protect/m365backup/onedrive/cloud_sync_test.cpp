// Tests of the cloud copy of a drive backup over an in-memory object store: what a first
// and a later copy write, documents written once and a stopped copy finished by a second
// run, the stream observer, and the cloud restore's records in the local database.
#include "pkg/protect/m365backup/onedrive/cloud_sync.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "internal/xqsbackup/memstore_test.h"
#include "pkg/protect/m365backup/onedrive/backup_fixture_test.h"

namespace tavix::protect::m365backup::onedrive {
namespace {

namespace json = boost::json;

// Fails the upload of one key while armed.
class FlakyStore final : public xqsbackup::testing::MemStore {
 public:
  pellix::Status Upload(const pellix::Context& ctx, std::string_view key, xqs::ReadSeeker& content,
                        const xqs::ObjectMetadata& metadata) override {
    {
      std::lock_guard lock(mu);
      if (key == fail_key) return pellix::Failf("store refused {}", key);
    }
    return MemStore::Upload(ctx, key, content, metadata);
  }
  std::mutex mu;
  std::string fail_key;
};

class Observer final : public StreamObserver {
 public:
  void AddStreamed(std::int64_t n) override { streamed += n; }
  std::function<void()> BeginItem(std::string_view name) override {
    std::lock_guard lock(mu);
    begun.emplace_back(name);
    return [this] { ++ended; };
  }
  void ReleaseStreamed(std::int64_t n) override { released += n; }
  std::atomic<std::int64_t> streamed{0}, released{0}, ended{0};
  std::mutex mu;
  std::vector<std::string> begun;
};

class OneDriveCloudSync : public testdata::DriveFixture {
 protected:
  void SetUp() override {
    DriveFixture::SetUp();
    // version 1: root / Docs (a.txt, b.txt), Empty; x.txt added and deleted before
    Item("R", 1, "", ItemType::kFolder, "root", "");
    Item("D", 1, "R", ItemType::kFolder, "Docs", "");
    Item("A", 1, "D", ItemType::kFile, "a.txt", "alpha");
    Item("B", 1, "D", ItemType::kFile, "b.txt", "bravo!");
    Item("X", 1, "R", ItemType::kFile, "x.txt", "gone");
    Put("X", 1, ChangeType::kDeleted, "R", ItemType::kUnknown);
  }
  void TearDown() override {
    if (mgr_) {
      EXPECT_TRUE(mgr_->Close());
    }
    DriveFixture::TearDown();
  }
  void Item(const std::string& id, std::uint64_t v, const std::string& parent, ItemType type, const std::string& name,
            std::string_view content) {
    json::object meta{{"name", name},
                      {"size", static_cast<std::int64_t>(content.size())},
                      {"createdDateTime", "2026-01-02T03:04:05Z"},
                      {"lastModifiedDateTime", "2026-02-03T04:05:06Z"}};
    if (!parent.empty()) meta["parentReference"] = json::object{{"id", parent}};
    Put(id, v, ChangeType::kAdded, parent, type, content, meta);
  }
  CloudSyncManager& Mgr() {
    if (!mgr_) {
      auto m = OpenCloudSyncManager(DBPath(), *bucket_, store_, Log());
      EXPECT_TRUE(m) << m.error().message();
      mgr_ = std::move(*m);
    }
    return *mgr_;
  }
  json::object Doc(const std::string& key) {
    auto o = store_->Get(key);
    EXPECT_TRUE(o) << key;
    return o ? json::parse(o->body).as_object() : json::object{};
  }
  std::vector<std::string> Keys() {
    std::vector<std::string> out;
    for (const auto& c : store_->Calls()) {
      if (c.starts_with("Upload ")) out.push_back(c.substr(7));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::shared_ptr<FlakyStore> store_ = std::make_shared<FlakyStore>();
  std::unique_ptr<CloudSyncManager> mgr_;
};

TEST_F(OneDriveCloudSync, FirstCopyWritesEveryItemTreeAndContentOnce) {
  std::int64_t items = 0, file_bytes = 0;
  auto bytes = Mgr().Sync(testdata::Bg(), 0, 1, "v1", [&](std::int64_t n, std::int64_t b) {
    items += n;
    file_bytes += b;
  });
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(Keys(), (std::vector<std::string>{"v1/contents/A", "v1/contents/B", "v1/items/A.json", "v1/items/B.json",
                                              "v1/items/D.json", "v1/items/R.json", "v1/tree/D.json",
                                              "v1/tree/root.json"}));
  // The file document: version, type, deleted and the stored drive item, in this order.
  auto a = store_->Get("v1/items/A.json");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->body.starts_with(R"({"version":1,"item_type":"file","deleted":false,"drive_item":{)")) << a->body;
  EXPECT_EQ(a->meta.at("item-data-size"), "5");
  EXPECT_EQ(a->meta.at("item-type"), "file");
  EXPECT_EQ(a->meta.at("item-version"), "1");
  EXPECT_EQ(store_->Get("v1/contents/A")->body, "alpha");

  // The folder: its tree document lists both children; its data size is the tree's length.
  auto tree = store_->Get("v1/tree/D.json");
  ASSERT_TRUE(tree);
  auto t = json::parse(tree->body).as_object();
  EXPECT_EQ(t.at("folder_id"), "D");
  EXPECT_EQ(t.at("parent_id"), "R");
  ASSERT_EQ(t.at("children").as_array().size(), 2u);
  std::set<std::string> names;
  for (const auto& c : t.at("children").as_array()) {
    const auto& o = c.as_object();
    names.insert(std::string(o.at("name").as_string()));
    EXPECT_EQ(o.at("type"), "file");
    EXPECT_EQ(o.at("modify_time"), "2026-02-03T04:05:06Z");
    EXPECT_EQ(o.at("birth_time"), "2026-01-02T03:04:05Z");
  }
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(store_->Get("v1/items/D.json")->meta.at("item-data-size"), std::to_string(tree->body.size()));
  EXPECT_EQ(Doc("v1/tree/root.json").at("parent_id"), "");

  std::int64_t docs = 0;
  for (const auto& k : Keys()) docs += static_cast<std::int64_t>(store_->Get(k)->body.size());
  EXPECT_EQ(*bytes, docs);
  EXPECT_EQ(file_bytes, 11);
  EXPECT_EQ(items, 5);  // R, D, A, B and the deletion row of X
  EXPECT_TRUE(lines_->Has("cloud sync: fromVersion=0 toVersion=1 items=5"));
}

TEST_F(OneDriveCloudSync, FirstCopyPagesThroughTheWholeDrive) {
  // More rows than one page holds: every one is written once.
  for (int i = 0; i < static_cast<int>(kSyncPageSize) + 20; ++i) {
    Item(fmt::format("F{:04}", i), 1, "R", ItemType::kFile, fmt::format("f{}.txt", i), "x");
  }
  std::int64_t items = 0;
  ASSERT_TRUE(Mgr().Sync(testdata::Bg(), 0, 1, "v1/", [&](std::int64_t n, std::int64_t) { items += n; }));
  EXPECT_EQ(items, static_cast<std::int64_t>(kSyncPageSize) + 25);
  int docs = 0;
  for (const auto& k : Keys()) docs += k.starts_with("v1/items/F");
  EXPECT_EQ(docs, static_cast<int>(kSyncPageSize) + 20);
  EXPECT_EQ(Doc("v1/tree/root.json").at("children").as_array().size(), kSyncPageSize + 21);  // and Docs
}

TEST_F(OneDriveCloudSync, RowOfUnrecordedTypeIsCopiedLikeAFolder) {
  Item("U", 1, "R", ItemType::kUnknown, "odd", "");
  ASSERT_TRUE(Mgr().Sync(testdata::Bg(), 0, 1, "v1/"));
  EXPECT_EQ(Doc("v1/items/U.json").at("item_type"), "unknown");
  EXPECT_EQ(Doc("v1/tree/U.json").at("children"), json::array{});
  EXPECT_FALSE(store_->Get("v1/contents/U"));
}

TEST_F(OneDriveCloudSync, SecondRunUploadsNothingButCountsEveryRow) {
  ASSERT_TRUE(Mgr().Sync(testdata::Bg(), 0, 1, "v1/"));
  const auto uploads = store_->CallCount("Upload");
  std::int64_t items = 0;
  auto again = Mgr().Sync(testdata::Bg(), 0, 1, "v1/", [&](std::int64_t n, std::int64_t) { items += n; });
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(items, 5);
  EXPECT_EQ(store_->CallCount("Upload"), uploads);
}

TEST_F(OneDriveCloudSync, StoppedCopyIsFinishedByTheNextRun) {
  {
    std::lock_guard lock(store_->mu);
    store_->fail_key = "v1/contents/B";
  }
  auto failed = Mgr().Sync(testdata::Bg(), 0, 1, "v1/");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("upload content for item B: store refused v1/contents/B"), std::string::npos)
      << failed.error().message();
  EXPECT_FALSE(store_->Get("v1/items/B.json"));  // the document comes last
  {
    std::lock_guard lock(store_->mu);
    store_->fail_key.clear();
  }
  std::set<std::string> complete;  // item documents already in the cloud
  for (const auto& k : Keys()) {
    if (k.starts_with("v1/items/")) complete.insert(k);
  }
  ASSERT_TRUE(Mgr().Sync(testdata::Bg(), 0, 1, "v1/"));
  EXPECT_EQ(store_->Get("v1/contents/B")->body, "bravo!");
  EXPECT_TRUE(store_->Get("v1/items/B.json"));
  const auto keys = Keys();
  for (const auto& k : complete) EXPECT_EQ(std::count(keys.begin(), keys.end(), k), 1) << k;
  for (const auto& id : {"R", "D", "A", "B"}) EXPECT_TRUE(store_->Get(fmt::format("v1/items/{}.json", id))) << id;
}

TEST_F(OneDriveCloudSync, LaterCopyWritesTombstonesAndTheChangedTree) {
  ASSERT_TRUE(Mgr().Sync(testdata::Bg(), 0, 1, "v1/"));
  Put("A", 2, ChangeType::kDeleted, "D", ItemType::kUnknown);
  ASSERT_TRUE(Mgr().Sync(testdata::Bg(), 1, 2, "v2/"));
  auto tomb = store_->Get("v2/items/A.json");
  ASSERT_TRUE(tomb);
  auto doc = json::parse(tomb->body).as_object();
  EXPECT_EQ(doc.at("deleted"), true);
  EXPECT_EQ(doc.at("item_type"), "unknown");
  EXPECT_EQ(doc.at("version"), 2);
  EXPECT_TRUE(std::regex_match(std::string(doc.at("deleted_at").as_string()),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_FALSE(doc.contains("drive_item"));
  EXPECT_EQ(tomb->meta.at("item-deleted"), "true");
  EXPECT_FALSE(tomb->meta.contains("item-data-size"));
  auto tree = Doc("v2/tree/D.json");
  ASSERT_EQ(tree.at("children").as_array().size(), 1u);
  EXPECT_EQ(tree.at("children").as_array()[0].as_object().at("item_id"), "B");
  EXPECT_FALSE(store_->Get("v2/contents/B"));  // unchanged files are not copied again
}

TEST_F(OneDriveCloudSync, ObserverFollowsEveryFile) {
  auto obs = std::make_shared<Observer>();
  Mgr().ObserveStream(obs);
  ASSERT_TRUE(Mgr().Sync(testdata::Bg(), 0, 1, "v1/"));
  EXPECT_EQ(obs->streamed, 11);
  EXPECT_EQ(obs->released, 11);
  std::sort(obs->begun.begin(), obs->begun.end());
  // Every row whose local object names it, the deletion row of x.txt included.
  EXPECT_EQ(obs->begun, (std::vector<std::string>{"Docs", "a.txt", "b.txt", "root", "x.txt"}));
  EXPECT_EQ(obs->ended, 5);
}

TEST_F(OneDriveCloudSync, RewriteTreesWritesFolderDocumentsOnly) {
  ASSERT_TRUE(Mgr().RewriteTrees(testdata::Bg(), 0, 1, "r/"));
  EXPECT_EQ(Keys(), (std::vector<std::string>{"r/items/D.json", "r/items/R.json", "r/tree/D.json", "r/tree/root.json"}));
}

TEST_F(OneDriveCloudSync, RebuildTreesFromCloudUsesTheItemDocuments) {
  ASSERT_TRUE(Mgr().Sync(testdata::Bg(), 0, 1, "v1/"));
  store_->Put("v1/tree/D.json", "stale");
  store_->Put("v1/tree/root.json", "stale");
  ASSERT_TRUE(Mgr().RebuildTreesFromCloud(testdata::Bg(), "v1/"));
  auto tree = Doc("v1/tree/D.json");
  EXPECT_EQ(tree.at("folder_id"), "D");
  EXPECT_EQ(tree.at("parent_id"), "R");
  std::set<std::string> ids;
  for (const auto& c : tree.at("children").as_array()) {
    ids.insert(std::string(c.as_object().at("item_id").as_string()));
    EXPECT_EQ(c.as_object().at("size").as_int64(), c.as_object().at("item_id") == "A" ? 5 : 6);
  }
  EXPECT_EQ(ids, (std::set<std::string>{"A", "B"}));
  EXPECT_EQ(Doc("v1/tree/root.json").at("children").as_array().size(), 1u);  // Docs
  EXPECT_EQ(store_->Get("v1/items/D.json")->meta.at("item-data-size"),
            std::to_string(store_->Get("v1/tree/D.json")->body.size()));

  store_->Put("v1/items/bad.json", "{not json");
  auto bad = Mgr().RebuildTreesFromCloud(testdata::Bg(), "v1/");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("parse v1/items/bad.json: ")) << bad.error().message();
}

TEST_F(OneDriveCloudSync, MergeFoldsTheTargetIntoTheBase) {
  ASSERT_TRUE(Mgr().Sync(testdata::Bg(), 0, 1, "v1/"));
  // The next version: a.txt deleted, b.txt changed, a new file n.txt in Docs.
  Put("A", 2, ChangeType::kDeleted, "D", ItemType::kUnknown);
  Item("B", 2, "D", ItemType::kFile, "b.txt", "bravo two");
  Item("N", 2, "D", ItemType::kFile, "n.txt", "new");
  ASSERT_TRUE(Mgr().Sync(testdata::Bg(), 1, 2, "v2/"));
  const auto a_old = store_->Get("v1/items/A.json")->body.size() + 5;
  const auto b_old = store_->Get("v1/items/B.json")->body.size() + 6;
  const auto d_old = store_->Get("v1/items/D.json")->body.size() + store_->Get("v1/tree/D.json")->body.size();
  const auto b_new = store_->Get("v2/items/B.json")->body.size() + 9;
  const auto n_new = store_->Get("v2/items/N.json")->body.size() + 3;
  const auto d_new = store_->Get("v2/items/D.json")->body.size() + store_->Get("v2/tree/D.json")->body.size();

  auto change = Mgr().MergeVersions(testdata::Bg(), "v1", "v2");
  ASSERT_TRUE(change) << change.error().message();
  EXPECT_EQ(*change, static_cast<std::int64_t>(b_new + n_new + d_new) - static_cast<std::int64_t>(a_old + b_old + d_old));
  EXPECT_FALSE(store_->Get("v1/items/A.json"));
  EXPECT_FALSE(store_->Get("v1/contents/A"));
  EXPECT_EQ(store_->Get("v1/contents/B")->body, "bravo two");
  EXPECT_EQ(store_->Get("v1/contents/N")->body, "new");
  EXPECT_EQ(Doc("v1/items/B.json").at("version"), 2);
  bool left = false;
  for (const auto& k : {"v2/items/B.json", "v2/contents/B", "v2/tree/D.json", "v2/items/A.json"}) left |= store_->Get(k).has_value();
  EXPECT_FALSE(left);
}

TEST_F(OneDriveCloudSync, MergeOfALiveItemMissingInTheBaseAddsItsFullSize) {
  store_->Put("t/items/F.json", "1234567890", {{"item-type", "file"}, {"item-data-size", "not a number"}});
  store_->Put("t/contents/F", "abc");
  auto change = Mgr().MergeVersions(testdata::Bg(), "b/", "t/");
  ASSERT_TRUE(change) << change.error().message();
  EXPECT_EQ(*change, 13);  // document plus the stored size of the content
  EXPECT_EQ(store_->Get("b/contents/F")->body, "abc");
  EXPECT_FALSE(store_->Get("t/items/F.json"));
}

TEST(OneDriveCloudRestoreDB, RecordsRestoredVersionsOnce) {
  pellix::testing::TempDir dir{"cloud-restore-db"};
  auto db = OpenCloudRestoreDB(dir / "u1-drive.db", nullptr);
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE((*db)->AddRestoredVersion("A", 3, "D", 10, ItemType::kFile));
  ASSERT_TRUE((*db)->AddRestoredVersion("A", 3, "Other", 99, ItemType::kFolder));  // exists: unchanged
  ASSERT_TRUE((*db)->AddDeletedTombstone("Z", 4, "D"));
  auto bad = (*db)->AddRestoredVersion("A", 0, "D", 1, ItemType::kFile);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "AddRestoredVersion: itemID and version must be non-zero");
  EXPECT_EQ((*db)->AddDeletedTombstone("", 4, "D").error().message(),
            "AddDeletedTombstone: itemID and version must be non-zero");
  ASSERT_TRUE((*db)->Close());

  auto check = OpenDatabase(dir / "u1-drive.db");
  ASSERT_TRUE(check);
  auto rows = (*check)->ListVersions("A");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->at(0).parent_id, "D");
  EXPECT_EQ(rows->at(0).size, 10);
  EXPECT_EQ(rows->at(0).change_type, ChangeType::kUnchanged);
  auto z = (*check)->ListVersions("Z");
  ASSERT_TRUE(z);
  ASSERT_EQ(z->size(), 1u);
  EXPECT_EQ(z->at(0).change_type, ChangeType::kDeleted);
  EXPECT_FALSE((*check)->GetItemState("A"));  // item states are not touched
  EXPECT_TRUE((*check)->Close());
}

}  // namespace
}  // namespace tavix::protect::m365backup::onedrive
