// End to end: the daemon builds the Microsoft 365 backup service at start and serves its routes to managers: an empty console lists no
// applications, tenants, tasks or restorations; a user who is no manager is refused; a
// task cannot be made on an unknown pool or without a registered application.
#include <filesystem>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "brevane/application/test_util.h"
#include "cmd/tavix-drive/e2e/drives_fixture_test.h"

namespace tavix::cmd {
namespace {

using brevane::application::testing::ReadFile;

class M365BackupE2E : public e2e::DrivesE2E {
 protected:
  M365BackupE2E() : DrivesE2E("e2e_m365") {}
};

TEST_F(M365BackupE2E, ManagersReachTheFeatureOthersAreRefused) {
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna("pool1"));
  EXPECT_NE(ReadFile(dir_ / "logs" / "m365backup.log").find("m365backup service started successfully"), std::string::npos)
      << ReadFile(dir_ / "logs" / "m365backup.log");

  struct Case {
    const char* path;
    const char* key;
  };
  for (const Case& c : {Case{"/v2/m365-backup/tasks", "tasks"}, Case{"/v2/m365-backup/restorations", ""},
                        Case{"/v2/m365-backup/applications", ""}, Case{"/v2/m365-backup/tenants", ""}}) {
    SCOPED_TRACE(c.path);
    auto got = Call("GET", c.path, e2e::kMona);
    ASSERT_EQ(got.status, 200) << boost::json::serialize(got.body);
    // Each list is empty, whichever key holds it.
    const boost::json::value* list = &got.body;
    if (*c.key) list = got.body.as_object().if_contains(c.key);
    if (list && list->is_object()) {
      for (const auto& [k, v] : list->as_object()) {
        if (v.is_array()) {
          EXPECT_TRUE(v.as_array().empty()) << k;
        }
      }
    } else {
      ASSERT_TRUE(list && list->is_array()) << boost::json::serialize(got.body);
      EXPECT_TRUE(list->as_array().empty());
    }
    auto refused = Call("GET", c.path, e2e::kUna);
    EXPECT_EQ(refused.status, 403) << boost::json::serialize(refused.body);
  }

  // A task on a pool that does not exist is refused and nothing is stored.
  auto created = Call("POST", "/v2/m365-backup/tasks", e2e::kMona,
                      R"({"name": "Mail", "tenantId": "t1", "storagePoolId": "no-such-pool", "services": ["drive"]})");
  EXPECT_GE(created.status, 400) << boost::json::serialize(created.body);
  EXPECT_LT(created.status, 500) << boost::json::serialize(created.body);
  auto tasks = Call("GET", "/v2/m365-backup/tasks", e2e::kMona);
  ASSERT_EQ(tasks.status, 200);
  EXPECT_TRUE(tasks.body.at("tasks").as_array().empty()) << boost::json::serialize(tasks.body);
}

}  // namespace
}  // namespace tavix::cmd
