/*
 * Runs whole drive walks over temporary folders against an in-memory object store, then judges
 * each one by the objects left in the store, the store's log of calls and the returned result. A
 * fixture supplies the folder, the store, the slot queues and the counters, and these stay the
 * same across the walks of one test. Tests about reuse walk once or build a tree by hand, publish
 * that tree as a snapshot manifest, and walk again. The order matters there: the manifest must be
 * in the store before the second walk starts. Faults and races come from hooks set on the fixture
 * before a walk, which the walk or the store calls back in the middle of its work. The last tests
 * also restore files from the stored snapshot and check the path, mode and hash helpers directly.
 */
#include "internal/xqsbackup/walker.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "internal/xqsbackup/locks.h"
#include "internal/xqsbackup/meta.h"
#include "internal/xqsbackup/restorebody.h"
#include "internal/xqsbackup/hookstore_test.h"
#include "internal/xqsbackup/verified.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/codec.h"

namespace tavix::xqsbackup {
namespace {

namespace fs = std::filesystem;
using testing::HookStore;
using testing::MemStore;

// The ids are fixed because tests compute object keys from them and look those keys up in the
// store; a walk run under another task id would leave its objects where no assertion looks.
const Uuid kTask = *tvorm::ParseUuid("11111111-2222-4333-8444-555555555555");
const Uuid kDrive = *tvorm::ParseUuid("33333333-2222-4333-8444-555555555555");

// The state of one test. The store's call log and the tracker's counts keep growing over
// successive walks, so a test that cares about its second walk notes the log's length first and
// looks only at what comes after it.
struct Fixture {
  pellix::testing::TempDir dir{"xqswalk"};
  HookStore store;
  Slots blob{4};
  Slots tree{8};
  ProgressTracker tracker;
  std::vector<std::string> scope;
  std::function<void(const std::string&)> after_list;

  void Write(const std::string& rel, const std::string& body) { dir.Write(rel, body); }

  // Built anew for each walk: scope and after_list are copied at this point, so a change made
  // later does not reach parameters already taken. The store, slots and tracker go in as pointers,
  // so the fixture must outlive the walk. No error log is set; a test that needs one adds it to
  // the returned value.
  WalkParams Params() {
    return WalkParams{.cloud = &store,
                      .logger = pellix::logger::Discard(),
                      .root_path = dir.path().string(),
                      .scope = scope,
                      .blob_slots = &blob,
                      .tree_slots = &tree,
                      .tracker = &tracker,
                      .task_id = kTask,
                      .drive_id = kDrive,
                      .after_list = after_list};
  }
  pellix::Result<DriveWalkResult> Walk(const pellix::Context& ctx = pellix::Context::Background()) {
    return WalkDrive(ctx, Params());
  }
  // Fetches a tree by its hash under the task's key and checks that the hash recorded in its
  // metadata agrees. A missing object is a non-fatal failure that yields an empty tree, so the
  // test carries on and a later Node lookup finds nothing.
  Tree TreeAt(const std::string& sha) {
    auto obj = store.Get(*TreeKey(sha, kTask));
    EXPECT_TRUE(obj) << sha;
    if (!obj) return {};
    EXPECT_EQ(obj->meta.at("content-sha256"), sha);
    auto t = ParseTree(obj->body);
    EXPECT_TRUE(t);
    return *t;
  }
  // The pointer leads into the tree passed in, so that tree must stay alive and unchanged while
  // the node is used; callers keep it in a local variable. Null means no entry of that name, which
  // several tests expect.
  const TreeNode* Node(const Tree& t, const std::string& name) {
    for (const auto& n : t.nodes) {
      if (n.name == name) return &n;
    }
    return nullptr;
  }
  // Publishes a walk as the task's latest snapshot, so the next walk can reuse it.
  void Publish(const DriveWalkResult& r, const Uuid& snapshot, std::uint64_t version, std::string status = "successful") {
    // The same status goes on the snapshot and on its one drive entry, so "failed" marks both.
    // Only the root tree's hash is taken from the walk result; the counts and the reach list are
    // not carried over.
    Snapshot m;
    m.task_id = kTask;
    m.version_id = version;
    m.task_status = status;
    DriveEntry e;
    e.drive_id = kDrive;
    e.status = status;
    e.root_tree_id = ShaRef(r.root_tree_sha);
    m.drives = std::vector<DriveEntry>{e};
    // Serialized once, so the metadata is computed from exactly the bytes that are stored.
    const std::string body = MarshalCanonical(m);
    store.Put(SnapshotManifestKey(kTask, snapshot), body, ManifestMetadata(m, body));
  }
  // Counts over the whole call log, so after two walks it gives the sum of both. The prefix leaves
  // out uploads of trees and other objects.
  int BlobUploads() {
    int n = 0;
    for (const auto& c : store.Calls()) n += c.starts_with("Upload " + BlobsPrefix(kTask)) ? 1 : 0;
    return n;
  }
};

// Turns the encoded reach list into pairs of type and hex hash, where the tests expect 0 for a
// tree and 1 for a blob. Being a set, it ignores order and folds repeated entries into one.
std::set<std::pair<int, std::string>> ReachOf(const DriveWalkResult& r) {
  auto entries = DecodeReach(r.reach_body);
  EXPECT_TRUE(entries);
  std::set<std::pair<int, std::string>> out;
  for (const auto& e : *entries) out.emplace(static_cast<int>(e.type), ShaHex(e.sha));
  return out;
}

TEST(DriveWalk, SmallTreeBecomesBlobsTreesAndReach) {
  Fixture f;
  f.Write("a.txt", "alpha");
  f.Write("docs/b.txt", "bravo!");
  f.Write("docs/copy.txt", "alpha");  // same content as a.txt
  f.Write(".hidden", "h");
  auto r = f.Walk();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->item_count, 4);
  // The size counts files, not stored objects: the five bytes of "alpha" are added for both files
  // that hold them, giving 17, although the blob is stored once.
  EXPECT_EQ(r->total_size, 5 + 6 + 5 + 1);
  EXPECT_EQ(r->failed_count, 0);
  EXPECT_EQ(r->reach_sha, Sha256OfBytes(r->reach_body));

