// One round trip per operation group against the simulator, showing the effect in the
// sandbox, in the answers, or in the journal (which shows a request's fields as they
// were on the wire, secrets redacted).
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "pellix/testing/temp_dir.h"
#include "sim/testing/unseal.h"
#include "tavix-drive-config/client/fixture_test.h"
#include "tavix/drive/tvdc/v1/config.pb.h"

namespace tavix::drive_config::client {
namespace {

using boost::json::object;
namespace fs = std::filesystem;

using pellix::testing::ReadFile;

// Gives each test a fresh workspace at svc_ with one drive, "team", in it. Tests act through
// client_ and then check the sandbox's files, the journal of requests or the simulator's own
// state.
class OperationsTest : public ConfigServiceTest {
 protected:
  void SetUp() override {
    ConfigServiceTest::SetUp();
    // An ASSERT in the base SetUp returns only from that function. Without this check a failed
    // start would go on to dereference a null client_.
    if (HasFatalFailure()) return;
    // The workspace comes first because the team drive is created inside it.
    ASSERT_TRUE(client_->DriveWorkspaceInit(ctx_, svc_, "drive", "drive"));
    team_ = svc_ + "/team";
    ASSERT_TRUE(client_->DriveCreate(ctx_, team_, "drive", "drive"));
  }
  // Reads the simulator's state directly, for effects that no client call reports, such as locks,
  // accounts and control groups. Each call returns a new copy, so a copy taken before an operation
  // does not show its effect.
  object Section() { return Ctl({{"cmd", "state.get"}, {"section", "configsvc"}})["state"].as_object(); }
  // An encrypted drive at home holding file (its path in the cipher-text folder) with
  // text, unlocked: its plain view and data folder mounted.
  void UnlockedDrive(const std::string& home, const std::string& file, const std::string& text) {
    // A failing ASSERT leaves only this helper, so tests call it through ASSERT_NO_FATAL_FAILURE
    // to stop as well.
    ASSERT_TRUE(client_->DriveCreate(ctx_, home, "drive", "drive"));
    // The text is placed in the cipher-text folder before the unlock, which then shows it through
    // the mounts.
    Write(home + "/.encrypted/" + file, text);
    fs::create_directories(home + "/.data");
    ASSERT_TRUE(client_->DriveEncryptionUnlock(ctx_, "pw", home));
  }
  // Queues the deletion of path (the queue is empty before) and gives the entry's id;
  // empty when it did not go into the queue.
  std::string Queue(const std::string& path) {
    // The service picks the entry's name and the reply does not carry it, so it is read back from
    // the folder listing below.
    EXPECT_TRUE(client_->DriveDelete(ctx_, path, {WithDeferredDeletion()}));
    std::vector<std::string> queued;
    for (const auto& e : fs::directory_iterator(svc_ + "/.deleted")) queued.push_back(e.path().filename().string());
    EXPECT_EQ(queued.size(), 1u);
    // With none or several entries the right one cannot be told, so an empty id is returned and
    // the caller's check on it ends the test.
    return queued.size() == 1 ? queued.front() : "";
  }

  // Path of the drive made in SetUp, svc_ + "/team"; it exists when a test body begins.
  std::string team_;
};

TEST_F(OperationsTest, DrivesQuotasAndFreeSpace) {
  EXPECT_TRUE(fs::is_directory(team_));
  // Compares the whole object, not single fields, so a default flag or an empty password that
  // slipped onto the wire would fail here.
  EXPECT_EQ(LastRequest("OP_DRIVE_CREATE"), (object{{"path", team_}, {"uid", "drive"}, {"gid", "drive"}}))
      << "no options: nothing else on the wire";
  auto dup = client_->DriveCreate(ctx_, team_, "drive", "drive");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "STATUS_CODE_CONFLICT");

  // A file of 300 bytes against a limit of 1000 gives usage 300 and leaves 1000 - 300 = 700
  // available.
  Write(team_ + "/.data/a.bin", std::string(300, 'a'));
  ASSERT_TRUE(client_->DriveQuotaSet(ctx_, team_, "1000"));
  auto quota = client_->DriveQuotaGet(ctx_, team_, true);
  ASSERT_TRUE(quota && *quota);
  EXPECT_EQ((*quota)->limit, 1000);
  EXPECT_EQ((*quota)->usage, 300);
  EXPECT_EQ((*quota)->avail, 700);
  ASSERT_TRUE(client_->DriveQuotaSet(ctx_, team_, "none"));
  // Lifting the limit reads back as 0, so a limit of 0 stands for no limit and not for a full
  // drive.
  EXPECT_EQ((*client_->DriveQuotaGet(ctx_, team_, false))->limit, 0);
  EXPECT_EQ(client_->DriveQuotaSet(ctx_, team_, "12MB").error().message(), "STATUS_CODE_BAD_REQUEST");

  // No create call is made for this home: the group's usage is counted from the files found on
  // disk. Alice's 50 bytes go to the personal group, while the 300 bytes in team go to the shared
  // one.
  Write(svc_ + "/homes/alice/.data/x", std::string(50, 'x'));
  auto personal = client_->DriveQuotaGroupGet(ctx_, svc_, QuotaGroup::kPersonalDrive, false);
  ASSERT_TRUE(personal && *personal);
  EXPECT_EQ((*personal)->usage, 50);
  EXPECT_EQ((*client_->DriveQuotaGroupGet(ctx_, svc_, QuotaGroup::kShareDrive, false))->usage, 300);

  auto free = client_->DFree(ctx_, pool_ + "/");
  ASSERT_TRUE(free);
  EXPECT_GT(free->total, 0);
  EXPECT_EQ(LastRequest("OP_DISK_FREE").at("mount"), pool_.c_str()) << "cleaned before it is sent";
  (void)client_->DFree(ctx_, "relative/../dir");
  // "relative/../dir" folds to "dir" under the working folder. The result of the call is ignored,
  // since only the path that was sent matters here.
  EXPECT_EQ(LastRequest("OP_DISK_FREE").at("mount"), (fs::current_path() / "dir").string().c_str())
      << "made absolute against the working folder";

