/*
 * Checks which tasks the scheduler accepts, which it refuses, and on which thread they run. Tests
 * hold a key with a gated task that blocks inside Run, try a second task against it, then open the
 * gate and look at run counts and results. Where tasks run in the background, Stop is called
 * before the final counts are read, because it waits for the group to drain. Where Execute blocks,
 * the gated task gets a thread of its own.
 */
#include "internal/snapshot/task/scheduler.h"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/snapshot/errors/errors.h"
#include "pellix/testing/join_guard.h"

namespace tavix::snapshot::task {
namespace {

using namespace std::chrono_literals;

// A task that runs until the test releases it, and records where it ran.
class GateTask final : public Task {
 public:
  // One object serves a single Run and a single Release: a second set_value or get_future on its
  // promises throws std::future_error.
  GateTask(TaskType type, pellix::Status result = pellix::Ok()) : type_(type), result_(std::move(result)) {}
  pellix::Status Run() override {
    // Written before started_ is set, so a test that has returned from WaitStarted can read this
    // plain field without a lock.
    thread_ = std::this_thread::get_id();
    ++runs_;
    started_.set_value();
    release_.get_future().wait();
    return result_;
  }
  TaskType Type() const override { return type_; }
  // The limit turns a task that does not start into a failure instead of a hang. ASSERT here
  // leaves only this helper, not the test that called it.
  void WaitStarted() { ASSERT_EQ(started_future_.wait_for(10s), std::future_status::ready); }
  void Release() { release_.set_value(); }
  int runs() const { return runs_; }
  std::thread::id thread() const { return thread_; }

 private:
  TaskType type_;
  pellix::Status result_;
  std::promise<void> started_;
  // Must stay declared after started_, from which it is initialised. Being a shared future, it can
  // be waited on more than once.
  std::shared_future<void> started_future_{started_.get_future()};
  std::promise<void> release_;
  std::atomic<int> runs_{0};
  std::thread::id thread_;
};

// A task that ends at once.
class QuickTask final : public Task {
 public:
  explicit QuickTask(TaskType type, pellix::Status result = pellix::Ok()) : type_(type), result_(std::move(result)) {}
  pellix::Status Run() override {
    ++runs;
    thread = std::this_thread::get_id();
    return result_;
  }
  TaskType Type() const override { return type_; }
  std::atomic<int> runs{0};
  std::thread::id thread;

