/*
 * Runs the drive's stat, listing and removal calls against real files, links, attributes and
 * mounts under a temporary host root. The fixture points the path resolver at that root, takes the
 * data and trash folders from OSPath, and resets the resolver afterwards. Tests plant items
 * directly through the file system, reach them again through Drive or an open Folder, and compare
 * the answer with what was planted or with what the disk holds at that moment. Links that stay in
 * the drive must be followed, while links that lead out are described as themselves or refused.
 * Tests that need user attributes, root or mounts skip where those are not to be had.
 */
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/drives/drives.h"
#include "internal/drives/folder.h"
#include "internal/xattr/xattr.h"
#include "pellix/fileio/beneath.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::drives {
namespace {

namespace fs = std::filesystem;
namespace fio = pellix::fileio;

// The iterator's own descriptor is counted too, so the result is one too high each time. Only the
// difference between two calls means something.
int OpenFds() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A shared drive "Team" in the simulator-style sandbox under a temporary host root, with
// a folder beside the drive that hostile links point at.
class DriveFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before the first OSPath: a path is built from the host root in force at the time
    // of the call.
    tvpath::SetHostRoot(host_.path().string());
    data_ = drive_.OSPath({}, "/");
    trash_ = drive_.OSPath({.is_trash = true}, "/");
    fs::create_directories(data_);
    fs::create_directories(trash_);
    outside_ = host_ / "outside";
    fs::create_directories(outside_);
    secret_ = host_.Write("outside/secret.txt", "top secret");
  }
  // The host root is shared by the whole process, so a test that left it set would send later ones
  // into a folder that is gone.
  void TearDown() override { tvpath::SetHostRoot("/"); }

  // Lists a folder through Drive::ReadDir and returns the names seen. A failure is reported only
  // through `status`; names delivered before it are still returned, so callers that expect a
  // refusal check both.
  std::set<std::string> List(const Drive& d, std::string_view path, pellix::Status* status = nullptr,
                             const NFSPermissionRepair* repair = nullptr) {
    std::set<std::string> names;
    auto st = d.ReadDir(pellix::Context::Background(), {}, path, [&](const osext::DirEntry& e) {
      names.insert(e.name);
      return true;
    }, repair);
    if (status != nullptr) *status = st;
    return names;
  }

  pellix::testing::TempDir host_{"drive-files"};
  Drive drive_{.id = "d1", .type = std::string(kDriveTypeShared), .name = "Team", .volume_uuid = "pool-1"};
  fs::path data_, trash_, outside_, secret_;
};

TEST_F(DriveFilesTest, PathsOnDisk) {
  // The drive's own folder, which holds the data and trash folders side by side. This works
  // because OSPath gives "/" without a slash at the end; with one, parent_path() would strip only
  // the slash.
  const std::string base = data_.parent_path().string();
  EXPECT_EQ(drive_.OSPath({}, "/a/b"), base + "/.data/a/b");
  // Steps above the top are dropped rather than followed: both ".." vanish and "etc/passwd" lands
  // inside the data folder.
  EXPECT_EQ(drive_.OSPath({}, "../../etc/passwd"), base + "/.data/etc/passwd");
  EXPECT_EQ(drive_.OSPath({.is_trash = true}, "x"), base + "/.trashcan/x");
  // Only the presence of the snapshot's id is pinned, not where in the path it stands.
  EXPECT_NE(drive_.OSPath({.snapshot_id = "s1"}, "/a").find("s1"), std::string::npos);
  // A USB drive is found by its volume id, not by its name, and has no ".data" level.
  Drive usb{.id = "u", .type = std::string(kDriveTypeUSB), .name = "Stick", .volume_uuid = "1234-ABCD"};
  EXPECT_EQ(usb.OSPath({}, "/a"), host_.path().string() + "/usbvolume/1234-ABCD/a");
}

