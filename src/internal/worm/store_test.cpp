/*
 * Runs the retention store against a migrated database and checks it two ways: through its own
 * calls and through plain SQL on the ledger tables. A StoreTest case starts from emptied tables
 * and a fresh drive id, writes rows with the helpers `File` and `Pending`, calls the store and
 * compares what is left. Where a call takes the time as an argument, the cases pass the fixed
 * `kNow`, so boundaries are hit exactly. The list sizes are picked to cross the store's chunk and
 * page limits. LockedAt and PendingDeadline are tested as plain functions.
 */
#include "internal/worm/store.h"

#include <chrono>

#include <gtest/gtest.h>

#include "internal/model/modeltest/modeltest.h"
#include "pkg/tvorm/codec.h"

namespace tavix::worm {
namespace {

using namespace std::chrono_literals;

// 28 December 2026, 10:00. Offsets of a second or a microsecond from it land exactly beside an
// expiry, which a running clock could not promise.
const Time kNow = Time(std::chrono::sys_days(std::chrono::year(2026) / 12 / 28).time_since_epoch()) + 10h;

// The path follows from the inode (7 gives "/f7"), so files of one drive never share a path by
// accident.
model::WormFile File(const Uuid& drive, std::int64_t ino, std::optional<Time> expires, std::string status = "immutable") {
  model::WormFile f;
  f.drive_id = drive;
  f.ino = ino;
  f.path = "/f" + std::to_string(ino);
  f.lock_status = std::move(status);
  f.locked_at = kNow - 1h;
  f.expires_at = expires;
  return f;
}

// `lock_ref` is always one hour before the deadline; the recompute case relies on that distance.
model::WormPending Pending(const Uuid& drive, std::int64_t ino, Time deadline) {
  model::WormPending p;
  p.drive_id = drive;
  p.ino = ino;
  p.path = "/p" + std::to_string(ino);
  p.lock_ref = deadline - 1h;
  p.deadline = deadline;
  return p;
}

class StoreTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // Several cases count whole tables without a drive filter, and an empty name list asks for all
    // drives, so rows left by an earlier case would change the results.
    ExecScript("DELETE FROM worm_files; DELETE FROM worm_ancestors; DELETE FROM worm_pending; DELETE FROM shared_drives;");
    store_ = std::make_unique<Store>(Db());
  }
  // For statements that return a row, as count(*) does; without one, at(0) throws.
  std::int64_t Count(const std::string& sql) { return std::stoll(Strings(sql).at(0)); }
  // Gives "inode@expiry" per ancestor row, such as "20@forever" when the expiry is null. It
  // filters by file inode alone, so it suits cases where one drive uses that inode.
  std::vector<std::string> Ancestors(std::int64_t file) {
    return Strings("SELECT ancestor_ino::text || '@' || coalesce(expires_at::text, 'forever') FROM worm_ancestors "
                   "WHERE file_ino = " + std::to_string(file) + " ORDER BY ancestor_ino");
  }
  Uuid drive_ = tvorm::NewUuid();
  std::unique_ptr<Store> store_;
  pellix::Context ctx_ = pellix::Context::Background();
};

TEST(LockedAt, ExpiryEqualToNowIsExpired) {
  EXPECT_TRUE(LockedAt(std::nullopt, kNow));
  // A single microsecond shows that the comparison is not rounded to seconds.
  EXPECT_TRUE(LockedAt(kNow + 1us, kNow));
  EXPECT_FALSE(LockedAt(kNow, kNow));
  EXPECT_FALSE(LockedAt(kNow - 1s, kNow));
}

