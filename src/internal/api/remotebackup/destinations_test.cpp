// The destination routes over real PostgreSQL (accounts, peer devices, tasks), a real
// rclone remote-control daemon and real drive folders for destinations on this console;
// SMB servers, peer consoles, object stores, cloud drives and rsync servers are
// stand-ins of their managers and clients.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include <boost/json.hpp>

#include "internal/api/apitest/apitest.h"
#include "internal/api/failures.h"
#include "internal/api/remotebackup/destinations.h"
#include "internal/api/remotebackup/remotebackup.h"
#include "internal/api/remotebackup/routes_test.h"
#include "internal/drives/drives.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/remotebackup/account/account.h"
#include "internal/remotebackup/account/testing/quiet_options.h"
#include "internal/remotebackup/clean.h"
#include "internal/remotebackup/dir_operator.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/knav_comm.h"
#include "internal/remotebackup/task_manager.h"
#include "internal/remotebackup/local_server.h"
#include "internal/remotebackup/remote_config.h"
#include "internal/remotebackup/servers.h"
#include "internal/remotebackup/testing/quiet_options.h"
#include "internal/remotebackup/testsupport_test.h"
#include "internal/rsyncclient/credstore.h"
#include "internal/rsyncclient/rsyncclient.h"
#include "internal/tvpath/servicepath.h"
#include "internal/tvpath/tvpathtest.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/http/router/router.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/rclone/config.h"
#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/orm.h"

namespace tavix::api::remotebackup {
namespace {

namespace fs = std::filesystem;
namespace rc = tavix::rsyncclient;
using model::Uuid;
using pellix::Context;
using pellix::Status;

// The text form serves both the SQL parameters, which are bound as strings and cast with ::uuid,
// and the route targets and JSON bodies that the tests build by concatenation.
std::string S(const Uuid& id) { return tvorm::ToString(id); }

// Path and name are equal, as they are for an entry directly under a listed folder. The fakes
// return these paths without the parent in front, so a full path in a response was put together by
// the code under test.
std::vector<model::DirEntry> Folders(std::initializer_list<const char*> names) {
  std::vector<model::DirEntry> out;
  for (const char* n : names) out.push_back({.path = n, .name = n});
  return out;
}

// SMB servers: host "down" cannot be reached, host "nologon" refuses the login. Stored
// configurations are also written as rclone remotes, so that the directory operator
// finds their kind.
class FakeSMB final : public rb::SMBServerManager {
 public:
  explicit FakeSMB(std::shared_ptr<pkg::rclone::RcloneClient> rclone) : rclone_(std::move(rclone)) {}
  Status PreSync(const Context&, rb::ExecuteSyncParameters&) override { return pellix::Ok(); }
  // The rclone remote is written first, and PX_TRY returns early if the daemon refuses it, so
  // `stored` holds just the configurations that also exist as remotes. The lock is taken after
  // that call and is therefore not held while the daemon answers.
  Status CreateConfig(const Context& ctx, const model::SMBServerConfig& cfg) override {
    pkg::rclone::RawConfig raw;
    raw["type"] = "smb";
    raw["host"] = cfg.host;
    raw["user"] = cfg.user;
    // The device id is written only for a peer console. The remote of a plain SMB server carries
    // no such parameter, which is the difference the listing tests depend on when they expect a
    // peer to be asked or left alone.
    if (!cfg.tavix_device_id.empty()) raw[std::string(pkg::rclone::kParamDeviceID)] = cfg.tavix_device_id;
    PX_TRY(rclone_->CreateConfig(ctx, cfg.name, raw));
    std::lock_guard l(mu);
    stored[cfg.name] = cfg;
    return pellix::Ok();
  }
  Status DeleteConfig(const Context&, std::string_view) override { return pellix::Ok(); }
  // An unknown name is a failure and not an empty configuration, so a test that lists a remote
  // which was never made does not pass by accident.
  pellix::Result<model::SMBServerConfig> GetConfig(const Context&, std::string_view name) override {
    std::lock_guard l(mu);
    auto it = stored.find(std::string(name));
    if (it == stored.end()) return pellix::Failf("config not found");
    return it->second;
  }
  Status RecreatePasswordlessConfig(const Context&, const model::RemoteBackupTask&) override { return pellix::Ok(); }
  Status RecreateKNAVConfig(const Context&, const model::RemoteBackupTask&) override { return pellix::Ok(); }
  bool RemoteHasPassword(const Context&, const model::RemoteBackupTask&) override { return true; }
  Status UpdateConfig(const Context&, const model::SMBServerConfig&) override { return pellix::Ok(); }
  // The empty path is the root. "Team" and "Vault" are chosen against the peer's answer in SetUp,
  // which knows only "Team": the first entry gets drive states and the second stays plain.
  pellix::Result<std::vector<model::DirEntry>> ListDir(const Context&, std::string_view, std::string_view path) override {
    if (path.empty()) return Folders({"Team", "Vault"});
    return Folders({"sub"});
  }
  // This is the proof step of a connection: it takes a whole configuration and needs no stored
  // remote. The configuration is recorded before the outcome is chosen, so `tested` also counts
  // refused attempts, and an empty `tested` means that no server was contacted at all.
  pellix::Result<std::vector<model::DirEntry>> ListDirWithOverwriteRemote(const Context&, const model::SMBServerConfig& cfg,
                                                                         std::string_view path) override {
    std::lock_guard l(mu);
    tested.push_back(cfg);
    // This error is wrapped with "dial" while the two below are returned bare, so a caller has to
    // recognise the code through the wrapping and cannot compare the outermost error alone.
    if (cfg.host == "down") return pellix::Fail(pellix::Wrap(pellix::Error(rb::kErrSMBConnFailed), "dial"));
    if (cfg.host == "nologon") return pellix::Fail(rb::kErrLogonInvalid);
    if (path == "missing") return pellix::Fail(rb::kErrDirNotFound);
    return Folders({"a"});
  }
  Status MoveDir(const Context&, std::string_view, std::string_view, std::string_view) override { return pellix::Ok(); }
  // The mutex guards `stored` and `tested` inside the methods. Tests read both maps directly,
  // which relies on Serve having returned first, since it runs the handler within the call.
  std::mutex mu;
  std::map<std::string, model::SMBServerConfig> stored;
  std::vector<model::SMBServerConfig> tested;

