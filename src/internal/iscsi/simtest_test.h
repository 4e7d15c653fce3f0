// A working iSCSI service against the simulator's kernel target, configuration service and
// tools, and the real PostgreSQL: one simulator per suite with pool "p1", a fresh set of
// iSCSI rows per test.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/iscsi/iscsi_service.h"
#include "internal/model/modeltest/modeltest.h"
#include "sim/testing/sim.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::iscsi::testing {

namespace fs = std::filesystem;
namespace dc = drive_config::client;

// An in-memory pool list that a test can change while the service reads it, hence the lock in
// every method. The mutex is mutable because the reading methods are const.
class FakePools final : public PoolSource {
 public:
  pellix::Result<PoolInfo> GetStoragePool(const std::string& id) const override {
    std::lock_guard l(mu);
    auto it = status.find(id);
    if (it == status.end()) return pellix::Fail(kErrUnknownPool);
    return PoolInfo{id, it->second};
  }
  pellix::Result<std::vector<PoolInfo>> GetAllStoragePools() const override {
    std::lock_guard l(mu);
    std::vector<PoolInfo> out;
    for (const auto& [id, s] : status) out.push_back({id, s});
    return out;
  }
  // The status is not looked at, so a pool set to an unhealthy status still counts as provisioned.
  // Set can add or change a pool but not take one away.
  std::vector<std::string> ProvisionedPoolIDs() const override {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& [id, s] : status) out.push_back(id);
    return out;
  }
  void Set(const std::string& id, const std::string& s) {
    std::lock_guard l(mu);
    status[id] = s;
  }

  mutable std::mutex mu;
  std::map<std::string, std::string> status{{"p1", "healthy"}};
};

// Every event reported, as "<kind> <name>".
class RecordedEvents final : public EventReporter {
 public:
  void LunCreated(const UserRef&, const LUN& l, std::int64_t n, const std::vector<ISCSITarget>& hgs) override {
    Add("lunCreated " + l.name + " pool " + std::to_string(n) + " groups " + std::to_string(hgs.size()));
  }
  void LunRemoved(const UserRef&, const LUN& l) override { Add("lunRemoved " + l.name); }
  // The name comes from the new state and the quotas from both: growing LUN "a" from 1 to 2 GB is
  // recorded as "lunUpdated a 1->2".
  void LunUpdated(const UserRef&, const LUN& b, const LUN& a) override {
    Add("lunUpdated " + a.name + " " + std::to_string(b.quota_gb) + "->" + std::to_string(a.quota_gb));
  }
  void LunMappedToHostGroup(const UserRef&, const LUN& l, const HostGroup& h) override { Add("mapped " + l.name + " " + h.name); }
  void LunUnmappedFromHostGroup(const UserRef&, const LUN& l, const HostGroup& h) override {
    Add("unmapped " + l.name + " " + h.name);
  }
  void HostGroupCreated(const UserRef&, const HostGroup& h) override { Add("hgCreated " + h.name); }
  void HostGroupDeleted(const UserRef&, const HostGroup& h) override { Add("hgDeleted " + h.name); }
  void HostGroupEnabled(const UserRef&, const HostGroup& h) override { Add("hgEnabled " + h.name); }
  void HostGroupDisabled(const UserRef&, const HostGroup& h) override { Add("hgDisabled " + h.name); }

  // Hands over the events seen since the last call and starts afresh. They are sorted because
  // background reports may arrive in any order, so a test compares against a sorted list and
  // should call WaitBackground first to have them all.
  std::vector<std::string> Take() {
    std::lock_guard l(mu_);
    auto out = std::move(seen_);
    seen_.clear();
    std::ranges::sort(out);
    return out;
  }

