// End to end over HTTP, the built daemon against tavsim.
//
// On the default simulated console, which cannot serve iSCSI, the daemon starts with the
// service's no-op form and every iSCSI route answers that iSCSI is not supported.
//
// On a console of ZFS pools whose kernel has the SCSI target and whose target packages
// are installed (the console fact "iscsiTarget"), the daemon runs the working service
// against tavsim's kernel target stand-ins: a drive manager creates a LUN, lists it, makes
// a host group with an initiator that exposes it, reads the sessions, changes both and
// deletes them, and each step shows in the kernel target's tree and its saved
// configuration, and each change reaches the activity log. Hostile names and IQNs, a mapped LUN's deletion and a pool that is not
// ready are answered without harm.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <vector>
#include <sstream>
#include <future>
#include <fstream>
#include <string>

#include <boost/json.hpp>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "brevane/application/test_util.h"
#include "cmd/tavix-drive/e2e/drives_fixture_test.h"
#include "internal/sysevent/query.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/held_port.h"

namespace tavix::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using boost::json::array;
using boost::json::object;
using brevane::application::testing::ReadFile;
using pellix::testing::Eventually;

class ISCSIRoutesE2E : public e2e::DrivesE2E {
 protected:
  ISCSIRoutesE2E() : DrivesE2E("e2e_iscsi_routes") {}
};

TEST_F(ISCSIRoutesE2E, WithoutISCSISupportEveryRouteAnswers403) {
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna("6a1d7b63-4d2f-4a6e-8b69-2c8e5d3f0a62"));
  const auto refused = boost::json::parse(
      R"({"err": {"msg": "iSCSI functionality is not supported on this system", "code": "ErrForbidden"}})");
  struct Route {
    const char* method;
    const char* path;
    const char* body;
  };
  for (const auto& r : std::vector<Route>{
           {"POST", "/v2/iscsi/luns", R"({"name":"vol","storagePoolId":"p1","quota":1,"provisionType":"thin"})"},
           {"GET", "/v2/iscsi/luns", ""},
           {"GET", "/v2/iscsi/host-groups", ""},
           {"POST", "/v2/iscsi/host-groups", R"({"name":"hg","targetIqn":"iqn.2025-01.com.example:t"})"},
           {"DELETE", "/v2/iscsi/host-groups/6a1d7b63-4d2f-4a6e-8b69-2c8e5d3f0a63", ""}}) {
    for (const char* caller : {e2e::kMona, e2e::kUna}) {
      auto got = Call(r.method, r.path, caller, r.body);
      EXPECT_EQ(got.status, 403) << r.method << " " << r.path << " " << boost::json::serialize(got.body);
      EXPECT_EQ(got.body, refused) << r.method << " " << r.path;
    }
  }
}

constexpr const char* kPool = "9b2c4d6e-8f10-4a2b-9c3d-5e6f7a8b9c0d";
constexpr const char* kTarget = "iqn.2025-01.com.example:store";
constexpr const char* kInitiator = "iqn.1991-05.com.example:client1";
constexpr const char* kConsoleIP = "192.0.2.20";

// A console of ZFS pools that serves iSCSI: the zpool kPool (stored, so it is provisioned),
// the fact "iscsiTarget", the model whose one network port is "eth0" with kConsoleIP, and
// the service's programs and configfs root in tavsim.
class ISCSISupportedE2E : public e2e::DrivesE2E {
 protected:
  ISCSISupportedE2E() : DrivesE2E("e2e_iscsi_supported") {}

  // Once a pool is ready the console restores and syncs its kernel target under the change
  // lock, which a change meets as "please retry" (429 E_ISCSI_BUSY); a client retries it,
  // and so do the changes here (for a minute at most) unless a test wants to see the
  // refusal itself (retry_busy_ false).
  pellix::Result<pellix::http::httptest::ClientResponse> Http(const std::string& method, const std::string& path,
                                                                const char* caller, std::string body = "") {
    auto busy = [](const pellix::Result<pellix::http::httptest::ClientResponse>& r) {
      return r && r->status == 429 && r->body.find("E_ISCSI_BUSY") != std::string::npos;
    };
    auto r = DrivesE2E::Http(method, path, caller, body);
    if (method == "GET" || !retry_busy_ || !busy(r)) return r;
    (void)Eventually([&] {
      r = DrivesE2E::Http(method, path, caller, body);
      return !busy(r);
    }, 60s);
    return r;
  }
  Answer Call(const std::string& method, const std::string& path, const char* caller, const std::string& body = "") {
    auto r = Http(method, path, caller, body);
    if (!r) return {-1, boost::json::value(r.error().message())};
    boost::system::error_code ec;
    auto v = boost::json::parse(r->body, ec);
    return {static_cast<int>(r->status), ec ? boost::json::value(r->body) : v};
  }
  std::atomic<bool> retry_busy_{true};

