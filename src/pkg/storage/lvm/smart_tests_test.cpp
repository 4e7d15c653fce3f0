// SMART self-tests: how the drive's status document reads, a test run through the stand-in
// smartctl to its end, and what a restart makes of the rows still in progress.
#include "pkg/storage/lvm/smart_tests.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "internal/model/modeltest/modeltest.h"
#include "pellix/testing/eventually.h"
#include "sim/testing/sim.h"

namespace tavix::pkg::storage::lvm {
namespace {

using boost::json::array;
using boost::json::object;
using namespace std::chrono_literals;

// Builds the smallest document the parser accepts, with the four status keys it reads.
std::string Status(int value, std::string text, bool passed, int remaining) {
  return boost::json::serialize(object{
      {"ata_smart_data",
       object{{"self_test", object{{"status", object{{"value", value},
                                                     {"string", text},
                                                     {"passed", passed},
                                                     {"remaining_percent", remaining}}}}}}}});
}

// Each case is a full status document with the update expected from it, so a change in the order
// of the parser's rules shows up here.
TEST(SmartStatus, TheFirstMatchingRuleDecides) {
  struct Case {
    std::string name;
    std::string output;
    std::string type;
    bool ended;
    SmartStatusUpdate want;
  };
  // The same read failure appears twice because only a quick test turns attentionRequired into the
  // advice to run an extended one. In the 249 case the text has no "in progress" and nothing
  // remains, so 249 >> 4 = 15 alone keeps it running, at progress 100 - 0 = 100. With 30 remaining
  // the progress is 70.
  const std::vector<Case> cases = {
      {"passed", Status(0, "Completed without error", true, 0), "quick", true, {"successful", "optimal", 100}},
      {"read failure, quick", Status(0x70, "Completed: read failure", false, 0), "quick", true,
       {"failed", "extendedTestRecommended", 100}},
      {"read failure, extended", Status(0x70, "Completed: read failure", false, 0), "extended", true,
       {"failed", "attentionRequired", 100}},
      {"host reset", Status(0x30, "Interrupted (host reset)", false, 0), "quick", true, {"failed", "interrupted", 100}},
      {"aborted by host", Status(0x10, "Aborted by host", false, 0), "extended", true, {"cancelled", "aborted", 100}},
      {"249 with 0% remaining", Status(249, "Self-test routine", false, 0), "quick", false, {"inProgress", "", 100}},
      {"in progress", Status(0xF3, "Self-test routine in progress... 30% of test remaining.", false, 30), "extended",
       false, {"inProgress", "", 70}},
      {"anything else", Status(0x50, "Completed: unusual", false, 0), "extended", true,
       {"failed", "attentionRequired", 100}},
  };
  auto log = pellix::logger::Discard();
  for (const auto& c : cases) {
    auto read = ParseSmartTestStatusJSON(*log, c.output, c.type);
    ASSERT_TRUE(read.update) << c.name;
    EXPECT_EQ(*read.update, c.want) << c.name;
    EXPECT_EQ(read.ended, c.ended) << c.name;
  }
  // The first two inputs fail in the JSON parser; the other two are valid JSON without a status
  // object. Both kinds must give no update and count as ended.
  for (std::string bad : {"", "not json", R"({"ata_smart_data": {}})", "[1]"}) {
    auto read = ParseSmartTestStatusJSON(*log, bad, "quick");
    EXPECT_FALSE(read.update) << bad;
    EXPECT_TRUE(read.ended) << bad;
  }
}

// A manager without the tool, the history or a logger is not made; the refusal names the
// member.
TEST(SmartTestManagerOptions, AManagerWithoutARequiredMemberIsRefused) {
  using Options = SmartTestManager::Options;
  // Builds a new set on each call, since the manager moves its options away. The repository gets a
  // null database, which is enough here because no test is started or restored.
  auto full = [] {
    return Options{.log = pellix::logger::Discard(),
                   .tools = std::make_shared<const Tools>(std::vector<std::string>{}),
                   .repo = std::make_shared<db::SmartTestDBRepository>(nullptr)};
  };
  EXPECT_NO_THROW(SmartTestManager m(full()));
  struct Case {
    std::string member;
    void (*drop)(Options&);
  } cases[] = {
      {"log", [](Options& o) { o.log = nullptr; }},
      {"tools", [](Options& o) { o.tools = nullptr; }},
      {"repo", [](Options& o) { o.repo = nullptr; }},
  };
  // One member is dropped from a complete set, so the exception can only be about that one.
  for (const auto& c : cases) {
    auto o = full();
    c.drop(o);
    try {
      SmartTestManager m(std::move(o));
      // Reached only when the constructor did not throw.
      ADD_FAILURE() << c.member << " left unset was taken";
    } catch (const pellix::MissingDependency& e) {
      // For the first case the text looked for is "lvm::SmartTestManager::Options.log is
      // required".
      EXPECT_NE(std::string(e.what()).find("lvm::SmartTestManager::Options." + c.member + " is required"), std::string::npos)
          << e.what();
    }
  }
}

class SmartTestManagerTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // The tests count rows and ask for the latest per slot, so leftovers from an earlier test
    // would falsify them.
    ExecScript("TRUNCATE disk_smart_test_histories");
  }
  // Separate from SetUp so that a test can choose its clock; null means the system's. The single
  // disk, slot 1 with sda and S1, is the one the tests pass to Start.
  void Up(pellix::clock::Clock* clock = nullptr) {
    object state{{"disks", array{object{{"id", "d1"}, {"slot", 1}, {"device", "sda"}, {"serial", "S1"}}}},
                 {"fwstorage", object{{"timeScale", 0.01}}}};
    auto s = tavsim::testing::Sim::Start({.state = state});
    ASSERT_TRUE(s) << s.error().message();
    sim = std::move(*s);
    auto info = sim->Ctl({{"cmd", "tools.info"}});
    ASSERT_TRUE(info);
    // The tools are looked up in the folder the simulator reports, so smartctl is the simulated
    // one.
    tools = std::make_shared<const Tools>(std::vector<std::string>{std::string(info->at("folder").as_string())});
    manager = std::make_unique<SmartTestManager>(
        SmartTestManager::Options{.log = pellix::logger::Discard(), .tools = tools, .repo = repo, .clock = clock});
  }
  // Called from polling threads as well as the test's own, hence the mutex.
  void Record(const SmartTestDB& row) {
    std::lock_guard lock(mu);
    updates.push_back(row);
  }
  // Returns a copy, so the checks don't race with an update that is still arriving.
  std::vector<SmartTestDB> Updates() {
    std::lock_guard lock(mu);
    return updates;
  }

