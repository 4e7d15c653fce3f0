#include "pkg/protect/m365backup/mailbox/database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>

#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::protect::m365backup::mailbox {
namespace {

using pellix::testing::ErrorIs;
using pellix::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

Time At(std::string_view text) { return *ParseTime(text); }

class MailboxDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = openDatabase(dir_ / "u1-mailbox.db");
    ASSERT_THAT(db, IsOk());
    db_ = std::move(*db);
  }

  // Stores message id in folder at version, as a run does.
  void Store(const std::string& id, const std::string& folder, std::uint64_t version, ChangeType change,
             std::string_view received = "2024-03-04T10:00:00Z") {
    ASSERT_THAT(db_->SaveMessage(MessageState{id, folder, "etag-" + std::to_string(version), version},
                                 MessageVersion{id, version, change, folder, At(received)}),
                IsOk());
  }
  void StoreFolder(const std::string& id, const std::string& parent, std::uint64_t version, ChangeType change,
                   const std::string& name) {
    ASSERT_THAT(db_->SaveFolderState(FolderState{id, name, parent, false, "", true, std::nullopt, version}), IsOk());
    ASSERT_THAT(db_->SaveFolderVersion(FolderVersion{id, version, change, parent, name, false, ""}), IsOk());
  }
  std::vector<std::uint64_t> ListedVersions(const std::string& folder, std::uint64_t as_of) {
    auto rows = db_->ListMessagesByFolder(ctx_, folder, as_of, std::nullopt);
    EXPECT_THAT(rows, IsOk());
    std::vector<std::uint64_t> out;
    for (const auto& r : *rows) out.push_back(r.Version);
    return out;
  }

  pellix::testing::TempDir dir_{"mailboxdb"};
  pellix::Context ctx_ = pellix::Context::Background();
  std::unique_ptr<mailboxDB> db_;
};

std::int64_t UserVersion(sqlite3* h) {
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(h, "PRAGMA user_version", -1, &s, nullptr);
  sqlite3_step(s);
  std::int64_t v = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  return v;
}

TEST(OpenDatabase, CreatesTheFullSchemaAtVersionTwo) {
  pellix::testing::TempDir dir("mailboxdb");
  auto db = openDatabase(dir / "a.db");
  ASSERT_THAT(db, IsOk());
  auto* raw = (*db)->raw();
  EXPECT_EQ(UserVersion(raw->handle()), 2);
  for (const char* table : {"backup_states", "folder_states", "folder_versions", "message_states", "message_versions",
                            "failed_retry_messages", "failed_permanent_messages"}) {
    EXPECT_THAT(raw->QueryInt("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {table}),
                pellix::testing::IsOkAndHolds(1))
        << table;
  }
  EXPECT_THAT(raw->QueryInt("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"),
              pellix::testing::IsOkAndHolds(11));
  EXPECT_THAT(safesqlite::ColumnExists(*raw, "folder_versions", "well_known_name"), pellix::testing::IsOkAndHolds(true));
  // The single-row check.
  EXPECT_FALSE(raw->Exec("INSERT INTO backup_states (id) VALUES (2)").has_value());
  EXPECT_THAT((*db)->Close(), IsOk());
}

TEST(OpenDatabase, UpgradesAFileWrittenBeforeNumberedSteps) {
  pellix::testing::TempDir dir("mailboxdb");
  {
    auto raw = safesqlite::Open(dir / "old.db");
    ASSERT_THAT(raw, IsOk());
    ASSERT_THAT((*raw)->Exec("CREATE TABLE `folder_versions` (`folder_id` text, `version` integer, `change_type` "
                             "integer, `parent_folder_id` text, `display_name` text, `is_hidden` numeric, PRIMARY KEY "
                             "(`folder_id`, `version`)); INSERT INTO folder_versions VALUES ('f', 1, 1, 'p', 'Inbox', 0)"),
                IsOk());
  }
  auto db = openDatabase(dir / "old.db");
  ASSERT_THAT(db, IsOk());
  EXPECT_EQ(UserVersion((*db)->raw()->handle()), 2);
  auto row = (*db)->GetFolderVersion(pellix::Context::Background(), "f", 1);
  ASSERT_THAT(row, IsOk());
  EXPECT_EQ(row->DisplayName, "Inbox");
  EXPECT_EQ(row->WellKnownName, "");
}

TEST(OpenDatabase, NewerFilesOpenUnchangedAndFullDisksAreRefused) {
  pellix::testing::TempDir dir("mailboxdb");
  {
    auto raw = safesqlite::Open(dir / "new.db");
    ASSERT_THAT(raw, IsOk());
    ASSERT_THAT((*raw)->Exec("PRAGMA user_version = 3"), IsOk());
  }
  auto db = openDatabase(dir / "new.db");
  ASSERT_THAT(db, IsOk());
  EXPECT_EQ(UserVersion((*db)->raw()->handle()), 3);

  auto full = openDatabase(dir / "full.db", nullptr,
                           {safesqlite::WithFreeSpaceProbe([](const std::filesystem::path&) -> pellix::Result<std::uint64_t> {
                             return std::uint64_t{1024};
                           })});
  ASSERT_FALSE(full.has_value());
  EXPECT_THAT(full.error().message(), ::testing::StartsWith("open database: insufficient space at "));
  EXPECT_TRUE(pellix::Is(full.error(), safesqlite::kNoSpace));
}

TEST_F(MailboxDBTest, BackupStateRoundTrip) {
  EXPECT_THAT(db_->GetBackupState(), ErrorIs(safesqlite::kRecordNotFound));
  BackupState s;
  s.ID = 7;
  s.FolderDeltaLink = "https://graph/delta?token=1";
  s.FolderDeltaDrained = false;
  s.FolderCleanupBeforeVersion = 4;
  ASSERT_THAT(db_->SaveBackupStateWithVersion(s, 9), IsOk());
  auto got = db_->GetBackupState();
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->ID, 1);
  EXPECT_EQ(got->Version, 9u);
  EXPECT_EQ(got->FolderDeltaLink, "https://graph/delta?token=1");
  EXPECT_FALSE(got->FolderDeltaDrained);
  EXPECT_EQ(got->FolderCleanupBeforeVersion, std::optional<std::uint64_t>(4));
  EXPECT_NE(got->UpdatedAt, ZeroTime());
  got->FolderCleanupBeforeVersion.reset();
  ASSERT_THAT(db_->SaveBackupState(*got), IsOk());
  EXPECT_EQ(db_->GetBackupState()->FolderCleanupBeforeVersion, std::nullopt);
}

