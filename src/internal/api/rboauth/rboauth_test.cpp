// The sign-in routes against real PostgreSQL (users, managers, backup accounts), a real
// rclone daemon behind the OAuth2 adapter, and a local stand-in of the providers'
// authorization servers, Microsoft Graph and Dropbox's API.
#include "internal/api/rboauth/rboauth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include <boost/json.hpp>

#include "internal/api/apitest/apitest.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/remotebackup/httpstandin_test.h"
#include "internal/remotebackup/rcloneadapter/adapter.h"
#include "internal/remotebackup/rcloneadapter/cryptor.h"
#include "internal/remotebackup/testsupport_test.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/http/router/router.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::rboauth {
namespace {

namespace json = boost::json;
using model::Uuid;
using pellix::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The text form of an id, as the SQL parameters, the X-UserId header and the fields of Told carry
// it, so ids are compared as strings throughout the tests.
std::string S(const Uuid& id) { return tvorm::ToString(id); }
// Dereferences the parse result unchecked, so it takes well-formed id literals only.
Uuid U(std::string_view s) { return *tvorm::ParseUuid(s); }

// Gives the same client id and secret for whatever app is asked for. One instance is shared by the
// account manager, the rclone adapter and the routes, so setting `fail` makes the credential
// requests of all three fail at once.
class FixedAppConfig final : public oauth2::ConfigManager {
 public:
  pellix::Result<oauth2::OAuth2AppConfig> GetOAuth2AppConfig(std::string_view) override {
    // A device sign-in runs in the background, so a request for credentials can come from another
    // thread while the test changes `fail`.
    std::lock_guard l(mu);
    if (fail) return pellix::Fail(*fail);
    return oauth2::OAuth2AppConfig{.client_id = "app-id", .client_secret = "app-secret"};
  }
  // Public because the test itself locks it to set `fail`; it must let go before it sends a
  // request, since GetOAuth2AppConfig takes the same lock.
  std::mutex mu;
  std::optional<pellix::Error> fail;
};

// One notification, with its ids as text. After a failure remote_id, oauth2_account and account_id
// are empty; after a success error_code is.
struct Told {
  bool succeeded = false;
  std::string user, remote_type, device_auth_id, remote_id, oauth2_account, account_id, error_code;
};

// Keeps the notifications in their order of arrival. The routes call it from the background task
// of a sign-in while the test thread polls it through WaitTold, hence the lock around every
// access.
class RecordingNotifier final : public AuthNotifier {
 public:
  void Succeeded(const Uuid& user, const std::string& type, const std::string& auth_id, const std::string& remote_id,
                 const std::string& account, const Uuid& account_id) override {
    std::lock_guard l(mu_);
    // The values are positional, so they must follow the order of Told's fields: most of them are
    // strings, and two swapped ones would still compile.
    told_.push_back({true, S(user), type, auth_id, remote_id, account, S(account_id), ""});
  }
  void Failed(const Uuid& user, const std::string& type, const std::string& auth_id, const std::string& code) override {
    std::lock_guard l(mu_);
    told_.push_back({false, S(user), type, auth_id, "", "", "", code});
  }
  // Returns a copy made under the lock, so the test can index into it while a later sign-in is
  // still adding to the list.
  std::vector<Told> Told_() {
    std::lock_guard l(mu_);
    return told_;
  }

