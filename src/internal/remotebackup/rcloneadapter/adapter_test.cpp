// What the adapters send to the rclone daemon, seen at the daemon's door: a transport in
// place of the network answers "config/get" from stored remotes and records every other
// request body.
#include "internal/remotebackup/rcloneadapter/adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/rcloneadapter/testutil_test.h"
#include "pellix/testing/matchers.h"

namespace tavix::remotebackup::rcloneadapter {
namespace {

namespace json = boost::json;
using pellix::Context;
using pellix::testing::ErrorIs;
using pellix::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::Not;

// A key listed twice keeps its last value, because every pair is assigned through operator[].
rclone::RawConfig Raw(std::initializer_list<std::pair<const std::string, json::value>> items) {
  rclone::RawConfig out;
  for (const auto& [k, v] : items) out[k] = v;
  return out;
}

// Builds the app id and secret from the requested service name, so a test can read in the daemon's
// request which name the adapter asked for: "googleDrive" gives "id-googleDrive" and
// "secret-googleDrive".
class StaticApps final : public oauth2::ConfigManager {
 public:
  pellix::Result<oauth2::OAuth2AppConfig> GetOAuth2AppConfig(std::string_view service) override {
    if (disabled) return pellix::Fail(oauth2::kErrRemoteAccessDisabled);
    return oauth2::OAuth2AppConfig{"id-" + std::string(service), "secret-" + std::string(service)};
  }
  bool disabled = false;
};

// Both adapters share one rclone client, and that client ends in the transport set up here. A test
// fills `remotes`, calls an adapter, then reads the request back with Sent. Credentials put into
// `remotes` are sealed with the cryptor the adapters also hold, so they can open them.
class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda reads the fixture's members at call time, so remotes or flags a test sets after
    // SetUp still take effect on its next call.
    auto transport = [this](const pellix::restclient::Request& req, const std::string&) -> pellix::Result<pellix::restclient::Response> {
      pellix::restclient::Response resp;
      resp.status = 200;
      const json::object body = json::parse(req.body).as_object();
      if (req.path.ends_with("config/get")) {
        auto it = remotes.find(std::string(body.at("name").as_string()));
        // An unknown remote is answered with status 200 and an empty object, not with an error.
        resp.body = it == remotes.end() ? "{}" : json::serialize(it->second);
        return resp;
      }
      if (req.path.ends_with("config/dump")) {
        json::object all;
        for (const auto& [name, raw] : remotes) all[name] = raw;
        resp.body = json::serialize(all);
        return resp;
      }
      // The slow-refresh test calls in from two threads at once. Reads of the config return before
      // this point and so are never recorded.
      std::lock_guard lock(mu);
      // Keeps the last two path segments: in "/operations/list" the inner rfind finds the slash at
      // 11, the outer one the slash at 0, and the text from 1 on is "operations/list". With no
      // leading slash the outer search gives npos, and npos + 1 wraps to 0, which keeps the whole
      // path.
      sent.push_back({req.path.substr(req.path.rfind('/', req.path.rfind('/') - 1) + 1), body});
      resp.body = req.path.ends_with("operations/list") ? R"({"list":[]})" : "{}";
      // The request is recorded first, so a test can still inspect a call that is then refused.
      // Config reads are not affected by the flag.
      if (no_token) {
        resp.status = 500;
        resp.body = R"({"error":"couldn't fetch token - maybe it has expired?","status":500,"path":"operations/stat"})";
      }
      return resp;
    };
    auto rc = rclone::NewRcloneClient({.address = "127.0.0.1:1", .user = "u", .password = "p", .transport = transport});
    ASSERT_TRUE(rc);
    rclone_ = *rc;
    // Debug level lets the tests that search the log for leaked credentials see the most detailed
    // lines too.
    auto log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines);
    // Remotes of older tasks carry their own secrets: no account is looked up.
    oauth = NewOAuth2ClientAdapter({.rclone = *rc,
                                    .log = log,
                                    .cryptor = keys.cryptor,
                                    .accounts = account::accounttest::UnreachableAccounts(),
                                    .cfg = apps,
                                    .refresher = provider,
                                    .retry = {.sleep = [](std::chrono::milliseconds) {}}});
    s3 = NewS3ClientAdapter({.rclone = *rc, .log = log, .cryptor = keys.cryptor, .accounts = account::accounttest::UnreachableAccounts()});
  }

  // Gives a value in the form an older remote would have stored it.
  std::string Seal(std::string_view plain) { return *keys.cryptor->Encrypt(plain); }

  // The body of the last request sent to `path`.
  json::object Sent(std::string_view path) {
    // Searches from the newest request back, so repeated calls to one path yield the latest. If
    // nothing matches, the test is marked failed and an empty object returned, on which a
    // following at() throws.
    std::lock_guard lock(mu);
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      if (it->first.ends_with(path)) return it->second;
    }
    ADD_FAILURE() << "nothing sent to " << path;
    return {};
  }

  // Carries no expiry. The tests compare it as one string, so the adapters must hand on the exact
  // text that was sealed.
  const std::string token = R"({"access_token":"at-1","token_type":"Bearer","refresh_token":"rt-1"})";
  TestCryptor keys;
  std::shared_ptr<StaticApps> apps = std::make_shared<StaticApps>();
  std::shared_ptr<FakeProviderRefresher> provider = std::make_shared<FakeProviderRefresher>();
  bool no_token = false;
  std::map<std::string, json::object> remotes;
  // Guards `sent` only; `remotes` has to be filled before a second thread starts calling.
  std::mutex mu;
  std::vector<std::pair<std::string, json::object>> sent;
  std::shared_ptr<pellix::logger::MemoryWriter> lines = std::make_shared<pellix::logger::MemoryWriter>();
  std::shared_ptr<RcloneClientAdapter> oauth;
  std::shared_ptr<RcloneClientAdapter> s3;
  std::shared_ptr<rclone::RcloneClient> rclone_;
  Context ctx = Context::Background();
};

