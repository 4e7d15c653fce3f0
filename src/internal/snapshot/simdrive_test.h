// For snapshot tests against the simulator: one simulator per suite, and a shared drive
// "Team" on one of its pools, made through its configuration service.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "internal/tvpath/servicepath.h"
#include "internal/tvpath/tvpathtest.h"
#include "sim/testing/sim.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::snapshot::testing {

// The suite's simulator, started with the given state and stopped with the suite.
class SuiteSim {
 public:
  static std::unique_ptr<tavsim::testing::Sim>& Get() {
    static std::unique_ptr<tavsim::testing::Sim> sim;
    return sim;
  }
  static void Start(boost::json::object state) {
    tavsim::testing::Options options;
    options.state = std::move(state);
    auto sim = tavsim::testing::Sim::Start(std::move(options));
    ASSERT_TRUE(sim) << sim.error().message();
    Get() = std::move(*sim);
  }
  static void Stop() {
    if (Get()) {
      EXPECT_TRUE(Get()->Stop());
    }
    Get().reset();
  }
};

// The names in the service folder's `.deleted`, in no particular order.
inline std::vector<std::string> DeletedEntries(const std::string& srv) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(srv + "/.deleted", ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  return out;
}

// Prepares the pool's service folder `srv` (its workspace, `.deleted` emptied through the
// service), the drive folder `dir` with ".data/doc.txt" holding "version 1", and the path
// lookups: "Team" in `dir` on `pool`, and `user`'s personal drive on `pool`.
inline void PrepareTeamDrive(drive_config::client::Client& client, tavsim::testing::Sim& sim, const std::string& pool,
                             const std::string& srv, const std::string& dir, const std::string& user) {
  namespace fs = std::filesystem;
  namespace dc = drive_config::client;
  const auto ctx = pellix::Context::Background();
  ASSERT_TRUE(client.DriveWorkspaceInit(ctx, srv, "drive", "drive"));
  for (const auto& name : DeletedEntries(srv)) ASSERT_TRUE(client.DriveCommitDeletion(ctx, name, {dc::WithRootPath(srv)}));
  ASSERT_TRUE(client.DriveCreate(ctx, srv + "/" + dir, "drive", "drive"));
  fs::create_directories(srv + "/" + dir + "/.data");
  std::ofstream(srv + "/" + dir + "/.data/doc.txt") << "version 1";
  tvpath::SetHostRoot(sim.sandbox());
  auto lookups = std::make_shared<tvpath::tvpathtest::FakeLookups>();
  lookups->shared = {{"Team", {pool, dir}}};
  lookups->users = {{user, pool}};
  tvpath::InitMultiPool(lookups, [pool] { return pellix::Result<std::string>(pool); });
}

}  // namespace tavix::snapshot::testing
