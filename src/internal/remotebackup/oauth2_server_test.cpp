// The cloud-drive destination managers against a recording rclone client (the calls
// they make and the bodies those calls carry), and against a local stand-in of
// Microsoft Graph and Dropbox's API.
#include "internal/remotebackup/oauth2_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include <boost/json.hpp>

#include "internal/remotebackup/destination.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/httpstandin_test.h"
#include "internal/remotebackup/task_manager.h"
#include "pellix/testing/matchers.h"
#include "pkg/tvorm/codec.h"

namespace tavix::remotebackup {
namespace {

namespace json = boost::json;
namespace rclone = pkg::rclone;
using pellix::Context;
using pellix::testing::IsOk;
using ::testing::HasSubstr;

const char* const kToken = R"({"access_token":"at-1","token_type":"Bearer","refresh_token":"rt-1"})";
const model::Uuid kAccount = *tvorm::ParseUuid("4a6f1b4e-3c2d-4e5f-8a9b-0c1d2e3f4a5b");

// One call the managers made: its name and the body it would send.
struct Call {
  std::string op;
  json::value body;
};

// rclone as the managers see it, recording every call. Remotes live in memory.
class RecordingRclone final : public RcloneClientAdapter {
 public:
  pellix::Result<rclone::About> About(const Context&, std::string_view, const std::vector<rclone::AboutOption>&) override {
    return pellix::Failf("unused");
  }
  pellix::Status ClearFSCache(const Context&) override {
    Record("fscache/clear", json::object{});
    return pellix::Ok();
  }
  pellix::Status Copy(const Context&, std::string_view, std::string_view, const std::vector<rclone::SyncOption>&) override {
    return pellix::Failf("unused");
  }
  pellix::Status CreateConfig(const Context&, std::string_view name, const rclone::RawConfig& raw,
                              const std::vector<rclone::CreateConfigOption>& opts) override {
    PX_ASSIGN_OR_RETURN(auto body, rclone::newCreateConfig(name, raw, opts));
    Record("config/create", rclone::ToJson(body));
    if (fail_create) return pellix::Failf("rclone 500: create refused");
    std::lock_guard l(mu);
    configs[std::string(name)] = raw;
    return pellix::Ok();
  }
  pellix::Status DeleteConfig(const Context&, std::string_view name) override {
    Record("config/delete", json::object{{"name", name}});
    std::lock_guard l(mu);
    configs.erase(std::string(name));
    return pellix::Ok();
  }
  pellix::Result<std::map<std::string, rclone::RawConfig>> GetAllConfigs(const Context&) override {
    return pellix::Failf("unused");
  }
  pellix::Result<rclone::RawConfig> GetConfig(const Context&, std::string_view name) override {
    Record("config/get", json::object{{"name", name}});
    std::lock_guard l(mu);
    auto it = configs.find(std::string(name));
    if (it == configs.end()) return pellix::Fail(rclone::ErrConfigNotFound);
    return it->second;
  }
  pellix::Status GroupJobsStop(const Context&, std::string_view) override { return pellix::Failf("unused"); }
  pellix::Result<std::vector<std::string>> GroupList(const Context&) override { return pellix::Failf("unused"); }
  pellix::Result<rclone::GroupStats> GroupStats(const Context&, std::string_view) override { return pellix::Failf("unused"); }
  pellix::Status GroupStatsDelete(const Context&, std::string_view) override { return pellix::Failf("unused"); }
  pellix::Result<std::vector<std::int64_t>> JobList(const Context&) override { return pellix::Failf("unused"); }
  pellix::Result<rclone::JobStatus> JobStatus(const Context&, std::int64_t) override { return pellix::Failf("unused"); }
  pellix::Status JobStop(const Context&, std::int64_t) override { return pellix::Failf("unused"); }
  pellix::Result<std::vector<rclone::DirEntry>> List(const Context&, std::string_view fs, std::string_view remote,
                                                     const std::vector<rclone::ListOption>& opts) override {
    Record("operations/list", rclone::ToJson(rclone::newListParameters(fs, remote, opts)));
    if (list_error) return pellix::Fail(*list_error);
    return entries;
  }
  pellix::Status Mkdir(const Context&, std::string_view fs, std::string_view remote,
                       const std::vector<rclone::MkdirOption>& opts) override {
    Record("operations/mkdir", rclone::ToJson(rclone::newMkdirParameters(fs, remote, opts)));
    return pellix::Ok();
  }
  pellix::Status Move(const Context&, std::string_view src, std::string_view dst,
                      const std::vector<rclone::MoveOption>& opts) override {
    Record("sync/move", rclone::ToJson(rclone::newMoveParameters(src, dst, opts)));
    return pellix::Ok();
  }
  pellix::Result<std::string> Obscure(const Context&, std::string_view) override { return pellix::Failf("unused"); }
  pellix::Result<std::optional<rclone::DirEntry>> Stat(const Context&, std::string_view fs, std::string_view remote,
                                                       const std::vector<rclone::ListOption>& opts) override {
    Record("operations/stat", rclone::ToJson(rclone::newListParameters(fs, remote, opts)));
    if (!stat_finds) return std::optional<rclone::DirEntry>();
    return std::optional<rclone::DirEntry>(rclone::DirEntry{.path = std::string(remote), .is_dir = true});
  }
  pellix::Status Sync(const Context&, std::string_view, std::string_view, const std::vector<rclone::SyncOption>&) override {
    return pellix::Failf("unused");
  }
  pellix::Status UpdateConfig(const Context&, std::string_view, const std::vector<rclone::UpdateConfigOption>&) override {
    return pellix::Failf("unused");
  }
  pellix::Result<rclone::RawConfig> GetOverwriteRemoteRaw(const Context&, std::string_view name) override {
    Record("overwrite", json::object{{"name", name}});
    if (!overwrite) return pellix::Failf("re-authentication required");
    return *overwrite;
  }

