/*
 * Runs the open, create, mkdir and walk calls against a real tree on disk, with links that stay
 * inside the root and links that leave it. Most tests are tables of paths, each with the sentinel
 * expected or null for success, and afterwards look at the disk to see that nothing was made or
 * changed elsewhere. Within a test the rows share one tree, so some depend on what earlier rows
 * made. The swap test changes the tree from inside the walk's own callback, which makes the race
 * happen on every run.
 */
#include "pellix/fileio/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "pellix/fileio/fileio.h"
#include "pellix/testing/temp_dir.h"

namespace pellix::fileio {
namespace {

namespace fs = std::filesystem;
using pellix::testing::ReadFile;
using pellix::testing::TempDir;

// <tmp>/root holds the tree under test; <tmp>/outside what no open beneath root may reach.
class BeneathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_path = tmp / "root";
    tmp.Write("outside/secret.txt", "secret");
    tmp.Write("root/f.txt", "file");
    tmp.Write("root/d/inner.txt", "inner");
    // "in" and "dirlink" stay inside the root; "abs", "up" and "updir" lead out of it. A relative
    // target counts from the link's own folder, so "../outside" means the sibling of root.
    fs::create_symlink("d/inner.txt", root_path / "in");
    fs::create_symlink("d", root_path / "dirlink");
    fs::create_symlink(tmp / "outside/secret.txt", root_path / "abs");
    fs::create_symlink("../outside/secret.txt", root_path / "up");
    fs::create_symlink("../outside", root_path / "updir");
    auto r = OpenRoot(root_path.string());
    ASSERT_TRUE(r) << r.error().message();
    root = std::move(*r);
  }

  TempDir tmp{"beneath"};
  fs::path root_path;
  UniqueFd root;
};

// A failed read comes back as its message in angle brackets, so a comparison that fails shows the
// cause.
std::string ReadFd(int fd) {
  auto s = ReadAll(fd);
  return s ? *s : "<" + s.error().message() + ">";
}

struct OpenCase {
  std::string rel;
  Links links;
  std::string content;        // expected content when the open succeeds
  const Sentinel* refused;    // expected failure otherwise
};

TEST_F(BeneathTest, OpenStaysBeneathTheRoot) {
  // A ".." is fine until it climbs past the root: "d/../f.txt" returns to the root and opens,
  // while the second ".." of "d/../../outside" crosses it. "abs" appears twice because the policy
  // decides the error: kNone refuses it for being a link, kInside for where it leads.
  const OpenCase cases[] = {
      {"f.txt", Links::kNone, "file", nullptr},
      {"d/../f.txt", Links::kNone, "file", nullptr},
      {"../outside/secret.txt", Links::kNone, "", &kOutsideRoot},
      {"d/../../outside/secret.txt", Links::kInside, "", &kOutsideRoot},
      {"/etc/passwd", Links::kInside, "", &kOutsideRoot},
      {"in", Links::kNone, "", &kLinkRefused},
      {"in", Links::kInside, "inner", nullptr},
      {"dirlink/inner.txt", Links::kNone, "", &kLinkRefused},
      {"dirlink/inner.txt", Links::kInside, "inner", nullptr},
      {"abs", Links::kNone, "", &kLinkRefused},
      {"abs", Links::kInside, "", &kOutsideRoot},
      {"up", Links::kInside, "", &kOutsideRoot},
      {"updir/secret.txt", Links::kInside, "", &kOutsideRoot},
      {"missing", Links::kInside, "", &kNotFound},
      {"f.txt/x", Links::kInside, "", &kNotDir},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel + (c.links == Links::kNone ? " (no links)" : " (links inside)"));
    auto fd = OpenBeneath(root.get(), c.rel, O_RDONLY, c.links);
    if (c.refused == nullptr) {
      ASSERT_TRUE(fd) << fd.error().message();
      EXPECT_EQ(ReadFd(fd->get()), c.content);
    } else {
      ASSERT_FALSE(fd) << "opened: " << ReadFd(fd->get());
      EXPECT_TRUE(Is(fd.error(), *c.refused)) << fd.error().message();
      EXPECT_NE(fd.error().message().find(c.rel), std::string::npos) << fd.error().message();
    }
  }
}

