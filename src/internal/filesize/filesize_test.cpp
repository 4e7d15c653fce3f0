/*
 * Checks the sum over a small tree with a symlink, the size of a single file and the result for a
 * missing path.
 */
#include "internal/filesize/filesize.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "pellix/testing/temp_dir.h"

namespace tavix::filesize {
namespace {

namespace fs = std::filesystem;

TEST(FileSize, Totals) {
  pellix::testing::TempDir dir("size");
  dir.Write("a", std::string(100, 'a'));
  dir.Write("s/b", std::string(20, 'b'));
  dir.Write("s/t/c", std::string(3, 'c'));
  const auto target = (dir / "s").string();
  fs::create_symlink(target, dir / "link");  // the link's own size: its target's text

  auto all = Size(dir.path().string());
  EXPECT_FALSE(all.error.has_value());
  // 100 + 20 + 3 = 123, folders adding nothing; following the link would count s/b and s/t/c
  // again, 23 more.
  EXPECT_EQ(all.bytes, 123 + static_cast<std::int64_t>(target.size()));

  auto one = Size((dir / "a").string());
  EXPECT_FALSE(one.error.has_value());
  EXPECT_EQ(one.bytes, 100);

  auto missing = Size((dir / "missing").string());
  ASSERT_TRUE(missing.error.has_value());
  EXPECT_TRUE(pellix::Is(*missing.error, pellix::kNotFound));
  // Nothing was added before the failure.
  EXPECT_EQ(missing.bytes, 0);
}

}  // namespace
}  // namespace tavix::filesize
