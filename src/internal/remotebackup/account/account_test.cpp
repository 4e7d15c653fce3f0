// Backup accounts through real PostgreSQL, with the credential sealed by the real
// cryptor and fakes for the task manager, the health check, the token refresher and the
// OAuth2 destination managers.
#include "internal/remotebackup/account/account.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/json.hpp>

#include "internal/model/modeltest/modeltest.h"
#include "internal/remotebackup/account/testutil_test.h"
#include "internal/remotebackup/errors.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/gate.h"
#include "pellix/testing/join_guard.h"
#include "pkg/tvorm/orm.h"

namespace tavix::remotebackup::account {
namespace {

using pellix::Context;
using std::chrono::hours;

class AccountTest : public AccountFixture {};

class StaticConfig final : public oauth2::ConfigManager {
 public:
  pellix::Result<oauth2::OAuth2AppConfig> GetOAuth2AppConfig(std::string_view service) override {
    asked.push_back(std::string(service));
    if (disabled) return pellix::Fail(oauth2::kErrRemoteAccessDisabled);
    return oauth2::OAuth2AppConfig{"id", "secret"};
  }
  std::vector<std::string> asked;
  bool disabled = false;
};

TEST(DefaultTokenRefresher, RefreshesAtTheProvidersTokenEndpoint) {
  auto cfg = std::make_shared<StaticConfig>();
  std::vector<std::string> urls;
  oauth2::ClientOptions http{.transport = [&](const pellix::restclient::Request& req,
                                              const std::string& url) -> pellix::Result<pellix::restclient::Response> {
    urls.push_back(url);
    EXPECT_NE(req.body.find("grant_type=refresh_token"), std::string::npos);
    return pellix::restclient::Response{.status = 200, .body = R"({"access_token":"new","expires_in":3600})"};
  }};
  auto r = NewDefaultTokenRefresher(cfg, {}, http);
  const oauth2::Token old{.access_token = "old", .refresh_token = "keep", .expiry = std::chrono::system_clock::now() - hours(1)};
  for (auto [type, url] : {std::pair{"googleDrive", "https://oauth2.googleapis.com/token"},
                           {"oneDrive", "https://login.microsoftonline.com/common/oauth2/v2.0/token"},
                           {"dropbox", "https://api.dropboxapi.com/oauth2/token"}}) {
    auto got = r->RefreshToken(Context::Background(), type, old);
    ASSERT_TRUE(got) << type << ": " << got.error().message();
    EXPECT_EQ(got->access_token, "new");
    EXPECT_EQ(got->refresh_token, "keep");
    EXPECT_EQ(urls.back(), url);
  }
  auto other = r->RefreshToken(Context::Background(), "s3", old);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "unsupported remote type: s3");
  cfg->disabled = true;
  auto off = r->RefreshToken(Context::Background(), "dropbox", old);
  ASSERT_FALSE(off);
  EXPECT_TRUE(pellix::Is(off.error(), oauth2::kErrRemoteAccessDisabled));
  EXPECT_EQ(off.error().message(), "get config: remote access disabled");
}

class ListingDirs final : public DirOperator {
 public:
  pellix::Result<std::vector<std::string>> ListDir(const Context&, std::string_view remote, std::string_view dir) override {
    if (dir == "gone") return pellix::Fail(pellix::Wrap(pellix::Error(kErrDirNotFound), "list"));
    return std::vector<std::string>{std::string(remote) + ":" + std::string(dir)};
  }
  pellix::Status MoveDir(const Context&, std::string_view, std::string_view, std::string_view) override { return pellix::Ok(); }
};

TEST(RemoteHealthChecker, AListingIsAHealthyRemote) {
  auto c = NewRemoteHealthChecker(std::make_shared<ListingDirs>());
  EXPECT_TRUE(c->CheckRemoteHealth(Context::Background(), "task-1", "bucket"));
  EXPECT_TRUE(pellix::Is(c->CheckRemoteHealth(Context::Background(), "task-1", "gone").error(), kErrDirNotFound));
}

TEST_F(AccountTest, CreateReplacesTheSameSignInAndRevokesOnlyAReplacedDropboxToken) {
  const Uuid user = tvorm::NewUuid();
  auto first = NewAccount(user, "dropbox", "ann@example.com", Token("A", hours(1)));
  ASSERT_TRUE(mgr->CreateAccount(ctx, first));
  ASSERT_NE(first.id, tvorm::kNilUuid);
  auto stored = StoredCredential(first.id);
  EXPECT_THAT(cryptor->Decrypt(stored), pellix::testing::IsOkAndHolds(first.credential.text));
  EXPECT_EQ(stored.find("\"A\""), std::string::npos);

  Exec("UPDATE remote_backup_accounts SET status = 'expired' WHERE id = $1", tvorm::Bind(first.id));
  auto again = NewAccount(user, "dropbox", "ann@example.com", Token("B", hours(1)));
  again.account = "Ann";
  again.metadata.text = R"({"x": 1})";
  ASSERT_TRUE(mgr->CreateAccount(ctx, again));
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.created_at, first.created_at);
  EXPECT_GT(again.updated_at, first.updated_at);
  auto got = mgr->GetAccount(ctx, first.id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->account, "Ann");
  EXPECT_EQ(got->status, "active");
  EXPECT_EQ(boost::json::parse(got->metadata.text), boost::json::parse(R"({"x": 1})"));
  EXPECT_EQ(oauth2::ParseToken(got->credential.text)->access_token, "B");
  EXPECT_EQ(providers->Revoked(), std::vector<std::string>{"dropbox:A"});

