// Drive checks of backup sources and destinations: a table of destination drives in
// every state, write-once drives here (through the WORM store over a real database) and
// on peer consoles, NFS-isolated drives read from the shared-drive table, and the group
// repair walk over real folders.
#include "internal/remotebackup/validation.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "internal/model/modeltest/modeltest.h"
#include "internal/drives/drives.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/testsupport_test.h"
#include "internal/tvpath/tvpathtest.h"
#include "internal/worm/store.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/codec.h"

namespace tavix::remotebackup {
namespace {

namespace fs = std::filesystem;
using pellix::Context;

// Drives by id, held in memory. An unknown id gives an error that is kNotFound, while broken gives
// one that is not, so a test can tell a missing drive from a lookup that failed.
class FakeDriveLookup final : public BackupDriveLookup {
 public:
  pellix::Result<BackupDrive> GetDrive(const Context&, const std::string& id) override {
    // Counted ahead of both failure branches, so a count of zero proves that the check returned
    // before asking at all.
    ++lookups;
    if (broken) return pellix::Failf("connection reset");
    auto it = drives.find(id);
    if (it == drives.end()) return pellix::Fail(pellix::Wrap(pellix::Error(pellix::kNotFound), "drive " + id));
    return it->second;
  }
  std::map<std::string, BackupDrive> drives;
  bool broken = false;
  int lookups = 0;
};

// Matches paths exactly, so a drive counts as locked only when the check passes its data directory
// itself. With ".../sd-locked" in the set, asking for ".../sd-locked/x" would answer false.
class FakeLocks final : public DriveLockCheck {
 public:
  pellix::Result<bool> IsLocked(const std::string& path) override {
    asked.push_back(path);
    if (broken) return pellix::Failf("parse drive path: not in a drive");
    return locked.contains(path);
  }
  std::set<std::string> locked;
  std::vector<std::string> asked;
  bool broken = false;
};

// One drive for each state the destination check tells apart. The id doubles as the folder name
// under dir_, so a case in a test needs only the id to name the drive, its data directory and its
// lock.
class DriveStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drives that are refused for their status, owner or lock get a real data directory too;
    // without it a refusal could come from the missing folder instead of the state under test.
    for (auto name : {"usb1", "usb-ejected", "usb-ejecting", "pd-mine", "pd-other", "pd-inactive", "sd", "sd-inactive",
                      "sd-locked", "pd-locked", "usb-locked"}) {
      fs::create_directories(dir_ / name);
    }
    Add("usb1", "usb", "active");
    Add("usb-ejected", "usb", "ejected");
    Add("usb-ejecting", "usb", "ejecting");
    Add("usb-locked", "usb", "active");
    Add("pd-mine", "personal", "active", tvorm::ToString(user_));
    // A fresh id, so it differs from user_. The USB and shared drives keep the empty owner and
    // still have to pass, which shows that ownership counts for personal drives alone.
    Add("pd-other", "personal", "active", tvorm::ToString(tvorm::NewUuid()));
    Add("pd-inactive", "personal", "deactivated", tvorm::ToString(user_));
    Add("pd-locked", "personal", "active", tvorm::ToString(user_));
    Add("sd", "shared", "active");
    Add("sd-inactive", "shared", "deactivating");
    Add("sd-locked", "shared", "active");
    Add("sd-gone", "shared", "active");  // its data directory was never made
    // usb-locked is listed on purpose: if the check asked about a USB drive's lock, its case below
    // would turn from a pass into kErrDstDriveLocked.
    locks_.locked = {Data("sd-locked"), Data("pd-locked"), Data("usb-locked")};
  }
  std::string Data(const std::string& id) const { return (dir_ / id).string(); }
  // Fills in the data directory's path without creating it. An id that is added here but left out
  // of the folder list in SetUp is therefore a drive whose data is gone.
  void Add(const std::string& id, std::string type, std::string status, std::string owner = "") {
    lookup_.drives[id] = BackupDrive{.id = id, .type = std::move(type), .status = std::move(status), .owner_id = std::move(owner),
                                     .data_dir = Data(id)};
  }

  pellix::testing::TempDir dir_{"rb-drives"};
  FakeDriveLookup lookup_;
  FakeLocks locks_;
  Context ctx_ = Context::Background();
  model::Uuid user_ = tvorm::NewUuid();
};

