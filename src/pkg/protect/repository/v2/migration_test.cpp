/*
 * Runs real encryption migrations on a repository in a temporary directory and checks three things
 * after them: the form of the stored records, the persisted state and the objects read back.
 * Objects go through a bucket into sealed packs while their expected bytes are kept in a map, so
 * that each test can compare after a migration, a stop, a crash or a reopen. The migration works
 * on a task of its own, so the tests attach callbacks before starting it and wait on a condition
 * variable for its end. Raw records are read straight from the pack files, since reading an object
 * hides whether it was stored encrypted. The last test needs no repository and checks the
 * arithmetic of the state value alone.
 */
#include "pkg/protect/repository/v2/migration.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "objects_fixture_test.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::repository::v2 {
namespace {

using pellix::testing::ErrorIs;
using pellix::testing::IsOk;
using pellix::testing::IsOkAndHolds;
using testdata::Bg;
using testdata::RandomBytes;
using testdata::ReadAll;
using testdata::StoreString;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The key is 32 bytes of the same value, so equal fill values give equal keys and different ones
// different keys. A failure is recorded without ending the test, and the caller then gets null.
std::shared_ptr<Encryptor> Key(std::uint8_t fill) {
  std::vector<std::uint8_t> key(32, fill);
  auto enc = NewEncryptorWithKey(key);
  EXPECT_THAT(enc, IsOk());
  return enc ? *enc : nullptr;
}

// What the callbacks of one migration reported, waited for by the test.
struct Outcome {
  // Guards the fields below, which the callbacks write from the migration's task while the test
  // waits.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<double> progress;
  int completed = 0;
  int failed = 0;
  std::string failure;

  // The callbacks capture this object, so it has to outlive any migration that may still report to
  // it. Attaching another one replaces all three callbacks.
  void Attach(Repository& repo) {
    repo.SetMigrationProgressCallback([this](double p, std::string_view, bool, std::int64_t) {
      std::lock_guard lock(mu);
      // No notification here: Ended waits for the end of a migration, not for its steps.
      progress.push_back(p);
    });
    repo.SetMigrationCompleteCallback([this](bool) {
      std::lock_guard lock(mu);
      ++completed;
      cv.notify_all();
    });
    repo.SetMigrationFailedCallback([this](bool, std::string_view message) {
      std::lock_guard lock(mu);
      ++failed;
      failure = std::string(message);
      cv.notify_all();
    });
  }
  // Waits for the migration to end (a generous bound, so a hang fails instead of blocking).
  bool Ended() {
    std::unique_lock lock(mu);
    // Success and failure both end the wait, so a test must check which of them came. A migration
    // that ended before the call is seen at once, because the predicate is tested before waiting;
    // false means the time ran out.
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return completed + failed > 0; });
  }
};