  // `supported`: whether the daemon must find the console able to serve iSCSI.
  void Start(bool supported = true) {
    auto tools = sim_->Ctl({{"cmd", "tools.info"}});
    ASSERT_TRUE(tools) << tools.error().message();
    tools_ = std::string(tools->at("folder").as_string());
    auto config = boost::json::parse(ReadFile(dir_ / "config.json")).as_object();
    config["storage"].as_object()["forceZFS"] = true;
    config["console"] = {{"modelSystemIds", {{"M6", 61712}}}};  // tavsim's sysid: one port, "eth0"
    config["iscsi"] = {{"sudo", tools_ + "/sudo"}, {"helperScript", tools_ + "/configfs.sh"}, {"configfsRoot", "/config"}};
    WriteConfig(config);
    ASSERT_TRUE(sim_->Ctl({{"cmd", "fact.set"}, {"key", "iscsiTarget"}, {"value", true}}));
    ASSERT_TRUE(sim_->Ctl(
        {{"cmd", "fact.set"},
         {"key", "network"},
         {"value",
          {{"interfaces",
            {{"eth0", array{object{{"address", kConsoleIP}, {"netmask", "255.255.255.0"}, {"family", "IPv4"},
                                   {"mac", "02:00:00:00:00:01"}, {"internal", false}, {"cidr", "192.0.2.20/24"},
                                   {"scopeid", 0}}}}}}}}}));
    StartWithMonaAndUna(kPool, [&] {
      ASSERT_TRUE(sim_->Ctl({{"cmd", "fwstorage.set"}, {"key", "stack"}, {"value", "zfs"}}));
      array members;
      for (int i = 1; i <= 2; ++i) {
        const auto by_id = "ata-SIM-DISK-" + std::to_string(i);
        members.push_back(boost::json::value(by_id));
        ASSERT_TRUE(sim_->Ctl({{"cmd", "disk.update"}, {"id", "disk" + std::to_string(i)}, {"fields", {{"byId", by_id}}}}));
      }
      ASSERT_TRUE(sim_->Ctl({{"cmd", "pool.add"},
                             {"pool",
                              {{"id", kPool}, {"fsType", "zfs"}, {"guid", 9100}, {"totalBytes", 800000000000},
                               {"usedBytes", 4096},
                               {"vdevs", {{"data", array{object{{"type", "mirror"}, {"guid", 9101}, {"disks", members}}}}}}}}}));
      ASSERT_TRUE(sql_->Query(pellix::Context::Background(),
                              "UPDATE storage_pools SET storage_type = 'zfs', prefer_raid_level = 'mirror' WHERE id = $1",
                              std::string(kPool)));
    });
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(ReadFile(dir_ / "logs" / "features.log").find("feature: iSCSI is supported") != std::string::npos, supported)
        << ReadFile(dir_ / "logs" / "features.log");
  }

  fs::path Target() const { return fs::path(sim_->sandbox()) / "config" / "target"; }
  fs::path Tpg(const std::string& iqn) const { return Target() / "iscsi" / iqn / "tpgt_1"; }
  // The fileio object of a LUN in the kernel target's tree, or empty.
  fs::path Object(const std::string& lun) const {
    std::error_code ec;
    for (const auto& hba : fs::directory_iterator(Target() / "core", ec)) {
      if (fs::is_directory(hba.path() / lun, ec)) return hba.path() / lun;
    }
    return {};
  }
  // The kernel target's saved configuration.
  boost::json::value Saved() const {
    boost::system::error_code ec;
    auto v = boost::json::parse(ReadFile(fs::path(sim_->sandbox()) / "etc" / "target" / "saveconfig.json"), ec);
    return ec ? boost::json::value() : v;
  }
  bool SavedHas(const std::string& text) const { return boost::json::serialize(Saved()).find(text) != std::string::npos; }
  fs::path LunRoot() const { return ServiceFolder(kPool) / ".iSCSI" / ".lun"; }
  std::vector<fs::path> Datasets() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(LunRoot(), ec)) out.push_back(e.path());
    return out;
  }
  // Where the one link in a folder of the kernel target's tree points; empty without one.
  static fs::path LinkIn(const fs::path& dir) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (fs::is_symlink(e.path(), ec)) return fs::read_symlink(e.path(), ec);
    }
    return {};
  }
  // kTarget is enabled, listens on the console's address and serves the LUN at index 1,
  // mapped into kInitiator's ACL under the same number; the saved configuration has both.
  void ExpectExported(const std::string& lun_id) const {
    const fs::path tpg = Tpg(kTarget);
    EXPECT_EQ(ReadFile(tpg / "enable").substr(0, 1), "1");
    EXPECT_TRUE(fs::is_directory(tpg / "np" / "192.0.2.20:3260"));
    EXPECT_EQ(LinkIn(tpg / "lun" / "lun_1"), Object(lun_id));
    EXPECT_EQ(LinkIn(tpg / "acls" / kInitiator / "lun_1"), tpg / "lun" / "lun_1");
    EXPECT_TRUE(SavedHas(lun_id));
    EXPECT_TRUE(SavedHas(kTarget));
  }
  std::vector<std::string> Targets() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Target() / "iscsi", ec)) out.push_back(e.path().filename());
    return out;
  }
  std::string Logs() const { return ReadFile(dir_ / "logs" / "iSCSI.log") + ReadFile(dir_ / "stderr"); }

  Answer CreateLun(const std::string& name, std::int64_t quota, const std::string& pool = kPool,
                   const std::string& provision = "thin") {
    return Call("POST", "/v2/iscsi/luns", e2e::kMona,
                fmt::format(R"({{"name": "{}", "storagePoolId": "{}", "quota": {}, "provisionType": "{}", )"
                            R"("dataSync": "standard", "recordSize": "16K", "compressionLevel": "default"}})",
                            name, pool, quota, provision));
  }

  // A host group on eth0 that lets one initiator reach the given LUNs.
  Answer CreateHostGroup(const std::string& name, const std::string& iqn, const std::vector<std::string>& luns,
                         const std::string& initiator = kInitiator, const std::string& os = "linux",
                         const std::string& interface = "eth0") {
    boost::json::array ids;
    for (const auto& l : luns) ids.push_back(boost::json::value(l));
    boost::json::object body{{"name", name}, {"targetIqn", iqn}, {"enabled", true}, {"lunIds", ids},
                             {"interfaces", array{object{{"interfaceName", interface}}}}};
    body["hostInitiators"] = initiator.empty() ? array{} : array{object{{"iqn", initiator}, {"os", os}}};
    return Call("POST", "/v2/iscsi/host-groups", e2e::kMona, boost::json::serialize(body));
  }

  std::string tools_;
};

