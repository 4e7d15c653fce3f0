// The task model: the serial handler's batches, refusals and results, the placeholders of
// subtasks that never ran, and the events finished tasks turn into.
#include "pkg/storage/lvm/task.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "pellix/logger/logger.h"
#include "pellix/observer/subscriber/subscriber.h"
#include "pellix/testing/eventually.h"

namespace tavix::pkg::storage::lvm {
namespace {

using pellix::testing::Eventually;
using namespace std::chrono_literals;
namespace subscriber = pellix::observer::subscriber;

// A subtask that answers a fixed result, fails when told to, and waits for `gate` (when
// given) before it returns. It records the input it was handed.
class Fake final : public SubTask {
 public:
  // By default the fake succeeds and has no gate, so it returns at once. The record and the
  // failure are independent: a test that plays a failed step passes both a failed record and fail
  // = true. The gate is shared, so one store can release several fakes.
  Fake(std::string name, std::optional<int> target, SubTaskResult result, bool fail = false,
       std::shared_ptr<std::atomic<bool>> gate = nullptr)
      : name_(std::move(name)), target_(target), result_(std::move(result)), fail_(fail), gate_(std::move(gate)) {}
  // Runs on the handler's worker while the test thread looks on. The plain input_ is written
  // before the atomic ran_, so a thread that has seen ran() return true may read input() as well;
  // with the two stores swapped it could read a half-written variant.
  Outcome Execute(const pellix::Context& ctx, const SubTaskResult& input, const EventBus&) override {
    input_ = input;
    // Set before the wait on the gate, so a test can tell that the subtask has begun and is being
    // held inside Execute.
    ran_ = true;
    while (gate_ && !*gate_ && !ctx.Done()) std::this_thread::sleep_for(1ms);
    // The record goes back together with the error: a failed step still reports which group it
    // worked on.
    if (fail_) return {result_, pellix::Fail(pellix::Error("tool broke"))};
    return {result_, pellix::Ok()};
  }
  std::string_view Name() const override { return name_; }
  std::optional<int> TargetNumber() const override { return target_; }
  bool ran() const { return ran_; }
  SubTaskResult input() const { return input_; }