 private:
  std::mutex mu_;
  std::vector<Told> told_;
};

// Both Google and Microsoft answer with this. The interval is in seconds and keeps the polling
// quick; expires_in is 900 s, longer than the 5 minutes or 1.5 s the fixtures wait, so a sign-in
// nobody confirms ends by the daemon's own wait and not by the code's expiry.
const char* const kDeviceCode =
    R"({"device_code":"dev-1","user_code":"ABCD-1234","verification_uri":"https://login.example/device","expires_in":900,"interval":1})";
// The device flow's standard answer for "not confirmed yet, keep polling". It is served with
// status 400, so the client has to tell it from a real refusal by the error text.
const char* const kPending = R"({"error":"authorization_pending"})";
// The two token values are distinctive on purpose: the tests search the log, the database column
// and the stored remotes for them.
const char* const kTokenAnswer =
    R"({"access_token":"at-new","token_type":"Bearer","refresh_token":"rt-new","expires_in":3600})";

// Declared ahead because the two classes need each other: the client below keeps a pointer to the
// fixture, and the fixture owns the client. ListingStandin::List calls the fixture, so its body
// comes after the fixture's definition.
class SignInRoutes;

// The real rclone daemon, except that listings of a whole configuration (which would go
// to the cloud drive) are answered here.
class ListingStandin final : public pkg::rclone::RcloneClient {
 public:
  using Opts = std::vector<pkg::rclone::ListOption>;
  // `inner` receives whatever is not answered here. `test` is not owned and must outlive this
  // object.
  ListingStandin(std::shared_ptr<pkg::rclone::RcloneClient> inner, SignInRoutes* test) : in_(std::move(inner)), test_(test) {}
  // The one method that does more than pass the call on.
  pellix::Result<std::vector<pkg::rclone::DirEntry>> List(const pellix::Context& ctx, std::string_view fs, std::string_view remote,
                                                          const Opts& opts) override;
  pellix::Result<pkg::rclone::About> About(const pellix::Context& c, std::string_view fs,
                                           const std::vector<pkg::rclone::AboutOption>& o) override {
    return in_->About(c, fs, o);
  }
  pellix::Status ClearFSCache(const pellix::Context& c) override { return in_->ClearFSCache(c); }
  pellix::Status Copy(const pellix::Context& c, std::string_view s, std::string_view d,
                      const std::vector<pkg::rclone::SyncOption>& o) override {
    return in_->Copy(c, s, d, o);
  }
  // Passed on to the daemon, so a temporary remote made by a sign-in really exists there and
  // Stored can read it back.
  pellix::Status CreateConfig(const pellix::Context& c, std::string_view n, const pkg::rclone::RawConfig& r,
                              const std::vector<pkg::rclone::CreateConfigOption>& o) override {
    return in_->CreateConfig(c, n, r, o);
  }
  pellix::Status DeleteConfig(const pellix::Context& c, std::string_view n) override { return in_->DeleteConfig(c, n); }
  pellix::Result<std::map<std::string, pkg::rclone::RawConfig>> GetAllConfigs(const pellix::Context& c) override {
    return in_->GetAllConfigs(c);
  }
  pellix::Result<pkg::rclone::RawConfig> GetConfig(const pellix::Context& c, std::string_view n) override {
    return in_->GetConfig(c, n);
  }
  pellix::Status GroupJobsStop(const pellix::Context& c, std::string_view g) override { return in_->GroupJobsStop(c, g); }
  pellix::Result<std::vector<std::string>> GroupList(const pellix::Context& c) override { return in_->GroupList(c); }
  pellix::Result<pkg::rclone::GroupStats> GroupStats(const pellix::Context& c, std::string_view g) override {
    return in_->GroupStats(c, g);
  }
  pellix::Status GroupStatsDelete(const pellix::Context& c, std::string_view g) override { return in_->GroupStatsDelete(c, g); }
  pellix::Result<std::vector<std::int64_t>> JobList(const pellix::Context& c) override { return in_->JobList(c); }
  pellix::Result<pkg::rclone::JobStatus> JobStatus(const pellix::Context& c, std::int64_t id) override {
    return in_->JobStatus(c, id);
  }
  pellix::Status JobStop(const pellix::Context& c, std::int64_t id) override { return in_->JobStop(c, id); }
  pellix::Status Mkdir(const pellix::Context& c, std::string_view fs, std::string_view r,
                       const std::vector<pkg::rclone::MkdirOption>& o) override {
    return in_->Mkdir(c, fs, r, o);
  }
  pellix::Status Move(const pellix::Context& c, std::string_view s, std::string_view d,
                      const std::vector<pkg::rclone::MoveOption>& o) override {
    return in_->Move(c, s, d, o);
  }
  pellix::Result<std::string> Obscure(const pellix::Context& c, std::string_view s) override { return in_->Obscure(c, s); }
  pellix::Result<std::optional<pkg::rclone::DirEntry>> Stat(const pellix::Context& c, std::string_view fs, std::string_view r,
                                                            const Opts& o) override {
    return in_->Stat(c, fs, r, o);
  }
  pellix::Status Sync(const pellix::Context& c, std::string_view s, std::string_view d,
                      const std::vector<pkg::rclone::SyncOption>& o) override {
    return in_->Sync(c, s, d, o);
  }
  pellix::Status UpdateConfig(const pellix::Context& c, std::string_view n,
                              const std::vector<pkg::rclone::UpdateConfigOption>& o) override {
    return in_->UpdateConfig(c, n, o);
  }

