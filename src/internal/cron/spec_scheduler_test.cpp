/*
 * Exercises the scheduler through its public interface, against the real clock. Jobs mostly use a
 * one-second interval and signal through gates and atomics, which the tests wait on before they
 * stop or destroy the scheduler. Captured log lines serve as evidence where the interface returns
 * nothing. Whatever a job captures must live until the scheduler has joined it, which decides the
 * order of declarations or the place of the Stop call.
 */
#include "internal/cron/spec_scheduler.h"

#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/testing/eventually.h"
#include "pellix/testing/gate.h"

namespace tavix::cron {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

struct Logged {
  std::shared_ptr<pellix::logger::MemoryWriter> lines = std::make_shared<pellix::logger::MemoryWriter>();
  // Built from lines, so it must be declared after it; both share the writer, which lets a test
  // read what the scheduler logged. The info level keeps the start, schedule, wake and run lines.
  pellix::logger::LoggerPtr log = pellix::logger::NewWithWriter(pellix::logger::Level::kInfo, lines);

  // Matches a part of a line, so callers can leave out whatever varies, such as the time after
  // "next ".
  bool Has(std::string_view text) const {
    for (const auto& l : lines->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

TEST(SpecScheduler, RefusedSpecIsLoggedAndLeftOutTheOthersStay) {
  Logged out;
  auto cron = NewSpecScheduler(out.log, {.zone = date::locate_zone("Etc/UTC")});
  auto first = cron->AddJob({.name = "a", .spec = "0 0 3 * * *", .add_error = "add cleanup cronjob err", .run = [](auto&) {}});
  auto five = cron->AddJob(
      {.name = "b", .spec = "0 3 * * *", .add_error = "add group service sync cronjob err", .run = [](auto&) {}});
  auto empty = cron->AddJob({.name = "c", .spec = "", .add_error = "add snapshot cronjob err", .run = [](auto&) {}});
  auto third = cron->AddJob({.name = "d", .spec = "@daily", .add_error = "add qvid cronjob err", .run = [](auto&) {}});
  ASSERT_TRUE(first);
  ASSERT_TRUE(third);
  EXPECT_EQ(*first, 1);
  // The two refused jobs in between took no number, so the fourth call gets entry 2.
  EXPECT_EQ(*third, 2);
  ASSERT_FALSE(five);
  EXPECT_TRUE(pellix::Is(five.error(), kBadSpec));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(out.Has("add group service sync cronjob err: expected exactly 6 fields, found 5: [0 3 * * *]"));
  EXPECT_TRUE(out.Has("add snapshot cronjob err: empty spec string"));

  cron->Start();
  ASSERT_TRUE(cron->NextRun(2));
  // Subtracting the start of the day leaves the time of day. This works on the UTC instant only
  // because the scheduler was given Etc/UTC; in another zone local midnight would show as a
  // different time.
  EXPECT_EQ(date::format("%T", *cron->NextRun(2) - std::chrono::floor<date::days>(*cron->NextRun(2))), "00:00:00");
  // Only two entries exist, so 3 is unknown even though four jobs were offered.
  EXPECT_FALSE(cron->NextRun(3));
  EXPECT_TRUE(out.Has("cron: start"));
  EXPECT_TRUE(out.Has("cron: schedule, entry 2, next "));
}

TEST(SpecScheduler, EverySecondRunsRepeatedlyWithItsEntryLines) {
  Logged out;
  auto cron = NewSpecScheduler(out.log);
  std::atomic<int> runs{0};
  ASSERT_TRUE(cron->AddJob({.name = "tick", .spec = "@every 1s", .add_error = "x", .run = [&](auto&) { ++runs; }}));
  // Nothing runs before the start.
  EXPECT_FALSE(cron->NextRun(1));
  cron->Start();
  // Two runs are needed to show that the pass moved the entry on after the first.
  EXPECT_TRUE(pellix::testing::Eventually([&] { return runs.load() >= 2; }));
  // Must come before the end of the test: runs is declared after cron and so is destroyed first,
  // while a job could still increment it.
  cron->Stop();
  EXPECT_TRUE(out.Has("cron: run, entry 1, next "));
  EXPECT_TRUE(out.Has("cron: wake, now "));
  EXPECT_FALSE(cron->NextRun(1));
  // Stopped means stopped: a second start schedules nothing.
  cron->Start();
  EXPECT_FALSE(cron->NextRun(1));
}

TEST(SpecScheduler, JobAddedAfterStartIsScheduled) {
  pellix::testing::Gate ran;  // outlives the scheduler, whose job opens it every second
  auto cron = NewSpecScheduler(nullptr);
  // Starting with an empty list leaves the ticker on its one-minute wait. The job added next is
  // due within about a second, so it depends on AddJob to wake the ticker early.
  cron->Start();
  ASSERT_TRUE(cron->AddJob({.name = "late", .spec = "@every 1s", .add_error = "x", .run = [&](auto&) { ran.Open(); }}));
  EXPECT_TRUE(ran.Wait());
}

TEST(SpecScheduler, StopCancelsAndJoinsARunningJob) {
  // Outlive the scheduler, whose job uses them until it is joined.
  pellix::testing::Gate started;
  std::atomic<bool> saw_cancel{false};
  std::atomic<bool> finished{false};
  auto cron = NewSpecScheduler(nullptr);
  ASSERT_TRUE(cron->AddJob({.name = "long", .spec = "@every 1s", .add_error = "x", .run = [&](const pellix::Context& ctx) {
                              started.Open();
                              // Runs until its context ends, as a long job does.
                              (void)ctx.SleepFor(60s);
                              // Tells the two ways out of the sleep apart: a sleep that merely ran
                              // its course would find the context still live.
                              saw_cancel = ctx.Done();
                              finished = true;
                            }}));
  cron->Start();
  // Without this wait Stop could come before the first run, and both flags would stay false.
  ASSERT_TRUE(started.Wait());
  cron->Stop();
  // Stop returned only after the job saw its context end and returned.
  EXPECT_TRUE(saw_cancel.load());
  EXPECT_TRUE(finished.load());
}

TEST(SpecScheduler, ThrowingJobIsLoggedAsPanicAndRunsAgain) {
  Logged out;
  auto cron = NewSpecScheduler(out.log);
  std::atomic<int> runs{0};
  ASSERT_TRUE(cron->AddJob({.name = "boom", .spec = "@every 1s", .add_error = "x", .run = [&](auto&) {
                              // Counted before the throw, so failed runs are included and a second
                              // one proves that the entry survived the first exception.
                              ++runs;
                              throw std::runtime_error("broken job");
                            }}));
  cron->Start();
  EXPECT_TRUE(pellix::testing::Eventually([&] { return runs.load() >= 2; }));
  cron->Stop();
  EXPECT_TRUE(out.Has("panic: entry 1 (boom): broken job"));
}

TEST(SpecScheduler, DestroyingARunningSchedulerStopsIt) {
  // Declared outside the block, so it can be read after the scheduler is gone and stays valid for
  // a job that is still finishing.
  std::atomic<bool> finished{false};
  pellix::testing::Gate started;
  {
    auto cron = NewSpecScheduler(nullptr);
    ASSERT_TRUE(cron->AddJob({.name = "j", .spec = "@every 1s", .add_error = "x", .run = [&](const pellix::Context& ctx) {
                                started.Open();
                                (void)ctx.SleepFor(30s);
                                finished = true;
                              }}));
    cron->Start();
    ASSERT_TRUE(started.Wait());
  }
  // Set as the job's last step, so finding it true right after the block shows that destruction
  // waited for the job.
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace tavix::cron
