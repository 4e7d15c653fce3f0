#include "internal/usernotification/usernotification.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>
#include <thread>

#include <boost/json.hpp>

#include "internal/model/modeltest/modeltest.h"
#include "internal/sysevent/registry.h"
#include "pellix/testing/closed_database.h"
#include "pellix/testing/eventually.h"
#include "testing_events.pb.h"

namespace tavix::usernotification {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The settings store of a manager whose settings no test here reads.
std::shared_ptr<pellix::database::Service> NoSettings() { return std::make_shared<pellix::testing::ClosedDatabase>(); }

// Records every payload; fails while `fail` is set.
class RecordingSender final : public AlarmEventSender {
 public:
  pellix::Status SendEvent(const pellix::Context&, const json::value& payload) override {
    std::lock_guard lock(mu_);
    payloads_.push_back(payload);
    if (fail) return pellix::Failf("unexpected status code(500): down");
    return pellix::Ok();
  }
  std::vector<json::value> Payloads() const {
    std::lock_guard lock(mu_);
    return payloads_;
  }
  std::atomic<bool> fail{false};

 private:
  mutable std::mutex mu_;
  std::vector<json::value> payloads_;
};

model::SysEvent Event(std::string type, std::vector<std::pair<std::string, std::string>> params,
                      std::vector<model::SysEventDataTextID> subs = {}) {
  model::SysEvent e{.type = std::move(type)};
  for (auto& [k, text] : params) e.data[k] = {.value = {.id = "id-" + k, .text = text, .type = "t"}, .sub_text_ids = subs};
  return e;
}

class Bridge : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingSender> sender_ = std::make_shared<RecordingSender>();
  std::shared_ptr<pellix::logger::MemoryWriter> lines_ = std::make_shared<pellix::logger::MemoryWriter>();
  pellix::clock::FakeClock clock_;
  Manager m_{{.db = NoSettings(),
               .alarms = sender_,
               .log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_),
               .clock = &clock_}};

  // The ids of the alarm events of the last request.
  std::vector<std::string> LastIDs() const {
    auto p = sender_->Payloads();
    std::vector<std::string> out;
    if (p.empty()) return out;
    for (const auto& e : p.back().as_array()) out.emplace_back(e.at("id").as_string());
    return out;
  }
};

// Each step moves the clock to `at` (from the start) and reports one event; `sent` says
// whether it reaches the console.
struct Step {
  pellix::clock::Duration at;
  model::SysEvent event;
  bool sent;
};
struct ThrottleCase {
  std::string name;
  std::vector<Step> steps;
  bool restart_before_last = false;
};

