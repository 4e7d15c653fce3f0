// Where a pool's I/O is measured: a block device's stat line, the loop device of an
// image, and a pool meter over a stand-in /sys/block and a real folder.
#include "sim/fwstorage/meter.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pellix/testing/temp_dir.h"

namespace tavsim::fwstorage {
namespace {

namespace fs = std::filesystem;

void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(BlockStatTest, ReadsTheCountersOfAStatLine) {
  struct Case {
    std::string text;
    std::optional<Io> want;
  };
  const std::vector<Case> cases = {
      // read I/Os, merges, sectors, ticks; write I/Os, merges, sectors, ticks; in flight, ...
      {"     1234        5    67890      100     4321        6    98765      200        0      300      400        0        0        0        0\n",
       Io{.read_bytes = 67890ull * 512, .write_bytes = 98765ull * 512, .read_ops = 1234, .write_ops = 4321}},
      {"1 0 8 0 2 0 16 0 0 0 0", Io{.read_bytes = 4096, .write_bytes = 8192, .read_ops = 1, .write_ops = 2}},
      {"0 0 0 0 0 0 0\n", Io{}},
      {"18446744073709551615 0 1 0 1 0 1", Io{.read_bytes = 512, .write_bytes = 512, .read_ops = 18446744073709551615ull, .write_ops = 1}},
      {"1 2 3 4 5 6\n", std::nullopt},  // too few fields
      {"", std::nullopt},
      {"1 2 x 4 5 6 7", std::nullopt},
      {"1 2 3 4 5 6 -7", std::nullopt},
      {"1 2 3\n4 5 6 7", std::nullopt},  // one line only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseBlockStat(c.text), c.want);
  }
}

TEST(LoopDeviceTest, FindsTheDeviceByItsBackingFile) {
  pellix::testing::TempDir dir("loopdev");
  const std::string image = (dir / "images" / "p1.img").string();
  Write(dir / "images" / "p1.img", "");
  Write(dir / "sys" / "block" / "loop0" / "loop" / "backing_file", "/elsewhere/other.img\n");
  Write(dir / "sys" / "block" / "loop7" / "loop" / "backing_file", image + "\n");
  Write(dir / "sys" / "block" / "sda" / "stat", "1 0 8 0 2 0 16 0 0 0 0\n");
  fs::create_directories(dir / "sys" / "block" / "loop3");  // a free loop device: no backing file
  const std::string sys = (dir / "sys" / "block").string();

  EXPECT_EQ(LoopDeviceOf(sys, image), "loop7");
  // The path may name the image through a folder link.
  fs::create_symlink(dir / "images", dir / "linked");
  EXPECT_EQ(LoopDeviceOf(sys, (dir / "linked" / "p1.img").string()), "loop7");
  EXPECT_EQ(LoopDeviceOf(sys, (dir / "images" / "p2.img").string()), std::nullopt);
  EXPECT_EQ(LoopDeviceOf((dir / "nosuch").string(), image), std::nullopt);
}

class PoolMeterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "sandbox" / "volume" / "p1");
    fs::create_directories(dir_ / "sandbox" / "volume" / "p2");
    Write(dir_ / "p2.img", "");
    Write(dir_ / "sys" / "block" / "loop1" / "loop" / "backing_file", (dir_ / "p2.img").string() + "\n");
    Stat(0, 0, 0, 0);
    auto tree = core::Tree::Open((dir_ / "sandbox").string(), false);
    ASSERT_TRUE(tree) << tree.error().message();
    tree_.emplace(std::move(*tree));
  }
  void Stat(std::uint64_t reads, std::uint64_t read_sectors, std::uint64_t writes, std::uint64_t write_sectors,
            const std::string& loop = "loop1") {
    Write(dir_ / "sys" / "block" / loop / "stat",
          fmt::format("{} 0 {} 0 {} 0 {} 0 0 0 0\n", reads, read_sectors, writes, write_sectors));
  }
  std::map<std::string, Io> Measure() {
    return meter_.Measure(*tree_, {{"p1", (dir_ / "sandbox" / "volume" / "p1").string(), ""},
                                   {"p2", (dir_ / "sandbox" / "volume" / "p2").string(), (dir_ / "p2.img").string()}});
  }

  pellix::testing::TempDir dir_{"poolmeter"};
  PoolMeter meter_{(dir_ / "sys" / "block").string()};
  std::optional<core::Tree> tree_;
};

TEST_F(PoolMeterTest, AnImagePoolCountsWhatItsLoopDeviceDid) {
  Stat(10, 80, 20, 4096);  // what the device did before the first measure
  EXPECT_TRUE(Measure().empty()) << "the first measure takes the baseline";
  Stat(15, 120, 30, 6144);
  auto got = Measure();
  ASSERT_TRUE(got.contains("p2"));
  EXPECT_EQ(got["p2"], (Io{.read_bytes = 40 * 512, .write_bytes = 2048 * 512, .read_ops = 5, .write_ops = 10}));
  EXPECT_TRUE(Measure().empty()) << "nothing new";

  // Mounted again on another device, whose counters start low: a new baseline.
  fs::remove_all(dir_ / "sys" / "block" / "loop1");
  Write(dir_ / "sys" / "block" / "loop4" / "loop" / "backing_file", (dir_ / "p2.img").string() + "\n");
  Stat(1, 8, 1, 8, "loop4");
  EXPECT_TRUE(Measure().empty());
  Stat(1, 8, 3, 24, "loop4");
  EXPECT_EQ(Measure()["p2"], (Io{.write_bytes = 16 * 512, .write_ops = 2}));
}

TEST_F(PoolMeterTest, AFolderPoolCountsTheBytesItsFilesGrewBy) {
  Write(dir_ / "sandbox" / "volume" / "p1" / "old.bin", std::string(1000, 'o'));
  EXPECT_TRUE(Measure().empty());
  fs::create_directories(dir_ / "sandbox" / "volume" / "p1" / "a" / "b");
  Write(dir_ / "sandbox" / "volume" / "p1" / "a" / "b" / "new.bin", std::string(300 * 1024, 'n'));
  auto got = Measure();
  EXPECT_EQ(got["p1"], (Io{.write_bytes = 300 * 1024, .write_ops = 3})) << "one operation per 128 KiB";
  // Deleting frees bytes but writes none.
  fs::remove(dir_ / "sandbox" / "volume" / "p1" / "old.bin");
  EXPECT_FALSE(Measure().contains("p1"));
  Write(dir_ / "sandbox" / "volume" / "p1" / "again.bin", std::string(500, 'a'));
  EXPECT_EQ(Measure()["p1"].write_bytes, 500u) << "counted from what the folder held after the deletion";
}

}  // namespace
}  // namespace tavsim::fwstorage
