// The remote configuration manager and the kind detection against a real rclone daemon:
// object-store and local remotes through their real managers, SMB and cloud-drive
// remotes through small managers that store in the same daemon.
#include "internal/remotebackup/remote_config.h"

#include <gtest/gtest.h>

#include "internal/remotebackup/destination.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/s3_server.h"
#include "internal/remotebackup/servers_fakes_test.h"
#include "internal/remotebackup/testing/quiet_options.h"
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

// A table first drives RemoteTypeOf on hand-written parameters; the RemoteConfigTest cases then
// drive one configuration manager, built in SetUp, against the daemon. Those cases store their
// remotes directly, through a destination manager or the client, so the call being tested is the
// only one that goes through mgr_. The outcome is mostly read back through rc_, which shows what
// the daemon holds and not just what the manager reported. Where a change returns an undo step,
// several cases run it and read the daemon again.
TEST(RemoteTypeOfTest, KindsFromStoredParameters) {
  struct Case {
    rclone::RawConfig raw;
    std::string kind;                      // when it succeeds
    // Null in the rows that list two values, and null is what selects the success branch of the
    // loop below.
    const pellix::Sentinel* err = nullptr;  // else
  };
  // Three rules meet in this table. Both rows that store the device-id key expect "knav", the smb
  // row without it "smb". An s3 row needs a provider, and a missing one gives the same error as an
  // unlisted one. A "type" that is present but a number is a different failure from no "type" at
  // all.
  const std::vector<Case> cases = {
      {{{"type", "b2"}}, "b2"},
      {{{"type", "s3"}, {"provider", "AWS"}}, "s3"},
      {{{"type", "s3"}, {"provider", "Wasabi"}}, "wasabi"},
      {{{"type", "s3"}}, "", &kErrProviderNotSupported},
      {{{"type", "s3"}, {"provider", "Minio"}}, "", &kErrProviderNotSupported},
      {{{"type", "smb"}}, "smb"},
      {{{"type", "smb"}, {"__tavix-drive_tavix-device-id", ""}}, "knav"},
      {{{"type", "smb"}, {"__tavix-drive_tavix-device-id", "dev-1"}}, "knav"},
      {{{"type", "drive"}}, "googleDrive"},
      {{{"type", "local"}}, "local"},
      {{{"type", "dropbox"}}, "dropbox"},
      {{{"type", "onedrive"}}, "oneDrive"},
      {{{"type", "sftp"}}, "", &kErrTypeNotSupported},
      {{{"host", "h"}}, "", &kErrTypeNotFound},
      {{{"type", 7}}, "", &kErrInvalidType},
  };
  for (const auto& c : cases) {
    auto got = RemoteTypeOf(c.raw);
    if (c.err == nullptr) {
      // The value is dereferenced next, so a failed result has to leave the test here; this ends
      // the whole table, while a mismatch in the error branch lets the remaining rows run.
      ASSERT_TRUE(got) << c.kind << ": " << got.error().message();
      EXPECT_EQ(*got, c.kind);
    } else {
      EXPECT_THAT(got, ErrorIs(*c.err)) << c.kind;
    }
  }
}