  std::vector<std::string> Ops() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.op);
    return out;
  }
  json::value Body(std::string_view op) {
    std::lock_guard l(mu);
    for (const auto& c : calls) {
      if (c.op == op) return c.body;
    }
    ADD_FAILURE() << "no call " << op;
    return nullptr;
  }

  std::mutex mu;
  std::vector<Call> calls;
  std::map<std::string, rclone::RawConfig> configs;
  std::vector<rclone::DirEntry> entries;
  std::optional<pellix::Error> list_error;
  bool stat_finds = true;
  bool fail_create = false;
  std::optional<rclone::RawConfig> overwrite;

 private:
  void Record(std::string op, json::value body) {
    std::lock_guard l(mu);
    calls.push_back({std::move(op), std::move(body)});
  }
};

class OAuth2Servers : public ::testing::Test {
 protected:
  void SetUp() override {
    graph.Answer("GET", "/graph/v1.0/me/drive", {200, R"({"id":"drive-123","driveType":"business","name":"OneDrive"})"});
    graph.Answer("POST", "/dropbox/2/auth/token/revoke", {200, "null"});
    endpoints = {.microsoft_graph = graph.Base() + "/graph", .dropbox_api = graph.Base() + "/dropbox"};
    dropbox = NewDropboxManager(log, rc, settings, endpoints);
    google = NewGoogleDriveManager(log, rc, settings, endpoints);
    onedrive = NewOneDriveManager(log, rc, settings, endpoints);
    provider->Register("dropbox", dropbox);
    provider->Register("googleDrive", google);
    provider->Register("oneDrive", onedrive);
  }

  // Whatever a test did, no token reached the log.
  void TearDown() override {
    for (const auto& line : lines->Lines()) {
      EXPECT_THAT(line, ::testing::Not(HasSubstr("at-1")));
      EXPECT_THAT(line, ::testing::Not(HasSubstr("rt-1")));
    }
  }

  model::OAuth2ServerConfig Config(std::string_view type, std::string name = "tmp-1-00000001") {
    return {.name = std::move(name), .type = std::string(type), .account = "ann@example.com", .token = kToken,
            .account_id = kAccount};
  }

  const Context ctx = Context::Background();
  std::shared_ptr<pellix::logger::MemoryWriter> lines = std::make_shared<pellix::logger::MemoryWriter>();
  pellix::logger::LoggerPtr log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines);
  testing::HTTPStandin graph;
  OAuth2ServerEndpoints endpoints;
  OAuth2ServerSettings settings{.connection_timeout = std::chrono::seconds(30),
                                .rclone_operation_timeout = std::chrono::seconds(30)};
  std::shared_ptr<RecordingRclone> rc = std::make_shared<RecordingRclone>();
  std::shared_ptr<OAuth2DestinationManager> dropbox, google, onedrive;
  std::shared_ptr<OAuth2ServerManagerProvider> provider = std::make_shared<OAuth2ServerManagerProvider>();
};

