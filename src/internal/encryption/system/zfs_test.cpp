// The ZFS drive encryptor against the simulator's configuration service, over a pool of
// the ZFS kind laid out in the simulator's sandbox.
#include "internal/encryption/system/zfs.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/array.hpp>

#include "brevane/application/config.h"
#include "internal/encryption/system/lockrules.h"
#include "internal/encryption/system/utils.h"
#include "internal/tvdc/helper/helper.h"
#include "internal/tvpath/servicepath.h"
#include "internal/tvpath/tvpathtest.h"
#include "pellix/executor/executor.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/join_guard.h"
#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"
#include "sim/core/image.h"
#include "sim/testing/sim.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::encryption::system {
namespace {

namespace fs = std::filesystem;
namespace dc = drive_config::client;
using pellix::testing::IsOk;
using ::testing::HasSubstr;

constexpr std::string_view kPool = "p1";
constexpr std::string_view kPassword = "pool secret";

// The mode manager's operation registry as the runs and unlocks see it.
class FakeModeManager final : public ModeManager {
 public:
  pellix::Status RegisterOp(const std::string& drive_path, std::string_view op) override {
    std::lock_guard lock(mu);
    if (not_started) return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "operation center not started"));
    if (refuse) return pellix::Fail(pellix::Error("drive is busy"));
    if (ops.contains(drive_path)) return pellix::Fail(pellix::Error("drive is busy"));
    ops[drive_path] = std::string(op);
    seen.push_back(std::string(op) + " " + drive_path);
    return pellix::Ok();
  }
  void UnregisterOp(const std::string& drive_path) override {
    std::lock_guard lock(mu);
    ops.erase(drive_path);
  }
  std::pair<std::string, std::optional<pellix::Error>> GetDriveEncryptionMode(const std::string&) override {
    return {std::string(kModePassphrase), std::nullopt};
  }
  pellix::Status UnsetHybridMode(const std::string&) override { return pellix::Ok(); }
  bool Busy(const std::string& drive) {
    std::lock_guard lock(mu);
    return ops.contains(drive);
  }

  std::mutex mu;
  bool refuse = false;
  bool not_started = false;  // the pool's center is not started yet
  std::map<std::string, std::string> ops;
  std::vector<std::string> seen;
};

// The shared-drive manager's change subject, as far as a subscriber sees it.
class FakeSubject final : public pellix::observer::subject::Observable<shareddrive::event::Event> {
 public:
  void Register(pellix::observer::subscriber::SubscriberPtr<shareddrive::event::Event> s) override { subs.push_back(s); }
  void Unregister(const pellix::observer::subscriber::SubscriberPtr<shareddrive::event::Event>&) override {}
  void Notify(const shareddrive::event::Event& ev) {
    for (const auto& s : subs) s->Invoke(ev);
  }
  std::vector<pellix::observer::subscriber::SubscriberPtr<shareddrive::event::Event>> subs;
};

// Every file below a folder (relative path -> content), links as "-> target".
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // Lexically: fs::relative would follow a link and name it after its target.
    const std::string rel = it->path().lexically_relative(root).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      std::ifstream in(it->path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    } else if (it->is_directory()) {
      out[rel + "/"] = "";
    }
  }
  return out;
}

