// End to end: the daemon backs a Microsoft 365 user's OneDrive and mailbox up against
// tavsim's stand-in of the identity platform and Graph. A manager registers the backup
// application for the tenant through the device-code sign-in, the tenant's users arrive
// by the user synchronisation, a task backs one user's drive (or mailbox) up, and at that
// version the drive lists the seeded folders and files and hands out a file's content as
// seeded, the mailbox its folders, messages and a message's MIME text. The stand-in sees
// the registration made with the administrator's token and every drive call made with
// the application's own. The owner's estimate of an encryption counts the data a task's
// backups hold.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brevane/application/test_util.h"
#include "cmd/tavix-drive/e2e/drives_fixture_test.h"
#include "pellix/testing/eventually.h"

namespace tavix::cmd {
namespace {

namespace json = boost::json;
using brevane::application::testing::ReadFile;
using pellix::testing::Eventually;

constexpr const char* kTenant = "7c1f0a52-3d6e-4b8a-9f21-5e4d3c2b1a09";
constexpr const char* kAda = "a0d1e2f3-1111-4a5b-8c6d-7e8f9a0b1c2d";
constexpr const char* kBen = "b0d1e2f3-2222-4a5b-8c6d-7e8f9a0b1c2d";
constexpr const char* kReport = "quarterly numbers: 42\n";
constexpr const char* kWelcome = "Hello Ada, welcome to Contoso.";
constexpr auto kWait = std::chrono::seconds(150);

json::object Tenant() {
  return json::object{
      {"id", kTenant},
      {"displayName", "Contoso"},
      {"domain", "contoso.example"},
      {"admin", {{"id", "ad000000-0000-4000-8000-000000000001"}, {"name", "Alex Admin"}}},
      {"approveDeviceCodes", true},
      {"pageSize", 2},  // the drive's delta listing comes in pages
      {"users",
       json::array{
           json::object{{"id", kAda},
                        {"displayName", "Ada Lovelace"},
                        {"userPrincipalName", "ada@contoso.example"},
                        {"drive",
                         {{"items", json::array{
                                        json::object{{"path", "Docs/Report.txt"}, {"content", kReport}, {"id", "item-report"}},
                                        json::object{{"path", "Docs/Plans/Roadmap.md"}, {"content", "# Next year\n"}},
                                        json::object{{"path", "Notes.txt"}, {"content", "milk, eggs"}},
                                        json::object{{"path", "Empty"}, {"folder", true}},
                                    }}}},
                        {"mailbox",
                         {{"folders", json::array{
                                          json::object{{"id", "inbox-ada"}, {"displayName", "Inbox"}, {"wellKnownName", "inbox"},
                                                       {"messages", json::array{json::object{{"id", "msg-welcome"},
                                                                                             {"subject", "Welcome aboard"},
                                                                                             {"from", "alex@contoso.example"},
                                                                                             {"to", "ada@contoso.example"},
                                                                                             {"receivedDateTime", "2026-12-02T08:30:00Z"},
                                                                                             {"body", kWelcome}}}}},
                                          json::object{{"id", "archive-ada"}, {"displayName", "Archive"}, {"messages", json::array()}},
                                      }}}}},
           json::object{{"id", kBen}, {"displayName", "Ben Bright"}, {"userPrincipalName", "ben@contoso.example"}},
       }}};
}

class M365BackupRunE2E : public e2e::DrivesE2E {
 protected:
  M365BackupRunE2E() : DrivesE2E("e2e_m365run") {}

  void Configure(json::object& config) override {
    auto info = sim_->Ctl({{"cmd", "msgraph.info"}});
    ASSERT_TRUE(info) << info.error().message();
    const std::string root(info->at("root").as_string());
    config["m365backup"] = {{"graphRoot", root}, {"identityRoot", root}};
  }