  const Tree root = f.TreeAt(r->root_tree_sha);
  // The three entries are .hidden, a.txt and docs. The totals on the tree itself cover the folders
  // below too, hence four items and 17 bytes although only two files lie directly in the root.
  ASSERT_EQ(root.nodes.size(), 3u);
  EXPECT_EQ(root.self.item_count, 4);
  EXPECT_EQ(root.self.size, 17);
  const TreeNode* a = f.Node(root, "a.txt");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->content, ShaRef(Sha256OfBytes("alpha")));
  const TreeNode* docs = f.Node(root, "docs");
  ASSERT_NE(docs, nullptr);
  EXPECT_EQ(docs->type, "dir");
  EXPECT_EQ(docs->item_count, 2);
  const Tree sub = f.TreeAt(*DecodeShaRef(docs->subtree));
  EXPECT_EQ(f.Node(sub, "copy.txt")->content, a->content);

  // Equal content is stored once, with its hash and size recorded.
  EXPECT_EQ(f.BlobUploads(), 3);
  auto blob = f.store.Get(*BlobKey(Sha256OfBytes("alpha"), kTask));
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->body, "alpha");
  EXPECT_EQ(blob->meta.at("original-size"), "5");

  const auto reach = ReachOf(*r);
  EXPECT_TRUE(reach.contains({0, r->root_tree_sha}));
  EXPECT_TRUE(reach.contains({0, *DecodeShaRef(docs->subtree)}));
  EXPECT_TRUE(reach.contains({1, Sha256OfBytes("alpha")}));
  EXPECT_TRUE(reach.contains({1, Sha256OfBytes("bravo!")}));
  EXPECT_TRUE(reach.contains({1, Sha256OfBytes("h")}));
  // Two trees (root and docs) and three distinct contents; the second "alpha" adds no entry of its
  // own.
  EXPECT_EQ(reach.size(), 5u);
  EXPECT_EQ(f.tracker.items.load(), 5);  // four files and one folder entered
  EXPECT_EQ(f.tracker.bytes.load(), 17);
}

// An empty drive still gets a stored root tree with no nodes. That sets it apart from a drive
// whose root could not be read, for which the result's root hash is empty.
TEST(DriveWalk, EmptyDriveGivesEmptyRootAndReachOfRootAlone) {
  Fixture f;
  auto r = f.Walk();
  ASSERT_TRUE(r);
  const Tree root = f.TreeAt(r->root_tree_sha);
  EXPECT_TRUE(root.nodes.empty());
  EXPECT_EQ(root.self.item_count, 0);
  EXPECT_EQ(r->item_count, 0);
  EXPECT_EQ(ReachOf(*r), (std::set<std::pair<int, std::string>>{{0, r->root_tree_sha}}));
}