TEST_F(DriveFilesTest, StatFile) {
  const auto file = host_.Write(fs::relative(data_ / "docs/a.tar.gz", host_.path()), "12345");
  fs::create_symlink("a.tar.gz", data_ / "docs/inside-link");
  fs::create_symlink(secret_, data_ / "docs/outside-link");
  fs::create_symlink("gone", data_ / "docs/dangling");
  fs::create_directory_symlink(outside_, data_ / "planted");
  // Remembered instead of skipping the test: without user attributes only the one guest name check
  // falls away, and everything about links still runs.
  const bool attrs = xattr::Set(file.string(), xattr::kGuestUploadName, "guest.tar.gz").has_value();

  auto root = drive_.StatFile({}, "/");
  ASSERT_TRUE(root) << root.error().message();
  // "/" becomes an empty relative path, for which StatWithAttributes clears the name.
  EXPECT_EQ(root->name, "");
  EXPECT_TRUE(root->is_dir);

  auto a = drive_.StatFile({}, "/docs/a.tar.gz");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->name, "a.tar.gz");
  EXPECT_EQ(a->extension, ".gz");
  EXPECT_EQ(a->size, 5);
  if (attrs) {
    EXPECT_EQ(a->attr_guest_upload_name, "guest.tar.gz");
  }
  EXPECT_FALSE(a->attr_delete_by.has_value()) << "read only in the trash";

  auto inside = drive_.StatFile({}, "/docs/inside-link");
  ASSERT_TRUE(inside) << inside.error().message();
  // Both flags are set together: the entry is a link, but the rest describes its target. The size
  // shows it: 5 bytes in the file, while the link's own text "a.tar.gz" would give 8.
  EXPECT_TRUE(inside->is_symlink);
  EXPECT_TRUE(inside->is_regular);
  EXPECT_EQ(inside->size, 5);

  // A link out of the drive is described by itself, never by what it points at.
  for (const char* link : {"/docs/outside-link", "/docs/dangling"}) {
    auto info = drive_.StatFile({}, link);
    ASSERT_TRUE(info) << link << ": " << info.error().message();
    EXPECT_TRUE(info->is_symlink) << link;
    EXPECT_FALSE(info->is_regular) << link;
    // The secret holds 10 bytes. A link's own size is the length of its target text: 4 for "gone",
    // and more than 10 for the full path to the secret.
    EXPECT_NE(info->size, static_cast<std::int64_t>(fs::file_size(secret_)));
    // Attributes are read through an open that must stay inside the root. It fails for both links,
    // which leaves the field empty without failing the stat.
    EXPECT_FALSE(info->attr_guest_upload_name.has_value()) << link;
  }

  struct Bad {
    const char* path;
    const pellix::Sentinel* want;
  };
  // An outward link is described only as the last step of a path. As soon as a step follows it,
  // even one that does not exist like "x", the whole path is refused.
  const Bad bad[] = {{"/docs/missing", &pellix::kNotFound},
                     {"/planted/secret.txt", &fio::kOutsideRoot},
                     {"/docs/outside-link/x", &fio::kOutsideRoot}};
  for (const auto& b : bad) {
    auto info = drive_.StatFile({}, b.path);
    ASSERT_FALSE(info) << b.path;
    EXPECT_TRUE(pellix::Is(info.error(), *b.want)) << b.path << ": " << info.error().message();
  }
}

TEST_F(DriveFilesTest, StatFileInTheTrash) {
  const auto item = host_.Write(fs::relative(trash_ / "old.txt", host_.path()), "x");
  fs::create_directory(trash_ / "old-folder");
  if (!xattr::Set(item.string(), xattr::kDeleteBy, "alice")) GTEST_SKIP() << "no user attributes here";
  ASSERT_TRUE(xattr::Set((trash_ / "old-folder").string(), xattr::kDeleteBy, "bob"));
  // Set on purpose, so that the missing value below proves that the attribute is not read for
  // folders, not merely that there was none.
  ASSERT_TRUE(xattr::Set((trash_ / "old-folder").string(), xattr::kGuestUploadName, "never shown"));

  auto file = drive_.StatFile({.is_trash = true}, "/old.txt");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->attr_delete_by, "alice");
  auto folder = drive_.StatFile({.is_trash = true}, "/old-folder");
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_EQ(folder->attr_delete_by, "bob");
  EXPECT_FALSE(folder->attr_guest_upload_name.has_value()) << "folders carry no guest upload name";
}

