/*
 * Tests the NFS service and the permission repair against real tables and a simulated
 * configuration service. The service tests act through the public interface, then compare the rows
 * in the database, the requests the simulator has journaled and the reports a fake receiver has
 * collected. Journal and its two filters empty the request journal as they read it, so each check
 * sees only what came after the last one. Reports arrive from background tasks and are waited for.
 * The lookup test drives a pool of its own, and the repair tests work on files in a temporary
 * folder.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <condition_variable>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/model/modeltest/modeltest.h"
#include "internal/service/nfs/lookup.h"
#include "internal/service/nfs/nfs.h"
#include "pellix/observer/subject/subject.h"
#include "pellix/testing/eventually.h"
#include "pkg/storage/records.h"
#include "pkg/tvorm/codec.h"
#include "sim/testing/sim.h"

namespace tavix::service::nfs {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// What was reported, one line per call.
class Recorder final : public Events {
 public:
  void ConnectivityEnabled(const model::TavosUser& u) override { Add("enabled " + u.username); }
  void ConnectivityDisabled(const model::TavosUser& u) override { Add("disabled " + u.username); }
  void ConnectionsAdded(const model::TavosUser& u, const std::string& c) override { Add("added " + u.username + " " + c); }
  void ConnectionRemoved(const model::TavosUser& u, const std::string& c) override { Add("removed " + u.username + " " + c); }
  void SquashChanged(const model::TavosUser& u, const std::string& d) override { Add("squash " + u.username + " " + d); }
  void HostnamesUnresolved(const std::vector<std::string>& names) override {
    std::string line = "unresolved";
    for (const auto& n : names) line += " " + n;
    Add(line);
  }
  void NotifyEnabled() override { Add("notify"); }

  std::vector<std::string> Lines() {
    // Returns a copy taken under the lock, because background tasks may still be adding lines
    // while the test compares.
    std::lock_guard l(mu_);
    return lines_;
  }

 private:
  void Add(std::string line) {
    std::lock_guard l(mu_);
    lines_.push_back(std::move(line));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The shared-drive manager's side: every published change reaches the subscribers.
class Changes final : public pellix::observer::subject::Observable<shareddrive::event::Event> {
 public:
  void Register(pellix::observer::subscriber::SubscriberPtr<shareddrive::event::Event> s) override { subs_.push_back(std::move(s)); }
  void Unregister(const pellix::observer::subscriber::SubscriberPtr<shareddrive::event::Event>&) override {}
  // Calls the subscribers on the caller's thread, so a rebuild started by an event has finished
  // when Publish returns and the journal can be read at once.
  void Publish(const shareddrive::event::Event& e) {
    for (const auto& s : subs_) s->Invoke(e);
  }

 private:
  std::vector<pellix::observer::subscriber::SubscriberPtr<shareddrive::event::Event>> subs_;
};

// Two users for the two sides of the nil check: reports about switching and clients are made for
// Mona, who has an id, and left out for kNobody, whose id is nil.
const model::TavosUser kMona{.id = *tvorm::ParseUuid("5a1d7e4c-9b3f-4c2e-8d1a-6f0b2c4e8a10"), .username = "mona"};
const model::TavosUser kNobody{};

model::NFSConnection Conn(std::string client, std::vector<model::NFSSharedDrive> drives, bool async = false) {
  return {.client = std::move(client), .async = async, .shared_drives = std::move(drives)};
}
model::NFSSharedDrive Drive(const model::Uuid& id, std::string permission, bool no_root_squash = false) {
  return {.id = id, .permission = std::move(permission), .no_root_squash = no_root_squash};
}

// The service against tavsim's configuration service and the real tables.
class NFSTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // Tables are emptied with the rules first and the drives and pools after them. The p1 row
    // matters: a drive whose pool has no row in storage_pools would be refused by the update's
    // drive check.
    ExecScript(
        "DELETE FROM services; DELETE FROM nfs_shared_drive_rules; DELETE FROM nfs_clients; DELETE FROM nfs_settings;"
        "DELETE FROM shared_drive_encryptions; DELETE FROM shared_drives; DELETE FROM storage_pools;"
        "INSERT INTO storage_pools (id, number, prefer_raid_level) VALUES ('p1', 1, 'raid1');");
    team_ = AddDrive("Team", "p1");
    auto sim = tavsim::testing::Sim::Start();
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    auto [tvdc, st] = drive_config::client::NewClient("unix", sim_->Socket("configsvc"));
    ASSERT_TRUE(st) << st.error().message();
    // root_of below builds its path for p1 under this same mount point, so the export paths lie
    // inside the sandbox.
    ASSERT_TRUE(sim_->Ctl({{"cmd", "pool.add"}, {"pool", {{"id", "p1"}, {"mountPoint", sim_->sandbox() + "/volume/p1"}}}}));
    events_ = std::make_shared<Recorder>();
    pool_ = std::make_unique<pellix::executor::Pool>(pellix::executor::PoolOptions{.name = "nfs-test"});
    // Giving a resolver makes the service create its own lookup pool, so no test name reaches the
    // machine's resolver and the lookups can be counted.
    svc_ = New({.db = Db(),
                .tvdc = tvdc,
                .events = events_,
                .ids = {.nfs_user_id = 2001, .drive_user_id = 1000},
                .root_of = [this](const std::string& pool) { return sim_->sandbox() + "/volume/" + pool + "/.srv/.tavix-drive"; },
                .pool = pool_.get(),
                .resolve = [this](const std::string& name) { return Resolve(name); }});
    // Drops whatever was served during the set-up, so a test's first look at the journal shows its
    // own requests only.
    Journal();
  }
  void TearDown() override {
    // SetUp may have stopped half-way at an assertion, hence the null checks. The service stops
    // first, while the simulator and the pool its tasks use are still there.
    if (svc_) svc_->Stop();
    if (sim_) {
      EXPECT_TRUE(sim_->Stop());
    }
  }

  model::Uuid AddDrive(const std::string& name, const std::string& pool, const std::string& status = "active") {
    auto id = tvorm::NewUuid();
    Exec("INSERT INTO shared_drives (id, quota, storage_pool_id, name, status) VALUES ($1::uuid, -1, $2, $3, $4)",
         tvorm::ToString(id), pool, name, status);
    return id;
  }
  std::vector<std::string> Resolve(const std::string& name) {
    // Called from the workers of the lookup pool, so the counter is atomic. An empty answer means
    // that the name did not resolve.
    ++lookups_;
    if (name == "localhost" || name == "nas.lan") return {"127.0.0.1"};
    return {};
  }
  // The requests served since the last call.
  std::vector<json::object> Journal() {
    // Reads the journal and then clears it, so entries are seen once. A request that was made to
    // fail by Fault is listed too.
    auto got = sim_->Ctl({{"cmd", "configsvc.journal"}});
    EXPECT_TRUE(got) << got.error().message();
    std::vector<json::object> out;
    if (got) {
      for (const auto& e : got->at("entries").as_array()) out.push_back(e.as_object());
    }
    EXPECT_TRUE(sim_->Ctl({{"cmd", "configsvc.journal.clear"}}));
    return out;
  }
  // Empties the journal like Replaces does: calling one after the other leaves the second with
  // nothing to see.
  std::vector<std::string> Ops() {
    std::vector<std::string> out;
    for (const auto& e : Journal()) out.emplace_back(e.at("op").as_string());
    return out;
  }
  // The replace-all requests since the last call.
  std::vector<json::object> Replaces() {
    std::vector<json::object> out;
    for (auto& e : Journal()) {
      if (e.at("op") == "OP_NFS_EXPORT_CONFIG_REPLACE_ALL") out.push_back(e.at("request").as_object());
    }
    return out;
  }
  void Unit(std::string_view state) {
    ASSERT_TRUE(sim_->Ctl({{"cmd", "configsvc.set"}, {"key", "services"}, {"value", {{"nfs-server", state}}}}));
  }
  // Arms one failure of the given operation; a test that needs two failures arms it before each.
  void Fault(std::string_view op) {
    ASSERT_TRUE(sim_->Ctl({{"cmd", "configsvc.fault"}, {"op", op}, {"status", 500}}));
  }
  // One text line per row, sorted as text: clients, isolated drives, rules, then settings. A
  // trailing line break in the codes is removed by rtrim, and NULL codes print like empty ones.
  std::vector<std::string> Stored() {
    auto rows = Strings(
        "SELECT 'client ' || name || ' [' || coalesce(rtrim(error_codes, E'\\n'), '') || ']' FROM nfs_clients "
        "UNION ALL SELECT 'rule ' || d.name || ' ' || r.client || ' ' || (r.options->>'permission') || ' [' || "
        "coalesce(rtrim(r.error_codes, E'\\n'), '') || ']' FROM nfs_shared_drive_rules r JOIN shared_drives d ON d.id = r.shared_drive_id "
        "UNION ALL SELECT 'settings ' || max_protocol_version || ' ' || domain_name FROM nfs_settings "
        "UNION ALL SELECT 'isolated ' || name FROM shared_drives WHERE nfs_isolated ORDER BY 1");
    return rows;
  }
  // Waits for the reports of background tasks.
  std::vector<std::string> Reported(std::size_t n) {
    // Polls every 10 ms for at most 5 s (500 rounds) until n lines are there, then returns all
    // lines recorded so far, so a missing one shows up in the comparison. n counts from the start
    // of the test, not from the last call.
    for (int i = 0; i < 500 && events_->Lines().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return events_->Lines();
  }
  pellix::Result<IsolationChange> Patch(NFSSettingsPatch p, const model::TavosUser& user = kMona) {
    auto r = svc_->UpdateAdvancedSettingsPartial(pellix::Context::Background(), user, p);
    if (!r) std::cerr << "update: " << r.error().message() << "\n";
    return r;
  }

  std::unique_ptr<tavsim::testing::Sim> sim_;
  std::shared_ptr<Recorder> events_;
  std::unique_ptr<pellix::executor::Pool> pool_;
  std::shared_ptr<NFSService> svc_;
  model::Uuid team_;
  std::atomic<int> lookups_{0};
};

// Without its reporter the service would switch and lose every report: it is refused
// when made, naming the member.
TEST_F(NFSTest, WithoutTheReporterTheServiceIsRefused) {
  auto [tvdc, st] = drive_config::client::NewClient("unix", sim_->Socket("configsvc"));
  ASSERT_TRUE(st) << st.error().message();
  // The exception has to come from New itself, before any method is called; the message is checked
  // for the member's name.
  try {
    (void)New({.db = Db(), .tvdc = tvdc, .pool = pool_.get()});
    ADD_FAILURE() << "made without events";
  } catch (const pellix::MissingDependency& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("service::nfs::Deps.events is required"));
  }
}

TEST_F(NFSTest, TheRowIsTheAuthorityAndAReadNeverWritesIt) {
  auto ctx = pellix::Context::Background();
  struct Case {
    std::string name;
    std::optional<bool> stored;
    std::string unit;
    std::vector<std::string> want;
  };
  // Each case sets the row and the unit apart or in step and lists the requests one read may
  // cause: the state query always, and a switch only when the unit is not exactly in the wanted
  // state. A missing row counts as off.
  const std::vector<Case> cases = {
      {"no row, unit active: stopped", std::nullopt, "active", {"OP_LINUX_SERVICESTATE", "OP_NFS_DEACTIVATE"}},
      {"no row, unit inactive: nothing", std::nullopt, "inactive", {"OP_LINUX_SERVICESTATE"}},
      {"on, unit failed: started", true, "failed", {"OP_LINUX_SERVICESTATE", "OP_NFS_ACTIVATE"}},
      {"on, unit active: nothing", true, "active", {"OP_LINUX_SERVICESTATE"}},
      {"off, unit activating: stopped", false, "activating", {"OP_LINUX_SERVICESTATE", "OP_NFS_DEACTIVATE"}},
  };
  for (const auto& c : cases) {
    Exec("DELETE FROM services");
    if (c.stored) Exec("INSERT INTO services (id, name, enable) VALUES ($1::uuid, 'nfs', $2)", tvorm::ToString(model::kNFSService.id), *c.stored);
    Unit(c.unit);
    Journal();
    auto row = svc_->Settings(ctx);
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_EQ(row->id, model::kNFSService.id) << c.name;
    EXPECT_EQ(row->name, "nfs") << c.name;
    EXPECT_EQ(row->enable, c.stored.value_or(false)) << c.name;
    EXPECT_EQ(Ops(), c.want) << c.name;
    // The table must be exactly as it was: above all, reading without a row must not create one.
    EXPECT_EQ(Strings("SELECT enable::text FROM services"),
              c.stored ? std::vector<std::string>{*c.stored ? "true" : "false"} : std::vector<std::string>{})
        << c.name;
  }
  // The service unreachable: the row still answers.
  Fault("OP_LINUX_SERVICESTATE");
  // The last case left the row off. With the state query failing, Reconcile logs and returns, and
  // the answer still comes from the row.
  auto on = svc_->IsActivated(ctx);
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_FALSE(*on);
}

TEST_F(NFSTest, SwitchingReportsOnBehalfOfAPerson) {
  auto ctx = pellix::Context::Background();
  ASSERT_TRUE(svc_->Activate(ctx, kMona));
  EXPECT_THAT(Ops(), ElementsAre("OP_NFS_ACTIVATE"));
  EXPECT_THAT(Reported(2), UnorderedElementsAre("notify", "enabled mona"));
  // A nil user switches the unit all the same, but no report is made.
  ASSERT_TRUE(svc_->Deactivate(ctx, kNobody));
  EXPECT_THAT(Ops(), ElementsAre("OP_NFS_DEACTIVATE"));
  ASSERT_TRUE(svc_->ActivateWithoutStorage(ctx));
  EXPECT_THAT(Ops(), IsEmpty());
  EXPECT_EQ(Strings("SELECT enable::text FROM services"), std::vector<std::string>{"true"});
  ASSERT_TRUE(svc_->Deactivate(ctx, kMona));
  // The system started ones report nothing; Mona's switch off is reported.
  EXPECT_THAT(Reported(3), UnorderedElementsAre("notify", "enabled mona", "disabled mona"));

  // A refused request changes nothing.
  Fault("OP_NFS_ACTIVATE");
  // The request fails before the row is written, so the row keeps the false that Mona's switch-off
  // stored.
  auto st = svc_->Activate(ctx, kMona);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("failed to activate nfs: "));
  EXPECT_EQ(Strings("SELECT enable::text FROM services"), std::vector<std::string>{"false"});
}

TEST_F(NFSTest, AnUpdateReplacesTheExportsOnceAndIsolatesUnsquashedDrives) {
  // Starts from empty settings, with one client that turns off root squash. One patch must
  // therefore produce one replace request, set the isolation flag and return the drive's id.
  auto change = Patch({.max_protocol_version = "4.1",
                       .connections = std::vector{Conn("10.0.0.5", {Drive(team_, "rw", true)}, true)}});
  ASSERT_TRUE(change) << change.error().message();
  EXPECT_THAT(change->newly_isolated_drive_ids, ElementsAre(team_));
  auto replaces = Replaces();
  ASSERT_EQ(replaces.size(), 1u);
  const auto& req = replaces[0];
  EXPECT_EQ(req.at("max_protocol_version"), "4.1");
  EXPECT_EQ(req.at("domain_name"), "");
  ASSERT_EQ(req.at("configs").as_array().size(), 1u);
  const auto& exp = req.at("configs").as_array()[0].as_object();
  EXPECT_EQ(exp.at("id"), tvorm::ToString(team_).c_str());
  EXPECT_EQ(exp.at("fsid"), tvorm::ToString(team_).c_str());
  EXPECT_EQ(exp.at("name"), "Team");
  EXPECT_EQ(exp.at("root_path"), (sim_->sandbox() + "/volume/p1/.srv/.tavix-drive").c_str());
  const auto& client = exp.at("clients").as_array()[0].as_object();
  EXPECT_EQ(client.at("hostname"), "10.0.0.5");
  // The options map to fields by presence: rw leaves out readonly, and an unsquashed client has
  // neither all_squash nor an anonymous user.
  EXPECT_FALSE(client.contains("crossmnt"));
  EXPECT_FALSE(client.contains("readonly"));
  EXPECT_FALSE(client.contains("all_squash"));
  EXPECT_FALSE(client.contains("anon_uid"));
  EXPECT_EQ(client.at("no_root_squash"), true);
  EXPECT_EQ(client.at("async"), true);
  EXPECT_THAT(Stored(), ElementsAre("client 10.0.0.5 []", "isolated Team", "rule Team 10.0.0.5 rw []", "settings 4.1 "));
  EXPECT_THAT(Reported(2), UnorderedElementsAre("added mona 10.0.0.5", "squash mona Team"));

  // Isolation is one-way: squashing again keeps the drive isolated and reports nothing.
  change = Patch({.max_protocol_version = "3", .connections = std::vector{Conn("10.0.0.5", {Drive(team_, "ro")})}});
  ASSERT_TRUE(change) << change.error().message();
  EXPECT_THAT(change->newly_isolated_drive_ids, IsEmpty());
  replaces = Replaces();
  ASSERT_EQ(replaces.size(), 1u);
  const auto& squashed = replaces[0].at("configs").as_array()[0].as_object();
  EXPECT_FALSE(squashed.contains("fsid"));
  const auto& c3 = squashed.at("clients").as_array()[0].as_object();
  EXPECT_EQ(c3.at("crossmnt"), true);
  EXPECT_EQ(c3.at("readonly"), true);
  EXPECT_EQ(c3.at("all_squash"), true);
  EXPECT_EQ(c3.at("anon_uid"), 2001);
  EXPECT_EQ(c3.at("anon_gid"), 1000);
  EXPECT_THAT(Stored(), ElementsAre("client 10.0.0.5 []", "isolated Team", "rule Team 10.0.0.5 ro []", "settings 3 "));
  EXPECT_THAT(Reported(2), UnorderedElementsAre("added mona 10.0.0.5", "squash mona Team"));
}

TEST_F(NFSTest, OneDriveUnsquashedByOneOfTwoClientsIsIsolatedOnce) {
  // The drive occurs under two clients and only the first turns squashing off, so it must be
  // isolated and reported once. The third client has no drives and is stored as a client without
  // rules.
  auto change = Patch({.connections = std::vector{Conn("10.0.0.5", {Drive(team_, "rw", true)}),
                                                  Conn("10.0.0.6", {Drive(team_, "rw", false)}), Conn("10.0.0.7", {})}});
  ASSERT_TRUE(change) << change.error().message();
  EXPECT_THAT(change->newly_isolated_drive_ids, ElementsAre(team_));
  EXPECT_THAT(Reported(2), UnorderedElementsAre("added mona 10.0.0.5, 10.0.0.6, 10.0.0.7", "squash mona Team"));
  // A client without drives reads back as a connection with an empty list.
  auto got = svc_->GetAdvancedSettings(pellix::Context::Background());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->connections->size(), 3u);
  EXPECT_EQ((*got->connections)[2].client, "10.0.0.7");
  EXPECT_THAT((*got->connections)[2].shared_drives, IsEmpty());
  // Removing two clients: two events.
  change = Patch({.connections = std::vector{Conn("10.0.0.5", {Drive(team_, "rw")})}});
  ASSERT_TRUE(change) << change.error().message();
  EXPECT_THAT(Reported(4), UnorderedElementsAre("added mona 10.0.0.5, 10.0.0.6, 10.0.0.7", "squash mona Team",
                                                "removed mona 10.0.0.6", "removed mona 10.0.0.7"));
}

TEST_F(NFSTest, WhatTheToolReportsBecomesCodesAndEvents) {
  // The added names are reported in the order of the patch, but read back sorted by client, so
  // nas.invalid is first in the event and at index 1 in the settings below.
  auto change = Patch({.connections = std::vector{Conn("nas.invalid", {Drive(team_, "rw")}), Conn("10.0.0.5", {Drive(team_, "ro")})}});
  ASSERT_TRUE(change) << change.error().message();
  // The simulator fails the export of a drive with an unresolvable client.
  EXPECT_THAT(Stored(), ElementsAre("client 10.0.0.5 []", "client nas.invalid [E_RESOLVE_HOSTNAME_FAILED]",
                                    "rule Team 10.0.0.5 ro [E_PROTOCOL_SWITCH_FAILED]",
                                    "rule Team nas.invalid rw [E_PROTOCOL_SWITCH_FAILED]", "settings 3 "));
  EXPECT_THAT(Reported(2), UnorderedElementsAre("added mona nas.invalid, 10.0.0.5", "unresolved nas.invalid"));
  auto got = svc_->GetAdvancedSettings(pellix::Context::Background());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->connections->size(), 2u);
  EXPECT_THAT((*got->connections)[1].error_codes, ElementsAre("E_RESOLVE_HOSTNAME_FAILED"));
  EXPECT_THAT((*got->connections)[1].shared_drives[0].error_codes, ElementsAre("E_PROTOCOL_SWITCH_FAILED"));

  // A failed request on a rebuild marks every client E_INTERNAL once and keeps the rules' codes.
  Fault("OP_NFS_EXPORT_CONFIG_REPLACE_ALL");
  EXPECT_FALSE(svc_->GetExports()->Rebuild(pellix::Context::Background()));
  // The second failure shows that E_INTERNAL is added only where it is not there yet.
  Fault("OP_NFS_EXPORT_CONFIG_REPLACE_ALL");
  EXPECT_FALSE(svc_->GetExports()->Rebuild(pellix::Context::Background()));
  EXPECT_THAT(Stored(), ElementsAre("client 10.0.0.5 [E_INTERNAL]", "client nas.invalid [E_RESOLVE_HOSTNAME_FAILED,E_INTERNAL]",
                                    "rule Team 10.0.0.5 ro [E_PROTOCOL_SWITCH_FAILED]",
                                    "rule Team nas.invalid rw [E_PROTOCOL_SWITCH_FAILED]", "settings 3 "));
  // The next result recomputes everything.
  ASSERT_TRUE(Patch({.connections = std::vector{Conn("10.0.0.5", {Drive(team_, "ro")})}}));
  EXPECT_THAT(Stored(), ElementsAre("client 10.0.0.5 []", "rule Team 10.0.0.5 ro []", "settings 3 "));
}

TEST_F(NFSTest, RefusedDrivesAndFailuresAtEachStepChangeNothing) {
  ASSERT_TRUE(Patch({.domain_name = "corp.example", .connections = std::vector{Conn("10.0.0.5", {Drive(team_, "ro")})}}));
  // The reference for all refusals below: whatever step fails, the stored rows must equal this.
  const auto before = Stored();
  auto locked = AddDrive("Locked", "p1");
  Exec("INSERT INTO shared_drive_encryptions (id, status, error_code, error_metadata, shared_drive_id) "
       "VALUES ($1::uuid, 'encrypting', '', '{}', $2)",
       tvorm::ToString(tvorm::NewUuid()), tvorm::ToString(locked));
  // p-found has no row in storage_pools, which is what makes the drive count as lying on a found
  // pool.
  auto found = AddDrive("Found", "p-found");
  Journal();
  // Version, client and options differ from what is stored, and root squash is off, so the update
  // reaches each write, the isolation flag included. A step that was not rolled back would show up
  // in Stored.
  auto conns = [](const model::Uuid& id) {
    return NFSSettingsPatch{.max_protocol_version = "4.1", .connections = std::vector{Conn("10.0.0.9", {Drive(id, "rw", true)})}};
  };
  auto st = Patch(conns(locked));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "drive is encrypted");
  EXPECT_TRUE(pellix::Is(st.error(), kDriveEncrypted));
  st = Patch(conns(found));
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), pkg::storage::ErrPoolReadOnly));
  EXPECT_EQ(st.error().message(), fmt::format("shared drives [{}]: pool holds Tavix storage found on the installed drives and is "
                                              "read-only", tvorm::ToString(found)));
  EXPECT_THAT(Ops(), IsEmpty());

  // One failing statement or request at a time inside the update's transaction.
  struct Step {
    std::string name;
    std::string trigger_on;  // a table whose writes fail, or "" for the replace request
  };
  // In the order in which the update writes. A failure at the settings row, for example, comes
  // after the old clients were deleted and the new ones inserted, so the comparison with before
  // proves the rollback of all of it.
  const std::vector<Step> steps = {{"isolation flag", "shared_drives"}, {"clients", "nfs_clients"},
                                   {"rules", "nfs_shared_drive_rules"}, {"settings row", "nfs_settings"}, {"replace request", ""}};
  ExecScript("CREATE OR REPLACE FUNCTION nfs_test_fail() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$ LANGUAGE plpgsql;");
  for (const auto& s : steps) {
    if (s.trigger_on.empty()) {
      Fault("OP_NFS_EXPORT_CONFIG_REPLACE_ALL");
    } else {
      // The trigger fails inserts and updates but lets deletes pass, so for clients and rules the
      // two DELETE statements still run before the write under test fails.
      ExecScript(fmt::format("CREATE TRIGGER nfs_test_fail BEFORE INSERT OR UPDATE ON {} FOR EACH ROW EXECUTE FUNCTION nfs_test_fail();",
                             s.trigger_on));
    }
    auto r = Patch(conns(team_));
    EXPECT_FALSE(r) << s.name;
    if (!s.trigger_on.empty()) ExecScript(fmt::format("DROP TRIGGER nfs_test_fail ON {};", s.trigger_on));
    EXPECT_EQ(Stored(), before) << s.name;
  }
  ExecScript("DROP FUNCTION nfs_test_fail();");
  // Only the drive checks' queries ran for nothing; the replace request was the last step.
  EXPECT_EQ(Replaces().size(), 1u);
  // Reports are made after the commit, so the failed patches added none to the one from the first
  // patch.
  EXPECT_THAT(events_->Lines(), ElementsAre("added mona 10.0.0.5"));
}

TEST_F(NFSTest, APatchOfTheDomainOnlyKeepsTheConnectionsAndSkipsTheDriveChecks) {
  ASSERT_TRUE(Patch({.connections = std::vector{Conn("10.0.0.5", {Drive(team_, "rw")}, true)}}));
  // The drive became encrypted since; only a patch that lists connections checks drives.
  Exec("INSERT INTO shared_drive_encryptions (id, status, error_code, error_metadata, shared_drive_id) "
       "VALUES ($1::uuid, 'encrypted', '', '{}', $2)",
       tvorm::ToString(tvorm::NewUuid()), tvorm::ToString(team_));
  Journal();
  // The merge takes version and connections from the tables; async is still true in the request
  // because it was read back from the stored rule options.
  ASSERT_TRUE(Patch({.domain_name = "corp.example"}));
  auto replaces = Replaces();
  ASSERT_EQ(replaces.size(), 1u);
  EXPECT_EQ(replaces[0].at("domain_name"), "corp.example");
  ASSERT_EQ(replaces[0].at("configs").as_array().size(), 1u);
  EXPECT_EQ(replaces[0].at("configs").as_array()[0].at("clients").as_array()[0].at("async"), true);
  EXPECT_THAT(Stored(), ElementsAre("client 10.0.0.5 []", "rule Team 10.0.0.5 rw []", "settings 3 corp.example"));
}

TEST_F(NFSTest, RebuildsFollowTheDrives) {
  auto ctx = pellix::Context::Background();
  // Nothing stored: one replace that removes every export, with the defaults.
  ASSERT_TRUE(svc_->GetExports()->Rebuild(ctx));
  auto replaces = Replaces();
  // With no rules the request carries no configs field at all; version 3 and the empty domain are
  // the defaults without a settings row.
  ASSERT_EQ(replaces.size(), 1u);
  EXPECT_FALSE(replaces[0].contains("configs"));
  EXPECT_EQ(replaces[0].at("max_protocol_version"), "3");
  EXPECT_EQ(replaces[0].at("domain_name"), "");

  // Tells the two paths apart: the second drive is in the update's request but not in that of any
  // rebuild below.
  auto off = AddDrive("Off", "p1", "deactivated");
  ASSERT_TRUE(Patch({.connections = std::vector{Conn("10.0.0.5", {Drive(team_, "rw"), Drive(off, "rw")})}}));
  // The update exports what it stored; a rebuild only the active drives.
  ASSERT_EQ(Replaces()[0].at("configs").as_array().size(), 2u);
  Changes changes;
  OnSharedDriveChanged(svc_->GetExports(), changes, nullptr);
  // Only the id is filled in. The rebuild reads the tables, so the export is still named Team
  // after the rename event and is still there after the delete event, whose row was never removed.
  model::SharedDrive team;
  team.id = team_;
  using shareddrive::event::UpdateExtras;
  struct Case {
    std::string name;
    shareddrive::event::Event event;
    bool rebuilds;
  };
  const std::vector<Case> cases = {
      {"quota only", {"update", team, UpdateExtras{.update_quota = shareddrive::event::UpdateQuota{5}}}, false},
      {"no extras", {"update", team, std::nullopt}, false},
      {"created", {"create", team, std::nullopt}, false},
      {"renamed", {"update", team, UpdateExtras{.update_name = shareddrive::event::UpdateName{"Old"}}}, true},
      {"members", {"update", team, UpdateExtras{.update_members = shareddrive::event::UpdateMembers{}}}, true},
      {"status", {"update", team, UpdateExtras{.update_status = shareddrive::event::UpdateStatus{"active"}}}, true},
      {"deleted", {"delete", team, std::nullopt}, true},
  };
  for (const auto& c : cases) {
    Journal();
    changes.Publish(c.event);
    auto got = Replaces();
    ASSERT_EQ(got.size(), c.rebuilds ? 1u : 0u) << c.name;
    if (c.rebuilds) {
      ASSERT_EQ(got[0].at("configs").as_array().size(), 1u) << c.name;
      EXPECT_EQ(got[0].at("configs").as_array()[0].at("name"), "Team") << c.name;
    }
  }
  // The provisioning hook never fails the pool, even when the rebuild does.
  Fault("OP_NFS_EXPORT_CONFIG_REPLACE_ALL");
  EXPECT_TRUE(EnsureNFSConfigHook(svc_->GetExports(), nullptr)(ctx));
  // EnsureState rebuilds only while the switch is on.
  Journal();
  ASSERT_TRUE(svc_->EnsureState(ctx));
  EXPECT_THAT(Replaces(), IsEmpty());
  Exec("INSERT INTO services (id, name, enable) VALUES ($1::uuid, 'nfs', true)", tvorm::ToString(model::kNFSService.id));
  ASSERT_TRUE(svc_->EnsureState(ctx));
  EXPECT_EQ(Replaces().size(), 1u);
}

TEST_F(NFSTest, HostNameTest) {
  auto got = svc_->TestResolveHostnames({"10.0.0.5", "localhost", "no.invalid", "a b", "localhost", "::1"});
  std::vector<std::string> lines;
  for (const auto& h : got) lines.push_back(h.hostname + "=" + h.error_code);
  EXPECT_THAT(lines, UnorderedElementsAre("10.0.0.5=", "localhost=", "no.invalid=E_RESOLVE_HOSTNAME_FAILED",
                                          "a b=E_INVALID_HOSTNAME", "::1="));
  // Addresses are not looked up, and a name given twice once.
  EXPECT_EQ(lookups_.load(), 2);
  EXPECT_THAT(svc_->TestResolveHostnames({}), IsEmpty());
}

TEST(Lookups, AtMostEightAtOnceAcrossCallsAndNoneWaitedForPastTheDeadline) {
  // Shared pointers copied into the resolver keep the state alive for a worker that is still
  // inside it.
  auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto running = std::make_shared<std::atomic<int>>(0);
  auto most = std::make_shared<std::atomic<int>>(0);
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto resolve = [=](const std::string& name) -> std::vector<std::string> {
    int now = ++*running;
    // Raises the recorded maximum without a lock: a failed exchange reloads m, and the loop ends
    // once the stored value is at least now.
    for (int m = most->load(); now > m && !most->compare_exchange_weak(m, now);) {
    }
    std::unique_lock l(state->first);
    // Names starting with quick return at once; the others hang until release is set, like a
    // resolver that does not answer.
    state->second.wait(l, [&] { return release->load() || name.starts_with("quick"); });
    --*running;
    return {"10.0.0.1"};
  };
  std::set<std::string> names;
  // Twenty slow names and a quick one are more than kMaxLookups allows at once, so some of the
  // slow ones cannot even start.
  for (int i = 0; i < 20; ++i) names.insert(fmt::format("slow{:02}", i));
  names.insert("quick");
  {
    LookupPool pool(resolve);
    auto got = pool.LookupAll(names, std::chrono::milliseconds(300));
    EXPECT_EQ(most->load(), static_cast<int>(kMaxLookups));
    // Only what answered in time is in the answer.
    for (const auto& [name, ips] : got) EXPECT_EQ(name, "quick");
    // Calls that follow while the resolver still hangs add no lookups: the names in
    // progress are not looked up again and no worker is free for the rest.
    const std::size_t started = pool.Started();
    for (int call = 0; call < 5; ++call) {
      auto again = pool.LookupAll(names, std::chrono::milliseconds(50));
      for (const auto& [name, ips] : again) EXPECT_EQ(name, "quick");
    }
    EXPECT_LE(most->load(), static_cast<int>(kMaxLookups));
    // At most one new start for each of the five calls is allowed, which leaves room for quick but
    // not for starting the hanging names again.
    EXPECT_LE(pool.Started(), started + 5);  // "quick" answers each time, nothing else starts
    {
      std::lock_guard l(state->first);
      // Set under the mutex the waiters use: otherwise a worker could test the flag, miss the
      // notification and then sleep for good.
      release->store(true);
    }
    state->second.notify_all();
    // Once the resolver answers, the pool serves again.
    EXPECT_TRUE(pellix::testing::Eventually([&] { return pool.LookupAll({"slow00"}, std::chrono::seconds(5)).contains("slow00"); }));
  }
  EXPECT_THAT(LookupPool::System().LookupAll({"localhost"}, std::chrono::seconds(10)).at("localhost"),
              ::testing::Contains("127.0.0.1"));
}

TEST_F(NFSTest, ActiveConnectionsAreKeptForAMoment) {
  auto ctx = pellix::Context::Background();
  ASSERT_TRUE(Patch({.connections = std::vector{Conn("nas.lan", {Drive(team_, "rw")}), Conn("10.0.0.5", {Drive(team_, "ro")})}}));
  ASSERT_TRUE(sim_->Ctl({{"cmd", "configsvc.set"},
                         {"key", "nfsConnections"},
                         {"value", json::array{{{"identifier", "127.0.0.1"}, {"protocol_versions", {"4.1"}}},
                                               {{"identifier", "10.0.0.5"}, {"protocol_versions", {"3"}}},
                                               {{"identifier", "10.9.9.9"}, {"protocol_versions", {"4.2"}}}}}}));
  Journal();
  auto first = svc_->GetActiveConnections(ctx);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, (std::vector<ActiveConnection>{{"nas.lan", {"4.1"}}, {"10.0.0.5", {"3"}}, {"10.9.9.9", {"4.2"}}}));
  auto again = svc_->GetActiveConnections(ctx);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_THAT(Ops(), ElementsAre("OP_NFS_ACTIVE_CONNECTIONS"));
}

TEST_F(NFSTest, AFailedConnectionListIsKeptToo) {
  auto ctx = pellix::Context::Background();
  // Only the first query is made to fail. The second call fails too because the stored answer is
  // an error, and the journal shows that the service was not asked again.
  Fault("OP_NFS_ACTIVE_CONNECTIONS");
  EXPECT_FALSE(svc_->GetActiveConnections(ctx));
  EXPECT_FALSE(svc_->GetActiveConnections(ctx));
  EXPECT_THAT(Ops(), ElementsAre("OP_NFS_ACTIVE_CONNECTIONS"));
}

}  // namespace
}  // namespace tavix::service::nfs

namespace tavix::service::nfs {
namespace {

// The scheduled repair over the drives with NFS rules.
class PermissionsTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    ExecScript("DELETE FROM nfs_shared_drive_rules; DELETE FROM nfs_clients; DELETE FROM shared_drives;"
               "INSERT INTO nfs_clients (name) VALUES ('10.0.0.5');");
    // mkdtemp writes the chosen name into its argument, so this has to be an array and not a
    // string literal.
    char tmpl[] = "/tmp/nfs-repair-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    lines_ = std::make_shared<pellix::logger::MemoryWriter>();
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // A drive with a folder holding one file of mode 0600 owned by the caller.
  void Drive(const std::string& name, bool rules, bool isolated) {
    // The rule and the isolation flag decide whether the repair selects the drive; the mode 0600
    // is set explicitly, so the umask does not matter.
    auto id = tvorm::ToString(tvorm::NewUuid());
    Exec("INSERT INTO shared_drives (id, quota, storage_pool_id, name, nfs_isolated) VALUES ($1::uuid, -1, 'p1', $2, $3)", id, name,
         isolated);
    if (rules) {
      Exec("INSERT INTO nfs_shared_drive_rules (shared_drive_id, client, options) VALUES ($1::uuid, '10.0.0.5', '{}')", id);
    }
    std::filesystem::create_directory(dir_ + "/" + name);
    std::ofstream(dir_ + "/" + name + "/f") << "x";
    std::filesystem::permissions(dir_ + "/" + name + "/f", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  std::string Mode(const std::string& name) {
    auto p = std::filesystem::status(dir_ + "/" + name + "/f").permissions();
    return fmt::format("{:o}", static_cast<unsigned>(p));
  }
  PermissionRepairDeps Deps() {
    // The folder's files belong to the user running the test, so that id takes the place of the
    // NFS user. data_root replaces the lookup of the drive's path and fails for Lost only.
    return {.db = Db(),
            .log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_),
            .limit = std::chrono::minutes(1),
            .repair = {.nfs_uid = ::geteuid()},
            .data_root = [this](const std::string& name) -> pellix::Result<std::string> {
              if (name == "Lost") return pellix::Failf("no pool");
              return dir_ + "/" + name;
            }};
  }
  bool Logged(std::string_view text) {
    for (const auto& l : lines_->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string dir_;
  std::shared_ptr<pellix::logger::MemoryWriter> lines_;
};

TEST_F(PermissionsTest, RepairsExportedDrivesThatAreNotIsolated) {
  // Four drives, one for each outcome: repaired, left out as isolated, left out for want of a
  // rule, and failed. Lost sorts before Team, so the repair of Team also shows that one failure
  // does not end the run.
  Drive("Team", true, false);
  Drive("Isolated", true, true);
  Drive("Plain", false, false);
  Drive("Lost", true, false);
  EnsurePermissions(pellix::Context::Background(), Deps());
  EXPECT_EQ(Mode("Team"), "660");
  EXPECT_EQ(Mode("Isolated"), "600");
  EXPECT_EQ(Mode("Plain"), "600");
  EXPECT_TRUE(Logged("failed to ensure permissions for shared drive: get drive path failed (Lost): no pool"));
}

TEST_F(PermissionsTest, ARunWhileOneIsGoingIsSkipped) {
  Drive("Team", true, false);
  auto d = Deps();
  std::atomic<bool> inner_done{false};
  d.repair.chmod = [&](int dir, const char* name, mode_t mode) {
    if (!inner_done.exchange(true)) EnsurePermissions(pellix::Context::Background(), Deps());
    return ::fchmodat(dir, name, mode, AT_SYMLINK_NOFOLLOW);
  };
  EnsurePermissions(pellix::Context::Background(), d);
  EXPECT_TRUE(Logged("ensure permissions already running, skipping"));
  EXPECT_EQ(Mode("Team"), "660");
}

}  // namespace
}  // namespace tavix::service::nfs
