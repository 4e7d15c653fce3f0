// End to end under advanced ACLs: the built daemon, tavsim's configuration service in its
// real-Samba mode (accounts, passwords and shares made with the system's tools) and the
// suite's own smbd, all inside the namespaces of scripts/acl-smbd-suite. A manager switches
// the console to ACLs and migrates its shared drives; from then on the drive's entries,
// read back with Samba's own ACL tool, decide what a member sees and may do.
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brevane/application/test_util.h"
#include "cmd/tavix-drive/e2e/drives_fixture_test.h"
#include "cmd/tavix-drive/e2e/remote_backup_fixture_test.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/process/process.h"
#include "pellix/testing/eventually.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::cmd {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using brevane::application::testing::ReadFile;
using pellix::testing::Eventually;

using e2e::kMona;
using e2e::kUna;

constexpr const char* kVic = "5b6c7d8e-9fa0-4b1c-8d2e-3f405162738a";
constexpr const char* kCrew = "6a7b8c9d-0e1f-4a2b-9c3d-4e5f60718293";
constexpr const char* kPool = "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f10";
// The advanced-ACL switch of the services table.
constexpr const char* kACLServiceID = "5e9b8c7d-1a2b-4c3d-9e8f-0a1b2c3d4e5f";
// The SMB account the daemon works under, as the console makes it.
constexpr const char* kServiceAccount = "tavix-drive-admin";
constexpr const char* kEditorMask = "0x001301bf";
constexpr const char* kViewerMask = "0x001200a9";

std::string Tool(std::vector<std::string> argv) {
  pellix::process::Command cmd{.name = argv.front(), .args = {argv.begin() + 1, argv.end()}};
  auto out = pellix::process::RunCombined(pellix::Context::Background(), cmd);
  if (!out) return "<failed: " + out.error().message() + ">";
  return *out;
}

// The entries of a numeric smbcacls listing ("ACL:<sid>:<type>/<flags>/<mask>", numbers in
// hexadecimal but the type), without the "ACL:".
std::vector<std::string> Entries(const std::string& listing) {
  std::vector<std::string> out;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("ACL:")) out.push_back(line.substr(4));
  }
  return out;
}

std::set<std::string> Names(const std::string& body) {
  std::set<std::string> out;
  auto v = json::parse(body);
  if (const auto* files = v.as_object().if_contains("files")) {
    for (const auto& f : files->as_array()) out.emplace(f.at("name").as_string());
  }
  return out;
}

class ACLSuiteE2E : public e2e::DrivesE2E {
 protected:
  ACLSuiteE2E() : DrivesE2E("e2e_aclsuite") {}

