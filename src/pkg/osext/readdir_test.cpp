/*
 * Runs ReadDir and ReadDirAt over real temporary folders and checks two things together: that the
 * visitor gets the right entries, and that no descriptor outlives a listing. The second check
 * compares counts of the process's open descriptors taken before, during and after a call. Folders
 * are sized past kReadDirBatch where the step from one batch to the next matters.
 */
#include "pkg/osext/readdir.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "pellix/testing/temp_dir.h"

namespace tavix::osext {
namespace {

namespace fs = std::filesystem;

// The iterator's own descriptor is counted as well. It adds the same amount to every call, so only
// differences between two counts mean anything.
std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(OsextReadDir, LargeFolderWholeAndStoppedEarly) {
  pellix::testing::TempDir dir("readdir");
  // 4097 files and the folder "sub" make 4098 entries, so the second batch holds just two.
  const int count = static_cast<int>(kReadDirBatch) + 1;  // one entry past a full batch
  for (int i = 0; i < count; ++i) {
    const int fd = ::open((dir / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  fs::create_directory(dir / "sub");
  const auto ctx = pellix::Context::Background();

  std::set<std::string> names;
  int dirs = 0;
  auto whole = ReadDir(ctx, dir.path().string(), [&](const DirEntry& e) {
    // A set alone would hide an entry delivered twice, for instance at the batch boundary; the
    // insert result shows it.
    EXPECT_TRUE(names.insert(e.name).second) << "twice: " << e.name;
    dirs += e.IsDir() ? 1 : 0;
    return true;
  });
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(names.size(), static_cast<std::size_t>(count) + 1);
  EXPECT_EQ(dirs, 1);
  EXPECT_FALSE(names.contains(".") || names.contains(".."));

  const std::size_t before = OpenDescriptors();
  int seen = 0;
  // Counting inside the visitor shows the descriptor is held while entries are delivered; the
  // count after the call shows that stopping early releases it.
  auto stopped = ReadDir(ctx, dir.path().string(), [&](const DirEntry&) {
    ++seen;
    EXPECT_EQ(OpenDescriptors(), before + 1);  // the listing's own descriptor is open
    return false;
  });
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(OsextReadDir, Failures) {
  pellix::testing::TempDir dir("readdir");
  fs::create_directory(dir / "real");
  dir.Write("real/a", "x");
  // The link points to a listable folder, so its failure shows that the last component is not
  // followed.
  fs::create_directory_symlink(dir / "real", dir / "link");
  const auto file = dir.Write("file", "x");
  const auto ctx = pellix::Context::Background();
  const std::size_t before = OpenDescriptors();
  auto none = [](const DirEntry&) { return true; };

  struct Case {
    std::string name;
    fs::path path;
    bool not_found;
  };
  for (const auto& c : {Case{"missing", dir / "missing", true}, Case{"a link", dir / "link", false},
                        Case{"a file", file, false}}) {
    auto r = ReadDir(ctx, c.path.string(), none);
    ASSERT_FALSE(r) << c.name;
    // A link and a plain file exist, so their errors must stay distinct from the one for a missing
    // path.
    EXPECT_EQ(pellix::Is(r.error(), pellix::kNotFound), c.not_found) << c.name << ": " << r.error().message();
  }

  auto [cancelled, cancel] = pellix::WithCancel(ctx);
  // Cancelled before the call: the folder still opens, but the context is checked ahead of the
  // first batch, so the visitor never runs and the descriptor is closed again.
  cancel();
  int seen = 0;
  auto r = ReadDir(cancelled, (dir / "real").string(), [&](const DirEntry&) { return ++seen, true; });
  ASSERT_FALSE(r);
  EXPECT_TRUE(pellix::Is(r.error(), pellix::kCanceled));
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(OsextReadDir, AtDescriptorLeavesItOpen) {
  pellix::testing::TempDir dir("readdir");
  dir.Write("a", "x");
  dir.Write("b", "x");
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto ctx = pellix::Context::Background();
  for (int round = 0; round < 2; ++round) {  // each listing starts from the first entry
    std::set<std::string> names;
    auto r = ReadDirAt(ctx, fd, [&](const DirEntry& e) { return names.insert(e.name), true; });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(names, (std::set<std::string>{"a", "b"}));
  }
  // F_GETFD would give -1 had a listing closed the descriptor.
  EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);
  ::close(fd);
}

TEST(OsextReadDir, AtAPathDescriptorListsWholeEachTime) {
  pellix::testing::TempDir dir("readdir");
  // Long names: the records of the folder fill several of the kernel reads a listing makes,
  // and more than one batch.
  const std::string stem(120, 'n');
  std::set<std::string> want;
  // Each record takes about 144 bytes, so the 32 KiB buffer holds some 227 of them and 4396 files
  // need about twenty reads.
  for (std::size_t i = 0; i < kReadDirBatch + 300; ++i) {
    const std::string name = stem + std::to_string(i);
    const int fd = ::open((dir / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    want.insert(name);
  }
  fs::create_directory(dir / "sub");
  want.insert("sub");
  // A descriptor that only names the folder (as a held folder is) is read through one of its own.
  const int fd = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // An O_PATH descriptor cannot be read itself, so the listing works only through the fresh open
  // of "." in ReadDirAt.
  ASSERT_GE(fd, 0);
  const auto ctx = pellix::Context::Background();
  const std::size_t open_before = OpenDescriptors();
  for (const char* round : {"first", "again", "after a listing stopped early"}) {
    // A multiset keeps repeats, so an entry listed twice fails the comparison just as a lost one
    // does.
    std::multiset<std::string> names;
    bool sub_is_dir = false;
    auto r = ReadDirAt(ctx, fd, [&](const DirEntry& e) {
      names.insert(e.name);
      if (e.name == "sub") sub_is_dir = e.IsDir();
      return true;
    });
    ASSERT_TRUE(r) << round << ": " << r.error().message();
    EXPECT_EQ(names, std::multiset<std::string>(want.begin(), want.end())) << round;
    EXPECT_TRUE(sub_is_dir) << round;
    EXPECT_EQ(OpenDescriptors(), open_before) << round << ": the listing closes what it opened";
    // A listing that stops early leaves nothing behind for the next.
    int seen = 0;
    // Returns false at the third entry, when a whole batch has already been read from the kernel;
    // the next round must still begin at the first entry.
    ASSERT_TRUE(ReadDirAt(ctx, fd, [&](const DirEntry&) { return ++seen < 3; }));
    EXPECT_EQ(seen, 3);
  }
  EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC) << "the descriptor stays the caller's";
  ::close(fd);
}

}  // namespace
}  // namespace tavix::osext
