// The core-service stand-in through the daemon's own client, against the real tavsim.
#include <condition_variable>
#include <set>
#include <thread>

#include <boost/json.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>

#include "brevane/internal/alarm/alarm.h"
#include "pellix/testing/held_port.h"
#include "pellix/testing/temp_dir.h"
#include "sim/tavcore/alarms.h"
#include "brevane/internal/email/email.h"
#include "brevane/internal/sharedtoken/sharedtoken.h"
#include "brevane/internal/tavcore/http_api.h"
#include "brevane/internal/tavcore/tavcore.h"
#include "pellix/observer/subscriber/subscriber.h"
#include "sim/core/state.h"
#include "sim/testing/sim.h"
#include "tavix/core/console/v1/api.pb.h"

namespace tavsim::tavcore {
namespace {

namespace json = boost::json;
namespace tc = brevane::tavcore;
using namespace std::chrono_literals;

// A long limit costs nothing when a test passes, since Eventually returns as soon as its condition
// holds.
constexpr auto kWait = 20s;
// The client parses the owner's id as a UUID and the test prints it back, so it has to be a
// well-formed one in lower case.
constexpr const char* kOwner = "5e8a2e60-7b4e-4c8a-9a57-0d6f3c1e2b11";
constexpr const char* kMember = "0b6f3c1e-2b11-4c8a-9a57-5e8a2e607b4e";

// Polls a condition until it holds or kWait passes.
template <typename F>
bool Eventually(F cond, std::chrono::steady_clock::duration wait = kWait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  // The condition is tested before the clock, so it runs at least once. The deadline is looked at
  // between tries and does not interrupt a condition that blocks.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Values a feed delivered.
template <typename T>
class Seen {
 public:
  explicit Seen(const std::shared_ptr<pellix::observer::subject::Subject<T>>& feed) {
    // The lock is shared with values(), because the feed can deliver while the test thread reads.
    feed->Register(pellix::observer::subscriber::New<T>([this](const T& v) {
      std::lock_guard lock(mu_);
      values_.push_back(v);
    }));
  }
  // Returns a copy, so a test can index and loop over it while further values arrive.
  std::vector<T> values() {
    std::lock_guard lock(mu_);
    return values_;
  }

 private:
  std::mutex mu_;
  std::vector<T> values_;
};

// Starts a simulator with two users and connects the daemon's client to it. Each test then changes
// the simulator with control commands and watches the client, or sends requests through the client
// and checks what the simulator logged.
class CoreServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    json::object state = tavsim::core::DefaultState();
    // Olga is the owner through the record's flag and has a password, so tests can check that it
    // is not passed on. Max has neither the flag nor scopes, which exercises the fallbacks.
    state["users"] = json::array{
        json::object{{"id", kOwner}, {"username", "olga"}, {"isOwner", true}, {"password", "pw"},
                     {"scopes", json::array{"drive.admin"}}, {"sso_uuid", "sso-1"}},
        json::object{{"id", kMember}, {"username", "max"}, {"permissions", json::object{{"drive", json::array{"read"}}}}}};
    // The reply to "info" has an empty deviceId by default, so a value seen by the client proves
    // that the fact replaced it.
    state["console"].as_object()["deviceId"] = "dev-1";
    // SimArgs is called here and not in a constructor, so that the override of a derived fixture
    // takes effect.
    auto sim = testing::Sim::Start({.state = std::move(state), .args = SimArgs()});
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    // The addresses are asked of the running simulator, so the fixture needs no fixed ports.
    auto info = sim_->Ctl({{"cmd", "tavcore.info"}});
    ASSERT_TRUE(info) << info.error().message();
    tc::Settings s;
    s.host = json::value_to<std::string>(info->at("host"));
    s.grpc_address = json::value_to<std::string>(info->at("grpcAddress"));
    // Short retry delays keep the reconnect tests quick.
    s.retry_interval = 50ms;
    s.app_name = "tavix-drive";
    s.websocket.retry_delay = 100ms;
    user_changed_ = pellix::observer::subject::New<tc::EventBody>(std::nullopt);
    // Only "userChanged" has a subject; for other event names the lookup gives null. The log goes
    // to memory at debug level so that a test can search it for tokens.
    client_ = tc::New(
        s, [this](const std::string& name) { return name == "userChanged" ? user_changed_ : nullptr; },
        pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, log_));
    client_->Connect();
    // The mac is empty until the first "info" reply has been taken in, so after this line the
    // tests can read the system information straight away.
    ASSERT_TRUE(Eventually([&] { return !client_->SysInfoSnapshot().mac.empty(); }));
  }
  void TearDown() override {
    // The client goes first, so it does not start reconnecting to a simulator that is being
    // stopped. Both checks matter when SetUp ended early.
    if (client_) client_->Disconnect();
    if (sim_) {
      auto stopped = sim_->Stop();
      EXPECT_TRUE(stopped) << stopped.error().message();
    }
  }

  // Sends a raw request and blocks until a reply, an error or the time-out. It passes by the
  // client's typed calls, so a test sees the reply as sent and can send payloads those calls would
  // not form.
  pellix::Result<brevane::yspv4::message::response::Response> Ask(std::string_view action,
                                                                   brevane::binme::segment::Content payload,
                                                                   std::chrono::milliseconds timeout = {}) {
    auto request = brevane::yspv4::message::request::New(action);
    request.SetPayload(std::move(payload));
    return client_->SendYSP4Request(request, {.callback_timeout = timeout})->Wait();
  }
  // The service counts polls apart from its request log, so this number tells how often the client
  // has asked for the system information.
  std::int64_t InfoRequests() { return sim_->Ctl({{"cmd", "tavcore.info"}})->at("infoRequests").as_int64(); }
  // The simulator's own arguments, beside its state.
  virtual std::vector<std::string> SimArgs() const { return {}; }