void Write(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Each case runs on a zpool of plain folders and on one backed by an image, where the
// datasets are subvolumes (needs root and a loop device; skipped elsewhere).
class ZfsEncryptorTest : public ::testing::TestWithParam<bool> {
 protected:
  // One simulator per kind of zpool, started by the first case on it.
  static pellix::Result<tavsim::testing::Sim*> SimFor(bool image) {
    if (auto it = sims_.find(image); it != sims_.end()) return it->second;
    tavsim::testing::Options options;
    boost::json::object pool{{"id", std::string(kPool)}, {"fsType", "zfs"}};
    if (image) pool["image"] = true;
    options.state = {
        {"pools", boost::json::array{pool}},
        {"configsvc", boost::json::object{{"accounts", boost::json::object{{"tavix-drive", boost::json::object{{"uid", 2001}}},
                                                                           {"alice", boost::json::object{{"uid", 2002}}}}}}}};
    PX_ASSIGN_OR_RETURN(auto sim, tavsim::testing::Sim::Start(std::move(options)));
    return sims_[image] = sim.release();
  }
  static void TearDownTestSuite() {
    for (auto& [image, sim] : sims_) {
      EXPECT_THAT(sim->Stop(), IsOk());
      delete sim;
    }
    sims_.clear();
  }

  void SetUp() override {
    if (GetParam()) {
      if (auto why = tavsim::core::ImagePoolsUnavailable(); !why.empty()) GTEST_SKIP() << "skipped: " << why;
    }
    auto sim = SimFor(GetParam());
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = *sim;
    tvpath::SetHostRoot(sim_->sandbox());
    auto lookups = std::make_shared<tvpath::tvpathtest::FakeLookups>();
    lookups->users = {{"alice", std::string(kPool)}};
    lookups->shared = {{"Team", {std::string(kPool), "Team"}}};
    tvpath::InitMultiPool(lookups, [] { return pellix::Result<std::string>(std::string(kPool)); });
    auto cfg = brevane::application::Config::Parse(R"({"driveUser": "tavix-drive"})");
    ASSERT_TRUE(cfg);
    tvdc::helper::LoadConfig(*cfg);
    srv_ = tvpath::GetServicePathByStoragePoolID(kPool).String();
    auto [client, st] = dc::NewClient("unix", sim_->Socket("configsvc"));
    ASSERT_THAT(st, IsOk());
    client_ = client;
    // A fresh service folder for every test. On an image its datasets are subvolumes
    // (read-only snapshots among them), which the service destroys.
    if (GetParam()) {
      if (fs::exists(srv_)) {
        ASSERT_THAT(client_->DriveDelete(ctx_, srv_), IsOk());
      }
    } else {
      fs::remove_all(srv_);
    }
    ASSERT_THAT(client_->DriveWorkspaceInit(ctx_, srv_, "tavix-drive", "tavix-drive"), IsOk());
    fs::create_directories(srv_ + "/homes");
    fs::create_directories(srv_ + "/.trashcan/homes");
    ASSERT_TRUE(sim_->Ctl({{"cmd", "configsvc.fault.clear"}}));
    modes_ = std::make_shared<FakeModeManager>();
    enc_ = std::make_shared<ZfsEncryptor>(pellix::logger::Discard(), client_, modes_, std::make_shared<TimeModel>(), clock_);
    enc_->SetUpPool(ctx_, srv_, std::string(kPool));
  }
  void TearDown() override {
    tvpath::SetHostRoot("/");
  }

  // A personal drive of alice with files in its data, trash and uploads roots.
  std::string MakeAliceDrive() {
    const std::string drive = srv_ + "/homes/alice";
    EXPECT_THAT(client_->DriveCreate(ctx_, drive, "alice", "tavix-drive"), IsOk());
    EXPECT_THAT(tvdc::helper::MakeDriveRoots(srv_, drive), IsOk());
    Write(drive + "/.data/report.txt", "quarterly figures");
    Write(drive + "/.data/Photos/2026/beach.jpg", std::string(4096, 'j'));
    Write(drive + "/.data/Photos/.hidden", "h");
    fs::create_symlink("report.txt", drive + "/.data/latest");
    Write(drive + "/.trashcan/old.txt", "thrown away");
    Write(drive + "/.uploads/partial.bin", "half an upload");
    return drive;
  }

  void EncryptAndWait(const std::string& drive) {
    auto ch = enc_->EncryptDrive(ctx_, std::string(kPassword), drive);
    ASSERT_THAT(ch, IsOk());
    auto records = Drain(*ch);
    ASSERT_FALSE(records.empty());
    ASSERT_TRUE(records.back().is_complete);
    WaitRunEnded(drive);
  }

  // An unlock with the right password and a progress channel read until Unlock closes it.
  std::pair<pellix::Status, std::vector<UnlockProgress>> UnlockWithProgress(std::vector<UnlockOption> opts) {
    auto progress = MakeChannel<UnlockProgress>();
    std::vector<UnlockProgress> seen;
    std::thread reader([&] {
      while (auto p = progress->Pop(pellix::Context::Background())) seen.push_back(*p);
    });
    opts.push_back(WithUnlockProgress(progress));
    auto st = enc_->Unlock(ctx_, std::string(kPassword), opts);
    reader.join();
    return {std::move(st), std::move(seen)};
  }

  // Reads a run's records until the channel closes.
  static std::vector<Progress> Drain(const ProgressChannel& ch) {
    std::vector<Progress> out;
    while (auto p = ch->Pop(pellix::Context::Background())) out.push_back(*p);
    return out;
  }

  // A run reports its end before its undo steps run; it lets the drive go after them.
  void WaitRunEnded(const std::string& drive) {
    ASSERT_TRUE(pellix::testing::Eventually([&] { return !modes_->Busy(drive); }));
  }

  bool Locked(const std::string& drive) {
    auto locked = rules::ZfsResourceDriveLocked(drive + "/.data/x", {});
    EXPECT_TRUE(locked) << locked.error().message();
    return locked && *locked;
  }

  std::optional<bool> Readonly(const std::string& drive) {
    auto prop = client_->DrivePropGet(ctx_, drive, {dc::WithFieldMask({"readonly"})});
    if (!prop || !*prop) return std::nullopt;
    return (*prop)->readonly.value_or(false);
  }

  // The configuration-service operations since the journal was cleared: "OP member-path".
  std::vector<boost::json::object> Journal(std::string_view op) {
    auto r = sim_->Ctl({{"cmd", "configsvc.journal"}, {"op", std::string(op)}});
    EXPECT_TRUE(r) << r.error().message();
    std::vector<boost::json::object> out;
    if (!r) return out;
    for (const auto& e : r->at("entries").as_array()) out.push_back(e.as_object());
    return out;
  }

  static std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      out.push_back(it->path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Removes the four pool-wide cache links of a drive, as clearing its caches does.
  void RemoveCacheLinks(const std::string& rel) {
    for (const auto* cache : {"/.thumbnails/", "/.streaming/", "/.thumbnails/.snapshot/", "/.streaming/.snapshot/"}) {
      fs::remove(srv_ + cache + rel);
    }
  }

  // An encryptor of the fixture's pool whose log is kept.
  std::shared_ptr<ZfsEncryptor> LoggingEncryptor(std::shared_ptr<pellix::logger::MemoryWriter>& log) {
    log = std::make_shared<pellix::logger::MemoryWriter>();
    return std::make_shared<ZfsEncryptor>(pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, log), client_, modes_,
                                          std::make_shared<TimeModel>(), clock_);
  }

  static inline std::map<bool, tavsim::testing::Sim*> sims_;
  tavsim::testing::Sim* sim_ = nullptr;
  pellix::Context ctx_ = pellix::Context::Background();
  std::string srv_;
  std::shared_ptr<dc::Client> client_;
  std::shared_ptr<FakeModeManager> modes_;
  pellix::clock::FakeClock clock_;  // snapshot lock checks wait on it; outlives the encryptors
  std::shared_ptr<ZfsEncryptor> enc_;
};

INSTANTIATE_TEST_SUITE_P(Zpools, ZfsEncryptorTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Image" : "Folders"; });

TEST_P(ZfsEncryptorTest, PoolSetUpMakesTheEncryptionDatasetsAndFoldersAgainAndAgain) {
  for (int i = 0; i < 2; ++i) {  // every pool-ready repeats it
    enc_->OnStoragePoolReady()(ctx_, {.id = std::string(kPool)});
    for (const auto* ds : {"/.encryption_drive", "/.encryption_drive/homes", "/.encryption_drive/.trashcan",
                           "/.encryption_drive/.trashcan/homes"}) {
      EXPECT_TRUE(Readonly(srv_ + ds).has_value()) << ds << " is no dataset";
    }
    for (const auto* dir : {"/.encryption_drive/.snapshot", "/.encryption_drive/.snapshot/homes"}) {
      struct stat st {};
      ASSERT_EQ(::stat((srv_ + dir).c_str(), &st), 0) << dir;
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0770u) << dir;
    }
  }
}

TEST_P(ZfsEncryptorTest, PoolSetUpStopsAtItsFirstFailureAndLogsIt) {
  auto log = std::make_shared<pellix::logger::MemoryWriter>();
  auto enc = std::make_shared<ZfsEncryptor>(pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, log), client_,
                                            modes_, std::make_shared<TimeModel>(), clock_);
  fs::remove_all(srv_ + "/.encryption_drive");
  ASSERT_TRUE(sim_->Ctl({{"cmd", "configsvc.fault"}, {"op", "OP_DRIVE_CREATE"}, {"status", 500}}));
  enc->OnStoragePoolReady()(ctx_, {.id = std::string(kPool)});
  EXPECT_FALSE(fs::exists(srv_ + "/.encryption_drive"));
  const auto lines = log->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), HasSubstr("create .encryption_drive dataset " + srv_ + "/.encryption_drive: "));
  for (const auto& line : lines) EXPECT_THAT(line, ::testing::Not(HasSubstr("successfully")));
}

