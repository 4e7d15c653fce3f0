/*
 * Checks WormBlocks against a migrated database, with drives and locks written first and the time
 * fixed at one constant instant. The earlier tests read through a plain store and cover the ledger
 * states, the inode rule and the cases without a block. The last one reads through a store with a
 * read cache while the fixture's own database handle makes the changes, and waits for the change
 * count to move before it reads again.
 */
#include "internal/worm/embed.h"

#include <gtest/gtest.h>

#include "internal/migration/migration.h"
#include "internal/model/modeltest/modeltest.h"
#include "pellix/database/readcache.h"
#include "pellix/testing/eventually.h"
#include "pkg/tvorm/codec.h"

namespace tavix::worm {
namespace {

using namespace std::chrono_literals;

// A fixed instant, 10:00 on 28 December 2026, passed as now to each read, so that cases one second
// apart do not depend on the wall clock.
const Time kNow = Time(std::chrono::sys_days(std::chrono::year(2026) / 12 / 28).time_since_epoch()) + 10h;

// Holds a store over the fixture's database and two helpers that write a drive row and a lock.
class WormBlocksTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    ExecScript("DELETE FROM worm_files; DELETE FROM worm_ancestors; DELETE FROM shared_drives;");
    store_ = std::make_unique<Store>(Db());
  }
  void Drive(const Uuid& id, const char* worm) {
    // A null `worm` is bound as SQL NULL, which makes a drive without retention. The first
    // parameter serves as both id and name, so only its use as the id is cast.
    Exec("INSERT INTO shared_drives (id, quota, name, status, worm) VALUES ($1::uuid, 0, $1, 'active', $2::jsonb)",
         tvorm::ToString(id), worm == nullptr ? pellix::database::Param(nullptr) : pellix::database::Param(worm));
  }
  void Locked(const Uuid& drive, std::int64_t ino, const std::string& status, std::optional<Time> expires,
              std::vector<std::int64_t> ancestors) {
    model::WormFile f;
    f.drive_id = drive;
    f.ino = ino;
    f.path = "/f" + std::to_string(ino);
    f.lock_status = status;
    // Each lock is dated two days before kNow; the birth times in the inode test are chosen around
    // this instant.
    f.locked_at = kNow - 48h;
    f.expires_at = expires;
    // The ASSERT macros return without a value, so this helper has to stay void. A failure ends
    // the helper, not the test that called it.
    ASSERT_TRUE(store_->Lock(ctx_, f, ancestors));
  }
  std::unique_ptr<Store> store_;
  pellix::Context ctx_ = pellix::Context::Background();
};

TEST_F(WormBlocksTest, FilesAndFolders) {
  const auto vault = tvorm::NewUuid();
  Drive(vault, R"({"mode":"compliance","autoWriteLock":{"lockStatus":"immutable","lockAfter":{"value":7,"unit":"day"},"retention":"forever"}})");
  Locked(vault, 1, "immutable", kNow - 1s, {10});   // expired a second ago
  Locked(vault, 2, "appendOnly", std::nullopt, {20, 30});  // locked forever, two levels down in 30
  const Time changed = kNow - 1h;
  // Files and folders are mixed and folder 30 comes before 10, so the checks by index also prove
  // that the input order is kept. The folders carry a zero change time because their branch does
  // not read it.
  auto blocks = WormBlocks(ctx_, *store_, *pellix::logger::Discard(), tvorm::ToString(vault),
                           {{1, false, changed}, {2, false, changed}, {3, false, changed}, {30, true, {}}, {10, true, {}}},
                           kNow);
  ASSERT_EQ(blocks.size(), 5u);
  ASSERT_TRUE(blocks[0] && blocks[1] && blocks[2] && blocks[3] && blocks[4]);
  // The row is still in the ledger. Its status is worked out from the expiry against now, here one
  // second past.
  EXPECT_EQ(blocks[0]->lock_status, "expired");
  EXPECT_EQ(blocks[0]->expires_at, kNow - 1s);
  EXPECT_EQ(blocks[1]->lock_status, "appendOnly");
  EXPECT_FALSE(blocks[1]->expires_at);
  EXPECT_EQ(blocks[2]->lock_status, "editable");
  // Changed at 09:00 on 28 December, so seven days of 24 hours put the automatic lock at 09:00 on
  // 4 January.
  EXPECT_EQ(blocks[2]->auto_lock_at, changed + 7 * 24h);
  EXPECT_EQ(blocks[3]->contains_locked, true);
  EXPECT_EQ(blocks[4]->contains_locked, false);  // its only lock has expired
}

// A lock belongs to the file that was there when it was made. A file born after it, at a
// freed inode number the file system handed out again (a new file put at the name of one
// removed), is another file: editable, whatever the ledger still holds for the number.
TEST_F(WormBlocksTest, ALockHoldsTheFileItWasMadeOnNotALaterOneAtItsInode) {
  const auto vault = tvorm::NewUuid();
  Drive(vault, R"({"mode":"compliance"})");
  Locked(vault, 7, "immutable", kNow + 24h, {70});
  struct Case {
    const char* name;
    Time born;
    std::string want;
  };
  // With the lock dated kNow - 48h, the limit lies between the second case, an equal birth time
  // that still matches, and the fourth, born one hour after the lock. A zero birth time matches
  // whatever the lock's date.
  const std::vector<Case> cases = {
      {"born before the lock", kNow - 72h, "immutable"},
      {"born the moment it was locked", kNow - 48h, "immutable"},
      {"no birth time kept", Time{}, "immutable"},
      {"born after the lock", kNow - 47h, "editable"},
      {"born a moment ago", kNow - 1s, "editable"},
  };
  for (const auto& c : cases) {
    auto blocks = WormBlocks(ctx_, *store_, *pellix::logger::Discard(), tvorm::ToString(vault),
                             {{.ino = 7, .is_dir = false, .last_change = kNow - 1s, .born = c.born}}, kNow);
    ASSERT_EQ(blocks.size(), 1u);
    ASSERT_TRUE(blocks[0]) << c.name;
    EXPECT_EQ(blocks[0]->lock_status, c.want) << c.name;
    // The editable branch copies nothing from the row, so a rejected row must show neither its
    // status nor its expiry.
    EXPECT_EQ(blocks[0]->expires_at.has_value(), c.want == "immutable") << c.name;
  }
}

