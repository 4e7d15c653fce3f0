/*
 * Drives the choice between ZFS and Btrfs end to end with a temporary folder as host root, a fake
 * tools detector and a log kept in memory. The hardware file and the force flag feed the
 * expectation, the detector's answer then confirms or stops it, and the stored result is read
 * back. Because that result is shared by the whole process, the fixture clears it around each
 * test. The parsing and retention rules are checked with tables of inputs beside it.
 */
#include "pkg/storage/kind.h"

#include <gtest/gtest.h>

#include "pellix/testing/temp_dir.h"

namespace tavix::pkg::storage {
namespace {

namespace logger = pellix::logger;

// Stands in for the ZFS tools with fixed answers; by default there are no tools and no version.
// The counter rises in the availability call alone, which is enough to show whether validation was
// started.
struct FakeDetector final : ZfsDetector {
  FakeDetector(bool available = false, std::optional<ZFSVersionInfo> version = std::nullopt)
      : available(available), version(std::move(version)) {}
  bool available;
  std::optional<ZFSVersionInfo> version;
  int asked = 0;
  bool IsZFSAvailable() override {
    ++asked;
    return available;
  }
  ZFSSystemInfo GetSystemInfo() override { return {.zfs_available = available, .version = version}; }
};

// Resets the decision both before and after a test, so neither an earlier test nor a later one
// sees a leftover type. Member order matters: the log needs the writer, and the settings take
// their path from the temporary folder, so both sources are declared first.
struct KindTest : ::testing::Test {
  KindTest() { ResetFileSystemTypeForTest(); }
  ~KindTest() override { ResetFileSystemTypeForTest(); }
  std::shared_ptr<logger::MemoryWriter> lines = std::make_shared<logger::MemoryWriter>();
  logger::LoggerPtr log = logger::NewWithWriter(logger::Level::kDebug, lines);
  pellix::testing::TempDir root{"storage-kind"};
  Settings settings{.host_root = root.path().string()};
  // Looks for a substring in whatever was logged since the fixture was built; it tells that a text
  // appeared, not when or how often.
  bool Logged(std::string_view text) {
    for (const auto& l : lines->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  void Info(std::string_view text) { root.Write("proc/tsrnhal/system.info", text); }
};

TEST_F(KindTest, HardwareInfoLines) {
  // The repeated shortname ends as KV2, and "empty=" keeps its key with an empty value, which
  // differs from "noequals", whose key is absent.
  auto info = ParseHardwareInfo("# comment\n\n  systemid =  a6f2 \nshortname=KV\nnoequals\nshortname = KV2\nempty=\n");
  EXPECT_EQ(info.at("systemid"), "a6f2");
  EXPECT_EQ(info.at("shortname"), "KV2");
  EXPECT_EQ(info.at("empty"), "");
  EXPECT_FALSE(info.contains("noequals"));
  // An empty root and "/" must give the same absolute path, and a trailing slash must not be
  // doubled.
  EXPECT_EQ(HardwareInfoPath("/"), "/proc/tsrnhal/system.info");
  EXPECT_EQ(HardwareInfoPath(""), "/proc/tsrnhal/system.info");
  EXPECT_EQ(HardwareInfoPath("/host/"), "/host/proc/tsrnhal/system.info");
}

TEST_F(KindTest, ExpectationFromTheHardwareInfoFile) {
  struct Case {
    std::string what;
    std::optional<std::string> file;
    bool force;
    bool expected;
    std::string logged;
  };
  // The id is read as hexadecimal without a prefix and logged in decimal: a6f2 gives 42738 and
  // ea15 gives 59925. A missing or unparsable id means ZFS is not expected, unless it is forced.
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, false, false, "failed to read system info file"},
      {"forced without a file", std::nullopt, true, true, "storage configuration: forceZFS=true"},
      {"the ZFS model among comments", "# hw\n\n  systemid  =  a6f2  \nshortname = KV\n", false, true,
       "detected KV hardware (SysID: 42738), expected ZFS=false"},
      {"upper-case digits", "systemid=A6F2\n", false, true, "SysID: 42738"},
      {"another model", "systemid=ea15\nshortname=UNVR\n", false, false, "detected UNVR hardware (SysID: 59925)"},
      {"a 0x prefix does not parse", "systemid=0xa6f2\n", false, false, "failed to parse systemid 0xa6f2"},
      {"no systemid", "shortname=X\n", false, false, "(SysID: 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The folder is shared by the loop, so the previous file has to go or a case without a file
    // would read it.
    std::filesystem::remove_all(root / "proc");
    if (c.file) Info(*c.file);
    // A copy per case keeps the force flag from leaking into the next one.
    Settings s = settings;
    s.force_zfs = c.force;
    EXPECT_EQ(IsExpectedZFS(*log, s), c.expected);
    EXPECT_TRUE(Logged(c.logged)) << c.logged;
  }
}

TEST_F(KindTest, ForcedZfsWithoutToolsStopsTheStartUp) {
  settings.force_zfs = true;
  FakeDetector none;
  auto got = DecideFileSystemType(*log, settings, none);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "validate ZFS requirements failed: ZFS is not available on this system - ensure ZFS is installed and "
            "kernel modules are loaded");
  EXPECT_TRUE(Logged("validate ZFS requirements failed"));
  // A failed decision stores nothing, so the type still reads as undecided.
  EXPECT_EQ(GetFileSystemType(), "");
}

TEST_F(KindTest, IncompatibleVersionStopsTheStartUp) {
  Info("systemid=a6f2\n");
  // The tools are available here, so it is the version check that has to refuse.
  FakeDetector old(true, ParseZFSVersion(*log, "zfs-2.0.7-1\nzfs-kmod-2.0.7-1\n"));
  auto got = IsSupportZFS(*log, settings, old);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "validate ZFS requirements failed: ZFS version 2.0.7 is not compatible with expected version (requires "
            "2.1.x or 2.2.x)");
}

TEST_F(KindTest, OtherConsolesRunBtrfsWithoutAskingForZfs) {
  FakeDetector detector(true);
  auto got = DecideFileSystemType(*log, settings, detector);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "Btrfs");
  EXPECT_EQ(GetFileSystemType(), "Btrfs");
  // Without the expectation the detector is not consulted, even though this one would report ZFS
  // as available.
  EXPECT_EQ(detector.asked, 0);
  // Decided once: a later call keeps it even when ZFS would now be expected.
  settings.force_zfs = true;
  EXPECT_EQ(*DecideFileSystemType(*log, settings, detector), "Btrfs");
}

