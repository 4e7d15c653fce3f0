/*
 * Drives a Publisher through its public methods and feeds, with lambdas in place of the daemon's
 * services. Two records tell the outcome: the payloads collected by Sent and the log lines kept by
 * a MemoryWriter. Options pass through Quiet first, so that a test sets just the functions it
 * cares about and New still accepts the rest. Work that runs on other threads (the start-up
 * announcement and the shared-drive tasks) is awaited with Eventually, while direct calls are
 * checked as soon as they return. Many callbacks capture test state by reference, so that state
 * has to live until the publisher is stopped or destroyed.
 */
#include "internal/qvid/publisher.h"

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pellix/testing/eventually.h"
#include "pkg/tvorm/orm.h"

namespace tavix::qvid {
namespace {

namespace json = boost::json;
using pellix::testing::Eventually;

// The options with a stand-in that does nothing in every required place the test left
// unset: nothing is sent, no pool is provisioned, the console lists no application, no
// user or drive member is found and there are no administrators.
Options Quiet(Options o) {
  // An empty std::function tests false, so only the gaps are filled and a function set by the test
  // is kept. Fixture, for example, sets three of the six required functions and gets the other
  // three here.
  if (!o.send) o.send = [](const brevane::messagebox::MessageBoxEvent&) { return pellix::Ok(); };
  if (!o.any_pool_provisioned) o.any_pool_provisioned = [] { return false; };
  if (!o.console_applications) {
    o.console_applications = [](const pellix::Context&) {
      using Apps = std::vector<brevane::cloudapi::ConsoleApplication>;
      return pellix::Result<Apps>(Apps{});
    };
  }
  if (!o.user_id_of) {
    // The return type is spelled out because the body only returns a failure, from which the
    // Result type could not be deduced.
    o.user_id_of = [](const std::string& name) -> pellix::Result<model::Uuid> { return pellix::Failf("no user {}", name); };
  }
  // Fails instead of leaving the list empty, so an event without members announces nothing unless
  // the test supplies a source.
  if (!o.fill_members) o.fill_members = [](model::SharedDrive&) { return pellix::Failf("no member source in this test"); };
  // An empty list is a success: the announcement then goes to the drive's members alone.
  if (!o.admin_ids) o.admin_ids = [] { return pellix::Result<std::vector<model::Uuid>>(std::vector<model::Uuid>{}); };
  return o;
}

// The events handed to the message box, as their payloads.
class Sent {
 public:
  // Runs on whichever thread the publisher sends from, hence the lock. It keeps the payload, not
  // the event, and reports success every time.
  pellix::Status operator()(const brevane::messagebox::MessageBoxEvent& e) {
    std::lock_guard lock(mu_);
    events_.push_back(e.Payload());
    return pellix::Ok();
  }
  // Returns a copy, so a caller can walk the events while other threads add more.
  std::vector<json::value> All() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Takes no lock of its own: All locks the same mutex, which one thread must not lock twice. Each
  // comparison adds 0 or 1 to the count.
  std::size_t Named(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& e : All()) n += e.at("name").as_string() == name;
    return n;
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::vector<json::value> events_;
};

// A publisher whose surroundings are switches the test flips while it runs. The callbacks hold a
// pointer to the fixture, so publisher is declared last: members are destroyed in reverse order,
// and the fixture lets go of it while the atomics still exist.
struct Fixture {
  std::shared_ptr<Sent> sent = std::make_shared<Sent>();
  std::atomic<bool> provisioned{false};
  std::atomic<bool> listed{false};
  std::atomic<int> asked{0};
  std::shared_ptr<Publisher> publisher;

