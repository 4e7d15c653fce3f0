// A console set up for the first time gets its default shared drive on its first pool,
// and drive folders found on that pool become drives, through the built daemon.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "brevane/application/test_util.h"
#include "cmd/tavix-drive/e2e/drives_fixture_test.h"
#include "pellix/testing/eventually.h"
#include "sim/testing/sim.h"

namespace tavix::cmd {
namespace {

namespace fs = std::filesystem;
using brevane::application::testing::ReadFile;
using pellix::testing::Eventually;

class DefaultSharedDriveE2E : public e2e::DrivesE2E {
 protected:
  DefaultSharedDriveE2E() : DrivesE2E("e2e_default_drive") {}

  std::string Text(const std::string& sql) {
    auto row = sql_->QueryRow(pellix::Context::Background(), sql);
    if (!row || !*row) return "";
    return std::string((**row)[0].Text());
  }
};

TEST_F(DefaultSharedDriveE2E, SettingUpTheConsoleGivesTheDefaultDriveItsPool) {
  constexpr auto kWait = std::chrono::seconds(60);
  const std::string pool = "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f10";
  ASSERT_TRUE(sim_->Ctl({{"cmd", "fact.set"}, {"key", "isSetup"}, {"value", false}}));
  ASSERT_NO_FATAL_FAILURE(SeedPoolRow(pool));
  ASSERT_NO_FATAL_FAILURE(Spawn());

  // Not set up, no pool: the row alone.
  ASSERT_TRUE(Eventually([&] {
    return ReadFile(dir_ / "logs" / "app.log").find("created default shared drive successfully") != std::string::npos;
  }, kWait)) << ReadFile(dir_ / "logs" / "app.log");
  EXPECT_EQ(Text("SELECT name || '|' || quota || '|' || storage_pool_id FROM shared_drives"), "Shared_Drive|-1|");

  // The owner sets the console up: its pool appears (holding a drive folder from an
  // earlier life) and the console is set up.
  const std::string srv = sim_->sandbox() + "/volume/" + pool + "/.srv/.tavix-drive";
  fs::create_directories(srv + "/Found/.data");
  ASSERT_NO_FATAL_FAILURE(AddSimPool(pool));
  ASSERT_TRUE(sim_->Ctl({{"cmd", "fact.set"}, {"key", "isSetup"}, {"value", true}}));

  ASSERT_TRUE(Eventually([&] {
    return ReadFile(dir_ / "logs" / "storageManager.log").find("provisioned storage pool " + pool + " successfully") !=
           std::string::npos;
  }, kWait)) << ReadFile(dir_ / "logs" / "storageManager.log");
  EXPECT_EQ(Text("SELECT storage_pool_id FROM shared_drives WHERE name = 'Shared_Drive'"), pool);
  EXPECT_TRUE(fs::is_directory(srv + "/Shared_Drive/.data"));
  const std::string id = Text("SELECT id::text FROM shared_drives WHERE name = 'Shared_Drive'");
  EXPECT_TRUE(fs::exists(sim_->sandbox() + "/etc/samba/config.d/" + id + ".json"));
  const std::string found = Text("SELECT id::text FROM shared_drives WHERE name = 'Found'");
  EXPECT_TRUE(fs::exists(sim_->sandbox() + "/etc/samba/config.d/" + found + ".json"));
  EXPECT_EQ(Text("SELECT count(*) FROM shared_drives"), "2");
}

}  // namespace
}  // namespace tavix::cmd
