/*
 * Runs the scan and the wait against the test process's real proc folder, with files in a
 * temporary tree that imitates two pools, "p1" and "p10". The names share their leading text on
 * purpose, since the scan compares plain text. Descriptors and mappings are tested apart, because
 * a file can be held by either alone.
 */
#include "internal/api/firmwarehooks/fdwait.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "pellix/testing/temp_dir.h"

namespace tavix::api::firmwarehooks {
namespace {

namespace fs = std::filesystem;

class FDWait : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(tmp_.path());
    fs::create_directories(root_ / "volume" / "p1");
    fs::create_directories(root_ / "volume" / "p10");
    std::ofstream(root_ / "volume" / "p1" / "f") << std::string(8192, 'x');
    std::ofstream(root_ / "volume" / "p10" / "f") << "y";
  }
  // Closes what Open() handed out, also after a failed assertion.
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
  }
  int Open(const fs::path& p, int flags = O_RDONLY) {
    int fd = ::open(p.c_str(), flags | O_CLOEXEC);
    EXPECT_GE(fd, 0) << p;
    fds_.push_back(fd);
    return fd;
  }
  // With `slash` false the prefix for "p1" is also the beginning of every path in "p10".
  std::string Prefix(const char* pool, bool slash = true) const {
    return (root_ / "volume" / pool).string() + (slash ? "/" : "");
  }

  pellix::testing::TempDir tmp_;
  fs::path root_;
  std::vector<int> fds_;
};

// The directory case is not held because its link target ends in "p1", without the slash that the
// prefix asks for.
TEST_F(FDWait, DescriptorsCountByTextPrefix) {
  struct Case {
    std::string name;
    fs::path open;
    bool directory;
    std::string prefix;
    bool held;
  };
  const std::vector<Case> cases = {
      {"nothing open", {}, false, Prefix("p1"), false},
      {"a file under the pool", root_ / "volume/p1/f", false, Prefix("p1"), true},
      {"a sibling with the same leading text, with the closing slash", root_ / "volume/p10/f", false, Prefix("p1"), false},
      {"a sibling with the same leading text, without it", root_ / "volume/p10/f", false, Prefix("p1", false), true},
      {"the mount directory itself", root_ / "volume/p1", true, Prefix("p1"), false},
  };
  for (const auto& c : cases) {
    int fd = -1;
    if (!c.open.empty()) fd = ::open(c.open.c_str(), (c.directory ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC);
    auto refs = SelfRefsUnderPath(c.prefix);
    ASSERT_TRUE(refs) << refs.error().message();
    EXPECT_EQ(!refs->fds.empty(), c.held) << c.name;
    // Closed before the next case: a descriptor left on p1/f would make the sibling case after it
    // read as held.
    if (fd >= 0) ::close(fd);
  }
}

TEST_F(FDWait, ReturnsAtOnceWhenNothingIsHeld) {
  EXPECT_TRUE(WaitForFDsReleased(pellix::Context::Background(), Prefix("p1")));
}

// A mapping outlives the descriptor it was made from, so after the close the file shows up in the
// maps list alone.
TEST_F(FDWait, AMappingKeepsItWaitingWithoutADescriptor) {
  int fd = ::open((root_ / "volume/p1/f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* map = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  ::close(fd);
  auto refs = SelfRefsUnderPath(Prefix("p1"));
  ASSERT_TRUE(refs);
  EXPECT_TRUE(refs->fds.empty());
  ASSERT_EQ(refs->maps.size(), 1u);

  // An ended context fails after the first scan and names what it found.
  auto [ended, cancel] = pellix::WithCancel(pellix::Context::Background());
  // Cancelled before the call, so the wait fails at its first pause and the test does not depend
  // on timing.
  cancel();
  auto st = WaitForFDsReleased(ended, Prefix("p1"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("fds still held under " + Prefix("p1")), std::string::npos) << st.error().message();
  EXPECT_NE(st.error().message().find("volume/p1/f"), std::string::npos) << st.error().message();

  // Released while the waiter waits: it returns.
  std::jthread release([&] {
    // Scans fall at about 0, 5, 15 and 35 ms, so the first ones still see the mapping and a later
    // one finds it gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ::munmap(map, 4096);
  });
  // The limit turns a wait that never ends into a failed test instead of a hanging one.
  auto [c, cancel2] = pellix::WithTimeout(pellix::Context::Background(), std::chrono::seconds(60));
  EXPECT_TRUE(WaitForFDsReleased(c, Prefix("p1")));
  cancel2();
}

// The scan error is returned before any pause; the background context, which never ends, would not
// stop a loop that retried.
TEST_F(FDWait, AnUnreadableProcFolderFails) {
  auto st = WaitForFDsReleased(pellix::Context::Background(), Prefix("p1"), (root_ / "no-proc").string());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("scan /proc/self for ")) << st.error().message();
}

}  // namespace
}  // namespace tavix::api::firmwarehooks