 private:
  TaskType type_;
  pellix::Status result_;
};

SchedulerConfig Btrfs() { return SchedulerConfig::ForFileSystem("Btrfs"); }
SchedulerConfig Zfs() { return SchedulerConfig::ForFileSystem("ZFS"); }

// Keeps trying until the key is free again (a background task frees it right after Run).
pellix::Status ExecuteWhenFree(Scheduler& s, const std::string& key, TaskPtr t) {
  // Up to 1000 tries 5 ms apart allow about 5 seconds of waiting. Only kErrConcurrent is retried;
  // success or another error returns at once. A refused task has not run, so the same object can
  // be offered again.
  for (int i = 0; i < 1000; ++i) {
    auto st = s.Execute(key, t);
    if (st || !pellix::Is(st.error(), errors::kErrConcurrent)) return st;
    std::this_thread::sleep_for(5ms);
  }
  // One last try after the loop, whose result is returned even if the key is still taken, so the
  // caller's assertion shows that error.
  return s.Execute(key, t);
}

TEST(SnapshotSchedulerConfig, ByStorageKind) {
  struct Case {
    std::string fs;
    bool restore_async, restore_global;
  };
  // The "zfs" row pins the case-sensitive comparison: it gets the same restore settings as
  // "Btrfs".
  for (const auto& c : {Case{"ZFS", true, true}, Case{"Btrfs", false, false}, Case{"zfs", false, false}, Case{"", false, false}}) {
    auto cfg = SchedulerConfig::ForFileSystem(c.fs);
    EXPECT_TRUE(cfg.snapshot_take.async_run) << c.fs;
    EXPECT_FALSE(cfg.snapshot_take.global_exclusive) << c.fs;
    EXPECT_EQ(cfg.snapshot_restore.async_run, c.restore_async) << c.fs;
    EXPECT_EQ(cfg.snapshot_restore.global_exclusive, c.restore_global) << c.fs;
    EXPECT_FALSE(cfg.snapshot_setting_upsert.async_run) << c.fs;
    EXPECT_FALSE(cfg.snapshot_setting_upsert.global_exclusive) << c.fs;
  }
}

TEST(SnapshotScheduler, SecondTakeOfADriveIsRefusedUntilTheFirstEnds) {
  Scheduler s(Btrfs());
  auto first = std::make_shared<GateTask>(TaskType::kSnapshotTake);
  ASSERT_TRUE(s.Execute("d1", first));  // returns at once: takes run in the background
  first->WaitStarted();
  auto second = std::make_shared<QuickTask>(TaskType::kSnapshotTake);
  auto refused = s.Execute("d1", second);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(pellix::Is(refused.error(), errors::kErrConcurrent));
  EXPECT_EQ(refused.error().message(), "concurrent snapshot operation");
  first->Release();
  // Release only lets Run return; the worker frees the key a moment later, so a single Execute
  // here could still be refused.
  ASSERT_TRUE(ExecuteWhenFree(s, "d1", second));
  s.Stop();
  EXPECT_EQ(second->runs, 1);
  EXPECT_EQ(first->runs(), 1);
}

TEST(SnapshotScheduler, TakesOfTwoDrivesRunTogether) {
  Scheduler s(Btrfs());
  auto a = std::make_shared<GateTask>(TaskType::kSnapshotTake);
  auto b = std::make_shared<GateTask>(TaskType::kSnapshotTake);
  ASSERT_TRUE(s.Execute("d1", a));
  ASSERT_TRUE(s.Execute("d2", b));
  a->WaitStarted();
  // Neither gate is open yet, so both waits pass only if the two takes are inside Run together;
  // takes run one after another would time out here.
  b->WaitStarted();  // both running at once
  a->Release();
  b->Release();
  s.Stop();
}

TEST(SnapshotScheduler, ZfsRestoresAreExclusiveSystemWide) {
  Scheduler s(Zfs());
  auto a = std::make_shared<GateTask>(TaskType::kSnapshotRestore);
  ASSERT_TRUE(s.Execute("d1", a));
  a->WaitStarted();
  // "d2" shows that another drive is refused, "d1" that the owner's own key is refused as well.
  for (const std::string key : {"d2", "d1"}) {
    auto other = std::make_shared<QuickTask>(TaskType::kSnapshotRestore);
    auto st = s.Execute(key, other);
    ASSERT_FALSE(st) << key;
    EXPECT_TRUE(pellix::Is(st.error(), errors::kErrConcurrent)) << key;
    EXPECT_EQ(other->runs, 0) << key;
  }
  auto owner = s.GetGlobalExclusiveOwnerTask(TaskType::kSnapshotRestore);
  ASSERT_TRUE(owner) << owner.error().message();
  EXPECT_EQ(owner->key, "d1");
  EXPECT_EQ(owner->task.get(), a.get());
  // A take of the restoring drive is another pool's business.
  auto take = std::make_shared<QuickTask>(TaskType::kSnapshotTake);
  EXPECT_TRUE(s.Execute("d1", take));
  a->Release();
  // The background closure frees the key as its last step, so once Stop has waited for it the pool
  // is empty and the owner lookup must give kErrNotFound.
  s.Stop();
  auto none = s.GetGlobalExclusiveOwnerTask(TaskType::kSnapshotRestore);
  ASSERT_FALSE(none);
  EXPECT_TRUE(pellix::Is(none.error(), errors::kErrNotFound));
  EXPECT_EQ(none.error().message(), "owner: not found");
}

TEST(SnapshotScheduler, BtrfsRestoresRunOnTheCallersThreadSideBySide) {
  Scheduler s(Btrfs());
  auto a = std::make_shared<GateTask>(TaskType::kSnapshotRestore);
  auto b = std::make_shared<GateTask>(TaskType::kSnapshotRestore, pellix::Fail(pellix::Error("restore failed")));
  // A restore without ZFS blocks its caller inside Execute until the gate opens, so each one needs
  // a thread; both starting before either release proves that different keys do not exclude each
  // other.
  std::thread ta([&] { EXPECT_TRUE(s.Execute("d1", a)); });
  std::thread tb([&] {
    auto st = s.Execute("d2", b);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "restore failed");  // the task's own result comes back
  });
  a->WaitStarted();
  b->WaitStarted();
  const auto a_thread = a->thread();
  a->Release();
  b->Release();
  ta.join();
  tb.join();
  EXPECT_NE(a_thread, std::thread::id());
  auto owner = s.GetGlobalExclusiveOwnerTask(TaskType::kSnapshotRestore);
  ASSERT_FALSE(owner);
  // Differs from the ZFS case after its restore ended: here the pool is not globally exclusive at
  // all, so the question itself is refused.
  EXPECT_TRUE(pellix::Is(owner.error(), kErrGlobalExclusiveNotEnabled));
}

TEST(SnapshotScheduler, PlainTasksAreNeverRefused) {
  Scheduler s(Zfs());
  for (auto type : {TaskType::kSnapshotDelete, TaskType::kSnapshotsDelete, TaskType::kSnapshotsCleanup,
                    TaskType::kSnapshotSettingDelete}) {
    auto a = std::make_shared<GateTask>(type);
    std::thread ta([&] { EXPECT_TRUE(s.Execute("d1", a)); });
    // A failed ASSERT would leave the loop with ta still blocked in Execute, and destroying a
    // joinable std::thread ends the process; the guard is given the release needed to unblock it.
    pellix::testing::JoinGuard join(ta, [&] { a->Release(); });
    a->WaitStarted();
    auto b = std::make_shared<QuickTask>(type, pellix::Fail(pellix::Error("boom")));
    auto st = s.Execute("d1", b);  // same drive, while the first still runs
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "boom");
    // b ran on this thread although a still holds the same drive: these types have no pool, so
    // their key is not looked at.
    EXPECT_EQ(b->thread, std::this_thread::get_id());
    a->Release();
    ta.join();
    auto owner = s.GetGlobalExclusiveOwnerTask(type);
    ASSERT_FALSE(owner);
    EXPECT_TRUE(pellix::Is(owner.error(), kErrGlobalExclusiveNotEnabled));
  }
}

