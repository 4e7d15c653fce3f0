/*
 * Drives a real Manager against a fake storage service, a fake workspace and a fake clock, and
 * checks which callbacks run, how often, and what state each pool ends in. A test gives the
 * service its pools, registers any extra hooks, calls Start, publishes events and then reads the
 * journal that the fixture's callbacks fill. Those callbacks run on background tasks, so a test
 * either polls with Eventually or calls Stop first, which waits for the tasks and makes the counts
 * final. Hooks must be added between NewManager and Start, because the callback lists are
 * read-only afterwards. The host root is shared by the whole process and points into a temporary
 * directory while a fixture test runs.
 */
#include "internal/storage/multipool/multipool.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/storage/multipool/pooltest.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/storage/storagetest/fake.h"

namespace tavix::multipool {
namespace {

using pellix::testing::Eventually;
using storage::storagetest::FakeService;

// Records the workspace calls; Init fails while `init_failures` is above zero.
class FakeWorkspace final : public Workspace {
 public:
  // The path is recorded before the outcome is decided, so refused calls count too: with
  // init_failures at 2, a provisioning that succeeds on its third attempt leaves three entries.
  pellix::Status Init(const pellix::Context&, const std::string& path, const std::string&, const std::string&) override {
    std::lock_guard lock(mu);
    inits.push_back(path);
    if (init_failures > 0) {
      --init_failures;
      return pellix::Failf("workspace busy");
    }
    return pellix::Ok();
  }
  // Refuses every call, so a test that expects the removal callbacks also proves that a failed
  // close does not hold them back.
  pellix::Status Close(const pellix::Context&, const std::string& path) override {
    std::lock_guard lock(mu);
    closes.push_back(path);
    return pellix::Failf("close refused");  // suppressed by the removal
  }
  std::size_t Inits() {
    std::lock_guard lock(mu);
    return inits.size();
  }
  std::size_t Closes() {
    std::lock_guard lock(mu);
    return closes.size();
  }

