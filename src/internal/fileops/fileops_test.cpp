/*
 * Exercises transfers, trash moves, removals, size refusals and the status mapping on real
 * folders, judging most results by flattening a directory tree into a map and comparing it with an
 * expected one or with a snapshot taken before the call. The fixture builds small drive roots
 * under one temporary folder, and helpers turn an in-root path into a place in one of them. Many
 * tests are tables of cases run in a loop; where the cases change the disk, either the fixture is
 * rebuilt for each or their order is part of the test. The staging journal is a process-wide
 * setting, so a test that sets it in this process clears it again. Tests that need root, a mount
 * or a second file system skip themselves when they can't have it.
 */
#include "internal/fileops/fileops.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/fileio/beneath.h"
#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::fileops {
namespace {

namespace fs = std::filesystem;
using pellix::testing::ErrorIs;
using pellix::testing::IsOk;

// Truncates a file that is already there. The stream is a temporary, so the bytes are flushed and
// the file closed when its statement ends, before the next call can read it.
void Put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Every entry below root: files as their content, folders as "<dir>", links as
// "-> target", anything else as "<other>".
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  // A missing root gives an empty map instead of an exception from the iterator.
  if (!fs::exists(root)) return out;
  // The iterator does not descend through links to folders by default, so "alias" shows up as one
  // link entry and the contents of "docs" are not listed twice.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).string();
    // The status of the entry itself, not of a link's target; with fs::status a link to a file
    // would be recorded as that file's content.
    const auto st = it->symlink_status();
    if (fs::is_symlink(st)) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(st)) {
      out[rel] = "<dir>";
    } else if (fs::is_regular_file(st)) {
      out[rel] = pellix::testing::ReadFile(it->path());
    } else {
      // A named pipe ends here without being opened; reading one that has no writer would block
      // the test.
      out[rel] = "<other>";
    }
  }
  return out;
}

// Two drive roots: "a" holds the fixture, "b" is empty; "trash" is a's trash.
class FileOpsTest : public ::testing::Test {
 protected:
  // Also called directly by the Transfers test, once per case, so it has to work on an empty
  // folder more than once within one test.
  void SetUp() override {
    Put(a() / "docs/a.txt", "A");
    Put(a() / "docs/sub/b.txt", "B");
    // An absolute link that leaves the drive. It serves as a refused source, as a refused step on
    // the way, as an entry a folder copy leaves out and as an item a move carries along.
    fs::create_symlink("/etc/passwd", a() / "docs/link");
    ASSERT_EQ(::mkfifo((a() / "docs/fifo").c_str(), 0600), 0);
    // Shares the name a.txt with "docs" but holds other content, while keep.txt exists here alone.
    // A merge therefore gives "A" and keeps "K", and a replacement loses keep.txt.
    Put(a() / "other/docs/a.txt", "OLD");
    Put(a() / "other/docs/keep.txt", "K");
    Put(a() / "taken.txt", "T");
    Put(a() / "note.txt", "N");
    // A relative link that stays inside the drive, so paths through it are followed:
    // "/alias/sub/x" reaches "docs/sub/x".
    fs::create_symlink("docs", a() / "alias");
    fs::create_directories(b());
    fs::create_directories(trash());
  }
  fs::path a() const { return dir_ / "a"; }
  fs::path b() const { return dir_ / "b"; }
  fs::path trash() const { return dir_ / "trash"; }
  Place InA(std::string p) const { return {a().string(), std::move(p), Area::kData}; }
  Place InB(std::string p) const { return {b().string(), std::move(p), Area::kData}; }
  Place InTrash(std::string p) const { return {trash().string(), std::move(p), Area::kTrash}; }

  pellix::testing::TempDir dir_{"fileops"};
};

