// Deduplication estimates run through the console simulator's ZFS tools (zdb and pkill
// under its sudo), with their rows in a real database.
#include "internal/storage/dedup/manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/model/modeltest/modeltest.h"
#include "internal/observer/stream.h"
#include "pellix/logger/logger.h"
#include "pellix/testing/eventually.h"
#include "pellix/observer/subscriber/subscriber.h"
#include "pkg/tvorm/orm.h"
#include "sim/testing/sim.h"

namespace tavix::storage::dedup {
namespace {

namespace json = boost::json;
using Estimate = model::ZFSDeduplicationRatioEstimation;
using namespace std::chrono_literals;

constexpr std::string_view kPoolA = "zpA";
constexpr std::string_view kPoolB = "zpB";

json::object Zpool(std::string_view id, json::object estimate) {
  return {{"id", id}, {"fsType", "zfs"}, {"guid", 77}, {"totalBytes", 1 << 30}, {"usedBytes", 1 << 20},
          {"dedupEstimate", std::move(estimate)}};
}

tvpath::DrivePathPtr SharedDrive(std::string_view pool, std::string_view dir) {
  return std::make_shared<tvpath::DrivePath>(tvpath::ServicePath("/volume/" + std::string(pool) + "/.srv"),
                                             tvpath::DriveType::kShared, std::string(dir));
}

class DedupManagerTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    ExecScript("TRUNCATE zfs_deduplication_ratio_estimations");
  }
  void TearDown() override {
    if (m) m->Close();
    m.reset();
  }

  // Pool A's run takes `step_ms` per progress step (five steps); pool B's is at once.
  void StartSim(json::object estimate_a, json::object estimate_b = {{"stepMs", 0}}) {
    auto s = tavsim::testing::Sim::Start({.state = {{"fwstorage", {{"stack", "zfs"}}},
                                                     {"pools", json::array{Zpool(kPoolA, std::move(estimate_a)),
                                                                           Zpool(kPoolB, std::move(estimate_b))}}}});
    ASSERT_TRUE(s) << s.error().message();
    sim = std::move(*s);
    auto tools = sim->Ctl({{"cmd", "tools.info"}});
    ASSERT_TRUE(tools) << tools.error().message();
    folder = std::string(tools->at("folder").as_string());
  }
  void Build(int max_tasks = 100) {
    m = NewDedupManager({.log = pellix::logger::Discard(),
                         .db = Db(),
                         .tools = std::make_shared<const pkg::storage::Tools>(std::vector<std::string>{folder}),
                         .max_tasks = max_tasks});
    m->OnDeduplicationRatioEstimationUpdated().Register(
        pellix::observer::subscriber::New<Estimate>([this](const Estimate& e) {
          std::lock_guard lock(mu);
          updates.push_back(e);
          cv.notify_all();
        }));
    m->Start();
  }
  std::optional<Estimate> Row(const std::string& id) {
    auto rows = m->GetDeduplicationRatioEstimations({});
    EXPECT_TRUE(rows) << rows.error().message();
    if (!rows) return std::nullopt;
    for (auto& r : *rows)
      if (r.id == id) return r;
    return std::nullopt;
  }
  // Waits until the estimate's row leaves "running".
  Estimate Finished(const std::string& id) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 30s, [&] {
      for (const auto& u : updates)
        if (u.id == id && u.status != "running") return true;
      return false;
    });
    lock.unlock();
    auto r = Row(id);
    EXPECT_TRUE(r);
    return r.value_or(Estimate{});
  }
  bool WaitForProgress(const std::string& id, std::uint32_t at_least) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] {
      for (const auto& u : updates)
        if (u.id == id && u.progress >= at_least) return true;
      return false;
    });
  }

  std::unique_ptr<tavsim::testing::Sim> sim;
  std::string folder;
  std::shared_ptr<DedupManager> m;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Estimate> updates;
};

