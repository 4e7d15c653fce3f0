#include "brevane/internal/service/http/auth/tavos/usercache.h"

#include <map>
#include <mutex>
#include <utility>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace brevane::service::http::auth::tavos {
namespace {

using ::brevane::auth::User;
namespace json = boost::json;

constexpr std::string_view kAda = "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f";
constexpr std::string_view kBo = "0b7e4f7a-1111-4c22-9d33-445566778899";
constexpr std::string_view kCy = "c0ffee00-2222-4d33-8e44-556677889900";

// The console's users as the core service answers for them, with the look-ups counted;
// the feed and the clock are the test's.
class Console {
 public:
  Console() {
    for (auto id : {kAda, kBo, kCy}) users_[std::string(id)] = User{.UniqueID = std::string(id)};
  }
  UserLookup Lookup() {
    return [this](const pellix::Context&, const std::string& id) -> pellix::Result<User> {
      std::lock_guard lock(mu_);
      ++asked_;
      // Runs once: the hook is taken out before it runs.
      if (auto hook = std::exchange(during_lookup_, nullptr)) hook();
      auto it = users_.find(id);
      if (it == users_.end()) return pellix::Failf("YSPv4 Request 1 failed, user {} not found", id);
      return it->second;
    };
  }
  void Remove(std::string_view id) {
    std::lock_guard lock(mu_);
    users_.erase(std::string(id));
  }
  int asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  std::function<void()> during_lookup_;
  FeedState feed{.live = true, .epoch = 1};
  std::chrono::steady_clock::time_point now{};

