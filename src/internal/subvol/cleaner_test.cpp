#include "internal/subvol/cleaner.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "internal/tvdc/snapshot/snapshot.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/temp_dir.h"
#include "pellix/process/process.h"
#include "sim/core/image.h"
#include "sim/testing/btrfs.h"
#include "tavix-drive-config/client/fixture_test.h"

namespace tavix::subvol {
namespace {

namespace fs = std::filesystem;
using multipool::ProvisionState;
using pellix::testing::Eventually;

const Settings kSettings{.queue_size = 0,
                         .worker_concurrency = 0,
                         .check_interval = std::chrono::milliseconds(20),
                         .window_size = std::chrono::seconds(60),
                         .busy_threshold = 0.5};

std::string SnapshotName(bool marked) {
  return tvdc::snapshot::DeferredDeletionName(marked, false, tvorm::NewUuid());
}

// What a test observes of the cleaner: the commits in order and the hooks' calls.
struct Record {
  std::mutex mu;
  std::vector<std::string> commits;
  std::vector<std::pair<std::string, std::vector<std::string>>> changes;
  std::vector<std::string> completes;
  std::vector<bool> outcomes;  // what each completion said of its run

  std::vector<std::string> Commits() {
    std::lock_guard lock(mu);
    return commits;
  }
  std::vector<std::string> Completes() {
    std::lock_guard lock(mu);
    return completes;
  }
  std::vector<bool> Outcomes() {
    std::lock_guard lock(mu);
    return outcomes;
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> Changes() {
    std::lock_guard lock(mu);
    return changes;
  }
};

// A cleaner over one pool "p1" of a volume folder, with a record of what it did.
class Harness {
 protected:
  // A pool folder of its own under the volume folder, with its `.deleted`.
  void UseVolume(const std::string& volume) {
    volume_ = volume;
    helper_ = std::make_shared<tvpath::ServicePathHelper>(
        tvpath::NewDummyServicePathDB(), tvpath::NewMultiPoolVolumePaths(volume_),
        []() -> pellix::Result<std::string> { return std::string("p1"); });
    svc_ = volume_ + "/p1/.srv/.tavix-drive";
    fs::create_directories(svc_ + "/.deleted");
  }

  // Made beside the folder and moved in whole, as the daemon moves its deletions in: a
  // running cleaner may take an entry the moment it appears.
  std::string AddEntry(const std::string& name) {
    const std::string staged = svc_ + "/.staging-" + name;
    fs::create_directories(staged + "/data");
    std::ofstream(staged + "/data/f") << "x";
    fs::create_directories(svc_ + "/.deleted");
    fs::rename(staged, svc_ + "/.deleted/" + name);
    return name;
  }
  bool Present(const std::string& name) { return fs::exists(svc_ + "/.deleted/" + name); }

  // A committer that removes the entry, unless fail_ says otherwise.
  Deps FakeDeps() {
    Deps d;
    d.commit = [this](const pellix::Context&, const std::string& id, const std::string& root) -> pellix::Status {
      {
        std::lock_guard lock(rec_.mu);
        rec_.commits.push_back(id);
      }
      if (fail_.load() > 0) {
        --fail_;
        return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "commit refused"));
      }
      std::error_code ec;
      fs::remove_all(root + "/.deleted/" + id, ec);
      return pellix::Ok();
    };
    return d;
  }

  void Build(Deps d, Settings s = kSettings) {
    d.pool_states = [] { return std::map<std::string, ProvisionState>{{"p1", ProvisionState::kProvisioned}}; };
    d.paths = [h = helper_] { return h; };
    d.clock = &clock_;
    if (!d.notify_busy) d.notify_busy = [this](bool b) { busy_changes_.push_back(b); };
    auto c = NewCleaner(log_, s, std::move(d));
    ASSERT_TRUE(c) << c.error().message();
    cleaner_ = *c;
    cleaner_->SetOnChangeHook([this](const std::string& name, const std::vector<std::string>& items) {
      std::lock_guard lock(rec_.mu);
      rec_.changes.emplace_back(name, items);
    });
    cleaner_->SetOnCompleteHook([this](const std::string& name, bool succeeded) {
      std::lock_guard lock(rec_.mu);
      rec_.completes.push_back(name);
      rec_.outcomes.push_back(succeeded);
    });
  }

  void Ready() { cleaner_->OnStoragePoolReady()(pellix::Context::Background(), {.id = "p1"}); }

