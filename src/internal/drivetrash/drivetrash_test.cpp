#include "internal/drivetrash/drivetrash.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "internal/fileops/fileops.h"
#include "internal/xattr/xattr.h"
#include "pellix/fileio/beneath.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::drivetrash {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A shared drive under a temporary host root, with its data folder; the trash folder is
// left for the first move to make.
class TrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tvpath::SetHostRoot(host_.path().string());
    data_ = drive_.OSPath({}, "/");
    trash_ = drive_.OSPath({.is_trash = true}, "/");
    fs::create_directories(data_);
  }
  void TearDown() override { tvpath::SetHostRoot("/"); }
  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories((data_ / rel).parent_path());
    std::ofstream(data_ / rel) << text;
  }

  pellix::testing::TempDir host_{"drivetrash"};
  drives::Drive drive_{.id = "d1", .type = std::string(drives::kDriveTypeShared), .name = "Team", .volume_uuid = "pool-1"};
  fs::path data_, trash_;
  Tags tags_{.deleted_by = "1001", .deleted_from = "/shared/Team/docs"};
};

TEST_F(TrashTest, ItemsLandUnderFreeNamesWithBothTags) {
  Write("docs/a.txt", "first");
  Write("b/a.txt", "second");
  Write("c/a.txt", "third");
  fs::create_directories(data_ / "d.x/inner");
  fs::create_directories(data_ / "e/d.x");
  struct Case {
    std::string path;
    std::string want;
    bool is_dir;
  } cases[] = {
      {"/docs/a.txt", "/a.txt", false},
      {"b/a.txt", "/a (1).txt", false},        // taken: a version suffix before the extension
      {"/c/../c/./a.txt", "/a (2).txt", false},  // cleaned as an in-drive path
      {"/d.x", "/d.x", true},
      {"/e/d.x", "/d.x (1)", true},  // a folder keeps its dots
  };
  for (const auto& c : cases) {
    auto moved = MoveToTrash(drive_, c.path, tags_);
    ASSERT_TRUE(moved) << c.path << ": " << moved.error().message();
    EXPECT_EQ(moved->trash_path, c.want) << c.path;
    EXPECT_EQ(moved->is_dir, c.is_dir) << c.path;
    EXPECT_FALSE(moved->tag_error) << c.path << ": " << moved->tag_error->message();
    EXPECT_FALSE(fs::exists(data_ / fs::path(c.path).relative_path())) << c.path;
    const std::string in_trash = (trash_ / c.want.substr(1)).string();
    EXPECT_EQ(xattr::Get(in_trash, xattr::kDeleteBy).value_or("?"), "1001") << c.path;
    EXPECT_EQ(xattr::Get(in_trash, xattr::kDeleteFrom).value_or("?"), "/shared/Team/docs") << c.path;
  }
  EXPECT_EQ(Read(trash_ / "a.txt"), "first");
  EXPECT_EQ(Read(trash_ / "a (1).txt"), "second");
  EXPECT_TRUE(fs::is_directory(trash_ / "d.x/inner"));
}

// The item carries both tags before it moves: the rename comes after every attribute
// change, so a crash at any point leaves the item in place or a whole trash entry. The
// kernel reports the changes of one inode in the order they happened.
TEST_F(TrashTest, BothTagsAreWrittenBeforeTheItemMoves) {
  Write("docs/a.txt", "x");
  fs::create_directories(data_ / "docs/folder/inner");
  for (const char* rel : {"docs/a.txt", "docs/folder"}) {
    const int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(in, 0);
    ASSERT_GE(::inotify_add_watch(in, (data_ / rel).c_str(), IN_ATTRIB | IN_MOVE_SELF), 0);
    auto moved = MoveToTrash(drive_, std::string("/") + rel, tags_);
    ASSERT_TRUE(moved) << moved.error().message();
    std::vector<std::uint32_t> seen;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        if (ev->mask & (IN_ATTRIB | IN_MOVE_SELF)) seen.push_back(ev->mask & (IN_ATTRIB | IN_MOVE_SELF));
        p += sizeof(inotify_event) + ev->len;
      }
    }
    ::close(in);
    const auto move = std::find(seen.begin(), seen.end(), IN_MOVE_SELF);
    ASSERT_NE(move, seen.end()) << rel;
    // The kernel folds the two attribute changes, which follow each other, into one event.
    EXPECT_GE(std::count(seen.begin(), move, IN_ATTRIB), 1) << rel << ": the tags before the move";
    EXPECT_EQ(std::count(move, seen.end(), IN_ATTRIB), 0) << rel << ": nothing written after the move";
    const std::string in_trash = (trash_ / moved->trash_path.substr(1)).string();
    EXPECT_EQ(xattr::Get(in_trash, xattr::kDeleteBy).value_or("?"), "1001") << rel;
    EXPECT_EQ(xattr::Get(in_trash, xattr::kDeleteFrom).value_or("?"), "/shared/Team/docs") << rel;
  }
}

