/*
 * Runs the upload store against a real temporary directory, where a bin file under drive/.tmp
 * collects an upload's bytes, a repository record describes it, and finishing moves the file to
 * its final path. A typical test builds metadata with Info, creates the upload with NewUpload,
 * feeds WriteChunk from a scripted body, then compares the file on disk with what GetUpload
 * reports. The body readers play clients that drop, pause or never end, and pairs of gates fix the
 * order of threads. The fixtures build on one another, sharing one directory, one in-memory
 * repository and one context per test. The tests that check a bin file's owner need a process
 * allowed to give files to other accounts.
 */
#include "internal/fileupload/store.h"

#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <limits>
#include <fstream>
#include <cstring>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/filestore/move.h"
#include "internal/fileupload/quiet_testing.h"
#include "pellix/fileio/beneath.h"
#include "pellix/testing/gate.h"
#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::fileupload {
namespace {

namespace fs = std::filesystem;
using pellix::Context;
using pellix::testing::ErrorIs;
using pellix::testing::Gate;
using pellix::testing::ReadFile;
using pellix::testing::TempDir;

// Hands out `data` in pieces of at most `piece` bytes, then either ends or fails, as a
// client that goes away does.
class ScriptedBody final : public pellix::http::BodyReader {
 public:
  // The default piece of 3 splits even short bodies over several reads: "abcdefg" arrives as 3, 3
  // and 1 bytes.
  ScriptedBody(std::string data, bool fail_at_end, std::size_t piece = 3)
      : data_(std::move(data)), fail_at_end_(fail_at_end), piece_(piece) {}
  pellix::Result<std::size_t> Read(char* buf, std::size_t size) override {
    // The end is tested before anything is copied, so the failure comes in a read of its own after
    // all data was delivered. With "abcd" and fail_at_end the reads give 3 bytes, 1 byte, then the
    // error.
    if (pos_ == data_.size()) {
      if (fail_at_end_) return pellix::Failf("connection reset by peer");
      return 0;
    }
    // The smallest of the caller's room, the piece size and what is left, so pos_ can never pass
    // the end of data_.
    std::size_t n = std::min({size, piece_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  bool fail_at_end_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

// Sends `head`, tells `started`, waits for `resume`, then sends `tail`.
class PausingBody final : public pellix::http::BodyReader {
 public:
  // The gates are kept by reference and shared with the test's thread, so they must outlive both
  // this body and the thread that reads it.
  PausingBody(std::string head, std::string tail, Gate& started, Gate& resume)
      : head_(std::move(head)), tail_(std::move(tail)), started_(started), resume_(resume) {}
  pellix::Result<std::size_t> Read(char* buf, std::size_t size) override {
    // Delivered bytes are erased from the front of each part, so an empty head_ means that it was
    // handed out in full and the tail is next.
    std::string* part = !head_.empty() ? &head_ : &tail_;
    // Only the first read past the head pauses; paused_ lets later reads of the tail through.
    // Opening started_ has to come before waiting on resume_, because the test opens resume_ only
    // after it has seen started_, and the other order would deadlock.
    if (part == &tail_ && !paused_) {
      paused_ = true;
      started_.Open();
      resume_.Wait();
    }
    // Once the tail is used up this is 0, which tells the reader that the body has ended.
    std::size_t n = std::min(size, part->size());
    std::memcpy(buf, part->data(), n);
    part->erase(0, n);
    return n;
  }

 private:
  std::string head_, tail_;
  Gate& started_;
  Gate& resume_;
  bool paused_ = false;
};

// Never ends: one byte per read, as a client that trickles.
class EndlessBody final : public pellix::http::BodyReader {
 public:
  pellix::Result<std::size_t> Read(char* buf, std::size_t size) override {
    // A buffer without room cannot take even the one byte, so nothing is stored in it.
    if (size == 0) return 0;
    buf[0] = 'x';
    return 1;
  }
};

// Base fixture. Stores made by one test share dir_ and repo_, so a second store works on the same
// uploads as the first, and upload names must differ within a test.
class FileStoreTest : public ::testing::Test {
 protected:
  // Only the staging folder is made here. NewUpload refuses a bin path whose folder is missing,
  // while the docs folder is needed only by tests that finish an upload and is created there.
  void SetUp() override { fs::create_directories(dir_ / "drive/.tmp"); }

  // The root is set here whatever the caller passed, so a test names only the options it varies.
  std::unique_ptr<FileStore> Store(StoreOptions options = {}) {
    options.root = dir_ / "drive";
    return NewFileStore(QuietStore(std::move(options)), repo_);
  }
  // The name serves both as the upload's name and as the stem of its bin file, which is how Bin
  // finds the file again. The final path is the same for every upload made this way, so tests that
  // finish several replace it.
  FileInfo Info(std::string name, std::int64_t size, std::string owner = "root") {
    FileInfo info;
    info.size = size;
    info.meta_data = {{"upload-name", name},
                      {"upload-bin-path", (dir_ / "drive/.tmp" / (name + ".bin")).string()},
                      {"upload-final-path", (dir_ / "drive/docs/a.txt").string()},
                      {"owner", std::move(owner)}};
    return info;
  }
  // Takes the raw upload name, not the id: the two differ when the name holds characters that are
  // escaped in the id.
  std::string Bin(const std::string& name) { return ReadFile(dir_ / "drive/.tmp" / (name + ".bin")); }

  // Derived fixtures build their stores in member initializers from dir_ and repo_; that works
  // because base members are constructed first and destroyed last.
  TempDir dir_{"fileupload"};
  std::shared_ptr<InfoRepository> repo_ = NewMemoryInfoRepository();
  Context ctx_ = Context::Background();
};

TEST_F(FileStoreTest, NewUploadCreatesAnEmptyBinFileOwnedByTheOwnerAndARecord) {
  auto store = Store();
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // The default bin path would be "a b/c.bin", a file in a folder "a b" that does not exist, so
  // the next line gives it a plain one.
  FileInfo in = Info("a b/c", 10, "nobody");
  in.meta_data["upload-bin-path"] = (dir_ / "drive/.tmp/u1.bin").string();
  auto info = store->NewUpload(ctx_, in);
  ASSERT_TRUE(info) << info.error().message();
  // The id is the escaped name: the space becomes %20 and the slash %2F, which leaves an id
  // without a path separator.
  EXPECT_EQ(info->id, "a%20b%2Fc");
  EXPECT_EQ(info->storage.at("binPath"), (dir_ / "drive/.tmp/u1.bin").string());
  EXPECT_EQ(info->storage.at("finalPath"), (dir_ / "drive/docs/a.txt").string());
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "drive/.tmp/u1.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_uid, nobody->pw_uid);

  // Later calls take the escaped id. The record keeps the declared 10 bytes while the offset is 0,
  // as nothing has been written.
  auto got = store->GetUpload(ctx_, "a%20b%2Fc");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size, 10);
  EXPECT_EQ(got->offset, 0);
}

// Where the drives' host keeps accounts of its own (the console's, not this process's), the
// bin file goes to the uploader's account there; a name it does not know makes no upload.
TEST_F(FileStoreTest, TheOwnerIsLookedUpInTheHostsAccounts) {
  std::vector<std::string> asked;
  // The lookup returns the account's uid as decimal text and notes each name it was asked for, so
  // the test can check the calls as well as the result.
  auto store = Store({.uid_of_name = [&](const std::string& name) -> pellix::Result<std::string> {
    asked.push_back(name);
    if (name == "una") return std::string("2003");
    return pellix::Fail(pellix::Error(pellix::kNotFound, "no such account"));
  }});
  auto made = store->NewUpload(ctx_, Info("u-una", 1, "una"));
  ASSERT_TRUE(made) << made.error().message();
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "drive/.tmp/u-una.bin").c_str(), &st), 0);
  // A file can be given to any numeric uid, so 2003 needs no account on the machine running the
  // test.
  EXPECT_EQ(st.st_uid, 2003u);
  auto unknown = store->NewUpload(ctx_, Info("u-nobody", 1, "nobody"));
  ASSERT_FALSE(unknown);
  // The first test requires that the local system has an account "nobody", so this refusal shows
  // that the local accounts are not used as a fallback once a lookup is supplied.
  EXPECT_EQ(unknown.error().message(), "failed to find user nobody in os");
  EXPECT_FALSE(fs::exists(dir_ / "drive/.tmp/u-nobody.bin"));
  // One lookup for each upload, in the order they were made.
  EXPECT_EQ(asked, (std::vector<std::string>{"una", "nobody"}));
}

// A declared length the pool cannot hold in one file is refused when the upload is made
// or its length declared, and leaves neither bin file nor record: the largest 64-bit
// length, and one byte more than the whole file system.
TEST_F(FileStoreTest, LengthsPastWhatThePoolHoldsAreRefused) {
  struct statvfs vfs{};
  ASSERT_EQ(::statvfs(dir_.path().c_str(), &vfs), 0);
  // f_blocks counts units of f_frsize, not of f_bsize. With 1000 blocks of 4096 bytes the whole is
  // 4096000, and the first length past it is 4096001.
  const auto whole = static_cast<std::int64_t>(vfs.f_blocks * vfs.f_frsize);
  auto store = Store();
  // The maximum cannot grow by even one byte without overflowing, so it also tries the arithmetic
  // around the limit; whole + 1 tries the limit itself.
  for (std::int64_t length : {std::numeric_limits<std::int64_t>::max(), whole + 1}) {
    SCOPED_TRACE(length);
    auto got = store->NewUpload(ctx_, Info("huge", length));
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error(), ErrorIs(kUploadTooLarge));
    EXPECT_FALSE(fs::exists(dir_ / "drive/.tmp/huge.bin"));
    EXPECT_FALSE(store->GetUpload(ctx_, "huge"));
  }
  // Size 0 together with the flag means that the length is not known yet, not that the upload is
  // empty.
  FileInfo deferred = Info("later", 0);
  deferred.size_is_deferred = true;
  ASSERT_TRUE(store->NewUpload(ctx_, deferred));
  // The check made by NewUpload could not apply while the length was unknown, so it has to be made
  // again here.
  auto declared = store->DeclareLength(ctx_, "later", std::numeric_limits<std::int64_t>::max());
  ASSERT_FALSE(declared);
  EXPECT_THAT(declared.error(), ErrorIs(kUploadTooLarge));
  // Still deferred: a length the pool holds can be declared and written.
  ASSERT_TRUE(store->DeclareLength(ctx_, "later", 3));
  ScriptedBody body("abc", false);
  auto written = store->WriteChunk(ctx_, "later", 0, body);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written, 3);
}