// Each file gets a folder of its own (file 2 has folder 200), so a folder's answer can be traced
// to one expiry.
TEST_F(StoreTest, ExpiryBoundariesInEveryLockQuestion) {
  // 1: expires exactly now, 2: one second later, 3: forever, 4: expired an hour ago.
  ASSERT_TRUE(store_->Lock(ctx_, File(drive_, 1, kNow), {100}));
  ASSERT_TRUE(store_->Lock(ctx_, File(drive_, 2, kNow + 1s), {200}));
  ASSERT_TRUE(store_->Lock(ctx_, File(drive_, 3, std::nullopt), {300}));
  ASSERT_TRUE(store_->Lock(ctx_, File(drive_, 4, kNow - 1h), {400}));

  auto dirs = store_->ContainsLockedDirs(ctx_, drive_, {100, 200, 300, 400, 999}, kNow);
  ASSERT_TRUE(dirs);
  // Folders without a locked file are absent from the map rather than false; 999 was never
  // recorded as an ancestor at all.
  EXPECT_EQ(*dirs, (std::map<std::int64_t, bool>{{200, true}, {300, true}}));
  for (auto [dir, want] : std::vector<std::pair<std::int64_t, bool>>{{100, false}, {200, true}, {300, true}, {400, false}}) {
    auto got = store_->ContainsLockedDir(ctx_, drive_, dir, kNow);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want) << dir;
  }
  // Only the file expiring now, at the upper bound; the lower bound is left out.
  auto expired = store_->ExpiredBetween(ctx_, drive_, kNow - 1h, kNow);
  ASSERT_TRUE(expired);
  // File 4 expires at exactly `from` and is excluded, file 2 lies one second past `to`, and file 3
  // has no expiry to compare.
  ASSERT_EQ(expired->size(), 1u);
  EXPECT_EQ(expired->front().ino, 1);

  // A drive whose only row expires now holds nothing locked.
  const Uuid other = tvorm::NewUuid(), empty = tvorm::NewUuid();
  // Inode 1 exists in `drive_` too: rows are told apart by drive and inode together.
  ASSERT_TRUE(store_->Lock(ctx_, File(other, 1, kNow), {}));
  auto drive_locked = store_->ContainsLockedDrive(ctx_, other, kNow);
  ASSERT_TRUE(drive_locked);
  EXPECT_FALSE(*drive_locked);
  auto drives = store_->ContainsLockedDrives(ctx_, {drive_, other, empty}, kNow);
  ASSERT_TRUE(drives);
  EXPECT_EQ(*drives, (std::map<Uuid, bool>{{drive_, true}}));
  // Here an empty list means no drives, unlike in the DriveConfigs calls, where it means all.
  auto none = store_->ContainsLockedDrives(ctx_, {}, kNow);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(StoreTest, LockReplacesAncestorsAndKeepsCreationTime) {
  ASSERT_TRUE(store_->Lock(ctx_, File(drive_, 7, kNow + 1h), {10, 11, 10, 12}));
  EXPECT_EQ(Ancestors(7).size(), 3u);  // 10 listed twice gives one row
  const auto created = Strings("SELECT created_at::text FROM worm_files WHERE ino = 7").at(0);

  auto again = File(drive_, 7, std::nullopt, "appendOnly");
  again.path = "/moved";
  // The second Lock passes no ancestors, which must clear the three old rows instead of leaving
  // them in place.
  ASSERT_TRUE(store_->Lock(ctx_, again, {}));
  EXPECT_TRUE(Ancestors(7).empty());
  auto row = store_->Get(ctx_, drive_, 7);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->path, "/moved");
  EXPECT_EQ((*row)->lock_status, "appendOnly");
  EXPECT_FALSE((*row)->expires_at);
  EXPECT_EQ(Strings("SELECT created_at::text FROM worm_files WHERE ino = 7").at(0), created);

  // Two levels: the result succeeds, and the optional inside it is empty. A missing row is an
  // answer, not an error.
  auto missing = store_->Get(ctx_, drive_, 8);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(StoreTest, LockBatchDropsDuplicatesFirstPlaceLastValue) {
  std::vector<LockRow> rows{{File(drive_, 1, kNow + 1h), {10}}, {File(drive_, 2, kNow + 1h), {10}},
                            {File(drive_, 1, std::nullopt, "appendOnly"), {20}}};
  auto deduped = DedupLockRows(rows);
  ASSERT_EQ(deduped.size(), 2u);
  EXPECT_EQ(deduped[0].file.ino, 1);
  EXPECT_EQ(deduped[0].file.lock_status, "appendOnly");
  EXPECT_EQ(deduped[1].file.ino, 2);

  ASSERT_TRUE(store_->LockBatch(ctx_, rows));
  auto got = store_->Get(ctx_, drive_, 1);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->lock_status, "appendOnly");
  // The ancestors come from the last duplicate as well; a merge of both lists would also show
  // inode 10.
  EXPECT_EQ(Ancestors(1), std::vector<std::string>{"20@forever"});
}

