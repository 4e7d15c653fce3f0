/*
 * Drives the scheduler one period at a time and checks what it batches, logs and drops. GatedClock
 * holds the background task in Sleep until a test calls Tick, which returns after the resulting
 * flush, so the tests can inspect results without real delays. Most tests use Rig, where Fake
 * supplies the read and update callbacks and a memory writer collects the log. The last test keeps
 * the clock but uses the real factory, database rows and installed share files.
 */
#include "internal/shareddrive/scheduler.h"
#include "internal/shareddrive/fixture_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <set>
#include <thread>


namespace tavix::shareddrive {
namespace {

using namespace std::chrono_literals;

// A clock whose periods pass only when the test says so. Tick lets one period pass once
// the task waits for it and returns when the task waits again, i.e. after the flush that
// period started has ended.
class GatedClock final : public pellix::clock::Clock {
 public:
  pellix::clock::TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Counts the arrival in entered_ before waiting, which is how Tick knows the task is idle. A
  // cancelled context ends the wait with false, and that makes the scheduler's loop stop.
  bool Sleep(const pellix::Context& ctx, pellix::clock::Duration d) override {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    if (!pellix::Wait(ctx, cv_, lock, [&] { return ticks_ > used_; })) return false;
    ++used_;
    now_ += d;
    cv_.notify_all();
    return true;
  }
  // Trace of the first call: the task waits with entered_ 1 and used_ 0, ticks_ becomes 1, Sleep
  // returns with used_ 1, the flush runs, and the next Sleep makes entered_ 2. Returns false if
  // either wait takes more than ten seconds, so a stuck task fails the test instead of hanging it.
  [[nodiscard]] bool Tick() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 10s, [&] { return entered_ == used_ + 1; })) return false;
    ++ticks_;
    cv_.notify_all();
    // The used_ == ticks_ part matters: right after the increment entered_ is still used_ + 1, so
    // without it Tick could return before the flush had begun.
    return cv_.wait_for(lock, 10s, [&] { return used_ == ticks_ && entered_ == used_ + 1; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  pellix::clock::TimePoint now_{std::chrono::hours(1)};
  int entered_ = 0, used_ = 0, ticks_ = 0;
};

// Only the name carries the id, so "7" shows up in a recorded batch as "drive-7".
model::SharedDrive Drive(const std::string& id) {
  model::SharedDrive d;
  d.name = "drive-" + id;
  return d;
}

// Records every batch; reads fail as `gone` / `broken` say.
struct Fake {
  // The callbacks run on the scheduler's thread while the test reads from its own. Tests set gone,
  // broken and result before the first Tick, while no flush can be running.
  std::mutex mu;
  std::vector<std::vector<std::string>> batches;  // drive names per batch
  std::set<std::string> gone, broken;
  pellix::Status result = pellix::Ok();

  SambaConfigScheduler::GetFn Get() {
    return [this](const pellix::Context&, const std::string& id) -> pellix::Result<model::SharedDrive> {
      std::lock_guard lock(mu);
      if (gone.contains(id)) return pellix::Fail(pellix::database::kResourceNotFound);
      if (broken.contains(id)) return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "connection refused"));
      return Drive(id);
    };
  }
  SambaConfigScheduler::UpdateFn Update() {
    return [this](const pellix::Context&, const std::vector<model::SharedDrive>& drives) -> pellix::Status {
      std::lock_guard lock(mu);
      std::vector<std::string> names;
      for (const auto& d : drives) names.push_back(d.name);
      // Sorting makes the comparison independent of the order in which the scheduler hands the
      // drives over.
      std::sort(names.begin(), names.end());
      // Recorded before the result is returned, so a failed update still counts as a batch.
      batches.push_back(std::move(names));
      return result;
    };
  }
  std::vector<std::vector<std::string>> Batches() {
    std::lock_guard lock(mu);
    return batches;
  }
};

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The fake and the clock outlive the scheduler, which joins its task when it goes.
struct Rig {
  Fake fake;
  GatedClock clock;
  std::shared_ptr<pellix::logger::MemoryWriter> lines = std::make_shared<pellix::logger::MemoryWriter>();
  SambaConfigScheduler sched{pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines), fake.Get(),
                             fake.Update(), {.period = 500ms, .clock = &clock}};
};