TEST(DriveWalk, SecondRunReadsAndUploadsOnlyWhatChanged) {
  Fixture f;
  f.Write("keep/one.txt", "one");
  f.Write("keep/two.txt", "two");
  f.Write("change.txt", "before");
  auto first = f.Walk();
  ASSERT_TRUE(first);
  f.Publish(*first, *tvorm::ParseUuid("44444444-2222-4333-8444-555555555555"), 1);
  // This is the length of the whole call log, not a count of uploads. It serves as the index where
  // the second walk's calls begin, after those of the first walk and the publishing.
  const int uploads_before = static_cast<int>(f.store.Calls().size());

  // The new body is 13 bytes against the old 6, so the change shows in the size even if both
  // writes get the same time stamp.
  f.Write("change.txt", "after, longer");
  f.Write("new.txt", "fresh");
  auto second = f.Walk();
  ASSERT_TRUE(second) << second.error().message();
  // Files taken over from the earlier snapshot count as items too: two kept, one changed, one new.
  EXPECT_EQ(second->item_count, 4);
  std::vector<std::string> uploads;
  const auto calls = f.store.Calls();
  for (std::size_t i = uploads_before; i < calls.size(); ++i) {
    if (calls[i].starts_with("Upload ")) uploads.push_back(calls[i]);
  }
  // Two new blobs and the new root tree; the unchanged folder's tree is not sent again.
  std::set<std::string> want{"Upload " + *BlobKey(Sha256OfBytes("after, longer"), kTask),
                             "Upload " + *BlobKey(Sha256OfBytes("fresh"), kTask),
                             "Upload " + *TreeKey(second->root_tree_sha, kTask)};
  // Compared as sets because uploads run in parallel and may be logged in a different order on
  // each run.
  EXPECT_EQ(std::set<std::string>(uploads.begin(), uploads.end()), want);
  // Reused blobs are neither stat-ed nor sent, but stay in the reach list.
  for (std::size_t i = uploads_before; i < calls.size(); ++i) {
    EXPECT_NE(calls[i], "StatObject " + *BlobKey(Sha256OfBytes("one"), kTask));
  }
  EXPECT_TRUE(ReachOf(*second).contains({1, Sha256OfBytes("one")}));
}

TEST(DriveWalk, ManyUnchangedFoldersAreReusedThroughPrefetchedTrees) {
  Fixture f;
  for (int i = 0; i < 40; ++i) f.Write(fmt::format("d{:02}/sub/f", i), fmt::format("body {}", i));
  auto first = f.Walk();
  ASSERT_TRUE(first);
  f.Publish(*first, *tvorm::ParseUuid("44444444-2222-4333-8444-555555555555"), 1);
  // A prior tree that cannot be read only costs its reuse.
  const Tree root = f.TreeAt(first->root_tree_sha);
  f.store.Put(*TreeKey(*DecodeShaRef(f.Node(root, "d07")->subtree), kTask), "garbage",
              {{"content-sha256", std::string(64, '0')}});
  // Taken after the garbage is put in place, so only the second walk's calls are counted. The
  // damaged tree is the one for d07 itself, which is also what names the tree of d07/sub; losing
  // it therefore takes away the earlier state of the file two levels down.
  const std::size_t before = f.store.Calls().size();
  auto second = f.Walk();
  ASSERT_TRUE(second) << second.error().message();
  const auto calls = f.store.Calls();
  int blob_uploads = 0;
  for (std::size_t i = before; i < calls.size(); ++i) {
    blob_uploads += calls[i].starts_with("Upload " + BlobsPrefix(kTask)) ? 1 : 0;
  }
  // Only the file under the unreadable prior tree is read again; its blob exists.
  EXPECT_EQ(blob_uploads, 0);
  // Reading the one file again leads to the same root hash as the first walk, so a lost earlier
  // tree changes the work done and not the outcome.
  EXPECT_EQ(second->root_tree_sha, first->root_tree_sha);
  EXPECT_EQ(second->item_count, 40);
}

TEST(DriveWalk, FailedPriorSnapshotIsNeverReused) {
  Fixture f;
  f.Write("x.txt", "x");
  auto first = f.Walk();
  ASSERT_TRUE(first);
  // A lying earlier snapshot: its tree says x.txt has other content, but it failed.
  Tree fake;
  // The node is copied from the real walk, so its size and times match the file on disk. The false
  // content hash is then the only difference, and reuse would carry it straight into the new tree.
  TreeNode n = f.TreeAt(first->root_tree_sha).nodes[0];
  n.content = ShaRef(Sha256OfBytes("something else"));
  fake.nodes = {n};
  auto sha = UploadTree(pellix::Context::Background(), f.store, kTask, fake);
  ASSERT_TRUE(sha);
  DriveWalkResult lie = *first;
  lie.root_tree_sha = *sha;
  // Version 7 is the only snapshot the task has, so the walk can pass it over only because of its
  // status, not because a later one exists.
  f.Publish(lie, *tvorm::ParseUuid("44444444-2222-4333-8444-555555555555"), 7, "failed");
  auto second = f.Walk();
  ASSERT_TRUE(second);
  EXPECT_EQ(f.TreeAt(second->root_tree_sha).nodes[0].content, ShaRef(Sha256OfBytes("x")));
}

