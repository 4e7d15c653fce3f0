/*
 * Exercises pellix::Context through its public interface: cancellation, deadlines, waiting on a
 * condition variable, and typed request values. The tests build small trees with WithCancel,
 * WithTimeout and WithValue, end one node, and check which relatives are done and with which
 * error. Several depend on real time: a limit of some milliseconds has to end a wait that would
 * otherwise last seconds or an hour, so a broken wake-up shows as a hang or a failed expectation.
 * A counting type near the end checks how long stored values live.
 */
#include "pellix/context.h"

#include <gtest/gtest.h>

#include <any>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace pellix {
namespace {

using namespace std::chrono_literals;

// Lookup goes by the key's address, so a key has to be one lasting object rather than a temporary
// made for each call.
const Key<std::string> kUser{"user"};
const Key<int> kRequest{"request-id"};
const Key<int> kOtherRequest{"request-id"};  // same name, another key
const Key<std::any> kAnything{"anything"};

// A value of the wrong type for a key does not compile.
template <typename K, typename V>
concept Storable = requires(const Context& c, const K& k, V v) { WithValue(c, k, std::move(v)); };
// WithValue takes T from the key alone and then converts the value: a const char* is accepted for
// a string key, while a string has no conversion to int and drops out of the concept.
static_assert(Storable<Key<int>, int>);
static_assert(Storable<Key<std::string>, const char*>);
static_assert(!Storable<Key<int>, std::string>);
static_assert(std::is_same_v<decltype(Context::Background().Value(kUser)), const std::string*>);


TEST(ContextTest, BackgroundIsNeverDone) {
  auto ctx = Context::Background();
  EXPECT_FALSE(ctx.Done());
  // With no stop possible, a wait on this token can end only through its predicate or its own time
  // limit.
  EXPECT_FALSE(ctx.token().stop_possible());
  EXPECT_FALSE(ctx.deadline().has_value());
  EXPECT_TRUE(ctx.Check().has_value());
}

TEST(ContextTest, CancelReachesDescendantsNotAncestors) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto grandchild = WithValue(child, kUser, "u1");

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(Is(child.Err(), kCanceled));

  // A sibling made after the first child was cancelled starts live, because that cancel did not
  // touch the parent.
  auto [other, cancel_other] = WithCancel(parent);
  cancel_parent();
  EXPECT_TRUE(other.Done());
  EXPECT_TRUE(other.token().stop_requested());
  cancel_parent();  // a second call is harmless
}

// A value's context shares its parent's stop; cancellable contexts below it keep their own.
TEST(ContextTest, ValuesShareTheirParentsStop) {
  // The tree is top, valued, then below and sibling side by side, with deepest under below.
  // Cancelling below has to pass through the value context under it without leaking up into valued
  // or across to sibling.
  auto [top, cancel_top] = WithCancel(Context::Background());
  auto valued = WithValue(top, kUser, "u1");
  auto [below, cancel_below] = WithCancel(valued);
  auto [sibling, cancel_sibling] = WithCancel(valued);
  auto deepest = WithValue(below, kRequest, 2);

  cancel_below();
  EXPECT_TRUE(deepest.Done());
  EXPECT_TRUE(deepest.token().stop_requested());
  EXPECT_TRUE(Is(deepest.Err(), kCanceled));
  EXPECT_FALSE(valued.Done());
  EXPECT_FALSE(valued.token().stop_requested());
  EXPECT_FALSE(sibling.Done());

  cancel_top();
  EXPECT_TRUE(valued.Done());
  EXPECT_TRUE(valued.token().stop_requested());
  EXPECT_TRUE(sibling.Done());
  EXPECT_TRUE(Is(sibling.Err(), kCanceled));
  // Cancelling ends a context but keeps its values readable.
  EXPECT_EQ(*deepest.Value(kUser), "u1");

  auto plain = WithValue(Context::Background(), kUser, "u2");
  EXPECT_FALSE(plain.token().stop_possible());
  EXPECT_FALSE(plain.Done());
}