// A trash that cannot take the item leaves it in place, whole and without delete tags.
TEST_F(TrashTest, AnUnusableTrashLeavesTheItemInPlace) {
  Write("docs/a.txt", "x");
  // The trash is a file, so no entry can be made in it.
  fs::create_directories(trash_.parent_path());
  std::ofstream(trash_) << "not a folder";
  auto moved = MoveToTrash(drive_, "/docs/a.txt", tags_);
  ASSERT_FALSE(moved);
  EXPECT_EQ(Read(data_ / "docs/a.txt"), "x");
  EXPECT_FALSE(xattr::Get((data_ / "docs/a.txt").string(), xattr::kDeleteBy));
  EXPECT_FALSE(xattr::Get((data_ / "docs/a.txt").string(), xattr::kDeleteFrom));
}

// A link is moved as a link: its target stays where it was, untouched and untagged.
TEST_F(TrashTest, ALinkIsMovedNeverItsTarget) {
  Write("target.txt", "keep");
  fs::create_symlink("target.txt", data_ / "link");
  fs::create_symlink("/etc/passwd", data_ / "out");
  for (const char* name : {"link", "out"}) {
    auto moved = MoveToTrash(drive_, std::string("/") + name, tags_);
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_TRUE(moved->is_link);
    EXPECT_TRUE(moved->tag_error.has_value());  // links carry no user attributes
    EXPECT_TRUE(fs::is_symlink(trash_ / name));
  }
  EXPECT_EQ(Read(data_ / "target.txt"), "keep");
  EXPECT_FALSE(xattr::Get((data_ / "target.txt").string(), xattr::kDeleteBy));
}

// Paths a hostile client sends: nothing outside the drive is moved, the root never.
TEST_F(TrashTest, RefusesWhatLeavesTheDriveAndTheRoot) {
  pellix::testing::TempDir outside{"outside"};
  std::ofstream(outside.path() / "secret.txt") << "s";
  fs::create_symlink(outside.path(), data_ / "escape");
  fs::create_directories(data_ / "real");
  Write("real/f.txt", "f");
  fs::create_symlink("real", data_ / "inside");
  struct Case {
    std::string path;
    const pellix::Sentinel* want;
  } cases[] = {
      {"/escape/secret.txt", &pellix::fileio::kOutsideRoot},  // a linked middle component leaving the drive
      {"/", &kDriveRoot},
      {"/../..", &kDriveRoot},  // ".." stops at the root
      {"/missing.txt", &pellix::kNotFound},
      {"/nofolder/x", &pellix::kNotFound},
      // The system calls would end the name at the NUL and take "real/f.txt" or "real".
      {std::string("/real/f.txt\0x", 13), &fileops::kInvalidName},
      {std::string("/real\0", 6), &fileops::kInvalidName},
  };
  for (const auto& c : cases) {
    auto moved = MoveToTrash(drive_, c.path, tags_);
    ASSERT_FALSE(moved) << c.path;
    EXPECT_TRUE(pellix::Is(moved.error(), *c.want)) << c.path << ": " << moved.error().message();
  }
  EXPECT_TRUE(fs::exists(outside.path() / "secret.txt"));
  EXPECT_EQ(Read(data_ / "real/f.txt"), "f");
  // A relative link inside the drive is followed as a middle component.
  auto moved = MoveToTrash(drive_, "/inside/f.txt", tags_);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->trash_path, "/f.txt");
}

