// End to end: the space breakdown of a pool and its restore source, with the pool ready, a
// shared drive holding data in its folder, the configuration service's quota figures of
// the simulator and the pool's configuration-backup history written into its service folder.
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "brevane/application/test_util.h"
#include "cmd/tavix-drive/e2e/drives_fixture_test.h"
#include "pellix/testing/eventually.h"

namespace tavix::cmd {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using brevane::application::testing::ReadFile;
using pellix::testing::Eventually;
using e2e::kMona;
using e2e::kUna;

class StorageUsageE2E : public e2e::DrivesE2E {
 protected:
  StorageUsageE2E() : DrivesE2E("e2e_storage_usage") {}
  json::value Get(const std::string& path, const char* caller, int want = 200) {
    auto got = Http("GET", path, caller);
    if (!got) {
      ADD_FAILURE() << got.error().message();
      return nullptr;
    }
    EXPECT_EQ(got->status, want) << path << ": " << got->body;
    return json::parse(got->body);
  }
};

TEST_F(StorageUsageE2E, APoolShowsWhatItsDrivesTakeAndWhichConsoleBackedItUp) {
  const std::string pool = "6a1d2e3f-4b5c-4d6e-8f70-8192a3b4c5d6";
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(pool));
  ASSERT_NO_FATAL_FAILURE(CreateTeamWithUna(pool));
  std::ofstream(ServiceFolder(pool) / "Team" / "report.bin") << std::string(64 * 1024, 'x');

  // The configuration service counts the new file a moment after it is written.
  json::object mine;
  ASSERT_TRUE(Eventually([&] {
    auto usage = Get("/v2/storage/usage", kMona);
    if (!usage.is_object() || !usage.as_object().contains(pool)) return false;
    mine = usage.at(pool).as_object();
    return mine.at("usedBySharedDrives").as_int64() >= 64 * 1024;
  }, 60s)) << json::serialize(mine) << ReadFile(dir_ / "logs" / "api.log");
  EXPECT_EQ(mine.at("poolId"), pool.c_str());
  EXPECT_TRUE(mine.contains("usedByPersonalDrives"));
  EXPECT_EQ(mine.at("capacity").to_number<std::int64_t>(),
            mine.at("used").to_number<std::int64_t>() + mine.at("available").to_number<std::int64_t>());
  EXPECT_GT(mine.at("available").to_number<std::int64_t>(), 0) << "the sandbox file system's free space";
  // A pool of this console is no ZFS pool: no snapshot, deduplication or iSCSI figures.
  EXPECT_FALSE(mine.contains("usedBySnapshots"));
  EXPECT_FALSE(mine.contains("deduplicationEverEnabled"));
  EXPECT_FALSE(mine.contains("iscsiInfo"));
  Get("/v2/storage/usage", kUna, 403);

  EXPECT_EQ(Get("/v2/storage/pools/" + pool + "/restore-source", kMona), (json::object{{"known", false}, {"backupCount", 0}}));
  std::ofstream(ServiceFolder(pool) / ".backup-metadata.json")
      << R"({"backup_history": [{"backup_id": "b1", "created_at": "2026-03-01T08:00:00Z", "console_name": "Office",)"
      << R"( "mac": "00:11:22:33:44:55", "app_version": "2.3.0", "tavcore_created_at": 1772352000000}]})";
  EXPECT_EQ(Get("/v2/storage/pools/" + pool + "/restore-source", kMona),
            (json::object{{"known", true}, {"mac", "00:11:22:33:44:55"}, {"consoleName", "Office"}, {"appVersion", "2.3.0"},
                          {"createdAt", "2026-03-01T08:00:00Z"}, {"tavcoreCreatedAt", 1772352000000}, {"backupCount", 1}}));
  Get("/v2/storage/pools/6a1d2e3f-0000-4000-8000-000000000000/restore-source", kMona, 404);
}

}  // namespace
}  // namespace tavix::cmd
