#include "pkg/protect/m365backup/onedrive/backup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/testing/temp_dir.h"
#include "pkg/protect/m365backup/onedrive/backup_fixture_test.h"
#include "pkg/protect/m365backup/onedrive/graph_standin_test.h"

namespace tavix::protect::m365backup::onedrive {
namespace {

using namespace testdata;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

class BackupRunTest : public RepoFixture {
 protected:
  void SetUp() override {
    RepoFixture::SetUp();
    log_ = Log();
  }

  // One run as the backup core makes it: open, run, close.
  pellix::Status RunOnce(std::uint64_t version, CountingContext* ctx = nullptr, std::string* error_log = nullptr,
                         int workers = 3) {
    auto mgr = OpenBackupManager(DBPath(), ErrorLogPath(), graph_.Source(), *bucket_, workers,
                                 BackupOptions{.logger = log_, .db = {}, .sleep = [](const pellix::Context&, auto) {
                                                 return true;
                                               }});
    if (!mgr) return pellix::Fail(mgr.error());
    CountingContext own;
    auto st = (*mgr)->Run(ctx ? *ctx : own, version);
    if (error_log) *error_log = (*mgr)->GetErrorLogPath();
    EXPECT_TRUE((*mgr)->Close());
    return st;
  }
  std::filesystem::path DBPath() const { return dir_ / "users" / "u1-drive.db"; }
  std::string ErrorLogPath() const { return (dir_ / "users" / "u1-drive-errors.log").string(); }
  std::unique_ptr<OneDriveDB> DB() {
    std::filesystem::create_directories(dir_ / "users");
    auto db = OpenDatabase(DBPath());
    EXPECT_TRUE(db) << db.error().message();
    return db ? std::move(*db) : nullptr;
  }
  std::string Content(std::string_view id, std::uint64_t v) {
    auto got = repository::v2::testdata::ReadAll(*bucket_, ItemObjectID(id, v));
    return got ? *got : "<" + got.error().message() + ">";
  }
  std::string Meta(std::string_view id, std::uint64_t v) {
    auto got = bucket_->GetMetadata(pellix::Context::Background(), ItemObjectID(id, v));
    return got ? *got : "<" + got.error().message() + ">";
  }
  // The drive of the first run: root, folders A and B, file f1 in A, file f2 in the root,
  // in two pages.
  void FirstDrive() {
    std::filesystem::create_directories(dir_ / "users");
    graph_.SetPage("", {{Folder("root", "root", "", "er"), Folder("A", "A", "root", "eA"),
                         Folder("B", "B", "root", "eB")},
                        "p2", ""});
    graph_.SetPage("p2", {{File("f1", "one.txt", "A", "e1", "c1", 5, "/drive/root:/A"),
                           File("f2", "two.bin", "root", "e2", "c2", 6)},
                          "", "d1"});
    graph_.SetContent("f1", "hello");
    graph_.SetContent("f2", "world!");
  }