  void SetUp() override {
    const char* conf = std::getenv("TAVIX_ACL_SMB_CONF");
    if (conf == nullptr) GTEST_SKIP() << "runs under scripts/acl-smbd-suite";
    conf_ = conf;
    sim_args_ = {"--configsvc-samba-conf", conf_};
    ASSERT_NO_FATAL_FAILURE(DrivesE2E::SetUp());
    // The suite runs as root: the ACL tool needs no sudo.
    auto config = json::parse(ReadFile(dir_ / "config.json")).as_object();
    config["acl"] = {{"sudo", false}};
    // The daemon follows tavsim's message box, where the console's groups arrive.
    auto box = sim_->Ctl({{"cmd", "msgbox.info"}});
    ASSERT_TRUE(box) << box.error().message();
    config["messageBox"] = {{"host", "127.0.0.1:" + std::to_string(box->at("port").to_number<int>())}};
    WriteConfig(config);
    auto [client, st] = drive_config::client::NewClient("unix", sim_->Socket("configsvc"));
    ASSERT_TRUE(st) << st.error().message();
    config_ = client;
    auto made = config_->CreateLocalUser(pellix::Context::Background(), kServiceAccount, "First-Pass-9", false);
    ASSERT_TRUE(made) << made.error().message();
    // The server reaches the drives where their share descriptions place them: the
    // sandbox's volumes are bound at the host's (this mount namespace is the suite's own).
    const fs::path volumes = fs::path(sim_->sandbox()) / "volume";
    fs::create_directories(volumes);
    fs::create_directories("/volume");
    ASSERT_EQ(::mount(volumes.c_str(), "/volume", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  }

  // Samba's ACL tool on an item of a drive's share, as the daemon's service account.
  std::string Cacls(const std::string& share, const std::string& path, std::vector<std::string> more = {}) {
    std::vector<std::string> argv = {"smbcacls", "//127.0.0.1/" + share, path, "-A", CredsFile(), "--numeric"};
    argv.insert(argv.end(), more.begin(), more.end());
    return Tool(std::move(argv));
  }
  std::string CredsFile() const { return sim_->sandbox() + "/data/tavix-drive/assets/secret/smb-admin.creds"; }
  // The SID the server's account database gives an account.
  std::string SIDOf(const std::string& account) {
    const std::string out = Tool({"pdbedit", "-s", conf_, "-v", "-u", account});
    const auto at = out.find("User SID:");
    if (at == std::string::npos) return "<no SID for " + account + ": " + out + ">";
    std::istringstream rest(out.substr(at + 9));
    std::string sid;
    rest >> sid;
    return sid;
  }

  pellix::Result<pellix::http::httptest::ClientResponse> Tus(const std::string& method, const std::string& path,
                                                             const char* caller,
                                                             std::vector<std::pair<std::string, std::string>> headers,
                                                             std::string body = "") {
    pellix::http::httptest::ClientOptions o;
    o.headers = {{"X-UserId", caller}, {"Tus-Resumable", "1.0.0"}};
    for (auto& h : headers) o.headers.push_back(std::move(h));
    o.body = std::move(body);
    return pellix::http::httptest::Do(method, fmt::format("http://127.0.0.1:{}{}", http_port_, path), o);
  }

  // The service-migration entry of the jobs list, or null.
  json::value Migration() {
    auto got = Http("GET", "/v2/acl/jobs", kMona);
    if (!got || got->status != 200) return nullptr;
    const json::value all = json::parse(got->body);
    for (const auto& j : all.at("jobs").as_array()) {
      if (j.at("type") == "serviceMigration") return j;
    }
    return nullptr;
  }
  std::set<std::string> Listed(const std::string& drive, const char* caller, const std::string& folder,
                               const std::string& query = "") {
    auto got = Http("GET", "/v2/drives/" + drive + "/files/" + folder + "/children" + query, caller);
    EXPECT_TRUE(got && got->status == 200) << (got ? got->body : got.error().message());
    if (!got || got->status != 200) return {"<failed>"};
    return Names(got->body);
  }
  template <typename... Args>
  void Exec(const std::string& sql, const Args&... args) {
    auto r = sql_->Query(pellix::Context::Background(), sql, args...);
    ASSERT_TRUE(r) << r.error().message();
  }

  // Switches the console to ACLs and waits until the drive's migration succeeded.
  void MigrateDrive(const std::string& drive) {
    Exec("INSERT INTO services (id, name, enable) VALUES ($1::uuid, 'acl', true) ON CONFLICT (id) DO UPDATE SET enable = true",
         std::string(kACLServiceID));
    auto started = Http("POST", "/v1/services/acl/migration", kMona);
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_EQ(started->status, 202) << started->body << ReadFile(dir_ / "logs" / "acl.log");
    std::string last;
    ASSERT_TRUE(Eventually([&] {
      auto m = Migration();
      last = json::serialize(m);
      if (m.is_null()) return false;
      for (const auto& sub : m.at("subJobs").as_array()) {
        if (sub.at("scope").at("driveId") == json::value(drive) && sub.at("status") == "succeeded") return true;
      }
      return false;
    }, std::chrono::seconds(120))) << last << ReadFile(dir_ / "logs" / "acl.log");
  }
  // Starts a job through the file ACL route and waits for its end; its final status.
  std::string RunFileJob(const std::string& drive, const std::string& item, const std::string& body) {
    auto put = Http("PUT", "/v2/drives/" + drive + "/files/" + item + "/acl", kMona, body);
    EXPECT_TRUE(put && put->status == 202) << (put ? put->body : put.error().message());
    if (!put || put->status != 202) return "<not started>";
    const std::string job(json::parse(put->body).at("jobId").as_string());
    std::string status;
    EXPECT_TRUE(Eventually([&] {
      auto got = Http("GET", "/v2/acl/jobs/" + job, kMona);
      if (!got || got->status != 200) return false;
      status = std::string(json::parse(got->body).at("status").as_string());
      return status != "pending" && status != "running";
    }, std::chrono::seconds(120))) << status << ReadFile(dir_ / "logs" / "acl.log");
    return status;
  }

  std::string conf_;
  std::shared_ptr<drive_config::client::Client> config_;
};

// The flags of one numeric entry ("<sid>:<type>/<flags>/<mask>").
unsigned long FlagsOf(const std::string& entry) {
  const auto a = entry.find('/'), b = entry.rfind('/');
  return std::stoul(entry.substr(a + 1, b - a - 1), nullptr, 16);
}
// Whether a listing's descriptor has its DACL protected from inheritance: the control
// word in hexadecimal (bit 0x1000) or by its flag names ("PD").
bool Protected(const std::string& listing) {
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("CONTROL:")) continue;
    const std::string control = line.substr(8);
    if (control.starts_with("0x")) return (std::stoul(control, nullptr, 16) & 0x1000) != 0;
    return ("|" + control + "|").find("|PD|") != std::string::npos;
  }
  return false;
}