 private:
  std::mutex mu_;
  std::map<std::string, User> users_;
  int asked_ = 0;
};

struct Fixture {
  explicit Fixture(UserCacheOptions o = {}) {
    o.now = [this] { return console.now; };
    cache = std::make_shared<UserCache>(console.Lookup(), [this] { return console.feed; }, o);
    strategy = std::make_shared<AuthStrategy>(cache->Lookup(), pellix::logger::Discard());
  }
  // The user the handler behind the middleware sees for a request naming `id`.
  std::string Seen(std::string_view id) {
    struct Discard final : pellix::http::ResponseWriter {
      pellix::http::Headers h;
      pellix::http::Headers& Header() override { return h; }
      void WriteHeader(int) override {}
      pellix::Status Write(std::string_view) override { return pellix::Ok(); }
      pellix::Status WriteFile(int, std::uint64_t, std::uint64_t) override { return pellix::Ok(); }
      bool HeaderWritten() const override { return false; }
      int StatusCode() const override { return 0; }
    } w;
    pellix::http::Request r;
    r.headers.Add("X-UserId", std::string(id));
    std::string seen = "(handler not reached)";
    Auth(strategy)([&](pellix::http::ResponseWriter&, pellix::http::Request& req) { seen = UserOf(req).UniqueID; })(w, r);
    return seen;
  }
  static json::value Change(std::string_view action, std::string_view id) {
    return json::object{{"action", action}, {"user", json::object{{"id", id}, {"username", "x"}}}};
  }
  Console console;
  std::shared_ptr<UserCache> cache;
  std::shared_ptr<AuthStrategy> strategy;
};

TEST(UserCache, AUserRemovedInTheConsoleIsRefusedOnceTheFeedReportsIt) {
  Fixture f;
  EXPECT_EQ(f.Seen(kAda), kAda);
  EXPECT_EQ(f.Seen(kAda), kAda);
  EXPECT_EQ(f.console.asked(), 1) << "the second request is answered from the cache";

  // The console removes Ada; until its feed says so, the kept record serves.
  f.console.Remove(kAda);
  EXPECT_EQ(f.Seen(kAda), kAda);
  EXPECT_EQ(f.console.asked(), 1);

  f.cache->OnUserChanged(Fixture::Change("delete", kAda));
  EXPECT_EQ(f.Seen(kAda), "") << "the next request carries the empty user";
  EXPECT_EQ(f.console.asked(), 2);
  EXPECT_EQ(f.Seen(kAda), "") << "an unknown user is not kept";
  EXPECT_EQ(f.console.asked(), 3);
}

// Only ids in the feed's own form (lower-case, hyphenated UUID text) are kept: any other
// spelling of a user is looked up on every request, never served from another's entry.
TEST(UserCache, OnlyCanonicalIdsAreKept) {
  struct Case {
    std::string_view id;
    bool kept;
  };
  const Case cases[] = {
      {kAda, true},
      {"6F1C2D3E-4A5B-4C6D-8E7F-0A1B2C3D4E5F", false},   // upper case
      {"6f1c2d3e4a5b4c6d8e7f0a1b2c3d4e5f", false},       // no hyphens
      {"6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5", false},    // one digit short
      {"6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f0", false},  // one digit more
      {"6f1c2d3e-4a5b-4c6d-8e7f_0a1b2c3d4e5f", false},   // not a hyphen
      {"6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5g", false},   // not a hex digit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id));
    EXPECT_EQ(IsCanonicalUserID(c.id), c.kept);
    EXPECT_EQ(CanonicalUserID(c.id).has_value(), c.kept);
    Fixture f;
    (void)f.Seen(c.id);
    (void)f.Seen(c.id);
    EXPECT_EQ(f.console.asked(), c.kept ? 1 : 2);
    EXPECT_EQ(f.cache->Size(), c.kept ? 1U : 0U);
  }
}

TEST(UserCache, ChangesDropOnlyTheirUserAndABodyWithoutUserDropsAll) {
  Fixture f;
  for (auto id : {kAda, kBo, kCy}) EXPECT_EQ(f.Seen(id), id);
  ASSERT_EQ(f.cache->Size(), 3u);
  // An id in another spelling than the feed's is never kept: a change could not drop it.
  std::string upper(kBo);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (int i = 0; i < 2; ++i) f.Seen(upper);
  EXPECT_EQ(f.console.asked(), 5);
  EXPECT_EQ(f.cache->Size(), 3u);
  f.cache->OnUserChanged(Fixture::Change("update", kBo));
  EXPECT_EQ(f.cache->Size(), 2u);
  f.cache->OnUserChanged(json::object{{"action", "update"}});
  EXPECT_EQ(f.cache->Size(), 0u);
}

TEST(UserCache, TheCacheIsTrustedOnlyWhileTheFeedIsLiveAndWithinTheExpiry) {
  struct Case {
    std::string name;
    std::function<void(Console&)> between;  // what happens between two requests of Ada
    int want_asked;
  };
  const std::vector<Case> cases = {
      {"nothing", [](Console&) {}, 1},
      {"feed down", [](Console& c) { c.feed.live = false; }, 2},
      {"feed stopped and came back", [](Console& c) { c.feed.epoch += 2; }, 2},
      {"just before the expiry", [](Console& c) { c.now += std::chrono::seconds(29); }, 1},
      {"expired", [](Console& c) { c.now += std::chrono::seconds(30); }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(UserCacheOptions{.ttl = std::chrono::seconds(30)});
    EXPECT_EQ(f.Seen(kAda), kAda);
    c.between(f.console);
    EXPECT_EQ(f.Seen(kAda), kAda);
    EXPECT_EQ(f.console.asked(), c.want_asked);
  }
  // While the feed is down nothing is kept at all.
  Fixture down;
  down.console.feed.live = false;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(down.Seen(kAda), kAda);
  EXPECT_EQ(down.console.asked(), 3);
  EXPECT_EQ(down.cache->Size(), 0u);
  // An expiry of zero keeps nothing.
  Fixture off(UserCacheOptions{.ttl = std::chrono::seconds(0)});
  for (int i = 0; i < 2; ++i) EXPECT_EQ(off.Seen(kAda), kAda);
  EXPECT_EQ(off.console.asked(), 2);
}

TEST(UserCache, AnAnswerOvertakenByAChangeOrAFeedStopIsNotKept) {
  const std::vector<std::pair<std::string, std::function<void(Fixture&)>>> cases = {
      {"a user change arrives during the look-up", [](Fixture& f) { f.cache->OnUserChanged(Fixture::Change("delete", kAda)); }},
      {"the feed stops during the look-up", [](Fixture& f) { f.console.feed.epoch++; }},
  };
  for (const auto& [name, event] : cases) {
    SCOPED_TRACE(name);
    Fixture f;
    f.console.during_lookup_ = [&f, event = event] { event(f); };
    EXPECT_EQ(f.Seen(kAda), kAda);
    EXPECT_EQ(f.cache->Size(), 0u);
    EXPECT_EQ(f.Seen(kAda), kAda);
    EXPECT_EQ(f.console.asked(), 2);
  }
}

TEST(UserCache, ItHoldsAtMostItsCapacityDroppingTheLeastRecentlyUsed) {
  Fixture f(UserCacheOptions{.capacity = 2});
  EXPECT_EQ(f.Seen(kAda), kAda);
  EXPECT_EQ(f.Seen(kBo), kBo);
  EXPECT_EQ(f.Seen(kAda), kAda);  // Bo is now the least recently used
  EXPECT_EQ(f.Seen(kCy), kCy);
  EXPECT_EQ(f.cache->Size(), 2u);
  EXPECT_EQ(f.console.asked(), 3);
  EXPECT_EQ(f.Seen(kAda), kAda);
  EXPECT_EQ(f.console.asked(), 3) << "Ada stayed";
  EXPECT_EQ(f.Seen(kBo), kBo);
  EXPECT_EQ(f.console.asked(), 4) << "Bo was dropped";
  // Texts that are no UUID are never kept.
  EXPECT_EQ(f.Seen("ghost"), "");
  EXPECT_EQ(f.Seen("ghost"), "");
  EXPECT_EQ(f.console.asked(), 6);
}

}  // namespace
}  // namespace brevane::service::http::auth::tavos