TEST_F(KindTest, ForcedZfsWithWorkingToolsChoosesZfs) {
  settings.force_zfs = true;
  FakeDetector working(true, ParseZFSVersion(*log, "zfs-2.2.3-1\nzfs-kmod-2.2.3-1"));
  auto got = DecideFileSystemType(*log, settings, working);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "ZFS");
  EXPECT_EQ(GetFileSystemType(), "ZFS");
  EXPECT_TRUE(Logged("  Version: 2.2.3"));
}

TEST_F(KindTest, ZfsVersions) {
  struct Case {
    std::string output, full;
    int major, minor, patch;
    bool compatible;
    std::string logged;
  };
  // Any 2.x from 2.1 on is accepted, with 2.3.1 merely logged as newer than tested. Output without
  // a readable version keeps its first line as the full version and leaves the numbers at 0.
  const std::vector<Case> cases = {
      {"zfs-2.2.3-1\nzfs-kmod-2.2.3-1\n", "2.2.3", 2, 2, 3, true, "is compatible with KORV hardware"},
      {"zfs-2.1.0", "2.1.0", 2, 1, 0, true, "is compatible"},
      {"zfs-2.0.7", "2.0.7", 2, 0, 7, false, "too old for KORV"},
      {"zfs-3.0.0", "3.0.0", 3, 0, 0, false, "major version 3 not supported"},
      {"zfs-2.3.1", "2.3.1", 2, 3, 1, true, "newer than tested versions"},
      {"zfs-custom build\nother", "zfs-custom build", 0, 0, 0, false, "could not parse ZFS version from"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto v = ParseZFSVersion(*log, c.output);
    EXPECT_EQ(v.full_version, c.full);
    EXPECT_EQ(v.major, c.major);
    EXPECT_EQ(v.minor, c.minor);
    EXPECT_EQ(v.patch, c.patch);
    EXPECT_EQ(v.compatible, c.compatible);
    EXPECT_TRUE(Logged(c.logged));
  }
}

// Retention drives: only the ZFS model on the ZFS stack; the same model forced to Btrfs,
// other consoles on ZFS and hardware not reported yet are refused.
TEST(WormSupport, OnlyTheZfsModelOnTheZfsStack) {
  struct Case {
    std::string_view kind;
    std::int64_t sysid;
    bool want;
  };
  // The kind is matched exactly, so lower-case "zfs" and an undecided, empty kind are refused even
  // on the right model.
  const Case cases[] = {
      {kFileSystemZFS, kZfsModelSystemID, true},
      {kFileSystemBtrfs, kZfsModelSystemID, false},
      {kFileSystemZFS, 61712, false},
      {kFileSystemZFS, 0, false},
      {"zfs", kZfsModelSystemID, false},
      {"", kZfsModelSystemID, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WormSupported(c.kind, c.sysid), c.want) << c.kind << " " << c.sysid;
  }
}

}  // namespace
}  // namespace tavix::pkg::storage