  // The users of the task with their states, by id.
  std::map<std::string, json::object> TaskUsers(const std::string& task) {
    std::map<std::string, json::object> out;
    auto got = Call("GET", fmt::format("/v2/m365-backup/tasks/{}/users", task), e2e::kMona);
    last_ = json::serialize(got.body);
    if (got.status != 200 || !got.body.is_object()) return out;
    const json::value* data = got.body.as_object().if_contains("data");
    const json::value* list = data != nullptr && data->is_object() ? data->as_object().if_contains("users") : data;
    if (list == nullptr || !list->is_array()) return out;
    for (const auto& u : list->as_array()) {
      if (u.is_object() && u.as_object().contains("id")) out[std::string(u.at("id").as_string())] = u.as_object();
    }
    return out;
  }

  // Seeds the tenant and registers its application the way a manager does, through the
  // device-code sign-in; then waits until the user synchronisation has brought Ada.
  void Register() {
    ASSERT_TRUE(sim_->Ctl({{"cmd", "msgraph.seed"}, {"tenant", Tenant()}}));
    // The registration makes the application's 4,096-bit RSA key, seconds of one core's
    // time that a loaded machine can stretch past the client's usual ten.
    auto app = Call("POST", "/v2/m365-backup/applications/device-code", e2e::kMona,
                    R"({"clientId": "console-public-client"})", std::chrono::minutes(2));
    ASSERT_EQ(app.status, 200) << json::serialize(app.body) << Diag();
    registration_ = app.body;
    std::string users_body;
    ASSERT_TRUE(Eventually([&] {
      auto got = Call("GET", fmt::format("/v2/m365-backup/tenants/{}/users", kTenant), e2e::kMona);
      users_body = json::serialize(got.body);
      return got.status == 200 && users_body.find(kAda) != std::string::npos && users_body.find(kBen) != std::string::npos;
    }, kWait)) << users_body << Diag();
  }

  // A task of the service ("drive" or "exchange") that backs Ada up once; its id.
  std::string BackUpAda(const std::string& service) {
    auto created = Call("POST", "/v2/m365-backup/tasks", e2e::kMona,
                        fmt::format(R"({{"name": "{}", "tenantId": "{}", "storagePoolId": "pool1", "service": "{}"}})",
                                    service, kTenant, service));
    EXPECT_EQ(created.status, 200) << json::serialize(created.body) << Diag();
    if (created.status != 200) return "";
    const std::string task(created.body.at("id").as_string());
    auto enabled = Call("PATCH", fmt::format("/v2/m365-backup/tasks/{}/user-backups", task), e2e::kMona,
                        fmt::format(R"({{"enableUsers": ["{}"]}})", kAda));
    EXPECT_EQ(enabled.status, 204) << json::serialize(enabled.body);
    auto run = Call("POST", fmt::format("/v2/m365-backup/tasks/{}/run-backup", task), e2e::kMona,
                    fmt::format(R"({{"userIds": ["{}"]}})", kAda));
    EXPECT_EQ(run.status, 204) << json::serialize(run.body);
    EXPECT_TRUE(Eventually([&] {
      auto users = TaskUsers(task);
      auto it = users.find(kAda);
      // Done: no longer running, and with a last backup.
      return it != users.end() && it->second.at("status") != "in-progress" && !it->second.at("lastBackup").is_null();
    }, kWait)) << last_ << Diag();
    auto users = TaskUsers(task);
    EXPECT_EQ(users[kAda].at("status"), "successful") << last_ << Diag();
    EXPECT_TRUE(users[kAda].at("errorCode").is_null()) << last_;
    EXPECT_EQ(users[kBen].at("status"), "no-backup-yet") << last_;
    return task;
  }

