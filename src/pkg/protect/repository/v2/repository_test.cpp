/*
 * Runs whole repositories in a temporary directory: opening and reopening, buckets, id sequences,
 * the encryptor swap and closing. Many tests work in rounds: open, change something, end the
 * repository, sometimes touch its files by hand, then open again to see what was kept. State
 * passes from one round to the next through the directory alone. A crash is imitated by closing
 * the index store underneath the repository, which makes the later release of the id sequences
 * fail.
 */
#include "repository.h"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/testing/matchers.h"
#include "migration.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::repository::v2 {
namespace {

using pellix::testing::ErrorIs;
using pellix::testing::IsOk;
using pellix::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

const pellix::Context& Ctx() {
  static const pellix::Context ctx = pellix::Context::Background();
  return ctx;
}

class RepositoryTest : public ::testing::Test {
 protected:
  // Not created here: the parent exists but this level does not, so the first open has to make it.
  std::filesystem::path Root() const { return dir_ / "repository"; }
  std::unique_ptr<Repository> Open(pellix::logger::LoggerPtr logger = nullptr) {
    // A failed open is recorded as a test failure and comes back as null.
    auto r = OpenRepository(Root(), nullptr, nullptr, nullptr, std::move(logger));
    EXPECT_THAT(r, IsOk());
    return r ? std::move(*r) : nullptr;
  }