  ASSERT_TRUE(client_->DriveRename(ctx_, team_, svc_ + "/team2"));
  EXPECT_TRUE(fs::exists(svc_ + "/team2/.data/a.bin"));
  // The old path must be gone after the rename; a copy left behind would let this delete succeed.
  EXPECT_EQ(client_->DriveDelete(ctx_, team_).error().message(), "STATUS_CODE_NOT_FOUND");
  ASSERT_TRUE(client_->DriveWorkspaceClose(ctx_, svc_));
}

TEST_F(OperationsTest, PathsOutsideThePoolsAreRefused) {
  // The link's target has to exist; otherwise the create below could fail for a missing folder
  // instead of being refused for leaving the pool.
  fs::create_directories(sim_->dir() + "/outside");
  ASSERT_EQ(::symlink((sim_->dir() + "/outside").c_str(), (svc_ + "/escape").c_str()), 0);
  // Four ways out of a pool: an absolute path elsewhere, climbing with "..", a relative path, and
  // a link inside the workspace. With the pool at sandbox/volume/p1, "/../../x" ends at sandbox/x.
  // The last path looks fine as text and leaves the pool only once the link is followed.
  for (const std::string& bad : {std::string("/tmp/tavsim-escape"), pool_ + "/../../x", std::string("relative/path"),
                                 svc_ + "/escape/planted"}) {
    auto st = client_->DriveCreate(ctx_, bad, "drive", "drive");
    ASSERT_FALSE(st) << bad;
    EXPECT_NE(st.error().message(), "STATUS_CODE_OK") << bad;
  }
  // The refusal has to come before any effect: neither target may have been created.
  EXPECT_FALSE(fs::exists(sim_->dir() + "/outside/planted"));
  EXPECT_FALSE(fs::exists("/tmp/tavsim-escape"));
  EXPECT_EQ(client_->DriveCreate(ctx_, "/tmp/tavsim-escape", "d", "d").error().message(), "STATUS_CODE_BAD_REQUEST");
}

TEST_F(OperationsTest, DatasetProperties) {
  // Each field of Prop is optional: one left unset is not sent, while one set to false or 0 is.
  Prop prop;
  prop.readonly = false;
  prop.refquota = 0;
  prop.compression = PropCompression::kZstd19;
  ASSERT_TRUE(client_->DrivePropSet(ctx_, team_, &prop));
  // Fields with presence go on the wire even at false and 0.
  auto sent = LastRequest("OP_DRIVE_PROP_SET").at("prop").as_object();
  EXPECT_EQ(sent.at("readonly"), false);
  // Protobuf's JSON form writes 64-bit integers as strings, hence "0" and not 0.
  EXPECT_EQ(sent.at("refquota"), "0");
  EXPECT_FALSE(sent.contains("atime"));

  // Carries readonly alone. The later read still finds the compression set before, which shows
  // that a set changes only the fields it names.
  Prop change;
  change.readonly = true;
  ASSERT_TRUE(client_->DrivePropSet(ctx_, team_, &change));
  // A null option is skipped and the last mask replaces the earlier one, so "sync" must not show
  // up in the request.
  auto got = client_->DrivePropGet(ctx_, team_, {WithFieldMask({"sync"}), nullptr, WithFieldMask({"readonly", "compression"})});
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->readonly, std::optional<bool>(true));
  EXPECT_EQ((*got)->compression, PropCompression::kZstd19);
  EXPECT_FALSE((*got)->refquota.has_value()) << "only the masked fields come back";
  EXPECT_EQ(LastRequest("OP_DRIVE_PROP_GET").at("field_mask"), "readonly,compression");

  ASSERT_TRUE(client_->DrivePropGet(ctx_, team_)) << "an existence test";
  EXPECT_EQ(client_->DrivePropGet(ctx_, svc_ + "/nope").error().message(), "STATUS_CODE_NOT_FOUND");

  // Exercises properties given at creation; the record size must read back as set.
  Prop zfs;
  zfs.recordsize = PropRecordsize::k1m;
  ASSERT_TRUE(client_->DriveCreate(ctx_, svc_ + "/zfs", "drive", "drive", {WithProperties(zfs), WithEncryptionPassword("pw")}));
  EXPECT_EQ(LastRequest("OP_DRIVE_CREATE").at("with_encryption_password"), "***");
  auto created = client_->DrivePropGet(ctx_, svc_ + "/zfs", {WithFieldMask({"recordsize", "encryption"})});
  EXPECT_EQ((*created)->recordsize, PropRecordsize::k1m);
  // Encryption was not among the properties given: the password alone turned it on.
  EXPECT_EQ((*created)->encryption, PropEncryption::kOn);
}

TEST_F(OperationsTest, SnapshotsTrashAndDeferredDeletion) {
  Write(team_ + "/.data/doc.txt", "version 1");
  const std::string id = "7b6c0f9e-5a51-4b8e-9a43-0e2f0d3c1a11";
  // The two options set the same flag and the later one wins. The flag ends as false, which keeps
  // it off the wire and makes the snapshot's files read-only.
  ASSERT_TRUE(client_->DriveSnapshotTake(ctx_, team_, id, {WithWritePerm(), WithReadOnlyPerm()}));
  // Snapshots lie at .snapshot, then the drive's name, then the snapshot's name.
  const std::string snap = svc_ + "/.snapshot/team/" + id;
  EXPECT_EQ(ReadFile(snap + "/.data/doc.txt"), "version 1");
  EXPECT_EQ(fs::status(snap + "/.data/doc.txt").permissions() & fs::perms::owner_write, fs::perms::none);
  EXPECT_FALSE(LastRequest("OP_DRIVE_SNAPSHOT_TAKE").contains("with_write_permission"));

  auto coverage = client_->DriveSnapshotCoverageGet(ctx_, {team_});
  ASSERT_TRUE(coverage);
  ASSERT_EQ(coverage->size(), 1u);
  // "version 1" is 9 bytes long. The live file is still the same as the snapshot's, so all 9 are
  // protected and none are unprotected.
  EXPECT_EQ((*coverage)[0].protected_space_bytes, 9);
  EXPECT_EQ((*coverage)[0].unprotected_space_bytes, 0);

  // Changes the live file after the snapshot, so the restore has something to bring back.
  Write(team_ + "/.data/doc.txt", "version 2, longer");
  ASSERT_TRUE(client_->DriveSnapshotRestore(ctx_, snap, team_, {WithDeferredDeletion()}));
  EXPECT_EQ(ReadFile(team_ + "/.data/doc.txt"), "version 1");
  // The service names this entry itself; the check covers only the name's length, the same 36
  // characters as the snapshot id above.
  EXPECT_EQ(fs::directory_iterator(svc_ + "/.deleted")->path().filename().string().size(), 36u)
      << "what the restore replaced waits in .deleted";

  // The custom name becomes the name of the entry in .deleted, which lets the commit below address
  // it without listing the folder.
  ASSERT_TRUE(client_->DriveSnapshotDelete(ctx_, snap, {WithDeferredDeletion(), WithCustomDeferredDeletionName("p_sd_x")}));
  EXPECT_FALSE(fs::exists(snap));
  EXPECT_TRUE(fs::exists(svc_ + "/.deleted/p_sd_x/.data/doc.txt"));
  // The snapshot is already gone, so the call fails. It is made to show that an empty custom name
  // is still sent.
  EXPECT_EQ(client_->DriveSnapshotDelete(ctx_, snap, {WithCustomDeferredDeletionName("")}).error().message(),
            "STATUS_CODE_NOT_FOUND");
  EXPECT_EQ(LastRequest("OP_DRIVE_SNAPSHOT_DELETE"), (object{{"path", snap}, {"custom_deferred_deletion_name", ""}}));
  ASSERT_TRUE(client_->DriveCommitDeletion(ctx_, "p_sd_x", {WithRootPath(svc_)}));
  EXPECT_FALSE(fs::exists(svc_ + "/.deleted/p_sd_x"));
  // Taken as part of a path, this id would lead from .deleted back to the live team drive. The
  // service must refuse it as an id instead of following it.
  EXPECT_EQ(client_->DriveCommitDeletion(ctx_, "../team", {WithRootPath(svc_)}).error().message(), "STATUS_CODE_BAD_REQUEST");

  Write(svc_ + "/homes/bob/.data/f", "f");
  const std::string trashed = svc_ + "/.trashcan/homes/bob_1";
  ASSERT_TRUE(client_->DriveMoveToTrash(ctx_, svc_ + "/homes/bob", trashed));
  EXPECT_TRUE(fs::exists(trashed + "/.data/f"));
  ASSERT_TRUE(client_->DriveEmptyTrash(ctx_, trashed));
  EXPECT_FALSE(fs::exists(trashed));
  // Without the deferred option the drive is gone as soon as the call returns.
  ASSERT_TRUE(client_->DriveDelete(ctx_, team_));
  EXPECT_FALSE(fs::exists(team_));
}