TEST_F(ACLSuiteE2E, AMigratedDriveIsRuledByItsEntries) {
  constexpr auto kWait = std::chrono::seconds(120);
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(kPool));
  std::string team;
  ASSERT_NO_FATAL_FAILURE(CreateTeamWithUna(kPool, &team));
  // The group "crew" (vic alone) views the drive.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "user.add"},
                         {"user", {{"id", kVic}, {"username", "vic"}, {"first_name", "Vic"}, {"credential", "Vic-Pass-1234"}}}}));
  ASSERT_TRUE(Eventually([&] { return Users(kVic) == 1; }, kWait));
  ASSERT_TRUE(sim_->Ctl({{"cmd", "group.add"}, {"group", {{"id", kCrew}, {"name", "crew"}, {"users", json::array{kVic}}}}}));
  ASSERT_TRUE(Eventually([&] {
    auto got = Http("GET", "/v2/groups", kMona);
    return got && got->status == 200 && got->body.find(kCrew) != std::string::npos;
  }, kWait)) << ReadFile(dir_ / "logs" / "groupService.log");
  auto viewers = Http("POST", "/v2/drives/" + team + "/group-permissions", kMona,
                      std::string(R"({"groupPermissions": [{"groupId": ")") + kCrew + R"(", "role": "viewer"}]})");
  ASSERT_TRUE(viewers && viewers->status == 204) << (viewers ? viewers->body : viewers.error().message());
  // A second drive, deactivated before the migration.
  auto old = Http("POST", "/v1/shared", kMona,
                  fmt::format(R"({{"name": "Old", "quota": 5, "storagePoolId": "{}", "members": []}})", kPool));
  ASSERT_TRUE(old && old->status == 201) << (old ? old->body : old.error().message());
  const std::string old_id(json::parse(old->body).at("data").at("id").as_string());
  auto off = Http("POST", "/v1/systems/storage/shared/batch-operation", kMona, R"({"action": "deactivate", "names": ["Old"]})");
  ASSERT_TRUE(off && off->status == 200) << (off ? off->body : off.error().message());

  // The drive's content before the switch.
  const fs::path data = ServiceFolder(kPool) / "Team" / ".data";
  fs::create_directories(data / "docs" / "deep");
  fs::create_directories(data / "private");
  std::ofstream(data / "docs" / "deep" / "a.txt") << "a";
  std::ofstream(data / "private" / "secret.txt") << "s";
  std::ofstream(data / "notes.txt") << "n";

  Exec("INSERT INTO services (id, name, enable) VALUES ($1::uuid, 'acl', true) ON CONFLICT (id) DO UPDATE SET enable = true",
       std::string(kACLServiceID));
  auto started = Http("POST", "/v1/services/acl/migration", kMona);
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_EQ(started->status, 202) << started->body << ReadFile(dir_ / "logs" / "acl.log");
  const std::string migration(json::parse(started->body).at("jobId").as_string());

  // The drive's job succeeds; the deactivated drive's is skipped.
  std::string last;
  ASSERT_TRUE(Eventually([&] {
    auto m = Migration();
    last = json::serialize(m);
    if (m.is_null() || m.at("jobId") != json::value(migration)) return false;
    int done = 0;
    for (const auto& sub : m.at("subJobs").as_array()) {
      const auto& drive = sub.at("scope").at("driveId");
      if (drive == json::value(team) && sub.at("status") == "succeeded") ++done;
      if (drive == json::value(old_id) && sub.at("status") == "skip" && sub.at("errorCode") == "DRIVE_DEACTIVATED") ++done;
    }
    return done == 2;
  }, kWait)) << last << ReadFile(dir_ / "logs" / "acl.log");

  // The root holds the member's entries (her account and her shadow account) with both
  // inheritance flags and the editor's mask, and the group's (a SID of this machine) with
  // the viewer's; the items below hold inherited entries only.
  const std::string root = Cacls("Team", "/");
  const std::string una_sid = SIDOf("una");
  int editors = 0;
  bool una_seen = false;
  // Allowed (type 0), object and container inherit (0x3).
  for (const auto& e : Entries(root)) {
    if (e.ends_with(":0/0x3/" + std::string(kEditorMask))) ++editors;
    if (e == una_sid + ":0/0x3/" + kEditorMask) una_seen = true;
  }
  EXPECT_TRUE(una_seen) << una_sid << "\n" << root;
  EXPECT_EQ(editors, 2) << root;
  const std::string machine = una_sid.substr(0, una_sid.rfind('-') + 1);
  int groups = 0;
  for (const auto& e : Entries(root)) {
    if (e.starts_with(machine) && e.ends_with(":0/0x3/" + std::string(kViewerMask))) ++groups;
  }
  EXPECT_EQ(groups, 1) << root;
  EXPECT_EQ(Entries(root).size(), 3u) << root;
  for (const char* item : {"docs", "docs/deep", "docs/deep/a.txt", "notes.txt"}) {
    SCOPED_TRACE(item);
    const std::string below = Cacls("Team", item);
    const auto entries = Entries(below);
    EXPECT_FALSE(entries.empty()) << below;
    for (const auto& e : entries) {
      const auto flags = std::stoul(e.substr(e.find('/') + 1, e.rfind('/') - e.find('/') - 1), nullptr, 16);
      EXPECT_NE(flags & 0x10, 0u) << "not inherited: " << e;
    }
  }

  // A deactivated drive stays a candidate until it is gone; then nothing is left to
  // migrate. Roles cannot be edited while the entries rule the drive.
  auto gone = Http("DELETE", "/v1/shared/Old", kMona);
  ASSERT_TRUE(gone && gone->status == 200) << (gone ? gone->body : gone.error().message());
  auto again = Http("POST", "/v1/services/acl/migration", kMona);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 422) << again->body;
  EXPECT_NE(again->body.find("ACL_NOTHING_TO_MIGRATE"), std::string::npos) << again->body;
  auto members = Http("POST", "/v2/drives/" + team + "/members", kMona,
                      fmt::format(R"({{"members": [{{"id": "{}", "role": "viewer"}}]}})", kUna));
  ASSERT_TRUE(members);
  EXPECT_EQ(members->status, 409) << members->body;
  EXPECT_NE(members->body.find("E_DRIVE_ACL_MANAGED"), std::string::npos) << members->body;
  auto grants = Http("POST", "/v2/drives/" + team + "/group-permissions", kMona,
                     std::string(R"({"groupPermissions": [{"groupId": ")") + kCrew + R"(", "role": "editor"}]})");
  ASSERT_TRUE(grants);
  EXPECT_EQ(grants->status, 409) << grants->body;

  // "private" loses every entry through Samba's own tool; the daemon, started again so it
  // holds no descriptor read before, leaves it out of the editor's listing and keeps it in
  // the manager's.
  EXPECT_EQ(Listed(team, kUna, "%252F"), (std::set<std::string>{"docs", "notes.txt", "private"}));
  Cacls("Team", "private/secret.txt", {"--inherit", "remove"});
  Cacls("Team", "private", {"--inherit", "remove"});
  ASSERT_TRUE(Entries(Cacls("Team", "private")).empty()) << Cacls("Team", "private");
  StopDaemon();
  ASSERT_NO_FATAL_FAILURE(Spawn());
  ASSERT_TRUE(Eventually([&] {
    auto got = Http("GET", "/v2/drives/" + team + "/files/%252F/children", kMona);
    return got && got->status == 200;
  }, kWait)) << Stacks();
  EXPECT_EQ(Listed(team, kUna, "%252F"), (std::set<std::string>{"docs", "notes.txt"}));
  EXPECT_EQ(Listed(team, kMona, "%252F"), (std::set<std::string>{"docs", "notes.txt", "private"}));
  EXPECT_EQ(Listed(team, kVic, "%252F"), (std::set<std::string>{"docs", "notes.txt"})) << "through the group";
  auto details = Http("GET", "/v2/drives/" + team + "/files/private%252Fsecret.txt", kUna);
  ASSERT_TRUE(details);
  EXPECT_EQ(details->status, 403) << details->body;

  // While a migration of the drive runs, a write waits with 423 and a read passes without
  // any entry evaluated: the editor's listing shows "private" again.
  const std::string running = "7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  Exec("INSERT INTO acl_jobs (id, type, drive_id, status, target_type, started_at) "
       "VALUES ($1::uuid, 'driveMigration', $2::uuid, 'in-progress', 'drive', now())",
       running, team);
  auto write = Http("POST", "/v2/drives/" + team + "/files/docs%252Fnew?newFolder=true", kUna);
  ASSERT_TRUE(write);
  EXPECT_EQ(write->status, 423) << write->body;
  EXPECT_NE(write->body.find("DRIVE_MIGRATING"), std::string::npos) << write->body;
  EXPECT_EQ(Listed(team, kUna, "%252F"), (std::set<std::string>{"docs", "notes.txt", "private"}));
  Exec("DELETE FROM acl_jobs WHERE id = $1::uuid", running);

  // A file uploaded into a folder under ACLs carries the folder's inheritable entries.
  auto opened = Tus("POST", "/api/v1/drives/" + team + "/files/docs%252Fdeep%252Fup.txt", kUna, {{"Upload-Length", "3"}});
  ASSERT_TRUE(opened && opened->status == 201) << (opened ? opened->body : opened.error().message());
  auto patched = Tus("PATCH", opened->headers.Get("Location"), kUna,
                     {{"Content-Type", "application/offset+octet-stream"}, {"Upload-Offset", "0"}}, "abc");
  ASSERT_TRUE(patched && patched->status == 204) << (patched ? patched->body : patched.error().message());
  EXPECT_EQ(ReadFile(data / "docs" / "deep" / "up.txt"), "abc");
  const std::string uploaded = Cacls("Team", "docs/deep/up.txt");
  EXPECT_NE(uploaded.find("ACL:" + una_sid + ":0/0x10/" + kEditorMask), std::string::npos) << uploaded;
  // Uploaded into folders that do not exist yet ("dir" docs/made/now, "filename" up.txt,
  // through the upload route by drive name): the folders the upload makes hold only what
  // they inherit, the member's entry among it.
  opened = Tus("POST", "/api/v1/files", kUna,
               {{"Upload-Length", "3"}, {"Upload-Metadata", "filename dXAudHh0,shared-drive VGVhbQ==,dir ZG9jcy9tYWRlL25vdw=="}});
  ASSERT_TRUE(opened && opened->status == 201) << (opened ? opened->body : opened.error().message());
  patched = Tus("PATCH", opened->headers.Get("Location"), kUna,
                {{"Content-Type", "application/offset+octet-stream"}, {"Upload-Offset", "0"}}, "new");
  ASSERT_TRUE(patched && patched->status == 204) << (patched ? patched->body : patched.error().message());
  EXPECT_EQ(ReadFile(data / "docs" / "made" / "now" / "up.txt"), "new");
  for (const char* folder : {"docs/made", "docs/made/now"}) {
    SCOPED_TRACE(folder);
    const std::string listing = Cacls("Team", folder);
    const auto entries = Entries(listing);
    ASSERT_FALSE(entries.empty()) << listing;
    bool una_inherited = false;
    for (const auto& e : entries) {
      EXPECT_NE(FlagsOf(e) & 0x10, 0u) << "not inherited: " << e;
      if (e.starts_with(una_sid + ":0/") && e.ends_with(std::string("/") + kEditorMask)) una_inherited = true;
    }
    EXPECT_TRUE(una_inherited) << listing;
  }

  // The trash follows the entries composed through it: what the editor put there she
  // sees, what the manager put there from "private" she does not.
  auto mine = Http("DELETE", "/v2/drives/" + team + "/files/notes.txt", kUna);
  ASSERT_TRUE(mine && mine->status < 300) << (mine ? mine->body : mine.error().message());
  auto theirs = Http("DELETE", "/v2/drives/" + team + "/files/private%252Fsecret.txt", kMona);
  ASSERT_TRUE(theirs && theirs->status < 300) << (theirs ? theirs->body : theirs.error().message());
  EXPECT_EQ(Listed(team, kMona, "%252F", "?rootType=trash"), (std::set<std::string>{"notes.txt", "secret.txt"}));
  EXPECT_EQ(Listed(team, kUna, "%252F", "?rootType=trash"), (std::set<std::string>{"notes.txt"}));
  for (const auto& [caller, item, status] : {std::tuple{kUna, "notes.txt", 200}, std::tuple{kUna, "secret.txt", 403},
                                             std::tuple{kMona, "secret.txt", 200}}) {
    auto got = Http("GET", "/v2/drives/" + team + "/files/" + item + "?rootType=trash", caller);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, status) << item << ": " << got->body;
  }

  // A job's error list downloads in ranges, for the job's owner.
  const std::string listed = "8b2c3d4e-5f60-4b7c-8d9e-0f1a2b3c4d5e";
  Exec("INSERT INTO acl_jobs (id, type, drive_id, status, target_type, source, created_by, error_list_path, started_at, "
       "finished_at) VALUES ($1::uuid, 'aclUpdate', $2::uuid, 'partially-successful', 'folder', 'user', $3::uuid, "
       "$1 || '/errors.csv', now(), now())",
       listed, team, std::string(kUna));
  const fs::path list = ServiceFolder(kPool) / ".acl_job_logs" / listed / "errors.csv";
  fs::create_directories(list.parent_path());
  const std::string csv = "path,code,reason\n/docs/a,ACL_INTERNAL,failed\n";
  std::ofstream(list) << csv;
  pellix::http::httptest::ClientOptions o{.headers = {{"X-UserId", kUna}, {"Range", "bytes=0-15"}}};
  auto part = pellix::http::httptest::Do(
      "GET", fmt::format("http://127.0.0.1:{}/api/v2/acl/jobs/{}/error-list", http_port_, listed), o);
  ASSERT_TRUE(part) << part.error().message();
  EXPECT_EQ(part->status, 206) << part->body;
  EXPECT_EQ(part->body, csv.substr(0, 16));
  EXPECT_EQ(part->headers.Get("Content-Range"), fmt::format("bytes 0-15/{}", csv.size()));
}

