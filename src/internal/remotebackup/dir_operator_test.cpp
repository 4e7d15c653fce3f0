// The directory operator: which manager serves each form of remote, and the wording of
// the remotes it cannot serve. Named remotes are stored in a real rclone daemon so that
// their kind is detected as in the daemon.
#include "internal/remotebackup/dir_operator.h"

#include <gtest/gtest.h>

#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/s3_server.h"
#include "internal/remotebackup/servers_fakes_test.h"
#include "internal/remotebackup/testing/quiet_options.h"
#include "internal/remotebackup/testsupport_test.h"
#include "pellix/testing/matchers.h"
#include "pkg/tvorm/codec.h"

namespace tavix::remotebackup {
namespace {

namespace rclone = pkg::rclone;
using pellix::Context;
using pellix::testing::ErrorIs;
using std::chrono::seconds;

class DirOperatorTest : public testing::DaemonSuite {
 protected:
  void SetUp() override {
    DaemonSuite::SetUp();
    if (HasFatalFailure()) return;
    rc_ = rcd_->client;
    adapter_ = std::make_shared<testing::RecordingAdapter>(rc_);
    const S3ServerSettings settings{.connection_timeout = seconds(30), .rclone_operation_timeout = seconds(30)};
    s3_->Register(model::kRemoteS3, NewS3ServerManager({.adapter = adapter_, .settings = settings}));
    s3_->Register(model::kRemoteB2, NewB2ServerManager({.adapter = adapter_, .settings = settings}));
    onedrive_ = std::make_shared<testing::DaemonOAuth2Manager>("onedrive", rc_, calls_);
    dropbox_ = std::make_shared<testing::DaemonOAuth2Manager>("dropbox", rc_, calls_);
    oauth2_->Register(model::kRemoteOneDrive, onedrive_);
    oauth2_->Register(model::kRemoteDropbox, dropbox_);
    smb_ = std::make_shared<testing::DaemonSMBManager>(rc_, calls_);
    local_ = rbtest::QuietLocalServerManager({.rclone = rc_, .settings = {.rclone_operation_timeout = seconds(30)}});
    ops_ = NewDirOperator({.detector = NewRemoteTypeDetector(rc_), .smb = smb_, .local = local_, .oauth2 = oauth2_, .s3 = s3_});
  }

  std::string Store(const rclone::RawConfig& raw) {
    const std::string name = "tmp-1700000000-" + tvorm::ToString(tvorm::NewUuid()).substr(0, 8);
    EXPECT_TRUE(rc_->CreateConfig(ctx_, name, raw, {rclone::WithCreateConfigNonInteractive(), rclone::WithCreateConfigNoObscure()}));
    return name;
  }
  static void ExpectInvalidRemote(const pellix::Status& st, const std::string& text) {
    EXPECT_THAT(st, ErrorIs(kErrInvalidRemote));
    if (!st) {
      EXPECT_EQ(st.error().message(), text);
    }
  }
  template <typename T>
  static void ExpectInvalidRemote(const pellix::Result<T>& r, const std::string& text) {
    EXPECT_THAT(r, ErrorIs(kErrInvalidRemote));
    if (!r) {
      EXPECT_EQ(r.error().message(), text);
    }
  }

  std::shared_ptr<rclone::RcloneClient> rc_;
  std::shared_ptr<testing::RecordingAdapter> adapter_;
  std::shared_ptr<S3Provider> s3_ = std::make_shared<S3Provider>();
  std::shared_ptr<OAuth2ServerManagerProvider> oauth2_ = std::make_shared<OAuth2ServerManagerProvider>();
  std::shared_ptr<testing::CallLog> calls_ = std::make_shared<testing::CallLog>();
  std::shared_ptr<testing::DaemonOAuth2Manager> onedrive_, dropbox_;
  std::shared_ptr<testing::DaemonSMBManager> smb_;
  std::shared_ptr<LocalDestinationManager> local_;
  std::shared_ptr<RemoteDirOperator> ops_;
  Context ctx_ = Context::Background();
};

TEST_F(DirOperatorTest, NamedRemotesGoToTheManagerOfTheirKind) {
  const std::string smb = Store({{"type", "smb"}, {"host", "h"}, {"user", "u"}, {"pass", "p"}});
  const std::string knav = Store({{"type", "smb"}, {"host", "h"}, {"user", "u"}, {"pass", "p"}, {"__tavix-drive_tavix-device-id", "d"}});
  const std::string od = Store({{"type", "onedrive"}, {"account", "a"}});

  auto listed = ops_->ListDir(ctx_, WithRemoteName(smb), "share");
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "smb-dir");
  ASSERT_TRUE(ops_->ListDir(ctx_, WithRemoteName(knav), "Team"));
  ASSERT_TRUE(ops_->ListDir(ctx_, WithRemoteName(od), ""));
  ASSERT_TRUE(ops_->MoveDir(ctx_, WithRemoteName(od), "a", "b"));
  ASSERT_TRUE(ops_->MoveDir(ctx_, smb, "x", "y"));  // the task engine's form
  // The task engine's listing gives the names.
  auto names = ops_->ListDir(ctx_, std::string_view(knav), "Team");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"smb-dir"});
  EXPECT_EQ(calls_->Take(), (std::vector<std::string>{"smb list " + smb + " share", "smb list " + knav + " Team",
                                                      "onedrive list " + od + " ", "onedrive move " + od + " a b",
                                                      "smb move " + smb + " x y", "smb list " + knav + " Team"}));
}