TEST_F(OAuth2Servers, StoredRemotesCarryTheKindsParametersAndAreCreatedNonInteractively) {
  const std::string id = tvorm::ToString(kAccount);
  struct Case {
    std::shared_ptr<OAuth2DestinationManager>* mgr;
    std::string_view server_type;
    json::object parameters;
  };
  const std::vector<Case> cases{
      {&dropbox, "dropbox", {{"account_id", id}, {"account", "ann@example.com"}, {"token", kToken}}},
      {&google, "googledrive", {{"account_id", id}, {"account", "ann@example.com"}, {"token", kToken}}},
      {&onedrive,
       "onedrive",
       {{"account_id", id}, {"account", "ann@example.com"}, {"token", kToken}, {"drive_id", "drive-123"},
        {"drive_type", "business"}}},
  };
  const std::map<std::string_view, std::string_view> rclone_types{
      {"dropbox", "dropbox"}, {"googledrive", "drive"}, {"onedrive", "onedrive"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_type);
    rc->calls.clear();
    EXPECT_EQ((*c.mgr)->ServerType(), c.server_type);
    ASSERT_THAT((*c.mgr)->CreateConfig(ctx, Config(c.server_type)), IsOk());
    EXPECT_EQ(rc->Body("config/create"), (json::object{{"type", rclone_types.at(c.server_type)},
                                                       {"name", "tmp-1-00000001"},
                                                       {"parameters", c.parameters},
                                                       {"opt", {{"nonInteractive", true}}}}));
  }
}

TEST_F(OAuth2Servers, ReadingARemoteGivesItsAccountAndRefusesAnotherKind) {
  rc->configs["task-a"] = rclone::RawConfig{{"type", "dropbox"}, {"account", "ann@example.com"}, {"account_id", json::value(tvorm::ToString(kAccount))},
                           {"token", kToken}};
  rc->configs["task-b"] = rclone::RawConfig{{"type", "drive"}, {"account", "bob@example.com"}, {"account_id", "not-a-uuid"}, {"token", ""}};

  auto a = dropbox->GetConfig(ctx, "task-a");
  ASSERT_THAT(a, IsOk());
  EXPECT_EQ(a->name, "task-a");
  EXPECT_EQ(a->type, "dropbox");
  EXPECT_EQ(a->account, "ann@example.com");
  EXPECT_EQ(a->token, kToken);
  EXPECT_EQ(a->account_id, kAccount);

  auto b = google->GetConfig(ctx, "task-b");
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ(b->type, "googledrive");
  EXPECT_EQ(b->account_id, tvorm::kNilUuid);

  auto wrong = dropbox->GetConfig(ctx, "task-b");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(pellix::Is(wrong.error(), rclone::ErrNotDropboxType));
  EXPECT_TRUE(pellix::Is(wrong.error(), rclone::ErrParseConfig));
  EXPECT_FALSE(onedrive->GetConfig(ctx, "task-a"));
  EXPECT_FALSE(google->GetConfig(ctx, "missing"));
}

TEST_F(OAuth2Servers, ListingsAskForFoldersOnlyAndNameEachByItsLastElement) {
  rc->entries = {{.path = "Backups", .name = "Backups", .is_dir = true},
                 {.path = "Backups/2024 photos", .name = "2024 photos", .is_dir = true}};
  auto got = google->ListDir(ctx, "task-a", "Backups");
  ASSERT_THAT(got, IsOk());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].path, "Backups");
  EXPECT_EQ((*got)[0].name, "Backups");
  EXPECT_EQ((*got)[1].path, "Backups/2024 photos");
  EXPECT_EQ((*got)[1].name, "2024 photos");
  const auto body = rc->Body("operations/list").as_object();
  EXPECT_EQ(body.at("fs"), "task-a:");
  EXPECT_EQ(body.at("remote"), "Backups");
  EXPECT_EQ(body.at("opt"), (json::object{{"dirsOnly", true}}));

  rc->entries.clear();
  auto empty = dropbox->ListDir(ctx, "task-a", "");
  ASSERT_THAT(empty, IsOk());
  EXPECT_TRUE(empty->empty());

  // rclone's known messages come back as the remote backup errors.
  rc->list_error = rclone::decodeRcloneErr(R"({"error":"directory not found","status":404,"path":"operations/list"})");
  auto missing = dropbox->ListDir(ctx, "task-a", "gone");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(pellix::Is(missing.error(), kErrDirNotFound)) << missing.error().message();
}

