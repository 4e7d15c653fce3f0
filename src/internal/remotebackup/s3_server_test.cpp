// The object-store destination managers (Amazon S3, Wasabi, B2): the remotes they store
// in a real rclone daemon, the requests their folder operations send (recorded before
// they would reach the cloud, with scripted answers), the run hooks and the helpers.
#include "internal/remotebackup/s3_server.h"

#include <gtest/gtest.h>

#include "internal/remotebackup/destination.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/s3_compatible.h"
#include "internal/remotebackup/servers_fakes_test.h"
#include "internal/remotebackup/testsupport_test.h"
#include "pellix/logger/logger.h"
#include "pellix/testing/matchers.h"
#include "pkg/tvorm/codec.h"

namespace tavix::remotebackup {
namespace {

namespace rclone = pkg::rclone;
using pellix::Context;
using pellix::testing::ErrorIs;
using std::chrono::seconds;

// Managers whose region tables are read: their adapter is never called.
S3ServerManagerOptions TablesOnly() {
  auto unreached = rclone::NewRcloneClient({.address = "127.0.0.1:1", .user = "u", .password = "p"});
  return S3ServerManagerOptions{.adapter = std::make_shared<testing::RecordingAdapter>(*unreached)};
}

TEST(S3RegionsTest, TablesInDisplayOrder) {
  auto s3 = NewS3ServerManager(TablesOnly())->GetAllRegions();
  ASSERT_EQ(s3.size(), 35u);
  EXPECT_EQ(s3.front().id, "us-east-1");
  EXPECT_EQ(s3.front().name, "N. Virginia");
  EXPECT_EQ(s3.back().id, "us-gov-west-1");
  EXPECT_EQ(s3.back().name, "AWS GovCloud - US-West");
  auto wasabi = NewWasabiServerManager(TablesOnly())->GetAllRegions();
  ASSERT_EQ(wasabi.size(), 15u);
  EXPECT_EQ(wasabi.front().id, "ap-northeast-1");
  EXPECT_EQ(wasabi.front().name, "Tokyo");
  EXPECT_TRUE(NewB2ServerManager(TablesOnly())->GetAllRegions().empty());
  // A fresh copy each time.
  s3[0].name = "changed";
  EXPECT_EQ(NewS3ServerManager(TablesOnly())->GetAllRegions()[0].name, "N. Virginia");
}

TEST(InvalidBucketNameTest, ReasonAndCode) {
  struct Case {
    std::string message, msg, code;
  };
  const std::vector<Case> cases = {
      {"s3 error: InvalidBucketName: The specified bucket is not valid.", "The specified bucket is not valid.",
       "E_INVALID_BUCKET_NAME"},
      {"failed to create bucket: 400 bad_request: name too short", "400 bad_request: name too short", "E_INVALID_BUCKET_NAME"},
      {"something else broke", "something else broke", "E_INTERNAL"},
  };
  for (const auto& c : cases) {
    const pellix::Error raw = pellix::WithDetail(pellix::Error("rclone error"), RcloneError{.err_msg = c.message, .status = 500});
    const auto got = ParseInvalidBucketNameError(raw);
    EXPECT_EQ(got.msg, c.msg) << c.message;
    EXPECT_EQ(got.code, c.code) << c.message;
    ASSERT_TRUE(got.raw_err.has_value());
    EXPECT_NE(pellix::DetailOf<RcloneError>(*got.raw_err), nullptr);
  }
}

TEST(S3RecreateConfigTest, FromTaskAndAccount) {
  model::RemoteBackupTask task;
  task.id = tvorm::NewUuid();
  task.remote.type = "wasabi";
  task.remote.access_key = "task-key";
  task.remote.root_path = "root";
  model::RemoteBackupAccount account;
  account.id = tvorm::NewUuid();
  account.remote_account = "account-key";

  auto c = S3RecreateConfigFromTaskAccount(account, task);
  EXPECT_EQ(c.name, TaskRemoteName(task.id));
  EXPECT_EQ(c.type, "wasabi");
  EXPECT_EQ(c.access_key, "account-key");
  EXPECT_EQ(c.account_id, account.id);
  EXPECT_EQ(c.root_path, "root");
  EXPECT_TRUE(c.secret_key.empty());
  EXPECT_TRUE(c.region.empty());

  // The task's own account reference wins; an empty remote account falls back to the task's key.
  task.remote.account_id = tvorm::NewUuid();
  account.remote_account.clear();
  c = S3RecreateConfigFromTaskAccount(account, task);
  EXPECT_EQ(c.account_id, *task.remote.account_id);
  EXPECT_EQ(c.access_key, "task-key");

  c = S3RecreateConfigFromTaskAccount(std::nullopt, model::RemoteBackupTask{});
  EXPECT_TRUE(c.access_key.empty());
  EXPECT_TRUE(c.account_id.is_nil());
}

TEST(BucketLocationTest, AnswersOfTheStore) {
  struct Case {
    std::string xml;
    std::optional<std::string> region;  // none: fails
  };
  const std::vector<Case> cases = {
      {R"(<?xml version="1.0" encoding="UTF-8"?><LocationConstraint xmlns="http://s3.amazonaws.com/doc/2006-03-01/">eu-west-1</LocationConstraint>)",
       "eu-west-1"},
      {R"(<LocationConstraint xmlns="http://s3.amazonaws.com/doc/2006-03-01/"/>)", ""},
      {"<LocationConstraint></LocationConstraint>", ""},
      {"<LocationConstraint>EU</LocationConstraint>", "eu-west-1"},
      {"<LocationConstraint>eu-west-1\n</LocationConstraint>", "eu-west-1"},
      {"<LocationConstraintX>a</LocationConstraintX>", std::nullopt},
      {"<LocationConstraint>../x</LocationConstraint>", std::nullopt},
      {"<LocationConstraint>eu", std::nullopt},
      {"<Error><Code>AccessDenied</Code></Error>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseBucketLocation(c.xml);
    if (c.region) {
      ASSERT_TRUE(got) << c.xml << ": " << got.error().message();
      EXPECT_EQ(*got, *c.region) << c.xml;
    } else {
      EXPECT_FALSE(got) << c.xml;
    }
  }
}

TEST(BucketLocationTest, SignatureOfThePublishedExample) {
  // The GET Bucket Lifecycle example of the signature version 4 documentation.
  EXPECT_EQ(s3detail::SigV4Authorization("examplebucket.s3.amazonaws.com", "/", "lifecycle=", "20130524T000000Z",
                                         "AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1"),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
            "Signature=fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543");
}

TEST(BucketLocationTest, SignedRequestToTheUsEast1Endpoint) {
  std::vector<std::pair<pellix::restclient::Request, std::string>> seen;
  long status = 200;
  std::string body = "<LocationConstraint>ap-south-1</LocationConstraint>";
  auto locator = NewS3BucketLocator({.endpoint = "https://s3.amazonaws.com",
                                     .now = [] { return std::chrono::sys_days{std::chrono::year{2024} / 5 / 6} + std::chrono::hours{7}; },
                                     .transport = [&](const pellix::restclient::Request& req, const std::string& url)
                                         -> pellix::Result<pellix::restclient::Response> {
                                       seen.emplace_back(req, url);
                                       return pellix::restclient::Response{.status = status, .body = body};
                                     }});
  const Context ctx = Context::Background();
  auto region = locator->GetBucketLocation(ctx, "AKIDEXAMPLE", "secret", "my photos");
  ASSERT_TRUE(region) << region.error().message();
  EXPECT_EQ(*region, "ap-south-1");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].second, "https://s3.amazonaws.com/my%20photos?location=");
  const auto& h = seen[0].first.headers;
  EXPECT_EQ(h.Get("x-amz-date"), "20240506T070000Z");
  EXPECT_EQ(h.Get("x-amz-content-sha256"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string auth = h.Get("Authorization");
  EXPECT_TRUE(auth.starts_with("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20240506/us-east-1/s3/aws4_request, "
                               "SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature="))
      << auth;
  EXPECT_EQ(auth.size() - auth.rfind('=') - 1, 64u) << "a hex SHA-256 signature";
  EXPECT_EQ(auth.find("secret"), std::string::npos);

  // A refusal names the store's code, never its whole answer.
  status = 403;
  body = "<Error><Code>AccessDenied</Code><Message>long text</Message></Error>";
  region = locator->GetBucketLocation(ctx, "AKIDEXAMPLE", "secret", "b");
  ASSERT_FALSE(region);
  EXPECT_EQ(region.error().message(), "get bucket location b: status 403: AccessDenied");
  EXPECT_FALSE(locator->GetBucketLocation(ctx, "A", "s", ""));
}

class S3ServerTest : public testing::DaemonSuite {
 protected:
  void SetUp() override {
    DaemonSuite::SetUp();
    if (HasFatalFailure()) return;
    adapter_ = std::make_shared<testing::RecordingAdapter>(rcd_->client);
    auto opts = [&] {
      return S3ServerManagerOptions{.log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, logs_),
                                    .adapter = adapter_,
                                    .settings = {.connection_timeout = seconds(30), .rclone_operation_timeout = seconds(30)},
                                    .locator = locator_};
    };
    s3_ = NewS3ServerManager(opts());
    wasabi_ = NewWasabiServerManager(opts());
    b2_ = NewB2ServerManager(opts());
    provider_->Register(model::kRemoteS3, s3_);
    provider_->Register(model::kRemoteWasabi, wasabi_);
    provider_->Register(model::kRemoteB2, b2_);
  }

  static std::string Name() { return "task-" + tvorm::ToString(tvorm::NewUuid()); }
  rclone::RawConfig Stored(const std::string& name) {
    auto raw = rcd_->client->GetConfig(ctx_, name);
    EXPECT_TRUE(raw) << name;
    return raw.value_or(rclone::RawConfig{});
  }
  std::string Log() const {
    std::string all;
    for (const auto& l : logs_->Lines()) all += l + "\n";
    return all;
  }

  class FakeLocator final : public BucketLocator {
   public:
    pellix::Result<std::string> GetBucketLocation(const Context&, std::string_view access_key, std::string_view,
                                                  std::string_view bucket) override {
      asked.push_back(std::string(access_key) + " " + std::string(bucket));
      return std::string("ap-south-1");
    }
    std::vector<std::string> asked;
  };

  std::shared_ptr<pellix::logger::MemoryWriter> logs_ = std::make_shared<pellix::logger::MemoryWriter>();
  std::shared_ptr<testing::RecordingAdapter> adapter_;
  std::shared_ptr<FakeLocator> locator_ = std::make_shared<FakeLocator>();
  std::shared_ptr<S3CompatibleServerManager> s3_, wasabi_, b2_;
  std::shared_ptr<S3Provider> provider_ = std::make_shared<S3Provider>();
  model::Uuid account_ = tvorm::NewUuid();
  Context ctx_ = Context::Background();
};

TEST_F(S3ServerTest, StoredParametersOfEachKind) {
  struct Case {
    std::shared_ptr<S3CompatibleServerManager> mgr;
    S3CompatibleServerConfig config;
    std::map<std::string, std::string> want;
    std::vector<std::string> absent;
  };
  const std::string acc = tvorm::ToString(account_);
  const std::vector<Case> cases = {
      {s3_, {.type = "s3", .access_key = "AK", .region = "us-east-1", .account_id = account_},
       {{"type", "s3"}, {"provider", "AWS"}, {"account_id", acc}, {"access_key_id", "AK"}, {"region", "us-east-1"}},
       {"location_constraint", "__tavix-drive_root_path", "endpoint"}},
      {s3_, {.type = "s3", .access_key = "AK", .region = "eu-west-1", .root_path = "r/p", .account_id = account_},
       {{"region", "eu-west-1"}, {"location_constraint", "eu-west-1"}, {"__tavix-drive_root_path", "r/p"}},
       {}},
      {s3_, {.type = "s3", .access_key = "AK"}, {{"account_id", "00000000-0000-0000-0000-000000000000"}}, {"region", "location_constraint"}},
      {wasabi_, {.type = "wasabi", .access_key = "WK", .region = "eu-central-1", .account_id = account_},
       {{"type", "s3"}, {"provider", "Wasabi"}, {"region", "eu-central-1"}, {"endpoint", "s3.eu-central-1.wasabisys.com"}},
       {"location_constraint"}},
      {wasabi_, {.type = "wasabi", .access_key = "WK", .region = "us-east-1"}, {{"endpoint", "s3.wasabisys.com"}}, {}},
      {b2_, {.type = "b2", .access_key = "KID", .root_path = "vault", .account_id = account_},
       {{"type", "b2"}, {"account", "KID"}, {"account_id", acc}, {"__tavix-drive_root_path", "vault"}},
       {"region", "provider"}},
  };
  for (auto c : cases) {
    c.config.name = Name();
    ASSERT_TRUE(c.mgr->CreateConfig(ctx_, c.config));
    const auto raw = Stored(c.config.name);
    for (const auto& [k, v] : c.want) EXPECT_EQ(raw.Text(k), v) << c.config.name << " " << k;
    for (const auto& k : c.absent) EXPECT_FALSE(raw.contains(k)) << c.config.name << " " << k;

    auto back = c.mgr->GetConfig(ctx_, c.config.name);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->type, c.config.type);
    EXPECT_EQ(back->access_key, c.config.access_key);
    EXPECT_EQ(back->root_path, c.config.root_path);
    EXPECT_EQ(back->account_id, c.config.account_id);
    if (c.config.type != "b2") {
      EXPECT_EQ(back->region, c.config.region);
    }
    EXPECT_TRUE(back->parameters.empty());
    ASSERT_TRUE(c.mgr->DeleteConfig(ctx_, c.config.name));
    EXPECT_THAT(rcd_->client->GetConfig(ctx_, c.config.name), ErrorIs(rclone::ErrConfigNotFound));
  }
}

TEST_F(S3ServerTest, RemotesOfAnotherKindAreRefused) {
  const std::string name = Name();
  ASSERT_TRUE(b2_->CreateConfig(ctx_, {.name = name, .type = "b2", .access_key = "K"}));
  EXPECT_THAT(s3_->GetConfig(ctx_, name), ErrorIs(rclone::ErrNotS3Type));
  EXPECT_THAT(wasabi_->GetConfig(ctx_, name), ErrorIs(rclone::ErrNotWasabiType));
  ASSERT_TRUE(rcd_->client->CreateConfig(ctx_, name + "x", {{"type", "b2"}, {"account", "K"}, {"account_id", "not-a-uuid"}}));
  auto back = b2_->GetConfig(ctx_, name + "x");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->account_id.is_nil());
}

TEST_F(S3ServerTest, RecreateWritesASecretlessRemote) {
  model::RemoteBackupTask task;
  task.id = tvorm::NewUuid();
  task.remote.type = "s3";
  const std::string name = TaskRemoteName(task.id);
  ASSERT_TRUE(s3_->CreateConfig(ctx_, {.name = name, .type = "s3", .access_key = "OLD", .region = "eu-west-1"}));
  ASSERT_TRUE(provider_->RecreateConfig(ctx_, task, std::nullopt));
  const auto raw = Stored(name);
  EXPECT_EQ(raw.Text("access_key_id"), "");
  EXPECT_FALSE(raw.contains("region"));
  EXPECT_NE(Log().find("recreated secretless remote " + name + " for task " + tvorm::ToString(task.id) + " (type=s3)"),
            std::string::npos)
      << Log();
  // A task without remote yet is recreated as well.
  task.id = tvorm::NewUuid();
  task.remote.type = "b2";
  ASSERT_TRUE(provider_->RecreateConfig(ctx_, task, std::nullopt));
  EXPECT_EQ(Stored(TaskRemoteName(task.id)).Text("type"), "b2");

  task.remote.type = "minio";
  EXPECT_THAT(provider_->RecreateConfig(ctx_, task, std::nullopt), ErrorIs(kErrNotSupported));
}

TEST_F(S3ServerTest, ListingsAndTheCheckOfAnEmptyOne) {
  const std::string name = Name();
  ASSERT_TRUE(b2_->CreateConfig(ctx_, {.name = name, .type = "b2", .access_key = "K"}));
  // Entries map to their last path element, in rclone's order.
  adapter_->list_answers.push_back(std::vector<rclone::DirEntry>{{.path = "bucket/b", .name = "b", .is_dir = true},
                                                                 {.path = "bucket/a", .name = "a", .is_dir = true}});
  auto listed = b2_->ListDir(ctx_, name, "bucket");
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].path, "bucket/b");
  EXPECT_EQ((*listed)[0].name, "b");
  auto calls = adapter_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body.at("fs").as_string(), name + ":");
  EXPECT_EQ(calls[0].body.at("opt").as_object().at("dirsOnly").as_bool(), true);

  // Empty: an existing folder lists as empty, a missing one is "directory not found".
  adapter_->list_answers.push_back(std::vector<rclone::DirEntry>{});
  adapter_->stat_answers.push_back(std::optional<rclone::DirEntry>(rclone::DirEntry{.path = "bucket/e", .is_dir = true}));
  listed = b2_->ListDir(ctx_, name, "bucket/e");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  adapter_->list_answers.push_back(std::vector<rclone::DirEntry>{});
  adapter_->stat_answers.push_back(std::optional<rclone::DirEntry>());
  EXPECT_THAT(b2_->ListDir(ctx_, name, "bucket/missing"), ErrorIs(kErrDirNotFound));

  // A destination not stored yet: both calls carry its parameters in place of a remote.
  adapter_->ClearCalls();
  adapter_->list_answers.push_back(std::vector<rclone::DirEntry>{});
  adapter_->stat_answers.push_back(std::optional<rclone::DirEntry>());
  EXPECT_THAT(wasabi_->ListDirWithOverwriteRemote(ctx_, {.type = "wasabi", .access_key = "W", .region = "eu-west-1"}, "x"),
              ErrorIs(kErrDirNotFound));
  calls = adapter_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.body.at("fs").as_object().at("provider").as_string(), "Wasabi") << call.op;
    EXPECT_EQ(call.body.at("fs").as_object().at("access_key_id").as_string(), "W") << call.op;
  }
}