TEST_F(DirOperatorTest, ConfigurationsGoToTheManagerOfTheirType) {
  ASSERT_TRUE(ops_->ListDir(ctx_, WithSMBRemote({.name = "", .host = "10.1.1.1"}), "a"));
  ASSERT_TRUE(ops_->ListDir(ctx_, WithOAuth2Remote({.name = "", .type = "onedrive", .account = "ann"}), "b"));
  ASSERT_TRUE(ops_->ListDir(ctx_, WithOAuth2Remote({.name = "", .type = "dropbox", .account = "bob"}), "c"));
  EXPECT_EQ(calls_->Take(),
            (std::vector<std::string>{"smb list-config 10.1.1.1 a", "onedrive list-config ann b", "dropbox list-config bob c"}));

  // An object store not stored yet: its manager lists through an on-the-fly remote.
  adapter_->list_answers.push_back(std::vector<rclone::DirEntry>{{.path = "bucket", .name = "bucket", .is_dir = true}});
  auto listed = ops_->ListDir(ctx_, WithS3CompatibleRemote({.name = "", .type = "b2", .access_key = "KID"}), "");
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "bucket");
  auto calls = adapter_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body.at("fs").as_object().at("type").as_string(), "b2");
  EXPECT_EQ(calls[0].body.at("fs").as_object().at("account").as_string(), "KID");
}

TEST_F(DirOperatorTest, RemotesItCannotServe) {
  // The kind, not the server type.
  ExpectInvalidRemote(ops_->ListDir(ctx_, WithOAuth2Remote({.name = "", .type = "oneDrive"}), ""),
                      "invalid remote: unrecognized oauth2 server type: oneDrive");
  ExpectInvalidRemote(ops_->ListDir(ctx_, WithOAuth2Remote({.name = "", .type = "googledrive"}), ""),
                      "invalid remote: remote type googleDrive: not supported");
  ExpectInvalidRemote(ops_->ListDir(ctx_, WithS3CompatibleRemote({.name = "", .type = "minio"}), ""),
                      "invalid remote: unrecognized s3 compatible server type: minio");
  ExpectInvalidRemote(ops_->ListDir(ctx_, WithS3CompatibleRemote({.name = "", .type = "wasabi"}), ""),
                      "invalid remote: remote type wasabi: not supported");
  ExpectInvalidRemote(ops_->ListDir(ctx_, RemoteOption{}, ""), "invalid remote");
  ExpectInvalidRemote(ops_->MoveDir(ctx_, WithSMBRemote({.name = "x"}), "a", "b"), "invalid remote");

  const std::string box = Store({{"type", "dropbox"}});
  // Only object stores hold buckets: a folder asked of another is refused as such.
  auto made = ops_->Mkdir(ctx_, box, "new");
  EXPECT_THAT(made, ErrorIs(kErrNoBuckets));
  ExpectInvalidRemote(made, "destination does not hold buckets: invalid remote: unrecognized remote server type: dropbox");
  const std::string gd = Store({{"type", "drive"}});
  ExpectInvalidRemote(ops_->ListDir(ctx_, WithRemoteName(gd), ""), "invalid remote: remote type googleDrive: not supported");
  // A detection failure is returned unchanged.
  EXPECT_THAT(ops_->ListDir(ctx_, WithRemoteName("no-such"), ""), ErrorIs(rclone::ErrConfigNotFound));
  EXPECT_TRUE(calls_->Take().empty());
}

TEST_F(DirOperatorTest, ObjectStoresMakeFolders) {
  const std::string b2 = Store({{"type", "b2"}, {"account", "k"}, {"key", ""}});
  adapter_->mkdir_error = pellix::Error("stop here");  // never reach the cloud
  auto st = ops_->Mkdir(ctx_, b2, "bucket/dir", {{.region = "eu-west-1"}});
  ASSERT_FALSE(st);
  auto calls = adapter_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "mkdir");
  EXPECT_EQ(calls[0].body.at("fs").as_string(), b2 + ":");
  EXPECT_EQ(calls[0].body.at("remote").as_string(), "bucket/dir");
}

TEST_F(DirOperatorTest, LocalRemotesListForTheirUserWhenOneIsGiven) {
  const model::Uuid owner = tvorm::NewUuid(), other = tvorm::NewUuid();
  const std::string name = "task-" + tvorm::ToString(tvorm::NewUuid());
  ASSERT_TRUE(local_->CreateConfig(ctx_, {.name = name, .user = owner}));
  // Another user's remote is refused by the user-aware listing of the local manager.
  EXPECT_THAT(ops_->ListDir(ctx_, WithRemoteName(name, other), ""), ErrorIs(kErrInsufficientAccess));
}

}  // namespace
}  // namespace tavix::remotebackup