TEST_F(MailboxDBTest, MessagesAsOfAVersionWithTombstones) {
  Store("m1", "A", 1, ChangeType::kAdded);
  Store("m1", "A", 3, ChangeType::kModified);
  ASSERT_THAT(db_->DeleteMessage("m1", 5), IsOk());
  struct Case {
    std::uint64_t as_of;
    std::vector<std::uint64_t> listed;
    std::optional<std::uint64_t> row;  // GetMessageVersion
    ChangeType change;
  };
  const std::vector<Case> cases = {
      {0, {}, std::nullopt, ChangeType::kUnknown},      {1, {1}, 1, ChangeType::kAdded},
      {2, {1}, 1, ChangeType::kAdded},                  {3, {3}, 3, ChangeType::kModified},
      {4, {3}, 3, ChangeType::kModified},               {5, {}, 5, ChangeType::kDeleted},
      {6, {}, 5, ChangeType::kDeleted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.as_of);
    EXPECT_EQ(ListedVersions("A", c.as_of), c.listed);
    EXPECT_THAT(db_->CountMessagesByFolders(ctx_, {"A", "B"}, c.as_of),
                pellix::testing::IsOkAndHolds(static_cast<std::int64_t>(c.listed.size())));
    auto row = db_->GetMessageVersion(ctx_, "m1", c.as_of);
    if (!c.row) {
      EXPECT_THAT(row, ErrorIs(safesqlite::kRecordNotFound));
      continue;
    }
    ASSERT_THAT(row, IsOk());
    EXPECT_EQ(row->Version, *c.row);
    EXPECT_EQ(row->Change, c.change);
  }
  auto tomb = db_->GetMessageVersion(ctx_, "m1", 6);
  EXPECT_EQ(tomb->FolderID, "A");  // the folder of the deleted state
  EXPECT_EQ(tomb->ReceivedDateTime, ZeroTime());
  EXPECT_THAT(db_->GetMessageState("m1"), ErrorIs(safesqlite::kRecordNotFound));
}