TEST(SambaConfigSchedulerTest, ManyCallsWithinOnePeriodMakeOneBatchWithEachDriveOnce) {
  Rig r;
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&r, t] {
      // Each thread makes 250 calls over the ids 0 to 49, five times each; the four threads' 1000
      // calls leave 50 distinct ids.
      for (int i = 0; i < 250; ++i) r.sched.Schedule(std::to_string((t * 250 + i) % 50));
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(r.sched.Pending(), 50u);
  ASSERT_TRUE(r.clock.Tick());
  auto batches = r.fake.Batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].size(), 50u) << "each drive once";
  EXPECT_EQ(std::set<std::string>(batches[0].begin(), batches[0].end()).size(), 50u);
  EXPECT_EQ(r.sched.Pending(), 0u);

  ASSERT_TRUE(r.clock.Tick());
  EXPECT_EQ(r.fake.Batches().size(), 1u) << "an idle period writes nothing";
  r.sched.Schedule("7");
  ASSERT_TRUE(r.clock.Tick());
  // The first batch is unchanged and the new one holds only drive 7, so ids already written are
  // not sent again.
  EXPECT_EQ(r.fake.Batches(), (std::vector<std::vector<std::string>>{batches[0], {"drive-7"}}));
}

TEST(SambaConfigSchedulerTest, DrivesThatCannotBeReadAreLeftOutOfTheBatch) {
  struct Case {
    std::string name;
    std::set<std::string> gone, broken;
    std::vector<std::vector<std::string>> batches;
    std::vector<std::string> logged, not_logged;
  };
  // A missing drive and a failed read both leave the batch to the other drive, but only the failed
  // read is logged. With both gone, update is not called at all, so no empty batch is recorded.
  const std::vector<Case> cases{
      {"deleted drive dropped silently", {"a"}, {}, {{"drive-b"}}, {}, {"get shared drive"}},
      {"failed read logged, other written", {}, {"a"}, {{"drive-b"}},
       {"samba config scheduler: get shared drive a err: ", "connection refused"}, {}},
      {"nothing readable: no batch", {"a", "b"}, {}, {}, {}, {"get shared drive", "update"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.fake.gone = c.gone;
    r.fake.broken = c.broken;
    r.sched.Schedule("a");
    r.sched.Schedule("b");
    ASSERT_TRUE(r.clock.Tick());
    EXPECT_EQ(r.fake.Batches(), c.batches);
    const auto log = Joined(r.lines->Lines());
    for (const auto& s : c.logged) EXPECT_NE(log.find(s), std::string::npos) << log;
    for (const auto& s : c.not_logged) EXPECT_EQ(log.find(s), std::string::npos) << log;
  }
}

TEST(SambaConfigSchedulerTest, AFailedBatchIsLoggedWithItsSizeAndNotRetried) {
  Rig r;
  r.fake.result = pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "tvdc down"));
  r.sched.Schedule("a");
  r.sched.Schedule("b");
  ASSERT_TRUE(r.clock.Tick());
  const auto log = Joined(r.lines->Lines());
  EXPECT_NE(log.find("samba config scheduler: update 2 shared drives samba config err: "), std::string::npos) << log;
  EXPECT_NE(log.find("tvdc down"), std::string::npos) << log;
  EXPECT_EQ(r.sched.Pending(), 0u);
  // A second period would show a retry, since a failed id put back in the set would make another
  // batch.
  ASSERT_TRUE(r.clock.Tick());
  EXPECT_EQ(r.fake.Batches().size(), 1u) << "failed drives are not scheduled again";
}