  // Whether a line holding `text` was logged.
  bool Logged(const std::string& text) const {
    for (const auto& l : lines_->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  void StopCleaner() {
    if (cleaner_) cleaner_->Stop();
    cleaner_.reset();
  }

  std::shared_ptr<pellix::logger::MemoryWriter> lines_ = std::make_shared<pellix::logger::MemoryWriter>();
  pellix::logger::LoggerPtr log_ = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_);
  std::string volume_;
  std::string svc_;
  std::shared_ptr<tvpath::ServicePathHelper> helper_;
  pellix::clock::FakeClock clock_;
  Record rec_;
  std::atomic<int> fail_{0};
  std::vector<bool> busy_changes_;
  std::shared_ptr<Cleaner> cleaner_;
};

class CleanerTest : public ::testing::Test, protected Harness {
 protected:
  void TearDown() override { StopCleaner(); }
  pellix::testing::TempDir dir_{"subvol"};
};

TEST_F(CleanerTest, PrioritizedNamesAreCommittedFirst) {
  UseVolume(dir_.path().string() + "/volume");
  const auto a = AddEntry(SnapshotName(false));
  const auto b = AddEntry("not-a-deletion-name");
  const auto p = AddEntry(SnapshotName(true));
  const auto c = AddEntry(SnapshotName(false));
  Build(FakeDeps());
  Ready();  // queued by the scan; no worker runs yet
  auto items = cleaner_->Items();
  ASSERT_TRUE(items);
  std::vector<std::string> want{a, b, p, c};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*items, want);
  cleaner_->Start();
  ASSERT_TRUE(Eventually([&] { return cleaner_->Items()->empty(); }));
  ASSERT_EQ(rec_.Commits().size(), 4u);
  EXPECT_EQ(rec_.Commits().front(), p);
  for (const auto& n : want) EXPECT_FALSE(Present(n)) << n;
}

// The workers commit side by side, never more at once than workerConcurrency.
TEST_F(CleanerTest, CommitsRunSideBySideUpToTheWorkerCount) {
  UseVolume(dir_.path().string() + "/volume");
  std::vector<std::string> names;
  for (int i = 0; i < 7; ++i) names.push_back(AddEntry(SnapshotName(false)));
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0;
  bool open = false;
  Deps d = FakeDeps();
  d.commit = [&, remove = d.commit](const pellix::Context& ctx, const std::string& id, const std::string& root) {
    {
      std::unique_lock lock(mu);
      most = std::max(most, ++running);
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      --running;
    }
    return remove(ctx, id, root);
  };
  Settings s = kSettings;
  s.worker_concurrency = 3;
  Build(std::move(d), s);
  Ready();
  cleaner_->Start();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return running == 3; })) << running << " at once";
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(Eventually([&] { return cleaner_->Items()->empty() && rec_.Completes().size() == names.size(); }));
  std::lock_guard lock(mu);
  EXPECT_EQ(most, 3);
  for (const auto& n : names) EXPECT_FALSE(Present(n)) << n;
}

TEST_F(CleanerTest, NewEntriesAreFoundByTheWatcherAndScansSkipQueuedOnes) {
  UseVolume(dir_.path().string() + "/volume");
  Build(FakeDeps());
  Ready();
  cleaner_->Start();
  const auto n = AddEntry(SnapshotName(false));
  ASSERT_TRUE(Eventually([&] { return !Present(n); }));
  // A file moved in is an entry as well.
  std::ofstream(dir_.path() / "loose") << "y";
  fs::rename(dir_.path() / "loose", svc_ + "/.deleted/loose");
  ASSERT_TRUE(Eventually([&] { return !Present("loose"); }));
  const auto commits = rec_.Commits();
  EXPECT_EQ(std::count(commits.begin(), commits.end(), n), 1);
}

TEST_F(CleanerTest, RetriedRunCallsBothHooksWithoutTheName) {
  UseVolume(dir_.path().string() + "/volume");
  const auto n = AddEntry(SnapshotName(false));
  fail_ = 1;
  Build(FakeDeps());
  Ready();
  cleaner_->Start();
  ASSERT_TRUE(Eventually([&] { return rec_.Completes().size() == 2; }));
  EXPECT_FALSE(Present(n));
  EXPECT_EQ(rec_.Commits(), (std::vector<std::string>{n, n}));
  auto changes = rec_.Changes();
  // Queued (with the name), ended after the failure (without it, though it is queued
  // again), queued again, ended.
  ASSERT_GE(changes.size(), 3u);
  EXPECT_EQ(changes.front().second, std::vector<std::string>{n});
  for (const auto& [name, items] : changes) {
    EXPECT_EQ(name, n);
  }
  const auto& last = changes.back();
  EXPECT_TRUE(std::find(last.second.begin(), last.second.end(), n) == last.second.end());
}