// An update job through the file ACL route gives the folder its new entries and its
// descendants the inherited ones, keeping their own explicit entries and leaving a
// protected folder alone; a replace job leaves the descendants with inherited entries only
// and unprotected. Read back with Samba's own ACL tool.
TEST_F(ACLSuiteE2E, FileACLJobsUpdateAndReplaceTheSubtree) {
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(kPool));
  std::string team;
  ASSERT_NO_FATAL_FAILURE(CreateTeamWithUna(kPool, &team));
  const fs::path data = ServiceFolder(kPool) / "Team" / ".data";
  fs::create_directories(data / "docs" / "sub");
  fs::create_directories(data / "docs" / "locked");
  std::ofstream(data / "docs" / "a.txt") << "a";
  std::ofstream(data / "docs" / "sub" / "b.txt") << "b";
  std::ofstream(data / "docs" / "locked" / "c.txt") << "c";
  ASSERT_NO_FATAL_FAILURE(MigrateDrive(team));

  // b.txt gets an entry of its own (the built-in users, read only); "locked" keeps copies
  // of what it inherited and is protected.
  constexpr const char* kUsers = "S-1-5-32-545";
  for (const auto& [item, change] : {std::pair<std::string, std::vector<std::string>>{"docs/sub/b.txt", {"--add", std::string("ACL:") + kUsers + ":ALLOWED/0x0/0x001200a9"}},
                                     std::pair<std::string, std::vector<std::string>>{"docs/locked", {"--inherit", "copy"}}}) {
    const std::string out = Cacls("Team", item, change);
    ASSERT_FALSE(out.starts_with("<failed")) << item << ": " << out;
  }
  const std::string locked_before = Cacls("Team", "docs/locked");
  const std::string c_before = Cacls("Team", "docs/locked/c.txt");
  ASSERT_TRUE(Protected(locked_before)) << locked_before;
  const std::string una_sid = SIDOf("una");
  const std::string una = fmt::format(R"({{"kind": "user", "id": "{}"}})", kUna);
  const std::string aces = R"([{"principal": )" + una +
                           R"(, "type": "allow", "mask": {"listReadData": true, "readAttributes": true, "readPermissions": true},
                               "flags": {"objectInherit": true, "containerInherit": true}}])";
  // The new entry's rights (list, read attributes, read permissions), with or without the
  // synchronise bit the server may add; the migration gave una the editor's before.
  auto new_rights = [](const std::string& e) {
    return (std::stoul(e.substr(e.rfind('/') + 1), nullptr, 16) & ~0x00100000ul) == 0x00020081ul;
  };
  auto inherited_from_una = [&](const std::string& item) {
    for (const auto& e : Entries(Cacls("Team", item))) {
      if (e.starts_with(una_sid + ":0/") && (FlagsOf(e) & 0x10) != 0 && new_rights(e)) return true;
    }
    return false;
  };

  ASSERT_EQ(RunFileJob(team, "docs", R"({"propagation": {"mode": "updateChildren"}, "aces": )" + aces + "}"), "succeeded")
      << ReadFile(dir_ / "logs" / "acl.log") << ReadFile(dir_ / "logs" / "error.log");
  const std::string docs = Cacls("Team", "docs");
  bool explicit_una = false;
  for (const auto& e : Entries(docs)) {
    if (e.starts_with(una_sid + ":0/") && (FlagsOf(e) & 0x13) == 0x3 && new_rights(e)) explicit_una = true;
  }
  EXPECT_TRUE(explicit_una) << docs;
  for (const char* item : {"docs/a.txt", "docs/sub", "docs/sub/b.txt"}) {
    EXPECT_TRUE(inherited_from_una(item)) << item << "\n" << Cacls("Team", item);
  }
  const std::string b = Cacls("Team", "docs/sub/b.txt");
  EXPECT_NE(b.find(std::string("ACL:") + kUsers + ":0/0x0/"), std::string::npos) << "its own entry stays\n" << b;
  EXPECT_EQ(Cacls("Team", "docs/locked"), locked_before) << "a protected folder is left alone";
  EXPECT_EQ(Cacls("Team", "docs/locked/c.txt"), c_before);

  ASSERT_EQ(RunFileJob(team, "docs", R"({"propagation": {"mode": "replaceChildren"}, "aces": )" + aces + "}"), "succeeded")
      << ReadFile(dir_ / "logs" / "acl.log") << ReadFile(dir_ / "logs" / "error.log");
  for (const char* item : {"docs/a.txt", "docs/sub", "docs/sub/b.txt", "docs/locked", "docs/locked/c.txt"}) {
    SCOPED_TRACE(item);
    const std::string listing = Cacls("Team", item);
    const auto entries = Entries(listing);
    EXPECT_FALSE(entries.empty()) << listing;
    for (const auto& e : entries) EXPECT_NE(FlagsOf(e) & 0x10, 0u) << "not inherited: " << e;
    EXPECT_FALSE(Protected(listing)) << listing;
    EXPECT_TRUE(inherited_from_una(item)) << listing;
  }
}