TEST(ContextTest, DeadlineIsTheEarlierOfParentAndChild) {
  // The child asks for 10 s under a parent with 20 ms, so it takes over the parent's time point
  // exactly.
  auto [parent, c1] = WithTimeout(Context::Background(), 20ms);
  auto [child, c2] = WithTimeout(parent, 10s);
  ASSERT_TRUE(child.deadline().has_value());
  EXPECT_EQ(*child.deadline(), *parent.deadline());
  EXPECT_FALSE(child.SleepFor(10s));  // cut short by the deadline
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err(), kDeadlineExceeded));
  // Remaining stops at zero once the deadline has passed; it does not go negative.
  EXPECT_EQ(*child.Remaining(), Context::Clock::duration::zero());
}

TEST(ContextTest, SleepWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The thread keeps its own copy of the cancel function. Its 20 ms pause gives the main thread
  // time to enter the sleep first.
  std::jthread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = Context::Clock::now();
  EXPECT_FALSE(ctx.SleepFor(30s));
  // The 10 s bound lies far from both the 20 ms cancel and the 30 s sleep, so a slow machine does
  // not fail the test.
  EXPECT_LT(Context::Clock::now() - start, 10s);
}

TEST(ContextTest, DeadlineWakesAWaiterWithoutAStopRequest) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate stays false and cv is not notified, so only the stop requested at the deadline
  // can end this wait.
  EXPECT_FALSE(Wait(ctx, cv, lock, [] { return false; }));  // nobody calls cancel
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.token().stop_requested());
  EXPECT_TRUE(Is(ctx.Err(), kDeadlineExceeded));
}

TEST(ContextTest, DeadlineReachesChildrenAndWaitersOnTheirTokens) {
  auto [parent, c1] = WithTimeout(Context::Background(), 30ms);
  auto [child, c2] = WithCancel(parent);
  auto valued = WithValue(child, kRequest, 1);
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The waiter sits two levels below the context that owns the deadline; both levels must report
  // the deadline as the reason, not a plain cancel.
  EXPECT_FALSE(Wait(valued, cv, lock, [] { return false; }));
  EXPECT_TRUE(Is(valued.Err(), kDeadlineExceeded));
  EXPECT_TRUE(Is(child.Err(), kDeadlineExceeded));
}

TEST(ContextTest, EarlierChildDeadlineLeavesTheParentRunning) {
  auto [parent, c1] = WithTimeout(Context::Background(), 1h);
  auto [child, c2] = WithTimeout(parent, 20ms);
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  EXPECT_FALSE(Wait(child, cv, lock, [] { return false; }));
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(parent.token().stop_requested());
}

TEST(ContextTest, ErrKeepsTheFirstReason) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  // The cancel comes well inside the 20 ms limit. By the time Err is read at least 30 ms have gone
  // by, and the reason must still be the cancel.
  cancel();
  EXPECT_TRUE(ctx.SleepFor(1h) == false);
  std::this_thread::sleep_for(30ms);  // the deadline passes after the cancel
  EXPECT_TRUE(Is(ctx.Err(), kCanceled));

  // A deadline already in the past ends the context during its creation, before anyone waits on
  // it.
  auto [past, c2] = WithDeadline(Context::Background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(past.token().stop_requested());
  EXPECT_TRUE(Is(past.Err(), kDeadlineExceeded));
}

TEST(ContextTest, WaitReturnsOnceThePredicateHolds) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  // The thread may take mu before or after the main thread does. Either order works, because ready
  // changes under the lock and Wait tests the predicate before it blocks.
  std::jthread t([&] {
    std::lock_guard lock(mu);
    ready = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  EXPECT_TRUE(Wait(ctx, cv, lock, [&] { return ready; }));
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(WaitUntil(ctx, cv, lock, Context::Clock::now() + 5ms, [] { return false; }));
  EXPECT_FALSE(ctx.Done());  // only the local limit passed
}

TEST(ContextTest, ManyShortLivedDeadlinesLeaveNothingBehind) {
  // Contexts dropped before their deadline forget their timer entry; a late timer
  // must not touch them.
  for (int i = 0; i < 2000; ++i) {
    // The limits run from 0 to 49 microseconds, so some deadlines pass while the context still
    // exists and others are overtaken by its destruction. Every third context is cancelled as
    // well.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::microseconds(i % 50));
    if (i % 3 == 0) cancel();
  }
  // After that churn a new deadline must still fire and cut the hour short.
  auto [last, c] = WithTimeout(Context::Background(), 5ms);
  EXPECT_FALSE(last.SleepFor(1h));
}

TEST(ContextTest, SleepCompletesWhenUndisturbed) {
  EXPECT_TRUE(Context::Background().SleepFor(1ms));
}

TEST(ContextTest, ValuesAreInheritedAndShadowed) {
  auto a = WithValue(Context::Background(), kUser, "alice");
  auto b = WithValue(a, kRequest, 7);
  // The new value hides the one from a for c and its descendants only; b still sees alice.
  auto c = WithValue(b, kUser, "bob");
  EXPECT_EQ(*b.Value(kUser), "alice");
  EXPECT_EQ(*c.Value(kUser), "bob");
  EXPECT_EQ(*c.Value(kRequest), 7);
  EXPECT_EQ(c.Value(kOtherRequest), nullptr);  // keys compare by identity, not by name
  EXPECT_EQ(a.Value(kRequest), nullptr);
  auto d = WithValue(c, kAnything, std::any(std::string("held")));  // an any is kept whole
  ASSERT_NE(d.Value(kAnything), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*d.Value(kAnything)), "held");
}