 private:
  std::shared_ptr<pkg::rclone::RcloneClient> rclone_;
};

// Object stores: access key "badkey" is refused; a bucket named "Bad_Name" is refused by
// the store as an invalid name, "taken" exists already.
class FakeS3 final : public rb::S3CompatibleServerManager {
 public:
  // The provider ends up in the rclone remote and the regions are returned unchanged by
  // GetAllRegions, so two instances can play two kinds of object store with separate records.
  FakeS3(std::shared_ptr<pkg::rclone::RcloneClient> rclone, std::string provider, std::vector<rb::RemoteBackupRegion> regions)
      : rclone_(std::move(rclone)), provider_(std::move(provider)), regions_(std::move(regions)) {}
  // Only the type and the provider reach rclone. Keys, region and account id are kept in `stored`,
  // where a test can check exactly what the connect route passed on, including a secret that must
  // be empty.
  Status CreateConfig(const Context& ctx, const model::S3CompatibleServerConfig& cfg) override {
    pkg::rclone::RawConfig raw;
    raw["type"] = "s3";
    raw["provider"] = provider_;
    PX_TRY(rclone_->CreateConfig(ctx, cfg.name, raw));
    std::lock_guard l(mu);
    stored[cfg.name] = cfg;
    return pellix::Ok();
  }
  Status DeleteConfig(const Context&, std::string_view) override { return pellix::Ok(); }
  std::vector<rb::RemoteBackupRegion> GetAllRegions() const override { return regions_; }
  pellix::Result<model::S3CompatibleServerConfig> GetConfig(const Context&, std::string_view name) override {
    std::lock_guard l(mu);
    auto it = stored.find(std::string(name));
    if (it == stored.end()) return pellix::Failf("config not found");
    return it->second;
  }
  Status Mkdir(const Context&, std::string_view name, std::string_view path, const rb::DirCreateOptions& options) override {
    std::lock_guard l(mu);
    if (path == "Bad_Name") {
      // The error carries the store's own message and code as a detail. The bucket test expects
      // both in the response, the message as "msg" and E_INVALID_BUCKET_NAME in the metadata, with
      // status 400.
      pellix::Error err(rb::kS3CompatibleServerError, "bucket names are lower case");
      return pellix::Fail(pellix::WithDetail(std::move(err), rb::S3CompatibleServerError{
                                                                  .msg = "bucket names are lower case", .code = "E_INVALID_BUCKET_NAME"}));
    }
    if (path == "taken") return pellix::Fail(rb::kErrBucketAlreadyExists);
    // One line per bucket made, in the form remote:bucket@region, for example
    // "<id>:fresh@eu-west-1". With several options the last one's region counts, and without
    // options nothing follows the "@". Refused names return earlier, so `made` lists successes
    // only.
    made.push_back(std::string(name) + ":" + std::string(path) + "@" + (options.empty() ? "" : options.back().region));
    return pellix::Ok();
  }
  Status RecreateConfig(const Context&, const model::RemoteBackupTask&, const std::optional<model::RemoteBackupAccount>&) override {
    return pellix::Ok();
  }
  pellix::Result<std::vector<model::DirEntry>> ListDir(const Context&, std::string_view, std::string_view) override {
    return Folders({"bucket"});
  }
  // The refusal depends on the access key alone. As with the SMB fake, the configuration is
  // recorded first, so an attempt with bad keys can still be inspected.
  pellix::Result<std::vector<model::DirEntry>> ListDirWithOverwriteRemote(const Context&, const model::S3CompatibleServerConfig& cfg,
                                                                         std::string_view) override {
    std::lock_guard l(mu);
    tested.push_back(cfg);
    if (cfg.access_key == "badkey") return pellix::Fail(rb::kErrInvalidAccessKey);
    return Folders({"bucket"});
  }
  Status MoveDir(const Context&, std::string_view, std::string_view, std::string_view) override { return pellix::Ok(); }
  std::mutex mu;
  std::map<std::string, model::S3CompatibleServerConfig> stored;
  std::vector<model::S3CompatibleServerConfig> tested;
  std::vector<std::string> made;

 private:
  std::shared_ptr<pkg::rclone::RcloneClient> rclone_;
  std::string provider_;
  std::vector<rb::RemoteBackupRegion> regions_;
};

// A cloud drive that keeps its configurations in memory and, unlike the SMB and object store
// fakes, writes no rclone remote. GetConfig fails for every name, so tests read `stored` to see
// what a connection left behind.
class FakeDrive final : public rb::OAuth2ServerManager {
 public:
  Status CreateConfig(const Context&, const model::OAuth2ServerConfig& cfg) override {
    std::lock_guard l(mu);
    stored[cfg.name] = cfg;
    return pellix::Ok();
  }
  Status DeleteConfig(const Context&, std::string_view) override { return pellix::Ok(); }
  pellix::Result<model::OAuth2ServerConfig> GetConfig(const Context&, std::string_view) override { return pellix::Failf("none"); }
  Status Mkdir(const Context&, std::string_view, std::string_view, const rb::DirCreateOptions&) override { return pellix::Ok(); }
  Status RecreateConfig(const Context&, const model::RemoteBackupTask&, const std::optional<model::RemoteBackupAccount>&) override {
    return pellix::Ok();
  }
  Status RevokeToken(const Context&, std::string_view) override { return pellix::Ok(); }
  std::string ServerType() const override { return "dropbox"; }
  pellix::Result<std::vector<model::DirEntry>> ListDir(const Context&, std::string_view, std::string_view) override {
    return Folders({"Apps"});
  }
  pellix::Result<std::vector<model::DirEntry>> ListDirWithOverwriteRemote(const Context&, const model::OAuth2ServerConfig& cfg,
                                                                         std::string_view) override {
    // The token is compared in its opened form: an account whose credential is "enc:tok" reaches
    // this line as "tok" and passes, while "enc:old" arrives as "old" and is refused. A caller
    // that forgot to decrypt would be refused too.
    if (cfg.token != "tok") return pellix::Fail(rb::kErrInvalidToken);
    return Folders({"Apps"});
  }
  Status MoveDir(const Context&, std::string_view, std::string_view, std::string_view) override { return pellix::Ok(); }
  std::mutex mu;
  std::map<std::string, model::OAuth2ServerConfig> stored;
};

// An rsync server: the password "secret" works over "daemon" and "sshPath"; over "ssh"
// it fails with `ssh_failure`. Modules, module folders and plain folders are fixed.
class FakeRsync final : public rc::Client {
 public:
  // The recorded line keeps module and path apart with "|", so "dir daemon photos|2024" shows
  // where the route split the path. The module "gone" yields the not-found error that the daemon
  // test expects as a 404.
  pellix::Result<std::vector<rc::DirEntry>> ListDir(const Context&, const rc::RemoteConfig& cfg, const std::string& module,
                                                    const std::string& path) override {
    Record("dir " + cfg.transport + " " + module + "|" + path);
    if (module == "gone") return pellix::Fail(rc::SrcNotFoundError("No such file or directory"));
    return Entries();
  }
  pellix::Result<std::vector<rc::DirEntry>> ListDirPath(const Context&, const rc::RemoteConfig& cfg, const std::string& path) override {
    Record("path " + cfg.transport + " " + path);
    return Entries();
  }
  pellix::Result<std::vector<rc::RemoteModule>> ListModules(const Context&, const rc::RemoteConfig& cfg) override {
    // The password is part of the record so that a test can tell that a task's secret was opened
    // before use: the stored "enc:pw" must show up here as "modules daemon pw".
    Record("modules " + cfg.transport + " " + cfg.password);
    if (cfg.host == "refusing") return pellix::Fail(rc::ConnError("connection refused", "ssh", 22));
    // The comments cover the cases of RsyncModuleDriveType: none at all, a kind followed by ":"
    // and more text, a bare kind, and "tavix:sharedx", which merely begins like a kind and must
    // not count as one.
    return std::vector<rc::RemoteModule>{{"photos", "", false},
                                         {"team", "tavix:shared:projects", false},
                                         {"ada", "tavix:personal", true},
                                         {"odd", "tavix:sharedx", false}};
  }
  Status Sync(const Context&, const rc::RemoteConfig&, const rc::SyncParams&,
              const std::function<void(const rc::SyncProgress&)>&) override {
    return pellix::Ok();
  }
  Status TestConnection(const Context&, const rc::RemoteConfig& cfg) override {
    Record("test " + cfg.transport);
    // The password is checked before `ssh_failure`, so a wrong password gives an authentication
    // error even when a connection error is set for "ssh". That lets one test cover both the
    // fallback to "sshPath" and the refusal that must not fall back.
    if (cfg.password != "secret") return pellix::Fail(rc::AuthError("Permission denied, please try again."));
    if (cfg.transport == rc::kTransportSSH && ssh_failure) return pellix::Fail(*ssh_failure);
    return pellix::Ok();
  }
  // Returns a copy made under the lock, so the caller can compare it or take back() while the
  // original stays guarded.
  std::vector<std::string> Calls() {
    std::lock_guard l(mu);
    return calls;
  }
  // Unset means that "ssh" works like the other transports. Tests set it after SetUp, and it is
  // read anew on each TestConnection.
  std::optional<pellix::Error> ssh_failure;