TEST_P(ZfsEncryptorTest, PreLocksFreezeTheDriveAndSetThePhase) {
  const std::string drive = MakeAliceDrive();
  EXPECT_EQ(enc_->GetEncryptionPhase(drive), Phase::kDecrypted);
  ASSERT_THAT(enc_->AddEncryptionLock(ctx_, drive), IsOk());
  EXPECT_EQ(Readonly(drive), true);
  EXPECT_EQ(enc_->GetEncryptionPhase(drive), Phase::kPreparing);

  auto missing = enc_->AddDecryptionLock(ctx_, srv_ + "/homes/nobody");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("forbid access of " + srv_ + "/homes/nobody: set readonly on, path: "))
      << missing.error().message();
}

TEST_P(ZfsEncryptorTest, EncryptLockUnlockAndDecryptKeepTheDrivesBytes) {
  const std::string drive = MakeAliceDrive();
  auto before = Snapshot(drive + "/.data");
  auto trash_before = Snapshot(drive + "/.trashcan");
  ASSERT_THAT(enc_->AddEncryptionLock(ctx_, drive), IsOk());

  auto ch = enc_->EncryptDrive(ctx_, std::string(kPassword), drive);
  ASSERT_THAT(ch, IsOk());
  // The run waits for its first record to be read: its new dataset lies in the drive's
  // encryption folder meanwhile, and the drive is encrypting.
  auto first = (*ch)->Pop(ctx_);
  ASSERT_TRUE(first);
  auto runs = Names(srv_ + "/.encryption_drive/homes/alice");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0].starts_with("encrypting-")) << runs[0];
  EXPECT_EQ(enc_->GetEncryptionPhase(drive), Phase::kEncrypting);
  EXPECT_TRUE(modes_->Busy(drive));
  auto records = Drain(*ch);
  records.insert(records.begin(), *first);
  ASSERT_FALSE(records.empty());
  for (std::size_t i = 0; i + 1 < records.size(); ++i) {
    EXPECT_FALSE(records[i].err) << records[i].err->message();
    EXPECT_FALSE(records[i].is_complete);
    EXPECT_EQ(records[i].encryption, (Encryption{drive, "encrypting"}));
    EXPECT_GE(records[i].progress, 0);
    EXPECT_LE(records[i].progress, 100);
    if (i > 0) {
      EXPECT_GE(records[i].progress, records[i - 1].progress);
    }
  }
  ASSERT_FALSE(records.back().err) << records.back().err->message();
  EXPECT_TRUE(records.back().is_complete);
  EXPECT_EQ(records.back().progress, 100);
  EXPECT_EQ(records.back().encryption, (Encryption{drive, "encrypted"}));
  // The drive is free once the last record is read: its reader unlocks it next.
  EXPECT_FALSE(modes_->Busy(drive));

  WaitRunEnded(drive);
  EXPECT_EQ(enc_->GetEncryptionPhase(drive), Phase::kEncrypted);
  EXPECT_EQ(Snapshot(drive + "/.data"), before);
  EXPECT_EQ(Snapshot(drive + "/.trashcan"), trash_before);
  EXPECT_FALSE(fs::exists(drive + "/.uploads/partial.bin"));  // uploads are not carried over
  EXPECT_TRUE(Names(srv_ + "/.encryption_drive/homes/alice").empty());
  EXPECT_EQ(fs::read_symlink(srv_ + "/.thumbnails/homes/alice").string(), drive + "/.unencrypted/.thumbnails/.main");
  EXPECT_EQ(fs::read_symlink(srv_ + "/.streaming/.snapshot/homes/alice").string(), drive + "/.unencrypted/.streaming/.snapshot");
  EXPECT_FALSE(Locked(drive));
  EXPECT_EQ(Readonly(drive), false);
  // The run held the drive's single operation.
  EXPECT_EQ(modes_->seen.front(), "encryption " + drive);

  // Locked: the dataset is unmounted, its mount point root's and empty.
  ASSERT_THAT(enc_->Lock(ctx_, {WithLockDrives({drive})}), IsOk());
  EXPECT_TRUE(Locked(drive));
  EXPECT_TRUE(Names(drive).empty());

  // A wrong password leaves it locked.
  auto wrong = enc_->Unlock(ctx_, "not the secret", {WithUnlockDrives({drive})});
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message().starts_with("unlock drives err: unlock drive: " + drive +
                                                  ": unlock drive main dir: unlock drive " + drive + ": "))
      << wrong.error().message();
  EXPECT_TRUE(Locked(drive));

  auto [st, seen] = UnlockWithProgress({WithUnlockDrives({drive})});
  ASSERT_THAT(st, IsOk());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].total, 1);
  EXPECT_EQ(seen[0].unlocked, 0);
  EXPECT_EQ(seen[1].unlocked, 1);
  EXPECT_FALSE(Locked(drive));
  EXPECT_EQ(Snapshot(drive + "/.data"), before);
  EXPECT_TRUE(fs::is_symlink(srv_ + "/.thumbnails/homes/alice"));

  // Decrypted back: the same bytes, plain and writable, the links gone.
  ASSERT_THAT(enc_->AddDecryptionLock(ctx_, drive), IsOk());
  EXPECT_EQ(enc_->GetEncryptionPhase(drive), Phase::kDecryptPreparing);
  auto dch = enc_->DecryptDrive(ctx_, "", drive);
  ASSERT_THAT(dch, IsOk());
  auto drecords = Drain(*dch);
  ASSERT_FALSE(drecords.empty());
  ASSERT_FALSE(drecords.back().err) << drecords.back().err->message();
  EXPECT_EQ(drecords.back().encryption, (Encryption{drive, "unencrypted"}));
  WaitRunEnded(drive);
  EXPECT_EQ(enc_->GetEncryptionPhase(drive), Phase::kDecrypted);
  EXPECT_EQ(Snapshot(drive + "/.data"), before);
  EXPECT_EQ(Snapshot(drive + "/.trashcan"), trash_before);
  EXPECT_FALSE(fs::exists(fs::symlink_status(srv_ + "/.thumbnails/homes/alice")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(srv_ + "/.streaming/homes/alice")));
  EXPECT_EQ(Readonly(drive), false);
}

