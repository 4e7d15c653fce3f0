// The eCryptfs encryptor against the simulator's configuration service, over a pool laid
// out in the simulator's sandbox.
#include "internal/encryption/system/ecryptfs.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>
#include <boost/json/array.hpp>

#include "internal/encryption/system/lockcheck.h"
#include "internal/encryption/system/lockrules.h"
#include "internal/encryption/system/mediadirs_mount.h"
#include "internal/encryption/system/utils.h"
#include "internal/tvpath/servicepath.h"
#include "internal/tvpath/tvpathtest.h"
#include "pellix/clock/clock.h"
#include "pellix/observer/subject/subject.h"
#include "pellix/process/process.h"
#include "pellix/testing/join_guard.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/storage/kind.h"
#include "sim/core/image.h"
#include "sim/testing/btrfs.h"
#include "sim/testing/sim.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::encryption::system {
namespace {

namespace fs = std::filesystem;
namespace dc = drive_config::client;

constexpr std::string_view kPassword = "pool secret";
constexpr std::string_view kNtAcl = "\x01\x02\x00\x7f-acl";

// One running operation per drive, and a mode the test sets.
class FakeModes final : public ModeManager {
 public:
  // refuse is looked at before the busy check, so a test can turn down every registration. History
  // records accepted operations, which lets a test ask what the encryptor registered last.
  pellix::Status RegisterOp(const std::string& drive, std::string_view op) override {
    std::lock_guard lock(mu_);
    if (refuse) return pellix::Failf("operation prohibited");
    if (ops_.contains(drive)) return pellix::Failf("drive is busy");
    ops_[drive] = std::string(op);
    history.push_back(std::string(op));
    return pellix::Ok();
  }
  // Erasing a drive that is not registered does nothing, so releasing twice goes unnoticed; tests
  // look at Registered instead.
  void UnregisterOp(const std::string& drive) override {
    std::lock_guard lock(mu_);
    ops_.erase(drive);
  }
  // Mode and error are handed back together, so a test can pair a mode with an error and see which
  // of the two the encryptor goes by.
  std::pair<std::string, std::optional<pellix::Error>> GetDriveEncryptionMode(const std::string&) override {
    std::lock_guard lock(mu_);
    return {mode, mode_err};
  }
  // Counts the call and really leaves the hybrid mode, so both the number of calls and the
  // resulting mode can be checked.
  pellix::Status UnsetHybridMode(const std::string&) override {
    std::lock_guard lock(mu_);
    ++unset_calls;
    mode = "passphrase";
    return pellix::Ok();
  }
  bool Registered(const std::string& drive) {
    std::lock_guard lock(mu_);
    return ops_.contains(drive);
  }

  std::string mode = "passphrase";
  std::optional<pellix::Error> mode_err;
  int unset_calls = 0;
  bool refuse = false;
  std::vector<std::string> history;

 private:
  std::mutex mu_;
  // Maps a drive's path to the operation that holds it; one entry per drive is what makes a second
  // RegisterOp fail.
  std::map<std::string, std::string> ops_;
};

// The shared-drive change events, handed to the subscribers at once. Every subscriber
// ever registered is kept, to play the part of a notification already under way.
class EventStream final : public pellix::observer::subject::Observable<shareddrive::event::Event> {
 public:
  using Sub = pellix::observer::subscriber::SubscriberPtr<shareddrive::event::Event>;
  // Kept twice on purpose: Unregister removes the subscriber from subs_, while ever still holds it
  // for a test that invokes it after it has been taken off.
  void Register(Sub s) override {
    ever.push_back(s);
    subs_.push_back(std::move(s));
  }
  void Unregister(const Sub& s) override { std::erase(subs_, s); }
  // Subscribers run in the calling thread, so their effect on the mounts can be checked as soon as
  // Publish returns.
  void Publish(const shareddrive::event::Event& ev) {
    for (const auto& s : subs_) s->Invoke(ev);
  }
  std::size_t Registered() const { return subs_.size(); }

  std::vector<Sub> ever;

 private:
  std::vector<Sub> subs_;
};

// The copy command without "sudo" (the tests have the rights they need).
CommandOutcome PlainCopy(const pellix::Context& ctx, const std::vector<std::string>& argv) {
  // argv[0] is the "sudo" that is left out, argv[1] the program and the rest its arguments. With
  // fewer than two entries, at(1) throws.
  pellix::process::Command cmd{.name = argv.at(1), .args = {argv.begin() + 2, argv.end()}};
  auto done = pellix::process::Run(ctx, cmd, pellix::process::Streams::kCombined);
  // Three outcomes: the command could not be run (no output, an error), it ran and failed (its
  // output and the exit status), or it succeeded (its output and no error).
  if (!done) return {"", done.error()};
  if (!done->status.Success()) return {done->out, pellix::Error(done->status.String())};
  return {done->out, std::nullopt};
}

// A file that is missing or cannot be opened reads as an empty string, so comparing with a
// non-empty text also proves that the file is there.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A failed stat gives 07777, a mode that no test expects, so a missing folder cannot pass for one
// with mode 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// Looks at the path itself and does not follow a symbolic link. An absent attribute, or a value
// longer than the buffer, comes back as an empty string.
std::string Xattr(const std::string& path, const char* name) {
  char buf[256];
  ssize_t n = ::lgetxattr(path.c_str(), name, buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

// Every record of a run's channel until it is closed.
std::vector<Progress> Drain(const ProgressChannel& ch) {
  // Blocks until the channel is closed, so it also serves as the wait for a run to report its end.
  // Work that a run starts after its final record may still be going on.
  std::vector<Progress> out;
  for (;;) {
    auto p = ch->Pop(pellix::Context::Background());
    if (!p) break;
    out.push_back(*p);
  }
  return out;
}

// Runs the real encryptor against one simulator per suite. Each test makes a drive of its own
// through the simulated configuration service, and the encryptor works on the same sandbox folders
// that the assertions then read directly.
class EcryptfsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tavsim::testing::Options options;
    // Pool p1 holds the drives of nearly all tests. p2 is kept for the pool-wide test, whose
    // unlock and lock would otherwise reach drives left behind by other tests.
    options.state = {{"pools", boost::json::array{boost::json::object{{"id", "p1"}}, boost::json::object{{"id", "p2"}}}}};
    auto sim = tavsim::testing::Sim::Start(std::move(options));
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
  }
  static void TearDownTestSuite() {
    if (sim_) {
      EXPECT_TRUE(sim_->Stop());
    }
    sim_.reset();
  }

  void SetUp() override {
    // The suite's set-up may have failed and left no simulator; the test then stops here and does
    // not dereference a null pointer.
    ASSERT_TRUE(sim_);
    auto [client, st] = dc::NewClient("unix", sim_->Socket("configsvc"));
    ASSERT_TRUE(st) << st.error().message();
    client_ = client;
    srv_ = sim_->sandbox() + "/volume/p1/.srv/.tavix-drive";
    const auto ctx = pellix::Context::Background();
    ASSERT_TRUE(client_->DriveWorkspaceInit(ctx, srv_, "drive", "drive"));
    // Each test gets a fresh drive folder under a name of its own.
    dir_ = "team" + std::to_string(++counter_);
    drive_ = srv_ + "/" + dir_;
    ASSERT_TRUE(client_->DriveCreate(ctx, drive_, "drive", "drive"));
    // The modes are set by chmod after the folders exist, since create_directories applies the
    // umask.
    for (auto sub : ecryptfs::kSubDirs) {
      fs::create_directories(drive_ + "/" + std::string(sub.name));
      ::chmod((drive_ + "/" + std::string(sub.name)).c_str(), sub.mode);
    }
    fs::create_directories(drive_ + "/.data/Photos/2026");
    // Together with doc.txt and old.txt this gives three top-level entries to copy: Photos and
    // doc.txt in .data, old.txt in .trashcan.
    std::ofstream(drive_ + "/.data/Photos/2026/a.jpg", std::ios::binary) << std::string(3000, 'p');
    std::ofstream(drive_ + "/.data/doc.txt") << "version 1";
    std::ofstream(drive_ + "/.trashcan/old.txt") << "thrown away";
    std::ofstream(drive_ + "/.uploads/part") << "half an upload";
    // The attribute is put on an inner folder and on .data itself, because the two are carried
    // over in different ways: Photos as a copied entry, .data by the separate metadata step.
    ASSERT_EQ(::setxattr((drive_ + "/.data/Photos").c_str(), "security.NTACL", kNtAcl.data(), kNtAcl.size(), 0), 0);
    ASSERT_EQ(::setxattr((drive_ + "/.data").c_str(), "security.NTACL", kNtAcl.data(), kNtAcl.size(), 0), 0);

    tvpath::SetHostRoot(sim_->sandbox());
    auto lookups = std::make_shared<tvpath::tvpathtest::FakeLookups>();
    // The second drive's folder is the first one's name plus "x", so code that compares bare
    // string prefixes would mix the two up.
    lookups->shared = {{"Team", {"p1", dir_}}, {"Other", {"p1", dir_ + "x"}}};
    lookups->users = {{"alice", "p1"}};
    tvpath::InitMultiPool(lookups, [] { return pellix::Result<std::string>(std::string("p1")); });

    modes_ = std::make_shared<FakeModes>();
    enc_ = std::make_shared<EcryptfsEncryptor>(pellix::logger::Discard(), client_, modes_, ".encryption_snapshot",
                                               std::make_shared<TimeModel>());
    // Retries of an unlock wait on this fake clock, so a budget of a minute or more costs no real
    // time, and the waits can be read back from Sleeps.
    enc_->SetUnlockRetry(UnlockRetry{}, &clock_);
  }
  void TearDown() override {
    // Background tasks still use the sandbox and the host root, so they have to end before either
    // is changed. A test may already have dropped the encryptor itself.
    if (enc_) enc_->WaitBackground();
    enc_.reset();
    tvpath::SetHostRoot("/");
  }

  // A whole run, prepared as the task manager does, until its channel is closed.
  std::vector<Progress> RunOn(const std::string& drive, bool encrypting) {
    // The preparation is part of the contract: an encryption is refused unless the drive is in the
    // preparing phase.
    EXPECT_TRUE(encrypting ? enc_->AddEncryptionLock(ctx_, drive) : enc_->AddDecryptionLock(ctx_, drive));
    auto ch = encrypting ? enc_->EncryptDrive(ctx_, std::string(kPassword), drive)
                         : enc_->DecryptDrive(ctx_, std::string(kPassword), drive);
    EXPECT_TRUE(ch) << ch.error().message();
    if (!ch) return {};
    auto records = Drain(*ch);
    // A decryption unmounts the media folders in a task that starts after the final record.
    // Without this wait a test could still find those mounts.
    enc_->WaitBackground();
    return records;
  }
  std::vector<Progress> Encrypt(const std::string& drive) { return RunOn(drive, true); }
  std::vector<Progress> Decrypt(const std::string& drive) { return RunOn(drive, false); }
  std::vector<dc::DriveEcryptfsFileSystem> Mounts() {
    auto m = client_->DriveEcryptfsMountFind(ctx_);
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : std::vector<dc::DriveEcryptfsFileSystem>{};
  }
  // Compares the whole mount target, so a mount below the given folder does not count.
  bool Mounted(const std::string& target) {
    for (const auto& m : Mounts()) {
      if (m.target == target) return true;
    }
    return false;
  }
  // A missing snapshot folder sets ec and yields an empty list, so "no snapshots left" also holds
  // when the folder itself is gone.
  std::vector<std::string> Snapshots() {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(srv_ + "/.encryption_snapshot/" + dir_, ec), end; !ec && it != end; it.increment(ec)) {
      out.push_back(it->path().filename().string());
    }
    return out;
  }
  // The drive's plain files as they were made in SetUp.
  void ExpectOriginalData(const std::string& drive) {
    // .uploads is left out because runs drop its content; a test that expects it back checks it
    // separately.
    EXPECT_EQ(ReadFile(drive + "/.data/doc.txt"), "version 1");
    EXPECT_EQ(ReadFile(drive + "/.data/Photos/2026/a.jpg"), std::string(3000, 'p'));
    EXPECT_EQ(ReadFile(drive + "/.trashcan/old.txt"), "thrown away");
    EXPECT_EQ(Xattr(drive + "/.data/Photos", "security.NTACL"), kNtAcl);
  }

