/*
 * Tests the shared encryptor base against a temporary directory tree, with a fake whose drive
 * phases and rollback failures are set per test. Drives exist as plain folders under a pool's
 * service directory, so the real listing code runs while no encryption takes place. The fakes
 * record the calls they get, and a memory log captures messages, since several failures are
 * reported only there. The host root is global state: the fixture points it at the temporary tree
 * before each test and resets it afterwards.
 */
#include "internal/encryption/system/base.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/encryption/system/encryptortest/encryptortest.h"
#include "internal/recycle/recycle.h"
#include "internal/tvpath/drivepath.h"
#include "internal/tvpath/servicepath.h"
#include "internal/tvpath/tvpathtest.h"
#include "pellix/logger/logger.h"
#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::encryption::system {
namespace {
namespace fs = std::filesystem;
using pellix::testing::IsOk;
using pellix::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An encryptor whose drives are in the phases the test chooses (decrypted unless told)
// and which records what it is asked to recover.
class FakeEncryptor final : public encryptortest::Idle<Base> {
 public:
  using Idle::Idle;
  using Base::ClearStreaming;
  using Base::ClearThumbnails;
  using Base::MigrateRecycleAfterUnlock;

  // Keyed by full drive path. Tests fill these maps before the call and may change them between
  // calls, as phases are looked up each time.
  std::map<std::string, Phase> phases;
  std::map<std::string, pellix::Error> recover_failures;
  std::vector<std::pair<std::string, Phase>> recovered;

  Phase GetEncryptionPhase(const std::string& drive_path) override {
    auto it = phases.find(drive_path);
    return it == phases.end() ? Phase::kDecrypted : it->second;
  }
  pellix::Status RecoverDrive(const pellix::Context&, const std::string& drive_path, Phase phase) override {
    // Recorded before the failure lookup, so a rollback that is made to fail still shows up in the
    // list.
    recovered.emplace_back(drive_path, phase);
    if (auto it = recover_failures.find(drive_path); it != recover_failures.end()) return pellix::Fail(it->second);
    return pellix::Ok();
  }
};

// A recycle bin manager that records the paths it is asked to migrate.
class FakeRecycle final : public recycle::Manager {
 public:
  std::vector<std::pair<std::string, std::string>> migrated;
  // While set, each migration fails with this error, though the call is still recorded.
  std::optional<pellix::Error> fail;

  pellix::Status MigrateByPath(const pellix::Context&, std::string_view path, std::string_view trigger) override {
    migrated.emplace_back(path, trigger);
    if (fail) return pellix::Fail(*fail);
    return pellix::Ok();
  }
  // The remaining overrides do nothing, because the base class calls only MigrateByPath on its
  // manager.
  void AddPostSetSharedDriveFns(std::vector<recycle::PostSetSharedDriveFn>) override {}
  pellix::Status Init(const pellix::Context&) override { return pellix::Ok(); }
  pellix::Status Migrate(const pellix::Context&, const model::Uuid&, std::string_view, std::string_view) override {
    return pellix::Ok();
  }
  std::string PersonalDriveAggregateStatus(const pellix::Context&) override { return {}; }
  pellix::Result<bool> PersonalDriveEnabled(const pellix::Context&) override { return false; }
  void PostRestore(const pellix::Context&) override {}
  pellix::Status SetPersonalDrive(const pellix::Context&, const model::TavosUser&, bool) override { return pellix::Ok(); }
  pellix::Status SetSharedDrive(const pellix::Context&, const model::Uuid&, bool) override { return pellix::Ok(); }
  std::string SharedDriveStatus(const pellix::Context&, const model::Uuid&) override { return {}; }
  void Start() override {}
  void Stop() override {}
};

class BaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before any path is built or listed, so that pools resolve below the temporary
    // directory and not on the host.
    tvpath::SetHostRoot(tmp_.path().string());
    auto lookups = std::make_shared<tvpath::tvpathtest::FakeLookups>();
    // Only Team and alice are known to the lookups. The other drives in these tests exist just as
    // folders, and the listing still finds them.
    lookups->shared = {{"Team", {"p1", "Team"}}};
    lookups->users = {{"alice", "p1"}};
    tvpath::InitMultiPool(lookups, [] { return pellix::Result<std::string>(std::string("p1")); });
  }
  // Without the reset, later tests in the same process would look below a directory that is gone.
  void TearDown() override { tvpath::SetHostRoot("/"); }

  // Srv("p1") gives <tmp>/volume/p1/.srv/.tavix-drive, where the listing looks for the pool's
  // drives. It builds the path only and creates nothing.
  std::string Srv(std::string_view pool) const {
    return (tmp_.path() / "volume" / std::string(pool) / ".srv/.tavix-drive").string();
  }
  // Creates missing parents too and returns the path, so a drive can be made and named in one
  // expression.
  std::string Mk(const std::string& path) const {
    fs::create_directories(path);
    return path;
  }
  std::vector<std::string> Logged() const { return log_->Lines(); }
  // Searches for a part of a line, so tests need not know what the logger writes around the
  // message.
  bool LoggedLine(std::string_view text) const {
    for (const auto& l : log_->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  pellix::testing::TempDir tmp_{"encbase"};
  std::shared_ptr<pellix::logger::MemoryWriter> log_ = std::make_shared<pellix::logger::MemoryWriter>();
  // Members are initialised in the order of their declaration, so log_ has to stay above enc_,
  // which writes to it.
  std::shared_ptr<FakeEncryptor> enc_ =
      std::make_shared<FakeEncryptor>(pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, log_));
};