// The new dataset takes the drive's place: without the drive's quota, the drive would have
// none after the run, and its space check would find it full.
TEST_P(ZfsEncryptorTest, EncryptionAndDecryptionKeepTheDrivesQuota) {
  const std::string drive = MakeAliceDrive();
  constexpr std::int64_t kQuota = 10'000'000'000;
  ASSERT_THAT(client_->DriveQuotaSet(ctx_, drive, std::to_string(kQuota)), IsOk());
  const auto limit = [&]() -> std::int64_t {
    auto q = client_->DriveQuotaGet(ctx_, drive, false);
    EXPECT_THAT(q, IsOk());
    return q && *q ? (*q)->limit : -1;
  };
  for (bool encrypt : {true, false}) {
    ASSERT_THAT(encrypt ? enc_->AddEncryptionLock(ctx_, drive) : enc_->AddDecryptionLock(ctx_, drive), IsOk());
    auto ch = encrypt ? enc_->EncryptDrive(ctx_, std::string(kPassword), drive) : enc_->DecryptDrive(ctx_, "", drive);
    ASSERT_THAT(ch, IsOk());
    auto records = Drain(*ch);
    ASSERT_FALSE(records.empty());
    ASSERT_FALSE(records.back().err) << records.back().err->message();
    WaitRunEnded(drive);
    EXPECT_EQ(limit(), kQuota) << (encrypt ? "encrypted" : "decrypted");
  }
}

TEST_P(ZfsEncryptorTest, WrongPhaseIsRefusedAndTheDriveMadeWritable) {
  const std::string drive = MakeAliceDrive();
  auto ch = enc_->EncryptDrive(ctx_, std::string(kPassword), drive);
  ASSERT_FALSE(ch);
  EXPECT_EQ(ch.error().message(), "encrypt drive: check phase and recover: invalid phase: decrypted, expected: preparing");
  EXPECT_EQ(Readonly(drive), false);
  EXPECT_FALSE(modes_->Busy(drive));

  auto d = enc_->DecryptDrive(ctx_, "", drive);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "decrypt drive: check phase and recover: invalid phase: decrypted, expected: decrypt-preparing");

  // No key, no encryption: refused before anything changes.
  ASSERT_THAT(enc_->AddEncryptionLock(ctx_, drive), IsOk());
  const auto registered = modes_->seen.size();
  auto keyless = enc_->EncryptDrive(ctx_, "", drive);
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error().message(), "encrypt drive: empty password");
  EXPECT_EQ(modes_->seen.size(), registered);
  EXPECT_EQ(enc_->GetEncryptionPhase(drive), Phase::kPreparing);

  // A drive busy with another operation is refused before anything is read.
  modes_->refuse = true;
  auto busy = enc_->EncryptDrive(ctx_, std::string(kPassword), drive);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "drive is busy");
  EXPECT_EQ(enc_->GetEncryptionPhase(drive), Phase::kPreparing);
}

TEST_P(ZfsEncryptorTest, FailedSwapIsRolledBackNewestFirst) {
  const std::string drive = MakeAliceDrive();
  auto before = Snapshot(drive + "/.data");
  ASSERT_THAT(enc_->AddEncryptionLock(ctx_, drive), IsOk());
  // The first rename (the drive to its temp name) goes through; the second fails.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "configsvc.fault"}, {"op", "OP_DRIVE_RENAME"}, {"delayMs", 1}}));
  ASSERT_TRUE(sim_->Ctl({{"cmd", "configsvc.fault"}, {"op", "OP_DRIVE_RENAME"}, {"status", 500}}));
  ASSERT_TRUE(sim_->Ctl({{"cmd", "configsvc.journal.clear"}}));
  auto ch = enc_->EncryptDrive(ctx_, std::string(kPassword), drive);
  ASSERT_THAT(ch, IsOk());
  auto records = Drain(*ch);
  ASSERT_FALSE(records.empty());
  ASSERT_TRUE(records.back().err);
  EXPECT_THAT(records.back().err->message(),
              ::testing::StartsWith("rename dataset " + srv_ + "/.encryption_drive/homes/alice/encrypting-"));
  EXPECT_THAT(records.back().err->message(), HasSubstr(" to " + drive + ": "));
  EXPECT_FALSE(records.back().is_complete);
  WaitRunEnded(drive);

  // Undone newest first: the temp dataset back, the new one deleted, the drive writable.
  std::vector<std::string> undo;
  auto entries = Journal("");
  bool after_fault = false;
  for (const auto& e : entries) {
    const std::string op(e.at("op").as_string());
    if (e.contains("fault") && op == "OP_DRIVE_RENAME" && e.at("fault").as_string() == "status") {
      after_fault = true;
      continue;
    }
    if (!after_fault) continue;
    if (op == "OP_DRIVE_RENAME" || op == "OP_DRIVE_DELETE" || op == "OP_DRIVE_PROP_SET") undo.push_back(op);
  }
  EXPECT_EQ(undo, (std::vector<std::string>{"OP_DRIVE_RENAME", "OP_DRIVE_DELETE", "OP_DRIVE_PROP_SET"}));
  EXPECT_EQ(Snapshot(drive + "/.data"), before);
  EXPECT_EQ(enc_->GetEncryptionPhase(drive), Phase::kDecrypted);
  EXPECT_TRUE(Names(srv_ + "/.encryption_drive/homes/alice").empty());
}

TEST_P(ZfsEncryptorTest, MissingTrashFolderFailsTheCopyAndNothingStays) {
  const std::string drive = MakeAliceDrive();
  fs::remove_all(drive + "/.trashcan");
  ASSERT_THAT(enc_->AddEncryptionLock(ctx_, drive), IsOk());
  auto ch = enc_->EncryptDrive(ctx_, std::string(kPassword), drive);
  ASSERT_THAT(ch, IsOk());
  auto records = Drain(*ch);
  ASSERT_TRUE(records.back().err);
  EXPECT_THAT(records.back().err->message(), ::testing::StartsWith("copy data: read dir " + drive + "/.trashcan: "));
  WaitRunEnded(drive);
  EXPECT_EQ(enc_->GetEncryptionPhase(drive), Phase::kDecrypted);
  EXPECT_TRUE(Names(srv_ + "/.encryption_drive/homes/alice").empty());
  EXPECT_TRUE(fs::exists(drive + "/.data/report.txt"));
}

TEST_P(ZfsEncryptorTest, UploadsOnlyDriveStillFinishesAtHundred) {
  const std::string drive = srv_ + "/Team";
  ASSERT_THAT(client_->DriveCreate(ctx_, drive, "tavix-drive", "tavix-drive"), IsOk());
  ASSERT_THAT(tvdc::helper::MakeDriveRoots(srv_, drive), IsOk());
  Write(drive + "/.uploads/big.part", std::string(10000, 'u'));
  ASSERT_THAT(enc_->AddEncryptionLock(ctx_, drive), IsOk());
  auto ch = enc_->EncryptDrive(ctx_, std::string(kPassword), drive);
  ASSERT_THAT(ch, IsOk());
  auto records = Drain(*ch);
  ASSERT_FALSE(records.back().err) << records.back().err->message();
  EXPECT_EQ(records.back().progress, 100);
  EXPECT_TRUE(records.back().is_complete);
  WaitRunEnded(drive);
  EXPECT_EQ(enc_->GetEncryptionPhase(drive), Phase::kEncrypted);
}

