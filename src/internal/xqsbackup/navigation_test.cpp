// Walking a snapshot's drives: the drive list with its labels, restorability and
// write-once settings, path walks down the trees, links resolved inside one drive, reach
// lists, and trees that lie (wrong hashes, oversized, hostile names).
#include "internal/xqsbackup/browse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include <boost/json.hpp>

#include "internal/xqsbackup/browsefixture_test.h"
#include "pellix/testing/matchers.h"

namespace tavix::xqsbackup {
namespace {

using pellix::testing::ErrorIs;
using testing::DirNode;
using testing::FileNode;
using testing::LinkNode;
using testing::U;

// Several tests store a new manifest under this same id, and must call InvalidateSnapshot before
// reading it again.
const Uuid kSnap = U("a1000000-0000-4000-8000-000000000001");

// The lookup behind both name fakes: an id not in the map is unknown, not an error.
std::optional<std::string> Find(const std::map<Uuid, std::string>& names, const Uuid& id) {
  auto it = names.find(id);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

// Leaving a drive out of the map plays a drive the console no longer has.
class Names final : public DriveLookup {
 public:
  std::map<Uuid, std::string> names;
  std::optional<std::string> LookupDriveName(const Uuid& id) override { return Find(names, id); }
};

class Users final : public UserDisplayNameLookup {
 public:
  std::map<Uuid, std::string> names;
  std::optional<std::string> DisplayName(const Uuid& id) override { return Find(names, id); }
};

// Returns all its configs whatever ids it is asked for, so tests check the request through asked
// and not through the answer.
class Worm final : public DriveWormLookup {
 public:
  std::vector<std::vector<Uuid>> asked;
  // While set, each lookup returns this error.
  std::optional<pellix::Error> fail;
  std::map<Uuid, model::WormDriveConfig> configs;
  pellix::Result<std::map<Uuid, model::WormDriveConfig>> LookupDriveWorm(const pellix::Context&,
                                                                         const std::vector<Uuid>& ids) override {
    // Recorded before the failure check, so failed calls are counted too.
    asked.push_back(ids);
    if (fail) return pellix::Fail(*fail);
    return configs;
  }
};

// Drive A:
//   /docs/report.txt
//   /docs/sub/deep.txt
//   /docs/up -> ../top.txt
//   /top.txt
//   /via -> docs            (link to a folder)
//   /abs -> /etc/passwd
//   /loop1 -> loop2, /loop2 -> loop1
//   /café                   (stored decomposed)
class Navigation : public testing::BrowseFixture {
 protected:
  // Trees are stored from the bottom up, because a folder's node holds the hash of its subtree:
  // sub, then docs, then the root.
  void SetUp() override {
    BrowseFixture::SetUp();
    TreeMeta sub_meta;
    sub_meta.mode = kModeDir | 0700;
    // Owners and times differ between sub and docs, so a test can tell whose metadata it got back.
    sub_meta.uid = 1000;
    sub_meta.gid = 100;
    sub_meta.mtime = 1600000000;
    sub_meta.btime = 1500000000;
    sub_ = PutTree({FileNode("deep.txt")}, sub_meta);
    TreeMeta docs_meta;
    docs_meta.mode = kModeDir | 0750;
    docs_meta.uid = 1001;
    docs_meta.gid = 101;
    docs_meta.mtime = 1650000000;
    docs_meta.btime = 1550000000;
    docs_ = PutTree({FileNode("report.txt", 42), DirNode("sub", sub_), LinkNode("up", "../top.txt")}, docs_meta);
    root_ = PutTree({DirNode("docs", docs_), FileNode("top.txt", 7), LinkNode("via", "docs"),
                     LinkNode("abs", "/etc/passwd"), LinkNode("loop1", "loop2"), LinkNode("loop2", "loop1"),
                     FileNode("cafe\xcc\x81", 1)});
    DriveEntry a = Drive(kDriveA, "successful", root_, 5, 50);
    // No root tree: this drive is listed but can't be walked.
    DriveEntry b = Drive(kDriveB, "failed", "", 0, 0);
    PutManifest(kSnap, 1, {a, b}, "partiallySuccessful");
    // Fetched once here; a test that rewrites the manifest has to work with a freshly fetched
    // snapshot.
    snapshot_ = *svc_->GetSnapshot(ctx_, kTask, kSnap);
  }

  // A null drive means drive A.
  pellix::Result<WalkResult> Walk(std::string_view path, const Uuid* drive = nullptr) {
    return svc_->WalkPath(ctx_, *snapshot_, path, kTask, drive ? *drive : kDriveA);
  }

  // Walks to the node, then resolves it. The path is handed on as given and becomes the base for
  // relative targets, so tests pass it in canonical form.
  pellix::Result<ResolvedLeaf> Resolve(std::string_view path) {
    auto walked = Walk(path);
    EXPECT_TRUE(walked) << walked.error().message();
    return svc_->ResolveSymlinkLeaf(ctx_, *snapshot_, path, walked->node, kTask, kDriveA);
  }

  std::string root_, docs_, sub_;
  SnapshotPtr snapshot_;
};

TEST_F(Navigation, FoldersGiveTheirTreeAndItemsTheirParentsTreeAndNode) {
  auto root = Walk("/");
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(root->node, nullptr);
  // docs, top.txt, via, abs, loop1, loop2 and the decomposed café.
  EXPECT_EQ(root->tree->nodes.size(), 7u);

  auto docs = Walk("/docs/");  // trailing slash: the same folder
  ASSERT_TRUE(docs);
  EXPECT_EQ(docs->node, nullptr);
  EXPECT_EQ(FindChild(*docs->tree, "report.txt")->size, 42);

  auto deep = Walk("/docs/sub/deep.txt");
  ASSERT_TRUE(deep) << deep.error().message();
  ASSERT_NE(deep->node, nullptr);
  EXPECT_EQ(deep->node->name, "deep.txt");
  // 1000 is the owner of sub; docs would give 1001.
  EXPECT_EQ(deep->tree->self.uid, 1000u);  // the parent folder's tree

  auto link = Walk("/via");  // a link as the last segment gives its node
  ASSERT_TRUE(link);
  EXPECT_EQ(link->node->type, "symlink");
}

TEST_F(Navigation, WalkFailuresSayWhatWentWrong) {
  struct Case {
    std::string path;
    const Uuid* drive;
    const pellix::Sentinel* sentinel;
    std::string message;
  };
  const Uuid missing = U("0f000000-0000-4000-8000-00000000000f");
  // "/via/report.txt" shows that a link in the middle of a path is not followed, though it leads
  // to a folder that has the file. The ".." path is refused outright, unlike ".." in a link's
  // target, which is resolved.
  const std::vector<Case> cases = {
      {"/nope", nullptr, &kErrItemNotFound, "xqsbackup: item not found: \"/nope\""},
      {"/docs/nope/x", nullptr, &kErrItemNotFound, "xqsbackup: item not found: \"/docs/nope/x\""},
      {"/via/report.txt", nullptr, &kErrItemNotFound, "xqsbackup: item not found: \"/via/report.txt\" is not a folder"},
      {"/top.txt/x", nullptr, &kErrItemNotFound, "xqsbackup: item not found: \"/top.txt/x\" is not a folder"},
      {"/", &kDriveB, &kErrDriveFailed,
       "xqsbackup: drive failed in snapshot, no data available: drive_id=0b000000-0000-4000-8000-000000000002 "
       "status=failed"},
      {"/x", &missing, &kErrDriveNotPresent,
       "xqsbackup: drive not present in snapshot: drive_id=0f000000-0000-4000-8000-00000000000f"},
      {"/docs/../top.txt", nullptr, &kErrInvalidPath, "invalid path: contains empty/'.'/'..' segment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = Walk(c.path, c.drive);
    ASSERT_FALSE(got);
    // Both are checked because they serve different readers: code branches on the sentinel, people
    // read the exact text.
    EXPECT_TRUE(pellix::Is(got.error(), *c.sentinel));
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST_F(Navigation, AChildStoredDecomposedIsFoundByItsCanonicalName) {
  auto got = Walk("/cafe\xcc\x81");  // asked for in either form
  ASSERT_TRUE(got) << got.error().message();
  // The node keeps its stored bytes; normalization is used for comparing, not written back.
  EXPECT_EQ(got->node->name, "cafe\xcc\x81");
  // Here é is one code point, where the stored name has an e followed by a combining accent. The
  // exact pass of FindChild misses and the normalized pass finds it.
  auto nfc = Walk("/caf\xc3\xa9");
  ASSERT_TRUE(nfc);
  // Equal pointers, not just equal names: both walks read the same cached tree.
  EXPECT_EQ(nfc->node, got->node);
}

TEST_F(Navigation, HostileNamesInATreeAreNeverReachedByAPath) {
  // Each file has its own size, so the size alone tells which node a path reached; 5 is the real
  // file inside folder a.
  const std::string evil = PutTree({FileNode("a/b", 1), FileNode("..", 2), FileNode(".", 3), FileNode("", 4),
                                    DirNode("a", PutTree({FileNode("b", 5)}))});
  PutManifest(kSnap, 1, {Drive(kDriveA, "successful", evil)});
  svc_->InvalidateSnapshot(kTask, kSnap);
  auto snap = *svc_->GetSnapshot(ctx_, kTask, kSnap);
  auto ab = svc_->WalkPath(ctx_, *snap, "/a/b", kTask, kDriveA);
  ASSERT_TRUE(ab);
  EXPECT_EQ(ab->node->size, 5);  // the real folder "a", not the node named "a/b"
  // Refused by the path check, although the tree does hold a node with this name.
  EXPECT_THAT(svc_->WalkPath(ctx_, *snap, "/..", kTask, kDriveA), ErrorIs(kErrInvalidPath));
  EXPECT_THAT(svc_->WalkPath(ctx_, *snap, "//", kTask, kDriveA), pellix::testing::IsOk());
}

TEST_F(Navigation, TreesThatDoNotHashRightOrHaveNoSubtreeFail) {
  // Tamper with a stored tree: its key names the hash of other bytes.
  const std::string key = *TreeKey(docs_, kTask);
  auto obj = store_->Get(key);
  // The added newline changes the hash but not the key it is stored under.
  store_->Put(key, obj->body + "\n", obj->meta);
  auto got = Walk("/docs/report.txt");
  ASSERT_FALSE(got);
  EXPECT_TRUE(pellix::Is(got.error(), kErrBlobIntegrity));
  // "at" marks a folder met on the way; had the path ended at docs, the text would say "for".
  EXPECT_THAT(got.error().message(), ::testing::StartsWith("fetch subtree at \"/docs/report.txt\": "));
  EXPECT_THAT(Walk("/docs"), ErrorIs(kErrBlobIntegrity));  // failures are not cached as trees

  const std::string holey = PutTree({DirNode("d", ""), DirNode("bad", ""), FileNode("f")});
  TreeNode badref = DirNode("r", "");
  // Not empty, so it gets past the missing-reference check and fails while being decoded.
  badref.subtree = "sha256:XYZ";
  const std::string refs = PutTree({badref, DirNode("d", "")});
  PutManifest(kSnap, 1, {Drive(kDriveA, "successful", holey), Drive(kDriveB, "successful", refs)});
  svc_->InvalidateSnapshot(kTask, kSnap);
  auto snap = *svc_->GetSnapshot(ctx_, kTask, kSnap);
  // The same node is tried as the last segment and then as a middle one, since WalkPath words the
  // two failures differently.
  auto last = svc_->WalkPath(ctx_, *snap, "/d", kTask, kDriveA);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().message(), "xqsbackup: cloud blob integrity check failed: dir \"/d\" missing subtree ref");
  auto mid = svc_->WalkPath(ctx_, *snap, "/d/x", kTask, kDriveA);
  ASSERT_FALSE(mid);
  EXPECT_EQ(mid.error().message(),
            "xqsbackup: cloud blob integrity check failed: dir segment missing subtree ref at \"/d/x\"");
  // Drive B is used here because each drive has one root and the two broken trees need a root
  // each.
  auto undecodable = svc_->WalkPath(ctx_, *snap, "/r", kTask, kDriveB);
  ASSERT_FALSE(undecodable);
  EXPECT_THAT(undecodable.error().message(), ::testing::StartsWith("decode subtree for \"/r\": "));
}

TEST_F(Navigation, ATreeOverTheCapIsAFolderTooLarge) {
  // Makes the store report a size one byte over the cap, with no need to store an object that
  // large.
  store_->stat_size = kTreeCap + 1;
  auto got = Walk("/");
  ASSERT_FALSE(got);
  // FetchTree wraps the blob error, so the general and the specific sentinel must both match.
  EXPECT_TRUE(pellix::Is(got.error(), kErrFolderTooLarge));
  EXPECT_TRUE(pellix::Is(got.error(), kErrBlobTooLarge));
  EXPECT_THAT(got.error().message(), ::testing::HasSubstr("xqsbackup: folder has too many items: xqsbackup: cloud "
                                                          "blob exceeds size cap: "));
  EXPECT_EQ(store_->CallCount("DownloadTo"), 1);  // the manifest only; the tree was never fetched
}

TEST_F(Navigation, TreesAreSharedAndTheirCacheStaysWithinItsBudget) {
  // Concurrent walks of one folder fetch its tree once.
  const int before = store_->CallCount("DownloadTo");
  std::vector<std::thread> walkers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    // Successes are added up in an atomic because the eight threads finish in any order.
    walkers.emplace_back([&] { ok += Walk("/docs/sub/deep.txt").has_value() ? 1 : 0; });
  }
  for (auto& t : walkers) t.join();
  EXPECT_EQ(ok.load(), 8);
  // Eight walks need three trees each; without sharing there could be up to 24 downloads.
  EXPECT_EQ(store_->CallCount("DownloadTo") - before, 3);  // root, docs, sub

  // A small budget: trees of 40 nodes weigh 10752 bytes; 30000 bytes hold two.
  Rebuild({.tree_max_bytes = 30000});
  std::vector<std::string> shas;
  for (int t = 0; t < 6; ++t) {
    std::vector<TreeNode> nodes;
    // Names carry the tree's number, so the six trees differ in content and therefore in hash.
    for (int i = 0; i < 40; ++i) nodes.push_back(FileNode(fmt::format("t{}-{}", t, i)));
    shas.push_back(PutTree(std::move(nodes)));
  }
  for (const auto& sha : shas) ASSERT_TRUE(svc_->GetTree(ctx_, sha, kTask));
  // Two trees weigh 21504 bytes and fit; a third would bring 32256, over the budget of 30000, so
  // older ones must have been dropped.
  EXPECT_EQ(svc_->CachedTrees(), 2u);
  // A fixed 512 bytes plus 256 for each node.
  EXPECT_EQ(WeighTree(*svc_->GetTree(ctx_, shas[5], kTask)), 512 + 256 * 40);
  // A null tree must be weighable too, and costs the fixed part.
  EXPECT_EQ(WeighTree(nullptr), 512);
}

TEST_F(Navigation, LinksResolveInsideTheDrive) {
  auto up = Resolve("/docs/up");  // ../top.txt from /docs
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->path, "/top.txt");
  EXPECT_EQ(up->node->size, 7);

  // The target is a folder, which WalkPath returns without a node, so the node checked below was
  // built by FolderNodeOf.
  auto folder = Resolve("/via");
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_EQ(folder->path, "/docs");
  EXPECT_EQ(folder->node->type, "dir");
  EXPECT_EQ(folder->node->name, "docs");
  // The docs node in the root does have a subtree reference; its absence shows that this node was
  // made from the tree's metadata.
  EXPECT_TRUE(folder->node->subtree.empty());
  // The values given to docs in SetUp, not those of the link or of the root.
  EXPECT_EQ(folder->node->mode, kModeDir | 0750);
  EXPECT_EQ(folder->node->uid, 1001u);
  EXPECT_EQ(folder->node->mtime, 1650000000);
  EXPECT_EQ(folder->node->btime, 1550000000);

  auto file = Resolve("/top.txt");  // no link: unchanged
  EXPECT_EQ(file->path, "/top.txt");
  // A folder reached by WalkPath has a null node, and passing that on is not an error.
  auto none = svc_->ResolveSymlinkLeaf(ctx_, *snapshot_, "/x", nullptr, kTask, kDriveA);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->node);
}

TEST_F(Navigation, LinksThatLeaveTheDriveLoopOrGoNowhereFail) {
  auto abs = Resolve("/abs");
  ASSERT_FALSE(abs);
  EXPECT_EQ(abs.error().message(),
            "xqsbackup: item not found: symlink \"/abs\" absolute target \"/etc/passwd\" is outside backup scope");
  // The steps are /loop1, /loop2 and /loop1 again; the third is already in the visited set.
  auto loop = Resolve("/loop1");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message(), "xqsbackup: item not found: symlink cycle at \"/loop1\"");
  // This node and the ones below are in no stored tree. That works because ResolveSymlinkLeaf
  // takes the first node as given and walks only to its target.
  TreeNode empty = LinkNode("e", "");
  auto e = svc_->ResolveSymlinkLeaf(ctx_, *snapshot_, "/e", &empty, kTask, kDriveA);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "xqsbackup: item not found: symlink \"/e\" has empty target");
  TreeNode dangling = LinkNode("d", "../../../../gone");
  auto d = svc_->ResolveSymlinkLeaf(ctx_, *snapshot_, "/d", &dangling, kTask, kDriveA);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "xqsbackup: item not found: \"/gone\"");  // ".." stops at the drive root
  // The length is given because a string built from the bare literal would stop at the NUL and
  // hold just "a".
  TreeNode nul = LinkNode("n", std::string("a\0b", 3));
  auto n = svc_->ResolveSymlinkLeaf(ctx_, *snapshot_, "/n", &nul, kTask, kDriveA);
  ASSERT_FALSE(n);
  // The path check rejects the joined target, but the caller sees "item not found": a bad link is
  // a property of the data, not of the path asked for.
  EXPECT_THAT(n.error().message(), ::testing::StartsWith("xqsbackup: item not found: symlink \"/n\" target "));
  EXPECT_TRUE(pellix::Is(n.error(), kErrItemNotFound));
}