 private:
  void Add(std::string s) {
    std::lock_guard l(mu_);
    seen_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// A missing file reads as an empty string, the same as an empty one. Trailing newlines and blanks
// are cut, so values can be compared without the newline that tools append.
inline std::string ReadText(const std::string& p) {
  std::ifstream in(p);
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class SimServiceTest : public model::modeltest::MigratedTest {
 protected:
  // Holds the simulator in a function-local static, so the static suite hooks and the tests share
  // one instance without a separate definition outside the header.
  static std::unique_ptr<tavsim::testing::Sim>& Sim() {
    static std::unique_ptr<tavsim::testing::Sim> sim;
    return sim;
  }
  static void SetUpTestSuite() {
    MigratedTest::SetUpTestSuite();
    tavsim::testing::Options o;
    o.state = {{"pools", boost::json::array{boost::json::object{{"id", "p1"}}}}};
    auto sim = tavsim::testing::Sim::Start(std::move(o));
    // On failure the holder stays null. SetUp checks it again, so each test then stops there
    // instead of dereferencing null.
    ASSERT_TRUE(sim) << sim.error().message();
    Sim() = std::move(*sim);
  }
  static void TearDownTestSuite() {
    if (Sim()) {
      EXPECT_TRUE(Sim()->Stop());
    }
    Sim().reset();
    MigratedTest::TearDownTestSuite();
  }

  // Brings the database, datasets, kernel-target tree and simulated sessions back to a known
  // state, then builds the service last so that it starts on clean ground. The simulator lives for
  // the whole suite, so whatever a test leaves there has to be removed here.
  void SetUp() override {
    MigratedTest::SetUp();
    ASSERT_TRUE(Sim());
    // One target row, picked out by its fixed ID, survives the cleanup, so a test that counts
    // targets has to allow for it. The pool row is written anew each time with number 3.
    ExecScript(
        "DELETE FROM iscsi_luns; DELETE FROM iscsi_targets WHERE id <> 'd16597db-488a-4e2e-ac65-bbf843718a53'; "
        "DELETE FROM storage_pools; INSERT INTO storage_pools (id, number, prefer_raid_level) VALUES ('p1', 3, 'raid5')");
    auto [client, st] = dc::NewClient("unix", Sim()->Socket("configsvc"));
    ASSERT_TRUE(st) << st.error().message();
    client_ = client;
    auto info = Sim()->Ctl({{"cmd", "tools.info"}});
    ASSERT_TRUE(info) << info.error().message();
    tools_ = std::string(info->at("folder").as_string());
    srv_ = Sim()->sandbox() + "/volume/p1/.srv/.tavix-drive";
    fs::create_directories(srv_);
    const auto ctx = pellix::Context::Background();
    ASSERT_TRUE(client_->DriveWorkspaceInit(ctx, srv_, "drive", "drive"));
    // The iSCSI datasets of the pool, as a ready pool has them; earlier tests' LUNs go.
    std::error_code ec;
    // On a fresh simulator this folder does not exist yet. Passing ec makes the iterator an end
    // iterator instead of throwing, so the loop is simply skipped.
    for (const auto& e : fs::directory_iterator(srv_ + "/.iSCSI/.lun", ec)) {
      (void)client_->DriveDelete(ctx, e.path().string());  // a leftover of an earlier test
    }
    // The datasets outlive a test, so they are created only when absent, and the parent comes
    // before the nested .lun.
    if (!fs::exists(srv_ + "/.iSCSI")) {
      ASSERT_TRUE(client_->DriveCreate(ctx, srv_ + "/.iSCSI", "drive", "drive"));
    }
    if (!fs::exists(srv_ + "/.iSCSI/.lun")) {
      ASSERT_TRUE(client_->DriveCreate(ctx, srv_ + "/.iSCSI/.lun", "drive", "drive"));
    }
    fs::remove_all(Root() + "/target/core");
    fs::remove_all(Root() + "/target/iscsi");
    fs::create_directories(Root() + "/target/core");
    fs::create_directories(Root() + "/target/iscsi");
    ASSERT_TRUE(Sim()->Ctl({{"cmd", "iscsi.sessions"}, {"sessions", boost::json::array{}}}));
    // Cleared right before Build, so Calls shows only what this test's service does and not the
    // setup or an earlier test.
    ASSERT_TRUE(Sim()->Ctl({{"cmd", "tools.calls.clear"}}));
    Build();
  }
  void TearDown() override {
    // svc_ is still null when SetUp stopped before Build.
    if (svc_) svc_->WaitBackground();
    svc_.reset();
  }

  // A test may call this again to get a service with another lock wait or logger. The old service
  // is finished and destroyed before the new one exists, while the database, pools_, events_ and
  // simulator state carry over, much like a restart. Init is not called here.
  void Build(pellix::Context::Clock::duration lock_wait = kOpLockTryTimeout) {
    if (svc_) svc_->WaitBackground();
    svc_.reset();
    ServiceDeps d;
    d.logger = log_ ? log_ : pellix::logger::Discard();
    d.db = Db().get();
    d.tvdc = client_.get();
    d.drive_user = "drive";
    // The pool ID is ignored, so every pool resolves to the service folder of p1.
    d.service_dir = [srv = srv_](const std::string&) { return srv; };
    d.pools = pools_;
    // Reads ifaces_ on every call, so SetInterfaces takes effect without another Build. The lock
    // is needed because the service may ask from a background thread.
    d.interfaces = [this] {
      std::lock_guard l(if_mu_);
      return ifaces_;
    };
    d.events = events_;
    d.configfs_root = Root();
    d.sudo = tools_ + "/sudo";
    d.configfs_tools.sudo = d.sudo;
    d.configfs_tools.script = tools_ + "/configfs.sh";
    d.lock_wait = lock_wait;
    svc_ = std::make_unique<Service>(std::move(d));
  }

  std::string Root() const { return Sim()->sandbox() + "/config"; }
  std::string Target() const { return Root() + "/target"; }
  std::string Tpg(const std::string& iqn) const { return Target() + "/iscsi/" + iqn + "/tpgt_1"; }
  // An empty string means no directory was found for the LUN, which lets a test check that it is
  // gone.
  std::string LunDir(const Uuid& id) const {
    auto d = FindLUNFileioDir(Root(), tvorm::ToString(id));
    return d ? *d : "";
  }
  // Takes the drive name, not the LUN ID: "D" gives srv_ + "/.iSCSI/.lun/D/lun".
  std::string BackingFile(const std::string& drive_name) const { return srv_ + "/.iSCSI/.lun/" + drive_name + "/lun"; }
  ISCSILun Row(const Uuid& id) {
    auto conn = Db()->Acquire(pellix::Context::Background());
    EXPECT_TRUE(conn);
    auto r = tvorm::First(*conn, ISCSILunTable(), "WHERE id = $1", id);
    EXPECT_TRUE(r) << r.error().message();
    // A missing row fails the test but still returns a default ISCSILun, so the checks that follow
    // can run.
    return r ? *r : ISCSILun{};
  }
  // The query must select a single integer column, and only its first row is used. A failed or
  // empty result gives -1, which no real count can equal.
  std::int64_t Count(const std::string& sql) {
    auto conn = Db()->Acquire(pellix::Context::Background());
    auto n = tvorm::Pluck<std::int64_t>(*conn, sql);
    EXPECT_TRUE(n) << n.error().message();
    return n && !n->empty() ? n->front() : -1;
  }
  // The kernel-target tool calls made so far, each as its arguments (the tool left out)
  // joined by blanks.
  std::vector<std::string> Calls(const std::string& tool) {
    std::vector<std::string> out;
    auto calls = Sim()->Ctl({{"cmd", "tools.calls"}});
    EXPECT_TRUE(calls);
    if (!calls) return out;
    for (const auto& c : calls->at("calls").as_array()) {
      const auto& o = c.as_object();
      if (o.at("tool").as_string() != tool) continue;
      std::string line;
      const auto& argv = o.at("argv").as_array();
      // Starts at 1 to skip the tool itself: {"tool", "a", "b"} becomes "a b". An argument that
      // contains a blank cannot be told from two arguments.
      for (std::size_t i = 1; i < argv.size(); ++i) line += (line.empty() ? "" : " ") + std::string(argv[i].as_string());
      out.push_back(line);
    }
    return out;
  }
  // Makes the simulator fail the given subcommand of a tool, once unless times says otherwise. A
  // failed ASSERT in here only leaves this helper, not the calling test.
  void Fault(const std::string& tool, const std::string& sub, int times = 1) {
    ASSERT_TRUE(Sim()->Ctl({{"cmd", "tools.fault"}, {"tool", tool}, {"subcommand", sub}, {"times", times},
                            {"stderr", "simulated failure"}}));
  }
  void SetInterfaces(std::vector<utils::NetworkInterface> n) {
    std::lock_guard l(if_mu_);
    ifaces_ = std::move(n);
  }

  // Always creates on pool p1 and returns the Result unchecked, so tests can use it for refused
  // requests as well.
  pellix::Result<LUN> NewLUN(const std::string& name, std::int64_t gb = 1, const std::string& type = "thin",
                             std::vector<Uuid> hgs = {}) {
    CreateLunOptions o;
    o.name = name;
    o.storage_pool_id = "p1";
    o.quota_gb = gb;
    o.provision_type = type;
    o.drive_prop = {.data_sync = "standard", .record_size = "16K", .compression_level = "default"};
    o.host_group_ids = std::move(hgs);
    return svc_->CreateLUN(pellix::Context::Background(), o);
  }
  pellix::Result<HostGroup> NewHostGroup(const std::string& name, const std::string& iqn,
                                         std::vector<HostInitiator> initiators = {}, std::vector<Uuid> luns = {},
                                         bool enabled = true) {
    CreateHostGroupOptions o;
    o.name = name;
    o.target_iqn = iqn;
    o.enabled = enabled;
    o.interfaces = {{.interface_name = "eth0"}};
    o.initiators = std::move(initiators);
    o.lun_ids = std::move(luns);
    return svc_->CreateHostGroup(pellix::Context::Background(), o);
  }

  pellix::logger::LoggerPtr log_;  // Discard unless a test sets one before Build
  std::shared_ptr<dc::Client> client_;
  std::string tools_;
  std::string srv_;
  // Shared with the service, so a test can change a pool's status or collect events after Build.
  std::shared_ptr<FakePools> pools_ = std::make_shared<FakePools>();
  std::shared_ptr<RecordedEvents> events_ = std::make_shared<RecordedEvents>();
  std::mutex if_mu_;
  // Two usable interfaces and one, eth2, that is down and has no address, so GetIPNetIfaceMap and
  // GetNetIfaceIPMap each return two entries.
  std::vector<utils::NetworkInterface> ifaces_{
      {.interface = "ethernet", .interface_name = "eth0", .connected = true, .address = "10.0.0.2"},
      {.interface = "ethernet", .interface_name = "eth1", .connected = true, .address = "10.0.0.3"},
      {.interface = "ethernet", .interface_name = "eth2", .connected = false}};
  // Declared last and so destroyed first, because its callbacks use if_mu_, ifaces_ and the client
  // above.
  std::unique_ptr<Service> svc_;
};

}  // namespace tavix::iscsi::testing