TEST_F(Bridge, ThrottleWindows) {
  const auto pool1 = Event("storagePoolFailed", {{"pool", "Storage Pool 1"}});
  const auto removed = Event("storagePoolRemoved", {{"pool", "Storage Pool 1"}});
  const std::vector<ThrottleCase> cases{
      {"pool failed: dropped within 24 hours, sent after",
       {{0min, pool1, true}, {10min, pool1, false}, {24h, pool1, true}}},
      {"pool failed: sent again after a restart", {{0min, pool1, true}, {10min, pool1, true}}, true},
      {"different disks both pass",
       {{0s, Event("storageDriveRemoved", {{"disk", "Disk 1"}}), true},
        {30s, Event("storageDriveRemoved", {{"disk", "Disk 2"}}), true}}},
      {"parameters filled in another order",
       {{0s, Event("storagePoolAtRisk", {{"a", "1"}, {"b", "2"}}), true},
        {1s, Event("storagePoolAtRisk", {{"b", "2"}, {"a", "1"}}), false}}},
      {"sub-parameters in another order",
       {{0s, Event("storagePoolAtRisk", {{"disks", "2 disks"}}, {{"d1", "Disk 1", "disk"}, {"d2", "Disk 2", "disk"}}), true},
        {1s, Event("storagePoolAtRisk", {{"disks", "2 disks"}}, {{"d2", "Disk 2", "disk"}, {"d1", "Disk 1", "disk"}}),
         false}}},
      {"equal sub-parameter ids sorted by text",
       {{0s, Event("storageDriveAtRisk", {{"disks", "x"}}, {{"d", "B", ""}, {"d", "A", ""}}), true},
        {1s, Event("storageDriveAtRisk", {{"disks", "x"}}, {{"d", "A", ""}, {"d", "B", ""}}), false}}},
      {"different sub-parameters pass",
       {{0s, Event("storageDriveAtRisk", {{"disks", "x"}}, {{"d", "A", ""}}), true},
        {1s, Event("storageDriveAtRisk", {{"disks", "x"}}, {{"d", "B", ""}}), true}}},
      {"same parameters of another type pass",
       {{0s, pool1, true}, {1s, Event("storagePoolAtRisk", {{"pool", "Storage Pool 1"}}), true}}},
      {"an unthrottled type every second",
       {{0s, Event("sharedDriveAdded", {{"drive", "a"}}), true},
        {1s, Event("sharedDriveAdded", {{"drive", "a"}}), true},
        {2s, Event("sharedDriveAdded", {{"drive", "a"}}), true}}},
      {"pool removed: 59 minutes dropped, 61 minutes sent",
       {{0min, removed, true}, {59min, removed, false}, {61min, removed, true}}},
      {"pool removed: exactly one window later passes", {{0min, removed, true}, {60min, removed, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pellix::clock::FakeClock clock;
    auto sender = std::make_shared<RecordingSender>();
    auto m = std::make_unique<Manager>(Options{.db = NoSettings(), .alarms = sender, .log = pellix::logger::Discard(), .clock = &clock});
    const auto start = clock.Now();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      if (c.restart_before_last && i + 1 == c.steps.size()) {
        m = std::make_unique<Manager>(Options{.db = NoSettings(), .alarms = sender, .log = pellix::logger::Discard(), .clock = &clock});
      }
      clock.Advance(start + s.at - clock.Now());
      m->HandleEvents({s.event});
      auto payloads = sender->Payloads();
      ASSERT_EQ(payloads.size(), i + 1) << "every call reaches the console, empty or not";
      EXPECT_EQ(payloads.back().as_array().size(), s.sent ? 1U : 0U) << "step " << i;
    }
  }
}

TEST_F(Bridge, AlarmEventShape) {
  // A throttled event and one without an alarm id in one call: the list keeps the
  // order and holds only what passed.
  m_.HandleEvents({Event("storagePoolFailed", {{"pool", "Storage Pool 1"}})});
  m_.HandleEvents({Event("storagePoolFailed", {{"pool", "Storage Pool 1"}}), Event("noSuchType", {}),
                   Event("sharedDriveAdded", {{"drive", "Team"}})});
  auto p = sender_->Payloads();
  ASSERT_EQ(p.size(), 2U);
  EXPECT_EQ(json::serialize(p[0]),
            json::serialize(json::parse(R"([{"id":"storage.pool.failed","data":{"type":"storagePoolFailed","data":)"
                                        R"({"pool":{"id":"id-pool","text":"Storage Pool 1","type":"t"}}}}])")));
  const auto& second = p[1].as_array();
  ASSERT_EQ(second.size(), 2U);
  EXPECT_EQ(second[0].at("id").as_string(), "");
  EXPECT_EQ(second[0].at("data").at("type").as_string(), "noSuchType");
  EXPECT_EQ(second[1].at("id").as_string(), "activity.shared.drive.added");
  bool logged = false;
  for (const auto& l : lines_->Lines()) logged |= l.find("an event storagePoolFailed is throttled") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(Bridge, EmptyCallSendsEmptyArray) {
  m_.HandleEvents({});
  auto p = sender_->Payloads();
  ASSERT_EQ(p.size(), 1U);
  EXPECT_EQ(json::serialize(p[0]), "[]");
}

TEST_F(Bridge, FailedSendDoesNotSilenceTheNextEqualEvent) {
  const auto failed = Event("storagePoolFailed", {{"pool", "Storage Pool 1"}});
  const auto other = Event("storageDriveFailed", {{"disk", "Disk 3"}});
  sender_->fail = true;
  m_.HandleEvents({failed});
  EXPECT_EQ(m_.ThrottleEntries(), 0U);
  bool logged = false;
  for (const auto& l : lines_->Lines()) logged |= l.find("failed to trigger alarm: ") != std::string::npos;
  EXPECT_TRUE(logged);

  sender_->fail = false;
  clock_.Advance(1min);
  m_.HandleEvents({failed, other});
  EXPECT_EQ(LastIDs(), (std::vector<std::string>{"storage.pool.failed", "storage.drive.failed"}));
  // Once it got through, the window holds again.
  clock_.Advance(1min);
  m_.HandleEvents({failed});
  EXPECT_TRUE(LastIDs().empty());
}

TEST_F(Bridge, CleanerPrunesOnlyEntriesOlderThanADay) {
  m_.HandleEvents({Event("storagePoolFailed", {{"pool", "old"}})});
  clock_.Advance(1s);
  m_.HandleEvents({Event("storagePoolFailed", {{"pool", "edge"}})});
  clock_.Advance(24h);  // "old" is 24 h 1 s old, "edge" exactly 24 h
  m_.PruneThrottle();
  EXPECT_EQ(m_.ThrottleEntries(), 1U);
  // "edge" is still in the table, but its window is over, so it passes.
  m_.HandleEvents({Event("storagePoolFailed", {{"pool", "edge"}})});
  EXPECT_EQ(LastIDs().size(), 1U);
}

// Without the settings store or the alarm manager the bridge would drop a step silently:
// it is refused when made, naming what is missing.
TEST(BridgeOptions, ACollaboratorLeftOutIsRefused) {
  struct Case {
    std::string member;
    Options options;
  };
  const std::vector<Case> cases = {
      {"db", {.alarms = std::make_shared<RecordingSender>()}},
      {"alarms", {.db = NoSettings()}},
  };
  for (const auto& c : cases) {
    try {
      Manager m(c.options);
      ADD_FAILURE() << "made without " << c.member;
    } catch (const pellix::MissingDependency& e) {
      EXPECT_NE(std::string(e.what()).find("usernotification::Options." + c.member + " is required"), std::string::npos)
          << e.what();
    }
  }
}

TEST(BridgeCleaner, StartsAndStopsOnTheRealClock) {
  auto sender = std::make_shared<RecordingSender>();
  Manager m({.db = NoSettings(), .alarms = sender, .log = pellix::logger::Discard(), .clean_period = 1ms, .keep = 0s});
  m.StopCleaner();  // not started: returns at once
  m.HandleEvents({Event("storagePoolFailed", {{"pool", "p"}})});
  m.StartCleaner();
  EXPECT_TRUE(pellix::testing::Eventually([&] { return m.ThrottleEntries() == 0; }));
  m.StopCleaner();
  m.StopCleaner();
  // Events are still handled after the cleaner stopped.
  m.HandleEvents({Event("storagePoolFailed", {{"pool", "p"}})});
  EXPECT_EQ(sender->Payloads().back().as_array().size(), 1U);
}

TEST_F(Bridge, EqualEventsTogetherPassOnce) {
  constexpr int kTasks = 16;
  std::latch go(kTasks);
  std::vector<std::thread> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.emplace_back([&] {
      go.arrive_and_wait();
      m_.HandleEvents({Event("storagePoolFailed", {{"pool", "Storage Pool 1"}})});
    });
  }
  for (auto& t : tasks) t.join();
  std::size_t passed = 0;
  for (const auto& p : sender_->Payloads()) passed += p.as_array().size();
  EXPECT_EQ(passed, 1U);
}

TEST_F(Bridge, MailAlarmEvents) {
  // The catalogue is loaded before any event reaches the mail path, as in the daemon.
  ASSERT_FALSE(sysevent::GetAllEventDefinitions().empty());
  drive::sysevent::TestingBackupFailedV1::MailData mail;
  mail.set_task_name("Nightly");
  drive::sysevent::TestingRenamedV2::Data sparse;
  sparse.set_user("ann");  // the other fields stay empty
  struct Case {
    std::string name;
    const google::protobuf::Message* data;
    std::string want_data;
  };
  const std::vector<Case> cases{
      {"snake-case field names", &mail, R"({"task_name":"Nightly"})"},
      {"empty fields left out", &sparse, R"({"user":"ann"})"},
      {"no mail data", nullptr, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = MailDataJSON(c.data);
    ASSERT_TRUE(data) << data.error().message();
    ASSERT_TRUE(m_.SendEventMail(pellix::Context::Background(), "storage.pool.suspended",
                                 "drive-app-storage-pool-suspended", c.data ? std::optional(*data) : std::nullopt));
    EXPECT_EQ(json::serialize(sender_->Payloads().back()),
              R"([{"id":"storage.pool.suspended","template_name":"drive-app-storage-pool-suspended","data":)" +
                  c.want_data + "}]");
  }
  // Mails never touch the throttle table, and their failures come back to the caller.
  EXPECT_EQ(m_.ThrottleEntries(), 0U);
  sender_->fail = true;
  EXPECT_FALSE(m_.SendEventMail(pellix::Context::Background(), "a", "t", std::nullopt));
}

class Settings : public model::modeltest::MigratedTest {
 protected:
  Manager m_{{.db = Db(), .alarms = std::make_shared<RecordingSender>(), .log = pellix::logger::Discard()}};
};

TEST_F(Settings, DefaultsThenReplacements) {
  const auto user = tvorm::NewUuid();
  Exec("DELETE FROM user_notification_configs");
  auto got = m_.GetNotificationConfig(pellix::Context::Background(), user);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->enable);
  EXPECT_EQ(got->user_id, user);
  // The switches on by default, by their stored column names.
  const std::set<std::string> on{
      "my_drive_storage_usage_approaching_limit", "my_drive_storage_usage_limit_reached",
      "shared_drive_storage_usage_approaching_limit", "shared_drive_storage_usage_limit_reached", "storage_pool_failed",
      "storage_pool_at_risk", "storage_pool_usage_approaching_limit", "storage_pool_usage_limit_reached",
      "storage_pool_no_data_protection", "storage_pool_not_found", "storage_pool_removed", "storage_pool_cache_removed",
      "storage_drive_at_risk", "storage_drive_failed", "storage_drive_removed", "storage_global_spare_at_risk",
      "storage_global_spare_failed", "storage_global_spare_removed", "storage_cache_removed",
      "web_access_unauthenticated", "smb_access_unauthenticated", "smb_connectivity_disabled",
      "shared_link_access_failed", "shared_link_removed_due_to_too_many_failed_attempts"};
  for (std::size_t i = 0; i < model::kNotificationSwitchCount; ++i) {
    const std::string column(model::NotificationSwitches()[i].column);
    EXPECT_EQ(got->sets[i], on.contains(column) ? 1 : 0) << column;
  }
  EXPECT_EQ(Strings("SELECT count(*)::text FROM user_notification_configs"), std::vector<std::string>{"0"});

  auto first = *got;
  first.enable = false;
  ASSERT_TRUE(m_.UpdateNotificationConfig(pellix::Context::Background(), first));
  auto second = model::UserNotificationConfig::Default(user);
  second.sets.fill(0);
  second.sets[3] = 1;
  ASSERT_TRUE(m_.UpdateNotificationConfig(pellix::Context::Background(), second));
  EXPECT_EQ(Strings("SELECT count(*)::text FROM user_notification_configs WHERE user_id = '" + tvorm::ToString(user) + "'"),
            std::vector<std::string>{"1"});
  auto stored = m_.GetNotificationConfig(pellix::Context::Background(), user);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_TRUE(stored->enable);
  EXPECT_EQ(stored->sets, second.sets);
  // Another user still reads the defaults.
  auto other = m_.GetNotificationConfig(pellix::Context::Background(), tvorm::NewUuid());
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->enable);
}

TEST_F(Settings, FailedReplaceKeepsTheOldRow) {
  const auto user = tvorm::NewUuid();
  auto cfg = model::UserNotificationConfig::Default(user);
  cfg.enable = false;
  ASSERT_TRUE(m_.UpdateNotificationConfig(pellix::Context::Background(), cfg));
  auto stored = m_.GetNotificationConfig(pellix::Context::Background(), user);
  ASSERT_TRUE(stored);
  // A row whose id is already taken by another user's row fails at the insert.
  auto clash = model::UserNotificationConfig::Default(tvorm::NewUuid());
  ASSERT_TRUE(m_.UpdateNotificationConfig(pellix::Context::Background(), clash));
  auto again = model::UserNotificationConfig::Default(user);
  again.id = m_.GetNotificationConfig(pellix::Context::Background(), clash.user_id)->id;
  EXPECT_FALSE(m_.UpdateNotificationConfig(pellix::Context::Background(), again));
  auto after = m_.GetNotificationConfig(pellix::Context::Background(), user);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->enable);
  EXPECT_EQ(after->id, stored->id);
}

}  // namespace
}  // namespace tavix::usernotification
