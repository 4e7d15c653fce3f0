/*
 * Drives the manager against a fake Graph server and an in-memory store. Each test scripts the
 * server's answers in a handler, runs a pass through DoSync, Trigger, SyncTenantUsers or Start,
 * then checks what MemoryStore recorded. FakeService ties store and server together and counts
 * dropped clients. Passes run on other threads, so the tests wait on a completion, a Gate, a
 * BlockingClock or AwaitLinkUpdates instead of sleeping, and lock the store's mutex before reading
 * its fields.
 */
#include "pkg/protect/m365backup/usersync/usersync.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/protect/msgraph/fake_graph_test.h"
#include "pkg/safesqlite/safesqlite.h"

namespace tavix::m365backup {
namespace {

using msgraph::testing::FakeGraph;
using msgraph::testing::JSONReply;
using msgraph::testing::NoWaitRetryPolicy;
using msgraph::testing::PathOf;
using msgraph::testing::QueryOf;
using msgraph::testing::RawRequest;
using namespace std::chrono_literals;

// The task store's users of one tenant, in memory.
class MemoryStore final : public UserSyncStore {
 public:
  pellix::Result<std::vector<M365Application>> ListApplications() override {
    std::lock_guard lock(mu);
    std::vector<M365Application> out;
    for (const auto& [t, a] : apps) out.push_back(a);
    return out;
  }
  pellix::Result<M365Application> GetTenantApplication(std::string_view tenant) override {
    std::lock_guard lock(mu);
    auto it = apps.find(std::string(tenant));
    // The same error value the tests look for through DoSync's wrapping.
    if (it == apps.end()) return pellix::Fail(kErrNoApplicationForTenant);
    return it->second;
  }
  pellix::Status UpdateTenantDeltaLink(std::string_view tenant, std::string_view link) override {
    std::lock_guard lock(mu);
    // Creates the application entry when the tenant has none.
    apps[std::string(tenant)].users_delta_link = std::string(link);
    // Keeps every write in order, so a test can see the emptied link that came before the final
    // one.
    link_updates.emplace_back(link);
    cv.notify_all();
    return pellix::Ok();
  }
  // The tenant is ignored here and in the other user methods: one map serves them all, so tests
  // with users keep to one tenant.
  pellix::Result<std::vector<std::string>> GetActiveUserIDsForTenant(std::string_view) override {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& [id, u] : users)
      if (!u.deleted) out.push_back(id);
    return out;
  }
  pellix::Result<std::int64_t> CountUsersForTenant(std::string_view) override {
    std::lock_guard lock(mu);
    // Counts deleted users too, so a tenant whose users are all deleted does not look like a first
    // run.
    return static_cast<std::int64_t>(users.size());
  }
  pellix::Status SyncUsers(std::string_view, const std::vector<User>& page, bool baseline) override {
    std::lock_guard lock(mu);
    pages.push_back(page.size());
    baselines.push_back(baseline);
    // Replaces the whole record. A removed user stays in the map with its deleted flag set, as
    // DoSync filled it in.
    for (const auto& u : page) users[u.user_id] = u;
    return pellix::Ok();
  }
  pellix::Status MarkUsersDeleted(std::string_view, const std::vector<std::string>& ids) override {
    std::lock_guard lock(mu);
    // Recorded apart from the flag, so tests can tell users found missing by a full read from
    // those a page reported as removed.
    marked.insert(marked.end(), ids.begin(), ids.end());
    for (const auto& id : ids) users[id].deleted = true;
    return pellix::Ok();
  }

  // Blocks until n links were written in total, counting those written before the call.
  void AwaitLinkUpdates(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return link_updates.size() >= n; });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, M365Application> apps;
  std::map<std::string, User> users;
  std::vector<std::size_t> pages;
  std::vector<bool> baselines;
  std::vector<std::string> marked;
  std::vector<std::string> link_updates;
};