  // The same token signed in again, and other types, revoke nothing.
  auto same = NewAccount(user, "dropbox", "ann@example.com", got->credential.text);
  ASSERT_TRUE(mgr->CreateAccount(ctx, same));
  auto drive1 = NewAccount(user, "googleDrive", "ann@example.com", Token("G1", hours(1)));
  auto drive2 = NewAccount(user, "googleDrive", "ann@example.com", Token("G2", hours(1)));
  ASSERT_TRUE(mgr->CreateAccount(ctx, drive1));
  ASSERT_TRUE(mgr->CreateAccount(ctx, drive2));
  EXPECT_EQ(drive1.id, drive2.id);
  EXPECT_EQ(providers->Revoked().size(), 1u);

  auto nobody = NewAccount(tvorm::kNilUuid, "s3", "AKIA", "secret");
  EXPECT_TRUE(pellix::Is(mgr->CreateAccount(ctx, nobody).error(), kErrInvalidUserID));
}

TEST_F(AccountTest, ReadsWithoutARowOrAKeyThatOpensIt) {
  EXPECT_TRUE(pellix::Is(mgr->GetAccount(ctx, tvorm::kNilUuid).error(), kErrInvalidAccountID));
  EXPECT_TRUE(pellix::Is(mgr->GetAccount(ctx, tvorm::NewUuid()).error(), kErrAccountNotFound));
  EXPECT_TRUE(pellix::Is(mgr->UpdateAccountCred(ctx, tvorm::NewUuid(), "x").error(), kErrAccountNotFound));
  EXPECT_TRUE(pellix::Is(mgr->UpdateAccountCred(ctx, tvorm::kNilUuid, "x").error(), kErrInvalidAccountID));

  auto acc = NewAccount(tvorm::NewUuid(), "s3", "AKIA1", "s3-secret");
  ASSERT_TRUE(mgr->CreateAccount(ctx, acc));
  EXPECT_TRUE(mgr->CredentialDecryptable(ctx, acc.id));
  EXPECT_FALSE(mgr->CredentialDecryptable(ctx, tvorm::NewUuid()));
  EXPECT_FALSE(mgr->CredentialDecryptable(ctx, tvorm::kNilUuid));

  Exec("UPDATE remote_backup_accounts SET credential = 'garbage' WHERE id = $1", tvorm::Bind(acc.id));
  auto got = mgr->GetAccount(ctx, acc.id);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("get account: ")) << got.error().message();
  EXPECT_FALSE(mgr->CredentialDecryptable(ctx, acc.id));
  auto listed = mgr->ListAccounts(ctx, {WithAccountUserID(acc.user_id)});
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE(listed->front().credential.text.empty());
}