  Fixture() {
    // The sink is captured as a shared pointer and so lives as long as the callback does. The
    // start-up delay and poll drop from 5 s and 1 s to 1 ms and 5 ms, which keeps the polling
    // tests short.
    publisher = Publisher::New(Quiet(Options{.send = [s = sent](const auto& e) { return (*s)(e); },
                                .any_pool_provisioned = [this] { return provisioned.load(); },
                                .console_applications =
                                    [this](const pellix::Context&) {
                                      // Counted on entry, so a value of 3 means that three polls
                                      // have begun, not that the third has been answered.
                                      ++asked;
                                      // "photos" is there from the first poll: a list that is not
                                      // empty but lacks "drive" must not end the wait.
                                      std::vector<brevane::cloudapi::ConsoleApplication> apps{{.name = "photos"}};
                                      if (listed) apps.push_back({.name = "drive", .isRunning = true});
                                      return pellix::Result<std::vector<brevane::cloudapi::ConsoleApplication>>(apps);
                                    },
                                .start_delay = std::chrono::milliseconds(1),
                                .start_poll = std::chrono::milliseconds(5)}));
  }
};

TEST(IdentityPublisher, StorageReadinessIsAnnouncedOncePerTransitionAfterTheStart) {
  Fixture f;
  // Before the start-up announcement nothing is said about storage.
  f.provisioned = true;
  // A pool is provisioned here, yet state 0 must hold: only the start-up announcement leaves it.
  f.publisher->OnStorageReadinessChanged();
  EXPECT_EQ(f.publisher->ReadinessState(), 0);
  // Back to no pool, so that the start-up ends in state 1 and the step from 1 to 2 is left for the
  // racing callbacks below.
  f.provisioned = false;
  auto stop = f.publisher->UpdateGlobalCredentialsOnStart();
  ASSERT_TRUE(Eventually([&] { return f.asked >= 3; }));  // asks again while "drive" is not listed
  EXPECT_TRUE(f.sent->All().empty());
  f.listed = true;
  ASSERT_TRUE(Eventually([&] { return f.publisher->ReadinessState() == 1; }));
  // Joins the task before the events are counted, so the count holds whichever the task does
  // first, setting the state or sending.
  stop();
  ASSERT_EQ(f.sent->Named(kGlobalCredentialUpdated), 1u);  // "drive ready"

  // Pools becoming ready at once from many callbacks: one announcement.
  f.provisioned = true;
  {
    // The threads join when the vector leaves this block, so all 16 calls have returned before the
    // checks that follow.
    std::vector<std::jthread> racers;
    // All 16 callers see a provisioned pool, but only one can swap 1 for 2. The total of global
    // announcements therefore goes from 1 to 2, not to 17.
    for (int i = 0; i < 16; ++i) racers.emplace_back([&] { f.publisher->OnStorageReadinessChanged(); });
  }
  EXPECT_EQ(f.publisher->ReadinessState(), 2);
  EXPECT_EQ(f.sent->Named(kGlobalCredentialUpdated), 2u);
  f.publisher->OnStorageReadinessChanged();  // still ready: nothing new
  EXPECT_EQ(f.sent->Named(kGlobalCredentialUpdated), 2u);
  // The way back is a transition too: 2 becomes 1 and the total reaches 3, again with one
  // announcement for 16 calls.
  f.provisioned = false;
  {
    std::vector<std::jthread> racers;
    for (int i = 0; i < 16; ++i) racers.emplace_back([&] { f.publisher->OnStorageReadinessChanged(); });
  }
  EXPECT_EQ(f.publisher->ReadinessState(), 1);
  EXPECT_EQ(f.sent->Named(kGlobalCredentialUpdated), 3u);
  // The three announcements share one envelope; their data is null because a global change names
  // no users.
  for (const auto& e : f.sent->All()) {
    EXPECT_EQ(e.at("type"), "event");
    EXPECT_EQ(e.at("namespace"), "common:controller");
    EXPECT_TRUE(e.at("payload").at("data").is_null());
  }
}

TEST(IdentityPublisher, TheStartUpAnnouncementEndsWhenStopped) {
  Fixture f;
  auto stop = f.publisher->UpdateGlobalCredentialsOnStart();
  ASSERT_TRUE(Eventually([&] { return f.asked >= 1; }));
  stop();  // returns once the task has ended
  // Read after the join, so it is final. Listing "drive" afterwards would let a task that was
  // still polling announce the credential, which the checks below would catch.
  const int asked = f.asked;
  f.listed = true;
  EXPECT_EQ(f.asked, asked);
  EXPECT_EQ(f.publisher->ReadinessState(), 0);
  EXPECT_TRUE(f.sent->All().empty());
}

TEST(IdentityPublisher, ShadowAccountChangesAndUserHooksAnnounceTheirUsers) {
  Fixture f;
  const model::Uuid a = tvorm::NewUuid(), b = tvorm::NewUuid();
  f.publisher->OnShadowUserChange({"create", {a}});
  EXPECT_TRUE(f.sent->All().empty());
  f.publisher->OnShadowUserChange({"update", {a}});
  f.publisher->OnShadowUserChange({"delete", {b}});
  model::User u;
  u.id = b;
  // The hook is a function returned by the publisher, called here with a user of whom only the id
  // is set. User b was already announced by the "delete" above, and is announced again: separate
  // calls are not merged, which makes three events.
  ASSERT_TRUE(f.publisher->PostUserStatusUpdate()(u));
  auto all = f.sent->All();
  ASSERT_EQ(all.size(), 3u);
  for (const auto& e : all) EXPECT_EQ(e.at("name").as_string(), kUserCredentialUpdated);
  // Compared as text, which also fixes the order of the keys and that group_ids is null, not an
  // empty array.
  EXPECT_EQ(json::serialize(all[0].at("payload").at("data")),
            R"({"all_users":false,"group_ids":null,"user_ids":[")" + tvorm::ToString(a) + R"("]})");
  EXPECT_EQ(all[1].at("payload").at("data").at("user_ids"), json::array({tvorm::ToString(b)}));
}

// The console as the NAS record sees it: model "M8" (system id 8) whose eth0 and eth2 hold
// addresses, eth1 none.
struct KnavFixture {
  std::shared_ptr<Sent> sent = std::make_shared<Sent>();
  // Keeps the log in memory, so a test can tell why a record was not sent as well as that it was
  // not.
  std::shared_ptr<pellix::logger::MemoryWriter> lines = std::make_shared<pellix::logger::MemoryWriter>();
  std::atomic<bool> hardware_known{true};
  std::atomic<bool> quota_fails{false};
  std::atomic<bool> connected{true};
  std::shared_ptr<Publisher> publisher;

