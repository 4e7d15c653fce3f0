/*
 * Checks expiry with a fake clock and a counting loader, and the sharing of one query with two
 * real threads. The load counts tell answers from the store apart from new loads.
 */
#include "internal/userservice/usercache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pellix/testing/eventually.h"
#include "pkg/tvorm/orm.h"

namespace tavix::userservice {
namespace {

using namespace std::chrono_literals;
using pellix::testing::Eventually;

struct Loads {
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  std::string name = "first";
};

UserCache::Loader LoaderOf(Loads& loads) {
  // Keeps a reference, so the Loads object must outlive the cache; changing it between lookups
  // steers the next load.
  return [&loads](const pellix::Context&, const std::string& username) -> pellix::Result<model::User> {
    ++loads.calls;
    if (loads.fail) return pellix::Fail(tvorm::kRecordNotFound);
    model::User u;
    u.username = username;
    u.first_name = loads.name;
    return u;
  };
}

TEST(UserCacheTest, AUserReadIsKeptForItsTimeToLiveAndFailuresAreNotKept) {
  pellix::clock::FakeClock clock;
  Loads loads;
  UserCache cache(LoaderOf(loads), {.ttl = 30s, .query_timeout = 2s, .clock = &clock});
  ASSERT_EQ(cache.Get("amy")->first_name, "first");
  loads.name = "second";
  clock.Advance(29s);
  EXPECT_EQ(cache.Get("amy")->first_name, "first");
  EXPECT_EQ(loads.calls, 1);
  // The entry is now 31 s old, past its 30 s, so it is loaded again.
  clock.Advance(2s);
  EXPECT_EQ(cache.Get("amy")->first_name, "second");
  EXPECT_EQ(loads.calls, 2);

  // A failed reload leaves the stored user, which is returned only while fresh.
  loads.fail = true;
  clock.Advance(31s);
  EXPECT_FALSE(cache.Get("amy"));
  EXPECT_FALSE(cache.Get("nobody"));
  EXPECT_FALSE(cache.Get("nobody"));
  // Two loads so far, then one for amy and two for nobody, whose failure was not stored.
  EXPECT_EQ(loads.calls, 5);
}

TEST(UserCacheTest, ConcurrentLookupsOfOneNameShareOneQueryAndItsError) {
  std::atomic<int> calls{0};
  // The loader needs the cache it is passed to, so it uses a pointer set before either thread
  // starts.
  UserCache* self = nullptr;
  UserCache cache(
      [&](const pellix::Context&, const std::string& username) -> pellix::Result<model::User> {
        ++calls;
        // Hold the query until the second caller waits for it.
        EXPECT_TRUE(Eventually([&] { return self->Waiting(username) == 1; }));
        return pellix::Fail(tvorm::kRecordNotFound);
      },
      {});
  self = &cache;
  pellix::Result<model::User> first = pellix::Fail(tvorm::kRecordNotFound), second = first;
  {
    // Either thread may lead. Both join at the end of the block, so the results are complete when
    // read below.
    std::jthread a([&] { first = cache.Get("ghost"); });
    std::jthread b([&] { second = cache.Get("ghost"); });
  }
  EXPECT_EQ(calls, 1);
  ASSERT_FALSE(first);
  ASSERT_FALSE(second);
  EXPECT_TRUE(pellix::Is(first.error(), tvorm::kRecordNotFound));
  EXPECT_TRUE(pellix::Is(second.error(), tvorm::kRecordNotFound));
}

}  // namespace
}  // namespace tavix::userservice