  std::unique_ptr<testing::Sim> sim_;
  std::shared_ptr<pellix::logger::MemoryWriter> log_ = std::make_shared<pellix::logger::MemoryWriter>();
  std::shared_ptr<tc::EventSubject> user_changed_;
  std::unique_ptr<tc::TavCore> client_;
};

// Checks the first snapshot, then that two changed facts arrive, and finally that polls of
// unchanged facts stay quiet on the feed.
TEST_F(CoreServiceTest, SystemInformationCarriesTheConsoleFacts) {
  auto info = client_->SysInfoSnapshot();
  EXPECT_EQ(info.mac, "02:00:00:00:00:01");
  EXPECT_EQ(info.name, "tavsim");
  EXPECT_EQ(info.device_id, "dev-1");
  EXPECT_TRUE(info.is_setup);
  EXPECT_EQ(boost::uuids::to_string(info.owner.id), kOwner);
  EXPECT_TRUE(info.features.shared_tokens);
  // The service fills "shortname" from the console's "model" fact.
  EXPECT_EQ(info.hardware.at("shortname"), "SIM-1");

  // Registered before the facts change, so neither notice can be missed.
  Seen<tc::system::System> systems(client_->SystemPublic());
  ASSERT_TRUE(sim_->Ctl({{"cmd", "fact.set"}, {"key", "name"}, {"value", "Office"}}));
  ASSERT_TRUE(sim_->Ctl({{"cmd", "fact.set"}, {"key", "isSetup"}, {"value", false}}));
  // The flag is changed last, so a snapshot that shows it false comes from a poll that saw the new
  // name too.
  ASSERT_TRUE(Eventually([&] { return !client_->SysInfoSnapshot().is_setup; }));
  // A poll between the two changes sees the new name first and the set-up flag after:
  // one notice or two. Once a poll has seen both, unchanged facts notify no more.
  auto polls = InfoRequests();
  // Polls come on the client's own period; a loaded machine may stretch them.
  ASSERT_TRUE(Eventually([&] { return InfoRequests() >= polls + 1; }, 90s));
  // The number of notices after the changes have been taken in; the check below compares against
  // it.
  const auto settled = systems.values().size();
  polls = InfoRequests();
  // The counter rises when a request arrives, before its reply goes out. Waiting for two more
  // polls gives the reply to the first one time to be handled.
  ASSERT_TRUE(Eventually([&] { return InfoRequests() >= polls + 2; }, 90s));
  auto seen = systems.values();
  EXPECT_EQ(seen.size(), settled);
  ASSERT_GE(seen.size(), 1u);
  EXPECT_LE(seen.size(), 2u);
  EXPECT_EQ(seen.back().name, "Office");
}

// Goes through the websocket actions one by one, with the good and the refused form of several,
// then reads the simulator's state and log to see what they left behind.
TEST_F(CoreServiceTest, RequestsAnswerAsTheConsoleDoes) {
  auto owner = Ask("getUserById", std::string(kOwner));
  ASSERT_TRUE(owner) << owner.error().message();
  // A JSON result and a text result are different alternatives of the variant; asking for the
  // wrong one would throw.
  const auto& o = std::get<json::value>(owner->Result()).as_object();
  EXPECT_EQ(o.at("unique_id"), kOwner);
  EXPECT_EQ(o.at("isOwner"), true);
  EXPECT_EQ(o.at("scopes"), (json::array{"drive.admin"}));
  EXPECT_EQ(o.at("sso_uuid"), "sso-1");
  EXPECT_FALSE(o.contains("password"));

  auto member = Ask("getUserById", std::string(kMember));
  ASSERT_TRUE(member);
  // Max's record has no "isOwner", and the answer is still an explicit false.
  EXPECT_EQ(std::get<json::value>(member->Result()).at("isOwner"), false);
  EXPECT_EQ(std::get<json::value>(member->Result()).at("permissions"), (json::object{{"drive", json::array{"read"}}}));

  auto user = client_->GetUserById(pellix::Context::Background(), kOwner);
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_TRUE(user->IsOwner);
  // Olga's record has no "isSuperAdmin", so the service falls back to her being the owner.
  EXPECT_TRUE(user->IsSuperAdmin);
  EXPECT_EQ(user->Scopes, std::vector<std::string>{"drive.admin"});
  EXPECT_EQ(user->UniqueID, kOwner);
  EXPECT_FALSE(client_->GetUserById(pellix::Context::Background(), "nobody"));

  // Built by hand instead of through Ask, because the expected message contains the request's own
  // id.
  auto unknown = brevane::yspv4::message::request::New("getUserById");
  unknown.SetPayload(std::string("nobody"));
  auto missing = client_->SendYSP4Request(unknown)->Wait();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "YSPv4 Request " + unknown.ID() + " failed, user nobody not found");

  auto token = Ask("createSharedToken", json::object{{"ttl", 3600}, {"maxConnections", nullptr}});
  ASSERT_TRUE(token) << token.error().message();
  // 32 random bytes written as hex make the 64 characters checked next.
  const std::string text = std::get<std::string>(token->Result());
  EXPECT_EQ(text.size(), 64u);
  auto tokens = sim_->Ctl({{"cmd", "tavcore.tokens"}});
  ASSERT_EQ(tokens->at("tokens").as_array().size(), 1u);
  EXPECT_EQ(tokens->at("tokens").at(0).at("ttl"), 3600);
  EXPECT_TRUE(Ask("revokeSharedToken", json::object{{"token", text}}));
  // The first call removed the token, so the same request now fails as not found.
  EXPECT_FALSE(Ask("revokeSharedToken", json::object{{"token", text}}));
  // The lifetime has to be an integer or null; text is refused and no token is made.
  EXPECT_FALSE(Ask("createSharedToken", json::object{{"ttl", "soon"}}));

  // The action fits the pattern send...Email, for which the service does nothing beyond logging
  // it. The log is checked at the end of the test.
  EXPECT_TRUE(Ask("sendWelcomeEmail", json::object{{"to", "max@example.com"}}));
  EXPECT_TRUE(Ask("updateApplicationDeviceList",
                  json::object{{"application", "drive"}, {"devices", json::array{json::object{{"mac", "aa"}}}}}));
  auto devices = sim_->Ctl({{"cmd", "state.get"}, {"section", "tavcore"}});
  // The device is stored as it was sent, under the name of its application.
  EXPECT_EQ(devices->at("state").at("devices").at("drive"), (json::array{json::object{{"mac", "aa"}}}));
  EXPECT_TRUE(Ask("removeApplicationDevice", json::object{{"application", "drive"}, {"deviceMac", "aa"}}));
  devices = sim_->Ctl({{"cmd", "state.get"}, {"section", "tavcore"}});
  // Removing the last device leaves an empty list and not a missing entry.
  EXPECT_EQ(devices->at("state").at("devices").at("drive"), json::array());

  auto requests = sim_->Ctl({{"cmd", "tavcore.requests"}})->at("requests").as_array();
  // at() throws for an entry without an "action". That holds here because no HTTP calls are made,
  // and the websocket entries all have one.
  auto email = std::ranges::find_if(requests, [](const json::value& r) { return r.at("action") == "sendWelcomeEmail"; });
  ASSERT_NE(email, requests.end());
  EXPECT_EQ(email->at("payload").at("to"), "max@example.com");
}