// Each test starts with an open repository that has no encryptor, in a directory of its own. Tests
// that need a reopen call Shut and Open themselves; the directory and the expected data stay.
class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(nullptr); }
  void TearDown() override { Shut(); }
  void Open(std::shared_ptr<const Encryptor> enc) {
    repo_ = testdata::MustOpen(dir_ / "repo", testdata::SmallChunks(), std::move(enc));
    // A fatal assertion leaves just this helper, not the test that called it.
    ASSERT_NE(repo_, nullptr);
    auto b = repo_->Bucket(Bg(), "/users/u1/drive");
    ASSERT_THAT(b, IsOk());
    bucket_ = std::make_unique<Bucket>(*b);
  }
  // The bucket works through the repository and therefore goes first. Calling this twice is
  // harmless, as when a test has shut the repository before TearDown: the second call finds no
  // repository to close.
  void Shut() {
    bucket_.reset();
    if (repo_) {
      EXPECT_THAT(repo_->Close(), IsOk());
    }
    repo_.reset();
  }
  // n objects, each sealed into a pack of its own.
  void StorePacks(int n, std::uint64_t seed) {
    for (int i = 0; i < n; ++i) {
      const std::string id = "obj-" + std::to_string(seed) + "-" + std::to_string(i);
      // The seed gives each object different bytes, so that its chunks are new and really land in
      // its own pack instead of being shared by reference. Seed 5 with n = 4 uses 500 to 503; up
      // to 100 objects a seed, the ranges do not overlap.
      data_[id] = RandomBytes(60000, seed * 100 + static_cast<std::uint64_t>(i));
      ASSERT_THAT(StoreString(*bucket_, id, data_[id]), IsOk());
      // Sealing inside the loop is what separates the objects: the next store has to begin a new
      // pack.
      repo_->SealAllActivePacks();
    }
  }
  void ExpectEverythingReadsBack() {
    for (const auto& [id, bytes] : data_) EXPECT_THAT(ReadAll(*bucket_, id), IsOkAndHolds(bytes)) << id;
  }
  // Every raw record of a sealed pack, by chunk id.
  std::map<ChunkID, RawChunk> Records(std::uint64_t pack_id) {
    std::map<ChunkID, RawChunk> out;
    // No encryptor is passed, because the records are wanted as they are stored, with their header
    // flags and undeciphered payload.
    auto pack = OpenSealedReadOnlyPack(repo_->pack_path(), pack_id, repo_->compressor(), nullptr);
    EXPECT_THAT(pack, IsOk());
    if (!pack) return out;
    for (const auto& e : (*pack)->GetFooter()->entries()) {
      const ChunkID id = ChunkIDFromBytes(e.chunk_id());
      auto raw = (*pack)->ReadRawChunk(id);
      EXPECT_THAT(raw, IsOk());
      if (raw) out[id] = std::move(*raw);
    }
    EXPECT_THAT((*pack)->Close(), IsOk());
    return out;
  }
  std::vector<std::uint64_t> Sealed() {
    auto packs = EnumerateSealedPackIDs(*repo_);
    EXPECT_THAT(packs, IsOk());
    auto out = packs ? *packs : std::vector<std::uint64_t>{};
    // The enumeration has no fixed order, while the tests pick packs by position and expect the
    // same one each time.
    std::sort(out.begin(), out.end());
    return out;
  }
  MigrationState State() {
    auto s = repo_->GetMigrationStatus();
    EXPECT_THAT(s, IsOk());
    EXPECT_TRUE(s && *s);
    // When no state is stored, the expectation above has already failed the test; the default
    // value merely lets it run on without dereferencing an empty optional.
    return s && *s ? **s : MigrationState{};
  }

  pellix::testing::TempDir dir_{"migration"};
  std::unique_ptr<Repository> repo_;
  std::unique_ptr<Bucket> bucket_;
  // Object id to expected bytes, filled by the tests as they store and compared by
  // ExpectEverythingReadsBack.
  std::map<std::string, std::string> data_;
};

TEST_F(MigrationTest, EmptyRepositoryAuditsEmpty) {
  EXPECT_THAT(repo_->AuditEncryptionState(), IsOkAndHolds(DiskEncryptionState::kEmpty));
  EXPECT_THAT(repo_->AuditEncryptionStateExhaustive(), IsOkAndHolds(DiskEncryptionState::kEmpty));
  EXPECT_THAT(repo_->HasAnyEncryptedChunk(), IsOkAndHolds(false));
  auto none = repo_->GetMigrationStatus();
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(String(DiskEncryptionState::kPlaintext), "plaintext");
  EXPECT_EQ(String(DiskEncryptionState::kEncrypted), "encrypted");
  // A value outside the enumeration is named like the empty state.
  EXPECT_EQ(String(static_cast<DiskEncryptionState>(7)), "empty");
}