// Deletes of same-named items that race each other all land, each under its own name.
TEST_F(TrashTest, RacingDeletesOfOneNameAllLand) {
  constexpr int kN = 16;
  for (int i = 0; i < kN; ++i) Write("d" + std::to_string(i) + "/same.txt", std::to_string(i));
  std::vector<std::string> got(kN);
  std::vector<std::thread> threads;
  for (int i = 0; i < kN; ++i) {
    threads.emplace_back([&, i] {
      auto moved = MoveToTrash(drive_, "/d" + std::to_string(i) + "/same.txt", tags_);
      got[i] = moved ? moved->trash_path : "failed: " + moved.error().message();
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> names(got.begin(), got.end());
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kN));
  std::set<std::string> contents;
  for (const auto& n : names) {
    ASSERT_FALSE(n.starts_with("failed")) << n;
    contents.insert(Read(trash_ / n.substr(1)));
  }
  EXPECT_EQ(contents.size(), static_cast<std::size_t>(kN));  // nothing replaced
}

TEST(MoveUniqueTest, MissingSourceAndAMoveOntoItsOwnName) {
  pellix::testing::TempDir dir{"unique"};
  std::ofstream(dir.path() / "x") << "x";
  auto fd = pellix::fileio::OpenRoot(dir.path().string());
  ASSERT_TRUE(fd);
  // The source missing: not found, nothing made.
  auto missing = MoveUnique(fd->get(), "nope", fd->get(), "y", false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(pellix::Is(missing.error(), pellix::kNotFound));
  // Moving onto its own name within the folder takes the first free suffix.
  auto moved = MoveUnique(fd->get(), "x", fd->get(), "x", false);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, "x (1)");
}

TEST(DeletedFromTest, TheWebPathOfTheParentFolder) {
  pellix::testing::TempDir host{"from"};
  tvpath::SetHostRoot(host.path().string());
  drives::Drive drive{.id = "d1", .type = std::string(drives::kDriveTypeShared), .name = "Team", .volume_uuid = "p"};
  EXPECT_EQ(DeletedFrom(drive, "/docs/a.txt"), "/shared/Team/docs");
  EXPECT_EQ(DeletedFrom(drive, "/a.txt"), "/shared/Team");
  EXPECT_EQ(DeletedFrom(drive, "/../../a.txt"), "/shared/Team");
  tvpath::SetHostRoot("/");
}

}  // namespace
}  // namespace tavix::drivetrash

namespace tavix::drivetrash {
namespace {

// The trash on another file system than the data (here a memory file system linked in
// as the trash folder): items still go into it whole, tagged, and leave their place.
TEST_F(TrashTest, AMoveAcrossFileSystemsCopiesTheItemWholeAndRemovesIt) {
  std::error_code ec;
  fs::path other = fs::path("/dev/shm") / ("drivetrash-" + std::to_string(::getpid()) + "-" +
                                           std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  fs::create_directories(other, ec);
  if (ec || !fs::is_directory(other)) GTEST_SKIP() << "no second file system at /dev/shm";
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(p, e);
    }
  } cleanup{other};
  fs::create_directories(trash_.parent_path());
  fs::create_directory_symlink(other, trash_);
  Write("docs/a.txt", "first");
  Write("tree/x/y.txt", "deep");
  Write("tree/z.txt", "flat");
  std::ofstream(other / "a.txt") << "taken";
  struct Case {
    std::string path, want;
    bool is_dir;
  } cases[] = {{"/docs/a.txt", "/a (1).txt", false}, {"/tree", "/tree", true}};
  for (const auto& c : cases) {
    auto moved = MoveToTrash(drive_, c.path, tags_);
    ASSERT_TRUE(moved) << c.path << ": " << moved.error().message();
    EXPECT_EQ(moved->trash_path, c.want) << c.path;
    EXPECT_EQ(moved->is_dir, c.is_dir) << c.path;
    EXPECT_FALSE(fs::exists(data_ / fs::path(c.path).relative_path())) << c.path;
    const std::string in_trash = (other / c.want.substr(1)).string();
    EXPECT_EQ(xattr::Get(in_trash, xattr::kDeleteBy).value_or("?"), "1001") << c.path;
    EXPECT_EQ(xattr::Get(in_trash, xattr::kDeleteFrom).value_or("?"), "/shared/Team/docs") << c.path;
  }
  EXPECT_EQ(Read(other / "a (1).txt"), "first");
  EXPECT_EQ(Read(other / "a.txt"), "taken");
  EXPECT_EQ(Read(other / "tree/x/y.txt"), "deep");
  EXPECT_EQ(Read(other / "tree/z.txt"), "flat");
  EXPECT_TRUE(fs::is_directory(data_ / "docs"));
}

}  // namespace
}  // namespace tavix::drivetrash