TEST_F(S3ServerTest, StatOfAnS3RemoteWithoutRegionAsksWhereTheBucketIs) {
  const std::string name = Name();
  ASSERT_TRUE(s3_->CreateConfig(ctx_, {.name = name, .type = "s3", .access_key = "AK0"}));
  adapter_->list_answers.push_back(std::vector<rclone::DirEntry>{});
  adapter_->stat_answers.push_back(std::optional<rclone::DirEntry>(rclone::DirEntry{.path = "photos/2024", .is_dir = true}));
  ASSERT_TRUE(s3_->ListDir(ctx_, name, "photos/2024"));
  EXPECT_EQ(locator_->asked, std::vector<std::string>{"AK0 photos"});
  auto calls = adapter_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].op, "stat");
  const auto& fs = calls[1].body.at("fs").as_object();
  EXPECT_EQ(fs.at("region").as_string(), "ap-south-1");
  EXPECT_EQ(fs.at("location_constraint").as_string(), "ap-south-1");
  EXPECT_EQ(calls[1].body.at("remote").as_string(), "photos/2024");
}

TEST_F(S3ServerTest, MkdirTakesTheLastRegionGiven) {
  const std::string name = Name();
  ASSERT_TRUE(s3_->CreateConfig(ctx_, {.name = name, .type = "s3", .access_key = "AK"}));
  adapter_->mkdir_error = pellix::Error("stop");
  (void)s3_->Mkdir(ctx_, name, "new-bucket", {{.region = "eu-west-1"}, {.region = ""}});
  (void)wasabi_->Mkdir(ctx_, name, "w", {{.region = "eu-west-1"}});
  auto calls = adapter_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  const auto& fs = calls[0].body.at("fs").as_object();
  EXPECT_EQ(fs.at("region").as_string(), "eu-west-1");
  EXPECT_EQ(fs.at("location_constraint").as_string(), "eu-west-1");
  EXPECT_EQ(fs.at("access_key_id").as_string(), "AK");
  EXPECT_EQ(calls[1].body.at("fs").as_string(), name + ":") << "Wasabi sends no overwrite of its own";
}

