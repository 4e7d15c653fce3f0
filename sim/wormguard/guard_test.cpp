// The rename rule of WORM drives: which folders count as holding a sealed file, and the
// wrapped renames of the preloaded library, called by a plain program it is loaded into.
#include "sim/wormguard/guard.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/testing/unseal.h"

namespace tavsim::wormguard {
namespace {

namespace fs = std::filesystem;

bool SetSeal(const fs::path& file, int flag, bool on) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | flag) : (flags & ~flag);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

void Put(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

class WormGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TAVIX_TEST_WORK");
    std::string tmpl = (fs::path(base != nullptr ? base : fs::temp_directory_path().c_str()) / "wormguard.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // Setting the attributes takes root and a file system that has them.
    Put(root_ / "probe", "p");
    if (!SetSeal(root_ / "probe", FS_IMMUTABLE_FL, true)) GTEST_SKIP() << "the immutable attribute cannot be set here (needs root)";
    ASSERT_TRUE(SetSeal(root_ / "probe", FS_IMMUTABLE_FL, false));
    fs::remove(root_ / "probe");
  }
  void TearDown() override {
    if (root_.empty()) return;
    tavsim::testing::Unseal(root_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The seal on `file` (below root), made as the stand-in makes it.
  void Seal(const fs::path& file, int flag = FS_IMMUTABLE_FL) { ASSERT_TRUE(SetSeal(root_ / file, flag, true)) << file; }

  // Runs `call` from `from` to `to` (below root) in a program with the library preloaded;
  // the call's errno (0 when it renamed).
  int PreloadedRename(const std::string& call, const fs::path& from, const fs::path& to) {
    const std::string env_preload = std::string("LD_PRELOAD=") + TAVSIM_WORMGUARD_PRELOAD;
    std::vector<std::string> args = {TAVSIM_WORMGUARD_RENAME_TOOL, call, (root_ / from).string(), (root_ / to).string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* envp[] = {const_cast<char*>(env_preload.c_str()), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execve(argv[0], argv.data(), envp);
      ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  fs::path root_;
};

// Which paths count as a folder holding a sealed file.
TEST_F(WormGuardTest, AFolderHoldsASealedFileOnlyThroughItsOwnTree) {
  Put(root_ / "deep/a/b/c/record.txt", "record");
  Seal("deep/a/b/c/record.txt");
  Put(root_ / "log/events.log", "line");
  Seal("log/events.log", FS_APPEND_FL);
  Put(root_ / "plain/a/b/note.txt", "note");
  fs::create_directories(root_ / "empty");
  Put(root_ / "outside/sealed.txt", "sealed");
  Seal("outside/sealed.txt");
  fs::create_directories(root_ / "links");
  fs::create_symlink(root_ / "outside/sealed.txt", root_ / "links/to-file");
  fs::create_symlink(root_ / "outside", root_ / "links/to-folder");
  fs::create_symlink(root_ / "deep", root_ / "link-to-deep");
  Put(root_ / "lifted/x/was-sealed.txt", "was");
  Seal("lifted/x/was-sealed.txt");
  ASSERT_TRUE(SetSeal(root_ / "lifted/x/was-sealed.txt", FS_IMMUTABLE_FL, false));

  struct Case {
    const char* path;
    bool holds;
  };
  const std::vector<Case> cases = {
      {"deep", true},                       // an immutable file four folders down
      {"deep/a/b", true},
      {"log", true},                        // append-only counts as sealed too
      {"plain", false},
      {"empty", false},
      {"links", false},                     // links to a sealed file or its folder elsewhere
      {"link-to-deep", false},              // a link itself moves alone
      {"deep/a/b/c/record.txt", false},     // a file: the kernel's own rule
      {"plain/a/b/note.txt", false},
      {"lifted", false},                    // a seal lifted when its retention ended
      {"missing", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FolderHoldsSealedFile(AT_FDCWD, (root_ / c.path).c_str()), c.holds) << c.path;
  }
  // Relative to an open folder, as the *at calls name it.
  const int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(FolderHoldsSealedFile(fd, "deep"));
  EXPECT_FALSE(FolderHoldsSealedFile(fd, "plain"));
  EXPECT_TRUE(FileIsSealed(fd, "outside/sealed.txt"));
  EXPECT_FALSE(FileIsSealed(fd, "links/to-file"));
  ::close(fd);
}

// A tree deeper than the walk goes is refused rather than let through unseen.
TEST_F(WormGuardTest, ATreeDeeperThanTheWalkCountsAsHolding) {
  fs::path deep = "tower";
  for (int i = 0; i <= kMaxDepth + 1; ++i) deep /= "d";
  fs::create_directories(root_ / deep);
  EXPECT_TRUE(FolderHoldsSealedFile(AT_FDCWD, (root_ / "tower").c_str()));
}

// Each wrapped call refuses a folder holding a sealed file with EPERM and leaves it where
// it was; a folder without one, a plain file and a link are renamed as always, and a
// folder whose seal was lifted moves again.
TEST_F(WormGuardTest, PreloadedRenamesRefuseOnlyFoldersHoldingASealedFile) {
  for (const std::string call : {"rename", "renameat", "renameat2"}) {
    SCOPED_TRACE(call);
    Put(root_ / "vault/keep/inner.txt", "inner");
    Seal("vault/keep/inner.txt");
    Put(root_ / "vault/open/free.txt", "free");
    Put(root_ / "vault/loose.txt", "loose");
    fs::create_symlink(root_ / "vault/keep", root_ / "vault/keep-link");

    EXPECT_EQ(PreloadedRename(call, "vault/keep", "vault/kept"), EPERM);
    EXPECT_TRUE(fs::exists(root_ / "vault/keep/inner.txt"));
    EXPECT_FALSE(fs::exists(root_ / "vault/kept"));
    // Moved elsewhere, or its parent folder renamed: the same.
    EXPECT_EQ(PreloadedRename(call, "vault/keep", "elsewhere"), EPERM);
    EXPECT_EQ(PreloadedRename(call, "vault", "vault2"), EPERM);
    EXPECT_TRUE(fs::exists(root_ / "vault/keep/inner.txt"));

    EXPECT_EQ(PreloadedRename(call, "vault/open", "vault/opened"), 0);
    EXPECT_TRUE(fs::exists(root_ / "vault/opened/free.txt"));
    EXPECT_EQ(PreloadedRename(call, "vault/loose.txt", "vault/moved.txt"), 0);
    EXPECT_TRUE(fs::exists(root_ / "vault/moved.txt"));
    EXPECT_EQ(PreloadedRename(call, "vault/keep-link", "vault/link2"), 0);
    EXPECT_TRUE(fs::is_symlink(root_ / "vault/link2"));
    // The sealed file itself: the kernel refuses, as without the library.
    EXPECT_EQ(PreloadedRename(call, "vault/keep/inner.txt", "vault/keep/other.txt"), EPERM);

    ASSERT_TRUE(SetSeal(root_ / "vault/keep/inner.txt", FS_IMMUTABLE_FL, false));
    EXPECT_EQ(PreloadedRename(call, "vault/keep", "vault/kept"), 0);
    EXPECT_TRUE(fs::exists(root_ / "vault/kept/inner.txt"));
    fs::remove_all(root_ / "vault");
  }
}

// An exchange moves both folders: either holding a sealed file refuses it.
TEST_F(WormGuardTest, AnExchangeIsRefusedWhenEitherSideHoldsASealedFile) {
  Put(root_ / "sealed/inner.txt", "inner");
  Seal("sealed/inner.txt");
  Put(root_ / "free/a.txt", "a");
  Put(root_ / "other/b.txt", "b");
  EXPECT_EQ(PreloadedRename("exchange", "free", "sealed"), EPERM);
  EXPECT_EQ(PreloadedRename("exchange", "sealed", "free"), EPERM);
  EXPECT_TRUE(fs::exists(root_ / "sealed/inner.txt"));
  EXPECT_EQ(PreloadedRename("exchange", "free", "other"), 0);
  EXPECT_TRUE(fs::exists(root_ / "free/b.txt"));
}

}  // namespace
}  // namespace tavsim::wormguard
