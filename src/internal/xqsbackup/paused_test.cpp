// The cloud-storage pause list through the real key-value table.
#include "internal/xqsbackup/paused.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/model/modeltest/modeltest.h"
#include "pkg/tvorm/orm.h"

namespace tavix::xqsbackup {
using model::Uuid;
namespace {

class PausedTasksTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // Each test starts with no entry at all, which is the state before the first pause.
    Exec("DELETE FROM key_values WHERE key = $1", std::string(kPausedTasksKey));
  }
  pellix::Context ctx = pellix::Context::Background();
};

TEST_F(PausedTasksTest, NothingPausedReadsAsEmptyMaps) {
  auto got = LoadPausedTasks(ctx, Db());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, PausedTasks{});
}

TEST_F(PausedTasksTest, PausesAddToWhatIsStored) {
  // a is paused twice, b only in the second call, and m sits in the other map.
  const auto a = tvorm::NewUuid(), b = tvorm::NewUuid(), m = tvorm::NewUuid();
  ASSERT_TRUE(PauseTasks(ctx, Db(), "payment_failed", {a}, {m}));
  ASSERT_TRUE(PauseTasks(ctx, Db(), "owner_transfer", {b, a}, {}));
  auto got = LoadPausedTasks(ctx, Db());
  ASSERT_TRUE(got) << got.error().message();
  // a was stored with "payment_failed" first, and the second call replaced that reason.
  EXPECT_EQ(got->remote_backup, (std::map<std::string, std::string>{{tvorm::ToString(a), "owner_transfer"},
                                                                    {tvorm::ToString(b), "owner_transfer"}}));
  // The second call passed no ids for this map, so m must come through the rewrite with its first
  // reason.
  EXPECT_EQ(got->m365_backup, (std::map<std::string, std::string>{{tvorm::ToString(m), "payment_failed"}}));
  // The stored form keeps the two maps under their names.
  auto stored = Strings("SELECT value::text FROM key_values WHERE key = 'xqs_backup_paused_tasks'");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_NE(stored[0].find("\"remoteBackup\""), std::string::npos);
  EXPECT_NE(stored[0].find("\"m365Backup\""), std::string::npos);
}

// All threads rewrite the same entry. Were the load and the store not under one lock, a late store
// could drop ids written in between, and the final count would fall below 16.
TEST_F(PausedTasksTest, ConcurrentPausesLoseNothing) {
  std::vector<Uuid> ids(16);
  for (auto& id : ids) id = tvorm::NewUuid();
  std::vector<std::thread> threads;
  for (const auto& id : ids) {
    // The id is captured by copy, as the loop variable may be gone when the thread runs.
    threads.emplace_back([&, id] { EXPECT_TRUE(PauseTasks(ctx, Db(), "payment_failed", {id}, {})); });
  }
  // Joined before the read so that every pause has finished; destroying a thread still joinable
  // would also end the program.
  for (auto& t : threads) t.join();
  auto got = LoadPausedTasks(ctx, Db());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->remote_backup.size(), ids.size());
}

TEST_F(PausedTasksTest, AnUnreadableEntryFailsAndIsNotOverwritten) {
  // The entry is valid JSON, but remoteBackup holds an array where a map is expected, so decoding
  // fails.
  Exec("INSERT INTO key_values (key, value) VALUES ('xqs_backup_paused_tasks', '{\"remoteBackup\": [1]}'::jsonb)");
  EXPECT_FALSE(LoadPausedTasks(ctx, Db()));
  EXPECT_FALSE(PauseTasks(ctx, Db(), "payment_failed", {tvorm::NewUuid()}, {}));
  auto stored = Strings("SELECT value::text FROM key_values WHERE key = 'xqs_backup_paused_tasks'");
  // The pause gave up at its load, so the old text is unchanged. The literal is already spaced the
  // way jsonb prints it.
  EXPECT_EQ(stored.at(0), "{\"remoteBackup\": [1]}");
}

}  // namespace
}  // namespace tavix::xqsbackup
