/*
 * Drives the delayed tasks with a fake console whose MAC address and set-up flag the tests flip
 * while the workers poll. Each step appends its name to a shared record under a mutex, and the
 * tests wait for that record to reach a length before judging order or log lines. The console and
 * the log writer are declared before the Tasks object, so its destructor joins the workers while
 * both still exist.
 */
#include "cmd/tavix-drive/delayinit/delayinit.h"

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "pellix/testing/eventually.h"

namespace tavix::cmd::delayinit {
namespace {

using namespace std::chrono_literals;

// Console facts a test changes as it goes, and a record of what ran.
struct Console {
  // Atomic because the test thread writes the flags while the workers read them.
  std::atomic<bool> has_mac{false};
  std::atomic<bool> setup{false};
  std::mutex mu;
  std::vector<std::string> ran;

  ConsoleFacts Facts() {
    return {[this] { return has_mac ? std::string("02:00:00:00:00:01") : std::string(); }, [this] { return setup.load(); }};
  }
  Item Step(std::string name, std::function<void()> also = {}) {
    return {name, [this, name, also](const pellix::Context&) {
              {
                // The lock covers only the push, so the extra action runs without it and may take
                // long or call Ran itself.
                std::lock_guard lock(mu);
                ran.push_back(name);
              }
              if (also) also();
            }};
  }
  std::vector<std::string> Ran() {
    std::lock_guard lock(mu);
    return ran;
  }
  // Passes at n or more, so a test that needs an exact record must compare Ran itself.
  bool WaitRan(std::size_t n) {
    return pellix::testing::Eventually([&] { return Ran().size() >= n; });
  }
};

bool HasLine(const pellix::logger::MemoryWriter& log, std::string_view text) {
  for (const auto& l : log.Lines()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(DelayInitTest, AConsoleSetUpAtTheFirstAnswerSkipsTheFirstSetupList) {
  Console console;
  console.has_mac = true;
  console.setup = true;
  auto mem = std::make_shared<pellix::logger::MemoryWriter>();
  {
    // The inner block destroys Tasks and joins both workers before the record is read, so the
    // record is final and a wrongly run "first" would show in it.
    Tasks tasks(pellix::logger::NewWithWriter(pellix::logger::Level::kInfo, mem), console.Facts(),
                {.first_setup = {console.Step("first")}, .after_setup = {console.Step("a1"), console.Step("a2")}, .setup = {console.Step("s1")}});
    // Three steps are due: a1, a2 and s1.
    ASSERT_TRUE(console.WaitRan(3));
  }
  auto ran = console.Ran();
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "first"), 0);
  // Items of one list in order; the two lists in no order between them.
  EXPECT_LT(std::find(ran.begin(), ran.end(), "a1"), std::find(ran.begin(), ran.end(), "a2"));
  EXPECT_TRUE(HasLine(*mem, "tavcore connection established"));
  EXPECT_TRUE(HasLine(*mem, "delay init (after setup): a1"));
  EXPECT_TRUE(HasLine(*mem, "console setup finished, executing delay init functions after setup"));
}

TEST(DelayInitTest, FirstSetupRunsBeforeSetupAndAfterSetupFollowsIt) {
  Console console;
  auto mem = std::make_shared<pellix::logger::MemoryWriter>();
  Tasks tasks(pellix::logger::NewWithWriter(pellix::logger::Level::kInfo, mem), console.Facts(),
              {.first_setup = {console.Step("f1", [&] { console.setup = true; }), console.Step("f2")},
               .after_setup = {console.Step("a1")},
               .setup = {}});
  std::this_thread::sleep_for(30ms);  // a few ticks without a MAC address: nothing runs
  EXPECT_TRUE(console.Ran().empty());
  console.has_mac = true;
  // f1 flips the set-up flag itself, so the after-setup list becomes due without the test acting:
  // f1, f2 and a1 make three.
  ASSERT_TRUE(console.WaitRan(3));
  // Set up during the first-setup list: the list still runs to its end.
  EXPECT_EQ(console.Ran(), (std::vector<std::string>{"f1", "f2", "a1"}));
  // Polled, because the line is logged after a1 has already been recorded.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return HasLine(*mem, "delay init after tavcore connected finished"); }));
}

TEST(DelayInitTest, WithoutTheCoreOnlyTheSetupTaskRunsAndStoppingEndsTheWaits) {
  Console console;
  auto mem = std::make_shared<pellix::logger::MemoryWriter>();
  {
    Tasks tasks(pellix::logger::NewWithWriter(pellix::logger::Level::kInfo, mem), console.Facts(),
                {.first_setup = {console.Step("f1")}, .after_setup = {console.Step("a1")}, .setup = {console.Step("s1")}});
    console.setup = true;
    // s1 is the one step that can run: without a MAC address the other task stays in its first
    // wait.
    ASSERT_TRUE(console.WaitRan(1));
  }  // stops the core-connected task, still waiting for a MAC address
  EXPECT_EQ(console.Ran(), std::vector<std::string>{"s1"});
  EXPECT_FALSE(HasLine(*mem, "tavcore connection established"));
}

TEST(DelayInitTest, StoppingEndsAnItemMidRun) {
  Console console;
  console.setup = true;
  std::atomic<bool> cancelled{false};
  {
    Tasks tasks(pellix::logger::Discard(), console.Facts(),
                {.setup = {console.Step("s1"), {"long", [&](const pellix::Context& ctx) {
                                                   // Recorded before the sleep, so that WaitRan(2) can
                                                   // succeed while the item has not yet returned.
                                                   console.Step("long").run(ctx);
                                                   // True needs both a sleep cut short and a cancelled
                                                   // context; a full hour's sleep or an expired
                                                   // deadline would leave it false.
                                                   cancelled = !ctx.SleepFor(1h) && pellix::Is(ctx.Err(), pellix::kCanceled);
                                                 }}}});
    ASSERT_TRUE(console.WaitRan(2));
  }  // returns once the long item has
  EXPECT_TRUE(cancelled.load());
}

TEST(DelayInitTest, AFailingItemDoesNotStopItsList) {
  Console console;
  console.has_mac = true;
  console.setup = true;
  auto mem = std::make_shared<pellix::logger::MemoryWriter>();
  Tasks tasks(pellix::logger::NewWithWriter(pellix::logger::Level::kInfo, mem), console.Facts(),
              {.after_setup = {{"boom", [](const pellix::Context&) { throw std::runtime_error("no manager"); }}, console.Step("a2")}});
  // "boom" records nothing, so the one entry is a2; it runs after "boom" on the same thread, so
  // the error was logged first.
  ASSERT_TRUE(console.WaitRan(1));
  EXPECT_TRUE(HasLine(*mem, "delay init (after setup): boom failed: no manager"));
}

TEST(DelayInitTest, WaitForConditionChecksFromTheFirstTick) {
  std::atomic<int> calls{0};
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  auto start = std::chrono::steady_clock::now();
  // The third call succeeds at the third tick, 30 ms after the start, which gives the lower bound
  // below.
  EXPECT_TRUE(WaitForCondition([&] { return ++calls == 3; }, ctx));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3 * kPollInterval);
  cancel();
  // The cancelled context wins over a condition that is true.
  EXPECT_FALSE(WaitForCondition([] { return true; }, ctx));
  auto [expired, c2] = pellix::WithTimeout(pellix::Context::Background(), 30ms);
  EXPECT_FALSE(WaitForCondition([] { return false; }, expired));  // the deadline ends the wait
}

TEST(DelayInitTest, MessageTeardownLogsThenStops) {
  auto mem = std::make_shared<pellix::logger::MemoryWriter>();
  bool stopped = false;
  // The returned function ignores its int argument.
  MessageTeardown(pellix::logger::NewWithWriter(pellix::logger::Level::kInfo, mem), "Disconnecting message box manager...",
                  [&] { stopped = true; })(15);
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(HasLine(*mem, "Disconnecting message box manager..."));
}

}  // namespace
}  // namespace tavix::cmd::delayinit