TEST_F(OAuth2Servers, AnAccountWithoutAStoredRemoteIsListedByItsWholeParameterSet) {
  rc->entries = {{.path = "Docs", .name = "Docs", .is_dir = true}};
  auto got = onedrive->ListDirWithOverwriteRemote(ctx, Config("onedrive", ""), "");
  ASSERT_THAT(got, IsOk());
  ASSERT_EQ(got->size(), 1u);
  const auto body = rc->Body("operations/list").as_object();
  EXPECT_EQ(body.at("fs"), (json::object{{"type", "onedrive"},
                                         {"account_id", tvorm::ToString(kAccount)},
                                         {"account", "ann@example.com"},
                                         {"token", kToken},
                                         {"drive_id", "drive-123"},
                                         {"drive_type", "business"}}));
  EXPECT_EQ(body.at("opt"), (json::object{{"dirsOnly", true}}));
  EXPECT_TRUE(rc->configs.empty());
}

TEST_F(OAuth2Servers, FoldersAreCreatedAndMovedWithinTheRemote) {
  ASSERT_THAT(dropbox->Mkdir(ctx, "task-a", "Backups/new"), IsOk());
  EXPECT_EQ(rc->Body("operations/mkdir"), (json::object{{"fs", "task-a:"}, {"remote", "Backups/new"}, {"opt", json::object{}}}));
  ASSERT_THAT(dropbox->MoveDir(ctx, "task-a", "old/dir", "new/dir"), IsOk());
  const auto move = rc->Body("sync/move").as_object();
  EXPECT_EQ(move.at("srcFs"), "task-a:old/dir");
  EXPECT_EQ(move.at("dstFs"), "task-a:new/dir");
  EXPECT_EQ(move.at("createEmptySrcDirs"), true);
  EXPECT_EQ(move.at("deleteEmptySrcDirs"), true);
}

TEST_F(OAuth2Servers, TheDestinationFolderIsMadeThenCheckedAndOtherKindsAreLeftAlone) {
  rc->configs["task-a"] = rclone::RawConfig{{"type", "drive"}, {"account", "a"}, {"account_id", json::value(tvorm::ToString(kAccount))}};
  ASSERT_THAT(google->EnsureDestinationDir(ctx, "task-a", "Backups/Console"), IsOk());
  EXPECT_EQ(rc->Ops(), (std::vector<std::string>{"config/get", "fscache/clear", "operations/mkdir", "operations/stat"}));
  EXPECT_EQ(rc->Body("operations/stat").as_object().at("remote"), "Backups/Console");

  rc->calls.clear();
  ASSERT_THAT(dropbox->EnsureDestinationDir(ctx, "task-a", "Backups/Console"), IsOk());
  EXPECT_EQ(rc->Ops(), std::vector<std::string>{"config/get"});

  rc->stat_finds = false;
  auto st = google->EnsureDestinationDir(ctx, "task-a", "Backups/Console");
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kErrDirNotFound));

  auto missing = google->EnsureDestinationDir(ctx, "task-none", "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(pellix::Is(missing.error(), rclone::ErrConfigNotFound));
}