TEST(DriveWalk, LinksAreStoredAsLinksAndNeverFollowed) {
  Fixture f;
  pellix::testing::TempDir outside("xqsoutside");
  outside.Write("secret.txt", "do not back me up");
  f.Write("data/file.txt", "inside");
  const std::string root = f.dir.path().string();
  fs::create_directory_symlink(outside.path(), f.dir / "escape_dir");
  fs::create_symlink(outside / "secret.txt", f.dir / "escape_file");
  // An absolute target inside the drive, which must come back relative to the link's own folder:
  // from data, the path to data/file.txt is just file.txt.
  fs::create_symlink(root + "/data/file.txt", f.dir / "data/abs_inside");
  fs::create_symlink("file.txt", f.dir / "data/rel");
  auto r = f.Walk();
  ASSERT_TRUE(r) << r.error().message();
  // Only data/file.txt counts as an item; the four links appear in the trees without adding to the
  // count.
  EXPECT_EQ(r->item_count, 1);
  const Tree t = f.TreeAt(r->root_tree_sha);
  const TreeNode* d = f.Node(t, "escape_dir");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->type, "symlink");
  EXPECT_EQ(d->size, 0);
  EXPECT_EQ(d->target, outside.path().string());
  const TreeNode* fl = f.Node(t, "escape_file");
  EXPECT_EQ(fl->type, "symlink");
  EXPECT_EQ(fl->target, (outside / "secret.txt").string());
  EXPECT_EQ(fl->size, 17);  // the size of what it points to
  EXPECT_FALSE(f.store.Get(*BlobKey(Sha256OfBytes("do not back me up"), kTask)));
  const Tree data = f.TreeAt(*DecodeShaRef(f.Node(t, "data")->subtree));
  EXPECT_EQ(f.Node(data, "abs_inside")->target, "file.txt");
  EXPECT_EQ(f.Node(data, "rel")->target, "file.txt");
}

// A folder swapped for a link to somewhere else once it is listed: its entries are still
// read from the folder that was listed, never through the link.
TEST(DriveWalk, FolderSwappedForLinkAfterListingIsNotFollowed) {
  Fixture f;
  pellix::testing::TempDir outside("xqsoutside");
  // The outside folder has the same names as the one inside, so following the planted link would
  // succeed and store the wrong bytes. With different names the walk would merely fail to open
  // them, and the test would prove less.
  outside.Write("shadow", "secret from outside the drive");
  outside.Write("deeper/shadow", "secret from outside the drive");
  f.Write("d/shadow", "inside");
  f.Write("d/deeper/shadow", "inside");
  // Acts only for /d, after its entries are listed and before they are opened. The folder is moved
  // and not deleted, so its files can still be read from the folder that was listed, while the
  // path /d now leads outside.
  f.after_list = [&](const std::string& rel) {
    if (rel != "/d") return;
    fs::rename(f.dir / "d", f.dir / "d.old");
    fs::create_directory_symlink(outside.path(), f.dir / "d");
  };
  auto r = f.Walk();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(f.store.Get(*BlobKey(Sha256OfBytes("secret from outside the drive"), kTask)));
  EXPECT_EQ(r->failed_count, 0);
  // The root was listed before the swap, so d.old is not picked up as an extra entry: just the two
  // files under d are counted.
  EXPECT_EQ(r->item_count, 2);
  const Tree t = f.TreeAt(r->root_tree_sha);
  const TreeNode* d = f.Node(t, "d");
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->type, "dir");
  const Tree dt = f.TreeAt(*DecodeShaRef(d->subtree));
  const TreeNode* shadow = f.Node(dt, "shadow");
  ASSERT_NE(shadow, nullptr);
  EXPECT_EQ(shadow->content, ShaRef(Sha256OfBytes("inside")));
  const Tree deeper = f.TreeAt(*DecodeShaRef(f.Node(dt, "deeper")->subtree));
  EXPECT_EQ(f.Node(deeper, "shadow")->content, ShaRef(Sha256OfBytes("inside")));
}

// Bytes rewritten after they were hashed and while they are stored: the object stored
// under the old hash is removed and the file counts as failed; the next walk stores it.
TEST(DriveWalk, FileRewrittenDuringUploadIsFailedAndItsObjectRemoved) {
  Fixture f;
  f.Write("f.txt", "first bytes");
  // Both bodies are 11 bytes long, so the size alone cannot reveal the rewrite.
  const std::string first_key = *BlobKey(Sha256OfBytes("first bytes"), kTask);
  std::atomic<bool> rewritten{false};
  // Called as the upload of the first hash begins, which is after the file was hashed. The atomic
  // exchange limits the rewrite to one time, and returning no error lets the upload itself go on,
  // so the failure must come from noticing the changed bytes.
  f.store.upload_fault = [&](std::string_view key) -> std::optional<pellix::Error> {
    if (key == first_key && !rewritten.exchange(true)) f.Write("f.txt", "other bytes");
    return std::nullopt;
  };
  auto r = f.Walk();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(rewritten.load());
  EXPECT_EQ(r->failed_count, 1);
  ASSERT_EQ(r->failed_sample.size(), 1u);
  EXPECT_EQ(r->failed_sample[0].path, (f.dir / "f.txt").string());
  EXPECT_NE(r->failed_sample[0].error.find("file changed while it was read"), std::string::npos)
      << r->failed_sample[0].error;
  EXPECT_FALSE(f.store.Get(first_key));
  // The file is also left out of the tree; a node kept here would refer to the object just
  // removed.
  EXPECT_EQ(f.Node(f.TreeAt(r->root_tree_sha), "f.txt"), nullptr);

  f.store.upload_fault = nullptr;
  auto again = f.Walk();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->failed_count, 0);
  const Tree t = f.TreeAt(again->root_tree_sha);
  const TreeNode* n = f.Node(t, "f.txt");
  ASSERT_NE(n, nullptr);
  auto stored = f.store.Get(*BlobKey(*DecodeShaRef(n->content), kTask));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->body, "other bytes");
  EXPECT_EQ(n->content, ShaRef(Sha256OfBytes("other bytes")));
}