  // The one backup version of Ada's service ("onedrive" or "exchange") in the task.
  std::string OnlyVersion(const std::string& task, const std::string& service) {
    auto info = Call("GET", fmt::format("/v2/m365-backup/tasks/{}/users/{}/{}", task, kAda, service), e2e::kMona);
    EXPECT_EQ(info.status, 200) << json::serialize(info.body);
    if (info.status != 200) return "";
    const auto& versions = info.body.at("versions").as_array();
    EXPECT_EQ(versions.size(), 1u) << json::serialize(info.body);
    if (versions.empty()) return "";
    const json::value& v = versions.at(0).is_object() ? versions.at(0).at("version") : versions.at(0);
    return v.is_string() ? std::string(v.as_string()) : std::to_string(v.to_number<std::int64_t>());
  }

  // What tells why a step failed: the stand-in's requests and the daemon's logs of it.
  std::string Diag() {
    std::string out;
    if (auto r = sim_->Ctl({{"cmd", "msgraph.requests"}})) out += json::serialize(r->at("requests")) + "\n";
    for (const char* log : {"m365backup.log", "error.log", "api.log"}) {
      out += fmt::format("--- {}\n{}\n", log, ReadFile(dir_ / "logs" / log));
    }
    return out;
  }

  std::string last_;
  json::value registration_;
};

TEST_F(M365BackupRunE2E, RegisterBackUpAndBrowseAUsersDrive) {
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna("pool1"));
  ASSERT_NO_FATAL_FAILURE(Register());
  const json::value& app = registration_;
  EXPECT_EQ(app.at("application").at("tenantName"), "Contoso");
  EXPECT_FALSE(app.at("application").at("applicationId").as_string().empty());
  EXPECT_FALSE(app.at("application").as_object().contains("authError"));
  EXPECT_FALSE(app.at("userCode").as_string().empty());
  EXPECT_TRUE(app.at("verificationUri").as_string().ends_with("/devicelogin")) << json::serialize(app);

  auto tenants = Call("GET", "/v2/m365-backup/tenants", e2e::kMona);
  ASSERT_EQ(tenants.status, 200);
  ASSERT_EQ(tenants.body.at("tenants").as_array().size(), 1u) << json::serialize(tenants.body);
  const auto& tenant = tenants.body.at("tenants").at(0);
  EXPECT_EQ(tenant.at("id"), kTenant);
  EXPECT_EQ(tenant.at("name"), "Contoso");
  EXPECT_EQ(tenant.at("serviceAuthStatus"), (json::object{{"onedrive", "succeeded"}, {"exchange", "succeeded"}}));

  const std::string task = BackUpAda("drive");
  ASSERT_FALSE(task.empty());
  const std::string version = OnlyVersion(task, "onedrive");
  ASSERT_FALSE(version.empty());
  const std::string files = fmt::format("/v2/m365-backup/tasks/{}/users/{}/onedrive/versions/{}/files", task, kAda, version);

  auto names = [](const json::value& body) {
    std::map<std::string, json::object> out;
    for (const auto& f : body.at("files").as_array()) out[std::string(f.at("name").as_string())] = f.as_object();
    return out;
  };
  auto root = Call("GET", files, e2e::kMona);
  ASSERT_EQ(root.status, 200) << json::serialize(root.body);
  auto top = names(root.body);
  ASSERT_EQ(top.size(), 3u) << json::serialize(root.body);
  ASSERT_TRUE(top.contains("Docs") && top.contains("Notes.txt") && top.contains("Empty")) << json::serialize(root.body);
  EXPECT_EQ(top["Docs"].at("isDir"), true);
  EXPECT_EQ(top["Empty"].at("isDir"), true);
  EXPECT_EQ(top["Notes.txt"].at("isFile"), true);
  EXPECT_EQ(top["Notes.txt"].at("size"), 10);
  EXPECT_EQ(top["Notes.txt"].at("fullpath"), "/Notes.txt");
  EXPECT_EQ(top["Notes.txt"].at("extension"), "txt");
  EXPECT_EQ(top["Notes.txt"].at("version"), json::value(version));