// The drive id is the part before the first "/" once a leading "/" is dropped: "/usb1/backups" and
// "usb1/backups" both look up "usb1", and "sd/x/y" looks up "sd". The folders below the drive do
// not exist here, so the passing cases also show that only the drive itself has to be there.
TEST_F(DriveStatusTest, DestinationDrivesInEveryState) {
  struct Case {
    std::string dir;
    const pellix::Sentinel* want;  // null: passes
  };
  const std::vector<Case> cases{
      {"usb1/backups", nullptr},
      {"usb1", nullptr},  // no "/": the whole text is the drive id
      {"/usb1/backups", nullptr},
      {"usb-ejected/x", &kErrDstDriveEjected},
      {"usb-ejecting/x", &kErrDstDriveEjected},
      {"usb-locked/x", nullptr},  // USB drives are never asked about encryption
      {"pd-mine/x", nullptr},
      {"pd-other/x", &kErrAccessDenied},
      {"pd-inactive/x", &kErrDstDriveDeactivated},
      {"pd-locked/x", &kErrDstDriveLocked},
      {"sd/x/y", nullptr},
      {"sd-inactive/x", &kErrDstDriveDeactivated},
      {"sd-locked", &kErrDstDriveLocked},
      {"sd-gone/x", &kErrDstNotFound},
      {"missing/x", &kErrDstNotFound},
  };
  for (const auto& c : cases) {
    auto st = ValidateDestinationDriveStatus(ctx_, lookup_, locks_, c.dir, user_);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << c.dir << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.dir;
      EXPECT_TRUE(pellix::Is(st.error(), *c.want)) << c.dir << ": " << st.error().message();
    }
  }
  // The list has grown over all cases by now. The search covers the whole path, so the temporary
  // folder's prefix must not contain "usb" either.
  for (const auto& asked : locks_.asked) EXPECT_EQ(asked.find("usb"), std::string::npos) << asked;
}

// The sentinel's own text comes first and the reason after it, so callers can match
// kErrAccessDenied while the user still reads why.
TEST_F(DriveStatusTest, OtherUsersPersonalDriveNamesTheReason) {
  auto st = ValidateDestinationDriveStatus(ctx_, lookup_, locks_, "pd-other/x", user_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "access denied: user does not own this personal drive");
}

// An empty id looked up in the fake would come back as kNotFound and be refused, so the pass and
// the zero count both show the return ahead of the lookup.
TEST_F(DriveStatusTest, EmptyDestinationPassesWithoutLookup) {
  EXPECT_TRUE(ValidateDestinationDriveStatus(ctx_, lookup_, locks_, "", user_));
  EXPECT_EQ(lookup_.lookups, 0);
}

TEST_F(DriveStatusTest, FailedLookupsAndLockChecksAreWrapped) {
  lookup_.broken = true;
  auto st = ValidateDestinationDriveStatus(ctx_, lookup_, locks_, "sd/x", user_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to get drive: connection reset");
  // A broken connection must not look like a deleted drive: only an error that is kNotFound may
  // become kErrDstNotFound.
  EXPECT_FALSE(pellix::Is(st.error(), kErrDstNotFound));

  // The lookup has to work again, because the drive is fetched before its lock is checked and a
  // failure there would hide the lock error. The shared drive "sd" is used since a USB drive would
  // skip the lock check.
  lookup_.broken = false;
  locks_.broken = true;
  auto got = ValidateDriveForBackup(ctx_, lookup_, locks_, "sd");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "check drive encryption lock: parse drive path: not in a drive");
}

// The second half of the pair is the drive's data directory, taken here straight from the record
// that the lookup returned.
TEST_F(DriveStatusTest, ValidDriveGivesItsDataDirectory) {
  auto got = ValidateDriveForBackup(ctx_, lookup_, locks_, "sd");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->first.id, "sd");
  EXPECT_EQ(got->second, Data("sd"));
}

// Returns the whole states map whatever names were asked for, so the check has to pick out its own
// drive. The last_ members keep the arguments of the latest call, including a call that failed.
class FakeProber final : public DriveStateProber {
 public:
  pellix::Result<std::map<std::string, RemoteDriveState>> GetRemoteDriveStates(const Context&, std::string_view device,
                                                                                 std::string_view sso,
                                                                                 const std::vector<std::string>& names,
                                                                                 const std::vector<std::string>& aspects) override {
    ++calls;
    last_device = std::string(device);
    last_sso = std::string(sso);
    last_names = names;
    last_aspects = aspects;
    if (broken) return pellix::Failf("peer offline");
    return states;
  }
  std::map<std::string, RemoteDriveState> states;
  bool broken = false;
  int calls = 0;
  std::string last_device, last_sso;
  std::vector<std::string> last_names, last_aspects;
};

