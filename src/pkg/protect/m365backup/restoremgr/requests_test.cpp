#include "pkg/protect/m365backup/restoremgr/requests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "pellix/testing/matchers.h"
#include "pkg/protect/m365backup/onedrive/db.h"
#include "pkg/protect/m365backup/onedrive/target_drive_standin_test.h"
#include "pkg/protect/m365backup/restoremgr/fixture_test.h"
#include "pkg/protect/m365backup/taskrun/task_binding.h"
#include "pkg/protect/repository/v2/objects_fixture_test.h"

namespace tavix::m365backup::restoremgr::testing {
namespace {

namespace od = protect::m365backup::onedrive;
using pellix::testing::ErrorIs;
using pellix::testing::IsOk;
using ::testing::HasSubstr;

// A status event as the callback saw it.
struct Seen {
  std::string id;
  RestorationStatus status;
  RestorationScope scope;
};

// Builds the requests object on the shared fixture without starting its manager; a case that needs
// a run calls Start itself. The callback writes seen_ from manager threads as well as from the
// test thread, so both sides take seen_mu_.
class RestorationRequestsTest : public RestoreFixture {
 protected:
  void SetUp() override {
    // The base goes first because the options below are filled from what the base fixture
    // provides, such as the task opener and the store.
    RestoreFixture::SetUp();
    facade_->SetClient(drive_.Client());
    // With the fallback at one hour, a missed signal shows up as a wait that does not end in time
    // instead of being hidden by the timer. Progress is reported every 20ms to keep the runs
    // short.
    requests_ = std::make_unique<RestorationRequests>(RestorationRequestsOptions{
        .tasks = tasks_,
        .store = store_,
        .logger = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_),
        .resolve_pool_path = PoolPath(),
        .jobs = nullptr,  // the real connectors
        .fallback_period = 1h,
        .progress_period = 20ms,
    });
    requests_->AddOnRestoreStatusChangedCallback([this](const pellix::Context&, const RestorationStatusChangedEvent& e) {
      std::lock_guard lock(seen_mu_);
      // The event holds pointers to the restoration and its scope, so the parts needed later are
      // copied here and nothing refers to the event once the callback has returned.
      seen_.push_back({e.restoration->id, e.restoration->status, *e.scope});
      changes_.Add(*static_cast<const RestorationWithUsers*>(e.restoration));
    });
    // Creates the error log folder under pool-1 even when the manager is never started; the error
    // log case plants a link in that folder without a run.
    ASSERT_THAT(requests_->Manager().OnStoragePoolReady(root_ / "pool-1"), IsOk());
  }
  void TearDown() override {
    // Workers may still report a change through the test's hook, which reaches the
    // requests object: stop them while it is still there.
    if (requests_) requests_->Manager().Close();
    // The requests object goes before the base fixture takes down the things it was built on.
    requests_.reset();
    RestoreFixture::TearDown();
  }

  std::string TaskID() const { return tvorm::ToString(task_.id); }
  // Records a failure and returns null when the task cannot be opened, so callers assert on the
  // pointer before they use it.
  std::shared_ptr<Task> OpenTask() {
    auto t = tasks_->OpenTask(TaskID());
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : nullptr;
  }