TEST_F(OAuth2Servers, RecreatedRemotesTakeTheAccountOrElseTheTasksRemoteAndNeverAToken) {
  model::RemoteBackupTask task;
  task.id = *tvorm::ParseUuid("7b0c3a52-1111-4222-8333-944455556666");
  task.remote.type = "oneDrive";
  task.remote.oauth2_account = "from-task@example.com";
  model::RemoteBackupAccount account;
  account.id = kAccount;
  account.account = "ann@example.com";
  account.remote_account = "drive-777";
  account.metadata.text = R"({"driveType":"personal"})";
  const std::string name = TaskRemoteName(task.id);

  ASSERT_THAT(provider->RecreateConfig(ctx, task, account), IsOk());
  EXPECT_EQ(rc->Ops(), (std::vector<std::string>{"config/delete", "config/create"}));
  EXPECT_EQ(rc->Body("config/create").as_object().at("parameters"),
            (json::object{{"account_id", tvorm::ToString(kAccount)},
                          {"account", "ann@example.com"},
                          {"token", ""},
                          {"drive_id", "drive-777"},
                          {"drive_type", "personal"}}));
  EXPECT_TRUE(graph.Requests("/graph/v1.0/me/drive").empty());

  // Without an account: the task's remote names the account; OneDrive's drive is unknown.
  const model::Uuid task_account = *tvorm::ParseUuid("00000000-0000-4000-8000-0000000000aa");
  task.remote.account_id = task_account;
  rc->calls.clear();
  ASSERT_THAT(onedrive->RecreateConfig(ctx, task, std::nullopt), IsOk());
  EXPECT_EQ(rc->Body("config/create").as_object().at("parameters"),
            (json::object{{"account_id", tvorm::ToString(task_account)},
                          {"account", "from-task@example.com"},
                          {"token", ""},
                          {"drive_id", ""},
                          {"drive_type", ""}}));

  // The task's account id wins over the account's; the account's name over the task's.
  task.remote.type = "dropbox";
  rc->calls.clear();
  ASSERT_THAT(provider->RecreateConfig(ctx, task, account), IsOk());
  EXPECT_EQ(rc->Body("config/create"), (json::object{{"type", "dropbox"},
                                                     {"name", name},
                                                     {"parameters",
                                                      {{"account_id", tvorm::ToString(task_account)},
                                                       {"account", "ann@example.com"},
                                                       {"token", ""}}},
                                                     {"opt", {{"nonInteractive", true}}}}));

  rc->fail_create = true;
  EXPECT_FALSE(provider->RecreateConfig(ctx, task, account));
  task.remote.type = "box";
  auto unknown = provider->RecreateConfig(ctx, task, account);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "remote type box: not supported");
  EXPECT_TRUE(pellix::Is(unknown.error(), kErrNotSupported));
}

TEST_F(OAuth2Servers, OnlyDropboxTokensAreRevokedAtTheProvider) {
  ASSERT_THAT(google->RevokeToken(ctx, kToken), IsOk());
  ASSERT_THAT(onedrive->RevokeToken(ctx, kToken), IsOk());
  EXPECT_TRUE(graph.Requests("/dropbox/2/auth/token/revoke").empty());
  for (auto* m : {&dropbox, &google, &onedrive}) EXPECT_FALSE((*m)->RevokeToken(ctx, "{not json"));

  ASSERT_THAT(dropbox->RevokeToken(ctx, kToken), IsOk());
  auto seen = graph.Requests("/dropbox/2/auth/token/revoke");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].authorization, "Bearer at-1");

  graph.Answer("POST", "/dropbox/2/auth/token/revoke", {401, R"({"error":"invalid_access_token"})"});
  auto refused = dropbox->RevokeToken(ctx, kToken);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("code: 401"));
}

TEST_F(OAuth2Servers, OneDrivesDriveIsLookedUpOncePerAccountAndARejectedTokenStoresNothing) {
  ASSERT_THAT(onedrive->CreateConfig(ctx, Config("onedrive", "tmp-1")), IsOk());
  ASSERT_THAT(onedrive->CreateConfig(ctx, Config("onedrive", "tmp-2")), IsOk());
  auto seen = graph.Requests("/graph/v1.0/me/drive");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].authorization, "Bearer at-1");

  graph.Answer("GET", "/graph/v1.0/me/drive",
               {401, R"({"error":{"code":"InvalidAuthenticationToken","message":"Access token has expired."}})"});
  auto other = Config("onedrive", "tmp-3");
  other.account = "bob@example.com";
  auto st = onedrive->CreateConfig(ctx, other);
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kErrInvalidToken));
  EXPECT_THAT(st.error().message(), HasSubstr("get drive info: "));
  EXPECT_FALSE(rc->configs.contains("tmp-3"));

  // A failed lookup is asked again.
  graph.Answer("GET", "/graph/v1.0/me/drive", {503, "busy"});
  auto again = onedrive->CreateConfig(ctx, other);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message(), HasSubstr("code: 503, body: busy"));
  EXPECT_EQ(graph.Requests("/graph/v1.0/me/drive").size(), 3u);
}