TEST_F(MigrationTest, ToEncryptedAndBackEveryObjectReadsTheSame) {
  StorePacks(3, 1);
  ASSERT_EQ(Sealed().size(), 3u);
  EXPECT_THAT(repo_->AuditEncryptionState(), IsOkAndHolds(DiskEncryptionState::kPlaintext));
  const auto key = Key(9);

  Outcome to_encrypted;
  to_encrypted.Attach(*repo_);
  repo_->SetEncryptor(key);
  ASSERT_THAT(repo_->StartEncryptionMigration(true, key), IsOk());
  ASSERT_TRUE(to_encrypted.Ended());
  EXPECT_EQ(to_encrypted.completed, 1);
  // One report for each of three packs: 1/3, 2/3 and 3/3 of 100. The first two are not exact in
  // binary, hence the tolerance.
  EXPECT_THAT(to_encrypted.progress,
              ElementsAre(::testing::DoubleNear(100.0 / 3, 1e-9), ::testing::DoubleNear(200.0 / 3, 1e-9), 100.0));
  EXPECT_THAT(repo_->AuditEncryptionStateExhaustive(), IsOkAndHolds(DiskEncryptionState::kEncrypted));
  EXPECT_FALSE(repo_->IsMigrationRunning());
  MigrationState s = State();
  EXPECT_EQ(s.status, kMigrationCompleted);
  EXPECT_TRUE(s.target_encrypted);
  EXPECT_EQ(s.total_packs, 3);
  EXPECT_EQ(s.processed_packs, 3);
  EXPECT_TRUE(s.completed_at.has_value());
  EXPECT_FALSE(std::filesystem::exists(repo_->pack_path().Get(Sealed()[0]).string() + ".migration-tmp"));
  ExpectEverythingReadsBack();

  // Without the key nothing of it can be read any more.
  repo_->SetEncryptor(nullptr);
  EXPECT_THAT(ReadAll(*bucket_, data_.begin()->first), ErrorIs(kErrStoragePoolLocked));

  Outcome to_plain;
  to_plain.Attach(*repo_);
  // The repository has no encryptor by now, so new chunks would be plain, but the worker still
  // needs the key to open the old records.
  ASSERT_THAT(repo_->StartEncryptionMigration(false, key), IsOk());
  ASSERT_TRUE(to_plain.Ended());
  EXPECT_EQ(to_plain.completed, 1);
  EXPECT_THAT(repo_->AuditEncryptionStateExhaustive(), IsOkAndHolds(DiskEncryptionState::kPlaintext));
  EXPECT_THAT(repo_->HasAnyEncryptedChunk(), IsOkAndHolds(false));
  ExpectEverythingReadsBack();  // now without any encryptor

  // The state survives a reopen.
  Shut();
  Open(nullptr);
  s = State();
  EXPECT_EQ(s.status, kMigrationCompleted);
  EXPECT_FALSE(s.target_encrypted);
  ExpectEverythingReadsBack();
}

TEST_F(MigrationTest, DataAlreadyInTheTargetFormSelectsNothing) {
  StorePacks(2, 2);
  Outcome out;
  out.Attach(*repo_);
  // A key is required even though no record here needs it. The empty selection still ends in the
  // completion callback, without any progress report.
  ASSERT_THAT(repo_->StartEncryptionMigration(false, Key(3)), IsOk());
  ASSERT_TRUE(out.Ended());
  EXPECT_EQ(out.completed, 1);
  EXPECT_TRUE(out.progress.empty());
  MigrationState s = State();
  EXPECT_EQ(s.status, kMigrationCompleted);
  EXPECT_EQ(s.total_packs, 0);
  EXPECT_TRUE(s.IsComplete());
  // With no packs in total there is nothing to divide by, and progress counts as 100.
  EXPECT_EQ(s.Progress(), 100);
}

// A pack written across the switch of encryptor holds both forms: it is selected, and its
// records already in the target form keep their stored payload byte for byte.
TEST_F(MigrationTest, MixedPackEndsInTheTargetFormKeepingAlignedRecords) {
  const auto key = Key(5);
  data_["plain"] = RandomBytes(60000, 31);
  ASSERT_THAT(StoreString(*bucket_, "plain", data_["plain"]), IsOk());
  // The pack is still active here, since nothing has sealed it; the second object joins the first
  // in it, but in encrypted form.
  repo_->SetEncryptor(key);
  data_["sealed"] = RandomBytes(60000, 32);
  ASSERT_THAT(StoreString(*bucket_, "sealed", data_["sealed"]), IsOk());
  repo_->SealAllActivePacks();
  const auto packs = Sealed();
  ASSERT_EQ(packs.size(), 1u);
  const auto before = Records(packs[0]);
  int encrypted_before = 0;
  for (const auto& [id, r] : before) encrypted_before += r.header.encrypted() ? 1 : 0;
  // Both bounds are strict, so the pack must hold at least one record of each form; otherwise the
  // test would prove nothing about mixed packs.
  ASSERT_GT(encrypted_before, 0);
  ASSERT_LT(encrypted_before, static_cast<int>(before.size()));
  EXPECT_THAT(repo_->HasAnyEncryptedChunk(), IsOkAndHolds(true));
  EXPECT_THAT(repo_->AuditEncryptionState(), IsOkAndHolds(DiskEncryptionState::kPlaintext));  // first record decides

  Outcome out;
  out.Attach(*repo_);
  ASSERT_THAT(repo_->StartEncryptionMigration(true, key), IsOk());
  ASSERT_TRUE(out.Ended());
  ASSERT_EQ(out.completed, 1) << out.failure;
  const auto after = Records(packs[0]);
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [id, r] : after) {
    EXPECT_TRUE(r.header.encrypted());
    EXPECT_EQ(r.header.compressed(), before.at(id).header.compressed());
    if (before.at(id).header.encrypted()) {
      EXPECT_EQ(r.payload, before.at(id).payload);
    }
  }
  ExpectEverythingReadsBack();
}