TEST_F(WormBlocksTest, NoBlocksWithoutRetention) {
  const auto plain = tvorm::NewUuid();
  Drive(plain, nullptr);
  const auto immediate = tvorm::NewUuid();
  Drive(immediate, R"({"mode":"enterprise","autoWriteLock":{"lockStatus":"immutable","lockAfter":"immediately","retention":"forever"}})");
  // Three ways to get no block: a drive whose retention is NULL, an id that does not parse as a
  // UUID, and a valid id that no drive has. The result still holds one empty entry for the item.
  for (const std::string& id : {tvorm::ToString(plain), std::string("not-a-uuid"), tvorm::ToString(tvorm::NewUuid())}) {
    auto blocks = WormBlocks(ctx_, *store_, *pellix::logger::Discard(), id, {{1, false, kNow}}, kNow);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_FALSE(blocks[0]) << id;
  }
  // An immediate lock shows no moment of its own.
  auto blocks = WormBlocks(ctx_, *store_, *pellix::logger::Discard(), tvorm::ToString(immediate), {{1, false, kNow}}, kNow);
  // The drive has retention, so the block exists; only the moment is left out.
  ASSERT_TRUE(blocks[0]);
  EXPECT_EQ(blocks[0]->lock_status, "editable");
  EXPECT_FALSE(blocks[0]->auto_lock_at);
}

// Read through a read cache of the database's drive changes, the blocks follow every
// change of a drive's retention made by another client: switched on, changed, switched
// off and the drive removed, each seen by the next read.
TEST_F(WormBlocksTest, KeptSettingsFollowEveryChangeOfTheDrive) {
  auto watched = pellix::database::Open({.dsn = Dsn(), .change_channel = std::string(migration::kDriveAccessChannel)});
  ASSERT_TRUE(watched) << watched.error().message();
  auto db = *watched;
  // The test counts change notices, so it makes no drive and reads nothing until the feed reports
  // that it is live.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return db->Changes().live; }));
  Store kept(db, std::make_shared<pellix::database::ReadCache>(db, pellix::database::ReadCacheOptions{}));
  const auto vault = tvorm::NewUuid();
  Drive(vault, nullptr);
  const Time changed = kNow - 1h;
  // The file's block: its automatic lock's moment, "" for editable without one, "none"
  // for no block at all.
  auto block = [&] {
    auto b = WormBlocks(ctx_, kept, *pellix::logger::Discard(), tvorm::ToString(vault), {{1, false, changed}}, kNow);
    if (b.size() != 1 || !b[0]) return std::string("none");
    // Gives the distance from the last change in whole hours: seven days become "168h", two days
    // "48h".
    return b[0]->auto_lock_at ? std::to_string((*b[0]->auto_lock_at - changed) / 1h) + "h" : std::string();
  };
  auto by_another_client = [&](const std::string& sql) {
    // The count is taken before the write. Taken afterwards, it could already include the notice,
    // and the wait would then look for a change that never comes.
    const auto before = db->Changes().changes;
    Exec(sql, tvorm::ToString(vault));
    ASSERT_TRUE(pellix::testing::Eventually([&] { return db->Changes().changes != before; }));
  };
  EXPECT_EQ(block(), "none");
  EXPECT_EQ(block(), "none");  // kept
  struct Case {
    std::string what, sql, want;
  };
  // The cases run in order on one drive, each starting from the state the previous one left. The
  // DELETE has to stay last, since the UPDATE statements need the row.
  const std::vector<Case> cases = {
      {"switched on",
       R"(UPDATE shared_drives SET worm = '{"mode":"compliance","autoWriteLock":{"lockStatus":"immutable","lockAfter":{"value":7,"unit":"day"},"retention":"forever"}}'::jsonb WHERE id = $1::uuid)",
       "168h"},
      {"changed",
       R"(UPDATE shared_drives SET worm = '{"mode":"compliance","autoWriteLock":{"lockStatus":"immutable","lockAfter":{"value":2,"unit":"day"},"retention":"forever"}}'::jsonb WHERE id = $1::uuid)",
       "48h"},
      {"switched off", "UPDATE shared_drives SET worm = NULL WHERE id = $1::uuid", "none"},
      {"on again",
       R"(UPDATE shared_drives SET worm = '{"mode":"compliance","autoWriteLock":{"lockStatus":"immutable","lockAfter":{"value":1,"unit":"day"},"retention":"forever"}}'::jsonb WHERE id = $1::uuid)",
       "24h"},
      {"drive removed", "DELETE FROM shared_drives WHERE id = $1::uuid", "none"},
  };
  for (const auto& c : cases) {
    by_another_client(c.sql);
    EXPECT_EQ(block(), c.want) << c.what;
    // Nothing changes between the two reads, so the second must give the same answer whether it is
    // kept or loaded anew.
    EXPECT_EQ(block(), c.want) << c.what << ", read again";
  }
}

}  // namespace
}  // namespace tavix::worm