// GoogleTest makes a new fixture object for each case, so a fake's get_error or the entries of the
// call log do not carry over to the next one. The registries and the call log are made by their
// member initialisers because SetUp already uses them.
class RemoteConfigTest : public testing::DaemonSuite {
 protected:
  void SetUp() override {
    DaemonSuite::SetUp();
    // A fatal assertion in the base SetUp returns only from that function. Without this check the
    // next line would go on to use rcd_ after a failed start.
    if (HasFatalFailure()) return;
    rc_ = rcd_->client;
    // The object-store managers write through this wrapper, while the detector, the local manager
    // and the checks use rc_ itself. Both lead to the same daemon, so a remote stored by one is
    // found by the other.
    adapter_ = std::make_shared<testing::RecordingAdapter>(rc_);
    const S3ServerSettings settings{.connection_timeout = seconds(30), .rclone_operation_timeout = seconds(30)};
    s3_->Register(model::kRemoteS3, NewS3ServerManager({.adapter = adapter_, .settings = settings}));
    s3_->Register(model::kRemoteWasabi, NewWasabiServerManager({.adapter = adapter_, .settings = settings}));
    s3_->Register(model::kRemoteB2, NewB2ServerManager({.adapter = adapter_, .settings = settings}));
    dropbox_ = std::make_shared<testing::DaemonOAuth2Manager>("dropbox", rc_, calls_);
    // Dropbox is the only cloud drive registered, and MissingRemotes depends on that: its remote
    // of type "drive" has a known kind but no manager. Registering a Google Drive manager here
    // would break that case.
    oauth2_->Register(model::kRemoteDropbox, dropbox_);
    smb_ = std::make_shared<testing::DaemonSMBManager>(rc_, calls_);
    local_ = rbtest::QuietLocalServerManager({.rclone = rc_, .settings = {.rclone_operation_timeout = seconds(30)}});
    // It writes to the same call log as the SMB and dropbox managers, so one comparison of the log
    // shows which of them served a name.
    cred_ = std::make_shared<testing::FakeCredentialProvider>(calls_);
    mgr_ = NewRemoteConfigManager({.detector = NewRemoteTypeDetector(rc_),
                                   .smb = smb_,
                                   .local = local_,
                                   .oauth2 = oauth2_,
                                   .s3 = s3_,
                                   .cred_providers = {cred_}});
  }

  // Eight characters of a new UUID keep the names apart: a UUID starting 3f2a9c1e gives
  // "tmp-1700000000-3f2a9c1e". Nothing is stored by making a name, so a case can also use one as a
  // source that does not exist.
  static std::string TempName() { return "tmp-1700000000-" + tvorm::ToString(tvorm::NewUuid()).substr(0, 8); }
  // Stores under whatever name it is given, so cases use it for temporary remotes and for a task's
  // own remote alike. The dereference of Get relies on the registration in SetUp. A failed
  // assertion here leaves only the helper: it marks the case as failed, but the caller runs on.
  void CreateS3(const std::string& name, const std::string& access_key, const std::string& region, const std::string& root = "") {
    auto mgr = *s3_->Get(model::kRemoteS3);
    ASSERT_TRUE(mgr->CreateConfig(ctx_, {.name = name, .type = "s3", .access_key = access_key, .secret_key = "",
                                          .region = region, .root_path = root, .parameters = {}, .account_id = account_}));
  }
  // The root path is fixed to "vault", which RecordsOfEachKind expects to read back.
  void CreateB2(const std::string& name, const std::string& key_id) {
    auto mgr = *s3_->Get(model::kRemoteB2);
    ASSERT_TRUE(mgr->CreateConfig(ctx_, {.name = name, .type = "b2", .access_key = key_id, .root_path = "vault"}));
  }
  // Any failure of GetConfig gives false, not only an unknown name; cases that care about the
  // reason match the error itself.
  bool Exists(const std::string& name) { return rc_->GetConfig(ctx_, name).has_value(); }

  std::shared_ptr<rclone::RcloneClient> rc_;
  std::shared_ptr<testing::RecordingAdapter> adapter_;
  std::shared_ptr<S3Provider> s3_ = std::make_shared<S3Provider>();
  std::shared_ptr<OAuth2ServerManagerProvider> oauth2_ = std::make_shared<OAuth2ServerManagerProvider>();
  std::shared_ptr<testing::CallLog> calls_ = std::make_shared<testing::CallLog>();
  std::shared_ptr<testing::DaemonOAuth2Manager> dropbox_;
  std::shared_ptr<testing::DaemonSMBManager> smb_;
  std::shared_ptr<LocalDestinationManager> local_;
  std::shared_ptr<testing::FakeCredentialProvider> cred_;
  std::shared_ptr<RemoteConfigManager> mgr_;
  // CreateS3 stores this id with the remote, and the copy made for the task has to return the same
  // one.
  model::Uuid account_ = tvorm::NewUuid();
  Context ctx_ = Context::Background();
};