// Every tenant gets a client for the same server, and the store is reached directly by the tests.
class FakeService final : public UserSyncService {
 public:
  explicit FakeService(msgraph::testing::TestServer::Handler handler) : graph(std::move(handler)) {}
  UserSyncStore& Store() override { return store; }
  pellix::Result<msgraph::Client> GetGraphClient(const pellix::Context&, std::string_view) override {
    // Builds a new client on each call and caches nothing, so ForgetGraphClient only has to count.
    auto c = graph.NewBearerClient();
    c.SetRetryPolicy(retry);
    return c;
  }
  void ForgetGraphClient(std::string_view) override { ++forgotten; }

  MemoryStore store;
  FakeGraph graph;
  std::shared_ptr<NoWaitRetryPolicy> retry = std::make_shared<NoWaitRetryPolicy>();
  // Atomic because passes raise it from their own threads.
  std::atomic<int> forgotten{0};
};

std::string UserJson(std::string_view id, std::string_view upn, std::string_view type = "Member",
                     bool removed = false) {
  // Doubled braces are literal ones for fmt. For id u1 the display name is "Name u1"; a removed
  // user also carries the @removed annotation.
  return fmt::format(R"({{"id":"{}","displayName":"Name {}","userPrincipalName":"{}","userType":"{}"{}}})", id, id,
                     upn, type, removed ? R"(,"@removed":{"reason":"changed"})" : "");
}

// Builds one delta answer. An empty next or delta leaves its annotation out: a middle page passes
// only next, the last page only delta.
std::string Page(const std::vector<std::string>& users, std::string_view next, std::string_view delta) {
  std::string value;
  for (const auto& u : users) value += (value.empty() ? "" : ",") + u;
  std::string out = "{\"value\":[" + value + "]";
  if (!next.empty()) out += fmt::format(R"(,"@odata.nextLink":"{}")", next);
  if (!delta.empty()) out += fmt::format(R"(,"@odata.deltaLink":"{}")", delta);
  return out + "}";
}

const std::string kTenant = "tenant-1";

M365Application App(std::string delta_link = "") {
  M365Application a;
  a.tenant_id = kTenant;
  a.application_id = "app-1";
  a.users_delta_link = std::move(delta_link);
  return a;
}

// Two pages, the first answered once with 429 (throttled) before it comes.
TEST(UserSync, BaselineRunStoresAllUsersAndTheLastDeltaLink) {
  // Counts requests for the first page only, so the throttled one can be told from the repeat.
  std::atomic<int> first_page_calls{0};
  // Declared before it is assigned because the handler needs the server's URL for its links. It
  // captures the pointer by reference and reads it only when a request arrives.
  std::shared_ptr<FakeService> svc;
  svc = std::make_shared<FakeService>([&](const RawRequest& r) -> std::string {
    const auto q = QueryOf(r);
    // Tested before the general case, since both pages share the path and differ only in the
    // query.
    if (PathOf(r).ends_with("/users/delta") && q.find("page=2") != std::string::npos) {
      return JSONReply(200, Page({UserJson("u3", "c@x.test")}, "", svc->graph.server.URL() + "/users/delta?token=D1"));
    }
    if (PathOf(r).ends_with("/users/delta")) {
      if (first_page_calls++ == 0) {
        return JSONReply(429, R"({"error":{"code":"TooManyRequests","message":"slow down"}})", {{"Retry-After", "1"}});
      }
      return JSONReply(200, Page({UserJson("u1", "a@x.test"), UserJson("u2", "b@x.test", "Guest")},
                                 svc->graph.server.URL() + "/users/delta?page=2", ""));
    }
    return JSONReply(404, R"({"error":{"code":"notFound","message":"no"}})");
  });
  svc->store.apps[kTenant] = App();
  UserSyncManager sync(svc, nullptr);
  // Called directly, without RunTenant, so the repeat after the 429 comes from the client and not
  // from the manager's retries.
  auto ran = sync.DoSync(pellix::Context::Background(), kTenant);
  ASSERT_TRUE(ran) << ran.error().message();

  // One 429 and one 200.
  EXPECT_EQ(first_page_calls.load(), 2);
  const auto reqs = svc->graph.server.requests();
  ASSERT_FALSE(reqs.empty());
  // The query is percent-encoded: %24 is the dollar sign and %2C the comma.
  EXPECT_NE(QueryOf(reqs.front()).find("%24select=id%2CdisplayName%2CuserPrincipalName%2CuserType"), std::string::npos)
      << QueryOf(reqs.front());
  EXPECT_NE(QueryOf(reqs.front()).find("%24top=500"), std::string::npos) << QueryOf(reqs.front());

  std::lock_guard lock(svc->store.mu);
  // One store write per page: u1 and u2, then u3.
  EXPECT_EQ(svc->store.pages, (std::vector<std::size_t>{2, 1}));
  EXPECT_EQ(svc->store.baselines, (std::vector<bool>{true, true}));  // no known users: nothing auto-enabled
  EXPECT_TRUE(svc->store.marked.empty());
  EXPECT_EQ(svc->store.apps[kTenant].users_delta_link, svc->graph.server.URL() + "/users/delta?token=D1");
  ASSERT_EQ(svc->store.users.size(), 3u);
  const auto& u2 = svc->store.users["u2"];
  EXPECT_EQ(u2.tenant_id, kTenant);
  EXPECT_EQ(u2.user_principal_name, "b@x.test");
  EXPECT_EQ(u2.display_name, "Name u2");
  EXPECT_EQ(u2.user_type, "Guest");
  EXPECT_FALSE(u2.deleted);
  EXPECT_TRUE(u2.synced_at.has_value());
}