  std::shared_ptr<db::SmartTestDBRepository> repo = std::make_shared<db::SmartTestDBRepository>(Db());
  std::unique_ptr<tavsim::testing::Sim> sim;
  std::shared_ptr<const Tools> tools;
  std::unique_ptr<SmartTestManager> manager;
  std::mutex mu;
  std::vector<SmartTestDB> updates;
  pellix::Context ctx = pellix::Context::Background();
};

// Follows one test from Start through polling to the stored row, and checks that the slot is
// closed to others meanwhile.
TEST_F(SmartTestManagerTest, AQuickTestRunsToItsEndAndIsKeptInTheHistory) {
  Up();
  auto on = [this](const SmartTestDB& r) { Record(r); };
  auto row = manager->Start(ctx, "quick", "1", false, "sda", "S1", on);
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->status, "inProgress");
  // One test per slot; the cache slot of the same number is another slot.
  auto second = manager->Start(ctx, "extended", "1", false, "sda", "S1", on);
  ASSERT_FALSE(second);
  EXPECT_TRUE(pellix::Is(second.error(), ErrTaskIsProcessing));
  // The refusal names the type that is running, quick, not the extended one just asked for.
  EXPECT_NE(second.error().message().find("type=quick"), std::string::npos) << second.error().message();
  // While it runs the history holds no row of it.
  EXPECT_TRUE(repo->GetBySlotID(ctx, "1", false, "", 0)->empty());
  // The slot is freed after the row was saved and the callback called, so once Running is empty
  // both the history and the updates are complete.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return !manager->Running("1", false); }, 20s));
  auto history = repo->GetBySlotID(ctx, "1", false, "S1", 5);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0].status, "successful");
  EXPECT_EQ((*history)[0].result, "optimal");
  EXPECT_TRUE((*history)[0].finished_at);
  ASSERT_FALSE(Updates().empty());
  EXPECT_EQ(Updates().back().progress, 100);
}

