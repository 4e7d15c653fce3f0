// Verified reads of layout objects, upload metadata, stale markers and how a snapshot
// folder is read, against an in-memory object store.
#include "internal/xqsbackup/verified.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>

#include "internal/xqsbackup/memstore_test.h"

namespace tavix::xqsbackup {
namespace {

using testing::MemStore;

// Dereferences the parse result without checking it, so it may be given only well-formed UUID
// literals.
Uuid U(std::string_view text) { return *tvorm::ParseUuid(text); }

const Uuid kTask = U("11111111-2222-4333-8444-555555555555");
const Uuid kSnap = U("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
// The first byte makes drive A sort before drive B. The folder tests rely on that when they index
// into the sorted drive lists.
const Uuid kDriveA = U("0a000000-0000-4000-8000-000000000001");
const Uuid kDriveB = U("0b000000-0000-4000-8000-000000000002");
// Passed as `not_found` to the by-header reads. Because it differs from kErrItemNotFound, a test
// can tell that the caller's own sentinel came back and not a fixed one.
inline constexpr pellix::Sentinel kSnapshotNotFound{"xqsbackup: snapshot not found"};

// GoogleTest builds a new fixture object for each TEST_F, so the store starts empty and injected
// failures or repeat counts do not carry over from one test to another.
class VerifiedTest : public ::testing::Test {
 protected:
  pellix::Context ctx = pellix::Context::Background();
  MemStore store;
  // Takes the hash from the same bytes it stores, so the object passes a by-header read as long as
  // the test does not alter what the store reports.
  void PutVerified(const std::string& key, const std::string& body) { store.Put(key, body, ContentMetadata(body)); }
};

TEST_F(VerifiedTest, ByHeaderReadReturnsTheCheckedBody) {
  PutVerified("k", "hello");
  auto got = StatAndDownloadVerifiedByHeader(ctx, store, "k", kMetaObjectCap, kSnapshotNotFound);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "hello");
  // A retrying store calls the consumer again: the body is not doubled.
  store.download_repeats = 3;
  got = StatAndDownloadVerifiedByHeader(ctx, store, "k", kMetaObjectCap, kSnapshotNotFound);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "hello");
}

// The expected digest is given in upper-case hex, so the comparison must not depend on the case of
// the hex digits.
TEST_F(VerifiedTest, KnownHashReadAcceptsUpperCase) {
  store.Put("t", "abc");  // no metadata: the caller knows the hash
  const std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  auto got = StatAndDownloadVerified(ctx, store, "t", 10, upper);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "abc");
}