 private:
  std::shared_ptr<pkg::rclone::RcloneClient> in_;
  // A plain pointer, since the fixture holds this object through lister_.
  SignInRoutes* test_;
};

// Builds the whole chain for each test: database rows, credential cryptor, provider answers,
// destination managers, routes and router. A test steers a sign-in by changing what `peer`
// answers, by refuse_listing_ or by app_->fail, then looks at the answer, the stored accounts, the
// remote in rclone and the recorded notifications.
class SignInRoutes : public model::modeltest::MigratedTest {
 public:
  // A listing of a whole configuration: recorded, and refused when the test says so.
  pellix::Status Listed(const json::object& fs) {
    // Guards tested_: a Dropbox completion gets here within the request, a device sign-in from its
    // background task.
    std::lock_guard l(mu_);
    // Recorded before the refusal below, so a refused try is in the list as well.
    tested_.push_back(fs);
    // A plain error without a sentinel. ToErrCode has no code for it, so a device sign-in reports
    // E_UNKNOWN, and the Dropbox route answers 500.
    if (refuse_listing_) return pellix::Failf("rclone 401: invalid authentication credentials");
    return pellix::Ok();
  }

 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // Stops the setup when the rclone daemon did not start. TearDown still runs then, with api_
    // null.
    ASSERT_TRUE(rcd.up);
    for (auto [id, name] : {std::pair{manager_, "boss"}, {ann_, "ann"}}) {
      // The ids are fixed, so the insert has to put up with users that are already there.
      Exec("INSERT INTO users (id, username, status) VALUES ($1::uuid, $2, 'active') ON CONFLICT DO NOTHING", S(id), name);
    }
    // Empties the memberships first, so that exactly one user, "boss", is in the manager group and
    // "ann" stands for an ordinary user.
    Exec("DELETE FROM groups_users");
    Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid)", S(model::kManagerGroupID), S(manager_));
    // Several tests expect exactly one account or none, so each starts from an empty table.
    Exec("DELETE FROM remote_backup_accounts");
    cryptor_ = remotebackup::rcloneadapter::NewCredentialCryptor(
        {.key_fn = [] { return std::string("00:11:22:33:44:55"); },
         .secret_key_path = keys_.Write("token.key", "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=\n").string()});
    // Set outside any object, for the model as a whole, and therefore taken back in TearDown. It
    // must be in place before a sign-in stores an account; the adapter below gets the same
    // cryptor, so both sides seal and open credentials alike.
    model::SetAccountCredentialCryptor(cryptor_);

    const std::string b = peer.Base();
    // The default is a refusal. A test that wants the code accepted replaces this answer with
    // kTokenAnswer before it posts the code.
    peer.Answer("POST", "/dropbox/oauth2/token", {400, R"({"error":"invalid_grant"})"});
    peer.Answer("POST", "/dropbox/2/users/get_current_account", {200, R"({"email":"ann@dropbox.example"})"});
    peer.Answer("POST", "/google/device/code", {200, kDeviceCode});
    // Pending by default, as for Microsoft below: a device sign-in keeps waiting until the test
    // replaces the answer or the wait runs out.
    peer.Answer("POST", "/google/token", {400, kPending});
    peer.Answer("GET", "/googleapis/oauth2/v2/userinfo", {200, R"({"email":"ann@gmail.example"})"});
    peer.Answer("POST", "/ms/common/oauth2/v2.0/devicecode", {200, kDeviceCode});
    peer.Answer("POST", "/ms/common/oauth2/v2.0/token", {400, kPending});
    peer.Answer("GET", "/graph/v1.0/me", {200, R"({"userPrincipalName":"ann@contoso.example"})"});
    // The drive id becomes the account's remote_account and the remote's drive_id; the drive type
    // goes into the account's metadata and the remote's drive_type.
    peer.Answer("GET", "/graph/v1.0/me/drive", {200, R"({"id":"drive-42","driveType":"business"})"});
    // Every provider address leads to `peer`, each provider under its own path prefix, so no
    // sign-in leaves the machine and each answer can be changed by itself.
    const oauth2::Endpoints endpoints{.dropbox_auth_url = b + "/dropbox/oauth2/authorize",
                                      .dropbox_token_url = b + "/dropbox/oauth2/token",
                                      .dropbox_api = b + "/dropbox",
                                      .google_auth_url = b + "/google/auth",
                                      .google_device_auth_url = b + "/google/device/code",
                                      .google_token_url = b + "/google/token",
                                      .google_api = b + "/googleapis/",
                                      .microsoft_login = b + "/ms/common",
                                      .microsoft_graph = b + "/graph"};
    // The destination managers take their own set of addresses, apart from those of the sign-in
    // flows; both have to point at the same peer.
    const remotebackup::OAuth2ServerEndpoints graph{.microsoft_graph = b + "/graph", .dropbox_api = b + "/dropbox"};

