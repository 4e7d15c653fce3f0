/*
 * Checks the snapshot listing, record writing, retention and storage usage functions against an
 * in-memory store, with no network or database. A test seeds version records with PutMeta and
 * their objects with PutData, calls one function, then reads the outcome back through Meta,
 * Versions or the store itself. The fixture's store pointer is what ties this together: the
 * helpers, the function under test and the fake uploader work on the same objects. A test that
 * needs a special store must therefore swap the pointer before it seeds anything.
 */
#include "pkg/protect/m365backup/cloudcopy/cloudmeta/snapshots.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>

#include "internal/xqsbackup/memstore_test.h"
#include "pellix/testing/matchers.h"
#include "pkg/protect/m365backup/cloudcopy/cloudmeta/fake_uploader_test.h"

namespace tavix::m365backup::cloudmeta {
namespace {

using pellix::testing::IsOk;
using pellix::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Must stay the same id as in kPrefix: the tests seed by kPrefix, while the functions under test
// build their keys from this id through `keys`.
const Uuid kTask = boost::uuids::string_generator()("0b9c1f6e-2a44-4c1b-9a51-3f2e8d7c6b5a");
// Ends in a slash because the helpers append "snapshot_versions/" or "data/versions/" directly.
constexpr std::string_view kPrefix =
    "m365backup/tasks/0b9c1f6e-2a44-4c1b-9a51-3f2e8d7c6b5a/users/u1/services/drive/";

class SnapshotsTest : public ::testing::Test {
 protected:
  // Writes the record straight into the store, so seeding does not depend on WriteSnapshotMeta.
  // The seconds of created_at are version % 60: version 15 gives 02:00:15 and version 100 gives
  // 02:00:40. Without a size the record counts as not yet measured.
  void PutMeta(std::uint64_t version, std::string_view status, std::string_view type,
               std::optional<std::int64_t> size = std::nullopt, std::int64_t schema = 2, std::uint64_t merged = 0) {
    CloudSnapshotMeta m{.schema_version = schema,
                        .version_id = version,
                        .merged_version_id = merged,
                        .created_at = fmt::format("2026-03-01T02:00:{:02}Z", version % 60),
                        .status = std::string(status),
                        .type = std::string(type),
                        .size = size};
    store->Put(fmt::format("{}snapshot_versions/{}.json", kPrefix, version), EncodeCloudSnapshotMeta(m));
  }
  // `part` carries its own trailing slash: version 2, "contents/" and "a" give
  // data/versions/2/contents/a.
  void PutData(std::uint64_t version, std::string_view part, std::string_view name, std::string body) {
    store->Put(fmt::format("{}data/versions/{}/{}{}", kPrefix, version, part, name), std::move(body));
  }
  // Gives nullopt both for an absent record and for one that does not decode.
  std::optional<CloudSnapshotMeta> Meta(std::uint64_t version) {
    auto obj = store->Get(fmt::format("{}snapshot_versions/{}.json", kPrefix, version));
    if (!obj) return std::nullopt;
    auto m = DecodeCloudSnapshotMeta(obj->body);
    return m ? std::optional(*m) : std::nullopt;
  }
  // A failed listing comes back as an empty vector here, so a test that expects no versions has to
  // call ListSortedCloudSnapshots itself to tell the two apart.
  std::vector<std::uint64_t> Versions() {
    auto metas = ListSortedCloudSnapshots(ctx, *store, fmt::format("{}snapshot_versions/", kPrefix));
    std::vector<std::uint64_t> out;
    if (metas) {
      for (const auto& m : *metas) out.push_back(m.version_id);
    }
    return out;
  }