TEST_F(FileOpsTest, RefusedTransfers) {
  struct Case {
    std::string name;
    Action action;
    Place from, to;
    Options options;
    // Points at the sentinel constant itself, which has static storage, so the pointer stays good
    // for as long as the table does.
    const pellix::Sentinel* want;
    int status;
  };
  // Paths are cleaned before they are judged. "/x/../docs/sub/y" becomes "/docs/sub/y" and counts
  // as inside "/docs" although "/x" does not exist; "/../../etc/passwd" becomes "/etc/passwd"
  // beneath root a, where there is no such file, hence 404 and not 403.
  const std::vector<Case> cases{
      {"into itself", Action::kCopy, InA("/docs"), InA("/docs/sub/x"), {}, &kSourceIsParent, 400},
      {"into itself by move", Action::kMove, InA("/docs"), InA("/docs/sub/x"), {}, &kSourceIsParent, 400},
      {"into itself through a link inside the drive", Action::kCopy, InA("/docs"), InA("/alias/sub/x"), {},
       &kSourceIsParent, 400},
      {"dot-dot spelled into itself", Action::kCopy, InA("/other/../docs"), InA("/x/../docs/sub/y"), {},
       &kSourceIsParent, 400},
      {"taken name", Action::kCopy, InA("/note.txt"), InA("/taken.txt"), {}, &kDestinationExists, 409},
      {"taken name by move", Action::kMove, InA("/note.txt"), InA("/taken.txt"), {}, &kDestinationExists, 409},
      {"onto itself with override", Action::kCopy, InA("/docs"), InA("/docs"), {.override = true}, &kSameItem, 400},
      {"missing source", Action::kCopy, InA("/nothing"), InB("/x"), {}, &pellix::kNotFound, 404},
      {"dot-dot stops at the root", Action::kCopy, InA("/../../etc/passwd"), InB("/x"), {}, &pellix::kNotFound, 404},
      {"drive root as destination", Action::kCopy, InA("/docs"), InB("/"), {}, &kInvalidPath, 403},
      {"drive root as source", Action::kMove, InA("/"), InB("/x"), {}, &kInvalidPath, 403},
      {"into a trash", Action::kCopy, InA("/docs"), InTrash("/docs"), {}, &kProtectedDestination, 400},
      {"into a snapshot", Action::kMove, InA("/docs"), Place{b().string(), "/docs", Area::kSnapshot}, {},
       &kProtectedDestination, 400},
      {"a link as source", Action::kCopy, InA("/docs/link"), InB("/x"), {}, &pellix::fileio::kLinkRefused, 403},
      {"a pipe as source", Action::kCopy, InA("/docs/fifo"), InB("/x"), {}, &kNotCopyable, 400},
      {"a link leaving the drive on the way", Action::kCopy, InA("/docs/link/x"), InB("/x"), {},
       &pellix::fileio::kOutsideRoot, 403},
  };
  // Covers a, b and the trash together. One snapshot is enough for the whole table because no case
  // may change anything, which also lets the cases share one fixture.
  const auto before = Tree(dir_.path());
  for (const auto& c : cases) {
    auto got = Transfer(pellix::Context::Background(), c.action, c.from, c.to, c.options);
    // Must be fatal: the lines below read got.error(), which exists just when the call failed.
    ASSERT_FALSE(got) << c.name;
    EXPECT_THAT(got, ErrorIs(*c.want)) << c.name << ": " << got.error().message();
    EXPECT_EQ(HTTPStatus(got.error()), c.status) << c.name << ": " << got.error().message();
  }
  EXPECT_EQ(Tree(dir_.path()), before) << "a refused transfer changed nothing";
}