    accounts_ = remotebackup::account::NewAccountManager({.db = Db(), .cfg = app_, .log = pellix::logger::Discard()});
    // The adapter gets this wrapper instead of rcd.client, which is how the trial listing of a new
    // account ends up in Listed.
    lister_ = std::make_shared<ListingStandin>(rcd.client, this);
    adapter_ = remotebackup::rcloneadapter::NewOAuth2ClientAdapter(
        {.rclone = lister_, .log = pellix::logger::Discard(), .cryptor = cryptor_, .accounts = accounts_, .cfg = app_});
    const remotebackup::OAuth2ServerSettings settings{.connection_timeout = std::chrono::seconds(30),
                                                      .rclone_operation_timeout = std::chrono::seconds(30)};
    auto servers = std::make_shared<remotebackup::OAuth2ServerManagerProvider>();
    // The registered names are the ones requests send and accounts store as remote_type. rclone's
    // own names differ for two of them: "googleDrive" is stored there as "drive" and "oneDrive" as
    // "onedrive".
    servers->Register("dropbox", remotebackup::NewDropboxManager(nullptr, adapter_, settings, graph));
    servers->Register("googleDrive", remotebackup::NewGoogleDriveManager(nullptr, adapter_, settings, graph));
    servers->Register("oneDrive", remotebackup::NewOneDriveManager(nullptr, adapter_, settings, graph));

    // wait_ is read here, so a derived fixture that wants another wait must set it before calling
    // this SetUp.
    api_ = NewOAuth2API(Options{
        .log = log_,
        .db = Db(),
        .servers = servers,
        .accounts = accounts_,
        .config = app_,
        .notifier = told_,
        .endpoints = endpoints,
        .graph = graph,
        .device_auth_wait = wait_});
    router_ = pellix::http::router::New("");
    auto sub = router_->SubRouter("/api");
    // Mounts the rows as the legacy table would, below "/api". Only GET and POST are handled; a
    // row with another method would need a line of its own here.
    for (auto& r : api_->Routes()) {
      if (r.method == "GET") sub->GET(r.path, r.handler);
      if (r.method == "POST") sub->POST(r.path, r.handler);
    }
  }

  void TearDown() override {
    // Comes first because it waits for the background tasks: after it nothing writes to the log
    // that is checked below, and no task still needs the cryptor that is reset at the end. The
    // pointer is null when SetUp stopped early.
    if (api_) api_->Shutdown();
    // No token reached the log.
    EXPECT_THAT(Logged(), ::testing::Not(HasSubstr("at-new")));
    EXPECT_THAT(Logged(), ::testing::Not(HasSubstr("rt-new")));
    // Keeps this test's cryptor, whose key file lives in a temporary folder, from being used by a
    // later test.
    model::SetAccountCredentialCryptor(nullptr);
  }

  // The answer to one request as the signed-in user.
  std::pair<int, json::value> Send(std::string method, std::string target, const Uuid& as, std::string body = "") {
    auto req = pellix::http::httptest::NewRequest(method, target, body);
    // Names the user for SignInFromHeader on the next line, which signs the request in; without it
    // the routes would see no user.
    req.headers.Set("X-UserId", S(as));
    apitest::SignInFromHeader(req);
    pellix::http::httptest::ResponseRecorder w;
    router_->Router()->AsHandler()(w, req);
    boost::system::error_code ec;
    auto v = json::parse(w.body(), ec);
    // A body that is not JSON comes back as a JSON string, so a failed assertion can still print
    // it instead of the parse throwing.
    return {w.code(), ec ? json::value(w.body()) : v};
  }

  // A failed listing gives an empty vector but also fails the test, so a check that no account was
  // stored cannot pass by mistake.
  std::vector<model::RemoteBackupAccount> Accounts() {
    auto all = accounts_->ListAccounts(pellix::Context::Background(), {});
    EXPECT_THAT(all, IsOk());
    return all ? *all : std::vector<model::RemoteBackupAccount>{};
  }

  // The remote as rclone itself stores it.
  pkg::rclone::RawConfig Stored(const std::string& name) {
    // Asks the daemon directly and not through lister_. A missing remote fails the test and gives
    // an empty configuration.
    auto got = rcd.client->GetConfig(pellix::Context::Background(), name);
    EXPECT_THAT(got, IsOk());
    return got ? *got : pkg::rclone::RawConfig{};
  }

  // Waits until at least n notifications have arrived since the test began and returns them all;
  // callers then assert the exact number, which catches a surplus one. Running out of the 60 s is
  // not fatal here, so that assertion must also come before any indexing.
  std::vector<Told> WaitTold(std::size_t n) {
    EXPECT_TRUE(pellix::testing::Eventually([&] { return told_->Told_().size() >= n; }, std::chrono::seconds(60)));
    return told_->Told_();
  }

  // What the routes logged, shown when a test fails.
  std::string Logged() const {
    std::string out;
    for (const auto& l : lines_->Lines()) out += l + "\n";
    return out;
  }

  // Must stay above log_, whose initializer uses it: members are initialized in the order of their
  // declaration.
  std::shared_ptr<pellix::logger::MemoryWriter> lines_ = std::make_shared<pellix::logger::MemoryWriter>();
  // At debug level, so the token check in TearDown covers the most talkative messages too.
  pellix::logger::LoggerPtr log_ = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_);
  const Uuid manager_ = U("20000000-0000-4000-8000-000000000001"), ann_ = U("20000000-0000-4000-8000-000000000002");
  // Far longer than the 60 s of WaitTold, so in the ordinary tests a sign-in never ends by its own
  // time limit.
  std::chrono::milliseconds wait_{std::chrono::minutes(5)};
  remotebackup::testing::RcloneDaemon rcd;
  remotebackup::testing::HTTPStandin peer;
  pellix::testing::TempDir keys_{"rboauth-key"};
  std::shared_ptr<model::AccountCredentialCryptor> cryptor_;
  std::shared_ptr<FixedAppConfig> app_ = std::make_shared<FixedAppConfig>();
  std::shared_ptr<RecordingNotifier> told_ = std::make_shared<RecordingNotifier>();
  std::shared_ptr<remotebackup::account::AccountManager> accounts_;
  std::shared_ptr<remotebackup::rcloneadapter::RcloneClientAdapter> adapter_;
  std::shared_ptr<OAuth2API> api_;
  std::shared_ptr<pellix::http::router::H> router_;
  std::mutex mu_;
  std::vector<json::object> tested_;  // the "fs" of each listing of a whole configuration
  std::shared_ptr<ListingStandin> lister_;
  // Atomic because the test sets it without mu_ while a background sign-in may be reading it.
  std::atomic<bool> refuse_listing_{false};
};