  // A decryption reported as done, and the drive plain again with its files, open.
  void ExpectDecrypted(const std::vector<Progress>& records) {
    // A fatal assertion in a helper leaves just the helper. Callers that must not go on wrap the
    // call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_FALSE(records.empty());
    // The text after << is evaluated when the check fails, that is when err is set, so
    // dereferencing it is fine here.
    EXPECT_FALSE(records.back().err) << records.back().err->message();
    EXPECT_TRUE(records.back().is_complete);
    EXPECT_EQ(records.back().encryption.status, "unencrypted");
    EXPECT_EQ(enc_->GetEncryptionPhase(drive_), Phase::kDecrypted);
    ExpectOriginalData(drive_);
    EXPECT_EQ(ModeOf(drive_ + "/.data"), 0770u);
    EXPECT_FALSE(fs::exists(drive_ + "/.encrypted"));
    EXPECT_TRUE(Snapshots().empty());
  }

  // Shared with the derived suite, which starts a simulator of another kind in the same variable.
  // That works because suites run one after the other and each tear-down resets it.
  static std::unique_ptr<tavsim::testing::Sim> sim_;
  static inline int counter_ = 0;
  pellix::Context ctx_ = pellix::Context::Background();
  std::shared_ptr<dc::Client> client_;
  std::shared_ptr<FakeModes> modes_;
  // Declared before the encryptor: a subject outlives its subscribers.
  EventStream events_;
  std::shared_ptr<EcryptfsEncryptor> enc_;
  // The encryptor keeps a pointer to this clock. As the clock is declared after enc_ and would be
  // destroyed before it, TearDown releases the encryptor while the clock still exists.
  pellix::clock::FakeClock clock_;
  std::string srv_, dir_, drive_;
};

std::unique_ptr<tavsim::testing::Sim> EcryptfsTest::sim_;

// Follows one drive through its whole life: prepared, encrypted, refused with a wrong password,
// unlocked, locked and decrypted. Each part starts from the state that the previous one left, so
// the order of the blocks matters.
TEST_F(EcryptfsTest, EncryptLockUnlockDecryptRoundTrip) {
  ASSERT_TRUE(enc_->AddEncryptionLock(ctx_, drive_));
  EXPECT_EQ(enc_->GetEncryptionPhase(drive_), Phase::kPreparing);
  auto ch = enc_->EncryptDrive(ctx_, std::string(kPassword), drive_);
  ASSERT_TRUE(ch) << ch.error().message();
  auto records = Drain(*ch);
  enc_->WaitBackground();
  ASSERT_FALSE(records.empty());
  const auto& last = records.back();
  EXPECT_FALSE(last.err) << last.err->message();
  EXPECT_TRUE(last.is_complete);
  EXPECT_EQ(last.encryption.status, "encrypted");
  EXPECT_EQ(last.progress, 100);
  // The last record is left out of the loop: it alone is complete and says "encrypted", and the
  // ones before it still say "encrypting".
  for (std::size_t i = 0; i + 1 < records.size(); ++i) {
    EXPECT_FALSE(records[i].is_complete);
    EXPECT_EQ(records[i].encryption.status, "encrypting");
  }
  // One record per copied top-level entry of .data (2) and .trashcan (1).
  EXPECT_EQ(records.size(), 4u);
  EXPECT_FALSE(modes_->Registered(drive_));

  // Encrypted and locked: the sub-folders are empty and forbidden, the data is elsewhere.
  EXPECT_EQ(enc_->GetEncryptionPhase(drive_), Phase::kEncrypted);
  EXPECT_TRUE(Snapshots().empty());
  EXPECT_TRUE(fs::is_empty(drive_ + "/.data"));
  EXPECT_EQ(ModeOf(drive_ + "/.data"), 0u);
  // This is the closed folder created beneath the mount point, visible again now that the plain
  // view is unmounted.
  EXPECT_EQ(ModeOf(drive_ + "/.unencrypted/.data"), 0u);
  EXPECT_FALSE(fs::exists(drive_ + "/.uploads/part")) << "uploads are dropped";
  EXPECT_TRUE(*enc_->CheckIfResourceDriveLocked(drive_ + "/.data/doc.txt", {}));
  EXPECT_TRUE(*enc_->CheckDriveDataFolderLocked(drive_ + "/.data"));
  // Encrypted names take more room than plain ones, so eCryptfs allows 143 characters where the
  // file system allows 255.
  EXPECT_EQ(enc_->MaxFilenameLength(*tvpath::NewSharedDrivePath("p1", dir_)), 143);

  // A wrong password is refused after the retries; nothing becomes readable.
  auto wrong = enc_->Unlock(ctx_, "not it", {WithUnlockDrives({drive_})});
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message().find("unlock drives err"), std::string::npos) << wrong.error().message();
  EXPECT_FALSE(fs::exists(drive_ + "/.data/doc.txt"));
  EXPECT_FALSE(modes_->Registered(drive_));
  pellix::clock::Duration waited{};
  // Adds up the waits on the fake clock. No single wait exceeds 60 seconds, and the sum must lie
  // above 60 and at most at 120, which proves that the unlock both keeps trying and gives up.
  for (auto d : clock_.Sleeps()) {
    EXPECT_LE(d, std::chrono::seconds(60));
    waited += d;
  }
  EXPECT_GT(waited, std::chrono::seconds(60));
  EXPECT_LE(waited, std::chrono::seconds(120)) << "retries stop within the budget";

  // The right one shows the plain files in the drive's own folders, and the media mounts.
  auto progress = MakeChannel<UnlockProgress>();
  std::vector<UnlockProgress> seen;
  // The records are read while Unlock runs, because a sender may wait for its reader; reading
  // afterwards in the same thread could block.
  std::thread reader([&] {
    while (auto p = progress->Pop(pellix::Context::Background())) seen.push_back(*p);
  });
  // If an assertion leaves the test early, the guard closes the channel, Pop ends and the thread
  // can be joined. Destroying a thread that is still joinable would end the process.
  pellix::testing::JoinGuard join(reader, [&] { progress->Close(); });
  ASSERT_TRUE(enc_->Unlock(ctx_, std::string(kPassword), {WithUnlockDrives({drive_}), WithUnlockProgress(progress)}));
  // Returns because the unlock has closed the progress channel by now. That closing is part of
  // what is tested: without it the test would hang here.
  reader.join();
  // The first record announces 0 of 1 drives, the second 1 of 1.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].total, 1);
  EXPECT_EQ(seen[0].unlocked, 0);
  EXPECT_EQ(seen[1].unlocked, 1);
  ExpectOriginalData(drive_);
  EXPECT_FALSE(*enc_->CheckIfResourceDriveLockedV2(*tvpath::NewSharedDrivePath("p1", dir_)));
  EXPECT_TRUE(Mounted(srv_ + "/.thumbnails/" + dir_));
  EXPECT_TRUE(Mounted(srv_ + "/.streaming/" + dir_));
  EXPECT_EQ(modes_->history.back(), "unlock");

  // Lock hides them again and drops the media mounts.
  ASSERT_TRUE(enc_->Lock(ctx_, {WithLockDrives({drive_})}));
  // The plain file vanishes from the drive's folder because the mount over it is gone; the cipher
  // text in .encrypted remains.
  EXPECT_FALSE(fs::exists(drive_ + "/.data/doc.txt"));
  EXPECT_TRUE(*enc_->CheckIfResourceDriveLocked(drive_, {}));
  EXPECT_FALSE(Mounted(srv_ + "/.thumbnails/" + dir_));

  // Decryption gives the same bytes and the NT ACL back, with access restored.
  ASSERT_NO_FATAL_FAILURE(ExpectDecrypted(Decrypt(drive_)));
  // ExpectDecrypted looked at the attribute of Photos. The one on .data itself depends on the
  // extra metadata copy after the entries.
  EXPECT_EQ(Xattr(drive_ + "/.data", "security.NTACL"), kNtAcl);
  EXPECT_FALSE(fs::exists(drive_ + "/.unencrypted"));
  EXPECT_FALSE(fs::exists(drive_ + "/.data.tmp"));
  EXPECT_EQ(ModeOf(drive_ + "/.uploads"), 0700u);
  EXPECT_FALSE(Mounted(drive_ + "/.unencrypted"));
  // With the drive plain again, the file system's own limit of 255 applies.
  EXPECT_EQ(enc_->MaxFilenameLength(*tvpath::NewSharedDrivePath("p1", dir_)), 255);
}

