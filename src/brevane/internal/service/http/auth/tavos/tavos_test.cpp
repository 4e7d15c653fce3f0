/*
 * Checks the middleware in two settings: with a lambda as lookup, where each request's user,
 * lookups and log lines are compared, and with the real core-service client talking to a
 * simulator. In both, a Recorder stands in for the connection, and the inner handler notes the
 * user it finds in the request context. Whether that handler ran matters as much as the status: an
 * unresolved id still reaches it with an empty record, while an outage stops the request before
 * it. The simulator tests change the service's state through control commands and poll until the
 * client has noticed.
 */
#include "brevane/internal/service/http/auth/tavos/tavos.h"

#include <algorithm>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "brevane/internal/tavcore/tavcore.h"
#include "pellix/testing/eventually.h"
#include "sim/core/state.h"
#include "sim/testing/sim.h"

namespace brevane::service::http::auth::tavos {
namespace {

using ::brevane::auth::User;

// Keeps what a handler answered.
struct Recorder final : pellix::http::ResponseWriter {
  pellix::http::Headers h;
  // 0 means nothing was answered yet; HeaderWritten and both writers below rely on that.
  int status = 0;
  std::string body;
  pellix::http::Headers& Header() override { return h; }
  void WriteHeader(int s) override {
    // The first status stays: a 503 followed by a 200 still reads 503.
    if (status == 0) status = s;
  }
  pellix::Status Write(std::string_view data) override {
    // A body written before a status implies 200, as in an ordinary HTTP server.
    if (status == 0) status = 200;
    body += data;
    return pellix::Ok();
  }
  pellix::Status WriteFile(int, std::uint64_t, std::uint64_t) override { return pellix::Ok(); }
  bool HeaderWritten() const override { return status != 0; }
  int StatusCode() const override { return status; }
};

struct Case {
  std::string name;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string want_id;          // UniqueID the handler sees
  bool want_unauthorized_line;  // "Unauthorized request" logged
  // Ids the lookup must have been called with, in order; empty means the lookup must not run.
  std::vector<std::string> asked;
};

// Every row must reach the handler, failures included. The "down" row fails with a plain error
// that is not kCoreServiceAway, so it ends like an unknown id: empty record, handler called.
TEST(TavosAuth, StoresTheResolvedUserAndRefusesNothing) {
  const std::vector<Case> cases = {
      {"no header", {}, "", true, {}},
      {"known user", {{"X-UserId", "u1"}}, "u1", false, {"u1"}},
      {"header name in any case", {{"x-userid", "u1"}}, "u1", false, {"u1"}},
      {"first value counts", {{"X-UserId", "u1"}, {"X-UserId", "u2"}}, "u1", false, {"u1"}},
      {"unknown user", {{"X-UserId", "ghost"}}, "", false, {"ghost"}},
      {"core service down", {{"X-UserId", "down"}}, "", false, {"down"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, like the logger and strategy below, so no row sees the ids or log
    // lines of an earlier one.
    std::vector<std::string> asked;
    auto lookup = [&](const pellix::Context&, const std::string& id) -> pellix::Result<User> {
      asked.push_back(id);
      if (id == "u1") return User{.IsOwner = true, .Scopes = {"drive.admin"}, .UniqueID = "u1"};
      if (id == "down") return pellix::Failf("websocket is not connected");
      return pellix::Failf("YSPv4 Request x failed, user {} not found", id);
    };
    auto memory = std::make_shared<pellix::logger::MemoryWriter>();
    auto log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, memory);
    auto strategy = std::make_shared<AuthStrategy>(lookup, log);

    pellix::http::Request r;
    for (const auto& [k, v] : c.headers) r.headers.Add(k, v);
    // Stays unset unless the handler runs, which tells "not reached" apart from "reached with an
    // empty user".
    std::optional<User> seen;
    Recorder w;
    Auth(strategy)([&](pellix::http::ResponseWriter&, pellix::http::Request& req) { seen = UserOf(req); })(w, r);

    ASSERT_TRUE(seen.has_value()) << "the handler was not reached";
    EXPECT_EQ(seen->UniqueID, c.want_id);
    EXPECT_EQ(seen->IsOwner, c.want_id == "u1");
    EXPECT_EQ(asked, c.asked);
    auto lines = memory->Lines();
    auto has = [&](std::string_view text) {
      return std::ranges::any_of(lines, [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    // The header's value is logged in every row; without the header the line still holds the bare
    // "X-UserId: " prefix.
    EXPECT_TRUE(has("X-UserId: " + (c.asked.empty() ? std::string() : c.asked[0])));
    EXPECT_EQ(has("Unauthorized request"), c.want_unauthorized_line);
  }
}

TEST(TavosAuth, StrategyReportsAMissingHeaderAsUnauthorized) {
  // This lookup would resolve whatever id it got, so the failure below can only come from the
  // missing header.
  AuthStrategy strategy([](const pellix::Context&, const std::string&) -> pellix::Result<User> { return User{.UniqueID = "x"}; },
                        pellix::logger::Discard());
  pellix::http::Request r;
  auto user = strategy.User(r);
  ASSERT_FALSE(user);
  EXPECT_TRUE(pellix::Is(user.error(), kUnauthorized));
  EXPECT_EQ(user.error().message(), "Unauthorized");
}

}  // namespace
}  // namespace brevane::service::http::auth::tavos

namespace brevane::service::http::auth::tavos {
namespace {

namespace json = boost::json;
using ::brevane::auth::User;
using namespace std::chrono_literals;

constexpr const char* kOwner = "5e8a2e60-7b4e-4c8a-9a57-0d6f3c1e2b11";

// The middleware in front of a handler, with the real core-service client against tavsim.
class TavosCoreTest : public ::testing::Test {
 protected:
  // Starts the simulator with one user, asks it where its core service listens, and connects the
  // client there. A fatal assertion here skips the test body but not TearDown.
  void SetUp() override {
    json::object state = tavsim::core::DefaultState();
    state["users"] = json::array{json::object{{"id", kOwner}, {"username", "olga"}, {"isOwner", true}}};
    auto sim = tavsim::testing::Sim::Start({.state = std::move(state)});
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    auto info = sim_->Ctl({{"cmd", "tavcore.info"}});
    ASSERT_TRUE(info) << info.error().message();
    ::brevane::tavcore::Settings s;
    s.host = json::value_to<std::string>(info->at("host"));
    s.grpc_address = json::value_to<std::string>(info->at("grpcAddress"));
    // Short retry delays let the client reconnect well within the polling of the restart test.
    s.retry_interval = 50ms;
    s.websocket.retry_delay = 100ms;
    core_ = ::brevane::tavcore::New(s, nullptr, pellix::logger::Discard());
    core_->Connect();
    // Connect alone does not prove a usable link; a filled system snapshot shows the service has
    // answered, so the first Serve does not race the connection.
    ASSERT_TRUE(pellix::testing::Eventually([&] { return !core_->SysInfoSnapshot().mac.empty(); }));
    auth_ = Auth(std::make_shared<AuthStrategy>(LookupThrough(*core_), pellix::logger::Discard()));
  }
  // Runs even after a failed SetUp, hence the null checks. The client disconnects before the
  // simulator it talks to stops.
  void TearDown() override {
    if (core_) core_->Disconnect();
    if (sim_) {
      EXPECT_TRUE(sim_->Stop());
    }
  }

  // One request naming the owner: the status answered and the user the handler saw
  // (none when it was not reached).
  std::pair<int, std::optional<User>> Serve() {
    pellix::http::Request r;
    r.headers.Add("X-UserId", kOwner);
    Recorder w;
    std::optional<User> seen;
    auth_([&](pellix::http::ResponseWriter& rw, pellix::http::Request& req) {
      seen = UserOf(req);
      rw.WriteHeader(200);
    })(w, r);
    // A request stopped by the middleware gives its status with an empty optional, for example
    // {503, nullopt}.
    return {w.status, seen};
  }
  // A failed assertion here ends only this helper, not the calling test, though the test is still
  // marked failed.
  void Ctl(const json::object& cmd) { ASSERT_TRUE(sim_->Ctl(cmd)); }

  // Members are destroyed in reverse order: first the middleware, whose lookup goes through the
  // client, then the client, then the simulator.
  std::unique_ptr<tavsim::testing::Sim> sim_;
  std::unique_ptr<::brevane::tavcore::TavCore> core_;
  pellix::http::Middleware auth_;
};

TEST_F(TavosCoreTest, RequestsNamingAUserAreAnswered503WhileTheCoreServiceIsDisconnected) {
  auto [status, user] = Serve();
  EXPECT_EQ(status, 200);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->UniqueID, kOwner);

  Ctl({{"cmd", "module.stop"}, {"name", "tavcore"}});
  // The client notices the stop with a delay, so requests are repeated until one gets 503; only
  // then is the handler checked.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return Serve().first == 503; }));
  EXPECT_FALSE(Serve().second) << "the handler is not reached";

  Ctl({{"cmd", "module.start"}, {"name", "tavcore"}});
  ASSERT_TRUE(pellix::testing::Eventually([&] { return Serve().first == 200; }));
  EXPECT_EQ(Serve().second->UniqueID, kOwner);
}

// Silence differs from a lost connection: the link stays up, so the client learns of the outage
// only from a request that times out.
TEST_F(TavosCoreTest, OneTimedOutRequestAndTheNextOnesFailAtOnceUntilTheServiceSpeaks) {
  // Connected, but the service answers nothing at all.
  Ctl({{"cmd", "tavcore.fault"}, {"action", "info"}, {"silent", true}, {"times", -1}});
  Ctl({{"cmd", "tavcore.fault"}, {"action", "getUserById"}, {"silent", true}, {"times", -1}});
  // The first request waits out the client's request time-out and is answered 503 too:
  // handed on as nobody, the handler would refuse a signed-in user as signed out.
  auto [first, nobody] = Serve();
  EXPECT_EQ(first, 503);
  EXPECT_FALSE(nobody) << "the handler is not reached";
  // The next ones are answered at once (this wait has no deadline: were it to wait for
  // the service, the test would run into the suite's time-out).
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Serve().first, 503) << i;

  // Lifts both faults; requests must then recover without a new client or middleware.
  Ctl({{"cmd", "tavcore.reset"}});
  ASSERT_TRUE(pellix::testing::Eventually([&] { return Serve().first == 200; }));
}

}  // namespace
}  // namespace brevane::service::http::auth::tavos