// Builds the request parameters the way the client does to learn what `fs` is: a JSON object for a
// whole configuration, otherwise the name of a remote. Named remotes go on to the daemon. For a
// configuration the empty listing is enough, since the sign-in only needs the call to succeed.
pellix::Result<std::vector<pkg::rclone::DirEntry>> ListingStandin::List(const pellix::Context& ctx, std::string_view fs,
                                                                        std::string_view remote, const Opts& opts) {
  auto p = pkg::rclone::newListParameters(fs, remote, opts);
  if (!p.fs.is_object()) return in_->List(ctx, fs, remote, opts);
  PX_TRY(test_->Listed(p.fs.as_object()));
  return std::vector<pkg::rclone::DirEntry>{};
}

TEST_F(SignInRoutes, Cases) {
  // The request cases are read from files, in which "manager" and "ann" stand for the ids of the
  // two users.
  auto cases = apitest::Load(std::filesystem::path(TAVIX_API_TESTDATA) / "rboauth", {{"manager", S(manager_)}, {"ann", S(ann_)}});
  ASSERT_TRUE(cases) << cases.error().message();
  // An empty folder would otherwise pass without testing a single request.
  ASSERT_FALSE(cases->empty());
  for (const auto& c : *cases) {
    std::string failure = apitest::Run(c, router_->Router()->AsHandler(), apitest::SignInFromHeader);
    // Not fatal, so one failing case does not hide the ones after it.
    EXPECT_TRUE(failure.empty()) << failure;
  }
  // The cases cover requests that complete no sign-in, so none may leave an account behind.
  EXPECT_TRUE(Accounts().empty());
}