 private:
  // One folder and one plain file, so a listing that is meant to show folders only must drop
  // notes.txt and answer with "2024" alone.
  static std::vector<rc::DirEntry> Entries() {
    return {{.name = "2024", .path = "2024", .is_dir = true}, {.name = "notes.txt", .path = "notes.txt", .is_dir = false}};
  }
  // Takes the lock itself. The mutex is not recursive, so a method that already holds it must not
  // call this.
  void Record(std::string s) {
    std::lock_guard l(mu);
    calls.push_back(std::move(s));
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

// Reports every drive as unlocked, so no local listing in these tests can fail because of a locked
// drive.
class NoLocks final : public rb::DriveLockCheck {
 public:
  pellix::Result<bool> IsLocked(const std::string&) override { return false; }
};

// Accepts any well-formed id and returns a user with nothing but that id set. The parse result is
// dereferenced unchecked, so the id has to be a valid UUID; the fixture's user ids are.
class Identity final : public rb::UserDirectory {
 public:
  pellix::Result<model::TavosUser> GetUser(std::string_view id) const override {
    model::TavosUser u;
    u.id = *tvorm::ParseUuid(id);
    return u;
  }
};

// A reversible marker in place of encryption: "pw" becomes "enc:pw", and substr(4) cuts the four
// characters of "enc:" off again. Text without the marker fails to open, which is how tests make a
// credential that needs a new sign-in, by storing "garbled".
class Cryptor final : public model::AccountCredentialCryptor {
 public:
  pellix::Result<std::string> Encrypt(std::string_view t) override { return "enc:" + std::string(t); }
  pellix::Result<std::string> Decrypt(std::string_view t) override {
    if (!t.starts_with("enc:")) return pellix::Failf("cannot decrypt");
    return std::string(t.substr(4));
  }
};

// A peer console that hands out one credential and reports its drives' states.
class StatesComm final : public rb::KNAVCommManager {
 public:
  pellix::Result<rb::DriveMagicSMBCredential> GetSMBCredential(const Context&, std::string_view, std::string_view sso) override {
    // A refusal set by a test wins over the check for an empty single-sign-on id. A test of the
    // empty id must therefore clear `refusal` first, or it would see the peer's refusal instead.
    if (refusal) return pellix::Fail(rb::NewSMBCredentialError(refusal->first, refusal->second));
    if (sso.empty()) return pellix::Failf("empty sso id");
    return cred;
  }
  // Gives the same answer as the plain credential call, so the tests do not depend on which of the
  // two the route picks.
  pellix::Result<rb::DriveMagicSMBCredential> GetShadowUserSMBCredential(const Context& ctx, std::string_view device,
                                                                         std::string_view sso) override {
    return GetSMBCredential(ctx, device, sso);
  }
  pellix::Result<std::map<std::string, rb::RemoteDriveState>> GetRemoteDriveStates(const Context&, std::string_view,
                                                                                   std::string_view sso,
                                                                                   const std::vector<std::string>& names,
                                                                                   const std::vector<std::string>&) override {
    std::lock_guard l(mu);
    // Keeps who asked and for how many drives: "sso-ada:2" stands for Ada's request about Team and
    // Vault. It is recorded before `states_down` is looked at, so a request that then fails is
    // counted as well.
    asked.push_back(std::string(sso) + ":" + std::to_string(names.size()));
    if (states_down) return pellix::Failf("peer unreachable");
    return states;
  }
  void InitDriveMagicUsers() override {}
  void RegisterDM(clouddm::Registrator&) override {}
  std::vector<std::string> Asked() {
    std::lock_guard l(mu);
    return asked;
  }
  rb::DriveMagicSMBCredential cred;
  std::map<std::string, rb::RemoteDriveState> states;
  // The peer's message and its code, in that order. Unset means that the peer hands out `cred`.
  std::optional<std::pair<std::string, std::string>> refusal;
  bool states_down = false;

 private:
  // Guards `asked` only. The public fields above are set by the test between requests and read
  // without a lock.
  std::mutex mu;
  std::vector<std::string> asked;
};

// The id of this console itself, returned by the device_id hook and handed to the run files as
// "own", so that a case there can name this console as the peer.
constexpr std::string_view kOwnDevice = "dev-self";

// Ada and Mia manage the console, Ned does not. Ada has a shared drive Team on pool p1.
class DestinationRoutes : public rb::testing::WithRcloneDaemon<model::modeltest::MigratedTest> {
 protected:

  // Builds the fixture from the bottom up: database rows and path lookups, then the managers, then
  // the dependencies, and the routes last. TeamData needs the Team row and the path lookups, and
  // the directory operator needs the managers it is given, so new steps have to respect that
  // order.
  void SetUp() override {
    MigratedTest::SetUp();
    // A fatal failure in SetUp makes googletest skip the test body, so a missing daemon shows as
    // this one message and not as a row of unrelated failures.
    ASSERT_TRUE(rcd_->up) << "rclone daemon did not come up";
    // This cryptor is process-wide and has to go in before accounts are read or written. TearDown
    // takes it out again.
    model::SetAccountCredentialCryptor(std::make_shared<Cryptor>());
    // The rows of runs, accounts, roles and memberships go before the drives, users and policies
    // they refer to. The three user ids are fixed, so rows left by an earlier test could collide
    // with the inserts below.
    ExecScript(
        "DELETE FROM remote_backup_task_runs; DELETE FROM remote_backup_tasks; DELETE FROM remote_backup_accounts; "
        "DELETE FROM remote_backup_tavix_devices; DELETE FROM shared_drives_users_roles; DELETE FROM groups_drives_roles; "
        "DELETE FROM shared_drives; DELETE FROM groups_users; DELETE FROM users; DELETE FROM policies;");
    // Drive paths now resolve below the temporary directory and not the machine's real root. The
    // setting is global, so TearDown must put "/" back.
    tvpath::SetHostRoot(host_.path().string());
    lookups_ = std::make_shared<tvpath::tvpathtest::FakeLookups>();
    tvpath::InitMultiPool(lookups_, [] { return pellix::Result<std::string>(std::string("p1")); });
    drives_ = std::make_shared<const drives::Drives>(Db(), drives::NoGroups());
    for (auto [id, name] : {std::pair{ada_, "ada"}, {mia_, "mia"}, {ned_, "ned"}}) AddUser(id, name);
    // Ned gets a user row but no membership in the manager group, which makes him the caller that
    // the management routes turn away. A test that needs him past that check adds the membership
    // itself.
    for (const auto& id : {ada_, mia_}) {
      Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid) ON CONFLICT DO NOTHING",
           S(model::kManagerGroupID), S(id));
    }
    team_ = tvorm::NewUuid();
    Exec("INSERT INTO shared_drives (id, quota, type, name, on_disk_name, storage_pool_id, status) "
         "VALUES ($1::uuid, 1, 'shared', 'Team', 'team_dir', 'p1', 'active')",
         S(team_));
    // The lookup must name the same pool and directory as the row inserted above, p1 and team_dir.
    // If the two differ, the path of the drive no longer matches its record.
    lookups_->shared["Team"] = {.pool_id = "p1", .dir_name = "team_dir"};
    // Only Ada gets a role on Team. Mia is a manager too but has none, so being a manager and
    // having access to a drive stay separate in the tests.
    Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1::uuid, $2::uuid, $3::uuid)",
         S(team_), S(ada_), S(model::kEditorRoleID));
    // These are real folders on disk, because the local destination manager lists the file system
    // itself. "daily" is the entry that the test of local destinations expects under "backups".
    fs::create_directories(TeamData() / "backups" / "daily");

