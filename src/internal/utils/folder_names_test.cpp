#include "internal/utils/folder_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/strchecker/strchecker.h"
#include "internal/utils/version_suffix.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::utils {
namespace {

namespace fs = std::filesystem;

// Whether `name` is taken in `dir` by the keeper's names; nullopt when it did not keep
// the folder (the caller would have read the folder itself).
std::optional<bool> Taken(FolderNames& names, const fs::path& dir, std::string_view name) {
  std::optional<bool> got;
  if (!names.With(dir.string() + "/", [&](const FolderNames::Taken& taken) { got = taken(name); })) return std::nullopt;
  return got;
}

// Made the way the file servers and a shell make them: plain calls, not through the keeper.
void Make(const fs::path& p) { std::ofstream(p) << "x"; }

TEST(FolderNames, ChangesMadeBesideTheKeeperAreSeenAtTheNextUse) {
  pellix::testing::TempDir dir("names");
  Make(dir / "Report.docx");
  fs::create_directory(dir / "Photos");
  FolderNames names;
  ASSERT_EQ(Taken(names, dir, "report.DOCX"), true);
  EXPECT_EQ(Taken(names, dir, "PHOTOS"), true);
  EXPECT_EQ(Taken(names, dir, "Other.docx"), false);
  EXPECT_EQ(names.Folders(), 1u);

  struct Case {
    const char* what;
    std::function<void()> change;
    const char* name;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"a file made", [&] { Make(dir / "OTHER.docx"); }, "other.docx", true},
      {"a file removed", [&] { fs::remove(dir / "Report.docx"); }, "report.docx", false},
      {"a name renamed away", [&] { fs::rename(dir / "OTHER.docx", dir / "Moved.docx"); }, "other.docx", false},
      {"... and the name it took", [] {}, "MOVED.DOCX", true},
      {"a folder made", [&] { fs::create_directory(dir / "Music"); }, "music", true},
      {"a folder removed", [&] { fs::remove(dir / "Photos"); }, "photos", false},
      {"a name moved in from elsewhere", [&] {
         pellix::testing::TempDir other("names-other");
         Make(other / "Inbox.txt");
         fs::rename(other / "Inbox.txt", dir / "Inbox.txt");
       },
       "inbox.TXT", true},
      {"a link made", [&] { fs::create_symlink("nowhere", dir / "Link"); }, "link", true},
      {"non-ASCII letters", [&] { Make(dir / "\xc3\x89t\xc3\xa9"); }, "\xc3\xa9t\xc3\xa9", true},
  };
  for (const auto& c : cases) {
    c.change();
    EXPECT_EQ(Taken(names, dir, c.name), c.taken) << c.what;
  }
  EXPECT_EQ(names.Folders(), 1u);  // kept all along, never read again
}

TEST(FolderNames, ANameStaysTakenWhileAnotherSpellingOfItIsLeft) {
  pellix::testing::TempDir dir("names");
  Make(dir / "notes");
  Make(dir / "NOTES");
  FolderNames names;
  ASSERT_EQ(Taken(names, dir, "Notes"), true);
  fs::remove(dir / "NOTES");
  EXPECT_EQ(Taken(names, dir, "Notes"), true);
  fs::remove(dir / "notes");
  EXPECT_EQ(Taken(names, dir, "Notes"), false);
  Make(dir / "nOtEs");
  EXPECT_EQ(Taken(names, dir, "Notes"), true);
}

TEST(FolderNames, APathNamingAnotherFolderNowIsReadAnew) {
  pellix::testing::TempDir root("names");
  const fs::path dir = root / "drive";
  fs::create_directory(dir);
  Make(dir / "old.txt");
  FolderNames names;
  ASSERT_EQ(Taken(names, dir, "OLD.txt"), true);
  // The kept folder moved away and another made at its path.
  fs::rename(dir, root / "elsewhere");
  fs::create_directory(dir);
  Make(dir / "new.txt");
  EXPECT_EQ(Taken(names, dir, "old.txt"), false);
  EXPECT_EQ(Taken(names, dir, "NEW.txt"), true);
  // The moved one keeps its own names under its new path.
  EXPECT_EQ(Taken(names, root / "elsewhere", "Old.TXT"), true);
  // A folder removed is let go.
  fs::remove_all(root / "elsewhere");
  EXPECT_EQ(Taken(names, root / "elsewhere", "old.txt"), std::nullopt);
  EXPECT_EQ(Taken(names, dir, "new.txt"), true);
  EXPECT_EQ(names.Folders(), 1u);
}

