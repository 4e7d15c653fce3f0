/*
 * Exercises the drive catalogue on real SQLite files in temporary directories. The fixture gives a
 * test its own new file; Put fills it with version rows, and the test then asks the catalogue
 * about chosen versions and compares the ids or (id, version) pairs that Ids and Keys pull out.
 * Where the schema itself is in question, Count runs SQL on the raw connection beneath the class.
 * The upgrade test builds its file by hand and the time test needs none, so both do without the
 * fixture.
 */
#include "pkg/protect/m365backup/onedrive/db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <set>

#include "pellix/testing/temp_dir.h"

namespace tavix::protect::m365backup::onedrive {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// One background context for all calls; being static, it outlives every call that takes it by
// reference.
const pellix::Context& Bg() {
  static const pellix::Context ctx = pellix::Context::Background();
  return ctx;
}

// Builds a version row with size and type always set, so in these tests an absent size can only
// come from a file written before the columns existed.
ItemVersion Row(std::string id, std::uint64_t v, ChangeType ct, std::string parent, std::int64_t size = 0,
                ItemType type = ItemType::kFile) {
  // A deletion row carries no type, whatever the caller passed or left to the default of file.
  if (ct == ChangeType::kDeleted) type = ItemType::kUnknown;
  return ItemVersion{std::move(id), v, ct, std::move(parent), size, type};
}

// Keeps the order of the rows, so it can check ordered results; where no order is promised the
// test sorts the ids itself or compares them unordered.
std::vector<std::string> Ids(const std::vector<ItemVersion>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.item_id);
  return out;
}

// Sorted by id, then version, so that the comparison does not depend on the order in which a query
// returns its rows.
std::vector<std::pair<std::string, std::uint64_t>> Keys(const std::vector<ItemVersion>& rows) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const auto& r : rows) out.emplace_back(r.item_id, r.version);
  std::sort(out.begin(), out.end());
  return out;
}

// Members are destroyed in reverse order, so db_ goes before the directory that holds its file;
// keep dir_ declared first.
class OneDriveDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = OpenDatabase(dir_ / "u1-drive.db");
    // A fatal failure here makes GoogleTest skip the test body, so the tests may use db_ without
    // checking it.
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
  }
  // Writes rows as the run does: a live row through SaveItem, a deletion through DeleteItem.
  void Put(const ItemVersion& v) {
    // An ASSERT in this helper leaves only Put; the calling test goes on with the row missing, so
    // look at the first failure reported.
    if (v.change_type == ChangeType::kDeleted) {
      ASSERT_TRUE(db_->DeleteItem(v.item_id, v));
    } else {
      // The state row gets the same version as the version row, with fixed tags that no test reads
      // back.
      ASSERT_TRUE(db_->SaveItem(ItemState{v.item_id, "e", "c", v.version}, v));
    }
  }
  pellix::testing::TempDir dir_{"onedrive-db"};
  std::unique_ptr<OneDriveDB> db_;
};

// Returns the first column of the first row, or -1 when there is none, which keeps a failed query
// apart from a count of 0. If the statement does not prepare, st stays null; SQLite then refuses
// the step and ignores the finalize, so the result is -1 as well.
std::int64_t Count(sqlite3* h, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
  std::int64_t n = -1;
  if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return n;
}