// Each case plants an object in a store, reads it, and pins both the sentinel and the exact
// message. Callers branch on the first, while the second has to name the key and the values that
// disagreed.
TEST_F(VerifiedTest, FailuresNameTheirCause) {
  const std::string abc_sha = Sha256OfBytes("abc");
  // `plant` prepares the store and `read` makes the call under test. `sentinel` points at a
  // namespace-scope constant, so the table does not own it.
  struct Case {
    std::string name;
    std::function<void(MemStore&)> plant;
    std::function<pellix::Result<std::string>(MemStore&)> read;
    const pellix::Sentinel* sentinel;
    std::string message;
  } cases[] = {
      {"missing, by header", [](MemStore&) {},
       [&](MemStore& s) { return StatAndDownloadVerifiedByHeader(ctx, s, "nope", 10, kSnapshotNotFound); },
       &kSnapshotNotFound, "xqsbackup: snapshot not found: nope"},
      {"missing, known hash", [](MemStore&) {},
       [&](MemStore& s) { return StatAndDownloadVerified(ctx, s, "nope", 10, abc_sha); }, &kErrItemNotFound,
       "xqsbackup: item not found: nope"},
      {"no content-sha256", [](MemStore& s) { s.Put("k", "abc"); },
       [&](MemStore& s) { return StatAndDownloadVerifiedByHeader(ctx, s, "k", 10, kSnapshotNotFound); },
       &kErrBlobIntegrity, "xqsbackup: cloud blob integrity check failed: k missing content-sha256 header"},
      {"no expected hash", [](MemStore& s) { s.Put("k", "abc"); },
       [&](MemStore& s) { return StatAndDownloadVerified(ctx, s, "k", 10, ""); }, &kErrBlobIntegrity,
       "xqsbackup: cloud blob integrity check failed: k missing expected sha"},
      {"stat over the cap", [&](MemStore& s) { s.Put("k", "abc", ContentMetadata("abc")); },
       [&](MemStore& s) { return StatAndDownloadVerifiedByHeader(ctx, s, "k", 2, kSnapshotNotFound); },
       &kErrBlobTooLarge, "xqsbackup: cloud blob exceeds size cap: k size=3 > cap=2"},
      {"negative size",
       [&](MemStore& s) {
         s.Put("k", "abc", ContentMetadata("abc"));
         // Only the reported size is overridden; the object still holds three bytes with a correct
         // hash, so the size check alone can reject it.
         s.stat_size = -1;
       },
       [&](MemStore& s) { return StatAndDownloadVerifiedByHeader(ctx, s, "k", 10, kSnapshotNotFound); },
       &kErrBlobIntegrity, "xqsbackup: cloud blob integrity check failed: k negative size=-1"},
      {"body grew after the stat",
       [&](MemStore& s) {
         s.Put("k", "abc", ContentMetadata("abc"));
         // The stat still reports 3 bytes, which is within the cap of 10, so the download starts.
         // The body is then 100 bytes, but the message says body=11: the count stops at the first
         // byte past the cap instead of taking in the whole body.
         s.download_body = std::string(100, 'x');
       },
       [&](MemStore& s) { return StatAndDownloadVerifiedByHeader(ctx, s, "k", 10, kSnapshotNotFound); },
       &kErrBlobTooLarge, "xqsbackup: cloud blob exceeds size cap: k body=11 > cap=10"},
      {"body changed",
       [&](MemStore& s) {
         s.Put("k", "abc", ContentMetadata("abc"));
         // Same length as "abc", so no size check can notice the change and only the hash
         // comparison is left to catch it.
         s.download_body = "abd";
       },
       [&](MemStore& s) { return StatAndDownloadVerifiedByHeader(ctx, s, "k", 10, kSnapshotNotFound); },
       &kErrBlobIntegrity,
       "xqsbackup: cloud blob integrity check failed: k expected=" + abc_sha + " actual=" + Sha256OfBytes("abd")},
  };
  for (auto& c : cases) {
    // A store for each case, since an override such as `stat_size` or `download_body` would
    // otherwise affect the cases after it.
    MemStore s;
    c.plant(s);
    auto got = c.read(s);
    // Must be an ASSERT: the lines below call error(), which is meaningful only when the read
    // failed.
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(pellix::Is(got.error(), *c.sentinel)) << c.name << ": " << got.error().message();
    EXPECT_EQ(got.error().message(), c.message) << c.name;
  }
  // Nothing is downloaded once the stat shows the object is too large.
  MemStore big;
  // One byte over the cap of 10, with a correct hash, so that size is the only reason to refuse
  // it.
  big.Put("k", std::string(11, 'x'), ContentMetadata(std::string(11, 'x')));
  EXPECT_FALSE(StatAndDownloadVerifiedByHeader(ctx, big, "k", 10, kSnapshotNotFound));
  EXPECT_EQ(big.CallCount("DownloadTo"), 0);
}

// A failure of the store itself keeps its cause: the message gains the step and the key in front,
// and the original storage error can still be found inside.
TEST_F(VerifiedTest, StoreErrorsAreWrapped) {
  PutVerified("k", "abc");
  // Failures are keyed by the name of the store operation, so this one hits the stat, before any
  // download is tried.
  store.fail.emplace("StatObject", xqs::MakeCloudStorageError(500, "boom"));
  auto got = StatAndDownloadVerifiedByHeader(ctx, store, "k", 10, kSnapshotNotFound);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("stat k: ")) << got.error().message();
  // Without clearing, the stat would fail again and the download step would never be reached.
  store.fail.clear();
  store.fail.emplace("DownloadTo", xqs::MakeCloudStorageError(503, "busy"));
  got = StatAndDownloadVerifiedByHeader(ctx, store, "k", 10, kSnapshotNotFound);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("download k: ")) << got.error().message();
  // Callers need the status code behind the wrapping, for instance IsItemNotFound, which looks for
  // 404 or 403.
  EXPECT_NE(xqs::AsCloudStorageError(got.error()), nullptr);
}