// Every case takes metadata that is otherwise good and replaces one key, so the expected error can
// only come from that key. After each refusal there must be no record, and after all of them no
// file outside the root and no change to an existing one.
TEST_F(FileStoreTest, NewUploadRefusesBadMetadataAndUnsafeBinPaths) {
  fs::create_directories(dir_ / "outside");
  // A path through this link looks as if it were beneath the root; only a check that notices links
  // while walking the path can refuse it.
  fs::create_symlink(dir_ / "outside", dir_ / "drive/planted");
  // The link's target does not exist. Creating the bin file through the link would bring the
  // victim into being, which is checked after the loop.
  fs::create_symlink(dir_ / "outside/victim", dir_ / "drive/.tmp/link.bin");
  std::ofstream(dir_ / "drive/.tmp/taken.bin") << "keep me";
  struct Case {
    const char* name;
    std::string key;
    std::string value;
    // A part of the message is enough, since the texts around it may name paths of the temporary
    // directory.
    const char* error;
  };
  const Case cases[] = {
      {"no upload name", "upload-name", "", "missing upload name"},
      {"no bin path", "upload-bin-path", "", "missing bin path"},
      {"no final path", "upload-final-path", "", "missing final path"},
      {"unknown owner", "owner", "no-such-user-here", "failed to find user no-such-user-here in os"},
      {"no owner", "owner", "", "missing owner"},
      {"bin path outside the root", "upload-bin-path", (dir_ / "outside/x.bin").string(), "not beneath"},
      {"bin path climbing out", "upload-bin-path", (dir_ / "drive/../outside/x.bin").string(), "outside"},
      {"bin path through a planted link", "upload-bin-path", (dir_ / "drive/planted/x.bin").string(), "link"},
      {"bin file is a planted link", "upload-bin-path", (dir_ / "drive/.tmp/link.bin").string(), "exists"},
      {"bin file exists", "upload-bin-path", (dir_ / "drive/.tmp/taken.bin").string(), "exists"},
      {"bin folder missing", "upload-bin-path", (dir_ / "drive/nope/x.bin").string(),
       "upload directory does not exist"},
  };
  auto store = Store();
  // All cases use the upload name "u", which works only because none of them may leave a record
  // behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileInfo info = Info("u", 5);
    info.meta_data[c.key] = c.value;
    auto got = store->NewUpload(ctx_, info);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), ::testing::HasSubstr(c.error));
    EXPECT_FALSE(repo_->Load(ctx_, "u"));
  }
  EXPECT_FALSE(fs::exists(dir_ / "outside/x.bin"));
  EXPECT_FALSE(fs::exists(dir_ / "outside/victim"));
  EXPECT_EQ(ReadFile(dir_ / "drive/.tmp/taken.bin"), "keep me");
}