TEST_F(MailboxDBTest, AMovedMessageIsListedOnlyInItsFolderOfThatVersion) {
  Store("m1", "A", 1, ChangeType::kAdded);
  Store("m1", "B", 3, ChangeType::kModified);
  EXPECT_THAT(ListedVersions("A", 2), ElementsAre(1u));
  EXPECT_THAT(ListedVersions("B", 2), IsEmpty());
  EXPECT_THAT(ListedVersions("B", 3), ElementsAre(3u));
  EXPECT_THAT(ListedVersions("A", 3), IsEmpty());
  auto both = db_->ListMessagesByFolders(ctx_, {"A", "B"}, 3);
  ASSERT_THAT(both, IsOk());
  ASSERT_EQ(both->size(), 1u);
  EXPECT_EQ((*both)[0].FolderID, "B");
  EXPECT_THAT(db_->ListMessagesByFolders(ctx_, {}, 3), pellix::testing::IsOkAndHolds(IsEmpty()));
}

TEST_F(MailboxDBTest, ReceivedTimeFilter) {
  Store("early", "A", 1, ChangeType::kAdded, "2024-01-01T00:00:00Z");
  Store("mid", "A", 1, ChangeType::kAdded, "2024-02-01T12:30:00.5Z");
  Store("late", "A", 1, ChangeType::kAdded, "2024-03-01T00:00:00+01:00");
  auto ids = [&](MessageFilter f) {
    std::vector<std::string> out;
    auto rows = db_->ListMessagesByFolder(ctx_, "A", 1, f);
    for (const auto& r : *rows) out.push_back(r.MessageID);
    return out;
  };
  EXPECT_THAT(ids({}), UnorderedElementsAre("early", "mid", "late"));
  EXPECT_THAT(ids({At("2024-02-01T12:30:00.5Z"), ZeroTime()}), UnorderedElementsAre("mid", "late"));
  EXPECT_THAT(ids({ZeroTime(), At("2024-02-01T12:30:00.5Z")}), UnorderedElementsAre("early", "mid"));
  EXPECT_THAT(ids({At("2024-01-15T00:00:00Z"), At("2024-02-15T00:00:00Z")}), ElementsAre("mid"));
}

TEST_F(MailboxDBTest, FoldersAsOfAVersion) {
  StoreFolder("inbox", "root", 1, ChangeType::kAdded, "Inbox");
  StoreFolder("sub", "inbox", 1, ChangeType::kAdded, "Sub");
  StoreFolder("other", "root", 1, ChangeType::kAdded, "Other");
  StoreFolder("sub", "other", 3, ChangeType::kModified, "Sub");  // moved under Other
  ASSERT_THAT(db_->DeleteFolder("other", 5), IsOk());
  auto names = [](const pellix::Result<std::vector<FolderVersion>>& rows) {
    std::vector<std::string> out;
    for (const auto& r : *rows) out.push_back(r.FolderID);
    return out;
  };
  EXPECT_THAT(names(db_->ListRootFolders(ctx_, 1)), UnorderedElementsAre("inbox", "other"));
  EXPECT_THAT(names(db_->ListRootFolders(ctx_, 5)), ElementsAre("inbox"));
  EXPECT_THAT(names(db_->ListFoldersByParents(ctx_, {"inbox"}, 2)), ElementsAre("sub"));
  EXPECT_THAT(names(db_->ListFoldersByParents(ctx_, {"inbox"}, 3)), IsEmpty());
  EXPECT_THAT(names(db_->ListFoldersByParents(ctx_, {"inbox", "other"}, 3)), ElementsAre("sub"));
  auto tomb = db_->GetFolderVersion(ctx_, "other", 9);
  ASSERT_THAT(tomb, IsOk());
  EXPECT_EQ(*tomb, (FolderVersion{"other", 5, ChangeType::kDeleted, "", "", false, ""}));
  EXPECT_THAT(db_->GetFolderState("other"), ErrorIs(safesqlite::kRecordNotFound));
}

TEST_F(MailboxDBTest, DeletingUnknownItems) {
  ASSERT_THAT(db_->DeleteMessage("ghost", 2), IsOk());
  EXPECT_THAT(db_->GetMessageVersion(ctx_, "ghost", 9), ErrorIs(safesqlite::kRecordNotFound));
  ASSERT_THAT(db_->DeleteFolder("ghost-folder", 2), IsOk());
  auto tomb = db_->GetFolderVersion(ctx_, "ghost-folder", 9);
  ASSERT_THAT(tomb, IsOk());
  EXPECT_EQ(tomb->Change, ChangeType::kDeleted);
}

