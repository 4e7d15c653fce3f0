// Expanding selections: which items come out, in which order, with which nodes; skipping
// one top-level item; and trees that loop, lack references or carry names that would
// leave their folder.
#include "internal/xqsbackup/scope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/xqsbackup/browse.h"
#include "internal/xqsbackup/browsefixture_test.h"
#include "pellix/testing/matchers.h"

namespace tavix::xqsbackup {
namespace {

using pellix::testing::ErrorIs;
using pellix::testing::IsOk;
using testing::DirNode;
using testing::FileNode;
using testing::LinkNode;
using testing::U;

const Uuid kSnap = U("a1000000-0000-4000-8000-000000000001");

// Drive A: /a/b/c.txt, /a/b/d.txt, /a/l -> b, /top.txt, /e (empty folder)
// Drive B ("partiallySuccessful"): /x.txt
class Expansion : public testing::BrowseFixture {
 protected:
  void SetUp() override {
    BrowseFixture::SetUp();
    // Only b gets metadata of its own, so that the ancestor test can tell that a folder node was
    // filled from it.
    TreeMeta b_meta;
    b_meta.mode = kModeDir | 0700;
    b_meta.uid = 7;
    b_meta.size = 6;
    // Trees are stored from the inside out, because a parent needs the reference of its child.
    const std::string b = PutTree({FileNode("c.txt"), FileNode("d.txt")}, b_meta);
    const std::string a = PutTree({DirNode("b", b), LinkNode("l", "b")});
    const std::string e = PutTree({});
    // The tests expect /e/ before /top.txt, so do not read the walk order off this list.
    root_a_ = PutTree({DirNode("a", a), FileNode("top.txt"), DirNode("e", e)});
    root_b_ = PutTree({FileNode("x.txt")});
    // Drive B has a readable tree but not the status a whole task asks for, so the two ways of
    // selecting it give different results.
    Publish({Drive(kDriveA, "successful", root_a_), Drive(kDriveB, "partiallySuccessful", root_b_)});
  }

  // Replaces the manifest under the same snapshot id, so the snapshot has to be invalidated before
  // it is fetched again.
  void Publish(std::vector<DriveEntry> drives) {
    PutManifest(kSnap, 1, std::move(drives));
    svc_->InvalidateSnapshot(kTask, kSnap);
    snapshot_ = *svc_->GetSnapshot(ctx_, kTask, kSnap);
  }

  // "A:/path" per yielded item ("/path/" for folders).
  pellix::Status Expand(const Scope& scope, ScopeOptions options = {},
                        std::function<pellix::Status(const ScopeItem&)> extra = nullptr) {
    // Each call starts a new list, so a test that expands twice checks only the latest run.
    seen_.clear();
    return svc_->ExpandScope(
        ctx_, *snapshot_, scope, options,
        [&](const ScopeItem& item) -> pellix::Status {
          const char drive = item.drive_id == kDriveA ? 'A' : 'B';
          // Recorded before the extra callback runs, so an item that it skips or fails on still
          // appears in the list.
          seen_.push_back(fmt::format("{}:{}{}", drive, item.path, item.node->type == "dir" ? "/" : ""));
          if (extra) return extra(item);
          return pellix::Ok();
        },
        kTask);
  }

  ItemID Id(const Uuid& drive, std::string_view path) { return *EncodeItemID(drive, path); }