User Known(std::string id) {
  User u;
  u.tenant_id = kTenant;
  u.user_id = std::move(id);
  return u;
}

// The stored link answers 410, so RunTenant empties it and runs DoSync again. That full pass
// expects a, b and c, gets a and b, and marks c deleted.
TEST(UserSync, ExpiredDeltaLinkGivesAFullRunThatMarksUnseenUsersDeleted) {
  std::shared_ptr<FakeService> svc;
  svc = std::make_shared<FakeService>([&](const RawRequest& r) -> std::string {
    if (QueryOf(r).find("token=OLD") != std::string::npos) {
      return JSONReply(410, R"({"error":{"code":"syncStateNotFound","message":"expired"}})");
    }
    return JSONReply(200, Page({UserJson("a", "a@x.test"), UserJson("b", "b@x.test")}, "",
                               svc->graph.server.URL() + "/users/delta?token=NEW"));
  });
  svc->store.apps[kTenant] = App("PLACEHOLDER");
  svc->store.users = {{"a", Known("a")}, {"b", Known("b")}, {"c", Known("c")}};
  // The link needs the server's URL, which exists only once the service is built.
  svc->store.apps[kTenant].users_delta_link = svc->graph.server.URL() + "/users/delta?token=OLD";

  UserSyncManager sync(svc, nullptr);
  // Only says that the pass ended, not that it succeeded; the checks on the store below show the
  // outcome.
  ASSERT_TRUE(sync.SyncTenantUsers(pellix::Context::Background(), kTenant));
  // Declared after the manager, so the lock is released before the manager's destructor runs.
  std::lock_guard lock(svc->store.mu);
  EXPECT_EQ(svc->store.link_updates.front(), "");  // cleared before the full pass
  EXPECT_EQ(svc->store.marked, std::vector<std::string>{"c"});
  EXPECT_TRUE(svc->store.users["c"].deleted);
  EXPECT_FALSE(svc->store.users["a"].deleted);
  // A single entry: the pass that met the 410 failed before it wrote a page.
  EXPECT_EQ(svc->store.baselines, std::vector<bool>{false});  // known users: new ones are auto-enabled
  EXPECT_EQ(svc->store.apps[kTenant].users_delta_link, svc->graph.server.URL() + "/users/delta?token=NEW");
}

