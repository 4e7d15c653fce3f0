// The snapshot catalogue: which snapshots a task lists and in what order, how running,
// failed, stale and broken snapshots are told apart, the next version number, and the
// caches kept true by the invalidation hooks.
#include "internal/xqsbackup/browse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/xqsbackup/browsefixture_test.h"
#include "pellix/testing/matchers.h"

namespace tavix::xqsbackup {
namespace {

using pellix::testing::ErrorIs;
using testing::U;

// The ids ascend from kS1 to kS4. Some expectations lean on that order: kS1 must come before kS3
// when their versions are equal, and a scan must reach kS1 before the unreadable kS2.
const Uuid kS1 = U("a1000000-0000-4000-8000-000000000001");
const Uuid kS2 = U("a2000000-0000-4000-8000-000000000002");
const Uuid kS3 = U("a3000000-0000-4000-8000-000000000003");
const Uuid kS4 = U("a4000000-0000-4000-8000-000000000004");

class Catalogue : public testing::BrowseFixture {};

// Lists one level under the prefix, as the object store's native listing with the
// delimiter "/" does: objects directly under it, and one zero-size entry ending in "/"
// per sub-folder.
class OneLevelStore final : public testing::MemStore {
 public:
  // Takes the full recursive listing from the base class, then folds it into one level. Under the
  // prefix "p/", the keys "p/a/x", "p/a/y" and "p/b" are reported as "p/a/" with size 0 and then
  // "p/b". An error from the callback ends the listing and is returned.
  pellix::Status ListPrefixWithMetadata(const pellix::Context& ctx, std::string_view prefix,
                                        const xqs::ListCallback& callback) override {
    // Buffering the entries means the caller's callback runs only after the base listing has
    // returned. It also keeps the key strings alive for the string views taken in the loop below.
    std::vector<xqs::ObjectInfo> all;
    PX_TRY(MemStore::ListPrefixWithMetadata(ctx, prefix, [&](const xqs::ObjectInfo& info) {
      all.push_back(info);
      return pellix::Ok();
    }));
    // Remembers just the previous folder, so a sub-folder is reported once only while its keys
    // arrive next to each other. A base listing that mixed the keys of two folders would produce
    // repeated entries.
    std::string last_folder;
    for (const auto& info : all) {
      // Cutting by length alone relies on the base class returning only keys that begin with the
      // prefix.
      const auto rest = std::string_view(info.key).substr(prefix.size());
      const auto slash = rest.find('/');
      if (slash == std::string_view::npos) {
        PX_TRY(callback(info));
        continue;
      }
      // The slash is kept (slash + 1), because the trailing "/" is what marks the entry as a
      // folder rather than an object.
      const std::string folder = std::string(prefix) + std::string(rest.substr(0, slash + 1));
      if (folder == last_folder) continue;
      last_folder = folder;
      PX_TRY(callback(xqs::ObjectInfo{folder, 0, {}, 0}));
    }
    return pellix::Ok();
  }
};

TEST_F(Catalogue, AOneLevelListingWithFolderEntriesFindsTheSameSnapshots) {
  auto one_level = std::make_shared<OneLevelStore>();
  // The service holds the store it was created with, so the new store has to be in place before
  // Rebuild. The snapshots written afterwards then go to the store the service reads.
  store_ = one_level;
  Rebuild({});
  PutManifest(kS1, 1, {Drive(kDriveA, "successful", "")});
  PutManifest(kS2, 2, {Drive(kDriveA, "successful", "")});
  PutRunning(kS3, 3, {Drive(kDriveA, "successful", ""), Drive(kDriveB, "inProgress", "")});
  auto list = svc_->ListSnapshots(ctx_, kTask);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ((*list)->size(), 2u);
  EXPECT_EQ((**list)[0].snapshot_id, kS2);
  auto running = svc_->GetSnapshot(ctx_, kTask, kS3);
  ASSERT_TRUE(running) << running.error().message();
  EXPECT_EQ((*running)->drives->size(), 2u);
  // kS1 and kS2 are finished and kS3 still runs. Fields not named in the initializer stay 0, so
  // this also checks that nothing was counted as failed or gone.
  EXPECT_EQ(svc_->ScanVersions(ctx_, kTask).scan, (VersionScan{.listed = 2, .in_flight = 1}));
}

// Each call leaves out just one of the cloud and the logger, so each message can be tied to its
// own check. The lookups are null in both calls and are not what gets reported.
TEST_F(Catalogue, NewRefusesMissingCollaborators) {
  auto no_cloud = BrowseService::New(nullptr, {}, pellix::logger::Discard(), nullptr, nullptr, nullptr);
  ASSERT_FALSE(no_cloud);
  EXPECT_EQ(no_cloud.error().message(), "xqsbackup: cloud storage must not be nil");
  auto no_log = BrowseService::New(store_, {}, nullptr, nullptr, nullptr, nullptr);
  ASSERT_FALSE(no_log);
  EXPECT_EQ(no_log.error().message(), "xqsbackup: logger must not be nil");
}

TEST_F(Catalogue, AnEmptyTaskListsNothingCachesThatAndStartsAtVersionOne) {
  auto list = svc_->ListSnapshots(ctx_, kTask);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_TRUE((*list)->empty());
  // The version number is derived from the same cached list that ListSnapshots filled, which is
  // why the listing count below stays at 1 after two calls.
  EXPECT_EQ(*svc_->NextVersionID(ctx_, kTask), 1u);
  EXPECT_EQ(store_->CallCount("ListPrefixWithMetadata"), 1);  // the empty list was cached
}

TEST_F(Catalogue, ListsRestorableSnapshotsHighestVersionFirst) {
  // Five snapshots with versions 3, 5, 3, 9 and 10. Only the first three are restorable, so the
  // expected order is 5, 3, 3 and the next version is 5 + 1 = 6, although 9 and 10 already exist
  // in the store.
  PutManifest(kS1, 3, {Drive(kDriveA, "successful", "")});
  PutManifest(kS2, 5, {Drive(kDriveA, "successful", ""), Drive(kDriveB, "inProgress", "")}, "partiallySuccessful");
  PutManifest(kS3, 3, {Drive(kDriveA, "successful", "")});         // same version as kS1
  PutManifest(kS4, 9, {Drive(kDriveA, "failed", "")}, "failed");  // failed: not listed
  const Uuid running = U("a5000000-0000-4000-8000-000000000005");
  PutRunning(running, 10, {Drive(kDriveA, "successful", "")});
  store_->Put(SnapshotDriveReachKey(kTask, kS1, kDriveA), "reach");  // no snapshot of its own

  auto list = svc_->ListSnapshots(ctx_, kTask);
  ASSERT_TRUE(list) << list.error().message();
  // The second object stored for kS1 must not make it appear twice, so the count is exactly three.
  ASSERT_EQ((*list)->size(), 3u);
  EXPECT_EQ((**list)[0].snapshot_id, kS2);
  EXPECT_EQ((**list)[1].snapshot_id, kS1);  // equal versions keep their listing order
  EXPECT_EQ((**list)[2].snapshot_id, kS3);
  const auto& top = (**list)[0];
  EXPECT_EQ(top.version_id, 5u);
  EXPECT_EQ(top.task_id, kTask);
  EXPECT_EQ(top.task_name, "nightly");
  EXPECT_EQ(top.task_status, "partiallySuccessful");
  EXPECT_EQ(top.completed_at, kCompleted);
  EXPECT_EQ(top.item_count, 2);
  ASSERT_EQ(top.drives.size(), 2u);
  EXPECT_EQ(top.drives[1].status, "failed");  // "inProgress" reads as failed
  // Failed and running runs are not listed, so their version numbers are handed out again.
  EXPECT_EQ(*svc_->NextVersionID(ctx_, kTask), 6u);

  // The JSON is made from the summary, so it carries the translated drive status "failed" and not
  // the stored "inProgress". Ids are written as text.
  const auto json = boost::json::value_from(top);
  EXPECT_EQ(json.at("snapshotId").as_string(), tvorm::ToString(kS2));
  EXPECT_EQ(json.at("versionId").to_number<std::uint64_t>(), 5u);
  EXPECT_EQ(json.at("drives").as_array()[1].at("status").as_string(), "failed");
}

TEST_F(Catalogue, ARunningSnapshotIsBuiltFromItsStateAndEntries) {
  struct Case {
    std::vector<std::string> statuses;
    std::string want;
  };
  // A running snapshot has no final status yet, so one is derived from its drive entries: all
  // successful gives "successful", a mix gives "partiallySuccessful", and no successful drive
  // gives "failed". Having no entries at all counts as "failed" too.
  const std::vector<Case> cases = {
      {{"successful", "inProgress"}, "partiallySuccessful"},
      {{"inProgress"}, "failed"},
      {{}, "failed"},
      {{"successful", "successful"}, "successful"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The counter gives each case its own snapshot id (b0000000-..., b1000000-...), so entries of
    // an earlier case cannot leak into a later one.
    const Uuid snap = U(fmt::format("b{}000000-0000-4000-8000-000000000000", n++));
    std::vector<DriveEntry> drives;
    // Written in reverse id order; read back sorted by drive id.
    for (std::size_t i = 0; i < c.statuses.size(); ++i) {
      // Index 0 gets the id 09000000-... and index 1 gets 08000000-..., hence the reverse order.
      // Each entry has 2 items, which is where the 2 * size expectation for item_count comes from.
      drives.push_back(Drive(U(fmt::format("0{}000000-0000-4000-8000-000000000000", 9 - i)), c.statuses[i], "", 2, 5));
    }
    PutRunning(snap, 4, drives);
    auto s = svc_->GetSnapshot(ctx_, kTask, snap);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE((*s)->IsInFlight());
    EXPECT_EQ((*s)->task_status, c.want);
    EXPECT_EQ((*s)->version_id, 4u);
    EXPECT_EQ((*s)->item_count, 2 * static_cast<std::int64_t>(c.statuses.size()));
    ASSERT_EQ((*s)->drives->size(), c.statuses.size());
    // Compares neighbours, so only the cases with two drives actually test the sorting; with one
    // drive or none the loop body never runs.
    for (std::size_t i = 1; i < c.statuses.size(); ++i) {
      EXPECT_LT(tvorm::ToString((*(*s)->drives)[i - 1].drive_id), tvorm::ToString((*(*s)->drives)[i].drive_id));
    }
  }
  // Running snapshots are read anew every time.
  EXPECT_EQ(svc_->CachedSnapshots(), 0u);
  // One of the four running snapshots derives the status "successful", yet the list is empty:
  // being in flight keeps a snapshot out whatever its derived status.
  EXPECT_TRUE((*svc_->ListSnapshots(ctx_, kTask))->empty());
}

TEST_F(Catalogue, AFinishedSnapshotIsReadOnceUntilInvalidated) {
  PutManifest(kS1, 1, {Drive(kDriveA, "successful", "")});
  ASSERT_TRUE(svc_->GetSnapshot(ctx_, kTask, kS1));
  ASSERT_TRUE(svc_->GetSnapshot(ctx_, kTask, kS1));
  // Two loads cost one download, so the second answer came from the snapshot cache.
  EXPECT_EQ(store_->CallCount("DownloadTo"), 1);
  // Writing straight to the store bypasses the invalidation hooks, so the service keeps answering
  // version 1 until InvalidateSnapshot is called.
  PutManifest(kS1, 2, {Drive(kDriveA, "successful", "")});  // rewritten in the cloud
  EXPECT_EQ((*svc_->GetSnapshot(ctx_, kTask, kS1))->version_id, 1u);
  svc_->InvalidateSnapshot(kTask, kS1);
  EXPECT_EQ((*svc_->GetSnapshot(ctx_, kTask, kS1))->version_id, 2u);
}

TEST_F(Catalogue, TheListIsCachedUntilTheWriterInvalidatesIt) {
  PutManifest(kS1, 1, {Drive(kDriveA, "successful", "")});
  // Fills the list cache with version 1 as the highest, giving 2.
  EXPECT_EQ(*svc_->NextVersionID(ctx_, kTask), 2u);
  PutManifest(kS2, 2, {Drive(kDriveA, "successful", "")});
  EXPECT_EQ(*svc_->NextVersionID(ctx_, kTask), 2u);  // still the cached list
  // Without this call the allocator would go on handing out 2, which kS2 already uses. Whoever
  // finishes a snapshot must therefore invalidate the list before the next number is requested.
  svc_->InvalidateSnapshotList(kTask);
  EXPECT_EQ(*svc_->NextVersionID(ctx_, kTask), 3u);
}

TEST_F(Catalogue, TheListExpiresAfterItsLifetime) {
  pellix::clock::FakeClock clock;
  Rebuild({.clock = &clock});
  PutManifest(kS1, 1, {Drive(kDriveA, "successful", "")});
  EXPECT_EQ((*svc_->ListSnapshots(ctx_, kTask))->size(), 1u);
  PutManifest(kS2, 2, {Drive(kDriveA, "successful", "")});
  // Four minutes is inside the default lifetime of 5 minutes, so kS2 stays unseen.
  clock.Advance(std::chrono::minutes(4));
  EXPECT_EQ((*svc_->ListSnapshots(ctx_, kTask))->size(), 1u);
  // The total is now exactly 5 minutes and the entry has expired. The hit at 4 minutes did not
  // extend its life; otherwise the old list would still be returned here.
  clock.Advance(std::chrono::minutes(1));
  EXPECT_EQ((*svc_->ListSnapshots(ctx_, kTask))->size(), 2u);
}

TEST_F(Catalogue, AStaleSnapshotIsGoneEverywhere) {
  PutManifest(kS1, 1, {Drive(kDriveA, "successful", "")});
  PutManifest(kS2, 2, {Drive(kDriveA, "successful", "")});
  ASSERT_EQ((*svc_->ListSnapshots(ctx_, kTask))->size(), 2u);
  // Loading kS2 first puts it in the snapshot cache, so the not-found answer below proves that
  // marking it stale also dropped the cached copy.
  ASSERT_TRUE(svc_->GetSnapshot(ctx_, kTask, kS2));  // cached
  ASSERT_TRUE(svc_->MarkSnapshotStale(ctx_, kTask, kS2, kStaleReasonKeepEviction, kStaleSourceSweep));
  EXPECT_TRUE(store_->Get(SnapshotStaleKey(kTask, kS2)).has_value());
  auto gone = svc_->GetSnapshot(ctx_, kTask, kS2);
  EXPECT_THAT(gone, ErrorIs(kErrSnapshotNotFound));
  EXPECT_EQ(gone.error().message(), "xqsbackup: snapshot not found");
  EXPECT_EQ((*svc_->ListSnapshots(ctx_, kTask))->size(), 1u);
  EXPECT_EQ(*svc_->NextVersionID(ctx_, kTask), 2u);
  // kS2's manifest is still in the store, but the stale marker outweighs it: the scan counts it as
  // gone, not as listed.
  const auto scan = svc_->ScanVersions(ctx_, kTask);
  EXPECT_FALSE(scan.err);
  EXPECT_EQ(scan.scan, (VersionScan{.listed = 1, .gone = 1}));
}

TEST_F(Catalogue, AFailedStaleWriteLeavesTheCachesAlone) {
  PutManifest(kS1, 1, {Drive(kDriveA, "successful", "")});
  ASSERT_EQ((*svc_->ListSnapshots(ctx_, kTask))->size(), 1u);
  store_->fail.emplace("Upload", xqs::MakeCloudStorageError(500, "down"));
  auto st = svc_->MarkSnapshotStale(ctx_, kTask, kS1, "r", "sweep");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("xqsbackup: upload stale marker "));
  store_->fail.clear();
  // The counts are taken after the failed upload, so any rise would come from the two reads that
  // follow. GetSnapshot needs no download either, because building the list had already cached
  // kS1.
  const int downloads = store_->CallCount("DownloadTo");
  const int lists = store_->CallCount("ListPrefixWithMetadata");
  EXPECT_EQ((*svc_->ListSnapshots(ctx_, kTask))->size(), 1u);
  EXPECT_TRUE(svc_->GetSnapshot(ctx_, kTask, kS1));
  EXPECT_EQ(store_->CallCount("DownloadTo"), downloads);
  EXPECT_EQ(store_->CallCount("ListPrefixWithMetadata"), lists);
}

TEST_F(Catalogue, ScanCountsEveryKindOfSnapshot) {
  PutManifest(kS1, 1, {Drive(kDriveA, "successful", "")});
  PutManifest(kS2, 2, {Drive(kDriveA, "failed", "")}, "failed");
  PutRunning(kS3, 3, {Drive(kDriveA, "successful", "")});
  // A lone drive entry is enough for the id to turn up in the listing, but with nothing to load
  // the snapshot from, it counts as gone and is not an error.
  PutRaw(SnapshotDriveKey(kTask, kS4, kDriveA), Marshal(Drive(kDriveA, "successful", "")));  // neither manifest nor state
  const auto out = svc_->ScanVersions(ctx_, kTask);
  EXPECT_FALSE(out.err);
  EXPECT_EQ(out.scan, (VersionScan{.listed = 1, .failed = 1, .in_flight = 1, .gone = 1}));
  EXPECT_EQ(out.scan.String(), "listed=1 failed=1 inFlight=1 gone=1");
}

TEST_F(Catalogue, AScanStopsAtAnUnreadableSnapshotWithTheCountsSoFar) {
  PutManifest(kS1, 1, {Drive(kDriveA, "successful", "")});
  PutManifest(kS2, 2, {Drive(kDriveA, "successful", "")});
  // The recorded digest does not match the body, so the load fails with an integrity error. Unlike
  // an absent snapshot, that ends the scan.
  store_->Put(SnapshotManifestKey(kTask, kS2), "{}", {{"content-sha256", std::string(64, '0')}});
  const auto out = svc_->ScanVersions(ctx_, kTask);
  ASSERT_TRUE(out.err);
  EXPECT_THAT(out.err->message(), ::testing::StartsWith("xqsbackup: read snapshot " + tvorm::ToString(kTask) + "/" +
                                                        tvorm::ToString(kS2) + ": "));
  EXPECT_TRUE(pellix::Is(*out.err, kErrBlobIntegrity));
  // kS1 was counted before kS2 failed, and its count survives in the outcome next to the error.
  EXPECT_EQ(out.scan.listed, 1);
}

TEST_F(Catalogue, HostileSnapshotFoldersFailTheirLoadAndAreSkippedInLists) {
  PutManifest(kS1, 1, {Drive(kDriveA, "successful", "")});
  // Tampered manifest: recorded digest does not match, and a state beside it is ignored.
  PutManifest(kS2, 7, {Drive(kDriveA, "successful", "")});
  // The added space leaves the JSON valid, so only the digest kept in the old metadata can expose
  // the change.
  auto tampered = store_->Get(SnapshotManifestKey(kTask, kS2));
  store_->Put(SnapshotManifestKey(kTask, kS2), tampered->body + " ", tampered->meta);
  PutRunning(kS2, 8, {});
  // A manifest of another task copied under this one.
  {
    // The metadata is computed from this very body, so the digest matches and only the comparison
    // of task ids can reject the manifest.
    Snapshot s;
    s.task_id = U("99999999-2222-4333-8444-555555555555");
    s.version_id = 9;
    s.task_status = "successful";
    s.completed_at = kCompleted;
    const std::string body = MarshalCanonical(s);
    store_->Put(SnapshotManifestKey(kTask, kS3), body, ManifestMetadata(s, body));
  }
  // Garbage that hashes right, and a key that is no snapshot id.
  PutRaw(SnapshotManifestKey(kTask, kS4), "not json");
  // The part after the prefix starts with "..", which does not parse as an id. The key is logged
  // and skipped without failing the listing.
  PutRaw(SnapshotsPrefix(kTask) + "../../escape/manifest.json", "x");

  auto s2 = svc_->GetSnapshot(ctx_, kTask, kS2);
  EXPECT_THAT(s2, ErrorIs(kErrBlobIntegrity));
  // A manifest that fails its check is final: the service does not fall back to the running state
  // stored beside it, not even by looking whether that state exists.
  EXPECT_EQ(store_->CallCount("StatObject " + SnapshotStateKey(kTask, kS2)), 0);
  auto s3 = svc_->GetSnapshot(ctx_, kTask, kS3);
  ASSERT_FALSE(s3);
  EXPECT_EQ(s3.error().message(),
            "xqsbackup: cloud blob integrity check failed: manifest " + SnapshotManifestKey(kTask, kS3) +
                " body.task_id=99999999-2222-4333-8444-555555555555 does not match request task_id=" +
                tvorm::ToString(kTask));
  auto s4 = svc_->GetSnapshot(ctx_, kTask, kS4);
  ASSERT_FALSE(s4);
  EXPECT_THAT(s4.error().message(), ::testing::StartsWith("parse snapshot manifest " + SnapshotManifestKey(kTask, kS4)));

  // Loading a bad snapshot directly returns its error, while the list logs it and goes on, so the
  // one intact snapshot is still offered.
  auto list = svc_->ListSnapshots(ctx_, kTask);
  ASSERT_TRUE(list);
  ASSERT_EQ((*list)->size(), 1u);
  EXPECT_EQ((**list)[0].snapshot_id, kS1);
  EXPECT_TRUE(Logged("skip snapshot " + tvorm::ToString(kS2)));
  EXPECT_TRUE(Logged("skip non-uuid snapshot key \"" + SnapshotsPrefix(kTask) + "../../escape/manifest.json\""));
}

TEST_F(Catalogue, UnreadableDriveEntriesOfARunningSnapshotAreLeftOut) {
  PutRunning(kS1, 2, {Drive(kDriveA, "successful", "", 3, 30)});
  // The two bad entries fail at different steps: this one cannot be parsed, the next does not
  // match its recorded digest. Each leaves its own log message.
  PutRaw(SnapshotDriveKey(kTask, kS1, kDriveB), "{broken");
  store_->Put(SnapshotDrivesPrefix(kTask, kS1) + "0c000000-0000-4000-8000-000000000003.json", "{}",
              {{"content-sha256", std::string(64, '1')}});
  auto s = svc_->GetSnapshot(ctx_, kTask, kS1);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ((*s)->drives->size(), 1u);
  // The total is summed over the entries that could be read, so it is the 3 items of drive A
  // alone.
  EXPECT_EQ((*s)->item_count, 3);
  EXPECT_TRUE(Logged("parse drive entry " + SnapshotDriveKey(kTask, kS1, kDriveB)));
  EXPECT_TRUE(Logged("skip drive entry " + SnapshotDrivesPrefix(kTask, kS1) + "0c000000"));
}

TEST_F(Catalogue, ListingFailuresAreReportedAndNotCached) {
  store_->fail.emplace("ListPrefixWithMetadata", xqs::MakeCloudStorageError(503, "busy"));
  auto list = svc_->ListSnapshots(ctx_, kTask);
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error().message(),
              ::testing::StartsWith("xqsbackup: list snapshots for task " + tvorm::ToString(kTask) + ": "));
  // The allocator passes the listing error on with its own prefix. Falling back to 1 here could
  // reuse the number of an existing snapshot.
  auto next = svc_->NextVersionID(ctx_, kTask);
  ASSERT_FALSE(next);
  EXPECT_THAT(next.error().message(), ::testing::StartsWith("xqs version allocator: xqsbackup: list snapshots"));
  store_->fail.clear();
  EXPECT_TRUE(svc_->ListSnapshots(ctx_, kTask));
}

TEST_F(Catalogue, RestorableDataIsFoundInAnyTaskFolder) {
  // A folder directly under the tasks prefix whose name is no task id is passed over silently, as
  // the last check of this test confirms; a bad snapshot key, by contrast, is logged.
  PutRaw(std::string(kTasksPrefix) + "not-a-task/snapshots/x", "x");
  EXPECT_FALSE(*svc_->HasAnyRestorableData(ctx_));
  PutManifest(kS1, 1, {Drive(kDriveA, "failed", "")}, "failed");
  EXPECT_FALSE(*svc_->HasAnyRestorableData(ctx_));
  // The check before may have left a cached list for this task without kS2, so it is dropped to
  // let the new snapshot be seen.
  svc_->InvalidateSnapshotList(kTask);
  PutManifest(kS2, 2, {Drive(kDriveA, "successful", "")});
  EXPECT_TRUE(*svc_->HasAnyRestorableData(ctx_));
  EXPECT_FALSE(Logged("not-a-task"));
}

}  // namespace
}  // namespace tavix::xqsbackup