    smb_ = std::make_shared<FakeSMB>(rcd_->client);
    s3_mgr_ = std::make_shared<FakeS3>(rcd_->client, "AWS", std::vector<rb::RemoteBackupRegion>{{"us-east-1", "US East (N. Virginia)"}});
    wasabi_mgr_ = std::make_shared<FakeS3>(rcd_->client, "Wasabi", std::vector<rb::RemoteBackupRegion>{{"eu-central-1", "Amsterdam"}});
    auto s3 = std::make_shared<rb::S3Provider>();
    s3->Register(model::kRemoteS3, s3_mgr_);
    s3->Register(model::kRemoteWasabi, wasabi_mgr_);
    // B2 shares the manager of plain S3, so the configurations of B2 connections are found in
    // `s3_mgr_->stored`. Wasabi has its own manager with its own region list.
    s3->Register(model::kRemoteB2, s3_mgr_);
    auto oauth2 = std::make_shared<rb::OAuth2ServerManagerProvider>();
    oauth2->Register(model::kRemoteDropbox, drive_);
    // The local manager is the real one, with its checks on drives and owners. Only its
    // collaborators for users, locks and write-once drives are simple test versions, and its
    // accounts root lies in the temporary directory.
    local_ = rb::NewLocalServerManager({.log = pellix::logger::Discard(),
                                        .db = Db(),
                                        .rclone = rcd_->client,
                                        .drives = drives_,
                                        .users = std::make_shared<Identity>(),
                                        .settings = {.connection_timeout = std::chrono::seconds(30),
                                                     .rclone_operation_timeout = std::chrono::seconds(10)},
                                        .locks = std::make_shared<NoLocks>(),
                                        .worm = std::make_shared<rb::rbtest::NoWormDrives>(),
                                        .accounts_root = host_.path().string()});
    // The detector reads the kind of a remote through the same rclone client that the SMB and
    // object store fakes write to. With another client, the remotes they create would not be
    // found.
    auto dirs = rb::NewDirOperator({.detector = rb::NewRemoteTypeDetector(rcd_->client),
                                    .smb = smb_,
                                    .local = local_,
                                    .oauth2 = oauth2,
                                    .s3 = s3});
    // The user name "ada-shadow" appears nowhere else in the setup, so finding it in a stored SMB
    // configuration proves that the login came from the peer and not from the request.
    comm_->cred = {.network_interfaces = {{.max_speed = "GbE", .link_speed = "GbE", .address = "10.9.9.9"}},
                   .port = 445,
                   .user = "ada-shadow",
                   .password = "pw",
                   .is_shadow_user = true};
    comm_->states = {{"Team", rb::RemoteDriveState{.acl = rb::RemoteDriveACL{"rbac", "ready"}, .worm = rb::RemoteDriveWorm{"compliance"}}}};

    deps_ = std::make_shared<Deps>();
    deps_->log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, log_lines_);
    deps_->db = Db();
    rb::TaskManagerOptions task_options{.log = pellix::logger::Discard(), .db = Db()};
    rb::rbtest::QuietCollaborators(task_options);
    tasks_ = rb::NewTaskManager(std::move(task_options));
    deps_->tasks = tasks_;
    deps_->accounts = rb::account::NewAccountManager(
        {.db = Db(), .cfg = std::make_shared<rb::account::accounttest::NoOAuth2Apps>(), .log = pellix::logger::Discard()});
    deps_->cryptor = std::make_shared<Cryptor>();
    // The lambda captures the fixture, so a test can flip `ned_unknown_` after SetUp and still be
    // heard. Only Ada has a single-sign-on id; for Mia it is empty, which leads the peer fake to
    // fail with "empty sso id".
    deps_->user_details = [this](const Context&, const Uuid& id) -> pellix::Result<model::User> {
      if (id == ned_ && ned_unknown_) return pellix::Fail(pellix::Wrap(kAccessProhibited, "user not found"));
      model::User u;
      u.id = id;
      u.sso_id = id == ada_ ? "sso-ada" : "";
      return u;
    };
    deps_->destinations = dirs;
    deps_->smb = smb_;
    deps_->knav = comm_;
    deps_->s3 = s3;
    deps_->oauth2 = oauth2;
    deps_->local = local_;
    deps_->rsync = rsync_;
    deps_->rsync_creds = creds_;
    deps_->device_id = [] { return std::string(kOwnDevice); };
    // The custom transport answers in place of the network. It records the URL with the
    // Authorization header and returns the current `b2_answer_`, so a test may change the answer
    // between two requests.
    deps_->b2_api = std::make_shared<pellix::restclient::Client>(pellix::restclient::Options{
        .base_url = "https://b2.invalid",
        .transport = [this](const pellix::restclient::Request& req, const std::string& url) -> pellix::Result<pellix::restclient::Response> {
          b2_seen_.push_back(url + " " + req.headers.Get("Authorization"));
          return b2_answer_;
        }});
    QuietCollaborators(*deps_);
    // Mounting comes last, once the dependencies above are filled in.
    router_ = MountRoutes(deps_);
  }

  // Undoes the two process-wide settings made in SetUp. Otherwise a later test in the same process
  // would resolve paths under a directory that belongs to this fixture, or go on using its
  // cryptor.
  void TearDown() override {
    tvpath::SetHostRoot("/");
    model::SetAccountCredentialCryptor(nullptr);
  }

  // The policy goes in first because the user row refers to it by id. The pool is given twice, in
  // the policy and in the path lookup, and both must say p1. SetUp has to create `lookups_` before
  // the first call.
  void AddUser(const Uuid& id, const std::string& name) {
    const Uuid profile = tvorm::NewUuid();
    Exec("INSERT INTO policies (id, name, type, enable, quota, storage_pool_id) VALUES ($1::uuid, $2, 'personal', true, 1, 'p1')",
         S(profile), name + "-profile");
    Exec("INSERT INTO users (id, username, status, applied_policy_id, created_at, updated_at) "
         "VALUES ($1::uuid, $2, 'active', $3::uuid, now(), now())",
         S(id), name, S(profile));
    lookups_->users[name] = "p1";
  }
  fs::path TeamData() const {
    auto d = drives_->GetDrive(Context::Background(), S(team_));
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and so do not
    // compile in a function that has a result.
    EXPECT_TRUE(d) << d.error().message();
    return d->DrivePath()->GetDataPath("").String();
  }

  struct Served {
    int status;
    boost::json::value body;
    std::string text;
  };
  // Sends the request through the whole router, so the access rules and the body checks of the
  // routes run as well. The user id travels in a header that SignInFromHeader turns into the
  // signed-in caller, which has to happen before the handler runs. A body that is not JSON leaves
  // `body` null while `text` still holds it.
  Served Serve(const std::string& method, const std::string& target, const Uuid& user, const std::string& body = "") {
    auto req = pellix::http::httptest::NewRequest(method, target, body);
    req.headers.Add("X-UserId", S(user));
    apitest::SignInFromHeader(req);
    pellix::http::httptest::ResponseRecorder w;
    router_->Router()->AsHandler()(w, req);
    boost::system::error_code ec;
    auto v = boost::json::parse(w.body(), ec);
    return {w.code(), ec ? boost::json::value() : v, w.body()};
  }
  // Connects and gives the remote id.
  std::string Connect(const std::string& body, const Uuid& user) {
    auto got = Serve("POST", "/api/v1/systems/remote-backup/connect", user, body);
    EXPECT_EQ(got.status, 200) << got.text;
    // A refused connection has no data.remoteId, and at() would throw on it. The empty id lets the
    // caller stop with its own ASSERT, after the response text has been reported above.
    if (got.status != 200) return {};
    return std::string(got.body.at("data").at("remoteId").as_string());
  }
  // Any answer without a "data" array gives an empty list, so an error response fails the
  // comparison in the test and does not throw.
  std::vector<std::string> Paths(const Served& s) {
    std::vector<std::string> out;
    if (!s.body.is_object() || !s.body.as_object().contains("data") || !s.body.at("data").is_array()) return out;
    for (const auto& e : s.body.at("data").as_array()) out.emplace_back(e.at("path").as_string());
    return out;
  }
  // The credential is written as given, without sealing it. Tests pass "enc:..." for one that
  // opens and "garbled" for one that does not. $2 is used twice, so the account name and the
  // remote account are the same text.
  Uuid AddAccount(const Uuid& owner, const std::string& type, const std::string& account, const std::string& credential) {
    const Uuid id = tvorm::NewUuid();
    Exec("INSERT INTO remote_backup_accounts (id, created_at, updated_at, account, user_id, remote_type, remote_account, "
         "credential, status) VALUES ($1::uuid, now(), now(), $2, $3::uuid, $4, $2, $5, 'active')",
         S(id), account, S(owner), type, credential);
    return id;
  }
  // Inserts the task through the ORM, so its nested remote and schedule are encoded by the model's
  // own table definition. The login is for an rsync daemon, which is why listing such a task at
  // its root asks for modules. No remote is created for it, whatever its type.
  Uuid AddTask(const std::string& type, std::optional<std::string> secret) {
    model::RemoteBackupTask t;
    t.id = tvorm::NewUuid();
    // The first eight characters of the fresh id keep the names of several tasks in one test
    // apart.
    t.name = "T-" + S(t.id).substr(0, 8);
    t.user_id = ada_;
    t.remote.type = type;
    t.remote.ip = "nas.example";
    t.remote.port = 873;
    t.remote.username = "backup";
    t.remote.transport = "daemon";
    t.remote.encrypted_secret = std::move(secret);
    // The schedule is filled in but disabled, since these tests only browse the task's
    // destination.
    t.schedule = model::SnapshotSchedule{.interval = 60, .weekdays = "1", .first_run_time = "01:00",
                                         .last_run_time = "01:00", .enable = false};
    t.source_dirs.items = {"photos"};
    t.destination_dir = "x";
    auto conn = Db()->Acquire(Context::Background());
    EXPECT_TRUE(conn);
    auto st = tvorm::Insert(*conn, model::RemoteBackupTaskTable(), t);
    EXPECT_TRUE(st) << st.error().message();
    return t.id;
  }
  // The values that the run files refer to by name. Someone who adds a name to a run file has to
  // add it here as well.
  std::map<std::string, std::string> Vars() const {
    return {{"ada", S(ada_)}, {"mia", S(mia_)}, {"ned", S(ned_)}, {"own", std::string(kOwnDevice)}};
  }
  // Each returned line is one mismatch and becomes its own non-fatal failure, so one run shows all
  // the mismatches that were reported.
  void RunFile(const std::string& name) {
    for (const auto& line : apitest::RunFileOf(fs::path(TAVIX_API_TESTDATA) / "remotebackup", name, Vars(),
                                               router_->Router()->AsHandler())) {
      ADD_FAILURE() << line;
    }
  }
  // Meant for count(*) queries, which give one row even on an empty table. With a query that
  // yields no row, at(0) throws.
  int Rows(const std::string& sql) { return std::stoi(Strings(sql).at(0)); }

  // The ids are constants, so the same user has the same id in every test. Team's id below is made
  // anew in each SetUp instead.
  Uuid ada_ = *tvorm::ParseUuid("b0b0b0b0-0000-4000-8000-000000000001");
  Uuid mia_ = *tvorm::ParseUuid("b0b0b0b0-0000-4000-8000-000000000002");
  Uuid ned_ = *tvorm::ParseUuid("b0b0b0b0-0000-4000-8000-000000000003");
  Uuid team_{};
  bool ned_unknown_ = false;
  pellix::testing::TempDir host_{"rb-dest-host"};
  std::shared_ptr<tvpath::tvpathtest::FakeLookups> lookups_;
  std::shared_ptr<const drives::Drives> drives_;
  std::shared_ptr<pellix::logger::MemoryWriter> log_lines_ = std::make_shared<pellix::logger::MemoryWriter>();
  std::shared_ptr<FakeSMB> smb_;
  std::shared_ptr<FakeS3> s3_mgr_, wasabi_mgr_;
  std::shared_ptr<FakeDrive> drive_ = std::make_shared<FakeDrive>();
  std::shared_ptr<rb::LocalDestinationManager> local_;
  std::shared_ptr<StatesComm> comm_ = std::make_shared<StatesComm>();
  std::shared_ptr<FakeRsync> rsync_ = std::make_shared<FakeRsync>();
  std::shared_ptr<rc::CredentialStore> creds_ = std::make_shared<rc::CredentialStore>();
  std::shared_ptr<rb::TaskManager> tasks_;
  std::vector<std::string> b2_seen_;
  // The default answer grants both listFiles and writeFiles, the two rights a key pair needs, so a
  // B2 connection passes unless a test replaces it.
  pellix::Result<pellix::restclient::Response> b2_answer_ = pellix::restclient::Response{
      .status = 200, .body = R"({"allowed": {"capabilities": ["listFiles", "writeFiles", "readFiles"]}})"};
  std::shared_ptr<Deps> deps_;
  std::shared_ptr<pellix::http::router::H> router_;
};