// A mount that cannot move all of its source onto the point changes nothing: what moved
// goes back to the source and the point gets back what it held.
TEST_F(OperationsTest, FailedMountPutsBackWhatItMoved) {
  const std::string src = svc_ + "/src";
  Write(src + "/a", "a");
  Write(src + "/b", "b");
  Write(src + "/m/keep", "k");  // the point lies inside the source: "m" cannot move into itself
  // "a" and "b" can be moved but "m" holds the mount point, so the operation may fail halfway and
  // has to undo the moves already made.
  ASSERT_FALSE(client_->DriveBindMount(ctx_, src, src + "/m"));

  std::vector<std::string> left;
  // Paths are taken relative to the source and sorted, because directory iteration has no fixed
  // order.
  for (const auto& e : fs::recursive_directory_iterator(src)) left.push_back(fs::relative(e.path(), src).string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a", "b", "m", "m/keep"}));
  // The failed mount must not stay registered either, or a later unmount would try to undo it.
  auto mounts = client_->DriveEcryptfsMountFind(ctx_);
  ASSERT_TRUE(mounts);
  EXPECT_TRUE(mounts->empty());
  // The folder where the simulator sets things aside while mounting. It may not exist at all, but
  // if it does, nothing of the failed attempt may remain in it.
  const std::string stash = svc_ + "/.tavsim-mounts";
  if (fs::exists(stash)) {
    EXPECT_TRUE(fs::is_empty(stash));
  }
}

TEST_F(OperationsTest, MountsLocksAndControlGroups) {
  ASSERT_TRUE(client_->DriveEcryptfsMount(ctx_, "secret", team_, svc_ + "/plain", {WithMountType(EcryptfsMountType::kPassphrase)}));
  auto sent = LastRequest("OP_DRIVE_ECRYPTFS_MOUNT");
  EXPECT_EQ(sent.at("password"), "***");
  EXPECT_EQ(sent.at("mount_type"), "ECRYPTFS_MOUNT_TYPE_PASSPHRASE");
  // The point is still in use by the first mount, so a second one on it is a conflict.
  EXPECT_EQ(client_->DriveEcryptfsMount(ctx_, "secret", team_, svc_ + "/plain").error().message(), "STATUS_CODE_CONFLICT");
  ASSERT_TRUE(client_->DriveBindMount(ctx_, team_, svc_ + "/.thumbnails/team"));
  auto mounts = client_->DriveEcryptfsMountFind(ctx_);
  ASSERT_TRUE(mounts);
  // A bind counts as a mount here too. The checks below rely on the list keeping the order of
  // mounting: the encrypted mount first, then the bind.
  ASSERT_EQ(mounts->size(), 2u);
  EXPECT_EQ((*mounts)[0].fstype, "ecryptfs");
  EXPECT_EQ((*mounts)[0].source, team_);
  EXPECT_EQ((*mounts)[1].target, svc_ + "/.thumbnails/team");
  ASSERT_TRUE(client_->DriveEcryptfsUnmount(ctx_, svc_ + "/plain"));
  // Unmounting what is no longer mounted is no failure (the encryptors' undo steps rely on it).
  EXPECT_TRUE(client_->DriveEcryptfsUnmount(ctx_, svc_ + "/plain"));

  ASSERT_TRUE(client_->DriveEncryptionLock(ctx_, team_));
  // No client call reports a lock, so it is read from the simulator's state, keyed by the drive's
  // path.
  EXPECT_EQ(Section().at("locks").at(team_), true);
  // The drive holds no encrypted folder, so the unlocks are refused; what matters here
  // is what goes on the wire: no mount type unless one is given.
  auto plain = client_->DriveEncryptionUnlock(ctx_, "pw", team_);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "STATUS_CODE_BAD_REQUEST");
  EXPECT_EQ(LastRequest("OP_DRIVE_ENCRYPTION_UNLOCK").at("password"), "***");
  EXPECT_FALSE(LastRequest("OP_DRIVE_ENCRYPTION_UNLOCK").contains("mount_type"));
  (void)client_->DriveEncryptionUnlock(ctx_, "pw", team_, {WithMountType(EcryptfsMountType::kUnspecified)});
  // A type given as unspecified still appears on the wire, unlike in the call before it, which
  // gave none.
  EXPECT_EQ(LastRequest("OP_DRIVE_ENCRYPTION_UNLOCK").at("mount_type"), "ECRYPTFS_MOUNT_TYPE_UNSPECIFIED");

  ASSERT_TRUE(client_->CgroupAttach(ctx_, 4242, "/app-drive-nfs.slice", "rsync"));
  EXPECT_EQ(Section().at("cgroups").as_array().back().at("pid"), 4242);
  // Pid 0 is not a process to attach; the service refuses it instead of recording it.
  EXPECT_EQ(client_->CgroupAttach(ctx_, 0, "/app-drive-nfs.slice", "rsync").error().message(), "STATUS_CODE_BAD_REQUEST");
}