  GraphStandIn graph_;
  pellix::logger::LoggerPtr log_;
};

TEST_F(BackupRunTest, FirstRunStoresEveryItemAndEndsDrained) {
  FirstDrive();
  CountingContext ctx;
  ASSERT_TRUE(RunOnce(5, &ctx)) << "first run";
  EXPECT_EQ(ctx.items, 5);
  EXPECT_EQ(ctx.errors, 0);
  auto db = DB();
  auto state = db->GetBackupState();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->version, 5u);
  EXPECT_EQ(state->delta_link, graph_.Link("d1"));
  EXPECT_TRUE(state->delta_drained);
  EXPECT_FALSE(state->cleanup_before_version) << "the cleanup mark goes once the enumeration drained";
  for (const char* id : {"root", "A", "B", "f1", "f2"}) {
    auto v = db->GetItemAtVersion(pellix::Context::Background(), id, 5);
    ASSERT_TRUE(v) << id;
    EXPECT_EQ(v->change_type, ChangeType::kAdded) << id;
    EXPECT_TRUE(Exists(id, 5)) << id;
  }
  EXPECT_EQ(Content("f1", 5), "hello");
  EXPECT_EQ(Content("f2", 5), "world!");
  EXPECT_EQ(Content("A", 5), "");
  EXPECT_THAT(Meta("f1", 5), HasSubstr("\"name\":\"one.txt\""));
  auto f1 = db->GetItemAtVersion(pellix::Context::Background(), "f1", 5);
  EXPECT_EQ(f1->parent_id, "A");
  EXPECT_EQ(f1->size, 5);
  EXPECT_EQ(f1->item_type, ItemType::kFile);
  EXPECT_EQ(*db->GetTotalSize(), 11);
  EXPECT_TRUE(lines_->Has("starting first full backup (version=5)"));
  // Every delta page was asked with the sharing header.
  EXPECT_EQ(graph_.Targets().front(), std::string(kDrivePrefix) + "/root/delta");
}

TEST_F(BackupRunTest, SecondRunRecordsChangedMovedAndDeletedItems) {
  FirstDrive();
  ASSERT_TRUE(RunOnce(5));
  // Version 6: f1 renamed and moved to B (eTag changed, cTag not), f2's content changed,
  // folder A deleted; a deletion of an item never backed up is ignored.
  graph_.SetPage("d1", {{File("f1", "uno.txt", "B", "e1b", "c1", 5, "/drive/root:/B"), Deleted("ghost", "root")},
                        "d1b", ""});
  graph_.SetPage("d1b", {{File("f2", "two.bin", "root", "e2b", "c2b", 3), Deleted("A", "root")}, "", "d2"});
  graph_.SetContent("f2", "new");
  int f1_downloads = graph_.Downloads("f1");
  ASSERT_TRUE(RunOnce(6));
  EXPECT_EQ(graph_.Downloads("f1"), f1_downloads) << "a rename or move never downloads again";

  auto db = DB();
  const auto& bg = pellix::Context::Background();
  auto f1 = db->GetItemAtVersion(bg, "f1", 6);
  ASSERT_TRUE(f1);
  EXPECT_EQ(f1->version, 6u);
  EXPECT_EQ(f1->change_type, ChangeType::kUnchanged);
  EXPECT_EQ(f1->parent_id, "B");
  EXPECT_EQ(Content("f1", 6), "hello");
  EXPECT_THAT(Meta("f1", 6), HasSubstr("uno.txt"));
  auto f2 = db->GetItemAtVersion(bg, "f2", 6);
  ASSERT_TRUE(f2);
  EXPECT_EQ(f2->change_type, ChangeType::kModified);
  EXPECT_EQ(Content("f2", 6), "new");
  EXPECT_EQ(Content("f2", 5), "world!") << "the earlier version stays";

  auto a = db->GetItemAtVersion(bg, "A", 6);
  ASSERT_FALSE(a);
  EXPECT_TRUE(pellix::Is(a.error(), kErrRecordNotFound));
  EXPECT_FALSE(Exists("A", 6)) << "deletions have no object";
  EXPECT_TRUE(pellix::Is(db->GetItemState("A").error(), kErrRecordNotFound));
  EXPECT_TRUE(db->ListVersions("ghost")->empty());
  // Untouched items keep their state version.
  EXPECT_EQ(db->GetItemState("B")->version, 5u);

  auto children = [&](std::string parent, std::uint64_t v) {
    std::vector<std::string> ids;
    auto rows = db->ListChildrenByVersion(bg, parent, v);
    EXPECT_TRUE(rows);
    if (rows) {
      for (const auto& r : *rows) ids.push_back(r.item_id);
    }
    return ids;
  };
  EXPECT_THAT(children("A", 5), UnorderedElementsAre("f1"));
  EXPECT_THAT(children("B", 6), UnorderedElementsAre("f1"));
  EXPECT_THAT(children("root", 6), UnorderedElementsAre("B", "f2"));
  EXPECT_EQ(db->GetBackupState()->delta_link, graph_.Link("d2"));

  // An older version than the stored one is ignored.
  ASSERT_TRUE(RunOnce(4));
  EXPECT_EQ(db->GetBackupState()->version, 6u);
}

TEST_F(BackupRunTest, MalwareItemIsLoggedKeptForRetryAndDoesNotStopTheRun) {
  FirstDrive();
  graph_.SetPage("p2", {{File("f1", "one.txt", "A", "e1", "c1", 5, "/drive/root:/A"),
                         File("bad", "evil.exe", "A", "eb", "cb", 4, "/drive/root:/A"),
                         File("bad2", "two\nlines", "root", "eb", "cb", 4),
                         File("f2", "two.bin", "root", "e2", "c2", 6)},
                        "", "d1"});
  graph_.Fail(std::string(kDrivePrefix) + "/items/bad/content", {403, "malwareDetected"});
  graph_.Fail(std::string(kDrivePrefix) + "/items/bad2/content", {403, "malwareDetected"});
  CountingContext ctx;
  std::string error_log;
  ASSERT_TRUE(RunOnce(5, &ctx, &error_log));
  EXPECT_EQ(ctx.errors, 2);
  EXPECT_EQ(ctx.items, 5);
  EXPECT_EQ(error_log, ErrorLogPath());
  std::string text = pellix::testing::ReadFile(error_log);
  EXPECT_THAT(text, HasSubstr("] /A/evil.exe (bad): "));
  EXPECT_THAT(text, HasSubstr("] /two lines (bad2): ")) << "a name's line break stays inside its line";
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_THAT(text, HasSubstr("malwareDetected"));
  EXPECT_EQ(graph_.Downloads("bad"), 1) << "a Graph answer is not a broken stream: no download retry";
  auto db = DB();
  auto retry = db->GetFailedRetryItems(100);
  ASSERT_TRUE(retry);
  ASSERT_EQ(retry->size(), 2u);
  ASSERT_TRUE(db->RemoveFailedRetryItem("bad2"));
  retry = db->GetFailedRetryItems(100);
  ASSERT_EQ(retry->size(), 1u);
  EXPECT_EQ((*retry)[0].item_id, "bad");
  EXPECT_EQ((*retry)[0].retry_count, 0);
  EXPECT_EQ((*retry)[0].version, 5u);
  EXPECT_FALSE(Exists("bad", 5));
  EXPECT_EQ(Content("f2", 5), "world!") << "the run went on";

  // Three more failing runs give the item up.
  graph_.SetItem(File("bad", "evil.exe", "A", "eb", "cb", 4, "/drive/root:/A"));
  graph_.SetPage("d1", {{}, "", "d1"});
  for (std::uint64_t v : {6u, 7u, 8u}) {
    CountingContext c;
    ASSERT_TRUE(RunOnce(v, &c, &error_log)) << v;
    EXPECT_EQ(c.errors, 1) << v;
  }
  EXPECT_TRUE(db->GetFailedRetryItems(100)->empty());
  auto perm = db->GetFailedPermanentItems();
  ASSERT_TRUE(perm);
  ASSERT_EQ(perm->size(), 1u);
  EXPECT_EQ((*perm)[0].item_id, "bad");
  EXPECT_THAT(pellix::testing::ReadFile(error_log), HasSubstr("] /bad (bad): "));
  EXPECT_TRUE(lines_->Has("item bad exhausted retries (3/3), moved to permanent failures"));
}

TEST_F(BackupRunTest, UnsupportedItemFailsTheRunAfterSavingTheLastCompletePage) {
  FirstDrive();
  json::object odd{{"id", "odd"}, {"name", "x"}, {"eTag", "eo"}, {"parentReference", json::object{{"id", "root"}}}};
  graph_.SetPage("p2", {{odd}, "", "d1"});
  auto st = RunOnce(5);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "backup failed: process item(odd) failed: unsupported backup item");
  EXPECT_TRUE(pellix::Is(st.error(), kErrUnsupportedBackupItem));
  auto db = DB();
  EXPECT_EQ(db->GetBackupState()->delta_link, graph_.Link("p2"));
  EXPECT_FALSE(db->GetBackupState()->delta_drained);
}