  // Guards both vectors and init_failures once the manager runs. Tests touch the members without
  // it only before Start or after Stop, when no manager task is using them.
  std::mutex mu;
  std::vector<std::string> inits, closes;
  int init_failures = 0;
};

// What the callbacks saw, as "ready:p1", "notready:p1", "removed:p1", "state:p1=2",
// "created:p1".
class Journal {
 public:
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  // Matches whole lines, so the found-pool suffix matters: "state:p3=2f" is not counted as
  // "state:p3=2".
  std::size_t Count(const std::string& line) const {
    std::lock_guard lock(mu_);
    return std::count(lines_.begin(), lines_.end(), line);
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  // Returns a copy, so a test can walk or search the lines without holding the lock. Their order
  // is the order in which the callbacks reached Add.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

using pooltest::UsablePool;

// Stops the manager when the test body ends, also after a failed assertion, so no
// callback outlives the locals it captured: declare it after them.
struct StopAtEnd {
  Manager& m;
  // Each test that holds one also calls Stop in its body, so on the normal path this is a second
  // call, which Stop has to accept.
  ~StopAtEnd() { m.Stop(); }
};

// Owns the fakes, the journal and the manager under test. The manager keeps a raw pointer to
// clock_ and its callbacks capture the fixture, so manager_ is declared last and is destroyed
// before anything it refers to.
class MultipoolTest : public ::testing::Test {
 protected:
  // Also called by hand for each case of the removal test, to get a fresh service and workspace.
  // It does not reset the journal or the clock, so a repeated call must deal with those itself.
  void SetUp() override {
    tvpath::SetHostRoot(sandbox_.path().string());
    // The function passed in answers "p1" whatever pools the test sets up.
    tvpath::InitMultiPool(tvpath::NewDummyServicePathDB(), [] { return pellix::Result<std::string>("p1"); });
    svc_ = std::make_shared<FakeService>();
    workspace_ = std::make_shared<FakeWorkspace>();
  }
  void TearDown() override {
    // The manager goes while the host root still points into the sandbox. In the other order, a
    // path resolved during its destruction would land on the real root.
    manager_.reset();
    tvpath::SetHostRoot("/");
  }

  // Builds a manager on the fakes and registers one journaling callback per kind of occasion.
  // These come first in their lists, so a callback of the same kind added by a test runs after the
  // journal line is written. The returned reference holds until the next call or TearDown, either
  // of which destroys this manager.
  Manager& NewManager() {
    // No logger is given, so nothing is logged. The fake clock records the retry waits, which
    // tests read back through Sleeps().
    manager_ = std::make_unique<Manager>(ManagerOptions{.workspace = workspace_, .clock = &clock_});
    auto& m = *manager_;
    m.AddOnStoragePoolReadyCallback({[this](const pellix::Context&, const StoragePoolReadyData& d) {
      journal_.Add("ready:" + d.id);
    }});
    m.AddOnStoragePoolNotReadyCallback(
        {[this](const pellix::Context&, const StoragePoolNotReadyData& d) { journal_.Add("notready:" + d.id); }});
    m.AddOnStoragePoolRemovedCallback(
        {[this](const pellix::Context&, const StoragePoolNotReadyData& d) { journal_.Add("removed:" + d.id); }});
    m.AddOnStoragePoolCreatedCallback(
        {[this](const pellix::Context&, const StoragePoolCreatedData& d) { journal_.Add("created:" + d.id); }});
    m.AddOnProvisionStateUpdatedCallback({[this](const pellix::Context&, const ProvisionStateUpdateData& d) {
      // The state is written as its enum number, with "f" for a found pool: a provisioned found
      // pool p3 gives "state:p3=2f", a failed own pool p1 gives "state:p1=3".
      journal_.Add("state:" + d.id + "=" + std::to_string(static_cast<int>(d.state)) + (d.is_tavix_storage_found ? "f" : ""));
    }});
    return m;
  }

  // The firmware's mount point of a pool (a path of the host), made under the host root.
  std::string Mount(const std::string& name) {
    // Only the directory gets the sandbox prefix: Mount("p1") creates mnt/p1 inside the sandbox
    // but returns "/mnt/p1", leaving the code under test to add the host root.
    std::filesystem::create_directories(sandbox_ / "mnt" / name);
    return "/mnt/" + name;
  }

  pellix::testing::TempDir sandbox_{"multipool"};
  pellix::clock::FakeClock clock_;
  std::shared_ptr<FakeService> svc_;
  std::shared_ptr<FakeWorkspace> workspace_;
  Journal journal_;
  std::unique_ptr<Manager> manager_;
};

// Without the workspace no pool's service folder could be made: a wiring that forgets it
// fails where the manager is made, naming it; everything else has its default.
TEST(ManagerOptions, AManagerWithoutItsWorkspaceIsRefused) {
  try {
    // The options are checked inside the constructor, so the next line is reached only if the
    // check let the missing member through. An exception of another type is not caught here and
    // fails the test as well.
    Manager m(ManagerOptions{});
    ADD_FAILURE() << "made without a workspace";
  } catch (const pellix::MissingDependency& e) {
    EXPECT_NE(std::string(e.what()).find("multipool::ManagerOptions.workspace is required"), std::string::npos) << e.what();
  }
  EXPECT_NO_THROW(Manager m(ManagerOptions{.workspace = std::make_shared<FakeWorkspace>()}));
}

TEST(UsablePool, Rule) {
  struct Case {
    std::string status, data_status, mount;
    bool want;
  };
  // For a found pool the data status decides: "knavStorageFound" with "atRisk" is usable, while
  // the same status with no data status is not. For other pools the status itself decides, and a
  // wrong capital or a missing mount is enough to refuse.
  for (const auto& c : std::vector<Case>{
           {"fullyOperational", "", "mounted", true},
           {"fullyOperational", "", "unmounted", false},
           {"raidBadBlocksDetected", "", "mounted", true},
           {"failed", "", "mounted", false},
           {"", "", "mounted", false},
           {"FullyOperational", "", "mounted", false},
           {"knavStorageFound", "atRisk", "mounted", true},
           {"knavStorageFound", "", "mounted", false},
           {"korvStorageFound", "scrubbingPaused", "mounted", true},
       }) {
    storage::Pool p;
    p.status = c.status;
    p.data_status = c.data_status;
    p.mount_status = c.mount;
    EXPECT_EQ(IsUsable(p), c.want) << c.status << "/" << c.data_status << "/" << c.mount;
  }
  EXPECT_EQ(InitializingStatus(ProvisionState::kProvisioned, true), "restricted");
  EXPECT_EQ(InitializingStatus(ProvisionState::kProvisioned, false), "successful");
  EXPECT_EQ(InitializingStatus(ProvisionState::kProvisioning, false), "inProgress");
}

TEST(ProvisionStateTable, Operations) {
  PoolProvisionState t;
  EXPECT_EQ(t.Get("a"), ProvisionState::kUnknown);
  // A missing entry compares equal to kUnknown, so the first caller can claim a pool that was
  // never seen. The second call expects kUnknown again but finds kProvisioning and loses, which
  // lets only one of several racing callers win.
  EXPECT_TRUE(t.CompareAndSwap("a", ProvisionState::kUnknown, ProvisionState::kProvisioning));
  EXPECT_FALSE(t.CompareAndSwap("a", ProvisionState::kUnknown, ProvisionState::kProvisioning));
  EXPECT_EQ(t.Swap("a", ProvisionState::kFailed), ProvisionState::kProvisioning);
  // Swapping kUnknown into a missing entry still creates it, which is why the table then holds two
  // entries, "a" and "b".
  EXPECT_EQ(t.Swap("b", ProvisionState::kUnknown), ProvisionState::kUnknown);
  EXPECT_EQ(t.GetAll().size(), 2u);
  EXPECT_EQ(t.UnsetReturn("a"), std::make_pair(ProvisionState::kFailed, true));
  // The state alone cannot tell a missing entry from one holding kUnknown; the flag in the pair
  // does.
  EXPECT_EQ(t.UnsetReturn("a"), std::make_pair(ProvisionState::kUnknown, false));
}

// Many tasks report the same pool usable at once (and the start-up pass offers it too):
// the workspace is set up once and the ready callbacks run once.
TEST_F(MultipoolTest, RacingUsableEventsProvisionOnce) {
  auto pool = UsablePool("p1", 1, Mount("p1"));
  svc_->SetStorage({.pools = {pool}});
  auto& m = NewManager();
  constexpr int kThreads = 8;
  // One place more than there are threads: the ninth arrival is the test itself, after Start has
  // returned. All 16 events are therefore published to a manager that is already subscribed, while
  // its start-up pass may still be at work.
  std::latch go(kThreads + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      // Distinct payloads, so the bus passes every one of them on.
      svc_->Publish(storage::events::kPoolMountStatusChanged,
                    {.pool_number = 1, .pool_id = "p1", .old_status = "old" + std::to_string(i), .status = "mounted"});
      svc_->Publish(storage::events::kPoolStatusChanged, {.pool_number = 1,
                                                  .pool_id = "p1",
                                                  .old_status = "s" + std::to_string(i),
                                                  .status = "fullyOperational",
                                                  .timestamp = storage::Time(std::chrono::seconds(i + 1))});
    });
  }
  m.Start(svc_);
  go.arrive_and_wait();
  for (auto& t : threads) t.join();
  ASSERT_TRUE(Eventually([&] { return journal_.Count("ready:p1") == 1; }));
  // Stopping before the counts are read matters: a second provisioning still under way would
  // finish or be refused first, so an extra ready run could not slip in after the check.
  m.Stop();
  EXPECT_EQ(workspace_->Inits(), 1u);
  EXPECT_EQ(journal_.Count("ready:p1"), 1u);
  EXPECT_EQ(journal_.Count("state:p1=1"), 1u);
  EXPECT_EQ(journal_.Count("state:p1=2"), 1u);
  EXPECT_EQ(m.GetProvisionState("p1"), ProvisionState::kProvisioned);
  // The workspace is opened by its service path under /volume, not by the firmware's mount point
  // /mnt/p1 that the pool record carries.
  EXPECT_EQ(workspace_->inits.front(), sandbox_.path().string() + "/volume/p1/.srv/.tavix-drive");
  EXPECT_TRUE(m.IsAnyStorageReady());
}

// A hook that never succeeds is retried with growing waits inside the budget, then the
// pool is failed; a later usable event does not try again.
TEST_F(MultipoolTest, FailingHookEndsFailedAfterBudget) {
  svc_->SetStorage({.pools = {UsablePool("p1", 1, Mount("p1"))}});
  auto& m = NewManager();
  std::atomic<int> attempts{0};
  m.AddPreProvisionCallback({[&](const pellix::Context&, const ProvisionDetail&) -> pellix::Status {
    ++attempts;
    return pellix::Failf("quota group not ready");
  }});
  StopAtEnd stop{m};
  m.Start(svc_);
  ASSERT_TRUE(Eventually([&] { return m.GetProvisionState("p1") == ProvisionState::kFailed; }));
  // The state is set in the table and announced by a separate background task, so seeing kFailed
  // does not yet mean that the callback has run.
  ASSERT_TRUE(Eventually([&] { return journal_.Count("state:p1=3") == 1; }));
  auto sleeps = clock_.Sleeps();
  // A wait lies between two attempts and none follows the last one, so there is one attempt more
  // than there are waits.
  EXPECT_EQ(attempts.load(), static_cast<int>(sleeps.size()) + 1);
  // Without jitter the waits would be 1, 1.5, 2.25, 3.375, 5.06 and 7.59 seconds, about 20.8 in
  // all, and a seventh of 11.4 would pass the 30-second budget. Jitter changes the number from run
  // to run, so only a lower bound is checked.
  EXPECT_GE(sleeps.size(), 3u);
  pellix::clock::Duration total{};
  for (auto s : sleeps) {
    EXPECT_LE(s, std::chrono::seconds(60));
    total += s;
  }
  EXPECT_LE(total, std::chrono::seconds(30));
  EXPECT_EQ(workspace_->Inits(), 0u) << "the workspace is not touched when a pre-provision hook fails";

  int before = attempts;
  svc_->Publish(storage::events::kPoolMountStatusChanged, {.pool_number = 1, .pool_id = "p1", .old_status = "x", .status = "mounted"});
  m.Stop();
  EXPECT_EQ(attempts.load(), before);
  EXPECT_EQ(journal_.Count("ready:p1"), 0u);
}

// The stop ends the retries of a provisioning under way: every further attempt would run
// on the ended manager context and fail, so none is made and the stop is not held up.
TEST_F(MultipoolTest, StopEndsTheRetriesOfAProvisioning) {
  svc_->SetStorage({.pools = {UsablePool("p1", 1, Mount("p1"))}});
  auto& m = NewManager();
  std::atomic<int> attempts{0};
  std::latch entered(1);
  StopAtEnd stop{m};
  m.AddPreProvisionCallback({[&](const pellix::Context& ctx, const ProvisionDetail&) -> pellix::Status {
    // Only the first attempt blocks. A wrongly made retry would return at once and show up as a
    // second attempt instead of hanging the test.
    if (attempts++ == 0) {
      entered.count_down();
      std::mutex mu;
      std::condition_variable_any cv;
      // The predicate stays false and nobody notifies the variable, so the wait can end only with
      // the context, which here means through Stop.
      std::unique_lock lock(mu);
      (void)pellix::Wait(ctx, cv, lock, [] { return false; });
    }
    return pellix::Failf("quota group not ready");
  }});
  m.Start(svc_);
  // Makes sure that Stop arrives in the middle of an attempt and not before provisioning has
  // begun.
  entered.wait();
  m.Stop();
  EXPECT_EQ(attempts.load(), 1);
  EXPECT_TRUE(clock_.Sleeps().empty());
  EXPECT_EQ(m.GetProvisionState("p1"), ProvisionState::kFailed);
  EXPECT_EQ(journal_.Count("ready:p1"), 0u);
}

// Fails twice, then works: one provisioned announcement, one ready run, and every
// attempt before the workspace folder exists is a first set-up.
TEST_F(MultipoolTest, RetriedProvisioningSucceedsOnce) {
  const auto mount = Mount("p1");
  svc_->SetStorage({.pools = {UsablePool("p1", 1, mount)}});
  // Set before Start, while no manager task can read it. The attempts then go: refused, refused,
  // set up.
  workspace_->init_failures = 2;
  auto& m = NewManager();
  std::mutex mu;
  std::vector<bool> first_init;
  StopAtEnd stop{m};
  m.AddPostProvisionCallback({[&](const pellix::Context&, const ProvisionDetail& d) -> pellix::Status {
    std::lock_guard lock(mu);
    first_init.push_back(d.is_workspace_first_init);
    return pellix::Ok();
  }});
  m.Start(svc_);
  ASSERT_TRUE(Eventually([&] { return journal_.Count("ready:p1") == 1; }));
  m.Stop();
  EXPECT_EQ(workspace_->Inits(), 3u);
  // One entry for three attempts: the post-provision hook runs only on the attempt whose workspace
  // set-up succeeded. The value is true because nothing created the drive homes, the fake
  // workspace included.
  EXPECT_EQ(first_init, std::vector<bool>{true});
  EXPECT_EQ(journal_.Count("state:p1=2"), 1u);
  EXPECT_EQ(clock_.Sleeps().size(), 2u);
}

// A pool whose service folder already holds the drive homes is no first set-up: the
// marker is looked for at the firmware's mount point under the host root.
TEST_F(MultipoolTest, TheMarkerOfAnInitialisedPoolIsReadUnderTheHostRoot) {
  const auto mount = Mount("p1");
  // Must exist before Start, since the provisioning looks for it. It lies below the mount point
  // /mnt/p1, not below the service path /volume/p1.
  std::filesystem::create_directories(sandbox_ / "mnt/p1/.srv/.tavix-drive/homes");
  svc_->SetStorage({.pools = {UsablePool("p1", 1, mount)}});
  auto& m = NewManager();
  std::mutex mu;
  std::vector<bool> first_init;
  std::vector<std::string> mounts;
  StopAtEnd stop{m};
  m.AddPostProvisionCallback({[&](const pellix::Context&, const ProvisionDetail& d) -> pellix::Status {
    std::lock_guard lock(mu);
    first_init.push_back(d.is_workspace_first_init);
    mounts.push_back(d.mount_point);
    return pellix::Ok();
  }});
  m.Start(svc_);
  ASSERT_TRUE(Eventually([&] { return journal_.Count("ready:p1") == 1; }));
  m.Stop();
  EXPECT_EQ(first_init, std::vector<bool>{false});
  EXPECT_EQ(mounts, std::vector<std::string>{"/mnt/p1"}) << "the hooks get the firmware's mount point";
}

TEST_F(MultipoolTest, EmptyMountPointFailsWithoutHooks) {
  svc_->SetStorage({.pools = {UsablePool("p1", 1, "")}});
  auto& m = NewManager();
  bool hook = false;
  m.AddPreProvisionCallback({[&](const pellix::Context&, const ProvisionDetail&) -> pellix::Status {
    hook = true;
    return pellix::Ok();
  }});
  m.Start(svc_);
  ASSERT_TRUE(Eventually([&] { return m.GetProvisionState("p1") == ProvisionState::kFailed; }));
  m.Stop();
  // The hook's flag is a plain bool, and reading it is sound only because Stop has already waited
  // for the task that could have written it.
  EXPECT_FALSE(hook);
  // No wait was recorded, so a missing mount point fails at once instead of using up the retry
  // budget. The provisioning state is still announced before the failed one.
  EXPECT_TRUE(clock_.Sleeps().empty());
  EXPECT_EQ(journal_.Count("state:p1=1"), 1u);
  EXPECT_EQ(journal_.Count("state:p1=3"), 1u);
}

// Stop returns only after a ready callback that is running has finished; the callback
// sees the manager context end.
TEST_F(MultipoolTest, StopWaitsForRunningCallbacks) {
  svc_->SetStorage({.pools = {UsablePool("p1", 1, Mount("p1"))}});
  auto& m = NewManager();
  std::atomic<bool> entered{false}, saw_cancel{false}, finished{false};
  StopAtEnd stop{m};
  m.AddOnStoragePoolReadyCallback({[&](const pellix::Context& ctx, const StoragePoolReadyData&) {
    entered = true;
    // Holds the callback until the manager context ends. If Stop waited for its tasks before
    // ending the context, this poll would run out and saw_cancel would stay false.
    saw_cancel = Eventually([&] { return ctx.Done(); });
    finished = true;
  }});
  m.Start(svc_);
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  m.Stop();
  // Checked without polling on purpose: it holds only if Stop itself waited for the callback to
  // return.
  EXPECT_TRUE(finished.load());
  EXPECT_TRUE(saw_cancel.load());
}

// Before Start the manager has no storage service, yet the queries must still answer: nothing is
// ready, no pool is a found one, and so the check against found pools passes.
TEST_F(MultipoolTest, StopWithoutStartReturns) {
  auto& m = NewManager();
  m.Stop();
  EXPECT_FALSE(m.IsAnyStorageReady());
  EXPECT_FALSE(m.IsStorageFound(""));
  EXPECT_TRUE(m.CheckPoolNotStorageFound(""));
}

// Which callbacks a removal runs depends on the pool's state and on whether its entry is
// unset.
TEST_F(MultipoolTest, RemovalRunsTheRightCallbacks) {
  struct Case {
    std::string name;
    bool provisioned_first;
    std::function<void(FakeService&)> event;
    // Sorted because the not-ready, removed and state callbacks each run on a task of their own,
    // so their order in the journal is not fixed.
    std::vector<std::string> want;  // callbacks after the provisioning ones, sorted
    std::optional<ProvisionState> entry;  // nullopt: no entry left
    bool closes;
  };
  const std::vector<Case> cases = {
      {"unusable status keeps the entry",
       true,
       [](FakeService& s) {
         s.Publish(storage::events::kPoolStatusChanged, {.pool_id = "p1", .old_status = "fullyOperational", .status = "failed"});
       },
       {"notready:p1", "state:p1=0"},
       ProvisionState::kUnknown,
       true},
      {"removed event unsets",
       true,
       [](FakeService& s) { s.Publish(storage::events::kPoolRemoved, {.pool_id = "p1", .status = "successful"}); },
       {"notready:p1", "removed:p1", "state:p1=0"},
       std::nullopt,
       true},
      {"empty status unsets",
       true,
       [](FakeService& s) {
         // Differs from the first case only in the new status: "failed" leaves the pool known with
         // state kUnknown, while an empty status drops its entry and also runs the removed
         // callbacks.
         s.Publish(storage::events::kPoolStatusChanged, {.pool_id = "p1", .old_status = "fullyOperational", .status = ""});
       },
       {"notready:p1", "removed:p1", "state:p1=0"},
       std::nullopt,
       true},
      // A deletion that failed leaves the pool and its drives where they are.
      {"failed removal keeps everything",
       true,
       [](FakeService& s) { s.Publish(storage::events::kPoolRemoved, {.pool_id = "p1", .status = "failed"}); },
       {},
       ProvisionState::kProvisioned,
       false},
      {"unknown pool removed",
       false,
       [](FakeService& s) { s.Publish(storage::events::kPoolRemoved, {.pool_id = "p1", .status = "successful"}); },
       {"removed:p1"},
       std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // The journal outlives the repeated SetUp. Clearing it here loses nothing, as the previous
    // case's manager was stopped before its lines were read.
    journal_.Clear();
    auto pool = UsablePool("p1", 1, Mount("p1"));
    // An unmounted pool is not usable, so the start-up pass leaves it alone and it has no entry
    // when the event arrives.
    if (!c.provisioned_first) pool.mount_status = "unmounted";
    svc_->SetStorage({.pools = {pool}});
    auto& m = NewManager();
    m.Start(svc_);
    if (c.provisioned_first) {
      ASSERT_TRUE(Eventually([&] { return journal_.Count("ready:p1") == 1; }));
    }
    c.event(*svc_);
    m.Stop();
    auto lines = journal_.Lines();
    std::vector<std::string> after;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // The provisioning lines are picked out by their text and not by position: "state:p1=2"
      // comes from its own task and may be written after "ready:p1", even among the lines of the
      // removal.
      if (lines[i].starts_with("ready:") || lines[i] == "state:p1=1" || lines[i] == "state:p1=2") continue;
      after.push_back(lines[i]);
    }
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, c.want);
    auto all = m.GetAllProvisionStates();
    if (c.entry) {
      // Has to stop the test on failure: all["p1"] on a missing key would insert the value 0,
      // which is kUnknown, and the first case would pass without an entry.
      ASSERT_TRUE(all.contains("p1"));
      EXPECT_EQ(all["p1"], *c.entry);
    } else {
      EXPECT_FALSE(all.contains("p1"));
    }
    EXPECT_EQ(workspace_->Closes(), c.closes ? 1u : 0u);
    if (c.closes) {
      EXPECT_EQ(workspace_->closes.front(), sandbox_.path().string() + "/volume/p1/.srv/.tavix-drive");
    }
  }
}

TEST_F(MultipoolTest, MinPoolIsTheSmallestProvisionedOwnPool) {
  auto p2 = UsablePool("p2", 2, Mount("p2"));
  auto p1 = UsablePool("p1", 1, "");  // fails: no mount point
  auto p3 = UsablePool("p3", 3, Mount("p3"));
  p3.status = "knavStorageFound";
  p3.data_status = "atRisk";
  p3.is_tavix_storage_found = true;
  // Listed out of order so that taking the first pool cannot pass. Number 1 fails for want of a
  // mount point and number 3 is a found pool, which leaves p2 as the smallest.
  svc_->SetStorage({.pools = {p3, p1, p2}});
  auto& m = NewManager();
  // With no service yet there is no candidate, and the answer is an error, not an empty id.
  EXPECT_FALSE(m.GetMinPoolID());
  m.Start(svc_);
  ASSERT_TRUE(Eventually([&] {
    return m.GetProvisionState("p2") == ProvisionState::kProvisioned &&
           m.GetProvisionState("p3") == ProvisionState::kProvisioned &&
           m.GetProvisionState("p1") == ProvisionState::kFailed;
  }));
  auto min = m.GetMinPoolID();
  ASSERT_TRUE(min) << min.error().message();
  EXPECT_EQ(*min, "p2");
  auto pool = m.GetStoragePool("p3");
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->provision_state, ProvisionState::kProvisioned);
  EXPECT_TRUE(pellix::Is(m.GetStoragePool("nope").error(), kErrPoolIDNotFound));
  // The fallback "?" turns an error result into a plain mismatch, so the assertion reports it.
  EXPECT_EQ(m.GetStoragePoolStatus("p3").value_or("?"), pool->pool.status);
  EXPECT_TRUE(pellix::Is(m.GetStoragePoolStatus("nope").error(), kErrPoolIDNotFound));
  m.Stop();
  EXPECT_EQ(journal_.Count("state:p3=2f"), 1u);
}

