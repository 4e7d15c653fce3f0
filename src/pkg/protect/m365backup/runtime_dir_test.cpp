/*
 * Runs EnsureRuntimeDir against what may already stand at the path: a case plants something in a
 * temporary folder, calls the function, and then looks at the status and at the mode the folder is
 * left with. The second test needs root, because handing a folder to another user is a privileged
 * act, and it is skipped otherwise.
 */
#include "pkg/protect/m365backup/runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/testing/temp_dir.h"

namespace tavix::m365backup {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// lstat describes the entry itself, so a link would show its own mode and not its target's. The
// mask 07777 drops the file type and keeps the permission bits with setuid, setgid and sticky.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(RuntimeDir, OnlyAFolderOfOursBecomesTheRuntimeFolder) {
  pellix::testing::TempDir tmp{"m365-runtime"};
  struct Case {
    std::string name;
    std::function<fs::path()> plant;  // what is at the path before; returns the path
    std::string error;                // empty: accepted, then mode 0700
  };
  const std::vector<Case> cases{
      {"missing, with missing parents", [&] { return tmp.path() / "a" / "b" / "run"; }, ""},
      {"an open folder of ours",
       [&] {
         fs::create_directories(tmp.path() / "open");
         fs::permissions(tmp.path() / "open", fs::perms::all);
         return tmp.path() / "open";
       },
       ""},
      {"a link to a folder of ours",
       [&] {
         fs::create_directories(tmp.path() / "target");
         // The target alone would be accepted, so a refusal can come from nothing but the link.
         fs::create_directory_symlink(tmp.path() / "target", tmp.path() / "link");
         return tmp.path() / "link";
       },
       "a symbolic link"},
      {"a file",
       [&] {
         std::ofstream(tmp.path() / "file") << "x";
         return tmp.path() / "file";
       },
       "not a folder"},
      {"a relative path", [] { return fs::path("run/m365"); }, "not an absolute path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = c.plant();
    auto st = EnsureRuntimeDir(p);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(p)));
      EXPECT_EQ(ModeOf(p), 0700u);
      EXPECT_TRUE(EnsureRuntimeDir(p));  // again: the same folder
    } else {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().message(), HasSubstr(c.error));
    }
  }
}

TEST(RuntimeDir, AFolderPlantedByAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  pellix::testing::TempDir tmp{"m365-runtime"};
  const fs::path planted = tmp.path() / "planted";
  fs::create_directories(planted);
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  ::chmod(planted.c_str(), 0777);
  auto st = EnsureRuntimeDir(planted);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("owned by another user"));
  // The refusal has to come before any change of mode, so the foreign folder still has its 0777.
  EXPECT_EQ(ModeOf(planted), 0777u);
}

}  // namespace
}  // namespace tavix::m365backup