// On a pool that is a real Btrfs file system the drive is a subvolume of its own, its
// rollback snapshots read-only subvolumes beside it: the mounts a run asks for must work
// across them (a decryption mounts the snapshot's cipher text on the drive's plain view).
class EcryptfsImagePoolTest : public EcryptfsTest {
 protected:
  static void SetUpTestSuite() {
    // Without support for image pools no simulator is started and sim_ stays null; SetUp then
    // skips each test.
    if (!tavsim::core::ImagePoolsUnavailable().empty()) return;
    tavsim::testing::Options options;
    // Just p1, where the drive lives, gets an image with a real file system; p2 stays an ordinary
    // folder.
    options.state = {{"pools", boost::json::array{boost::json::object{{"id", "p1"}, {"image", true}},
                                                  boost::json::object{{"id", "p2"}}}}};
    auto sim = tavsim::testing::Sim::Start(std::move(options));
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
  }
  void SetUp() override {
    // Has to come before the base class's SetUp, which would fail on the missing simulator where a
    // skip is wanted.
    if (auto why = tavsim::core::ImagePoolsUnavailable(); !why.empty()) GTEST_SKIP() << "skipped: " << why;
    EcryptfsTest::SetUp();
  }
};

TEST_F(EcryptfsImagePoolTest, DriveOnASubvolumeIsEncryptedUnlockedAndDecrypted) {
  // Checks the premise of the test: on an ordinary folder the rest would pass without crossing a
  // subvolume boundary.
  ASSERT_TRUE(tavsim::testing::IsSubvolume(drive_));
  auto records = Encrypt(drive_);
  ASSERT_FALSE(records.empty());
  EXPECT_FALSE(records.back().err) << records.back().err->message();
  EXPECT_EQ(records.back().encryption.status, "encrypted");
  EXPECT_EQ(enc_->GetEncryptionPhase(drive_), Phase::kEncrypted);
  EXPECT_TRUE(Snapshots().empty());
  EXPECT_TRUE(fs::is_empty(drive_ + "/.data"));
  EXPECT_EQ(ModeOf(drive_ + "/.data"), 0u);

  // The thumbnail cache lies in the service folder, another subvolume than the drive's
  // encrypted data it is shown from: what is made or removed there while the drive is
  // unlocked is found so again at the next unlock.
  const std::string thumbs = srv_ + "/.thumbnails/" + dir_;
  auto unlock = [&] { return enc_->Unlock(ctx_, std::string(kPassword), {WithUnlockDrives({drive_})}); };
  auto lock = [&] { return enc_->Lock(ctx_, {WithLockDrives({drive_})}); };
  ASSERT_TRUE(unlock());
  ExpectOriginalData(drive_);
  ASSERT_TRUE(Mounted(thumbs));
  // Written through the mounted thumbnail folder, so it must disappear from there on lock and be
  // back after the next unlock.
  std::ofstream(thumbs + "/first.jpg") << "thumb 1";
  ASSERT_TRUE(lock());
  EXPECT_FALSE(fs::exists(drive_ + "/.data/doc.txt"));
  EXPECT_FALSE(fs::exists(thumbs + "/first.jpg"));
  ASSERT_TRUE(unlock());
  EXPECT_EQ(ReadFile(thumbs + "/first.jpg"), "thumb 1");
  // The second round covers the opposite change: a removal made while unlocked must also last, and
  // not be undone by an older copy when the drive is mounted again.
  fs::remove(thumbs + "/first.jpg");
  std::ofstream(thumbs + "/second.jpg") << "thumb 2";
  ASSERT_TRUE(lock());
  ASSERT_TRUE(unlock());
  EXPECT_FALSE(fs::exists(thumbs + "/first.jpg"));
  EXPECT_EQ(ReadFile(thumbs + "/second.jpg"), "thumb 2");
  ASSERT_TRUE(lock());

  ASSERT_NO_FATAL_FAILURE(ExpectDecrypted(Decrypt(drive_)));
  EXPECT_FALSE(fs::exists(drive_ + "/.unencrypted"));
  EXPECT_TRUE(Mounts().empty());
  // Nothing the mounts kept aside is left in the drive or its service folder.
  for (const auto& dir : {drive_, srv_}) {
    // Looks at the direct children of the drive and of the service folder for the entry under
    // which the simulator's mounts keep things aside.
    for (const auto& e : fs::directory_iterator(dir)) EXPECT_NE(e.path().filename(), ".tavsim-mounts") << dir;
  }
}

// A drive that never had an upload has no uploads folder: its encryption must not fail
// on locking a folder that every drive is meant to hold.
TEST_F(EcryptfsTest, ADriveWithoutUploadsFolderIsEncryptedAndGetsOne) {
  // The fixture always creates .uploads, so it is removed here to get a drive that lacks one.
  fs::remove_all(drive_ + "/.uploads");
  auto records = Encrypt(drive_);
  ASSERT_FALSE(records.empty());
  EXPECT_FALSE(records.back().err) << records.back().err->message();
  EXPECT_EQ(records.back().encryption.status, "encrypted");
  EXPECT_EQ(enc_->GetEncryptionPhase(drive_), Phase::kEncrypted);
  EXPECT_TRUE(fs::is_directory(drive_ + "/.uploads"));
  ExpectDecrypted(Decrypt(drive_));
  // The folder that the encryption added gets the normal mode of .uploads after the decryption,
  // just as if it had always been there.
  EXPECT_EQ(ModeOf(drive_ + "/.uploads"), 0700u);
}

TEST_F(EcryptfsTest, DecryptionClearsTheHybridMode) {
  Encrypt(drive_);
  // Set after the encryption, so that the decryption is the run that finds the drive in hybrid
  // mode.
  modes_->mode = "hybrid";
  auto records = Decrypt(drive_);
  ASSERT_FALSE(records.empty());
  EXPECT_FALSE(records.back().err);
  EXPECT_EQ(modes_->unset_calls, 1);
}

TEST_F(EcryptfsTest, CopyFailureIsReportedAndRolledBack) {
  // Each copy command fails, so the run breaks off after the drive was emptied and the plain view
  // mounted. That makes the rollback undo nearly the whole run.
  enc_->SetCommandRunner([](const pellix::Context&, const std::vector<std::string>&) {
    return CommandOutcome{"cp: no space left", pellix::Error("exit status 1")};
  });
  auto records = Encrypt(drive_);
  // No entry was copied, so the failure is the one and only record.
  ASSERT_EQ(records.size(), 1u);
  ASSERT_TRUE(records[0].err);
  const std::string text = records[0].err->message();
  // The text is built from the inside out: the command's output and status, then the source being
  // copied, then the name of the step.
  EXPECT_NE(text.find("copy data: copy "), std::string::npos) << text;
  EXPECT_NE(text.find("cp: no space left, err: exit status 1"), std::string::npos) << text;
  EXPECT_FALSE(records[0].is_complete);

  EXPECT_FALSE(fs::exists(drive_ + "/.encrypted"));
  EXPECT_FALSE(fs::exists(drive_ + "/.unencrypted"));
  ExpectOriginalData(drive_);
  // Unlike after a successful run, the upload is back, since the rollback restores the drive from
  // its snapshot, and that was taken before .uploads was emptied.
  EXPECT_EQ(ReadFile(drive_ + "/.uploads/part"), "half an upload");
  EXPECT_EQ(ModeOf(drive_ + "/.data"), 0770u);
  EXPECT_TRUE(Snapshots().empty());
  EXPECT_EQ(enc_->GetEncryptionPhase(drive_), Phase::kDecrypted);
  EXPECT_FALSE(modes_->Registered(drive_));
  EXPECT_FALSE(Mounted(drive_ + "/.unencrypted"));
}

