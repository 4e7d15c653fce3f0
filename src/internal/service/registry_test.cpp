/*
 * Checks the registry's switching rules against in-memory fakes, and the row helpers and stored
 * kinds against a migrated database. The fakes write their calls to a shared Journal, so its order
 * across services shows what the registry asked for; hooks write to the same Journal from the
 * registry's task group. Hooks run after a switch has returned, so the switching test first waits
 * for the hooks it expects, then calls Stop to join the tasks, and then reads the lists to show
 * that nothing more ran. RowTest reads the services table back with plain SQL instead of trusting
 * the helpers under test.
 */
#include "internal/service/registry.h"

#include <condition_variable>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/model/modeltest/modeltest.h"
#include "internal/service/kinds.h"
#include "pkg/tvorm/orm.h"

namespace tavix::service {
namespace {

// What the fake kinds were asked, in order, across all of them.
struct Journal {
  // Guards both lists: the test thread writes calls while hook tasks append to hooks.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  std::vector<std::string> hooks;
  void Add(std::string s) {
    std::lock_guard l(mu);
    calls.push_back(std::move(s));
  }
  // Wakes Hooks after each entry; without the notify a waiting test could sit until its timeout
  // although the hook had run.
  void Hook(std::string s) {
    std::lock_guard l(mu);
    hooks.push_back(std::move(s));
    cv.notify_all();
  }
  std::vector<std::string> Calls() {
    std::lock_guard l(mu);
    return calls;
  }
  // Waits until n hooks ran (the task group runs them after the switch returned).
  std::vector<std::string> Hooks(std::size_t n) {
    // Gives up after 30 seconds and returns what is there, so a missing hook shows up as a failed
    // comparison in the caller and not as a hang. With n = 0 it returns at once, which says
    // nothing about late hooks; Stop is needed for that.
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(30), [&] { return hooks.size() >= n; });
    return hooks;
  }
};

// A service whose switch is a bool in memory. It journals switch and ensure calls but not the
// reads (IsActivated, Settings), so an expected empty call list means that nothing was switched,
// not that nothing was asked.
class Fake final : public Service {
 public:
  Fake(Journal& j, std::string name, std::vector<std::string> deps, bool on = false)
      : j_(j), name_(std::move(name)), deps_(std::move(deps)), on_(on) {}
  pellix::Status Activate(const pellix::Context&, const model::TavosUser&) override { return Set(true, "activate"); }
  pellix::Status ActivateWithoutStorage(const pellix::Context&) override { return Set(true, "activate-without-storage"); }
  pellix::Status Deactivate(const pellix::Context&, const model::TavosUser&) override { return Set(false, "deactivate"); }
  std::vector<std::string> Dependencies() const override { return deps_; }
  pellix::Status EnsureState(const pellix::Context&) override {
    j_.Add("ensure " + name_);
    return pellix::Ok();
  }
  pellix::Result<bool> IsActivated(const pellix::Context&) override {
    // Only the state read fails here; Settings still answers, so the two failures can be told
    // apart.
    if (fail_state) return pellix::Failf("state unread");
    return on_;
  }
  std::string Name() const override { return name_; }
  pellix::Result<model::Service> Settings(const pellix::Context&) override { return model::Service{{}, name_, on_}; }
  // Set by a test after Build, through the kept pointers: fail_switch refuses a switch, fail_state
  // makes the state unreadable.
  bool fail_switch = false, fail_state = false;

