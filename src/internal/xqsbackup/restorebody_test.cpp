/*
 * Exercises the restore functions against a temporary landing folder and an in-memory store. The
 * fixture's PutBlob stores a body under the key that RestoreFile will derive from the returned
 * node, and Restore runs that node through RestoreFile. BreakingStore controls how much of a body
 * arrives and how the stream ends, so a test that expects a full download must first set cut and
 * fail_after_cut. Results are checked on disk, including that no temporary files remain, and
 * through the warnings the fixture collects.
 */
#include "internal/xqsbackup/restorebody.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/xqsbackup/memstore_test.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/codec.h"

namespace tavix::xqsbackup {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A missing file reads as an empty string, so comparisons against non-empty text also prove that
// the file exists.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The entries of a folder, hidden ones included.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Hands out the first `cut` bytes of the body, then fails the stream.
class BreakingStore : public testing::MemStore {
 public:
  // With these defaults the very first read fails. SIZE_MAX together with fail_after_cut false
  // delivers the whole body.
  std::size_t cut = 0;
  bool fail_after_cut = true;
  // Calls the consumer exactly once; repeated streams are tested with the plain MemStore instead.
  pellix::Status DownloadTo(const pellix::Context&, std::string_view key, const xqs::DownloadConsumer& consumer) override {
    auto obj = Get(std::string(key));
    if (!obj) return pellix::Fail(xqs::MakeCloudStorageError(404, "not found"));
    struct Cut final : xqs::Reader {
      std::string body;
      std::size_t pos = 0, cut = 0;
      bool fail = true;
      pellix::Result<std::size_t> Read(std::span<std::byte> buf) override {
        // For a cut of 70000 and a 64 KiB buffer the reads give 65536 and then 4464 bytes, and the
        // third read either fails or reports the end.
        if (pos >= cut) {
          if (fail) return pellix::Fail(pellix::Error("connection reset by peer"));
          return 0;
        }
        const std::size_t n = std::min(buf.size(), cut - pos);
        std::memcpy(buf.data(), body.data() + pos, n);
        pos += n;
        return n;
      }
    } r;
    r.body = obj->body;
    // Limits SIZE_MAX to the body's length, which keeps the copy in Read within the string.
    r.cut = std::min(cut, obj->body.size());
    r.fail = fail_after_cut;
    return consumer(r);
  }
};

// Takes back the whole credit on Reset, so credited ends up as the bytes of the last stream, while
// resets counts the streams started.
class CountingCredit final : public FileCredit {
 public:
  void Write(std::int64_t n) override { credited += n; }
  void Reset() override {
    credited = 0;
    ++resets;
  }
  std::int64_t credited = 0;
  int resets = 0;
};

struct Warning {
  std::string path, reason, err;
};

// Each test gets its own landing folder, store and warning list. env_ holds only a plain pointer
// to the store, which store_ keeps alive.
class RestoreBodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    landing_ = (tmp_ / "landing").string();
    fs::create_directories(landing_);
    env_.store = store_.get();
    // Must be the same task that PutBlob uses, because the task id is part of how the key is
    // derived.
    env_.task_id = kTask;
    env_.record_warning = [this](const std::string& p, std::string_view reason, const pellix::Error& e, const Uuid&) {
      warnings_.push_back({p, std::string(reason), e.message()});
    };
  }

  // A content object for `body`; the stored file node naming it.
  TreeNode PutBlob(const std::string& body) {
    // The hash of the body serves both as the object's key and as the node's reference, so an
    // unchanged object passes the integrity check.
    const std::string sha = Sha256OfBytes(body);
    auto key = BlobKey(sha, kTask);
    EXPECT_TRUE(key);
    store_->Put(*key, body);
    TreeNode n;
    n.name = "f";
    n.type = std::string(kNodeTypeFile);
    n.content = ShaRef(sha);
    n.size = static_cast<std::int64_t>(body.size());
    n.mode = 0640;
    // The process's own ids let the owner be applied without special privileges.
    n.uid = ::getuid();
    n.gid = ::getgid();
    n.mtime = 1600000000;
    return n;
  }

  // The same node is passed as the metadata and as the stored content, and the destination is rel
  // below the landing folder.
  pellix::Result<bool> Restore(const std::string& rel, const TreeNode& node, FileCredit* credit = nullptr,
                               const pellix::Context& ctx = pellix::Context::Background()) {
    return RestoreFile(ctx, env_, landing_, landing_ + "/" + rel, node, credit, kDrive, "/" + rel, node);
  }

  const Uuid kTask = *tvorm::ParseUuid("11111111-2222-4333-8444-555555555555");
  const Uuid kDrive = *tvorm::ParseUuid("0a000000-0000-4000-8000-000000000001");
  pellix::testing::TempDir tmp_{"restorebody"};
  std::string landing_;
  std::shared_ptr<BreakingStore> store_ = std::make_shared<BreakingStore>();
  BodyRestorer env_;
  std::vector<Warning> warnings_;
};