TEST_F(EcryptfsTest, PlainViewThatStaysMountedIsNeverDeleted) {
  Encrypt(drive_);
  // The unmount of the plain view after the copy fails; the service keeps it mounted on
  // the rollback snapshot's cipher text.
  bool armed = false;
  // The fault is armed from within the first copy command. Armed before the run, it would hit the
  // unmounts at the start of the decryption and not the one that removes the plain view after the
  // copy.
  enc_->SetCommandRunner([&](const pellix::Context& ctx, const std::vector<std::string>& argv) {
    if (!armed) {
      armed = true;
      EXPECT_TRUE(sim_->Ctl({{"cmd", "configsvc.fault"}, {"op", "OP_DRIVE_ECRYPTFS_UNMOUNT"}, {"status", 409}}));
    }
    return PlainCopy(ctx, argv);
  });
  auto records = Decrypt(drive_);
  ASSERT_FALSE(records.empty());
  ASSERT_TRUE(records.back().err) << "the run cannot go on with its plain view mounted";
  const std::string text = records.back().err->message();
  // The message names the step, which proves that the fault struck the intended unmount and not an
  // earlier one.
  EXPECT_NE(text.find("remove unencrypted dir: unmount " + drive_ + "/.unencrypted"), std::string::npos) << text;
  EXPECT_FALSE(modes_->Registered(drive_));
  // Undone from the intact snapshot: encrypted again and unlocked with every file.
  EXPECT_EQ(enc_->GetEncryptionPhase(drive_), Phase::kEncrypted);
  EXPECT_TRUE(Snapshots().empty());
  // The plain files are readable because the decryption's own undo step unlocks the drive again
  // with the run's password.
  ExpectOriginalData(drive_);
  ASSERT_TRUE(enc_->Lock(ctx_, {WithLockDrives({drive_})}));
  EXPECT_FALSE(fs::exists(drive_ + "/.data/doc.txt"));
}

TEST_F(EcryptfsTest, DecryptionPastItsSnapshotSucceedsWhenTheModeCleanupFails) {
  Encrypt(drive_);
  // Set after the encryption. The decryption meets the error in its last action, after the
  // snapshot has been deleted, where going back is no longer possible.
  modes_->mode_err = pellix::Error("mode store down");
  // The drive is what the record says: plain, open, with all its files.
  ASSERT_NO_FATAL_FAILURE(ExpectDecrypted(Decrypt(drive_)));
  EXPECT_FALSE(modes_->Registered(drive_));
}

TEST_F(EcryptfsTest, DriveIsFreeWhenTheFinalRecordArrives) {
  // The second pass decrypts the drive that the first pass encrypted, so the order of the two
  // values is fixed.
  for (bool encrypting : {true, false}) {
    SCOPED_TRACE(encrypting ? "encryption" : "decryption");
    ASSERT_TRUE(encrypting ? enc_->AddEncryptionLock(ctx_, drive_) : enc_->AddDecryptionLock(ctx_, drive_));
    auto ch = encrypting ? enc_->EncryptDrive(ctx_, std::string(kPassword), drive_)
                         : enc_->DecryptDrive(ctx_, std::string(kPassword), drive_);
    ASSERT_TRUE(ch) << ch.error().message();
    bool complete = false;
    while (auto p = (*ch)->Pop(pellix::Context::Background())) {
      if (!p->is_complete) continue;
      complete = true;
      // A task manager acts on the drive at once.
      EXPECT_TRUE(modes_->RegisterOp(drive_, "unlock"));
      modes_->UnregisterOp(drive_);
    }
    EXPECT_TRUE(complete);
    // The decryption's media unmount may still be under way when its channel closes.
    enc_->WaitBackground();
  }
}

TEST_F(EcryptfsTest, StopEndsRunsWhoseReaderIsGoneAndRunsStillQueued) {
  // Five drives; the encryptor's pool runs four at once, so one run stays queued.
  std::vector<std::string> drives{drive_};
  // The extra drives get names starting with this test's drive and one file each, so a run has
  // exactly one entry to copy.
  for (int i = 1; i < 5; ++i) {
    const std::string d = drive_ + "-q" + std::to_string(i);
    ASSERT_TRUE(client_->DriveCreate(ctx_, d, "drive", "drive"));
    for (auto sub : ecryptfs::kSubDirs) fs::create_directories(d + "/" + std::string(sub.name));
    std::ofstream(d + "/.data/doc.txt") << "version 1";
    drives.push_back(d);
  }
  std::atomic<int> copies{0};
  // Counts the copy commands, which shows how many runs have really begun. The copies themselves
  // succeed.
  enc_->SetCommandRunner([&](const pellix::Context& ctx, const std::vector<std::string>& argv) {
    ++copies;
    return PlainCopy(ctx, argv);
  });
  std::vector<ProgressChannel> channels;
  for (const auto& d : drives) {
    ASSERT_TRUE(enc_->AddEncryptionLock(ctx_, d));
    auto ch = enc_->EncryptDrive(ctx_, std::string(kPassword), d);
    ASSERT_TRUE(ch) << ch.error().message();
    channels.push_back(*ch);
  }
  // Each run that began copies one entry, then waits for a reader that never reads.
  while (copies.load() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The count is read again for the check at the end: just with exactly four copies is it certain
  // that the fifth run was still waiting in the queue.
  const int began = copies.load();
  enc_.reset();  // returns: the waits end with the encryptor

  for (std::size_t i = 0; i < drives.size(); ++i) {
    SCOPED_TRACE(drives[i]);
    // Pops what is left and returns when the channel is closed, so a run that never ended its
    // channel would hang the test here.
    Drain(channels[i]);  // closed
    EXPECT_TRUE(channels[i]->Closed());
    EXPECT_FALSE(modes_->Registered(drives[i]));
  }
  if (began == 4) {
    // The last drive was submitted last, so it is the queued one. Its task was dropped uncalled,
    // and the message comes from the destructor of its Run.
    auto err = channels.back()->CloseError();
    ASSERT_TRUE(err) << "the queued run ends with a failure";
    EXPECT_EQ(err->message(), "encrypt drive: stopped before the run began");
  }
}

TEST_F(EcryptfsTest, HooksDoNothingOnceTheEncryptorIsGone) {
  // Subscribes to the events and fetches the hooks while the encryptor lives. Other parts of a
  // program may keep such functions longer than the encryptor itself.
  enc_->OnSharedDriveChanged(events_);
  ASSERT_EQ(events_.Registered(), 1u);
  auto user_deleted = enc_->PostUserDeleteFn();
  auto transferred = enc_->PostPersonalDriveTransferFn();
  auto updated = enc_->PostPersonalDriveUpdateFn();
  auto snapshot_deleted = enc_->SnapshotResourceDeleteFn();
  enc_.reset();
  EXPECT_EQ(events_.Registered(), 0u) << "the subscriber is taken off the subject";
  shareddrive::event::Event ev;
  ev.action = "delete";
  ev.shared_drive.name = "Team";
  // The stream has no subscribers left, so Publish would reach nobody. The kept reference is
  // invoked directly to play a notification that was already being delivered.
  events_.ever.front()->Invoke(ev);  // a notification already under way
  // A living encryptor refuses a user without an applied policy, as well as the empty name in the
  // next call. Success with the same arguments shows that the hooks return before they look at
  // them.
  EXPECT_TRUE(user_deleted(model::User{}));
  EXPECT_TRUE(transferred("", "p1", model::Policy{}));
  EXPECT_TRUE(updated("alice", "p1", model::Policy{}));
  EXPECT_TRUE(snapshot_deleted(srv_ + "/.snapshot/" + dir_ + "/0f8fad5b-d9cb-469f-a165-70867728950e"));
}

TEST_F(EcryptfsTest, StartRefusals) {
  // Never prepared.
  auto ch = enc_->EncryptDrive(ctx_, std::string(kPassword), drive_);
  ASSERT_FALSE(ch);
  // Names both the phase found and the one needed: an encryption expects a prepared drive, and
  // this one was never locked for it.
  EXPECT_EQ(ch.error().message(), "encrypt drive: check phase and recover: invalid phase: decrypted, expected: preparing");
  EXPECT_FALSE(modes_->Registered(drive_));

  // Not encrypted.
  auto dch = enc_->DecryptDrive(ctx_, std::string(kPassword), drive_);
  ASSERT_FALSE(dch);
  EXPECT_EQ(dch.error().message(), "decrypt drive: check phase and recover: invalid phase: decrypted, expected: encrypted");

  // Another operation holds the drive: refused before the phase check, unchanged.
  ASSERT_TRUE(modes_->RegisterOp(drive_, "unlock"));
  // The lock needs no registration, so it works although the drive is held. It brings the drive
  // into the right phase, which leaves the registration as the sole reason for the refusal.
  ASSERT_TRUE(enc_->AddEncryptionLock(ctx_, drive_));
  ch = enc_->EncryptDrive(ctx_, std::string(kPassword), drive_);
  ASSERT_FALSE(ch);
  // The mode manager's text arrives without an "encrypt drive" prefix, as a refused registration
  // is handed on unchanged.
  EXPECT_EQ(ch.error().message(), "drive is busy");
  EXPECT_TRUE(modes_->Registered(drive_)) << "the other operation keeps its registration";
  EXPECT_EQ(enc_->GetEncryptionPhase(drive_), Phase::kPreparing);
}

TEST_F(EcryptfsTest, EmptyDriveReportsOnlyTheFinalRecord) {
  // The sub-folders themselves stay, but without entries, so there is nothing to copy and nothing
  // to report on the way.
  for (auto sub : ecryptfs::kSubDirs) {
    fs::remove_all(drive_ + "/" + std::string(sub.name));
    fs::create_directories(drive_ + "/" + std::string(sub.name));
  }
  auto records = Encrypt(drive_);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].is_complete);
  // The total is zero here, so the 100 cannot come from copied bytes; it is set when the run
  // finishes.
  EXPECT_EQ(records[0].progress, 100);
}