TEST_F(DestinationRoutes, ConnectRefusals) { RunFile("destinations_connect.txt"); }

TEST_F(DestinationRoutes, BrowsingRefusalsAndRegions) { RunFile("destinations_browse.txt"); }

// Follows one SMB connection from request to stored remote. The request names no port, and 445
// must appear both in the configuration that was proved and in the one that was kept; filling it
// in after the proof would leave the first check failing.
TEST_F(DestinationRoutes, SMBServerIsProvedThenStoredWithTheDefaultPort) {
  const std::string id = Connect(R"({"type": "smb", "user": "bob", "password": "pw", "host": "files.example", "rootPath": "share"})", ada_);
  EXPECT_TRUE(id.starts_with("tmp-")) << id;
  EXPECT_EQ(rb::GetConfigLifetime(id), rb::ConfigLifetime::kTemporary);
  // Exactly one proof per connection, and it covers the root path of the request, so a share that
  // does not exist is noticed at connect time.
  ASSERT_EQ(smb_->tested.size(), 1u);
  EXPECT_EQ(smb_->tested[0].port, 445);
  EXPECT_EQ(smb_->tested[0].root_path, "share");
  ASSERT_TRUE(smb_->stored.contains(id));
  EXPECT_EQ(smb_->stored[id].port, 445);
  EXPECT_EQ(smb_->stored[id].pass, "pw");
  // Two connections leave two configurations.
  const std::string again = Connect(R"({"Type": "smb", "User": "bob", "Password": "pw", "Host": "files.example", "Port": 1445})", ada_);
  EXPECT_NE(again, id);
  // This second request spells its keys with capitals and gives a port. The stored 1445 shows that
  // both were understood and that the default does not replace a port that was given.
  EXPECT_EQ(smb_->stored[again].port, 1445);
  // Listing an SMB server that is no peer console never asks a peer.
  auto root = Serve("GET", "/api/v1/systems/remote-backup/destinations/" + id + "/", ada_);
  ASSERT_EQ(root.status, 200) << root.text;
  EXPECT_EQ(Paths(root), (std::vector<std::string>{"Team", "Vault"}));
  EXPECT_TRUE(comm_->Asked().empty());
}

// Follows a peer console from connecting to listing. Its root combines two sources: the folder
// names come from the SMB listing, and the acl and worm objects come from the peer, matched by
// name. Vault has no state on the peer and therefore must have no "acl" key at all.
TEST_F(DestinationRoutes, PeerConsoleRootCarriesItsDriveStates) {
  const std::string id = Connect(
      R"({"type": "knav", "knavDeviceId": "dev-peer", "knavDeviceName": "Backup NAS", "knavDeviceModel": "TX-4"})", ada_);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(smb_->stored[id].tavix_device_id, "dev-peer");
  EXPECT_EQ(smb_->stored[id].user, "ada-shadow");
  EXPECT_EQ(Strings("SELECT name || '/' || model FROM remote_backup_tavix_devices WHERE id = 'dev-peer'"),
            std::vector<std::string>{"Backup NAS/TX-4"});
  // Connecting again replaces the device row.
  ASSERT_FALSE(Connect(R"({"type": "knav", "knavDeviceId": "dev-peer", "knavDeviceName": "Renamed"})", ada_).empty());
  // The query has no WHERE, so a single "Renamed" proves that the row was replaced and no second
  // one added.
  EXPECT_EQ(Strings("SELECT name FROM remote_backup_tavix_devices"), std::vector<std::string>{"Renamed"});

  auto root = Serve("GET", "/api/v1/systems/remote-backup/destinations/" + id + "/", ada_);
  ASSERT_EQ(root.status, 200) << root.text;
  const auto& items = root.body.at("data").as_array();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].at("acl"), (boost::json::object{{"state", "rbac"}, {"status", "ready"}}));
  EXPECT_EQ(items[0].at("worm"), (boost::json::object{{"mode", "compliance"}}));
  EXPECT_FALSE(items[1].as_object().contains("acl"));
  // One request covers both root folders together; the 2 is the number of names in it, not the
  // number of requests.
  EXPECT_EQ(comm_->Asked(), std::vector<std::string>{"sso-ada:2"});
  // A sub-folder never asks the peer; a peer that does not answer leaves the root plain.
  auto sub = Serve("GET", "/api/v1/systems/remote-backup/destinations/" + id + "/Team", ada_);
  ASSERT_EQ(sub.status, 200) << sub.text;
  EXPECT_EQ(comm_->Asked().size(), 1u);
  comm_->states_down = true;
  root = Serve("GET", "/api/v1/systems/remote-backup/destinations/" + id + "/", ada_);
  ASSERT_EQ(root.status, 200) << root.text;
  EXPECT_FALSE(root.body.at("data").as_array()[0].as_object().contains("acl"));
}