// The same actions through the daemon's managers, which shows the exact payloads and order they
// produce on the wire.
TEST_F(CoreServiceTest, ManagersReachTheCoreServiceAndNeverLogTokens) {
  auto tokens = brevane::sharedtoken::NewManager(*client_, pellix::logger::Discard());
  auto token = tokens->Create(pellix::Context::Background(), {.TTL = 3600});
  ASSERT_TRUE(token) << token.error().message();
  auto live = sim_->Ctl({{"cmd", "tavcore.tokens"}})->at("tokens");
  ASSERT_EQ(live.as_array().size(), 1u);
  EXPECT_EQ(live.at(0).at("token"), json::value(*token));
  // The connection limit was not given, so the manager sends null, which the service stores.
  EXPECT_EQ(live.at(0).at("maxConnections"), nullptr);
  ASSERT_TRUE(tokens->Revoke(pellix::Context::Background(), *token));
  EXPECT_TRUE(sim_->Ctl({{"cmd", "tavcore.tokens"}})->at("tokens").as_array().empty());
  // Searches the client's log. The managers write to a discarding logger, so their own lines are
  // not part of this check.
  for (const auto& line : log_->Lines()) EXPECT_EQ(line.find(*token), std::string::npos) << line;

  auto email = brevane::email::NewManager(*client_, pellix::logger::Discard());
  // The template name goes into the action: "Invite" becomes "sendInviteEmail" in the list below.
  ASSERT_TRUE(email->SendEmail(pellix::Context::Background(), "Invite", json::object{{"to", "max@example.com"}}));
  ASSERT_TRUE(client_->UpdateDevices("drive", {}));
  ASSERT_TRUE(client_->UpdateDevices("drive", {{.Mac = "aa", .Name = "tv"}}));
  // "bb" was never added; removing an unknown device is a success as well.
  ASSERT_TRUE(client_->RemoveDevice("drive", "bb"));
  auto requests = sim_->Ctl({{"cmd", "tavcore.requests"}})->at("requests").as_array();
  std::vector<std::string> actions;
  for (const auto& r : requests) actions.emplace_back(r.at("action").as_string());
  // The exact list works because "info" polls are not logged, whatever number of them ran in
  // between.
  EXPECT_EQ(actions, (std::vector<std::string>{"createSharedToken", "revokeSharedToken", "sendInviteEmail",
                                               "updateApplicationDeviceList", "updateApplicationDeviceList",
                                               "removeApplicationDevice"}));
  EXPECT_EQ(requests[0].at("payload"), (json::object{{"ttl", 3600}, {"maxConnections", nullptr}}));
  // An update without devices is sent with an empty array, not with null, which the service would
  // refuse.
  EXPECT_EQ(requests[3].at("payload"), (json::object{{"application", "drive"}, {"devices", json::array()}}));
  EXPECT_EQ(requests[4].at("payload").at("devices"), (json::array{json::object{{"mac", "aa"}, {"name", "tv"}}}));

  ASSERT_TRUE(sim_->Ctl({{"cmd", "module.stop"}, {"name", "tavcore"}}));
  // The client needs a moment to notice the lost connection. Until then a call may fail with
  // another error, so the condition waits for this exact message.
  ASSERT_TRUE(Eventually([&] {
    auto created = tokens->Create(pellix::Context::Background(), {});
    return !created && created.error().message() == "websocket is not connected";
  }));
}

// An error reply and a missing reply must reach the caller as different failures.
TEST_F(CoreServiceTest, FaultsGiveErrorsAndTimeouts) {
  ASSERT_TRUE(sim_->Ctl({{"cmd", "tavcore.fault"}, {"action", "getUserById"}, {"errorCode", 7}, {"error", "busy"}}));
  auto failed = Ask("getUserById", std::string(kOwner));
  ASSERT_FALSE(failed);
  // The message starts with the request's id, which Ask does not hand out, so the test looks at
  // its end.
  EXPECT_TRUE(failed.error().message().ends_with(" failed, busy")) << failed.error().message();
  // Both halves matter: the fault has been counted down to zero, and the connection survived the
  // error.
  EXPECT_TRUE(Ask("getUserById", std::string(kOwner)));  // the fault was used up

  ASSERT_TRUE(sim_->Ctl({{"cmd", "tavcore.fault"}, {"action", "revokeSharedToken"}, {"silent", true}}));
  // The short time-out is for this request alone, so the test need not wait for the client's usual
  // one.
  auto silent = Ask("revokeSharedToken", json::object{{"token", "x"}}, 200ms);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(), "Request timeout");
}