// A drive folder that moves takes its mounts along, as on a console: the encrypted
// drive's plain view and its bind are listed at the new place with the sources they were
// mounted from, unmount there, and its files end in the moved cipher-text folder.
TEST_F(OperationsTest, MountsGoAlongWithTheirMovedFolder) {
  // Every case uses the same home; each move takes it away, so the next case can create it again.
  const std::string home = svc_ + "/homes/una";
  // The new place is a function, not a string, because the name of a queued deletion is known only
  // after the move has run.
  struct Case {
    const char* name;
    std::function<pellix::Status()> move;
    std::function<std::string()> moved_to;
  };
  // If .deleted does not hold exactly one folder, the message is returned as the path, and the
  // comparison of the mounts then fails with it in the output.
  const auto only_deleted = [&]() -> std::string {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(svc_ + "/.deleted")) names.push_back(e.path().string());
    return names.size() == 1 ? names.front() : std::string("no single folder in .deleted");
  };
  const Case cases[] = {
      {"deferred deletion", [&] { return client_->DriveDelete(ctx_, home, {WithDeferredDeletion()}); }, only_deleted},
      {"rename", [&] { return client_->DriveRename(ctx_, home, svc_ + "/homes/una_2"); },
       [&] { return svc_ + "/homes/una_2"; }},
      {"move to trash", [&] { return client_->DriveMoveToTrash(ctx_, home, svc_ + "/.trashcan/homes/una_1"); },
       [&] { return svc_ + "/.trashcan/homes/una_1"; }},
  };
  for (const auto& c : cases) {
    // Adds the case's name to the failures in this round; without it they would all point at the
    // same lines.
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client_->DriveCreate(ctx_, home, "drive", "drive"));
    Write(home + "/.encrypted/.data/report.txt", "plain words");
    fs::create_directories(home + "/.data");
    ASSERT_TRUE(client_->DriveEncryptionUnlock(ctx_, "pw", home));
    // Reading through the data folder before the move shows that both mounts work, so a later
    // difference comes from the move.
    ASSERT_EQ(ReadFile(home + "/.data/report.txt"), "plain words");

    ASSERT_TRUE(c.move());
    const std::string to = c.moved_to();
    auto mounts = client_->DriveEcryptfsMountFind(ctx_);
    ASSERT_TRUE(mounts);
    std::vector<std::pair<std::string, std::string>> listed;
    for (const auto& m : *mounts) listed.emplace_back(m.target, m.source);
    // Only the targets follow the folder. The sources keep the old home, since they name what was
    // mounted at the time: the plain view from .encrypted, and the data folder from inside the
    // plain view.
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{
                          {to + "/.unencrypted", home + "/.encrypted"}, {to + "/.data", home + "/.unencrypted/.data"}}));
    // Runs in the listed order, with the plain view before the bind taken from it; both unmounts
    // must still succeed.
    for (const auto& [target, _] : listed) EXPECT_TRUE(client_->DriveEcryptfsUnmount(ctx_, target)) << target;
    mounts = client_->DriveEcryptfsMountFind(ctx_);
    ASSERT_TRUE(mounts);
    EXPECT_TRUE(mounts->empty());
    // After the unmounts the file has to be in the cipher-text folder at the new place, not lost
    // or put back under the old path.
    EXPECT_EQ(ReadFile(to + "/.encrypted/.data/report.txt"), "plain words");
    // Clears the moved folder, so nothing from this round is left for the next.
    fs::remove_all(to);
  }
}

// A queued deletion that still holds a mount is not removed: its commit is refused as
// busy, and goes through once what was mounted inside is unmounted.
TEST_F(OperationsTest, AQueuedDeletionWithAMountInsideWaitsForItsUnmount) {
  const std::string home = svc_ + "/homes/una";
  // Unlocking leaves two mounts inside the home, and the deferred deletion then takes both along
  // into the queue.
  ASSERT_NO_FATAL_FAILURE(UnlockedDrive(home, ".data/report.txt", "plain words"));
  const std::string id = Queue(home);
  ASSERT_FALSE(id.empty());
  const std::string entry = svc_ + "/.deleted/" + id;

  auto busy = client_->DriveCommitDeletion(ctx_, id, {WithRootPath(svc_)});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "STATUS_CODE_CONFLICT");
  EXPECT_TRUE(fs::is_directory(entry)) << "nothing of a busy entry is removed";

  auto mounts = client_->DriveEcryptfsMountFind(ctx_);
  ASSERT_TRUE(mounts);
  // Both mounts are still active and are now listed below the entry in .deleted.
  ASSERT_EQ(mounts->size(), 2u);
  // The bind from inside the plain view goes first, then the plain view.
  for (const auto* target : {"/.data", "/.unencrypted"}) {
    EXPECT_TRUE(client_->DriveEcryptfsUnmount(ctx_, entry + target)) << target;
  }
  // The same id is committed again: the refusal left the entry in the queue, ready for another
  // try.
  ASSERT_TRUE(client_->DriveCommitDeletion(ctx_, id, {WithRootPath(svc_)}));
  EXPECT_FALSE(fs::exists(entry));
}

// A mount outside the queue whose unmount puts files back into a queued deletion (a
// drive's thumbnail folder bound from its plain view) keeps the entry as well, after the
// drive's own mounts went: the entry is removed only once that mount is undone, and the
// unmount finds its way back.
TEST_F(OperationsTest, AQueuedDeletionAMountWritesBackIntoWaitsForItsUnmount) {
  const std::string home = svc_ + "/homes/una";
  ASSERT_NO_FATAL_FAILURE(UnlockedDrive(home, ".thumbnails/t.jpg", "thumb"));
  // The point lies in the workspace's own thumbnail folder, outside the drive, so queueing the
  // drive does not move it.
  const std::string point = svc_ + "/.thumbnails/una";
  fs::create_directories(point);
  // The source is in the plain view, which ties this mount to the drive's files although its
  // target is elsewhere.
  ASSERT_TRUE(client_->DriveBindMount(ctx_, home + "/.unencrypted/.thumbnails", point));
  ASSERT_EQ(ReadFile(point + "/t.jpg"), "thumb");
  const std::string id = Queue(home);
  ASSERT_FALSE(id.empty());
  const std::string entry = svc_ + "/.deleted/" + id;
  for (const auto* target : {"/.data", "/.unencrypted"}) {
    // Takes away the mounts inside the entry, so only the outside bind is left as a reason to
    // refuse the commit.
    ASSERT_TRUE(client_->DriveEcryptfsUnmount(ctx_, entry + target)) << target;
  }

  auto busy = client_->DriveCommitDeletion(ctx_, id, {WithRootPath(svc_)});
  ASSERT_FALSE(busy) << "the thumbnail folder's mount still writes back into the entry";
  EXPECT_EQ(busy.error().message(), "STATUS_CODE_CONFLICT");
  EXPECT_TRUE(fs::is_directory(entry)) << "nothing of a busy entry is removed";

  // Undoing the bind returns its files to their source, which by now lies inside the queued entry;
  // the unmount has to find it there. Only then can the commit go through.
  ASSERT_TRUE(client_->DriveEcryptfsUnmount(ctx_, point));
  ASSERT_TRUE(client_->DriveCommitDeletion(ctx_, id, {WithRootPath(svc_)}));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(fs::is_empty(point)) << "the unmounted point shows what lay beneath";
}

TEST_F(OperationsTest, ConfigurationBackupAndRestore) {
  // Gives the backup an account to hold; the same account is deleted later and must come back with
  // the restore.
  ASSERT_TRUE(client_->CreateLocalUser(ctx_, "alice", "pw", true, {WithRootPath(svc_)}));
  const std::string file = sim_->sandbox() + "/backup/firmware_backup";
  ASSERT_TRUE(client_->DriveBackup(ctx_, file));
  ASSERT_TRUE(fs::exists(file));
  tavix::drive::tvdc::v1::DriveConfig config;
  // The backup is a serialized DriveConfig message, so it can be parsed and examined field by
  // field.
  ASSERT_TRUE(config.ParseFromString(ReadFile(file)));
  ASSERT_EQ(config.configs(0).linux_config().linux_user(0).username(), "alice");
  // Searches the raw bytes of the whole file, so the password would be found in whatever field it
  // was stored.
  EXPECT_EQ(ReadFile(file).find("pw"), std::string::npos) << "no password in the backup";

  ASSERT_TRUE(client_->UserDel(ctx_, "alice"));
  // The second delete fails, which proves the account is really gone before the restore is tried.
  EXPECT_EQ(client_->UserDel(ctx_, "alice").error().message(), "STATUS_CODE_NOT_FOUND");
  ASSERT_TRUE(client_->DriveRestore(ctx_, file));
  EXPECT_TRUE(Section().at("accounts").as_object().contains("alice"));
  EXPECT_EQ(client_->DriveRestore(ctx_, sim_->sandbox() + "/none").error().message(), "STATUS_CODE_NOT_FOUND");
  // The service checks the path of a backup as well: a target outside the places it allows is
  // refused before anything is written.
  EXPECT_EQ(client_->DriveBackup(ctx_, "/etc/passwd").error().message(), "STATUS_CODE_BAD_REQUEST");
}