// 1025 rows split into 512, 512 and 1, so the bad last row is alone in the third chunk.
TEST_F(StoreTest, LockBatchOf1025RowsStopsAtTheFailingThirdChunk) {
  // A check constraint makes the database itself refuse one chosen row.
  ExecScript("ALTER TABLE worm_files ADD CONSTRAINT refuse_bad CHECK (path <> '/bad')");
  std::vector<LockRow> rows;
  for (int i = 1; i <= 1025; ++i) rows.push_back({File(drive_, i, kNow + 1h), {1, 2}});
  rows.back().file.path = "/bad";
  auto st = store_->LockBatch(ctx_, rows);
  // Dropped before the first assertion, because a failing ASSERT leaves the function at once and
  // the constraint would stay on the table.
  ExecScript("ALTER TABLE worm_files DROP CONSTRAINT refuse_bad");
  ASSERT_FALSE(st);
  EXPECT_EQ(Count("SELECT count(*) FROM worm_files"), 1024);
  // Two ancestors for each of the 1024 kept files; the failed chunk left neither a file nor an
  // ancestor row.
  EXPECT_EQ(Count("SELECT count(*) FROM worm_ancestors"), 2048);
  auto n = store_->CountLocked(ctx_, drive_);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1024);
}

TEST_F(StoreTest, ExtendRetentionMovesTheFileAndItsAncestors) {
  ASSERT_TRUE(store_->Lock(ctx_, File(drive_, 5, kNow + 1h), {50, 51}));
  ASSERT_TRUE(store_->ExtendRetention(ctx_, drive_, 5, std::nullopt));
  // Ancestor rows carry their own copy of the expiry, which folder questions depend on, so it has
  // to move with the file's.
  EXPECT_EQ(Ancestors(5), (std::vector<std::string>{"50@forever", "51@forever"}));
  auto row = store_->Get(ctx_, drive_, 5);
  ASSERT_TRUE(row && *row);
  EXPECT_FALSE((*row)->expires_at);
  ASSERT_TRUE(store_->ExtendRetention(ctx_, drive_, 404, kNow));  // no row: no error
  ASSERT_TRUE(store_->SetLockStatus(ctx_, drive_, 5, "immutable"));
}

TEST_F(StoreTest, RemoveManyTakesAncestorsAlongAndPagesByInode) {
  std::vector<LockRow> rows;
  for (int i = 1; i <= 1200; ++i) rows.push_back({File(drive_, i, std::nullopt), {9}});
  ASSERT_TRUE(store_->LockBatch(ctx_, rows));
  // `after` is exclusive: of 1200 inodes, 1001 to 1200 remain, fewer than the limit of 1000.
  auto page = store_->LockedInosPage(ctx_, drive_, 1000, 1000);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 200u);
  EXPECT_EQ(page->front(), 1001);
  std::vector<std::int64_t> gone;
  for (int i = 1; i <= 1100; ++i) gone.push_back(i);
  // 1100 inodes need three statements of 500, 500 and 100.
  ASSERT_TRUE(store_->RemoveMany(ctx_, drive_, gone));
  ASSERT_TRUE(store_->RemoveMany(ctx_, drive_, {}));
  EXPECT_EQ(Count("SELECT count(*) FROM worm_files"), 100);
  // Every file has the one ancestor 9, so the ancestor count must equal the number of files left.
  EXPECT_EQ(Count("SELECT count(*) FROM worm_ancestors"), 100);
  ASSERT_TRUE(store_->Remove(ctx_, drive_, 1200));
  EXPECT_EQ(Count("SELECT count(*) FROM worm_ancestors"), 99);
}