  std::string root_a_, root_b_;
  SnapshotPtr snapshot_;
  std::vector<std::string> seen_;
};

using ::testing::ElementsAre;

TEST_F(Expansion, ExactlyOneSelectorMustBeSet) {
  auto none = Expand(Scope{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "xqsbackup: scope must set exactly one of task/drives/items (got 0 set)");
  // Both selectors name the same drive, yet they count as two.
  auto two = Expand(Scope{.drives = {kDriveA}, .item_ids = {RootID(kDriveA)}});
  ASSERT_FALSE(two);
  EXPECT_TRUE(pellix::Is(two.error(), kErrInvalidScope));
  EXPECT_EQ(two.error().message(), "xqsbackup: scope must set exactly one of task/drives/items (got 2 set)");
}

TEST_F(Expansion, AWholeTaskTakesOnlyTheDrivesThatSucceeded) {
  ASSERT_THAT(Expand(Scope{.task = true}), IsOk());
  EXPECT_THAT(seen_, ElementsAre("A:/a/b/c.txt", "A:/a/b/d.txt", "A:/top.txt"));
}

TEST_F(Expansion, DrivesWithFoldersAndLinksComeOutDepthFirstInStoredOrder) {
  // Drives come out in the order of the scope, here B before A, not in the order of the manifest.
  ASSERT_THAT(Expand(Scope{.drives = {kDriveB, kDriveA}}, {.include_dirs = true, .include_symlinks = true}), IsOk());
  // The link /a/l comes out as a single item after the contents of /a/b; it is not followed into
  // b.
  EXPECT_THAT(seen_, ElementsAre("B:/x.txt", "A:/a/", "A:/a/b/", "A:/a/b/c.txt", "A:/a/b/d.txt", "A:/a/l", "A:/e/",
                                 "A:/top.txt"));
  // A listed drive without data fails with the walk's error.
  Publish({Drive(kDriveA, "failed", "")});
  EXPECT_THAT(Expand(Scope{.drives = {kDriveA}}), ErrorIs(kErrDriveFailed));
}

TEST_F(Expansion, ItemsBringTheirAncestorsButFoldersDoNot) {
  std::vector<std::shared_ptr<const TreeNode>> nodes;
  ASSERT_THAT(Expand(Scope{.item_ids = {Id(kDriveA, "/a/b/c.txt"), Id(kDriveA, "/a/b")}}, {.include_dirs = true},
                     [&](const ScopeItem& item) {
                       nodes.push_back(item.node);
                       return pellix::Ok();
                     }),
              IsOk());
  // The first three entries belong to the picked file and the last three to the picked folder,
  // which comes without /a/. The second /a/b/ and c.txt show that overlapping selections repeat
  // items.
  EXPECT_THAT(seen_, ElementsAre("A:/a/", "A:/a/b/", "A:/a/b/c.txt", "A:/a/b/", "A:/a/b/c.txt", "A:/a/b/d.txt"));
  // A selected or ancestor folder is a node made from its own metadata.
  EXPECT_EQ(nodes[1]->name, "b");
  // Entry 1 is /a/b/, yielded as an ancestor of c.txt; its mode, uid and size are those set up for
  // b.
  EXPECT_EQ(nodes[1]->mode, kModeDir | 0700);
  EXPECT_EQ(nodes[1]->uid, 7u);
  EXPECT_EQ(nodes[1]->size, 6);
  // The empty reference tells this node from the entry for b inside the tree of /a, which carries
  // one.
  EXPECT_TRUE(nodes[1]->subtree.empty());
  // A file's node is the tree's own.
  auto walked = *svc_->WalkPath(ctx_, *snapshot_, "/a/b/c.txt", kTask, kDriveA);
  // Comparing addresses shows that the callback got the node inside the cached tree and not a
  // copy.
  EXPECT_EQ(nodes[2].get(), walked.node);
}

TEST_F(Expansion, ALinkWithoutLinksYieldsNothingButIsDone) {
  std::vector<ItemID> done;
  const ItemID link = Id(kDriveA, "/a/l");
  ASSERT_THAT(Expand(Scope{.item_ids = {link}}, {.on_item_done = [&](const ItemID& id) { done.push_back(id); }}),
              IsOk());
  EXPECT_TRUE(seen_.empty());
  // The link yields no item, yet its id is reported because the expansion ended without an error.
  EXPECT_THAT(done, ElementsAre(link));
}

TEST_F(Expansion, SkippingAbandonsOneTopLevelItemOnly) {
  const std::vector<ItemID> items = {Id(kDriveA, "/top.txt"), Id(kDriveA, "/a"), Id(kDriveB, "/")};
  std::vector<ItemID> done;
  auto st = Expand(Scope{.item_ids = items}, {.on_item_done = [&](const ItemID& id) { done.push_back(id); }},
                   [&](const ScopeItem& item) -> pellix::Status {
                     // The skip comes two folders below the selected /a, so it has to end the
                     // whole walk of /a and not just that of /a/b.
                     if (item.path == "/a/b/c.txt") return pellix::Fail(kErrSkipItem);
                     return pellix::Ok();
                   });
  ASSERT_THAT(st, IsOk());
  // c.txt is listed because it was recorded before the skip; d.txt is gone, and drive B still
  // follows.
  EXPECT_THAT(seen_, ElementsAre("A:/top.txt", "A:/a/b/c.txt", "B:/x.txt"));
  EXPECT_EQ(done, items);

  // Any other callback error ends everything; the failing item is not marked done.
  done.clear();
  const pellix::Sentinel stop{"stop"};
  auto fail = Expand(Scope{.item_ids = items}, {.on_item_done = [&](const ItemID& id) { done.push_back(id); }},
                     [&](const ScopeItem& item) -> pellix::Status {
                       if (item.path == "/a/b/c.txt") return pellix::Fail(stop);
                       return pellix::Ok();
                     });
  EXPECT_THAT(fail, ErrorIs(stop));
  // Only /top.txt was finished: /a failed part way and the root of drive B was never started.
  EXPECT_THAT(done, ElementsAre(items[0]));
}

TEST_F(Expansion, BadItemIDsAndMissingItemsFail) {
  auto bad = Expand(Scope{.item_ids = {"%%%"}});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("decode item id: invalid item id: base64: "));
  // This id decodes without trouble, so the error comes from walking the path.
  EXPECT_THAT(Expand(Scope{.item_ids = {Id(kDriveA, "/nope")}}), ErrorIs(kErrItemNotFound));
}

TEST_F(Expansion, TreesThatLoopAreRefusedSharedSubtreesAreWalkedInEveryPlace) {
  // A tree that names its own hash as a child's subtree. Content addressing cannot make
  // one (the read checks the bytes against the hash), so it is placed in the cache.
  const std::string sha(64, 'f');
  auto loop = std::make_shared<Tree>();
  loop->nodes.push_back(DirNode("again", sha));
  // The walk asks for the tree by this hash and gets the looping one from the cache.
  svc_->PutTreeForTesting(sha, kTask, loop);
  Publish({Drive(kDriveA, "successful", sha)});
  auto st = Expand(Scope{.drives = {kDriveA}}, {.include_dirs = true});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "xqsbackup: cloud blob integrity check failed: tree cycle detected at "
                                  "\"/again/again\" sha=" + sha);
  // The root's own hash is not tracked, so the first "again" is entered and the second is refused.
  // Both are listed because a folder is yielded before the cycle check.
  EXPECT_THAT(seen_, ElementsAre("A:/again/", "A:/again/again/"));