TEST_F(Navigation, AChainOfSixteenLinksResolvesASeventeenthFails) {
  // Builds l00 -> l01 -> ... -> end in one folder, so the number of links equals the number of
  // hops.
  auto chain = [&](int links) {
    std::vector<TreeNode> nodes{FileNode("end", 9)};
    for (int i = 0; i < links; ++i) {
      // The last link points at the file. With 16 links that is l15, and l00 to l14 each point at
      // the next.
      nodes.push_back(LinkNode(fmt::format("l{:02}", i), i + 1 == links ? "end" : fmt::format("l{:02}", i + 1)));
    }
    PutManifest(kSnap, 1, {Drive(kDriveA, "successful", PutTree(std::move(nodes)))});
    svc_->InvalidateSnapshot(kTask, kSnap);
    // Walk and Resolve read snapshot_, so it has to be replaced; invalidating the cache alone
    // would leave them on the previous chain.
    snapshot_ = *svc_->GetSnapshot(ctx_, kTask, kSnap);
    return Resolve("/l00");
  };
  auto sixteen = chain(16);
  ASSERT_TRUE(sixteen) << sixteen.error().message();
  // Sixteen hops are used up on arrival, but the node is a file, and that is tested before the hop
  // count.
  EXPECT_EQ(sixteen->path, "/end");
  auto seventeen = chain(17);
  ASSERT_FALSE(seventeen);
  // After 16 hops the walk stands on l16, which is still a link.
  EXPECT_EQ(seventeen.error().message(), "xqsbackup: item not found: symlink chain exceeds 16 hops at \"/l16\"");
}