// A restart between the two renames of the swap: the drive's dataset sits under its temp
// name beside the new, half-filled one.
TEST_P(ZfsEncryptorTest, InterruptedSwapIsFoundAndRolledBack) {
  const std::string drive = MakeAliceDrive();
  auto before = Snapshot(drive + "/.data");
  ASSERT_THAT(enc_->AddEncryptionLock(ctx_, drive), IsOk());
  const std::string dir = srv_ + "/.encryption_drive/homes/alice";
  ASSERT_THAT(client_->DriveCreate(ctx_, dir, "tavix-drive", "tavix-drive"), IsOk());
  ASSERT_THAT(client_->DriveCreate(ctx_, dir + "/encrypting-100", "alice", "tavix-drive",
                                   {dc::WithEncryptionPassword(std::string(kPassword))}),
              IsOk());
  ASSERT_THAT(client_->DriveRename(ctx_, drive, dir + "/encrypting-100_temp"), IsOk());
  EXPECT_EQ(enc_->GetEncryptionPhase(drive), Phase::kEncrypting);

  // At start the pool set-up runs before the pool's recovery.
  enc_->OnStoragePoolReady()(ctx_, {.id = std::string(kPool)});
  auto statuses = enc_->Recover(ctx_, std::string(kPool));
  ASSERT_THAT(statuses, IsOk());
  ASSERT_TRUE(statuses->contains(drive));
  EXPECT_EQ(statuses->at(drive), "unencrypted");
  EXPECT_EQ(Snapshot(drive + "/.data"), before);
  EXPECT_EQ(Readonly(drive), false);
  EXPECT_TRUE(Names(dir).empty());
  EXPECT_EQ(enc_->GetEncryptionPhase(drive), Phase::kDecrypted);
}

// A restart during a decryption: the drive's encrypted dataset waits, locked (its key is
// not loaded after a restart), under its temp name; the new plain one took its place.
TEST_P(ZfsEncryptorTest, InterruptedDecryptionComesBackEncrypted) {
  const std::string drive = MakeAliceDrive();
  ASSERT_THAT(enc_->AddEncryptionLock(ctx_, drive), IsOk());
  EncryptAndWait(drive);
  ASSERT_THAT(enc_->AddDecryptionLock(ctx_, drive), IsOk());
  const std::string dir = srv_ + "/.encryption_drive/homes/alice";
  const std::string temp = dir + "/decrypting-200_temp";
  ASSERT_THAT(client_->DriveRename(ctx_, drive, temp), IsOk());
  ASSERT_THAT(client_->DriveEncryptionLock(ctx_, temp), IsOk());
  ASSERT_THAT(client_->DriveCreate(ctx_, drive, "alice", "tavix-drive"), IsOk());
  EXPECT_EQ(enc_->GetEncryptionPhase(drive), Phase::kDecrypting);

  enc_->OnStoragePoolReady()(ctx_, {.id = std::string(kPool)});
  auto statuses = enc_->Recover(ctx_, std::string(kPool));
  ASSERT_THAT(statuses, IsOk());
  ASSERT_TRUE(statuses->contains(drive));
  EXPECT_EQ(statuses->at(drive), "encrypted");
  EXPECT_TRUE(Locked(drive));  // the restored dataset still waits for its key
  ASSERT_THAT(enc_->Unlock(ctx_, std::string(kPassword), {WithUnlockDrives({drive})}), IsOk());
  EXPECT_EQ(enc_->GetEncryptionPhase(drive), Phase::kEncrypted);
  EXPECT_TRUE(fs::exists(drive + "/.data/report.txt"));
  EXPECT_TRUE(fs::is_symlink(srv_ + "/.thumbnails/homes/alice"));
}

// A folder owned by root with a temp name that is no dataset cannot be judged.
TEST_P(ZfsEncryptorTest, RootOwnedTempFolderThatIsNoDatasetMakesThePhaseUnknown) {
  const std::string drive = MakeAliceDrive();
  const std::string dir = srv_ + "/.encryption_drive/homes/alice";
  fs::create_directories(dir + "/encrypting-5_temp");
  EXPECT_EQ(enc_->GetEncryptionPhase(drive), Phase::kUnknown);
}

TEST_P(ZfsEncryptorTest, LockCountsPathsOnceAndOnlyDriveFailuresFail) {
  const std::string drive = MakeAliceDrive();
  ASSERT_THAT(enc_->AddEncryptionLock(ctx_, drive), IsOk());
  EncryptAndWait(drive);
  ASSERT_TRUE(sim_->Ctl({{"cmd", "configsvc.journal.clear"}}));
  // The same path as a drive and again in the snapshot list: locked once.
  ASSERT_THAT(enc_->Lock(ctx_, {WithLockDrives({drive}), WithLockSnapshots({drive})}), IsOk());
  EXPECT_EQ(Journal("OP_DRIVE_ENCRYPTION_LOCK").size(), 1u);
  // A snapshot that cannot be locked only warns.
  const std::string snap = srv_ + "/.snapshot/homes/alice/s1";
  EXPECT_THAT(enc_->Lock(ctx_, {WithLockSnapshots({snap})}), IsOk());
  // A drive that cannot be locked fails, named.
  auto st = enc_->Lock(ctx_, {WithLockDrives({drive, srv_ + "/homes/nobody"})});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("lock drive " + srv_ + "/homes/nobody: lock drive: "));
}

TEST_P(ZfsEncryptorTest, UnlockWithNothingToUnlockReportsZeroAndSucceeds) {
  auto [st, seen] = UnlockWithProgress({WithUnlockStoragePoolDrives(std::string(kPool))});
  ASSERT_THAT(st, IsOk());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].total, 0);
}

TEST_P(ZfsEncryptorTest, UnlockSucceedsWhileOneDriveOpens) {
  const std::string drive = MakeAliceDrive();
  ASSERT_THAT(enc_->AddEncryptionLock(ctx_, drive), IsOk());
  EncryptAndWait(drive);
  ASSERT_THAT(enc_->Lock(ctx_, {WithLockStoragePoolDrives(std::string(kPool))}), IsOk());
  EXPECT_TRUE(Locked(drive));
  // Two more paths that are not encrypted drives fail; the one that opens carries it.
  auto [st, seen] = UnlockWithProgress({WithUnlockDrives({srv_ + "/homes/nobody", drive, srv_ + "/Nothing"})});
  ASSERT_THAT(st, IsOk());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().total, 3);
  EXPECT_EQ(seen.back().unlocked, 1);
  EXPECT_FALSE(Locked(drive));
}