// Status 403 counts as missing just as 404 does, while a server error or a failed integrity check
// must not, or a damaged object would pass for an absent one.
TEST(VerifiedItemNotFound, TellsMissingFromBroken) {
  EXPECT_TRUE(IsItemNotFound(pellix::Error(kErrItemNotFound)));
  EXPECT_TRUE(IsItemNotFound(pellix::Wrap(pellix::Error(kErrItemNotFound), "read")));
  EXPECT_TRUE(IsItemNotFound(pellix::Wrap(xqs::MakeCloudStorageError(404, "x"), "download k")));
  EXPECT_TRUE(IsItemNotFound(xqs::MakeCloudStorageError(403, "x")));
  EXPECT_FALSE(IsItemNotFound(xqs::MakeCloudStorageError(500, "x")));
  EXPECT_FALSE(IsItemNotFound(pellix::Error(kErrBlobIntegrity)));
}

// The maps are compared whole, so a surplus key fails the test as much as a missing or wrong one.
TEST(VerifiedMetadata, EveryKindCarriesItsHash) {
  Snapshot s;
  s.version_id = 12;
  s.task_status = "partiallySuccessful";
  EXPECT_EQ(ManifestMetadata(s, "abc"), (ObjectMetadata{{"content-sha256", Sha256OfBytes("abc")},
                                                        {"version-id", "12"},
                                                        {"task-status", "partiallySuccessful"}}));
  Tree t;
  // Only the number of nodes matters here: three default nodes must give the text "3".
  t.nodes.resize(3);
  EXPECT_EQ(TreeMetadata(t, "x"), (ObjectMetadata{{"content-sha256", Sha256OfBytes("x")}, {"node-count", "3"}}));
  // Unlike the other kinds, a blob's metadata is built from a hash the caller already has, not
  // from the body, so any 64 hex digits will do.
  EXPECT_EQ(BlobMetadata(std::string(64, 'a'), 42),
            (ObjectMetadata{{"content-sha256", std::string(64, 'a')}, {"original-size", "42"}}));
}

TEST_F(VerifiedTest, StaleMarkers) {
  auto no = IsStale(ctx, &store, kTask, kSnap);
  // The outer result says whether the check worked, and the value inside says whether the marker
  // exists. A missing marker is a successful "false", not an error.
  ASSERT_TRUE(no);
  EXPECT_FALSE(*no);
  const auto before = tvorm::Now();
  ASSERT_TRUE(MarkStale(ctx, &store, "keep-eviction", "sweep", kTask, kSnap));
  auto marker = store.Get(SnapshotStaleKey(kTask, kSnap));
  ASSERT_TRUE(marker);
  // The marker is the one object uploaded without "content-sha256", so it cannot be read through
  // the by-header download.
  EXPECT_TRUE(marker->meta.empty());
  EXPECT_TRUE(marker->body.starts_with(R"({"marked_at":")")) << marker->body;
  EXPECT_TRUE(marker->body.ends_with(R"(Z","reason":"keep-eviction","source":"sweep"})")) << marker->body;
  // The opening text {"marked_at":" is 14 characters long, so the timestamp starts at offset 14,
  // and its first 10 characters are the date in the form YYYY-MM-DD.
  EXPECT_EQ(marker->body.substr(14, 10), model::FormatRFC3339(before).substr(0, 10));
  auto yes = IsStale(ctx, &store, kTask, kSnap);
  ASSERT_TRUE(yes);
  EXPECT_TRUE(*yes);
  ASSERT_TRUE(MarkStale(ctx, &store, "failed-priority", "sweep", kTask, kSnap));  // overwrites
  EXPECT_NE(store.Get(SnapshotStaleKey(kTask, kSnap))->body.find("failed-priority"), std::string::npos);

  // Both marker functions take the store by pointer and must answer a null one with an error
  // instead of dereferencing it.
  auto no_store = MarkStale(ctx, nullptr, "r", "s", kTask, kSnap);
  ASSERT_FALSE(no_store);
  EXPECT_EQ(no_store.error().message(), "xqsbackup: mark stale: cloud must not be nil");
  auto no_store2 = IsStale(ctx, nullptr, kTask, kSnap);
  ASSERT_FALSE(no_store2);
  EXPECT_EQ(no_store2.error().message(), "xqsbackup: is stale: cloud must not be nil");
  // Both failures can be set together because each call meets its own: MarkStale fails in its
  // upload and IsStale in its stat.
  store.fail.emplace("Upload", xqs::MakeCloudStorageError(500, "x"));
  store.fail.emplace("StatObject", xqs::MakeCloudStorageError(500, "y"));
  auto up = MarkStale(ctx, &store, "r", "s", kTask, kSnap);
  ASSERT_FALSE(up);
  EXPECT_TRUE(up.error().message().starts_with("xqsbackup: upload stale marker " + SnapshotStaleKey(kTask, kSnap) +
                                               ": "));
  auto st = IsStale(ctx, &store, kTask, kSnap);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("xqsbackup: stat stale marker: "));
}