  // u1's drive at version 1: root / Docs (a.txt, b.txt, Sub (c.txt)), top.txt
  void PutDriveBackup() {
    auto task = OpenTask();
    ASSERT_TRUE(task);
    auto bucket = task->Repo()->Bucket(Ctx(), "/users/u1/drive");
    ASSERT_TRUE(bucket) << bucket.error().message();
    auto db = od::OpenDatabase(task->GetBackupDatabasePath(EntityType::kUser, "u1", M365Service::kDrive));
    ASSERT_TRUE(db) << db.error().message();
    // Writes one item in both places a restore reads: the object with content and metadata at
    // version 1, and the database rows that give its parent, type and size. For example, put("A",
    // "D", kFile, "a.txt", ..., "alpha") stores five bytes and a row of size 5 under parent D. A
    // failed ASSERT_TRUE in here leaves only the lambda, not the enclosing helper.
    auto put = [&](const std::string& id, const std::string& parent, od::ItemType type, const std::string& name,
                   const std::string& parent_path, std::string_view content) {
      boost::json::object meta{{"id", id}, {"name", name}};
      // The root is the one item put with an empty parent, so its metadata has no parentReference.
      if (!parent.empty()) meta["parentReference"] = boost::json::object{{"id", parent}, {"path", parent_path}};
      if (type == od::ItemType::kFolder) meta["folder"] = boost::json::object{{"childCount", 0}};
      if (type == od::ItemType::kFile) meta["file"] = boost::json::object{};
      ASSERT_TRUE(repository::v2::testdata::StoreString(*bucket, od::ItemObjectID(id, 1), content, boost::json::serialize(meta)));
      ASSERT_TRUE((*db)->SaveItem(
          od::ItemState{id, "e", "c", 1},
          od::ItemVersion{id, 1, od::ChangeType::kAdded, parent, static_cast<std::int64_t>(content.size()), type}));
    };
    // Seven items in all, three folders (R, D, S) and four files (A, B, C, T). The totals expected
    // by the cases are counted from this tree, so a new item here changes them.
    put("R", "", od::ItemType::kFolder, "root", "", "");
    put("D", "R", od::ItemType::kFolder, "Docs", "/drive/root:", "");
    put("A", "D", od::ItemType::kFile, "a.txt", "/drive/root:/Docs", "alpha");
    put("B", "D", od::ItemType::kFile, "b.txt", "/drive/root:/Docs", "bravo");
    put("S", "D", od::ItemType::kFolder, "Sub", "/drive/root:/Docs", "");
    put("C", "S", od::ItemType::kFile, "c.txt", "/drive/root:/Docs/Sub", "charlie");
    put("T", "R", od::ItemType::kFile, "top.txt", "/drive/root:", "top");
    // Closed explicitly, with the result checked, so the code under test opens a finished database
    // of its own.
    ASSERT_TRUE((*db)->Close());
  }
  // An empty bucket is enough for creating a mailbox restoration; without it the creation fails at
  // "get mailbox reader".
  void MakeMailboxBucket() {
    auto task = OpenTask();
    ASSERT_TRUE(task);
    ASSERT_TRUE(task->Repo()->CreateBucket(Ctx(), "/users/u1/mailbox"));
  }

  // Copies the events of one restoration in the order they arrived, so a case can look at them
  // while workers may still be adding others.
  std::vector<Seen> SeenOf(const std::string& id) {
    std::lock_guard lock(seen_mu_);
    std::vector<Seen> out;
    for (const auto& s : seen_) {
      if (s.id == id) out.push_back(s);
    }
    return out;
  }
  // Counts through the public listing. A failed listing is recorded as a test failure as well, so
  // its 0 cannot pass for an empty store.
  std::size_t Stored() {
    auto all = requests_->ListRestorationsWithUsers(Ctx());
    EXPECT_TRUE(all);
    return all ? all->size() : 0;
  }
  // The marker keeps a file that was never uploaded apart from one uploaded with empty content.
  std::string Content(const std::string& path) {
    auto n = drive_.At(path);
    return n ? n->content : "<missing>";
  }