TEST_F(OperationsTest, SystemAndSmbAccounts) {
  // The option is given twice and the later root replaces the first, so "/x" does not reach the
  // wire.
  ASSERT_TRUE(client_->CreateQXUser(ctx_, "qxsys-1", {WithRootPath("/x"), WithRootPath(svc_)}));
  EXPECT_EQ(LastRequest("OP_LINUX_USERADD"), (object{{"username", "qxsys-1"}, {"root_path", svc_}}));
  ASSERT_TRUE(client_->CreateLocalUser(ctx_, "qxshd-1", "pw", false));
  // Samba access is requested although the call's last argument is false, so that argument does
  // not control it.
  EXPECT_EQ(LastRequest("OP_LINUX_USERADD").at("with_samba_access"), true);
  EXPECT_EQ(LastRequest("OP_LINUX_USERADD").at("password"), "***");
  EXPECT_EQ(client_->CreateLocalUser(ctx_, "qxshd-1", "pw", false).error().message(), "STATUS_CODE_CONFLICT");

  ASSERT_TRUE(client_->TransQXUserToLocalUser(ctx_, "qxsys-1", "carol", "pw", true, 0,
                                              {WithAdditionalUsernamesForSMBSessionKill({"qxshd-1"})}));
  // A rid of 0 is the field's default and is left out, so the service sees a request without one.
  EXPECT_FALSE(LastRequest("OP_QX_USER_COMPLETE").contains("rid"));
  auto accounts = Section().at("accounts").as_object();
  // The account is converted and not copied: the old name disappears and carol takes its place
  // with samba on.
  EXPECT_FALSE(accounts.contains("qxsys-1"));
  EXPECT_EQ(accounts.at("carol").at("samba"), true);

  ASSERT_TRUE(client_->UserPasswd(ctx_, "carol", "new"));
  ASSERT_TRUE(client_->SetSambaFullname(ctx_, "carol", "Carol C."));
  ASSERT_TRUE(client_->SambaAdminAdd(ctx_, "carol"));
  ASSERT_TRUE(client_->SambaUserOff(ctx_, "carol"));
  accounts = Section().at("accounts").as_object();
  // Only UserPasswd counts as a change. The password given with the conversion does not, so the
  // counter stands at 1.
  EXPECT_EQ(accounts.at("carol").at("passwordChanges"), 1);
  EXPECT_EQ(accounts.at("carol").at("fullname"), "Carol C.");
  EXPECT_EQ(accounts.at("carol").at("admin"), true);
  EXPECT_EQ(accounts.at("carol").at("samba"), false);
  ASSERT_TRUE(client_->RollbackQXUser(ctx_, "carol", "qxsys-1"));
  EXPECT_FALSE(LastRequest("OP_QX_USER_ROLLBACK").contains("additional_usernames_for_smb_session_kill"));
  // The rollback gave the account its former name back, so there is no carol left to take admin
  // rights from.
  EXPECT_EQ(client_->SambaAdminDel(ctx_, "carol").error().message(), "STATUS_CODE_NOT_FOUND");
  EXPECT_EQ(client_->CreateQXUser(ctx_, "../bad").error().message(), "STATUS_CODE_BAD_REQUEST");
}

TEST_F(OperationsTest, TheConsolesPeerBackupAccountIsThereFromTheStart) {
  // The console's own set-up makes it; the daemon only sets its password at every start.
  auto accounts = Section().at("accounts").as_object();
  ASSERT_TRUE(accounts.contains("tavix-drive-backup"));
  EXPECT_EQ(accounts.at("tavix-drive-backup").at("samba"), true);
  // Set twice, as two starts would do: the second call must succeed as well, and the counter must
  // reach 2.
  ASSERT_TRUE(client_->UserPasswd(ctx_, "tavix-drive-backup", "sealed-elsewhere"));
  ASSERT_TRUE(client_->UserPasswd(ctx_, "tavix-drive-backup", "and-again"));
  EXPECT_EQ(Section().at("accounts").at("tavix-drive-backup").at("passwordChanges"), 2);
  EXPECT_NE(ReadFile(sim_->sandbox() + "/etc/passwd").find("tavix-drive-backup:x:"), std::string::npos);
  // Accounts the daemon makes keep their own ids.
  ASSERT_TRUE(client_->CreateLocalUser(ctx_, "helen", "pw", false));
  // accounts was copied before helen was created, which does not matter here, as it is used only
  // for the backup account's own uid.
  EXPECT_NE(Section().at("accounts").at("helen").at("uid"), accounts.at("tavix-drive-backup").at("uid"));
}

TEST_F(OperationsTest, GroupIdentitiesAndSids) {
  ASSERT_TRUE(client_->CreateLocalUserWithSID(ctx_, "dave", "pw", 3001, true, false));
  // The name is new but the rid 3001 already belongs to dave; two accounts may not share one.
  EXPECT_EQ(client_->CreateLocalUserWithSID(ctx_, "erin", "pw", 3001, true, true).error().message(), "STATUS_CODE_CONFLICT");
  auto machine = client_->GetLocalSID(ctx_);
  ASSERT_TRUE(machine);
  EXPECT_TRUE(machine->starts_with("S-1-5-21-"));
  // An operation without arguments still selects its member in the request, even though the member
  // has no fields.
  EXPECT_EQ(Journal("OP_SAMBA_GET_LOCAL_SID").back().at("member"), "samba_get_local_sid") << "sent as an empty member";

  // An account's SID is the machine's SID followed by its rid, so dave's ends in "-3001". The uid
  // found for it is then resolved back to the same SID.
  auto uid = client_->UidResolve(ctx_, *machine + "-3001");
  ASSERT_TRUE(uid);
  ASSERT_TRUE(uid->found);
  auto sid = client_->SidResolve(ctx_, uid->uid);
  ASSERT_TRUE(sid);
  EXPECT_TRUE(sid->found);
  EXPECT_EQ(sid->sid, *machine + "-3001");
  // An unknown uid is an answer and not an error: the call succeeds and found is false.
  auto unknown = client_->SidResolve(ctx_, 99);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->found);

  ASSERT_TRUE(client_->GroupProvision(ctx_, 5001, "staff", {"dave"}));
  // The gid is new but the name is taken. The check searches for the status inside the message, so
  // text around it does not matter.
  auto taken = client_->GroupProvision(ctx_, 5002, "staff", {});
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().message().find("STATUS_CODE_CONFLICT"), std::string::npos);
  ASSERT_TRUE(client_->GroupProvision(ctx_, 5002, "ops", {}));
  ASSERT_TRUE(client_->GroupMap(ctx_, 5001, "Staff", 4001));
  ASSERT_TRUE(client_->GroupMap(ctx_, 5002, "Ops", 4002));
  // The list names the rids to keep. Of the two mappings, 4001 stays and 4002 goes, so one is
  // removed; the unmap of 5002 then finds nothing, while 5001 can still be unmapped.
  auto counts = client_->GroupMapReconcile(ctx_, {4001});
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->removed, 1u);
  EXPECT_EQ(client_->GroupUnmap(ctx_, 5002).error().message(), "STATUS_CODE_NOT_FOUND");
  ASSERT_TRUE(client_->GroupUnmap(ctx_, 5001));
  ASSERT_TRUE(client_->GroupDeprovision(ctx_, 5001, "staff"));
  EXPECT_FALSE(Section().at("groups").as_object().contains("5001"));
}

