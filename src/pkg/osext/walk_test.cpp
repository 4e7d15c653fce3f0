#include "pkg/osext/walk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "pellix/fileio/beneath.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::osext {
namespace {

namespace fs = std::filesystem;

struct Item {
  std::string rel;  // path below the root ("" for the root)
  bool failed;
  bool dir;
};

std::vector<Item> Walked(const pellix::Context& ctx, const fs::path& root, int stop_after = -1) {
  std::vector<Item> out;
  const std::string r = root.string();
  WalkDir(ctx, r, [&](const std::string& path, const DirEntry* e, const pellix::Error* err) {
    out.push_back({path == r ? "" : path.substr(r.size() + 1), err != nullptr, e != nullptr && e->IsDir()});
    return stop_after < 0 || static_cast<int>(out.size()) < stop_after;
  });
  return out;
}

std::size_t IndexOf(const std::vector<Item>& items, const std::string& rel) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].rel == rel && !items[i].failed) return i;
  }
  ADD_FAILURE() << "not walked: " << rel;
  return items.size();
}

TEST(OsextWalkDir, OrderAndLinks) {
  pellix::testing::TempDir dir("walk");
  dir.Write("a", "x");
  dir.Write("b", "x");
  dir.Write("s/c", "x");
  dir.Write("s/t/d", "x");
  fs::create_directory_symlink(dir / "s", dir / "link");  // reported, never followed
  const auto items = Walked(pellix::Context::Background(), dir);

  std::vector<std::string> rels;
  for (const auto& i : items) {
    EXPECT_FALSE(i.failed) << i.rel;
    rels.push_back(i.rel);
  }
  std::sort(rels.begin(), rels.end());
  EXPECT_EQ(rels, (std::vector<std::string>{"", "a", "b", "link", "s", "s/c", "s/t", "s/t/d"}));
  EXPECT_EQ(IndexOf(items, ""), 0u);
  // A folder's own entries come before its subfolders and anything inside them.
  for (const auto* file : {"a", "b", "link"}) {
    EXPECT_LT(IndexOf(items, file), IndexOf(items, "s")) << file;
  }
  EXPECT_LT(IndexOf(items, "s"), IndexOf(items, "s/c"));
  EXPECT_LT(IndexOf(items, "s/c"), IndexOf(items, "s/t"));
  EXPECT_LT(IndexOf(items, "s/t"), IndexOf(items, "s/t/d"));
  EXPECT_FALSE(items[IndexOf(items, "link")].dir);
}

TEST(OsextWalkDir, StopsAndFailures) {
  pellix::testing::TempDir dir("walk");
  dir.Write("s/c", "x");
  dir.Write("s/d", "x");
  dir.Write("u/e", "x");
  const auto ctx = pellix::Context::Background();

  // A stop ends the whole walk at once.
  EXPECT_EQ(Walked(ctx, dir, 3).size(), 3u);

  // A missing root: one failure item.
  const auto missing = Walked(ctx, dir / "missing");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_TRUE(missing[0].failed);

  // A cancelled context: the root's failure alone.
  auto [cancelled, cancel] = pellix::WithCancel(ctx);
  cancel();
  const auto stopped = Walked(cancelled, dir);
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_TRUE(stopped[0].failed);

  // A context ending inside the walk: the folder still to be listed gives its failure
  // item; subfolders already seen are still reported, each with its failure.
  {
    auto [ctx2, cancel2] = pellix::WithCancel(ctx);
    std::vector<Item> items;
    const std::string r = dir.path().string();
    WalkDir(ctx2, r, [&, &cancel2 = cancel2](const std::string& path, const DirEntry* e, const pellix::Error* err) {
      items.push_back({path == r ? "" : path.substr(r.size() + 1), err != nullptr, e != nullptr && e->IsDir()});
      if (err) {
        EXPECT_TRUE(pellix::Is(*err, pellix::kCanceled)) << err->message();
      }
      if (path.ends_with("/s") && !err) cancel2();
      return true;
    });
    std::vector<std::string> failed;
    for (const auto& i : items) {
      if (i.failed) failed.push_back(i.rel);
    }
    std::sort(failed.begin(), failed.end());
    // "s" always fails after the cancel; "u" fails too when its turn came after "s".
    ASSERT_FALSE(failed.empty());
    EXPECT_TRUE(std::find(failed.begin(), failed.end(), "s") != failed.end());
    EXPECT_FALSE(std::any_of(items.begin(), items.end(), [](const Item& i) { return i.rel == "s/c" || i.rel == "s/d"; }));
  }

  // An unreadable folder gives its failure item and the walk goes on (not as root,
  // who reads every folder anyway).
  if (::geteuid() != 0) {
    fs::permissions(dir / "s", fs::perms::none);
    const auto items = Walked(ctx, dir);
    fs::permissions(dir / "s", fs::perms::owner_all);
    EXPECT_TRUE(std::any_of(items.begin(), items.end(), [](const Item& i) { return i.rel == "s" && i.failed; }));
    EXPECT_TRUE(std::any_of(items.begin(), items.end(), [](const Item& i) { return i.rel == "u/e"; }));
  }
}

