/*
 * Drives the backup manager with a fake service and a status that writes down each call. Comparing
 * the whole list of events checks their order as well as their presence. The tests cover refusal
 * without a service, progress filtering, partial and failed restores, and restores running one at
 * a time.
 */
#include "brevane/internal/backup/backup.h"

#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace brevane::backup {
namespace {

struct Recorder final : RestoreStatus {
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  void SetRestoreBusy() override { Add("busy"); }
  void SetRestorePercentage(int p) override { Add(std::to_string(p)); }
  void SetRestoreReady() override { Add("ready"); }
  void SetRestoreFailed(const pellix::Error& err) override { Add("failed: " + err.message()); }
};

struct FakeService final : Service {
  // Succeeds by default; tests replace it to report progress, fail or block.
  std::function<pellix::Status(const RestoreOption&)> restore = [](const RestoreOption&) { return pellix::Ok(); };
  int post_restores = 0;
  std::vector<BackupOption> backups;
  pellix::Status Backup(const BackupOption& o) override {
    backups.push_back(o);
    return pellix::Ok();
  }
  void PostRestore(const RestoreOption&) override { ++post_restores; }
  pellix::Status Restore(const RestoreOption& o) override { return restore(o); }
};

TEST(BackupManager, RefusesWithoutService) {
  auto status = std::make_shared<Recorder>();
  auto m = New(pellix::logger::Discard(), status);
  auto b = m->Backup({"/x", true});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "no backup service");
  EXPECT_TRUE(pellix::Is(m->Restore({"/x"}).error(), kErrNoBackupService));
  // No "busy" appears, because the service is looked up before the status is touched.
  EXPECT_TRUE(status->events.empty());
}

TEST(BackupManager, ProgressOnlyRisesAndPartialRestoreCompletes) {
  auto status = std::make_shared<Recorder>();
  auto m = New(pellix::logger::Discard(), status);
  auto svc = std::make_shared<FakeService>();
  svc->restore = [](const RestoreOption& o) -> pellix::Status {
    // Only 30 and 60 get through: 10 falls, the second 30 repeats, and 101 and -5 are out of
    // range.
    for (int p : {30, 10, 30, 101, -5, 60}) o.progress->Update(p);
    // Wrapped on purpose, so the manager must recognise the partial restore through the added
    // context.
    return pellix::Fail(pellix::Wrap(pellix::Error(kErrPartialRestore), "users"));
  };
  m->SetBackupService(svc);
  auto st = m->Restore({"/in"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kErrPartialRestore));
  EXPECT_EQ(svc->post_restores, 1);
  // The "0" and "100" come from the manager itself, not from the service's reports.
  EXPECT_EQ(status->events, (std::vector<std::string>{"busy", "0", "30", "60", "100", "ready"}));
}

TEST(BackupManager, FailedRestoreLeavesBusyAndBackupStillWorks) {
  auto status = std::make_shared<Recorder>();
  auto m = New(pellix::logger::Discard(), status);
  auto svc = std::make_shared<FakeService>();
  svc->restore = [](const RestoreOption& o) -> pellix::Status {
    o.progress->Update(40);
    return pellix::Failf("disk full");
  };
  m->SetBackupService(svc);
  EXPECT_FALSE(m->Restore({"/in"}));
  // After a failure neither "100" nor "ready" follows, and the post-processing is not run.
  EXPECT_EQ(status->events, (std::vector<std::string>{"busy", "0", "40", "failed: disk full"}));
  EXPECT_EQ(svc->post_restores, 0);
  // The distinct values show that each request field lands in the matching option, the folder
  // descriptor 7 included.
  ASSERT_TRUE(m->Backup({"/out", true, 7}));
  ASSERT_EQ(svc->backups.size(), 1u);
  EXPECT_EQ(svc->backups[0].dir, "/out");
  EXPECT_EQ(svc->backups[0].dir_fd, 7);
  EXPECT_TRUE(svc->backups[0].with_full_data);
}

TEST(BackupManager, RestoresRunOneAtATime) {
  auto status = std::make_shared<Recorder>();
  auto m = New(pellix::logger::Discard(), status);
  auto svc = std::make_shared<FakeService>();
  std::promise<void> entered, release;
  auto release_f = release.get_future().share();
  std::atomic<int> inside{0}, max_inside{0};
  bool first = true;
  std::mutex first_mu;
  svc->restore = [&](const RestoreOption&) -> pellix::Status {
    int now = ++inside;
    // Keeps the highest number of restores seen inside the service together.
    max_inside = std::max(max_inside.load(), now);
    bool me_first;
    {
      std::lock_guard lock(first_mu);
      me_first = first;
      first = false;
    }
    // Only the first restore signals and waits; a promise can be set once, and a second set_value
    // would throw.
    if (me_first) {
      entered.set_value();
      release_f.wait();
    }
    --inside;
    return pellix::Ok();
  };
  m->SetBackupService(svc);
  auto a = std::async(std::launch::async, [&] { return m->Restore({"/a"}); });
  // Makes sure the first restore is inside the service before the second is launched.
  entered.get_future().wait();
  auto b = std::async(std::launch::async, [&] { return m->Restore({"/b"}); });
  release.set_value();
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_EQ(max_inside.load(), 1);
}

}  // namespace
}  // namespace brevane::backup