TEST(RemoteWormTest, PeerDrivesWithWormInformationAreRefused) {
  FakeProber prober;
  prober.states["Vault"] = RemoteDriveState{.worm = RemoteDriveWorm{"compliance"}};
  // An entry with an ACL but no WORM part. The peer knows this drive, so it passes only if the
  // check looks at the worm field and not merely at whether an answer came back.
  prober.states["Plain"] = RemoteDriveState{.acl = RemoteDriveACL{"rbac", "idle"}};
  auto log = pellix::logger::Discard();
  const auto ctx = Context::Background();

  auto st = ValidateRemoteWormDestination(ctx, prober, "dev-1", "sso-1", "Vault", false, log);
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kErrWormOverwriteNotAllowed));
  EXPECT_EQ(prober.last_device, "dev-1");
  EXPECT_EQ(prober.last_sso, "sso-1");
  EXPECT_EQ(prober.last_names, std::vector<std::string>{"Vault"});
  EXPECT_EQ(prober.last_aspects, std::vector<std::string>{"worm"});

  // The answer still holds "Vault" as a WORM drive in both calls. "Plain" has an entry without
  // WORM and "Unknown" has no entry, and neither may be refused because of the other drive.
  EXPECT_TRUE(ValidateRemoteWormDestination(ctx, prober, "dev-1", "sso-1", "Plain", false, log));
  EXPECT_TRUE(ValidateRemoteWormDestination(ctx, prober, "dev-1", "sso-1", "Unknown", false, log));

  // Keeping the data, or lacking the device, the sign-on id or the drive name, has to end the
  // check before the request. For the empty drive name the pass alone would prove little, as the
  // map has no such entry; the unchanged count does.
  const int before = prober.calls;
  EXPECT_TRUE(ValidateRemoteWormDestination(ctx, prober, "dev-1", "sso-1", "Vault", true, log));
  EXPECT_TRUE(ValidateRemoteWormDestination(ctx, prober, "", "sso-1", "Vault", false, log));
  EXPECT_TRUE(ValidateRemoteWormDestination(ctx, prober, "dev-1", "", "Vault", false, log));
  EXPECT_TRUE(ValidateRemoteWormDestination(ctx, prober, "dev-1", "sso-1", "", false, log));
  EXPECT_EQ(prober.calls, before);
}

// Runs the same check through the interface that the task manager uses. The sign-on id is looked
// up in a step of its own and then passed in by the caller, so a failed lookup surfaces there and
// not in the WORM check.
TEST(RemoteWormTest, TheTaskManagersPeerProber) {
  auto prober = std::make_shared<FakeProber>();
  prober->states["Vault"] = RemoteDriveState{.worm = RemoteDriveWorm{"enterprise"}};
  const auto user = tvorm::NewUuid();
  auto peers = NewPeerWormProber({.prober = prober,
                                  .lookup_sso_id = [user](const Context&, const model::Uuid& id) -> pellix::Result<std::string> {
                                    if (id != user) return pellix::Failf("no sso id for user {}", tvorm::ToString(id));
                                    return std::string("sso-7");
                                  },
                                  .log = nullptr});
  auto sso = peers->LookupSsoID(Context::Background(), user);
  ASSERT_TRUE(sso);
  EXPECT_EQ(*sso, "sso-7");
  EXPECT_FALSE(peers->LookupSsoID(Context::Background(), tvorm::NewUuid()));
  auto st = peers->ValidateRemoteWormDestination(Context::Background(), "dev", *sso, "Vault", false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kErrWormOverwriteNotAllowed));
  // A failing peer takes the branch that logs a warning, so this call also exercises the null log
  // given above.
  prober->broken = true;
  EXPECT_TRUE(peers->ValidateRemoteWormDestination(Context::Background(), "dev", *sso, "Vault", false));
}

TEST(RemoteWormTest, PeerThatCannotBeAskedPassesWithAWarning) {
  FakeProber prober;
  prober.broken = true;
  auto logs = std::make_shared<pellix::logger::MemoryWriter>();
  auto log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, logs);
  EXPECT_TRUE(ValidateRemoteWormDestination(Context::Background(), prober, "dev-9", "sso", "Vault", false, log));
  std::string all;
  // Joined into one text so that the search does not depend on which line holds the warning or on
  // what the logger puts around it; the same text is shown if the expectation fails.
  for (const auto& l : logs->Lines()) all += l + "\n";
  EXPECT_NE(all.find("worm dst probe failed for device dev-9 drive \"Vault\", proceeding: peer offline"), std::string::npos)
      << all;
}