// A wiring that leaves out the log, the database or the tools the estimates run with fails
// where the manager is made, naming the member.
TEST_F(DedupManagerTest, EachRequiredCollaboratorLeftUnsetRefusesTheManager) {
  const std::vector<std::pair<std::string, std::function<void(Options&)>>> drops = {
      {"log", [](Options& o) { o.log = nullptr; }},
      {"db", [](Options& o) { o.db = nullptr; }},
      {"tools", [](Options& o) { o.tools = nullptr; }},
  };
  for (const auto& [name, drop] : drops) {
    SCOPED_TRACE(name);
    Options o{.log = pellix::logger::Discard(),
              .db = Db(),
              .tools = std::make_shared<const pkg::storage::Tools>(std::vector<std::string>{"/nowhere"})};
    drop(o);
    try {
      (void)NewDedupManager(std::move(o));
      ADD_FAILURE() << "made without " << name;
    } catch (const pellix::MissingDependency& e) {
      EXPECT_NE(std::string(e.what()).find("storage::dedup::Options." + name + " is required"), std::string::npos)
          << e.what();
    }
  }
}

TEST_F(DedupManagerTest, ARunStoresTheRatioAndSavingsAndReportsItsProgress) {
  StartSim({{"ratio", 1.5}, {"allocatedBytes", 10 << 20}, {"referencedBytes", 15 << 20}, {"stepMs", 0}});
  Build();
  auto task = m->CreateDeduplicationRatioEstimationTask(std::string(kPoolA), "drive-1", SharedDrive(kPoolA, "docs"));
  ASSERT_TRUE(task) << task.error().message();
  auto row = Finished((*task)->GetID());
  EXPECT_EQ(row.status, "succeeded");
  EXPECT_DOUBLE_EQ(row.deduplication_ratio, 1.5);
  EXPECT_EQ(row.estimated_savings, 5 << 20);
  EXPECT_TRUE(row.finished_at);
  EXPECT_EQ(row.drive_id, "drive-1");
  // Once the worker has handed it back, a finished estimate is no longer registered: it
  // lists with progress 0; its last update showed 100.
  EXPECT_TRUE(pellix::testing::Eventually([&] { return Row((*task)->GetID()).value_or(Estimate{}).progress == 0; },
                                          std::chrono::seconds(30)));
  std::lock_guard lock(mu);
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.front().status, "running");
  EXPECT_EQ(updates.back().status, "succeeded");
  EXPECT_EQ(updates.back().progress, 100u);
}

TEST_F(DedupManagerTest, OutcomesOfTheTool) {
  struct Case {
    const char* name;
    json::object estimate;
    const char* status;
    double ratio;
    std::int64_t savings;
  };
  const Case cases[] = {
      // Referenced below allocated: nothing would be saved.
      {"no savings", {{"ratio", 1.0}, {"allocatedBytes", 20 << 20}, {"referencedBytes", 10 << 20}, {"stepMs", 0}},
       "succeeded", 1.0, 0},
      {"tool fails", {{"exit", 3}, {"stepMs", 0}}, "failed", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExecScript("TRUNCATE zfs_deduplication_ratio_estimations");
    StartSim(c.estimate);
    Build();
    auto task = m->CreateDeduplicationRatioEstimationTask(std::string(kPoolA), "d", SharedDrive(kPoolA, "docs"));
    ASSERT_TRUE(task) << task.error().message();
    auto row = Finished((*task)->GetID());
    EXPECT_EQ(row.status, c.status);
    EXPECT_DOUBLE_EQ(row.deduplication_ratio, c.ratio);
    EXPECT_EQ(row.estimated_savings, c.savings);
    EXPECT_EQ(row.finished_at.has_value(), std::string(c.status) == "succeeded");
    m->Close();
    m.reset();
    std::lock_guard lock(mu);
    updates.clear();
  }
}

TEST_F(DedupManagerTest, OneEstimatePerPoolAndALimitInAll) {
  StartSim({{"stepMs", 2000}}, {{"stepMs", 2000}});
  Build(/*max_tasks=*/1);
  auto first = m->CreateDeduplicationRatioEstimationTask(std::string(kPoolA), "d1", SharedDrive(kPoolA, "one"));
  ASSERT_TRUE(first) << first.error().message();
  auto same_pool = m->CreateDeduplicationRatioEstimationTask(std::string(kPoolA), "d2", SharedDrive(kPoolA, "two"));
  ASSERT_FALSE(same_pool);
  EXPECT_TRUE(pellix::Is(same_pool.error(), kErrDatasetBusy));
  EXPECT_EQ(same_pool.error().message(),
            "failed to enqueue deduplication ratio estimation task: dataset already has a running task");
  auto over_limit = m->CreateDeduplicationRatioEstimationTask(std::string(kPoolB), "d3", SharedDrive(kPoolB, "three"));
  ASSERT_FALSE(over_limit);
  EXPECT_TRUE(pellix::Is(over_limit.error(), kErrTaskLimit));
  // Neither refusal left a row.
  auto rows = m->GetDeduplicationRatioEstimations({});
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);
}