 private:
  pellix::Status Set(bool on, const std::string& what) {
    // Journaled before the refusal, so a refused switch is still seen as attempted while on_ keeps
    // its old value.
    j_.Add(what + " " + name_);
    if (fail_switch) return pellix::Failf("refused");
    on_ = on;
    return pellix::Ok();
  }
  // A reference, so the Journal has to outlive the registry that holds the fake.
  Journal& j_;
  std::string name_;
  std::vector<std::string> deps_;
  bool on_;
};

class RegistryTest : public ::testing::Test {
 protected:
  // smb, time-machine and ad-integration (both needing smb), nfs, each with a hook.
  std::shared_ptr<Manager> Build(bool smb, bool tm, bool ad) {
    // These three stay reachable as members so that a test can make them fail later; nfs needs no
    // such handle. smb comes first in the list because the other two name it as a dependency and
    // would be refused before it is registered.
    smb_ = std::make_shared<Fake>(j_, "smb", std::vector<std::string>{}, smb);
    tm_ = std::make_shared<Fake>(j_, "time-machine", std::vector<std::string>{"smb"}, tm);
    ad_ = std::make_shared<Fake>(j_, "ad-integration", std::vector<std::string>{"smb"}, ad);
    auto m = New(nullptr, nullptr, {smb_, tm_, std::make_shared<Fake>(j_, "nfs", std::vector<std::string>{}), ad_});
    for (auto name : {"smb", "time-machine", "ad-integration", "nfs"}) {
      // Journals the name the registry passes in, not the loop variable, so a hook called for the
      // wrong service would show.
      m->AddPostServiceUpdateFns(name, {[this](std::string_view n) {
                                   j_.Hook(std::string(n));
                                   return pellix::Ok();
                                 }});
    }
    return m;
  }
  Journal j_;
  std::shared_ptr<Fake> smb_, tm_, ad_;
  pellix::Context ctx_ = pellix::Context::Background();
  model::TavosUser admin_{.id = tvorm::NewUuid(), .username = "ann"};
};

TEST_F(RegistryTest, RegistrationNeedsItsDependenciesFirstAndOneNameOnce) {
  auto lines = std::make_shared<pellix::logger::MemoryWriter>();
  Journal j;
  // time-machine is listed before the smb it needs, so it is refused while smb, the next entry,
  // still registers. The memory logger is passed as app_log, the second argument, which is where
  // registration failures go.
  auto m = New(nullptr, pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines),
               {std::make_shared<Fake>(j, "time-machine", std::vector<std::string>{"smb"}), std::make_shared<Fake>(j, "smb", std::vector<std::string>{})});
  EXPECT_TRUE(pellix::Is(m->GetService("time-machine").error(), kNotFound));
  EXPECT_TRUE(m->GetService("smb"));
  bool logged = false;
  // The message joins three parts: the service refused, the dependency it lacks, and the kNotFound
  // text.
  for (const auto& l : lines->Lines()) logged |= l.find("failed to register time-machine service: dependency smb: not found") != std::string::npos;
  EXPECT_TRUE(logged);
  // A second object under a taken name is refused, even though it is a different instance.
  auto again = m->RegisterService(std::make_shared<Fake>(j, "smb", std::vector<std::string>{}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "service registered already");
  auto missing = m->GetService("foo");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "service foo: not found");
  EXPECT_TRUE(pellix::Is(m->GetServiceSettings(ctx_, "foo").error(), kNotFound));
}

TEST_F(RegistryTest, SwitchingFollowsTheDependencies) {
  struct Case {
    std::string name;
    bool smb, tm, ad, on;  // stored states before; the switch asked
    std::string error;     // empty: success
    std::vector<std::string> calls;
    std::vector<std::string> hooks;
  } cases[] = {
      {"time-machine", false, false, false, true, "dependency smb: not activated", {}, {}},
      {"time-machine", true, false, false, true, "", {"activate time-machine"}, {"time-machine"}},
      {"smb", true, true, true, false, "", {"deactivate time-machine", "deactivate ad-integration", "deactivate smb"},
       {"time-machine", "ad-integration", "smb"}},
      {"smb", true, false, true, false, "", {"deactivate ad-integration", "deactivate smb"}, {"ad-integration", "smb"}},
      {"smb", true, false, false, true, "", {}, {}},   // already on: no call, no hook
      {"smb", false, true, false, false, "", {}, {}},  // already off: the dependents are not visited
      {"foo", false, false, false, true, "service foo: not found", {}, {}},
      {"foo", false, false, false, false, "service foo: not found", {}, {}},
  };
  // Each case gets a registry and fakes of its own, but the Journal belongs to the fixture, so its
  // lists are emptied first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.on ? " on" : " off"));
    j_.calls.clear();
    j_.hooks.clear();
    auto m = Build(c.smb, c.tm, c.ad);
    auto st = c.on ? m->ActivateService(ctx_, admin_, c.name) : m->DeactivateService(ctx_, admin_, c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      // The text alone does not prove the kind, and the endpoints pick their answer by the kind:
      // kNotFound for the unknown name, kNotActivated for the dependency that is off.
      EXPECT_TRUE(pellix::Is(st.error(), c.name == "foo" ? kNotFound : kNotActivated));
    }
    // One hook task per service switched; the tasks run beside each other.
    EXPECT_THAT(j_.Hooks(c.hooks.size()), ::testing::UnorderedElementsAreArray(c.hooks));
    m->Stop();  // joins the hook tasks: nothing more runs
    EXPECT_EQ(j_.Calls(), c.calls);
    // Read without the lock, which is fine once Stop has joined the tasks. A surplus hook that ran
    // after the wait above would fail here.
    EXPECT_THAT(j_.hooks, ::testing::UnorderedElementsAreArray(c.hooks));
  }
}