TEST_F(BackupRunTest, InterruptedRunResumesAtTheFirstUnfinishedPage) {
  FirstDrive();
  const std::string page2 = std::string(kDrivePrefix) + "/root/delta";
  // The second page fails for good: the state keeps the link of page 2.
  graph_.SetPage("p2", {{File("f1", "one.txt", "A", "e1", "c1", 5)}, "", "d1"});
  graph_.Fail(std::string(kDrivePrefix) + "/items/f1/content", {500, "generalException"});
  auto st = RunOnce(5);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("backup failed: process item(f1) failed: store file item failed"));
  {
    auto db = DB();
    auto state = db->GetBackupState();
    EXPECT_EQ(state->delta_link, graph_.Link("p2"));
    EXPECT_FALSE(state->delta_drained);
    EXPECT_EQ(state->cleanup_before_version, std::optional<std::uint64_t>(5));
    EXPECT_TRUE(db->GetItemAtVersion(pellix::Context::Background(), "A", 5)) << "page 1 was recorded";
  }
  graph_.ClearFailures();
  auto before = graph_.Targets().size();
  ASSERT_TRUE(RunOnce(6));
  auto targets = graph_.Targets();
  ASSERT_GT(targets.size(), before);
  EXPECT_EQ(targets[before], page2 + "?token=p2") << "the next run starts at the unfinished page";
  auto db = DB();
  EXPECT_EQ(Content("f1", 6), "hello");
  // The full enumeration begun in run 5 drained in run 6; what it met in run 5 stays.
  EXPECT_TRUE(db->GetItemAtVersion(pellix::Context::Background(), "A", 6));
  EXPECT_FALSE(db->GetBackupState()->cleanup_before_version);
}