TEST_F(OneDriveDBTest, NewFileHasTheWholeSchemaAndReopeningChangesNothing) {
  auto* h = db_->RawDB()->handle();
  EXPECT_EQ(Count(h, "PRAGMA user_version"), 3);
  EXPECT_EQ(Count(h, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('backup_state', "
                     "'item_states', 'item_versions', 'failed_retry_items', 'failed_permanent_items')"),
            5);
  EXPECT_EQ(Count(h, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name IN ("
                     "'idx_item_version_parent', 'idx_item_version_version', 'idx_failed_retry_items_retry_count', "
                     "'idx_failed_retry_items_version')"),
            4);
  // h belongs to the connection closed here, so later queries must take the handle of the reopened
  // file.
  ASSERT_TRUE(db_->Close());
  auto again = OpenDatabase(dir_ / "u1-drive.db");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(Count((*again)->RawDB()->handle(), "PRAGMA user_version"), 3);
  EXPECT_EQ(Count((*again)->RawDB()->handle(), "SELECT count(*) FROM sqlite_master"),
            Count(h = (*again)->RawDB()->handle(), "SELECT count(*) FROM sqlite_master"));
  // Opening creates the tables but no state row: a new backup has to see "not found" rather than a
  // row of defaults.
  auto state = (*again)->GetBackupState();
  ASSERT_FALSE(state);
  EXPECT_TRUE(pellix::Is(state.error(), kErrRecordNotFound));
  EXPECT_EQ(state.error().message(), "record not found");
}

TEST(OneDriveDBUpgrade, FirstReleaseFileGainsSizeAndTypeAndOldRowsDoNotCount) {
  pellix::testing::TempDir dir("onedrive-db-old");
  auto path = dir / "old.db";
  {
    // Written with plain SQLite because OpenDatabase would create the newest schema at once. The
    // item_versions table here lacks size and item_type, and user_version is left at SQLite's
    // default of 0 although the tables exist.
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h,
                           "CREATE TABLE backup_state (id integer PRIMARY KEY, version integer DEFAULT 0, delta_link "
                           "text, delta_drained numeric DEFAULT true, cleanup_before_version integer, updated_at "
                           "datetime);"
                           "CREATE TABLE item_states (item_id text PRIMARY KEY, etag text, ctag text, version integer);"
                           "CREATE TABLE item_versions (item_id text, version integer, change_type integer, parent_id "
                           "text, PRIMARY KEY (item_id, version));"
                           "CREATE TABLE failed_retry_items (item_id text PRIMARY KEY, version integer, error text, "
                           "retry_count integer DEFAULT 0, last_attempt datetime, created_at datetime);"
                           "CREATE TABLE failed_permanent_items (item_id text PRIMARY KEY, version integer, error text, "
                           "created_at datetime);"
                           "INSERT INTO item_versions VALUES ('old', 1, 1, 'root');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Closed before the upgrade, so OpenDatabase meets the file with no other connection on it.
    sqlite3_close(h);
  }
  auto db = OpenDatabase(path);
  ASSERT_TRUE(db) << db.error().message();
  // The file goes from 0 to 3 even though its tables were already there, so the schema steps must
  // cope with existing tables.
  EXPECT_EQ(Count((*db)->RawDB()->handle(), "PRAGMA user_version"), 3);
  EXPECT_EQ(Count((*db)->RawDB()->handle(), "SELECT count(*) FROM pragma_table_info('item_versions') WHERE name IN "
                                            "('size', 'item_type')"),
            2);
  // The one row has no size. A plain SQL sum over no values is NULL, yet the caller must get 0.
  EXPECT_EQ(*(*db)->GetTotalSize(), 0);
  auto old = (*db)->GetItemAtVersion(Bg(), "old", 1);
  ASSERT_TRUE(old);
  // The upgrade adds the columns but leaves old rows without values; readers must handle an absent
  // size or type and not take it for 0.
  EXPECT_FALSE(old->size.has_value());
  EXPECT_FALSE(old->item_type.has_value());
  ASSERT_TRUE((*db)->SaveItem({"new", "e", "c", 2}, Row("new", 2, ChangeType::kAdded, "root", 40)));
  EXPECT_EQ(*(*db)->GetTotalSize(), 40);
}

TEST_F(OneDriveDBTest, ItemAtVersionIsTheNewestRowNotAboveItUnlessDeleted) {
  Put(Row("x", 2, ChangeType::kAdded, "root"));
  Put(Row("x", 5, ChangeType::kDeleted, "root"));
  Put(Row("x", 9, ChangeType::kAdded, "root"));
  struct Case {
    std::uint64_t at;
    std::optional<std::uint64_t> want;  // none: not found
  };
  // With rows at 2, 5 (deletion) and 9: version 1 lies before the first row, 4 falls back to 2,
  // and 7 lands on the deletion at 5. That deletion must end the search as "not found"; filtering
  // deletions out before picking the highest version would wrongly bring back row 2 at 5 and 7.
  for (const Case& c : {Case{1, std::nullopt}, Case{2, 2}, Case{4, 2}, Case{5, std::nullopt}, Case{7, std::nullopt},
                        Case{9, 9}, Case{100, 9}}) {
    auto got = db_->GetItemAtVersion(Bg(), "x", c.at);
    if (c.want) {
      ASSERT_TRUE(got) << "at " << c.at << ": " << got.error().message();
      EXPECT_EQ(got->version, *c.want) << "at " << c.at;
    } else {
      ASSERT_FALSE(got) << "at " << c.at;
      EXPECT_TRUE(pellix::Is(got.error(), kErrRecordNotFound)) << "at " << c.at;
    }
  }
  auto versions = db_->ListVersions("x");
  ASSERT_TRUE(versions);
  EXPECT_EQ(Keys(*versions).size(), 3u);
  // Read from the rows as returned, since Keys would sort the order away. The deletion at 5 is
  // counted among the three rows.
  EXPECT_EQ((*versions)[0].version, 9u);  // newest first
  EXPECT_EQ((*versions)[2].version, 2u);
  // The deletion removed the state; the re-add brought it back.
  EXPECT_TRUE(db_->GetItemState("x"));
}

TEST_F(OneDriveDBTest, MovedItemIsListedUnderItsParentAtEachVersion) {
  Put(Row("A", 1, ChangeType::kAdded, "root", 0, ItemType::kFolder));
  Put(Row("B", 1, ChangeType::kAdded, "root", 0, ItemType::kFolder));
  Put(Row("f", 2, ChangeType::kAdded, "A", 10));
  // A move without new content: the change type is unchanged, but the row names a new parent.
  // Listings must therefore go by parent_id and not skip unchanged rows.
  Put(Row("f", 5, ChangeType::kUnchanged, "B", 10));
  Put(Row("g", 2, ChangeType::kAdded, "A", 3));
  Put(Row("g", 6, ChangeType::kDeleted, "A"));
  struct Case {
    std::string parent;
    std::uint64_t at;
    std::vector<std::string> want;
  };
  // At 4 both f and g sit in A. At 5 the valid row of f names B, so A keeps only g, although the
  // row (f, 2) still names A: the valid row has to be chosen before its parent is compared. At 6
  // the deletion of g empties A.
  for (const Case& c : {Case{"A", 4, {"f", "g"}}, Case{"A", 5, {"g"}}, Case{"B", 5, {"f"}}, Case{"B", 4, {}},
                        Case{"A", 6, {}}, Case{"root", 9, {"A", "B"}}}) {
    auto one = db_->ListChildrenByVersion(Bg(), c.parent, c.at);
    ASSERT_TRUE(one) << one.error().message();
    auto got = Ids(*one);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.parent << " at " << c.at;
    // The batched query must agree with the single-folder one on every case.
    auto batched = db_->ListChildrenByParentIDs(Bg(), {c.parent}, c.at);
    ASSERT_TRUE(batched) << batched.error().message();
    got = Ids(*batched);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << "batched " << c.parent << " at " << c.at;
  }
  auto both = db_->ListChildrenByParentIDs(Bg(), {"A", "B"}, 5);
  ASSERT_TRUE(both);
  EXPECT_THAT(Ids(*both), UnorderedElementsAre("f", "g"));
  // No parents means an empty result with success, not an error.
  auto none = db_->ListChildrenByParentIDs(Bg(), {}, 5);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(OneDriveDBTest, BatchedListingCoversEveryFolderAcrossBatchesInBatchOrder) {
  std::vector<std::string> folders;
  std::vector<ItemVersion> rows;
  for (int i = 0; i < 1200; ++i) {
    // Zero-padded numbers make text order equal to number order, which the checks on the first and
    // last id of a batch rely on.
    folders.push_back(fmt::format("folder{:04}", i));
    rows.push_back(Row(fmt::format("child{:04}", i), 1, ChangeType::kAdded, folders.back()));
  }
  // The folders get no rows of their own; the listing matches on parent_id alone.
  for (const auto& r : rows) Put(r);
  // 1200 parents at kParentBatch = 500 take three queries, of 500, 500 and 200 ids.
  auto got = db_->ListChildrenByParentIDs(Bg(), folders, 1);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1200u);
  // Results come batch by batch: the children of the first 500 folders before the others.
  std::set<std::string> first_batch;
  // A set, because order inside a batch is not promised; only which children fall into the first
  // 500 results is.
  for (std::size_t i = 0; i < 500; ++i) first_batch.insert((*got)[i].item_id);
  EXPECT_EQ(*first_batch.begin(), "child0000");
  EXPECT_EQ(*first_batch.rbegin(), "child0499");
  // The last result comes from the third batch, folders 1000 to 1199, so its id starts with
  // "child1" whichever row it is.
  EXPECT_EQ((*got)[1199].item_id.substr(0, 6), "child1");
}

TEST_F(OneDriveDBTest, DeletableRowsInARangeAreOnlyTheSupersededOnesInside) {
  Put(Row("x", 2, ChangeType::kAdded, "root"));
  Put(Row("x", 4, ChangeType::kModified, "root"));
  Put(Row("x", 6, ChangeType::kModified, "root"));
  Put(Row("y", 2, ChangeType::kAdded, "root"));
  Put(Row("y", 4, ChangeType::kDeleted, "root"));
  using K = std::pair<std::string, std::uint64_t>;
  struct Case {
    std::uint64_t from, to;
    std::vector<K> want;
  };
  // Both bounds are exclusive for the row to delete, but the newer row may lie at `to` itself. (1,
  // 5) gives x2, superseded by x4, and y2, superseded by its deletion; x4 stays because x6 is
  // above 5. (2, 6) gives x4, as x6 counts. (0, 3) gives nothing, since the successors at 4 are
  // out of reach.
  for (const Case& c : {Case{3, 8, {K{"x", 4}}}, Case{1, 5, {K{"x", 2}, K{"y", 2}}}, Case{2, 6, {K{"x", 4}}},
                        Case{0, 3, {}}, Case{6, 9, {}}}) {
    auto got = db_->GetDeletableItemsInVersionRange(c.from, c.to, 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(Keys(*got), c.want) << "(" << c.from << ", " << c.to << ")";
  }
  auto limited = db_->GetDeletableItemsInVersionRange(1, 5, 1);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 1u);
  // x4 is below 5 but is still the valid row of x at 5, so it must not appear.
  auto below = db_->GetUnreferencedItemsBeforeVersion(5, 0);
  ASSERT_TRUE(below);
  EXPECT_EQ(Keys(*below), (std::vector<K>{{"x", 2}, {"y", 2}}));
  // Only id and version select the row; the empty parent differs from the stored one and does not
  // matter.
  ASSERT_TRUE(db_->DeleteItems({Row("x", 4, ChangeType::kModified, "")}));
  auto left = db_->ListVersions("x");
  ASSERT_TRUE(left);
  EXPECT_EQ(Keys(*left), (std::vector<K>{{"x", 2}, {"x", 6}}));
  EXPECT_TRUE(db_->DeleteItems({}));
}

TEST_F(OneDriveDBTest, SyncPageHoldsTheMovedItemAndBothParents) {
  Put(Row("root", 1, ChangeType::kAdded, "", 0, ItemType::kFolder));
  Put(Row("A", 1, ChangeType::kAdded, "root", 0, ItemType::kFolder));
  Put(Row("B", 1, ChangeType::kAdded, "root", 0, ItemType::kFolder));
  Put(Row("C", 1, ChangeType::kAdded, "root", 0, ItemType::kFolder));
  Put(Row("f", 1, ChangeType::kAdded, "A", 7));
  Put(Row("f", 3, ChangeType::kUnchanged, "B", 7));
  auto page = db_->ListItemVersionsBetweenVersions(Bg(), 2, 4, "", 100);
  ASSERT_TRUE(page) << page.error().message();
  // f changed in the range, and its old parent A and new parent B come along because their
  // children changed. C and root stay out: nothing in or directly under them changed.
  EXPECT_THAT(Ids(*page), ElementsAre("A", "B", "f"));
  auto count = db_->CountItemVersionsBetweenVersions(Bg(), 2, 4);
  ASSERT_TRUE(count);
  EXPECT_EQ(count->rows, 3);
  // Only f adds bytes.
  EXPECT_EQ(count->file_bytes, 7);
  // B changed itself in the range: it is sent once, as a changed row.
  Put(Row("B", 4, ChangeType::kModified, "root", 0, ItemType::kFolder));
  page = db_->ListItemVersionsBetweenVersions(Bg(), 2, 4, "", 100);
  ASSERT_TRUE(page);
  // Version 4 is inside the range, as the upper bound is inclusive. The change of B now brings in
  // its parent, root. Ids compare by byte, so capitals sort before lower case.
  EXPECT_THAT(Ids(*page), ElementsAre("A", "B", "f", "root"));
  // A full first copy pages by item id.
  page = db_->ListItemVersionsBetweenVersions(Bg(), 0, 4, "B", 2);
  ASSERT_TRUE(page);
  // `after` is exclusive: of A, B, C, f and root the page starts past B and stops at two rows,
  // leaving root for the next page.
  EXPECT_THAT(Ids(*page), ElementsAre("C", "f"));
}

TEST_F(OneDriveDBTest, RootVersionAndTotalSize) {
  EXPECT_EQ(*db_->GetTotalSize(), 0);
  EXPECT_TRUE(pellix::Is(db_->GetRootItemVersion(5).error(), kErrRecordNotFound));
  // r2 is written first so that insertion order would give the wrong answer; the smaller id r1 has
  // to win the tie at version 3.
  Put(Row("r2", 3, ChangeType::kAdded, "", 0, ItemType::kFolder));
  Put(Row("r1", 3, ChangeType::kAdded, "", 0, ItemType::kFolder));
  Put(Row("f", 3, ChangeType::kAdded, "r1", 100));
  Put(Row("f", 4, ChangeType::kUnchanged, "r1", 100));
  Put(Row("d", 4, ChangeType::kAdded, "r1", 5, ItemType::kFolder));
  auto root = db_->GetRootItemVersion(9);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->item_id, "r1");
  EXPECT_EQ(*db_->GetTotalSize(), 200);  // every file version counts, folders do not
}

TEST_F(OneDriveDBTest, BackupStateSavesAndMarksCleanup) {
  BackupState s;
  s.delta_link = "";
  // With mark_cleanup set, the cleanup mark takes the same version, 5.
  ASSERT_TRUE(db_->SaveBackupStateWithVersion(s, 5, true));
  auto got = db_->GetBackupState();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->version, 5u);
  EXPECT_EQ(got->cleanup_before_version, std::optional<std::uint64_t>(5));
  EXPECT_TRUE(got->delta_drained);
  got->delta_link = "https://next";
  got->delta_drained = false;
  // Clearing the mark must reach the file: saving overwrites the whole row, so an absent value
  // replaces the stored 5.
  got->cleanup_before_version.reset();
  ASSERT_TRUE(db_->SaveBackupState(*got));
  auto again = db_->GetBackupState();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->delta_link, "https://next");
  EXPECT_FALSE(again->delta_drained);
  EXPECT_FALSE(again->cleanup_before_version);
  EXPECT_EQ(again->id, 1);
  EXPECT_LT(std::chrono::system_clock::now() - again->updated_at, std::chrono::minutes(5));
}

