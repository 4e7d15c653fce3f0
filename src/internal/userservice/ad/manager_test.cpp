/*
 * Checks the manager's decisions against in-memory fakes of its collaborators and a real migrated
 * database. Most tests build a manager with Make, call ObserveStart and then PollOnce on the
 * test's own thread, and move the fake clock between cycles, so each cycle is repeatable. The
 * fakes record requests, events and notices as strings, which the tests compare in order. Two
 * tests call Start and use the system clock, because there the worker thread itself is under test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/model/modeltest/modeltest.h"
#include "internal/userservice/ad/ad.h"
#include "pellix/testing/eventually.h"
#include "pkg/tvorm/codec.h"

namespace tavix::userservice::ad {
namespace {

using drive_config::client::SambaADConfigStatus;
using drive_config::client::SambaADErrorCode;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

constexpr auto E = SambaADConfigStatus::kEnabled;
constexpr auto D = SambaADConfigStatus::kDisabled;

SambaADTestResult Joined() {
  return {.winbind_installed = true, .winbind_active = true, .hosts_config = E, .krb5_config = E, .samba_config = E,
          .test_join = true, .winbind_ping = true, .domain = "corp.example", .workgroup = "CORP"};
}
// The fields not named keep their defaults, which must mean inactive, no passed test join and no
// domain for this to read as disabled.
SambaADTestResult Left() {
  return {.winbind_installed = true, .hosts_config = D, .krb5_config = D, .samba_config = D};
}
SambaADTestResult Broken() {  // a domain, but winbind is down: "error"
  auto r = Joined();
  r.winbind_active = false;
  return r;
}

// Apart from the empty and untouched probes, the rows change Joined or Left by a field or two, so
// a failing row points at the condition that broke.
TEST(ProbeStatus, Rule) {
  struct Case {
    std::string name;
    std::optional<SambaADTestResult> probe;
    std::string_view want;
  };
  auto with = [](SambaADTestResult r, auto f) {
    f(r);
    return r;
  };
  const std::vector<Case> cases{
      {"no result", std::nullopt, kStatusUnknown},
      {"winbind missing", SambaADTestResult{}, kStatusUnsupported},
      {"winbind missing with a domain", with(Joined(), [](auto& r) { r.winbind_installed = false; }), kStatusUnsupported},
      {"joined", Joined(), kStatusEnabled},
      {"joined, winbind inactive", Broken(), kStatusError},
      {"joined, test join fails", with(Joined(), [](auto& r) { r.test_join = false; }), kStatusError},
      {"joined, krb5 disabled", with(Joined(), [](auto& r) { r.krb5_config = D; }), kStatusError},
      {"joined, ping and workgroup play no part",
       with(Joined(), [](auto& r) {
         r.winbind_ping = false;
         r.workgroup.clear();
       }),
       kStatusEnabled},
      {"left", Left(), kStatusDisabled},
      {"left, krb5 still enabled", with(Left(), [](auto& r) { r.krb5_config = E; }), kStatusError},
      {"left, winbind still active", with(Left(), [](auto& r) { r.winbind_active = true; }), kStatusError},
      {"left, a test join passes", with(Left(), [](auto& r) { r.test_join = true; }), kStatusError},
      {"left, hosts unspecified", with(Left(), [](auto& r) { r.hosts_config = SambaADConfigStatus::kUnspecified; }),
       kStatusError},
  };
  for (const auto& c : cases) EXPECT_EQ(ProbeStatus(c.probe), c.want) << c.name;
}

// Joins the DC values with dots, matches the attribute name in either case and keeps the case of
// the value. A DN without DC parts is a success with an empty string, not an error.
TEST(DomainFromDN, Table) {
  struct Case {
    std::string dn;
    std::string want;
  };
  const std::vector<Case> cases{
      {"CN=Admin,OU=IT,DC=corp,DC=example,DC=com", "corp.example.com"},
      {"cn=x,dc=Corp,dc=Example", "Corp.Example"},
      {"CN=Admin,OU=IT", ""},
      {"", ""},
      {"cn=a\\,b,dc=corp", "corp"},
  };
  for (const auto& c : cases) {
    auto got = DomainFromDN(c.dn);
    ASSERT_TRUE(got) << c.dn << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.dn;
  }
  // A part without an equals sign, a part with an empty attribute name, and an escape with nothing
  // after it.
  for (std::string_view bad : {"nonsense", "cn=a,=b", "cn=a\\"}) EXPECT_FALSE(DomainFromDN(bad)) << bad;
}

// The first CN wins, and an escaped comma belongs to the name. Input that can't be parsed or has
// no CN comes back whole, so the caller still has a user to log in with.
TEST(UsernameFromDN, Table) {
  EXPECT_EQ(UsernameFromDN("CN=Jane Doe,OU=Staff,DC=corp,DC=example"), "Jane Doe");
  EXPECT_EQ(UsernameFromDN("OU=Staff,cn=second,cn=third"), "second");
  EXPECT_EQ(UsernameFromDN("cn=a\\,b,dc=corp"), "a,b");
  EXPECT_EQ(UsernameFromDN("not a dn"), "not a dn");
  EXPECT_EQ(UsernameFromDN("ou=x,dc=corp"), "ou=x,dc=corp");
}

// ---- fakes ------------------------------------------------------------------------

struct FakeSamba : SambaADClient {
  // The tests that call Start reach this fake from the worker while the test thread reads it.
  std::mutex mu;
  SambaADTestResult state = Left();  // what a probe answers
  std::optional<pellix::Error> probe_error;
  std::optional<SambaADEnableResult> refuse;  // a join answered with this code
  std::optional<pellix::Error> enable_error;
  std::vector<std::string> calls;
  int joins = 0;

  pellix::Status SambaADDisable(const pellix::Context&, const std::string& username, const std::string&) override {
    std::lock_guard lock(mu);
    calls.push_back("disable " + username);
    // Changes what the next probe answers, so the manager's test after the leave sees a machine
    // outside the domain.
    state = Left();
    return pellix::Ok();
  }
  EnableAnswer SambaADEnable(const pellix::Context&, const std::string& domain, const std::string& workgroup,
                             const std::string& self_ip, const std::string& username, const std::string&) override {
    // Counts the attempt before it may fail, so joins includes refused ones. A set enable_error
    // wins over refuse; neither changes state, so later probes still see the machine as not
    // joined.
    std::lock_guard lock(mu);
    calls.push_back(fmt::format("enable {} {} {} {}", domain, workgroup, self_ip, username));
    ++joins;
    if (enable_error) return {std::nullopt, pellix::Fail(*enable_error)};
    if (refuse) return {refuse, pellix::Ok()};
    state = Joined();
    return {SambaADEnableResult{}, pellix::Ok()};
  }
  pellix::Result<std::optional<SambaADTestResult>> SambaADTest(const pellix::Context&) override {
    std::lock_guard lock(mu);
    calls.push_back("test");
    if (probe_error) return pellix::Fail(*probe_error);
    return std::optional<SambaADTestResult>(state);
  }
  pellix::Status SambaADUpdateUsernameMap(const pellix::Context&, const std::vector<SambaADUsernameMapEntry>&) override {
    return pellix::Ok();
  }
  std::vector<std::string> Changes() {  // the joins and leaves, without the probes
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& c : calls) {
      if (c != "test") out.push_back(c);
    }
    return out;
  }
};

struct FakeDirectory : Directory {
  std::mutex mu;
  // Without a configuration set by the test, a poll takes the path of a removed directory.
  pellix::Result<zulmgo::ADConfig> cfg = pellix::Fail(zulmgo::kDirectoryNotRegistered);
  zulmgo::ADImportRecord import{};
  std::map<std::string, zulmgo::TavosUser> users;
  // Atomic because StopForgetsTheRun polls it without the mutex while the worker counts.
  std::atomic<int> config_reads = 0;
  pellix::Result<zulmgo::ADConfig> GetADConfig(const pellix::Context&, std::string_view) override {
    std::lock_guard lock(mu);
    ++config_reads;
    return cfg;
  }
  pellix::Result<zulmgo::ADImportRecord> GetLastADImportRecord(const pellix::Context&, std::string_view) override {
    return import;
  }
  pellix::Result<std::map<std::string, zulmgo::TavosUser>> UsersByID(const pellix::Context&) override { return users; }
};

struct FakeSwitch : ServiceSwitch {
  bool on = false;
  pellix::Result<bool> ServiceEnabled(const pellix::Context&, std::string_view name) override {
    // Checks in each cycle that the manager asks about the right service.
    EXPECT_EQ(name, "ad-integration");
    return on;
  }
};

struct FakeDNS : DomainLocator {
  bool fail = false;
  std::vector<std::string> asked;
  pellix::Result<std::string> LookupSelfIP(const pellix::Context&, const std::string& domain) override {
    asked.push_back(domain);
    // An empty domain fails like an unknown host, which lets a root DN without DC parts end as a
    // DNS failure.
    if (fail || domain.empty()) return pellix::Failf("lookup _ldap._tcp.{}: no such host", domain);
    return std::string("192.0.2.10");
  }
};

struct FakeQueries : DirectoryQueries {
  // One list for all kinds of call, so the tests can check their order as well. It has no lock:
  // the tests that read it run the cycles on their own thread.
  std::vector<std::string> calls;
  pellix::Result<std::string> Workgroup(const pellix::Context&, const std::string&, const zulmgo::ADConfig&) override {
    return std::string("CORP");
  }
  void UpdateAllLogonNames(const pellix::Context&, const zulmgo::ADConfig&, bool force_map) override {
    calls.push_back(force_map ? "names forced" : "names");
  }
  void ApplyPendingLogonNames(const pellix::Context&) override { calls.push_back("pending"); }
  void DropPendingLogonNames() override { calls.push_back("drop"); }
  void ScheduleUsernameMapRefresh() override { calls.push_back("map"); }
};

struct FakeNotices : Notices {
  std::mutex mu;
  int status_events = 0;
  std::vector<std::string> events, notices, emails, credentials;
  pellix::Status PublishStatusChanged() override {
    std::lock_guard lock(mu);
    ++status_events;
    return pellix::Ok();
  }
  void RaiseEvent(const DirectoryEvent& e, const std::string& host) override {
    std::lock_guard lock(mu);
    // An event without a host ends in a blank, which the expected strings must contain too.
    events.push_back(fmt::format("{}/{} {}", e.legacy_type, e.catalogue_message, host));
  }
  void NotifyAdmins(std::string_view type) override {
    std::lock_guard lock(mu);
    notices.emplace_back(type);
  }
  pellix::Status SendEmail(const std::vector<std::string>& to, std::string_view type) override {
    emails.push_back(fmt::format("{} {}", type, fmt::join(to, ",")));
    return pellix::Ok();
  }
  void UpdateUserCredentials(std::string_view reason, const std::vector<model::Uuid>& ids) override {
    credentials.push_back(fmt::format("{} {}", reason, ids.size()));
  }
};

zulmgo::ADConfig Config(std::string status = "ACTIVATED") {
  return {.bind_dn = "CN=Join Admin,CN=Users,DC=corp,DC=example",
          .host = "dc1.corp.example",
          .port = 389,
          .root_dn = "DC=corp,DC=example",
          .bind_password = "s3cret",
          .status = std::move(status)};
}

const std::string kOwner = "10000000-0000-4000-8000-000000000001";

class ManagerTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // Without a marker row, ObserveStart loads the setup notice as not sent.
    Exec("DELETE FROM ongoing_alerts");
  }
  // On the fake clock unless told otherwise; a started manager needs the real one, whose
  // 5-second wait Stop ends.
  std::shared_ptr<Manager> Make(pellix::clock::Clock* on = nullptr) { return New(Full(on)); }
  // Every collaborator, as the daemon sets them.
  Deps Full(pellix::clock::Clock* on = nullptr) {
    // Copies the shared pointers as they are now, so a test that replaces a fake has to do it
    // before calling Make. Later changes inside a fake still reach the manager.
    return Deps{.log = pellix::logger::Discard(),
                    .db = Db(),
                    .samba = samba,
                    .directory = directory,
                    .services = services,
                    .dns = dns,
                    .queries = queries,
                    .notices = notices,
                    .is_setup = [this] { return setup; },
                    .owner_id = [] { return kOwner; },
                    .clock = on != nullptr ? on : &clock};
  }
  int MarkerRows() {
    // A failed query gives -1, which can't be mistaken for no rows.
    auto row = Db()->QueryRow(pellix::Context::Background(), "SELECT count(*)::text FROM ongoing_alerts WHERE key = $1",
                              kSetupNoticeKey);
    return row && *row ? std::stoi(std::string((**row)[0].Text())) : -1;
  }
  const pellix::Context ctx = pellix::Context::Background();
  pellix::clock::FakeClock clock;
  bool setup = true;
  std::shared_ptr<FakeSamba> samba = std::make_shared<FakeSamba>();
  std::shared_ptr<FakeDirectory> directory = std::make_shared<FakeDirectory>();
  std::shared_ptr<FakeSwitch> services = std::make_shared<FakeSwitch>();
  std::shared_ptr<FakeDNS> dns = std::make_shared<FakeDNS>();
  std::shared_ptr<FakeQueries> queries = std::make_shared<FakeQueries>();
  std::shared_ptr<FakeNotices> notices = std::make_shared<FakeNotices>();
};

// A wiring that leaves out a collaborator of the directory join fails where the manager is
// made, naming the member; the queries come later (SetQueries) and may be left out.
TEST_F(ManagerTest, EachRequiredCollaboratorLeftUnsetRefusesTheManager) {
  // Each entry clears one member and names it, as the exception text must contain that same name.
  const std::vector<std::pair<std::string, std::function<void(Deps&)>>> drops = {
      {"db", [](Deps& d) { d.db = nullptr; }},
      {"samba", [](Deps& d) { d.samba = nullptr; }},
      {"directory", [](Deps& d) { d.directory = nullptr; }},
      {"services", [](Deps& d) { d.services = nullptr; }},
      {"dns", [](Deps& d) { d.dns = nullptr; }},
      {"notices", [](Deps& d) { d.notices = nullptr; }},
      {"is_setup", [](Deps& d) { d.is_setup = nullptr; }},
      {"owner_id", [](Deps& d) { d.owner_id = nullptr; }},
  };
  for (const auto& [name, drop] : drops) {
    SCOPED_TRACE(name);
    Deps d = Full();
    drop(d);
    EXPECT_THAT([&] { (void)New(std::move(d)); },
                ::testing::ThrowsMessage<pellix::MissingDependency>(
                    ::testing::HasSubstr("userservice::ad::Deps." + name + " is required")));
  }
  Deps d = Full();
  // These three may be unset together: the constructor puts in a discarding logger and the system
  // clock, and the manager tests queries before each use.
  d.log = nullptr;
  d.queries = nullptr;
  d.clock = nullptr;
  EXPECT_NO_THROW((void)New(std::move(d)));
}

// One poll cycle from a known join state: what it asks of the configuration service, the
// events it raises and the status it leaves.
TEST_F(ManagerTest, PollCycleDecisions) {
  struct Case {
    std::string name;
    SambaADTestResult state;
    pellix::Result<zulmgo::ADConfig> cfg;
    bool switch_on;
    std::vector<std::string> want_changes;
    std::vector<std::string> want_events;
    StatusPair want;
  };
  // Ends in a blank because a new manager holds no configuration when the read fails, so the host
  // is empty. The last row appends the host, since there the configuration was stored before the
  // leave.
  const std::string removed = "adForSMBRemoved/DirectoryIntegrationRemovedV1 ";
  const std::vector<Case> cases{
      {"directory not registered, joined: leave as removed", Joined(), pellix::Fail(zulmgo::kDirectoryNotRegistered),
       true, {"disable "}, {removed}, {"disabled", "none"}},
      {"invalid LDAP config, left: nothing to leave", Left(), pellix::Fail(zulmgo::kInvalidLDAPConfig), true, {}, {},
       {"disabled", "none"}},
      {"not an AD config, broken join: leave", Broken(), pellix::Fail(zulmgo::kNotAnADConfig), false, {"disable "},
       {removed}, {"disabled", "none"}},
      {"HTTP 502 with an erroneous join: leave", Broken(), pellix::Failf("HTTP 502 Bad Gateway, body: {{}}"), true,
       {"disable "}, {removed}, {"disabled", "none"}},
      {"HTTP 502 while disabled: nothing", Left(), pellix::Failf("HTTP 502 Bad Gateway, body: {{}}"), true, {}, {},
       {"disabled", "none"}},
      {"HTTP 502 while joined: the join stays", Joined(), pellix::Failf("HTTP 502 Bad Gateway, body: {{}}"), true, {}, {},
       {"enabled", "none"}},
      {"another failure: nothing", Broken(), pellix::Failf("dial: connection refused"), true, {}, {}, {"error", "unknown"}},
      {"deactivated: leave with the bind user", Joined(), Config("DEACTIVATED"), true, {"disable Join Admin"},
       {"adForSMBDisabled/DirectoryIntegrationDeactivatedV1 dc1.corp.example"}, {"disabled", "none"}},
      {"switch on, left: join", Left(), Config(), true, {"enable corp.example CORP 192.0.2.10 Join Admin"},
       {"adForSMBEnabled/DirectoryIntegrationSetUpV1 dc1.corp.example"}, {"enabled", "none"}},
      {"switch on, joined: keep the join", Joined(), Config(), true, {}, {}, {"enabled", "none"}},
      {"switch off, joined: leave as removed", Joined(), Config(), false, {"disable Join Admin"},
       {removed + "dc1.corp.example"}, {"disabled", "none"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New fakes per row keep recorded calls and events apart. The directory and the switch are
    // reused, as each row sets the values it needs.
    samba = std::make_shared<FakeSamba>();
    notices = std::make_shared<FakeNotices>();
    samba->state = c.state;
    directory->cfg = c.cfg;
    services->on = c.switch_on;
    auto m = Make();
    // Must run before PollOnce: it fills the held probe, from which the cycle decides whether
    // there is anything to leave.
    ASSERT_TRUE(m->ObserveStart(ctx));
    m->PollOnce(ctx);
    EXPECT_EQ(samba->Changes(), c.want_changes);
    EXPECT_EQ(notices->events, c.want_events);
    EXPECT_EQ(m->Status(), c.want);
  }
}

// The first cycle leaves and marks the leave as temporary, the second stores the configuration
// again, and the third finds the machine outside the domain and raises just the removed event. The
// host in that event comes from the configuration held by the second cycle.
TEST_F(ManagerTest, DeactivatedThenRemovedRaisesRemovedWithoutASecondLeave) {
  samba->state = Joined();
  directory->cfg = Config("DEACTIVATED");
  auto m = Make();
  ASSERT_TRUE(m->ObserveStart(ctx));
  m->PollOnce(ctx);  // leaves with the bind user, which drops the held configuration
  m->PollOnce(ctx);  // still deactivated: held again, nothing to leave
  directory->cfg = pellix::Fail(zulmgo::kDirectoryNotRegistered);
  m->PollOnce(ctx);
  EXPECT_EQ(samba->Changes(), std::vector<std::string>{"disable Join Admin"});
  EXPECT_THAT(notices->events, ElementsAre("adForSMBDisabled/DirectoryIntegrationDeactivatedV1 dc1.corp.example",
                                           "adForSMBRemoved/DirectoryIntegrationRemovedV1 dc1.corp.example"));
}

TEST_F(ManagerTest, AJoinMadeOnceRaisesOneEventAndOneCredentialReport) {
  // With no rows the credential report still goes out, with a count of 0.
  Exec("DELETE FROM shadow_user_secrets");
  directory->cfg = Config();
  services->on = true;
  auto m = Make();
  ASSERT_TRUE(m->ObserveStart(ctx));
  m->PollOnce(ctx);
  m->PollOnce(ctx);
  clock.Advance(6min);  // the held probe is stale: probed again, reads "enabled"
  m->PollOnce(ctx);
  EXPECT_EQ(samba->joins, 1);
  EXPECT_EQ(notices->events.size(), 1u);
  EXPECT_THAT(notices->credentials, ElementsAre("ad enabled 0"));
  // The join in the first cycle schedules the map once; after that, each of the three cycles
  // applies the pending names, as there is no new import.
  EXPECT_THAT(queries->calls, ElementsAre("map", "pending", "pending", "pending"));
  EXPECT_EQ(m->Workgroup(), "CORP");
}

// The first cycle runs before the first enable is done, so it forces the map and leaves the import
// unrecorded. The second sees created_at 100 as new once more and stores it, which lets the third
// go on to the pending names.
TEST_F(ManagerTest, AFinishedImportReadsTheLogonNamesTwiceAroundTheJoin) {
  directory->cfg = Config();
  directory->import = {.created_at = 100, .status = 3};
  services->on = true;
  auto m = Make();
  ASSERT_TRUE(m->ObserveStart(ctx));
  m->PollOnce(ctx);  // joins, then reads with the map forced; the import is not recorded yet
  m->PollOnce(ctx);  // reads again and records the import
  m->PollOnce(ctx);  // nothing new: the pending names
  EXPECT_THAT(queries->calls, ElementsAre("map", "names forced", "names", "pending"));
}

// The refused join leaves the probe at disabled, and the logon name update goes by the probe, not
// by the error code in Status. The pending names aren't applied either, because a new import ends
// the cycle first.
TEST_F(ManagerTest, LogonNamesAreNotReadWithoutAJoin) {
  samba->refuse = SambaADEnableResult{SambaADErrorCode(7), "bad password"};
  directory->cfg = Config();
  directory->import = {.created_at = 100, .status = 3};
  services->on = true;
  auto m = Make();
  ASSERT_TRUE(m->ObserveStart(ctx));
  m->PollOnce(ctx);
  EXPECT_THAT(queries->calls, IsEmpty()) << "disabled: silently nothing";
}

// The event count follows the published pair: a cycle that leaves status and code as they were
// adds nothing.
TEST_F(ManagerTest, StatusChangesPublishOneEventEach) {
  directory->cfg = Config();
  services->on = true;
  auto m = Make();
  ASSERT_TRUE(m->ObserveStart(ctx));  // unknown -> disabled
  EXPECT_EQ(notices->status_events, 1);
  m->PollOnce(ctx);  // disabled -> enabled
  EXPECT_EQ(notices->status_events, 2);
  m->PollOnce(ctx);  // unchanged
  EXPECT_EQ(notices->status_events, 2);
}

// Refused joins in a row on the fake clock: the retry gate, the code, the events and the
// notices of each kind of failure.
TEST_F(ManagerTest, FailureAccounting) {
  struct Case {
    std::string name;
    std::function<void(FakeSamba&, FakeDNS&)> fault;
    std::string want_code;
    std::vector<std::string> want_events;  // after three failures
    std::vector<std::string> want_notices;
  };
  // The general event comes at the third failure for every kind but the missing permission, which
  // has its own event and notice from the first failure on. A DNS failure raises this event too,
  // but with its own notice.
  const std::string auth = "adForSMBEnableError/DirectoryIntegrationAuthenticationFailedV1 dc1.corp.example";
  const std::vector<Case> cases{
      {"join request fails", [](FakeSamba& s, FakeDNS&) { s.enable_error = pellix::Error("rpc: unavailable"); },
       "unknown", {auth}, {"AD_AUTHENTICATION_FAILED"}},
      {"join refused", [](FakeSamba& s, FakeDNS&) { s.refuse = SambaADEnableResult{SambaADErrorCode(7), "bad password"}; },
       "unknown", {auth}, {"AD_AUTHENTICATION_FAILED"}},
      {"no permission to join",
       [](FakeSamba& s, FakeDNS&) { s.refuse = SambaADEnableResult{SambaADErrorCode::kNoPermissionToJoin, "denied"}; },
       "noPermissionToJoin",
       {"adForSMBEnableErrorNoPerm/DirectoryIntegrationPermissionFailedV1 dc1.corp.example"},
       {"INVALID_AD_ACCOUNT_PERMISSIONS"}},
      {"domain controller not found", [](FakeSamba&, FakeDNS& d) { d.fail = true; }, "dnsLookupFailed", {auth},
       {"AD_DOMAIN_NOT_FOUND"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    samba = std::make_shared<FakeSamba>();
    dns = std::make_shared<FakeDNS>();
    notices = std::make_shared<FakeNotices>();
    c.fault(*samba, *dns);
    directory->cfg = Config();
    services->on = true;
    auto m = Make();
    ASSERT_TRUE(m->ObserveStart(ctx));
    // Every attempt asks DNS first.
    auto attempts = [&] { return static_cast<int>(dns->asked.size()); };
    // Fails at 0, 5 and 10 seconds and ends at 15. The poll after 4 more minutes is 4:05 past the
    // third failure and is held back; the one a minute later is at 5:05 and goes through.
    for (int i = 0; i < 3; ++i) {
      m->PollOnce(ctx);
      clock.Advance(5s);
    }
    EXPECT_EQ(attempts(), 3);
    EXPECT_EQ(m->Status(), (StatusPair{"error", c.want_code}));
    EXPECT_EQ(notices->events, c.want_events);
    EXPECT_EQ(notices->notices, c.want_notices);
    // Slowed down: nothing within 5 minutes of the third failure, one attempt after.
    clock.Advance(4min);
    m->PollOnce(ctx);
    EXPECT_EQ(attempts(), 3);
    clock.Advance(1min);
    m->PollOnce(ctx);
    EXPECT_EQ(attempts(), 4);
    // Stopped after the twentieth failure.
    for (int i = 0; i < 30; ++i) {
      clock.Advance(5min);
      m->PollOnce(ctx);
    }
    // Four attempts were made before the loop, so its first 16 rounds bring the count to 20 and
    // the other 14 make none.
    EXPECT_EQ(attempts(), 20);
    EXPECT_EQ(notices->events, c.want_events) << "each kind of notice once";
    EXPECT_EQ(notices->notices, c.want_notices);
  }
}

// Seven failures 5 minutes apart all pass the slowed gate. The next cycle finds the held probe too
// old, asks Samba again and sees the join, which clears the error code without another attempt.
TEST_F(ManagerTest, AnEnabledProbeResetsTheAccounting) {
  samba->refuse = SambaADEnableResult{SambaADErrorCode(7), "bad password"};
  directory->cfg = Config();
  services->on = true;
  auto m = Make();
  ASSERT_TRUE(m->ObserveStart(ctx));
  for (int i = 0; i < 7; ++i) {
    m->PollOnce(ctx);
    clock.Advance(5min);
  }
  ASSERT_EQ(m->Status(), (StatusPair{"error", "unknown"}));
  samba->state = Joined();  // joined from elsewhere; the stale probe sees it
  clock.Advance(5min);
  m->PollOnce(ctx);
  EXPECT_EQ(m->Status(), (StatusPair{"enabled", "none"}));
}

// Unsupported here comes from the configuration, not the probe: winbind is installed, but without
// a password no join request may go out.
TEST_F(ManagerTest, NoBindPasswordMakesTheIntegrationUnsupported) {
  auto cfg = Config();
  cfg.bind_password.clear();
  directory->cfg = cfg;
  services->on = true;
  auto m = Make();
  ASSERT_TRUE(m->ObserveStart(ctx));
  m->PollOnce(ctx);
  EXPECT_EQ(m->Status(), (StatusPair{"unsupported", "none"}));
  EXPECT_THAT(samba->Changes(), IsEmpty());
}

// The DN parses, so the domain is an empty string and the failure comes from the lookup. The
// notice goes out after this first failure, while the general event would wait for the third.
TEST_F(ManagerTest, ADomainWithoutDcComponentsFailsAsADNSFailure) {
  auto cfg = Config();
  cfg.root_dn = "OU=Staff";
  directory->cfg = cfg;
  services->on = true;
  auto m = Make();
  ASSERT_TRUE(m->ObserveStart(ctx));
  m->PollOnce(ctx);
  EXPECT_EQ(m->Status(), (StatusPair{"error", "dnsLookupFailed"}));
  EXPECT_THAT(notices->notices, ElementsAre("AD_DOMAIN_NOT_FOUND"));
}

// Follows the marker through managers that share one database and one set of fakes. The lists in
// notices keep growing across the blocks, so an unchanged list shows that nothing was sent again.
TEST_F(ManagerTest, SetupNoticeIsSentOncePerConfiguredDirectory) {
  const auto admin = *tvorm::ParseUuid("10000000-0000-4000-8000-0000000000a1");
  const auto other = *tvorm::ParseUuid("10000000-0000-4000-8000-0000000000a2");
  for (auto [id, name] : {std::pair{admin, "alice"}, {other, "olaf"}}) {
    Exec("INSERT INTO users (id, username, status) VALUES ($1::uuid, $2, 'active') ON CONFLICT DO NOTHING",
         tvorm::ToString(id), name);
    Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid) ON CONFLICT DO NOTHING",
         tvorm::ToString(model::kManagerGroupID), tvorm::ToString(id));
  }
  directory->users[tvorm::ToString(admin)].sso_id = "sso-alice";
  directory->users[tvorm::ToString(other)];  // no SSO id: skipped
  directory->cfg = Config();
  services->on = false;
  {
    // Each block ends with the manager destroyed, so what the next one knows about the notice
    // comes from the marker row.
    auto m = Make();
    ASSERT_TRUE(m->ObserveStart(ctx));
    m->PollOnce(ctx);
    m->PollOnce(ctx);
  }
  EXPECT_THAT(notices->notices, ElementsAre("AD_SMB_SETUP"));
  EXPECT_THAT(notices->emails, ElementsAre("drive-app-ad-smb-setup sso-alice"));
  EXPECT_EQ(MarkerRows(), 1);

  // A restart reads the marker: nothing again.
  {
    auto m = Make();
    ASSERT_TRUE(m->ObserveStart(ctx));
    m->PollOnce(ctx);
  }
  EXPECT_THAT(notices->notices, ElementsAre("AD_SMB_SETUP"));

  // Deactivated, then configured again: once more.
  directory->cfg = Config("DEACTIVATED");
  {
    auto m = Make();
    ASSERT_TRUE(m->ObserveStart(ctx));
    m->PollOnce(ctx);
    EXPECT_EQ(MarkerRows(), 0);
    // Back to an active configuration with the service still off, within the same manager: the
    // deactivated cycle has cleared the flag in memory as well as the row.
    directory->cfg = Config();
    m->PollOnce(ctx);
  }
  EXPECT_EQ(MarkerRows(), 1);
  EXPECT_THAT(notices->notices, ElementsAre("AD_SMB_SETUP", "AD_SMB_SETUP"));
}

// The status becomes unsupported before any configuration is read, even though the directory and
// the switch ask for a join.
TEST_F(ManagerTest, AFailedFirstProbeMakesItUnsupportedAndNothingPolls) {
  samba->probe_error = pellix::Error("dial configsvc: no such file");
  directory->cfg = Config();
  services->on = true;
  auto m = Make(&pellix::clock::System());
  m->Start();
  ASSERT_TRUE(pellix::testing::Eventually([&] { return m->Status().status == "unsupported"; }));
  // Joins the worker first, so the counts below can't change any more.
  m->Stop();
  EXPECT_EQ(directory->config_reads, 0);
  EXPECT_THAT(samba->Changes(), IsEmpty());
}

TEST_F(ManagerTest, StopForgetsTheRun) {
  samba->state = Joined();
  directory->cfg = Config();
  services->on = true;
  auto m = Make(&pellix::clock::System());
  m->Stop();  // never started: nothing
  EXPECT_EQ(m->Status(), StatusPair{});
  m->Start();
  // A configuration read shows that ObserveStart has finished and with it the snapshot. The
  // workgroup alone wouldn't do, since probe_ is set shortly before the snapshot is refreshed.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return directory->config_reads > 0 && m->Workgroup() == "CORP"; }));
  EXPECT_EQ(m->Status(), (StatusPair{"enabled", "none"}));
  m->Stop();
  EXPECT_EQ(m->Status(), (StatusPair{"unknown", "none"}));
  EXPECT_EQ(m->Workgroup(), "");
}

// Compares the whole call list, probes included, because a machine that is already set up must not
// be asked at all. The unchanged status shows that the probe made here isn't kept.
TEST_F(ManagerTest, PreSetup) {
  struct Case {
    std::string name;
    bool is_setup;
    SambaADTestResult state;
    std::vector<std::string> want_calls;
  };
  const std::vector<Case> cases{
      {"set up: no request", true, Joined(), {}},
      {"disabled: only the probe", false, Left(), {"test"}},
      {"winbind missing: only the probe", false, SambaADTestResult{}, {"test"}},
      {"joined: leave without a user", false, Joined(), {"test", "disable "}},
      {"erroneous: leave without a user", false, Broken(), {"test", "disable "}},
  };
  for (const auto& c : cases) {
    samba = std::make_shared<FakeSamba>();
    samba->state = c.state;
    setup = c.is_setup;
    auto m = Make();
    m->PreSetup(ctx);
    EXPECT_EQ(samba->calls, c.want_calls) << c.name;
    EXPECT_EQ(m->Status(), StatusPair{}) << c.name;
  }
}

}  // namespace
}  // namespace tavix::userservice::ad
