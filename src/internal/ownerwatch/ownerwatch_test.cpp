#include "internal/ownerwatch/ownerwatch.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/uuid/string_generator.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/testing/eventually.h"

namespace tavix::ownerwatch {
namespace {

using namespace std::chrono_literals;

boost::uuids::uuid Id(const char* s) { return boost::uuids::string_generator()(s); }

const auto kA = Id("11111111-1111-1111-1111-111111111111");
const auto kB = Id("22222222-2222-2222-2222-222222222222");

// A watch on its own thread over an owner the test sets.
struct Watch {
  std::mutex mu;
  boost::uuids::uuid owner{};
  std::atomic<int> pauses{0};
  std::atomic<int> failures_left{0};
  std::atomic<int> notified{0};
  std::atomic<int> reads{0};
  std::shared_ptr<pellix::logger::MemoryWriter> lines = std::make_shared<pellix::logger::MemoryWriter>();
  std::pair<pellix::Context, std::function<void()>> ctx = pellix::WithCancel(pellix::Context::Background());
  std::jthread thread;

  Watch() {
    Deps deps{.log = pellix::logger::NewWithWriter(pellix::logger::Level::kInfo, lines),
              .pause = [this](const pellix::Context&) -> pellix::Status {
                ++pauses;
                if (failures_left.load() > 0) {
                  --failures_left;
                  return pellix::Failf("backup service unavailable");
                }
                return pellix::Ok();
              },
              .notify_transfer_completed = [this] { ++notified; }};
    thread = std::jthread([this, deps] {
      WatchConsoleOwner(ctx.first, [this] {
        std::lock_guard l(mu);
        ++reads;
        return owner;
      }, 10ms, deps);
    });
  }
  ~Watch() { Stop(); }
  void Stop() {
    ctx.second();
    if (thread.joinable()) thread.join();
  }
  // Sets the owner and waits until the watch has read it.
  void Set(boost::uuids::uuid id) {
    {
      std::lock_guard l(mu);
      owner = id;
    }
    const int seen = reads.load();
    EXPECT_TRUE(pellix::testing::Eventually([&] { return reads.load() > seen + 1; }));
  }
  bool Logged(std::string_view text) const {
    for (const auto& l : lines->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

TEST(WatchConsoleOwner, FirstOwnerIsTheBaselineAndAChangePausesOnce) {
  Watch w;
  w.Set(kA);
  // The nil id and the first owner cause nothing.
  w.Set(boost::uuids::uuid{});
  w.Set(kA);
  EXPECT_EQ(w.pauses.load(), 0);
  w.Set(kB);
  ASSERT_TRUE(pellix::testing::Eventually([&] { return w.notified.load() == 1; }));
  w.Stop();
  EXPECT_EQ(w.pauses.load(), 1);
  EXPECT_TRUE(w.Logged("paused XQS backups after console owner changed from 11111111-1111-1111-1111-111111111111 to "
                       "22222222-2222-2222-2222-222222222222"));
}

TEST(WatchConsoleOwner, AFailedPauseIsRetriedAtTheNextTick) {
  Watch w;
  w.failures_left = 2;
  w.Set(kA);
  w.Set(kB);
  ASSERT_TRUE(pellix::testing::Eventually([&] { return w.notified.load() == 1; }));
  w.Stop();
  EXPECT_EQ(w.pauses.load(), 3);
  EXPECT_TRUE(w.Logged("failed to pause XQS backups after console owner changed from 11111111-1111-1111-1111-111111111111 "
                       "to 22222222-2222-2222-2222-222222222222: backup service unavailable, retrying"));
}

TEST(WatchConsoleOwner, EndsWithItsContext) {
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  std::atomic<bool> done{false};
  std::jthread t([&, c = ctx] {
    // Nothing to pause, nobody to tell: no owner is ever seen.
    const Deps quiet{.pause = [](const pellix::Context&) { return pellix::Ok(); }, .notify_transfer_completed = [] {}};
    WatchConsoleOwner(
        c, [] { return boost::uuids::uuid{}; }, std::chrono::hours(1), quiet);
    done = true;
  });
  cancel();
  t.join();
  EXPECT_TRUE(done.load());
}

// The pause asks every backup service, also after one failed, and reports every failure.
TEST(PauseAll, AsksEveryServiceAndJoinsTheFailures) {
  struct Case {
    const char* name;
    std::vector<int> outcomes;  // per service: 0 succeeds, 1 fails
    bool ok;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {"all succeed", {0, 0}, true, {}},
      {"first fails, second still asked", {1, 0}, false, {"service 0 down"}},
      {"both fail", {1, 1}, false, {"service 0 down", "service 1 down"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<int> asked;
    std::vector<Pauser> pausers;
    for (std::size_t i = 0; i < tc.outcomes.size(); ++i) {
      pausers.push_back([&asked, &tc, i](const pellix::Context&) -> pellix::Status {
        asked.push_back(static_cast<int>(i));
        if (tc.outcomes[i] != 0) return pellix::Failf("service {} down", i);
        return pellix::Ok();
      });
    }
    pausers.push_back(nullptr);  // a service that is not set up is skipped
    auto st = PauseAll(pellix::Context::Background(), pausers);
    EXPECT_EQ(asked.size(), tc.outcomes.size());
    EXPECT_EQ(st.has_value(), tc.ok);
    if (!st) {
      for (const auto& t : tc.texts) EXPECT_THAT(st.error().message(), ::testing::HasSubstr(t));
    }
  }
}

}  // namespace
}  // namespace tavix::ownerwatch