TEST_F(AccountTest, ListFiltersByOwnerAndTypes) {
  const Uuid ann = tvorm::NewUuid(), bob = tvorm::NewUuid();
  for (auto [user, type, name] :
       {std::tuple{ann, "s3", "a1"}, {ann, "b2", "a2"}, {ann, "googleDrive", "a3"}, {bob, "s3", "b1"}}) {
    auto a = NewAccount(user, type, name, type == std::string("googleDrive") ? Token("t", hours(1)) : "secret");
    ASSERT_TRUE(mgr->CreateAccount(ctx, a));
  }
  struct Case {
    std::vector<ListAccountsOption> opts;
    std::set<std::string> want;
  } cases[] = {
      {{WithAccountUserID(ann)}, {"a1", "a2", "a3"}},
      {{WithAccountRemoteTypes({"s3"})}, {"a1", "b1"}},
      {{WithAccountUserID(ann), WithAccountRemoteTypes({"s3", "b2"})}, {"a1", "a2"}},
      {{WithAccountRemoteTypes({"s3"}), WithAccountRemoteTypes({"b2"})}, {"a2"}},  // the last list replaces
      {{WithAccountUserID(bob), WithAccountRemoteTypes({"b2"})}, {}},
      // Types no row can hold (not UTF-8, or with a NUL) match no account, and a list of
      // only such types is not "any type".
      {{WithAccountRemoteTypes({"\xff"})}, {}},
      {{WithAccountRemoteTypes({std::string("s3\0", 3)})}, {}},
      {{WithAccountUserID(ann), WithAccountRemoteTypes({std::string("b2\0x", 4), "\xc0\xaf"})}, {}},
      {{WithAccountRemoteTypes({"\xff", "s3"})}, {"a1", "b1"}},
  };
  for (const auto& c : cases) {
    auto got = mgr->ListAccounts(ctx, c.opts);
    ASSERT_TRUE(got) << got.error().message();
    std::set<std::string> names;
    for (const auto& a : *got) {
      if (a.user_id == ann || a.user_id == bob) names.insert(a.remote_account);
    }
    EXPECT_EQ(names, c.want);
  }
}

TEST_F(AccountTest, RefreshOnReadStoresANewTokenOnlyWhenTheOldOneExpired) {
  auto valid = NewAccount(tvorm::NewUuid(), "googleDrive", "v@example.com", Token("fresh", hours(1)));
  ASSERT_TRUE(mgr->CreateAccount(ctx, valid));
  auto got = mgr->GetAccount(ctx, valid.id, {WithRefreshToken()});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->credential.text, valid.credential.text);
  EXPECT_EQ(got->updated_at, valid.updated_at);
  EXPECT_EQ(refresher->calls.load(), 0);

  auto expired = NewAccount(tvorm::NewUuid(), "oneDrive", "e@example.com", Token("old", -hours(1)));
  ASSERT_TRUE(mgr->CreateAccount(ctx, expired));
  got = mgr->GetAccount(ctx, expired.id, {WithRefreshToken()});
  ASSERT_TRUE(got);
  EXPECT_EQ(oauth2::ParseToken(got->credential.text)->access_token, "new-for-oneDrive");
  EXPECT_EQ(mgr->GetAccount(ctx, expired.id)->credential.text, got->credential.text);
  EXPECT_EQ(refresher->calls.load(), 1);

  refresher->fail = true;
  auto failing = NewAccount(tvorm::NewUuid(), "dropbox", "f@example.com", Token("stale", -hours(1)));
  ASSERT_TRUE(mgr->CreateAccount(ctx, failing));
  got = mgr->GetAccount(ctx, failing.id, {WithRefreshToken()});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->credential.text, failing.credential.text);

  auto s3 = NewAccount(tvorm::NewUuid(), "s3", "AKIA", "not-a-token");
  ASSERT_TRUE(mgr->CreateAccount(ctx, s3));
  got = mgr->GetAccount(ctx, s3.id, {WithRefreshToken()});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->credential.text, "not-a-token");
}

