#include "internal/service/kinds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include <boost/json.hpp>

#include "internal/acl/errors.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/userservice/events.h"
#include "pellix/testing/closed_database.h"
#include "pellix/testing/eventually.h"
#include "pkg/tvorm/orm.h"
#include "sim/testing/sim.h"

namespace tavix::service {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class FakeMigration final : public ACLMigrationStarter {
 public:
  pellix::Result<model::Uuid> EnableAll(const pellix::Context&) override {
    calls.push_back("enable-all");
    if (nothing) return pellix::Fail(pellix::Error(acl::kNothingToMigrate, "no shared drive needs migration"));
    return tvorm::NewUuid();
  }
  pellix::Status MarkEnabledByDefault(const pellix::Context&) override {
    calls.push_back("mark-enabled-by-default");
    return pellix::Ok();
  }
  bool nothing = false;
  std::vector<std::string> calls;
};

// The kinds against tavsim's configuration service and the real "services" table.
class KindsTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    Exec("DELETE FROM services");
    auto sim = tavsim::testing::Sim::Start();
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    auto [tvdc, st] = drive_config::client::NewClient("unix", sim_->Socket("configsvc"));
    ASSERT_TRUE(st) << st.error().message();
    tvdc_ = tvdc;
    lines_ = std::make_shared<pellix::logger::MemoryWriter>();
    KindDeps d{.db = Db(),
               .tvdc = tvdc_,
               .log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_),
               .events = std::make_shared<userservice::RecordingEventCenter>(),
               .notify_enabled = [](std::string_view) {}};
    migration_ = std::make_shared<FakeMigration>();
    m_ = New(nullptr, nullptr,
             {NewSambaService(d), NewTimeMachineService(d), NewADIntegrationService(d), NewAdvancedACLService(d, migration_)});
  }
  void TearDown() override {
    if (m_) m_->Stop();
    if (sim_) {
      EXPECT_TRUE(sim_->Stop());
    }
  }
  void Unit(std::string_view state) {
    ASSERT_TRUE(sim_->Ctl({{"cmd", "configsvc.set"}, {"key", "services"}, {"value", {{"smbd", state}}}}));
  }
  // The switching requests served since the last call: "OP_..." with the exposure's mode.
  std::vector<std::string> Requests() {
    auto got = sim_->Ctl({{"cmd", "configsvc.journal"}});
    EXPECT_TRUE(got) << got.error().message();
    std::vector<std::string> out;
    if (!got) return out;
    for (const auto& e : got->at("entries").as_array()) {
      std::string op(e.at("op").as_string());
      if (op == "OP_SAMBA_EXPOSURE") {
        auto text = json::serialize(e.at("request"));
        op += text.find("EXTERNAL") != std::string::npos ? " external" : text.find("LOOPBACK") != std::string::npos ? " loopback" : " ?";
      }
      out.push_back(op);
    }
    EXPECT_TRUE(sim_->Ctl({{"cmd", "configsvc.journal.clear"}}));
    return out;
  }
  std::vector<std::string> Rows() { return Strings("SELECT name || ' ' || enable::text FROM services ORDER BY name"); }
  bool Logged(std::string_view text) {
    for (const auto& l : lines_->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::unique_ptr<tavsim::testing::Sim> sim_;
  std::shared_ptr<drive_config::client::Client> tvdc_;
  std::shared_ptr<pellix::logger::MemoryWriter> lines_;
  std::shared_ptr<FakeMigration> migration_;
  std::shared_ptr<Manager> m_;
  pellix::Context ctx_ = pellix::Context::Background();
  model::TavosUser admin_{.id = tvorm::NewUuid(), .username = "ann", .first_name = "Ann", .last_name = "Lee"};
};

TEST_F(KindsTest, ReadsPushTheStoredSwitchAndWriteNothing) {
  struct Case {
    std::string name;
    std::optional<bool> row;  // none: no row
    std::string smbd;         // the unit's state
    bool want;
    std::vector<std::string> requests;
  } cases[] = {
      {"smb", std::nullopt, "inactive", false, {"OP_LINUX_SERVICESTATE", "OP_SAMBA_ACTIVATE", "OP_SAMBA_EXPOSURE loopback"}},
      {"smb", false, "active", false, {"OP_LINUX_SERVICESTATE", "OP_SAMBA_EXPOSURE loopback"}},
      {"smb", true, "active", true, {"OP_LINUX_SERVICESTATE", "OP_SAMBA_EXPOSURE external"}},
      {"smb", true, "failed", true, {"OP_LINUX_SERVICESTATE", "OP_SAMBA_ACTIVATE", "OP_SAMBA_EXPOSURE external"}},
      {"time-machine", std::nullopt, "active", false, {"OP_SAMBA_TIME_MACHINE_DEACTIVATE"}},
      {"time-machine", true, "active", true, {"OP_SAMBA_TIME_MACHINE_ACTIVATE"}},
      {"ad-integration", true, "active", true, {}},
      {"acl", std::nullopt, "active", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.smbd);
    Exec("DELETE FROM services");
    const model::Service* row = c.name == "smb" ? &model::kSambaService : c.name == "time-machine" ? &model::kTimeMachineService
                                : c.name == "acl"                        ? &model::kACLService
                                                                         : &model::kADIntegrationService;
    if (c.row) Exec("INSERT INTO services (id, name, enable) VALUES ($1::uuid, $2, $3)", tvorm::ToString(row->id), row->name, *c.row);
    Unit(c.smbd);
    Requests();
    auto got = m_->GetServiceSettings(ctx_, c.name);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, (model::Service{row->id, row->name, c.want}));
    EXPECT_EQ(Requests(), c.requests);
    EXPECT_EQ(Strings("SELECT count(*)::text FROM services"), (std::vector<std::string>{c.row ? "1" : "0"}));
  }
}