TEST_F(OperationsTest, DirectoryJoin) {
  auto before = client_->SambaADTest(ctx_);
  // The state can be queried before any join: a value comes back, and it says not joined.
  ASSERT_TRUE(before && *before);
  EXPECT_FALSE((*before)->test_join);
  auto join = client_->SambaADEnable(ctx_, "corp.example", "CORP", "10.0.0.5", "admin", "pw");
  // A join has two outcomes to check: status says whether the exchange with the service worked,
  // and the result's error code says whether the join itself did.
  ASSERT_TRUE(join.status);
  ASSERT_TRUE(join.result);
  EXPECT_EQ(join.result->error_code, SambaADErrorCode::kUnspecified);
  auto sent = LastRequest("OP_SAMBA_AD_ENABLE");
  EXPECT_EQ(sent.at("self_ip"), "10.0.0.5");
  EXPECT_EQ(sent.at("workgroup"), "CORP");
  EXPECT_EQ(sent.at("password"), "***");
  auto after = client_->SambaADTest(ctx_);
  EXPECT_EQ((*after)->domain, "corp.example");
  EXPECT_TRUE((*after)->winbind_active);

  SambaADUsernameMapEntry entry;
  entry.unix_name = "dave";
  entry.client_name = "CORP\\dave";
  ASSERT_TRUE(client_->SambaADUpdateUsernameMap(ctx_, {entry}));
  EXPECT_EQ(Section().at("ad").at("usernameMap").as_array().size(), 1u);
  // The file lists the Unix name first and the client's name after it. The doubled backslash is
  // C++ escaping; the file holds a single one.
  EXPECT_EQ(ReadFile(sim_->sandbox() + "/etc/samba/usermap.conf"), "dave = CORP\\dave\n");
  ASSERT_TRUE(client_->SambaADDisable(ctx_, "", ""));
  // The empty administrator and password are defaults and stay off the wire, leaving an empty
  // member.
  EXPECT_EQ(LastRequest("OP_SAMBA_AD_DISABLE"), object{});
  EXPECT_FALSE((*client_->SambaADTest(ctx_))->test_join);

  // A join the service refuses for missing permission.
  Ctl({{"cmd", "configsvc.set"}, {"key", "ad"}, {"value", object{{"joined", false}, {"refuseJoin", "noPermission"}}}});
  auto refused = client_->SambaADEnable(ctx_, "corp.example", "CORP", "10.0.0.5", "admin", "pw");
  // The service answered properly, so status is good; the refusal is found only in the error code.
  ASSERT_TRUE(refused.status);
  ASSERT_TRUE(refused.result);
  EXPECT_EQ(refused.result->error_code, SambaADErrorCode::kNoPermissionToJoin);
  EXPECT_FALSE((*client_->SambaADTest(ctx_))->test_join) << "not joined";
  Ctl({{"cmd", "configsvc.set"}, {"key", "ad"}, {"value", object{{"joined", false}}}});

  // Here the request itself fails, so the error shows up in status, unlike the refused join above.
  Fault({{"op", "OP_SAMBA_AD_ENABLE"}, {"status", 500}});
  auto failed = client_->SambaADEnable(ctx_, "corp.example", "CORP", "10.0.0.5", "admin", "pw");
  ASSERT_FALSE(failed.status);
  EXPECT_EQ(failed.status.error().message(), "STATUS_CODE_INTERNAL_SERVER_ERROR");
}

TEST_F(OperationsTest, RsyncAccounts) {
  ASSERT_TRUE(client_->CreateLocalUser(ctx_, "frank", "pw", true));
  ASSERT_TRUE(client_->RsyncUserAdd(ctx_, "frank", "pw"));
  EXPECT_EQ(LastRequest("OP_RSYNC_USER_ADD").at("password"), "***");
  auto ensured = client_->RsyncUidEnsure(ctx_, "frank");
  ASSERT_TRUE(ensured);
  // The first call brings the ids into line and reports a change. Repeating it finds nothing to do
  // and reports none, so it can be called again without effect.
  EXPECT_TRUE(ensured->changed) << "the rsync account takes the system account's id";
  EXPECT_EQ(ensured->new_uid, Section().at("accounts").at("frank").at("uid").to_number<std::uint32_t>());
  EXPECT_FALSE(client_->RsyncUidEnsure(ctx_, "frank")->changed);
  ASSERT_TRUE(client_->RsyncUserPasswd(ctx_, "frank", "new"));
  // Replaces the whole file and merges nothing. An empty text removes the file, and being the
  // default it leaves the request without fields.
  ASSERT_TRUE(client_->RsyncConfigReplaceAll(ctx_, "[team]\npath = /x\n"));
  EXPECT_EQ(ReadFile(sim_->sandbox() + "/etc/rsyncd.conf"), "[team]\npath = /x\n");
  ASSERT_TRUE(client_->RsyncConfigReplaceAll(ctx_, ""));
  EXPECT_FALSE(fs::exists(sim_->sandbox() + "/etc/rsyncd.conf"));
  EXPECT_EQ(LastRequest("OP_RSYNC_CONFIG_REPLACE_ALL"), object{});
  ASSERT_TRUE(client_->RsyncUserDel(ctx_, "frank"));
  // With the rsync account gone there is nothing to align, although frank's system account still
  // exists.
  auto gone = client_->RsyncUidEnsure(ctx_, "frank");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "STATUS_CODE_NOT_FOUND");
}