// A NUL ends a name at the system calls, so "note.txt\0x" would be "note.txt": every call
// refuses such a path as an invalid name and nothing changes.
TEST_F(FileOpsTest, APathWithANulIsAnInvalidName) {
  using namespace std::string_literals;
  const auto ctx = pellix::Context::Background();
  // Drops the value of a Result and keeps its error, so calls that give an Outcome or a size fit
  // the same table as Remove, which gives a plain Status.
  const auto status = [](const auto& r) -> pellix::Status {
    if (r) return pellix::Ok();
    return pellix::Fail(r.error());
  };
  struct Case {
    std::string name;
    // The call is stored and not run while the table is built, so the snapshot below is taken
    // before the first of them happens.
    std::function<pellix::Status()> call;
  };
  // The s suffix matters: it builds the string from the literal's full length, whereas a
  // conversion from a character pointer would stop at the NUL and test an ordinary name.
  // "/docs\0"s has six characters, the last being the NUL. In a new case, don't put an octal digit
  // right after \0, or it becomes part of the escape.
  const std::vector<Case> cases{
      {"move to a name with a NUL",
       [&] { return status(Transfer(ctx, Action::kMove, InA("/note.txt"), InA("/n\0ew.txt"s), {})); }},
      {"copy to a name with a NUL",
       [&] { return status(Transfer(ctx, Action::kCopy, InA("/note.txt"), InB("/n\0ew.txt"s), {})); }},
      {"replace through a name with a NUL",
       [&] { return status(Transfer(ctx, Action::kMove, InA("/note.txt"), InA("/taken.txt\0x"s), {.override = true})); }},
      {"move from a name with a NUL",
       [&] { return status(Transfer(ctx, Action::kMove, InA("/note.txt\0x"s), InB("/x"), {})); }},
      {"copy from a folder name with a NUL",
       [&] { return status(Transfer(ctx, Action::kCopy, InA("/docs\0x/a.txt"s), InB("/x"), {})); }},
      {"into the trash", [&] { return status(MoveTrash(ctx, InA("/note.txt\0x"s), InTrash("/note.txt"), false)); }},
      {"out of the trash", [&] { return status(MoveTrash(ctx, InA("/docs"), InA("/d\0ocs"s), false)); }},
      {"remove", [&] { return Remove(InA("/note.txt\0x"s)); }},
      {"remove a folder", [&] { return Remove(InA("/docs\0"s)); }},
      {"size", [&] { return status(Size(ctx, InA("/docs\0x"s))); }},
  };
  const auto before = Tree(dir_.path());
  for (const auto& c : cases) {
    auto st = c.call();
    ASSERT_FALSE(st) << c.name;
    EXPECT_THAT(st, ErrorIs(kInvalidName)) << c.name << ": " << st.error().message();
    EXPECT_EQ(HTTPStatus(st.error()), 400) << c.name;
    // Compared inside the loop, so the case that changed something is the one named.
    EXPECT_EQ(Tree(dir_.path()), before) << c.name << " changed the tree";
  }
}