// The on-disk state an encryption leaves when a restart cuts it off during the copy.
void MakeInterruptedEncryption(dc::Client& client, const std::string& srv, const std::string& dir, std::int64_t at) {
  const auto ctx = pellix::Context::Background();
  const std::string drive = srv + "/" + dir;
  // The stamp in the name is chosen by the caller. The verb before it is what marks the drive as
  // being in the middle of an encryption.
  const std::string sp = srv + "/.encryption_snapshot/" + dir + "/encrypting-" + std::to_string(at);
  fs::create_directories(srv + "/.encryption_snapshot/" + dir);
  ASSERT_TRUE(client.DriveSnapshotTake(ctx, drive, fs::path(sp).filename().string(), {dc::WithCustomDestination(sp)}));
  // The snapshot above must already exist, because this step deletes the drive's files and leaves
  // empty folders of mode 0, as a real run does.
  for (auto sub : ecryptfs::kSubDirs) {
    fs::remove_all(drive + "/" + std::string(sub.name));
    fs::create_directory(drive + "/" + std::string(sub.name));
    ::chmod((drive + "/" + std::string(sub.name)).c_str(), 0);
  }
  fs::create_directories(drive + "/.encrypted");
  fs::create_directories(drive + "/.unencrypted");
  // The mount is left in place, so a repair has to unmount the plain view before it can remove the
  // folder.
  ASSERT_TRUE(client.DriveEcryptfsMount(ctx, std::string(kPassword), drive + "/.encrypted", drive + "/.unencrypted"));
  fs::create_directories(drive + "/.unencrypted/.data");
  // Half of the text "version 1", standing for a copy that was cut off. A repair that kept this
  // file would be found out by its content.
  std::ofstream(drive + "/.unencrypted/.data/doc.txt") << "vers";
}

TEST_F(EcryptfsTest, InterruptedEncryptionIsPutBackBeforeANewStart) {
  // The helper contains fatal assertions, hence the wrapper: the test must not go on with a
  // half-built state.
  ASSERT_NO_FATAL_FAILURE(MakeInterruptedEncryption(*client_, srv_, dir_, 1000));
  EXPECT_EQ(enc_->GetEncryptionPhase(drive_), Phase::kEncrypting);
  auto ch = enc_->EncryptDrive(ctx_, std::string(kPassword), drive_);
  ASSERT_FALSE(ch);
  // The message gives the phase as it was found, before the repair. The drive is plain again
  // afterwards, but still not prepared, so the start fails all the same.
  EXPECT_EQ(ch.error().message(), "encrypt drive: check phase and recover: invalid phase: encrypting, expected: preparing");
  EXPECT_EQ(enc_->GetEncryptionPhase(drive_), Phase::kDecrypted);
  ExpectOriginalData(drive_);
  EXPECT_FALSE(fs::exists(drive_ + "/.encrypted"));
  EXPECT_FALSE(fs::exists(drive_ + "/.unencrypted"));
  EXPECT_FALSE(Mounted(drive_ + "/.unencrypted"));
  EXPECT_TRUE(Snapshots().empty());
}

TEST_F(EcryptfsTest, RepairRestoresTheNewestSnapshotAndDropsTheOlderOnes) {
  const auto ctx = pellix::Context::Background();
  const std::string base = srv_ + "/.encryption_snapshot/" + dir_ + "/";
  fs::create_directories(base);
  // The first two snapshots hold "version 1" and the third "version 2", while the live file ends
  // up garbled. The content after the repair therefore tells which snapshot was used.
  ASSERT_TRUE(client_->DriveSnapshotTake(ctx, drive_, "encrypting-10", {dc::WithCustomDestination(base + "encrypting-10")}));
  ASSERT_TRUE(client_->DriveSnapshotTake(ctx, drive_, "encrypting-20", {dc::WithCustomDestination(base + "encrypting-20")}));
  std::ofstream(drive_ + "/.data/doc.txt") << "version 2";
  ASSERT_TRUE(client_->DriveSnapshotTake(ctx, drive_, "encrypting-30", {dc::WithCustomDestination(base + "encrypting-30")}));
  std::ofstream(drive_ + "/.data/doc.txt") << "garbled";
  ASSERT_TRUE(enc_->RecoverDrive(ctx_, drive_, Phase::kEncrypting));
  // The repair may leave work to a background task; the checks below need it finished.
  enc_->WaitBackground();
  EXPECT_EQ(ReadFile(drive_ + "/.data/doc.txt"), "version 2");
  EXPECT_TRUE(Snapshots().empty());
}

TEST_F(EcryptfsTest, RepairOfAPreparedDriveRestoresAccess) {
  // Closes the folders without starting a run, which is the state left when the caller stops after
  // the preparation.
  ASSERT_TRUE(enc_->AddEncryptionLock(ctx_, drive_));
  ASSERT_TRUE(enc_->RecoverDrive(ctx_, drive_, Phase::kPreparing));
  EXPECT_EQ(ModeOf(drive_ + "/.data"), 0770u);
  EXPECT_EQ(ModeOf(drive_ + "/.uploads"), 0700u);
  EXPECT_EQ(enc_->GetEncryptionPhase(drive_), Phase::kDecrypted);
}

TEST_F(EcryptfsTest, UnlockMountTypeFollowsTheDriveMode) {
  Encrypt(drive_);
  struct Case {
    std::string mode;
    std::optional<pellix::Error> err;
    std::string want;  // in the plain view's mount options
  };
  // The third case pairs the mode "hybrid" with the error for an unset migration list. The mount
  // is still hybrid, so this one error does not stop an unlock.
  for (const auto& c : std::vector<Case>{{"hybrid", std::nullopt, "HYBRID"},
                                         {"passphrase", std::nullopt, "PASSPHRASE"},
                                         {"hybrid", pellix::Error(kErrMigrationListNotSet), "HYBRID"}}) {
    modes_->mode = c.mode;
    modes_->mode_err = c.err;
    ASSERT_TRUE(enc_->Unlock(ctx_, std::string(kPassword), {WithUnlockDrives({drive_})}));
    bool found = false;
    for (const auto& m : Mounts()) {
      if (m.target == drive_ + "/.unencrypted") {
        found = true;
        EXPECT_NE(m.options.find(c.want), std::string::npos) << m.options;
      }
    }
    EXPECT_TRUE(found);
    // Locks again so that the next case mounts afresh; otherwise its options could be those of the
    // mount before.
    ASSERT_TRUE(enc_->Lock(ctx_, {WithLockDrives({drive_})}));
  }
  // Another failure of the mode lookup stops the unlock.
  modes_->mode_err = pellix::Error("mode store down");
  auto st = enc_->Unlock(ctx_, std::string(kPassword), {WithUnlockDrives({drive_})});
  ASSERT_FALSE(st);
  // Any other lookup error has no mount type to go with, so the unlock fails and names the lookup
  // as the step that failed.
  EXPECT_NE(st.error().message().find("get mount mode: mode store down"), std::string::npos) << st.error().message();
}

TEST_F(EcryptfsTest, UnlockSucceedsWhenSomeDrivesUnlock) {
  Encrypt(drive_);
  const std::string plain1 = srv_ + "/" + dir_ + "-plain1";
  const std::string plain2 = srv_ + "/" + dir_ + "-plain2";
  // Two drives without an .encrypted folder. They cannot be unlocked, however often it is tried,
  // and they stand on both sides of the good one in the list.
  fs::create_directories(plain1 + "/.data");
  fs::create_directories(plain2 + "/.data");
  auto progress = MakeChannel<UnlockProgress>();
  std::vector<UnlockProgress> seen;
  std::thread reader([&] {
    while (auto p = progress->Pop(pellix::Context::Background())) seen.push_back(*p);
  });
  EXPECT_TRUE(
      enc_->Unlock(ctx_, std::string(kPassword), {WithUnlockDrives({plain1, drive_, plain2}), WithUnlockProgress(progress)}));
  // Joining works since the progress channel is closed even though two of the drives failed.
  reader.join();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().total, 3);
  // One of three drives was unlocked. That is enough for the call to succeed, and the count is
  // what tells the caller about the others.
  EXPECT_EQ(seen.back().unlocked, 1);
  EXPECT_EQ(ReadFile(drive_ + "/.data/doc.txt"), "version 1");
  // The failing drives were retried for the whole budget (the fake clock moved past it).
  EXPECT_FALSE(clock_.Sleeps().empty());
  ASSERT_TRUE(enc_->Lock(ctx_, {WithLockDrives({drive_})}));
}