TEST_F(Navigation, TheDriveListLabelsAndQualifiesEveryDrive) {
  const Uuid owner = U("77777777-0000-4000-8000-000000000007");
  const Uuid kDriveC = U("0c000000-0000-4000-8000-000000000003");
  // The three drives cover the three sources of a label: A the owner's name, B the lookup's name,
  // C the stored name.
  DriveEntry a = Drive(kDriveA, "successful", root_, 5, 50);
  a.drive_type = "personal";
  a.owner_user_id = owner;
  // Stored as in progress to show that the list reports it as failed.
  DriveEntry b = Drive(kDriveB, "inProgress", "", 0, 0);
  DriveEntry c = Drive(kDriveC, "successful", root_, 1, 1);
  c.drive_type = "personal";  // owner unknown (nil)
  PutManifest(kSnap, 1, {a, b, c});
  svc_->InvalidateSnapshot(kTask, kSnap);

  auto names = std::make_shared<Names>();
  // Drive A is listed here as well, so its row proves that the owner's name wins over the drive's.
  // C is left out on purpose.
  names->names = {{kDriveA, "Alice's drive"}, {kDriveB, "Team"}};
  auto users = std::make_shared<Users>();
  users->names = {{owner, "Alice Doe"}};
  auto worm = std::make_shared<Worm>();
  worm->configs[kDriveB] = model::WormDriveConfig{"compliance", std::nullopt};
  // The service gets its lookups when it is built, so it is rebuilt once they are filled.
  Rebuild({}, names, worm, users);

  auto rows = svc_->ListDrives(ctx_, kTask, kSnap);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].drive_name, "Alice Doe");
  EXPECT_EQ((*rows)[0].root_folder_id, RootID(kDriveA));
  EXPECT_TRUE((*rows)[0].restorable);
  EXPECT_EQ((*rows)[0].backup_time, kCompleted);
  EXPECT_EQ((*rows)[0].size, 50);
  EXPECT_EQ((*rows)[0].file_count, 5);
  // A personal drive was not part of the request, so it has no setting to show.
  EXPECT_FALSE((*rows)[0].worm);
  EXPECT_EQ((*rows)[1].drive_name, "Team");  // shared drives never take a user's name
  EXPECT_EQ((*rows)[1].status, "failed");
  EXPECT_FALSE((*rows)[1].restorable);       // no data
  ASSERT_TRUE((*rows)[1].worm);
  EXPECT_EQ((*rows)[1].worm->mode, "compliance");
  EXPECT_EQ((*rows)[2].drive_name, c.drive_name);  // gone locally: the stored name
  EXPECT_FALSE((*rows)[2].restorable);             // the console no longer has it
  // One request serves the whole list.
  ASSERT_EQ(worm->asked.size(), 1u);
  EXPECT_EQ(worm->asked[0], std::vector<Uuid>{kDriveB});  // shared drives only

  const auto json = boost::json::value_from((*rows)[1]);
  EXPECT_EQ(json.at("worm").at("mode").as_string(), "compliance");
  EXPECT_EQ(json.at("rootFolderId").as_string(), RootID(kDriveB));
  // Without a setting the key is left out altogether, not written as null.
  EXPECT_FALSE(boost::json::value_from((*rows)[0]).as_object().contains("worm"));

  // The running service shares this object, so the next lookup fails without a rebuild.
  worm->fail = pellix::Error("db down");
  auto without = svc_->ListDrives(ctx_, kTask, kSnap);
  ASSERT_TRUE(without);
  // The list still loads; B merely loses the setting it had a moment ago.
  EXPECT_FALSE((*without)[1].worm);
  EXPECT_TRUE(Logged("resolve drive worm config, omitting worm field"));
}

