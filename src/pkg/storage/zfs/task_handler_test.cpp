// The concurrent task runner: its bound and its refusals, the run of one task's subtasks,
// the event of a finished task, and its stop joining what runs.
#include "pkg/storage/zfs/task_handler.h"

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "pellix/observer/subscriber/subscriber.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/gate.h"

namespace tavix::pkg::storage::zfs {
namespace {

using pellix::testing::Eventually;
using pellix::testing::Gate;
namespace subscriber = pellix::observer::subscriber;

// Opens a gate however the test body leaves it. Declared after the handler whose
// executions wait at the gate (and after the gate), it lets them through before the
// handler's stop joins them, so an early return never leaves a waiter behind.
struct OpenOnExit {
  Gate& gate;
  ~OpenOnExit() { gate.Open(); }
};

// A subtask that waits until released (when given a gate), then succeeds or fails.
class Step final : public ZfsSubTask {
 public:
  Step(std::string name, bool ok, Gate* gate = nullptr, std::atomic<int>* ran = nullptr)
      : name_(std::move(name)), ok_(ok), gate_(gate), ran_(ran) {}
  Outcome Execute(const pellix::Context&, const ZfsSubTaskResult&, const EventBus&) override {
    if (gate_) (void)gate_->Wait();
    if (ran_) ++*ran_;
    ZfsStepResult r{.kind = "zfsDeletePool", .status = ok_ ? "successful" : "failed"};
    if (!ok_) return {r, pellix::Fail(pellix::Error("tool failed"))};
    return {r, pellix::Ok()};
  }
  std::string_view Name() const override { return name_; }