// /proc/self/fd/N and /proc/self/root are links the kernel resolves by magic, not by their
// text; a root that holds them must not let an open through them.
TEST(Beneath, MagicLinksAreRefused) {
  TempDir tmp("magic");
  // Held open so that /proc/self/fd has an entry for it while the loop runs.
  UniqueFd file(::open((tmp / "x").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(file);
  auto proc = OpenRoot("/proc/self");
  ASSERT_TRUE(proc) << proc.error().message();
  for (const std::string& rel : {std::string("root/etc/hostname"), "fd/" + std::to_string(file.get()), std::string("cwd")}) {
    for (Links links : {Links::kNone, Links::kInside}) {
      auto fd = OpenBeneath(proc->get(), rel, O_RDONLY, links);
      EXPECT_FALSE(fd) << rel;
      if (!fd) {
        // Either sentinel will do: the point is that the open fails for the link, not for a
        // missing file or a permission.
        EXPECT_TRUE(Is(fd.error(), kLinkRefused) || Is(fd.error(), kOutsideRoot)) << fd.error().message();
      }
    }
  }
}

TEST_F(BeneathTest, CreateIsExclusiveAndNeverWritesThroughALink) {
  const mode_t old_mask = ::umask(0);
  ::umask(old_mask | 077);  // the mode asked for is what the file gets, whatever the umask
  // `links` governs only the parent. "abs" and "up" have the root as parent, so even with kInside
  // they reach the exclusive create and fail as existing names. "dirlink/new2.txt" with kInside
  // succeeds and lands in "d", which is checked below.
  struct Case {
    std::string rel;
    Links links;
    const Sentinel* refused;
  } cases[] = {
      {"new.txt", Links::kNone, nullptr},
      {"d/new.txt", Links::kNone, nullptr},
      {"f.txt", Links::kNone, &kExists},
      {"abs", Links::kInside, &kExists},  // a link at the name itself is never followed
      {"up", Links::kInside, &kExists},
      {"dirlink/new2.txt", Links::kNone, &kLinkRefused},
      {"dirlink/new2.txt", Links::kInside, nullptr},
      {"updir/new3.txt", Links::kInside, &kOutsideRoot},
      {"../outside/new4.txt", Links::kInside, &kOutsideRoot},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto fd = CreateBeneath(root.get(), c.rel, 0640, c.links);
    if (c.refused == nullptr) {
      ASSERT_TRUE(fd) << fd.error().message();
      ASSERT_TRUE(WriteAll(fd->get(), "new"));
      struct stat st{};
      ASSERT_EQ(::fstat(fd->get(), &st), 0);
      // With the umask of 077 the create alone would give 0600; 0640 shows that the fchmod took
      // effect.
      EXPECT_EQ(st.st_mode & 07777, 0640u);
    } else {
      ASSERT_FALSE(fd);
      EXPECT_TRUE(Is(fd.error(), *c.refused)) << fd.error().message();
    }
  }
  ::umask(old_mask);
  EXPECT_EQ(ReadFile(tmp / "outside/secret.txt"), "secret");
  EXPECT_EQ(ReadFile(root_path / "f.txt"), "file");
  EXPECT_EQ(ReadFile(root_path / "d/new2.txt"), "new");
  // Still one entry, secret.txt: neither new3.txt nor new4.txt was made outside.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "outside"), fs::directory_iterator()), 1);
}

TEST_F(BeneathTest, MkdirAllReportsTheTopmostFolderItMadeAndGivesThemAway) {
  std::string first = "stale";
  const std::pair<uid_t, gid_t> me{::geteuid(), ::getegid()};
  // The order of the rows matters: the first makes n1/n2, which the next two find in place. In
  // "d/./m1//m2" the folder "d" exists and "." and the empty part are skipped, so the answer is
  // the text up to the end of "m1", as written. `first` keeps the previous row's answer, so the
  // empty one proves it is cleared.
  struct Case {
    std::string rel;
    std::string want;
  } cases[] = {
      {"n1/n2/n3", "n1"},   // all new: the topmost
      {"n1/n2/n4", "n1/n2/n4"},  // only the last was missing
      {"n1/n2", ""},         // nothing missing
      {"d/./m1//m2", "d/./m1"},
  };
  for (const auto& c : cases) {
    auto made = MkdirAllBeneath(root.get(), c.rel, 0750, {.owner = me, .first_made = &first});
    ASSERT_TRUE(made) << c.rel << ": " << made.error().message();
    EXPECT_EQ(first, c.want) << c.rel;
  }
  struct stat st {};
  ASSERT_EQ(::stat((root_path / "n1/n2/n3").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, me.first);
  // A refusal on the way reports nothing made.
  first = "stale";
  EXPECT_FALSE(MkdirAllBeneath(root.get(), "dirlink/x", 0700, {.first_made = &first}));
  EXPECT_EQ(first, "");
  // Root may give folders to anyone, so the refusal shows only for other users.
  if (::geteuid() != 0) {
    // Folders that cannot be given to their owner fail the call.
    auto foreign = MkdirAllBeneath(root.get(), "o1/o2", 0700, {.owner = std::pair<uid_t, gid_t>{0, 0}});
    EXPECT_FALSE(foreign);
  }
}

TEST_F(BeneathTest, MkdirAllMakesPrivateFoldersAndRefusesLinksOnTheWay) {
  auto made = MkdirAllBeneath(root.get(), "a/b/c", 0700);
  ASSERT_TRUE(made) << made.error().message();
  for (const char* p : {"a", "a/b", "a/b/c"}) {
    EXPECT_EQ(fs::status(root_path / p).permissions(), fs::perms::owner_all) << p;
  }
  auto again = MkdirAllBeneath(root.get(), "a/b/c/", 0700);
  EXPECT_TRUE(again) << again.error().message();
  auto f = CreateBeneath(made->get(), "x", 0600, Links::kNone);
  ASSERT_TRUE(f);
  EXPECT_TRUE(fs::exists(root_path / "a/b/c/x"));

  // Here "updir/x" is a refused link, not an outside path, because MkdirAllBeneath follows no link
  // and never learns where it leads. "in" points to a file yet also counts as a link. "a" exists
  // from above, so "a/../../x" fails at its first "..".
  struct Case {
    std::string rel;
    const Sentinel* refused;
  } cases[] = {
      {"dirlink/x", &kLinkRefused}, {"updir/x", &kLinkRefused}, {"in", &kLinkRefused},
      {"f.txt/x", &kNotDir},        {"a/../../x", &kOutsideRoot}, {"/tmp/x", &kOutsideRoot},
  };
  for (const auto& c : cases) {
    auto r = MkdirAllBeneath(root.get(), c.rel, 0700);
    ASSERT_FALSE(r) << c.rel;
    EXPECT_TRUE(Is(r.error(), *c.refused)) << c.rel << ": " << r.error().message();
  }
  EXPECT_FALSE(fs::exists(root_path / "d/x"));
  EXPECT_FALSE(fs::exists(tmp / "outside/x"));

  EXPECT_TRUE(MkdirBeneath(root.get(), "d/sub", 0700, Links::kNone));
  auto dup = MkdirBeneath(root.get(), "d/sub", 0700, Links::kNone);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(Is(dup.error(), kExists));
  // Unlike MkdirAllBeneath, this call resolves the parent with kInside, so the link is followed
  // and refused for leaving the root.
  auto via_link = MkdirBeneath(root.get(), "updir/sub", 0700, Links::kInside);
  ASSERT_FALSE(via_link);
  EXPECT_TRUE(Is(via_link.error(), kOutsideRoot)) << via_link.error().message();
}

TEST_F(BeneathTest, WalkReportsLinksWithoutFollowingThem) {
  std::set<std::string> seen;
  auto st = WalkAt(root.get(), [&](const WalkEntry& e) {
    seen.insert(std::string(e.rel) + (S_ISLNK(e.st.st_mode) ? "@" : S_ISDIR(e.st.st_mode) ? "/" : ""));
    return WalkAction::kContinue;
  });
  ASSERT_TRUE(st) << st.error().message();
  // No "dirlink/inner.txt" or "updir/secret.txt": links are reported but not entered. A set, since
  // the listing order is not fixed.
  EXPECT_EQ(seen, (std::set<std::string>{"f.txt", "d/", "d/inner.txt", "in@", "dirlink@", "abs@", "up@", "updir@"}));
}

// A user who can write inside the tree swaps a folder for a link to elsewhere between the
// walk's listing and its descent: the walk must not enter it.
TEST_F(BeneathTest, WalkNeverEntersAFolderSwappedDuringTheWalk) {
  tmp.Write("root/s/x.txt", "x");
  tmp.Write("other/y.txt", "y");
  for (const bool as_link : {true, false}) {
    SCOPED_TRACE(as_link ? "swapped for a link" : "swapped for another folder");
    std::set<std::string> seen;
    auto st = WalkAt(root.get(), [&](const WalkEntry& e) {
      seen.insert(std::string(e.rel));
      // The callback runs after the entry's lstat and before the descent, which is just the gap a
      // swap has to hit.
      if (e.rel == "s") {
        fs::rename(root_path / "s", root_path / "s.old");
        if (as_link) {
          fs::create_symlink(tmp / "outside", root_path / "s");
        } else {
          fs::rename(tmp / "other", root_path / "s");
        }
      }
      return WalkAction::kContinue;
    });
    ASSERT_FALSE(st);
    // The two rounds fail at different checks: the link at the O_NOFOLLOW open, the other folder
    // at the device and inode comparison.
    EXPECT_TRUE(Is(st.error(), kLinkRefused)) << st.error().message();
    EXPECT_FALSE(seen.contains("s/secret.txt"));
    EXPECT_FALSE(seen.contains("s/y.txt"));
    EXPECT_FALSE(seen.contains("s/x.txt"));
    // Puts the tree back for the next round; fs::remove takes away the link itself, not what it
    // points to.
    if (as_link) {
      fs::remove(root_path / "s");
    } else {
      fs::rename(root_path / "s", tmp / "other");
    }
    fs::rename(root_path / "s.old", root_path / "s");
  }
}

TEST_F(BeneathTest, WalkSkipsAndStops) {
  int visited = 0;
  auto st = WalkAt(root.get(), [&](const WalkEntry& e) {
    ++visited;
    EXPECT_NE(e.rel, "d/inner.txt");
    return e.name == "d" ? WalkAction::kSkip : WalkAction::kContinue;
  });
  EXPECT_TRUE(st);
  // The seven entries directly in the root: f.txt, d, in, dirlink, abs, up and updir. "d" is still
  // visited; only its contents are skipped.
  EXPECT_EQ(visited, 7);
  visited = 0;
  st = WalkAt(root.get(), [&](const WalkEntry&) {
    ++visited;
    return WalkAction::kStop;
  });
  EXPECT_TRUE(st);
  EXPECT_EQ(visited, 1);
}

}  // namespace
}  // namespace pellix::fileio
