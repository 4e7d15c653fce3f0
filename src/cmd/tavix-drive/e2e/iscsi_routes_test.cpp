// End to end: on the simulated console, which cannot serve iSCSI, the daemon starts with
// the service's no-op form and every iSCSI route answers that iSCSI is not supported.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "cmd/tavix-drive/e2e/drives_fixture_test.h"

namespace tavix::cmd {
namespace {

class ISCSIRoutesE2E : public e2e::DrivesE2E {
 protected:
  ISCSIRoutesE2E() : DrivesE2E("e2e_iscsi_routes") {}
};

TEST_F(ISCSIRoutesE2E, WithoutISCSISupportEveryRouteAnswers403) {
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna("6a1d7b63-4d2f-4a6e-8b69-2c8e5d3f0a62"));
  const auto refused = boost::json::parse(
      R"({"err": {"msg": "iSCSI functionality is not supported on this system", "code": "ErrForbidden"}})");
  struct Route {
    const char* method;
    const char* path;
    const char* body;
  };
  for (const auto& r : std::vector<Route>{
           {"POST", "/v2/iscsi/luns", R"({"name":"vol","storagePoolId":"p1","quota":1,"provisionType":"thin"})"},
           {"GET", "/v2/iscsi/luns", ""},
           {"GET", "/v2/iscsi/host-groups", ""},
           {"POST", "/v2/iscsi/host-groups", R"({"name":"hg","targetIqn":"iqn.2025-01.com.example:t"})"},
           {"DELETE", "/v2/iscsi/host-groups/6a1d7b63-4d2f-4a6e-8b69-2c8e5d3f0a63", ""}}) {
    for (const char* caller : {e2e::kMona, e2e::kUna}) {
      auto got = Call(r.method, r.path, caller, r.body);
      EXPECT_EQ(got.status, 403) << r.method << " " << r.path << " " << boost::json::serialize(got.body);
      EXPECT_EQ(got.body, refused) << r.method << " " << r.path;
    }
  }
}

}  // namespace
}  // namespace tavix::cmd