TEST_F(CleanerTest, ReleaseFailureIsAFailedRunAndNothingIsCommitted) {
  UseVolume(dir_.path().string() + "/volume");
  const auto n = AddEntry(SnapshotName(false));
  Build(FakeDeps());
  std::atomic<int> released{0};
  cleaner_->SetResourceReleaseFn([&](const std::string& path) -> pellix::Status {
    EXPECT_EQ(path, svc_ + "/.deleted/" + n);
    if (released++ == 0) return pellix::Fail(pellix::Error(pellix::Kind::kInternal, "busy key"));
    return pellix::Ok();
  });
  Ready();
  cleaner_->Start();
  ASSERT_TRUE(Eventually([&] { return !Present(n); }));
  EXPECT_EQ(released.load(), 2);
  EXPECT_EQ(rec_.Commits(), std::vector<std::string>{n});
  // The completion hook hears the failed run as a failure, then the success.
  ASSERT_TRUE(Eventually([&] { return rec_.Outcomes().size() == 2; }));
  EXPECT_EQ(rec_.Outcomes(), (std::vector<bool>{false, true}));
}

TEST_F(CleanerTest, PoolNotReadyStopsWatchingButQueuedTasksRun) {
  UseVolume(dir_.path().string() + "/volume");
  const auto n = AddEntry(SnapshotName(false));
  Build(FakeDeps());
  Ready();
  auto age = cleaner_->OldestPendingDeletionAge();
  ASSERT_TRUE(age);
  EXPECT_GE(*age, std::chrono::nanoseconds::zero());
  cleaner_->OnStoragePoolNotReady()(pellix::Context::Background(), {.id = "p1"});
  // No folder is watched any more.
  ASSERT_TRUE(cleaner_->OldestPendingDeletionAge());
  EXPECT_EQ(*cleaner_->OldestPendingDeletionAge(), std::chrono::nanoseconds::zero());
  cleaner_->Start();
  ASSERT_TRUE(Eventually([&] { return !Present(n); }));
  // A second ready callback watches again.
  Ready();
  const auto m = AddEntry(SnapshotName(false));
  ASSERT_TRUE(Eventually([&] { return !Present(m); }));
}