TEST_F(RemoteConfigTest, DetectorReadsTheDaemon) {
  auto detector = NewRemoteTypeDetector(rc_);
  const std::string s3 = TempName();
  CreateS3(s3, "AKIA1", "eu-west-1");
  // The fallback turns a failed detection into an ordinary mismatch with "s3", so no separate
  // check is needed before reading the value.
  EXPECT_EQ(detector->GetRemoteType(ctx_, s3).value_or("?"), "s3");
  EXPECT_THAT(detector->GetRemoteType(ctx_, "no-such-remote"), ErrorIs(rclone::ErrConfigNotFound));

  const std::string bare = TempName();
  // Written through the client because the parameters must lack a provider. The type is a known
  // one, so detection gets as far as the provider before it fails.
  ASSERT_TRUE(rc_->CreateConfig(ctx_, bare, {{"type", "s3"}, {"access_key_id", "x"}}, {rclone::WithCreateConfigNonInteractive()}));
  EXPECT_THAT(detector->GetRemoteType(ctx_, bare), ErrorIs(kErrProviderNotSupported));
  // Every operation on it fails the same way.
  EXPECT_THAT(mgr_->GetRemote(ctx_, bare), ErrorIs(kErrProviderNotSupported));
  // Deletion needs the kind to choose a destination manager, so it stops before touching the
  // daemon and the remote is still there afterwards.
  EXPECT_THAT(mgr_->DeleteRemote(ctx_, bare), ErrorIs(kErrProviderNotSupported));
  EXPECT_TRUE(Exists(bare));
}

TEST_F(RemoteConfigTest, StaticRemoteIsACopyOfTheTemporaryOneAndItsUndoRemovesIt) {
  const std::string tmp = TempName();
  CreateS3(tmp, "AKIA2", "eu-west-1", "backups");
  const model::Uuid task = tvorm::NewUuid();
  // The temporary remote is only the source: its parameters end up under "task-" plus the task's
  // id, and the record returned is already the one of the new name.
  auto created = mgr_->CreateStaticRemote(ctx_, task, tmp);
  ASSERT_TRUE(created) << created.error().message();
  const std::string name = TaskRemoteName(task);
  EXPECT_EQ(created->remote.id, name);
  EXPECT_EQ(created->remote.type, "s3");
  EXPECT_EQ(created->remote.access_key, "AKIA2");
  EXPECT_EQ(created->remote.root_path, "backups");
  EXPECT_EQ(created->remote.account_id, account_);
  EXPECT_EQ(created->remote.transport, "");

  auto raw = rc_->GetConfig(ctx_, name);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->Text("region"), "eu-west-1");
  // The region is also stored as the location constraint here. For us-east-1 there is none, as the
  // delete case below checks.
  EXPECT_EQ(raw->Text("location_constraint"), "eu-west-1");
  EXPECT_EQ(raw->Text("__tavix-drive_root_path"), "backups");
  EXPECT_TRUE(Exists(tmp)) << "the temporary remote stays for the engine to delete";

  // The step is tested for presence before it is called, and its own result is checked as well,
  // since an undo can fail too.
  ASSERT_TRUE(created->undo);
  ASSERT_TRUE(created->undo());
  EXPECT_FALSE(Exists(name));
}

TEST_F(RemoteConfigTest, CredentialProviderNamesNeverReachTheDaemon) {
  const model::Uuid task = tvorm::NewUuid();
  // No remote of this name was stored in the daemon. Had the manager detected the kind first, the
  // call would have failed with ErrConfigNotFound, so success shows that the provider was asked
  // before the detector.
  auto created = mgr_->CreateStaticRemote(ctx_, task, "rsync-tmp-abc");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->remote.type, "rsync");
  EXPECT_TRUE(mgr_->GetRemote(ctx_, "rsync-tmp-abc"));
  EXPECT_TRUE(mgr_->DeleteRemote(ctx_, "rsync-tmp-abc"));
  // The comparison is exact, order included: one provider call for each manager call, and no entry
  // from the SMB or dropbox managers, which share this log.
  EXPECT_EQ(calls_->Take(), (std::vector<std::string>{"cred create rsync-tmp-abc", "cred get rsync-tmp-abc", "cred delete rsync-tmp-abc"}));
  EXPECT_FALSE(Exists(TaskRemoteName(task)));
}