 private:
  std::string name_;
  std::optional<int> target_;
  SubTaskResult result_;
  bool fail_;
  std::shared_ptr<std::atomic<bool>> gate_;
  // Atomic because the test thread polls it while the worker writes it.
  std::atomic<bool> ran_{false};
  SubTaskResult input_;
};

// Strings rather than views: the records' status fields are std::string, which does not convert
// implicitly from std::string_view inside a braced initializer.
const std::string kOk(subtask_status::kSuccessful), kFail(subtask_status::kFailed), kUn(subtask_status::kUnexecuted);

// Collects the events of one type from the bus. They may arrive on the handler's worker, so the
// list sits behind a mutex, in a state block shared with the callback; the callback holds no
// pointer to the Recorder itself.
template <typename T>
struct Recorder {
  // Registering here works because sub has its initializer below and is built before this body
  // runs. The tests create their recorders before they start a batch, so that no event is missed.
  Recorder(const EventBus& bus, Event<T> ev) { bus.Observable(ev)->Register(sub); }
  // Returns a copy taken under the lock, so a test can index and compare the list while events may
  // still arrive.
  std::vector<T> got() const {
    std::lock_guard lock(st->mu);
    return st->got;
  }
  struct State {
    std::mutex mu;
    std::vector<T> got;
  };
  // Must stay declared before sub: members are initialised in declaration order, and sub's
  // callback copies this pointer when it is made.
  std::shared_ptr<State> st = std::make_shared<State>();
  // Captures the pointer by value, which keeps the state alive for as long as the subscriber
  // lives, even past the Recorder.
  subscriber::SubscriberPtr<T> sub = subscriber::New<T>([st = st](const T& e) {
    std::lock_guard lock(st->mu);
    st->got.push_back(e);
  });
};

// GoogleTest builds a new fixture for each test, so no batch, queue or subscriber carries over.
// The handler is declared after the bus because its initializer reads it; on destruction the
// handler goes first and joins its worker.
class TaskHandlerTest : public ::testing::Test {
 protected:
  std::shared_ptr<const EventBus> bus = [] {
    EventBus::Builder b;
    return AddLvmSubjects(b).Build();
  }();
  // Uses the backend's real conversions instead of stubs, so the events checked below cover the
  // handler and TaskToEvent and Unexecuted together.
  TaskHandler handler{pellix::logger::Discard(), bus, TaskToEvent, Unexecuted};
  pellix::Context ctx = pellix::Context::Background();
};

// Group 1 succeeds, group 2 fails and group 3 is not reached, which must give successful {1},
// failed {2, 3} and a partial success. The second task shares the batch and must end in its own
// event although none of its subtasks ran.
TEST_F(TaskHandlerTest, AFailingSubtaskStopsItsTaskAndTheBatchStillEndsInEveryEvent) {
  Recorder<PoolAddedEvent> added(*bus, events::kPoolAdded);
  Recorder<PoolRemovedEvent> removed(*bus, events::kPoolRemoved);
  auto first = std::make_shared<Fake>("createPool", 1, CreatePoolResult{1, "vg1", "fs-1", kOk});
  auto second = std::make_shared<Fake>("addRaidGroup", 2, AddRaidGroupResult{.raid_group_number = 2, .status = kFail},
                                       true);
  // Its own record has group number 0, so the 3 expected in failed_raid_groups can come only from
  // the target number, through the placeholder for a subtask that did not run.
  auto third = std::make_shared<Fake>("addRaidGroup", 3, AddRaidGroupResult{});
  auto later = std::make_shared<Fake>("deletePool", std::nullopt, DeletePoolResult{kOk});
  // AddTask queues without starting anything. Both tasks have to be in before Run, or they would
  // not share a batch.
  ASSERT_TRUE(handler.AddTask({.name = "createPool", .subtasks = {first, second, third}, .metadata = {.pool_number = 2}}));
  ASSERT_TRUE(handler.AddTask({.name = "deletePool", .subtasks = {later}, .metadata = {.pool_number = 5, .pool_id = "p5"}}));
  ASSERT_TRUE(handler.Run(ctx));
  ASSERT_TRUE(Eventually([&] { return !handler.Busy(); }));
  // Join waits for the worker, after which the fakes and the recorders no longer change.
  handler.Join();

  EXPECT_FALSE(third->ran());
  EXPECT_FALSE(later->ran()) << "a task after a failed one in its batch does not run";
  EXPECT_EQ(std::get<CreatePoolResult>(second->input()).pool_id, "fs-1") << "each subtask gets the previous result";
  ASSERT_EQ(added.got().size(), 1u);
  // A copy, since got() returns a temporary list that is gone after this statement.
  auto a = added.got()[0];
  EXPECT_EQ(a.pool_number, 2);
  // The task's metadata has no pool id and the failed record's is empty, so the id is the one the
  // first subtask reported.
  EXPECT_EQ(a.pool_id, "fs-1");
  EXPECT_EQ(a.successful_raid_groups, (std::vector<std::int64_t>{1}));
  EXPECT_EQ(a.failed_raid_groups, (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(a.status, "partiallySuccessful");
  // The task that never ran still ends in its event, with the deletion unexecuted: the
  // pool it marked is released.
  ASSERT_EQ(removed.got().size(), 1u);
  // No subtask ran to report anything, so the id has to come from the task's metadata.
  EXPECT_EQ(removed.got()[0].pool_id, "p5");
  // The fake holds a successful record, but it was not executed; the unexecuted placeholder is
  // what makes the event say failed.
  EXPECT_EQ(removed.got()[0].status, "failed");
}

TEST_F(TaskHandlerTest, AnEmptyRunEndsAtOnceWithoutEvents) {
  Recorder<PoolAddedEvent> added(*bus, events::kPoolAdded);
  // Running with nothing queued is accepted, and the handler must become idle again by itself.
  ASSERT_TRUE(handler.Run(ctx));
  ASSERT_TRUE(Eventually([&] { return !handler.Busy(); }));
  EXPECT_TRUE(added.got().empty());
  // Idle again: work is taken.
  ASSERT_TRUE(handler.Submit(ctx, {.name = "updatePool"}));
  handler.Join();
}

// The closed gate holds the first batch inside its subtask, so the refusals below do not depend on
// timing.
TEST_F(TaskHandlerTest, WorkIsRefusedWhileABatchRunsAndTakenAfter) {
  auto gate = std::make_shared<std::atomic<bool>>(false);
  auto slow = std::make_shared<Fake>("deletePool", std::nullopt, DeletePoolResult{kOk}, false, gate);
  ASSERT_TRUE(handler.Submit(ctx, {.name = "deletePool", .subtasks = {slow}}));
  ASSERT_TRUE(Eventually([&] { return slow->ran(); }));
  // Tries the three ways to give the handler work. A braced list is evaluated left to right, so
  // all three calls are made while the gate is still closed, before the loop checks the first
  // status.
  for (auto st : {handler.AddTask({.name = "createPool"}), handler.Run(ctx), handler.Submit(ctx, {.name = "createPool"})}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(pellix::Is(st.error(), ErrTaskIsProcessing));
    EXPECT_EQ(st.error().message(), "task is processing");
  }
  *gate = true;
  ASSERT_TRUE(Eventually([&] { return !handler.Busy(); }));
  EXPECT_TRUE(handler.Submit(ctx, {.name = "createPool"}));
  handler.Join();
}

// The check for a running batch and the start must be one step: with a gap between them both
// threads could be accepted. Fifty rounds give the threads many chances to collide.
TEST_F(TaskHandlerTest, OfTwoSubmittersOnAnIdleHandlerExactlyOneRuns) {
  for (int round = 0; round < 50; ++round) {
    auto gate = std::make_shared<std::atomic<bool>>(false);
    std::atomic<int> accepted{0}, refused{0};
    auto submit = [&] {
      // Both submitters' fakes share the round's gate. It stays closed until both threads have
      // returned, so the winner's batch cannot end early and let the second submitter in by right.
      auto s = std::make_shared<Fake>("deletePool", std::nullopt, DeletePoolResult{kOk}, false, gate);
      auto st = handler.Submit(ctx, {.name = "deletePool", .subtasks = {s}});
      (st ? accepted : refused)++;
    };
    std::thread a(submit), b(submit);
    a.join();
    b.join();
    EXPECT_EQ(accepted.load(), 1);
    EXPECT_EQ(refused.load(), 1);
    *gate = true;
    // The next round expects an idle handler, so the released batch has to end first.
    handler.Join();
  }
}

TEST_F(TaskHandlerTest, TwoQueuedTasksRunInOrderInOneBatch) {
  Recorder<PoolRemovedEvent> removed(*bus, events::kPoolRemoved);
  ASSERT_TRUE(handler.AddTask({.name = "deletePool", .metadata = {.pool_id = "first"}}));
  ASSERT_TRUE(handler.AddTask({.name = "deletePool", .metadata = {.pool_id = "second"}}));
  ASSERT_TRUE(handler.Run(ctx));
  // Whether this call is refused or starts an empty batch, it adds no event, so its status is kept
  // without being checked.
  auto second_run = handler.Run(ctx);  // the batch may have ended already
  handler.Join();
  ASSERT_EQ(removed.got().size(), 2u);
  EXPECT_EQ(removed.got()[0].pool_id, "first");
  EXPECT_EQ(removed.got()[1].pool_id, "second");
  // With no subtasks and no results there is no failed step, so the deletion counts as successful.
  EXPECT_EQ(removed.got()[0].status, "successful");
  (void)second_run;
}

// For tests that look at a subtask's name and target without running it; its result is left as
// monostate.
SubTaskPtr Sub(std::string name, std::optional<int> target = std::nullopt) {
  return std::make_shared<Fake>(std::move(name), target, SubTaskResult{});
}

// Starting at index 1 skips createPool and leaves nine subtasks but eight records:
// clearCacheDirtyBlock gets no placeholder. The last addRaidGroup has no target number, so its
// record falls back to group 0.
TEST(UnexecutedTest, PlaceholdersFollowTheKindAndTargetOfEachSubtaskAfterTheFailedOne) {
  Task t{.name = "x",
         .subtasks = {Sub("createPool", 1), Sub("addRaidGroup", 2), Sub("updateRaidLevel", 3),
                      Sub("expandRaidGroup", 4), Sub("deletePool"), Sub("clearCacheDirtyBlock"),
                      Sub("removeCache"), Sub("eraseDisk"), Sub("scrubPause"), Sub("addRaidGroup")}};
  auto got = Unexecuted(t, 1);
  std::vector<SubTaskResult> want{AddRaidGroupResult{.raid_group_number = 2, .status = kUn},
                                  UpdateRaidLevelResult{3, kUn},
                                  ExpandRaidGroupResult{4, kUn},
                                  DeletePoolResult{kUn},
                                  CacheStepResult{.kind = "removeCache", .status = kUn},
                                  DiskStepResult{"eraseDisk", kUn},
                                  ScrubStepResult{"scrubPause", kUn},
                                  AddRaidGroupResult{.raid_group_number = 0, .status = kUn}};
  EXPECT_EQ(got, want);
  // An index equal to the number of subtasks means that all of them ran, so nothing is left to
  // fill in.
  EXPECT_TRUE(Unexecuted(t, t.subtasks.size()).empty());
}

TEST(TaskToEventTest, PoolTasksGiveTheirEvents) {
  // The names are all "x": the expected events have to follow from the results and the metadata,
  // not from the subtasks' names.
  auto subs = [](int n) {
    std::vector<SubTaskPtr> v;
    for (int i = 0; i < n; ++i) v.push_back(Sub("x"));
    return v;
  };
  // The type and level columns are compared for update events alone; the create cases leave them
  // empty.
  struct Case {
    std::string what;
    Task task;
    std::vector<std::int64_t> ok, failed;
    std::string status, type, level, pool_id;
  };
  // An unexecuted group counts as failed in a creation but is left out of an update's lists: the
  // third case expects failed {2}, without 3. In the fourth, group 1 is in both lists, since its
  // level change worked and its expansion failed. The fifth expects an empty level although the
  // metadata says raid5, because no level change was among the results.
  std::vector<Case> cases = {
      {"create, second of three fails",
       {.name = "createPool",
        .subtasks = subs(3),
        .metadata = {.pool_number = 1,
                     .results = {CreatePoolResult{1, "vg1", "fs-1", kOk},
                                 AddRaidGroupResult{.raid_group_number = 2, .status = kFail},
                                 AddRaidGroupResult{.raid_group_number = 3, .status = kUn}}}},
       {1}, {2, 3}, "partiallySuccessful", "", "", "fs-1"},
      {"create, only subtask fails",
       {.name = "createPool",
        .subtasks = subs(1),
        .metadata = {.results = {CreatePoolResult{1, "", "tmp-1", kFail}}}},
       {}, {1}, "failed", "", "", "tmp-1"},
      {"update, level of group 2 fails, add of 3 skipped",
       {.name = "updatePool",
        .subtasks = subs(3),
        .metadata = {.pool_id = "p",
                     .prefer_level = "raid6",
                     .results = {UpdateRaidLevelResult{1, kOk}, UpdateRaidLevelResult{2, kFail},
                                 AddRaidGroupResult{.raid_group_number = 3, .status = kUn}}}},
       {1}, {2}, "partiallySuccessful", "levelPartiallySuccessful", "raid6", "p"},
      {"update, level ok and expansion fails",
       {.name = "updatePool",
        .subtasks = subs(2),
        .metadata = {.pool_id = "p",
                     .prefer_level = "raid6",
                     .results = {UpdateRaidLevelResult{1, kOk}, ExpandRaidGroupResult{1, kFail}}}},
       {1}, {1}, "partiallySuccessful", "expandPartiallySuccessful", "raid6", "p"},
      {"update, only an added group, successful",
       {.name = "updatePool",
        .subtasks = subs(1),
        .metadata = {.pool_id = "p",
                     .prefer_level = "raid5",
                     .results = {AddRaidGroupResult{.raid_group_number = 2, .status = kOk}}}},
       {2}, {}, "successful", "", "", "p"},
      {"update without subtasks", {.name = "updatePool", .metadata = {.pool_id = "p"}}, {}, {}, "successful", "", "", "p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ev = TaskToEvent(c.task);
    ASSERT_TRUE(ev);
    if (const auto* a = std::get_if<PoolAddedEvent>(&*ev)) {
      EXPECT_EQ(a->successful_raid_groups, c.ok);
      EXPECT_EQ(a->failed_raid_groups, c.failed);
      EXPECT_EQ(a->status, c.status);
      EXPECT_EQ(a->pool_id, c.pool_id);
    } else {
      // std::get throws when the event is of another kind, so an unexpected type fails the test
      // instead of passing unnoticed.
      const auto& u = std::get<PoolUpdatedEvent>(*ev);
      EXPECT_EQ(u.successful_raid_groups, c.ok);
      EXPECT_EQ(u.failed_raid_groups, c.failed);
      EXPECT_EQ(u.status, c.status);
      EXPECT_EQ(u.partially_successful_type, c.type);
      EXPECT_EQ(u.prefer_level, c.level);
      EXPECT_EQ(u.pool_id, c.pool_id);
    }
  }

  // One deletion succeeded and one did not run. A pool removal has no partial success, so the
  // event must say failed.
  Task del{.name = "deletePool",
           .subtasks = subs(2),
           .metadata = {.pool_number = 3, .pool_id = "p3", .pool_status = "fullyOperational", .has_cache = true,
                        .results = {DeletePoolResult{kOk}, DeletePoolResult{kUn}}}};
  auto r = std::get<PoolRemovedEvent>(*TaskToEvent(del));
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.pool_old_status, "fullyOperational");
  EXPECT_TRUE(r.has_cache);
  EXPECT_EQ(r.pool_number, 3);
  del.metadata.results = {DeletePoolResult{kOk}, DeletePoolResult{kOk}};
  EXPECT_EQ(std::get<PoolRemovedEvent>(*TaskToEvent(del)).status, "successful");

  // A scrub start has no public event, so the conversion gives nothing.
  EXPECT_FALSE(TaskToEvent({.name = "startScrub"}));
}

// One success beside a failure is a partial success; a failure with no success before it is a
// failure.
TEST(TaskToEventTest, HotSpareTaskStatus) {
  auto two = std::vector<SubTaskPtr>{Sub("eraseDisk"), Sub("assignHotSpare")};
  EXPECT_EQ(DiskTaskStatus({.subtasks = two, .metadata = {.results = {DiskStepResult{"eraseDisk", kOk},
                                                                      DiskStepResult{"assignHotSpare", kFail}}}}),
            "partiallySuccessful");
  EXPECT_EQ(DiskTaskStatus({.subtasks = two, .metadata = {.results = {DiskStepResult{"eraseDisk", kOk},
                                                                      DiskStepResult{"assignHotSpare", kOk}}}}),
            "successful");
  EXPECT_EQ(DiskTaskStatus({.subtasks = two, .metadata = {.results = {DiskStepResult{"eraseDisk", kFail},
                                                                      DiskStepResult{"assignHotSpare", kUn}}}}),
            "failed");
  // Two subtasks without any result count as failed, unlike the deletion without subtasks above,
  // which counts as successful.
  EXPECT_EQ(DiskTaskStatus({.subtasks = two}), "failed");
}

}  // namespace
}  // namespace tavix::pkg::storage::lvm