TEST_F(SignInRoutes, ADropboxSignInStoresAnAccountAndATokenlessTemporaryRemote) {
  // Has to come before the code is posted: the completion depends on the verifier made together
  // with this address, whose challenge is checked below.
  auto [status, url] = Send("GET", "/api/v1/systems/remote-backup/code-auth-url?remoteType=dropbox", manager_);
  ASSERT_EQ(status, 200) << url;
  const std::string auth_url(url.at("data").at("authURL").as_string());
  EXPECT_THAT(auth_url, StartsWith(peer.Base() + "/dropbox/oauth2/authorize?"));
  EXPECT_THAT(auth_url, HasSubstr("code_challenge="));

  peer.Answer("POST", "/dropbox/oauth2/token", {200, kTokenAnswer});
  // The field is spelled "accessCode" here and "AccessCode" in the next test; the route takes
  // both.
  auto [done, answer] = Send("POST", "/api/v1/systems/remote-backup/dropbox-code-auth-completion", manager_,
                             R"({"accessCode": "pasted-code"})");
  ASSERT_EQ(done, 200) << answer;
  const auto& data = answer.at("data").as_object();
  const std::string remote(data.at("remoteId").as_string());
  EXPECT_THAT(remote, StartsWith("tmp-"));
  EXPECT_EQ(data.at("oauth2Account"), "ann@dropbox.example");

  auto accounts = Accounts();
  ASSERT_EQ(accounts.size(), 1u);
  const auto& a = accounts[0];
  EXPECT_EQ(data.at("accountId"), json::value(S(a.id)));
  EXPECT_EQ(a.user_id, manager_);
  EXPECT_EQ(a.remote_type, "dropbox");
  EXPECT_EQ(a.account, "ann@dropbox.example");
  EXPECT_EQ(a.remote_account, "ann@dropbox.example");
  EXPECT_EQ(a.status, "active");
  EXPECT_EQ(a.metadata.text, "{}");
  // Fetched one by one because the credential is wanted as well, opened again: its text has to
  // parse as the token that the provider gave.
  auto full = accounts_->GetAccount(pellix::Context::Background(), a.id);
  ASSERT_THAT(full, IsOk());
  auto token = oauth2::ParseToken(full->credential.text);
  ASSERT_THAT(token, IsOk());
  EXPECT_EQ(token->access_token, "at-new");
  EXPECT_EQ(token->refresh_token, "rt-new");
  // The token is sealed in the database.
  EXPECT_THAT(Strings("SELECT coalesce(credential, '') FROM remote_backup_accounts"),
              ::testing::Each(::testing::Not(HasSubstr("at-new"))));

  // The credentials were tried with the token before anything was stored.
  ASSERT_EQ(tested_.size(), 1u);
  EXPECT_EQ(tested_[0].at("type"), "dropbox");
  EXPECT_THAT(std::string(tested_[0].at("token").as_string()), HasSubstr("at-new"));

  auto stored = Stored(remote);
  EXPECT_EQ(stored.Text("type"), "dropbox");
  EXPECT_EQ(stored.Text("account"), "ann@dropbox.example");
  // The remote leads to its token through this id alone.
  EXPECT_EQ(stored.Text("account_id"), S(a.id));
  // A remote without any token field passes too; what matters is that the access token is not in
  // it.
  EXPECT_THAT(stored.Text("token").value_or(""), ::testing::Not(HasSubstr("at-new")));
}

TEST_F(SignInRoutes, ARefusedDropboxCodeStoresNothing) {
  auto [status, url] = Send("GET", "/api/v1/systems/remote-backup/code-auth-url?remoteType=dropbox", manager_);
  ASSERT_EQ(status, 200);
  auto [code, answer] = Send("POST", "/api/v1/systems/remote-backup/dropbox-code-auth-completion", manager_,
                             R"({"AccessCode": "stale-code"})");
  EXPECT_EQ(code, 403);
  // Nothing but the code is in the metadata, which is what the client goes by.
  EXPECT_EQ(answer.at("err").at("metadata"), (json::object{{"code", "E_INVALID_AUTH_CODE"}}));
  EXPECT_TRUE(Accounts().empty());

  // A listing that fails keeps the account from being stored at all.
  refuse_listing_ = true;
  peer.Answer("POST", "/dropbox/oauth2/token", {200, kTokenAnswer});
  // The second attempt asks for a new address, so it does not depend on what the refused attempt
  // left of the first one.
  ASSERT_EQ(Send("GET", "/api/v1/systems/remote-backup/code-auth-url?remoteType=dropbox", manager_).first, 200);
  auto [failed, why] = Send("POST", "/api/v1/systems/remote-backup/dropbox-code-auth-completion", manager_,
                            R"({"AccessCode": "pasted-code"})");
  EXPECT_EQ(failed, 500) << why;
  // The answer stays general; the text of rclone's refusal is not given to the client here.
  EXPECT_EQ(why.at("err").at("msg"), "Internal Server Error");
  EXPECT_TRUE(Accounts().empty());
}