  pellix::Context ctx = pellix::Context::Background();
  // Held by the base type so that a test can put a derived store in its place.
  std::shared_ptr<xqsbackup::testing::MemStore> store = std::make_shared<xqsbackup::testing::MemStore>();
  XQSKeyBuilder keys{kTask, EntityType::kUser, "u1", M365Service::kDrive};
  pellix::logger::LoggerPtr log = pellix::logger::Discard();
};

// ---- Listing -------------------------------------------------------------------------

TEST_F(SnapshotsTest, ListingSortsByVersionAndKeepsEveryStatus) {
  // As text, 100.json sorts before 20.json and 3.json, so the expected order 3, 20, 100 holds only
  // if versions are compared as numbers.
  PutMeta(100, kCloudSnapshotInProgress, kCloudSnapshotIncremental);
  PutMeta(20, kCloudSnapshotCompleted, kCloudSnapshotFull);
  PutMeta(3, kCloudSnapshotRetaining, kCloudSnapshotFull);
  // Must be skipped by its name: its body is no JSON, and an undecodable record would fail the
  // whole listing.
  store->Put(fmt::format("{}snapshot_versions/notes.txt", kPrefix), "x");
  EXPECT_THAT(Versions(), ElementsAre(3, 20, 100));
}

// Downloads wait until eight run at once (or a minute passed), and count how many ran together.
class GatedStore final : public xqsbackup::testing::MemStore {
 public:
  pellix::Status DownloadTo(const pellix::Context& ctx, std::string_view key,
                            const xqs::DownloadConsumer& consumer) override {
    {
      // The wait below gives this lock up, which lets further downloads enter and be counted.
      std::unique_lock lock(gate_mu);
      ++inflight;
      most = std::max(most, inflight);
      // The count rises by one at a time under the lock, so equality cannot be jumped over. `open`
      // then stays set, and later downloads pass without waiting even when fewer than eight are
      // left.
      if (inflight == kSnapshotDownloadTasks) open = true;
      gate.notify_all();
      if (!gate.wait_for(lock, std::chrono::seconds(60), [&] { return open; })) timed_out = true;
    }
    // Runs without the gate's lock so that downloads can overlap. The count drops only afterwards,
    // so a ninth download at the same time would lift `most` to 9.
    auto st = MemStore::DownloadTo(ctx, key, consumer);
    std::lock_guard lock(gate_mu);
    --inflight;
    return st;
  }
  std::mutex gate_mu;
  std::condition_variable gate;
  int inflight = 0;
  int most = 0;
  bool open = false;
  bool timed_out = false;
};

// Twenty records are more than one batch: the first eight open the gate and the other twelve run
// through it. Fewer than eight at once shows up as timed_out, more than eight as a higher `most`.
TEST_F(SnapshotsTest, RecordsAreDownloadedEightAtATime) {
  auto gated = std::make_shared<GatedStore>();
  store = gated;
  for (std::uint64_t v = 1; v <= 20; ++v) PutMeta(v, kCloudSnapshotCompleted, kCloudSnapshotIncremental);
  EXPECT_EQ(Versions().size(), 20U);
  EXPECT_FALSE(gated->timed_out);
  EXPECT_EQ(gated->most, kSnapshotDownloadTasks);
}

TEST_F(SnapshotsTest, EmptyListingIsNoError) {
  EXPECT_THAT(ListSortedCloudSnapshots(ctx, *store, fmt::format("{}snapshot_versions/", kPrefix)),
              IsOkAndHolds(::testing::IsEmpty()));
}

// One bad record costs the whole result: the valid version 10 is not returned either.
TEST_F(SnapshotsTest, BrokenRecordFailsTheListingNamingItsKey) {
  PutMeta(10, kCloudSnapshotCompleted, kCloudSnapshotFull);
  store->Put(fmt::format("{}snapshot_versions/11.json", kPrefix), "not json");
  auto got = ListSortedCloudSnapshots(ctx, *store, fmt::format("{}snapshot_versions/", kPrefix));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(),
              HasSubstr(fmt::format("list snapshot versions: download {}snapshot_versions/11.json: ", kPrefix)));
}

TEST_F(SnapshotsTest, ListingFailureIsWrapped) {
  // The failure is keyed by the name of the store method that is to return it.
  store->fail.emplace("ListPrefixWithMetadata", pellix::Error("boom"));
  auto got = ListSortedCloudSnapshots(ctx, *store, "p/");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "list snapshot versions: boom");
}