TEST_F(OperationsTest, SmbSharesServicesAndFeatures) {
  // Activating and starting are separate calls; the state is read before and after the pair.
  EXPECT_EQ(*client_->ServiceState(ctx_, "smbd"), "inactive");
  ASSERT_TRUE(client_->SambaActivate(ctx_));
  ASSERT_TRUE(client_->SambaStart(ctx_));
  EXPECT_EQ(*client_->ServiceState(ctx_, "smbd"), "active");
  ASSERT_TRUE(client_->SambaExposureLoopback(ctx_));
  EXPECT_EQ(LastRequest("OP_SAMBA_EXPOSURE").at("mode"), "SAMBA_EXPOSURE_MODE_LOOPBACK");
  ASSERT_TRUE(client_->ActivateTimeMachine(ctx_));
  ASSERT_TRUE(client_->ActivateSambaRecyclePersonalDrive(ctx_));
  ASSERT_TRUE(client_->SambaShareRegen(ctx_));
  // Unlike the SID query, which sends an empty member, this operation sets no member at all.
  EXPECT_FALSE(Journal("OP_SAMBA_SHAREREGEN").back().as_object().contains("member")) << "the op alone";

  const std::string a = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string b = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  // The new configurations are put here first, one file per share named by its id; the service
  // then installs them into its own folder.
  const std::string tmp = sim_->sandbox() + "/tmp/shared-drive-samba-config_1";
  Write(tmp + "/" + a + ".json", R"({"share_drive":{"name":"team"},"timestamp":1})");
  Write(tmp + "/" + b + ".json", R"({"share_drive":{"name":"other"},"timestamp":2})");
  // Each entry pairs a share's id with the path of its prepared file, and both are installed by
  // one request.
  ASSERT_TRUE(client_->SambaShareUpdateBatch(ctx_, {{a, tmp + "/" + a + ".json"}, {b, tmp + "/" + b + ".json"}}));
  const std::string installed = sim_->sandbox() + "/etc/samba/config.d/";
  EXPECT_NE(ReadFile(installed + a + ".json").find("team"), std::string::npos);
  EXPECT_TRUE(fs::exists(installed + b + ".json"));
  ASSERT_TRUE(client_->SambaShareDelete(ctx_, b));
  EXPECT_FALSE(fs::exists(installed + b + ".json"));
  // The id is valid here and the path is not; in the next call the path has the right form and the
  // id does not. Each input is thus refused on its own.
  EXPECT_EQ(client_->SambaShareUpdate(ctx_, b, "/etc/passwd").error().message(), "STATUS_CODE_BAD_REQUEST");
  EXPECT_EQ(client_->SambaShareUpdate(ctx_, "not-a-uuid", tmp + "/not-a-uuid.json").error().message(), "STATUS_CODE_BAD_REQUEST");

  ASSERT_TRUE(client_->CreateLocalUser(ctx_, "gina", "pw", true));
  ASSERT_TRUE(client_->SambaDriveOn(ctx_, "gina", {WithAdditionalUsernamesForSMBSessionKill({"qxshd-g"})}));
  EXPECT_EQ(LastRequest("OP_SAMBA_DRIVEON").at("additional_usernames_for_smb_session_kill").as_array().size(), 1u);
  ASSERT_TRUE(client_->SambaShadowShareUpdate(ctx_, "qxshd-g", "qxshd-g", "gina",
                                              {WithRootPath(svc_), WithEncrypted(true), WithFilesystem(SambaShareFilesystem::kZfs)}));
  auto shadows = client_->SambaShadowShareList(ctx_);
  ASSERT_TRUE(shadows);
  ASSERT_EQ(shadows->size(), 1u);
  EXPECT_EQ((*shadows)[0].map_to_user, "gina");
  EXPECT_EQ((*shadows)[0].filesystem, SambaShareFilesystem::kZfs);
  ASSERT_TRUE(client_->SambaShadowShareDelete(ctx_, "qxshd-g"));
  // With no options given, the name is the only field in the request.
  EXPECT_EQ(LastRequest("OP_SAMBA_SHADOW_SHARE_DELETE"), (object{{"name", "qxshd-g"}}));
  EXPECT_TRUE(client_->SambaShadowShareList(ctx_)->empty());
  ASSERT_TRUE(client_->SambaUserShareUpdate(ctx_, "gina", {WithFilesystem(SambaShareFilesystem::kBtrfs)}));
  // at(0) throws on an empty list, so a missing share fails the test instead of reading out of
  // bounds.
  EXPECT_EQ(client_->SambaUserShareList(ctx_)->at(0).username, "gina");
  ASSERT_TRUE(client_->SambaUserShareDelete(ctx_, "gina"));

  // Only the name and the admin flag are set. The sync applies the whole entry, so gina becomes
  // admin and her samba access is off afterwards.
  SambaUserPermission perm;
  perm.username = "gina";
  perm.is_admin = true;
  ASSERT_TRUE(client_->SambaUserPermissionSync(ctx_, {perm}));
  EXPECT_EQ(Section().at("accounts").at("gina").at("admin"), true);
  EXPECT_EQ(Section().at("accounts").at("gina").at("samba"), false);
}

TEST_F(OperationsTest, NfsExports) {
  const std::string id = "9b2d4c31-6a7e-4f10-8c55-1d2e3f4a5b6c";
  NFSExportConfig good;
  good.type = NFSExportDriveType::kShared;
  good.id = id;
  good.name = "team";
  good.root_path = svc_;
  // Zero is a meaningful id for anonymous access, so it has to be sent; the check on the request
  // below makes sure it is not dropped as a default.
  good.clients.push_back(NFSExportClient{.hostname = "10.0.0.0/24", .anon_uid = 0});
  // A copy of the good export with another id and a host that cannot resolve, as names under
  // .invalid are reserved for that. Any difference in outcome therefore comes from the host.
  NFSExportConfig bad = good;
  bad.id = "1c2d4c31-6a7e-4f10-8c55-1d2e3f4a5b6c";
  bad.clients[0].hostname = "nas.invalid";

  auto result = client_->NFSExportConfigReplaceAll(ctx_, {good, bad}, "", "");
  // One failing export does not fail the call: the status is good, and the result names the share
  // that failed and why.
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->failed_share_ids, std::vector<std::string>{bad.id});
  EXPECT_NE((*result)->output.find("Failed to resolve nas.invalid"), std::string::npos);
  auto sent = LastRequest("OP_NFS_EXPORT_CONFIG_REPLACE_ALL");
  EXPECT_EQ(sent.at("max_protocol_version"), "") << "present even when empty";
  EXPECT_EQ(sent.at("configs").as_array()[0].at("clients").as_array()[0].at("anon_uid"), 0);

  auto listed = client_->NFSExportConfigList(ctx_);
  ASSERT_TRUE(listed);
  // Both are listed, so an export whose host did not resolve is still kept in the configuration.
  EXPECT_EQ(listed->size(), 2u);
  NFSExportConfigRef ref;
  ref.type = bad.type;
  ref.id = bad.id;
  // The batch form removes the failed export by type and id; the single form below removes the
  // other, leaving the list empty.
  ASSERT_TRUE(client_->NFSExportConfigDeleteBatch(ctx_, {ref}));
  auto deleted = client_->NFSExportConfigDelete(ctx_, NFSExportDriveType::kShared, id);
  ASSERT_TRUE(deleted && *deleted);
  EXPECT_TRUE(client_->NFSExportConfigList(ctx_)->empty());
  EXPECT_EQ(client_->NFSExportConfigDelete(ctx_, NFSExportDriveType::kShared, id).error().message(), "STATUS_CODE_NOT_FOUND");

  Fault({{"op", "OP_NFS_EXPORT_CONFIG_REGEN"}, {"status", 500}});
  auto regen = client_->NFSExportConfigRegen(ctx_);
  ASSERT_FALSE(regen);
  EXPECT_EQ(regen.error().message(), "STATUS_CODE_INTERNAL_SERVER_ERROR");

  ASSERT_TRUE(client_->NFSActivate(ctx_));
  EXPECT_EQ(*client_->ServiceState(ctx_, "nfs-server"), "active");
  Ctl({{"cmd", "configsvc.set"},
       {"key", "nfsConnections"},
       {"value", boost::json::array{object{{"identifier", "10.0.0.7"}, {"protocol_versions", boost::json::array{"4.1"}}}}}});
  // Reads back the one connection that was just planted in the simulator's state.
  auto conns = client_->NFSActiveConnections(ctx_);
  ASSERT_TRUE(conns);
  ASSERT_EQ(conns->size(), 1u);
  EXPECT_EQ((*conns)[0].identifier, "10.0.0.7");
}