// Covers the two refusals that Cancel makes before it runs smartctl, then a real abort.
TEST_F(SmartTestManagerTest, ACancelledTestEndsAbortedByItsUser) {
  Up();
  auto on = [this](const SmartTestDB& r) { Record(r); };
  // The message carries the map key, so cache slot 2 appears as cache-2.
  EXPECT_EQ(manager->Cancel(ctx, "quick", "2", true, "sda", "x").error().message(),
            "no SMART test running for slot cache-2");
  ASSERT_TRUE(manager->Start(ctx, "extended", "1", false, "sda", "S1", on));
  // Refused on the type alone; the extended test goes on and can still be cancelled below.
  EXPECT_EQ(manager->Cancel(ctx, "quick", "1", false, "sda", "x").error().message(),
            "test type mismatch: expected quick, got extended");
  ASSERT_TRUE(manager->Cancel(ctx, "extended", "1", false, "sda", "Olive Owner"));
  ASSERT_TRUE(pellix::testing::Eventually([&] { return !manager->Running("1", false); }, 20s));
  auto history = repo->GetBySlotID(ctx, "1", false, "", 0);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 1u);
  // The row joins two sources: status and result come from the poll that saw the abort, the name
  // from Cancel.
  EXPECT_EQ((*history)[0].status, "cancelled");
  EXPECT_EQ((*history)[0].result, "aborted");
  EXPECT_EQ((*history)[0].aborted_by, "Olive Owner");
}

// The fake clock stands in for the one-second pauses of both Restore and the polling.
TEST_F(SmartTestManagerTest, ARestartClosesTestsOfMissingOrReplacedDisksAndTakesUpTheRest) {
  pellix::clock::FakeClock fake;
  Up(&fake);
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  // Written straight to the repository, as rows left behind by an earlier run, with the serials
  // S1, S2 and S3.
  for (std::string slot : {"1", "2", "3"}) {
    SmartTestDB row{.slot_id = slot, .serial = "S" + slot, .type = "quick", .status = "inProgress", .created_at = now};
    ASSERT_TRUE(repo->Create(ctx, row));
  }
  // Slot 1 holds its disk (its test still runs in the drive), slot 2 another disk, slot 3 none.
  ASSERT_TRUE(tools->Combined(ctx, tools->Sudo("smartctl", {"-t", "long", "/dev/sda"})).status);
  // A plain int is enough, since Restore calls the lookup on this thread. Only slot 3 reaches the
  // increment.
  int lookups = 0;
  manager->Restore(
      ctx,
      [&](const std::string& slot, bool) -> std::optional<SlotDevice> {
        if (slot == "1") return SlotDevice{"sda", "S1"};
        if (slot == "2") return SlotDevice{"sdb", "OTHER"};
        ++lookups;
        return std::nullopt;
      },
      [this](const SmartTestDB& r) { Record(r); });
  // Five looks a second apart for the missing disk (the taken-up test polls on the same clock).
  EXPECT_EQ(lookups, 5);
  auto sleeps = fake.Sleeps();
  // Five lookups make four pauses. The polling thread of slot 1 may add sleeps of the same length,
  // so the count is a lower bound.
  EXPECT_GE(std::count(sleeps.begin(), sleeps.end(), pellix::clock::Duration(1s)), 4);
  // Slot 2 fails on its serial, OTHER against S2, and slot 3 on the missing disk; both close the
  // same way.
  for (std::string slot : {"2", "3"}) {
    auto h = repo->GetBySlotID(ctx, slot, false, "", 0);
    ASSERT_TRUE(h);
    ASSERT_EQ(h->size(), 1u) << slot;
    EXPECT_EQ((*h)[0].status, "failed") << slot;
    EXPECT_EQ((*h)[0].result, "interrupted") << slot;
  }
  EXPECT_EQ(manager->Running("1", false), std::optional<SmartTestType>("quick"));
  // Also joins the polling thread while the fake clock, a local of this test, is still alive; the
  // fixture destroys the manager later.
  manager->Stop();
  // A stop leaves the running test's row as it was.
  auto latest = repo->GetLatestPerSlot(ctx, "inProgress");
  ASSERT_TRUE(latest);
  ASSERT_EQ(latest->size(), 1u);
  EXPECT_EQ((*latest)[0].slot_id, "1");
}

}  // namespace
}  // namespace tavix::pkg::storage::lvm