TEST_P(ZfsEncryptorTest, UnlockingASnapshotAsksForTheLiveDriveAndWaitsForItsData) {
  const std::string drive = MakeAliceDrive();
  ASSERT_THAT(enc_->AddEncryptionLock(ctx_, drive), IsOk());
  EncryptAndWait(drive);
  ASSERT_TRUE(sim_->Ctl({{"cmd", "configsvc.journal.clear"}}));
  const std::string snap = srv_ + "/.snapshot/homes/alice/s1";
  // The snapshot's data folder never appears: the unlock of the drive succeeds, the
  // snapshot's fails and is only warned about.
  EXPECT_THAT(enc_->Unlock(ctx_, std::string(kPassword), {WithUnlockDrives({drive}), WithUnlockSnapshots({snap})}), IsOk());
  auto unlocks = Journal("OP_DRIVE_ENCRYPTION_UNLOCK");
  ASSERT_EQ(unlocks.size(), 2u);
  for (const auto& u : unlocks) EXPECT_EQ(u.at("request").as_object().at("path").as_string(), drive);
  // With only the snapshot given the failure is a warning too: no drive was to be unlocked.
  EXPECT_THAT(enc_->Unlock(ctx_, std::string(kPassword), {WithUnlockSnapshots({snap})}), IsOk());
}

TEST_P(ZfsEncryptorTest, RemovedPersonalDriveUnlocksWithoutLinks) {
  const std::string drive = srv_ + "/.trashcan/homes/bob";
  ASSERT_THAT(
      client_->DriveCreate(ctx_, drive, "tavix-drive", "tavix-drive", {dc::WithEncryptionPassword(std::string(kPassword))}),
      IsOk());
  ASSERT_THAT(client_->DriveEncryptionLock(ctx_, drive), IsOk());
  ASSERT_THAT(enc_->Unlock(ctx_, std::string(kPassword), {WithUnlockDrives({drive})}), IsOk());
  struct stat st {};
  ASSERT_EQ(::stat(drive.c_str(), &st), 0);
  EXPECT_NE(st.st_uid, 0u);  // mounted again
  EXPECT_FALSE(fs::exists(fs::symlink_status(srv_ + "/.thumbnails/.trashcan/homes/bob")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(srv_ + "/.thumbnails/.trashcan")));
}

TEST_P(ZfsEncryptorTest, RemovedPersonalDriveKeepsItsCachesInItsOwnFolder) {
  const std::string drive = srv_ + "/.trashcan/homes/bob";
  ASSERT_THAT(client_->DriveCreate(ctx_, drive, "tavix-drive", "tavix-drive"), IsOk());
  ASSERT_THAT(tvdc::helper::MakeDriveRoots(srv_, drive), IsOk());
  Write(drive + "/.data/kept.txt", "kept after removal");
  ASSERT_THAT(enc_->AddEncryptionLock(ctx_, drive), IsOk());
  EncryptAndWait(drive);
  EXPECT_EQ(fs::read_symlink(srv_ + "/.thumbnails/.trashcan/homes/bob").string(), drive + "/.unencrypted/.thumbnails/.main");
  EXPECT_EQ(fs::read_symlink(srv_ + "/.streaming/.snapshot/.trashcan/homes/bob").string(),
            drive + "/.unencrypted/.streaming/.snapshot");
  EXPECT_FALSE(fs::exists(srv_ + "/.trashcan/.unencrypted"));  // not the folder all removed drives share

  // Decrypting it makes no links again, also when the run fails and is undone.
  ASSERT_THAT(enc_->AddDecryptionLock(ctx_, drive), IsOk());
  fs::remove_all(drive + "/.trashcan");
  auto ch = enc_->DecryptDrive(ctx_, "", drive);
  ASSERT_THAT(ch, IsOk());
  auto records = Drain(*ch);
  ASSERT_TRUE(records.back().err);
  WaitRunEnded(drive);
  EXPECT_FALSE(fs::exists(fs::symlink_status(srv_ + "/.thumbnails/.trashcan/homes/bob")));
  EXPECT_EQ(enc_->GetEncryptionPhase(drive), Phase::kEncrypted);
  EXPECT_EQ(pellix::testing::ReadFile(drive + "/.data/kept.txt"), "kept after removal");
}

TEST_P(ZfsEncryptorTest, DroppingTheEncryptorStopsItsRunAndPutsTheDriveBack) {
  const std::string drive = MakeAliceDrive();
  auto before = Snapshot(drive + "/.data");
  ASSERT_THAT(enc_->AddEncryptionLock(ctx_, drive), IsOk());
  // The run's first step waits in the configuration service long enough to be caught.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "configsvc.fault"}, {"op", "OP_DRIVE_CREATE"}, {"delayMs", 5000}}));
  auto ch = enc_->EncryptDrive(ctx_, std::string(kPassword), drive);
  ASSERT_THAT(ch, IsOk());
  std::vector<Progress> records;
  std::thread reader([&] { records = Drain(*ch); });
  pellix::testing::JoinGuard join(reader, [&] {
    enc_.reset();
    (*ch)->Close();
  });
  ASSERT_TRUE(pellix::testing::Eventually([] { return pellix::executor::Shared("encryption").Running() > 0; }));
  enc_.reset();  // the last reference: the run is stopped and waited for
  EXPECT_FALSE(modes_->Busy(drive));
  reader.join();
  // The failure is the last record, or the channel's closing error when it could not be
  // handed over any more.
  EXPECT_TRUE((!records.empty() && records.back().err) || (*ch)->CloseError()) << records.size();
  for (const auto& r : records) EXPECT_FALSE(r.is_complete);
  EXPECT_EQ(Readonly(drive), false);
  EXPECT_EQ(Snapshot(drive + "/.data"), before);
}