TEST_F(BaseTest, PoolQueriesReportEachDriveByItsPhaseInListingOrder) {
  const std::string alice = Mk(Srv("p1") + "/homes/alice");
  const std::string bob = Mk(Srv("p1") + "/homes/bob");
  const std::string team = Mk(Srv("p1") + "/Team");
  // A personal drive in the trash is listed by the folder that holds .data, so the expected path
  // is the parent, ending in homes/carol.
  const std::string carol = Mk(Srv("p1") + "/.trashcan/homes/carol/.data");
  const std::string removed = fs::path(carol).parent_path().string();
  const std::string sales = Mk(Srv("p2") + "/Sales");
  Mk(Srv("p3"));  // a pool without drives
  enc_->phases = {{alice, Phase::kEncrypted},
                  {bob, Phase::kPreparing},
                  {team, Phase::kDecrypting},
                  {removed, Phase::kEncrypted},
                  {sales, Phase::kUnknown}};

  // The expected order is personal drives, then shared ones, then those in the trash. Bob's
  // kPreparing already reads as encrypting.
  EXPECT_THAT(enc_->GetStoragePoolEncryptions("p1"),
              IsOkAndHolds(ElementsAre(Encryption{alice, "encrypted"}, Encryption{bob, "encrypting"},
                                       Encryption{team, "decrypting"}, Encryption{removed, "encrypted"})));
  EXPECT_THAT(enc_->GetStoragePoolEncryptions("p3"), IsOkAndHolds(IsEmpty()));

  auto all = enc_->GetEncryptions();
  ASSERT_THAT(all, IsOk());
  // Four drives in p1, one in p2 and none in p3. The order between pools is not checked, hence
  // Contains below.
  EXPECT_EQ(all->size(), 5u);
  EXPECT_THAT(*all, ::testing::Contains(Encryption{sales, "unknown"}));

  // p2 is asked first but adds nothing, since its one drive is in an unknown phase; what remains
  // is p1's listing order.
  EXPECT_THAT(enc_->GetStoragePoolEncryptedDrivePaths({"p2", "p1"}), IsOkAndHolds(ElementsAre(alice, removed)));
  EXPECT_THAT(enc_->GetStoragePoolEncryptedDrivePaths({}), IsOkAndHolds(IsEmpty()));
  EXPECT_THAT(enc_->GetEncryptedStoragePoolIDs(), IsOkAndHolds(ElementsAre("p1")));

  // Changes the phase between two calls to show that the second one reads it again: p2 now counts
  // as well.
  enc_->phases[sales] = Phase::kEncrypted;
  auto ids = enc_->GetEncryptedStoragePoolIDs();
  ASSERT_THAT(ids, IsOk());
  EXPECT_THAT(*ids, ::testing::UnorderedElementsAre("p1", "p2"));
}