// The waiting calls end at their caller's deadline or stop, well before the client's own
// request time-out (10 s, 30 s for e-mail), when the service keeps silent.
TEST_F(CoreServiceTest, WaitingCallsEndAtTheCallersDeadlineOrStop) {
  auto tokens = brevane::sharedtoken::NewManager(*client_, pellix::logger::Discard());
  auto email = brevane::email::NewManager(*client_, pellix::logger::Discard());
  struct Call {
    // The action name used to plan the fault, next to the client call that sends this action.
    const char* action;
    std::function<pellix::Status(const pellix::Context&)> run;
  };
  // The calls return results of different types; this reduces them to a status, so one loop can
  // run them.
  auto status = [](const auto& result) { return result ? pellix::Ok() : pellix::Status(pellix::Fail(result.error())); };
  const std::vector<Call> calls = {
      {"getUserById", [&](const pellix::Context& ctx) { return status(client_->GetUserById(ctx, kOwner)); }},
      {"sendInviteEmail", [&](const pellix::Context& ctx) { return email->SendEmail(ctx, "Invite", json::object{}); }},
      {"createSharedToken", [&](const pellix::Context& ctx) { return status(tokens->Create(ctx, {.TTL = 60})); }},
      {"revokeSharedToken", [&](const pellix::Context& ctx) { return tokens->Revoke(ctx, "t"); }},
  };
  for (const auto& call : calls) {
    // Two rounds per call: first the caller's deadline passes, then the caller cancels.
    for (bool stop : {false, true}) {
      SCOPED_TRACE(fmt::format("{} {}", call.action, stop ? "stop" : "deadline"));
      // A silent fault serves one request, so it is planned anew for each round.
      ASSERT_TRUE(sim_->Ctl({{"cmd", "tavcore.fault"}, {"action", call.action}, {"silent", true}}));
      // Both branches give a context with its cancel function. In the deadline round the 200 ms
      // run in the context itself; in the other, the thread below cancels after the same time.
      auto [ctx, cancel] = stop ? pellix::WithCancel(pellix::Context::Background())
                                : pellix::WithTimeout(pellix::Context::Background(), 200ms);
      // A jthread joins when the round ends, so no cancel is left running into the next one.
      std::jthread stopper;
      if (stop) stopper = std::jthread([cancel] { std::this_thread::sleep_for(200ms); cancel(); });
      auto st = call.run(ctx);
      ASSERT_FALSE(st);
      // The error has to name the caller's reason. A request time-out of the client's own would
      // match neither.
      EXPECT_TRUE(pellix::Is(st.error(), stop ? pellix::kCanceled : pellix::kDeadlineExceeded)) << st.error().message();
    }
  }
  // Nothing timed out: the service is still taken as answering.
  EXPECT_TRUE(client_->GetUserById(pellix::Context::Background(), kOwner));
}

// Changes to the user list reach the client as "userChanged" events: three from direct commands,
// then two from a change of owner.
TEST_F(CoreServiceTest, UserChangesArePushedAsEvents) {
  // Listens before the first command, so the indexes used below count from the first event of this
  // test.
  Seen<tc::EventBody> events(user_changed_);
  ASSERT_TRUE(sim_->Ctl({{"cmd", "user.add"}, {"user", {{"id", "u3"}, {"username", "ann"}, {"password", "pw"}}}}));
  ASSERT_TRUE(sim_->Ctl({{"cmd", "user.remove"}, {"id", kMember}}));
  ASSERT_TRUE(Eventually([&] { return events.values().size() >= 2; }));
  auto seen = events.values();
  ASSERT_TRUE(seen[0].has_value() && seen[1].has_value());
  EXPECT_EQ(seen[0]->at("action"), "add");
  EXPECT_EQ(seen[0]->at("user").at("unique_id"), "u3");
  // The added record had a password; the event must not carry it.
  EXPECT_FALSE(seen[0]->at("user").as_object().contains("password"));
  EXPECT_EQ(seen[1]->at("action"), "delete");
  // The deleted user is described from the old record, so "id" is still there.
  EXPECT_EQ(seen[1]->at("user").at("id"), kMember);

  // Pushes an event as given, without a change of the users behind it.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "tavcore.event"}, {"name", "userChanged"}, {"payload", {{"action", "update"}}}}));
  ASSERT_TRUE(Eventually([&] { return events.values().size() >= 3; }));
  EXPECT_EQ(events.values()[2]->at("action"), "update");

  // A new owner of the console changes who the owner was and who it is now.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "fact.set"}, {"key", "owner"}, {"value", "u3"}}));
  // Three events came before, and the change of owner adds two, hence five.
  ASSERT_TRUE(Eventually([&] { return events.values().size() >= 5; }));
  // Gathered in a set because the order of the two does not matter here. Olga was the owner
  // through her flag; the fact now names "u3" and takes precedence over it, while neither record
  // has changed.
  std::set<std::string> updated;
  const auto all = events.values();
  for (std::size_t i = 3; i < all.size(); ++i) {
    ASSERT_TRUE(all[i].has_value());
    EXPECT_EQ(all[i]->at("action"), "update");
    updated.insert(std::string(all[i]->at("user").at("unique_id").as_string()));
  }
  EXPECT_EQ(updated, (std::set<std::string>{kOwner, "u3"}));
}