TEST_F(MailboxDBTest, FolderCleanupBeforeVersion) {
  BackupState s;
  ASSERT_THAT(db_->SaveBackupStateWithVersion(s, 4), IsOk());
  StoreFolder("old", "root", 2, ChangeType::kAdded, "Old");
  StoreFolder("seen", "root", 4, ChangeType::kAdded, "Seen");
  // No threshold: nothing happens.
  ASSERT_THAT(db_->ExecuteFolderCleanupBeforeVersion(4), IsOk());
  EXPECT_THAT(db_->GetFolderState("old"), IsOk());
  EXPECT_THAT(db_->GetFolderVersion(ctx_, "old", 9)->Change, ChangeType::kAdded);

  s.FolderCleanupBeforeVersion = 4;
  ASSERT_THAT(db_->SaveBackupState(s), IsOk());
  ASSERT_THAT(db_->ExecuteFolderCleanupBeforeVersion(4), IsOk());
  EXPECT_THAT(db_->GetFolderState("old"), ErrorIs(safesqlite::kRecordNotFound));
  EXPECT_THAT(db_->GetFolderState("seen"), IsOk());
  EXPECT_EQ(db_->GetFolderVersion(ctx_, "old", 4)->Change, ChangeType::kDeleted);
  EXPECT_EQ(db_->GetBackupState()->FolderCleanupBeforeVersion, std::nullopt);
}

TEST_F(MailboxDBTest, StateHelpers) {
  Store("m1", "A", 1, ChangeType::kAdded);
  Store("m2", "A", 3, ChangeType::kAdded);
  Store("m3", "B", 1, ChangeType::kAdded);
  ASSERT_THAT(db_->UpdateMessageStateVersion("m1", 2), IsOk());
  auto m1 = db_->GetMessageState("m1");
  EXPECT_EQ(m1->Version, 2u);
  EXPECT_EQ(m1->ETag, "etag-1");
  EXPECT_THAT(ListedVersions("A", 9), UnorderedElementsAre(1u, 3u));
  auto stale = db_->GetMessageStateBeforeVersionForFolder("A", 3);
  ASSERT_THAT(stale, IsOk());
  ASSERT_EQ(stale->size(), 1u);
  EXPECT_EQ((*stale)[0].MessageID, "m1");

  FolderState f{"A", "Inbox", "root", false, "link", false, 5, 1};
  ASSERT_THAT(db_->SaveFolderState(f), IsOk());
  ASSERT_THAT(db_->ClearFolderCleanupThreshold("A"), IsOk());
  auto got = db_->GetFolderState("A");
  EXPECT_EQ(got->CleanupBeforeVersion, std::nullopt);
  EXPECT_EQ(got->MessageDeltaLink, "link");
  EXPECT_FALSE(got->MessageDeltaDrained);
  EXPECT_EQ(db_->GetAllFolderStates()->size(), 1u);
}

TEST_F(MailboxDBTest, DeletableRowsInAVersionRange) {
  Store("m", "A", 1, ChangeType::kAdded);
  Store("m", "A", 2, ChangeType::kModified);
  Store("m", "A", 3, ChangeType::kModified);
  Store("single", "A", 2, ChangeType::kAdded);
  auto versions = [&](std::uint64_t from, std::uint64_t to, int limit) {
    std::vector<std::string> out;
    auto rows = db_->GetDeletableMessagesInVersionRange(from, to, limit);
    for (const auto& r : *rows) {
      out.push_back(r.MessageID + "@" + std::to_string(r.Version) + "/" + r.FolderID);
    }
    return out;
  };
  EXPECT_THAT(versions(1, 3, 0), ElementsAre("m@2/A"));
  EXPECT_THAT(versions(0, 2, 0), ElementsAre("m@1/A"));
  EXPECT_THAT(versions(0, 3, 0), UnorderedElementsAre("m@1/A", "m@2/A"));
  EXPECT_THAT(versions(0, 3, 1).size(), 1u);
  EXPECT_THAT(versions(2, 3, 0), IsEmpty());

  StoreFolder("f", "root", 1, ChangeType::kAdded, "F");
  ASSERT_THAT(db_->DeleteFolder("f", 2), IsOk());
  auto folders = db_->GetDeletableFolderVersionsInVersionRange(0, 2, 0);
  ASSERT_THAT(folders, IsOk());
  ASSERT_EQ(folders->size(), 1u);
  EXPECT_EQ((*folders)[0].ParentFolderID, "root");

  ASSERT_THAT(db_->DeleteMessageVersions(*db_->GetDeletableMessagesInVersionRange(0, 3, 0)), IsOk());
  ASSERT_THAT(db_->DeleteFolderVersions(*folders), IsOk());
  ASSERT_THAT(db_->DeleteMessageVersions({}), IsOk());
  EXPECT_THAT(ListedVersions("A", 3), UnorderedElementsAre(3u, 2u));  // m@3 and single@2
  EXPECT_THAT(db_->GetMessageVersion(ctx_, "m", 1), ErrorIs(safesqlite::kRecordNotFound));
  EXPECT_EQ(db_->GetFolderVersion(ctx_, "f", 2)->Change, ChangeType::kDeleted);
}