TEST_F(AccountTest, ConcurrentRefreshesOfOneAccountMakeOneRequest) {
  auto expired = NewAccount(tvorm::NewUuid(), "googleDrive", "c@example.com", Token("old", -hours(1)));
  ASSERT_TRUE(mgr->CreateAccount(ctx, expired));
  pellix::testing::Gate release;
  refresher->hold = &release;
  constexpr int kCallers = 4;
  std::vector<std::string> got(kCallers);
  std::atomic<int> entered{0};
  std::vector<std::thread> callers;
  pellix::testing::JoinGuard join(callers, [&] { release.Open(); });
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      ++entered;
      auto a = mgr->GetAccount(Context::Background(), expired.id, {WithRefreshToken()});
      if (a) got[static_cast<std::size_t>(i)] = a->credential.text;
    });
  }
  ASSERT_TRUE(pellix::testing::Eventually([&] { return refresher->calls.load() == 1 && entered.load() == kCallers; }));
  // The refresh is held: give the other callers the moment their read of the row takes,
  // so that they join the refresh under way.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  release.Open();
  for (auto& t : callers) t.join();
  EXPECT_EQ(refresher->calls.load(), 1);
  for (const auto& g : got) EXPECT_EQ(oauth2::ParseToken(g)->access_token, "new-for-googleDrive");
}

TEST_F(AccountTest, DeleteRefusesLinkedAccountsAndRevokesOAuth2Tokens) {
  const Uuid user = tvorm::NewUuid();
  auto linked = NewAccount(user, "dropbox", "l@example.com", Token("L", hours(1)));
  auto free = NewAccount(user, "dropbox", "f@example.com", Token("F", hours(1)));
  auto key = NewAccount(user, "wasabi", "AKIAW", "w-secret");
  for (auto* a : {&linked, &free, &key}) ASSERT_TRUE(mgr->CreateAccount(ctx, *a));
  InsertTask(user, "dropbox", linked.id);

  auto refused = mgr->DeleteAccount(ctx, linked.id);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(pellix::Is(refused.error(), kErrAccountHasLinkedTasks));
  EXPECT_TRUE(mgr->GetAccount(ctx, linked.id));

  EXPECT_TRUE(mgr->DeleteAccount(ctx, free.id));
  EXPECT_TRUE(pellix::Is(mgr->GetAccount(ctx, free.id).error(), kErrAccountNotFound));
  EXPECT_TRUE(mgr->DeleteAccount(ctx, key.id));
  EXPECT_EQ(providers->Revoked(), std::vector<std::string>{"dropbox:F"});
  EXPECT_TRUE(pellix::Is(mgr->DeleteAccount(ctx, free.id).error(), kErrAccountNotFound));
  EXPECT_TRUE(pellix::Is(mgr->DeleteAccount(ctx, tvorm::kNilUuid).error(), kErrInvalidAccountID));

  // A credential that no longer opens does not keep the row; nothing is revoked for it.
  auto damaged = NewAccount(user, "googleDrive", "d@example.com", Token("D", hours(1)));
  ASSERT_TRUE(mgr->CreateAccount(ctx, damaged));
  Exec("UPDATE remote_backup_accounts SET credential = 'garbage' WHERE id = $1", tvorm::Bind(damaged.id));
  EXPECT_TRUE(mgr->DeleteAccount(ctx, damaged.id));
  EXPECT_EQ(providers->Revoked().size(), 1u);
}