TEST_F(SignInRoutes, AOneDriveDeviceSignInFinishesInTheBackgroundAndTellsTheUser) {
  auto [status, answer] =
      Send("POST", "/api/v1/systems/remote-backup/device-auth-connect", manager_, R"({"Type": "oneDrive"})");
  ASSERT_EQ(status, 200) << answer;
  const auto& info = answer.at("data").as_object();
  EXPECT_EQ(info.at("verificationURI"), "https://login.example/device");
  EXPECT_EQ(info.at("userCode"), "ABCD-1234");
  const std::string auth_id(info.at("deviceAuthId").as_string());
  // An id of the daemon's own, not the provider's "dev-1"; the notification carries it so the
  // client can match the outcome to its request.
  ASSERT_TRUE(tvorm::ParseUuid(auth_id));
  // The token address still answers "pending", so the route has answered before the sign-in is
  // over.
  EXPECT_TRUE(told_->Told_().empty());

  // Plays the user's confirmation: the next poll, about a second later, gets the token.
  peer.Answer("POST", "/ms/common/oauth2/v2.0/token", {200, kTokenAnswer});
  auto told = WaitTold(1);
  ASSERT_EQ(told.size(), 1u);
  ASSERT_TRUE(told[0].succeeded) << told[0].error_code << "\n" << Logged();
  EXPECT_EQ(told[0].user, S(manager_));
  EXPECT_EQ(told[0].remote_type, "oneDrive");
  EXPECT_EQ(told[0].device_auth_id, auth_id);
  EXPECT_EQ(told[0].oauth2_account, "ann@contoso.example");
  EXPECT_THAT(told[0].remote_id, StartsWith("tmp-"));

  auto accounts = Accounts();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(told[0].account_id, S(accounts[0].id));
  EXPECT_EQ(accounts[0].remote_type, "oneDrive");
  EXPECT_EQ(accounts[0].account, "ann@contoso.example");
  // For OneDrive the two names differ: `account` is the user's sign-in name, remote_account the id
  // of the drive.
  EXPECT_EQ(accounts[0].remote_account, "drive-42");
  // Compared as parsed JSON, so spacing in the stored text does not matter.
  EXPECT_EQ(json::parse(accounts[0].metadata.text), (json::object{{"driveType", "business"}}));

  auto stored = Stored(told[0].remote_id);
  EXPECT_EQ(stored.Text("type"), "onedrive");
  EXPECT_EQ(stored.Text("drive_id"), "drive-42");
  EXPECT_EQ(stored.Text("drive_type"), "business");
  EXPECT_THAT(stored.Text("token").value_or(""), ::testing::Not(HasSubstr("at-new")));
}

TEST_F(SignInRoutes, AGoogleDriveDeviceSignInStoresTheAccountUnderItsEmail) {
  // Set before the sign-in starts, so the very first poll already gets the token.
  peer.Answer("POST", "/google/token", {200, kTokenAnswer});
  ASSERT_EQ(Send("POST", "/api/v1/systems/remote-backup/device-auth-connect", manager_, R"({"Type": "googleDrive"})").first, 200);
  auto told = WaitTold(1);
  ASSERT_EQ(told.size(), 1u);
  ASSERT_TRUE(told[0].succeeded) << told[0].error_code << "\n" << Logged();
  EXPECT_EQ(told[0].oauth2_account, "ann@gmail.example");
  auto accounts = Accounts();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].remote_type, "googleDrive");
  EXPECT_EQ(accounts[0].remote_account, "ann@gmail.example");
  EXPECT_EQ(accounts[0].metadata.text, "{}");
  auto stored = Stored(told[0].remote_id);
  EXPECT_EQ(stored.Text("type"), "drive");
  EXPECT_EQ(stored.Text("account_id"), S(accounts[0].id));
  EXPECT_THAT(stored.Text("token").value_or(""), ::testing::Not(HasSubstr("at-new")));
  // The credentials were tried with the token, as a whole configuration.
  ASSERT_EQ(tested_.size(), 1u);
  EXPECT_EQ(tested_[0].at("type"), "drive");
  EXPECT_EQ(tested_[0].at("account"), "ann@gmail.example");
}

TEST_F(SignInRoutes, EveryFailedDeviceSignInEndsInOneFailureNotificationWithItsCode) {
  // Google refuses; the user gets E_ACCESS_DENIED.
  peer.Answer("POST", "/google/token", {400, R"({"error":"access_denied"})"});
  auto [status, answer] = Send("POST", "/api/v1/systems/remote-backup/device-auth-connect", manager_, R"({"type": "googleDrive"})");
  ASSERT_EQ(status, 200) << answer;
  auto told = WaitTold(1);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_FALSE(told[0].succeeded);
  EXPECT_EQ(told[0].remote_type, "googleDrive");
  EXPECT_EQ(told[0].device_auth_id, std::string(answer.at("data").at("deviceAuthId").as_string()));
  EXPECT_EQ(told[0].error_code, "E_ACCESS_DENIED");

  // The credentials do not list: E_UNKNOWN, and nothing is stored.
  refuse_listing_ = true;
  // The token is granted this time, which leaves the refused listing as the only reason to fail.
  peer.Answer("POST", "/google/token", {200, kTokenAnswer});
  ASSERT_EQ(Send("POST", "/api/v1/systems/remote-backup/device-auth-connect", manager_, R"({"Type": "googleDrive"})").first, 200);
  // The recorder still holds the first failure, so the new one is the second entry, told[1].
  told = WaitTold(2);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_FALSE(told[1].succeeded);
  EXPECT_EQ(told[1].error_code, "E_UNKNOWN");
  EXPECT_TRUE(Accounts().empty());
}