// Counts the live copies of itself; its bytes tell whether it was moved intact.
struct Tracked {
  // Each constructor adds one and the destructor takes one away, so zero means that nothing leaked
  // and nothing was destroyed twice.
  static inline int live = 0;
  explicit Tracked(std::uint8_t fill) { bytes.fill(fill); ++live; }
  Tracked(Tracked&& o) noexcept : bytes(o.bytes) { ++live; }
  Tracked(const Tracked& o) : bytes(o.bytes) { ++live; }
  ~Tracked() { --live; }
  std::array<std::uint8_t, 200> bytes{};
};
struct alignas(16) Wide {
  double a = 0;
  long double b = 0;
};

// Values are held in their context's own storage, whatever their size and alignment:
// each comes back intact and is destroyed once, with the last context that holds it.
TEST(ContextTest, ValuesOfEverySizeLiveAsLongAsTheirContext) {
  static const Key<char> kChar{"char"};
  static const Key<std::string> kLong{"long"};
  static const Key<Tracked> kTracked{"tracked"};
  static const Key<Wide> kWide{"wide"};
  static const Key<std::unique_ptr<int>> kOwned{"owned"};
  const std::string long_text(500, 'x');
  Tracked::live = 0;
  Context keep = Context::Background();
  {
    auto ctx = WithValue(Context::Background(), kChar, 'c');
    // Reassigning ctx drops only the handle: the previous context lives on as the parent of the
    // new one, and its value with it.
    ctx = WithValue(ctx, kLong, long_text);
    ctx = WithValue(ctx, kTracked, Tracked(0xab));
    ctx = WithValue(ctx, kWide, Wide{1.5, 2.5});
    ctx = WithValue(ctx, kOwned, std::make_unique<int>(42));
    EXPECT_EQ(Tracked::live, 1);  // the temporary is gone, the stored one stays
    // keep holds no value of its own. It must keep the whole chain of ancestors alive after ctx
    // goes out of scope.
    keep = WithCancel(ctx).first;
  }
  EXPECT_EQ(*keep.Value(kChar), 'c');
  EXPECT_EQ(*keep.Value(kLong), long_text);
  ASSERT_NE(keep.Value(kTracked), nullptr);
  for (auto b : keep.Value(kTracked)->bytes) ASSERT_EQ(b, 0xab);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(keep.Value(kWide)) % alignof(Wide), 0u);
  EXPECT_EQ(keep.Value(kWide)->b, 2.5);
  EXPECT_EQ(**keep.Value(kOwned), 42);
  EXPECT_EQ(Tracked::live, 1);
  // Dropping the last handle releases the chain, and the stored Tracked is destroyed with it.
  keep = Context::Background();
  EXPECT_EQ(Tracked::live, 0);
}

TEST(ContextTest, ChildOutlivingCancelFuncAndParentHandle) {
  Context child = Context::Background();
  {
    auto [parent, cancel] = WithCancel(Context::Background());
    // Only the child's handle leaves the block; the cancel made through the parent must still show
    // on it afterwards.
    child = WithCancel(parent).first;
    cancel();
  }
  EXPECT_TRUE(child.Done());
}

}  // namespace
}  // namespace pellix
