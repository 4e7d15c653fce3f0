// End to end: a console that kept its drives in the single-pool layout finds that pool
// again when the firmware reports it at its mount point: the daemon reads the pool's
// storage id and its drive homes under the host root (the simulator's sandbox here), moves
// the legacy rows to the reported pool and, as the pool is no first set-up, gives the
// removed users' drives found in the pool's trash their storage profiles again.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "brevane/application/test_util.h"
#include "cmd/tavix-drive/e2e/drives_fixture_test.h"
#include "pellix/testing/eventually.h"

namespace tavix::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brevane::application::testing::ReadFile;
using pellix::testing::Eventually;

class LegacyPoolE2E : public e2e::DrivesE2E {
 protected:
  LegacyPoolE2E() : DrivesE2E("e2e_legacy_pool") {}

  std::string Text(const std::string& sql, const std::string& arg) {
    auto row = sql_->QueryRow(pellix::Context::Background(), sql, arg);
    if (!row || !*row) return "";
    return std::string((**row)[0].Text());
  }
};

TEST_F(LegacyPoolE2E, TheLegacyPoolIsFoundAtItsMountPointAndItsTrashRecovered) {
  const std::string pool = "8c2f4e1a-6b3d-4f7e-9a10-2d5c7e9b1f34";
  const fs::path srv = ServiceFolder(pool);  // <sandbox>/volume/<pool>/.srv/.tavix-drive
  fs::create_directories(srv / "homes");
  fs::create_directories(srv / ".trashcan/homes/Gina Gone/.data");
  struct statx st {};
  ASSERT_EQ(::statx(AT_FDCWD, (srv / "homes").c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &st), 0);
  if ((st.stx_mask & STATX_BTIME) == 0) GTEST_SKIP() << "the test folder's file system keeps no birth times";
  const std::string storage_id =
      std::to_string(static_cast<std::int64_t>(st.stx_btime.tv_sec) * 1000000000 + st.stx_btime.tv_nsec);

  // The database of the single-pool layout: one pool row waiting for its migration.
  ASSERT_NO_FATAL_FAILURE(SeedPoolRow("legacy"));
  ASSERT_TRUE(sql_->Query(pellix::Context::Background(), "UPDATE storage_pools SET id_for_migration = $1 WHERE id = 'legacy'",
                          storage_id));
  ASSERT_NO_FATAL_FAILURE(AddSimPool(pool));
  ASSERT_NO_FATAL_FAILURE(Spawn());

  // The reported pool takes the legacy pool's rows; the next report brings it up to date.
  ASSERT_TRUE(Eventually([&] {
    return Text("SELECT count(*)::text FROM storage_pools WHERE id = $1 AND id_for_migration IS NULL", pool) == "1";
  }, 60s)) << ReadFile(dir_ / "logs" / "storageService.log");
  ASSERT_TRUE(sim_->Ctl({{"cmd", "pool.update"}, {"id", pool}, {"fields", {{"usedBytes", 4096}}}}));
  ASSERT_TRUE(Eventually([&] {
    return ReadFile(dir_ / "logs" / "storageManager.log").find("provisioned storage pool " + pool + " successfully") !=
           std::string::npos;
  }, 60s)) << ReadFile(dir_ / "logs" / "storageManager.log") << ReadFile(dir_ / "logs" / "storageService.log");
  EXPECT_EQ(Text("SELECT count(*)::text FROM storage_pools WHERE id <> $1", pool), "0");
  EXPECT_EQ(Text("SELECT storage_pool_id FROM raid_groups WHERE id = $1", pool + "-md"), pool);
  // The removed user's drive in the pool's trash has its profile again, on that pool.
  ASSERT_TRUE(Eventually([&] {
    return Text("SELECT storage_pool_id FROM policies WHERE name = $1 AND type = 'personal'", "Gina Gone") == pool;
  }, 60s)) << ReadFile(dir_ / "logs" / "userService.log");
  EXPECT_EQ(Text("SELECT enable::text FROM policies WHERE name = $1", "Gina Gone"), "false");

  // The console's storage status is that of the pool, with its quota groups.
  auto status = Http("GET", "/v1/systems/storage?type=detail", e2e::kOwner);
  ASSERT_TRUE(status && status->status == 200) << (status ? status->body : status.error().message());
  auto data = boost::json::parse(status->body).at("data");
  EXPECT_EQ(data.at("status"), "healthy") << status->body;
  EXPECT_TRUE(data.at("usage").is_object()) << status->body;
}

}  // namespace
}  // namespace tavix::cmd