// The response message is chosen by the code and is not the peer's own text: "peer says no" must
// not appear as "msg", while the code itself is passed on in the metadata. E_INTERNAL stays a
// server error, and the other two become 403.
TEST_F(DestinationRoutes, PeerConsoleRefusalsAnswerWithTheirCodes) {
  struct Case {
    const char* code;
    int status;
    const char* msg;
  };
  for (const auto& c : std::vector<Case>{{"E_FORBIDDEN", 403, "prohibited"},
                                         {"E_SMB_DISABLED", 403, "smb service disabled"},
                                         {"E_INTERNAL", 500, "internal error"}}) {
    SCOPED_TRACE(c.code);
    comm_->refusal = std::pair{std::string("peer says no"), std::string(c.code)};
    auto got = Serve("POST", "/api/v1/systems/remote-backup/connect", ada_,
                     R"({"type": "knav", "knavDeviceId": "dev-peer", "knavDeviceName": "Peer"})");
    EXPECT_EQ(got.status, c.status) << got.text;
    EXPECT_EQ(got.body.at("err").at("msg"), c.msg);
    EXPECT_EQ(got.body.at("err").at("metadata").at("code"), c.code);
  }
  EXPECT_TRUE(smb_->stored.empty());
  // Without a single-sign-on id the peer cannot be asked for the user.
  comm_->refusal.reset();
  auto got = Serve("POST", "/api/v1/systems/remote-backup/connect", mia_,
                   R"({"type": "knav", "knavDeviceId": "dev-peer", "knavDeviceName": "Peer"})");
  EXPECT_EQ(got.status, 500) << got.text;
  // The device row is written only for a connection that succeeded. The count covers the three
  // refusals above as well as Mia's attempt.
  EXPECT_EQ(Rows("SELECT count(*) FROM remote_backup_tavix_devices"), 0);
}

// The set error is a connection error, so the route tries "sshPath" after "ssh" and keeps the
// transport that worked. Later listings read it from the held credential and thus go by plain path
// and not by module.
TEST_F(DestinationRoutes, RsyncFallsBackToPlainSSHUnlessThePasswordWasRefused) {
  rsync_->ssh_failure = rc::ConnError("protocol version mismatch");
  const std::string id = Connect(R"({"type": "rsync", "user": "u", "password": "secret", "host": "nas.example"})", ada_);
  ASSERT_TRUE(id.starts_with("rsync-tmp-")) << id;
  auto held = creds_->Get(id);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->transport, "sshPath");
  EXPECT_EQ(rsync_->Calls(), (std::vector<std::string>{"test ssh", "test sshPath"}));
  // A plain folder tree: folders only, paths without a leading "/".
  auto root = Serve("GET", "/api/v1/systems/remote-backup/destinations/" + id + "/", ada_);
  ASSERT_EQ(root.status, 200) << root.text;
  EXPECT_EQ(Paths(root), std::vector<std::string>{"2024"});
  auto deep = Serve("GET", "/api/v1/systems/remote-backup/destinations/" + id + "/srv/backups/", ada_);
  ASSERT_EQ(deep.status, 200) << deep.text;
  // The fake answers "2024" whatever it is asked, so the prefix "srv/backups/" was added by the
  // route, after the trailing "/" had been dropped.
  EXPECT_EQ(Paths(deep), std::vector<std::string>{"srv/backups/2024"});

  // A refused password is not tried again over plain SSH.
  auto refused = Serve("POST", "/api/v1/systems/remote-backup/connect", ada_,
                       R"({"type": "rsync", "user": "u", "password": "wrong", "host": "nas.example"})");
  EXPECT_EQ(refused.status, 403) << refused.text;
  EXPECT_EQ(refused.body.at("err").at("msg"), "rsync auth failed");
  EXPECT_EQ(refused.body.at("err").at("metadata").at("code"), "E_AUTH_FAILED");
  // The last call is still the one over "ssh". A second attempt with the same refused password
  // would have left "test sshPath" at the end.
  EXPECT_EQ(rsync_->Calls().back(), "test ssh");
}

// With the "daemon" transport the first part of a path is a module. The root lists the modules
// with their kinds, and anything deeper is split: "photos/2024" asks module "photos" for "2024",
// and the entry "2024" comes back as "photos/2024/2024".
TEST_F(DestinationRoutes, RsyncDaemonListsModulesAndModuleFolders) {
  const std::string id =
      Connect(R"({"type": "rsync", "user": "u", "password": "secret", "host": "nas.example", "transport": "daemon"})", ada_);
  ASSERT_FALSE(id.empty());
  auto root = Serve("GET", "/api/v1/systems/remote-backup/destinations/" + id + "/", ada_);
  ASSERT_EQ(root.status, 200) << root.text;
  const auto& items = root.body.at("data").as_array();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_FALSE(items[0].as_object().contains("driveType"));
  EXPECT_EQ(items[1].at("driveType"), "shared");
  EXPECT_EQ(items[2].at("driveType"), "personal");
  // "tavix:sharedx" only starts like a known kind, so the key is left out and not sent empty.
  EXPECT_FALSE(items[3].as_object().contains("driveType"));
  EXPECT_EQ(root.body.at("total"), 4);
  auto sub = Serve("GET", "/api/v1/systems/remote-backup/destinations/" + id + "/photos/2024", ada_);
  ASSERT_EQ(sub.status, 200) << sub.text;
  EXPECT_EQ(Paths(sub), std::vector<std::string>{"photos/2024/2024"});
  EXPECT_EQ(rsync_->Calls().back(), "dir daemon photos|2024");
  auto gone = Serve("GET", "/api/v1/systems/remote-backup/destinations/" + id + "/gone", ada_);
  EXPECT_EQ(gone.status, 404) << gone.text;
  EXPECT_EQ(gone.body.at("err").at("metadata").at("code"), "E_SRC_NOT_FOUND");
}

// A remote id of the form "task-<uuid>" needs no earlier connection, because the login comes from
// the task row. The cases separate a secret that opens, one that does not and so asks for a new
// sign-in, and no secret at all, which is an internal error.
TEST_F(DestinationRoutes, RsyncTaskRemotesUseTheTasksStoredLogin) {
  const Uuid good = AddTask("rsync", "enc:pw");
  auto got = Serve("GET", "/api/v1/systems/remote-backup/destinations/task-" + S(good) + "/", ada_);
  ASSERT_EQ(got.status, 200) << got.text;
  EXPECT_EQ(rsync_->Calls().back(), "modules daemon pw");
  const Uuid sealed = AddTask("rsync", "garbled");
  got = Serve("GET", "/api/v1/systems/remote-backup/destinations/task-" + S(sealed) + "/", ada_);
  EXPECT_EQ(got.status, 403) << got.text;
  EXPECT_EQ(got.body.at("err").at("metadata").at("code"), "E_NEED_REAUTH");
  const Uuid bare = AddTask("rsync", std::nullopt);
  got = Serve("GET", "/api/v1/systems/remote-backup/destinations/task-" + S(bare) + "/", ada_);
  EXPECT_EQ(got.status, 500) << got.text;
  // A task of another kind is listed through its remote.
  const Uuid local = AddTask("local", std::nullopt);
  got = Serve("GET", "/api/v1/systems/remote-backup/destinations/task-" + S(local) + "/", ada_);
  EXPECT_NE(got.status, 400) << got.text;
  EXPECT_NE(got.status, 200) << got.text;  // its remote was never made
  got = Serve("GET", "/api/v1/systems/remote-backup/destinations/task-" + S(tvorm::NewUuid()) + "/", ada_);
  EXPECT_EQ(got.status, 500) << got.text;
}