// Only time-machine refuses, and smb must stay on, because switching it off would leave a running
// dependent without what it needs.
TEST_F(RegistryTest, AFailedDependentKeepsTheServiceOn) {
  auto m = Build(true, true, false);
  tm_->fail_switch = true;
  auto st = m->DeactivateService(ctx_, admin_, "smb");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to stop service time-machine: failed to stop service time-machine: refused");
  EXPECT_TRUE(*smb_->IsActivated(ctx_));
  // Set after the check above has read the state. From here both directions must stop at the
  // unreadable state: as a dependency of ad-integration and as the service being switched itself.
  smb_->fail_state = true;
  st = m->ActivateService(ctx_, admin_, "ad-integration");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to get dependency service state: state unread");
  st = m->DeactivateService(ctx_, admin_, "smb");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to get service smb state: state unread");
  // One call in the whole test: smb was never asked to switch off, ad-integration was off and so
  // not visited, and the two later attempts ended before any switch.
  EXPECT_EQ(j_.Calls(), std::vector<std::string>{"deactivate time-machine"});
  m->Stop();
  EXPECT_EQ(j_.hooks, std::vector<std::string>{});
}

TEST_F(RegistryTest, DefaultsSwitchOnWithoutStorageAndTryEveryName) {
  auto lines = std::make_shared<pellix::logger::MemoryWriter>();
  Journal j;
  // The logger goes in as log, the first argument, since this failure is reported there and not on
  // app_log.
  auto m = New(pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines), nullptr,
               {std::make_shared<Fake>(j, "smb", std::vector<std::string>{}), std::make_shared<Fake>(j, "nfs", std::vector<std::string>{})});
  // The unknown name stands in the middle, so the nfs call expected below proves that the loop
  // goes on after a failure.
  auto st = m->SetDefaultEnabledServices(ctx_, {"smb", "foo", "nfs"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kNotFound));
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr("service foo: not found"));
  EXPECT_EQ(j.Calls(), (std::vector<std::string>{"activate-without-storage smb", "activate-without-storage nfs"}));
  bool logged = false;
  for (const auto& l : lines->Lines()) logged |= l.find("failed to set default-enabled services") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(RegistryTest, PoolReadyReappliesTheStoredSwitches) {
  // Time Machine stored on while SMB is off: its own switch reads on, so nothing is
  // switched and its dependency is not checked.
  auto m = Build(false, true, false);
  auto lines = std::make_shared<pellix::logger::MemoryWriter>();
  // The fixture's stored switches are reapplied as they are: time-machine reads on and is asked
  // on, the other known names read off and are asked off, so no fake is called. foo is logged and
  // does not keep the final line from being written.
  EnsureServices(ctx_, *m, {"smb", "time-machine", "nfs", "ad-integration", "foo"},
                 pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines));
  m->Stop();
  EXPECT_EQ(j_.Calls(), std::vector<std::string>{});
  EXPECT_EQ(j_.hooks, std::vector<std::string>{});
  EXPECT_THAT(lines->Lines(), ::testing::Contains(::testing::HasSubstr("failed to get service foo settings: service foo: not found")));
  EXPECT_THAT(lines->Lines(), ::testing::Contains(::testing::HasSubstr("all services are ensured")));
  m = Build(false, false, false);
  m->EnsureServicesState(ctx_);
  // The Journal is still empty from the first half, so these four entries come from the second
  // registry alone.
  EXPECT_THAT(j_.Calls(), ::testing::UnorderedElementsAre("ensure smb", "ensure time-machine", "ensure nfs", "ensure ad-integration"));
}