// The same suite with remote backup over a real rclone remote-control daemon.
class ACLSuiteRemoteBackupE2E : public ACLSuiteE2E {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ACLSuiteE2E::SetUp());
    if (IsSkipped()) return;
    ASSERT_TRUE(rcd_.up) << "rclone rcd did not answer";
    auto config = json::parse(ReadFile(dir_ / "config.json")).as_object();
    e2e::AddRemoteBackupSection(config, rcd_, dir_, dir_ / "rb-logs");
    WriteConfig(config);
  }

  remotebackup::testing::RcloneDaemon rcd_;
};

// A local backup run into a drive under ACLs: what rclone wrote there, folders and files,
// derives its inherited entries from its place afterwards, the drive member's editor entry
// among them, as if it had been made through the drive. (What the items hold of their own,
// here what the server makes up from their modes, they keep.)
TEST_F(ACLSuiteRemoteBackupE2E, ALocalRunIntoADriveUnderACLsLeavesTheCopiesWithInheritedEntries) {
  constexpr auto kWait = std::chrono::seconds(120);
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(kPool));
  std::string team;
  ASSERT_NO_FATAL_FAILURE(CreateTeamWithUna(kPool, &team));
  ASSERT_NO_FATAL_FAILURE(MigrateDrive(team));
  // The source: a drive without ACLs.
  auto docs = Http("POST", "/v1/shared", kMona,
                   fmt::format(R"({{"name": "Docs", "quota": 5, "storagePoolId": "{}", "members": []}})", kPool));
  ASSERT_TRUE(docs && docs->status == 201) << (docs ? docs->body : docs.error().message());
  const fs::path source = ServiceFolder(kPool) / "Docs" / ".data" / "papers";
  fs::create_directories(source / "sub");
  std::ofstream(source / "a.txt") << "alpha";
  std::ofstream(source / "sub" / "b.txt") << "beta";
  // The destination folder, made through the drive.
  auto made = Http("POST", "/v2/drives/" + team + "/files/backups?newFolder=true", kMona);
  ASSERT_TRUE(made && made->status < 300) << (made ? made->body : made.error().message());
  const fs::path dest = ServiceFolder(kPool) / "Team" / ".data" / "backups";
  ASSERT_TRUE(fs::is_directory(dest));

  auto created = Http("POST", "/v1/remote-backup/tasks", kMona,
                      fmt::format(R"({{"name": "nightly", "schedule": {{"weekdays": "1", "firstRunTime": "02:00", "lastRunTime": "02:00", "enable": false}},
                                      "remote": {{"type": "local"}}, "sourceDirs": ["/shared/Docs/papers"],
                                      "destinationDir": "{}/backups", "keepDestinationData": true}})",
                                  team));
  ASSERT_TRUE(created && (created->status == 200 || created->status == 201))
      << (created ? created->body : created.error().message()) << ReadFile(dir_ / "logs" / "remoteBackupTaskManager.log");
  const std::string task(json::parse(created->body).at("data").at("id").as_string());
  auto run = Http("POST", "/v1/remote-backup/run-task/" + task, kMona);
  ASSERT_TRUE(run && run->status >= 200 && run->status < 300) << (run ? run->body : run.error().message());

  // The copies, by path inside the drive, once both files are there.
  std::vector<std::string> copies;
  ASSERT_TRUE(Eventually([&] {
    copies.clear();
    int files = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dest, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      copies.push_back(fs::relative(it->path(), dest.parent_path()).generic_string());
      if (it->is_regular_file() && (it->path().filename() == "a.txt" || it->path().filename() == "b.txt")) ++files;
    }
    return files == 2;
  }, kWait)) << ReadFile(dir_ / "logs" / "remoteBackupTaskManager.log");
  ASSERT_TRUE(Eventually([&] {
    auto got = Http("GET", "/v1/remote-backup/tasks/" + task, kMona);
    return got && got->status == 200 && got->body.find("\"succeeded\"") != std::string::npos;
  }, kWait)) << ReadFile(dir_ / "logs" / "remoteBackupTaskManager.log");

  const std::string una_sid = SIDOf("una");
  // Una's editor entry, inherited.
  auto inherits = [&](const std::string& item) {
    for (const auto& e : Entries(Cacls("Team", item))) {
      if (e.starts_with(una_sid + ":0/") && (FlagsOf(e) & 0x10) != 0 && e.ends_with(std::string("/") + kEditorMask)) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(Eventually([&] { return std::ranges::all_of(copies, inherits); }, kWait))
      << ReadFile(dir_ / "logs" / "remoteBackupLocalServerManager.log") << ReadFile(dir_ / "logs" / "acl.log");
  for (const auto& item : copies) EXPECT_TRUE(inherits(item)) << item << "\n" << Cacls("Team", item);
}

}  // namespace
}  // namespace tavix::cmd