TEST_F(ISCSISupportedE2E, LunAndHostGroupLifeShowsInTheKernelTarget) {
  ASSERT_NO_FATAL_FAILURE(Start());

  // Create a thin LUN of 2 GB.
  auto created = CreateLun("vol1", 2);
  ASSERT_EQ(created.status, 201) << boost::json::serialize(created.body) << Logs();
  const auto& lun = created.body.as_object();
  const std::string lun_id(lun.at("id").as_string());
  EXPECT_EQ(lun.at("name"), "vol1");
  EXPECT_EQ(lun.at("storagePoolId"), kPool);
  EXPECT_EQ(lun.at("quota"), 2);
  EXPECT_EQ(lun.at("provisionType"), "thin");
  EXPECT_EQ(lun.at("dataSync"), "standard");
  EXPECT_EQ(lun.at("recordSize"), "16K");
  EXPECT_EQ(lun.at("compressionLevel"), "default");
  EXPECT_EQ(lun.at("usage"), 0);
  EXPECT_EQ(lun.at("activeHostInitiators"), array{});
  // Its backstore object serves the backing file of its own dataset, 2 decimal GB long.
  const fs::path backstore = Object(lun_id);
  ASSERT_FALSE(backstore.empty()) << "no fileio object " << lun_id;
  const std::string file = ReadFile(backstore / "udev_path");
  auto datasets = Datasets();
  ASSERT_EQ(datasets.size(), 1u);
  EXPECT_NE(file.find((datasets[0] / "lun").string()), std::string::npos) << file;
  struct stat st{};
  ASSERT_EQ(::stat((datasets[0] / "lun").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 2000000000);
  EXPECT_NE(ReadFile(backstore / "info").find("Size: 2000000000"), std::string::npos) << ReadFile(backstore / "info");
  EXPECT_EQ(ReadFile(backstore / "attrib" / "provisioning_type").substr(0, 1), "2");  // thin
  EXPECT_EQ(ReadFile(backstore / "attrib" / "emulate_tpu").substr(0, 1), "1");
  EXPECT_EQ(ReadFile(backstore / "wwn" / "vpd_unit_serial").find(lun_id) != std::string::npos, true);
  EXPECT_TRUE(SavedHas(lun_id));

  // A thick LUN has its whole size reserved in its dataset and says so.
  auto thick = CreateLun("vol.thick", 1, kPool, "thick");
  ASSERT_EQ(thick.status, 201) << boost::json::serialize(thick.body) << Logs();
  const std::string thick_id(thick.body.at("id").as_string());
  ASSERT_FALSE(Object(thick_id).empty());
  EXPECT_EQ(ReadFile(Object(thick_id) / "attrib" / "provisioning_type").substr(0, 1), "1");
  auto thick_got = Call("GET", "/v2/iscsi/luns/" + thick_id, e2e::kMona);
  EXPECT_EQ(thick_got.body.at("reserved"), 1000000000) << boost::json::serialize(thick_got.body);
  EXPECT_EQ(thick_got.body.at("provisionType"), "thick");
  // The pool's overview and its usage carry what the LUNs use and reserve.
  auto pool_of = [&](const boost::json::value& overview) -> boost::json::object {
    for (const auto& p : overview.at("pools").as_array()) {
      if (p.at("id") == kPool) return p.as_object();
    }
    return {};
  };
  auto overview = Call("GET", "/v2/storage", e2e::kMona);
  ASSERT_EQ(overview.status, 200) << boost::json::serialize(overview.body);
  const auto pool = pool_of(overview.body);
  ASSERT_TRUE(pool.contains("iscsiInfo")) << boost::json::serialize(overview.body) << Logs();
  auto thin_now = Call("GET", "/v2/iscsi/luns/" + lun_id, e2e::kMona);
  const auto want = boost::json::object{{"usedByIscsiThin", thin_now.body.at("usage")},
                                        {"usedByIscsiThick", thick_got.body.at("usage")},
                                        {"reservedByIscsiThick", 1000000000}};
  EXPECT_EQ(pool.at("iscsiInfo"), want);
  auto usage = Call("GET", "/v2/storage/usage", e2e::kMona);
  ASSERT_EQ(usage.status, 200) << boost::json::serialize(usage.body);
  EXPECT_EQ(usage.body.at(kPool).at("iscsiInfo"), want) << boost::json::serialize(usage.body);
  auto thick_gone = Http("DELETE", "/v2/iscsi/luns/" + thick_id, e2e::kMona);
  ASSERT_TRUE(thick_gone);
  EXPECT_EQ(thick_gone->status, 204) << thick_gone->body;

  // The list holds it, ready to serve.
  auto list = Call("GET", "/v2/iscsi/luns", e2e::kMona);
  ASSERT_EQ(list.status, 200) << boost::json::serialize(list.body);
  ASSERT_EQ(list.body.at("luns").as_array().size(), 1u);
  EXPECT_EQ(list.body.at("luns").at(0).at("id"), lun_id.c_str());
  EXPECT_EQ(list.body.at("luns").at(0).at("status"), "optimal");
  EXPECT_EQ(list.body.at("luns").at(0).at("reserved"), 0) << "thin";
  EXPECT_EQ(list.body.at("luns").at(0).at("hostGroupIds"), array{});

  // A host group on eth0 with one initiator, exposing the LUN.
  auto hg = CreateHostGroup("hg1", kTarget, {lun_id}, kInitiator, "windows");
  ASSERT_EQ(hg.status, 201) << boost::json::serialize(hg.body) << Logs();
  const std::string hg_id(hg.body.at("id").as_string());
  EXPECT_EQ(hg.body.at("name"), "hg1");
  EXPECT_EQ(hg.body.at("targetIqn"), kTarget);
  EXPECT_EQ(hg.body.at("enabled"), true);
  EXPECT_EQ(hg.body.at("interfaces"),
            boost::json::parse(R"([{"interfaceName": "eth0", "ip": "192.0.2.20", "port": 3260, "inUse": false}])"));
  EXPECT_EQ(hg.body.at("hostInitiators"), boost::json::parse(fmt::format(R"([{{"iqn": "{}", "os": "windows"}}])", kInitiator)));
  EXPECT_EQ(hg.body.at("lunIds"), array{boost::json::value(lun_id)});
  ExpectExported(lun_id);
  const fs::path tpg = Tpg(kTarget);

  // A session of the initiator through the console's address.
  const boost::json::object session{{"target", kTarget}, {"initiator", kInitiator}, {"remote", "192.0.2.50"}, {"local", kConsoleIP}};
  ASSERT_TRUE(sim_->Ctl({{"cmd", "iscsi.sessions"}, {"sessions", array{session}}}));
  auto got = Call("GET", "/v2/iscsi/luns/" + lun_id, e2e::kMona);
  ASSERT_EQ(got.status, 200) << boost::json::serialize(got.body);
  EXPECT_EQ(got.body.at("hostGroupIds"), array{boost::json::value(hg_id)});
  EXPECT_EQ(got.body.at("activeHostInitiators"),
            boost::json::parse(fmt::format(R"([{{"iqn": "{}", "os": "windows", "ip": "192.0.2.50"}}])", kInitiator)));
  EXPECT_EQ(got.body.at("status"), "optimal");
  auto groups = Call("GET", "/v2/iscsi/host-groups", e2e::kMona);
  ASSERT_EQ(groups.status, 200) << boost::json::serialize(groups.body);
  int listed = 0;
  for (const auto& g : groups.body.at("hostGroups").as_array()) {
    if (g.at("id") != hg_id.c_str()) continue;
    ++listed;
    EXPECT_EQ(g.at("interfaces").at(0).at("inUse"), true) << boost::json::serialize(g);
  }
  EXPECT_EQ(listed, 1) << boost::json::serialize(groups.body);

  // The user who is no drive manager reads nothing.
  EXPECT_EQ(Call("GET", "/v2/iscsi/luns", e2e::kUna).status, 403);
  EXPECT_EQ(Call("GET", "/v2/iscsi/host-groups/" + hg_id, e2e::kUna).status, 403);

  // Grow the LUN to 3 GB; shrinking it is refused.
  auto grown = Call("PATCH", "/v2/iscsi/luns/" + lun_id, e2e::kMona, R"({"quota": 3})");
  ASSERT_EQ(grown.status, 200) << boost::json::serialize(grown.body) << Logs();
  EXPECT_EQ(grown.body.at("quota"), 3);
  ASSERT_EQ(::stat((datasets[0] / "lun").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 3000000000);
  EXPECT_NE(ReadFile(backstore / "info").find("Size: 3000000000"), std::string::npos) << ReadFile(backstore / "info");
  auto shrunk = Call("PATCH", "/v2/iscsi/luns/" + lun_id, e2e::kMona, R"({"quota": 1})");
  EXPECT_EQ(shrunk.status, 403) << boost::json::serialize(shrunk.body);
  ASSERT_EQ(::stat((datasets[0] / "lun").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 3000000000);

  // Disable the host group: the kernel target follows.
  auto disabled = Call("PATCH", "/v2/iscsi/host-groups/" + hg_id, e2e::kMona, R"({"enabled": false})");
  ASSERT_EQ(disabled.status, 200) << boost::json::serialize(disabled.body) << Logs();
  EXPECT_EQ(disabled.body.at("enabled"), false);
  EXPECT_EQ(ReadFile(tpg / "enable").substr(0, 1), "0");

  // Deleting the mapped LUN takes it out of the target, its ACL and the host group.
  auto deleted = Http("DELETE", "/v2/iscsi/luns/" + lun_id, e2e::kMona);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 204) << deleted->body << Logs();
  EXPECT_EQ(deleted->body, "");
  EXPECT_TRUE(Object(lun_id).empty());
  EXPECT_FALSE(fs::exists(tpg / "lun" / "lun_1"));
  EXPECT_FALSE(fs::exists(tpg / "acls" / kInitiator / "lun_1"));
  EXPECT_TRUE(Datasets().empty());
  EXPECT_FALSE(SavedHas(lun_id));
  auto after = Call("GET", "/v2/iscsi/host-groups/" + hg_id, e2e::kMona);
  ASSERT_EQ(after.status, 200) << boost::json::serialize(after.body);
  EXPECT_EQ(after.body.at("lunIds"), array{});
  EXPECT_EQ(Call("GET", "/v2/iscsi/luns/" + lun_id, e2e::kMona).status, 404);

  // Deleting the host group removes its target; a second delete finds nothing.
  auto gone = Http("DELETE", "/v2/iscsi/host-groups/" + hg_id, e2e::kMona);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 204) << gone->body;
  EXPECT_FALSE(fs::exists(Target() / "iscsi" / kTarget));
  EXPECT_FALSE(SavedHas(kTarget));
  auto again = Call("DELETE", "/v2/iscsi/host-groups/" + hg_id, e2e::kMona);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body.at("err").at("msg"), "Host group not found");

  // Each change reached the console's activity log.
  for (const char* name : {"LunCreatedV1", "HostGroupCreatedV1", "LunMappedToHostGroupV1", "LunSizeChangedV1",
                           "HostGroupDisabledV1", "LunRemovedV1", "HostGroupDeletedV1"}) {
    EXPECT_TRUE(Eventually([&] {
      auto entries = sysevent::LogQuery(sql_, nullptr).WithGeneralEventNames({name}).WithLimit(10).Execute();
      return entries && !entries->empty();
    }, 60s)) << name;
  }
}

