// A drive's logical usage read from the simulator's configuration service.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/notification/drive/drive.h"
#include "sim/testing/sim.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::notification::drive {
namespace {

// Runs a real lookup against a simulated service: one drive that exists, one path that doesn't,
// and then no client at all.
TEST(LogicalUsed, ReadFromTheConfigurationService) {
  tavsim::testing::Options options;
  // The pool p1 has to be in the starting state, since the drive's path below lies under
  // /volume/p1.
  options.state = {{"pools", boost::json::array{boost::json::object{{"id", "p1"}}}}};
  auto sim = tavsim::testing::Sim::Start(std::move(options));
  ASSERT_TRUE(sim) << sim.error().message();
  auto [client, st] = drive_config::client::NewClient("unix", (*sim)->Socket("configsvc"));
  ASSERT_TRUE(st) << st.error().message();
  const std::string svc = (*sim)->sandbox() + "/volume/p1/.srv/.tavix-drive";
  const std::string team = svc + "/Team";
  // The drive comes before the file: an ofstream does not create missing folders, so without this
  // the write would fail silently.
  ASSERT_TRUE(client->DriveCreate(pellix::Context::Background(), team, "drive", "drive"));
  std::ofstream(team + "/blob.bin") << std::string(200000, 'x');

  auto used = LogicalUsedThrough(client);
  struct Case {
    std::string name, path;
    bool ok;
  };
  // Nope is never created, so its read has to come back as an error rather than as a figure of
  // zero.
  for (const auto& c : {Case{"a drive", team, true}, Case{"no such drive", svc + "/Nope", false}}) {
    SCOPED_TRACE(c.name);
    auto got = used(c.path);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().message());
    if (c.ok) {
      // A lower bound, not an equality: the 200000 bytes of the blob must be counted, and whatever
      // else the drive holds may add to them.
      EXPECT_GE(*got, 200000);
    }
  }
  // Without a client every read fails.
  EXPECT_FALSE(LogicalUsedThrough(nullptr)(team));
  client.reset();
  EXPECT_TRUE((*sim)->Stop());
}

}  // namespace
}  // namespace tavix::notification::drive