TEST(VerifiedStatus, DeriveTaskStatus) {
  // Builds entries that carry nothing but a status, the only field the derivation should depend
  // on.
  auto entries = [](std::initializer_list<std::string_view> statuses) {
    std::vector<DriveEntry> out;
    for (auto s : statuses) out.push_back(DriveEntry{.status = std::string(s)});
    return out;
  };
  // No drives at all gives "failed"; a plain "all of them are successful" test would be true for
  // an empty list and give the wrong answer.
  EXPECT_EQ(DeriveTaskStatus({}), "failed");
  EXPECT_EQ(DeriveTaskStatus(entries({"successful", "successful"})), "successful");
  // "inProgress" counts as failed, so these two are all failed. In the next line the same status
  // sits beside a successful drive and makes a mix.
  EXPECT_EQ(DeriveTaskStatus(entries({"failed", "inProgress"})), "failed");
  EXPECT_EQ(DeriveTaskStatus(entries({"successful", "inProgress"})), "partiallySuccessful");
  // A single drive can still give a mixed status: it is neither all successful nor all failed.
  EXPECT_EQ(DeriveTaskStatus(entries({"partiallySuccessful"})), "partiallySuccessful");
}

// The folder a run writes, step by step, and what a reader sees at each step.
TEST_F(VerifiedTest, SnapshotFolderThroughItsStates) {
  auto read = [&] { return ReadSnapshotFolder(ctx, store, kTask, kSnap); };
  auto none = read();
  ASSERT_TRUE(none) << none.error().message();
  // A folder with nothing in it is a successful read of an absent snapshot, which is why the outer
  // result is asserted first.
  EXPECT_FALSE(none->has_value());

  SnapshotState state;
  state.task_id = kTask;
  state.task_name = "T";
  state.version_id = 4;
  state.snapshot_limit = 3;
  state.created_at = tvorm::Now();
  PutVerified(SnapshotStateKey(kTask, kSnap), MarshalCanonical(state));
  // Drive B is stored before drive A, while the checks below expect A first, so the order has to
  // come from sorting by id and not from the order of writing.
  DriveEntry b{.drive_id = kDriveB, .status = "inProgress"};
  PutVerified(SnapshotDriveKey(kTask, kSnap, kDriveB), Marshal(b));
  DriveEntry a{.drive_id = kDriveA, .status = "successful", .item_count = 2, .total_size = 7};
  PutVerified(SnapshotDriveKey(kTask, kSnap, kDriveA), Marshal(a));
  store.Put(SnapshotDriveReachKey(kTask, kSnap, kDriveA), "reach bytes");  // not an entry

  auto in_flight = read();
  ASSERT_TRUE(in_flight) << in_flight.error().message();
  ASSERT_TRUE(in_flight->has_value());
  const Snapshot& f = **in_flight;
  EXPECT_TRUE(f.IsInFlight());
  EXPECT_EQ(f.version_id, 4u);
  EXPECT_EQ(f.task_name, "T");
  EXPECT_EQ(f.snapshot_limit, 3);
  EXPECT_EQ(f.created_at, state.created_at);
  // Three objects lie under the drives by now, but the reach list must be passed over: it is no
  // drive entry and has no hash in its metadata.
  ASSERT_EQ(f.drives->size(), 2u);
  EXPECT_EQ((*f.drives)[0].drive_id, kDriveA);
  EXPECT_EQ((*f.drives)[1].status, "inProgress");
  // A is successful and B, still "inProgress", counts as failed, hence the mix. The item count
  // below is A's 2 plus B's 0.
  EXPECT_EQ(f.task_status, "partiallySuccessful");
  EXPECT_EQ(f.item_count, 2);

  // The manifest: the folder's entries, "inProgress" as failed, a requested drive
  // without entry added as failed.
  auto entries = ReadDriveEntries(ctx, store, kTask, kSnap);
  ASSERT_TRUE(entries);
  const Uuid kDriveC = U("0c000000-0000-4000-8000-000000000003");
  Snapshot base;
  base.task_id = kTask;
  base.version_id = 4;
  base.created_at = state.created_at;
  base.completed_at = tvorm::Now();
  // Three drives are requested but only A and B have entries. The result is A successful, B turned
  // from "inProgress" to "failed", and C added as "failed", which makes the task partially
  // successful with sums of 2 items and 7 bytes.
  Snapshot m = BuildManifest(base, *entries, {kDriveA, kDriveB, kDriveC});
  ASSERT_EQ(m.drives->size(), 3u);
  EXPECT_EQ((*m.drives)[1].status, "failed");
  EXPECT_EQ((*m.drives)[2].drive_id, kDriveC);
  EXPECT_EQ((*m.drives)[2].status, "failed");
  EXPECT_EQ(m.task_status, "partiallySuccessful");
  EXPECT_EQ(m.item_count, 2);
  EXPECT_EQ(m.total_size, 7);
  const std::string body = MarshalCanonical(m);
  // The metadata must be made from the very string that is stored, since its hash is what the
  // reader checks the manifest against.
  store.Put(SnapshotManifestKey(kTask, kSnap), body, ManifestMetadata(m, body));
  // The state goes only after the manifest is in place. In the opposite order a reader in between
  // would find neither and take the snapshot for absent.
  ASSERT_TRUE(store.DeleteObject(ctx, SnapshotStateKey(kTask, kSnap)));

  auto complete = read();
  ASSERT_TRUE(complete) << complete.error().message();
  ASSERT_TRUE(complete->has_value());
  EXPECT_FALSE((*complete)->IsInFlight());
  // Comparing the canonical text covers every field that is serialized, so a value lost in reading
  // back would show.
  EXPECT_EQ(MarshalCanonical(**complete), body);

  // A stale marker hides the snapshot whatever else exists.
  ASSERT_TRUE(MarkStale(ctx, &store, "keep-eviction", "sweep", kTask, kSnap));
  auto stale = read();
  ASSERT_TRUE(stale) << stale.error().message();
  EXPECT_FALSE(stale->has_value());
}