TEST_F(MailboxDBTest, FailedMessages) {
  ASSERT_THAT(db_->CreateFailedRetryMessage("m1", "malwareDetected", 3), IsOk());
  ASSERT_THAT(db_->CreateFailedRetryMessage("m2", "other", 3), IsOk());
  auto entries = db_->GetFailedRetryMessages(100);
  ASSERT_THAT(entries, IsOk());
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].MessageID, "m1");  // oldest first
  auto e = (*entries)[0];
  e.RetryCount = 2;
  e.Error = "again";
  ASSERT_THAT(db_->SaveFailedRetryMessage(e), IsOk());
  EXPECT_EQ(db_->GetFailedRetryMessages(1)->at(0).RetryCount, 2);
  // A new failure of a waiting message starts its count again.
  ASSERT_THAT(db_->CreateFailedRetryMessage("m1", "malwareDetected", 4), IsOk());
  auto again = db_->GetFailedRetryMessages(100);
  for (const auto& x : *again) {
    if (x.MessageID == "m1") {
      EXPECT_EQ(x.RetryCount, 0);
      EXPECT_EQ(x.Version, 4u);
    }
  }
  ASSERT_THAT(db_->MoveToPermanentFailures("m2"), IsOk());
  EXPECT_THAT(db_->raw()->QueryInt("SELECT count(*) FROM failed_permanent_messages WHERE message_id = 'm2' AND "
                                   "error = 'other' AND version = 3"),
              pellix::testing::IsOkAndHolds(1));
  EXPECT_EQ(db_->GetFailedRetryMessages(100)->size(), 1u);
  auto missing = db_->MoveToPermanentFailures("nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "fetch retry message: record not found");
  EXPECT_TRUE(pellix::Is(missing.error(), safesqlite::kRecordNotFound));
  ASSERT_THAT(db_->RemoveFailedRetryMessage("m1"), IsOk());
  EXPECT_THAT(db_->GetFailedRetryMessages(100), pellix::testing::IsOkAndHolds(IsEmpty()));
}

TEST_F(MailboxDBTest, CancelledQueriesStopAndConcurrentWritersAllLand) {
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  cancel();
  EXPECT_THAT(db_->ListMessagesByFolder(ctx, "A", 1, std::nullopt), ErrorIs(pellix::kCanceled));

  std::vector<std::jthread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([this, w] {
      for (int i = 0; i < 50; ++i) {
        std::string id = fmt::format("w{}-{}", w, i);
        EXPECT_THAT(db_->SaveMessage(MessageState{id, "A", "e", 1}, MessageVersion{id, 1, ChangeType::kAdded, "A", ZeroTime()}),
                    IsOk());
      }
    });
  }
  writers.clear();
  EXPECT_THAT(db_->CountMessagesByFolders(ctx_, {"A"}, 1), pellix::testing::IsOkAndHolds(200));
}

TEST(TimeAndChangeType, Texts) {
  EXPECT_EQ(FormatTime(ZeroTime()), "0001-01-01 00:00:00+00:00");
  EXPECT_EQ(FormatTime(At("2024-03-04T10:00:00.250Z")), "2024-03-04 10:00:00.25+00:00");
  EXPECT_EQ(FormatTime(At("2024-03-04 12:00:00+02:00")), "2024-03-04 10:00:00+00:00");
  EXPECT_EQ(ParseTime(FormatTime(At("1999-12-31T23:59:59.123456Z"))), At("1999-12-31T23:59:59.123456Z"));
  EXPECT_FALSE(ParseTime("2024-13-01T00:00:00Z").has_value());
  EXPECT_FALSE(ParseTime("yesterday").has_value());
  EXPECT_EQ(String(ChangeType::kAdded), "Added");
  EXPECT_EQ(String(ChangeType::kDeleted), "Deleted");
  EXPECT_EQ(String(ChangeType::kUnknown), "Unknown");
  EXPECT_EQ(String(static_cast<ChangeType>(7)), "Unknown(7)");
}

}  // namespace
}  // namespace tavix::protect::m365backup::mailbox