TEST_F(CoreServiceTest, ConsoleStatusStreamFollowsTheState) {
  namespace console = tavix::core::console::v1;
  // Returns a copy of the message, so one call gives a consistent view while the stream goes on.
  auto status = [&] { return *client_->ConsoleStatusFeed()->Get().status; };
  ASSERT_TRUE(Eventually([&] { return status().state() == console::STATE_RUNNING; }));
  // The two commands feed different sources of the same message: a section entry and a console
  // fact. Waiting for both values together shows that they are merged and do not replace each
  // other.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "tavcore.set"}, {"key", "consoleStatus"}, {"value", {{"hasActiveUserSession", true}}}}));
  ASSERT_TRUE(sim_->Ctl({{"cmd", "fact.set"}, {"key", "state"}, {"value", "STATE_UPDATING"}}));
  ASSERT_TRUE(Eventually([&] { return status().state() == console::STATE_UPDATING && status().has_active_user_session(); }));
  // A state that is neither a name nor a whole number does not fit the status message, and the
  // command is refused.
  EXPECT_FALSE(sim_->Ctl({{"cmd", "tavcore.set"}, {"key", "consoleStatus"}, {"value", {{"state", 3.5}}}}));
}

// Takes the digits after the last colon, so "host:8080" gives 8080 and colons inside the host part
// do no harm.
std::uint16_t PortOf(const json::value& address) {
  std::string_view text = address.as_string();
  return static_cast<std::uint16_t>(std::stoi(std::string(text.substr(text.rfind(':') + 1))));
}

// Stops and starts the module inside a simulator that keeps running; the client has to find it
// again on its own, on the websocket and on the status stream.
TEST_F(CoreServiceTest, ClientReconnectsAfterTheServiceRestarts) {
  // Kept from before the stop: the ports are probed while the service is down and compared once it
  // is up again.
  auto before = sim_->Ctl({{"cmd", "tavcore.info"}});
  ASSERT_TRUE(before) << before.error().message();
  ASSERT_TRUE(sim_->Ctl({{"cmd", "module.stop"}, {"name", "tavcore"}}));
  ASSERT_TRUE(Eventually([&] {
    auto r = Ask("getUserById", std::string(kOwner));
    // Waits for this particular error, since a request caught in the middle of the stop may fail
    // in another way.
    return !r && pellix::Is(r.error(), tc::kNotConnected);
  }));
  // While it is down its ports are given to no other socket.
  for (const char* key : {"host", "grpcAddress", "alarmAddress", "alarmUserAddress"}) {
    EXPECT_FALSE(pellix::testing::LoopbackPortFree(PortOf(before->at(key)))) << key;
  }
  // Changed while the service is down, so the new name can reach the client only through a poll
  // after the restart.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "fact.set"}, {"key", "name"}, {"value", "After"}}));
  auto started = sim_->Ctl({{"cmd", "module.start"}, {"name", "tavcore"}});
  ASSERT_TRUE(started) << started.error().message();
  auto after = sim_->Ctl({{"cmd", "tavcore.info"}});
  ASSERT_TRUE(after) << after.error().message();
  for (const char* key : {"host", "grpcAddress", "alarmAddress", "alarmUserAddress"}) {
    // The client keeps the addresses it was made with and would not find a service that moved.
    EXPECT_EQ(after->at(key), before->at(key)) << key;
  }
  ASSERT_TRUE(Eventually([&] { return Ask("getUserById", std::string(kOwner)).has_value(); }));
  ASSERT_TRUE(Eventually([&] { return client_->SysInfoSnapshot().name == "After"; }));
  // The status stream is reopened too.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "fact.set"}, {"key", "state"}, {"value", "STATE_RESTARTING"}}));
  ASSERT_TRUE(Eventually([&] {
    return client_->ConsoleStatusFeed()->Get().status->state() == tavix::core::console::v1::STATE_RESTARTING;
  }));
}

// The simulator serves on ports this test holds, so that while it is down no other socket
// (another test's, or a redial that meets itself) can take them before it comes back.
class CoreServiceOnHeldPortsTest : public CoreServiceTest {
 protected:
  // The base fixture calls this from SetUp, when the two members below exist and their ports are
  // known.
  std::vector<std::string> SimArgs() const override {
    return {"--tavcore-port", std::to_string(ipc_.port()), "--tavcore-grpc-port", std::to_string(grpc_.port())};
  }
  // These outlive the simulator's run: the fixture's TearDown stops it before the members are
  // destroyed.
  pellix::testing::HeldPort ipc_, grpc_;
};

