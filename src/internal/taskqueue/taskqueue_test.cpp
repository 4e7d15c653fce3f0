/*
 * Exercises the queues and the manager through their public interface with real worker threads,
 * using latches and gates to order events and polling only where nothing signals the change.
 * Several tests park a worker in a Blocker so that later tasks are certain to wait, then look at
 * the registry or the queue and open the gate. FuncTask turns a lambda into a task, and Start
 * wraps a given queue in a manager that is already running. The manager is declared after the
 * objects its tasks refer to, so its destructor joins the workers while those objects still exist.
 */
#include "internal/taskqueue/taskqueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>

#include "pellix/testing/gate.h"
#include "pellix/testing/join_guard.h"

namespace tavix::taskqueue {
namespace {

using namespace std::chrono_literals;
using pellix::testing::Gate;

class FuncTask final : public PriorityTask {
 public:
  // The lambda's parameters pick the constructor: std::function accepts only what it can call, so
  // a lambda taking a context lands here, and one taking nothing lands in the overload below,
  // which wraps it and ignores the context.
  FuncTask(std::string name, std::function<pellix::Status(const pellix::Context&)> run, int priority = 0)
      : name_(std::move(name)), run_(std::move(run)), priority_(priority) {}
  FuncTask(std::string name, std::function<pellix::Status()> run, int priority = 0)
      : FuncTask(std::move(name), [run = std::move(run)](const pellix::Context&) { return run(); }, priority) {}
  std::string Name() const override { return name_; }
  ResultPtr Result() const override { return NewResult({}, pellix::Ok()); }
  pellix::Status Run(const pellix::Context& ctx) override { return run_(ctx); }
  int Priority() const override { return priority_; }