TEST_F(KindsTest, SwitchingSMBAndTimeMachine) {
  Unit("active");
  // Time Machine needs SMB.
  auto st = m_->ActivateService(ctx_, admin_, "time-machine");
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kNotActivated));
  EXPECT_EQ(st.error().message(), "dependency smb: not activated");
  EXPECT_EQ(Rows(), std::vector<std::string>{});
  Requests();

  ASSERT_TRUE(m_->ActivateService(ctx_, admin_, "smb"));
  // The state read reconciles the stored off first, then the switch goes external.
  EXPECT_EQ(Requests(), (std::vector<std::string>{"OP_LINUX_SERVICESTATE", "OP_SAMBA_EXPOSURE loopback", "OP_SAMBA_ACTIVATE",
                                                  "OP_SAMBA_EXPOSURE external"}));
  ASSERT_TRUE(m_->ActivateService(ctx_, admin_, "time-machine"));
  EXPECT_THAT(Requests(), ::testing::Contains("OP_SAMBA_TIME_MACHINE_ACTIVATE"));
  EXPECT_EQ(Rows(), (std::vector<std::string>{"samba true", "time-machine true"}));

  // Off: Time Machine goes first; the server keeps running on loopback.
  ASSERT_TRUE(m_->DeactivateService(ctx_, admin_, "smb"));
  std::vector<std::string> switching;
  for (auto& r : Requests()) {
    if (r == "OP_SAMBA_TIME_MACHINE_DEACTIVATE" || r.starts_with("OP_SAMBA_EXPOSURE") || r == "OP_SAMBA_DEACTIVATE") switching.push_back(r);
  }
  // SMB's state read pushes external; Time Machine is switched off before SMB's own
  // switch goes to loopback.
  EXPECT_EQ(switching, (std::vector<std::string>{"OP_SAMBA_EXPOSURE external", "OP_SAMBA_TIME_MACHINE_DEACTIVATE",
                                                 "OP_SAMBA_EXPOSURE loopback"}));
  EXPECT_EQ(Rows(), (std::vector<std::string>{"samba false", "time-machine false"}));
  EXPECT_TRUE(Logged("samba exposure set to loopback (smb switch turned off, smbd stays running)"));
}

