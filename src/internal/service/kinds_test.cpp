#include "internal/service/kinds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/acl/errors.h"
#include "internal/model/modeltest/modeltest.h"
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
    KindDeps d{.db = Db(), .tvdc = tvdc_, .log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_)};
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

TEST_F(KindsTest, WithoutStorageOnlyTheRowIsWritten) {
  Unit("active");
  KindDeps d{.db = Db(), .tvdc = tvdc_};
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

}  // namespace
}  // namespace tavix::service