  od::testdata::TargetDrive drive_;
  std::unique_ptr<RestorationRequests> requests_;
  std::mutex seen_mu_;
  std::vector<Seen> seen_;
};

// Follows one restoration through its whole life. The manager is started only halfway, so the
// first half sees the row exactly as creation left it.
TEST_F(RestorationRequestsTest, DriveRestorationIsStoredEstimatedAnnouncedAndRun) {
  PutDriveBackup();
  auto r = requests_->CreateOneDriveRestorationByEmail(Ctx(), TaskID(), "ann@contoso.test", "bob@contoso.test", 1, {"root"},
                                                       "overwrite", false, "");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->status, RestorationStatus::kIdle);
  EXPECT_EQ(r->service, M365Service::kDrive);
  EXPECT_EQ(r->action, RestoreAction::kOneDriveItems);
  EXPECT_EQ(r->source_user_id, "u1");
  EXPECT_EQ(r->target_user_id, "u2");
  EXPECT_EQ(r->source_display_name, "Ann");
  EXPECT_EQ(r->target_user_principal_name, "bob@contoso.test");
  // The single requested id "root" is expanded to R, D, A, B, S, C and T, which gives 7 before
  // anything has run.
  EXPECT_EQ(r->progress.total_items, 7);  // the root and everything below it
  auto stored = Get(r->id);
  EXPECT_EQ(stored.status, RestorationStatus::kIdle);
  EXPECT_EQ(stored.items.items, std::vector<std::string>{"root"});
  EXPECT_EQ(stored.conflict_resolution, "overwrite");
  auto idle = SeenOf(r->id);
  // Creation announces the new row on the calling thread, so the event is there without waiting.
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle[0].status, RestorationStatus::kIdle);
  EXPECT_EQ(idle[0].scope.type, "whole-drive");
  EXPECT_EQ(idle[0].scope.user_name, "Bob");

  ASSERT_THAT(requests_->Manager().Start(), IsOk());
  // The manager is up but its timer is an hour away, so the signal is what makes the first claim
  // pass happen now.
  requests_->Manager().NotifyNewRestoration();
  auto done = WaitEnded(r->id);
  EXPECT_EQ(done.status, RestorationStatus::kSucceeded);
  EXPECT_EQ(done.progress, (RestorationProgress{.total_items = 7, .processed_items = 7, .failed_items = 0}));
  EXPECT_EQ(done.error, "");
  // The log file is made on the first failed item, so a run without failures leaves no file and
  // records no path. That is why the download below reports kErrNoErrorFile.
  EXPECT_FALSE(fs::exists(LogPath(r->id)));
  EXPECT_EQ(Content("Docs/a.txt"), "alpha");
  EXPECT_EQ(Content("Docs/Sub/c.txt"), "charlie");
  EXPECT_EQ(Content("top.txt"), "top");
  EXPECT_THAT(requests_->OpenRestorationErrorLog(Ctx(), r->id), ErrorIs(kErrNoErrorFile));
}