TEST_F(RemoteConfigTest, LocalRemoteForAUser) {
  const model::Uuid task = tvorm::NewUuid(), user = tvorm::NewUuid();
  // Takes a user in place of a temporary remote, so there is nothing to copy; the user's id is
  // stored among the remote's parameters.
  auto created = mgr_->CreateStaticLocalRemote(ctx_, task, user);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->remote.type, "local");
  EXPECT_EQ(created->remote.id, TaskRemoteName(task));
  auto raw = rc_->GetConfig(ctx_, TaskRemoteName(task));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->Text("__tavix-drive_user"), tvorm::ToString(user));
  // This read goes through detection, unlike the one before it, and so also proves that the stored
  // parameters are recognised as a local remote.
  auto read = mgr_->GetRemote(ctx_, TaskRemoteName(task));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->type, "local");
  ASSERT_TRUE(created->undo());
  EXPECT_FALSE(Exists(TaskRemoteName(task)));
}

TEST_F(RemoteConfigTest, RecordsOfEachKind) {
  const std::string knav = TempName();
  // A peer-console remote whose device id is empty is served as "knav" but recorded as "smb".
  ASSERT_TRUE(rc_->CreateConfig(ctx_, knav,
                                {{"type", "smb"}, {"host", "10.0.0.5"}, {"user", "ann"}, {"pass", "x"}, {"port", "1445"},
                                 {"__tavix-drive_tavix-device-id", ""}},
                                {rclone::WithCreateConfigNoObscure()}));
  auto r = mgr_->GetRemote(ctx_, knav);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->type, "smb");
  EXPECT_EQ(r->ip, "10.0.0.5");
  // The port was stored as the text "1445" and must come back as a number.
  EXPECT_EQ(r->port, 1445);
  EXPECT_EQ(r->username, "ann");
  EXPECT_FALSE(r->tavix_device_id.has_value());
  EXPECT_EQ(r->root_path, "");
  // The remote was written through rc_, so the read is the only entry. It shows that a "knav" kind
  // is served by the SMB manager.
  EXPECT_EQ(calls_->Take(), std::vector<std::string>{"smb get " + knav});

  const std::string peer = TempName();
  // With a device id given, the record keeps the kind "knav", although the same manager serves it.
  ASSERT_TRUE(smb_->CreateConfig(ctx_, {.name = peer, .host = "h", .user = "u", .pass = "p", .port = 445,
                                        .tavix_device_id = "dev-9", .root_path = "/Team"}));
  r = mgr_->GetRemote(ctx_, peer);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, "knav");
  EXPECT_EQ(r->tavix_device_id, "dev-9");
  EXPECT_EQ(r->root_path, "/Team");

  const std::string box = TempName();
  ASSERT_TRUE(dropbox_->CreateConfig(ctx_, {.name = box, .type = "dropbox", .account = "ann@x", .account_id = account_}));
  r = mgr_->GetRemote(ctx_, box);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, "dropbox");
  EXPECT_EQ(r->oauth2_account, "ann@x");
  EXPECT_EQ(r->account_id, account_);

  const std::string b2 = TempName();
  CreateB2(b2, "key-id-1");
  r = mgr_->GetRemote(ctx_, b2);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, "b2");
  EXPECT_EQ(r->access_key, "key-id-1");
  EXPECT_EQ(r->root_path, "vault");
}