TEST_F(CoreServiceOnHeldPortsTest, ClientReconnectsToARestartedSimulator) {
  const std::string ipc = std::to_string(ipc_.port()), grpc = std::to_string(grpc_.port());
  auto info = sim_->Ctl({{"cmd", "tavcore.info"}});
  ASSERT_TRUE(info);
  // Makes sure the arguments took effect; otherwise the restart below would prove nothing about
  // these ports.
  EXPECT_TRUE(std::string(info->at("host").as_string()).ends_with(":" + ipc));
  EXPECT_TRUE(std::string(info->at("grpcAddress").as_string()).ends_with(":" + grpc));
  // Ends the whole process, not one module, so the state and users of the first run are gone.
  auto stopped = sim_->Stop();
  ASSERT_TRUE(stopped) << stopped.error().message();
  // Whichever error comes first is fine here, in contrast to the module restart above.
  ASSERT_TRUE(Eventually([&] { return !Ask("getUserById", std::string(kOwner)); }));

  // A new process on the same ports, with another console name and no users.
  json::object state = tavsim::core::DefaultState();
  // The first simulator was called "tavsim", so this name shows that the client reads from the new
  // process.
  state["console"].as_object()["name"] = "Restarted";
  auto sim = testing::Sim::Start({.state = std::move(state), .args = {"--tavcore-port", ipc, "--tavcore-grpc-port", grpc}});
  ASSERT_TRUE(sim) << sim.error().message();
  // The fixture owns the new simulator from here on, so TearDown stops this one.
  sim_ = std::move(*sim);
  EXPECT_TRUE(Eventually([&] { return client_->SysInfoSnapshot().name == "Restarted"; }));
  // A proper "not found" is wanted: it proves that the request was answered by a service without
  // this user, not that the connection failed.
  auto gone = Ask("getUserById", std::string(kOwner));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().ends_with("user " + std::string(kOwner) + " not found")) << gone.error().message();
  // Checks the status stream separately, as it runs over a connection of its own.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "fact.set"}, {"key", "state"}, {"value", "STATE_SETUP_IN_PROGRESS"}}));
  EXPECT_TRUE(Eventually([&] {
    return client_->ConsoleStatusFeed()->Get().status->state() == tavix::core::console::v1::STATE_SETUP_IN_PROGRESS;
  }));
}

// The HTTP operations against the stand-in's endpoints and alarm manager.
class HTTPOperationsTest : public ::testing::Test {
 protected:
  // The default state is enough. No websocket client is connected, so the request log holds just
  // the HTTP calls of the test.
  void SetUp() override {
    auto sim = testing::Sim::Start();
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    auto info = sim_->Ctl({{"cmd", "tavcore.info"}});
    ASSERT_TRUE(info) << info.error().message();
    // The alarm manager listens on an address of its own, apart from the core service's host.
    api_ = std::make_unique<tc::HTTPAPI>(tc::HTTPSettings{.host = json::value_to<std::string>(info->at("host")),
                                                          .app_name = "tavix-drive",
                                                          .alarm_address = json::value_to<std::string>(info->at("alarmAddress"))},
                                         pellix::logger::Discard());
  }
  void TearDown() override {
    if (sim_) {
      auto stopped = sim_->Stop();
      EXPECT_TRUE(stopped) << stopped.error().message();
    }
  }
  // Plans one answer for the next request with this method and path. The assertion inside ends
  // this helper but not the test that called it.
  void Fault(std::string method, std::string path, int status, std::string body) {
    ASSERT_TRUE(sim_->Ctl({{"cmd", "tavcore.http.fault"}, {"method", method}, {"path", path}, {"status", status}, {"body", body}}));
  }
  json::array Requests() { return sim_->Ctl({{"cmd", "tavcore.requests"}})->at("requests").as_array(); }

  const pellix::Context ctx_ = pellix::Context::Background();
  std::unique_ptr<testing::Sim> sim_;
  std::unique_ptr<tc::HTTPAPI> api_;
};

// Success is tied to the status set for each operation, not to the 2xx range: a 200 for the
// manifest and a 202 for the alarms both count as failures.
TEST_F(HTTPOperationsTest, AlarmManagerAcceptsOnlyItsSuccessStatuses) {
  auto alarms = brevane::alarm::NewManager(*api_);
  ASSERT_TRUE(alarms->UpdateManifest(ctx_, R"({"alarms":[]})"));
  ASSERT_TRUE(alarms->ResetAlarms(ctx_, json::array{}));
  ASSERT_TRUE(alarms->SendEvent(ctx_, json::object{{"id", "disk"}}));  // 202
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 3u);
  // The application's name is sent as the source, which the alarm manager demands before it looks
  // at the path.
  for (const auto& r : requests) {
    EXPECT_EQ(r.at("source"), "tavix-drive");
    EXPECT_EQ(r.at("contentType"), "application/json");
  }
  EXPECT_EQ(requests[0].at("path"), "/api/v1/alarms/manifest");
  EXPECT_EQ(requests[1].at("method"), "PUT");

  Fault("POST", "/api/v1/alarms/manifest", 200, "fine");
  auto manifest = alarms->UpdateManifest(ctx_, "{}");
  ASSERT_FALSE(manifest);
  // The text carries the status and the body, so the cause can be read from the error alone.
  EXPECT_EQ(manifest.error().message(), "unexpected status code(200): fine");
  // 202 is the right answer for an event but not for the list of alarms, which is answered with
  // 204.
  Fault("PUT", "/api/v1/alarms", 202, "");
  EXPECT_FALSE(alarms->ResetAlarms(ctx_, json::array{}));
}

TEST_F(HTTPOperationsTest, CloudRelayReadsTheBodyBeforeTheStatus) {
  auto ok = api_->SendCloudDM(ctx_, "dev", "sso", json::object{{"op", "ping"}});
  ASSERT_TRUE(ok) << tc::ErrorText(ok.error());
  EXPECT_EQ(*ok, "ok");
  // The relay path ends in the name of the sending application.
  EXPECT_EQ(Requests().back().at("path"), "/api/cloud/dm/tavix-drive");
  EXPECT_EQ(Requests().back().at("body"),
            (json::object{{"deviceId", "dev"}, {"userSsoId", "sso"}, {"payload", {{"op", "ping"}}}}));

  // One planned answer and what the client must make of it.
  struct Case {
    int status;
    std::string body;
    std::string want;  // "" for success with empty text
    long api_status;   // 0: success
  };
  // The first two cases share status 500 but differ in their text: "boom" already fails to parse,
  // while valid JSON gets as far as the status check. The third is a 200 whose result is a number
  // instead of text. The last shows that a missing result is a success with empty text.
  const std::vector<Case> cases = {
      {500, "boom", "failed to parse cloud DM response: ", 500},
      {500, R"({"message":"down"})", "cloud DM request failed", 500},
      {200, R"({"Result":7})", "failed to decode cloud DM response: ", 200},
      {200, "{}", "", 0},
  };
  for (const auto& c : cases) {
    Fault("POST", "/api/cloud/dm/tavix-drive", c.status, c.body);
    auto r = api_->SendCloudDM(ctx_, "dev", "sso", {});
    if (c.api_status == 0) {
      ASSERT_TRUE(r) << c.body;
      EXPECT_EQ(*r, "");
      continue;
    }
    ASSERT_FALSE(r) << c.body;
    // The error can hold several types; the status and body are only found in this one.
    const auto* err = std::get_if<tc::TavCoreHTTPAPIError>(&r.error());
    ASSERT_NE(err, nullptr) << c.body;
    // Compares the beginning, because the parser's own words follow the colon.
    EXPECT_TRUE(err->Message.starts_with(c.want)) << err->Message;
    EXPECT_EQ(err->StatusCode, c.api_status);
    EXPECT_EQ(err->Body, c.body);
  }
}