TEST(DriveWalk, UnsupportedEntriesAreDroppedNotFatal) {
  Fixture f;
  f.Write("ok.txt", "fine");
  ASSERT_EQ(::mkfifo((f.dir / "pipe").c_str(), 0644), 0);
  const std::string sock = (f.dir / "s").string();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sock.c_str());
  // Binding creates the socket's entry in the folder, and the descriptor stays open until the walk
  // is over. The mode is set explicitly afterwards, so the text expected below does not hang on
  // the process's umask.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::chmod(sock.c_str(), 0755);
  auto r = f.Walk();
  ::close(fd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->item_count, 1);
  EXPECT_EQ(r->failed_count, 2);
  ASSERT_EQ(r->failed_sample.size(), 2u);
  // Keyed by file name because the test does not rely on the order in which the two failures are
  // recorded.
  std::map<std::string, std::string> errs;
  for (const auto& s : r->failed_sample) errs[fs::path(s.path).filename().string()] = s.error;
  EXPECT_EQ(errs["s"], "unsupported node type mode=Srwxr-xr-x");
  EXPECT_EQ(errs["pipe"], "unsupported node type mode=prw-r--r--");
  EXPECT_EQ(r->warnings.size(), 2u);
  EXPECT_EQ(r->warnings[0].kind, "file_dropped");
  EXPECT_EQ(f.TreeAt(r->root_tree_sha).nodes.size(), 1u);
}

TEST(DriveWalk, ManyFailuresAreCountedSampledAndWarningsBounded) {
  Fixture f;
  // 1100 is more than both limits: 16 sampled failures and 1024 warnings.
  for (int i = 0; i < 1100; ++i) ASSERT_EQ(::mkfifo((f.dir / fmt::format("p{:04}", i)).c_str(), 0600), 0);
  auto r = f.Walk();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->failed_count, 1100);
  EXPECT_EQ(r->failed_sample.size(), 16u);
  // The 1024 warnings kept plus one closing entry that says the list was cut. The failure count
  // above is not bounded and still gives 1100.
  ASSERT_EQ(r->warnings.size(), 1025u);
  EXPECT_EQ(r->warnings.back().kind, "warnings_truncated");
  EXPECT_EQ(r->warnings.back().error, "warnings truncated at 1024 entries; failed_count carries the true tally");
}

TEST(DriveWalk, ScopeKeepsOnlyFoldersOnTheWayAndWarnsAboutMissingOnes) {
  Fixture f;
  f.Write("top.txt", "left out");
  f.Write("a/beside.txt", "left out too");
  f.Write("a/b/in.txt", "in");
  f.Write("c/in2.txt", "in2");
  // One scope entry names a folder two levels down, one names a file directly and one does not
  // exist. A missing entry costs a warning, not the walk.
  f.scope = {"/a/b", "/c/in2.txt", "/gone"};
  auto r = f.Walk();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->item_count, 2);
  ASSERT_EQ(r->warnings.size(), 1u);
  EXPECT_EQ(r->warnings[0].kind, "scope_path_not_found");
  EXPECT_EQ(r->warnings[0].path, "/gone");
  const Tree t = f.TreeAt(r->root_tree_sha);
  EXPECT_EQ(f.Node(t, "top.txt"), nullptr);
  const Tree a = f.TreeAt(*DecodeShaRef(f.Node(t, "a")->subtree));
  // Folder a is kept only as the way to a/b, so it holds the single node b and beside.txt is
  // absent.
  ASSERT_EQ(a.nodes.size(), 1u);
  EXPECT_EQ(a.nodes[0].name, "b");
}

TEST(DriveWalk, TerminalRefusalEndsTheWalkWithoutFailedItem) {
  Fixture f;
  for (int i = 0; i < 20; ++i) f.Write(fmt::format("f{}", i), fmt::format("body {}", i));
  // A refusal for quota is terminal: it ends the walk with an error, so there is no result in
  // which the file could be counted as failed. The fault is limited to blob keys, and an ordinary
  // 500 on a blob, tested further down, costs only that one file.
  f.store.upload_fault = [](std::string_view key) -> std::optional<pellix::Error> {
    if (key.find("/blobs/") != std::string_view::npos) return pellix::Error(xqs::kErrQuotaExceeded);
    return std::nullopt;
  };
  auto r = f.Walk();
  ASSERT_FALSE(r);
  // The error is wrapped with the drive's id in front of its message, yet the cause must still be
  // recognizable, so both are checked.
  EXPECT_TRUE(pellix::Is(r.error(), xqs::kErrQuotaExceeded));
  EXPECT_TRUE(r.error().message().starts_with("walk drive " + tvorm::ToString(kDrive))) << r.error().message();
}