TEST_F(ISCSISupportedE2E, HostileNamesAndIQNsAndAPoolThatIsNotReadyChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // The console's default host group is there from the start, and the start-up sync puts
  // its target in the kernel: what follows is measured once it has.
  const auto groups_before = Call("GET", "/v2/iscsi/host-groups", e2e::kMona).body;
  const std::string default_iqn(groups_before.at("hostGroups").at(0).at("targetIqn").as_string());
  ASSERT_FALSE(default_iqn.empty());
  ASSERT_TRUE(Eventually([&] { return Targets() == std::vector<std::string>{default_iqn} && SavedHas(default_iqn); }, 60s))
      << Logs();
  const auto targets_before = Targets();
  ASSERT_TRUE(sim_->Ctl({{"cmd", "tools.calls.clear"}}));
  // The kernel target's tool calls since, but those of the default group's own sync, which
  // may still be finishing (its portals, its saved configuration).
  const auto targetcli_calls = [&] {
    int n = 0;
    auto calls = sim_->Ctl({{"cmd", "tools.calls"}});
    if (!calls) return -1;
    for (const auto& c : calls->at("calls").as_array()) {
      if (c.at("tool") != "targetcli") continue;
      const std::string argv = boost::json::serialize(c.at("argv"));
      const bool sync_of_default = argv.find(default_iqn) != std::string::npos || argv.find("saveconfig") != std::string::npos;
      n += sync_of_default ? 0 : 1;
    }
    return n;
  };

  // A user who is no drive manager changes nothing.
  auto by_una = Call("POST", "/v2/iscsi/luns", e2e::kUna,
                     fmt::format(R"({{"name": "vol.una", "storagePoolId": "{}", "quota": 1, "provisionType": "thin"}})", kPool));
  EXPECT_EQ(by_una.status, 403) << boost::json::serialize(by_una.body);
  EXPECT_EQ(Call("DELETE", "/v2/iscsi/host-groups/" + std::string(groups_before.at("hostGroups").at(0).at("id").as_string()),
                 e2e::kUna).status,
            403);
  // LUN names that try to leave the LUN root or carry more arguments.
  for (const char* name : {"../../../etc", "vol/../x", "vol 1 wwn=x", "vol;rm", "..", "vol\\nx"}) {
    auto got = CreateLun(name, 1);
    EXPECT_EQ(got.status, 400) << name << " " << boost::json::serialize(got.body);
  }
  // No size, and a size whose bytes do not fit 64 bits.
  for (std::int64_t gb : {std::int64_t{0}, std::int64_t{20000000000}}) {
    auto got = CreateLun("vol.big", gb);
    EXPECT_EQ(got.status, 400) << gb << " " << boost::json::serialize(got.body);
  }
  // Target and initiator IQNs that fit the IQN pattern but would leave their folder of
  // the kernel target or split into more arguments.
  struct Group {
    const char* target;
    const char* initiator;
  };
  for (const auto& g : std::vector<Group>{{"iqn.2025-01.com.example:t/../../../core", kInitiator},
                                          {"iqn.2025-01.com.example:t enable", kInitiator},
                                          {"iqn.2025-01.com.example:t\tx", kInitiator},
                                          {kTarget, "iqn.2025-01.com.example:c/../../../x"},
                                          {kTarget, "iqn.2025-01.com.example:c delete"}}) {
    auto got = CreateHostGroup("hg", g.target, {}, g.initiator);
    EXPECT_EQ(got.status, 400) << g.target << " " << g.initiator << " " << boost::json::serialize(got.body);
  }
  EXPECT_EQ(targetcli_calls(), 0);
  EXPECT_TRUE(Datasets().empty());
  EXPECT_EQ(Targets(), targets_before);
  EXPECT_EQ(Call("GET", "/v2/iscsi/luns", e2e::kMona).body, boost::json::parse(R"({"luns": []})"));
  EXPECT_EQ(Call("GET", "/v2/iscsi/host-groups", e2e::kMona).body, groups_before);

  // A pool this console does not have, and one that would be a path out of the pools.
  for (const char* pool : {"no-such-pool", "../../../etc", "9b2c4d6e-8f10-4a2b-9c3d-5e6f7a8b9c0d/../x"}) {
    auto unknown = CreateLun("vol2", 1, pool);
    EXPECT_EQ(unknown.status, 404) << pool << " " << boost::json::serialize(unknown.body);
  }
  EXPECT_TRUE(Datasets().empty());
  // A LUN made while the pool is ready; then the pool is suspended: no new LUN on it, and
  // the one there is neither deleted nor changed.
  auto made = CreateLun("vol3", 1);
  ASSERT_EQ(made.status, 201) << boost::json::serialize(made.body) << Logs();
  const std::string id(made.body.at("id").as_string());
  ASSERT_TRUE(sim_->Ctl({{"cmd", "pool.update"}, {"id", kPool}, {"fields", {{"state", "SUSPENDED"}}}}));
  Answer listed;
  ASSERT_TRUE(Eventually([&] {
    listed = Call("GET", "/v2/iscsi/luns/" + id, e2e::kMona);
    return listed.status == 200 && listed.body.at("status") == "poolSuspended";
  }, 60s)) << boost::json::serialize(listed.body) << Logs();
  auto refused = CreateLun("vol4", 1);
  EXPECT_EQ(refused.status, 409) << boost::json::serialize(refused.body);
  EXPECT_EQ(refused.body.at("err").at("msg"), "LUN status conflict");
  auto kept = Call("DELETE", "/v2/iscsi/luns/" + id, e2e::kMona);
  EXPECT_EQ(kept.status, 409) << boost::json::serialize(kept.body);
  EXPECT_FALSE(Object(id).empty());
  EXPECT_EQ(Datasets().size(), 1u);
}