  KnavFixture() {
    KnavSources knav{
        .group_usage = [this] {
          // The used capacity is 100 + 20 + 3 = 123 and the total is 123 + 1000 = 1123, the
          // figures the record tests expect.
          tvdc::quotagroup::GroupUsage u{.personal_usage = 100, .shared_usage = 20, .other_usage = 3, .global_avail = 1000};
          // The usage figures are returned even with the failure, so a record that shows 0 proves
          // that the status decides, not the figures.
          return std::pair{u, quota_fails ? pellix::Status(pellix::Failf("quota down")) : pellix::Ok()};
        },
        .hardware = [this]() -> std::optional<brevane::hardware::Hardware> {
          // Unknown hardware is a present but blank description here, not an empty optional; the
          // publisher has to refuse this form too.
          if (!hardware_known) return brevane::hardware::Hardware{};  // before the first description
          return brevane::hardware::Hardware{.SysID = 8, .ShortName = "M8"};
        },
        .interfaces = [this](std::int64_t sysid) {
          // The id has to be the one the hardware source gave, which ties the two sources
          // together.
          EXPECT_EQ(sysid, 8);
          // The switch changes the link state and leaves the addresses in place, so the case
          // without connected ports shows that an address alone does not put a port in the record.
          return std::vector<utils::NetworkInterface>{{.interface_name = "eth0", .connected = connected, .address = "192.168.1.9"},
                                                      {.interface_name = "eth1"},
                                                      {.interface_name = "eth2", .connected = connected, .address = "10.0.0.9"}};
        },
        .mac_and_name = [] { return std::pair<std::string, std::string>{"02:00:00:00:00:01", "Office"}; }};
    publisher = Publisher::New(Quiet(Options{.log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines),
                                .send = [s = sent](const auto& e) { return (*s)(e); },
                                .knav = std::move(knav)}));
  }
  // Gives null while nothing has been sent, since back() on an empty vector is undefined. Tests
  // that look inside the data check the number of events first or know that one was sent.
  json::value LastData() const {
    auto all = sent->All();
    return all.empty() ? json::value() : all.back().at("payload").at("data");
  }
  // Matches the text anywhere in a line, so callers need not know what the logger writes around
  // the message.
  bool Logged(std::string_view text) const {
    for (const auto& l : lines->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

TEST(IdentityPublisher, TheNASRecordTellsAddressesModelAndCapacity) {
  struct Case {
    std::string name;
    bool connected;
    bool quota_fails;
    std::string want;
  };
  // Each text is the whole data of the record. Without a connected port, ip is an empty array but
  // drive_login_url is null. When the quota read fails, both capacities are 0 and the addresses
  // are still sent.
  const std::vector<Case> cases = {
      {"two connected ports", true, false,
       R"({"mac":"02:00:00:00:00:01","ip":["192.168.1.9","10.0.0.9"],"name":"Office","model":"M8",)"
       R"("metadata":{"drive_login_url":["https://192.168.1.9/tavix-drive","https://10.0.0.9/tavix-drive"],)"
       R"("used_capacity":123,"total_capacity":1123}})"},
      {"no connected port", false, false,
       R"({"mac":"02:00:00:00:00:01","ip":[],"name":"Office","model":"M8",)"
       R"("metadata":{"drive_login_url":null,"used_capacity":123,"total_capacity":1123}})"},
      {"a quota group unread", true, true,
       R"({"mac":"02:00:00:00:00:01","ip":["192.168.1.9","10.0.0.9"],"name":"Office","model":"M8",)"
       R"("metadata":{"drive_login_url":["https://192.168.1.9/tavix-drive","https://10.0.0.9/tavix-drive"],)"
       R"("used_capacity":0,"total_capacity":0}})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new fixture for each case keeps the count at 1 and the last data that of this case.
    KnavFixture f;
    f.connected = tc.connected;
    f.quota_fails = tc.quota_fails;
    f.publisher->PeriodicUpdateKnavInfo();
    ASSERT_EQ(f.sent->Named(kKnavUpdated), 1u);
    // Compared as parsed values, so the order of the keys does not matter here.
    EXPECT_EQ(f.LastData(), json::parse(tc.want));
    EXPECT_TRUE(f.Logged("periodic update. publish QVID event: qvid_knav_updated"));
  }
}

TEST(IdentityPublisher, NoRecordWhileTheHardwareIsUnknown) {
  KnavFixture f;
  f.hardware_known = false;
  f.publisher->UpdateKnavInfo("console status changed");
  // A critical event is dropped as well: it travels only inside the record, and there is no record
  // without hardware.
  f.publisher->PublishCriticalEvent({.event_type = "storageFailed", .message = "pool 1 failed"});
  EXPECT_TRUE(f.sent->All().empty());
  EXPECT_TRUE(f.Logged("generate knav info err: missing hardware info"));
}

TEST(IdentityPublisher, ACriticalEventTravelsInTheRecord) {
  KnavFixture f;
  // The extra 700 ms show that the timestamp is cut to whole seconds: 1714558830.7 becomes
  // 1714558830, where rounding would give 1714558831.
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1714558830)) + std::chrono::milliseconds(700);
  f.publisher->PublishCriticalEvent({.created_at = at, .event_type = "storageAtRisk", .message = "Disk 2 is failing"});
  ASSERT_EQ(f.sent->Named(kKnavUpdated), 1u);
  EXPECT_EQ(f.LastData().at("metadata").at("critical_events"),
            json::parse(R"([{"timestamp":1714558830,"event_type":"storageAtRisk","event_copy":"Disk 2 is failing"}])"));
  EXPECT_TRUE(f.Logged("critical event storageAtRisk occurred. publish QVID event: qvid_knav_updated"));
  // A row of the system log: its time, its event's type and its message.
  model::SysLog row;
  row.event = tvorm::Json{json::object{{"type", "storageFailed"}, {"data", json::object()}}};
  row.message = "Pool 1 failed";
  row.created_at = tvorm::Time(std::chrono::seconds(1714558900));
  f.publisher->PublishCriticalEvent(row);
  // The second record holds the second event alone; events do not pile up from one record to the
  // next.
  ASSERT_EQ(f.sent->Named(kKnavUpdated), 2u);
  EXPECT_EQ(f.LastData().at("metadata").at("critical_events"),
            json::parse(R"([{"timestamp":1714558900,"event_type":"storageFailed","event_copy":"Pool 1 failed"}])"));
  // An array in place of an object cannot be decoded as an event. The row's time and message stay
  // valid, so the event alone is the reason for sending nothing.
  row.event = tvorm::Json{json::array{1}};
  f.publisher->PublishCriticalEvent(row);
  EXPECT_EQ(f.sent->Named(kKnavUpdated), 2u);
  EXPECT_TRUE(f.Logged("get sys event err:"));
  // The next plain record carries no event.
  f.publisher->OnConsoleStatusChanged();
  // The key is absent, not an empty list. Had no new record been sent, the last data would still
  // be the earlier one with its event, and this would fail.
  EXPECT_FALSE(f.LastData().at("metadata").as_object().contains("critical_events"));
}

TEST(IdentityPublisher, NetworkAndServiceChangesAnnounceTheGlobalCredential) {
  KnavFixture f;
  f.publisher->OnNetworkChanged();
  auto all = f.sent->All();
  // The order is checked too: the record goes first, then the global credential.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].at("name").as_string(), kKnavUpdated);
  EXPECT_EQ(all[1].at("name").as_string(), kGlobalCredentialUpdated);
  EXPECT_TRUE(f.Logged("network changed. publish QVID event: drive_identity_global_credential_updated"));
  EXPECT_TRUE(f.publisher->PostServiceUpdate()("smb"));
  EXPECT_EQ(f.sent->Named(kGlobalCredentialUpdated), 2u);
  EXPECT_TRUE(f.Logged("smb service updated. publish QVID event: drive_identity_global_credential_updated"));
}

// A feed of shared-drive events under the test's hand.
class DriveFeed final : public pellix::observer::subject::Observable<shareddrive::event::Event> {
 public:
  void Register(pellix::observer::subscriber::SubscriberPtr<shareddrive::event::Event> s) override {
    std::lock_guard lock(mu_);
    subs_.push_back(std::move(s));
  }
  void Unregister(const pellix::observer::subscriber::SubscriberPtr<shareddrive::event::Event>& s) override {
    std::lock_guard lock(mu_);
    // An entry is removed by comparing pointers, so the publisher has to pass the subscriber it
    // registered; an unknown one changes nothing.
    std::erase(subs_, s);
  }
  void Publish(const shareddrive::event::Event& e) {
    // The subscribers are copied under the lock and called after it is released, so a callback may
    // register or unregister without waiting on a mutex its own thread holds.
    std::vector<pellix::observer::subscriber::SubscriberPtr<shareddrive::event::Event>> subs;
    {
      std::lock_guard lock(mu_);
      subs = subs_;
    }
    for (const auto& s : subs) s->Invoke(e);
  }
  std::size_t Size() {
    std::lock_guard lock(mu_);
    return subs_.size();
  }

 private:
  std::mutex mu_;
  std::vector<pellix::observer::subscriber::SubscriberPtr<shareddrive::event::Event>> subs_;
};

model::Member MemberOf(const model::Uuid& id) {
  model::Member m;
  m.user.id = id;
  return m;
}

TEST(IdentityPublisher, SharedDriveChangesAnnounceMembersFormerMembersAndManagers) {
  // Each id stands for one source, so a wrong list shows where it came from: mia is the manager,
  // ann and bob come with the events, and cat appears only when the members are loaded.
  const model::Uuid mia = tvorm::NewUuid(), ann = tvorm::NewUuid(), bob = tvorm::NewUuid(), cat = tvorm::NewUuid();
  auto sent = std::make_shared<Sent>();
  auto lines = std::make_shared<pellix::logger::MemoryWriter>();
  std::atomic<bool> fill_fails{false};
  auto publisher = Publisher::New(Quiet(Options{.log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines),
                                   .send = [sent](const auto& e) { return (*sent)(e); },
                                   .fill_members = [&](model::SharedDrive& d) -> pellix::Status {
                                     if (fill_fails) return pellix::Failf("db down");
                                     d.members = std::vector<model::Member>{MemberOf(cat)};
                                     return pellix::Ok();
                                   },
                                   .admin_ids = [mia] { return pellix::Result<std::vector<model::Uuid>>(std::vector{mia}); }}));
  DriveFeed feed;
  publisher->OnSharedDriveChanged(feed);
  // Members given as nullopt mean that the event carries no list and make the publisher load one.
  // An empty vector is a known, empty list and loads nothing, which is why the deactivated case
  // expects mia without cat.
  auto event = [](std::string action, std::optional<std::vector<model::Member>> members,
                  std::optional<shareddrive::event::UpdateExtras> extras = std::nullopt, std::string status = "active") {
    shareddrive::event::Event e{.action = std::move(action), .extras = std::move(extras)};
    e.shared_drive.id = model::FixedUuid("00000000-0000-4000-8000-0000000000d1");
    e.shared_drive.members = std::move(members);
    e.shared_drive.status = std::move(status);
    return e;
  };
  auto S = [](const model::Uuid& id) { return json::value(tvorm::ToString(id)); };
  struct Case {
    std::string name;
    shareddrive::event::Event event;
    json::array want_ids;
    std::string want_reason;
  };
  // With ann as the current member and both ann and bob in the extras, the announcement is ann,
  // bob and mia: ann is in both lists but is named once.
  shareddrive::event::UpdateExtras removed{.update_members = shareddrive::event::UpdateMembers{{MemberOf(ann), MemberOf(bob)}}};
  // Both status cases share these extras, so it is the drive's own status that chooses between
  // "deactivated" and "reactivated".
  shareddrive::event::UpdateExtras status_changed{.update_status = shareddrive::event::UpdateStatus{"active"}};
  // The last case covers two rules: an action with no wording of its own is logged as "updated",
  // and mia, both member and manager, is announced once.
  const std::vector<Case> cases = {
      {"created", event("create", std::vector{MemberOf(ann)}), {S(ann), S(mia)}, "created"},
      {"a member removed", event("update", std::vector{MemberOf(ann)}, removed), {S(ann), S(bob), S(mia)}, "updated"},
      {"members loaded when the event has none", event("delete", std::nullopt), {S(cat), S(mia)}, "deleted"},
      {"deactivated", event("update", std::vector<model::Member>{}, status_changed, "deactivated"), {S(mia)}, "deactivated"},
      {"reactivated", event("update", std::vector<model::Member>{}, status_changed, "active"), {S(mia)}, "reactivated"},
      {"another action", event("move", std::vector{MemberOf(mia)}), {S(mia)}, "updated"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::size_t before = sent->All().size();
    feed.Publish(tc.event);
    // The feed only starts a task, so the event arrives later. Waiting for exactly one more event
    // also keeps the tasks of successive cases apart.
    ASSERT_TRUE(Eventually([&] { return sent->All().size() == before + 1; }));
    auto last = sent->All().back();
    EXPECT_EQ(last.at("name").as_string(), kUserCredentialUpdated);
    std::vector<std::string> got, want;
    for (const auto& id : last.at("payload").at("data").at("user_ids").as_array()) got.emplace_back(id.as_string());
    for (const auto& id : tc.want_ids) want.emplace_back(id.as_string());
    // Both lists are compared without regard to order, but with duplicates counted.
    EXPECT_THAT(got, ::testing::UnorderedElementsAreArray(want));
    bool logged = false;
    for (const auto& l : lines->Lines()) logged |= l.find("shared drive 00000000-0000-4000-8000-0000000000d1 " + tc.want_reason + ".") != std::string::npos;
    EXPECT_TRUE(logged) << tc.want_reason;
  }
  // Members that cannot be loaded: nothing is announced.
  fill_fails = true;
  const std::size_t before = sent->All().size();
  feed.Publish(event("delete", std::nullopt));
  // An event that never comes cannot be waited for, so the wait is for the log line that marks the
  // failure; only then is the count compared.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& l : lines->Lines()) {
      if (l.find("on shared drive changed: fill shared drive members: db down") != std::string::npos) return true;
    }
    return false;
  }));
  EXPECT_EQ(sent->All().size(), before);
  // The feed is declared after the publisher and so is destroyed first; Stop has to unregister
  // from it before the test ends.
  publisher->Stop();
  EXPECT_EQ(feed.Size(), 0u);
}

