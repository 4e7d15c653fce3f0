#include "pkg/groupctx/groupctx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace tavix::groupctx {
namespace {

using namespace std::chrono_literals;

inline constexpr pellix::Sentinel kBlocked{"blocked by system operation"};

// A clock that moves only when told.
struct FakeClock {
  Clock::time_point now{};
  NowFunc Func() {
    return [this] { return now; };
  }
};

bool Same(const pellix::Context& a, const pellix::Context& b) { return a.token() == b.token(); }

TEST(GroupCtxTest, GetKeepsOneContextUntilCancelled) {
  auto g = NewGroup("/volume1/.srv/drive-a");
  auto a = g->Get();
  auto b = g->Get();
  EXPECT_TRUE(Same(a, b));
  EXPECT_FALSE(Cause(a).has_value());

  g->Cancel();
  EXPECT_TRUE(a.Done());
  EXPECT_TRUE(pellix::Is(*Cause(a), pellix::kCanceled));
  auto c = g->Get();
  EXPECT_FALSE(c.Done());
  EXPECT_FALSE(Same(a, c));
}

TEST(GroupCtxTest, CancelAndLockStopsRunningWorkAndRefusesNewWorkUntilUnlock) {
  auto groups = NewMap();
  auto g = groups->GetOrCreateGroup("/volume1/.srv/drive-a");
  auto other = groups->GetOrCreateGroup("/volume1/.srv/drive-b");

  constexpr int kWorkers = 3;
  std::latch running(kWorkers);
  std::vector<pellix::Error> seen;
  std::mutex mu;
  std::vector<std::jthread> work;
  for (int i = 0; i < kWorkers; ++i) {
    work.emplace_back([&, ctx = g->Get()] {
      running.count_down();
      EXPECT_FALSE(ctx.SleepFor(1h));  // woken by the cancellation
      std::lock_guard lock(mu);
      seen.push_back(*Cause(ctx));
    });
  }
  running.wait();
  g->CancelAndLock(pellix::Error(kBlocked, "blocked by system operation: encrypting"));
  work.clear();
  ASSERT_EQ(seen.size(), static_cast<size_t>(kWorkers));
  for (const auto& e : seen) {
    EXPECT_TRUE(pellix::Is(e, kBlocked));
    EXPECT_EQ(e.message(), "blocked by system operation: encrypting");
  }

  // New work of the drive is refused with the lock's cause; other drives go on.
  auto refused = g->Get();
  ASSERT_FALSE(refused.Check().has_value());
  EXPECT_TRUE(pellix::Is(*Cause(refused), kBlocked));
  EXPECT_FALSE(other->Get().Done());

  g->Cancel();  // does nothing to a locked group
  EXPECT_TRUE(pellix::Is(*Cause(g->Get()), kBlocked));

  g->Unlock();
  auto after = g->Get();
  EXPECT_FALSE(after.Done());
  EXPECT_FALSE(Cause(after).has_value());
}

TEST(GroupCtxTest, LockExpiresTenMinutesAfterTheLastCancelAndLock) {
  struct Case {
    std::string name;
    std::vector<Clock::duration> relocks;  // further CancelAndLock calls, after the first
    Clock::duration probe;
    bool want_locked;
  };
  const std::vector<Case> cases = {
      {"just locked", {}, 0s, true},
      {"before expiry", {}, 9min + 59s, true},
      {"at expiry", {}, 10min, false},
      {"relock restarts expiry", {8min}, 17min, true},
      {"relock expires in turn", {8min}, 18min, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto g = NewGroup("k", clock.Func());
    const auto start = clock.now;
    g->CancelAndLock(pellix::Error(kBlocked));
    for (auto at : c.relocks) {
      clock.now = start + at;
      g->CancelAndLock(pellix::Error("second cause is not kept"));
    }
    clock.now = start + c.probe;
    auto ctx = g->Get();
    EXPECT_EQ(ctx.Done(), c.want_locked);
    if (c.want_locked) {
      EXPECT_EQ(Cause(ctx)->message(), "blocked by system operation");
    }
  }
}

TEST(GroupCtxTest, ContextsDerivedFromAGroupSeeTheCause) {
  auto g = NewGroup("k");
  auto [child, cancel_child] = pellix::WithCancel(g->Get());
  g->CancelAndLock(pellix::Error(kBlocked));
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(pellix::Is(*Cause(child), kBlocked));
  // A context outside any group reports its own error.
  auto [plain, cancel_plain] = pellix::WithCancel(pellix::Context::Background());
  cancel_plain();
  EXPECT_TRUE(pellix::Is(*Cause(plain), pellix::kCanceled));
}

TEST(GroupMapTest, GetByPrefixReturnsACopyOfMatchingGroups) {
  auto groups = NewMap();
  for (const char* key : {"/volume1/a", "/volume1/a/sub", "/volume1/ab", "/volume2/a", "/volume"}) {
    (void)groups->GetOrCreateGroup(key);
  }
  auto of_a = groups->GetByPrefix("/volume1/a");
  std::vector<std::string> keys;
  for (const auto& [k, g] : of_a) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"/volume1/a", "/volume1/a/sub", "/volume1/ab"}));
  EXPECT_EQ(of_a["/volume1/a"], groups->GetOrCreateGroup("/volume1/a"));  // the groups themselves

  (void)groups->GetOrCreateGroup("/volume1/a/later");
  EXPECT_EQ(of_a.size(), 3u);
  EXPECT_EQ(groups->GetByPrefix("").size(), 6u);
  EXPECT_TRUE(groups->GetByPrefix("/volume3").empty());
}

TEST(GroupMapTest, ConcurrentCallersShareOneGroupPerKey) {
  auto groups = NewMap();
  constexpr int kThreads = 8;
  std::latch go(kThreads);
  std::vector<std::shared_ptr<GroupCtx>> got(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        got[i] = groups->GetOrCreateGroup("/volume1/a");
        for (int n = 0; n < 100; ++n) {
          (void)got[i]->Get();
          if (n % 10 == 0) got[i]->Cancel();
          (void)groups->GetByPrefix("/volume1");
        }
      });
    }
  }
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
}

}  // namespace
}  // namespace tavix::groupctx