// A write that fails part way through a chunk (here the file size limit, as a full pool
// would) fails the chunk; the staging file holds exactly the body's first bytes, nothing
// of what followed the failure, and the upload resumes from there.
TEST_F(FileStoreTest, AWriteFailingMidChunkLeavesAPrefixToResumeFrom) {
  std::string body(40, '\0');
  // A repeating alphabet gives neighbouring bytes different values, so a lost or shifted byte
  // shows up: index 25 is 'z', 26 is 'a' again and the last, 39, is 'n'.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  // The limit of 10 set below is a multiple of neither this buffer size nor the reader's pieces of
  // 3, so it cuts into a write rather than falling between two.
  auto store = Store({.buffer_size = 4});
  auto info = store->NewUpload(ctx_, Info("full", 40));
  ASSERT_TRUE(info);
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit before{};
  ::getrlimit(RLIMIT_FSIZE, &before);
  rlimit limited = before;
  // Only the soft limit is lowered, so the process may raise it again without privileges. As
  // SIGXFSZ is ignored above, a write at the limit fails with an error instead of killing the test
  // process.
  limited.rlim_cur = 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  pellix::Result<std::int64_t> got = std::int64_t{0};
  {
    // 30 of the 40 declared bytes, so the declared length cannot be the reason for the failure.
    ScriptedBody chunk(body.substr(0, 30), false);
    got = store->WriteChunk(ctx_, info->id, 0, chunk);
  }
  // The limit holds for the whole process. It is lifted before the result is checked, because a
  // failing ASSERT returns from the test and would leave later tests with the limit of 10 bytes.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  ASSERT_FALSE(got);
  EXPECT_EQ(Bin("full"), body.substr(0, 10));
  auto now = store->GetUpload(ctx_, info->id);
  ASSERT_TRUE(now);
  // The 10 bytes that reached the file count as received even though the call returned an error,
  // so the client asks for the offset and sends from there.
  EXPECT_EQ(now->offset, 10);
  ScriptedBody rest(body.substr(10), false);
  auto resumed = store->WriteChunk(ctx_, info->id, 10, rest);
  ASSERT_TRUE(resumed) << resumed.error().message();
  // On success WriteChunk returns the new offset of the upload, not the length of the chunk: 30
  // bytes sent from 10 give 40.
  EXPECT_EQ(*resumed, 40);
  EXPECT_EQ(Bin("full"), body);
}

TEST_F(FileStoreTest, WriteChunkAppendsAtTheCurrentOffsetOnly) {
  // One WriteChunk and the state expected after it. On success offset_after is also the value
  // returned; on an error it shows that the upload did not move.
  struct Step {
    std::int64_t offset;
    std::string body;
    bool client_drops;
    const pellix::Sentinel* error;  // null: success
    std::int64_t offset_after;
    std::string content_after;
  };
  // The steps run in order on one upload, each starting from the state the previous one left.
  struct Case {
    const char* name;
    std::int64_t size;
    bool deferred;
    std::vector<Step> steps;
  };
  // An offset is refused whether it lies behind the upload (0 after 3 bytes) or ahead of it (5
  // after 3). A dropped client counts as a success with the bytes that arrived. In the last case 7
  // bytes go to an upload of 5 through small reads, so the excess shows only after some writes,
  // and those must be taken back to offset 0.
  const Case cases[] = {
      {"three chunks", 9, false, {{0, "abc", false, nullptr, 3, "abc"}, {3, "def", false, nullptr, 6, "abcdef"},
                                  {6, "ghi", false, nullptr, 9, "abcdefghi"}}},
      {"wrong offset leaves the bytes", 9, false, {{0, "abc", false, nullptr, 3, "abc"},
                                                   {0, "XYZ", false, &kOffsetMismatch, 3, "abc"},
                                                   {5, "XYZ", false, &kOffsetMismatch, 3, "abc"}}},
      {"body past the declared length leaves the bytes", 5, false, {{0, "abc", false, nullptr, 3, "abc"},
                                                                    {3, "defg", false, &kSizeExceeded, 3, "abc"}}},
      {"body of exactly the rest", 5, false, {{0, "abcde", false, nullptr, 5, "abcde"},
                                              {5, "f", false, &kSizeExceeded, 5, "abcde"}}},
      {"dropped client keeps what arrived", 9, false, {{0, "abcd", true, nullptr, 4, "abcd"},
                                                       {4, "efghi", false, nullptr, 9, "abcdefghi"}}},
      {"deferred length takes any body", 0, true, {{0, "abcdefgh", false, nullptr, 8, "abcdefgh"}}},
      {"body found too long after some writes leaves the upload as it was", 5, false,
       {{0, "abcdefg", false, &kSizeExceeded, 0, ""}}},
  };
  // Buffers smaller than the body's pieces (3 bytes), and larger ones that take several
  // pieces before they are written.
  for (std::size_t buffer : {std::size_t{2}, std::size_t{8}})
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}, buffer {}", c.name, buffer));
    auto store = Store({.buffer_size = buffer});
    // The buffer size is part of the name because both rounds share one folder and one repository;
    // without it the second round would find its bin files already there.
    FileInfo in = Info(fmt::format("{} {}", c.name, buffer), c.size);
    in.size_is_deferred = c.deferred;
    auto info = store->NewUpload(ctx_, in);
    ASSERT_TRUE(info) << info.error().message();
    for (const Step& s : c.steps) {
      ScriptedBody body(s.body, s.client_drops);
      auto got = store->WriteChunk(ctx_, info->id, s.offset, body);
      if (s.error == nullptr) {
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, s.offset_after);
      } else {
        ASSERT_FALSE(got);
        EXPECT_THAT(got.error(), ErrorIs(*s.error));
      }
      // Checked after failures too: a refused chunk must leave the file and the reported offset as
      // they were.
      EXPECT_EQ(Bin(fmt::format("{} {}", c.name, buffer)), s.content_after);
      auto now = store->GetUpload(ctx_, info->id);
      ASSERT_TRUE(now);
      EXPECT_EQ(now->offset, s.offset_after);
    }
  }
}

// The parts are ordinary uploads that are complete, and the target is one with no bytes of its own
// yet.
TEST_F(FileStoreTest, ConcatenationAppendsCompletePartsInOrderOrNothing) {
  auto store = Store();
  auto part = [&](const std::string& name, const std::string& bytes) {
    // The declared size is exactly the part's length, so the single chunk below completes it.
    auto info = store->NewUpload(ctx_, Info(name, static_cast<std::int64_t>(bytes.size())));
    EXPECT_TRUE(info);
    ScriptedBody body(bytes, false);
    EXPECT_TRUE(store->WriteChunk(ctx_, info->id, 0, body));
    return info->id;
  };
  // 6, 4 and 5 bytes, which add up to the 15 declared for the target.
  const std::string a = part("a", "hello "), b = part("b", "big "), c = part("c", "world");
  // Declares 9 bytes and receives none, so it stays incomplete for the refusals below.
  auto open = store->NewUpload(ctx_, Info("open", 9));
  ASSERT_TRUE(open);
  auto final = store->NewUpload(ctx_, Info("final", 15));
  ASSERT_TRUE(final);
  struct Case {
    std::string name;
    std::vector<std::string> parts;
    bool ok;
  };
  // Each list begins with a valid part. A store that appended while still checking would leave
  // "hello " in the target, and the empty bin file after every case rules that out. The last list
  // comes to 6 + 4 + 5 + 6 = 21 bytes against the 15 declared.
  const std::vector<Case> refused = {
      {"an unknown part", {a, "nosuch"}, false},
      {"an incomplete part", {a, open->id}, false},
      {"itself", {a, final->id}, false},
      {"more than the declared length", {a, b, c, a}, false},
  };
  for (const auto& tc : refused) {
    SCOPED_TRACE(tc.name);
    EXPECT_FALSE(store->ConcatUploads(ctx_, final->id, tc.parts));
    EXPECT_EQ(Bin("final"), "");
  }
  ASSERT_TRUE(store->ConcatUploads(ctx_, final->id, {a, b, c}));
  EXPECT_EQ(Bin("final"), "hello big world");
  EXPECT_EQ(store->GetUpload(ctx_, final->id)->offset, 15);
  // The parts stay as they were.
  EXPECT_EQ(Bin("a"), "hello ");
  EXPECT_TRUE(store->GetUpload(ctx_, c));
}