// An open folder's entries read as StatFile reads them one by one: attributes, links
// inside and out of the drive, folders, in the data root and in the trash.
TEST_F(DriveFilesTest, FolderEntriesMatchStatFile) {
  const auto file = host_.Write(fs::relative(data_ / "docs/a.txt", host_.path()), "12345");
  fs::create_directory(data_ / "docs/sub");
  fs::create_symlink("a.txt", data_ / "docs/inside-link");
  fs::create_symlink(secret_, data_ / "docs/outside-link");
  const auto trashed = host_.Write(fs::relative(trash_ / "t.txt", host_.path()), "t");
  if (!xattr::Set(file.string(), xattr::kGuestUploadName, "guest.txt")) GTEST_SKIP() << "no user attributes here";
  ASSERT_TRUE(xattr::Set(trashed.string(), xattr::kDeleteBy, "1001"));
  // A name longer than a first read takes.
  const auto long_named = host_.Write(fs::relative(data_ / "docs/long.txt", host_.path()), "l");
  // The value is 1004 bytes long. EntryAttr's first buffer of 256 is too small, so it goes round
  // once more with 1024, where the value fits.
  ASSERT_TRUE(xattr::Set(long_named.string(), xattr::kGuestUploadName, std::string(1000, 'g') + ".txt"));
  // The cases cover both ways through Folder::Stat: plain entries are answered through the
  // folder's descriptor, links by resolving the whole path beneath the root again.
  struct Case {
    RootType root;
    std::string folder, name;
  } cases[] = {{{}, "/docs", "a.txt"},        {{}, "/docs", "sub"},  {{}, "/docs", "inside-link"},
               {{}, "/docs", "outside-link"}, {{}, "/", "docs"},     {{.is_trash = true}, "/", "t.txt"},
               {{}, "/docs", "long.txt"}};
  for (const auto& c : cases) {
    auto folder = Folder::Open(drive_, c.root, c.folder);
    ASSERT_TRUE(folder) << folder.error().message();
    auto got = folder->Stat(c.name);
    // The root already ends in a slash: "/" and "docs" give "/docs", while "/docs" and "a.txt"
    // need one put between them.
    auto want = drive_.StatFile(c.root, c.folder + (c.folder == "/" ? "" : "/") + c.name);
    ASSERT_TRUE(got && want) << c.name;
    EXPECT_EQ(got->name, want->name);
    EXPECT_EQ(got->is_dir, want->is_dir) << c.name;
    EXPECT_EQ(got->is_symlink, want->is_symlink) << c.name;
    EXPECT_EQ(got->size, want->size) << c.name;
    EXPECT_EQ(got->inode, want->inode) << c.name;
    EXPECT_EQ(got->attr_guest_upload_name, want->attr_guest_upload_name) << c.name;
    EXPECT_EQ(got->attr_delete_by, want->attr_delete_by) << c.name;
  }
  auto docs = Folder::Open(drive_, {}, "/docs");
  ASSERT_TRUE(docs);
  // Fixed values as well, since the comparisons above would also hold if both ways lost the
  // attribute.
  EXPECT_EQ(docs->Stat("a.txt")->attr_guest_upload_name, "guest.txt");
  EXPECT_EQ(docs->Stat("long.txt")->attr_guest_upload_name, std::string(1000, 'g') + ".txt");
  EXPECT_TRUE(pellix::Is(docs->Stat("missing").error(), pellix::kNotFound));
  // Not a name of the folder: resolved beneath the root as a path, never outside it.
  EXPECT_TRUE(pellix::Is(docs->Stat("../../outside/secret.txt").error(), fio::kOutsideRoot));
}

// A listing's guest upload names follow every change of the attribute at once, however
// often the folder is read between the changes.
TEST_F(DriveFilesTest, GuestUploadNamesFollowEachChange) {
  const auto file = host_.Write(fs::relative(data_ / "up/f.bin", host_.path()), "x");
  if (!xattr::Set(file.string(), xattr::kGuestUploadName, "probe")) GTEST_SKIP() << "no user attributes here";
  // One state of the attribute. Steps build on each other and must run in order, since "removed"
  // needs a value to remove.
  struct Step {
    std::string name;
    std::function<void()> change;
    std::optional<std::string> want;
  };
  // The first step changes nothing because the probe above has already set the value. An
  // ASSERT_TRUE inside a change leaves only that lambda, so the reads after it still run.
  const std::vector<Step> steps = {
      {"set", [] {}, "probe"},
      {"replaced", [&] { ASSERT_TRUE(xattr::Set(file.string(), xattr::kGuestUploadName, "guest.bin")); }, "guest.bin"},
      {"removed", [&] { ASSERT_TRUE(xattr::Remove(file.string(), xattr::kGuestUploadName)); }, std::nullopt},
      {"set again", [&] { ASSERT_TRUE(xattr::Set(file.string(), xattr::kGuestUploadName, "late.bin")); }, "late.bin"},
  };
  // One folder stays open over all steps, so nothing is refreshed by opening it again. Remembered
  // names are looked up by device, inode and ctime, and a change of the attribute moves the ctime.
  auto folder = Folder::Open(drive_, {}, "/up");
  ASSERT_TRUE(folder) << folder.error().message();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    // The first read may fetch the attribute and keep it, and the later ones may be answered from
    // what was kept. All must agree, also after "removed", where the absence itself is kept.
    for (int read = 0; read < 3; ++read) {
      auto got = folder->Stat("f.bin");
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->attr_guest_upload_name, step.want);
    }
    // With guest names not asked for, the field stays empty even in the steps where the file
    // carries one.
    EXPECT_EQ(folder->Stat("f.bin", false)->attr_guest_upload_name, std::nullopt);
  }
}