TEST_F(OperationsTest, WriteOnceRetention) {
  // The seals are made on the files: lifted again at the end, so the folders can go.
  const tavsim::testing::UnsealAtExit unseal{team_};
  const std::string file = team_ + "/.data/report.pdf";
  Write(file, "pdf");
  // The file does not exist, and the client turns this refusal into its own error, so callers can
  // tell it from other failures.
  auto gone = client_->WormSeal(ctx_, team_ + "/.data/missing", false, 100);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(pellix::Is(gone.error(), kErrWormFileGone));
  ASSERT_TRUE(client_->WormSeal(ctx_, file, true, 9223372036));
  // A 64-bit value, written as a string in the JSON form.
  EXPECT_EQ(LastRequest("OP_WORM_SEAL").at("retention_atime_sec"), "9223372036");
  EXPECT_EQ(client_->WormSeal(ctx_, file, false, 100).error().message(), "STATUS_CODE_CONFLICT");
  const std::string ended = team_ + "/.data/ended.pdf";
  Write(ended, "e");
  // A retention time of 100 has already passed when the seal is made, so the file can be sealed
  // anew. The same second call on report.pdf is a conflict, because its retention still runs.
  ASSERT_TRUE(client_->WormSeal(ctx_, ended, false, 100));
  EXPECT_TRUE(client_->WormSeal(ctx_, ended, false, 9223372036)) << "a seal whose retention ended is made again";
  Fault({{"op", "OP_WORM_SEAL"}, {"status", 423}});
  // The file is already sealed and would otherwise give a conflict, so this distinct error can
  // only come from the injected status.
  EXPECT_TRUE(pellix::Is(client_->WormSeal(ctx_, file, false, 100).error(), kErrWormFileOpenForWrite));
  EXPECT_EQ(client_->WormExtend(ctx_, file, 5).error().message(), "STATUS_CODE_FORBIDDEN") << "never shortened";
  ASSERT_TRUE(client_->WormConvertImmutable(ctx_, file));
  // The file was sealed as append-only above; the conversion clears that flag.
  EXPECT_EQ(Section().at("worm").at("files").at(file).at("appendOnly"), false);

  const std::string root = team_ + "/.data";
  // The first roll has no earlier state to compare with, so it asks for a full first pass instead
  // of listing changes.
  auto first = client_->WormAutolockRollAndDiff(ctx_, root, false);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->cold_seed_required);
  Write(root + "/new.txt", "n");
  auto second = client_->WormAutolockRollAndDiff(ctx_, root, true);
  ASSERT_TRUE(second);
  // Compared with the state at the first roll: report.pdf and ended.pdf were already there and are
  // not listed, only new.txt is.
  ASSERT_EQ(second->changes.size(), 1u);
  EXPECT_EQ(second->changes[0].change_type, "+");
  EXPECT_EQ(second->changes[0].file_type, "F");
  EXPECT_EQ(second->changes[0].path, root + "/new.txt");
  // The old path stays empty for a file that was added, as it had no earlier name.
  EXPECT_EQ(second->changes[0].old_path, "");
  fs::remove(root + "/new.txt");
  // Each roll becomes the base of the next one. The file was present at the second roll and is
  // missing now, so it is reported as removed.
  auto third = client_->WormAutolockRollAndDiff(ctx_, root, true);
  ASSERT_EQ(third->changes.size(), 1u);
  EXPECT_EQ(third->changes[0].change_type, "-");
  // A folder that is not there is reported in a flag of a successful result, not as an error.
  EXPECT_TRUE(client_->WormAutolockRollAndDiff(ctx_, team_ + "/nowhere", false)->not_mounted);
  ASSERT_TRUE(client_->WormAutolockReset(ctx_, root));
  // The reset dropped the stored state, so the next roll starts over like the first one.
  EXPECT_TRUE(client_->WormAutolockRollAndDiff(ctx_, root, true)->cold_seed_required);

  // Pairs an injected status with the error the client must turn it into for this operation.
  struct Case {
    int status;
    const pellix::Sentinel* want;
  } cases[] = {{413, &kErrWormDiffOverCap}, {499, &kErrWormRollCanceled}, {504, &kErrWormDiffTimedOut}};
  for (const auto& c : cases) {
    Fault({{"op", "OP_WORM_AUTOLOCK_ROLL_AND_DIFF"}, {"status", c.status}});
    auto r = client_->WormAutolockRollAndDiff(ctx_, root, true);
    ASSERT_FALSE(r);
    EXPECT_TRUE(pellix::Is(r.error(), *c.want)) << c.status;
  }
  Fault({{"op", "OP_WORM_AUTOLOCK_ROLL_AND_DIFF"}, {"status", 404}});
  // A status without an error of its own keeps its general name.
  EXPECT_EQ(client_->WormAutolockRollAndDiff(ctx_, root, true).error().message(), "STATUS_CODE_NOT_FOUND");
  Fault({{"op", "OP_WORM_AUTOLOCK_ROLL_AND_DIFF"}, {"drop", true}});
  // The connection is dropped instead of answered, so the error comes from the client's side and
  // must not look like the canceled roll that 499 stands for above.
  auto closed = client_->WormAutolockRollAndDiff(ctx_, root, true);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(pellix::Is(closed.error(), kClientClosedRequest)) << "a closed connection is not a canceled roll";

  const std::string snap = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  // The second hold on the same snapshot does not replace the first: both are kept, and the list
  // returns the earlier expiry first.
  ASSERT_TRUE(client_->WormSnapshotHold(ctx_, team_, snap, 2000));
  ASSERT_TRUE(client_->WormSnapshotHold(ctx_, team_, snap, 3000));
  auto holds = client_->WormSnapshotHoldGet(ctx_, team_, snap);
  ASSERT_TRUE(holds);
  ASSERT_EQ(holds->size(), 2u);
  EXPECT_EQ((*holds)[0].expiry_sec, 2000);
  // A snapshot without holds gives an empty list and not an error.
  EXPECT_TRUE(client_->WormSnapshotHoldGet(ctx_, team_, "other")->empty());
}

}  // namespace
}  // namespace tavix::drive_config::client
