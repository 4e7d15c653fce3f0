/*
 * Runs the same cases against the single-table and the sharded manager, then checks the shard hash
 * and a concurrent load on the sharded one. Most cases register a Waiter's callbacks, trigger an
 * outcome and block on its future until the scheduler has delivered it. Long time-outs of 10 s or
 * more keep the timer out of cases about replies, while short ones let it settle the request.
 */
#include "pellix/requestmanager/requestmanager.h"

#include <atomic>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pellix::requestmanager {
namespace {

using namespace std::chrono_literals;

// The one outcome of a request: a value or an error text.
struct Outcome {
  std::string value;
  std::string error;
  std::thread::id thread;
};

// Turns the callbacks into a future the test can wait on. The promise is shared because
// std::function needs copyable lambdas, and this also keeps it alive for a callback that outlasts
// the Waiter. It is declared before the future, whose initializer uses it.
struct Waiter {
  std::shared_ptr<std::promise<Outcome>> promise = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> future = promise->get_future();

  Callback Make(std::chrono::steady_clock::duration timeout) {
    return Callback{
        .resolve = [p = promise](std::any v) { p->set_value({std::any_cast<std::string>(v), "", std::this_thread::get_id()}); },
        .reject = [p = promise](const Error& e) { p->set_value({"", e.message(), std::this_thread::get_id()}); },
        .timeout = timeout,
    };
  }
  // Call once for each Waiter, as get() uses up the future. The time limit reports an outcome that
  // is late.
  Outcome Get() {
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    return future.get();
  }
};

class RequestManagerTest : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter picks the variant: true for 128 shards, false for one table.
  std::unique_ptr<Manager> Make() { return GetParam() ? NewConcurrentRequestManager(128) : NewLockRequestManager(); }
};

TEST_P(RequestManagerTest, ResolveAndRejectDeliverOnAnotherThread) {
  auto m = Make();
  Waiter ok, failed;
  m->Register("a", ok.Make(10s));
  m->Register("b", failed.Make(10s));
  m->InvokeResolve("a", std::string("reply"));
  m->InvokeReject("b", Error("websocket is not connected"));
  auto a = ok.Get();
  EXPECT_EQ(a.value, "reply");
  EXPECT_NE(a.thread, std::this_thread::get_id());
  EXPECT_EQ(failed.Get().error, "websocket is not connected");
  // Settled ids are forgotten: a second reply is ignored.
  m->InvokeResolve("a", std::string("late"));
  m->InvokeReject("a", Error("late"));
}

TEST_P(RequestManagerTest, TimeoutRejectsOnceAndLaterRepliesAreIgnored) {
  auto m = Make();
  Waiter w;
  m->Register("t", w.Make(20ms));
  EXPECT_EQ(w.Get().error, "Request timeout");
  m->InvokeResolve("t", std::string("late"));
  m->UnRegister("t");  // harmless after the time-out
}

TEST_P(RequestManagerTest, ZeroOrNegativeTimeoutFiresAtOnce) {
  auto m = Make();
  Waiter zero, negative;
  m->Register("z", zero.Make(0s));
  // Register raises -5 s to zero, so both requests are due as soon as they are stored.
  m->Register("n", negative.Make(-5s));
  EXPECT_EQ(zero.Get().error, "Request timeout");
  EXPECT_EQ(negative.Get().error, "Request timeout");
}

TEST_P(RequestManagerTest, UnknownIdsAndUnRegister) {
  auto m = Make();
  m->InvokeResolve("never", std::string("x"));
  m->InvokeReject("never", Error("x"));
  m->UnRegister("never");

  std::atomic<int> calls = 0;
  m->Register("u", Callback{.resolve = [&](std::any) { ++calls; }, .reject = [&](const Error&) { ++calls; }, .timeout = 10ms});
  m->UnRegister("u");
  m->InvokeResolve("u", std::string("x"));
  // A later request's outcome proves the scheduler passed the dropped time-out.
  Waiter after;
  // Due at 50 ms, after the dropped 10 ms time-out. Callbacks run one at a time in due order, so
  // by the time this one reports, the dropped one would have been counted.
  m->Register("after", after.Make(50ms));
  EXPECT_EQ(after.Get().error, "Request timeout");
  EXPECT_EQ(calls.load(), 0);
}