TEST_F(VerifiedTest, ManifestOfAnotherTaskIsAnIntegrityFailure) {
  Snapshot m;
  m.task_id = kDriveA;  // not the key's task
  const std::string body = MarshalCanonical(m);
  // The hash and the other metadata are correct for this body, so the download succeeds and only
  // the comparison of the task ids can reject it.
  store.Put(SnapshotManifestKey(kTask, kSnap), body, ManifestMetadata(m, body));
  auto got = ReadSnapshotFolder(ctx, store, kTask, kSnap);
  ASSERT_FALSE(got);
  EXPECT_TRUE(pellix::Is(got.error(), kErrBlobIntegrity)) << got.error().message();
  // A damaged manifest is an error, not an absent snapshot.
  store.Put(SnapshotManifestKey(kTask, kSnap), "{}", ContentMetadata("{}"));
  got = ReadSnapshotFolder(ctx, store, kTask, kSnap);
  ASSERT_FALSE(got);
  // The hash of "{}" matches as well, so the failure comes from parsing: with no schema_version in
  // the body, the version reads as 0.
  EXPECT_EQ(got.error().message(), "xqsbackup: unsupported snapshot schema_version 0 (this build supports 1)");
}

// Runs the upload functions in the order a run uses them, then checks the log of store calls, the
// stored objects, and what a reader gets back.
TEST_F(VerifiedTest, ARunWritesTheFolderInItsOrder) {
  SnapshotState state;
  state.task_id = kTask;
  state.version_id = 1;
  state.created_at = tvorm::Now();
  ASSERT_TRUE(UploadSnapshotState(ctx, store, kTask, kSnap, state));
  ASSERT_TRUE(UploadDriveEntry(ctx, store, kTask, kSnap, {.drive_id = kDriveA, .status = "inProgress"}));
  Tree tree;
  // The nodes are put in the order z, a on purpose; the canonical form has to sort them by name,
  // which is checked on the stored tree further down.
  tree.nodes = {TreeNode{}, TreeNode{}};
  tree.nodes[0].name = "z";
  tree.nodes[1].name = "a";
  auto tree_sha = UploadTree(ctx, store, kTask, tree);
  ASSERT_TRUE(tree_sha) << tree_sha.error().message();
  ReachEntry r;
  // The reach entry holds the hash as raw bytes, while UploadTree returns it as hex text.
  r.sha = *ShaBytes(*tree_sha);
  std::vector<ReachEntry> reach{r};
  const std::string reach_body = *EncodeReach(reach);
  auto reach_ref = UploadReach(ctx, store, kTask, kSnap, kDriveA, reach_body);
  ASSERT_TRUE(reach_ref);
  EXPECT_EQ(*reach_ref, "sha256:" + Sha256OfBytes(reach_body));
  DriveEntry done{.drive_id = kDriveA,
                  .root_tree_id = ShaRef(*tree_sha),
                  .status = "successful",
                  .item_count = 0,
                  .reach_sha256 = *reach_ref};
  // Goes to the same key as the "inProgress" entry and replaces it, so the manifest is built from
  // the final outcome.
  ASSERT_TRUE(UploadDriveEntry(ctx, store, kTask, kSnap, done));
  // The task id is left unset. The folder read rejects a manifest whose task is not the key's, so
  // CommitManifest has to fill it in from its own argument.
  Snapshot base;
  base.version_id = 1;
  base.created_at = state.created_at;
  base.completed_at = tvorm::Now();
  auto manifest = CommitManifest(ctx, store, kTask, kSnap, base, {kDriveA});
  ASSERT_TRUE(manifest) << manifest.error().message();

  std::vector<std::string> writes;
  for (const auto& c : store.Calls()) {
    // Keeps only the calls that change the store; reads and listings, such as those needed to
    // collect the drive entries, are not part of the order under test.
    if (c.starts_with("Upload ") || c.starts_with("DeleteObject ")) writes.push_back(c);
  }
  const std::string dir = SnapshotDirPrefix(kTask, kSnap);
  // The drive's key appears twice, around its tree and reach list, so a reader sees "inProgress"
  // until everything the entry refers to is stored. The state is deleted last, once the manifest
  // can take its place.
  EXPECT_EQ(writes, (std::vector<std::string>{
                        "Upload " + dir + "_state.json",
                        "Upload " + SnapshotDriveKey(kTask, kSnap, kDriveA),
                        "Upload " + *TreeKey(*tree_sha, kTask),
                        "Upload " + SnapshotDriveReachKey(kTask, kSnap, kDriveA),
                        "Upload " + SnapshotDriveKey(kTask, kSnap, kDriveA),
                        "Upload " + dir + "manifest.json",
                        "DeleteObject " + dir + "_state.json",
                    }));
  // Every object carries the hash of its exact body; the tree is named by it.
  const auto stored_tree = store.Get(*TreeKey(*tree_sha, kTask));
  EXPECT_EQ(Sha256OfBytes(stored_tree->body), *tree_sha);
  EXPECT_EQ(stored_tree->meta, TreeMetadata(tree, stored_tree->body));
  EXPECT_EQ(ParseTree(stored_tree->body)->nodes[0].name, "a");
  const auto stored_manifest = store.Get(SnapshotManifestKey(kTask, kSnap));
  EXPECT_EQ(stored_manifest->meta.at("version-id"), "1");
  EXPECT_EQ(stored_manifest->meta.at("task-status"), "successful");
  EXPECT_EQ(stored_manifest->meta.at("content-sha256"), Sha256OfBytes(stored_manifest->body));
  EXPECT_FALSE(store.Get(SnapshotStateKey(kTask, kSnap)));
  auto read = ReadSnapshotFolder(ctx, store, kTask, kSnap);
  ASSERT_TRUE(read && read->has_value());
  // What CommitManifest returns must equal what a reader gets, so a caller may go on with the
  // returned value without reading the folder again.
  EXPECT_EQ(**read, *manifest);
  // The reach list reads back through its reference.
  auto reach_back = StatAndDownloadVerified(ctx, store, SnapshotDriveReachKey(kTask, kSnap, kDriveA), kMetaObjectCap,
                                            *DecodeShaRef((*read)->drives->at(0).reach_sha256));
  ASSERT_TRUE(reach_back);
  EXPECT_EQ(*DecodeReach(*reach_back), reach);
}