TEST_F(FileOpsTest, Transfers) {
  using Files = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    Action action;
    Place from, to;
    Options options;
    std::string want_path;
    std::vector<PlanEntry> want_plan;
    Files want_a;  // entries of root a that must hold (a value "" means: must be absent)
    Files want_b;
  };
  // A " (1)" goes before a file's extension ("taken (1).txt") and at the end of a folder's name
  // ("docs (1)"). The plan holds topmost new or moved entries: merging "docs" into "other/docs"
  // lists just "sub", since the folder was there and a.txt was replaced, and replacing a single
  // file by copy gives an empty plan. A move within one folder is kNone, into another folder
  // kRebase.
  const std::vector<Case> cases{
      {"copy a folder to another drive; link and pipe left out",
       Action::kCopy, InA("/docs"), InB("/copy"), {}, "/copy", {{"/copy", true, PlanAction::kReset}},
       {{"docs/a.txt", "A"}},
       {{"copy", "<dir>"}, {"copy/a.txt", "A"}, {"copy/sub", "<dir>"}, {"copy/sub/b.txt", "B"}}},
      {"copy next to itself with rename", Action::kCopy, InA("/docs"), InA("/docs"), {.rename = true}, "/docs (1)",
       {{"/docs (1)", true, PlanAction::kReset}}, {{"docs (1)/a.txt", "A"}, {"docs (1)/sub/b.txt", "B"}}, {}},
      {"copy a file to a taken name with rename", Action::kCopy, InA("/note.txt"), InA("/taken.txt"),
       {.rename = true}, "/taken (1).txt", {{"/taken (1).txt", false, PlanAction::kReset}},
       {{"taken.txt", "T"}, {"taken (1).txt", "N"}, {"note.txt", "N"}}, {}},
      {"copy merges into an existing folder with override", Action::kCopy, InA("/docs"), InA("/other/docs"),
       {.override = true}, "/other/docs", {{"/other/docs/sub", true, PlanAction::kReset}},
       {{"other/docs/a.txt", "A"}, {"other/docs/keep.txt", "K"}, {"other/docs/sub/b.txt", "B"}}, {}},
      {"copy replaces a file with override", Action::kCopy, InA("/note.txt"), InA("/taken.txt"), {.override = true},
       "/taken.txt", {}, {{"taken.txt", "N"}, {"note.txt", "N"}}, {}},
      {"copy makes missing parents", Action::kCopy, InA("/note.txt"), InB("/x/y/n.txt"), {}, "/x/y/n.txt",
       {{"/x/y/n.txt", false, PlanAction::kReset}}, {}, {{"x/y/n.txt", "N"}}},
      {"move renames in place", Action::kMove, InA("/note.txt"), InA("/renamed.txt"), {}, "/renamed.txt",
       {{"/renamed.txt", false, PlanAction::kNone}}, {{"renamed.txt", "N"}, {"note.txt", ""}}, {}},
      {"move into another folder", Action::kMove, InA("/docs"), InA("/moved/deep/docs"), {}, "/moved/deep/docs",
       {{"/moved/deep/docs", true, PlanAction::kRebase}},
       {{"moved/deep/docs/a.txt", "A"}, {"moved/deep/docs/link", "-> /etc/passwd"}, {"docs", ""}}, {}},
      {"move replaces a file with override", Action::kMove, InA("/note.txt"), InA("/taken.txt"), {.override = true},
       "/taken.txt", {{"/taken.txt", false, PlanAction::kNone}}, {{"taken.txt", "N"}, {"note.txt", ""}}, {}},
      {"move replaces a folder with override", Action::kMove, InA("/docs"), InA("/other/docs"), {.override = true},
       "/other/docs", {{"/other/docs", true, PlanAction::kRebase}},
       {{"other/docs/a.txt", "A"}, {"other/docs/keep.txt", ""}, {"docs", ""}}, {}},
      {"move to a taken name with rename", Action::kMove, InA("/note.txt"), InA("/taken.txt"), {.rename = true},
       "/taken (1).txt", {{"/taken (1).txt", false, PlanAction::kNone}}, {{"taken (1).txt", "N"}, {"taken.txt", "T"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    // The cases move and replace fixture entries, so each starts from a freshly built one. This
    // removes the temporary folder itself too, which is why it is made again before SetUp.
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    SetUp();
    auto got = Transfer(pellix::Context::Background(), c.action, c.from, c.to, c.options);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->path, c.want_path);
    // Fatal, because the loop below indexes got->plan by the length of the expected plan.
    ASSERT_EQ(got->plan.size(), c.want_plan.size());
    for (std::size_t i = 0; i < c.want_plan.size(); ++i) {
      EXPECT_EQ(got->plan[i].path, c.want_plan[i].path);
      EXPECT_EQ(got->plan[i].is_dir, c.want_plan[i].is_dir);
      EXPECT_EQ(got->plan[i].action, c.want_plan[i].action);
    }
    auto ta = Tree(a());
    auto tb = Tree(b());
    // Pairs of pointers, so both drives go through the same checks without copying the maps.
    for (const auto& [tree, want] : {std::pair{&ta, &c.want_a}, std::pair{&tb, &c.want_b}}) {
      for (const auto& [path, content] : *want) {
        // Since "" stands for absent, this table can't expect an empty file; fixture files need at
        // least one byte.
        if (content.empty()) {
          EXPECT_FALSE(tree->contains(path)) << path;
        } else {
          // operator[] adds an empty string for a missing path. The expected content is not empty
          // in this branch, so a missing entry fails the comparison.
          EXPECT_EQ((*tree)[path], content) << path;
        }
      }
      for (const auto& [path, content] : *tree) {
        // Looks at every entry and not just the expected ones, since leftovers would not be in the
        // table. The rfind calls with position 0 test for a prefix, so "docs/link" in root a does
        // not trip them.
        EXPECT_EQ(path.find("Unconfirmed"), std::string::npos) << "temporary entry left: " << path;
        EXPECT_EQ(path.rfind("copy/link", 0), std::string::npos) << "a link was copied: " << path;
        EXPECT_EQ(path.rfind("copy/fifo", 0), std::string::npos) << "a pipe was copied: " << path;
      }
    }
  }
}

TEST_F(FileOpsTest, CopyGivesNewEntriesTheOwnerAndPlainModes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  // Gives the source a set-user-id bit and a mode unlike the expected 0660, so a copy that carried
  // the source's mode over would show.
  ASSERT_EQ(::chmod((a() / "docs/a.txt").c_str(), 04755), 0);
  auto got = Transfer(pellix::Context::Background(), Action::kCopy, InA("/docs"), InB("/copy"), {.owner = 4321});
  ASSERT_THAT(got, IsOk());
  for (const auto* rel : {"copy", "copy/a.txt", "copy/sub", "copy/sub/b.txt"}) {
    struct stat st{};
    ASSERT_EQ(::lstat((b() / rel).c_str(), &st), 0) << rel;
    EXPECT_EQ(st.st_uid, 4321u) << rel;
    // The mask 07777 includes the set-user-id, set-group-id and sticky bits, so these must be
    // clear as well.
    EXPECT_EQ(st.st_mode & 07777, S_ISDIR(st.st_mode) ? 0770u : 0660u) << rel;
  }
}

// A copy cancelled while a file's bytes are on the way leaves no file behind, and a file
// it was replacing keeps its content.
TEST_F(FileOpsTest, CancelledCopyLeavesNoPartialFile) {
  // 80 MiB, so that the data takes more than one chunk. If a single chunk held the whole file, the
  // cancel in the callback would come after the last byte and cut nothing short.
  Put(a() / "big/huge.bin", std::string(80u << 20, 'x'));
  Put(b() / "huge.bin", "keep me");
  struct Case {
    std::string name;
    std::string from, to;
    Options options;
  };
  const std::vector<Case> cases{
      {"new file", "/big/huge.bin", "/new.bin", {}},
      {"replacing a file", "/big/huge.bin", "/huge.bin", {.override = true}},
      {"new folder", "/big", "/big", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = Tree(b());
    auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
    Options o = c.options;
    int chunks = 0;
    o.on_copied = [&](std::int64_t) {
      // Cancelling from the callback places the cancel right after the first chunk, with no second
      // thread and no dependence on timing.
      if (++chunks == 1) cancel();
    };
    auto got = Transfer(ctx, Action::kCopy, InA(c.from), InB(c.to), o);
    EXPECT_THAT(got, ErrorIs(pellix::kCanceled));
    EXPECT_EQ(chunks, 1) << "the copy went on after the cancel";
    // The same snapshot check serves all three cases: no new file, "keep me" still in huge.bin,
    // and no folder, finished or temporary.
    EXPECT_EQ(Tree(b()), before);
  }
}

// A folder copy that fails deep down (past the deepest a copy goes) removes its whole
// staging folder, however deep it got.
TEST_F(FileOpsTest, AFailedDeepCopyLeavesNoStaging) {
  // 600 one-letter folders make a path of about 1200 characters, well below Linux's 4096-byte path
  // limit. The test can build it by path, and depth is what the copy runs into, not length.
  std::string rel;
  for (int i = 0; i < 600; ++i) rel += "d/";
  Put(a() / "deep" / rel / "f.txt", "f");
  const auto before = Tree(b());
  auto got = Transfer(pellix::Context::Background(), Action::kCopy, InA("/deep"), InB("/deep"), {});
  ASSERT_FALSE(got);
  EXPECT_EQ(Tree(b()), before) << "a partial tree was left";
  // The client's tree is what is refused: a client error, in the walk's own words.
  EXPECT_EQ(HTTPStatus(got.error()), 400) << got.error().message();
  // The status alone would not prove the reason, since other refusals also give 400.
  EXPECT_NE(got.error().message().find("folders nested too deep"), std::string::npos) << got.error().message();
}

// A copy killed midway leaves its staging folder; the next start removes it through the
// journal, and only it: a user's folder of the same kind of name stays, also one that
// claims the mark in an attribute a user may write.
TEST_F(FileOpsTest, StagingLeftByAKilledCopyIsRemovedAtStart) {
  // Lies beside the drive roots and not in b, whose entries are counted below.
  const fs::path journal = dir_ / "journal";
  Put(a() / "tree/one.bin", std::string(1u << 20, '1'));
  Put(a() / "tree/two.bin", std::string(1u << 20, '2'));
  // Resembles a staging folder by name but carries no mark; the file system entry inside it shows
  // later that the contents survived too.
  fs::create_directories(b() / "Unconfirmed 7.copy/mine");
  fs::create_directories(b() / "Unconfirmed 8.copy");
  const std::string forged = "0123456789abcdef0123456789abcdef";
  // A user attribute can be set by whoever may write to the folder, so its presence must not be
  // enough to have the folder removed.
  ASSERT_EQ(::setxattr((b() / "Unconfirmed 8.copy").c_str(), "user.tavix-drive.staging", forged.data(), forged.size(), 0), 0);
  // The copy runs in a child because the kill ends the whole process. The journal set there is the
  // child's own copy of the setting; the parent sets it again before cleaning up.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SetStagingJournal(journal.string());
    Options o;
    // SIGKILL can't be caught, so no destructor or cleanup code runs after the first chunk, as in
    // a real crash.
    o.on_copied = [](std::int64_t) { ::kill(::getpid(), SIGKILL); };
    (void)Transfer(pellix::Context::Background(), Action::kCopy, InA("/tree"), InB("/tree"), o);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Proves that the copy was interrupted. A child that got to the end would exit normally, and the
  // rest of the test would check nothing.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the copy was not cut short";
  std::vector<std::string> staging;
  for (const auto& e : fs::directory_iterator(b())) staging.push_back(e.path().filename().string());
  ASSERT_EQ(staging.size(), 3u) << "the killed copy left its staging folder beside the two of the user";
  EXPECT_FALSE(fs::exists(b() / "tree"));

  SetStagingJournal(journal.string());
  auto removed = RemoveLeftStaging();
  // Cleared before the fatal check, so that a failure there can't leave the journal set for later
  // tests in this process.
  SetStagingJournal("");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, 1);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(b())) left.push_back(e.path().filename().string());
  // Directory iteration has no defined order.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"Unconfirmed 7.copy", "Unconfirmed 8.copy"}));
  EXPECT_TRUE(fs::exists(b() / "Unconfirmed 7.copy/mine"));
  EXPECT_TRUE(fs::is_empty(journal)) << "every note was dropped";
}