TEST_F(FileStoreTest, AWriterWaitsForTheUploadAndThenFindsTheOffsetMoved) {
  // A minute is far longer than the first writer needs, so the second one gets its turn instead of
  // giving up.
  auto store = Store({.lock_wait = std::chrono::minutes(1)});
  auto info = store->NewUpload(ctx_, Info("race", 6));
  ASSERT_TRUE(info);
  Gate started, resume;
  PausingBody first("abc", "def", started, resume);
  pellix::Result<std::int64_t> first_result;
  // The thread only stores its result; it is read after join, which makes the access free of a
  // race.
  std::thread writer([&] { first_result = store->WriteChunk(ctx_, info->id, 0, first); });
  // From here on the first writer is inside WriteChunk: it has taken "abc" and is blocked before
  // the tail.
  started.Wait();
  // The second writer arrives while the first holds the upload; it waits, and when its
  // turn comes the upload is complete.
  pellix::Result<std::int64_t> second_result;
  std::thread second([&] {
    ScriptedBody body("XYZXYZ", false);
    second_result = store->WriteChunk(ctx_, info->id, 0, body);
  });
  // The test does not wait until the second writer is really blocked. If it arrives only after the
  // first has finished, it finds the same offset 6 and gets the same error.
  resume.Open();
  // Both threads are joined before the first ASSERT on their results, since returning with a
  // thread still joinable would end the process.
  writer.join();
  second.join();
  ASSERT_TRUE(first_result) << first_result.error().message();
  EXPECT_EQ(*first_result, 6);
  ASSERT_FALSE(second_result);
  EXPECT_THAT(second_result.error(), ErrorIs(kOffsetMismatch));
  EXPECT_EQ(Bin("race"), "abcdef");
}

TEST_F(FileStoreTest, AWriterGivesUpOnAnUploadHeldTooLong) {
  // Short enough for the calls below to give up while the first writer is still paused at its
  // gate.
  auto store = Store({.lock_wait = std::chrono::milliseconds(20)});
  auto info = store->NewUpload(ctx_, Info("held", 6));
  ASSERT_TRUE(info);
  Gate started, resume;
  PausingBody first("abc", "def", started, resume);
  std::thread writer([&] { EXPECT_TRUE(store->WriteChunk(ctx_, info->id, 0, first)); });
  started.Wait();
  ScriptedBody body("XYZ", false);
  // Offset 3 is where the first writer stands after "abc", so the offset gives no reason to
  // refuse; the upload being held does.
  auto got = store->WriteChunk(ctx_, info->id, 3, body);
  // Cancelling needs the same lock as writing, so it cannot remove the bin file under a running
  // chunk.
  auto terminated = store->Terminate(ctx_, info->id);
  // The gate is opened and the writer joined before any ASSERT, so a failed check can neither
  // leave the writer waiting nor destroy a joinable thread.
  resume.Open();
  writer.join();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error(), ErrorIs(kUploadLocked));
  ASSERT_FALSE(terminated);
  EXPECT_THAT(terminated.error(), ErrorIs(kUploadLocked));
  // Neither the refused chunk nor the refused cancellation touched the file, and the first writer
  // finished normally.
  EXPECT_EQ(Bin("held"), "abcdef");
}

TEST_F(FileStoreTest, TwoWritersRacingOnOneUploadLeaveOneCorrectFile) {
  // Each body fills the whole declared length with a letter of its own, so any mixing of the two
  // writers would be visible in the file.
  const std::string a(300000, 'a'), b(300000, 'b');
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    auto store = Store({.buffer_size = 4096});
    std::string name = "race" + std::to_string(round);
    auto info = store->NewUpload(ctx_, Info(name, 300000));
    ASSERT_TRUE(info);
    pellix::Result<std::int64_t> ra, rb;
    std::thread ta([&] {
      // Pieces of 1000 bytes make 300 reads for each body, which leaves much room for the two
      // threads to overlap.
      ScriptedBody body(a, false, 1000);
      ra = store->WriteChunk(ctx_, info->id, 0, body);
    });
    std::thread tb([&] {
      ScriptedBody body(b, false, 1000);
      rb = store->WriteChunk(ctx_, info->id, 0, body);
    });
    ta.join();
    tb.join();
    // Exactly one of the two succeeds: the loser finds the offset at 300000 instead of 0,
    // whichever thread comes first.
    ASSERT_NE(ra.has_value(), rb.has_value());
    const auto& loser = ra ? rb : ra;
    EXPECT_THAT(loser.error(), ErrorIs(kOffsetMismatch));
    EXPECT_EQ(Bin(name), ra ? a : b);
  }
}

TEST_F(FileStoreTest, AStalledChunkReleasesTheUploadAndKeepsItsBytes) {
  auto store = Store({.max_write = std::chrono::milliseconds(30)});
  FileInfo in = Info("stall", 0);
  // Without a declared length the endless body cannot be refused for its size, so only the time
  // limit can end the chunk.
  in.size_is_deferred = true;
  auto info = store->NewUpload(ctx_, in);
  ASSERT_TRUE(info);
  EndlessBody endless;
  auto got = store->WriteChunk(ctx_, info->id, 0, endless);
  // Running out of time is not an error: the call returns the offset reached, and the client goes
  // on from it.
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_GT(*got, 0);
  EXPECT_EQ(static_cast<std::int64_t>(Bin("stall").size()), *got);
  // The store's 30 ms limit holds for this chunk too: on a loaded machine it can pass before
  // the byte is written, and the offset comes back unchanged; the client resumes again.
  std::int64_t offset = *got;
  // Goes on until the offset moves, at most 100 times. Repeating is harmless, because an attempt
  // that wrote nothing leaves the offset where the next one starts.
  for (int i = 0; i < 100 && offset == *got; ++i) {
    ScriptedBody next("z", false);
    auto resumed = store->WriteChunk(ctx_, info->id, offset, next);
    ASSERT_TRUE(resumed) << resumed.error().message();
    offset = *resumed;
  }
  // Exactly one byte was added, however many attempts it took.
  EXPECT_EQ(offset, *got + 1);
}