TEST(FolderNames, ChangesPastTheKernelsQueueAreStillSeen) {
  long queued = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  if (queued > 200000) GTEST_SKIP() << "the kernel queues " << queued << " reports";
  pellix::testing::TempDir dir("names");
  FolderNames names;
  ASSERT_EQ(Taken(names, dir, "file-0"), false);
  // More changes than the kernel keeps for one reader: it drops the rest and says so.
  const long made = queued + 100;
  for (long i = 0; i < made; ++i) {
    const std::string p = (dir / ("File-" + std::to_string(i))).string();
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  EXPECT_EQ(Taken(names, dir, "file-0"), true);
  EXPECT_EQ(Taken(names, dir, "FILE-" + std::to_string(made - 1)), true);
  EXPECT_EQ(Taken(names, dir, "file-" + std::to_string(made)), false);
}

TEST(FolderNames, LimitsLeaveTheFolderToItsCaller) {
  pellix::testing::TempDir a("names");
  pellix::testing::TempDir b("names");
  for (int i = 0; i < 5; ++i) Make(a / ("a-" + std::to_string(i)));
  Make(b / "b");
  {
    FolderNames names({.max_folders = 8, .max_names = 3});
    EXPECT_EQ(Taken(names, a, "A-1"), std::nullopt);  // more names than allowed
    EXPECT_EQ(Taken(names, b, "B"), true);
  }
  {
    FolderNames names({.max_folders = 1});
    EXPECT_EQ(Taken(names, a, "A-1"), true);
    EXPECT_EQ(Taken(names, b, "B"), true);
    EXPECT_EQ(names.Folders(), 1u);
    EXPECT_EQ(names.Names(), 1u);
    EXPECT_EQ(Taken(names, a, "a-4"), true);  // listed again
  }
  {
    FolderNames names({.idle = std::chrono::seconds(0)});
    EXPECT_EQ(Taken(names, a, "A-1"), true);
    EXPECT_EQ(Taken(names, b, "B"), true);
    EXPECT_EQ(names.Folders(), 1u);  // the other was let go as idle
    names.LetGoIdle();
    EXPECT_EQ(names.Folders(), 0u);
    EXPECT_EQ(names.Names(), 0u);
  }
  {
    FolderNames names({.idle = std::chrono::seconds(3600)});
    EXPECT_EQ(Taken(names, a, "A-1"), true);
    names.LetGoIdle();
    EXPECT_EQ(names.Folders(), 1u);  // in use
  }
  EXPECT_EQ(Taken(*std::make_unique<FolderNames>(), a / "missing", "x"), std::nullopt);
}

// What a finish does: picks a free name under the name's lock and puts its file there.
TEST(FolderNames, FinishesOfOneNameFromManyThreadsEachGetAFreeName) {
  pellix::testing::TempDir dir("names");
  Make(dir / "Same.txt");
  std::mutex name_lock;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::lock_guard lock(name_lock);
        const std::string to = AddVersionSuffixCaseInsensitive((dir / (t % 2 ? "same.TXT" : "SAME.txt")).string(), false);
        const int fd = ::open(to.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << to;
        ::close(fd);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> lower;
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    ++files;
    lower.insert(strchecker::ToLower(e.path().filename().string()));
  }
  EXPECT_EQ(files, 201u);
  EXPECT_EQ(lower.size(), files);  // no two differ only in case
  EXPECT_TRUE(lower.contains("same (200).txt"));
}

}  // namespace
}  // namespace tavix::utils