// With a stored link the answer holds changes only. a comes back as removed and d as new, while b
// is absent and must stay active.
TEST(UserSync, IncrementalRunPassesRemovedUsersToThePageWrite) {
  std::shared_ptr<FakeService> svc;
  svc = std::make_shared<FakeService>([&](const RawRequest&) -> std::string {
    return JSONReply(200, Page({UserJson("a", "a@x.test", "Member", true), UserJson("d", "d@x.test")}, "",
                               svc->graph.server.URL() + "/users/delta?token=T2"));
  });
  svc->store.users = {{"a", Known("a")}, {"b", Known("b")}};
  svc->store.apps[kTenant] = App();
  svc->store.apps[kTenant].users_delta_link = svc->graph.server.URL() + "/users/delta?token=T1";
  UserSyncManager sync(svc, nullptr);
  ASSERT_TRUE(sync.DoSync(pellix::Context::Background(), kTenant));
  std::lock_guard lock(svc->store.mu);
  EXPECT_TRUE(svc->store.users["a"].deleted);
  EXPECT_FALSE(svc->store.users["b"].deleted);  // an incremental run confirms nobody
  // The deletion of a came through SyncUsers, not through MarkUsersDeleted.
  EXPECT_TRUE(svc->store.marked.empty());
  EXPECT_EQ(svc->store.baselines, std::vector<bool>{false});
  // The stored link itself was requested, with its token.
  EXPECT_NE(svc->graph.server.requests().front().target.find("token=T1"), std::string::npos);
}

TEST(UserSync, AuthErrorsAreRetriedWithGrowingWaitsThenGiveUp) {
  std::atomic<int> calls{0};
  auto svc = std::make_shared<FakeService>([&](const RawRequest&) -> std::string {
    ++calls;
    return JSONReply(403, R"({"error":{"code":"Authorization_RequestDenied","message":"denied"}})");
  });
  svc->store.apps[kTenant] = App();
  // Declared before the manager, which keeps a reference to it.
  pellix::clock::FakeClock clock;
  UserSyncManager sync(svc, nullptr, {.clock = &clock});
  auto done = sync.Trigger(kTenant);
  ASSERT_TRUE(done->Wait(pellix::Context::Background()));
  // The first pass and four retries, one request each.
  EXPECT_EQ(calls.load(), 5);
  // The client is dropped before each retry, and not again after the last failure.
  EXPECT_EQ(svc->forgotten.load(), 4);
  EXPECT_EQ(clock.Sleeps(), (std::vector<pellix::clock::Duration>{1s, 2s, 4s, 8s}));
  std::lock_guard lock(svc->store.mu);
  EXPECT_TRUE(svc->store.link_updates.empty());  // nothing stored by a failed run
}

// A 400 is neither an expired link nor an authentication failure, so RunTenant leaves its loop at
// once.
TEST(UserSync, OtherFailuresAreNotRetried) {
  std::atomic<int> calls{0};
  auto svc = std::make_shared<FakeService>([&](const RawRequest&) -> std::string {
    ++calls;
    return JSONReply(400, R"({"error":{"code":"BadRequest","message":"no"}})");
  });
  svc->store.apps[kTenant] = App();
  pellix::clock::FakeClock clock;
  UserSyncManager sync(svc, nullptr, {.clock = &clock});
  auto err = sync.DoSync(pellix::Context::Background(), kTenant);
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().message().starts_with("fetch users from graph api failed: ")) << err.error().message();
  ASSERT_TRUE(sync.Trigger(kTenant)->Wait(pellix::Context::Background()));
  // One request from the direct DoSync and one from the triggered pass; a retry would raise it.
  EXPECT_EQ(calls.load(), 2);
  EXPECT_TRUE(clock.Sleeps().empty());

  // Fails on the application lookup, before any client is built. The wrapped error still matches
  // the store's own error and carries the step as its prefix.
  auto missing = sync.DoSync(pellix::Context::Background(), "no-such-tenant");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(pellix::Is(missing.error(), kErrNoApplicationForTenant));
  EXPECT_TRUE(missing.error().message().starts_with("get application: "));
}