TEST_F(EcryptfsTest, LockCollectsFailuresAndSparesSnapshots) {
  // A snapshot that does not exist fails alone: success, with a warning.
  const std::string snap = srv_ + "/.snapshot/" + dir_ + "/0f8fad5b-d9cb-469f-a165-70867728950e";
  // A snapshot's failure alone does not fail the lock, whereas a drive's does, as the next call
  // shows.
  EXPECT_TRUE(enc_->Lock(ctx_, {WithLockSnapshots({snap})}));
  // A missing drive fails the lock, after the others were tried.
  auto st = enc_->Lock(ctx_, {WithLockDrives({srv_ + "/missing", drive_}), WithLockSnapshots({snap})});
  ASSERT_FALSE(st);
  // The missing drive stands first in the list, and the snapshot's failure is in the same message,
  // so the lock went on after its first error and joined the failures.
  EXPECT_NE(st.error().message().find("lock drive " + srv_ + "/missing"), std::string::npos) << st.error().message();
  EXPECT_NE(st.error().message().find("lock snapshot " + snap), std::string::npos) << st.error().message();
}

TEST_F(EcryptfsTest, SystemFolderMountAndLock) {
  // The cipher folder and the mount point lie side by side in the service folder and belong to no
  // drive, so no phase or registration is involved.
  const std::string cipher = srv_ + "/.archives-enc";
  const std::string point = srv_ + "/.archives";
  fs::create_directories(cipher);
  ASSERT_TRUE(enc_->EnsureEncryptedSystemDir(ctx_, "archive key", cipher, point));
  // Written through the mount, so the text can be read back just when the folder is mounted with
  // the same password.
  std::ofstream(point + "/zip") << "zip";
  ASSERT_TRUE(enc_->LockEncryptedSystemDir(ctx_, point));
  EXPECT_FALSE(fs::exists(point + "/zip"));
  // Tried while the folder is locked and a file exists under the first password, so this is a new
  // mount with a password that does not match.
  EXPECT_FALSE(enc_->EnsureEncryptedSystemDir(ctx_, "other key", cipher, point)) << "a wrong password is refused";
  ASSERT_TRUE(enc_->EnsureEncryptedSystemDir(ctx_, "archive key", cipher, point));
  EXPECT_EQ(ReadFile(point + "/zip"), "zip");
  ASSERT_TRUE(enc_->LockEncryptedSystemDir(ctx_, point));
}

TEST_F(EcryptfsTest, MediaMountsAndTheirUndoSteps) {
  auto ep = ecryptfs::EncryptionPath::New(drive_);
  ASSERT_TRUE(ep);
  // The mount hands back a function that undoes it, which the caller runs if a later step fails.
  auto undo = ecryptfs::MountThumbnailDir(ctx_, *client_, drive_, *ep);
  ASSERT_TRUE(undo) << undo.error().message();
  EXPECT_TRUE(fs::is_directory(drive_ + "/.unencrypted/.thumbnails/.main"));
  EXPECT_EQ(ModeOf(drive_ + "/.unencrypted/.thumbnails/.main"), 0700u);
  EXPECT_TRUE(Mounted(srv_ + "/.thumbnails/" + dir_));
  std::ofstream(srv_ + "/.thumbnails/" + dir_ + "/a.thumb.jpg") << "thumb";
  ASSERT_TRUE((*undo)());
  EXPECT_FALSE(Mounted(srv_ + "/.thumbnails/" + dir_));
  // Read at the mount's source inside the drive after the unmount: what was written through the
  // service folder has been stored there all along.
  EXPECT_EQ(ReadFile(drive_ + "/.unencrypted/.thumbnails/.main/a.thumb.jpg"), "thumb") << "the cache lives in the drive";

  auto str = ecryptfs::MountStreamingDir(ctx_, *client_, drive_, *ep);
  ASSERT_TRUE(str);
  // The reverse pair: this call unmounts, and the function it returns mounts the folder again.
  auto un = ecryptfs::UnmountStreamingDir(ctx_, *client_, drive_, *ep);
  ASSERT_TRUE(un);
  EXPECT_FALSE(Mounted(srv_ + "/.streaming/" + dir_));
  ASSERT_TRUE((*un)());
  EXPECT_TRUE(Mounted(srv_ + "/.streaming/" + dir_));
  // Undoes the streaming mount that the previous undo brought back, so the test leaves none
  // behind.
  ASSERT_TRUE((*str)());

  EXPECT_EQ(*FullPathToThumbDrivePath(srv_ + "/homes/alice"), srv_ + "/.thumbnails/homes/alice");
  // A path outside the pools has no service folder to map to and gives an error, not a guessed
  // path.
  EXPECT_FALSE(FullPathToThumbDrivePath("/elsewhere/x"));
}

TEST_F(EcryptfsTest, CleanupDeletedResourceUnmountsBeneathThePrefix) {
  Encrypt(drive_);
  ASSERT_TRUE(enc_->Unlock(ctx_, std::string(kPassword), {WithUnlockDrives({drive_})}));
  // A prefix that matches no mount is a success and leaves the mounts of other folders alone.
  EXPECT_TRUE(enc_->CleanupDeletedResource(ctx_, srv_ + "/nothing-here"));
  EXPECT_TRUE(Mounted(drive_ + "/.unencrypted"));
  // A neighbour whose folder name goes on from this one keeps its mounts.
  const std::string neighbour = drive_ + "x";
  // For drive "team1" this is "team1x": the text starts the same way, but the folder is not
  // beneath it. A match has to end at a path separator.
  fs::create_directories(neighbour + "/src");
  ASSERT_TRUE(client_->DriveBindMount(ctx_, neighbour + "/src", neighbour + "/mnt"));
  ASSERT_TRUE(enc_->CleanupDeletedResource(ctx_, drive_));
  EXPECT_FALSE(Mounted(drive_ + "/.unencrypted"));
  EXPECT_FALSE(Mounted(drive_ + "/.data"));
  EXPECT_FALSE(fs::exists(drive_ + "/.data/doc.txt"));
  EXPECT_TRUE(Mounted(neighbour + "/mnt"));
  ASSERT_TRUE(enc_->CleanupDeletedResource(ctx_, neighbour + "/"));
  EXPECT_FALSE(Mounted(neighbour + "/mnt")) << "a trailing slash names the same folder";
  // These two mounts sit under the service folder and not beneath the drive, so a clean-up by the
  // drive's path does not reach them and the test removes them itself.
  ASSERT_TRUE(client_->DriveEcryptfsUnmount(ctx_, srv_ + "/.thumbnails/" + dir_));
  ASSERT_TRUE(client_->DriveEcryptfsUnmount(ctx_, srv_ + "/.streaming/" + dir_));
}

TEST_F(EcryptfsTest, SharedDriveDeletedUnmountsEverythingOfThatDriveOnly) {
  Encrypt(drive_);
  ASSERT_TRUE(enc_->Unlock(ctx_, std::string(kPassword), {WithUnlockDrives({drive_})}));
  // A mount of another drive whose folder name starts the same way stays.
  const std::string other = drive_ + "x";
  fs::create_directories(other + "/.data");
  fs::create_directories(other + "/.unencrypted/.thumbnails/.main");
  // Mounted by hand to look like the thumbnail mount of the neighbouring drive, without having to
  // encrypt a second drive.
  ASSERT_TRUE(client_->DriveBindMount(ctx_, other + "/.unencrypted/.thumbnails/.main", srv_ + "/.thumbnails/" + dir_ + "x"));

  enc_->OnSharedDriveChanged(events_);
  shareddrive::event::Event ev;
  ev.action = "delete";
  ev.shared_drive.name = "Team";
  // The event carries just the drive's display name. The folder to clean up comes from the fake
  // lookups, which map "Team" to this test's drive.
  events_.Publish(ev);
  EXPECT_FALSE(Mounted(drive_ + "/.unencrypted"));
  EXPECT_FALSE(Mounted(srv_ + "/.thumbnails/" + dir_));
  EXPECT_FALSE(Mounted(drive_ + "/.data"));
  EXPECT_TRUE(Mounted(srv_ + "/.thumbnails/" + dir_ + "x"));
  ASSERT_TRUE(client_->DriveEcryptfsUnmount(ctx_, srv_ + "/.thumbnails/" + dir_ + "x"));
}

TEST_F(EcryptfsTest, RefusedRegistrationIsRetriedThenFails) {
  Encrypt(drive_);
  // Turned on after the encryption, which needs a registration of its own.
  modes_->refuse = true;
  auto st = enc_->Unlock(ctx_, std::string(kPassword), {WithUnlockDrives({drive_})});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("operation prohibited"), std::string::npos) << st.error().message();
  // More than three waits show that a refusal is treated like a passing condition and retried, and
  // not given up at once.
  EXPECT_GT(clock_.Sleeps().size(), 3u);
  EXPECT_FALSE(fs::exists(drive_ + "/.data/doc.txt"));
}