TEST_F(MigrationTest, StartIsRefusedWithoutEncryptorAndWhileRunning) {
  EXPECT_THAT(repo_->StartEncryptionMigration(true, nullptr), ErrorIs(kErrMigrationNoEncryptor));
  // Going to plaintext needs the encryptor as well, to decrypt what is stored.
  EXPECT_THAT(repo_->StartEncryptionMigration(false, nullptr), ErrorIs(kErrMigrationNoEncryptor));
  auto none = repo_->GetMigrationStatus();
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(none->has_value());  // nothing was saved

  StorePacks(2, 4);
  const auto key = Key(1);
  std::mutex mu;
  std::condition_variable cv;
  bool reached = false, go = false;
  // Holds the migration inside its first progress report, so that it is certainly running when the
  // second start is tried. The wait releases the mutex, which lets the test thread look at the
  // flag and set the other. Later reports pass straight through, as the flag stays set.
  repo_->SetMigrationProgressCallback([&](double, std::string_view, bool, std::int64_t) {
    std::unique_lock lock(mu);
    reached = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
  });
  Outcome out;
  // Set by hand because Attach would replace the blocking progress callback.
  repo_->SetMigrationCompleteCallback([&](bool) {
    std::lock_guard lock(out.mu);
    ++out.completed;
    out.cv.notify_all();
  });
  ASSERT_THAT(repo_->StartEncryptionMigration(true, key), IsOk());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return reached; }));
  }
  EXPECT_TRUE(repo_->IsMigrationRunning());
  EXPECT_THAT(repo_->StartEncryptionMigration(false, key), ErrorIs(kErrMigrationRunning));
  EXPECT_TRUE(State().target_encrypted);  // the refused start changed nothing
  {
    // Changed under the mutex, so the callback cannot miss it between testing the flag and going
    // to sleep.
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  ASSERT_TRUE(out.Ended());
  EXPECT_THAT(repo_->AuditEncryptionStateExhaustive(), IsOkAndHolds(DiskEncryptionState::kEncrypted));
}