// Puts rows straight into shared_drives, so the checks run their real queries. AddSharedDrive
// returns the new id, which destination checks start from, while source checks go by the drive's
// name.
class SharedDriveTablesTest : public model::modeltest::MigratedTest {
 protected:
  std::string AddSharedDrive(const std::string& name, bool nfs, const std::string& worm = "") {
    const std::string id = tvorm::ToString(tvorm::NewUuid());
    // An empty worm argument becomes SQL NULL, a drive without WORM settings. Passing the empty
    // text itself would fail in the jsonb cast, because it is not valid JSON.
    Exec("INSERT INTO shared_drives (id, quota, name, nfs_isolated, worm) VALUES ($1::uuid, 0, $2, $3, $4::jsonb)", id, name, nfs,
         worm.empty() ? std::optional<std::string>() : std::optional<std::string>(worm));
    return id;
  }
  // Adds the first eight characters of a new id, as in "Team1a2b3c4d". Source folders are matched
  // by drive name, so a second row with the same name but another nfs_isolated value could change
  // the answer.
  static std::string Unique(std::string_view base) { return std::string(base) + tvorm::ToString(tvorm::NewUuid()).substr(0, 8); }
  Context ctx_ = Context::Background();
};

TEST_F(SharedDriveTablesTest, SourceFoldersInIsolatedSharedDrives) {
  const std::string team = Unique("Team"), open = Unique("Open");
  AddSharedDrive(team, true);
  AddSharedDrive(open, false);
  struct Case {
    std::vector<std::string> dirs;
    bool want;
  };
  // The fourth case puts the isolated drive second, so the search must go on past a drive that is
  // not isolated. The fifth uses the isolated drive's name below "/personal/", where it must not
  // match, and an unknown drive is an answer of false, not an error.
  const std::vector<Case> cases{
      {{"/shared/" + team + "/docs"}, true},
      {{"shared/" + team}, true},
      {{"/shared/" + open + "/a", "/personal/x"}, false},
      {{"/shared/" + open + "/a", "shared/" + team + "/b"}, true},
      {{"/personal/" + team}, false},
      {{"/shared/NoSuchDrive/x"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    auto got = IsSourceDirsNFSIsolated(ctx_, *Db(), c.dirs);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want) << (c.dirs.empty() ? "(none)" : c.dirs.back());
  }
}

TEST_F(SharedDriveTablesTest, DestinationDriveIsolationByRemoteType) {
  const std::string isolated = AddSharedDrive(Unique("Iso"), true);
  const std::string plain = AddSharedDrive(Unique("Plain"), false);
  struct Case {
    std::string dir, type;
    bool want;
  };
  // Destinations begin with the drive's id, unlike sources. "usb-volume" is no UUID and must give
  // false and not a failed cast in the query; an id that is well formed but has no row is false as
  // well.
  const std::vector<Case> cases{
      {isolated + "/backups", "rsync", true},
      {"/" + isolated + "/backups", "local", true},
      {isolated, "local", true},
      {isolated + "/backups", "smb", false},  // no query for other types
      {plain + "/backups", "local", false},
      {tvorm::ToString(tvorm::NewUuid()) + "/x", "local", false},
      {"usb-volume/x", "local", false},
      {"", "local", false},
  };
  for (const auto& c : cases) {
    auto got = IsDestinationDirNFSIsolated(ctx_, *Db(), c.dir, c.type);
    ASSERT_TRUE(got) << c.dir << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.type << " " << c.dir;
  }
}

// The mode comes from the JSON in the drive's row, read through the real store. One vault is
// refused and then accepted with only the keep flag changed, so the flag alone decides between the
// two.
TEST_F(SharedDriveTablesTest, LocalWormDrivesThroughTheStore) {
  const std::string vault = AddSharedDrive(Unique("Vault"), false, R"({"mode":"compliance"})");
  const std::string plain = AddSharedDrive(Unique("Plain"), false);
  auto worm = WormStoreLookup(std::make_shared<worm::Store>(Db()));

  auto st = ValidateLocalWormDestination(ctx_, *worm, vault + "/backups", false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kErrWormOverwriteNotAllowed));
  EXPECT_EQ(st.error().message(), "overwrite is not allowed on a WORM destination drive");

  EXPECT_TRUE(ValidateLocalWormDestination(ctx_, *worm, vault + "/backups", true));
  EXPECT_TRUE(ValidateLocalWormDestination(ctx_, *worm, plain + "/backups", false));
  EXPECT_TRUE(ValidateLocalWormDestination(ctx_, *worm, "", false));

  // The task manager's checker over the same store.
  auto checker = NewDriveChecker({.drives = std::make_shared<FakeDriveLookup>(), .locks = std::make_shared<FakeLocks>(), .worm = worm});
  EXPECT_FALSE(checker->ValidateLocalWormDestination(ctx_, vault, false));
}