// The caller's mistakes on the iSCSI routes are refusals (4xx), written to the access log
// and the topic's log below error level: the error log gains no line for any of them.
TEST_F(ISCSISupportedE2E, RefusalsLeaveTheErrorLogAlone) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto created = CreateLun("vol.kept", 2);
  ASSERT_EQ(created.status, 201) << boost::json::serialize(created.body) << Logs();
  const std::string lun(created.body.at("id").as_string());
  const std::string nobody = "2f1d3c4b-5a69-4788-99aa-bbccddeeff00";
  const auto error_lines = [&] {
    std::istringstream in(ReadFile(dir_ / "logs" / "error.log"));
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  };
  const auto before = error_lines();
  struct Case {
    std::string name, method, path, body;
    int status;
  };
  const std::vector<Case> cases{
      {"a LUN name taken", "POST", "/v2/iscsi/luns",
       fmt::format(R"({{"name": "vol.kept", "storagePoolId": "{}", "quota": 1, "provisionType": "thin"}})", kPool), 409},
      {"a LUN shrink", "PATCH", "/v2/iscsi/luns/" + lun, R"({"quota": 1})", 403},
      {"an unknown LUN", "GET", "/v2/iscsi/luns/" + nobody, "", 404},
      {"an unknown LUN's deletion", "DELETE", "/v2/iscsi/luns/" + nobody, "", 404},
      {"an unknown host group", "GET", "/v2/iscsi/host-groups/" + nobody, "", 404},
      {"an unknown host group's update", "PATCH", "/v2/iscsi/host-groups/" + nobody, R"({"name": "x"})", 404},
      {"a host group of unknown LUNs", "POST", "/v2/iscsi/host-groups",
       fmt::format(R"({{"name": "g1", "lunIds": ["{}"]}})", nobody), 400},
      {"a body that is no JSON", "POST", "/v2/iscsi/host-groups", "{", 400},
  };
  for (const auto& c : cases) {
    auto got = Call(c.method, c.path, e2e::kMona, c.body);
    EXPECT_GE(got.status, 400) << c.name << ": " << boost::json::serialize(got.body);
    EXPECT_LT(got.status, 500) << c.name << ": " << boost::json::serialize(got.body);
    if (c.status != 400) {
      EXPECT_EQ(got.status, c.status) << c.name << ": " << boost::json::serialize(got.body);
    }
  }
  // Lines written meanwhile by the console's own work (its start-up sync) are not refusals.
  std::vector<std::string> gained;
  const auto after = error_lines();
  for (std::size_t i = before.size(); i < after.size(); ++i) {
    if (after[i].find("iSCSI") != std::string::npos || after[i].find("api") != std::string::npos) gained.push_back(after[i]);
  }
  EXPECT_TRUE(gained.empty()) << fmt::format("{}", gained);
}