// The first run restores the whole tree, so that Docs exists on the target and has an id. The
// second run then meets a refusal for one file in that known folder.
TEST_F(RestorationRequestsTest, FailedUploadsEndPartlySuccessfulWithADownloadableErrorLog) {
  PutDriveBackup();
  ASSERT_THAT(requests_->Manager().Start(), IsOk());
  // Nothing calls NotifyNewRestoration here: with the manager running and the timer an hour away,
  // the creation itself has to signal it.
  auto first = requests_->CreateOneDriveRestorationByEmail(Ctx(), TaskID(), "ann@contoso.test", "bob@contoso.test", 1, {"root"},
                                                           "overwrite", false, "");
  ASSERT_THAT(first, IsOk());
  ASSERT_EQ(WaitEnded(first->id).status, RestorationStatus::kSucceeded);

  const std::string docs = drive_.At("Docs")->id;
  // The failing address is built from the id of the target's Docs folder, which is known only
  // after the first run. Only the upload of b.txt matches it.
  drive_.Fail(fmt::format("{}/items/{}:/b.txt:/content", od::testdata::TargetDrive::kPrefix, docs),
              {.status = 403, .code = "accessDenied"});
  auto r = requests_->CreateOneDriveRestorationByEmail(Ctx(), TaskID(), "ann@contoso.test", "bob@contoso.test", 1, {"D"},
                                                       "overwrite", false, "");
  ASSERT_THAT(r, IsOk());
  auto done = WaitEnded(r->id);
  EXPECT_EQ(done.status, RestorationStatus::kPartiallySuccessful);
  EXPECT_EQ(done.progress.failed_items, 1);
  // Item D covers five items: Docs, a.txt, b.txt, Sub and c.txt. With b.txt refused, 4 are
  // processed and 1 has failed, and that mix ends as partially successful.
  EXPECT_EQ(done.progress.processed_items, 4);
  // On a run with failed items the error column holds the path of the log, not a message;
  // OpenRestorationErrorLog relies on that.
  EXPECT_EQ(done.error, LogPath(r->id).string());

  auto log = requests_->OpenRestorationErrorLog(Ctx(), r->id);
  ASSERT_THAT(log, IsOk());
  std::string text(log->size, '\0');
  // Reads the full reported size from offset 0, which checks that size matches the opened file and
  // that the descriptor is readable.
  ASSERT_EQ(::pread(log->fd.get(), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  EXPECT_THAT(text, HasSubstr("(/Docs/b.txt, b.txt): upload small file: "));
  // One failed item gives one line, so the items that went through must not appear in the log.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_EQ(log->path, LogPath(r->id).string());
}

TEST_F(RestorationRequestsTest, CreationFailuresStoreNothing) {
  PutDriveBackup();
  const auto unknown_task = tvorm::ToString(tvorm::NewUuid());
  // Both the task and the source user are unknown here, so the error that comes back shows which
  // of the two is looked up first.
  auto r = requests_->CreateOneDriveRestorationByEmail(Ctx(), unknown_task, "nobody@contoso.test", "bob@contoso.test", 1, {"A"},
                                                       "skip", false, "");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("get active task: "));
  EXPECT_FALSE(pellix::Is(r.error(), kErrUserNotFound));  // the task is checked before the users

  struct Case {
    std::string source, target;
    std::vector<std::string> items;
    std::string want;
  };
  const std::vector<Case> cases{
      {"nobody@contoso.test", "bob@contoso.test", {"A"}, "user not found: nobody@contoso.test"},
      {"ann@contoso.test", "Bob@contoso.test", {"A"}, "user not found: Bob@contoso.test"},  // exact match only
      {"ann@contoso.test", "bob@contoso.test", {}, "items list cannot be empty"},
  };
  for (const auto& c : cases) {
    auto got = requests_->CreateOneDriveRestorationByEmail(Ctx(), TaskID(), c.source, c.target, 1, c.items, "skip", false, "");
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
  auto mailbox = requests_->CreateMailboxRestorationByEmail(Ctx(), TaskID(), "ann@contoso.test", "bob@contoso.test", 1, {"inbox"},
                                                            {}, "skip", "");
  ASSERT_FALSE(mailbox);  // u1 has no mailbox backup
  EXPECT_THAT(mailbox.error().message(), ::testing::StartsWith("get mailbox reader: "));
  // Covers the failed attempts above together: a creation that returns an error must not leave an
  // idle row behind, since the manager would later claim and run it.
  EXPECT_EQ(Stored(), 0u);
  EXPECT_TRUE(SeenOf("").empty());
}

// The source is bob, and only u1 can have a drive backup in this file. A failed estimate is logged
// and leaves the total at 0; it does not fail the creation.
TEST_F(RestorationRequestsTest, DriveRestorationWithoutABackupIsStoredWithNoEstimate) {
  auto r = requests_->CreateOneDriveRestorationByEmail(Ctx(), TaskID(), "bob@contoso.test", "ann@contoso.test", 1, {"A"}, "skip",
                                                       false, "");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(Get(r->id).progress.total_items, 0);
  EXPECT_TRUE(lines_->Has("failed to estimate total items: "));
  // Its scope cannot be read either: the callback is skipped, the restoration stays.
  EXPECT_TRUE(SeenOf(r->id).empty());
  EXPECT_TRUE(lines_->Has("failed to get restoration scope for callback: "));
}

// Creates one mailbox restoration with both kinds of ids and one with neither, to pin down which
// action and which items are stored.
TEST_F(RestorationRequestsTest, MailboxRestorationsKeepMessagesOverFolders) {
  MakeMailboxBucket();
  auto both = requests_->CreateMailboxRestorationByEmail(Ctx(), TaskID(), "ann@contoso.test", "bob@contoso.test", 3, {"f1"},
                                                         {"m1", "m2"}, "skip", "Restored");
  ASSERT_THAT(both, IsOk());
  auto stored = Get(both->id);
  EXPECT_EQ(stored.service, M365Service::kMailbox);
  EXPECT_EQ(stored.action, RestoreAction::kMailboxMessages);
  EXPECT_EQ(stored.items.items, (std::vector<std::string>{"m1", "m2"}));
  // For messages the total is simply the number of ids, 2 here; the folder id f1 is dropped and
  // not counted.
  EXPECT_EQ(stored.progress.total_items, 2);
  EXPECT_EQ(stored.restore_path, "Restored");
  EXPECT_FALSE(stored.restore_permissions);
  auto seen = SeenOf(both->id);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].scope.type, "multiple-items");

  auto neither =
      requests_->CreateMailboxRestorationByEmail(Ctx(), TaskID(), "ann@contoso.test", "bob@contoso.test", 3, {}, {}, "skip", "");
  ASSERT_THAT(neither, IsOk());
  stored = Get(neither->id);
  // Two empty lists are accepted and mean a folder restoration with no ids. Its total stays 0, and
  // its scope is still reported as a whole folder.
  EXPECT_EQ(stored.action, RestoreAction::kMailboxFolder);
  EXPECT_TRUE(stored.items.items.empty());
  EXPECT_EQ(stored.progress.total_items, 0);
  seen = SeenOf(neither->id);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].scope.type, "whole-folder");
}