TEST_F(DedupManagerTest, DeletingARunningEstimateKillsTheToolAndLeavesItCancelled) {
  StartSim({{"stepMs", 5000}});
  Build();
  auto task = m->CreateDeduplicationRatioEstimationTask(std::string(kPoolA), "d", SharedDrive(kPoolA, "docs"));
  ASSERT_TRUE(task) << task.error().message();
  const auto id = (*task)->GetID();
  ASSERT_TRUE(WaitForProgress(id, 0));
  // Deletion waits for the run to end.
  ASSERT_TRUE(m->DeleteDeduplicationRatioEstimationTask(id));
  auto row = Row(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "cancelled");
  EXPECT_FALSE(row->finished_at);
  auto again = m->DeleteDeduplicationRatioEstimationTask(id);
  ASSERT_FALSE(again);
  EXPECT_TRUE(pellix::Is(again.error(), kErrTaskNotFound));
}

TEST_F(DedupManagerTest, ListingFiltersByStatusAndDriveNewestFirst) {
  auto at = [](int minutes) { return tvorm::Now() - std::chrono::minutes(minutes); };
  for (auto [id, drive, status, age] : {std::tuple{"e1", "d1", "succeeded", 3}, std::tuple{"e2", "d1", "failed", 2},
                                        std::tuple{"e3", "d2", "succeeded", 1}}) {
    Exec("INSERT INTO zfs_deduplication_ratio_estimations (id, drive_id, status, created_at, updated_at) "
         "VALUES ($1, $2, $3, $4, $4)",
         std::string(id), std::string(drive), std::string(status), at(age));
  }
  StartSim({{"stepMs", 0}});
  Build();
  auto ids = [&](EstimationQuery q) {
    std::vector<std::string> out;
    auto rows = m->GetDeduplicationRatioEstimations(q);
    EXPECT_TRUE(rows) << rows.error().message();
    if (rows)
      for (auto& r : *rows) out.push_back(r.id);
    return out;
  };
  EXPECT_EQ(ids({}), (std::vector<std::string>{"e3", "e2", "e1"}));
  EXPECT_EQ(ids({.status = "succeeded"}), (std::vector<std::string>{"e3", "e1"}));
  EXPECT_EQ(ids({.drive_id = "d1"}), (std::vector<std::string>{"e2", "e1"}));
  EXPECT_EQ(ids({.limit = 1}), (std::vector<std::string>{"e3"}));
  EXPECT_EQ(ids({.limit = 1, .offset = 1}), (std::vector<std::string>{"e2"}));
  // A status text is a bound value, never SQL.
  EXPECT_TRUE(ids({.status = "x' OR '1'='1"}).empty());
}

TEST_F(DedupManagerTest, StartDropsRowsAnEarlierProcessLeftRunning) {
  Exec("INSERT INTO zfs_deduplication_ratio_estimations (id, drive_id, status, created_at, updated_at) "
       "VALUES ('old', 'd', 'running', now(), now()), ('done', 'd', 'succeeded', now(), now())");
  StartSim({{"stepMs", 0}});
  Build();
  EXPECT_EQ(Strings("SELECT id FROM zfs_deduplication_ratio_estimations ORDER BY id"),
            std::vector<std::string>{"done"});
}