TEST(OneDriveDriveInfo, ABadTokenFailsBeforeAnyRequest) {
  testing::HTTPStandin graph;
  EXPECT_FALSE(GetOneDriveDriveInfo("nope", {.microsoft_graph = graph.Base()}));
  EXPECT_TRUE(graph.Requests("/v1.0/me/drive").empty());
  graph.Answer("GET", "/v1.0/me/drive", {200, "[1]"});
  EXPECT_FALSE(GetOneDriveDriveInfo(kToken, {.microsoft_graph = graph.Base()}));
}

TEST_F(OAuth2Servers, HooksHandTheRunTheCredentialParametersAndMakeTheDestination) {
  rc->configs["task-a"] = rclone::RawConfig{{"type", "onedrive"}, {"account", "a"}, {"account_id", json::value(tvorm::ToString(kAccount))}};
  rc->overwrite = rclone::RawConfig{{"type", "onedrive"},      {"token", kToken},         {"client_id", "app"},
                                    {"client_secret", "shh"}, {"drive_id", "drive-123"}, {"drive_type", true},
                                    {"account", "a"}};
  ExecuteSyncParameters params;
  params.remote_name = "task-a";
  params.destination = "Backups/Console";
  ASSERT_THAT(NewOneDriveSyncExecuteHook(provider)->PreSync(ctx, params), IsOk());
  ASSERT_TRUE(params.overwrite_remote);
  EXPECT_EQ(params.overwrite_remote->typ, "onedrive");
  EXPECT_EQ(params.overwrite_remote->name, ":onedrive");
  EXPECT_EQ(params.overwrite_remote->params,
            (std::map<std::string, std::string>{
                {"drive_id", "drive-123"}, {"drive_type", "true"}, {"token", kToken}, {"client_id", "app"}}));
  EXPECT_EQ(rc->Body("operations/mkdir").as_object().at("remote"), "Backups/Console");

  // Google Drive without a client secret.
  rc->configs["task-g"] = rclone::RawConfig{{"type", "drive"}, {"account", "a"}};
  rc->overwrite = rclone::RawConfig{{"type", "drive"}, {"token", kToken}, {"client_id", "app"}};
  params.remote_name = "task-g";
  ASSERT_THAT(NewGoogleDriveSyncExecuteHook(provider)->PreSync(ctx, params), IsOk());
  EXPECT_EQ(params.overwrite_remote->name, ":drive");
  EXPECT_EQ(params.overwrite_remote->params,
            (std::map<std::string, std::string>{{"token", kToken}, {"client_id", "app"}}));

  // A value without a text form.
  rc->overwrite = rclone::RawConfig{{"type", "drive"}, {"token", kToken}, {"client_id", json::object{{"a", 1}}}};
  auto bad = NewGoogleDriveSyncExecuteHook(provider)->PreSync(ctx, params);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("parameter client_id: "));

  // The adapter's failure is the hook's.
  rc->overwrite.reset();
  auto reauth = NewGoogleDriveSyncExecuteHook(provider)->PreSync(ctx, params);
  ASSERT_FALSE(reauth);
  EXPECT_EQ(reauth.error().message(), "re-authentication required");
}

TEST_F(OAuth2Servers, AHookRefusesAnotherKindsManagerAndAMissingOne) {
  auto mixed = std::make_shared<OAuth2ServerManagerProvider>();
  mixed->Register("dropbox", google);
  ExecuteSyncParameters params;
  params.remote_name = "task-a";
  rc->overwrite = rclone::RawConfig{{"token", kToken}};
  auto wrong = NewDropboxSyncExecuteHook(mixed)->PreSync(ctx, params);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "provided manager is not dropbox manger");
  EXPECT_TRUE(rc->Ops().empty());

  auto none = NewOneDriveSyncExecuteHook(mixed)->PreSync(ctx, params);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "remote type oneDrive: not supported");
}

}  // namespace
}  // namespace tavix::remotebackup