TEST(SambaConfigSchedulerTest, CloseDropsPendingDrivesWithACountAndWritesNone) {
  Rig r;
  // The repeated "a" is kept once, which is why the log counts 3 and not 4. No Tick is given, so
  // the task is still in its first Sleep when Close cancels it.
  for (const char* id : {"a", "b", "c", "a"}) r.sched.Schedule(id);
  r.sched.Close();
  EXPECT_TRUE(r.fake.Batches().empty());
  const auto log = Joined(r.lines->Lines());
  EXPECT_NE(log.find("samba config scheduler: dropped 3 pending drive updates on close"), std::string::npos) << log;

  r.sched.Schedule("d");  // after Close: kept, never written
  r.sched.Close();        // a second Close does nothing more
  // Close counts the waiting ids but does not clear them: a, b and c remain and d joins them.
  EXPECT_EQ(r.sched.Pending(), 4u);
  EXPECT_TRUE(r.fake.Batches().empty());
}

TEST(SambaConfigSchedulerTest, CloseWithNothingPendingLogsNothing) {
  Rig r;
  r.sched.Close();
  EXPECT_TRUE(r.lines->Lines().empty()) << Joined(r.lines->Lines());
}

// Against the real database and configuration service: the drives are read back by id
// and their shares rewritten in one batch request.
class SambaConfigSchedulerOnDrivesTest : public sdtest::SharedDriveTest {};

TEST_F(SambaConfigSchedulerOnDrivesTest, ScheduledDrivesAreReadBackAndWrittenInOneRequest) {
  const model::Uuid ann = AddUser("ann");
  std::vector<std::string> ids;
  for (const char* name : {"A", "B"}) {
    auto d = mgr_->Create(ctx_, {.name = name, .quota = 1, .create_tvdc_drive = true, .storage_pool_id = "p1"});
    ASSERT_TRUE(d) << d.error().message();
    ids.push_back(tvorm::ToString(d->id));
    // The role is inserted directly, after Create has finished, so ann can get into the installed
    // file only through the scheduler's rewrite.
    ASSERT_TRUE(Db()->Query(ctx_, "INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) "
                                  "VALUES ($1::uuid, $2::uuid, $3::uuid)",
                            ids.back(), tvorm::ToString(ann), tvorm::ToString(model::kEditorRoleID)));
  }
  GatedClock clock;
  auto lines = std::make_shared<pellix::logger::MemoryWriter>();
  auto sched = NewSambaConfigScheduler(pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines), Db(), mgr_,
                                       {.period = 500ms, .clock = &clock});
  // Creating the drives may already have recorded operations, so only those after this count are
  // compared.
  const auto before = Ops().size();
  for (int i = 0; i < 100; ++i) sched->Schedule(ids[i % 2]);
  // Both unknown ids must drop out quietly: the random uuid matches no row, and the malformed one
  // must not cause a query error. The empty log at the end confirms it.
  sched->Schedule(tvorm::ToString(tvorm::NewUuid()));  // no such drive
  sched->Schedule("not-a-uuid");                       // no such drive either
  ASSERT_TRUE(clock.Tick());
  auto ops = Ops();
  EXPECT_EQ(std::vector<std::string>(ops.begin() + static_cast<std::ptrdiff_t>(before), ops.end()),
            std::vector<std::string>{"OP_SAMBA_SHARE_UPDATE_BATCH"});
  for (const auto& id : ids) {
    std::ifstream in(sim_->sandbox() + "/etc/samba/config.d/" + id + ".json");
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_NE(ss.str().find("ann"), std::string::npos) << id << ": " << ss.str();
  }
  sched->Close();
  EXPECT_TRUE(lines->Lines().empty()) << Joined(lines->Lines());
}

}  // namespace
}  // namespace tavix::shareddrive