TEST(DriveWalk, FailedBlobUploadIsRetriedForLaterFileWithSameContent) {
  Fixture f;
  f.Write("a1", "same");
  f.Write("a2", "same");
  std::atomic<int> tries{0};
  f.store.upload_fault = [&](std::string_view key) -> std::optional<pellix::Error> {
    // The key is tested first, so tree uploads do not use up the counter. fetch_add gives the old
    // value, so exactly the first blob upload fails and later ones pass.
    if (key.find("/blobs/") != std::string_view::npos && tries.fetch_add(1) == 0) {
      return xqs::MakeCloudStorageError(500, "flaky");
    }
    return std::nullopt;
  };
  auto r = f.Walk();
  ASSERT_TRUE(r);
  // Either a1 or a2 may be the one that fails, so no name is checked. The count of 1 shows that
  // the other file sent the content itself and did not take over the failed attempt as if the blob
  // were stored.
  EXPECT_EQ(r->failed_count, 1);
  // The one node that made it refers to a blob that is really stored.
  const Tree t = f.TreeAt(r->root_tree_sha);
  ASSERT_EQ(t.nodes.size(), 1u);
  EXPECT_TRUE(f.store.Get(*BlobKey(*DecodeShaRef(t.nodes[0].content), kTask)));
}

// Unlike a blob, a tree that cannot be stored fails the whole drive: its parent would otherwise
// refer to an object that is not there. Trees are sent in the background, so the error has to be
// collected before the walk returns.
TEST(DriveWalk, FailedTreeUploadFailsTheDrive) {
  Fixture f;
  f.Write("d/x", "x");
  f.store.upload_fault = [](std::string_view key) -> std::optional<pellix::Error> {
    if (key.find("/trees/") != std::string_view::npos) return xqs::MakeCloudStorageError(500, "down");
    return std::nullopt;
  };
  auto r = f.Walk();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("async tree upload"), std::string::npos) << r.error().message();
}

TEST(DriveWalk, StoppedRunEndsTheWalkWithItsContextError) {
  Fixture f;
  for (int i = 0; i < 50; ++i) f.Write(fmt::format("d{}/f", i), fmt::format("x{}", i));
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  std::atomic<int> n{0};
  f.store.upload_fault = [&, c = cancel](std::string_view) -> std::optional<pellix::Error> {
    // fetch_add returns the old value, so the fourth upload cancels the context (0, 1, 2, then 3).
    // The hook reports no error itself; the walk has to end through its context.
    if (n.fetch_add(1) == 3) c();
    return std::nullopt;
  };
  pellix::testing::TempDir logs("xqswalklog");
  util::errorlog::Logger list((logs / "run.log").string(), pellix::logger::Discard());
  // The fixture sets no error log, so it is added here to see what the stopped walk writes into
  // it.
  auto params = f.Params();
  params.error_log = &list;
  auto r = WalkDrive(ctx, params);
  ASSERT_FALSE(r);
  EXPECT_TRUE(pellix::Is(r.error(), pellix::kCanceled)) << r.error().message();
  EXPECT_FALSE(list.HasErrors());  // entries cut short by the stop are not listed as failures
}

TEST(DriveWalk, DeepAndWideFoldersAreWalked) {
  Fixture f;
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "d/";
  f.Write(deep + "bottom.txt", "deep");
  for (int i = 0; i < 3000; ++i) f.Write(fmt::format("wide/{}", i), std::to_string(i % 100));
  // Two blob slots for 3001 files make nearly all of them wait, and the 200 nested folders far
  // outnumber the eight tree slots. A walk that held a slot while waiting for the folders below it
  // would hang here.
  Slots two(2);
  auto params = f.Params();
  params.blob_slots = &two;
  auto r = WalkDrive(pellix::Context::Background(), params);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->item_count, 3001);
  EXPECT_EQ(r->failed_count, 0);
  // i % 100 gives 100 distinct bodies among the 3000 wide files, and "deep" makes 101. Equal files
  // handled at the same time must share one upload for the number to hold.
  EXPECT_EQ(f.BlobUploads(), 101);
}

// Bytes of a given length, half text and half noise, different for each seed.
std::string Content(std::size_t n, unsigned seed) {
  // The same length and seed give the same bytes on each call, which the copied files in the tests
  // below depend on. A shorter body is a prefix of a longer one with the same seed.
  std::string out(n, '\0');
  std::uint32_t x = 2463534242u ^ (seed * 2654435761u);
  for (std::size_t i = 0; i < n; ++i) {
    // A shift generator stays at zero once its state is zero, so the starting value above must not
    // come out as zero; from any other state it does not reach it.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Switches every 4096 bytes: bytes 0 to 4095 are lower-case letters, 4096 to 8191 can take any
    // value including zero, then letters again.
    out[i] = (i / 4096) % 2 == 0 ? static_cast<char>('a' + (x % 26)) : static_cast<char>(x & 0xff);
  }
  return out;
}