// Compares the body byte for byte, which pins the field order, the absence of spaces, a
// merged_version_id written even when 0, and a size left out when unset.
TEST_F(SnapshotsTest, WrittenRecordHasItsFixedForm) {
  CloudSnapshotMeta m{.schema_version = 2, .version_id = 12, .merged_version_id = 0,
                      .created_at = "2026-03-01T02:00:00Z", .status = "in_progress", .type = "full"};
  ASSERT_THAT(WriteSnapshotMeta(ctx, *store, keys, m), IsOk());
  auto obj = store->Get(fmt::format("{}snapshot_versions/12.json", kPrefix));
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->body,
            R"({"schema_version":2,"version_id":12,"merged_version_id":0,"created_at":"2026-03-01T02:00:00Z",)"
            R"("status":"in_progress","type":"full"})");
  EXPECT_TRUE(obj->meta.empty());
}

// An empty prefix gives 0 rather than an error. Version 100 counts although it is still in
// progress, abc.json has no number for a name, and 200.txt would win if the suffix were ignored.
TEST_F(SnapshotsTest, LatestVersionReadsTheKeyNames) {
  EXPECT_THAT(FindLatestSnapshotVersion(ctx, *store, fmt::format("{}snapshot_versions/", kPrefix)), IsOkAndHolds(0));
  PutMeta(9, kCloudSnapshotCompleted, kCloudSnapshotFull);
  PutMeta(100, kCloudSnapshotInProgress, kCloudSnapshotIncremental);
  store->Put(fmt::format("{}snapshot_versions/abc.json", kPrefix), "{}");
  store->Put(fmt::format("{}snapshot_versions/200.txt", kPrefix), "{}");
  EXPECT_THAT(FindLatestSnapshotVersion(ctx, *store, fmt::format("{}snapshot_versions/", kPrefix)), IsOkAndHolds(100));
}

// A record still in progress reports "failed" and a completed one "success", each with the
// record's created_at as its time. An absent record is an error, not a status.
TEST_F(SnapshotsTest, StatusOfARecord) {
  PutMeta(15, kCloudSnapshotInProgress, kCloudSnapshotIncremental);
  PutMeta(12, kCloudSnapshotCompleted, kCloudSnapshotFull);
  EXPECT_THAT(SnapshotXQSStatus(ctx, *store, keys, 15),
              IsOkAndHolds(XQSStatus{.status = "failed", .time = "2026-03-01T02:00:15Z"}));
  EXPECT_THAT(SnapshotXQSStatus(ctx, *store, keys, 12),
              IsOkAndHolds(XQSStatus{.status = "success", .time = "2026-03-01T02:00:12Z"}));
  auto missing = SnapshotXQSStatus(ctx, *store, keys, 99);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("download " + std::string(kPrefix) + "snapshot_versions/99.json"));
}

// ---- Retention -----------------------------------------------------------------------

TEST_F(SnapshotsTest, RetentionLeavesSevenVersionsAlone) {
  PutMeta(1, kCloudSnapshotCompleted, kCloudSnapshotFull, 10);
  for (std::uint64_t v = 2; v <= 7; ++v) PutMeta(v, kCloudSnapshotCompleted, kCloudSnapshotIncremental, 10);
  // Not counted towards the limit: seven completed versions remain against a limit of seven, so
  // nothing is folded.
  PutMeta(8, kCloudSnapshotInProgress, kCloudSnapshotIncremental);
  cloudmeta::testing::FakeUploader up(store);
  ASSERT_THAT(RunRetention(ctx, *store, keys, up, 7, log), IsOk());
  EXPECT_TRUE(up.Calls().empty());
  EXPECT_THAT(Versions(), ElementsAre(1, 2, 3, 4, 5, 6, 7, 8));
}

// Eight completed versions are one over the limit, so version 2 goes into version 1. The base
// keeps its id but takes over the creation time of version 2, and its size grows by the bytes
// really merged: 100 + 5 for "12345", not the 10 in version 2's record.
TEST_F(SnapshotsTest, RetentionOfEightMergesTheSecondIntoTheFirst) {
  PutMeta(1, kCloudSnapshotCompleted, kCloudSnapshotFull, 100);
  for (std::uint64_t v = 2; v <= 8; ++v) PutMeta(v, kCloudSnapshotCompleted, kCloudSnapshotIncremental, 10);
  PutData(2, "contents/", "a", "12345");
  cloudmeta::testing::FakeUploader up(store);
  ASSERT_THAT(RunRetention(ctx, *store, keys, up, 7, log), IsOk());
  EXPECT_THAT(Versions(), ElementsAre(1, 3, 4, 5, 6, 7, 8));
  auto base = Meta(1);
  ASSERT_TRUE(base);
  EXPECT_EQ(base->merged_version_id, 2U);
  EXPECT_EQ(base->created_at, "2026-03-01T02:00:02Z");
  EXPECT_EQ(base->size, 105);
  EXPECT_EQ(base->status, kCloudSnapshotCompleted);
  EXPECT_TRUE(store->Get(fmt::format("{}data/versions/1/contents/a", kPrefix)));
  EXPECT_FALSE(store->Get(fmt::format("{}data/versions/2/contents/a", kPrefix)));
}