  auto docs = Call("GET", files + "?parentId=" + std::string(top["Docs"].at("itemId").as_string()), e2e::kMona);
  ASSERT_EQ(docs.status, 200) << json::serialize(docs.body);
  auto in_docs = names(docs.body);
  ASSERT_EQ(in_docs.size(), 2u) << json::serialize(docs.body);
  ASSERT_TRUE(in_docs.contains("Report.txt") && in_docs.contains("Plans")) << json::serialize(docs.body);
  EXPECT_EQ(in_docs["Report.txt"].at("itemId"), "item-report");
  EXPECT_EQ(in_docs["Report.txt"].at("fullpath"), "/Docs/Report.txt");
  EXPECT_EQ(in_docs["Report.txt"].at("size"), std::string_view(kReport).size());

  auto detail = Call("GET", files + "/item-report", e2e::kMona);
  ASSERT_EQ(detail.status, 200) << json::serialize(detail.body);
  EXPECT_EQ(detail.body.at("parentIds"), (json::array{top["Docs"].at("itemId"), json::string("item-report")}));

  auto content = Http("GET", files + "/item-report/content", e2e::kMona);
  ASSERT_TRUE(content) << content.error().message();
  EXPECT_EQ(content->status, 200);
  EXPECT_EQ(content->body, kReport);

  auto missing = Call("GET", files + "/no-such-item", e2e::kMona);
  EXPECT_EQ(missing.status, 404) << json::serialize(missing.body) << Diag();

  // What the stand-in saw: the registration under the administrator's token, the data
  // under the application's, and no call it had to refuse.
  auto requests = sim_->Ctl({{"cmd", "msgraph.requests"}});
  ASSERT_TRUE(requests);
  bool registered = false;
  bool drive_read = false;
  int next_pages = 0;
  for (const auto& r : requests->at("requests").as_array()) {
    const std::string path(r.at("path").as_string());
    const std::string token(r.at("token").as_string());
    SCOPED_TRACE(path);
    EXPECT_LT(r.at("status").to_number<int>(), 400) << json::serialize(r);
    if (path == "/v1.0/applications" && r.at("method") == "POST") {
      registered = true;
      EXPECT_EQ(token, "user");
    }
    if (path.find("/drive/") != std::string::npos) {
      drive_read = true;
      EXPECT_EQ(token, "app");
    }
    if (path.ends_with("/drive/root/delta") && r.at("query").as_string().starts_with("skip=")) ++next_pages;
  }
  EXPECT_EQ(next_pages, 3) << "seven items in pages of two";
  EXPECT_TRUE(registered);
  EXPECT_TRUE(drive_read);
}

TEST_F(M365BackupRunE2E, BackUpAndBrowseAUsersMailbox) {
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna("pool1"));
  ASSERT_NO_FATAL_FAILURE(Register());
  const std::string task = BackUpAda("exchange");
  ASSERT_FALSE(task.empty());
  const std::string version = OnlyVersion(task, "exchange");
  ASSERT_FALSE(version.empty());
  const std::string base = fmt::format("/v2/m365-backup/tasks/{}/users/{}/exchange/versions/{}", task, kAda, version);

  auto folders = Call("GET", base + "/folders", e2e::kMona);
  ASSERT_EQ(folders.status, 200) << json::serialize(folders.body) << Diag();
  std::map<std::string, std::string> names;  // id -> name
  for (const auto& f : folders.body.at("folders").as_array()) {
    names[std::string(f.at("id").as_string())] = std::string(f.at("name").as_string());
  }
  EXPECT_EQ(names, (std::map<std::string, std::string>{{"inbox-ada", "Inbox"}, {"archive-ada", "Archive"}}))
      << json::serialize(folders.body);