// Reads in binary through stream buffer iterators, which do not skip white space. A file that
// cannot be opened gives an empty string, so callers first check that the restore succeeded.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Files on both sides of the size up to which a file is read once, and equal contents
// of both kinds: every blob holds exactly its file's bytes under their hash, and a
// restore of the snapshot gives every file back byte for byte.
TEST(DriveWalk, FilesOfEverySizeAreStoredAsTheirBytesAndRestoreByteIdentical) {
  Fixture f;
  const std::size_t limit = static_cast<std::size_t>(kReadOnceMax);
  // The sizes lie on both sides of two borders: the 64 KiB read step and kReadOnceMax, 4194304
  // bytes, which itself still belongs to the files read once. "large" is 8388615 bytes, and each
  // kind has a copy in dir, so sharing is tested on both paths.
  const std::vector<std::pair<std::string, std::string>> files{
      {"empty", ""},
      {"one", Content(1, 1)},
      {"block-1", Content(64 * 1024 - 1, 2)},
      {"block+1", Content(64 * 1024 + 1, 3)},
      {"limit-1", Content(limit - 1, 4)},
      {"limit", Content(limit, 5)},
      {"limit+1", Content(limit + 1, 6)},
      {"large", Content(2 * limit + 7, 7)},
      {"dir/same-as-one", Content(1, 1)},
      {"dir/same-as-large", Content(2 * limit + 7, 7)},
  };
  for (const auto& [name, body] : files) f.Write(name, body);
  auto r = f.Walk();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->failed_count, 0);
  EXPECT_EQ(r->item_count, static_cast<std::int64_t>(files.size()));
  EXPECT_EQ(f.BlobUploads(), static_cast<int>(files.size()) - 2);  // the two copies are stored once

  const Tree root = f.TreeAt(r->root_tree_sha);
  const Tree dir = f.TreeAt(*DecodeShaRef(f.Node(root, "dir")->subtree));
  pellix::testing::TempDir out{"xqswalk-restore"};
  BodyRestorer env{.store = &f.store, .task_id = kTask};
  for (const auto& [name, body] : files) {
    const auto slash = name.find('/');
    // The names have at most one folder level, so the part after the slash is looked up in dir and
    // the rest in the root.
    const TreeNode* node = slash == std::string::npos ? f.Node(root, name) : f.Node(dir, name.substr(slash + 1));
    ASSERT_NE(node, nullptr) << name;
    EXPECT_EQ(node->size, static_cast<std::int64_t>(body.size())) << name;
    const std::string sha = Sha256OfBytes(body);
    EXPECT_EQ(node->content, ShaRef(sha)) << name;
    auto blob = f.store.Get(*BlobKey(sha, kTask));
    ASSERT_TRUE(blob) << name;
    // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not megabytes of
    // content.
    EXPECT_TRUE(blob->body == body) << name << ": the stored object is not the file's bytes";
    EXPECT_EQ(blob->meta.at("content-sha256"), sha) << name;
    EXPECT_EQ(blob->meta.at("original-size"), std::to_string(body.size())) << name;

    const fs::path dst = out.path() / name;
    auto wrote = RestoreFile(pellix::Context::Background(), env, out.path().string(), dst.string(), *node, nullptr,
                             kDrive, "/" + name, *node);
    ASSERT_TRUE(wrote) << name << ": " << wrote.error().message();
    EXPECT_TRUE(*wrote) << name;
    EXPECT_TRUE(Slurp(dst) == body) << name << ": restored bytes differ";
  }
}