TEST_F(BaseTest, ListingFailuresStopTheQueries) {
  Mk(Srv("p1") + "/Team");
  // A regular file where a folder is expected makes reading the directory fail, even for a user
  // whom permission bits would not stop. The temporary stream closes at the end of the statement,
  // so the file is in place for the next call.
  std::ofstream(Srv("p1") + "/homes") << "not a folder";
  // Ends before the system's own error text, which is why the checks below compare only the start
  // of the message.
  const std::string cause = "failed to read dir " + Srv("p1") + "/homes: ";

  auto pool = enc_->GetStoragePoolEncryptions("p1");
  ASSERT_FALSE(pool);
  EXPECT_THAT(pool.error().message(), ::testing::StartsWith("get encryptions: get storage pool drive paths: " + cause));

  auto all = enc_->GetEncryptions();
  ASSERT_FALSE(all);
  // Listing all pools adds a layer that names the failing pool, which the query for a single pool
  // does not have.
  EXPECT_THAT(all.error().message(),
              ::testing::StartsWith("get encryptions: get all drive paths: get storage pool p1 drive paths: " + cause));

  auto paths = enc_->GetStoragePoolEncryptedDrivePaths({"p1"});
  ASSERT_FALSE(paths);
  // This query passes the listing error on unwrapped, so the message begins with the cause itself.
  EXPECT_THAT(paths.error().message(), ::testing::StartsWith(cause));

  auto ids = enc_->GetEncryptedStoragePoolIDs();
  ASSERT_FALSE(ids);
  EXPECT_THAT(ids.error().message(), ::testing::StartsWith("get storage pool p1 encrypted drive paths: " + cause));

  auto rec = enc_->Recover(pellix::Context::Background(), "p1");
  ASSERT_FALSE(rec);
  EXPECT_THAT(rec.error().message(), ::testing::StartsWith("recover: get all drive paths: " + cause));
  // The listing fails before the loop starts, so no drive may have been rolled back.
  EXPECT_THAT(enc_->recovered, IsEmpty());
}

TEST_F(BaseTest, RecoverRollsInterruptedRunsBackOneAfterAnother) {
  const std::string a = Mk(Srv("p1") + "/homes/a");  // preparing
  const std::string b = Mk(Srv("p1") + "/homes/b");  // encrypting
  const std::string c = Mk(Srv("p1") + "/homes/c");  // decrypt-preparing
  const std::string d = Mk(Srv("p1") + "/homes/d");  // decrypting
  const std::string e = Mk(Srv("p1") + "/homes/e");  // unknown
  const std::string f = Mk(Srv("p1") + "/homes/f");  // encrypted
  const std::string g = Mk(Srv("p1") + "/homes/g");  // decrypted
  const std::string h = Mk(Srv("p1") + "/homes/h");  // encrypting, its rollback fails
  const std::string i = Mk(Srv("p1") + "/homes/i");  // decrypting, its rollback fails
  // g is left out on purpose and gets the fake's default, kDecrypted.
  enc_->phases = {{a, Phase::kPreparing}, {b, Phase::kEncrypting}, {c, Phase::kDecryptPreparing}, {d, Phase::kDecrypting},
                  {e, Phase::kUnknown},   {f, Phase::kEncrypted},  {h, Phase::kEncrypting},       {i, Phase::kDecrypting}};
  enc_->recover_failures.emplace(h, pellix::Error("snapshot gone"));
  enc_->recover_failures.emplace(i, pellix::Error("mount refused"));

  auto got = enc_->Recover(pellix::Context::Background(), "p1");
  ASSERT_THAT(got, IsOk());
  // The first four drives end at the state their run started from, while h and i keep the status
  // of the phase they are stuck in.
  EXPECT_EQ(*got, (std::map<std::string, std::string>{{a, "unencrypted"},
                                                      {b, "unencrypted"},
                                                      {c, "encrypted"},
                                                      {d, "encrypted"},
                                                      {e, "unknown"},
                                                      {f, "encrypted"},
                                                      {g, "unencrypted"},
                                                      {h, "encrypting"},
                                                      {i, "decrypting"}}));
  // e, f and g must not appear, as an unknown phase and the two end states are never handed to
  // RecoverDrive. The failing h does not stop i from being tried.
  EXPECT_THAT(enc_->recovered, ElementsAre(std::pair{a, Phase::kPreparing}, std::pair{b, Phase::kEncrypting},
                                           std::pair{c, Phase::kDecryptPreparing}, std::pair{d, Phase::kDecrypting},
                                           std::pair{h, Phase::kEncrypting}, std::pair{i, Phase::kDecrypting}));
  EXPECT_TRUE(LoggedLine("unknow encryption phase: " + e));
  // The drive is in kPreparing, yet the message says encrypting, because it prints the status. The
  // failure message checked below prints the phase name instead.
  EXPECT_TRUE(LoggedLine("drive " + a + " need to be recovered, current status: encrypting"));
  EXPECT_TRUE(LoggedLine("drive " + a + " recovered to status unencrypted"));
  EXPECT_TRUE(LoggedLine("recover drive " + h + " from phase encrypting: snapshot gone"));
  EXPECT_TRUE(LoggedLine("recover drive " + i + " from phase decrypting: mount refused"));
}