TEST_F(Navigation, WithoutADriveLookupNothingIsRestorable) {
  auto rows = svc_->ListDrives(ctx_, kTask, kSnap);
  ASSERT_TRUE(rows);
  // Drive A has a stored root tree, so for that row the absent lookup is what decides.
  for (const auto& r : *rows) EXPECT_FALSE(r.restorable);
  EXPECT_THAT(svc_->ListDrives(ctx_, kTask, U("ffffffff-0000-4000-8000-000000000000")), ErrorIs(kErrSnapshotNotFound));
}

TEST_F(Navigation, ReachListsAreVerifiedDecodedAndCached) {
  std::vector<ReachEntry> entries(3);
  // The entries differ in the first byte, the type and the last byte, so a decoder that loses one
  // of these fails the comparison.
  entries[0].sha[0] = 1;
  entries[1].type = ReachEntryType::kBlob;
  entries[2].sha[31] = 7;
  auto body = EncodeReach(entries);
  ASSERT_TRUE(body);
  auto ref = UploadReach(ctx_, *store_, kTask, kSnap, kDriveA, *body);
  ASSERT_TRUE(ref);
  auto got = svc_->GetReachEntries(ctx_, *ref, kTask, kSnap, kDriveA);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(**got, entries);
  const int downloads = store_->CallCount("DownloadTo");
  // The same pointer, not just equal contents, and no new download: the second call was answered
  // from the cache.
  EXPECT_EQ(svc_->GetReachEntries(ctx_, *ref, kTask, kSnap, kDriveA)->get(), got->get());
  EXPECT_EQ(store_->CallCount("DownloadTo"), downloads);

  // A well-formed hash that the stored list does not have. It also makes a different cache key, so
  // the list cached above can't answer for it.
  auto wrong = svc_->GetReachEntries(ctx_, ShaRef(std::string(64, 'e')), kTask, kSnap, kDriveA);
  EXPECT_THAT(wrong, ErrorIs(kErrBlobIntegrity));
  // Fails while the reference is read, which the prefix of the message shows.
  auto bad_ref = svc_->GetReachEntries(ctx_, "md5:abc", kTask, kSnap, kDriveA);
  ASSERT_FALSE(bad_ref);
  EXPECT_THAT(bad_ref.error().message(), ::testing::StartsWith("decode reach sha: "));
  // Stored with its own correct hash, so the integrity check passes and the failure must come from
  // the decoder.
  auto garbage = UploadReach(ctx_, *store_, kTask, kSnap, kDriveB, "not zstd");
  auto undecodable = svc_->GetReachEntries(ctx_, *garbage, kTask, kSnap, kDriveB);
  ASSERT_FALSE(undecodable);
  EXPECT_THAT(undecodable.error().message(),
              ::testing::StartsWith("decode reach " + SnapshotDriveReachKey(kTask, kSnap, kDriveB) + ": "));
}