// The providers never confirm here: each started sign-in keeps waiting until the routes
// shut down, so a fifth one of the same user is refused until one of them ends.
TEST_F(SignInRoutes, WaitingDeviceSignInsOfOneUserAreBounded) {
  // With the token address left at "pending" none of the four ends by itself, and they all count
  // against the same user.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(Send("POST", "/api/v1/systems/remote-backup/device-auth-connect", manager_, R"({"Type": "googleDrive"})").first, 200)
        << i;
  }
  // Another destination type on purpose: the limit of four counts a user's sign-ins across types.
  // The four still waiting are ended by Shutdown in TearDown.
  EXPECT_EQ(Send("POST", "/api/v1/systems/remote-backup/device-auth-connect", manager_, R"({"Type": "oneDrive"})").first, 429);
}

// The same fixture with a wait short enough to run out during a test.
class SignInTimeout : public SignInRoutes {
 protected:
  void SetUp() override {
    // Before the base SetUp, which copies it into the options. 1.5 s leaves time for about one
    // poll at the one-second interval.
    wait_ = std::chrono::milliseconds(1500);
    SignInRoutes::SetUp();
  }
};

TEST_F(SignInTimeout, AUserWhoNeverConfirmsGetsTheTimeOutCode) {
  ASSERT_EQ(Send("POST", "/api/v1/systems/remote-backup/device-auth-connect", manager_, R"({"Type": "googleDrive"})").first, 200);
  auto told = WaitTold(1);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_FALSE(told[0].succeeded);
  // The wait of 1.5 s ended it, long before the 900 s of the device code.
  EXPECT_EQ(told[0].error_code, "E_TIMEOUT");
  EXPECT_TRUE(Accounts().empty());
}

TEST_F(SignInRoutes, ACloudWithoutTheCredentialServiceAnswers403WithItsCode) {
  struct Case {
    const pellix::Sentinel* err;
    std::string code;
  };
  for (const auto& c : {Case{&oauth2::kErrSystemDependencyFailed, "E_SYSTEM_DEP_FAILED"},
                        Case{&oauth2::kErrRemoteAccessDisabled, "E_REMOTE_ACCESS_DISABLED"}}) {
    SCOPED_TRACE(c.code);
    {
      // The inner block releases the lock before the request is sent. The handler asks for the
      // credentials and takes the same mutex, so holding it any longer would hang the test.
      std::lock_guard l(app_->mu);
      app_->fail = pellix::Error(*c.err);
    }
    auto [status, answer] =
        Send("POST", "/api/v1/systems/remote-backup/device-auth-connect", manager_, R"({"Type": "oneDrive"})");
    EXPECT_EQ(status, 403) << answer;
    EXPECT_EQ(answer.at("err").at("metadata"), (json::object{{"code", c.code}}));
    EXPECT_EQ(answer.at("type"), "single");
    // The address of the Dropbox flow needs the same credentials, so it has to fail with the same
    // status and code.
    auto [url_status, url] = Send("GET", "/api/v1/systems/remote-backup/code-auth-url?remoteType=dropbox", manager_);
    EXPECT_EQ(url_status, 403) << url;
    EXPECT_EQ(url.at("err").at("metadata"), (json::object{{"code", c.code}}));
  }
  // A sign-in that could not start is reported in the answer itself; notifications are for those
  // already waiting in the background.
  EXPECT_TRUE(told_->Told_().empty());
}

TEST(ErrCodes, EachFlowFailureHasItsCode) {
  EXPECT_EQ(ToErrCode(pellix::Error(oauth2::kErrAuthTimeout)), "E_TIMEOUT");
  // Context added by Wrap must not hide the sentinel underneath, as errors gain such context on
  // their way up.
  EXPECT_EQ(ToErrCode(pellix::Wrap(pellix::Error(oauth2::kErrAdminPolicyEnforced), "poll")), "E_ADMIN_POLICY_ENFORCED");
  EXPECT_EQ(ToErrCode(pellix::Error(oauth2::kErrInvalidAuthCode)), "E_INVALID_AUTH_CODE");
  // Any error without a matching sentinel ends here, as the refused listing does in the device
  // sign-in test.
  EXPECT_EQ(ToErrCode(pellix::Error("anything else")), "E_UNKNOWN");
}

}  // namespace
}  // namespace tavix::api::rboauth