TEST_F(AccountTest, DeletedUsersLoseTheirAccounts) {
  const Uuid ann = tvorm::NewUuid(), bob = tvorm::NewUuid();
  auto a1 = NewAccount(ann, "oneDrive", "drive-1", Token("O", hours(1)));
  auto a2 = NewAccount(ann, "b2", "keyid", "b2-secret");
  auto b1 = NewAccount(bob, "s3", "AKIAB", "s3-secret");
  for (auto* a : {&a1, &a2, &b1}) ASSERT_TRUE(mgr->CreateAccount(ctx, *a));
  model::User user;
  user.id = ann;
  ASSERT_TRUE(mgr->PostUserDelete()(user));
  EXPECT_TRUE(pellix::Is(mgr->GetAccount(ctx, a1.id).error(), kErrAccountNotFound));
  EXPECT_TRUE(pellix::Is(mgr->GetAccount(ctx, a2.id).error(), kErrAccountNotFound));
  EXPECT_TRUE(mgr->GetAccount(ctx, b1.id));
  EXPECT_EQ(providers->Revoked(), std::vector<std::string>{"oneDrive:O"});

  InsertTask(bob, "s3", b1.id);
  user.id = bob;
  auto refused = mgr->PostUserDelete()(user);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("delete remote backup accounts for user " + tvorm::ToString(bob) +
                                                    ": failed to delete accounts for user "))
      << refused.error().message();
  EXPECT_TRUE(mgr->GetAccount(ctx, b1.id));
  EXPECT_TRUE(pellix::Is(mgr->DeleteAccountsByUserID(ctx, tvorm::kNilUuid).error(), kErrInvalidUserID));
}

TEST_F(AccountTest, StatusCheckTakesTheFirstTaskOfEachAccountAndDeletesIdleOnes) {
  const Uuid user = tvorm::NewUuid();
  auto make = [&](std::string type, std::string name, std::string cred) {
    auto a = NewAccount(user, type, name, cred);
    EXPECT_TRUE(mgr->CreateAccount(ctx, a));
    return a;
  };
  auto ok = make("googleDrive", "ok", Token("t", hours(1)));
  auto refused = make("s3", "refused", "s");
  auto missing_dir = make("b2", "missing", "k");
  auto broken = make("wasabi", "broken", "w");
  auto sealed_badly = make("dropbox", "sealed", Token("t", hours(1)));
  auto idle_old = make("dropbox", "idle-old", Token("IDLE", hours(1)));
  auto idle_new = make("oneDrive", "idle-new", Token("N", hours(1)));
  auto idle_key = make("s3", "idle-key", "s");
  Exec("UPDATE remote_backup_accounts SET credential = 'garbage' WHERE id = $1", tvorm::Bind(sealed_badly.id));
  Exec("UPDATE remote_backup_accounts SET status = 'expired' WHERE id = $1", tvorm::Bind(ok.id));
  Exec("UPDATE remote_backup_accounts SET updated_at = now() - interval '15 days' WHERE id = ANY($1::uuid[])",
       db::Param(std::vector<std::string>{tvorm::ToString(idle_old.id), tvorm::ToString(idle_key.id)}));
  Exec("UPDATE remote_backup_accounts SET updated_at = now() - interval '13 days' WHERE id = $1", tvorm::Bind(idle_new.id));

  auto t_ok = TaskFor(user, "googleDrive", ok.id, "folder");
  auto t_ok_second = TaskFor(user, "googleDrive", ok.id, "other");
  auto t_refused = TaskFor(user, "s3", refused.id, "bucket/sub");
  auto t_missing = TaskFor(user, "b2", missing_dir.id, "bkt/x");
  auto t_broken = TaskFor(user, "wasabi", broken.id, "wb/y");
  auto t_sealed = TaskFor(user, "dropbox", sealed_badly.id, "d");
  auto t_plain = TaskFor(user, "smb", std::nullopt, "share");
  health->Fail(t_ok_second.remote.id, pellix::Error(kErrTokenExpired));
  health->Fail(t_refused.remote.id, pellix::Error(kErrInvalidAccessKey));
  health->Fail(t_missing.remote.id, pellix::Error(kErrDirNotFound));
  health->Fail(t_broken.remote.id, pellix::Error("network is unreachable"));
  tasks->tasks = {t_plain, t_ok, t_ok_second, t_refused, t_missing, t_broken, t_sealed};

  ASSERT_TRUE(mgr->CheckAccountsStatus(ctx));
  EXPECT_EQ(Status(ok.id), "active");
  EXPECT_EQ(Status(refused.id), "expired");
  EXPECT_EQ(Status(missing_dir.id), "active");
  EXPECT_EQ(Status(broken.id), "unknown");
  EXPECT_EQ(Status(sealed_badly.id), "expired");
  EXPECT_EQ(Status(idle_new.id), "active");
  EXPECT_EQ(Status(idle_old.id), "<gone>");
  EXPECT_EQ(Status(idle_key.id), "<gone>");
  EXPECT_EQ(providers->Revoked(), std::vector<std::string>{"dropbox:IDLE"});
  EXPECT_EQ(health->Checked(), (std::vector<std::string>{t_ok.remote.id + ":folder", t_refused.remote.id + ":bucket",
                                                         t_missing.remote.id + ":bkt", t_broken.remote.id + ":wb"}));

  tasks->fail = true;
  auto st = mgr->CheckAccountsStatus(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("failed to get tasks: ")) << st.error().message();
}