// A pool created on this console runs its created callbacks after its first ready run,
// once.
TEST_F(MultipoolTest, CreatedCallbacksOnceAfterFirstReady) {
  auto pool = UsablePool("p1", 1, Mount("p1"));
  pool.mount_status = "unmounted";
  svc_->SetStorage({.pools = {pool}});
  auto& m = NewManager();
  m.Start(svc_);
  // The pool is still unmounted, so its creation can only be remembered here; the created
  // callbacks have to wait for the ready run that the mount event brings.
  svc_->Publish(storage::events::kPoolAdded, {.pool_id = "p1", .status = "successful"});
  pool.mount_status = "mounted";
  // The service's record changes before the event goes out, so a handler that looks the pool up
  // finds it mounted.
  svc_->SetStorage({.pools = {pool}});
  svc_->Publish(storage::events::kPoolMountStatusChanged, {.pool_id = "p1", .old_status = "unmounted", .status = "mounted"});
  ASSERT_TRUE(Eventually([&] { return journal_.Count("created:p1") == 1; }));
  m.PostRestoreProvision();  // provisions again, ready runs again, created does not
  m.Stop();
  EXPECT_EQ(journal_.Count("ready:p1"), 2u);
  EXPECT_EQ(journal_.Count("created:p1"), 1u);
  auto lines = journal_.Lines();
  // Finds the first ready line, so the second ready run, made by the restore, does not affect the
  // comparison.
  auto ready = std::find(lines.begin(), lines.end(), "ready:p1");
  auto created = std::find(lines.begin(), lines.end(), "created:p1");
  EXPECT_LT(ready, created);
}