TEST_F(DriveFilesTest, ReadDirStreamsAndStopsEarly) {
  fs::create_directory(data_ / "big");
  for (int i = 0; i < 4097; ++i) {
    // Closed again at the end of each round, so the loop never holds more than one of these files
    // open.
    fio::UniqueFd fd(::open((data_ / "big" / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
  }
  pellix::Status st;
  EXPECT_EQ(List(drive_, "/big", &st).size(), 4097u);
  EXPECT_TRUE(st) << st.error().message();

  // Counted after the full listing, so that a drive root held open since then is in both counts
  // and only a leaked folder would make a difference.
  const int before = OpenFds();
  int seen = 0;
  auto stopped = drive_.ReadDir(pellix::Context::Background(), {}, "/big", [&](const osext::DirEntry&) {
    ++seen;
    return false;
  });
  // Stopping is the reader's choice and no error: the status is good although one entry of 4097
  // was seen.
  EXPECT_TRUE(stopped);
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(OpenFds(), before) << "the folder is closed when the reader stops";

  // Links inside the drive are followed; links planted to lead out are refused.
  fs::create_directory_symlink("big", data_ / "alias");
  fs::create_directory_symlink(outside_, data_ / "planted");
  EXPECT_EQ(List(drive_, "/alias").size(), 4097u);
  // Three spellings that all end at the same outward link. The empty list shows that the refusal
  // comes before any entry is delivered.
  for (const char* path : {"/planted", "/planted/.", "/alias/../planted"}) {
    pellix::Status refused;
    EXPECT_TRUE(List(drive_, path, &refused).empty()) << path;
    ASSERT_FALSE(refused) << path;
    EXPECT_TRUE(pellix::Is(refused.error(), fio::kOutsideRoot)) << path << ": " << refused.error().message();
  }
  pellix::Status missing;
  List(drive_, "/nope", &missing);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(pellix::Is(missing.error(), pellix::kNotFound));
}

TEST_F(DriveFilesTest, HeldFolderListsItsEntriesOnEveryRead) {
  fs::create_directory(data_ / "held");
  for (const char* name : {"a", "b", "c"}) host_.Write(fs::relative(data_ / "held" / name, host_.path()), "x");
  // Opening this one needs Folder::Open's second try, since the first does not follow a link at
  // the last step.
  fs::create_directory_symlink("held", data_ / "alias");
  // What the folder holds now, as the file system lists it.
  auto on_disk = [](const fs::path& dir) {
    // A multiset, so that an entry delivered twice shows up as a difference instead of melting
    // into one.
    std::multiset<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  };
  // The first two cases lead to the same folder, so the second also finds what the first added.
  // That is why the expected names are read from the disk each time.
  struct Case {
    std::string path;
    fs::path dir;
  } cases[] = {{"/held", data_ / "held"}, {"/alias", data_ / "held"}, {"/", data_}};
  for (const auto& c : cases) {
    auto folder = Folder::Open(drive_, {}, c.path);
    ASSERT_TRUE(folder && folder->IsOpen()) << c.path;
    auto names = [&] {
      std::multiset<std::string> got;
      auto st = folder->ReadDir(pellix::Context::Background(), [&](const osext::DirEntry& e) {
        got.insert(e.name);
        return true;
      });
      EXPECT_TRUE(st) << c.path << ": " << st.error().message();
      return got;
    };
    EXPECT_EQ(names(), on_disk(c.dir)) << c.path;
    // Read again after a read that stopped at its first entry, and after an entry came:
    // always the whole folder as it is then.
    int seen = 0;
    // Counts the entry and stops at once. The next read must start at the first entry again, not
    // where this one left off.
    ASSERT_TRUE(folder->ReadDir(pellix::Context::Background(), [&](const osext::DirEntry&) { return ++seen, false; }));
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(names(), on_disk(c.dir)) << c.path;
    // The name comes from the case: "/held" adds "newheld", "/alias" adds "newalias" to the same
    // folder, and "/" adds plain "new".
    host_.Write(fs::relative(c.dir / ("new" + c.path.substr(1)), host_.path()), "x");
    const auto now = names();
    EXPECT_EQ(now, on_disk(c.dir)) << c.path;
    EXPECT_EQ(now.count("new" + c.path.substr(1)), 1u) << c.path;
  }
}

// Runs the calling thread with the file-system identity of `uid` (no file-system
// privileges) until it goes out of scope. Other threads keep theirs.
class AsUser {
 public:
  // setfsuid returns the previous identity, which is what the destructor puts back. It does not
  // report failure, so a refused change would go unnoticed here.
  explicit AsUser(uid_t uid) : old_(static_cast<uid_t>(::setfsuid(uid))) {}
  ~AsUser() { ::setfsuid(old_); }

 private:
  uid_t old_;
};

TEST_F(DriveFilesTest, ReadDirRepairsFoldersOfTheNFSUserOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to another user";
  constexpr uid_t kNobody = 65534;
  // The listing walks through the temporary root as another user and needs search permission
  // there. Without it, access would be denied before the folder under test is reached.
  ASSERT_EQ(::chmod(host_.path().c_str(), 0755), 0);

  int repairs = 0;
  bool repair_fails = false;
  // The owner is compared by name, so uid 65534 has to be called "nobody" on the system for the
  // last two cases to reach chmod_all.
  NFSPermissionRepair repair{.nfs_user = "nobody",
                             .chmod_all = [&](int dir, const std::string& folder,
                                              std::chrono::nanoseconds limit) -> pellix::Status {
                               ++repairs;
                               EXPECT_EQ(limit, std::chrono::minutes(30));
                               EXPECT_EQ(fs::path(folder).filename(), "nfs");
                               if (repair_fails) return pellix::Failf("disk on fire");
                               // The descriptor is opened with O_PATH, on which fchmod fails, so
                               // the mode is changed through its /proc entry. The listing thread
                               // owns the folder at that point and may do so.
                               const std::string self = "/proc/self/fd/" + std::to_string(dir);
                               return ::chmod(self.c_str(), 0755) == 0 ? pellix::Ok() : pellix::Failf("chmod failed");
                             }};
  // Only the flag differs, so this drive uses the same folder on disk as drive_. The loop below
  // therefore creates folders for the shared and the personal drive alone.
  Drive isolated = drive_;
  isolated.nfs_isolated = true;
  Drive personal = drive_;
  personal.type = std::string(kDriveTypePersonal);
  // The copy's callback refers to the same counter, so a call made through it would be noticed
  // too.
  NFSPermissionRepair other_user = repair;
  other_user.nfs_user = "root";
  for (const Drive* d : {&drive_, &personal}) {
    const fs::path nfs = d->OSPath({}, "/nfs");
    host_.Write(fs::relative(nfs / "f1", host_.path()), "1");
    host_.Write(fs::relative(nfs / "f2", host_.path()), "2");
    ASSERT_EQ(::chown(nfs.c_str(), kNobody, kNobody), 0);
  }

  struct Case {
    std::string name;
    const Drive* drive;
    const NFSPermissionRepair* repair;
    bool fails;
    std::size_t entries;
    int repairs;
    std::string error;
  };
  // The first four cases must hand back the original error without calling chmod_all, each for
  // another reason. In the last, one repair is followed by a second pass that delivers both files.
  const std::vector<Case> cases = {
      {"no repair asked", &drive_, nullptr, false, 0, 0, "permission denied"},
      {"isolated drive", &isolated, &repair, false, 0, 0, "permission denied"},
      {"personal drive", &personal, &repair, false, 0, 0, "permission denied"},
      {"folder of another user", &drive_, &other_user, false, 0, 0, "permission denied"},
      {"repair fails", &drive_, &repair, true, 0, 1, "check NFS permission failed: change perms failed: disk on fire"},
      {"repaired and read again", &drive_, &repair, false, 2, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Mode 0 shuts out even the folder's owner. It is set anew for each case, since a repair
    // leaves 0755 behind.
    ASSERT_EQ(::chmod(c.drive->OSPath({}, "/nfs").c_str(), 0), 0);
    repairs = 0;
    repair_fails = c.fails;
    pellix::Status st;
    std::set<std::string> names;
    {
      // Held for the listing only: the next case's chmod on a folder owned by someone else needs
      // root's privileges back.
      AsUser nobody(kNobody);
      names = List(*c.drive, "/nfs", &st, c.repair);
    }
    EXPECT_EQ(names.size(), c.entries);
    EXPECT_EQ(repairs, c.repairs);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
    }
  }
}

TEST_F(DriveFilesTest, RemoveFileNeverLeavesTheDrive) {
  host_.Write(fs::relative(data_ / "tree/a/b/c.txt", host_.path()), "c");
  fs::create_directory_symlink(outside_, data_ / "tree/a/to-outside");
  fs::create_symlink(secret_, data_ / "tree/secret-link");
  fs::create_directory_symlink(outside_, data_ / "planted");

  ASSERT_TRUE(drive_.RemoveFile("/tree"));
  EXPECT_FALSE(fs::exists(data_ / "tree"));
  EXPECT_TRUE(fs::exists(secret_)) << "links inside the tree are removed as links";

  // The parent of the item is the link here, and opening it beneath the root is refused before
  // anything is removed.
  auto through = drive_.RemoveFile("/planted/secret.txt");
  ASSERT_FALSE(through);
  EXPECT_TRUE(pellix::Is(through.error(), fio::kOutsideRoot)) << through.error().message();
  EXPECT_TRUE(fs::exists(secret_));

  ASSERT_TRUE(drive_.RemoveFile("/planted"));  // the link itself goes
  // Asks about the link itself; exists() would follow it and say yes for as long as the folder
  // outside is there.
  EXPECT_FALSE(fs::is_symlink(data_ / "planted"));
  EXPECT_TRUE(fs::exists(secret_));

  // A missing parent counts as already removed, so the call succeeds.
  EXPECT_TRUE(drive_.RemoveFile("/never/was"));
  EXPECT_FALSE(drive_.RemoveFile("/"));
  // Comes down to the drive's root as "/" does, and is refused for its empty relative path.
  EXPECT_FALSE(drive_.RemoveFile("../.."));
  EXPECT_TRUE(fs::is_directory(data_)) << "the root is never removed";
}

// Another file system mounted below an item, or at it, is not the drive's: the removal
// stops there and fails, and what the mount holds stays.
TEST_F(DriveFilesTest, RemoveFileNeverEntersAMountBelowIt) {
  host_.Write(fs::relative(data_ / "tree/a.txt", host_.path()), "a");
  fs::create_directories(data_ / "tree/mnt");
  fs::create_directories(data_ / "mounted");
  if (::mount("tavix-test", (data_ / "tree/mnt").c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "mounting is not allowed here";
  }
  // Takes the mounts away when an ASSERT leaves the test early, before the fixture deletes the
  // temporary folder. MNT_DETACH also works on a mount still in use.
  struct Unmount {
    std::vector<fs::path> at;
    ~Unmount() {
      for (const auto& p : at) ::umount2(p.c_str(), MNT_DETACH);
    }
  } unmount{{data_ / "tree/mnt"}};
  ASSERT_EQ(::mount("tavix-test", (data_ / "mounted").c_str(), "tmpfs", 0, "size=64k"), 0);
  // Added only once the mount has succeeded, so the guard never unmounts a folder that is not one.
  unmount.at.push_back(data_ / "mounted");
  // Written after mounting, so the files lie in the mounted file systems and not in the drive's
  // folders beneath them.
  for (const char* at : {"tree/mnt/theirs.txt", "mounted/theirs.txt"}) {
    std::ofstream(data_ / at) << "not the drive's";
  }

  // "/tree" has the mount two levels down, while "/mounted" is itself the mount point.
  for (const char* item : {"/tree", "/mounted"}) {
    SCOPED_TRACE(item);
    auto st = drive_.RemoveFile(item);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("another file system is mounted there"), std::string::npos)
        << st.error().message();
  }
  // Only the mounts' contents are pinned; how much else of the tree a failed removal has already
  // taken is left open.
  EXPECT_TRUE(fs::exists(data_ / "tree/mnt/theirs.txt"));
  EXPECT_TRUE(fs::exists(data_ / "mounted/theirs.txt"));

  // Without MNT_DETACH a busy mount refuses to go, so this also shows that the failed removals
  // left nothing open in it.
  for (const auto& p : unmount.at) ASSERT_EQ(::umount2(p.c_str(), 0), 0);
  unmount.at.clear();
  // The same call succeeds once the mount is gone, which shows that the mount alone was in the
  // way.
  ASSERT_TRUE(drive_.RemoveFile("/tree"));
  EXPECT_FALSE(fs::exists(data_ / "tree"));
}

}  // namespace
}  // namespace tavix::drives