TEST_F(VerifiedTest, AFailedManifestLeavesTheSnapshotInFlight) {
  SnapshotState state;
  state.task_id = kTask;
  ASSERT_TRUE(UploadSnapshotState(ctx, store, kTask, kSnap, state));
  ASSERT_TRUE(UploadDriveEntry(ctx, store, kTask, kSnap, {.drive_id = kDriveA, .status = "successful"}));
  // Set only after the state and the drive entry are stored, so the manifest is the first upload
  // to fail.
  store.fail.emplace("Upload", xqs::MakeCloudStorageError(500, "boom"));
  auto manifest = CommitManifest(ctx, store, kTask, kSnap, Snapshot{}, {kDriveA});
  ASSERT_FALSE(manifest);
  EXPECT_TRUE(manifest.error().message().starts_with("xqsbackup: upload " + SnapshotManifestKey(kTask, kSnap)))
      << manifest.error().message();
  // A failed manifest upload must end the commit before the deletion. With the state gone too, the
  // folder would have neither object and the snapshot would vanish for readers.
  EXPECT_TRUE(store.Get(SnapshotStateKey(kTask, kSnap)));
  store.fail.clear();
  auto read = ReadSnapshotFolder(ctx, store, kTask, kSnap);
  ASSERT_TRUE(read && read->has_value());
  // The one drive is already "successful", yet the snapshot counts as in flight: that depends on
  // the missing manifest, not on the status of the drives.
  EXPECT_TRUE((*read)->IsInFlight());
}