TEST_F(MultipoolTest, PostRestoreGivesUpOnAPoolThatNeverMounts) {
  auto pool = UsablePool("p1", 1, Mount("p1"));
  pool.mount_status = "unmounted";
  svc_->SetStorage({.pools = {pool}});
  svc_->SetDroppedPoolIDs({"other-kind"});
  auto& m = NewManager();
  m.Start(svc_);
  m.PostRestoreProvision();
  // Ten pauses of two seconds are the default restore_retries and restore_retry_wait, 20 seconds
  // on the fake clock. The call returns after them although the pool never became usable.
  EXPECT_EQ(clock_.Sleeps(), std::vector<pellix::clock::Duration>(10, std::chrono::seconds(2)));
  m.Stop();
  EXPECT_EQ(journal_.Count("removed:other-kind"), 1u);
  EXPECT_EQ(workspace_->Inits(), 0u);
}

// The records of pools that drives still name but the console lacks are dropped at
// start: their removed callbacks run.
TEST_F(MultipoolTest, StartDropsRecordsOfMissingPools) {
  svc_->SetUnknownPoolIDs({"gone1", "gone2"});
  auto& m = NewManager();
  m.Start(svc_);
  EXPECT_EQ(journal_.Count("removed:gone1"), 1u) << "Start waits for the removed callbacks";
  EXPECT_EQ(journal_.Count("removed:gone2"), 1u);
  // These pools were never provisioned, so they have nothing to stop being ready and only the
  // removed callbacks run.
  EXPECT_EQ(journal_.Count("notready:gone1"), 0u);
  m.Stop();
}

}  // namespace
}  // namespace tavix::multipool