// A peer console's drive states are set per device and drive; a request for other
// drives, another device or another type keeps the default answer.
TEST_F(HTTPOperationsTest, PeerDriveStatesAnswerPerDeviceAndDrive) {
  // Three kinds of entry on one peer: a state with content, an empty state, and a status in place
  // of a state.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "tavcore.drivestate"}, {"deviceId", "peer-1"}, {"driveName", "Vault"},
                         {"state", {{"worm", {{"mode", "compliance"}}}}}}));
  ASSERT_TRUE(sim_->Ctl({{"cmd", "tavcore.drivestate"}, {"deviceId", "peer-1"}, {"driveName", "Plain"}, {"state", json::object{}}}));
  ASSERT_TRUE(sim_->Ctl({{"cmd", "tavcore.drivestate"}, {"deviceId", "peer-1"}, {"driveName", "Away"}, {"status", 503}}));
  const auto ask = [&](const std::string& device, json::array names, std::string type = "remote-backup:drive-state") {
    return api_->SendCloudDM(ctx_, device, "sso", json::object{{"Type", type}, {"Data", {{"driveNames", std::move(names)}, {"aspects", {"worm"}}}}});
  };
  // One request to a peer and the text it must give.
  struct Case {
    std::string device;
    json::array names;
    std::string type;
    std::string want;  // the answer text; "" for a failure
  };
  // The third case mixes known and unknown drives, and the unknown one is simply left out. The
  // next three get the default because no drive, no device or no type matches. The last has a
  // status set, so the request fails.
  const std::vector<Case> cases = {
      {"peer-1", {"Vault"}, "remote-backup:drive-state", R"({"drives":{"Vault":{"worm":{"mode":"compliance"}}}})"},
      {"peer-1", {"Plain"}, "remote-backup:drive-state", R"({"drives":{"Plain":{}}})"},
      {"peer-1", {"Vault", "Plain", "Other"}, "remote-backup:drive-state",
       R"({"drives":{"Vault":{"worm":{"mode":"compliance"}},"Plain":{}}})"},
      {"peer-1", {"Other"}, "remote-backup:drive-state", "ok"},
      {"peer-2", {"Vault"}, "remote-backup:drive-state", "ok"},
      {"peer-1", {"Vault"}, "remote-backup:smb-credential", "ok"},
      {"peer-1", {"Away"}, "remote-backup:drive-state", ""},
  };
  for (const auto& c : cases) {
    auto r = ask(c.device, c.names, c.type);
    // Names the case in a failure message, since the loop alone would not tell which one it was.
    const std::string label = c.device + " " + json::serialize(c.names) + " " + c.type;
    if (c.want.empty()) {
      ASSERT_FALSE(r) << label;
      const auto* err = std::get_if<tc::TavCoreHTTPAPIError>(&r.error());
      ASSERT_NE(err, nullptr) << label;
      EXPECT_EQ(err->StatusCode, 503) << label;
      continue;
    }
    ASSERT_TRUE(r) << label << ": " << tc::ErrorText(r.error());
    // Drive answers are parsed on both sides, so key order does not matter; the default "ok" is
    // plain text and is compared as it is.
    EXPECT_EQ(c.want == "ok" ? json::value(*r) : json::parse(*r), c.want == "ok" ? json::value("ok") : json::parse(c.want)) << label;
  }
  // Neither state nor status clears the drive's entry.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "tavcore.drivestate"}, {"deviceId", "peer-1"}, {"driveName", "Vault"}}));
  // The peer still has entries for the other drives, but the request names only the cleared one,
  // so it falls through to the default.
  auto cleared = ask("peer-1", {"Vault"});
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, "ok");
  // The command takes a status for failures; 200 is refused.
  EXPECT_FALSE(sim_->Ctl({{"cmd", "tavcore.drivestate"}, {"deviceId", "peer-1"}, {"driveName", "Vault"}, {"status", 200}}));
}