// Neither "a" nor "a/b" exists beforehand, so this also covers the creation of parent folders.
TEST_F(RestoreBodyTest, FileIsWrittenWithItsMetadataAndParents) {
  store_->cut = SIZE_MAX;
  store_->fail_after_cut = false;
  const auto node = PutBlob("quarterly numbers");
  CountingCredit credit;
  auto r = Restore("a/b/report.txt", node, &credit);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(ReadText(landing_ + "/a/b/report.txt"), "quarterly numbers");
  struct stat st{};
  ASSERT_EQ(::stat((landing_ + "/a/b/report.txt").c_str(), &st), 0);
  // The temporary file is created with 0600, so 0640 shows that the node's mode was applied.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtime, 1600000000);
  EXPECT_TRUE(fs::is_directory(landing_ + "/a/b"));
  // The body "quarterly numbers" is 17 bytes long.
  EXPECT_EQ(credit.credited, 17);
  EXPECT_THAT(Names(landing_ + "/a/b"), ::testing::ElementsAre("report.txt")) << "no temporary file left";
  EXPECT_THAT(warnings_, IsEmpty());
}

TEST_F(RestoreBodyTest, RepeatedStreamStartsTheFileAndCreditOver) {
  const auto node = PutBlob("abcdef");
  store_->cut = SIZE_MAX;
  store_->fail_after_cut = false;
  // The plain store repeats the whole download, as after renewed credentials.
  auto plain = std::make_shared<testing::MemStore>();
  plain->Put(*BlobKey(Sha256OfBytes("abcdef"), kTask), "abcdef");
  // The consumer runs twice over 6 bytes. Without starting over, the file would read
  // "abcdefabcdef" and the credit would be 12.
  plain->download_repeats = 2;
  env_.store = plain.get();
  CountingCredit credit;
  auto r = Restore("x.txt", node, &credit);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ReadText(landing_ + "/x.txt"), "abcdef");
  EXPECT_EQ(credit.credited, 6);
  // One reset for each stream, the first one included.
  EXPECT_EQ(credit.resets, 2);
}

// A download that breaks off, is short, or whose bytes are not the content leaves
// neither the destination nor a temporary file.
TEST_F(RestoreBodyTest, BadDownloadsLeaveNoFile) {
  // Longer than the 64 KiB read buffer, so the cut at 70000 falls in the second read, after data
  // has already reached the temporary file.
  const std::string body(200000, 'q');
  struct Case {
    const char* name;
    std::size_t cut;
    bool fail;
    std::optional<std::string> swapped;
    const char* want;
  };
  const Case cases[] = {
      {"broken stream", 70000, true, std::nullopt, "connection reset by peer"},
      {"short body", 70000, false, std::nullopt, "cloud blob integrity check failed"},
      {"other bytes", SIZE_MAX, false, std::string(200000, 'z'), "cloud blob integrity check failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto node = PutBlob(body);
    // Puts different bytes of the same length under the original key, so only the hash can tell
    // them apart.
    if (c.swapped) store_->Put(*BlobKey(Sha256OfBytes(body), kTask), *c.swapped);
    store_->cut = c.cut;
    store_->fail_after_cut = c.fail;
    auto r = Restore("d/big.bin", node);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith("download " + *BlobKey(Sha256OfBytes(body), kTask) + ": "));
    EXPECT_THAT(r.error().message(), HasSubstr(c.want));
    // A broken stream returns the store's error before any hash is compared; the other two cases
    // end normally and fail on the comparison.
    if (!c.fail) {
      EXPECT_TRUE(pellix::Is(r.error(), kErrBlobIntegrity));
      EXPECT_THAT(r.error().message(), HasSubstr("expected=" + Sha256OfBytes(body)));
    }
    // The folder "d" itself remains, since it is made before the download starts. Listing it shows
    // hidden temporary files too.
    EXPECT_THAT(Names(landing_ + "/d"), IsEmpty());
  }
}

