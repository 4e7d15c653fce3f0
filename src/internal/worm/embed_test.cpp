#include "internal/worm/embed.h"

#include <gtest/gtest.h>

#include "internal/model/modeltest/modeltest.h"
#include "pkg/tvorm/codec.h"

namespace tavix::worm {
namespace {

using namespace std::chrono_literals;

const Time kNow = Time(std::chrono::sys_days(std::chrono::year(2026) / 12 / 28).time_since_epoch()) + 10h;

class WormBlocksTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    ExecScript("DELETE FROM worm_files; DELETE FROM worm_ancestors; DELETE FROM shared_drives;");
    store_ = std::make_unique<Store>(Db());
  }
  void Drive(const Uuid& id, const char* worm) {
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
    f.locked_at = kNow - 48h;
    f.expires_at = expires;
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
  auto blocks = WormBlocks(ctx_, *store_, *pellix::logger::Discard(), tvorm::ToString(vault),
                           {{1, false, changed}, {2, false, changed}, {3, false, changed}, {30, true, {}}, {10, true, {}}},
                           kNow);
  ASSERT_EQ(blocks.size(), 5u);
  ASSERT_TRUE(blocks[0] && blocks[1] && blocks[2] && blocks[3] && blocks[4]);
  EXPECT_EQ(blocks[0]->lock_status, "expired");
  EXPECT_EQ(blocks[0]->expires_at, kNow - 1s);
  EXPECT_EQ(blocks[1]->lock_status, "appendOnly");
  EXPECT_FALSE(blocks[1]->expires_at);
  EXPECT_EQ(blocks[2]->lock_status, "editable");
  EXPECT_EQ(blocks[2]->auto_lock_at, changed + 7 * 24h);
  EXPECT_EQ(blocks[3]->contains_locked, true);
  EXPECT_EQ(blocks[4]->contains_locked, false);  // its only lock has expired
}

TEST_F(WormBlocksTest, NoBlocksWithoutRetention) {
  const auto plain = tvorm::NewUuid();
  Drive(plain, nullptr);
  const auto immediate = tvorm::NewUuid();
  Drive(immediate, R"({"mode":"enterprise","autoWriteLock":{"lockStatus":"immutable","lockAfter":"immediately","retention":"forever"}})");
  for (const std::string& id : {tvorm::ToString(plain), std::string("not-a-uuid"), tvorm::ToString(tvorm::NewUuid())}) {
    auto blocks = WormBlocks(ctx_, *store_, *pellix::logger::Discard(), id, {{1, false, kNow}}, kNow);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_FALSE(blocks[0]) << id;
  }
  // An immediate lock shows no moment of its own.
  auto blocks = WormBlocks(ctx_, *store_, *pellix::logger::Discard(), tvorm::ToString(immediate), {{1, false, kNow}}, kNow);
  ASSERT_TRUE(blocks[0]);
  EXPECT_EQ(blocks[0]->lock_status, "editable");
  EXPECT_FALSE(blocks[0]->auto_lock_at);
}

}  // namespace
}  // namespace tavix::worm