// The on-disk state a decryption leaves when a restart cuts it off during the copy.
TEST_F(EcryptfsTest, InterruptedDecryptionIsRolledBackToEncrypted) {
  Encrypt(drive_);
  // The drive has to be locked before the state is faked, as a real decryption also starts from a
  // locked drive.
  ASSERT_TRUE(enc_->AddDecryptionLock(ctx_, drive_));
  const std::string name = "decrypting-5000";
  const std::string sp = srv_ + "/.encryption_snapshot/" + dir_ + "/" + name;
  fs::create_directories(srv_ + "/.encryption_snapshot/" + dir_);
  ASSERT_TRUE(client_->DriveSnapshotTake(ctx_, drive_, name, {dc::WithCustomDestination(sp)}));
  // Without its .encrypted folder the drive's cipher text is left in the snapshot alone, so the
  // rollback has to take it from there.
  fs::remove_all(drive_ + "/.encrypted");
  fs::create_directories(drive_ + "/.data.tmp");
  std::ofstream(drive_ + "/.data.tmp/doc.txt") << "vers";
  EXPECT_EQ(enc_->GetEncryptionPhase(drive_), Phase::kDecrypting);

  auto ch = enc_->DecryptDrive(ctx_, std::string(kPassword), drive_);
  ASSERT_FALSE(ch) << "a new start finds the drive between two states";
  EXPECT_EQ(ch.error().message(), "decrypt drive: check phase and recover: invalid phase: decrypting, expected: encrypted");
  EXPECT_EQ(enc_->GetEncryptionPhase(drive_), Phase::kEncrypted);
  // The partial copy must go: a later decryption creates .data.tmp itself.
  EXPECT_FALSE(fs::exists(drive_ + "/.data.tmp"));
  EXPECT_TRUE(Snapshots().empty());
  // Unlocking proves more than the phase does: the cipher text restored from the snapshot still
  // opens with the password.
  ASSERT_TRUE(enc_->Unlock(ctx_, std::string(kPassword), {WithUnlockDrives({drive_})}));
  ExpectOriginalData(drive_);
  ASSERT_TRUE(enc_->Lock(ctx_, {WithLockDrives({drive_})}));
}

TEST_F(EcryptfsTest, PersonalDriveTransferUnmountsThatUsersDriveOnly) {
  const std::string alice = srv_ + "/homes/alice";
  fs::create_directories(srv_ + "/homes");
  ASSERT_TRUE(client_->DriveCreate(ctx_, alice, "drive", "drive"));
  // The user's drive lives under homes/ and is encrypted next to the shared drive, so that the
  // hook has something it must spare.
  for (auto sub : ecryptfs::kSubDirs) fs::create_directories(alice + "/" + std::string(sub.name));
  std::ofstream(alice + "/.data/cv.txt") << "alice";
  Encrypt(alice);
  Encrypt(drive_);
  ASSERT_TRUE(enc_->Unlock(ctx_, std::string(kPassword), {WithUnlockDrives({alice, drive_})}));
  ASSERT_EQ(ReadFile(alice + "/.data/cv.txt"), "alice");

  model::Policy enabled;
  enabled.quota = 100;
  enabled.enable = true;
  // The same policy is passed to both hooks. The update leaves the mounts alone, while the
  // transfer below removes them regardless of the profile being enabled.
  EXPECT_TRUE(enc_->PostPersonalDriveUpdateFn()("alice", "p1", enabled));
  EXPECT_TRUE(Mounted(alice + "/.unencrypted")) << "an enabled profile changes nothing";

  ASSERT_TRUE(enc_->PostPersonalDriveTransferFn()("alice", "p1", enabled));
  EXPECT_FALSE(Mounted(alice + "/.unencrypted"));
  EXPECT_FALSE(Mounted(srv_ + "/.thumbnails/homes/alice"));
  EXPECT_FALSE(fs::exists(alice + "/.data/cv.txt"));
  EXPECT_TRUE(Mounted(drive_ + "/.unencrypted"));
  ASSERT_TRUE(enc_->Lock(ctx_, {WithLockDrives({drive_, alice})}));
  // The path is fixed by the user's name and not numbered like the shared drives, so it is removed
  // and a later test can create it again.
  fs::remove_all(alice);
}

TEST_F(EcryptfsTest, UserHooks) {
  model::User user;
  user.username = "alice";
  // No policy is applied to the user, so the hook cannot tell in which pool the drive lay and
  // returns an error.
  auto del = enc_->PostUserDeleteFn()(user);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message(), "applied storage profile not found");
  // A user without a personal drive (no quota, no pool) left nothing to clear.
  user.applied_policy = model::Policy{};
  EXPECT_TRUE(enc_->PostUserDeleteFn()(user));
  // A quota means that the user had a drive, so the missing pool is now an error, whereas it was
  // accepted without a quota.
  user.applied_policy->quota = 5;
  del = enc_->PostUserDeleteFn()(user);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message(), "storage pool id is empty");
  user.applied_policy->storage_pool_id = "p1";
  // With the pool known, the hook succeeds although no mount of this drive exists.
  EXPECT_TRUE(enc_->PostUserDeleteFn()(user));

  model::Policy enabled;
  enabled.quota = 100;
  enabled.enable = true;
  EXPECT_TRUE(enc_->PostPersonalDriveUpdateFn()("alice", "p1", enabled));
  // The name is checked first: an empty one would make the path of the folder that holds the
  // users' drives, not that of a single drive.
  auto empty_name = enc_->PostPersonalDriveTransferFn()("", "p1", enabled);
  ASSERT_FALSE(empty_name);
  EXPECT_EQ(empty_name.error().message(), "can't do post personal drive delete with empty username");
}

// The answer from a data folder's mode alone is the folder check's answer for a folder
// of that mode, open and locked.
TEST_F(EcryptfsTest, TheDataFolderModeTellsTheLockAsTheFolderCheckDoes) {
  const std::string data = drive_ + "/.data";
  // Returns the full st_mode with its file-type bits, which is the form LockedByDataFolderMode is
  // given in the cases below as well.
  auto mode_of = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(data.c_str(), &st), 0);
    return st.st_mode;
  };
  ASSERT_FALSE(*enc_->CheckDriveDataFolderLocked(data));
  EXPECT_EQ(enc_->LockedByDataFolderMode(mode_of()), std::optional<bool>(false));
  ASSERT_TRUE(enc_->AddEncryptionLock(ctx_, drive_));
  ASSERT_TRUE(*enc_->CheckDriveDataFolderLocked(data));
  EXPECT_EQ(enc_->LockedByDataFolderMode(mode_of()), std::optional<bool>(true));
  const struct {
    mode_t mode;
    bool locked;
  } cases[] = {{S_IFDIR | 0, true}, {S_IFDIR | 0700, false}, {S_IFDIR | 0770, false}, {S_IFDIR | 01000, false}};
  // The case 01000 has no access bits for anybody but the sticky bit set, and it is not locked. So
  // the mode bits must be zero as a whole, not just the nine access bits.
  for (const auto& c : cases) EXPECT_EQ(enc_->LockedByDataFolderMode(c.mode), std::optional<bool>(c.locked)) << c.mode;
}

TEST_F(EcryptfsTest, LockChecks) {
  // The check refuses other sub-folders and does not answer for them, so a caller cannot mistake a
  // closed .trashcan for a locked drive.
  auto not_data = enc_->CheckDriveDataFolderLocked(drive_ + "/.trashcan");
  ASSERT_FALSE(not_data);
  EXPECT_EQ(not_data.error().message(), "path " + drive_ + "/.trashcan is not a data directory");
  EXPECT_FALSE(*enc_->CheckDriveDataFolderLocked(drive_ + "/.data"));
  ASSERT_TRUE(enc_->AddEncryptionLock(ctx_, drive_));
  EXPECT_TRUE(*enc_->CheckDriveDataFolderLocked(drive_ + "/.data"));
  EXPECT_TRUE(*enc_->CheckIfResourceDriveLocked(drive_ + "/.data/a/b", {}));
  // The file-system view of the option decides.
  auto seen = std::make_shared<std::string>();
  // The function passed in reports an open folder although the drive is locked on disk, so the
  // answer false can come from it alone. The shared pointer brings the path it was asked about
  // back to the test.
  auto unlocked = enc_->CheckIfResourceDriveLocked(drive_ + "/.data/a", {WithCheckStat([seen](const std::string& p) {
                                                     *seen = p;
                                                     struct stat st {};
                                                     st.st_mode = S_IFDIR | 0770;
                                                     return pellix::Result<struct stat>(st);
                                                   })});
  ASSERT_TRUE(unlocked);
  EXPECT_FALSE(*unlocked);
  // The path asked about was .data/a; the check goes up to the drive's data folder before it looks
  // at the mode.
  EXPECT_EQ(*seen, drive_ + "/.data");
  // A snapshot path is checked at the snapshot's own data folder.
  const std::string snap = srv_ + "/.snapshot/" + dir_ + "/0f8fad5b-d9cb-469f-a165-70867728950e";
  fs::create_directories(snap + "/.data");
  EXPECT_FALSE(*enc_->CheckIfResourceDriveLocked(snap + "/.data/x", {}));
  auto missing = enc_->CheckIfResourceDriveLocked(srv_ + "/nope/.data", {});
  ASSERT_FALSE(missing);
  // A drive that is not there gives a not-found error, which a caller can tell apart from both
  // locked and unlocked.
  EXPECT_TRUE(pellix::Is(missing.error(), pellix::kNotFound));
  ASSERT_TRUE(enc_->RecoverDrive(ctx_, drive_, Phase::kPreparing));
}