TEST_F(ISCSISupportedE2E, ASecondChangeWhileOneRunsIsBusy) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // The kernel target takes its time saving the first LUN's configuration.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "tools.fault"}, {"tool", "targetcli"}, {"subcommand", "saveconfig"}, {"exit", 0},
                         {"delayMs", 8000}, {"times", 1}}));
  ASSERT_TRUE(sim_->Ctl({{"cmd", "tools.calls.clear"}}));
  auto first = std::async(std::launch::async, [&] { return CreateLun("slow", 1); });
  const auto saving = [&] {
    auto calls = sim_->Ctl({{"cmd", "tools.calls"}});
    if (!calls) return false;
    for (const auto& c : calls->at("calls").as_array()) {
      if (c.at("tool") == "targetcli" && c.at("argv").as_array().size() > 1 && c.at("argv").at(1) == "saveconfig" &&
          c.at("exit").is_null())
        return true;
    }
    return false;
  };
  ASSERT_TRUE(Eventually(saving, 60s)) << Logs();
  retry_busy_ = false;
  auto second = CreateLun("quick", 1);
  retry_busy_ = true;
  EXPECT_EQ(second.status, 429) << boost::json::serialize(second.body);
  EXPECT_EQ(second.body, boost::json::parse(
                             R"({"err": {"msg": "iSCSI configuration is being changed, please retry", "code": "E_ISCSI_BUSY"}})"));
  auto done = first.get();
  EXPECT_EQ(done.status, 201) << boost::json::serialize(done.body);
  // Once the first is through, the second goes.
  EXPECT_EQ(CreateLun("quick", 1).status, 201);
}

TEST_F(ISCSISupportedE2E, ARestartedConsoleGetsItsKernelTargetBackFromTheDatabase) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto made = CreateLun("vol1", 1);
  ASSERT_EQ(made.status, 201) << boost::json::serialize(made.body) << Logs();
  const std::string lun_id(made.body.at("id").as_string());
  auto hg = CreateHostGroup("hg1", kTarget, {lun_id}, kInitiator, "linux");
  ASSERT_EQ(hg.status, 201) << boost::json::serialize(hg.body) << Logs();

  // The console restarts: the kernel target's configuration is gone, and so is its saved
  // copy; only the database remembers.
  StopDaemon();
  fs::remove_all(Target() / "core");
  fs::remove_all(Target() / "iscsi");
  fs::create_directories(Target() / "core");
  fs::create_directories(Target() / "iscsi");
  fs::remove(fs::path(sim_->sandbox()) / "etc" / "target" / "saveconfig.json");
  const auto synced = [&] {
    const std::string log = ReadFile(dir_ / "logs" / "iSCSI.log");
    std::size_t n = 0;
    for (auto at = log.find("db and configfs configurations synchronized successfully"); at != std::string::npos;
         at = log.find("db and configfs configurations synchronized successfully", at + 1))
      ++n;
    return n;
  };
  const std::size_t before = synced();
  ASSERT_NO_FATAL_FAILURE(Spawn());
  ASSERT_TRUE(Eventually([&] { return synced() > before; }, 150s)) << Logs();

  const fs::path backstore = Object(lun_id);
  ASSERT_FALSE(backstore.empty()) << Logs();
  EXPECT_NE(ReadFile(backstore / "info").find("Size: 1000000000"), std::string::npos) << ReadFile(backstore / "info");
  EXPECT_EQ(ReadFile(backstore / "attrib" / "provisioning_type").substr(0, 1), "2");
  ExpectExported(lun_id);
  auto got = Call("GET", "/v2/iscsi/luns/" + lun_id, e2e::kMona);
  EXPECT_EQ(got.body.at("status"), "optimal") << boost::json::serialize(got.body);
}