 private:
  std::string name_;
  bool ok_;
  Gate* gate_;
  std::atomic<int>* ran_;
};

class TaskHandlerTest : public ::testing::Test {
 protected:
  std::shared_ptr<const EventBus> bus = [] {
    EventBus::Builder b;
    return AddZfsSubjects(b).Build();
  }();
  std::shared_ptr<pellix::logger::MemoryWriter> lines = std::make_shared<pellix::logger::MemoryWriter>();
  pellix::logger::LoggerPtr log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines);
  std::mutex mu;
  std::vector<ZfsTask> finished;
  TaskToEventFn to_event = [this](const ZfsTask& t) -> std::optional<ZfsTaskEvent> {
    std::lock_guard lock(mu);
    finished.push_back(t);
    if (t.name == "silent") return std::nullopt;
    return ZfsTaskEvent(PoolRemovedEvent{.pool_id = t.metadata.pool_id, .status = "successful"});
  };
  UnexecutedFn unexecuted = [](const ZfsTask& t, std::size_t failed) {
    std::vector<ZfsSubTaskResult> out;
    for (std::size_t i = failed + 1; i < t.subtasks.size(); ++i)
      out.emplace_back(ZfsStepResult{.kind = "zfsDeletePool", .status = "unexecuted"});
    return out;
  };
  std::size_t Finished() {
    std::lock_guard lock(mu);
    return finished.size();
  }
  int Count(std::string_view text) {
    int n = 0;
    for (const auto& l : lines->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  pellix::Context ctx = pellix::Context::Background();
};

TEST_F(TaskHandlerTest, RefusesBeforeStartAfterStopAndPastTheBound) {
  Gate gate;  // outlives the handler, whose executions wait at it until joined
  MultipleTaskHandler h(log, bus, to_event, unexecuted);
  OpenOnExit release{gate};
  auto before = h.SubmitTask(ctx, "t", {}, {});
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "multiple task handler is closed");

  ASSERT_TRUE(h.Start());
  ASSERT_TRUE(h.Start());
  EXPECT_EQ(Count("multiple task handler started"), 1);
  for (int i = 0; i < 100; ++i) {
    auto id = h.SubmitTask(ctx, "t", {std::make_shared<Step>("hold", true, &gate)}, {});
    ASSERT_TRUE(id) << i << ": " << id.error().message();
  }
  ASSERT_TRUE(Eventually([&] { return h.Running() == 100; }));
  auto busy = h.SubmitTask(ctx, "t", {}, {});
  ASSERT_FALSE(busy);
  EXPECT_TRUE(pellix::Is(busy.error(), ErrTaskIsProcessing));
  EXPECT_NE(busy.error().message().find("task is processing"), std::string::npos);
  EXPECT_EQ(busy.error().message(), "multiple task handler is busy: task is processing");

  gate.Open();
  ASSERT_TRUE(h.Stop());  // joins the 100 executions
  EXPECT_EQ(Finished(), 100u);
  ASSERT_TRUE(h.Stop());
  ASSERT_TRUE(h.Start());
  auto after = h.SubmitTask(ctx, "t", {}, {});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "multiple task handler is closed");
  EXPECT_EQ(Count("multiple task handler stopped"), 1);
}

TEST_F(TaskHandlerTest, AFailedSubtaskStopsItsTaskWhoseEventIsStillPublished) {
  std::vector<PoolRemovedEvent> removed;
  std::mutex rm;
  auto sub = subscriber::New<PoolRemovedEvent>([&](const PoolRemovedEvent& e) {
    std::lock_guard lock(rm);
    removed.push_back(e);
  });
  bus->Observable(events::kPoolRemoved)->Register(sub);
  std::atomic<int> ran{0};  // outlives the handler, whose executions count into it
  MultipleTaskHandler h(log, bus, to_event, unexecuted);
  ASSERT_TRUE(h.Start());
  auto id = h.SubmitTask(ctx, "deletePool",
                         {std::make_shared<Step>("one", true, nullptr, &ran), std::make_shared<Step>("two", false, nullptr, &ran),
                          std::make_shared<Step>("three", true, nullptr, &ran)},
                         ZfsTaskMetadata{.pool_id = "tank"});
  ASSERT_TRUE(id);
  EXPECT_TRUE(std::regex_match(*id, std::regex("^task-execution-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")))
      << *id;
  EXPECT_EQ(id->size(), 51u);
  ASSERT_TRUE(Eventually([&] { return Finished() == 1; }));
  {
    std::lock_guard lock(mu);
    const auto& results = finished[0].metadata.results;
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(std::get<ZfsStepResult>(results[0]).status, "successful");
    EXPECT_EQ(std::get<ZfsStepResult>(results[1]).status, "failed");
    EXPECT_EQ(std::get<ZfsStepResult>(results[2]).status, "unexecuted");
  }
  EXPECT_EQ(ran.load(), 2);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(rm);
    return removed.size() == 1;
  }));
  EXPECT_EQ(removed[0].pool_id, "tank");
  ASSERT_TRUE(Eventually([&] { return Count("task execution " + *id + " failed after") == 1; }));
  EXPECT_EQ(Count("sub task 1: two failed: tool failed"), 1);
  (void)h.Stop();
  bus->Observable(events::kPoolRemoved)->Unregister(sub);
}

TEST_F(TaskHandlerTest, ATaskWithoutAnEventPublishesNothingAndStopJoinsWhatRuns) {
  // Both outlive the handler, whose execution waits at the gate and counts its run.
  Gate gate;
  std::atomic<int> ran{0};
  MultipleTaskHandler h(log, bus, to_event, unexecuted);
  OpenOnExit release{gate};
  ASSERT_TRUE(h.Start());
  ASSERT_TRUE(h.SubmitTask(ctx, "silent", {std::make_shared<Step>("hold", true, &gate, &ran)}, {}));
  ASSERT_TRUE(Eventually([&] { return h.Running() == 1; }));
  // Joined however the test leaves.
  std::jthread opener([&] {
    std::this_thread::yield();
    gate.Open();
  });
  ASSERT_TRUE(h.Stop());
  // Stop returned only after the running execution had finished and handed its event on.
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(Finished(), 1u);
  EXPECT_EQ(h.Running(), 0u);
  EXPECT_EQ(Count("skipping event for task execution silent"), 1);
}

}  // namespace
}  // namespace tavix::pkg::storage::zfs