// A switch of SMB or Time Machine that worked is reported for the acting user, each from a
// task of its own; switching on pushes the service's notification, also at start-up. The
// empty user, a switch that fails and a switch to the state the service has report nothing.
TEST_F(KindsTest, SwitchesOfSMBAndTimeMachineAreReported) {
  Unit("active");
  auto events = std::make_shared<userservice::RecordingEventCenter>();
  std::mutex mu;
  std::vector<std::string> notices;
  KindDeps d{.db = Db(), .tvdc = tvdc_, .events = events, .notify_enabled = [&](std::string_view service) {
               std::lock_guard lock(mu);
               notices.emplace_back(service);
             }};
  std::shared_ptr<Manager> m = New(nullptr, nullptr, {NewSambaService(d), NewTimeMachineService(d), NewADIntegrationService(d)});
  const std::string id = tvorm::ToString(admin_.id);
  auto report = [&](const std::string& legacy, const std::string& message) {
    return userservice::RecordingEventCenter::Entry{
        .legacy = userservice::LegacyEvent{.type = legacy, .data = {{"admin", {{"id", id}, {"text", "Ann Lee"}}}}},
        .catalogue = {.message = message, .data = {{"user", "Ann Lee"}}, .panel_data = {{"performedBy", {{"id", id}}}}}};
  };
  auto recorded = [&] {
    std::vector<std::string> out;
    for (const auto& e : events->Entries()) {
      out.push_back(e.catalogue.message);
      const auto want = report(e.legacy ? e.legacy->type : "", e.catalogue.message);
      EXPECT_EQ(e.legacy, want.legacy) << e.catalogue.message;
      EXPECT_EQ(e.catalogue, want.catalogue);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  auto settle = [&](std::size_t n) {
    EXPECT_TRUE(pellix::testing::Eventually([&] { return events->Entries().size() >= n; }));
  };

  // Start-up: the empty user switches SMB on; only the notification goes out.
  ASSERT_TRUE(m->ActivateService(ctx_, model::TavosUser{}, "smb"));
  ASSERT_TRUE(m->DeactivateService(ctx_, model::TavosUser{}, "smb"));
  // The default services are switched on without storage: nothing at all.
  ASSERT_TRUE(m->SetDefaultEnabledServices(ctx_, {"smb"}));
  ASSERT_TRUE(m->DeactivateService(ctx_, model::TavosUser{}, "smb"));
  // A switch the configuration service refuses reports nothing.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "configsvc.fault"}, {"op", "OP_SAMBA_ACTIVATE"}, {"status", 500}, {"count", 0}}));
  EXPECT_FALSE(m->ActivateService(ctx_, admin_, "smb"));
  ASSERT_TRUE(sim_->Ctl({{"cmd", "configsvc.fault.clear"}}));
  Unit("active");

  ASSERT_TRUE(m->ActivateService(ctx_, admin_, "smb"));
  ASSERT_TRUE(m->ActivateService(ctx_, admin_, "time-machine"));
  settle(2);
  EXPECT_EQ(recorded(), (std::vector<std::string>{"SMBConnectivityEnabledV1", "TimeMachineEnabledV1"}));
  // Already on: no switch, no report.
  ASSERT_TRUE(m->ActivateService(ctx_, admin_, "smb"));
  // SMB off takes Time Machine with it, for the same user.
  ASSERT_TRUE(m->DeactivateService(ctx_, admin_, "smb"));
  settle(4);
  m->Stop();
  m.reset();  // the kinds go, and their tasks are joined
  EXPECT_EQ(recorded(), (std::vector<std::string>{"SMBConnectivityDisabledV1", "SMBConnectivityEnabledV1",
                                                  "TimeMachineDisabledV1", "TimeMachineEnabledV1"}));
  std::sort(notices.begin(), notices.end());
  EXPECT_EQ(notices, (std::vector<std::string>{"smb", "smb", "time-machine"}));
}

TEST_F(KindsTest, WithoutStorageOnlyTheRowIsWritten) {
  Unit("active");
  KindDeps d{.db = Db(),
             .tvdc = tvdc_,
             .events = std::make_shared<userservice::RecordingEventCenter>(),
             .notify_enabled = [](std::string_view) {}};
  ASSERT_TRUE(NewSambaService(d)->ActivateWithoutStorage(ctx_));
  ASSERT_TRUE(NewTimeMachineService(d)->ActivateWithoutStorage(ctx_));
  EXPECT_EQ(Requests(), std::vector<std::string>{});
  EXPECT_EQ(Rows(), (std::vector<std::string>{"samba true", "time-machine true"}));
  // Through the registry the state reads still reconcile; the switches send nothing.
  Exec("DELETE FROM services");
  ASSERT_TRUE(m_->SetDefaultEnabledServices(ctx_, {"smb", "time-machine"}));
  EXPECT_THAT(Requests(), ::testing::AllOf(::testing::Not(::testing::Contains("OP_SAMBA_ACTIVATE")),
                                           ::testing::Not(::testing::Contains("OP_SAMBA_TIME_MACHINE_ACTIVATE"))));
  EXPECT_EQ(Rows(), (std::vector<std::string>{"samba true", "time-machine true"}));
}

TEST_F(KindsTest, AHungServiceFailsTheSwitchAtTheCallersDeadline) {
  Unit("active");
  ASSERT_TRUE(sim_->Ctl({{"cmd", "configsvc.fault"}, {"op", "OP_SAMBA_ACTIVATE"}, {"delayMs", 20000}}));
  auto [ctx, cancel] = pellix::WithTimeout(ctx_, std::chrono::milliseconds(300));
  auto st = m_->ActivateService(ctx, admin_, "smb");
  cancel();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("failed to start service smb: failed to activate samba"));
  EXPECT_EQ(Rows(), std::vector<std::string>{});
  // The lock was let go: the next switch goes through.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "configsvc.fault.clear"}}));
  ASSERT_TRUE(m_->ActivateService(ctx_, admin_, "smb"));
  EXPECT_EQ(Rows(), std::vector<std::string>{"samba true"});
}

TEST_F(KindsTest, AdvancedACLGoesOnOnce) {
  Unit("active");
  auto off = m_->DeactivateService(ctx_, admin_, "acl");
  EXPECT_TRUE(off) << off.error().message();  // off already: the kind is not asked
  Requests();
  migration_->nothing = true;
  ASSERT_TRUE(m_->ActivateService(ctx_, admin_, "acl"));
  // SMB is off: the server is started and stays on loopback.
  EXPECT_EQ(Requests(), (std::vector<std::string>{"OP_SAMBA_ACTIVATE", "OP_SAMBA_EXPOSURE loopback"}));
  EXPECT_EQ(migration_->calls, std::vector<std::string>{"enable-all"});
  EXPECT_TRUE(Logged("advanced ACL service activated \u2014 no shared drives need migration"));
  EXPECT_EQ(Rows(), std::vector<std::string>{"acl true"});
  auto st = m_->DeactivateService(ctx_, admin_, "acl");
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kACLCannotDisable));
  EXPECT_THAT(st.error().message(), HasSubstr("advanced ACL cannot be disabled once enabled"));
  EXPECT_EQ(Rows(), std::vector<std::string>{"acl true"});
}