TEST_F(HTTPOperationsTest, StatusApplicationsAndApplicationEvents) {
  // Replaces the default answer, which says connected, so the false below must come from the
  // state.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "tavcore.set"}, {"key", "cloudStatus"}, {"value", {{"connected", false}}}}));
  auto status = api_->GetCloudStatus(ctx_);
  ASSERT_TRUE(status);
  EXPECT_EQ(json::parse(*status), (json::object{{"connected", false}}));
  Fault("GET", "/api/applications", 503, "later");
  auto apps = api_->GetApplications(ctx_);
  ASSERT_FALSE(apps);
  // The planned status and body must arrive unchanged next to the client's own message.
  const auto& err = std::get<tc::TavCoreHTTPAPIError>(apps.error());
  EXPECT_EQ(err.Message, "get applications failed");
  EXPECT_EQ(err.StatusCode, 503);
  EXPECT_EQ(err.Body, "later");

  auto plain = api_->SendAppEvent(ctx_, "usage", json::object{{"n", 1}}, false);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->has_value());  // 204: no body
  ASSERT_TRUE(api_->SendAppEvent(ctx_, "usage", json::object{}, true));
  auto requests = Requests();
  // The second to last request is the plain one; the last has the HTTP option on and differs by
  // its query.
  EXPECT_EQ(requests[requests.size() - 2].at("path"), "/api/cloud/applicationEvent/tavix-drive/usage");
  EXPECT_EQ(requests[requests.size() - 2].at("query"), "");
  EXPECT_EQ(requests.back().at("query"), "useHttp=");

  ASSERT_TRUE(sim_->Ctl({{"cmd", "module.stop"}, {"name", "tavcore"}}));
  auto down = api_->GetCloudStatus(ctx_);
  ASSERT_FALSE(down);
  // Only the client's prefix is compared; what follows describes the transport failure and can
  // vary.
  EXPECT_TRUE(tc::ErrorText(down.error()).starts_with("failed to get cloud status, send req failed: ")) << tc::ErrorText(down.error());
}

// Works on the store directly, without a simulator process, with a state loaded from a temporary
// directory.
TEST(AlarmStore, EventsRaiseTheNotifyActionsOfTheirAlarms) {
  pellix::testing::TempDir dir("alarmstore");
  auto state = tavsim::core::State::Load((dir / "state.json").string());
  ASSERT_TRUE(state);
  AlarmStore store(**state);
  // Builds an alarm in the nested form the store takes: triggers and actions are lists of lists.
  // The trigger id gets the prefix "drive:", while the events below use the bare id, so the store
  // has to match the two.
  auto alarm = [](std::string title, std::string trigger, json::array receivers, json::array prefs) {
    return json::object{{"title", title},
                        {"triggers_data", json::array{json::array{json::object{{"id", "drive:" + trigger}}}}},
                        {"actions_data", json::array{json::array{json::object{
                                             {"id", "drive:notify"}, {"data", json::object{{"receivers", receivers}}}}}}},
                        {"per_user_notification_preferences", prefs}};
  };
  // The first alarm has two receivers but preferences for "u1" alone. The second uses "ALL_ITEMS"
  // in place of user ids. Reset returns a status and a body, of which the status is checked.
  ASSERT_EQ(store.Reset(json::array{alarm("Drive at Risk", "storage.drive.at.risk", {"u1", "u2"},
                                          json::parse(R"([{"user_id":"u1","push":false,"email":true}])").as_array()),
                                    alarm("Everyone", "storage.pool.failed", {"ALL_ITEMS"}, {})})
                .first,
            204);
  // A named input for Matches with the envelopes it must return.
  struct Case {
    std::string name;
    json::value events;
    json::array want;  // envelopes without alarm ids
  };
  const json::value risk = json::parse(R"({"id":"storage.drive.at.risk","data":{"type":"storageDriveAtRisk"}})");
  // In the first case "u1" keeps the stored choice of e-mail, and "u2", who has none stored, gets
  // false for both. An alarm for all items still gives an envelope, with no receivers in it. Input
  // that is not a list gives none.
  const std::vector<Case> cases = {
      {"a matching event", json::array{risk},
       json::parse(R"([{"events":[{"id":"storage.drive.at.risk","data":{"type":"storageDriveAtRisk"}}],
                        "receivers":[{"user_id":"u1","email":true,"push":false},
                                     {"user_id":"u2","email":false,"push":false}]}])")
           .as_array()},
      {"an event of another trigger", json::parse(R"([{"id":"storage.drive.failed"}])"), {}},
      {"receivers for all items name nobody", json::parse(R"([{"id":"storage.pool.failed"}])"),
       json::parse(R"([{"events":[{"id":"storage.pool.failed"}],"receivers":[]}])").as_array()},
      {"not a list", json::object{}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = store.Matches(c.events);
    for (auto& e : got) {
      // The id is not known to the test, so its presence is checked and it is taken out before the
      // comparison.
      EXPECT_TRUE(e.as_object().contains("alarm_id"));
      e.as_object().erase("alarm_id");
    }
    EXPECT_EQ(got, c.want);
  }
  // The list a user sees carries that user's own choices.
  auto seen = store.AlarmsFor("u1");
  // Both alarms are listed for "u1", also the one that does not name this user as a receiver.
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[0].at("notification_preferences"), json::parse(R"({"push":false,"email":true})"));
  // Without a stored choice the view says null, in contrast to the two false values an envelope
  // gets.
  EXPECT_TRUE(store.AlarmsFor("u2")[0].at("notification_preferences").is_null());
  // The trigger is listed under the category "storage", the first part of its name, and keeps its
  // full id with the prefix.
  EXPECT_EQ(seen[0].at("trigger_categories"),
            json::parse(R"([{"id":"storage","triggers":[{"id":"drive:storage.drive.at.risk","data":null}]}])"));
  // A trigger whose id is no text is listed with an empty id instead of ending the view.
  ASSERT_EQ(store.Reset(json::array{json::object{{"title", "Odd"}, {"triggers_data", json::parse(R"([[{"id":7}]])")}}}).first,
            204);
  auto odd = store.AlarmsFor("u1");
  // One alarm is left, so the second Reset replaced the earlier list and did not add to it.
  ASSERT_EQ(odd.size(), 1U);
  EXPECT_EQ(odd[0].at("trigger_categories").as_array()[0].at("triggers"), json::parse(R"([{"id":"","data":null}])"));
}

}  // namespace
}  // namespace tavsim::tavcore