// A file whose bytes can be changed under the reader, as another writer would.
class ChangingFile final : public xqs::ReadSeeker {
 public:
  explicit ChangingFile(std::string bytes) : bytes(std::move(bytes)) {}
  pellix::Result<std::size_t> Read(std::span<std::byte> buf) override {
    // Gives at most 5 bytes a call, so callers have to cope with short reads. The inner min keeps
    // the unsigned subtraction from wrapping when the position is past the end, for example after
    // `bytes` was made shorter; the count is then 0, which means end of file.
    const std::size_t n = std::min({buf.size(), bytes.size() - std::min(pos, bytes.size()), std::size_t{5}});
    std::memcpy(buf.data(), bytes.data() + pos, n);
    pos += n;
    return n;
  }
  pellix::Result<std::int64_t> Seek(std::int64_t offset, xqs::Whence whence) override {
    const auto base = whence == xqs::Whence::kStart ? 0 : whence == xqs::Whence::kCurrent ? pos : bytes.size();
    // The sum is done in signed arithmetic so that a negative offset from the current position or
    // the end works.
    pos = static_cast<std::size_t>(static_cast<std::int64_t>(base) + offset);
    return static_cast<std::int64_t>(pos);
  }
  std::string bytes;
  std::size_t pos = 0;
};

// Reads until `n` bytes are gathered, the source ends or a read fails; the last two are not told
// apart, so the result may be shorter than asked.
std::string ReadUpTo(xqs::ReadSeeker& r, std::size_t n) {
  std::string out;
  std::array<std::byte, 8> buf{};
  while (out.size() < n) {
    // Never asks for more than is still wanted, so the source stops exactly at `n` bytes. For n =
    // 12 over ChangingFile it asks for 8, 7 and 2 and gets 5, 5 and 2.
    auto got = r.Read(std::span<std::byte>(buf.data(), std::min(buf.size(), n - out.size())));
    if (!got || *got == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *got);
  }
  return out;
}