TEST_F(BackupRunTest, ExpiredDeltaLinkResyncsAndRecordsItemsNotMetAsDeleted) {
  FirstDrive();
  ASSERT_TRUE(RunOnce(5));
  // The stored link d1 has expired; the full enumeration no longer lists f2 and B.
  graph_.SetPage("", {{Folder("root", "root", "", "er"), Folder("A", "A", "root", "eA")}, "p2", ""});
  graph_.SetPage("p2", {{File("f1", "one.txt", "A", "e1", "c1", 5, "/drive/root:/A")}, "", "d9"});
  CountingContext ctx;
  ASSERT_TRUE(RunOnce(7, &ctx));
  EXPECT_TRUE(lines_->Has("delta token expired, performing full resync"));
  auto db = DB();
  const auto& bg = pellix::Context::Background();
  EXPECT_EQ(db->GetItemState("f1")->version, 7u) << "unchanged items only get their state version raised";
  EXPECT_EQ(db->ListVersions("f1")->size(), 1u);
  for (const char* gone : {"f2", "B"}) {
    auto rows = db->ListVersions(gone);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u) << gone;
    EXPECT_EQ((*rows)[0].version, 7u) << gone;
    EXPECT_EQ((*rows)[0].change_type, ChangeType::kDeleted) << gone;
    EXPECT_EQ((*rows)[0].parent_id, "root") << gone;
    EXPECT_FALSE(db->GetItemAtVersion(bg, gone, 7)) << gone;
    EXPECT_TRUE(db->GetItemAtVersion(bg, gone, 6)) << gone;
  }
  auto state = db->GetBackupState();
  EXPECT_EQ(state->delta_link, graph_.Link("d9"));
  EXPECT_FALSE(state->cleanup_before_version);
}