 private:
  std::string name_;
  std::function<pellix::Status(const pellix::Context&)> run_;
  int priority_;
};

// A task that says when it started and runs until its gate opens. Like everything the
// tasks of a test touch, declared before the manager: a task may still be on its way out
// when the test body ends, and the manager joins it first.
struct Blocker {
  // One count means one run per Blocker: a second count_down would take the latch below zero,
  // which std::latch does not allow.
  std::latch started{1};
  Gate release;
  TaskPtr Task(std::string name) {
    return std::make_shared<FuncTask>(std::move(name), [this] {
      started.count_down();
      release.Wait();
      return pellix::Ok();
    });
  }
};

// Waits (generously) for a condition that only polling can observe.
template <typename Pred>
bool Eventually(Pred pred) {
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return pred();
}

const pellix::Context kBg = pellix::Context::Background();

std::unique_ptr<Manager> Start(std::shared_ptr<Queue> queue, std::int64_t workers = 1,
                               pellix::logger::LoggerPtr log = pellix::logger::Discard()) {
  auto m = NewManager({WithTaskQueue(std::move(queue)), WithConcurrency(workers), WithLogger(std::move(log))});
  m->Start();
  return m;
}

TEST(TaskQueueTest, OneTaskOfANameWaitingOrRunning) {
  Blocker running, waiting;
  std::latch again(1);
  auto m = Start(New());
  ASSERT_TRUE(m->AddTask(kBg, running.Task("encrypt /p1")).has_value());
  running.started.wait();
  // The only worker is held by the first task, so this one stays in the queue; the loop below thus
  // meets one running and one waiting name.
  ASSERT_TRUE(m->AddTask(kBg, waiting.Task("encrypt /p2")).has_value());

  for (const char* name : {"encrypt /p1", "encrypt /p2"}) {
    auto st = m->AddTask(kBg, std::make_shared<FuncTask>(name, [] { return pellix::Ok(); }));
    ASSERT_FALSE(st.has_value()) << name;
    EXPECT_TRUE(pellix::Is(st.error(), kTaskAlreadyExisted));
    EXPECT_EQ(st.error().message(), "task already existed");
  }
  // The refused duplicates must have left the registry as it was: two tasks, not four.
  EXPECT_EQ(m->GetTasks().size(), 2u);

  running.release.Open();
  waiting.release.Open();
  // A name is released only after the task's Run has returned, and this test gets no signal for
  // that, hence the polling before the name is used again.
  ASSERT_TRUE(Eventually([&] { return m->GetTasks().empty(); }));
  ASSERT_TRUE(m->AddTask(kBg, std::make_shared<FuncTask>("encrypt /p1", [&] {
                 again.count_down();
                 return pellix::Ok();
               })).has_value());
  again.wait();
}

TEST(TaskQueueTest, FullQueueRefusesAtOnceAndReleasesTheName) {
  Blocker busy;
  auto queue = New({WithCapacity(1)});
  auto m = Start(queue);
  ASSERT_TRUE(m->AddTask(kBg, busy.Task("busy")).has_value());
  busy.started.wait();
  EXPECT_EQ(queue->Cnt(), 0);  // running tasks are not counted
  // Takes the single slot of the queue, so the next task has to be refused although only one task
  // is waiting.
  ASSERT_TRUE(m->AddTask(kBg, std::make_shared<FuncTask>("waiting", [] { return pellix::Ok(); })).has_value());
  EXPECT_EQ(queue->Cnt(), 1);

  auto st = m->AddTask(kBg, std::make_shared<FuncTask>("third", [] { return pellix::Ok(); }));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(pellix::Is(st.error(), kQueueAtCapacity));
  EXPECT_EQ(st.error().message(), "queue is at capacity");
  // "third" must be missing here: its name was registered before the queue refused it and has to
  // be released again.
  std::set<std::string> names;
  for (const auto& t : m->GetTasks()) names.insert(t->Name());
  EXPECT_EQ(names, (std::set<std::string>{"busy", "waiting"}));

  // A done context is refused the same way and keeps no name.
  auto [ctx, cancel] = pellix::WithCancel(kBg);
  cancel();
  // The queue is still full at this point, so getting kCanceled instead of kQueueAtCapacity also
  // shows that the context is checked before the room.
  st = m->AddTask(ctx, std::make_shared<FuncTask>("late", [] { return pellix::Ok(); }));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(pellix::Is(st.error(), pellix::kCanceled));
  EXPECT_EQ(m->GetTasks().size(), 2u);
  // A Blocker ignores its context, so without this the manager's destructor would wait for "busy"
  // forever.
  busy.release.Open();
}

TEST(TaskQueueTest, CapacityOption) {
  struct Case {
    std::int64_t given;
    std::int64_t want;
  };
  // Zero and negative values leave the default of 10 in place, while 1 is the smallest value that
  // takes effect.
  for (const auto& c : std::vector<Case>{{0, 10}, {-3, 10}, {1, 1}, {256, 256}}) {
    EXPECT_EQ(New({WithCapacity(c.given)})->Capacity(), c.want) << c.given;
    EXPECT_EQ(NewPriorityQueue({WithCapacity(c.given)})->Capacity(), c.want) << c.given;
  }
  EXPECT_EQ(New()->Capacity(), 10);
}

// Runs `tasks` behind a blocker on one worker and returns the order they ran in.
std::vector<std::string> RunOrder(std::shared_ptr<Queue> queue, const std::vector<TaskPtr>& tasks) {
  Blocker first;
  std::mutex mu;
  std::vector<std::string> order;
  std::latch all(static_cast<std::ptrdiff_t>(tasks.size()));
  auto m = Start(std::move(queue));
  EXPECT_TRUE(m->AddTask(kBg, first.Task("first")).has_value());
  // With the worker known to be busy, all the tasks below are queued before any of them runs, so
  // the recorded order is the queue's choice and not a matter of timing.
  first.started.wait();

  for (const auto& t : tasks) {
    auto recorded = std::make_shared<FuncTask>(t->Name(), [&, t] {
      {
        std::lock_guard lock(mu);
        order.push_back(t->Name());
      }
      // Counted down only after the name is recorded, so once all.wait() returns the order is
      // complete.
      all.count_down();
      return t->Run(kBg);
    });
    // The recording wrapper is a FuncTask of priority 0, so the original priority has to be put
    // back on from outside. The plain task has none to carry over, and its wrapper enters with 0.
    auto p = std::dynamic_pointer_cast<PriorityTask>(t);
    EXPECT_TRUE(m->AddTask(kBg, p ? NewTaskWithPriority(recorded, p->Priority()) : recorded).has_value());
  }
  first.release.Open();
  all.wait();
  std::lock_guard lock(mu);
  return order;
}

TEST(TaskQueueTest, PriorityQueueServesTheLargestFirst) {
  auto ok = [] { return pellix::Ok(); };
  class Plain final : public Task {
   public:
    std::string Name() const override { return "plain"; }
    ResultPtr Result() const override { return nullptr; }
    pellix::Status Run(const pellix::Context&) override { return pellix::Ok(); }
  };
  // Six tasks fit the default capacity of 10, so none is refused while the blocker holds the
  // worker. The two tasks of priority 3 check the tie rule, and -1 checks that a negative priority
  // goes behind the 0 of "plain".
  const std::vector<TaskPtr> tasks = {
      std::make_shared<Plain>(),           std::make_shared<FuncTask>("p1", ok, 1),
      std::make_shared<FuncTask>("p5", ok, 5), std::make_shared<FuncTask>("p3", ok, 3),
      std::make_shared<FuncTask>("p3b", ok, 3), std::make_shared<FuncTask>("neg", ok, -1),
  };
  EXPECT_EQ(RunOrder(NewPriorityQueue(), tasks), (std::vector<std::string>{"p5", "p3", "p3b", "p1", "plain", "neg"}));
  // The first-in first-out queue ignores priorities.
  EXPECT_EQ(RunOrder(New(), tasks), (std::vector<std::string>{"plain", "p1", "p5", "p3", "p3b", "neg"}));
}

TEST(TaskQueueTest, FailingTaskIsLoggedAndReleased) {
  std::latch ran(1);
  auto capture = std::make_shared<pellix::logger::MemoryWriter>();
  auto m = Start(New(), 1, pellix::logger::NewWithWriter(pellix::logger::Level::kInfo, capture));
  ASSERT_TRUE(m->AddTask(kBg, std::make_shared<FuncTask>("thumb a", [] { return pellix::Status(pellix::Failf("disk full")); }))
                  .has_value());
  // The return type is spelled out because a body that only throws would be deduced as void, which
  // does not convert to a function returning a Status.
  ASSERT_TRUE(m->AddTask(kBg, std::make_shared<FuncTask>("thumb b", []() -> pellix::Status {
                 throw std::runtime_error("bad image");
               })).has_value());
  // An empty registry is taken as the sign that both errors have been logged, so the worker has to
  // log a failure before it releases the name.
  ASSERT_TRUE(Eventually([&] { return m->GetTasks().empty(); }));
  std::string text;
  for (const auto& line : capture->Lines()) text += line;
  EXPECT_NE(text.find("[error] - worker 0: task thumb a err: disk full\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[error] - worker 0: task thumb b err: bad image\n"), std::string::npos) << text;
  // The worker goes on.
  ASSERT_TRUE(m->AddTask(kBg, std::make_shared<FuncTask>("thumb a", [&] {
                 ran.count_down();
                 return pellix::Ok();
               })).has_value());
  ran.wait();
}

// The released hook runs once per task that ran (also one that failed or threw), after its
// name is free: the hook itself may add a task of the same name.
TEST(TaskQueueTest, ReleasedHookRunsOnceTheNameIsFree) {
  std::mutex mu;
  std::vector<std::string> released;
  std::vector<bool> readded;
  // One count per distinct name; the hook calls for the re-added tasks return before they reach
  // the latch.
  std::latch done(3);
  // The hook is built before the manager exists, so it reaches it through this pointer, which is
  // set before Start lets any worker call the hook.
  Manager* self = nullptr;
  auto m = NewManager({WithLogger(pellix::logger::Discard()), WithOnReleased([&](const TaskPtr& t) {
                         std::lock_guard lock(mu);
                         // Ends the chain: the re-added task is released too, and without this
                         // check each release would add the next one endlessly.
                         if (std::find(released.begin(), released.end(), t->Name()) != released.end()) return;
                         released.push_back(t->Name());
                         // Refused while the name was still registered.
                         readded.push_back(static_cast<bool>(
                             self->AddTask(kBg, std::make_shared<FuncTask>(t->Name(), [] { return pellix::Ok(); }))));
                         done.count_down();
                       })});
  self = m.get();
  m->Start();
  ASSERT_TRUE(m->AddTask(kBg, std::make_shared<FuncTask>("ok", [] { return pellix::Ok(); })).has_value());
  ASSERT_TRUE(m->AddTask(kBg, std::make_shared<FuncTask>("fails", [] { return pellix::Status(pellix::Failf("no")); }))
                  .has_value());
  ASSERT_TRUE(m->AddTask(kBg, std::make_shared<FuncTask>("throws", []() -> pellix::Status {
                 throw std::runtime_error("bad");
               })).has_value());
  done.wait();
  // Joins the worker, so no hook is still running when the vectors are compared.
  m->Stop();
  std::lock_guard lock(mu);
  EXPECT_EQ(released, (std::vector<std::string>{"ok", "fails", "throws"}));
  EXPECT_EQ(readded, (std::vector<bool>{true, true, true}));
}

TEST(TaskQueueTest, FreezeHoldsTheRegistryUntilUnfreeze) {
  Blocker running;
  std::atomic<bool> waiting_started{false};
  auto m = Start(New());
  EXPECT_TRUE(m->Freeze().empty());
  m->Unfreeze();

  ASSERT_TRUE(m->AddTask(kBg, running.Task("running")).has_value());
  running.started.wait();
  ASSERT_TRUE(m->AddTask(kBg, std::make_shared<FuncTask>("waiting", [&] {
                 waiting_started = true;
                 return pellix::Ok();
               })).has_value());
  // EXPECT and not ASSERT while the registry is frozen: an ASSERT would leave the test without
  // Unfreeze, and destroying the manager would then hang on its worker.
  EXPECT_EQ(m->Freeze(), (std::set<std::string>{"running", "waiting"}));

  // The running task ends, but its worker holds before taking the next one, and
  // another thread's AddTask waits.
  running.release.Open();
  std::atomic<bool> added{false};
  std::latch adding(1);
  std::jthread adder([&] {
    adding.count_down();
    EXPECT_TRUE(m->AddTask(kBg, std::make_shared<FuncTask>("next", [] { return pellix::Ok(); })).has_value());
    added = true;
  });
  // Shows only that the thread is about to call AddTask, not that it is already waiting in it; the
  // sleep below covers the rest.
  adding.wait();
  std::this_thread::sleep_for(50ms);  // gives a wrong implementation time to show itself
  EXPECT_FALSE(added.load());
  EXPECT_FALSE(waiting_started.load());
  m->Unfreeze();
  adder.join();
  EXPECT_TRUE(added.load());
  ASSERT_TRUE(Eventually([&] { return m->GetTasks().empty(); }));
  EXPECT_TRUE(waiting_started.load());
}

TEST(TaskQueueTest, TasksMayAddTasksToTheirOwnManager) {
  std::latch child_ran(1);
  auto m = Start(New(), 2);
  // The parent adds its child from inside Run, which would deadlock if the worker held a manager
  // lock while running a task. The child's AddTask status becomes the parent's own result.
  ASSERT_TRUE(m->AddTask(kBg, std::make_shared<FuncTask>("parent", [&] {
                 return m->AddTask(kBg, std::make_shared<FuncTask>("child", [&] {
                   child_ran.count_down();
                   return pellix::Ok();
                 }));
               })).has_value());
  child_ran.wait();
}

TEST(TaskQueueTest, StopFinishesRunningTasksAndRunsNoWaitingOnes) {
  Blocker a, b;
  std::atomic<int> finished{0};
  std::atomic<bool> waiting_ran{false};
  auto m = Start(New(), 2);
  for (auto* blocker : {&a, &b}) {
    auto name = blocker == &a ? "a" : "b";
    ASSERT_TRUE(m->AddTask(kBg, std::make_shared<FuncTask>(name, [blocker, &finished] {
                   blocker->started.count_down();
                   // Waits on the gate without watching the context, so cancelling alone cannot
                   // end the task and Stop really has to wait for it.
                   blocker->release.Wait();
                   ++finished;
                   return pellix::Ok();
                 })).has_value());
  }
  a.started.wait();
  b.started.wait();
  ASSERT_TRUE(m->AddTask(kBg, std::make_shared<FuncTask>("waiting", [&] {
                 waiting_ran = true;
                 return pellix::Ok();
               })).has_value());

  // Stop blocks until both gates open, so it needs a thread of its own. The future from std::async
  // also blocks in its destructor, so the guard is handed the step that opens the gates in case an
  // assertion leaves the test early.
  auto stopped = std::async(std::launch::async, [&] { m->Stop(); });
  pellix::testing::JoinGuard join(stopped, [&] {
    a.release.Open();
    b.release.Open();
  });
  // Until Stop has begun, the name "waiting" is taken; then every task is refused.
  ASSERT_TRUE(Eventually([&] {
    auto st = m->AddTask(kBg, std::make_shared<FuncTask>("waiting", [] { return pellix::Ok(); }));
    return !st.has_value() && pellix::Is(st.error(), kManagerStopped);
  }));
  // Opened only after Stop has been seen to take effect; earlier, a freed worker could rightly
  // have picked up "waiting".
  a.release.Open();
  b.release.Open();
  stopped.get();
  EXPECT_EQ(finished.load(), 2);
  EXPECT_FALSE(waiting_ran.load());
  m.reset();  // a stopped manager is destroyed cleanly
}

TEST(TaskQueueTest, StopCancelsARunningTaskMidRun) {
  std::latch started(1);
  std::optional<pellix::Status> result;
  auto m = Start(New());
  ASSERT_TRUE(m->AddTask(kBg, std::make_shared<FuncTask>("long", [&](const pellix::Context& ctx) -> pellix::Status {
                 started.count_down();
                 // SleepFor yields false when the context ends before the time is up. With an hour
                 // to sleep, the test finishes soon only if Stop really cancels the context.
                 result = ctx.SleepFor(1h) ? pellix::Ok() : pellix::Status(pellix::Fail(ctx.Err()));
                 return *result;
               })).has_value());
  started.wait();
  m->Stop();  // returns only once the task has
  // Can be read without a lock because Stop joined the worker that wrote it.
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_TRUE(pellix::Is(result->error(), pellix::kCanceled));
}

}  // namespace
}  // namespace tavix::taskqueue