TEST_P(RequestManagerTest, RegisteringAPendingIdAgainRejectsTheEarlierOne) {
  auto m = Make();
  Waiter first, second;
  m->Register("dup", first.Make(10s));
  // Takes the first entry out before storing its own, so the reply below reaches only the second
  // callback.
  m->Register("dup", second.Make(10s));
  EXPECT_EQ(first.Get().error, "request id registered again");
  m->InvokeResolve("dup", std::string("v"));
  EXPECT_EQ(second.Get().value, "v");
}

TEST_P(RequestManagerTest, DestructionRejectsPendingRequests) {
  Waiter w;
  {
    auto m = Make();
    // With an hour to go, only the manager's destruction can settle this request.
    m->Register("p", w.Make(1h));
  }
  EXPECT_EQ(w.Get().error, "request manager closed");
}

TEST_P(RequestManagerTest, CallbacksMayRegisterFurtherRequests) {
  auto m = Make();
  Waiter inner;
  // Register takes the table's mutex, so this would deadlock if callbacks ran with it held. The
  // inner outcome is only posted here and is delivered after this callback returns.
  m->Register("outer", Callback{.resolve = [&](std::any) {
                                  m->Register("inner", inner.Make(10s));
                                  m->InvokeResolve("inner", std::string("nested"));
                                },
                                .timeout = 10s});
  m->InvokeResolve("outer", std::string("x"));
  EXPECT_EQ(inner.Get().value, "nested");
}

INSTANTIATE_TEST_SUITE_P(Variants, RequestManagerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Concurrent" : "Lock"; });

TEST(RequestManager, ShardIndexIsFNV1a) {
  // The 32-bit hash of "abc" is 0x1A47E90B, and its low seven bits are 0x0B, which is 11. With one
  // shard the mask is 0, so every id maps to shard 0.
  EXPECT_EQ(ShardIndex("abc", 128), 11u);
  EXPECT_EQ(ShardIndex("", 128), 69u);
  EXPECT_EQ(ShardIndex("abc", 1), 0u);
}

// Under concurrent load every request gets exactly one outcome, whichever of reply,
// rejection and time-out races for it.
TEST(RequestManager, ExactlyOneOutcomePerRequestUnderLoad) {
  auto m = NewConcurrentRequestManager(128);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 400;
  std::vector<std::atomic<int>> outcomes(kThreads * kPerThread);
  // Holds the threads until all eight are running, so that their calls overlap.
  std::latch start(kThreads);
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kPerThread; ++i) {
        int n = t * kPerThread + i;
        auto id = "req-" + std::to_string(n);
        // Copies n, because the callback may run after this loop iteration has ended.
        auto record = [&outcomes, n] { outcomes[n]++; };
        // Every third request has a time-out short enough to race its reply.
        auto timeout = n % 3 == 0 ? std::chrono::microseconds(n % 50) : std::chrono::microseconds(10s);
        m->Register(id, Callback{.resolve = [record](std::any) { record(); },
                                 .reject = [record](const Error&) { record(); },
                                 .timeout = timeout});
        // Even requests are resolved and odd ones rejected, so the short time-outs race both
        // kinds: n = 48 has 48 microseconds against a resolve, n = 51 has 1 against a reject.
        if (n % 2 == 0) {
          m->InvokeResolve(id, n);
        } else {
          m->InvokeReject(id, Error("failed"));
        }
        m->InvokeResolve(id, n);  // a duplicate reply never counts
      }
    });
  }
  // Joins the threads, so no request is registered once the manager is being destroyed.
  threads.clear();
  // The counters are declared after the manager and would be destroyed before it; the reset ends
  // the callbacks while the counters still exist and before they are read.
  m.reset();  // settles what is still pending and runs what is due
  for (std::size_t n = 0; n < outcomes.size(); ++n) ASSERT_EQ(outcomes[n].load(), 1) << n;
}

}  // namespace
}  // namespace pellix::requestmanager
