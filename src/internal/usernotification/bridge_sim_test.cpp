// The alarm bridge against the real tavsim alarm manager: what the console receives, and
// an equal event sent again after the console refused the first one.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "brevane/internal/alarm/alarm.h"
#include "brevane/internal/tavcore/http_api.h"
#include "internal/usernotification/usernotification.h"
#include "pellix/testing/closed_database.h"
#include "sim/testing/sim.h"

namespace tavix::usernotification {
namespace {

namespace json = boost::json;

// Adapts the console client's alarm manager to the sender interface that the bridge calls. It
// keeps only a reference, so the manager must outlive the bridge.
class ConsoleAlarms final : public AlarmEventSender {
 public:
  explicit ConsoleAlarms(brevane::alarm::Manager& m) : m_(m) {}
  pellix::Status SendEvent(const pellix::Context& ctx, const json::value& payload) override {
    return m_.SendEvent(ctx, payload);
  }

 private:
  brevane::alarm::Manager& m_;
};

// Builds the chain from the simulator through the HTTP client and the alarm manager to the bridge,
// so a test can trigger events at one end and read the received requests at the other.
class BridgeSim : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = tavsim::testing::Sim::Start();
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    auto info = sim_->Ctl({{"cmd", "tavcore.info"}});
    ASSERT_TRUE(info) << info.error().message();
    http_ = std::make_unique<brevane::tavcore::HTTPAPI>(
        brevane::tavcore::HTTPSettings{.host = "", .app_name = "drive",
                                       .alarm_address = json::value_to<std::string>(info->at("alarmAddress"))},
        pellix::logger::Discard());
    alarms_ = brevane::alarm::NewManager(*http_);
    // Manager here is the bridge's own class, not the alarm manager. A closed database is enough,
    // because neither triggering alarms nor sending mail events touches it.
    bridge_ = std::make_unique<Manager>(Options{.db = std::make_shared<pellix::testing::ClosedDatabase>(), .alarms = std::make_shared<ConsoleAlarms>(*alarms_),
                                                .log = pellix::logger::Discard()});
  }

  // The bodies of the events requests the alarm manager received.
  std::vector<json::value> Events() {
    // Failures are recorded with EXPECT because ASSERT works only in functions returning void. If
    // the request list cannot be read the result is empty, and the size check in the test fails
    // too.
    std::vector<json::value> out;
    auto r = sim_->Ctl({{"cmd", "tavcore.requests"}});
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return out;
    for (const auto& q : r->at("requests").as_array()) {
      if (q.at("path") == "/api/v1/alarms/events" && q.at("method") == "POST") {
        EXPECT_EQ(q.at("source"), "drive");
        out.push_back(q.at("body"));
      }
    }
    return out;
  }

  // Declared in order of dependency: members are destroyed in reverse, so the bridge goes before
  // the alarm manager it refers to, and the simulator goes last.
  std::unique_ptr<tavsim::testing::Sim> sim_;
  std::unique_ptr<brevane::tavcore::HTTPAPI> http_;
  std::unique_ptr<brevane::alarm::Manager> alarms_;
  std::unique_ptr<Manager> bridge_;
};

// The first send is refused and its throttle entry withdrawn, the second is accepted and starts
// the 24 hour window, and the third falls inside it.
TEST_F(BridgeSim, EventsReachTheConsoleAndARefusalDoesNotSilenceTheNext) {
  model::SysEvent failed{.type = "storagePoolFailed",
                         .data = {{"storagePool", {.value = {.id = "1", .text = "Storage Pool 1", .type = ""}}}}};
  // The fault has to hit just the first request, since the very next call is expected to succeed.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "tavcore.http.fault"}, {"method", "POST"}, {"path", "/api/v1/alarms/events"},
                         {"status", 503}, {"body", "busy"}}));
  EXPECT_FALSE(bridge_->TriggerAlarm(pellix::Context::Background(), {failed}));
  ASSERT_TRUE(bridge_->TriggerAlarm(pellix::Context::Background(), {failed}));
  ASSERT_TRUE(bridge_->TriggerAlarm(pellix::Context::Background(), {failed}));
  ASSERT_TRUE(bridge_->SendEventMail(pellix::Context::Background(), "storage.pool.suspended",
                                     "drive-app-storage-pool-suspended", json::object{{"pool_name", "Storage Pool 1"}}));
  auto events = Events();
  // Three triggers and one mail event make four requests: the refused one is recorded as well, and
  // a fully throttled batch is still sent as an empty list.
  ASSERT_EQ(events.size(), 4U);
  const auto want = json::parse(
      R"([{"id":"storage.pool.failed","data":{"type":"storagePoolFailed","data":{"storagePool":{"id":"1","text":"Storage Pool 1"}}}}])");
  EXPECT_EQ(events[0], want) << "the refused request";
  EXPECT_EQ(events[1], want) << "sent again after the refusal";
  EXPECT_EQ(events[2], json::array()) << "then throttled";
  EXPECT_EQ(events[3], json::parse(R"([{"id":"storage.pool.suspended","template_name":"drive-app-storage-pool-suspended",)"
                                   R"("data":{"pool_name":"Storage Pool 1"}}])"));
}

}  // namespace
}  // namespace tavix::usernotification