// A drive of 600,000 trees and blobs has a reach list past the metadata cap; it is read
// back whole all the same, and a list past its own cap is refused.
TEST_F(Navigation, ReachListsOfLargeDrivesAreReadBack) {
  std::vector<ReachEntry> entries(600000);
  // A fixed seed makes every run build the same list. Random hashes compress badly, which keeps
  // the encoded body large.
  std::mt19937_64 bits(97);
  for (auto& e : entries) {
    e.type = bits() % 2 == 0 ? ReachEntryType::kTree : ReachEntryType::kBlob;
    // The cast keeps the lowest 8 bits of each draw.
    for (auto& b : e.sha) b = static_cast<std::uint8_t>(bits());
  }
  auto body = EncodeReach(entries);  // sorts the entries as it writes them
  ASSERT_TRUE(body);
  // Guards the test itself: with a body under the metadata cap, reading it back would not show
  // that reach lists have a larger one.
  ASSERT_GT(static_cast<std::int64_t>(body->size()), kMetaObjectCap);
  auto ref = UploadReach(ctx_, *store_, kTask, kSnap, kDriveA, *body);
  ASSERT_TRUE(ref);
  auto got = svc_->GetReachEntries(ctx_, *ref, kTask, kSnap, kDriveA);
  ASSERT_TRUE(got) << got.error().message();
  // Holds because EncodeReach sorted this same vector, so both sides are in the written order.
  EXPECT_EQ(**got, entries);
}