TEST_F(RemoteConfigTest, MissingRemotes) {
  EXPECT_THAT(mgr_->GetRemote(ctx_, "task-" + tvorm::ToString(tvorm::NewUuid())), ErrorIs(rclone::ErrConfigNotFound));
  // Deleting a missing remote counts as success but has nothing to write back, so the result holds
  // an empty step. Callers have to test the step before they run it.
  auto undo = mgr_->DeleteRemote(ctx_, "task-" + tvorm::ToString(tvorm::NewUuid()));
  ASSERT_TRUE(undo);
  EXPECT_FALSE(*undo);
  // A kind without a manager fails with the registry's error.
  const std::string drive = TempName();
  // Detection succeeds for this type, so the error below comes from looking up the manager and not
  // from an unsupported type.
  ASSERT_TRUE(rc_->CreateConfig(ctx_, drive, {{"type", "drive"}}, {rclone::WithCreateConfigNonInteractive()}));
  EXPECT_THAT(mgr_->GetRemote(ctx_, drive), ErrorIs(kErrNotSupported));
  EXPECT_THAT(mgr_->CreateStaticRemote(ctx_, tvorm::NewUuid(), drive), ErrorIs(kErrNotSupported));
}

TEST_F(RemoteConfigTest, DeleteGivesAStepThatWritesTheRemoteBack) {
  const std::string name = TaskRemoteName(tvorm::NewUuid());
  CreateS3(name, "AKIA3", "us-east-1");
  auto undo = mgr_->DeleteRemote(ctx_, name);
  ASSERT_TRUE(undo) << undo.error().message();
  EXPECT_FALSE(Exists(name));
  ASSERT_TRUE(*undo);
  ASSERT_TRUE((*undo)());
  auto raw = rc_->GetConfig(ctx_, name);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->Text("access_key_id"), "AKIA3");
  EXPECT_EQ(raw->Text("region"), "us-east-1");
  // The restored remote must match what was deleted, and a us-east-1 remote carries no location
  // constraint.
  EXPECT_FALSE(raw->Text("location_constraint").has_value());
}

TEST_F(RemoteConfigTest, UpdateReplacesTheTaskRemoteAndItsUndoRestoresIt) {
  const std::string name = TaskRemoteName(tvorm::NewUuid());
  CreateS3(name, "AKIA-OLD", "eu-west-1");
  const std::string tmp = TempName();
  // A source of another kind makes the replacement visible: b2 keeps its key under "account", s3
  // under "access_key_id". Both the type and the key have to change, and to change back after the
  // undo.
  CreateB2(tmp, "b2-new");

  auto undo = mgr_->UpdateRemote(ctx_, name, tmp);
  ASSERT_TRUE(undo) << undo.error().message();
  auto raw = rc_->GetConfig(ctx_, name);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->Text("type"), "b2");
  EXPECT_EQ(raw->Text("account"), "b2-new");
  EXPECT_TRUE(Exists(tmp));

  ASSERT_TRUE((*undo)());
  raw = rc_->GetConfig(ctx_, name);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->Text("type"), "s3");
  EXPECT_EQ(raw->Text("access_key_id"), "AKIA-OLD");
}

TEST_F(RemoteConfigTest, UpdateFromAVanishedSourceKeepsTheOldRemote) {
  const std::string name = TaskRemoteName(tvorm::NewUuid());
  CreateS3(name, "AKIA-KEEP", "eu-west-1");
  // The fresh name was never stored, so the update fails when it asks for the source's kind. The
  // prefix checked below pins the failure to that step.
  auto undo = mgr_->UpdateRemote(ctx_, name, TempName());
  ASSERT_FALSE(undo);
  EXPECT_THAT(undo, ErrorIs(rclone::ErrConfigNotFound));
  EXPECT_TRUE(undo.error().message().starts_with("get temp remote type err: ")) << undo.error().message();
  auto raw = rc_->GetConfig(ctx_, name);
  ASSERT_TRUE(raw) << "the old remote is written back";
  EXPECT_EQ(raw->Text("access_key_id"), "AKIA-KEEP");
}