// The rows are built in memory and never stored, so combinations that the creation methods would
// not produce can be tried as well.
TEST_F(RestorationRequestsTest, ScopeOfDriveAndMailboxRestorations) {
  PutDriveBackup();
  struct Case {
    M365Service service;
    RestoreAction action;
    std::vector<std::string> items;
    std::string want_type;
    std::optional<std::string> want_file;
    std::string want_error;  // empty: success
  };
  // R is the root's own id and "root" its alias, and both must give a whole drive. One other id
  // gives a single item with its name, be it a file (A) or a folder (D), and two ids give several
  // items without a name.
  const std::vector<Case> cases{
      {M365Service::kDrive, RestoreAction::kOneDriveItems, {"R"}, "whole-drive", std::nullopt, ""},
      {M365Service::kDrive, RestoreAction::kOneDriveItems, {"root"}, "whole-drive", std::nullopt, ""},
      {M365Service::kDrive, RestoreAction::kOneDriveItems, {"A"}, "single-item", "a.txt", ""},
      {M365Service::kDrive, RestoreAction::kOneDriveItems, {"D"}, "single-item", "Docs", ""},
      {M365Service::kDrive, RestoreAction::kOneDriveItems, {"A", "B"}, "multiple-items", std::nullopt, ""},
      {M365Service::kDrive,
       RestoreAction::kOneDriveItems,
       {},
       "",
       std::nullopt,
       "unsupported item count for one drive restoration scope: 0"},
      {M365Service::kMailbox, RestoreAction::kMailboxFolder, {"f1"}, "whole-folder", std::nullopt, ""},
      {M365Service::kMailbox, RestoreAction::kMailboxMessages, {"m1", "m2"}, "multiple-items", std::nullopt, ""},
      {M365Service::kMailbox,
       RestoreAction::kMailboxMessages,
       {},
       "",
       std::nullopt,
       "unsupported action for mailbox restoration scope: mailbox-messages"},
      {M365Service::kMailbox,
       RestoreAction::kOneDriveItems,
       {"x"},
       "",
       std::nullopt,
       "unsupported action for mailbox restoration scope: onedrive-items"},
      {M365Service::kSharePoint,
       RestoreAction::kOneDriveItems,
       {"x"},
       "",
       std::nullopt,
       "unsupported service for restoration scope: sharepoint"},
  };
  for (const auto& c : cases) {
    RestorationWithUsers r;
    r.id = "scope";
    r.task_id = task_.id;
    // Only the fields the scope needs are set. The source user and version locate the backup in
    // which an item's name is looked up, while the reported user is the target.
    r.source_user_id = "u1";
    r.service = c.service;
    r.action = c.action;
    r.version = 1;
    r.items.items = c.items;
    r.target_display_name = "Bob";
    auto got = requests_->GetRestorationScope(Ctx(), r);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got) << c.want_error;
      EXPECT_EQ(got.error().message(), c.want_error);
      continue;
    }
    ASSERT_THAT(got, IsOk()) << c.want_type;
    EXPECT_EQ(got->type, c.want_type);
    EXPECT_EQ(got->user_name, "Bob");
    EXPECT_EQ(got->file_name, c.want_file) << c.want_type;
  }
}