TEST_F(CleanerTest, OldestPendingDeletionAge) {
  UseVolume(dir_.path().string() + "/volume");
  Build(FakeDeps());
  EXPECT_EQ(*cleaner_->OldestPendingDeletionAge(), std::chrono::nanoseconds::zero());  // nothing watched
  Ready();
  EXPECT_EQ(*cleaner_->OldestPendingDeletionAge(), std::chrono::nanoseconds::zero());  // empty folder
  const auto n = AddEntry("old");
  struct timespec times[2] = {{.tv_sec = ::time(nullptr) - 3600, .tv_nsec = 0}, {.tv_sec = ::time(nullptr) - 3600, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (svc_ + "/.deleted/" + n).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  auto age = cleaner_->OldestPendingDeletionAge();
  ASSERT_TRUE(age);
  EXPECT_GE(*age, std::chrono::minutes(59));
  EXPECT_LT(*age, std::chrono::minutes(62));
  // A watched folder that vanished is passed over.
  fs::remove_all(svc_ + "/.deleted");
  ASSERT_TRUE(cleaner_->OldestPendingDeletionAge());
  EXPECT_EQ(*cleaner_->OldestPendingDeletionAge(), std::chrono::nanoseconds::zero());
}

TEST_F(CleanerTest, MissingDeletedFolderGetsNoWatcherAndSecondReadyIsRefused) {
  UseVolume(dir_.path().string() + "/volume");
  fs::remove_all(svc_ + "/.deleted");
  Build(FakeDeps());
  Ready();  // logged: no watcher, the scan fails to read the folder
  EXPECT_EQ(*cleaner_->OldestPendingDeletionAge(), std::chrono::nanoseconds::zero());
  fs::create_directories(svc_ + "/.deleted");
  Ready();  // now watched
  Ready();  // "setup already": the scan still runs
  const auto n = AddEntry("x");
  cleaner_->Start();
  ASSERT_TRUE(Eventually([&] { return !Present(n); }));
}

TEST_F(CleanerTest, StopEndsARunningCommitAndJoinsEverything) {
  UseVolume(dir_.path().string() + "/volume");
  AddEntry("slow");
  std::atomic<bool> entered{false};
  Deps d;
  d.commit = [&](const pellix::Context& ctx, const std::string&, const std::string&) -> pellix::Status {
    entered = true;
    while (!ctx.Done()) (void)ctx.SleepFor(std::chrono::seconds(1));  // until the stop cancels it
    return pellix::Fail(ctx.Err());
  };
  Build(std::move(d));
  Ready();
  cleaner_->Start();
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  cleaner_->Stop();
  cleaner_->Stop();  // a second stop changes nothing
  EXPECT_TRUE(fs::exists(svc_ + "/.deleted/slow"));
}

// The busy state is looked at every check interval: busy once a run in progress has
// filled more than the threshold of the window, idle again when it has ended.
TEST_F(CleanerTest, BusyStateFollowsALongRunAtEachCheck) {
  UseVolume(dir_.path().string() + "/volume");
  AddEntry(SnapshotName(false));
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;
  std::vector<bool> changes;
  Deps d = FakeDeps();
  d.commit = [&, remove = d.commit](const pellix::Context& ctx, const std::string& id, const std::string& root) {
    {
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(60), [&] { return open; });
    }
    return remove(ctx, id, root);
  };
  d.notify_busy = [&](bool busy) {
    std::lock_guard lock(mu);
    changes.push_back(busy);
  };
  auto seen = [&] {
    std::lock_guard lock(mu);
    return changes;
  };
  Build(std::move(d));
  Ready();
  cleaner_->Start();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return entered; }));
  }
  EXPECT_FALSE(cleaner_->IsBusy());
  clock_.Advance(std::chrono::seconds(40));  // 40 s of the 60 s window, past half
  EXPECT_TRUE(Eventually([&] { return seen() == std::vector<bool>{true}; }));
  EXPECT_TRUE(cleaner_->IsBusy());
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  EXPECT_TRUE(Eventually([&] { return seen() == std::vector<bool>{true, false}; }));
  EXPECT_FALSE(cleaner_->IsBusy());
  StopCleaner();  // before the hooks' captures go
}

TEST_F(CleanerTest, RoutineScansOnlyProvisionedPools) {
  UseVolume(dir_.path().string() + "/volume");
  fs::create_directories(volume_ + "/p2/.srv/.tavix-drive/.deleted/e2");
  const auto n = AddEntry("e1");
  Deps d = FakeDeps();
  Build(d);
  // Build set p1 provisioned; p2 is unknown to the pool states.
  cleaner_->Routine();
  auto items = cleaner_->Items();
  ASSERT_TRUE(items);
  EXPECT_EQ(*items, std::vector<std::string>{n});
}

TEST(IsEntryName, Table) {
  struct Case {
    std::string name;
    bool want;
  };
  const std::vector<Case> cases{{"sd_0b6f_1", true},  {"plain", true}, {"", false},      {".", false},
                                {"..", false},        {"a/b", false},  {"/", false},     {std::string("a\0b", 3), false},
                                {"..hidden", true},   {"-x", true}};
  for (const auto& c : cases) EXPECT_EQ(IsEntryName(c.name), c.want) << c.name;
}

// The real configuration service of the simulator commits the deletions; its fault
// injection makes the commit fail.
class CleanerSimTest : public drive_config::client::ConfigServiceTest, protected Harness {
 protected:
  void SetUp() override {
    ConfigServiceTest::SetUp();
    UseVolume(sim_->sandbox() + "/volume");
  }
  void TearDown() override {
    StopCleaner();
    ConfigServiceTest::TearDown();
  }
  Deps SimDeps() {
    Deps d;
    d.commit = [this](const pellix::Context& ctx, const std::string& id, const std::string& root) {
      {
        std::lock_guard lock(rec_.mu);
        rec_.commits.push_back(id);
      }
      return client_->DriveCommitDeletion(ctx, id, {drive_config::client::WithRootPath(root)});
    };
    return d;
  }
};