TEST_F(ISCSISupportedE2E, HostGroupChangesFollowInTheKernelTarget) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string a, b;
  for (auto* id : {&a, &b}) {
    auto made = CreateLun(id == &a ? "lun.a" : "lun.b", 1);
    ASSERT_EQ(made.status, 201) << boost::json::serialize(made.body) << Logs();
    *id = std::string(made.body.at("id").as_string());
  }
  constexpr const char* kSecond = "iqn.1994-05.com.example:client2";
  auto hg = CreateHostGroup("hg1", kTarget, {a}, kInitiator, "windows");
  ASSERT_EQ(hg.status, 201) << boost::json::serialize(hg.body) << Logs();
  const std::string hg_id(hg.body.at("id").as_string());
  const std::string path = "/v2/iscsi/host-groups/" + hg_id;
  const auto patch = [&](const std::string& body) { return Call("PATCH", path, e2e::kMona, body); };
  const fs::path tpg = Tpg(kTarget);

  // A second initiator gets an ACL with the host group's LUN under the same number.
  auto two = patch(fmt::format(R"({{"hostInitiators": [{{"iqn": "{}", "os": "windows"}}, {{"iqn": "{}", "os": "linux"}}]}})",
                               kInitiator, kSecond));
  ASSERT_EQ(two.status, 200) << boost::json::serialize(two.body) << Logs();
  EXPECT_EQ(two.body.at("hostInitiators").as_array().size(), 2u);
  EXPECT_EQ(LinkIn(tpg / "acls" / kSecond / "lun_1"), tpg / "lun" / "lun_1");

  // Adding LUN b gives it the next index in the target and in every ACL; dropping a
  // frees index 1 everywhere and b keeps its index.
  auto both = patch(fmt::format(R"({{"lunIds": ["{}", "{}"]}})", a, b));
  ASSERT_EQ(both.status, 200) << boost::json::serialize(both.body) << Logs();
  EXPECT_EQ(LinkIn(tpg / "lun" / "lun_2"), Object(b));
  for (const char* ini : {kInitiator, kSecond}) EXPECT_EQ(LinkIn(tpg / "acls" / ini / "lun_2"), tpg / "lun" / "lun_2") << ini;
  auto only_b = patch(fmt::format(R"({{"lunIds": ["{}"]}})", b));
  ASSERT_EQ(only_b.status, 200) << boost::json::serialize(only_b.body) << Logs();
  EXPECT_EQ(only_b.body.at("lunIds"), array{boost::json::value(b)});
  EXPECT_FALSE(fs::exists(tpg / "lun" / "lun_1"));
  for (const char* ini : {kInitiator, kSecond}) {
    EXPECT_FALSE(fs::exists(tpg / "acls" / ini / "lun_1")) << ini;
    EXPECT_EQ(LinkIn(tpg / "acls" / ini / "lun_2"), tpg / "lun" / "lun_2") << ini;
  }
  EXPECT_FALSE(Object(a).empty()) << "an unmapped LUN stays";
  auto renamed = Call("PATCH", "/v2/iscsi/luns/" + b, e2e::kMona, R"({"name": "lun.a"})");
  EXPECT_EQ(renamed.status, 409) << boost::json::serialize(renamed.body);
  EXPECT_EQ(Call("GET", "/v2/iscsi/luns/" + b, e2e::kMona).body.at("name"), "lun.b");

  // Refusals: an unknown LUN, two groups of changes at once, a name or an IQN in use, an
  // interface the console does not have.
  auto unknown = patch(R"({"lunIds": ["6a1d7b63-4d2f-4a6e-8b69-2c8e5d3f0a63"]})");
  EXPECT_EQ(unknown.status, 403) << boost::json::serialize(unknown.body);
  EXPECT_EQ(unknown.body.at("err").at("msg").as_string().starts_with("unknown LUN ids"), true)
      << boost::json::serialize(unknown.body);
  auto together = patch(R"({"name": "hg2", "enabled": false})");
  EXPECT_EQ(together.status, 400) << boost::json::serialize(together.body);
  auto taken = patch(R"({"name": "default"})");
  EXPECT_EQ(taken.status, 409) << boost::json::serialize(taken.body);
  auto same_iqn = CreateHostGroup("hg2", kTarget, {}, "");
  EXPECT_EQ(same_iqn.status, 409) << boost::json::serialize(same_iqn.body);
  auto unknown_port = CreateHostGroup("hg3", "iqn.2025-01.com.example:other", {}, "", "", "eth9");
  EXPECT_EQ(unknown_port.status, 400) << boost::json::serialize(unknown_port.body);
  EXPECT_FALSE(fs::exists(Target() / "iscsi" / "iqn.2025-01.com.example:other"));

  // A new IQN moves the whole target: portal, ACLs and LUN.
  constexpr const char* kMoved = "iqn.2025-02.com.example:moved";
  auto moved = patch(fmt::format(R"({{"targetIqn": "{}"}})", kMoved));
  ASSERT_EQ(moved.status, 200) << boost::json::serialize(moved.body) << Logs();
  EXPECT_EQ(moved.body.at("targetIqn"), kMoved);
  EXPECT_FALSE(fs::exists(Target() / "iscsi" / kTarget));
  const fs::path next = Tpg(kMoved);
  EXPECT_TRUE(fs::is_directory(next / "np" / "192.0.2.20:3260"));
  EXPECT_EQ(ReadFile(next / "enable").substr(0, 1), "1");
  ASSERT_FALSE(fs::is_empty(next / "lun"));
  for (const char* ini : {kInitiator, kSecond}) {
    ASSERT_TRUE(fs::is_directory(next / "acls" / ini)) << ini;
    EXPECT_FALSE(fs::is_empty(next / "acls" / ini)) << ini;
  }
  EXPECT_TRUE(SavedHas(kMoved));
  EXPECT_FALSE(SavedHas(kTarget));

  // The LUN leaves the host group from its own side.
  auto off = Call("PATCH", "/v2/iscsi/luns/" + b, e2e::kMona, R"({"hostGroupIds": []})");
  ASSERT_EQ(off.status, 200) << boost::json::serialize(off.body) << Logs();
  EXPECT_EQ(off.body.at("hostGroupIds"), array{});
  EXPECT_TRUE(fs::is_empty(next / "lun"));
  EXPECT_EQ(Call("GET", path, e2e::kMona).body.at("lunIds"), array{});
}