  auto messages = Call("GET", base + "/messages?folderId=inbox-ada", e2e::kMona);
  ASSERT_EQ(messages.status, 200) << json::serialize(messages.body) << Diag();
  ASSERT_EQ(messages.body.at("messages").as_array().size(), 1u) << json::serialize(messages.body);
  const auto& m = messages.body.at("messages").at(0);
  EXPECT_EQ(m.at("id"), "msg-welcome");
  EXPECT_EQ(m.at("subject"), "Welcome aboard");
  EXPECT_EQ(m.at("folderId"), "inbox-ada");
  EXPECT_EQ(m.at("sender").at("email"), "alex@contoso.example");
  auto empty = Call("GET", base + "/messages?folderId=archive-ada", e2e::kMona);
  ASSERT_EQ(empty.status, 200) << json::serialize(empty.body);
  EXPECT_TRUE(empty.body.at("messages").as_array().empty()) << json::serialize(empty.body);

  // The stored MIME message is the one the mailbox handed out.
  auto content = Http("GET", base + "/messages/msg-welcome/content", e2e::kMona);
  ASSERT_TRUE(content) << content.error().message();
  EXPECT_EQ(content->status, 200) << content->body;
  EXPECT_NE(content->body.find("Subject: Welcome aboard\r\n"), std::string::npos) << content->body;
  EXPECT_NE(content->body.find(kWelcome), std::string::npos) << content->body;
}

// The time an encryption of the console's data would take counts 30 seconds per GiB that
// a Microsoft 365 task's backups hold in its folder on the pool.
TEST_F(M365BackupRunE2E, TheEncryptionEstimateCountsATasksBackedUpData) {
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna("pool1"));
  ASSERT_NO_FATAL_FAILURE(Register());
  auto created = Call("POST", "/v2/m365-backup/tasks", e2e::kMona,
                      fmt::format(R"({{"name": "drives", "tenantId": "{}", "storagePoolId": "pool1", "service": "drive"}})", kTenant));
  ASSERT_EQ(created.status, 200) << json::serialize(created.body) << Diag();
  const std::string task(created.body.at("id").as_string());
  // Estimating an encryption is the owner's: Mona holds the owner's role.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "user.update"},
                         {"id", std::string(e2e::kMona)},
                         {"fields", {{"roles", json::array{{{"system_key", "owner"}}}}}}}));
  const auto estimate = [&](const std::string& body) { return Call("POST", "/v1/encryption/time-estimation", e2e::kMona, body); };
  const std::string of_task = fmt::format(R"({{"m365TaskIds": ["{}"]}})", task);

  // 2.5 GiB in the task's folder (a sparse file: its size is what counts): 75 seconds.
  const auto folder = ServiceFolder("pool1") / ".m365_backups/tasks" / task;
  std::filesystem::create_directories(folder / "data");
  {
    std::ofstream(folder / "data/blob");
  }
  std::filesystem::resize_file(folder / "data/blob", (std::uintmax_t{5} << 30) / 2);
  auto got = estimate(of_task);
  ASSERT_EQ(got.status, 200) << json::serialize(got.body) << ReadFile(dir_ / "logs" / "api.log");
  EXPECT_EQ(got.body.at("data").at("eta"), 75) << json::serialize(got.body);
  // 30 MiB more add nothing: the seconds of the data are truncated.
  {
    std::ofstream(folder / "data/small");
  }
  std::filesystem::resize_file(folder / "data/small", std::uintmax_t{30} << 20);
  got = estimate(of_task);
  ASSERT_EQ(got.status, 200) << json::serialize(got.body);
  EXPECT_EQ(got.body.at("data").at("eta"), 75) << json::serialize(got.body);

  // A task that is not there is an error, not a free estimate.
  got = estimate(R"({"m365TaskIds": ["0d9c8b7a-6f5e-4d3c-8b2a-1f0e9d8c7b6a"]})");
  EXPECT_NE(got.status, 200) << json::serialize(got.body);
  // Only the console's owner asks.
  EXPECT_EQ(Call("POST", "/v1/encryption/time-estimation", e2e::kUna, of_task).status, 403);
}

}  // namespace
}  // namespace tavix::cmd