TEST_P(ZfsEncryptorTest, RunDroppedBeforeItBeganLetsTheDriveGo) {
  const std::string drive = MakeAliceDrive();
  ASSERT_THAT(enc_->AddEncryptionLock(ctx_, drive), IsOk());
  // Every worker of the encryptors' pool is busy: the run waits in its queue.
  auto& pool = pellix::executor::Shared("encryption");
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  pellix::executor::TaskGroup blockers(pool);
  for (std::size_t i = 0; i < pool.workers(); ++i) {
    ASSERT_THAT(blockers.Go([gate](const pellix::Context&) { gate.wait(); }), IsOk());
  }
  ASSERT_TRUE(pellix::testing::Eventually([&] { return pool.Running() == pool.workers(); }));
  auto ch = enc_->EncryptDrive(ctx_, std::string(kPassword), drive);
  ASSERT_THAT(ch, IsOk());
  enc_.reset();
  EXPECT_FALSE(modes_->Busy(drive));
  EXPECT_FALSE((*ch)->Pop(ctx_));  // closed, with no record
  ASSERT_TRUE((*ch)->CloseError());
  EXPECT_EQ((*ch)->CloseError()->message(), "encrypt drive: stopped before the run began");
  open.set_value();
  blockers.Wait();
  EXPECT_EQ(Readonly(drive), true);  // still pre-locked; nothing else was touched
  EXPECT_FALSE(fs::exists(srv_ + "/.encryption_drive/homes/alice"));
}

TEST_P(ZfsEncryptorTest, RunsAndUnlocksHoldTheDriveUnderItsCleanPath) {
  const std::string drive = MakeAliceDrive();
  ASSERT_THAT(enc_->AddEncryptionLock(ctx_, drive), IsOk());
  auto ch = enc_->EncryptDrive(ctx_, std::string(kPassword), srv_ + "/homes//alice/");
  ASSERT_THAT(ch, IsOk());
  auto first = (*ch)->Pop(ctx_);
  ASSERT_TRUE(first);
  EXPECT_TRUE(modes_->Busy(drive));
  auto records = Drain(*ch);
  ASSERT_FALSE(records.empty());
  ASSERT_FALSE(records.back().err) << records.back().err->message();
  WaitRunEnded(drive);
  EXPECT_EQ(modes_->seen.front(), "encryption " + drive);

  ASSERT_THAT(enc_->Lock(ctx_, {WithLockDrives({drive})}), IsOk());
  modes_->seen.clear();
  ASSERT_THAT(enc_->Unlock(ctx_, std::string(kPassword), {WithUnlockDrives({srv_ + "/homes/alice/"})}), IsOk());
  EXPECT_EQ(modes_->seen, (std::vector<std::string>{"unlock " + drive}));

  // Before the pool's operation center has started (the pool's unlock at start-up) an
  // unlock holds nothing and still opens the drive; a busy drive is still refused.
  ASSERT_THAT(enc_->Lock(ctx_, {WithLockDrives({drive})}), IsOk());
  modes_->not_started = true;
  EXPECT_THAT(enc_->Unlock(ctx_, std::string(kPassword), {WithUnlockDrives({drive})}), IsOk());
  EXPECT_FALSE(Locked(drive));
  EXPECT_FALSE(modes_->Busy(drive));
  modes_->not_started = false;
  ASSERT_THAT(enc_->Lock(ctx_, {WithLockDrives({drive})}), IsOk());
  modes_->refuse = true;
  EXPECT_FALSE(enc_->Unlock(ctx_, std::string(kPassword), {WithUnlockDrives({drive})}));
  EXPECT_TRUE(Locked(drive));
}

TEST_P(ZfsEncryptorTest, LockedDatasetIsNotMountedOverFiles) {
  const std::string drive = MakeAliceDrive();
  ASSERT_THAT(enc_->AddEncryptionLock(ctx_, drive), IsOk());
  EncryptAndWait(drive);
  auto before = Snapshot(drive);
  const auto names = Names(drive);
  ASSERT_GE(names.size(), 2u);
  ASSERT_THAT(client_->DriveEncryptionLock(ctx_, drive), IsOk());
  ASSERT_TRUE(Names(drive).empty());
  // Something lands in the empty mount point under the name the dataset's last entry has.
  Write(drive + "/" + names.back(), "stray");
  ASSERT_TRUE(sim_->Ctl({{"cmd", "configsvc.journal.clear"}}));
  auto st = client_->DriveEncryptionUnlock(ctx_, std::string(kPassword), drive);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "STATUS_CODE_CONFLICT");
  auto unlocks = Journal("OP_DRIVE_ENCRYPTION_UNLOCK");
  ASSERT_EQ(unlocks.size(), 1u);
  EXPECT_THAT(std::string(unlocks[0].at("error").as_string()), HasSubstr("directory is not empty"));
  EXPECT_EQ(Names(drive), (std::vector<std::string>{names.back()}));
  EXPECT_TRUE(Locked(drive));

  fs::remove(drive + "/" + names.back());
  ASSERT_THAT(client_->DriveEncryptionUnlock(ctx_, std::string(kPassword), drive), IsOk());
  EXPECT_FALSE(Locked(drive));
  EXPECT_EQ(Snapshot(drive), before);
}

// A restart during a decryption, before the swap: the drive's encrypted dataset is back
// in its place but locked (its key is not loaded), and the run had cleared its links.
TEST_P(ZfsEncryptorTest, RecoveryOfALockedDriveLeavesItsMountPointEmpty) {
  const std::string drive = MakeAliceDrive();
  auto before = Snapshot(drive + "/.data");
  ASSERT_THAT(enc_->AddEncryptionLock(ctx_, drive), IsOk());
  EncryptAndWait(drive);
  ASSERT_THAT(enc_->AddDecryptionLock(ctx_, drive), IsOk());
  RemoveCacheLinks("homes/alice");
  const std::string dir = srv_ + "/.encryption_drive/homes/alice";
  ASSERT_THAT(client_->DriveCreate(ctx_, dir + "/decrypting-300", "alice", "tavix-drive"), IsOk());
  ASSERT_THAT(client_->DriveEncryptionLock(ctx_, drive), IsOk());
  EXPECT_EQ(enc_->GetEncryptionPhase(drive), Phase::kDecrypting);

  enc_->OnStoragePoolReady()(ctx_, {.id = std::string(kPool)});
  auto statuses = enc_->Recover(ctx_, std::string(kPool));
  ASSERT_THAT(statuses, IsOk());
  EXPECT_EQ(statuses->at(drive), "encrypted");
  EXPECT_TRUE(Names(drive).empty());
  EXPECT_TRUE(Locked(drive));

  ASSERT_THAT(enc_->Unlock(ctx_, std::string(kPassword), {WithUnlockDrives({drive})}), IsOk());
  EXPECT_EQ(Snapshot(drive + "/.data"), before);
  EXPECT_EQ(fs::read_symlink(srv_ + "/.thumbnails/homes/alice").string(), drive + "/.unencrypted/.thumbnails/.main");
  EXPECT_TRUE(fs::is_directory(srv_ + "/.thumbnails/homes/alice"));
}

