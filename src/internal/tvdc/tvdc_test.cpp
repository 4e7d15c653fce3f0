/*
 * Checks InitTVDC against a simulated service on a unix socket and against a socket path where
 * nothing listens, so both outcomes of the first dial are covered.
 */
#include "internal/tvdc/tvdc.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "pellix/testing/temp_dir.h"
#include "sim/testing/sim.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::tvdc {
namespace {

TEST(InitTVDC, ClientOfTheConfiguredService) {
  tavsim::testing::Options options;
  options.state = {{"pools", boost::json::array{boost::json::object{{"id", "p1"}}}}};
  auto sim = tavsim::testing::Sim::Start(std::move(options));
  ASSERT_TRUE(sim) << sim.error().message();
  // The settings are read from JSON text, so ParseSettings is exercised together with the client.
  auto cfg = brevane::application::Config::Parse(
      R"({"tvdc": {"network": "unix", "address": ")" + (*sim)->Socket("configsvc") + R"("}})");
  ASSERT_TRUE(cfg);
  auto client = InitTVDC(helper::ParseSettings(*cfg->Section("tvdc")), pellix::logger::Discard());
  ASSERT_TRUE(client);
  const auto ctx = pellix::Context::Background();
  // The path lies on pool p1, the one the options put into the simulator's state.
  EXPECT_TRUE(client->DriveWorkspaceInit(ctx, (*sim)->sandbox() + "/volume/p1/.srv/.tavix-drive", "drive", "drive"));
  client.reset();
  EXPECT_TRUE((*sim)->Stop());
}

// No service yet: the client still comes back, and its calls fail until one listens.
TEST(InitTVDC, ClientWithoutAService) {
  pellix::testing::TempDir dir("tvdc");
  helper::Settings settings;
  settings.network = "unix";
  settings.address = (dir / "missing.sock").string();
  auto client = InitTVDC(settings, pellix::logger::Discard());
  ASSERT_TRUE(client);
  // The deadline keeps the call from holding up the test should it go on dialling.
  auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), std::chrono::seconds(5));
  EXPECT_FALSE(client->DriveWorkspaceClose(ctx, "/x"));
}

}  // namespace
}  // namespace tavix::tvdc