// A chunk written with the upload as the caller read it before taking the upload's lock:
// what changed meanwhile (bytes another request appended, a length declared, the upload
// finished or cancelled) is found from the bin file and the record, not taken from the
// stale view.
TEST_F(FileStoreTest, AChunkForAnUploadReadEarlierSeesWhatChangedSince) {
  struct Case {
    const char* name;
    bool deferred;
    // What another request does between the read and the write.
    std::function<void(FileStore&, const std::string& id)> meanwhile;
    std::int64_t offset;  // of the late chunk
    std::string body;
    const pellix::Sentinel* error;  // null: success
    std::string content_after;
  };
  const Case cases[] = {
      {"nothing changed", false, [](FileStore&, const std::string&) {}, 0, "abc", nullptr, "abc"},
      {"bytes appended: the old offset is behind", false,
       [](FileStore& s, const std::string& id) {
         // ASSERT_TRUE returns from the lambda only, not from the test, so after a failure here
         // the rest of the case still runs.
         ScriptedBody b("ab", false);
         ASSERT_TRUE(s.WriteChunk(Context::Background(), id, 0, b));
       },
       0, "XYZ", &kOffsetMismatch, "ab"},
      {"bytes appended: the new offset is taken", false,
       [](FileStore& s, const std::string& id) {
         ScriptedBody b("ab", false);
         ASSERT_TRUE(s.WriteChunk(Context::Background(), id, 0, b));
       },
       2, "cde", nullptr, "abcde"},
      {"cancelled", false, [](FileStore& s, const std::string& id) { ASSERT_TRUE(s.Terminate(Context::Background(), id)); },
       0, "abc", &kUploadNotFound, ""},
      {"a deferred length declared: the body may not pass it", true,
       [](FileStore& s, const std::string& id) { ASSERT_TRUE(s.DeclareLength(Context::Background(), id, 2)); }, 0, "abc",
       &kSizeExceeded, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = Store();
    // A size of 5 leaves room for every body in the table, so kSizeExceeded can only come from the
    // length declared in between.
    FileInfo in = Info(c.name, c.deferred ? 0 : 5);
    in.size_is_deferred = c.deferred;
    auto created = store->NewUpload(ctx_, in);
    ASSERT_TRUE(created) << created.error().message();
    // This copy is the stale view: whatever meanwhile does next is not reflected in it.
    auto read = store->GetUpload(ctx_, created->id);
    ASSERT_TRUE(read);
    c.meanwhile(*store, created->id);
    ScriptedBody body(c.body, false);
    // Passes the whole FileInfo rather than an id, unlike the calls in the other tests.
    auto got = store->WriteChunk(ctx_, *read, c.offset, body);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << got.error().message();
      // For example the late "cde" at offset 2 returns 5.
      EXPECT_EQ(*got, c.offset + static_cast<std::int64_t>(c.body.size()));
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error(), ErrorIs(*c.error));
    }
    // After the cancellation there is no bin file to read, so such a case must expect empty
    // content. In the declared-length case the file is there and empty.
    if (fs::exists(dir_ / "drive/.tmp" / (std::string(c.name) + ".bin"))) {
      EXPECT_EQ(Bin(c.name), c.content_after);
    } else {
      EXPECT_TRUE(c.content_after.empty());
    }
  }
}

TEST_F(FileStoreTest, TerminateRemovesTheBinFileAndTheRecord) {
  auto store = Store();
  auto info = store->NewUpload(ctx_, Info("gone", 3));
  ASSERT_TRUE(info);
  ASSERT_TRUE(store->Terminate(ctx_, info->id));
  EXPECT_FALSE(fs::exists(dir_ / "drive/.tmp/gone.bin"));
  EXPECT_THAT(store->GetUpload(ctx_, info->id).error(), ErrorIs(kUploadNotFound));
  // Cancelling twice reports that the upload is not found rather than succeeding again.
  EXPECT_THAT(store->Terminate(ctx_, info->id).error(), ErrorIs(kUploadNotFound));
}

TEST_F(FileStoreTest, AnUploadWhoseBinFileVanishedIsNotFound) {
  auto store = Store();
  auto info = store->NewUpload(ctx_, Info("vanished", 3));
  ASSERT_TRUE(info);
  // Removed behind the store's back, so the record is still in the repository. The store must look
  // at the file as well as the record before it answers.
  fs::remove(dir_ / "drive/.tmp/vanished.bin");
  EXPECT_THAT(store->GetUpload(ctx_, info->id).error(), ErrorIs(kUploadNotFound));
  ScriptedBody body("abc", false);
  EXPECT_THAT(store->WriteChunk(ctx_, info->id, 0, body).error(), ErrorIs(kUploadNotFound));
  // An id that never existed gives the same error, so a caller needs only one check for both.
  EXPECT_THAT(store->GetUpload(ctx_, "never-created").error(), ErrorIs(kUploadNotFound));
}

}  // namespace
}  // namespace tavix::fileupload

namespace tavix::fileupload {
namespace {

class FinishUploadTest : public FileStoreTest {
 protected:
  // An upload of `content` to docs/<final_name> with the extra metadata, all bytes received.
  std::string Complete(const std::string& name, const std::string& final_name, const std::string& content,
                       MetaData extra = {}) {
    // The declared size is the content's own length, which lets the one chunk below complete the
    // upload.
    FileInfo in = Info(name, static_cast<std::int64_t>(content.size()));
    in.meta_data["upload-final-path"] = (dir_ / "drive/docs" / final_name).string();
    // Applied after the defaults, so a test can override any key as well as add new ones.
    for (auto& [k, v] : extra) in.meta_data[k] = v;
    auto info = store_->NewUpload(ctx_, in);
    EXPECT_TRUE(info) << info.error().message();
    // A piece far larger than the content, so the reader's piece size never splits it.
    ScriptedBody body(content, false, 1 << 20);
    EXPECT_TRUE(store_->WriteChunk(ctx_, info->id, 0, body));
    return info->id;
  }
  // Leaves a file in docs whose extension is in capitals, for the tests on names that are taken
  // and on overwriting.
  void SetUp() override {
    FileStoreTest::SetUp();
    fs::create_directories(dir_ / "drive/docs");
    std::ofstream(dir_ / "drive/docs/report.PDF") << "old";
  }