TEST(IdentityPublisher, ARenamedDriveWaitsTheDelayAndStopEndsTheWait) {
  const model::Uuid ann = tvorm::NewUuid();
  // The 30 ms delay is waited out and must end in an announcement. The one-hour delay can only end
  // through Stop, so a Stop that did not cancel the wait would hang here.
  for (const auto delay : {std::chrono::milliseconds(30), std::chrono::milliseconds(std::chrono::hours(1))}) {
    auto sent = std::make_shared<Sent>();
    auto publisher = Publisher::New(Quiet(Options{.send = [sent](const auto& e) { return (*sent)(e); },
                                     .admin_ids = [] { return pellix::Result<std::vector<model::Uuid>>(std::vector<model::Uuid>{}); },
                                     .rename_delay = delay}));
    DriveFeed feed;
    publisher->OnSharedDriveChanged(feed);
    // The update_name extra is what marks this update as a rename and so brings in the delay.
    shareddrive::event::Event e{.action = "update",
                                .extras = shareddrive::event::UpdateExtras{.update_name = shareddrive::event::UpdateName{"Old"}}};
    e.shared_drive.members = std::vector{MemberOf(ann)};
    // Taken before the event is published, so the measured time covers the whole delay and a slow
    // machine can only lengthen it.
    const auto start = std::chrono::steady_clock::now();
    feed.Publish(e);
    if (delay < std::chrono::seconds(1)) {
      ASSERT_TRUE(Eventually([&] { return sent->All().size() == 1; }));
      EXPECT_GE(std::chrono::steady_clock::now() - start, delay);
      publisher->Stop();
    } else {
      publisher->Stop();  // returns once the waiting task has ended
      // A cancelled wait sends nothing; it does not send early.
      EXPECT_TRUE(sent->All().empty());
    }
  }
}

