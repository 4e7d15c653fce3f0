// The throughput monitors: which statistics lines become figures, and a monitor whose
// process died restarted by the health check, against a stand-in storage-core tool.
#include "pkg/storage/zfs/iostat.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "pellix/executor/executor.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::pkg::storage::zfs {
namespace {

using namespace std::chrono_literals;

TEST(IOStatLine, TheLastTwoOfSevenFieldsAreTheRatesInBytesPerSecond) {
  using Rates = std::optional<std::pair<double, double>>;
  // The first case gives 2048 / 1024 = 2 and 1024 / 1024 = 1. "1.5K" is accepted in the third
  // because it stands outside the last two fields, the only ones read as numbers. 1e999 overflows
  // a double and nan fails the range test.
  const std::vector<std::pair<std::string, Rates>> cases = {
      {"tank  300  11700  0  0  2048  1024", Rates({2, 1})},
      {"tank\t300\t11700\t5\t7\t0\t512", Rates({0, 0.5})},
      {"tank 1.5K 10 0 0 1536.0 0", Rates({1.5, 0})},
      {"              capacity     operations     bandwidth", std::nullopt},
      {"pool        alloc   free   read  write   read  write", std::nullopt},
      {"----------  -----  -----  -----  -----  -----  -----", std::nullopt},
      {"tank 300 11700 0 2048 1024", std::nullopt},  // six fields
      {"tank 300 11700 0 0 -2048 1024", std::nullopt},
      {"tank 300 11700 0 0 2048 1e999", std::nullopt},
      {"tank 300 11700 0 0 nan 1024", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(ParseIOStatLine(line), want) << line;
}

TEST(IOStatMonitorsTest, ADeadMonitorIsRestartedByTheHealthCheck) {
  // The script appends its arguments to "calls" before it prints, so a figure that has arrived
  // implies that its call is on record. In "pool iostat -p tank 60" the fourth argument is the
  // pool name, which the script puts first on its statistics line.
  pellix::testing::TempDir dir{"zfs-iostat"};
  // Prints the header and one line per run, then ends as if it had been killed.
  auto path = dir.Write("tavstgcore",
                        "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/calls\"\n"
                        "echo 'pool        alloc   free   read  write   read  write'\n"
                        "echo \"$4  300  11700  0  0  2048  1024\"\n");
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  auto lines = std::make_shared<pellix::logger::MemoryWriter>();
  std::mutex mu;
  std::vector<std::tuple<std::string, double, double>> updates;
  // The health loop occupies one worker for as long as the group runs, so a reader needs another
  // one beside it.
  pellix::executor::Pool pool{{.name = "iostat-test", .workers = 4}};
  pellix::executor::TaskGroup group{pool};
  IOStatMonitors monitors({.log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines),
                           .tools = std::make_shared<Tools>(std::vector<std::string>{dir.path().string()}),
                           .update = [&](const std::string& id, double r, double w) {
                             std::lock_guard lock(mu);
                             updates.emplace_back(id, r, w);
                           },
                           .go = [&](std::function<void(const pellix::Context&)> fn) {
                             return static_cast<bool>(group.Go([fn = std::move(fn)](const pellix::Context& c) { fn(c); }));
                           }});
  // Updates arrive on the reader's thread, hence the lock.
  auto count = [&] {
    std::lock_guard lock(mu);
    return updates.size();
  };
  auto logged = [&](std::string_view text) {
    auto got = lines->Lines();
    return std::count_if(got.begin(), got.end(), [&](const auto& l) { return l.find(text) != l.npos; });
  };
  monitors.Start(group.context(), {"tank"}, pellix::clock::System());
  // Waits for the figure and for the end of the reader: Check restarts nothing while the running
  // flag is still set. The background health check sleeps thirty seconds first, longer than this
  // wait.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return count() == 1 && !monitors.Running("tank"); }, 10s));
  EXPECT_EQ(updates[0], std::make_tuple(std::string("tank"), 2.0, 1.0));
  // The warning is logged before the flag is cleared, so it is present once Running is false.
  EXPECT_EQ(logged("pool tank monitoring stopped unexpectedly"), 1);
  EXPECT_EQ(logged("failed to parse iostat line for pool tank"), 1);  // the header
  // A second start of a monitored pool starts nothing.
  ASSERT_TRUE(monitors.StartPool("tank"));
  // The dead monitor kept its entry in the map, which is why StartPool returned Ok without a new
  // process and the restart is left to Check.
  EXPECT_EQ(monitors.Check(), 1u);
  ASSERT_TRUE(pellix::testing::Eventually([&] { return count() == 2; }, 10s));
  EXPECT_EQ(logged("successfully restarted monitoring for pool tank"), 1);
  std::ifstream calls(dir / "calls");
  std::stringstream text;
  text << calls.rdbuf();
  // Two lines and not three: the start and the restart each ran the tool once, the repeated
  // StartPool did not.
  EXPECT_EQ(text.str(), "pool iostat -p tank 60\npool iostat -p tank 60\n");
  // A stopped pool is not restarted; a pool without monitor stops quietly.
  monitors.StopPool("tank");
  monitors.StopPool("nope");
  EXPECT_EQ(monitors.Check(), 0u);
  // The group is stopped while monitors still exists: its tasks point to monitors, which is
  // declared after the group and would be destroyed first.
  group.Stop();
}

// Monitors without the tool, the receiver of the figures or the task group are not made;
// the refusal names the member.
TEST(IOStatMonitorsTest, MonitorsWithoutARequiredMemberAreRefused) {
  using Deps = IOStatMonitors::Deps;
  // Every member is set, so a refusal below can come from nothing but the member a case drops.
  auto full = [] {
    return Deps{.log = pellix::logger::Discard(),
                .tools = std::make_shared<Tools>(std::vector<std::string>{}),
                .update = [](const std::string&, double, double) {},
                .go = [](std::function<void(const pellix::Context&)>) { return false; }};
  };
  // The control case: without it, a constructor that refused everything would pass the loop below.
  EXPECT_NO_THROW(IOStatMonitors monitors(full()));
  struct Case {
    std::string member;
    void (*drop)(Deps&);
  } cases[] = {
      {"log", [](Deps& d) { d.log = nullptr; }},
      {"tools", [](Deps& d) { d.tools = nullptr; }},
      {"update", [](Deps& d) { d.update = nullptr; }},
      {"go", [](Deps& d) { d.go = nullptr; }},
  };
  // Each case starts from a fresh full set, so exactly one member is missing at a time.
  for (const auto& c : cases) {
    auto d = full();
    c.drop(d);
    try {
      IOStatMonitors monitors(std::move(d));
      // Reached when the constructor did not throw. It records the failure without leaving the
      // test, so the remaining cases still run.
      ADD_FAILURE() << c.member << " left unset was taken";
    } catch (const pellix::MissingDependency& e) {
      EXPECT_NE(std::string(e.what()).find("zfs::IOStatMonitors::Deps." + c.member + " is required"), std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace tavix::pkg::storage::zfs