TEST_F(SharedDriveTablesTest, DrivesOfThisConsoleThroughTheDriveLookup) {
  pellix::testing::TempDir host("rb-host");
  // The host root moves to a temporary folder, so the data directory computed for the drive falls
  // inside it.
  tvpath::SetHostRoot(host.path().string());
  // The pool named here is the one in the row inserted below, "p1", which is also the folder under
  // "volume" in the expected path.
  tvpath::InitMultiPool(std::make_shared<tvpath::tvpathtest::FakeLookups>(),
                        [] { return pellix::Result<std::string>(std::string("p1")); });
  const std::string name = Unique("Team");
  const std::string id = tvorm::ToString(tvorm::NewUuid());
  Exec("INSERT INTO shared_drives (id, quota, storage_pool_id, name, on_disk_name) VALUES ($1::uuid, 0, 'p1', $2, 'team_dir')",
       id, name);
  // The drive's folder is its on_disk_name, "team_dir", and not its display name, which the row
  // keeps different on purpose.
  const fs::path data = host.path() / "volume" / "p1" / ".srv" / ".tavix-drive" / "team_dir" / ".data";

  auto lookup = DrivesLookup(std::make_shared<const drives::Drives>(Db(), drives::NoGroups()));
  FakeLocks locks;
  // The row exists but its folder does not yet. The later call differs only by the folder made in
  // between, so the missing directory alone explains kErrDstNotFound here.
  auto missing_dir = ValidateDriveForBackup(ctx_, *lookup, locks, id);
  ASSERT_FALSE(missing_dir);
  EXPECT_TRUE(pellix::Is(missing_dir.error(), kErrDstNotFound)) << missing_dir.error().message();

  fs::create_directories(data);
  auto got = ValidateDriveForBackup(ctx_, *lookup, locks, id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->first.type, "shared");
  // Both sides are normalised, so a doubled separator or a "." in the computed path makes no
  // difference.
  EXPECT_EQ(fs::path(got->second).lexically_normal(), data.lexically_normal());
  // Exactly one entry although two checks have run: the first stopped at the missing directory
  // before it reached the lock check.
  EXPECT_EQ(locks.asked, std::vector<std::string>{got->second});

  auto unknown = ValidateDriveForBackup(ctx_, *lookup, locks, tvorm::ToString(tvorm::NewUuid()));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(pellix::Is(unknown.error(), kErrDstNotFound)) << unknown.error().message();
  // The host root is not part of the fixture and would go on pointing into the temporary folder,
  // so it is put back for the tests that follow.
  tvpath::SetHostRoot("/");
}

// Fails on each call, so a check that passes with it cannot have relied on the lookup.
class FailingWorm final : public WormConfigLookup {
 public:
  pellix::Result<std::map<std::string, std::string>> WormInfoByDriveID(const Context&, const std::vector<std::string>&) override {
    ++calls;
    return pellix::Failf("worm lookup failed");
  }
  int calls = 0;
};

// A failed lookup on this console blocks the backup, in contrast to a peer that cannot be asked,
// which is let through. The error comes back with its text unchanged.
TEST(LocalWormTest, KeepingDataNeedsNoLookupAndFailuresAreReturned) {
  FailingWorm worm;
  const auto ctx = Context::Background();
  EXPECT_TRUE(ValidateLocalWormDestination(ctx, worm, "drive/x", true));
  EXPECT_EQ(worm.calls, 0);
  auto st = ValidateLocalWormDestination(ctx, worm, "drive/x", false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "worm lookup failed");
}

using testing::GroupOf;
using testing::SetImmutable;

class GidRepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Giving a folder to an arbitrary group needs root on Linux. Skipping in SetUp also keeps the
    // test body from running.
    if (::geteuid() != 0) GTEST_SKIP() << "changing groups needs root";
  }
  void TearDown() override {
    // An immutable folder cannot be deleted, even by root. The flags have to go here because
    // TearDown runs before dir_ is destroyed and its tree removed.
    for (const auto& p : immutable_) SetImmutable(p, false);
  }
  pellix::testing::TempDir dir_{"rb-gid"};
  std::vector<fs::path> immutable_;
  // The expected counts rest on new folders starting out with some other group; a folder that
  // already has this one is not counted.
  static constexpr std::uint32_t kWanted = 4242;
};