namespace tavix::cmd {
namespace {

// Every upload route asks the one write check: the route by drive name (the resumable one
// tus clients use), the drive-path routes of both versions, and share-link guests, who
// upload with their link creator's right. On roles a manager and an editor upload and a
// viewer is refused; once ACLs rule the drive, a WRITE entry uploads and a READ entry is
// refused on every route alike, and a refused upload leaves no file.
TEST_F(ACLSuiteE2E, EveryUploadRouteChecksTheWriteRightAlike) {
  constexpr auto kWait = std::chrono::seconds(120);
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(kPool));
  std::string team;
  ASSERT_NO_FATAL_FAILURE(CreateTeamWithUna(kPool, &team));
  ASSERT_TRUE(sim_->Ctl({{"cmd", "user.add"},
                         {"user", {{"id", kVic}, {"username", "vic"}, {"first_name", "Vic"}, {"credential", "Vic-Pass-1234"}}}}));
  ASSERT_TRUE(Eventually([&] { return Users(kVic) == 1; }, kWait));
  ASSERT_TRUE(sim_->Ctl({{"cmd", "group.add"}, {"group", {{"id", kCrew}, {"name", "crew"}, {"users", json::array{kVic}}}}}));
  ASSERT_TRUE(Eventually([&] {
    auto got = Http("GET", "/v2/groups", kMona);
    return got && got->status == 200 && got->body.find(kCrew) != std::string::npos;
  }, kWait));
  auto viewers = Http("POST", "/v2/drives/" + team + "/group-permissions", kMona,
                      std::string(R"({"groupPermissions": [{"groupId": ")") + kCrew + R"(", "role": "viewer"}]})");
  ASSERT_TRUE(viewers && viewers->status == 204) << (viewers ? viewers->body : viewers.error().message());
  const fs::path data = ServiceFolder(kPool) / "Team" / ".data";
  fs::create_directories(data / "docs");
  // One link per item: each user's guests upload into a folder of their own.
  const std::map<std::string, std::string> link_folder = {{kMona, "docs/by-mona"}, {kUna, "docs/by-una"}, {kVic, "docs/by-vic"}};
  for (const auto& [_, folder] : link_folder) fs::create_directories(data / folder);
  auto sharing = Http("POST", "/v1/file-sharing/enable", e2e::kOwner);
  ASSERT_TRUE(sharing && sharing->status < 300) << (sharing ? sharing->body : sharing.error().message());

  const auto b64 = [](std::string_view s) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < s.size(); i += 3) {
      const unsigned n = (unsigned(std::uint8_t(s[i])) << 16) | (unsigned(std::uint8_t(s[i + 1])) << 8) | std::uint8_t(s[i + 2]);
      for (int k = 18; k >= 0; k -= 6) out.push_back(kAlphabet[(n >> k) & 63]);
    }
    if (i + 1 == s.size()) {
      const unsigned n = unsigned(std::uint8_t(s[i])) << 16;
      out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], '=', '='};
    } else if (i + 2 == s.size()) {
      const unsigned n = (unsigned(std::uint8_t(s[i])) << 16) | (unsigned(std::uint8_t(s[i + 1])) << 8);
      out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], '='};
    }
    return out;
  };
  // The guests' way in: a public link on the caller's folder in "docs", open to uploads,
  // and a guest's token for it.
  struct GuestWay {
    std::string link, jwt;
  };
  const auto guest_way = [&](const char* caller) -> GuestWay {
    auto made = Http("POST", "/v1/file-sharing/links", caller,
                     R"({"type": "public", "path": "/shared/Team/)" + link_folder.at(caller) + R"("})");
    EXPECT_TRUE(made && made->status < 300) << (made ? made->body : made.error().message());
    if (!made || made->status >= 300) return {};
    const json::value v = json::parse(made->body);
    const json::value& d = v.as_object().contains("data") ? v.at("data") : v;
    std::string token(d.at("token").as_string());
    Exec("UPDATE file_sharings SET upload_enabled = true, size_limit_mode = 'unlimited' WHERE token = $1", token);
    pellix::http::httptest::ClientOptions o{.headers = {{"Content-Type", "application/json"}}};
    o.body = R"({"authType": "public"})";
    auto signed_in = pellix::http::httptest::Do(
        "POST", fmt::format("http://127.0.0.1:{}/api/v1/file-sharing/public/auth?token={}", http_port_, token), o);
    EXPECT_TRUE(signed_in && signed_in->status == 200) << (signed_in ? signed_in->body : signed_in.error().message());
    if (!signed_in || signed_in->status != 200) return {};
    return {token, std::string(json::parse(signed_in->body).at("data").at("accessToken").as_string())};
  };
  std::map<std::string, GuestWay> guests;
  for (const char* caller : {kMona, kUna, kVic}) guests[caller] = guest_way(caller);

  // One upload of "abc" by `caller` through `route`, named `name` in "docs": the status of
  // the creation, and after a 201 the last chunk's too ("201 204" when it landed).
  const auto upload = [&](const std::string& route, const char* caller, const std::string& name) -> std::string {
    std::vector<std::pair<std::string, std::string>> h = {{"Tus-Resumable", "1.0.0"}, {"Upload-Length", "3"}};
    pellix::http::httptest::ClientOptions o;
    std::string target;
    if (route == "by name") {
      target = "/api/v1/files";
      h.emplace_back("X-UserId", caller);
      h.emplace_back("Upload-Metadata", "filename " + b64(name) + ",shared-drive " + b64("Team") + ",dir " + b64("docs"));
    } else if (route == "drive path v1" || route == "drive path v2") {
      target = fmt::format("/api/{}/drives/{}/files/docs%252F{}", route == "drive path v1" ? "v1" : "v2", team, name);
      h.emplace_back("X-UserId", caller);
    } else {
      const GuestWay& g = guests[caller];
      if (g.jwt.empty()) return "no guest way";
      target = "/api/v1/file-sharing/public/uploads?token=" + g.link;
      h.emplace_back("JWT", g.jwt);
      h.emplace_back("Upload-Metadata", "filename " + b64(name) + ",guest-name " + b64("Gus"));
    }
    o.headers = h;
    auto made = pellix::http::httptest::Do("POST", fmt::format("http://127.0.0.1:{}{}", http_port_, target), o);
    if (!made) return made.error().message();
    if (made->status != 201) return std::to_string(made->status) + " " + made->body;
    std::string location = made->headers.Get("Location");
    pellix::http::httptest::ClientOptions p;
    p.headers = {{"Tus-Resumable", "1.0.0"}, {"Content-Type", "application/offset+octet-stream"}, {"Upload-Offset", "0"}};
    if (route == "guest") {
      p.headers.emplace_back("JWT", guests[caller].jwt);
      p.headers.emplace_back("X-Upload-Key", made->headers.Get("X-Upload-Key"));
      location = "/api/v1/" + location + "?token=" + guests[caller].link;
    } else {
      p.headers.emplace_back("X-UserId", caller);
    }
    p.body = "abc";
    auto sent = pellix::http::httptest::Do("PATCH", fmt::format("http://127.0.0.1:{}{}", http_port_, location), p);
    if (!sent) return "201 " + sent.error().message();
    return "201 " + std::to_string(sent->status);
  };

  struct Case {
    const char* who;
    const char* caller;
    bool may;
  };
  int n = 0;
  const auto run = [&](const std::vector<Case>& cases) {
    for (const std::string route : {"by name", "drive path v1", "drive path v2", "guest"}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(route + " / " + c.who);
        const std::string name = fmt::format("up{}.txt", ++n);
        const std::string got = upload(route, c.caller, name);
        const fs::path landed = data / (route == "guest" ? link_folder.at(c.caller) : std::string("docs")) / name;
        if (c.may) {
          EXPECT_EQ(got, "201 204");
          EXPECT_TRUE(Eventually([&] { return fs::exists(landed); })) << got;
        } else {
          EXPECT_TRUE(got.starts_with("403")) << got;
          EXPECT_FALSE(fs::exists(landed));
        }
      }
    }
  };
  // On roles: the manager, the editor and the viewer group.
  run({{"manager", kMona, true}, {"editor", kUna, true}, {"viewer", kVic, false}});
  // Under ACLs: the editor's entry gives WRITE, the viewer group's READ only.
  ASSERT_NO_FATAL_FAILURE(MigrateDrive(team));
  run({{"manager", kMona, true}, {"ACL WRITE", kUna, true}, {"ACL READ", kVic, false}});
}

}  // namespace
}  // namespace tavix::cmd
