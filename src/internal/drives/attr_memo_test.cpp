#include "internal/drives/attr_memo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tavix::drives {
namespace {

using namespace std::chrono_literals;

FileTime At(std::chrono::milliseconds ms) { return FileTime(std::chrono::nanoseconds(ms)); }

// What is kept answers only for the same file with the same change time, and only when
// that time was settled when it was read.
TEST(AttrMemo, AnswersOnlyWhileTheChangeTimeHolds) {
  FileTime now = At(10s);
  AttrMemo memo({.capacity = 1024, .settle = 1s, .now = [&] { return now; }});
  memo.Keep(1, 100, At(5s), "guest.txt");
  memo.Keep(1, 101, At(5s), std::nullopt);
  memo.Keep(1, 102, At(9500ms), "too recent");   // changed less than the settle time ago
  memo.Keep(1, 103, At(9s), "just settled");
  struct Case {
    std::string name;
    std::uint64_t dev, ino;
    FileTime ctime;
    std::optional<std::optional<std::string>> want;
  };
  const std::vector<Case> cases = {
      {"kept value", 1, 100, At(5s), std::optional<std::string>("guest.txt")},
      {"kept absence", 1, 101, At(5s), std::optional<std::string>()},
      {"change time moved on", 1, 100, At(11s), std::nullopt},
      {"change time moved back", 1, 100, At(4s), std::nullopt},
      {"another device, same inode", 2, 100, At(5s), std::nullopt},
      {"never read", 1, 999, At(5s), std::nullopt},
      {"read while still changing", 1, 102, At(9500ms), std::nullopt},
      {"read once settled", 1, 103, At(9s), std::optional<std::string>("just settled")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(memo.Find(c.dev, c.ino, c.ctime), c.want) << c.name;
  }
  // A later read of a changed file replaces what was kept; one too recent drops it.
  memo.Keep(1, 100, At(8s), "renamed.txt");
  EXPECT_EQ(memo.Find(1, 100, At(5s)), std::nullopt);
  EXPECT_EQ(memo.Find(1, 100, At(8s)), std::optional<std::optional<std::string>>("renamed.txt"));
  memo.Keep(1, 100, At(9900ms), "moving");
  EXPECT_EQ(memo.Find(1, 100, At(8s)), std::nullopt);
  EXPECT_EQ(memo.Find(1, 100, At(9900ms)), std::nullopt);
}

TEST(AttrMemo, StaysWithinItsCapacity) {
  FileTime now = At(100s);
  AttrMemo memo({.capacity = 64, .settle = 1s, .now = [&] { return now; }});
  for (std::uint64_t ino = 0; ino < 10000; ++ino) memo.Keep(7, ino, At(1s), std::to_string(ino));
  EXPECT_LE(memo.Size(), 64u);
  // What is still kept is right.
  std::size_t found = 0;
  for (std::uint64_t ino = 0; ino < 10000; ++ino) {
    if (auto got = memo.Find(7, ino, At(1s))) {
      ++found;
      EXPECT_EQ(*got, std::to_string(ino));
    }
  }
  EXPECT_GT(found, 0u);
  AttrMemo none({.capacity = 0, .now = [&] { return now; }});
  none.Keep(7, 1, At(1s), "x");
  EXPECT_EQ(none.Find(7, 1, At(1s)), std::nullopt);
}

// Inode numbers come in runs (a folder's files), in strides (file systems that place
// inodes by group) and on several devices: each file keeps its own value within capacity.
TEST(AttrMemo, KeepsEveryFileApartWhateverItsInodeNumber) {
  FileTime now = At(100s);
  struct Case {
    std::string name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> files;  // dev, ino
  };
  std::vector<Case> cases{{"a run", {}}, {"a stride of 4096", {}}, {"two devices, same inodes", {}}};
  for (std::uint64_t i = 0; i < 3000; ++i) cases[0].files.emplace_back(5, 1000 + i);
  for (std::uint64_t i = 0; i < 3000; ++i) cases[1].files.emplace_back(5, i << 12);
  for (std::uint64_t i = 0; i < 1500; ++i) {
    cases[2].files.emplace_back(5, 256 + i);
    cases[2].files.emplace_back(6, 256 + i);
  }
  for (const auto& c : cases) {
    AttrMemo memo({.capacity = 1 << 14, .settle = 1s, .now = [&] { return now; }});
    for (const auto& [dev, ino] : c.files) {
      if (ino % 3 == 0) {
        memo.Keep(dev, ino, At(1s), std::nullopt);
      } else {
        memo.Keep(dev, ino, At(1s), std::to_string(dev) + "/" + std::to_string(ino));
      }
    }
    EXPECT_EQ(memo.Size(), c.files.size()) << c.name;
    for (const auto& [dev, ino] : c.files) {
      auto got = memo.Find(dev, ino, At(1s));
      ASSERT_TRUE(got) << c.name << " " << dev << "/" << ino;
      if (ino % 3 == 0) {
        EXPECT_EQ(*got, std::nullopt) << c.name;
      } else {
        EXPECT_EQ(*got, std::to_string(dev) + "/" + std::to_string(ino)) << c.name;
      }
      EXPECT_EQ(memo.Find(dev, ino, At(2s)), std::nullopt) << c.name;
      EXPECT_EQ(memo.Find(dev + 100, ino, At(1s)), std::nullopt) << c.name;
    }
  }
}

}  // namespace
}  // namespace tavix::drives