namespace tavix::drivetrash {
namespace {

// A memory file system mounted at `at` for a test (`options` as mount(8) takes them),
// unmounted at its end.
struct Mounted {
  Mounted(const fs::path& at, const std::string& options) : at(at) {
    fs::create_directories(at);
    ok = ::mount("tavix-test", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~Mounted() {
    if (ok) ::umount2(at.c_str(), MNT_DETACH);
  }
  fs::path at;
  bool ok = false;
};

// Fills the file system holding `dir` until it takes no more entries.
void FillEntries(const fs::path& dir) {
  for (int i = 0; i < 100000; ++i) {
    std::ofstream out(dir / ("fill-" + std::to_string(i)));
    if (!out) return;
  }
}

// A delete goes into the trash while the trash can take the item, and for good, at once,
// when it cannot: on a drive without a trash, on a drive too full for the trash entry,
// and for an item larger than what the trash's file system has left. Whatever it takes,
// the item never stays half in both places, and a removal that fails is a failure.
TEST_F(TrashTest, TrashOrRemoveTakesTheItemOutOfTheDriveEitherWay) {
  const fs::path drive_dir = trash_.parent_path();
  struct Case {
    std::string name;
    // Prepares the drive and gives the item's in-drive path; false when the machine
    // cannot show the case.
    std::function<bool(std::vector<std::unique_ptr<Mounted>>&, std::string&)> setup;
    drives::Drive drive;
    bool want_trashed;
    bool want_dir;
  };
  const drives::Drive usb{.id = "u1", .type = std::string(drives::kDriveTypeUSB), .name = "Stick", .volume_uuid = "vol-1"};
  const fs::path usb_data = usb.OSPath({}, "/");
  std::vector<Case> cases{
      {"room", [&](auto&, std::string& path) {
         Write("docs/a.txt", "keep me");
         path = "/docs/a.txt";
         return true;
       }, drive_, true, false},
      {"no trash (a USB drive)", [&](auto&, std::string& path) {
         fs::create_directories(usb_data / "pics/2024");
         std::ofstream(usb_data / "pics/2024/p.jpg") << "jpg";
         path = "/pics";
         return true;
       }, usb, false, true},
      {"no room for the trash entry", [&](auto& mounts, std::string& path) {
         // The drive's folder is a file system with no free entry left, and its trash
         // folder is still to be made.
         fs::remove_all(drive_dir);
         mounts.push_back(std::make_unique<Mounted>(drive_dir, "nr_inodes=64,size=1m"));
         if (!mounts.back()->ok) return false;
         fs::create_directories(data_ / "docs");
         std::ofstream(data_ / "docs/full.txt") << "full";
         FillEntries(data_);
         path = "/docs/full.txt";
         return !fs::exists(trash_);
       }, drive_, false, false},
      {"an item larger than the trash", [&](auto& mounts, std::string& path) {
         fs::remove_all(drive_dir);
         fs::create_directories(data_ / "big");
         std::ofstream(data_ / "big/blob.bin") << std::string(512 * 1024, 'b');
         mounts.push_back(std::make_unique<Mounted>(trash_, "size=64k"));
         path = "/big";
         return mounts.back()->ok;
       }, drive_, false, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Mounted>> mounts;
    std::string path;
    if (!c.setup(mounts, path)) GTEST_SKIP() << c.name << ": mounting is not allowed here";
    const fs::path item = c.drive.OSPath({}, path);
    auto done = TrashOrRemove(c.drive, path, tags_);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->moved.has_value(), c.want_trashed);
    EXPECT_EQ(done->removed_because.has_value(), !c.want_trashed);
    EXPECT_EQ(done->is_dir, c.want_dir);
    EXPECT_FALSE(fs::exists(fs::symlink_status(item))) << "the item left its place";
    if (c.want_trashed) {
      EXPECT_EQ(Read(trash_ / done->moved->trash_path.substr(1)), "keep me");
    } else if (c.drive.SupportTrash() && fs::exists(trash_)) {
      EXPECT_TRUE(fs::is_empty(trash_)) << "nothing of the item stays in the trash";
    }
  }
}

// A removal for good that fails is the failure, with its cause, never a removal: here the
// item holds a mounted file system, which cannot be removed from under its mount.
TEST_F(TrashTest, AFailedRemovalIsAFailure) {
  const drives::Drive usb{.id = "u1", .type = std::string(drives::kDriveTypeUSB), .name = "Stick", .volume_uuid = "vol-1"};
  const fs::path data = usb.OSPath({}, "/");
  fs::create_directories(data / "busy");
  Mounted inner(data / "busy/mnt", "size=64k");
  if (!inner.ok) GTEST_SKIP() << "mounting is not allowed here";
  auto done = TrashOrRemove(usb, "/busy", tags_);
  ASSERT_FALSE(done);
  EXPECT_TRUE(pellix::Is(done.error(), kRemoveFailed)) << done.error().message();
  EXPECT_TRUE(fs::is_directory(data / "busy/mnt")) << "the mount point stays";
  // Paths that are no item are refused before anything is removed, as a move refuses them.
  EXPECT_TRUE(pellix::Is(TrashOrRemove(usb, "/", tags_).error(), kDriveRoot));
  EXPECT_TRUE(pellix::Is(TrashOrRemove(drive_, "/missing.txt", tags_).error(), pellix::kNotFound));
}

}  // namespace
}  // namespace tavix::drivetrash