// A gate the stand-in's first answer waits on.
struct Gate {
  void Open() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  // Reports its arrival before it blocks, so AwaitEntered can return while the gate is shut. Once
  // opened the gate stays open, and later calls pass straight through.
  void Pass() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void AwaitEntered() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool entered = false;
};

// The gate holds the only request inside the server, so the pass is sure to be running while the
// other callers join it or give up.
TEST(UserSync, OneTenantRunsOnceAtATimeAndWaitersMayGiveUp) {
  Gate gate;
  std::atomic<int> calls{0};
  std::shared_ptr<FakeService> svc;
  svc = std::make_shared<FakeService>([&](const RawRequest&) -> std::string {
    ++calls;
    gate.Pass();
    return JSONReply(200, Page({UserJson("a", "a@x.test")}, "", svc->graph.server.URL() + "/users/delta?token=T"));
  });
  svc->store.apps[kTenant] = App();
  UserSyncManager sync(svc, nullptr);
  auto first = sync.Trigger(kTenant);
  auto second = sync.Trigger(kTenant);
  // The same object, not just an equal state: the second call found the tenant in active_syncs_.
  EXPECT_EQ(first.get(), second.get());
  gate.AwaitEntered();

  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  // Cancelled before the call, so the wait ends at once while the pass is still held at the gate.
  // Only the caller's context ended; the pass runs on the manager's.
  cancel();
  auto waited = sync.SyncTenantUsers(ctx, kTenant);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(pellix::Is(waited.error(), pellix::kCanceled));
  EXPECT_FALSE(first->Closed());  // the pass goes on

  gate.Open();
  ASSERT_TRUE(first->Wait(pellix::Context::Background()));
  // Two triggers and one abandoned wait led to a single request.
  EXPECT_EQ(calls.load(), 1);
  std::lock_guard lock(svc->store.mu);
  EXPECT_EQ(svc->store.users.size(), 1u);
}

// Sleeps until its context ends.
class BlockingClock final : public pellix::clock::Clock {
 public:
  pellix::clock::TimePoint Now() const override { return pellix::clock::System().Now(); }
  bool Sleep(const pellix::Context& ctx, pellix::clock::Duration) override {
    {
      std::lock_guard lock(mu);
      // Counted before blocking and never lowered, so AwaitSleeping returns even when the sleep
      // began before it was called.
      ++sleeping;
    }
    cv.notify_all();
    std::unique_lock lock(wait_mu);
    // The predicate is never true, so only the end of ctx gets past this line. Returning false
    // then tells the manager to stop, and no period or retry delay ever runs out.
    pellix::Wait(ctx, wait_cv, lock, [] { return false; });
    return false;
  }
  void AwaitSleeping() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return sleeping > 0; });
  }
  std::mutex mu;
  std::condition_variable cv;
  int sleeping = 0;
  std::mutex wait_mu;
  std::condition_variable_any wait_cv;
};

// The 401 sends RunTenant into its first retry wait, which this clock never ends by itself. Stop
// cancels the context, the sleep returns false, and the pass closes its completion without another
// attempt.
TEST(UserSync, StopEndsAWaitingRetryAndClosesTheCompletion) {
  auto svc = std::make_shared<FakeService>([&](const RawRequest&) -> std::string {
    return JSONReply(401, R"({"error":{"code":"InvalidAuthenticationToken","message":"expired"}})");
  });
  svc->store.apps[kTenant] = App();
  BlockingClock clock;
  UserSyncManager sync(svc, nullptr, {.clock = &clock});
  auto done = sync.Trigger(kTenant);
  clock.AwaitSleeping();
  sync.Stop();
  // Checked without a wait, because Stop has already joined the pass.
  EXPECT_TRUE(done->Closed());
  EXPECT_TRUE(sync.Trigger(kTenant)->Closed());  // nothing starts after Stop
}