// The drive's user may replace what lies in the drive: the unlock makes the cache
// folders only in the drive itself, never where a planted link leads.
TEST_P(ZfsEncryptorTest, PlantedLinkInTheDriveIsRefused) {
  const std::string drive = MakeAliceDrive();
  ASSERT_THAT(enc_->AddEncryptionLock(ctx_, drive), IsOk());
  EncryptAndWait(drive);
  const std::string elsewhere = srv_ + "/Team";
  for (const std::string rel : {".unencrypted", ".unencrypted/.thumbnails"}) {
    SCOPED_TRACE(rel);
    fs::remove_all(drive + "/.unencrypted");
    fs::create_directories(fs::path(drive + "/" + rel).parent_path());
    fs::create_directories(elsewhere);
    fs::create_symlink(elsewhere, drive + "/" + rel);
    RemoveCacheLinks("homes/alice");
    ASSERT_THAT(enc_->Lock(ctx_, {WithLockDrives({drive})}), IsOk());
    auto st = enc_->Unlock(ctx_, std::string(kPassword), {WithUnlockDrives({drive})});
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr("symlink thumbnail main dir: create unencrypted thumbnail main dir: "));
    EXPECT_TRUE(Names(elsewhere).empty());
    fs::remove_all(elsewhere);
  }
}

TEST_P(ZfsEncryptorTest, SnapshotUnlocksLinkThroughTheDrivesLinkInEitherOrder) {
  const std::string drive = MakeAliceDrive();
  ASSERT_THAT(enc_->AddEncryptionLock(ctx_, drive), IsOk());
  EncryptAndWait(drive);
  const std::string snap = srv_ + "/.snapshot/homes/alice/s1";
  fs::create_directories(snap + "/.data");
  const std::string snap_link = srv_ + "/.thumbnails/.snapshot/homes/alice";
  for (bool snapshot_first : {false, true}) {
    SCOPED_TRACE(snapshot_first ? "snapshot first" : "drive first");
    RemoveCacheLinks("homes/alice");
    ASSERT_THAT(enc_->Lock(ctx_, {WithLockDrives({drive})}), IsOk());
    std::shared_ptr<pellix::logger::MemoryWriter> log;
    auto enc = LoggingEncryptor(log);
    if (snapshot_first) {
      ASSERT_THAT(enc->Unlock(ctx_, std::string(kPassword), {WithUnlockSnapshots({snap})}), IsOk());
      ASSERT_THAT(enc->Unlock(ctx_, std::string(kPassword), {WithUnlockDrives({drive})}), IsOk());
    } else {
      ASSERT_THAT(enc->Unlock(ctx_, std::string(kPassword), {WithUnlockDrives({drive}), WithUnlockSnapshots({snap})}),
                  IsOk());
    }
    for (const auto& line : log->Lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("unlock drives and snapshots err")));
    EXPECT_EQ(fs::read_symlink(snap_link).string(), drive + "/.unencrypted/.thumbnails/.snapshot");
    EXPECT_EQ(fs::read_symlink(srv_ + "/.streaming/.snapshot/homes/alice").string(),
              drive + "/.unencrypted/.streaming/.snapshot");
    EXPECT_TRUE(fs::is_symlink(srv_ + "/.thumbnails/homes/alice"));
  }
}

TEST_P(ZfsEncryptorTest, HooksClearTheCachesOfRemovedDrives) {
  const std::string team = srv_ + "/Team Files";
  Write(srv_ + "/.thumbnails/Team Files/a.thumb.jpg", "t");
  Write(srv_ + "/.streaming/Team Files/a.m3u8", "s");
  FakeSubject subject;
  enc_->OnSharedDriveChanged(subject);
  shareddrive::event::Event ev;
  ev.action = std::string(shareddrive::event::kUpdate);
  ev.shared_drive.name = "Team Files";
  ev.shared_drive.storage_pool_id = std::string(kPool);
  subject.Notify(ev);
  EXPECT_TRUE(fs::exists(srv_ + "/.thumbnails/Team Files"));  // only deletions clear
  ev.action = std::string(shareddrive::event::kDelete);
  subject.Notify(ev);  // no folder name on disk: the display name's folder
  EXPECT_FALSE(fs::exists(srv_ + "/.thumbnails/Team Files"));
  EXPECT_FALSE(fs::exists(srv_ + "/.streaming/Team Files"));

  Write(srv_ + "/.thumbnails/homes/carol/x.thumb.jpg", "t");
  model::Policy profile;
  profile.quota = 5;
  EXPECT_THAT(enc_->PostPersonalDriveUpdateFn()("carol", std::string(kPool), profile), IsOk());
  EXPECT_TRUE(fs::exists(srv_ + "/.thumbnails/homes/carol"));
  profile.quota = 0;
  EXPECT_THAT(enc_->PostPersonalDriveUpdateFn()("carol", std::string(kPool), profile), IsOk());
  EXPECT_FALSE(fs::exists(srv_ + "/.thumbnails/homes/carol"));

  model::User user;
  user.username = "carol";
  auto no_profile = enc_->PostUserDeleteFn()(user);
  ASSERT_FALSE(no_profile);
  EXPECT_EQ(no_profile.error().message(), "applied storage profile not found");
  // A user without a personal drive (no quota, no pool) left nothing to clear.
  user.applied_policy = model::Policy{};
  EXPECT_THAT(enc_->PostUserDeleteFn()(user), IsOk());
  user.applied_policy->quota = 5;
  EXPECT_EQ(enc_->PostUserDeleteFn()(user).error().message(), "storage pool id is empty");
  user.applied_policy->storage_pool_id = std::string(kPool);
  Write(srv_ + "/.streaming/homes/carol/x.m3u8", "s");
  EXPECT_THAT(enc_->PostUserDeleteFn()(user), IsOk());
  EXPECT_FALSE(fs::exists(srv_ + "/.streaming/homes/carol"));
  Write(srv_ + "/.thumbnails/.snapshot/homes/carol/s1/x.thumb.jpg", "t");
  EXPECT_THAT(enc_->PostPersonalDriveTransferFn()("carol", std::string(kPool), profile), IsOk());
  EXPECT_FALSE(fs::exists(srv_ + "/.thumbnails/.snapshot/homes/carol"));

  EXPECT_EQ(enc_->EnsureEncryptedSystemDir(ctx_, "p", "/a", "/b").error().message(), "not supported");
  EXPECT_EQ(enc_->LockEncryptedSystemDir(ctx_, "/b").error().message(), "not supported");
  EXPECT_THAT(enc_->CleanupDeletedResource(ctx_, srv_), IsOk());
  EXPECT_THAT(enc_->SnapshotResourceDeleteFn()(srv_), IsOk());
}

}  // namespace
}  // namespace tavix::encryption::system