// Nine versions less seven leaves two to fold, so 20 and 30 both go into 10. The base stays stored
// under version_id 10, while merged_version_id and RestoreVersion move on to 30, the newest state
// it now holds.
TEST_F(SnapshotsTest, RetentionExampleOfNineVersions) {
  PutMeta(10, kCloudSnapshotCompleted, kCloudSnapshotFull, 100, 2);
  for (std::uint64_t v = 20; v <= 90; v += 10) {
    PutMeta(v, kCloudSnapshotCompleted, kCloudSnapshotIncremental, 10, v == 30 ? 1 : 2);
  }
  cloudmeta::testing::FakeUploader up(store);
  ASSERT_THAT(RunRetention(ctx, *store, keys, up, 7, log), IsOk());
  EXPECT_THAT(Versions(), ElementsAre(10, 40, 50, 60, 70, 80, 90));
  auto base = Meta(10);
  ASSERT_TRUE(base);
  EXPECT_EQ(base->version_id, 10U);
  EXPECT_EQ(base->merged_version_id, 30U);
  EXPECT_EQ(base->created_at, "2026-03-01T02:00:30Z");
  EXPECT_EQ(base->schema_version, 1);  // the lower of the two
  EXPECT_EQ(base->RestoreVersion(), 30U);
}

// A full version needs nothing older, so version 2 takes over as the base, and version 1 is
// deleted with its data instead of being merged.
TEST_F(SnapshotsTest, FullVersionAmongTheFoldedBecomesTheBase) {
  PutMeta(1, kCloudSnapshotCompleted, kCloudSnapshotFull, 100);
  PutMeta(2, kCloudSnapshotCompleted, kCloudSnapshotFull, 50);
  for (std::uint64_t v = 3; v <= 8; ++v) PutMeta(v, kCloudSnapshotCompleted, kCloudSnapshotIncremental, 10);
  PutData(1, "contents/", "old", "x");
  cloudmeta::testing::FakeUploader up(store);
  ASSERT_THAT(RunRetention(ctx, *store, keys, up, 7, log), IsOk());
  EXPECT_THAT(Versions(), ElementsAre(2, 3, 4, 5, 6, 7, 8));
  EXPECT_FALSE(store->Get(fmt::format("{}data/versions/1/contents/old", kPrefix)));
  EXPECT_TRUE(up.Calls().empty());  // nothing merged
  EXPECT_EQ(Meta(2)->merged_version_id, 0U);
}

// A retaining record marks a merge that had begun earlier. That attempt may already have moved
// bytes into the base, so 100 plus the bytes of this run could be wrong; the size is cleared
// instead, and StorageUsage measures records that have none.
TEST_F(SnapshotsTest, InterruptedMergeIsRedoneAndDropsTheBaseSize) {
  PutMeta(1, kCloudSnapshotCompleted, kCloudSnapshotFull, 100);
  PutMeta(2, kCloudSnapshotRetaining, kCloudSnapshotIncremental, 10);
  for (std::uint64_t v = 3; v <= 8; ++v) PutMeta(v, kCloudSnapshotCompleted, kCloudSnapshotIncremental, 10);
  PutMeta(9, kCloudSnapshotInProgress, kCloudSnapshotIncremental);  // takes no part
  cloudmeta::testing::FakeUploader up(store);
  ASSERT_THAT(RunRetention(ctx, *store, keys, up, 7, log), IsOk());
  EXPECT_THAT(Versions(), ElementsAre(1, 3, 4, 5, 6, 7, 8, 9));
  EXPECT_EQ(Meta(1)->size, std::nullopt);
  EXPECT_EQ(Meta(1)->merged_version_id, 2U);
}