TEST_F(KindsTest, AdvancedACLWithoutTheACLServiceIsNotAvailable) {
  auto m = New(nullptr, nullptr, {NewAdvancedACLService({.db = Db(), .tvdc = tvdc_}, nullptr)});
  auto st = m->ActivateService(ctx_, admin_, "acl");
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kACLNotAvailable));
  st = m->SetDefaultEnabledServices(ctx_, {"acl"});
  EXPECT_TRUE(pellix::Is(st.error(), kACLNotAvailable));
  EXPECT_EQ(Rows(), std::vector<std::string>{});
  Requests();
  m->Stop();
}

// A switch that reports is refused without the event center or the notification, naming
// the member; one that is never reported needs the database alone.
TEST(KindDepsCheck, ReportingSwitchesNeedTheirReportersStoredOnesDoNot) {
  auto db = std::make_shared<pellix::testing::ClosedDatabase>();
  auto events = std::make_shared<userservice::RecordingEventCenter>();
  const auto notify = [](std::string_view) {};
  struct Case {
    std::string member;
    KindDeps deps;
  };
  const std::vector<Case> cases = {
      {"events", {.db = db, .notify_enabled = notify}},
      {"notify_enabled", {.db = db, .events = events}},
      {"db", {.events = events, .notify_enabled = notify}},
  };
  for (const auto& c : cases) {
    for (const auto& make : std::vector<std::function<std::shared_ptr<Service>(KindDeps)>>{NewSambaService, NewTimeMachineService}) {
      try {
        (void)make(c.deps);
        ADD_FAILURE() << "made without " << c.member;
      } catch (const pellix::MissingDependency& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("service::KindDeps." + c.member + " is required"));
      }
    }
  }
  EXPECT_NO_THROW((void)NewStoredService(db, std::string(kSMB), model::kSambaService, {}, nullptr));
  EXPECT_NO_THROW((void)NewADIntegrationService({.db = db}));
  EXPECT_NO_THROW((void)NewAdvancedACLService({.db = db}, nullptr));
  EXPECT_THROW((void)NewStoredService(nullptr, std::string(kSMB), model::kSambaService, {}, nullptr), pellix::MissingDependency);
}

}  // namespace
}  // namespace tavix::service