  // Both folders refer to one hash. It leaves the set of open trees when /one is finished, so /two
  // is not taken for a cycle.
  const std::string shared = PutTree({FileNode("f")});
  Publish({Drive(kDriveA, "successful", PutTree({DirNode("one", shared), DirNode("two", shared)}))});
  ASSERT_THAT(Expand(Scope{.drives = {kDriveA}}), IsOk());
  EXPECT_THAT(seen_, ElementsAre("A:/one/f", "A:/two/f"));
}

TEST_F(Expansion, FoldersWithoutSubtreesAndUnsafeNamesAreIntegrityFailures) {
  Publish({Drive(kDriveA, "successful", PutTree({FileNode("a-ok"), DirNode("hole", "")}))});
  auto hole = Expand(Scope{.drives = {kDriveA}});
  ASSERT_FALSE(hole);
  EXPECT_EQ(hole.error().message(), "xqsbackup: cloud blob integrity check failed: dir \"/hole\" missing subtree ref");
  // The failure comes in the middle of the walk: the file stored before the bad folder has already
  // been handed out.
  EXPECT_THAT(seen_, ElementsAre("A:/a-ok"));

  // The last two names are caught by their slash and the first three by the comparisons. The file
  // sits one folder down, so the check is shown to apply below the root too.
  for (const std::string name : {"..", ".", "", "../../etc/passwd", "a/b"}) {
    SCOPED_TRACE(name);
    Publish({Drive(kDriveA, "successful", PutTree({DirNode("d", PutTree({FileNode(name)}))}))});
    auto st = Expand(Scope{.drives = {kDriveA}});
    ASSERT_FALSE(st);
    EXPECT_TRUE(pellix::Is(st.error(), kErrBlobIntegrity));
    EXPECT_THAT(st.error().message(), ::testing::HasSubstr("invalid name"));
    // The name is refused before the callback runs, and d is not listed because folders were not
    // asked for.
    EXPECT_TRUE(seen_.empty());
  }
}

TEST_F(Expansion, DeepTreesDoNotExhaustTheStack) {
  std::string sha = PutTree({FileNode("bottom")});
  const int depth = 3000;
  // Each round wraps the previous tree in a folder "d", so the last hash is that of the root.
  for (int i = 0; i < depth; ++i) sha = PutTree({DirNode("d", sha)});
  Publish({Drive(kDriveA, "successful", sha)});
  ASSERT_THAT(Expand(Scope{.drives = {kDriveA}}), IsOk());
  ASSERT_EQ(seen_.size(), 1u);
  // Each level adds the two characters "/d", so the entry has 2 + 6000 + 7 = 6009 characters.
  EXPECT_EQ(seen_[0].size(), std::string("A:").size() + 2 * depth + std::string("/bottom").size());
}

}  // namespace
}  // namespace tavix::xqsbackup