// A blanked credential stays in the request as a key with an empty value, while the other
// parameters pass through as given.
TEST_F(AdapterTest, WritesNeverCarryTheCredential) {
  ASSERT_THAT(oauth->CreateConfig(ctx, "task-1",
                                  Raw({{"type", "drive"}, {"token", token.c_str()}, {"account_id", "0b7e1c3a-0000-4000-8000-000000000001"}}),
                                  {rclone::WithCreateConfigNonInteractive()}),
              IsOk());
  auto created = Sent("config/create");
  EXPECT_EQ(created.at("parameters").at("token"), "");
  EXPECT_EQ(created.at("parameters").at("account_id"), "0b7e1c3a-0000-4000-8000-000000000001");
  EXPECT_EQ(created.at("opt").at("nonInteractive"), true);

  // Each adapter takes only its own kinds of remote, and a config without a type gets an error of
  // its own. None of these refused calls may be mistaken for the later task-3 request, which Sent
  // finds as the newest.
  EXPECT_THAT(oauth->CreateConfig(ctx, "task-2", Raw({{"type", "smb"}, {"pass", "x"}})), ErrorIs(kErrNotSupported));
  EXPECT_THAT(s3->CreateConfig(ctx, "task-2", Raw({{"pass", "x"}})), ErrorIs(kErrMissingRemoteType));
  auto bad = s3->CreateConfig(ctx, "task-2", Raw({{"type", "ftp"}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported remote type: ftp");
  // For this type the credential is called "key", not "secret_access_key", so the blanking has to
  // know both names.
  ASSERT_THAT(s3->CreateConfig(ctx, "task-3", Raw({{"type", "b2"}, {"account", "k1"}, {"key", "app-key"}})), IsOk());
  EXPECT_EQ(Sent("config/create").at("parameters").at("key"), "");

  // An update names no type, and nothing is stored under task-4. The credential is passed once as
  // a parameter and once as an option, and both ways have to end in a blank parameter.
  ASSERT_THAT(s3->UpdateConfig(ctx, "task-4",
                               {rclone::WithUpdateConfigParameter("region", "eu-west-1"),
                                rclone::WithUpdateConfigParameter("secret_access_key", "s3-secret"),
                                rclone::WithUpdateConfigOpt("key", "app-key")}),
              IsOk());
  auto updated = Sent("config/update");
  EXPECT_EQ(updated.at("parameters").at("region"), "eu-west-1");
  EXPECT_EQ(updated.at("parameters").at("secret_access_key"), "");
  EXPECT_EQ(updated.at("parameters").at("key"), "");
  // The request may leave out "opt" altogether; if it is there, the credential must not be in it.
  if (const auto* opt = updated.if_contains("opt")) {
    EXPECT_FALSE(opt->as_object().contains("key"));
  }
}

TEST_F(AdapterTest, LegacyRemotesOpenTheirSealedCredential) {
  remotes["task-old"] = {{"type", "dropbox"}, {"token", Seal(token)}, {"account", "ann"}};
  // This token was not made by Seal, so the cryptor cannot open it.
  remotes["task-bad"] = {{"type", "drive"}, {"token", "bm90IHNlYWxlZA=="}};
  remotes["task-s3"] = {{"type", "s3"}, {"provider", "AWS"}, {"access_key_id", "AKIA"}, {"secret_access_key", Seal("s3-secret")}};
  auto got = oauth->GetConfig(ctx, "task-old");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["token"], json::value(token));
  EXPECT_EQ((*s3->GetConfig(ctx, "task-s3"))["secret_access_key"], "s3-secret");

  auto bad = oauth->GetConfig(ctx, "task-bad");
  // A token that cannot be opened is reported as a need to sign in again, with the failed step in
  // front of the message.
  EXPECT_THAT(bad, ErrorIs(kErrNeedReauth));
  EXPECT_EQ(bad.error().message(), "decrypt token: re-authentication required");

  // One bad entry does not fail the whole read.
  auto all = oauth->GetAllConfigs(ctx);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  // The OAuth2 adapter opens the tokens of its own kinds, leaves the unreadable one as stored, and
  // does not touch the S3 secret, which stays sealed.
  EXPECT_EQ((*all)["task-old"]["token"], json::value(token));
  EXPECT_EQ((*all)["task-bad"]["token"], "bm90IHNlYWxlZA==");
  EXPECT_EQ((*all)["task-s3"]["secret_access_key"], remotes["task-s3"]["secret_access_key"]);
  for (const auto& line : lines->Lines()) {
    EXPECT_THAT(line, Not(HasSubstr("at-1")));
    EXPECT_THAT(line, Not(HasSubstr("s3-secret")));
  }
}

TEST_F(AdapterTest, CallsCarryTheWholeRemoteInPlaceOfItsName) {
  // The stored client_id must not reach the daemon: the object expected for this remote below has
  // no such member, and object equality fails on an extra one.
  remotes["task-db"] = {{"type", "dropbox"}, {"token", Seal(token)}, {"account", "ann"}, {"client_id", "stale"}};
  remotes["task-gd"] = {{"type", "drive"}, {"token", Seal(token)}, {"account", "bob"}};
  remotes["task-s3"] = {{"type", "s3"}, {"provider", "AWS"}, {"access_key_id", "AKIA"},
                        {"secret_access_key", Seal("s3-secret")}, {"region", "eu-west-1"}};
  remotes["task-local"] = {{"type", "local"}};

  // Nothing follows the colon here, so the remote object gets no "_root"; "task-gd:backup/dir"
  // further down gets "backup/dir".
  ASSERT_TRUE(oauth->List(ctx, "task-db:", "", {rclone::WithListDirsOnly(true)}));
  auto list = Sent("operations/list");
  const json::object want_db = {{"type", "dropbox"}, {"account_id", ""}, {"account", "ann"}, {"token", token}};
  EXPECT_EQ(list.at("fs"), want_db);
  EXPECT_EQ(list.at("opt").at("dirsOnly"), true);

  // A local path has no remote name to replace and stays a plain string, while the destination
  // becomes an object.
  ASSERT_THAT(oauth->Sync(ctx, "/srv/drive/a", "task-gd:backup/dir"), IsOk());
  auto sync = Sent("sync/sync");
  EXPECT_EQ(sync.at("srcFs"), "/srv/drive/a");
  // The app's id and secret are looked up under the service name "googleDrive", not under the
  // remote's type "drive". The empty account_id is there because the stored remote has none.
  const json::object want_gd = {{"type", "drive"}, {"account_id", ""}, {"account", "bob"}, {"token", token},
                                {"client_id", "id-googleDrive"}, {"client_secret", "secret-googleDrive"},
                                {"_root", "backup/dir"}};
  EXPECT_EQ(sync.at("dstFs"), want_gd);

  // Source and destination are replaced separately, each with its own "_root". The stored remote
  // has no location_constraint; the adapter fills it from the region, here "eu-west-1".
  ASSERT_THAT(s3->Move(ctx, "task-s3:a/b", "task-s3:a/c"), IsOk());
  auto move = Sent("sync/move");
  EXPECT_EQ(move.at("srcFs").at("_root"), "a/b");
  EXPECT_EQ(move.at("dstFs").at("_root"), "a/c");
  EXPECT_EQ(move.at("dstFs").at("secret_access_key"), "s3-secret");
  EXPECT_EQ(move.at("dstFs").at("location_constraint"), "eu-west-1");

  // Another kind goes through unchanged, after a logged failed fetch.
  ASSERT_TRUE(oauth->List(ctx, "task-local:", "x"));
  {
    std::lock_guard lock(mu);
    // Still the string the caller gave, not an object.
    EXPECT_EQ(sent.back().second.at("fs"), "task-local:");
  }
  bool logged = false;
  for (const auto& line : lines->Lines()) logged |= line.find("failed to fetch token for remote task-local: not supported") != std::string::npos;
  EXPECT_TRUE(logged);

  // Remote access off stops a sync, and the run's parameters.
  apps->disabled = true;
  EXPECT_THAT(oauth->Sync(ctx, "/srv/drive/a", "task-gd:backup"), ErrorIs(kErrRemoteAccessDisabled));
  EXPECT_THAT(oauth->GetOverwriteRemoteRaw(ctx, "task-gd"), ErrorIs(kErrRemoteAccessDisabled));
  apps->disabled = false;
  // Asked for by bare name, without a path, so the result carries the opened token and the app's
  // id but no "_root".
  auto raw = oauth->GetOverwriteRemoteRaw(ctx, "task-gd");
  ASSERT_TRUE(raw);
  EXPECT_EQ((*raw)["token"], json::value(token));
  EXPECT_EQ((*raw)["client_id"], "id-googleDrive");
  EXPECT_FALSE(raw->contains("_root"));

  for (const auto& line : lines->Lines()) EXPECT_THAT(line, Not(HasSubstr("at-1")));
}

TEST_F(AdapterTest, ATokenThatStillLivesIsNotSentToTheProvider) {
  // Five minutes of life are left, so the token counts as usable although the daemon will claim it
  // expired.
  const std::string live = oauth2::FormatToken(
      {.access_token = "at-live", .token_type = "Bearer", .refresh_token = "rt",
       .expiry = std::chrono::system_clock::now() + std::chrono::minutes(5)});
  remotes["task-db"] = {{"type", "dropbox"}, {"token", Seal(live)}, {"account", "ann"}};
  no_token = true;
  // The refresh keeps the token; a remote without an account cannot store it.
  auto st = oauth->Stat(ctx, "task-db:", "x");
  ASSERT_FALSE(st);
  // The error keeps both causes: the daemon's expired-token answer, which set off the refresh, and
  // the failure to store the result.
  EXPECT_THAT(st, ErrorIs(rclone::ErrAccessTokenExpired));
  EXPECT_THAT(st.error().message(), HasSubstr("update account cred"));
  // The refresh ran, yet found the token still valid and did not ask the provider.
  EXPECT_EQ(provider->calls, 0);
  // The S3 adapter never refreshes.
  remotes["task-s3"] = {{"type", "s3"}, {"provider", "AWS"}, {"access_key_id", "AKIA"}, {"secret_access_key", Seal("k")}};
  auto plain = s3->Stat(ctx, "task-s3:", "x");
  ASSERT_FALSE(plain);
  EXPECT_THAT(plain.error().message(), Not(HasSubstr("update account cred")));
}

// A provider slow to answer for one remote's token holds up no refresh of another.
TEST_F(AdapterTest, OneSlowRefreshDoesNotHoldUpAnother) {
  // Holds back the answer for "rt-slow" until the test sets `released` and answers other tokens at
  // once. One condition variable serves both directions: it tells the test that a request has
  // arrived and tells the waiting request that it may go on.
  class SlowForOne final : public account::TokenRefresher {
   public:
    pellix::Result<oauth2::Token> RefreshToken(const pellix::Context&, std::string_view, const oauth2::Token& old) override {
      std::unique_lock lock(mu);
      // Counted and announced before the wait, so the test can tell that the first refresh is
      // really inside the provider.
      ++asked[old.refresh_token];
      cv.notify_all();
      // Waiting gives up `mu`, so a refresh of another token can enter meanwhile; a plain sleep
      // under the lock would itself hold up the second one.
      if (old.refresh_token == "rt-slow") cv.wait(lock, [&] { return released; });
      return oauth2::Token{.access_token = "fresh", .token_type = "Bearer", .refresh_token = old.refresh_token,
                           .expiry = std::chrono::system_clock::now() + std::chrono::hours(1)};
    }
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, int> asked;
    bool released = false;
  };
  auto slow = std::make_shared<SlowForOne>();
  // A separate adapter is needed to plug in the slow provider; it uses the same client, and so the
  // same stored remotes and transport.
  auto adapter = NewOAuth2ClientAdapter({.rclone = rclone_,
                                         .log = pellix::logger::Discard(),
                                         .cryptor = keys.cryptor,
                                         .accounts = account::accounttest::UnreachableAccounts(),
                                         .cfg = apps,
                                         .refresher = slow,
                                         .retry = {.sleep = [](std::chrono::milliseconds) {}}});
  // An expiry one hour in the past forces the refresh to go to the provider, unlike the token with
  // five minutes left in the test above.
  auto expired = [&](std::string refresh) {
    return Seal(oauth2::FormatToken({.access_token = "old", .token_type = "Bearer", .refresh_token = std::move(refresh),
                                     .expiry = std::chrono::system_clock::now() - std::chrono::hours(1)}));
  };
  // Both entries are stored before any thread starts, since the transport reads the map without a
  // lock.
  remotes["task-slow"] = {{"type", "dropbox"}, {"token", expired("rt-slow")}, {"account", "ann"}};
  remotes["task-quick"] = {{"type", "dropbox"}, {"token", expired("rt-quick")}, {"account", "bob"}};
  no_token = true;
  std::thread first([&] { (void)adapter->Stat(ctx, "task-slow:", "x"); });
  {
    std::unique_lock lock(slow->mu);
    // Without this wait the second call could finish before the first had reached its provider,
    // and the test would prove nothing.
    slow->cv.wait(lock, [&] { return slow->asked["rt-slow"] > 0; });
  }
  // While the first waits for its provider, the second is refreshed and answered.
  auto quick = std::async(std::launch::async, [&] { return adapter->Stat(ctx, "task-quick:", "x"); });
  // The limit turns a blocked second refresh into a failed expectation instead of a test that
  // hangs.
  const bool answered = quick.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  {
    std::lock_guard lock(slow->mu);
    // Must not be an ASSERT: returning here would destroy a thread that is still joinable, which
    // ends the process, and would leave the first refresh waiting.
    EXPECT_TRUE(answered) << "the second refresh waited for the first";
    // At least one, as a call may ask its provider more than once.
    EXPECT_GE(slow->asked["rt-quick"], 1);
    // Set under `mu`, so the waiting refresh cannot miss it between testing the condition and
    // going to sleep.
    slow->released = true;
  }
  slow->cv.notify_all();
  first.join();
  (void)quick.get();
}

}  // namespace
}  // namespace tavix::remotebackup::rcloneadapter