TEST(SnapshotScheduler, SettingUpsertsRunOnTheCallersThreadOnePerDrive) {
  Scheduler s(Btrfs());
  auto a = std::make_shared<GateTask>(TaskType::kSnapshotSettingUpsert);
  std::thread ta([&] { EXPECT_TRUE(s.Execute("d1", a)); });
  pellix::testing::JoinGuard join(ta, [&] { a->Release(); });
  a->WaitStarted();
  auto same = std::make_shared<QuickTask>(TaskType::kSnapshotSettingUpsert);
  auto st = s.Execute("d1", same);
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), errors::kErrConcurrent));
  auto other = std::make_shared<QuickTask>(TaskType::kSnapshotSettingUpsert);
  // Upserts exclude per key only, so "d2" runs to its end here while "d1" is still held.
  EXPECT_TRUE(s.Execute("d2", other));
  EXPECT_EQ(other->thread, std::this_thread::get_id());
  a->Release();
  ta.join();
  EXPECT_TRUE(s.Execute("d1", same));  // freed before Execute returned
  // The count is 1, not 2, because the refused attempt above did not run the task.
  EXPECT_EQ(same->runs, 1);
}

TEST(SnapshotScheduler, FailedBackgroundTakeFreesTheDrive) {
  Scheduler s(Btrfs());
  auto failing = std::make_shared<QuickTask>(TaskType::kSnapshotTake, pellix::Fail(pellix::Error("take failed")));
  EXPECT_TRUE(s.Execute("d1", failing));  // the error reaches only the task's callback
  auto next = std::make_shared<QuickTask>(TaskType::kSnapshotTake);
  // The failed take may still be finishing, so this polls; success shows that a task's error does
  // not keep its key taken.
  ASSERT_TRUE(ExecuteWhenFree(s, "d1", next));
  s.Stop();
  EXPECT_EQ(failing->runs, 1);
  EXPECT_EQ(next->runs, 1);
}

TEST(SnapshotScheduler, ManyCallersOfOneDriveGetExactlyOneRun) {
  Scheduler s(Btrfs());
  auto gate = std::make_shared<GateTask>(TaskType::kSnapshotSettingUpsert);
  std::atomic<int> accepted{0}, refused{0};
  std::vector<std::thread> callers;
  std::promise<void> go;
  std::shared_future<void> start = go.get_future();
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      // All callers wait on one shared future, so they reach Execute as close together as
      // possible.
      start.wait();
      auto st = s.Execute("d1", gate);
      if (st) {
        ++accepted;
      } else if (pellix::Is(st.error(), errors::kErrConcurrent)) {
        ++refused;
      }
    });
  }
  go.set_value();
  gate->WaitStarted();
  std::this_thread::sleep_for(20ms);  // let the other callers reach the pool
  gate->Release();
  for (auto& t : callers) t.join();
  EXPECT_EQ(gate->runs(), 1);
  // With a single run, one of the 8 callers is accepted and 7 are refused. An error of another
  // kind is counted in neither number and would make the sum less than 8.
  EXPECT_EQ(accepted + refused, 8);
  EXPECT_GE(refused.load(), 1);
}

TEST(SnapshotScheduler, StoppedSchedulerStartsNoTake) {
  Scheduler s(Btrfs());
  s.Stop();
  auto t = std::make_shared<QuickTask>(TaskType::kSnapshotTake);
  // Refused by the stopped flag before the pool is asked for an executor, so "d1" is not taken
  // either.
  EXPECT_FALSE(s.Execute("d1", t));
  EXPECT_EQ(t->runs, 0);
}

}  // namespace
}  // namespace tavix::snapshot::task