// The password is right, so the connection itself is proved and the failure comes from holding the
// credential. The store is filled to exactly kCredentialStoreMax, so that the next entry is the
// one refused. The answer must not repeat the password.
TEST_F(DestinationRoutes, AFullCredentialStoreIsAnInternalError) {
  for (std::size_t i = 0; i < rc::kCredentialStoreMax; ++i) {
    ASSERT_TRUE(creds_->Put({.host = "h", .user = "u", .password = "p", .transport = "ssh"}));
  }
  auto got = Serve("POST", "/api/v1/systems/remote-backup/connect", ada_,
                   R"({"type": "rsync", "user": "u", "password": "secret", "host": "nas.example"})");
  EXPECT_EQ(got.status, 500) << got.text;
  EXPECT_EQ(got.text.find("secret"), std::string::npos);
}

// The secret key is kept with the caller's account, in sealed form, and the remote holds only the
// access key and the account id that leads to it. The empty `secret_key` in the stored
// configuration is therefore intended, and a change that fills it in breaks this rule.
TEST_F(DestinationRoutes, ObjectStoreSecretsGoToTheCallersAccount) {
  const std::string id =
      Connect(R"({"type": "s3", "accessKey": "AKIA1", "secretKey": "s3cr3t", "rootPath": "bucket"})", ada_);
  ASSERT_FALSE(id.empty());
  const auto cfg = s3_mgr_->stored.at(id);
  EXPECT_EQ(cfg.secret_key, "");
  EXPECT_EQ(cfg.region, "");
  EXPECT_EQ(cfg.access_key, "AKIA1");
  EXPECT_EQ(Strings("SELECT credential FROM remote_backup_accounts WHERE id = '" + S(cfg.account_id) + "' AND user_id = '" +
                    S(ada_) + "' AND remote_type = 's3'"),
            std::vector<std::string>{"enc:s3cr3t"});
  // The same keys again update that account.
  ASSERT_FALSE(Connect(R"({"type": "s3", "accessKey": "AKIA1", "secretKey": "newer"})", ada_).empty());
  // There is no WHERE here either: one row with the newer secret means that the same access key
  // found the existing account again.
  EXPECT_EQ(Strings("SELECT credential FROM remote_backup_accounts"), std::vector<std::string>{"enc:newer"});

  // A bucket on the new remote, in a region; refusals by the store.
  auto made = Serve("POST", "/api/v1/systems/remote-backup/destinations/" + id + "/buckets", ada_,
                    R"({"name": "fresh", "regionId": "eu-west-1"})");
  ASSERT_EQ(made.status, 200) << made.text;
  EXPECT_EQ(made.text, "null");
  EXPECT_EQ(s3_mgr_->made, std::vector<std::string>{id + ":fresh@eu-west-1"});
  auto bad = Serve("POST", "/api/v1/systems/remote-backup/destinations/" + id + "/buckets", ada_, R"({"name": "Bad_Name"})");
  EXPECT_EQ(bad.status, 400) << bad.text;
  EXPECT_EQ(bad.body.at("err").at("msg"), "bucket names are lower case");
  EXPECT_EQ(bad.body.at("err").at("metadata").at("code"), "E_INVALID_BUCKET_NAME");
  auto taken = Serve("POST", "/api/v1/systems/remote-backup/destinations/" + id + "/buckets", ada_, R"({"name": "taken"})");
  EXPECT_EQ(taken.status, 409) << taken.text;
  EXPECT_EQ(taken.body.at("err").at("metadata").at("code"), "E_BUCKET_ALREADY_EXISTS");
  // A line break or NUL in the name or region is refused before the store sees it.
  for (const std::string body : {R"({"name": "two\nlines"})", R"({"name": "cr\r"})", R"({"name": "nul\u0000"})",
                                 R"({"name": "fine", "regionId": "eu\n[evil]"})"}) {
    auto split = Serve("POST", "/api/v1/systems/remote-backup/destinations/" + id + "/buckets", ada_, body);
    EXPECT_EQ(split.status, 400) << body << ": " << split.text;
  }
  EXPECT_EQ(s3_mgr_->made, std::vector<std::string>{id + ":fresh@eu-west-1"});
  // Buckets are made on object stores only: another destination is refused as the
  // caller's mistake, saying so.
  const std::string smb = Connect(R"({"type": "smb", "user": "b", "password": "p", "host": "files.example"})", ada_);
  auto refused = Serve("POST", "/api/v1/systems/remote-backup/destinations/" + smb + "/buckets", ada_, R"({"name": "x"})");
  EXPECT_EQ(refused.status, 400) << refused.text;
  EXPECT_EQ(refused.body.at("err").at("msg"), "Bad Request") << refused.text;
  EXPECT_EQ(refused.body.at("err").at("metadata").at("error"), "destination does not hold buckets") << refused.text;
  // `made` still holds just the first bucket, so the refusal came before any object store was
  // asked.
  EXPECT_EQ(s3_mgr_->made, std::vector<std::string>{id + ":fresh@eu-west-1"});
}