// A folder swapped for a link after it was listed and before it is entered is refused:
// the walk never reaches what the link points at.
TEST(OsextWalkDir, AFolderSwappedForALinkIsNotEntered) {
  pellix::testing::TempDir dir("walk");
  dir.Write("tree/s/inside", "x");
  dir.Write("outside/secret", "x");
  const std::string root = (dir / "tree").string();
  std::vector<std::string> seen;
  std::vector<std::string> failed;
  WalkDir(pellix::Context::Background(), root, [&](const std::string& path, const DirEntry*, const pellix::Error* err) {
    if (err != nullptr) {
      failed.push_back(path.substr(root.size()));
      EXPECT_TRUE(pellix::Is(*err, pellix::fileio::kLinkRefused)) << err->message();
      return true;
    }
    seen.push_back(path.substr(root.size()));
    if (path == root + "/s") {  // listed; swap it before the walk descends
      fs::rename(dir / "tree/s", dir / "s-moved");
      fs::create_directory_symlink(dir / "outside", dir / "tree/s");
    }
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"", "/s"}));
  EXPECT_EQ(failed, (std::vector<std::string>{"/s"}));
}

int OpenFds() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A tree of any depth is walked whole, every level and the files beside each branch, with a
// bounded number of descriptors open however deep it goes.
TEST(OsextWalkDir, DeepTreesAreWalkedWholeWithFewDescriptors) {
  pellix::testing::TempDir dir("walk");
  pellix::fileio::UniqueFd at(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(at);
  constexpr int kDepth = 5000;
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(::mkdirat(at.get(), "d", 0755), 0);
    if (i % 1000 == 0) {
      // A side folder holding a file at a few depths: found after climbing back up.
      ASSERT_EQ(::mkdirat(at.get(), "side", 0755), 0);
      pellix::fileio::UniqueFd f(::openat(at.get(), "side/f", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
      ASSERT_TRUE(f);
    }
    at.Reset(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at);
  }
  pellix::fileio::UniqueFd bottom(::openat(at.get(), "bottom.txt", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  ASSERT_TRUE(bottom);
  bottom.Reset();
  at.Reset();
  const int fds_before = OpenFds();
  int folders = 0, files = 0, failures = 0, most_fds = 0;
  std::size_t longest = 0;
  WalkDir(pellix::Context::Background(), dir.path().string(),
          [&](const std::string& path, const DirEntry* e, const pellix::Error* err) {
            if (err != nullptr) {
              ++failures;
              ADD_FAILURE() << err->message();
              return true;
            }
            ++(e != nullptr && e->IsDir() ? folders : files);
            longest = std::max(longest, path.size());
            if (folders % 500 == 0) most_fds = std::max(most_fds, OpenFds());
            return true;
          });
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(folders, 1 + kDepth + 5);  // the root, the chain, the side folders
  EXPECT_EQ(files, 1 + 5);
  EXPECT_GT(longest, std::size_t{2 * kDepth}) << "paths past the system's limit are walked too";
  EXPECT_LE(most_fds, fds_before + 80) << "descriptors do not grow with the depth";
}

// An item's status is read through its folder's descriptor: a parent folder moved away and
// replaced by a link while the walk is inside it does not redirect the read.
TEST(OsextWalkDir, ItemsAreStatedThroughTheirFolder) {
  pellix::testing::TempDir dir("walk");
  dir.Write("tree/s/c", "12345");
  dir.Write("outside/c", "1");
  const std::string root = (dir / "tree").string();
  bool checked = false;
  WalkDir(pellix::Context::Background(), root, [&](const std::string& path, const DirEntry* e, const pellix::Error* err) {
    EXPECT_EQ(err, nullptr);
    if (path != root + "/s/c") return true;
    fs::rename(dir / "tree/s", dir / "s-moved");
    fs::create_directory_symlink(dir / "outside", dir / "tree/s");
    struct stat st{};
    EXPECT_EQ(LstatItem(path, e, st), 0);
    EXPECT_EQ(st.st_size, 5) << "the walked file, not the one the planted link leads to";
    checked = true;
    return true;
  });
  EXPECT_TRUE(checked);
}

}  // namespace
}  // namespace tavix::osext