// A snapshot as earlier builds stored it (each file one object under its hash, with its
// hash and size as metadata; a tree; a manifest) still restores, and the next run takes
// its unchanged files from it without reading or sending them again.
TEST(DriveWalk, ASnapshotOfEarlierBuildsRestoresAndIsReusedUnchanged) {
  Fixture f;
  const std::vector<std::pair<std::string, std::string>> files{
      {"small.txt", "kept since long ago"}, {"big.bin", Content(static_cast<std::size_t>(kReadOnceMax) + 5, 9)}};
  Tree old;
  for (const auto& [name, body] : files) {
    f.Write(name, body);
    const std::string sha = Sha256OfBytes(body);
    f.store.Put(*BlobKey(sha, kTask), body,
                {{"content-sha256", sha}, {"original-size", std::to_string(body.size())}});
    struct stat st{};
    // The size and times are taken from the file just written, since the later walk reuses a file
    // only when they match. Writing the file again after this point would make the walk read it
    // anew.
    ASSERT_EQ(::lstat((f.dir.path() / name).c_str(), &st), 0);
    auto meta = NodeMetaFromInfoBase(&st);
    ASSERT_TRUE(meta);
    TreeNode n;
    // Assigning through the base reference fills only the NodeMeta part; the name, type, size and
    // content are set one by one after it.
    static_cast<NodeMeta&>(n) = *meta;
    n.name = name;
    n.type = std::string(kNodeTypeFile);
    n.size = static_cast<std::int64_t>(body.size());
    n.content = ShaRef(sha);
    old.nodes.push_back(n);
  }
  // small.txt is written first, so without sorting the tree would not be in name order.
  std::sort(old.nodes.begin(), old.nodes.end(), [](const TreeNode& a, const TreeNode& b) { return a.name < b.name; });
  auto root_sha = UploadTree(pellix::Context::Background(), f.store, kTask, old);
  ASSERT_TRUE(root_sha) << root_sha.error().message();
  DriveWalkResult published;
  // Publish reads nothing but the root hash from the result, so the other fields can stay at their
  // defaults.
  published.root_tree_sha = *root_sha;
  f.Publish(published, *tvorm::ParseUuid("46444444-2222-4333-8444-555555555555"), 3);

  pellix::testing::TempDir out{"xqswalk-old"};
  BodyRestorer env{.store = &f.store, .task_id = kTask};
  for (const auto& n : old.nodes) {
    const fs::path dst = out.path() / n.name;
    auto wrote = RestoreFile(pellix::Context::Background(), env, out.path().string(), dst.string(), n, nullptr, kDrive,
                             "/" + n.name, n);
    ASSERT_TRUE(wrote) << n.name << ": " << wrote.error().message();
    EXPECT_TRUE(Slurp(dst) == Slurp(f.dir.path() / n.name)) << n.name;
  }

  // Taken after the objects were put and the files restored, so the check at the end sees only the
  // walk's calls.
  const auto calls_before = f.store.Calls().size();
  auto r = f.Walk();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->failed_count, 0);
  const Tree now = f.TreeAt(r->root_tree_sha);
  for (const auto& n : old.nodes) {
    const TreeNode* got = f.Node(now, n.name);
    ASSERT_NE(got, nullptr) << n.name;
    // The tree must name the same hashes as the hand-made one; together with the absence of blob
    // uploads below, this shows that the old objects are still the ones in use.
    EXPECT_EQ(got->content, n.content) << n.name;
  }
  const auto calls = f.store.Calls();
  for (std::size_t i = calls_before; i < calls.size(); ++i) {
    EXPECT_FALSE(calls[i].starts_with("Upload " + BlobsPrefix(kTask))) << calls[i];
  }
}

TEST(WalkHelpers, PathsScopeModesAndHash) {
  EXPECT_EQ(DriveRelPath("/data/d", "/data/d"), "/");
  EXPECT_EQ(DriveRelPath("/data/d", "/data/d/a/b"), "/a/b");
  // A path outside the root has no relative form and falls back to "/".
  EXPECT_EQ(DriveRelPath("/data/d", "/elsewhere"), "/");
  EXPECT_TRUE(InScope({}, "/x"));
  EXPECT_TRUE(InScope({"/a/b"}, "/a"));
  EXPECT_TRUE(InScope({"/a/b"}, "/a/b/c"));
  // "/a/bc" begins with the same characters as "/a/b" but is a different folder, so the match has
  // to end at a slash.
  EXPECT_FALSE(InScope({"/a/b"}, "/a/bc"));
  EXPECT_FALSE(InScope({"/a/b"}, "/a/c"));
  EXPECT_EQ(ModeString(S_IFIFO | 0644), "prw-r--r--");
  // A character device has two type letters, so the text can be longer than ten characters.
  EXPECT_EQ(ModeString(S_IFCHR | 0666), "Dcrw-rw-rw-");
  EXPECT_EQ(ModeString(S_IFSOCK | 0755), "Srwxr-xr-x");
  // The target is first cleaned to /r/c, then expressed from the link's folder /r/a as ../c. In
  // the next case the link lies in the root and points to it, which gives ".".
  EXPECT_EQ(NormalizeSymlinkTarget("/r", "/r/a/l", "/r/b/../c"), "../c");
  EXPECT_EQ(NormalizeSymlinkTarget("/r", "/r/l", "/r"), ".");
  // /rx only shares its first characters with /r, so it counts as outside and is kept as read,
  // double slash included.
  EXPECT_EQ(NormalizeSymlinkTarget("/r", "/r/l", "/rx//y"), "/rx//y");
  EXPECT_EQ(NormalizeSymlinkTarget("", "/r/l", "/r/x"), "/r/x");
  pellix::testing::TempDir dir("xqshash");
  // The hash is compared with a fixed value and not with Sha256OfBytes, so an error common to both
  // functions could not hide. A file that does not exist gives an error, not the hash of empty
  // input.
  const auto p = dir.Write("f", "abc");
  EXPECT_EQ(*HashFileSha256(pellix::Context::Background(), p.string()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(HashFileSha256(pellix::Context::Background(), (dir / "missing").string()));
}

}  // namespace
}  // namespace tavix::xqsbackup