TEST_F(AccountTest, IdleLimitCanBeConfigured) {
  auto short_lived = NewManager(std::chrono::hours(1));
  const Uuid user = tvorm::NewUuid();
  auto a = NewAccount(user, "s3", "k", "s");
  ASSERT_TRUE(short_lived->CreateAccount(ctx, a));
  Exec("UPDATE remote_backup_accounts SET updated_at = now() - interval '2 hours' WHERE id = $1", tvorm::Bind(a.id));
  ASSERT_TRUE(short_lived->CheckAccountsStatus(ctx));
  EXPECT_EQ(Status(a.id), "<gone>");
}

TEST_F(AccountTest, CheckOneAccountThroughItsFirstTask) {
  const Uuid user = tvorm::NewUuid();
  auto a = NewAccount(user, "dropbox", "one", Token("t", hours(1)));
  ASSERT_TRUE(mgr->CreateAccount(ctx, a));
  auto none = mgr->CheckAccountStatus(ctx, a.id);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("no task associated with account " + tvorm::ToString(a.id)));

  auto t1 = TaskFor(user, "dropbox", a.id, "x");
  auto t2 = TaskFor(user, "dropbox", a.id, "y");
  const auto& first = t1.id < t2.id ? t1 : t2;
  health->Fail(first.remote.id, pellix::Error(kErrInvalidToken));
  tasks->tasks = {t1, t2};
  auto got = mgr->CheckAccountStatus(ctx, a.id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, "expired");
  EXPECT_EQ(Status(a.id), "expired");
  health->Fail(first.remote.id, pellix::Error("timeout"));
  EXPECT_EQ(mgr->CheckAccountStatus(ctx, a.id)->status, "unknown");
  health->Fail(first.remote.id, pellix::Error(kErrDirNotFound));
  EXPECT_EQ(mgr->CheckAccountStatus(ctx, a.id)->status, "active");
  EXPECT_FALSE(mgr->CheckAccountStatus(ctx, tvorm::NewUuid()));
}

}  // namespace
}  // namespace tavix::remotebackup::account
