// End to end: the daemon builds the encrypted drive migrator. A pool that becomes ready is
// set up for the migration (its folders, its mode list) and loses the legacy migration
// backups; the migration routes answer from the migrator, and the console owner, only
// the owner, schedules the nightly migration.
#include <chrono>
#include <fstream>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "brevane/application/test_util.h"
#include "cmd/tavix-drive/e2e/drives_fixture_test.h"
#include "pellix/testing/eventually.h"

namespace tavix::cmd {
namespace {
using namespace std::chrono_literals;
using brevane::application::testing::ReadFile;
using e2e::kMona;
using e2e::kUna;
using pellix::testing::Eventually;

constexpr const char* kOlive = "4f3e2d1c-0b9a-4877-a665-544332211000";

class EncryptionMigrationE2E : public e2e::DrivesE2E {
 protected:
  EncryptionMigrationE2E() : DrivesE2E("e2e_encryption_migration") {}
  std::string ScheduleEnabled() {
    auto row = sql_->QueryRow(pellix::Context::Background(),
                              "SELECT coalesce(bool_and(enable), false)::text FROM encrypted_drive_migration_schedules");
    if (!row || !*row) return "";
    return std::string((**row)[0].Text());
  }
};

TEST_F(EncryptionMigrationE2E, ThePoolIsSetUpAndTheRoutesAnswerFromTheMigrator) {
  const std::string pool = "3c1d2e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
  // A backup an older release left behind: only the migrator removes it.
  const auto legacy = ServiceFolder(pool) / ".migration_snapshot/1.16.13/.partial";
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(pool, [&] {
    std::filesystem::create_directories(legacy);
    std::ofstream(legacy / "leftover") << "x";
  }));

  EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(legacy); }, 60s))
      << ReadFile(dir_ / "logs" / "encryptionMigration.log");
  EXPECT_TRUE(std::filesystem::is_directory(ServiceFolder(pool) / ".migration_snapshot_tmp/validation"));
  EXPECT_TRUE(std::filesystem::is_directory(ServiceFolder(pool) / ".migration_snapshot_tmp/recovery"));
  EXPECT_TRUE(std::filesystem::exists(ServiceFolder(pool) / ".encryption/mode_list.json"));
  EXPECT_NE(ReadFile(dir_ / "logs" / "encryptionMigration.log")
                .find("start encrypt mode mgr for storage pool " + pool + " successfully"),
            std::string::npos)
      << ReadFile(dir_ / "logs" / "encryptionMigration.log");

  // The console owner as the identity service has them, with a drive user of their own.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "user.add"},
                         {"user", {{"id", kOlive}, {"username", "olive"}, {"first_name", "Olive"},
                                   {"credential", "Olive-Pass-123"},
                                   {"roles", boost::json::array{{{"system_key", "owner"}, {"level", 0}}}}}}}));
  ASSERT_TRUE(Eventually([&] { return Users(kOlive) == 1; }, 150s)) << ReadFile(dir_ / "logs" / "userService.log");

  // Nothing is encrypted: nothing to migrate, no time needed.
  auto info = Call("GET", "/v1/encryption/migration/drives", kUna);
  ASSERT_EQ(info.status, 200) << boost::json::serialize(info.body);
  EXPECT_EQ(info.body.at("data"), (boost::json::value{{"needMigration", false},
                                                      {"storagePoolIds", nullptr},
                                                      {"migrating", false},
                                                      {"lastMigration", nullptr}}));
  auto eta = Call("POST", "/v1/encryption/migration/drives/time-estimation", kOlive);
  ASSERT_EQ(eta.status, 200) << boost::json::serialize(eta.body);
  EXPECT_EQ(eta.body.at("data"), (boost::json::value{{"eta", 0}}));

  // Only the owner schedules the nightly migration.
  EXPECT_EQ(Call("POST", "/v1/encryption/migration/drives", kMona, R"({"ScheduledMigration": true})").status, 403);
  EXPECT_EQ(ScheduleEnabled(), "false");
  auto scheduled = Call("POST", "/v1/encryption/migration/drives", kOlive, R"({"ScheduledMigration": true})");
  EXPECT_EQ(scheduled.status, 202) << boost::json::serialize(scheduled.body);
  EXPECT_EQ(ScheduleEnabled(), "true");
}

}  // namespace
}  // namespace tavix::cmd