// The firmware unmounts the pool's volume: its LUNs leave the kernel target and the
// database first, their data stays; the next start finds them on the pool again.
TEST_F(ISCSISupportedE2E, APoolUnmountDetachesItsLunsAndTheyComeBackWithThePool) {
  // Held for the test's life: the daemon's hook listener binds it with SO_REUSEADDR.
  const pellix::testing::HeldPort held_hook;
  const int hook_port = held_hook.port();
  auto config = boost::json::parse(ReadFile(dir_ / "config.json")).as_object();
  config["firmwareHooks"] = {{"address", "127.0.0.1:" + std::to_string(hook_port)}};
  WriteConfig(config);
  ASSERT_TRUE(sim_->Ctl({{"cmd", "fact.set"}, {"key", "hookAddress"}, {"value", "127.0.0.1:" + std::to_string(hook_port)}}));
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(Eventually([&] {
    return ReadFile(dir_ / "logs" / "api.log").find("start running firmware hook server") != std::string::npos;
  }, 60s));
  auto made = CreateLun("vol1", 2);
  ASSERT_EQ(made.status, 201) << boost::json::serialize(made.body) << Logs();
  const std::string lun_id(made.body.at("id").as_string());
  auto hg = CreateHostGroup("hg1", kTarget, {lun_id}, kInitiator, "linux");
  ASSERT_EQ(hg.status, 201) << boost::json::serialize(hg.body) << Logs();
  const std::string hg_id(hg.body.at("id").as_string());
  ASSERT_EQ(Datasets().size(), 1u);
  const fs::path file = Datasets()[0] / "lun";

  auto unmounted = sim_->Ctl({{"cmd", "pool.unmount"}, {"id", kPool}});
  ASSERT_TRUE(unmounted) << unmounted.error().message();
  EXPECT_EQ(unmounted->at("top"), 200) << boost::json::serialize(*unmounted) << Logs();
  EXPECT_TRUE(Object(lun_id).empty()) << Logs();
  EXPECT_FALSE(fs::exists(Tpg(kTarget) / "lun" / "lun_1"));
  EXPECT_FALSE(SavedHas(lun_id));
  EXPECT_EQ(Call("GET", "/v2/iscsi/luns", e2e::kMona).body, boost::json::parse(R"({"luns": []})"));
  EXPECT_EQ(Call("GET", "/v2/iscsi/host-groups/" + hg_id, e2e::kMona).body.at("lunIds"), array{});
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0) << "the LUN's data stays on the pool";
  EXPECT_EQ(st.st_size, 2000000000);

  // The pool is back at the next start: the LUN is found from its backing file.
  StopDaemon();
  ASSERT_NO_FATAL_FAILURE(Spawn());
  Answer listed;
  ASSERT_TRUE(Eventually([&] {
    listed = Call("GET", "/v2/iscsi/luns", e2e::kMona);
    return listed.status == 200 && listed.body.at("luns").as_array().size() == 1;
  }, 150s)) << boost::json::serialize(listed.body) << Logs();
  const auto& lun = listed.body.at("luns").at(0);
  EXPECT_EQ(lun.at("id"), lun_id.c_str());
  EXPECT_EQ(lun.at("name"), "vol1");
  EXPECT_EQ(lun.at("quota"), 2);
  ASSERT_TRUE(Eventually([&] { return !Object(lun_id).empty(); }, 60s)) << Logs();
}

// The same console with a target library older than the service needs: the daemon keeps
// the refusing form.
TEST_F(ISCSISupportedE2E, AnOldTargetLibraryKeepsISCSIOff) {
  ASSERT_TRUE(sim_->Ctl({{"cmd", "fact.set"}, {"key", "iscsiPackages"}, {"value", {{"python3-rtslib-fb", "2.1.74-1"}}}}));
  ASSERT_NO_FATAL_FAILURE(Start(false));
  EXPECT_NE(ReadFile(dir_ / "logs" / "features.log").find("python3-rtslib-fb is not installed at least version 2.1.75"),
            std::string::npos)
      << ReadFile(dir_ / "logs" / "features.log");
  auto got = CreateLun("vol1", 1);
  EXPECT_EQ(got.status, 403) << boost::json::serialize(got.body);
  EXPECT_EQ(got.body.at("err").at("msg"), "iSCSI functionality is not supported on this system");
  EXPECT_TRUE(Datasets().empty());
}

}  // namespace
}  // namespace tavix::cmd