TEST_F(BaseTest, RecoverOfAnEmptyPool) {
  Mk(Srv("p1"));
  // A pool with a service folder but no drives gives an empty map, not an error.
  EXPECT_THAT(enc_->Recover(pellix::Context::Background(), "p1"), IsOkAndHolds(IsEmpty()));
  EXPECT_THAT(enc_->GetEncryptedStoragePoolIDs(), IsOkAndHolds(IsEmpty()));
}

// The limit does not depend on the drive; the base class ignores its argument.
TEST_F(BaseTest, FileNameLimit) { EXPECT_EQ(enc_->MaxFilenameLength(*tvpath::NewSharedDrivePath("p1", "Team")), 255); }

TEST_F(BaseTest, RecycleBinOfAnUnlockedDriveIsMigratedWhenAManagerIsSet) {
  const std::string team = Srv("p1") + "/Team";
  // Must return before touching the null manager.
  enc_->MigrateRecycleAfterUnlock(pellix::Context::Background(), team);  // no manager: nothing

  auto recycle = std::make_shared<FakeRecycle>();
  enc_->SetRecycleMgr(recycle);
  enc_->MigrateRecycleAfterUnlock(pellix::Context::Background(), team);
  EXPECT_THAT(recycle->migrated, ElementsAre(std::pair<std::string, std::string>{team, "UnlockDrive"}));

  recycle->fail = pellix::Error("smb.conf busy");
  enc_->MigrateRecycleAfterUnlock(pellix::Context::Background(), team);
  // The failed call counts too, so there are two records, and the log line below is the only trace
  // of the failure.
  EXPECT_EQ(recycle->migrated.size(), 2u);
  EXPECT_TRUE(LoggedLine("samba recycle migrate after unlock (" + team + "): smb.conf busy"));
}

TEST_F(BaseTest, ClearingDerivedMediaRemovesOnlyThatDrivesCaches) {
  const std::string s = Srv("p1");
  const std::string snap = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (const char* cache : {"/.thumbnails", "/.streaming"}) {
    Mk(s + cache + "/Team/.data/a");
    Mk(s + cache + "/.snapshot/Team/" + snap + "/.data/b");
    // Teamwork begins with the same letters as Team, so a clearing that compared path prefixes as
    // plain text would remove it too.
    Mk(s + cache + "/Teamwork/.data/c");
    Mk(s + cache + "/.snapshot/Teamwork/" + snap);
    Mk(s + cache + "/homes/alice/.data");
  }
  ASSERT_THAT(enc_->ClearThumbnails(s + "/Team"), IsOk());
  EXPECT_FALSE(fs::exists(s + "/.thumbnails/Team"));
  EXPECT_FALSE(fs::exists(s + "/.thumbnails/.snapshot/Team"));
  EXPECT_TRUE(fs::exists(s + "/.thumbnails/Teamwork/.data/c"));
  EXPECT_TRUE(fs::exists(s + "/.thumbnails/.snapshot/Teamwork/" + snap));
  // The two clearings are independent, so the streaming folders must survive until ClearStreaming
  // runs.
  EXPECT_TRUE(fs::exists(s + "/.streaming/Team/.data/a"));  // streaming untouched so far

  ASSERT_THAT(enc_->ClearStreaming(s + "/Team"), IsOk());
  EXPECT_FALSE(fs::exists(s + "/.streaming/Team"));
  EXPECT_FALSE(fs::exists(s + "/.streaming/.snapshot/Team"));
  EXPECT_TRUE(fs::exists(s + "/.streaming/Teamwork/.data/c"));

  // Nothing to remove is no failure.
  EXPECT_THAT(enc_->ClearThumbnails(s + "/homes/bob"), IsOk());
  // Nothing was ever created for bob in either cache, so both the live and the snapshot folder are
  // absent here.
  EXPECT_THAT(enc_->ClearStreaming(s + "/homes/bob"), IsOk());
}