TEST_F(CleanerSimTest, FourFailedCommitsParkTheEntryForAnHour) {
  const auto n = AddEntry(SnapshotName(false));
  Fault({{"op", "OP_DRIVE_DELETION_COMMIT"}, {"status", 500}, {"count", 4}});
  Build(SimDeps());
  Ready();
  cleaner_->Start();
  ASSERT_TRUE(Eventually([&] { return Logged("task " + n + " failed more than retry limit, put it into dead letter queue"); }));
  EXPECT_EQ(rec_.Commits().size(), 4u);
  // The three retried runs ended with their hooks; the parked fourth calls none.
  EXPECT_EQ(rec_.Completes().size(), 3u);
  EXPECT_EQ(rec_.Outcomes(), (std::vector<bool>{false, false, false})) << "no retried run counts as done";
  EXPECT_TRUE(Logged("task " + n + " is completed"));
  // Parked, it is still listed (once).
  EXPECT_EQ(*cleaner_->Items(), std::vector<std::string>{n});
  EXPECT_TRUE(Present(n));

  // Within the hour a scan passes over it.
  clock_.Advance(std::chrono::minutes(59));
  cleaner_->Routine();
  EXPECT_TRUE(Logged("task " + n + " is already in dead letter queue, skip"));
  Ready();  // "setup already", then a scan
  EXPECT_TRUE(Logged("setup already"));
  EXPECT_EQ(rec_.Commits().size(), 4u);
  EXPECT_TRUE(Present(n));

  // An hour after it was parked it is queued again with no retries spent.
  clock_.Advance(std::chrono::minutes(1));
  cleaner_->Routine();
  ASSERT_TRUE(Eventually([&] { return !Present(n); }));
  EXPECT_EQ(rec_.Commits().size(), 5u);
  ASSERT_TRUE(Eventually([&] { return cleaner_->Items()->empty(); }));
}

TEST_F(CleanerSimTest, CommitRemovesTheEntryThroughTheConfigurationService) {
  const auto n = AddEntry(SnapshotName(true));
  Build(SimDeps());
  Ready();
  cleaner_->Start();
  ASSERT_TRUE(Eventually([&] { return !Present(n); }));
  // The service notes a request once it has answered it.
  ASSERT_TRUE(Eventually([&] { return Journal("OP_DRIVE_DELETION_COMMIT").size() == 1; }));
  const auto req = LastRequest("OP_DRIVE_DELETION_COMMIT");
  EXPECT_EQ(req.at("id").as_string(), n);
  EXPECT_EQ(req.at("root_path").as_string(), Harness::svc_);
}

// On a pool that is a real Btrfs file system, what a drive's deferred deletion leaves
// is a subvolume; the cleaner's commit removes it. Needs root and a loop device.
class CleanerImageTest : public drive_config::client::ConfigServiceTest, protected Harness {
 protected:
  void SetUp() override {
    if (auto why = tavsim::core::ImagePoolsUnavailable(); !why.empty()) GTEST_SKIP() << "skipped: " << why;
    ConfigServiceTest::SetUp();
    UseVolume(sim_->sandbox() + "/volume");
    ASSERT_TRUE(client_->DriveWorkspaceInit(ctx_, Harness::svc_, "drive", "drive"));
  }
  boost::json::object Pool() const override { return {{"id", "p1"}, {"image", true}}; }
  void TearDown() override {
    StopCleaner();
    ConfigServiceTest::TearDown();
  }
  std::string Subvolumes() {
    auto out = pellix::process::RunOutput(ctx_, {.name = "btrfs", .args = {"subvolume", "list", "--", sim_->sandbox() + "/volume/p1"}});
    return out ? *out : out.error().message();
  }
};

TEST_F(CleanerImageTest, DeletedDriveSubvolumeIsCommitted) {
  const std::string team = Harness::svc_ + "/team";
  ASSERT_TRUE(client_->DriveCreate(ctx_, team, "drive", "drive"));
  ASSERT_TRUE(client_->DriveDelete(ctx_, team, {drive_config::client::WithDeferredDeletion()}));
  // The service names the entry.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(Harness::svc_ + "/.deleted")) names.push_back(e.path().filename().string());
  ASSERT_EQ(names.size(), 1u);
  const std::string name = names[0];
  ASSERT_TRUE(tavsim::testing::IsSubvolume(Harness::svc_ + "/.deleted/" + name)) << Subvolumes();
  Deps d;
  d.commit = [this](const pellix::Context& ctx, const std::string& id, const std::string& root) {
    return client_->DriveCommitDeletion(ctx, id, {drive_config::client::WithRootPath(root)});
  };
  Build(std::move(d));
  Ready();
  cleaner_->Start();
  ASSERT_TRUE(Eventually([&] { return !Present(name); }));
  EXPECT_EQ(Subvolumes().find(name), std::string::npos) << Subvolumes();
}

}  // namespace
}  // namespace tavix::subvol