// A console whose pools are Btrfs, for the hooks that ask.
class BtrfsConsole {
 public:
  // The file-system type is decided once for the process, so an earlier decision is cleared first.
  // The detector answers that ZFS is not available, and the check makes sure that Btrfs is the
  // result.
  BtrfsConsole() {
    pkg::storage::ResetFileSystemTypeForTest();
    pkg::storage::Settings settings{.host_root = root_.path().string()};
    NoZfs detector;
    auto kind = pkg::storage::DecideFileSystemType(*pellix::logger::Discard(), settings, detector);
    EXPECT_TRUE(kind && *kind == "Btrfs");
  }
  // Clears the decision again, so tests that run later are back to a console without a known type.
  ~BtrfsConsole() { pkg::storage::ResetFileSystemTypeForTest(); }

 private:
  struct NoZfs final : pkg::storage::ZfsDetector {
    bool IsZFSAvailable() override { return false; }
    pkg::storage::ZFSSystemInfo GetSystemInfo() override { return {}; }
  };
  pellix::testing::TempDir root_{"btrfs-console"};
};

TEST_F(EcryptfsTest, FileNameLimitFollowsTheFileSystemAndPhase) {
  auto drive = tvpath::NewSharedDrivePath("p1", dir_);
  ASSERT_TRUE(enc_->AddEncryptionLock(ctx_, drive_));
  // No type has been decided yet, so the free function keeps the plain limit although the drive is
  // already prepared.
  EXPECT_EQ(MaxFilenameLength(*drive), 255) << "not a Btrfs console";
  BtrfsConsole btrfs;
  EXPECT_EQ(MaxFilenameLength(*drive), 143) << "a drive about to be encrypted already limits names";
  ASSERT_TRUE(enc_->RecoverDrive(ctx_, drive_, Phase::kPreparing));
  // The same console now gives 255, so the limit follows the drive's phase and not the file system
  // alone.
  EXPECT_EQ(MaxFilenameLength(*drive), 255);
}

TEST_F(EcryptfsTest, SnapshotHooksLockMountedSnapshots) {
  Encrypt(drive_);
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string snap = srv_ + "/.snapshot/" + dir_ + "/" + id;
  // Taken while the drive is locked, so the snapshot holds cipher text and needs an unlock of its
  // own before its files can be read.
  ASSERT_TRUE(client_->DriveSnapshotTake(ctx_, drive_, id));
  auto unlock_all = [&] {
    // Unlocks both in one call. Reading the same file in the drive and in the snapshot shows that
    // each has its own mounts.
    ASSERT_TRUE(enc_->Unlock(ctx_, std::string(kPassword), {WithUnlockDrives({drive_}), WithUnlockSnapshots({snap})}));
    EXPECT_EQ(ReadFile(drive_ + "/.data/doc.txt"), "version 1");
    EXPECT_EQ(ReadFile(snap + "/.data/doc.txt"), "version 1");
  };
  ASSERT_NO_FATAL_FAILURE(unlock_all());

  // A deactivated shared drive: its snapshot goes, the drive's own mounts stay.
  enc_->OnSharedDriveChanged(events_);
  shareddrive::event::Event ev;
  ev.action = "update";
  ev.shared_drive.name = "Team";
  ev.shared_drive.status = "active";
  // An update alone is no reason to lock; the status in the event decides. The next event differs
  // from this one in nothing but that status.
  events_.Publish(ev);
  EXPECT_EQ(ReadFile(snap + "/.data/doc.txt"), "version 1") << "an active drive is left alone";
  ev.shared_drive.status = "deactivated";
  events_.Publish(ev);
  EXPECT_FALSE(fs::exists(snap + "/.data/doc.txt"));
  EXPECT_FALSE(Mounted(snap + "/.unencrypted"));
  // The drive itself stays unlocked, so deactivation reaches its snapshots and not its own mounts,
  // unlike the delete event.
  EXPECT_EQ(ReadFile(drive_ + "/.data/doc.txt"), "version 1");

  // Before a snapshot resource is deleted it is locked, on Btrfs consoles only.
  ASSERT_TRUE(enc_->Unlock(ctx_, std::string(kPassword), {WithUnlockSnapshots({snap})}));
  // The hook reports success while doing nothing, so a deletion on another file system is not held
  // up by it.
  EXPECT_TRUE(enc_->SnapshotResourceDeleteFn()(snap));
  EXPECT_TRUE(fs::exists(snap + "/.data/doc.txt")) << "not a Btrfs console";
  {
    // The inner scope limits the Btrfs setting to this check, because the destructor clears it
    // again.
    BtrfsConsole btrfs;
    ASSERT_TRUE(enc_->SnapshotResourceDeleteFn()(snap));
    EXPECT_FALSE(fs::exists(snap + "/.data/doc.txt"));
  }
  ASSERT_TRUE(enc_->Lock(ctx_, {WithLockDrives({drive_})}));
}

TEST_F(EcryptfsTest, FilesBesideTheSubFoldersCountButStayWhereTheyAre) {
  std::ofstream(drive_ + "/readme", std::ios::binary) << std::string(1000, 'r');
  auto records = Encrypt(drive_);
  ASSERT_EQ(records.size(), 4u);
  // The scan counts the file towards the total, but CopyData copies just the drive's sub-folders.
  // The third and last copy therefore ends short of 100, and the final record closes the gap.
  EXPECT_LT(records[2].progress, 100) << "the file outside the sub-folders is never copied";
  EXPECT_TRUE(records.back().is_complete);
  EXPECT_EQ(records.back().progress, 100);
  EXPECT_EQ(ReadFile(drive_ + "/readme"), std::string(1000, 'r'));
}

// The pool-wide operations, on a pool of their own.
TEST_F(EcryptfsTest, PoolUnlockAndRecovery) {
  const std::string srv2 = sim_->sandbox() + "/volume/p2/.srv/.tavix-drive";
  // The fixture prepares p1 alone, so the workspace and the drive in p2 are set up here.
  ASSERT_TRUE(client_->DriveWorkspaceInit(ctx_, srv2, "drive", "drive"));
  const std::string dir2 = dir_ + "-p2";
  const std::string drive2 = srv2 + "/" + dir2;
  ASSERT_TRUE(client_->DriveCreate(ctx_, drive2, "drive", "drive"));
  for (auto sub : ecryptfs::kSubDirs) fs::create_directories(drive2 + "/" + std::string(sub.name));
  std::ofstream(drive2 + "/.data/doc.txt") << "version 1";

  // No encrypted drive: the progress says so and the channel is closed.
  auto progress = MakeChannel<UnlockProgress>();
  std::vector<UnlockProgress> seen;
  std::thread reader([&] {
    while (auto p = progress->Pop(pellix::Context::Background())) seen.push_back(*p);
  });
  EXPECT_TRUE(enc_->Unlock(ctx_, std::string(kPassword), {WithUnlockStoragePoolDrives("p2"), WithUnlockProgress(progress)}));
  reader.join();
  // With nothing to unlock there is still one record, 0 of 0, so a reader learns the result before
  // the channel closes.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].total, 0);
  EXPECT_EQ(seen[0].unlocked, 0);

  // An encrypted drive of the pool is unlocked by the pool's password, and locked with the pool.
  ASSERT_TRUE(enc_->AddEncryptionLock(ctx_, drive2));
  auto ch = enc_->EncryptDrive(ctx_, std::string(kPassword), drive2);
  ASSERT_TRUE(ch);
  Drain(*ch);
  enc_->WaitBackground();
  // The drive is not named: the unlock finds the encrypted drives of the pool by itself.
  ASSERT_TRUE(enc_->Unlock(ctx_, std::string(kPassword), {WithUnlockStoragePoolDrives("p2")}));
  EXPECT_EQ(ReadFile(drive2 + "/.data/doc.txt"), "version 1");
  ASSERT_TRUE(enc_->Lock(ctx_, {WithLockStoragePoolDrives("p2")}));
  EXPECT_FALSE(fs::exists(drive2 + "/.data/doc.txt"));

  // Back to plain, then an encryption cut off by a restart is rolled back by the pool's recovery.
  auto dch = enc_->DecryptDrive(ctx_, std::string(kPassword), drive2);
  // The drive was locked together with its pool just above, so it can be decrypted without
  // AddDecryptionLock.
  ASSERT_TRUE(dch);
  Drain(*dch);
  enc_->WaitBackground();
  // The interrupted state is built on a plain drive: its snapshot has to hold readable files for
  // the recovery to bring back.
  ASSERT_EQ(enc_->GetEncryptionPhase(drive2), Phase::kDecrypted);
  ASSERT_NO_FATAL_FAILURE(MakeInterruptedEncryption(*client_, srv2, dir2, 4000));
  auto recovered = enc_->Recover(ctx_, "p2");
  ASSERT_TRUE(recovered) << recovered.error().message();
  // The result maps a drive's path to the status it ended in. The interrupted encryption is undone
  // and not finished, hence "unencrypted".
  EXPECT_EQ(recovered->at(drive2), "unencrypted");
  EXPECT_EQ(enc_->GetEncryptionPhase(drive2), Phase::kDecrypted);
  EXPECT_EQ(ReadFile(drive2 + "/.data/doc.txt"), "version 1");
  EXPECT_FALSE(fs::exists(drive2 + "/.encrypted"));
}

}  // namespace
}  // namespace tavix::encryption::system