// Four packs, the second of which cannot be decrypted: the others are migrated, progress
// is reported for each success, and verification fails the migration on the second.
TEST_F(MigrationTest, APackThatFailsLeavesTheMigrationFailedByVerification) {
  const auto key = Key(2);
  // Set before storing, so all four packs start out encrypted.
  repo_->SetEncryptor(key);
  StorePacks(4, 5);
  const auto packs = Sealed();
  ASSERT_EQ(packs.size(), 4u);
  // Damage the sealed payload of the second pack's first record (a nonce byte).
  {
    auto pack = OpenSealedReadOnlyPack(repo_->pack_path(), packs[1], repo_->compressor(), nullptr);
    ASSERT_THAT(pack, IsOk());
    const auto& first = (*pack)->GetFooter()->entries(0);
    const std::uint64_t record = first.offset();
    ASSERT_THAT((*pack)->Close(), IsOk());
    const std::string path = repo_->pack_path().Get(packs[1]).string();
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    unsigned char head_len = 0;
    ASSERT_EQ(::pread(fd, &head_len, 1, static_cast<off_t>(record)), 1);
    // A record is read here as one length byte, a header of that length, then the payload. With an
    // offset of 100 and a header of 20 bytes, the payload starts at 121.
    const off_t payload = static_cast<off_t>(record + 1 + head_len);
    unsigned char b = 0;
    ASSERT_EQ(::pread(fd, &b, 1, payload), 1);
    // Flipping all bits changes the byte whatever its value was.
    b ^= 0xff;
    ASSERT_EQ(::pwrite(fd, &b, 1, payload), 1);
    ::close(fd);
  }
  repo_->SetEncryptor(nullptr);
  Outcome out;
  out.Attach(*repo_);
  ASSERT_THAT(repo_->StartEncryptionMigration(false, key), IsOk());
  ASSERT_TRUE(out.Ended());
  EXPECT_EQ(out.failed, 1);
  EXPECT_EQ(out.completed, 0);
  // The second pack counts as processed but is not reported, so 50 is missing: 1/4, 3/4, 4/4. This
  // expects the packs to be handled in ascending id order.
  EXPECT_THAT(out.progress, ElementsAre(25.0, 75.0, 100.0));
  MigrationState s = State();
  EXPECT_EQ(s.status, kMigrationFailed);
  EXPECT_EQ(s.processed_packs, 4);
  // The stored error comes from the closing verification, which names the pack still in the old
  // form, and not from the failed decryption.
  EXPECT_THAT(s.last_error, HasSubstr("verification: pack " + std::to_string(packs[1]) + " chunk "));
  EXPECT_THAT(s.last_error, HasSubstr("has Encrypted=true, want false"));
  EXPECT_EQ(out.failure, s.last_error);
  // The failed pack is untouched (still encrypted), the others are plaintext now.
  for (const auto& [id, r] : Records(packs[1])) EXPECT_TRUE(r.header.encrypted());
  for (std::size_t i : {0u, 2u, 3u}) {
    for (const auto& [id, r] : Records(packs[i])) EXPECT_FALSE(r.header.encrypted());
  }
}

// A stop during the migration leaves the rest in the old form and the state in progress;
// starting again picks up only the packs not yet rewritten.
TEST_F(MigrationTest, StoppedMigrationResumesWithThePacksLeft) {
  StorePacks(4, 6);
  const auto key = Key(4);
  repo_->SetEncryptor(key);
  Outcome out;
  out.Attach(*repo_);
  // The first progress report stops the migration from its own callback.
  bool stopped = false;
  // Replaces just the progress callback; those for completion and failure stay attached, to show
  // later that a stop calls neither.
  repo_->SetMigrationProgressCallback([&](double, std::string_view, bool, std::int64_t) {
    if (!stopped) {
      stopped = true;
      // Called on the migration's own thread, where Stop cancels without waiting; waiting there
      // would be the task waiting for itself.
      repo_->StopEncryptionMigration();
    }
  });
  ASSERT_THAT(repo_->StartEncryptionMigration(true, key), IsOk());
  ASSERT_TRUE(pellix::testing::Eventually([&] { return !repo_->IsMigrationRunning(); }));
  // The task ends on its own; a Stop from here waits for it.
  repo_->StopEncryptionMigration();
  MigrationState s;
  // Polled, so the test does not depend on whether the count is saved before or after the progress
  // report.
  ASSERT_TRUE(pellix::testing::Eventually([&] {
    s = State();
    return s.processed_packs == 1;
  }));
  EXPECT_EQ(s.status, kMigrationInProgress);
  EXPECT_EQ(s.total_packs, 4);
  EXPECT_EQ(out.completed + out.failed, 0);

  Outcome resumed;
  resumed.Attach(*repo_);
  ASSERT_THAT(repo_->StartEncryptionMigration(true, key), IsOk());
  ASSERT_TRUE(resumed.Ended());
  EXPECT_EQ(resumed.completed, 1);
  s = State();
  // The new run counts afresh: of four packs one was already rewritten, which leaves three.
  EXPECT_EQ(s.total_packs, 3);
  EXPECT_EQ(s.processed_packs, 3);
  EXPECT_THAT(repo_->AuditEncryptionStateExhaustive(), IsOkAndHolds(DiskEncryptionState::kEncrypted));
  ExpectEverythingReadsBack();
}