TEST_F(RemoteConfigTest, UpdateToACredentialProvider) {
  // No task remote: nothing changes.
  const std::string absent = TaskRemoteName(tvorm::NewUuid());
  auto undo = mgr_->UpdateRemote(ctx_, absent, "rsync-tmp-1");
  ASSERT_TRUE(undo);
  // Unlike DeleteRemote on a missing name, an update with nothing to change still returns a step
  // that can be run; it succeeds and creates nothing.
  ASSERT_TRUE(*undo);
  EXPECT_TRUE((*undo)());
  EXPECT_FALSE(Exists(absent));

  // A task remote: deleted, and the undo step writes it back.
  const std::string name = TaskRemoteName(tvorm::NewUuid());
  CreateS3(name, "AKIA-R", "eu-west-1");
  // The new credential lives with the provider, so the task is left with no remote in the daemon
  // until the undo runs.
  undo = mgr_->UpdateRemote(ctx_, name, "rsync-tmp-2");
  ASSERT_TRUE(undo) << undo.error().message();
  EXPECT_FALSE(Exists(name));
  ASSERT_TRUE((*undo)());
  auto raw = rc_->GetConfig(ctx_, name);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->Text("access_key_id"), "AKIA-R");
}

TEST_F(RemoteConfigTest, UpdateAcceptsAnUnusableCredentialOfTheOldRemote) {
  const std::string name = TaskRemoteName(tvorm::NewUuid());
  ASSERT_TRUE(dropbox_->CreateConfig(ctx_, {.name = name, .type = "dropbox", .account = "old@x"}));
  const std::string tmp = TempName();
  ASSERT_TRUE(dropbox_->CreateConfig(ctx_, {.name = tmp, .type = "dropbox", .account = "new@x"}));
  // Both reads fail for re-authentication: the old one is accepted, the source's is not.
  dropbox_->get_error = pellix::Error(kErrNeedReauth);
  auto undo = mgr_->UpdateRemote(ctx_, name, tmp);
  EXPECT_THAT(undo, ErrorIs(kErrNeedReauth));
  EXPECT_TRUE(undo.error().message().starts_with("get temp config err: ")) << undo.error().message();
  EXPECT_FALSE(Exists(name)) << "the old remote could not be read back, so there was nothing to restore";

  // Other failures of the old read stop before anything is deleted.
  ASSERT_TRUE(dropbox_->CreateConfig(ctx_, {.name = name, .type = "dropbox", .account = "old@x"}));
  // An error that is not kErrNeedReauth. The old configuration could not be restored later, so the
  // update gives up while the remote still exists.
  dropbox_->get_error = pellix::Error("daemon busy");
  undo = mgr_->UpdateRemote(ctx_, name, tmp);
  ASSERT_FALSE(undo);
  EXPECT_TRUE(undo.error().message().starts_with("get original config err: ")) << undo.error().message();
  EXPECT_TRUE(Exists(name));
}

TEST_F(RemoteConfigTest, StorageUsageOfADestination) {
  auto logs = std::make_shared<pellix::logger::MemoryWriter>();
  auto storage = NewRemoteStorageManager(
      {.rclone = rc_, .connection_timeout = seconds(30), .log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, logs)});
  const std::string name = TaskRemoteName(tvorm::NewUuid());
  ASSERT_TRUE(local_->CreateConfig(ctx_, {.name = name, .user = tvorm::NewUuid()}));
  auto usage = storage->GetStorageUsage(ctx_, name);
  ASSERT_TRUE(usage) << usage.error().message();
  // The numbers come from the disk the test runs on, so only their bounds can be checked; a full
  // disk may rightly report no free space.
  EXPECT_GT(usage->total, 0);
  EXPECT_GE(usage->free, 0);
  EXPECT_LE(usage->free, usage->total);
  // Guards the call of back() below, which needs at least one line.
  ASSERT_FALSE(logs->Lines().empty());
  EXPECT_NE(logs->Lines().back().find("get remote storage " + name + ": "), std::string::npos) << logs->Lines().back();
  EXPECT_FALSE(storage->GetStorageUsage(ctx_, "no-such-remote"));
}

}  // namespace
}  // namespace tavix::remotebackup