// A publisher missing a collaborator is refused where it is made, naming the member.
TEST(IdentityPublisher, APublisherMissingACollaboratorIsRefused) {
  // Each round drops one function from a copy of this complete set, so the refusal can only be due
  // to that member.
  const Options full = Quiet({});
  const std::vector<std::pair<std::string, std::function<void(Options&)>>> drops = {
      {"send", [](Options& o) { o.send = nullptr; }},
      {"any_pool_provisioned", [](Options& o) { o.any_pool_provisioned = nullptr; }},
      {"console_applications", [](Options& o) { o.console_applications = nullptr; }},
      {"user_id_of", [](Options& o) { o.user_id_of = nullptr; }},
      {"fill_members", [](Options& o) { o.fill_members = nullptr; }},
      {"admin_ids", [](Options& o) { o.admin_ids = nullptr; }},
  };
  for (const auto& [member, drop] : drops) {
    Options o = full;
    drop(o);
    try {
      (void)Publisher::New(std::move(o));
      // Does not end the test, so the remaining members are still tried.
      ADD_FAILURE() << "made without " << member;
    } catch (const pellix::MissingDependency& e) {
      // The text names the type and the member, for example "qvid::Options.send is required".
      EXPECT_THAT(e.what(), ::testing::HasSubstr("qvid::Options." + member + " is required"));
    }
  }
  // The counter-check: the same options with nothing dropped are accepted.
  EXPECT_NE(Publisher::New(full), nullptr);
}

}  // namespace
}  // namespace tavix::qvid