  // The checksum is a readable function of the content, "new" giving "sum-of-new", so expected
  // values can be written by hand. The store is built with the fixture, before SetUp has created
  // the root folder.
  std::unique_ptr<FileStore> store_ = Store({.checksum = [](const std::string& path) -> pellix::Result<std::string> {
    return "sum-of-" + ReadFile(path);
  }});
};

TEST_F(FinishUploadTest, LandsUnderTheFirstFreeNameOrReplacesOnlyWhenAsked) {
  struct Case {
    const char* name;
    std::string final_name;
    MetaData extra;
    std::string landed;
  };
  // The cases depend on their order, and names are compared without regard to case. Report.pdf
  // collides with report.PDF and lands as Report (1).pdf; REPORT.pdf then collides with the first,
  // its (1) collides with the second, and it lands as REPORT (2).pdf.
  const Case cases[] = {
      {"free name", "new.txt", {}, "new.txt"},
      {"name taken in other letter case", "Report.pdf", {}, "Report (1).pdf"},
      {"next suffix", "REPORT.pdf", {}, "REPORT (2).pdf"},
      {"overwrite asked", "report.PDF", {{"conflict-handling", "overwrite"}}, "report.PDF"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content = std::string("content ") + c.name;
    std::string id = Complete("f" + std::to_string(n++), c.final_name, content, c.extra);
    auto done = store_->FinishUpload(ctx_, id);
    ASSERT_TRUE(done) << done.error().message();
    // The returned metadata holds the path where the file really landed, which may differ from the
    // one requested; callers must use this one.
    EXPECT_EQ(done->meta_data.at("upload-final-path"), (dir_ / "drive/docs" / c.landed).string());
    EXPECT_EQ(ReadFile(dir_ / "drive/docs" / c.landed), content);
    // A finished upload is gone from the store, so a second finish or a late chunk cannot find it.
    EXPECT_THAT(store_->GetUpload(ctx_, id).error(), ErrorIs(kUploadNotFound));
  }
}

TEST_F(FinishUploadTest, AChecksumIsVerifiedBeforeAnythingIsReplaced) {
  struct Case {
    const char* name;
    std::string checksum;
    bool lands;
  };
  // Checksums are compared exactly, so the right text in capitals is still a mismatch.
  for (const Case& c : {Case{"matching", "sum-of-new", true}, Case{"upper case differs", "SUM-OF-NEW", false},
                        Case{"wrong", "sum-of-other", false}}) {
    SCOPED_TRACE(c.name);
    // Written again for each case, because the matching one leaves "new" in the file.
    std::ofstream(dir_ / "drive/docs/report.PDF") << "old";
    // Overwriting is asked for, so only verifying before the move keeps the old file when the
    // checksum is wrong.
    std::string id = Complete(std::string("c-") + c.name, "report.PDF", "new",
                              {{"checksum", c.checksum}, {"conflict-handling", "overwrite"}});
    auto done = store_->FinishUpload(ctx_, id);
    EXPECT_EQ(done.has_value(), c.lands);
    EXPECT_EQ(ReadFile(dir_ / "drive/docs/report.PDF"), c.lands ? "new" : "old");
    // A mismatch ends the upload: the bin file and the record are both removed, and the client has
    // to start again rather than resume.
    if (!c.lands) {
      EXPECT_THAT(done.error(), ErrorIs(kChecksumMismatch));
      EXPECT_FALSE(fs::exists(dir_ / "drive/.tmp" / (std::string("c-") + c.name + ".bin")));
    }
    EXPECT_THAT(store_->GetUpload(ctx_, id).error(), ErrorIs(kUploadNotFound));
  }
}

TEST_F(FinishUploadTest, RefusesIncompleteUploadsAndFinalPathsOutsideTheRoot) {
  auto info = store_->NewUpload(ctx_, Info("partial", 5));
  ASSERT_TRUE(info);
  // 5 bytes declared and none received. The refusal keeps the bin file, so the client can still
  // send the rest.
  EXPECT_THAT(store_->FinishUpload(ctx_, info->id).error(), ErrorIs(kUploadIncomplete));
  EXPECT_TRUE(fs::exists(dir_ / "drive/.tmp/partial.bin"));

  // Creating and filling the upload succeeds with this final path; it is refused only when the
  // upload is finished, and the upload survives that refusal.
  std::string id = Complete("escape", "../../../outside.txt", "x");
  auto done = store_->FinishUpload(ctx_, id);
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error(), ErrorIs(pellix::fileio::kOutsideRoot));
  EXPECT_FALSE(fs::exists(dir_ / "outside.txt"));
  EXPECT_TRUE(store_->GetUpload(ctx_, id));
}

TEST_F(FinishUploadTest, UploadsOfOneNameFinishingTogetherGetNamesOfTheirOwn) {
  std::vector<std::string> ids;
  // Each upload has a body of its own, so the check below can tell whether a file was replaced by
  // another upload's.
  for (int i = 0; i < 6; ++i) ids.push_back(Complete("same" + std::to_string(i), "same.txt", "body" + std::to_string(i)));
  std::vector<std::thread> threads;
  // Sized in advance, so each thread writes only its own element and the vector never reallocates
  // under them.
  std::vector<pellix::Result<FileInfo>> results(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The index is captured by value, since the loop changes i while the threads are running.
    threads.emplace_back([&, i] { results[i] = store_->FinishUpload(ctx_, ids[i]); });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> landed;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().message();
    std::string path = results[i]->meta_data.at("upload-final-path");
    landed.insert(path);
    EXPECT_EQ(ReadFile(path), "body" + std::to_string(i));
  }
  // Equal paths would collapse in the set, so equal sizes prove that no two uploads got the same
  // name.
  EXPECT_EQ(landed.size(), ids.size());
  EXPECT_TRUE(landed.contains((dir_ / "drive/docs/same.txt").string()));
  // The first upload takes same.txt and the other five take (1) to (5), so the highest suffix
  // shows that no number was skipped.
  EXPECT_TRUE(landed.contains((dir_ / "drive/docs/same (5).txt").string()));
}

TEST_F(FinishUploadTest, AMoveThatKeepsFindingTheNameTakenEndsInAClearError) {
  // Reports each destination as taken, as if someone else always claimed the name just before the
  // move. Without a limit on the tries, finishing would search for ever.
  auto store = Store({.move = [](const Context&, const std::string&, const std::string&, bool) -> pellix::Status {
                        return pellix::Fail(filestore::kDestinationExists);
                      },
                      .max_name_tries = 3});
  // An upload of 0 bytes is complete as soon as it is created, so no chunk is needed before
  // finishing.
  auto info = store->NewUpload(ctx_, Info("busy", 0));
  ASSERT_TRUE(info);
  auto done = store->FinishUpload(ctx_, info->id);
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error().message(), ::testing::HasSubstr("no free name"));
  // The bin file and the record are both kept, so finishing can be tried again later.
  EXPECT_TRUE(fs::exists(dir_ / "drive/.tmp/busy.bin"));
  EXPECT_TRUE(store->GetUpload(ctx_, info->id));
}

}  // namespace
}  // namespace tavix::fileupload