// A copy that ends, well or not, leaves no note behind.
TEST_F(FileOpsTest, FinishedCopiesLeaveNoNotes) {
  const fs::path journal = dir_ / "journal";
  SetStagingJournal(journal.string());
  EXPECT_THAT(Transfer(pellix::Context::Background(), Action::kCopy, InA("/docs"), InB("/docs"), {}), IsOk());
  EXPECT_THAT(Transfer(pellix::Context::Background(), Action::kCopy, InA("/note.txt"), InB("/note.txt"), {}), IsOk());
  std::string rel;
  for (int i = 0; i < 600; ++i) rel += "d/";
  // The third copy fails on depth, so the check covers a note dropped on the error path as well as
  // on success.
  Put(a() / "deep" / rel / "f.txt", "f");
  EXPECT_FALSE(Transfer(pellix::Context::Background(), Action::kCopy, InA("/deep"), InB("/deep"), {}));
  auto removed = RemoveLeftStaging();
  SetStagingJournal("");
  ASSERT_TRUE(removed);
  // Zero shows that nothing was left to clean: the copies had already removed their own staging
  // entries.
  EXPECT_EQ(*removed, 0);
  // Both are fine: a journal folder that is not there, or one that is there with no notes in it.
  EXPECT_TRUE(!fs::exists(journal) || fs::is_empty(journal));
  EXPECT_EQ(pellix::testing::ReadFile(b() / "docs/a.txt"), "A");
}