TEST_F(RegistryTest, HooksMayCallBackIntoTheRegistry) {
  auto m = Build(false, false, false);
  std::promise<bool> seen;
  // Runs after the journaling hook that Build added for smb. It reads the settings through the
  // registry, which would not come back if the registry held its switch lock around hooks, and
  // then fails, which must not undo the switch.
  m->AddPostServiceUpdateFns("smb", {[&](std::string_view n) -> pellix::Status {
                               auto s = m->GetServiceSettings(ctx_, n);
                               // Expects enable to be true already, so the hook sees the state
                               // after the switch.
                               seen.set_value(s && s->enable);
                               return pellix::Failf("smbd down");
                             }});
  ASSERT_TRUE(m->ActivateService(ctx_, admin_, "smb"));
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(f.get());
  m->Stop();
  EXPECT_EQ(j_.hooks, std::vector<std::string>{"smb"});
}

// The rows as the kinds keep them: a read of a missing row writes nothing, a write
// changes only "enable".
class RowTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // Starts from an empty table, so the counts below are exact whatever the migrations put there.
    Exec("DELETE FROM services");
  }
  pellix::Context ctx_ = pellix::Context::Background();
};

TEST_F(RowTest, MissingRowReadsOffAndWritesChangeOnlyEnable) {
  auto got = LoadRow(ctx_, *Db(), model::kSambaService);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (model::Service{model::kSambaService.id, "samba", false}));
  // Counted right after the read, to show that LoadRow answered from its argument and wrote
  // nothing.
  EXPECT_EQ(Strings("SELECT count(*)::text FROM services"), (std::vector<std::string>{"0"}));
  ASSERT_TRUE(PersistRow(ctx_, *Db(), model::kSambaService, true));
  EXPECT_EQ(Strings("SELECT name || ' ' || enable::text FROM services"), (std::vector<std::string>{"samba true"}));
  // A row renamed by hand keeps its name: only "enable" changes.
  Exec("UPDATE services SET name = 'kept'");
  ASSERT_TRUE(PersistRow(ctx_, *Db(), model::kSambaService, false));
  EXPECT_EQ(Strings("SELECT name || ' ' || enable::text FROM services"), (std::vector<std::string>{"kept false"}));
  got = LoadRow(ctx_, *Db(), model::kSambaService);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->enable);
  // A hostile name never reaches the statement's text.
  model::Service odd{model::kNFSService.id, "x'); DROP TABLE services; --", false};
  ASSERT_TRUE(PersistRow(ctx_, *Db(), odd, true));
  // Two rows, samba and the oddly named one: the table still exists and the name was stored as
  // data.
  EXPECT_EQ(Strings("SELECT count(*)::text FROM services"), (std::vector<std::string>{"2"}));
}

TEST_F(RowTest, StoredSwitchHasNoSystemSide) {
  auto m = New(nullptr, nullptr,
               {NewStoredService(Db(), "smb", model::kSambaService, {}, nullptr), NewADIntegrationService({.db = Db()})});
  model::TavosUser nobody;
  // smb has no row yet, which reads as off, so the dependency check refuses before ad-integration
  // writes a row.
  EXPECT_TRUE(pellix::Is(m->ActivateService(ctx_, nobody, "ad-integration").error(), kNotActivated));
  ASSERT_TRUE(m->ActivateService(ctx_, nobody, "smb"));
  ASSERT_TRUE(m->ActivateService(ctx_, nobody, "ad-integration"));
  EXPECT_THAT(Strings("SELECT name || ' ' || enable::text FROM services ORDER BY name"),
              ::testing::ElementsAre("ad-integration true", "samba true"));
  ASSERT_TRUE(m->DeactivateService(ctx_, nobody, "smb"));
  // Switching smb off took its dependent along, and both rows stay with enable false instead of
  // being deleted.
  EXPECT_THAT(Strings("SELECT name || ' ' || enable::text FROM services ORDER BY name"),
              ::testing::ElementsAre("ad-integration false", "samba false"));
}

}  // namespace
}  // namespace tavix::service