// The version is marked retaining before the merge starts, so a failure leaves the mark for the
// next run to pick up. The base's record changes only after a merge succeeds.
TEST_F(SnapshotsTest, FailedMergeLeavesTheVersionRetaining) {
  PutMeta(1, kCloudSnapshotCompleted, kCloudSnapshotFull, 100);
  for (std::uint64_t v = 2; v <= 8; ++v) PutMeta(v, kCloudSnapshotCompleted, kCloudSnapshotIncremental, 10);
  cloudmeta::testing::FakeUploader up(store);
  up.merge_error = pellix::Error("disk gone");
  auto st = RunRetention(ctx, *store, keys, up, 7, log);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "merge version 2 into 1: disk gone");
  EXPECT_EQ(Meta(2)->status, kCloudSnapshotRetaining);
  EXPECT_EQ(Meta(1)->merged_version_id, 0U);
}

// ---- Usage ---------------------------------------------------------------------------

TEST_F(SnapshotsTest, UsageOfSettledRecordsListsNoData) {
  PutMeta(1, kCloudSnapshotCompleted, kCloudSnapshotFull, 100);
  PutMeta(2, kCloudSnapshotCompleted, kCloudSnapshotIncremental, 20);
  // 500 bytes against a recorded size of 100, so a measurement would show in the sum, which must
  // be 100 + 20.
  PutData(1, "contents/", "a", std::string(500, 'x'));
  EXPECT_THAT(StorageUsage(ctx, *store, keys, log), IsOkAndHolds(120));
  for (const auto& call : store->Calls()) EXPECT_THAT(call, ::testing::Not(HasSubstr("data/versions")));
}

// One retaining record makes the stored sizes unreliable, so all three versions are measured.
// Version 1 gives 5 + 3 + 2 = 10, since "other/" is not counted, version 2 gives 7 and version 3
// gives 1: 18 in all.
TEST_F(SnapshotsTest, UsageWithARetainingRecordMeasuresEverything) {
  PutMeta(1, kCloudSnapshotCompleted, kCloudSnapshotFull, 100);
  PutMeta(2, kCloudSnapshotRetaining, kCloudSnapshotIncremental, 20);
  PutMeta(3, kCloudSnapshotCompleted, kCloudSnapshotIncremental);
  PutData(1, "contents/", "a", "12345");
  PutData(1, "tree/", "root.json", "123");
  PutData(1, "items/", "a.json", "12");
  PutData(1, "other/", "x", "ignored");
  PutData(2, "contents/", "b", "1234567");
  PutData(3, "items/", "c.json", "1");
  EXPECT_THAT(StorageUsage(ctx, *store, keys, log), IsOkAndHolds(5 + 3 + 2 + 7 + 1));
  EXPECT_EQ(Meta(1)->size, 10);  // completed records keep the measured size
  EXPECT_EQ(Meta(2)->size, 20);  // a retaining one does not
  EXPECT_EQ(Meta(3)->size, 1);
}

// Listings of version data fail; the record listing works.
class DataListingFails final : public xqsbackup::testing::MemStore {
 public:
  pellix::Status ListPrefixWithMetadata(const pellix::Context& ctx, std::string_view prefix,
                                        const xqs::ListCallback& cb) override {
    // Keys of version records lack this path, so StorageUsage still finds its records and fails
    // only once it measures.
    if (prefix.find("/data/versions/") != std::string_view::npos) return pellix::Fail(pellix::Error("boom"));
    return MemStore::ListPrefixWithMetadata(ctx, prefix, cb);
  }
};

// Version 4 has a size and is not measured; version 5 has none, so the error must name 5 and the
// first folder listed, contents/.
TEST_F(SnapshotsTest, UsageMeasurementFailureNamesTheVersion) {
  auto failing = std::make_shared<DataListingFails>();
  store = failing;
  PutMeta(4, kCloudSnapshotCompleted, kCloudSnapshotFull, 10);
  PutMeta(5, kCloudSnapshotCompleted, kCloudSnapshotIncremental);
  auto got = StorageUsage(ctx, *store, keys, log);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), fmt::format("measure version 5: list {}data/versions/5/contents/: boom", kPrefix));
}

}  // namespace
}  // namespace tavix::m365backup::cloudmeta