// Creates a drive restoration and then a mailbox one while the manager is stopped, so that both
// are idle when the listing and the first cancel see them.
TEST_F(RestorationRequestsTest, ReadingListingAndCancelling) {
  PutDriveBackup();
  auto a = requests_->CreateOneDriveRestorationByEmail(Ctx(), TaskID(), "ann@contoso.test", "bob@contoso.test", 1, {"A"}, "skip",
                                                       false, "");
  ASSERT_THAT(a, IsOk());
  MakeMailboxBucket();
  auto b = requests_->CreateMailboxRestorationByEmail(Ctx(), TaskID(), "ann@contoso.test", "bob@contoso.test", 1, {},
                                                      {"m1", "m2"}, "skip", "");
  ASSERT_THAT(b, IsOk());

  auto by_task = requests_->ListRestorationsWithUsersByTask(Ctx(), TaskID());
  ASSERT_THAT(by_task, IsOk());
  ASSERT_EQ(by_task->size(), 2u);  // both services, newest first
  EXPECT_EQ((*by_task)[0].id, b->id);
  EXPECT_EQ((*by_task)[1].id, a->id);
  // A task id that is not a UUID is an invalid argument, not an empty list.
  EXPECT_THAT(requests_->ListRestorationsWithUsersByTask(Ctx(), "not-a-task"), pellix::testing::KindIs(pellix::Kind::kInvalid));

  EXPECT_THAT(requests_->GetRestorationWithUsers(Ctx(), "missing"), ErrorIs(kErrRestorationNotFound));
  EXPECT_THAT(requests_->CancelRestoration(Ctx(), "missing"), ErrorIs(kErrRestorationNotFound));

  // Idle: cancelled at once (the manager is not even running).
  ASSERT_THAT(requests_->CancelRestoration(Ctx(), b->id), IsOk());
  EXPECT_EQ(Get(b->id).status, RestorationStatus::kCancelled);
  auto again = requests_->CancelRestoration(Ctx(), b->id);
  ASSERT_THAT(again, ErrorIs(kErrRestorationCannotBeCancelled));
  // The second cancel reads the status left by the first. The manager itself answers Ok for a row
  // that has ended, so this refusal comes from the requests object.
  EXPECT_EQ(again.error().message(), "restoration cannot be cancelled: status=cancelled");

  ASSERT_THAT(requests_->Manager().Start(), IsOk());
  requests_->Manager().NotifyNewRestoration();
  // Only the drive restoration is still idle at this point; the cancelled one must not be claimed.
  ASSERT_EQ(WaitEnded(a->id).status, RestorationStatus::kSucceeded);
  auto ended = requests_->CancelRestoration(Ctx(), a->id);
  ASSERT_THAT(ended, ErrorIs(kErrRestorationCannotBeCancelled));
  EXPECT_EQ(ended.error().message(), "restoration cannot be cancelled: status=succeeded");
}

// The error column is rewritten by hand with values that must not be served. The manager is never
// started, so no run changes the column in between.
TEST_F(RestorationRequestsTest, ErrorLogIsServedOnlyFromThePoolsRestoreLogFolder) {
  PutDriveBackup();
  auto r = requests_->CreateOneDriveRestorationByEmail(Ctx(), TaskID(), "ann@contoso.test", "bob@contoso.test", 1, {"A"}, "skip",
                                                       false, "");
  ASSERT_THAT(r, IsOk());
  const auto outside = root_ / "secret.txt";
  { std::ofstream(outside) << "secret\n"; }
  // In order: no value, a message that is not a path, a file outside the pool, and a file in the
  // right folder whose name belongs to another restoration. Being in the folder is not enough; the
  // path has to be this restoration's own log.
  const std::vector<std::string> refused{
      "",
      "restoration interrupted by service restart",
      outside.string(),
      (root_ / "pool-1" / ".m365_backups" / "restore_error_logs" / "other.log").string(),
  };
  for (const auto& error : refused) {
    ASSERT_TRUE(store_->UpdateRestoreError(Ctx(), r->id, error));
    EXPECT_THAT(requests_->OpenRestorationErrorLog(Ctx(), r->id), ErrorIs(kErrNoErrorFile)) << error;
  }
  // The right name, but a link planted in its place.
  fs::create_symlink(outside, LogPath(r->id));
  ASSERT_TRUE(store_->UpdateRestoreError(Ctx(), r->id, LogPath(r->id).string()));
  EXPECT_FALSE(requests_->OpenRestorationErrorLog(Ctx(), r->id));
  EXPECT_THAT(requests_->OpenRestorationErrorLog(Ctx(), "missing"), ErrorIs(kErrRestorationNotFound));
}

}  // namespace
}  // namespace tavix::m365backup::restoremgr::testing