  // A member of the fixture, so the directory outlives the repositories local to a test body.
  pellix::testing::TempDir dir_{"repo"};
};

TEST_F(RepositoryTest, FirstOpenCreatesTheLayoutAndTheConfig) {
  auto repo = Open();
  ASSERT_NE(repo, nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(Root() / "index"));
  EXPECT_TRUE(std::filesystem::is_directory(Root() / "packs"));
  EXPECT_EQ(pellix::testing::ReadFile(Root() / "config.json"),
            "{\n  \"magic\": \"v2-repository\",\n  \"version\": 1,\n  \"chunker_algorithm\": \"fastcdc-v1.0.0\",\n"
            "  \"compression\": \"lz4\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat((Root() / "config.json").c_str(), &st), 0);
  // The mask drops the file type bits, which st_mode holds beside the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(Root().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(repo->config().magic, "v2-repository");
  ASSERT_THAT(repo->Close(), IsOk());

  const auto mtime = std::filesystem::last_write_time(Root() / "config.json");
  auto again = Open();
  ASSERT_NE(again, nullptr);
  // An unchanged time shows that reopening reads the existing configuration instead of writing it
  // again.
  EXPECT_EQ(std::filesystem::last_write_time(Root() / "config.json"), mtime);
  EXPECT_EQ(again->config().chunker_algorithm, "fastcdc-v1.0.0");
  EXPECT_FALSE(std::filesystem::exists(Root() / "config.json.tmp"));
}

TEST_F(RepositoryTest, MissingParentFails) {
  // Two levels are missing above the repository: opening makes the last directory of the path, not
  // its parents.
  auto r = OpenRepository(dir_ / "no" / "such" / "repository");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("create repo directory: "));
}

struct ConfigCase {
  std::string json;
  // The expected end of the message, except for the entry "unmarshal config: ", which the loop
  // treats on its own.
  std::string error_end;  // empty: opens
};

TEST_F(RepositoryTest, ConfigurationIsValidatedOnLoad) {
  // Magic and version decide. Unknown algorithm names open, and so do absent ones, while a version
  // written as the string "1" fails on its type although the digit is right.
  const std::vector<ConfigCase> cases = {
      {R"({"magic":"other","version":1,"chunker_algorithm":"x","compression":"y"})", "invalid config magic: other"},
      {R"({"magic":"v2-repository","version":2,"chunker_algorithm":"x","compression":"y"})",
       "unsupported config version: 2"},
      {R"({"magic":"v2-repository","version":1,"chunker_algorithm":"rabin","compression":"zstd"})", ""},
      {R"({"magic":"v2-repository","version":1})", ""},
      {"not json", "unmarshal config: "},
      {R"({"magic":"v2-repository","version":"1"})", "version is not an integer"},
  };
  // Gives each case a directory of its own, r0 to r5, so no index store is carried over from the
  // case before.
  int n = 0;
  for (const auto& c : cases) {
    const auto root = dir_ / ("r" + std::to_string(n++));
    std::filesystem::create_directories(root);
    {
      // The stream is a temporary, closed at the end of the statement, so the text is on disk
      // before the open reads it.
      std::ofstream(root / "config.json") << c.json;
    }
    auto r = OpenRepository(root);
    if (c.error_end.empty()) {
      ASSERT_THAT(r, IsOk()) << c.json;
      EXPECT_THAT((*r)->Close(), IsOk());
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_THAT(r.error().message(), ::testing::StartsWith("load config: ")) << c.json;
    // Malformed JSON is checked by its "load config: " prefix alone, which leaves the parser's
    // wording open. For the other failures the reason must come last, and validation errors too
    // are wrapped in "unmarshal config: ".
    if (c.error_end != "unmarshal config: ") {
      EXPECT_THAT(r.error().message(), EndsWith(c.error_end)) << c.json;
      EXPECT_THAT(r.error().message(), HasSubstr("unmarshal config: ")) << c.json;
    }
    // The failed open left the store closed: the next open of a fixed config works.
    {
      std::ofstream(root / "config.json", std::ios::trunc) << R"({"magic":"v2-repository","version":1})";
    }
    auto fixed = OpenRepository(root);
    ASSERT_THAT(fixed, IsOk()) << c.json;
    EXPECT_THAT((*fixed)->Close(), IsOk());
  }
}

TEST_F(RepositoryTest, BucketIDsAndNames) {
  auto repo = Open();
  ASSERT_THAT(repo->CreateBucket(Ctx(), "/users/a/drive"), IsOk());
  ASSERT_THAT(repo->CreateBucket(Ctx(), "/users/a/mailbox"), IsOk());
  EXPECT_EQ(repo->GetBucket(Ctx(), "/users/a/drive")->ID(), 0u);
  EXPECT_EQ(repo->GetBucket(Ctx(), "/users/a/mailbox")->ID(), 1u);
  EXPECT_THAT(repo->GetBucket(Ctx(), "nope"), ErrorIs(kErrBucketNotFound));
  EXPECT_THAT(repo->BucketExists(Ctx(), "nope"), IsOkAndHolds(false));
  EXPECT_THAT(repo->BucketExists(Ctx(), "/users/a/drive"), IsOkAndHolds(true));

  EXPECT_THAT(repo->CreateBucket(Ctx(), ""), ErrorIs(kErrInvalidBucketName));
  // The limit is 255 bytes: 256 is refused here and 255 is accepted next.
  EXPECT_THAT(repo->CreateBucket(Ctx(), std::string(256, 'n')), ErrorIs(kErrInvalidBucketName));
  ASSERT_THAT(repo->CreateBucket(Ctx(), std::string(255, 'n')), IsOk());
  EXPECT_EQ(repo->GetBucket(Ctx(), std::string(255, 'n'))->ID(), 2u);  // the invalid names took no id

  EXPECT_THAT(repo->CreateBucket(Ctx(), "/users/a/drive"), ErrorIs(kErrBucketAlreadyExists));  // takes id 3
  auto b = repo->Bucket(Ctx(), "/users/a/drive");
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ(b->ID(), 0u);
  // Ids so far: 0 and 1 for the two paths, 2 for the long name, 3 spent on the refused duplicate.
  // The bucket created on demand here therefore gets 4.
  auto fresh = repo->Bucket(Ctx(), "fresh");
  ASSERT_THAT(fresh, IsOk());
  EXPECT_EQ(fresh->ID(), 4u);
  EXPECT_EQ(fresh->Name(), "fresh");
}

TEST_F(RepositoryTest, BucketIDsContinueAfterACrashAndPackIDsMayJump) {
  {
    auto repo = Open();
    ASSERT_THAT(repo->CreateBucket(Ctx(), "a"), IsOk());
    // Draws a number without writing a pack file, so the jump seen after the reopen comes from the
    // sequence and not from files found on disk.
    EXPECT_THAT(repo->pack_id_seq()->Next(), IsOkAndHolds(0u));
    // Simulated crash: the store goes away before the sequences are given back, so the
    // repository's own close can release nothing.
    ASSERT_THAT(repo->db()->Close(), IsOk());
  }
  auto repo = Open();
  ASSERT_NE(repo, nullptr);
  ASSERT_THAT(repo->CreateBucket(Ctx(), "b"), IsOk());
  // Bucket ids do not jump: after id 0 and a crash the next one is 1.
  EXPECT_EQ(repo->GetBucket(Ctx(), "b")->ID(), 1u);
  // Pack ids are reserved in a block, and what was left of it, 1 to 9, is lost with the crash.
  // Skipping ids is acceptable; handing out 0 a second time would not be.
  EXPECT_THAT(repo->pack_id_seq()->Next(), IsOkAndHolds(10u));
  EXPECT_EQ(repo->GetBucket(Ctx(), "a")->ID(), 0u);
}

TEST_F(RepositoryTest, OrderlyCloseGivesUnusedIDsBack) {
  {
    auto repo = Open();
    EXPECT_THAT(repo->pack_id_seq()->Next(), IsOkAndHolds(0u));
    ASSERT_THAT(repo->Close(), IsOk());
  }
  auto repo = Open();
  // Continues at 1, where the same single draw followed by a crash leads to 10: closing returned
  // the unused rest of the block.
  EXPECT_THAT(repo->pack_id_seq()->Next(), IsOkAndHolds(1u));
}

TEST_F(RepositoryTest, ListBucketsByNameBytes) {
  auto repo = Open();
  EXPECT_THAT(repo->ListBuckets(Ctx()), IsOkAndHolds(::testing::IsEmpty()));
  // Creation times are kept in whole seconds, so the lower bound is rounded down as well.
  // Otherwise a bucket created at 12.7 s and stored as 12 would seem older than a start at 12.5 s.
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  for (const char* name : {"b", "B", "a", "ab"}) ASSERT_THAT(repo->CreateBucket(Ctx(), name), IsOk());
  auto list = repo->ListBuckets(Ctx());
  ASSERT_THAT(list, IsOk());
  std::vector<std::string> names;
  for (const auto& b : *list) {
    names.push_back(b.name);
    EXPECT_GE(b.created_at, before);
    EXPECT_LE(b.created_at, std::chrono::system_clock::now());
  }
  // Byte order puts the capital B (0x42) before a (0x61), and a name before its own extensions.
  EXPECT_THAT(names, ElementsAre("B", "a", "ab", "b"));
  // Entry 2 is "ab", created fourth and so holding id 3: the listing follows names, not ids.
  EXPECT_EQ((*list)[2].bucket_id, 3u);
}

TEST_F(RepositoryTest, DeleteBucket) {
  auto repo = Open();
  EXPECT_THAT(repo->DeleteBucket(Ctx(), "missing"), ErrorIs(kErrBucketNotFound));
  ASSERT_THAT(repo->CreateBucket(Ctx(), "empty"), IsOk());
  ASSERT_THAT(repo->DeleteBucket(Ctx(), "empty"), IsOk());
  EXPECT_THAT(repo->BucketExists(Ctx(), "empty"), IsOkAndHolds(false));
  // The same name again is a new, empty bucket with a new id.
  ASSERT_THAT(repo->CreateBucket(Ctx(), "empty"), IsOk());
  // Id 0 stays spent although its bucket is gone.
  EXPECT_EQ(repo->GetBucket(Ctx(), "empty")->ID(), 1u);
}

TEST_F(RepositoryTest, StaleRewriteTemporariesAreRemovedAtOpen) {
  {
    auto repo = Open();
    ASSERT_THAT(repo->Close(), IsOk());
  }
  // Pack files lie in group directories one level below packs/, so the cleanup has to descend to
  // find the leftovers.
  const auto group = Root() / "packs" / "0";
  std::filesystem::create_directories(group);
  { std::ofstream(group / "pack-7.pack.migration-tmp") << "x"; }
  { std::ofstream(group / "pack-7.pack.compact-tmp") << "x"; }
  { std::ofstream(group / "pack-8.pack.compact-tmp") << "x"; }
  { std::ofstream(group / "pack-7.pack") << "x"; }
  // Keeps the log lines in memory, where the counts reported by the cleanup can be searched.
  auto mem = std::make_shared<pellix::logger::MemoryWriter>();
  auto repo = Open(pellix::logger::NewWithWriter(pellix::logger::Level::kInfo, mem));
  ASSERT_NE(repo, nullptr);
  EXPECT_FALSE(std::filesystem::exists(group / "pack-7.pack.migration-tmp"));
  EXPECT_FALSE(std::filesystem::exists(group / "pack-7.pack.compact-tmp"));
  EXPECT_FALSE(std::filesystem::exists(group / "pack-8.pack.compact-tmp"));
  // Only the suffix marks a leftover: the pack beside the temporaries stays, even though its
  // single byte is no real pack.
  EXPECT_TRUE(std::filesystem::exists(group / "pack-7.pack"));
  // The two kinds are counted apart: one migration file, and two compaction files from different
  // packs.
  for (const char* want : {"cleaned up 1 stale migration temp files", "cleaned up 2 stale compaction temp files"}) {
    bool logged = false;
    for (const auto& line : mem->Lines()) logged |= line.find(want) != std::string::npos;
    EXPECT_TRUE(logged) << want;
  }
}

// The next id is the larger of the stored counter and the highest file id plus one. File 0 gives
// 1, equal to the counter; file 5 gives 6; files 3, 10007 and 42 give 10008, whatever their order.
TEST_F(RepositoryTest, PackCounterIsRaisedAboveTheHighestPackFileAtOpen) {
  struct Case {
    std::vector<std::uint64_t> files;  // pack files left on disk
    std::uint64_t next;                // the next pack id after reopening
  };
  // Without files the counter continues where the last orderly close left it (1).
  for (const Case& c : {Case{{}, 1}, Case{{0}, 1}, Case{{5}, 6}, Case{{3, 10007, 42}, 10008}}) {
    SCOPED_TRACE(::testing::PrintToString(c.files));
    // Each case starts from nothing, or the counter raised by the case before would hide the
    // result.
    std::filesystem::remove_all(Root());
    {
      auto repo = Open();
      EXPECT_THAT(repo->pack_id_seq()->Next(), IsOkAndHolds(0u));
      ASSERT_THAT(repo->Close(), IsOk());
    }
    for (std::uint64_t id : c.files) {
      // The path comes from PackPath, not from a literal, so the file lies where the repository
      // itself looks for that id.
      const auto path = PackPath(Root() / "packs").Get(id);
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path) << "x";
    }
    auto repo = Open();
    EXPECT_THAT(repo->pack_id_seq()->Next(), IsOkAndHolds(c.next));
  }
}

TEST_F(RepositoryTest, SetEncryptorWaitsForWritersInProgress) {
  auto repo = Open();
  EXPECT_EQ(repo->GetEncryptor(), nullptr);
  // Occupies one of the four slots, while the swap needs all of them.
  auto writer = repo->GetChunkWriter(Ctx());
  ASSERT_THAT(writer, IsOk());
  auto enc = std::shared_ptr<const Encryptor>(NewEncryptorWithKey(std::vector<std::uint8_t>(32, 1)).value());
  std::atomic<bool> done{false};
  std::jthread setter([&] {
    repo->SetEncryptor(enc);
    done = true;
  });
  // The swap cannot finish while a writer holds its slot: a later writer queues behind it.
  auto [ctx, cancel] = pellix::WithTimeout(Ctx(), std::chrono::milliseconds(200));
  // Wait until the setter queued for the slots (a try for one slot then fails).
  while (repo->writer_manager()->GetWriter(ctx).has_value()) {
  }
  cancel();
  EXPECT_FALSE(done.load());
  // Reading the encryptor does not wait for the slots, so the old value is still reported while
  // the swap is pending.
  EXPECT_EQ(repo->GetEncryptor(), nullptr);
  // Gives back the last slot the setter is waiting for; joining before this would never return.
  ASSERT_THAT((*writer)->Close(), IsOk());
  setter.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(repo->GetEncryptor(), enc);
  // No writer is open now, so the swap back to plaintext can run on this thread without blocking.
  repo->SetEncryptor(nullptr);
  EXPECT_EQ(repo->GetEncryptor(), nullptr);
}

// Both workers are there by default: releases are drained and packs reclaimed in every
// opened repository, and a migration can be started on request.
TEST_F(RepositoryTest, EveryRepositoryHasItsWorkers) {
  auto repo = Open();
  EXPECT_FALSE(repo->IsMigrationRunning());
  // The refusal names the absent encryptor. kErrWorkerUnavailable here would mean that no
  // migration worker had been built.
  EXPECT_THAT(repo->StartEncryptionMigration(true, nullptr), ErrorIs(kErrMigrationNoEncryptor));
  repo->TriggerCompaction();
  // Stopping must be harmless when no migration is running.
  repo->StopEncryptionMigration();
  auto sealed = repo->SealAllActivePacks();
  // With no pack written there is nothing to seal, which does not count as an error.
  EXPECT_FALSE(sealed.error.has_value());
}

TEST_F(RepositoryTest, CloseRunsEveryStepAndListsEachFailure) {
  auto repo = Open();
  ASSERT_THAT(repo->db()->Close(), IsOk());  // every release now fails
  auto st = repo->Close();
  ASSERT_FALSE(st.has_value());
  const std::string msg = st.error().message();
  EXPECT_THAT(msg, ::testing::StartsWith("close errors: "));
  // Three separate releases are named, so the first failure did not end the sequence of steps.
  EXPECT_THAT(msg, HasSubstr("release pack ID sequence: index store is closed"));
  EXPECT_THAT(msg, HasSubstr("release bucket ID sequence: index store is closed"));
  EXPECT_THAT(msg, HasSubstr("release pending release sequence: index store is closed"));
  // The combined error still matches the sentinel of its causes, so callers need not search the
  // text.
  EXPECT_TRUE(pellix::Is(st.error(), kErrStoreClosed));
}

TEST_F(RepositoryTest, ForeignIndexStoreIsNotOpened) {
  std::filesystem::create_directories(Root());
  {
    StoreOptions other;
    // A number other than the default marks the store as belonging to something else.
    other.format_number = 0x1234;
    auto s = OpenStore(Root() / "index", other);
    ASSERT_THAT(s, IsOk());
    // Giving the store up first leaves the format number as the reason for the refusal.
    ASSERT_THAT((*s)->Close(), IsOk());
  }
  auto r = OpenRepository(Root());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("open index store: "));
  // The index store is opened before the configuration is written, so a refused directory gains no
  // config.json.
  EXPECT_FALSE(std::filesystem::exists(Root() / "config.json"));
}

TEST_F(RepositoryTest, CloseTwiceAndOperationsAfterAClosedStore) {
  auto repo = Open();
  ASSERT_THAT(repo->Close(), IsOk());
  // The store is closed by now, a state that makes the releases fail in
  // CloseRunsEveryStepAndListsEachFailure, yet a repeated call reports success.
  EXPECT_THAT(repo->Close(), IsOk());
}

}  // namespace
}  // namespace tavix::repository::v2