// A crash in the middle of a rewrite leaves the old pack whole; the leftover temporary
// file goes at the next open, and the migration started again finishes the job.
TEST_F(MigrationTest, CrashDuringARewriteLosesNothing) {
  StorePacks(2, 7);
  const auto packs = Sealed();
  const auto key = Key(6);
  Shut();
  ASSERT_TRUE(testdata::RunAndCrash([&] {
    // The body opens the repository for itself, which is why the fixture's one was shut before.
    auto repo = OpenRepository(dir_ / "repo", testdata::SmallChunks(), nullptr, key);
    if (!repo) return false;
    // A rewrite that stops after its temporary file was written, before the rename.
    auto st = RewritePackFile((*repo)->pack_path(), packs[0], kMigrationTmpSuffix, 0600, true, [&](ActivePack&) {
      ::_exit(0);
      // Not reached, as _exit does not return; it gives the lambda its result type.
      return pellix::Status(pellix::Ok());
    });
    return st.has_value();
  }));
  Open(key);
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_ / "repo" / "packs")) {
    EXPECT_FALSE(e.path().string().ends_with(".migration-tmp")) << e.path();
  }
  // The packs are still plaintext while the repository already has a key, so plain records must
  // stay readable with an encryptor set.
  ExpectEverythingReadsBack();
  Outcome out;
  out.Attach(*repo_);
  ASSERT_THAT(repo_->StartEncryptionMigration(true, key), IsOk());
  ASSERT_TRUE(out.Ended());
  EXPECT_EQ(out.completed, 1);
  ExpectEverythingReadsBack();
}

TEST_F(MigrationTest, StoresGoOnDuringTheMigration) {
  StorePacks(3, 8);
  const auto key = Key(8);
  repo_->SetEncryptor(key);
  Outcome out;
  out.Attach(*repo_);
  ASSERT_THAT(repo_->StartEncryptionMigration(true, key), IsOk());
  for (int i = 0; i < 5; ++i) {
    const std::string id = "during-" + std::to_string(i);
    // Seeds from 900 on keep clear of the 800 to 802 used for the stored packs, so these chunks
    // are new and get written during the migration.
    data_[id] = RandomBytes(30000, 900 + static_cast<std::uint64_t>(i));
    ASSERT_THAT(StoreString(*bucket_, id, data_[id]), IsOk());
  }
  ASSERT_TRUE(out.Ended());
  EXPECT_EQ(out.completed, 1) << out.failure;
  // Active packs are not among the sealed ones, so the new chunks are sealed before the exhaustive
  // audit.
  repo_->SealAllActivePacks();
  EXPECT_THAT(repo_->AuditEncryptionStateExhaustive(), IsOkAndHolds(DiskEncryptionState::kEncrypted));
  ExpectEverythingReadsBack();
}

TEST(MigrationStateValues, ProgressCompletionAndAnEstimateThatNeverGrows) {
  MigrationState s;
  EXPECT_EQ(s.Progress(), 100);
  EXPECT_TRUE(s.IsComplete());
  s.total_packs = 10;
  s.status = std::string(kMigrationInProgress);
  EXPECT_EQ(s.Progress(), 0);
  EXPECT_FALSE(s.IsComplete());
  s.UpdateEta(s.started_at + std::chrono::seconds(5));
  EXPECT_EQ(s.cached_eta_seconds, 0);  // nothing processed yet

  s.processed_packs = 1;
  s.UpdateEta(s.started_at + std::chrono::seconds(60));
  // One pack in 60 s leaves nine packs at 60 s each. The estimate may rise here because the
  // earlier 0 means that there was none yet.
  EXPECT_EQ(s.cached_eta_seconds, 540);
  EXPECT_EQ(s.EstimatedTimeRemaining(), std::chrono::seconds(540));
  EXPECT_EQ(s.Progress(), 10);
  s.processed_packs = 2;
  s.UpdateEta(s.started_at + std::chrono::seconds(260));  // 130 s a pack: 1040 s left
  // The fresh estimate of 1040 s is larger than the 540 s already shown, so the old one is kept.
  EXPECT_EQ(s.cached_eta_seconds, 540);
  s.processed_packs = 5;
  s.UpdateEta(s.started_at + std::chrono::seconds(300));  // 60 s a pack: 300 s left
  EXPECT_EQ(s.cached_eta_seconds, 300);
  s.status = std::string(kMigrationCompleted);
  // The completed status is enough by itself: only 5 of 10 packs are counted as processed here.
  EXPECT_TRUE(s.IsComplete());
}

}  // namespace
}  // namespace tavix::repository::v2