TEST_F(BackupRunTest, SharedItemIsReadAgainWithPermissions) {
  FirstDrive();
  ASSERT_TRUE(RunOnce(5));
  auto shared = File("f2", "two.bin", "root", "e2", "c2", 6);
  shared["shared"] = json::object{{"scope", "users"}};
  graph_.SetItem(shared);
  graph_.SetPage("d1", {{shared}, "", "d2"});
  ASSERT_TRUE(RunOnce(6));
  auto db = DB();
  auto row = db->GetItemAtVersion(pellix::Context::Background(), "f2", 6);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->version, 6u) << "a shared item gets a new row even with its eTag unchanged";
  EXPECT_EQ(row->change_type, ChangeType::kUnchanged);
  EXPECT_THAT(Meta("f2", 6), HasSubstr("@odata.context"));
  EXPECT_THAT(Meta("f2", 6), HasSubstr("permissions"));
}

TEST_F(BackupRunTest, BrokenDownloadIsTriedAgainFromTheStart) {
  FirstDrive();
  graph_.Fail(std::string(kDrivePrefix) + "/items/f2/content", {0, "", 2});
  ASSERT_TRUE(RunOnce(5));
  EXPECT_EQ(graph_.Downloads("f2"), 3);
  EXPECT_EQ(Content("f2", 5), "world!");
  EXPECT_TRUE(lines_->Has("retrying download for item f2 (two.bin) after read failure (attempt 1, retry in"));
  EXPECT_TRUE(lines_->Has("retrying download for item f2 (two.bin) after read failure (attempt 2, retry in"));
  EXPECT_FALSE(lines_->Has("(attempt 3,"));
}

TEST_F(BackupRunTest, FileGoneDuringDownloadLeavesNoRecord) {
  FirstDrive();
  graph_.Fail(std::string(kDrivePrefix) + "/items/f2/content", {404, "itemNotFound"});
  ASSERT_TRUE(RunOnce(5));
  auto db = DB();
  EXPECT_TRUE(db->ListVersions("f2")->empty());
  EXPECT_FALSE(Exists("f2", 5));
  EXPECT_TRUE(lines_->Has("item f2 (two.bin) not found during download, skipped"));
}

// Cancels the run's context once the run reports its first item.
class CancelAfterFirstItem final : public backup::BackupContext {
 public:
  CancelAfterFirstItem() { std::tie(ctx_, cancel_) = pellix::WithCancel(pellix::Context::Background()); }
  const pellix::Context& Context() const override { return ctx_; }
  void IncrementErrors(std::int64_t) override {}
  void IncrementItems(std::int64_t n) override {
    items += n;
    cancel_();
  }
  std::atomic<std::int64_t> items{0};

 private:
  pellix::Context ctx_ = pellix::Context::Background();
  pellix::CancelFunc cancel_;
};

TEST_F(BackupRunTest, CancelledRunStopsHandingOutItemsAndKeepsTheLastCompletePage) {
  FirstDrive();
  auto mgr = OpenBackupManager(DBPath(), ErrorLogPath(), graph_.Source(), *bucket_, 1, BackupOptions{.logger = log_});
  ASSERT_TRUE(mgr);
  CancelAfterFirstItem ctx;
  auto st = (*mgr)->Run(ctx, 5);
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), pellix::kCanceled)) << st.error().message();
  EXPECT_EQ(ctx.items, 1) << "one worker: no item after the first was handed out";
  auto state = (*mgr)->db().GetBackupState();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->delta_link, "") << "the first page never completed";
  EXPECT_EQ(state->cleanup_before_version, std::optional<std::uint64_t>(5));
  EXPECT_TRUE((*mgr)->Close());
  EXPECT_FALSE(Exists("A", 5));
}

TEST(ErrorLogPath, ParentPathsOfGraph) {
  struct Case {
    std::string parent, want;
  };
  for (const Case& c : {Case{"", "/n"}, Case{"/drive/root:", "/n"}, Case{"/drive/root:/A/B", "/A/B/n"},
                        Case{"/other/x", "/other/x/n"}}) {
    EXPECT_EQ(ErrorLogItemPath(c.parent, "n"), c.want) << c.parent;
  }
}

}  // namespace
}  // namespace tavix::protect::m365backup::onedrive