// Two tenants with an application each, whose user deltas are empty.
std::shared_ptr<FakeService> TwoTenantsWithoutUsers() {
  // The handler lives inside the service it refers to. A weak pointer avoids a cycle that would
  // keep the service alive for good, and the extra shared_ptr lets it be filled in after the
  // service is built.
  auto self = std::make_shared<std::weak_ptr<FakeService>>();
  auto svc = std::make_shared<FakeService>([self](const RawRequest&) -> std::string {
    return JSONReply(200, Page({}, "", self->lock()->graph.server.URL() + "/users/delta?token=T"));
  });
  *self = svc;
  M365Application other = App();
  other.tenant_id = "tenant-2";
  svc->store.apps[kTenant] = App();
  svc->store.apps["tenant-2"] = other;
  return svc;
}

// Uses a given clock, so the rounds run in Loop on the manager's own task.
TEST(UserSync, PeriodicLoopTriggersEveryTenantAtStart) {
  auto svc = TwoTenantsWithoutUsers();
  BlockingClock clock;
  UserSyncManager sync(svc, nullptr, {.clock = &clock});
  sync.Start();
  clock.AwaitSleeping();  // the loop waits for its next tick after the first round
  // The round only starts the passes. Stopping before both have stored their link could cancel one
  // of them.
  svc->store.AwaitLinkUpdates(2);
  sync.Stop();
  std::lock_guard lock(svc->store.mu);
  // One per tenant. A second round cannot come, as the clock's sleep never returns true.
  EXPECT_EQ(svc->store.link_updates.size(), 2u);
}

// Without a clock the rounds come from the ticker, whose first run has no delay. The next is 4
// hours away, so only one round falls within the test.
TEST(UserSync, WithTheSystemClockTheFirstRoundRunsAtStart) {
  auto svc = TwoTenantsWithoutUsers();
  UserSyncManager sync(svc, nullptr);
  sync.Start();
  svc->store.AwaitLinkUpdates(2);
  sync.Stop();
  std::lock_guard lock(svc->store.mu);
  EXPECT_EQ(svc->store.link_updates.size(), 2u);
}

TEST(UserSync, AuthErrorText) {
  EXPECT_TRUE(IsAuthError(pellix::Error("status 401: unauthorized")));
  EXPECT_TRUE(IsAuthError(pellix::Error("code 403")));
  // 404 contains neither code, so a plain missing resource is not retried.
  EXPECT_FALSE(IsAuthError(pellix::Error("status 404")));
}

}  // namespace
}  // namespace tavix::m365backup

namespace tavix::m365backup {
namespace {

// Calls the adapter and checks the inner store, or seeds the inner store and reads through the
// adapter, so a call forwarded to the wrong operation would show.
TEST(UserSync, StoreAdapterForwardsEveryOperation) {
  auto inner = std::make_shared<MemoryStore>();
  inner->apps[kTenant] = App("L0");
  inner->users = {{"a", Known("a")}};
  UserSyncStoreOf<MemoryStore> store(inner);
  EXPECT_EQ(store.ListApplications()->size(), 1u);
  EXPECT_EQ(store.GetTenantApplication(kTenant)->users_delta_link, "L0");
  ASSERT_TRUE(store.UpdateTenantDeltaLink(kTenant, "L1"));
  EXPECT_EQ(inner->apps[kTenant].users_delta_link, "L1");
  EXPECT_EQ(*store.CountUsersForTenant(kTenant), 1);
  ASSERT_TRUE(store.SyncUsers(kTenant, {Known("b")}, true));
  EXPECT_EQ(inner->baselines, std::vector<bool>{true});
  ASSERT_TRUE(store.MarkUsersDeleted(kTenant, {"a"}));
  // b was added through SyncUsers and a was marked deleted just above, so b alone is still active.
  EXPECT_EQ(*store.GetActiveUserIDsForTenant(kTenant), std::vector<std::string>{"b"});
}

}  // namespace
}  // namespace tavix::m365backup