namespace tavix::m365backup::restoremgr::testing {
namespace {

// Rows are put into the store directly, because creation would refuse a mailbox restoration for a
// user without a mailbox backup.
TEST_F(RestorationRequestsTest, JobsThatCannotStartEndFailed) {
  // Every change, also those whose scope cannot be read.
  requests_->Manager().SetOnChanged([this](const pellix::Context& ctx, const RestorationWithUsers& r) {
    // Replacing the hook puts the recording ahead of the scope lookup. The callback from SetUp is
    // skipped when the scope cannot be read, and the ends of these rows would go unnoticed.
    changes_.Add(r);
    requests_->OnRestoreStatusChanged(ctx, r);
  });
  const auto no_drive = Row({"A"}, 1);                                  // u1 has no drive backup
  const auto no_mailbox = Row({"m1", "m2"}, 2, M365Service::kMailbox);  // nor a mailbox backup
  const auto bad_action = Row({"m1"}, 3, M365Service::kMailbox);
  ExecScript(fmt::format("UPDATE m365_restorations SET action = 1 WHERE id = '{}'", bad_action));
  ASSERT_THAT(requests_->Manager().Start(), IsOk());
  requests_->Manager().NotifyNewRestoration();
  for (const auto& id : {no_drive, no_mailbox, bad_action}) {
    auto got = WaitEnded(id);
    EXPECT_EQ(got.status, RestorationStatus::kFailed) << id;
    // The error column is filled only when an item was written to the log. These jobs fail as a
    // whole, so the reason goes to the service log and the column stays empty.
    EXPECT_EQ(got.error, "") << id;
  }
  EXPECT_TRUE(drive_.Targets().empty());
}

}  // namespace
}  // namespace tavix::m365backup::restoremgr::testing

namespace tavix::m365backup::restoremgr::testing {
namespace {

// Leaves out the real connectors and the fixture-wide requests object; the case builds its own
// with the scripted jobs_.
class ScriptedRequestsTest : public RestoreFixture {};

TEST_F(ScriptedRequestsTest, CancellingARunningRestorationReturnsWhenItHasEnded) {
  RestorationRequests requests(RestorationRequestsOptions{
      .tasks = tasks_,
      .store = store_,
      .logger = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_),
      .resolve_pool_path = PoolPath(),
      .jobs = jobs_,
      .fallback_period = 1h,
      .progress_period = 20ms,
  });
  // There is no drive backup here, so the scope cannot be read and a registered callback would not
  // be called. The hook therefore records each change itself before it passes the change on.
  requests.Manager().SetOnChanged([&](const pellix::Context& ctx, const RestorationWithUsers& r) {
    changes_.Add(r);
    requests.OnRestoreStatusChanged(ctx, r);
  });
  ASSERT_THAT(requests.Manager().Start(), IsOk());
  auto r = requests.CreateOneDriveRestorationByEmail(Ctx(), tvorm::ToString(task_.id), "ann@contoso.test", "bob@contoso.test", 1,
                                                     {"wait1"}, "skip", false, "");
  ASSERT_THAT(r, IsOk());
  // Without this wait the cancel could find the row still idle and take the short path, which has
  // no running job to wait for.
  ASSERT_TRUE(jobs_->WaitStarted(1));
  ASSERT_THAT(requests.CancelRestoration(Ctx(), r->id), IsOk());
  auto got = requests.GetRestorationWithUsers(Ctx(), r->id);
  ASSERT_THAT(got, IsOk());
  // Read straight after the cancel, with no polling: the final status has to be stored before
  // CancelRestoration returns.
  EXPECT_EQ(got->status, RestorationStatus::kCancelled);
  EXPECT_TRUE(got->completed_at.has_value());
  EXPECT_EQ(jobs_->RunningItems(), 0);
  EXPECT_THAT(requests.CancelRestoration(Ctx(), r->id), ErrorIs(kErrRestorationCannotBeCancelled));
}

}  // namespace
}  // namespace tavix::m365backup::restoremgr::testing