// Two trash moves of items with one name into one trash folder keep both.
TEST_F(FileOpsTest, ConcurrentTrashMovesKeepBothItems) {
  // Repeated because a single round may miss the overlap. The sources are written anew each time,
  // since the moves take them away.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(trash());
    fs::create_directories(trash());
    Put(a() / "x/report.txt", "one");
    Put(a() / "y/report.txt", "two");
    // A start gate: each thread counts itself in and spins until both have arrived, so the two
    // moves begin as close together as possible.
    std::atomic<int> go{0};
    // Each thread writes its own result, and both are read after the joins, so they need no lock.
    pellix::Result<Outcome> r1, r2;
    std::thread t1([&] {
      ++go;
      while (go < 2) {
      }
      r1 = MoveTrash(pellix::Context::Background(), InA("/x/report.txt"), InTrash("/report.txt"), false);
    });
    std::thread t2([&] {
      ++go;
      while (go < 2) {
      }
      r2 = MoveTrash(pellix::Context::Background(), InA("/y/report.txt"), InTrash("/report.txt"), false);
    });
    t1.join();
    t2.join();
    ASSERT_THAT(r1, IsOk());
    ASSERT_THAT(r2, IsOk());
    EXPECT_NE(r1->path, r2->path);
    auto t = Tree(trash());
    EXPECT_EQ(t.size(), 2u);
    // Either thread may get the plain name, so the lengths are added up: "one" and "two" give 3 +
    // 3 = 6. Had one replaced the other, the sum would be 3.
    EXPECT_EQ(t["report.txt"].size() + t["report (1).txt"].size(), 6u);
  }
}

