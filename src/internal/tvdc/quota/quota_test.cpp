// The quota requests against the simulator's configuration service.
#include "internal/tvdc/quota/quota.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "sim/testing/sim.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::tvdc::quota {
namespace {

// Runs both requests through a real client and socket, unlike the tests that use a fake source.
TEST(ClientSource, GroupAndDriveQuotaOfAPool) {
  tavsim::testing::Options options;
  options.state = {{"pools", boost::json::array{boost::json::object{{"id", "p1"}}}}};
  auto sim = tavsim::testing::Sim::Start(std::move(options));
  ASSERT_TRUE(sim) << sim.error().message();
  auto [client, st] = drive_config::client::NewClient("unix", (*sim)->Socket("configsvc"));
  ASSERT_TRUE(st) << st.error().message();
  const auto ctx = pellix::Context::Background();
  const std::string srv = (*sim)->sandbox() + "/volume/p1/.srv/.tavix-drive";
  // The service folder is set up first because the drive is created below it.
  ASSERT_TRUE(client->DriveWorkspaceInit(ctx, srv, "drive", "drive"));
  ASSERT_TRUE(client->DriveCreate(ctx, srv + "/team", "drive", "drive"));

  auto source = NewClientSource(client);
  auto global = source->DriveQuotaGroupGet(ctx, srv, Group::kGlobal, true);
  ASSERT_TRUE(global) << global.error().message();
  // Success alone would not prove much, as a reply without figures reads as zeros; a value above
  // zero shows that figures arrived.
  EXPECT_GT(global->avail, 0);
  auto drive = source->DriveQuotaGet(ctx, srv + "/team", false);
  ASSERT_TRUE(drive) << drive.error().message();
  EXPECT_GE(drive->usage, 0);
  // A folder that was never created has to give an error, not a quota of zeros.
  EXPECT_FALSE(source->DriveQuotaGet(ctx, srv + "/missing", false));
  client.reset();
  EXPECT_TRUE((*sim)->Stop());
}

}  // namespace
}  // namespace tavix::tvdc::quota