// An upload's digest is that of the bytes it read, in the ways uploads read: whole, with
// a size probe, retried from the start, in parts with a part read again.
TEST(SentDigest, IsTheDigestOfWhatWasRead) {
  // 76 bytes, more than one 64-byte SHA-256 block, so the running hash has to carry over from
  // block to block.
  const std::string body = "the quick brown fox jumps over the lazy dog, twice over: the quick brown fox";
  const auto size = static_cast<std::int64_t>(body.size());
  struct Case {
    std::string name;
    std::function<void(SentDigest&)> read;
    bool whole;  // a digest is given
  } cases[] = {
      {"read once", [&](SentDigest& d) { (void)ReadUpTo(d, body.size()); }, true},
      {"size probe first",
       [&](SentDigest& d) {
         ASSERT_EQ(*d.Seek(0, xqs::Whence::kEnd), size);
         // The probe moved the position without reading, so going back to the start must leave the
         // digest unharmed.
         ASSERT_EQ(*d.Seek(0, xqs::Whence::kStart), 0);
         (void)ReadUpTo(d, body.size());
       },
       true},
      {"an attempt retried from the start",
       [&](SentDigest& d) {
         (void)ReadUpTo(d, 33);
         ASSERT_EQ(*d.Seek(0, xqs::Whence::kStart), 0);
         (void)ReadUpTo(d, body.size());
       },
       true},
      {"parts, the second sent twice",
       [&](SentDigest& d) {
         ASSERT_EQ(*d.Seek(0, xqs::Whence::kStart), 0);
         (void)ReadUpTo(d, 30);
         // The position is already 30, but the seek is not idle: it marks 30 as a place that can
         // be returned to.
         ASSERT_EQ(*d.Seek(30, xqs::Whence::kStart), 30);
         (void)ReadUpTo(d, 20);
         // Bytes 30 to 49 were hashed once. Going back must drop them and resume from the hash of
         // the first 30 bytes, or they would be counted twice.
         ASSERT_EQ(*d.Seek(30, xqs::Whence::kStart), 30);
         (void)ReadUpTo(d, 30);
         // The second part now ends at 60, and the last read asks for 76 bytes but gets the
         // remaining 16.
         ASSERT_EQ(*d.Seek(60, xqs::Whence::kStart), 60);
         (void)ReadUpTo(d, body.size());
       },
       true},
      {"stopped short", [&](SentDigest& d) { (void)ReadUpTo(d, 40); }, false},
      {"a jump past bytes never read",
       [&](SentDigest& d) {
         (void)ReadUpTo(d, 10);
         // Bytes 10 to 19 are skipped, so the hash cannot cover the whole file even though the
         // reads reach its end.
         ASSERT_EQ(*d.Seek(20, xqs::Whence::kStart), 20);
         (void)ReadUpTo(d, body.size());
       },
       false},
      {"back to a place never reached by a seek",
       [&](SentDigest& d) {
         (void)ReadUpTo(d, 40);
         // The reads passed offset 17 on their way to 40, but no seek had stopped there, so there
         // is no hash of the first 17 bytes to resume from.
         ASSERT_EQ(*d.Seek(17, xqs::Whence::kStart), 17);
         (void)ReadUpTo(d, body.size());
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SentDigest d(std::make_shared<ChangingFile>(body));
    c.read(d);
    if (c.whole) {
      EXPECT_EQ(d.Digest(size), Sha256OfBytes(body));
    } else {
      EXPECT_EQ(d.Digest(size), std::nullopt);
    }
  }
}

// A file that changes while it is sent gives the digest of the bytes that went, not of
// those hashed before: the upload is known not to hold the hashed bytes.
TEST(SentDigest, AFileChangedWhileItIsSentIsNotTheHashedFile) {
  const std::string before = "0123456789abcdefghijklmnopqrstuvwxyz";
  auto file = std::make_shared<ChangingFile>(before);
  SentDigest d(file);
  std::string sent = ReadUpTo(d, 12);
  // Only 12 bytes have been read so far, so offset 20 is still ahead and the changed byte is among
  // those sent.
  file->bytes[20] = '#';  // same size, another byte, while the upload runs
  sent += ReadUpTo(d, before.size());
  ASSERT_EQ(sent.size(), before.size());
  // A missing digest would also satisfy this line; the next one shows that there is a digest and
  // that it belongs to the bytes sent.
  EXPECT_NE(d.Digest(static_cast<std::int64_t>(before.size())), Sha256OfBytes(before));
  EXPECT_EQ(d.Digest(static_cast<std::int64_t>(before.size())), Sha256OfBytes(sent));
  // A retry reads the file again as it is now, and says so.
  ASSERT_EQ(*d.Seek(0, xqs::Whence::kStart), 0);
  // Offset 20 held 'k' at first (ten digits, then a to j), so the file is back to its old content.
  // The second pass must give the old hash, with nothing left over from the first.
  file->bytes[20] = 'k';
  EXPECT_EQ(ReadUpTo(d, before.size()), before);
  EXPECT_EQ(d.Digest(static_cast<std::int64_t>(before.size())), Sha256OfBytes(before));
}

}  // namespace
}  // namespace tavix::xqsbackup