TEST_F(RestoreBodyTest, ExistingFileIsReplacedKeptOrLeftWhenTheDownloadFails) {
  const auto node = PutBlob("new");
  // The temporary stream closes at the end of the statement, so the old text is on disk before the
  // restore begins.
  std::ofstream(landing_ + "/keep.txt") << "old";
  store_->cut = SIZE_MAX;
  store_->fail_after_cut = false;

  env_.skip_existing = true;
  auto r = Restore("keep.txt", node);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r) << "skipped";
  EXPECT_EQ(ReadText(landing_ + "/keep.txt"), "old");
  EXPECT_EQ(store_->CallCount("DownloadTo"), 0);

  env_.skip_existing = false;
  // One byte of "new" arrives before the failure. It goes to the temporary file, and the old file
  // is not touched before the rename.
  store_->cut = 1;
  store_->fail_after_cut = true;
  ASSERT_FALSE(Restore("keep.txt", node));
  EXPECT_EQ(ReadText(landing_ + "/keep.txt"), "old") << "a failed download keeps the old file";

  store_->cut = SIZE_MAX;
  store_->fail_after_cut = false;
  // The same destination and node now succeed, which shows that the failed attempt left nothing in
  // the way.
  r = Restore("keep.txt", node);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(ReadText(landing_ + "/keep.txt"), "new");
}

TEST_F(RestoreBodyTest, CancelledRestoreLeavesNoFile) {
  const auto node = PutBlob(std::string(300000, 'c'));
  store_->cut = SIZE_MAX;
  store_->fail_after_cut = false;
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  // Cancelled before the call, so the check ahead of the first read ends the download although the
  // store could deliver everything.
  cancel();
  auto r = Restore("c.bin", node, nullptr, ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(pellix::Is(r.error(), pellix::kCanceled)) << r.error().message();
  EXPECT_THAT(Names(landing_), IsEmpty());
}

TEST_F(RestoreBodyTest, BadContentReference) {
  TreeNode node;
  node.type = std::string(kNodeTypeFile);
  // The reference is rejected before any folder is made or the store is asked, so this test needs
  // no stored object.
  node.content = "md5:abc";
  auto r = Restore("x", node);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("decode content sha: "));
}

// Links planted in the target tree are never followed: not in the parent folders, not at
// the destination's name (it is replaced, not written through).
TEST_F(RestoreBodyTest, PlantedLinksAreNotFollowed) {
  store_->cut = SIZE_MAX;
  store_->fail_after_cut = false;
  const std::string outside = (tmp_ / "outside").string();
  fs::create_directories(outside);
  std::ofstream(outside + "/victim") << "precious";
  // The two links cover two paths through the code: "evil" stands in the parent folders, where
  // opening must refuse it, and "target.txt" stands at the final name, where the rename replaces
  // it.
  fs::create_directory_symlink(outside, landing_ + "/evil");
  fs::create_symlink(outside + "/victim", landing_ + "/target.txt");
  const auto node = PutBlob("payload");

  auto r = Restore("evil/victim", node);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("mkdir parent: "));
  // Here a folder would have to be created behind the link; the listing of the outside folder
  // further down shows that none was.
  r = Restore("evil/sub/new", node);
  ASSERT_FALSE(r);

  r = Restore("target.txt", node);
  ASSERT_TRUE(r) << r.error().message();
  // The rename replaced the link itself, which is why the file it pointed to still holds its old
  // text.
  EXPECT_FALSE(fs::is_symlink(landing_ + "/target.txt"));
  EXPECT_EQ(ReadText(landing_ + "/target.txt"), "payload");
  EXPECT_EQ(ReadText(outside + "/victim"), "precious");
  EXPECT_THAT(Names(outside), ::testing::ElementsAre("victim"));

  TreeNode link;
  link.type = std::string(kNodeTypeSymlink);
  link.target = "/etc";
  // Links take the same route through the parent folders as files, so the planted folder link
  // stops them as well.
  EXPECT_FALSE(RestoreSymlink(env_, landing_, landing_ + "/evil/l", link, kDrive, link));
  EXPECT_THAT(Names(outside), ::testing::ElementsAre("victim"));
}

TEST_F(RestoreBodyTest, DestinationOutsideTheLandingFolderIsRefused) {
  const auto node = PutBlob("x");
  // The three forms are a path that climbs out with "..", a sibling of the landing folder, and the
  // landing folder itself, which leaves no name to install under.
  for (const std::string& dest : {landing_ + "/../escape", tmp_.path().string() + "/other", landing_}) {
    SCOPED_TRACE(dest);
    auto r = RestoreFile(pellix::Context::Background(), env_, landing_, dest, node, nullptr, kDrive, "/x", node);
    ASSERT_FALSE(r);
  }
  EXPECT_FALSE(fs::exists(tmp_ / "escape"));
}