namespace tavix::fileupload {
namespace {

TEST_F(FileStoreTest, GuestUploadsGoWithTheirShareLink) {
  auto store = Store();
  const std::string link_a = "6f1c2a57-8e0b-4c4e-9d1a-0b6f3c8e2a11", link_b = "0d7e4c1a-3b2f-4a6e-8c9d-1e2f3a4b5c6d";
  // Two uploads belong to one link and one to another, while "own" gets no origin and must outlive
  // every deletion below.
  for (auto [name, link] : {std::pair{"guest-1", link_a}, {"guest-2", link_a}, {"guest-3", link_b}, {"own", ""}}) {
    ASSERT_TRUE(store->NewUpload(ctx_, Info(name, 3)));
    if (!std::string(link).empty()) {
      ASSERT_TRUE(store->SetUploadOrigin(ctx_, name, "guest", link));
    }
  }
  auto origin = store->GetUploadOrigin(ctx_, "guest-1");
  ASSERT_TRUE(origin);
  EXPECT_TRUE(origin->found);
  EXPECT_EQ(origin->origin, "guest");
  EXPECT_EQ(origin->share_link_id, link_a);
  // An unknown id is not an error here: the call succeeds and says so through found.
  EXPECT_FALSE(store->GetUploadOrigin(ctx_, "nope")->found);
  // The id alone decides, without a look at the repository: "guest-1" passes and the bare word
  // "guest" does not.
  EXPECT_TRUE(IsGuestUploadID("guest-1"));
  EXPECT_FALSE(IsGuestUploadID("guest"));
  EXPECT_FALSE(IsGuestUploadID("own"));

  // Refused with an error instead of being used as a filter. The counts below show that nothing
  // was deleted by it.
  auto empty = store->DeleteUploadsByShareLinkID(ctx_, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty share link id");
  // The deletion returns how many uploads it removed: the two of link_a here, then the one guest
  // upload still left.
  EXPECT_EQ(store->DeleteUploadsByShareLinkID(ctx_, link_a).value(), 2);
  EXPECT_FALSE(fs::exists(dir_ / "drive/.tmp/guest-1.bin"));
  EXPECT_TRUE(store->GetUpload(ctx_, "guest-3"));
  EXPECT_EQ(store->DeleteAllGuestUploads(ctx_).value(), 1);
  EXPECT_FALSE(fs::exists(dir_ / "drive/.tmp/guest-3.bin"));
  EXPECT_TRUE(store->GetUpload(ctx_, "own"));
}

}  // namespace
}  // namespace tavix::fileupload

namespace tavix::fileupload {
namespace {

TEST_F(FinishUploadTest, TheClientsModificationTimeIsKept) {
  struct Case {
    const char* name;
    std::string modify_time;
    MetaData extra;
    std::int64_t want_seconds;  // -1: the time of the upload itself
    long want_nanos;
  };
  // 07:06:07.25 at +02:00 is 05:06:07.25 in UTC, the same second as the first case plus 250000000
  // nanoseconds. A time that cannot be parsed does not fail the finish, and a thumbnail ignores
  // the client's time; both keep the time of the upload.
  const Case cases[] = {
      {"utc", "2021-03-04T05:06:07Z", {}, 1614834367, 0},
      {"fraction and zone", "2021-03-04T07:06:07.25+02:00", {}, 1614834367, 250000000},
      {"unparsable", "yesterday", {}, -1, 0},
      {"thumbnail", "2021-03-04T05:06:07Z", {{"is-thumbnail", "true"}}, -1, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MetaData extra = c.extra;
    extra["modify-time"] = c.modify_time;
    // Uses n before the next line increments it, so the file and the upload of one case carry the
    // same number.
    std::string final_name = "t" + std::to_string(n) + ".txt";
    std::string id = Complete("mt" + std::to_string(n++), final_name, "x", extra);
    // A minute of slack absorbs coarse file timestamps and is still far from the year 2021 of the
    // client's times.
    auto before = std::chrono::system_clock::now() - std::chrono::minutes(1);
    auto done = store_->FinishUpload(ctx_, id);
    ASSERT_TRUE(done) << done.error().message();
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "drive/docs" / final_name).c_str(), &st), 0);
    if (c.want_seconds < 0) {
      EXPECT_GT(st.st_mtim.tv_sec, std::chrono::system_clock::to_time_t(before));
    } else {
      EXPECT_EQ(st.st_mtim.tv_sec, c.want_seconds);
      EXPECT_EQ(st.st_mtim.tv_nsec, c.want_nanos);
    }
  }
}

}  // namespace
}  // namespace tavix::fileupload

namespace tavix::fileupload {
namespace {

// Records what the store tells it; tracks every upload when `track`.
class RecordingHook final : public FinalizeHook {
 public:
  // Returned by BeforeFinalize. The store owes an AbortFinalize only for an upload for which this
  // was true.
  bool track = true;
  std::vector<FinalizeEvent> before;
  std::vector<std::pair<std::string, std::string>> aborted;
  bool BeforeFinalize(const FinalizeEvent& e) override {
    before.push_back(e);
    return track;
  }
  void AbortFinalize(const std::string& id, const std::string& path) override { aborted.emplace_back(id, path); }
};

class FinalizeHookTest : public FinishUploadTest {};

TEST_F(FinalizeHookTest, ToldOfEveryUploadButThumbnailsAndGuests) {
  auto hook = std::make_shared<RecordingHook>();
  store_->SetFinalizeHook(hook);
  const std::string id = Complete("p1", "photo.jpg", "jpeg",
                                  {{"photo-backup-local-id", "L1"},
                                   {"photo-backup-create-date", "2024-05-01T10:11:12Z"},
                                   {"photo-backup-media-asset-id", "5f0c0a4e-1b2c-4d3e-8f90-112233445566"},
                                   {"photo-backup-media-asset-type", "ios_live_photo"},
                                   {"photo-backup-media-asset-role", "still_photo"}});
  struct stat bin {};
  // The inode is read before finishing, because the bin file is no longer under this name
  // afterwards.
  ASSERT_EQ(::stat((dir_ / "drive/.tmp/p1.bin").c_str(), &bin), 0);
  ASSERT_TRUE(store_->FinishUpload(ctx_, id));
  ASSERT_EQ(hook->before.size(), 1u);
  const FinalizeEvent& e = hook->before[0];
  EXPECT_EQ(e.upload_id, id);
  EXPECT_EQ(e.final_path, (dir_ / "drive/docs/photo.jpg").string());
  EXPECT_EQ(e.size, 4);
  EXPECT_EQ(e.local_id, "L1");
  EXPECT_EQ(e.create_date, "2024-05-01T10:11:12Z");
  EXPECT_EQ(e.asset_id, "5f0c0a4e-1b2c-4d3e-8f90-112233445566");
  EXPECT_EQ(e.asset_type, "ios_live_photo");
  EXPECT_EQ(e.asset_role, "still_photo");
  // The event identifies the file by the inode of the bin file, which a rename within one file
  // system preserves, so it can be matched with the file at its final path.
  EXPECT_EQ(e.inode, bin.st_ino);
  // A finish that succeeds reports nothing beyond the first call.
  EXPECT_TRUE(hook->aborted.empty());

  ASSERT_TRUE(store_->FinishUpload(ctx_, Complete("p2", "thumb.jpg", "t", {{"is-thumbnail", "true"}})));
  // Still the one event from the photo: the thumbnail finished without the hook being told.
  EXPECT_EQ(hook->before.size(), 1u);
}

TEST_F(FinalizeHookTest, AFailedMoveOfATrackedUploadIsAborted) {
  auto hook = std::make_shared<RecordingHook>();
  // Fails with an error other than kDestinationExists, so this is a failed move and not a name to
  // be avoided. It needs its own store, because the fixture's store_ was built without it.
  auto store = Store({.move = [](const Context&, const std::string&, const std::string&, bool) -> pellix::Status {
    return pellix::Failf("disk full");
  }});
  store->SetFinalizeHook(hook);
  FileInfo in = Info("m1", 1);
  auto info = store->NewUpload(ctx_, in);
  ASSERT_TRUE(info);
  ScriptedBody body("x", false, 1 << 20);
  ASSERT_TRUE(store->WriteChunk(ctx_, info->id, 0, body));
  EXPECT_FALSE(store->FinishUpload(ctx_, info->id));
  // Exactly one abort, for the upload whose BeforeFinalize had returned true.
  ASSERT_EQ(hook->aborted.size(), 1u);
  EXPECT_EQ(hook->aborted[0].first, info->id);
  // An upload the hook did not track is not aborted.
  hook->track = false;
  // Forgets the abort of the first upload, so the check at the end sees only the second.
  hook->aborted.clear();
  auto again = store->NewUpload(ctx_, Info("m2", 1));
  ASSERT_TRUE(again);
  ScriptedBody body2("x", false, 1 << 20);
  ASSERT_TRUE(store->WriteChunk(ctx_, again->id, 0, body2));
  EXPECT_FALSE(store->FinishUpload(ctx_, again->id));
  EXPECT_TRUE(hook->aborted.empty());
}

}  // namespace
}  // namespace tavix::fileupload