TEST_F(DedupManagerTest, ADeletedSharedDriveTakesItsEstimatesWithIt) {
  StartSim({{"stepMs", 5000}});
  Build();
  observer::Stream<shareddrive::event::Event> changes;
  m->OnSharedDriveChanged(changes);
  auto drive = tvorm::NewUuid();
  const auto drive_id = tvorm::ToString(drive);
  Exec("INSERT INTO zfs_deduplication_ratio_estimations (id, drive_id, status, created_at, updated_at) "
       "VALUES ('older', $1, 'succeeded', now(), now()), ('other', 'another-drive', 'succeeded', now(), now())",
       drive_id);
  auto task = m->CreateDeduplicationRatioEstimationTask(std::string(kPoolA), drive_id, SharedDrive(kPoolA, "docs"));
  ASSERT_TRUE(task) << task.error().message();
  ASSERT_TRUE(WaitForProgress((*task)->GetID(), 0));
  shareddrive::event::Event e{.action = std::string(shareddrive::event::kUpdate)};
  e.shared_drive.id = drive;
  changes.Publish(e);  // a rename leaves the run alone
  EXPECT_EQ(Row((*task)->GetID())->status, "running");
  e.action = std::string(shareddrive::event::kDelete);
  changes.Publish(e);
  // The run was cancelled before its drive's rows went, its own row included.
  EXPECT_EQ(Strings("SELECT id FROM zfs_deduplication_ratio_estimations"), std::vector<std::string>{"other"});
}

TEST_F(DedupManagerTest, CloseCancelsRunningEstimates) {
  StartSim({{"stepMs", 5000}});
  Build();
  auto task = m->CreateDeduplicationRatioEstimationTask(std::string(kPoolA), "d", SharedDrive(kPoolA, "docs"));
  ASSERT_TRUE(task) << task.error().message();
  const auto id = (*task)->GetID();
  ASSERT_TRUE(WaitForProgress(id, 0));
  m->Close();
  EXPECT_EQ(Strings("SELECT status FROM zfs_deduplication_ratio_estimations WHERE id = '" + id + "'"),
            std::vector<std::string>{"cancelled"});
}

TEST(WorkerPool, ATaskThatFailsIsReportedAndCompleted) {
  struct Failing final : Task {
    pellix::Status Cancel() override { return pellix::Ok(); }
    pellix::Status Execute(const pellix::Context&) override { return pellix::Failf("boom"); }
    std::string GetID() const override { return "t1"; }
    std::uint32_t GetProgress() const override { return 0; }
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  WorkerPool pool(pellix::Context::Background(),
                  {.log = pellix::logger::Discard(),
                   .name = "p",
                   .size = 1,
                   .on_completed = [&](const std::string& id) {
                     std::lock_guard lock(mu);
                     events.push_back("completed " + id);
                     cv.notify_all();
                   },
                   .on_failed = [&](const std::string& id, const pellix::Error& err) {
                     std::lock_guard lock(mu);
                     events.push_back("failed " + id + ": " + err.message());
                   }});
  pool.Start();
  ASSERT_TRUE(pool.Submit(std::make_shared<Failing>()));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return events.size() == 2; }));
  }
  EXPECT_EQ(events, (std::vector<std::string>{"failed t1: boom", "completed t1"}));
  pool.Close();
  EXPECT_TRUE(pellix::Is(pool.Submit(std::make_shared<Failing>()).error(), kErrPoolFull));
}

TEST(WorkerPool, AFullQueueRefusesWithoutWaiting) {
  struct Blocking final : Task {
    pellix::Status Cancel() override { return pellix::Ok(); }
    pellix::Status Execute(const pellix::Context& ctx) override {
      while (!ctx.Done()) std::this_thread::sleep_for(5ms);
      return pellix::Ok();
    }
    std::string GetID() const override { return "b"; }
    std::uint32_t GetProgress() const override { return 0; }
  };
  WorkerPool pool(pellix::Context::Background(), {.log = pellix::logger::Discard(), .name = "p", .size = 1});
  // Not started: nothing runs, so the queue of twice the size fills.
  ASSERT_TRUE(pool.Submit(std::make_shared<Blocking>()));
  ASSERT_TRUE(pool.Submit(std::make_shared<Blocking>()));
  auto third = pool.Submit(std::make_shared<Blocking>());
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "worker pool is full");
  pool.Close();
}

}  // namespace
}  // namespace tavix::storage::dedup