TEST_F(FileOpsTest, TrashMoveKeepingTheNameReplaces) {
  Put(trash() / "note.txt", "old");
  auto got = MoveTrash(pellix::Context::Background(), InA("/note.txt"), InTrash("/note.txt"), true);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->path, "/note.txt");
  EXPECT_EQ(pellix::testing::ReadFile(trash() / "note.txt"), "N");
  // A link is moved as a link, never followed.
  got = MoveTrash(pellix::Context::Background(), InA("/docs/link"), InTrash("/link"), false);
  ASSERT_THAT(got, IsOk());
  // Checks the link itself; had the move followed it, a regular file or nothing would be here.
  EXPECT_TRUE(fs::is_symlink(trash() / "link"));
}

// A folder on /dev/shm next to the test's own folder on disk: two file systems without
// mounting anything. Empty when /dev/shm is missing or on the same file system.
class OtherFileSystem {
 public:
  OtherFileSystem() {
    struct stat shm{}, tmp{};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(fs::temp_directory_path().c_str(), &tmp) != 0) return;
    // Equal device numbers mean one file system, where a move would be a plain rename and the
    // copying path would go untested.
    if (shm.st_dev == tmp.st_dev) return;
    std::string templ = "/dev/shm/fileops.XXXXXX";
    // mkdtemp writes the chosen name over the X characters in place, so it needs the string's own
    // writable buffer. On failure path_ stays empty and the test skips.
    if (::mkdtemp(templ.data()) != nullptr) path_ = templ;
  }
  ~OtherFileSystem() {
    if (!path_.empty()) fs::remove_all(path_);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST_F(FileOpsTest, MoveAcrossFileSystems) {
  OtherFileSystem other;
  if (other.path().empty()) GTEST_SKIP() << "no second file system next to the temporary folder";
  const fs::path src = a() / "docs";
  ASSERT_EQ(::chmod((src / "a.txt").c_str(), 04750), 0);
  // The first entry is the access time, the second the modification time; the latter is checked
  // after the move.
  const struct timespec times[2] = {{1000000000, 0}, {1200000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (src / "sub/b.txt").c_str(), times, 0), 0);
  // Not every file system takes user attributes, so the result is remembered and the attribute is
  // checked later just when it could be set.
  const bool xattrs = ::setxattr((src / "a.txt").c_str(), "user.tavix-drive.delete.by", "7", 1, 0) == 0;
  // Makes the first move fail on a taken name. That refusal has to leave the source whole, because
  // the second move uses it again.
  Put(other.path() / "docs/old.txt", "old");

  Place to{other.path().string(), "/docs", Area::kData};
  auto got = Transfer(pellix::Context::Background(), Action::kMove, InA("/docs"), to, {});
  EXPECT_THAT(got, ErrorIs(kDestinationExists));
  got = Transfer(pellix::Context::Background(), Action::kMove, InA("/docs"), to, {.override = true});
  ASSERT_THAT(got, IsOk());
  ASSERT_EQ(got->plan.size(), 1u);
  EXPECT_EQ(got->plan[0].action, PlanAction::kReset) << "a copied move has new identities";
  EXPECT_FALSE(fs::exists(src));
  const auto moved = Tree(other.path());
  // An exact match: old.txt is gone, so the folder was replaced and not merged, and the link and
  // the pipe came along, which a plain copy would leave out.
  EXPECT_EQ(moved, (std::map<std::string, std::string>{{"docs", "<dir>"},
                                                       {"docs/a.txt", "A"},
                                                       {"docs/fifo", "<other>"},
                                                       {"docs/link", "-> /etc/passwd"},
                                                       {"docs/sub", "<dir>"},
                                                       {"docs/sub/b.txt", "B"}}));
  struct stat st{};
  ASSERT_EQ(::stat((other.path() / "docs/a.txt").c_str(), &st), 0);
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_mode & 07777, 0750u) << "set-user-id cleared on a copy made as root, the rest kept";
  } else {
    // The set-user-id bit is masked out here, so for an ordinary user the test makes no claim
    // about it.
    EXPECT_EQ(st.st_mode & 0777, 0750u);
  }
  ASSERT_EQ(::stat((other.path() / "docs/sub/b.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  // One byte is read and getxattr adds no terminator; the zeroed buffer ends the string for the
  // comparison.
  char value[8] = {};
  if (xattrs && ::getxattr((other.path() / "docs/a.txt").c_str(), "user.tavix-drive.delete.by", value, 1) >= 0) {
    EXPECT_STREQ(value, "7");
  }
  // And back: a file onto the disk again.
  got = Transfer(pellix::Context::Background(), Action::kMove, to, InB("/back"), {});
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(pellix::testing::ReadFile(b() / "back/sub/b.txt"), "B");
  EXPECT_FALSE(fs::exists(other.path() / "docs"));
}

TEST_F(FileOpsTest, RemoveStaysBeneathTheRoot) {
  struct Case {
    std::string path;
    const pellix::Sentinel* want;  // null: removed
  };
  // The order counts, as all cases share one fixture: "/docs" is removed by the second case and
  // therefore missing in the fifth. "/../.." cleans to "/" and is refused like the root itself.
  const std::vector<Case> cases{
      {"/docs/link", nullptr},  // the link goes, /etc/passwd stays
      {"/docs", nullptr},
      {"/", &kInvalidPath},
      {"/../..", &kInvalidPath},
      {"/docs", &pellix::kNotFound},
      {"/alias/a.txt", &pellix::kNotFound},  // the link inside the drive is followed; its folder is gone
  };
  for (const auto& c : cases) {
    auto st = Remove(InA(c.path));
    if (c.want) {
      EXPECT_THAT(st, ErrorIs(*c.want)) << c.path;
    } else {
      EXPECT_THAT(st, IsOk()) << c.path;
    }
  }
  EXPECT_TRUE(fs::exists("/etc/passwd"));
  EXPECT_FALSE(fs::exists(a() / "docs"));
  EXPECT_TRUE(fs::exists(a() / "note.txt"));
}

TEST(HTTPStatusTest, Table) {
  struct Case {
    pellix::Error err;
    int want;
  };
  // The wrapped entries show that added context does not hide the sentinel: a wrapped
  // kDestinationExists is still 409. An error that matches no sentinel falls to 500.
  const std::vector<Case> cases{
      {pellix::Error(kNoSpace), 507},
      {pellix::Error(kQuotaExceeded), 507},
      {pellix::Error(pellix::fileio::kOutsideRoot), 403},
      {pellix::Wrap(pellix::Error(kDestinationExists), "source"), 409},
      {pellix::Wrap(pellix::Error(kTooDeep), "copy d"), 400},
      {pellix::Errorf("something else"), 500},
  };
  for (const auto& c : cases) EXPECT_EQ(HTTPStatus(c.err), c.want) << c.err.message();
}

// A copy or a move across file systems onto one without room for the bytes fails as no
// room (507), leaves nothing half-written at the destination and the source whole.
TEST_F(FileOpsTest, ACopyThatRunsOutOfRoomIsNoRoom) {
  Put(a() / "big/blob.bin", std::string(512 * 1024, 'b'));
  // The 512 KiB source can't fit in a 64 KiB tmpfs. With b as its own mount, the move also has to
  // copy across file systems instead of renaming.
  if (::mount("tavix-test", b().c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "mounting is not allowed here";
  struct Unmount {
    fs::path at;
    // A local object, so the unmount also happens when a fatal check returns early, and before the
    // fixture's temporary folder is destroyed. MNT_DETACH takes the mount off the path even if
    // something still holds it open.
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{b()};
  const auto ctx = pellix::Context::Background();
  // The move runs on what the copy left, so the first pass must leave b empty and the source
  // intact for the second to mean anything.
  for (Action action : {Action::kCopy, Action::kMove}) {
    auto got = Transfer(ctx, action, InA("/big"), InB("/big"), {});
    ASSERT_FALSE(got) << (action == Action::kCopy ? "copy" : "move");
    EXPECT_TRUE(pellix::Is(got.error(), kNoSpace)) << got.error().message();
    EXPECT_EQ(HTTPStatus(got.error()), 507);
    EXPECT_TRUE(fs::is_empty(b())) << "nothing half-written";
    EXPECT_EQ(fs::file_size(a() / "big/blob.bin"), 512u * 1024u) << "the source stays whole";
  }
}

}  // namespace
}  // namespace tavix::fileops