namespace tavix::fileupload {
namespace {

// A repository whose removals fail while the database is away.
class AwayRepository final : public InfoRepository {
 public:
  // Wraps the real repository. While away is set, CreatedBefore and Delete fail and everything
  // else still passes through, so an upload can be loaded and finished but its record not removed.
  explicit AwayRepository(std::shared_ptr<InfoRepository> inner) : inner_(std::move(inner)) {}
  // Atomic, so a test may flip it while a store uses the repository on another thread.
  std::atomic<bool> away{false};

  pellix::Result<std::vector<UploadRecord>> CreatedBefore(const Context& ctx,
                                                          std::chrono::system_clock::time_point cutoff) override {
    if (away) return pellix::Failf("database connection failure");
    return inner_->CreatedBefore(ctx, cutoff);
  }
  pellix::Result<std::vector<UploadRecord>> WithShareLink(const Context& ctx, const std::string& link) override {
    return inner_->WithShareLink(ctx, link);
  }
  pellix::Status SetOrigin(const Context& ctx, const std::string& id, const std::string& origin,
                           const std::string& link) override {
    return inner_->SetOrigin(ctx, id, origin, link);
  }
  pellix::Result<UploadRecord> LoadRecord(const Context& ctx, const std::string& id) override {
    return inner_->LoadRecord(ctx, id);
  }
  pellix::Status Save(const Context& ctx, const FileInfo& info) override { return inner_->Save(ctx, info); }
  pellix::Result<FileInfo> Load(const Context& ctx, const std::string& id) override { return inner_->Load(ctx, id); }
  pellix::Status Delete(const Context& ctx, const std::string& id) override {
    // Fails before reaching inner_, so the record really stays and can be found afterwards.
    if (away) return pellix::Failf("database connection failure");
    return inner_->Delete(ctx, id);
  }

 private:
  std::shared_ptr<InfoRepository> inner_;
};

// The store works through away_ while the tests look at records_ behind it, which keeps answering
// whatever away_ pretends. The members are declared in the order they depend on one another and
// must stay so.
class ForgetFinishedTest : public FileStoreTest {
 protected:
  std::shared_ptr<InfoRepository> records_ = repo_;
  std::shared_ptr<AwayRepository> away_ = std::make_shared<AwayRepository>(records_);
  std::unique_ptr<FileStore> store_ = NewFileStore(QuietStore({.root = dir_ / "drive",
                                                               .checksum = [](const std::string&) -> pellix::Result<std::string> {
                                                                 return std::string();
                                                               }}),
                                                   away_);

  std::string Received(const std::string& name, const std::string& content) {
    FileInfo in = Info(name, static_cast<std::int64_t>(content.size()));
    // Each upload gets a final path of its own, so several in one test cannot compete for a name.
    in.meta_data["upload-final-path"] = (dir_ / "drive/docs" / (name + ".txt")).string();
    auto info = store_->NewUpload(ctx_, in);
    EXPECT_TRUE(info) << info.error().message();
    ScriptedBody body(content, false, 1 << 20);
    EXPECT_TRUE(store_->WriteChunk(ctx_, info->id, 0, body));
    return info->id;
  }
  // Asks the inner repository directly. GetUpload would not do, since it also reports an upload as
  // not found when only its bin file has gone.
  bool Recorded(const std::string& id) { return static_cast<bool>(records_->Load(ctx_, id)); }
};

TEST_F(ForgetFinishedTest, AFinishWhileTheDatabaseIsAwayLeavesNoRecordOnceItIsBack) {
  fs::create_directories(dir_ / "drive/docs");
  const std::string id = Received("during", "abc");
  away_->away = true;
  // Finishing succeeds although the record cannot be deleted: the file is already in place, and an
  // error would make the client believe it was not.
  ASSERT_TRUE(store_->FinishUpload(ctx_, id));
  EXPECT_EQ(ReadFile(dir_ / "drive/docs/during.txt"), "abc");
  ASSERT_TRUE(Recorded(id));
  // Still away: the record stays and is tried again.
  EXPECT_TRUE(store_->ForgetFinished(ctx_, false));
  // With false a removal that fails again is not an error, but with true the repository's failure
  // is passed on to the caller.
  EXPECT_FALSE(store_->ForgetFinished(ctx_, true));
  EXPECT_TRUE(Recorded(id));
  away_->away = false;
  // The store remembered the finished upload through the failed tries, removes its record now and
  // counts it; the next call has nothing left to do.
  EXPECT_THAT(store_->ForgetFinished(ctx_, false), pellix::testing::IsOkAndHolds(1));
  EXPECT_FALSE(Recorded(id));
  EXPECT_THAT(store_->ForgetFinished(ctx_, false), pellix::testing::IsOkAndHolds(0));
}

TEST_F(ForgetFinishedTest, ASweepRemovesOnlyRecordsWhoseBinFileLeftAFolderThatIsThere) {
  // Its bin file stays in place throughout, so the sweep must take it for an upload still in
  // progress.
  const std::string running = Received("running", "ab");
  const std::string crashed = Received("crashed", "abc");
  // A crash between the move and the removal of the record: the bin file has gone.
  fs::rename(dir_ / "drive/.tmp/crashed.bin", dir_ / "drive/crashed.txt");
  // An upload into a folder that is away (its pool not mounted) is not over.
  fs::create_directories(dir_ / "drive/.away");
  // Gets a staging folder of its own, so that the folder can disappear without touching the other
  // uploads.
  FileInfo elsewhere = Info("elsewhere", 3);
  elsewhere.meta_data["upload-bin-path"] = (dir_ / "drive/.away/elsewhere.bin").string();
  auto hidden = store_->NewUpload(ctx_, elsewhere);
  ASSERT_TRUE(hidden) << hidden.error().message();
  // Now the bin file is missing together with its folder, which tells nothing about whether the
  // upload is over.
  fs::remove_all(dir_ / "drive/.away");

  // With false only uploads that this store finished itself are considered, and the crashed one
  // was moved behind its back.
  EXPECT_THAT(store_->ForgetFinished(ctx_, false), pellix::testing::IsOkAndHolds(0));
  EXPECT_TRUE(Recorded(crashed));
  // The sweep finds one: crashed.bin is missing while .tmp is there. The upload in .away is kept
  // because its folder is missing too, and the running one because its file exists.
  EXPECT_THAT(store_->ForgetFinished(ctx_, true), pellix::testing::IsOkAndHolds(1));
  EXPECT_FALSE(Recorded(crashed));
  EXPECT_TRUE(Recorded(running));
  EXPECT_TRUE(Recorded(hidden->id));
  EXPECT_EQ(Bin("running"), "ab");
}

}  // namespace
}  // namespace tavix::fileupload