TEST_F(BaseTest, ClearingACacheThatIsALinkRemovesTheLinkNotItsTarget) {
  const std::string s = Srv("p1");
  const std::string target = Mk(s + "/homes/alice/.unencrypted/.thumbnails/.main");
  // The file stands in the link's target, so its survival shows that the removal did not go
  // through the link.
  std::ofstream(target + "/t.jpg") << "x";
  Mk(s + "/.thumbnails/homes");
  // Puts the link exactly where alice's thumbnail folder would be, so it is the path that
  // ClearThumbnails removes.
  fs::create_directory_symlink(target, s + "/.thumbnails/homes/alice");
  ASSERT_THAT(enc_->ClearThumbnails(s + "/homes/alice"), IsOk());
  // symlink_status looks at the link itself. A plain exists would follow it and report on the
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(s + "/.thumbnails/homes/alice")));
  EXPECT_TRUE(fs::exists(target + "/t.jpg"));
}

// No pool can be read from such a path, so working out the cache folder fails before anything is
// removed. The two messages differ because each cache has its own path function.
TEST_F(BaseTest, ClearingADriveOutsideAPoolFails) {
  auto thumbs = enc_->ClearThumbnails("/elsewhere/Team");
  ASSERT_FALSE(thumbs);
  EXPECT_EQ(thumbs.error().message(), "invalid path");
  auto streaming = enc_->ClearStreaming("/elsewhere/Team");
  ASSERT_FALSE(streaming);
  EXPECT_THAT(streaming.error().message(), ::testing::StartsWith("parse service path failed: "));
}

// These tests build their own encryptors, since the fixture's enc_ was made without a snapshot
// folder name.
class SnapshotDirTest : public BaseTest {
 protected:
  void Ready(FakeEncryptor& enc, std::string pool) {
    // Fetches the callback and runs it at once, in place of a pool becoming ready.
    enc.OnStoragePoolReady()(pellix::Context::Background(), {.id = std::move(pool)});
  }
};

TEST_F(SnapshotDirTest, ReadyPoolGetsTheSnapshotFolder) {
  Mk(Srv("p1"));
  FakeEncryptor enc(pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, log_), ".encryption_snapshot");
  Ready(enc, "p1");
  struct stat st {};
  ASSERT_EQ(::stat((Srv("p1") + "/.encryption_snapshot").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type bits and keeps all permission bits, so setuid, setgid and sticky
  // have to be clear as well.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // A second run finds the folder in place and must neither fail nor log an error, which the next
  // check covers.
  Ready(enc, "p1");  // already there: fine
  EXPECT_FALSE(LoggedLine("create encryption snapshot dir"));
}

TEST_F(SnapshotDirTest, ConfiguredNameStaysInsideTheServiceFolder) {
  Mk(Srv("p1"));
  // Both levels are missing at first, so the parent enc has to be created along the way.
  FakeEncryptor nested(pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, log_), "enc/snaps");
  Ready(nested, "p1");
  EXPECT_TRUE(fs::is_directory(Srv("p1") + "/enc/snaps"));
  FakeEncryptor escaping(pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, log_), "../../../escaped");
  Ready(escaping, "p1");
  // Three steps up from .tavix-drive lead through .srv and p1 to volume, so this is where the name
  // would land if its ".." parts were followed.
  EXPECT_FALSE(fs::exists(tmp_.path() / "volume/escaped"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "escaped"));
  // The leading ".." parts are dropped and the rest of the name is kept, below the service folder.
  EXPECT_TRUE(fs::is_directory(Srv("p1") + "/escaped"));
}

TEST_F(SnapshotDirTest, FailureIsOnlyLogged) {
  FakeEncryptor enc(pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, log_), ".encryption_snapshot");
  // The callback returns nothing, so the log is the only place where the failure can be seen.
  Ready(enc, "p9");  // its service folder does not exist
  EXPECT_TRUE(LoggedLine("create encryption snapshot dir of storage pool p9 err: "));
  FakeEncryptor none(pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, log_));
  Ready(none, "p1");  // no folder configured: nothing made
  // The service folder of p1 was never made in this test, so its absence shows that an empty name
  // returns before anything is created.
  EXPECT_FALSE(fs::exists(Srv("p1")));
}

}  // namespace
}  // namespace tavix::encryption::system