TEST_F(S3ServerTest, MovesCreateAndDeleteEmptySourceFolders) {
  const std::string name = Name();
  ASSERT_TRUE(b2_->CreateConfig(ctx_, {.name = name, .type = "b2", .access_key = "K"}));
  adapter_->move_answer = pellix::Ok();
  ASSERT_TRUE(b2_->MoveDir(ctx_, name, "b/old", "b/new"));
  adapter_->move_answer = pellix::Status(pellix::Fail(pellix::WithDetail(
      pellix::Error("rclone error"), RcloneError{.err_msg = "directory not found", .status = 404})));
  EXPECT_THAT(b2_->MoveDir(ctx_, name, "b/gone", "b/new"), ErrorIs(kErrDirNotFound));
  auto calls = adapter_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].body.at("srcFs").as_string(), name + ":b/old");
  EXPECT_EQ(calls[0].body.at("dstFs").as_string(), name + ":b/new");
  EXPECT_EQ(calls[0].body.at("createEmptySrcDirs").as_bool(), true);
  EXPECT_EQ(calls[0].body.at("deleteEmptySrcDirs").as_bool(), true);
}

TEST_F(S3ServerTest, RunHooksHandOnlyTheSecret) {
  struct Case {
    std::shared_ptr<ExecutePreSyncHook> hook;
    rclone::RawConfig raw;
    std::string typ, key, value;
    bool fast_list;
  };
  const std::vector<Case> cases = {
      {NewS3ServerSyncExecuteHook(provider_), {{"type", "s3"}, {"secret_access_key", "S3SECRET"}, {"access_key_id", "A"}}, "s3",
       "secret_access_key", "S3SECRET", false},
      {NewWasabiServerSyncExecuteHook(provider_), {{"type", "s3"}, {"secret_access_key", "WSECRET"}}, "s3", "secret_access_key",
       "WSECRET", false},
      {NewB2ServerSyncExecuteHook(provider_), {{"type", "b2"}, {"key", "B2KEY"}, {"account", "K"}}, "b2", "key", "B2KEY", true},
  };
  for (const auto& c : cases) {
    adapter_->overwrite_raw = c.raw;
    ExecuteSyncParameters params;
    params.remote_name = "task-x";
    ASSERT_TRUE(c.hook->PreSync(ctx_, params)) << c.typ;
    ASSERT_TRUE(params.overwrite_remote.has_value());
    EXPECT_EQ(params.overwrite_remote->typ, c.typ);
    EXPECT_EQ(params.overwrite_remote->params, (std::map<std::string, std::string>{{c.key, c.value}}));
    EXPECT_EQ(params.extra_args, c.fast_list ? std::vector<std::string>{"--fast-list"} : std::vector<std::string>{});
  }
  // A secret that is no text.
  adapter_->overwrite_raw = rclone::RawConfig{{"type", "b2"}, {"key", boost::json::array{1}}};
  ExecuteSyncParameters params;
  auto st = NewB2ServerSyncExecuteHook(provider_)->PreSync(ctx_, params);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("parameter key: ")) << st.error().message();

  // A wrongly registered manager.
  auto wrong = std::make_shared<S3Provider>();
  wrong->Register(model::kRemoteS3, b2_);
  wrong->Register(model::kRemoteWasabi, s3_);
  wrong->Register(model::kRemoteB2, wasabi_);
  EXPECT_THAT(NewS3ServerSyncExecuteHook(wrong)->PreSync(ctx_, params), ErrorIs(kErrNotS3Manager));
  EXPECT_THAT(NewWasabiServerSyncExecuteHook(wrong)->PreSync(ctx_, params), ErrorIs(kErrNotWasabiManager));
  EXPECT_THAT(NewB2ServerSyncExecuteHook(wrong)->PreSync(ctx_, params), ErrorIs(kErrNotB2Manager));
  EXPECT_THAT(NewS3ServerSyncExecuteHook(std::make_shared<S3Provider>())->PreSync(ctx_, params), ErrorIs(kErrNotSupported));
}

}  // namespace
}  // namespace tavix::remotebackup