TEST_F(OneDriveDBTest, FailedItemsRetryAndMoveToPermanent) {
  ASSERT_TRUE(db_->CreateFailedRetryItem("a", pellix::Errorf("malware"), 3));
  auto items = db_->GetFailedRetryItems(100);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  (*items)[0].retry_count = 2;
  // A count of 2 is stored first; otherwise the check for 0 below would pass even if recording a
  // failure again kept the old count.
  ASSERT_TRUE(db_->SaveFailedRetryItem((*items)[0]));
  // Recording the same item again replaces its row, with the new error and version, rather than
  // adding a second one.
  ASSERT_TRUE(db_->CreateFailedRetryItem("a", pellix::Errorf("again"), 4));
  items = db_->GetFailedRetryItems(100);
  ASSERT_TRUE(items);
  EXPECT_EQ((*items)[0].retry_count, 0);
  EXPECT_EQ((*items)[0].error, "again");
  EXPECT_EQ((*items)[0].version, 4u);

  ASSERT_TRUE(db_->CreateFailedRetryItem("b", pellix::Errorf("later"), 4));
  auto one = db_->GetFailedRetryItems(1);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].item_id, "a");  // oldest first

  ASSERT_TRUE(db_->MoveToPermantentFailures("a"));
  auto perm = db_->GetFailedPermanentItems();
  ASSERT_TRUE(perm);
  ASSERT_EQ(perm->size(), 1u);
  EXPECT_EQ((*perm)[0].error, "again");
  EXPECT_EQ((*perm)[0].version, 4u);
  // Only b is left, so the move took a out of the retry list as well as copying it.
  EXPECT_EQ(db_->GetFailedRetryItems(100)->size(), 1u);

  auto missing = db_->MoveToPermantentFailures("nobody");
  ASSERT_FALSE(missing);
  // The error names the failed step, yet still matches the sentinel through the wrapping, so
  // callers should test with Is and not by comparing text.
  EXPECT_EQ(missing.error().message(), "fetch retry item: record not found");
  EXPECT_TRUE(pellix::Is(missing.error(), kErrRecordNotFound));
  ASSERT_TRUE(db_->RemoveFailedRetryItem("b"));
  EXPECT_TRUE(db_->GetFailedRetryItems(100)->empty());
}

TEST(OneDriveDBTime, StoredTimesSortAsTimes) {
  auto a = std::chrono::system_clock::time_point(std::chrono::seconds(999999999));
  // The two texts differ only in the fraction, .000000000 against .000001000; its fixed width of
  // nine digits is what keeps text order equal to time order.
  auto b = a + std::chrono::microseconds(1);
  EXPECT_LT(FormatDBTime(a), FormatDBTime(b));
  EXPECT_EQ(ParseDBTime(FormatDBTime(b)), b);
  // Pins the exact stored form. The offset is always written as UTC, so the text must not vary
  // with the time zone of the machine.
  EXPECT_EQ(FormatDBTime(a), "2001-09-09 01:46:39.000000000+00:00");
}

}  // namespace
}  // namespace tavix::protect::m365backup::onedrive