TEST_F(StoreTest, FilesByInosReadsChunksOfTheListedRows) {
  std::vector<LockRow> rows;
  std::vector<std::int64_t> asked;
  for (int i = 1; i <= 600; ++i) {
    rows.push_back({File(drive_, i, std::nullopt), {}});
    asked.push_back(i * 2);  // every second one exists
  }
  ASSERT_TRUE(store_->LockBatch(ctx_, rows));
  auto got = store_->FilesByInos(ctx_, drive_, asked);
  ASSERT_TRUE(got);
  // The 600 inodes asked for are 2, 4 up to 1200, sent as chunks of 512 and 88. Rows exist up to
  // 600, which leaves 300 hits.
  EXPECT_EQ(got->size(), 300u);
  EXPECT_TRUE(got->contains(600));
  EXPECT_FALSE(got->contains(601));
  auto none = store_->FilesByInos(ctx_, drive_, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(StoreTest, DuePendingAfterBreaksDeadlineTiesByInode) {
  // Inserted out of order on purpose: three rows share a deadline, and inode 8 is due one second
  // too late.
  std::vector<model::WormPending> rows{Pending(drive_, 3, kNow - 1h), Pending(drive_, 1, kNow - 1h),
                                       Pending(drive_, 2, kNow - 1h), Pending(drive_, 0, kNow - 2h),
                                       Pending(drive_, 9, kNow - 30min), Pending(drive_, 8, kNow + 1s)};
  ASSERT_TRUE(store_->UpsertPendingBatch(ctx_, rows));
  auto first = store_->DuePending(ctx_, drive_, kNow);
  ASSERT_TRUE(first);
  std::vector<std::int64_t> order;
  for (const auto& r : *first) order.push_back(r.ino);
  EXPECT_EQ(order, (std::vector<std::int64_t>{0, 1, 2, 3, 9}));
  // The cursor is the pair (kNow - 1h, 1). Continuing by deadline alone would either skip inodes 2
  // and 3 or return inode 1 again.
  auto after = store_->DuePendingAfter(ctx_, drive_, kNow, (*first)[1]);  // ino 1 at kNow - 1h
  ASSERT_TRUE(after);
  order.clear();
  for (const auto& r : *after) order.push_back(r.ino);
  EXPECT_EQ(order, (std::vector<std::int64_t>{2, 3, 9}));
}

TEST_F(StoreTest, PendingUpsertsDeletesAndDuplicates) {
  auto a = Pending(drive_, 1, kNow), b = Pending(drive_, 1, kNow + 1h);
  b.path = "/renamed";
  // Inode 1 appears twice in one batch, and the later row `b` must win.
  ASSERT_TRUE(store_->UpsertPendingBatch(ctx_, {a, Pending(drive_, 2, kNow), b}));
  EXPECT_EQ(Strings("SELECT path FROM worm_pending WHERE ino = 1"), std::vector<std::string>{"/renamed"});
  // A path without a row is simply ignored; "/p2" is the path `Pending` gave inode 2.
  ASSERT_TRUE(store_->DeletePendingByPaths(ctx_, drive_, {"/p2", "/nothing"}));
  EXPECT_EQ(Count("SELECT count(*) FROM worm_pending"), 1);
  ASSERT_TRUE(store_->DeletePendingByInos(ctx_, drive_, {1}));
  EXPECT_EQ(Count("SELECT count(*) FROM worm_pending"), 0);
  ASSERT_TRUE(store_->UpsertPending(ctx_, a));
  ASSERT_TRUE(store_->PurgePending(ctx_, drive_));
  EXPECT_EQ(Count("SELECT count(*) FROM worm_pending"), 0);
}

TEST_F(StoreTest, RecomputePendingDeadlinesWalksEveryPage) {
  std::vector<model::WormPending> rows;
  // 2100 rows make pages of 1000, 1000 and 100, so a walk that stops early leaves old deadlines
  // behind.
  for (int i = 1; i <= 2100; ++i) rows.push_back(Pending(drive_, i, kNow));
  ASSERT_TRUE(store_->UpsertPendingBatch(ctx_, rows));
  model::AutoWriteLock awl;
  awl.lock_status = "immutable";
  awl.lock_after.duration = model::WormDuration{2, "hour"};
  ASSERT_TRUE(store_->RecomputePendingDeadlines(ctx_, drive_, awl));
  // lock_ref is deadline - 1h; the new deadline is lock_ref + 2h = kNow + 1h on every row.
  EXPECT_EQ(Count("SELECT count(*) FROM worm_pending WHERE deadline = '" + tvorm::FormatTimestamp(kNow + 1h) + "'"), 2100);
}

TEST(PendingDeadline, Table) {
  const Time jan31 = Time(std::chrono::sys_days(std::chrono::year(2027) / 1 / 31).time_since_epoch()) + 12h;
  // February 2027 has 28 days, so day 31 runs three days over and lands on 3 March; the time of
  // day stays 12:00.
  const Time mar3 = Time(std::chrono::sys_days(std::chrono::year(2027) / 3 / 3).time_since_epoch()) + 12h;
  model::AutoWriteLock immediately;
  immediately.lock_after.immediately = true;
  model::AutoWriteLock month;
  month.lock_after.duration = model::WormDuration{1, "month"};
  model::AutoWriteLock no_delay;  // neither immediately nor a duration
  struct Case {
    std::string name;
    std::optional<model::AutoWriteLock> setting;
    Time want;
  };
  const std::vector<Case> cases{
      {"immediately", immediately, jan31 + 60s},
      // 31 January plus one month rolls the missing 31 February over into March.
      {"one month from 31 January", month, mar3},
      {"setting without delay", no_delay, kNow},
      {"no setting", std::nullopt, kNow},
  };
  // The reference is `jan31` and not `kNow`, so a fallback to now cannot be mistaken for the
  // unchanged reference.
  for (const auto& c : cases) EXPECT_EQ(PendingDeadline(c.setting, jan31, kNow), c.want) << c.name;
}

TEST_F(StoreTest, DriveConfigsOnlyOfActiveAndDeactivatedDrives) {
  const std::string worm = R"({"mode":"compliance"})";
  auto add = [&](const std::string& name, const std::string& status, const char* w) {
    // A null pointer is stored as SQL NULL, while the text "null" becomes a JSON null. Drives `n`
    // and `j` cover both, and neither counts as having a setting.
    Exec("INSERT INTO shared_drives (id, quota, name, status, worm) VALUES ($1::uuid, 0, $2, $3, $4::jsonb)",
         tvorm::ToString(tvorm::NewUuid()), name, status, w == nullptr ? pellix::database::Param(nullptr) : pellix::database::Param(w));
  };
  add("a", "active", worm.c_str());
  add("d", "deactivated", worm.c_str());
  add("x", "deleting", worm.c_str());
  add("n", "active", nullptr);
  add("j", "active", "null");
  auto all = store_->DriveConfigsByName(ctx_, {});
  ASSERT_TRUE(all) << all.error().message();
  std::vector<std::string> names;
  for (const auto& [k, v] : *all) names.push_back(k);
  // The map is sorted by name, so the order does not depend on the database.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "d"}));
  // Asking for "x" by name does not bring back a drive that is being deleted.
  auto one = store_->DriveConfigsByName(ctx_, {"d", "x"});
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->at("d").mode, "compliance");
}

}  // namespace
}  // namespace tavix::worm