// When an account id is given, the stored key pair is used and the keys in the body are ignored:
// the request says "ignored", yet the store sees KEYID and APPKEY. The cases then go through
// accounts that belong to someone else, are of another kind, do not exist or cannot be opened.
TEST_F(DestinationRoutes, StoredAccountsAreTheCallersOwnOfTheSameKind) {
  const Uuid mine = AddAccount(ada_, "b2", "KEYID", "enc:APPKEY");
  const Uuid theirs = AddAccount(mia_, "s3", "AKIA9", "enc:x");
  const Uuid wasabi = AddAccount(ada_, "wasabi", "AKIA8", "enc:y");
  const Uuid sealed = AddAccount(ada_, "s3", "AKIA7", "garbled");
  const std::string id = Connect(R"({"type": "b2", "accountId": ")" + S(mine) + R"(", "accessKey": "ignored", "secretKey": "ignored"})", ada_);
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(b2_seen_.size(), 1u);
  // "KEYID:APPKEY" in standard Base64.
  EXPECT_EQ(b2_seen_[0], "https://b2.invalid/b2api/v2/b2_authorize_account Basic S0VZSUQ6QVBQS0VZ");
  // The configuration is looked up in the S3 manager because B2 is registered with that one.
  EXPECT_EQ(s3_mgr_->stored.at(id).access_key, "KEYID");

  struct Case {
    std::string body;
    int status;
    std::string msg;
  };
  // Mia's account is of type s3, and the last case asks for it as dropbox. The expected 403 and
  // not "remote type is mismatched" shows that ownership is checked before the kind. A dropbox
  // request without an account id fails as an invalid id, since cloud drives cannot be connected
  // with keys.
  const std::vector<Case> cases{
      {R"({"type": "s3", "accountId": ")" + S(theirs) + R"("})", 403, "no permission"},
      {R"({"type": "s3", "accountId": ")" + S(wasabi) + R"("})", 400, "remote type is mismatched"},
      {R"({"type": "s3", "accountId": "not-a-uuid"})", 400, "account ID: invalid value"},
      {R"({"type": "s3", "accountId": ")" + S(tvorm::NewUuid()) + R"("})", 500, "Internal Server Error"},
      {R"({"type": "s3", "accountId": ")" + S(sealed) + R"("})", 403, "get account " + S(sealed) + ": re-authentication required"},
      {R"({"type": "dropbox"})", 400, "account ID: invalid value"},
      {R"({"type": "dropbox", "accountId": ")" + S(theirs) + R"("})", 403, "no permission"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = Serve("POST", "/api/v1/systems/remote-backup/connect", ada_, c.body);
    EXPECT_EQ(got.status, c.status) << got.text;
    EXPECT_EQ(got.body.at("err").at("msg"), boost::json::value(c.msg)) << got.text;
  }
}

// A 403 is for keys that the store accepts but that lack a right, be it writeFiles alone or the
// whole list. When the store refuses the keys, answers with something unreadable or cannot be
// reached, the rights stay unknown and the status is 500.
TEST_F(DestinationRoutes, B2KeysMustWriteAndList) {
  struct Case {
    pellix::Result<pellix::restclient::Response> answer;
    int status;
  };
  const std::vector<Case> cases{
      {pellix::restclient::Response{.status = 200, .body = R"({"allowed": {"capabilities": ["listFiles"]}})"}, 403},
      {pellix::restclient::Response{.status = 200, .body = R"({"allowed": {}})"}, 403},
      {pellix::restclient::Response{.status = 401, .body = R"({"code": "unauthorized"})"}, 500},
      {pellix::restclient::Response{.status = 200, .body = "not json"}, 500},
      {pellix::Fail(pellix::restclient::kTransport), 500},
  };
  for (const auto& c : cases) {
    b2_answer_ = c.answer;
    auto got = Serve("POST", "/api/v1/systems/remote-backup/connect", ada_,
                     R"({"type": "b2", "accessKey": "KEYID", "secretKey": "APPKEY"})");
    EXPECT_EQ(got.status, c.status) << got.text;
    if (c.status == 403) {
      EXPECT_EQ(got.body.at("err").at("metadata").at("code"), "E_INSUFFICIENT_ACCESS");
    }
  }
  // No case may leave a trace: the permission check has to pass before a remote or an account row
  // is written.
  EXPECT_TRUE(s3_mgr_->stored.empty());
  EXPECT_EQ(Rows("SELECT count(*) FROM remote_backup_accounts"), 0);
}

// The remote refers to the account by type, name and id. Connecting still sends the opened token
// to the drive, so an account whose token has gone stale is refused here and not later, when a
// task first runs.
TEST_F(DestinationRoutes, CloudDriveAccountsAreProvedWithTheirToken) {
  const Uuid acct = AddAccount(ada_, "dropbox", "ada@example.com", "enc:tok");
  const std::string id = Connect(R"({"type": "dropbox", "accountId": ")" + S(acct) + R"("})", ada_);
  ASSERT_FALSE(id.empty());
  const auto cfg = drive_->stored.at(id);
  EXPECT_EQ(cfg.type, "dropbox");
  EXPECT_EQ(cfg.account, "ada@example.com");
  EXPECT_EQ(cfg.account_id, acct);
  const Uuid stale = AddAccount(ada_, "dropbox", "old@example.com", "enc:old");
  auto got = Serve("POST", "/api/v1/systems/remote-backup/connect", ada_, R"({"type": "dropbox", "accountId": ")" + S(stale) + R"("})");
  EXPECT_EQ(got.status, 403) << got.text;
  EXPECT_EQ(got.body.at("err").at("metadata").at("code"), "E_INVALID_TOKEN");
}

// The top level lists drives by id and not by name, and deeper paths start with that id. So
// "<team>/backups/" gives "<team>/backups/daily", again without the trailing "/" of the request.
TEST_F(DestinationRoutes, LocalDestinationsStayInsideTheCallersDrives) {
  const std::string id = Connect(R"({"type": "local"})", ada_);
  ASSERT_TRUE(id.starts_with("tmp-")) << id;
  const std::string base = "/api/v1/systems/remote-backup/destinations/" + id;
  auto root = Serve("GET", base + "/", ada_);
  ASSERT_EQ(root.status, 200) << root.text;
  const auto top = Paths(root);
  EXPECT_NE(std::find(top.begin(), top.end(), S(team_)), top.end()) << root.text;
  auto folders = Serve("GET", base + "/" + S(team_) + "/backups/", ada_);
  ASSERT_EQ(folders.status, 200) << folders.text;
  EXPECT_EQ(Paths(folders), std::vector<std::string>{S(team_) + "/backups/daily"});
  auto missing = Serve("GET", base + "/" + S(team_) + "/nothing", ada_);
  EXPECT_EQ(missing.status, 404) << missing.text;
  // A link planted in the drive that leads out of it is not followed.
  fs::create_directories(host_.path() / "outside" / "secret");
  // The link sits inside a drive Ada may read, but its target is a sibling outside the drive.
  // Neither a 200 nor the name of the folder behind the link may come back.
  fs::create_directory_symlink(host_.path() / "outside", TeamData() / "escape");
  auto escaped = Serve("GET", base + "/" + S(team_) + "/escape", ada_);
  EXPECT_NE(escaped.status, 200) << escaped.text;
  EXPECT_EQ(escaped.text.find("secret"), std::string::npos) << escaped.text;
  // Another manager cannot browse Ada's remote.
  auto other = Serve("GET", base + "/" + S(team_), mia_);
  // Mia is a manager and passes the route's general check, so this 403 comes from the remote
  // belonging to Ada.
  EXPECT_EQ(other.status, 403) << other.text;
  EXPECT_EQ(other.body.at("err").at("metadata").at("code"), "E_INSUFFICIENT_ACCESS");
}

TEST_F(DestinationRoutes, CallersWithoutARecordAreForbidden) {
  ned_unknown_ = true;
  // Without this membership Ned would be turned away for not being a manager, and the test would
  // pass without ever reaching the lookup of his record.
  Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid)", S(model::kManagerGroupID), S(ned_));
  auto got = Serve("POST", "/api/v1/systems/remote-backup/connect", ned_, R"({"type": "local"})");
  EXPECT_EQ(got.status, 403) << got.text;
  // The remote id was never created, but the expected status is still 403: the caller's missing
  // record decides the answer, not the unknown remote.
  got = Serve("POST", "/api/v1/systems/remote-backup/destinations/tmp-1-ab/buckets", ned_, R"({"name": "x"})");
  EXPECT_EQ(got.status, 403) << got.text;
}

// The password is 9 shifted left by 20, which is 9,437,184 characters, in an otherwise valid
// request. Any 4xx is accepted; what counts is that neither the proof nor the store saw the body.
TEST_F(DestinationRoutes, OversizedBodiesAreRefusedWithoutReachingADestination) {
  const std::string huge = R"({"type": "smb", "user": "u", "password": ")" + std::string(9u << 20, 'x') +
                           R"(", "host": "files.example"})";
  auto got = Serve("POST", "/api/v1/systems/remote-backup/connect", ada_, huge);
  EXPECT_GE(got.status, 400) << got.text.substr(0, 200);
  EXPECT_LT(got.status, 500) << got.text.substr(0, 200);
  EXPECT_TRUE(smb_->tested.empty());
  EXPECT_TRUE(smb_->stored.empty());
}

// The cases pin the cleaning from the root. In "a/./b/../c/" the "." is skipped and ".." takes "b"
// away, which leaves "a/c"; in "../../x" there is nothing to take away, so the result is "x" and
// never a path above the root.
TEST(DestinationPaths, ResourcePathsAreCleanedFromTheRoot) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", ""}, {"/", ""}, {"/a//b/", "a/b"}, {"a/./b/../c/", "a/c"}, {"../../x", "x"}, {"a/../..", ""}, {".", ""}, {"//", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanResourcePath(in), want) << in;
}

// Only the first "/" splits, so "photos/2024/jan" keeps "2024/jan" whole, and a bare module has an
// empty rest. A module comment counts when the kind ends the text or is followed by ":", which is
// why "tavix:shared:projects" is shared and "tavix:sharedx" is nothing.
TEST(DestinationPaths, RsyncPathsAndModuleKinds) {
  EXPECT_EQ(SplitRsyncPath("photos/2024/jan"), (std::pair<std::string, std::string>{"photos", "2024/jan"}));
  EXPECT_EQ(SplitRsyncPath("photos"), (std::pair<std::string, std::string>{"photos", ""}));
  for (const auto& [comment, want] : std::vector<std::pair<std::string, std::string>>{
           {"tavix:shared", "shared"}, {"tavix:shared:projects", "shared"}, {"tavix:personal", "personal"},
           {"tavix:personal:ada", "personal"}, {"tavix:sharedx", ""}, {"photos", ""}, {"", ""}}) {
    EXPECT_EQ(RsyncModuleDriveType(comment), want) << comment;
  }
}

}  // namespace
}  // namespace tavix::api::remotebackup