namespace brevane::service::http::auth::tavos {
namespace {

// The owner role of permission checks: every answer is kept (a "no" as much as a "yes"),
// failures are not, and a change of the user drops it.
TEST(FeedCache, OwnerRolesAreKeptUntilTheirUserChanges) {
  std::map<std::string, bool> owners{{std::string(kAda), true}, {std::string(kBo), false}};
  int asked = 0;
  FeedCache<bool> cache(
      [&](const pellix::Context&, const std::string& id) -> pellix::Result<bool> {
        ++asked;
        auto it = owners.find(id);
        if (it == owners.end()) return pellix::Failf("user {} not found", id);
        return it->second;
      },
      [] { return FeedState{.live = true, .epoch = 1}; }, UserCacheOptions{});
  const auto ctx = pellix::Context::Background();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(cache.Get(ctx, std::string(kAda)).value_or(false), true);
    EXPECT_EQ(cache.Get(ctx, std::string(kBo)).value_or(true), false);
    EXPECT_FALSE(cache.Get(ctx, std::string(kCy)));
  }
  EXPECT_EQ(asked, 4) << "Ada and Bo once each, Cy's failure every time";

  // The console hands ownership to Bo: both users change in the feed.
  owners[std::string(kAda)] = false;
  owners[std::string(kBo)] = true;
  cache.OnUserChanged(Fixture::Change("update", kAda));
  cache.OnUserChanged(Fixture::Change("update", kBo));
  EXPECT_EQ(cache.Get(ctx, std::string(kAda)).value_or(true), false);
  EXPECT_EQ(cache.Get(ctx, std::string(kBo)).value_or(false), true);
  EXPECT_EQ(asked, 6);
}

}  // namespace
}  // namespace brevane::service::http::auth::tavos