TEST_F(GidRepairTest, FoldersGetTheGroupFilesAndLinksStay) {
  const fs::path root = dir_ / "dst";
  fs::create_directories(root / "a" / "b");
  fs::create_directories(root / "c");
  const auto file = dir_.Write("dst/a/file.txt", "x");
  fs::create_directories(dir_ / "outside");
  fs::create_directory_symlink(dir_ / "outside", root / "link");
  // An owner of -1 leaves the owner as it is, so only the group of c is set ahead of the walk.
  ASSERT_EQ(::lchown((root / "c").c_str(), static_cast<uid_t>(-1), kWanted), 0);
  // Read before the walk, so that the later comparison shows a change and does not depend on which
  // group new files get.
  const gid_t file_group = GroupOf(file), outside_group = GroupOf(dir_ / "outside");

  auto [changed, err] = RepairGidOrphanedDirs(Context::Background(), root.string(), kWanted);
  // The message is evaluated only when the expectation fails, that is when err holds a value, so
  // reading it here is valid.
  EXPECT_FALSE(err) << err->message();
  EXPECT_EQ(changed, 3);  // dst, a, b; c already had the group
  for (const auto& p : {root, root / "a", root / "a" / "b", root / "c"}) EXPECT_EQ(GroupOf(p), kWanted) << p;
  EXPECT_EQ(GroupOf(file), file_group);
  EXPECT_EQ(GroupOf(dir_ / "outside"), outside_group);  // the link is not followed

  // A second walk finds the group in place everywhere and reports zero, so repeating the repair
  // does no further changes.
  auto again = RepairGidOrphanedDirs(Context::Background(), root.string(), kWanted);
  EXPECT_EQ(again.first, 0);
  EXPECT_FALSE(again.second);
}

TEST_F(GidRepairTest, MissingRootIsNoFailure) {
  auto [changed, err] = RepairGidOrphanedDirs(Context::Background(), (dir_ / "nothing").string(), kWanted);
  EXPECT_EQ(changed, 0);
  EXPECT_FALSE(err);
}

TEST_F(GidRepairTest, FailuresAreCollectedAndTheWalkGoesOn) {
  const fs::path root = dir_ / "dst";
  for (auto sub : {"a", "b", "c", "d"}) fs::create_directories(root / sub);
  for (auto sub : {"b", "d"}) {
    if (!SetImmutable(root / sub, true)) GTEST_SKIP() << "the file system has no immutable flag";
    // Remembered only after the flag was set, so TearDown clears just those folders, also when a
    // later one makes the test skip.
    immutable_.push_back(root / sub);
  }
  // The tree has five folders, root and a to d. Changing the group of an immutable folder fails
  // even for root, so b and d drop out and three are left, with one joined error for each of the
  // two.
  auto [changed, err] = RepairGidOrphanedDirs(Context::Background(), root.string(), kWanted);
  EXPECT_EQ(changed, 3);  // dst, a, c
  ASSERT_TRUE(err);
  EXPECT_EQ(err->joined().size(), 2u) << err->message();
  EXPECT_NE(err->message().find("chown " + (root / "b").string()), std::string::npos) << err->message();
  EXPECT_NE(err->message().find("chown " + (root / "d").string()), std::string::npos) << err->message();
  EXPECT_EQ(GroupOf(root / "a"), kWanted);
  EXPECT_EQ(GroupOf(root / "c"), kWanted);
}

TEST_F(GidRepairTest, CancellationStopsTheWalk) {
  const fs::path root = dir_ / "dst";
  fs::create_directories(root / "a");
  // Cancelled before the walk begins, so even the root must keep its group: the context has to be
  // checked ahead of the first change and not only between folders.
  auto [ctx, cancel] = pellix::WithCancel(Context::Background());
  cancel();
  auto [changed, err] = RepairGidOrphanedDirs(ctx, root.string(), kWanted);
  EXPECT_EQ(changed, 0);
  ASSERT_TRUE(err);
  EXPECT_TRUE(pellix::Is(*err, pellix::kCanceled)) << err->message();
  EXPECT_NE(GroupOf(root), kWanted);
}

}  // namespace
}  // namespace tavix::remotebackup