TEST(ReachDecoding, PiecesDecodeAsTheWhole) {
  std::vector<ReachEntry> entries(1000);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The index is spread over two bytes since 1000 entries don't fit in one: 300 becomes 44 and
    // 1. This keeps the hashes distinct.
    entries[i].sha[0] = static_cast<std::uint8_t>(i);
    entries[i].sha[1] = static_cast<std::uint8_t>(i >> 8);
  }
  auto body = EncodeReach(entries);
  ASSERT_TRUE(body);
  // One byte at a time cuts the body at each possible place, and the full size feeds it in one
  // piece.
  for (const std::size_t step : {std::size_t{1}, std::size_t{5}, std::size_t{4096}, body->size()}) {
    SCOPED_TRACE(step);
    ReachDecoder d;
    (void)d.Feed("garbage before a restart");
    // Reset must clear both the data and any error left by the garbage, as it does when a download
    // starts over.
    d.Reset();
    // substr stops at the end of the body, so the last piece may be shorter than the step.
    for (std::size_t at = 0; at < body->size(); at += step) ASSERT_TRUE(d.Feed(std::string_view(*body).substr(at, step)));
    auto out = d.Finish();
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, entries);
  }
  // A body cut short is refused as the whole would be.
  ReachDecoder cut;
  // Feed accepts the short body, since more could still follow; Finish has to notice the gap.
  ASSERT_TRUE(cut.Feed(std::string_view(*body).substr(0, body->size() - 3)));
  EXPECT_FALSE(cut.Finish());
  ReachDecoder few(10);
  // The decoder built with 10 turns down this body of 1000 entries during Feed, without waiting
  // for Finish.
  EXPECT_FALSE(few.Feed(*body));
}

}  // namespace
}  // namespace tavix::xqsbackup
