// The global hot-spare synchroniser over stand-in pools: which spares go to which pools of a
// location, failures that do not stop a pass, a stop in the middle of one, and requests
// that pile up during a pass.
#include "pkg/storage/zfs/hot_spare_sync.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace tavix::pkg::storage::zfs {
namespace {

using SpareMap = std::map<std::string, std::map<std::string, ZfsSpare>>;
using Adds = std::vector<std::pair<std::string, std::string>>;  // pool, spare

class HotSpareSyncTest : public ::testing::Test {
 protected:
  // loc1: A holds S available, B holds nothing, D holds T in use; loc2: C holds nothing;
  // E has no location.
  SpareMap spares = {{"A", {{"S", {"S", "AVAIL"}}}},
                     {"B", {}},
                     {"C", {}},
                     {"D", {{"T", {"T", "INUSE"}}}},
                     {"E", {}}};
  std::map<std::string, std::string> locations = {{"A", "loc1"}, {"B", "loc1"}, {"C", "loc2"}, {"D", "loc1"}};

  HotSpareSynchroniser::Deps Deps() {
    return {.log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug,
                                                 std::make_shared<pellix::logger::MemoryWriter>()),
            .spare_map = [this] {
              std::lock_guard lock(mu);
              return spares;
            },
            .location = [this](const std::string& pool) -> pellix::Result<std::string> {
              auto it = locations.find(pool);
              if (it == locations.end()) return pellix::Failf("no disks found in pool {}", pool);
              return it->second;
            },
            .refresh = [this] { ++refreshes; },
            .add_spare = [this](const pellix::Context& ctx, const std::string& pool, const std::string& spare) {
              return Add(ctx, pool, spare);
            }};
  }
  // Records the add; a pool in `refuse` fails it, one that takes it holds the spare after.
  virtual pellix::Status Add(const pellix::Context&, const std::string& pool, const std::string& spare) {
    std::lock_guard lock(mu);
    adds.emplace_back(pool, spare);
    if (refuse.contains(pool)) return pellix::Failf("add spare: {} to pool: {} failed: boom", spare, pool);
    spares[pool][spare] = {spare, "AVAIL"};
    return pellix::Ok();
  }
  Adds Sorted() {
    std::lock_guard lock(mu);
    auto out = adds;
    std::sort(out.begin(), out.end());
    return out;
  }

  std::mutex mu;
  Adds adds;
  std::set<std::string> refuse;
  std::atomic<int> refreshes{0};
  pellix::Context ctx = pellix::Context::Background();
};

TEST_F(HotSpareSyncTest, AnAvailableSpareGoesOnceToEachOtherPoolOfItsLocation) {
  HotSpareSynchroniser sync(Deps());
  ASSERT_TRUE(sync.Pass(ctx));
  // B and D lack S; the spare in use (T) is not spread; C (another location) and E (no
  // location) get nothing.
  EXPECT_EQ(Sorted(), (Adds{{"B", "S"}, {"D", "S"}}));
  EXPECT_EQ(refreshes, 1);
  // The next pass finds every pool of loc1 holding S.
  ASSERT_TRUE(sync.Pass(ctx));
  EXPECT_EQ(Sorted(), (Adds{{"B", "S"}, {"D", "S"}}));
  EXPECT_EQ(refreshes, 2);
}

TEST_F(HotSpareSyncTest, AFailedAddDoesNotStopThePass) {
  refuse = {"B"};
  spares["C"]["U"] = {"U", "AVAIL"};
  spares["F"] = {};
  locations["F"] = "loc2";
  HotSpareSynchroniser sync(Deps());
  auto st = sync.Pass(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "location loc1 hot spare sync errors: add spare: S to pool: B failed: boom");
  EXPECT_EQ(Sorted(), (Adds{{"B", "S"}, {"D", "S"}, {"F", "U"}}));
  EXPECT_EQ(refreshes, 1);
}

TEST_F(HotSpareSyncTest, AStopDuringAPassEndsItBeforeTheNextAdd) {
  auto [stoppable, stop] = pellix::WithCancel(ctx);
  auto deps = Deps();
  deps.add_spare = [&, stop = stop](const pellix::Context& c, const std::string& pool, const std::string& spare) {
    stop();
    return Add(c, pool, spare);
  };
  HotSpareSynchroniser sync(std::move(deps));
  auto st = sync.Pass(stoppable);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "zfs hot spare manager is closing, err: ");
  EXPECT_EQ(Sorted().size(), 1u);
  EXPECT_EQ(refreshes, 1);
}

TEST_F(HotSpareSyncTest, RequestsDuringAPassMakeOneMorePass) {
  std::promise<void> inside, go_on;
  auto released = go_on.get_future().share();
  std::atomic<int> passes{0};
  auto [run_ctx, stop] = pellix::WithCancel(ctx);
  auto deps = Deps();
  deps.spare_map = [&] {
    ++passes;
    return SpareMap{{"A", {{"S", {"S", "AVAIL"}}}}, {"B", {}}};  // B lacks S on every pass
  };
  deps.add_spare = [&, first = true](const pellix::Context&, const std::string&, const std::string&) mutable {
    if (first) {
      first = false;
      inside.set_value();
      released.wait();
    }
    return pellix::Ok();
  };
  deps.refresh = [&, stop = stop] {
    if (++refreshes == 2) stop();  // the loop ends once the second pass is over
  };
  HotSpareSynchroniser sync(std::move(deps));
  std::thread loop([&] { sync.Run(run_ctx); });
  sync.Trigger();
  inside.get_future().wait();
  for (int i = 0; i < 5; ++i) sync.Trigger();
  go_on.set_value();
  loop.join();
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(refreshes, 2);
}

// A synchroniser without what a pass reads and does is not made; the refusal names the
// member. The pools' refresh after a pass may be left out.
TEST_F(HotSpareSyncTest, ASynchroniserWithoutARequiredMemberIsRefused) {
  struct Case {
    std::string member;
    void (*drop)(HotSpareSynchroniser::Deps&);
  } cases[] = {
      {"log", [](HotSpareSynchroniser::Deps& d) { d.log = nullptr; }},
      {"spare_map", [](HotSpareSynchroniser::Deps& d) { d.spare_map = nullptr; }},
      {"location", [](HotSpareSynchroniser::Deps& d) { d.location = nullptr; }},
      {"add_spare", [](HotSpareSynchroniser::Deps& d) { d.add_spare = nullptr; }},
  };
  for (const auto& c : cases) {
    auto d = Deps();
    c.drop(d);
    try {
      HotSpareSynchroniser sync(std::move(d));
      ADD_FAILURE() << c.member << " left unset was taken";
    } catch (const pellix::MissingDependency& e) {
      EXPECT_NE(std::string(e.what()).find("zfs::HotSpareSynchroniser::Deps." + c.member + " is required"), std::string::npos)
          << e.what();
    }
  }
  auto d = Deps();
  d.refresh = nullptr;
  HotSpareSynchroniser sync(std::move(d));
  ASSERT_TRUE(sync.Pass(ctx));
  EXPECT_FALSE(Sorted().empty());
  EXPECT_EQ(refreshes, 0);
}

}  // namespace
}  // namespace tavix::pkg::storage::zfs