TEST_F(RestoreBodyTest, SymlinkIsCreatedReplacedOrKept) {
  TreeNode link;
  link.type = std::string(kNodeTypeSymlink);
  link.target = "../elsewhere/file";
  link.uid = ::getuid();
  link.gid = ::getgid();
  link.mtime = 1500000000;

  // The folders p and q do not exist yet. The target points at nothing, which does not matter
  // because it is stored as text and never resolved.
  ASSERT_TRUE(RestoreSymlink(env_, landing_, landing_ + "/p/q/l", link, kDrive, link));
  EXPECT_EQ(fs::read_symlink(landing_ + "/p/q/l").string(), "../elsewhere/file");
  struct stat st{};
  // lstat reads the link's own time; stat would try to follow the dangling target and fail.
  ASSERT_EQ(::lstat((landing_ + "/p/q/l").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1500000000);

  // What stands at the name: a file and an empty folder are replaced, a full folder is not.
  std::ofstream(landing_ + "/file") << "x";
  // The file is removed by the plain unlink; the empty folder below needs the second attempt with
  // AT_REMOVEDIR.
  ASSERT_TRUE(RestoreSymlink(env_, landing_, landing_ + "/file", link, kDrive, link));
  EXPECT_TRUE(fs::is_symlink(landing_ + "/file"));
  fs::create_directory(landing_ + "/empty");
  ASSERT_TRUE(RestoreSymlink(env_, landing_, landing_ + "/empty", link, kDrive, link));
  EXPECT_TRUE(fs::is_symlink(landing_ + "/empty"));
  // The inner folder "x" makes "full" non-empty, so both removal attempts fail and the error comes
  // from the removal, not from the link.
  fs::create_directories(landing_ + "/full/x");
  auto st2 = RestoreSymlink(env_, landing_, landing_ + "/full", link, kDrive, link);
  ASSERT_FALSE(st2);
  EXPECT_THAT(st2.error().message(), StartsWith("remove existing symlink: "));

  env_.skip_existing = true;
  std::ofstream(landing_ + "/kept") << "x";
  // Success here means skipped: the regular file stays and no link is made.
  ASSERT_TRUE(RestoreSymlink(env_, landing_, landing_ + "/kept", link, kDrive, link));
  EXPECT_FALSE(fs::is_symlink(landing_ + "/kept"));
  // Covers the whole test: the links created above took their owner and time without a warning.
  EXPECT_THAT(warnings_, IsEmpty());
}

TEST_F(RestoreBodyTest, MetadataFailureIsAWarningNotAFailure) {
  store_->cut = SIZE_MAX;
  store_->fail_after_cut = false;
  auto node = PutBlob("body");
  // An attribute that cannot be set makes the metadata step fail after the body has already been
  // installed.
  node.xattrs = {{"nonamespace", "eA"}};  // no file system takes a name outside every namespace
  auto r = Restore("w.txt", node);
  ASSERT_TRUE(r) << r.error().message();
  // Still true, since the file was written; the failure shows up only in the recorded warning.
  EXPECT_TRUE(*r);
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0].path, landing_ + "/w.txt");
  EXPECT_EQ(warnings_[0].reason, kFileMetaWarning);
  EXPECT_THAT(warnings_[0].err, StartsWith("apply meta: xattrs"));
}

TEST_F(RestoreBodyTest, InstallationRemovesItsTemporaryFileOnFailure) {
  fs::create_directories(landing_ + "/d");
  // The step writes part of the file and then fails, so there is a non-empty temporary file to
  // clean up.
  auto st = StreamCloudBlobToTarget(landing_, landing_ + "/d/out", [](int fd) -> pellix::Status {
    EXPECT_EQ(::write(fd, "part", 4), 4);
    return pellix::Fail(pellix::Error("step failed"));
  });
  ASSERT_FALSE(st);
  // An exact match, because the step's error is passed on without any prefix.
  EXPECT_EQ(st.error().message(), "step failed");
  EXPECT_THAT(Names(landing_ + "/d"), IsEmpty());
  // An existing folder at the name makes the rename fail; the folder stays.
  fs::create_directories(landing_ + "/d/dir/x");
  // A file cannot be renamed over a folder, so this fails at the last step at which the temporary
  // file still has to be removed.
  st = StreamCloudBlobToTarget(landing_, landing_ + "/d/dir", [](int) { return pellix::Ok(); });
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("renameat: "));
  EXPECT_THAT(Names(landing_ + "/d"), ::testing::ElementsAre("dir"));
  // The temporary name while it exists.
  std::string seen;
  // The folder is listed from inside the step, the only time a test can see the temporary name.
  ASSERT_TRUE(StreamCloudBlobToTarget(landing_, landing_ + "/d/ok", [&](int) {
    for (const auto& n : Names(landing_ + "/d")) {
      if (n.starts_with(kRestoreTempPrefix)) seen = n;
    }
    return pellix::Ok();
  }));
  // The prefix has 19 characters, so the full name has 43.
  EXPECT_EQ(seen.size(), kRestoreTempPrefix.size() + 24);
  EXPECT_THAT(seen.substr(kRestoreTempPrefix.size()), ::testing::MatchesRegex("[0-9a-f]{24}"));
}

}  // namespace
}  // namespace tavix::xqsbackup
