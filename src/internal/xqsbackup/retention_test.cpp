/*
 * Runs the split and the sweep against an in-memory store and judges them by what is left there,
 * by the markers written and by the log. A test plants snapshots with their trees and blobs,
 * sweeps, then checks folders, markers, objects and the byte figure. The fixture, the browse
 * service and the worker share one store, so a fault set on it reaches the worker's calls while
 * planted data and checks see the same objects. Near the end the worker is driven through the
 * backup writer, under the task lock and after real runs. The policy test stands apart and talks
 * to a local HTTP server.
 */
#include "internal/xqsbackup/retention.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "internal/xqsbackup/browsefixture_test.h"
#include "internal/xqsbackup/memstore_test.h"
#include "internal/xqsbackup/verified.h"
#include "pellix/restclient/test_server.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::xqsbackup {
namespace {

using testing::BrowseFixture;
using testing::MemStore;
using testing::U;

// The in-memory store with faults per key and a record of stale-marker bodies.
class FaultStore : public MemStore {
 public:
  // Answers an error for the call of that operation on that key, or nothing.
  std::function<std::optional<pellix::Error>(std::string_view op, std::string_view key)> fault;
  // Each entry is the marker's key, a space and its body, appended only after the upload
  // succeeded. Entries outlive the marker itself, so a test can still see why a snapshot was
  // dropped once the sweep has removed its marker. Tests clear the list to forget markers they
  // planted themselves.
  std::vector<std::string> marker_bodies;
  std::mutex marker_mu;

  // The fault is asked before the base class, so a failed deletion leaves the object in place and
  // MemStore never sees the call. The other overrides follow the same order.
  pellix::Status DeleteObject(const pellix::Context& ctx, std::string_view key) override {
    if (auto e = Fault("DeleteObject", key)) return pellix::Fail(*e);
    return MemStore::DeleteObject(ctx, key);
  }
  pellix::Status DeletePrefix(const pellix::Context& ctx, std::string_view prefix) override {
    if (auto e = Fault("DeletePrefix", prefix)) return pellix::Fail(*e);
    return MemStore::DeletePrefix(ctx, prefix);
  }
  // A faulted listing fails before the callback has seen a single object.
  pellix::Status ListPrefixWithMetadata(const pellix::Context& ctx, std::string_view prefix,
                                        const xqs::ListCallback& callback) override {
    if (auto e = Fault("ListPrefixWithMetadata", prefix)) return pellix::Fail(*e);
    return MemStore::ListPrefixWithMetadata(ctx, prefix, callback);
  }
  pellix::Status DownloadTo(const pellix::Context& ctx, std::string_view key, const xqs::DownloadConsumer& consumer) override {
    if (auto e = Fault("DownloadTo", key)) return pellix::Fail(*e);
    return MemStore::DownloadTo(ctx, key, consumer);
  }
  // A faulted marker upload returns before anything is stored or recorded, so a recorded body
  // proves that the marker really existed.
  pellix::Status Upload(const pellix::Context& ctx, std::string_view key, xqs::ReadSeeker& content,
                        const xqs::ObjectMetadata& metadata) override {
    if (auto e = Fault("Upload", key)) return pellix::Fail(*e);
    auto st = MemStore::Upload(ctx, key, content, metadata);
    // The body is read back from the store rather than from the content stream, which the upload
    // has been given to read. The lock is needed because uploads may come from several threads.
    if (st && key.find("/snapshots-stale/") != std::string_view::npos) {
      std::lock_guard lock(marker_mu);
      marker_bodies.push_back(std::string(key) + " " + Get(std::string(key))->body);
    }
    return st;
  }

 private:
  // Calling an empty std::function throws, so the check lets a test switch faults off by assigning
  // nullptr.
  std::optional<pellix::Error> Fault(std::string_view op, std::string_view key) {
    if (!fault) return std::nullopt;
    return fault(op, key);
  }
};

// Gives the same map for whatever task is asked. The worker holds this object by shared pointer,
// so a test can fill the map after the worker was built.
class FakeRestores : public RestoringSnapshotSource {
 public:
  std::map<Uuid, bool> reading;
  std::map<Uuid, bool> RestoringSnapshots(const Uuid&) override { return reading; }
};

// The result is dereferenced unchecked, so the argument must be a valid hash in hex, such as
// Sha256OfBytes gives.
std::array<std::uint8_t, 32> Digest(const std::string& sha) { return *ShaBytes(sha); }

// A task in the store: snapshots with one drive each, whose reach list names the trees
// and blobs given; every tree and blob is stored once under the task.
class Retention : public BrowseFixture {
 protected:
  // Where Finished or PutRunning plants one of these, its version is the digit in its name: kS4 is
  // version 4. The repeated digit also makes the snapshot easy to spot in a log line.
  const Uuid kS3 = U("33333333-0000-4000-8000-000000000003");
  const Uuid kS4 = U("44444444-0000-4000-8000-000000000004");
  const Uuid kS5 = U("55555555-0000-4000-8000-000000000005");
  const Uuid kS6 = U("66666666-0000-4000-8000-000000000006");
  const Uuid kS7 = U("77777777-0000-4000-8000-000000000007");

  // Members are initialized before this body runs, so faults_ already exists. Swapping the store
  // here, ahead of SetUp, is what puts the faulting store under the worker.
  Retention() { store_ = faults_; }

  // The worker copies the pointers it is given, so the base set-up has to come first and a later
  // change of store_ needs another SetUp call.
  void SetUp() override {
    BrowseFixture::SetUp();
    worker_ = std::make_shared<RetentionWorker>(store_, svc_, restores_, svc_log(), RetentionConfig{8});
  }

  // Debug level lets the sweep's minor messages reach log_ too.
  pellix::logger::LoggerPtr svc_log() { return pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, log_); }

  // An object named by hash: tree `t<name>` or blob `b<name>`; its hash.
  std::string Obj(const std::string& name) {
    // The body follows from the name alone, so Has and SizeOf can work out hash and length again
    // without any record. A leading t makes a tree and any other letter a blob: "b-four" is a blob
    // holding the 14 bytes "body of b-four".
    const std::string body = "body of " + name;
    const std::string sha = Sha256OfBytes(body);
    const std::string key = name[0] == 't' ? *TreeKey(sha, kTask) : *BlobKey(sha, kTask);
    // An object that exists is left as it is, so snapshots naming "b-shared" share one stored
    // blob. After a sweep has reaped an object, the same call plants it again.
    if (!store_->Get(key)) store_->Put(key, body, ContentMetadata(body));
    return sha;
  }
  bool Has(const std::string& name) {
    const std::string sha = Sha256OfBytes("body of " + name);
    return store_->Get(name[0] == 't' ? *TreeKey(sha, kTask) : *BlobKey(sha, kTask)).has_value();
  }
  // Adds the body lengths, 15 for "t-root5" and 14 for "b-five". A name given twice counts twice,
  // so callers list each object once.
  std::int64_t SizeOf(const std::vector<std::string>& names) {
    std::int64_t n = 0;
    for (const auto& name : names) n += static_cast<std::int64_t>(("body of " + name).size());
    return n;
  }

  // The drive entry and reach list of drive A in the snapshot; the first name is the root tree.
  DriveEntry Reached(const Uuid& snap, const std::vector<std::string>& names, const Uuid& drive = Uuid{}) {
    // The all-zero id is the default argument and stands for drive A.
    const Uuid d = drive == Uuid{} ? kDriveA : drive;
    std::vector<ReachEntry> entries;
    for (const auto& n : names) {
      // Obj stores the object as well as giving its hash, so building the list also plants
      // everything it names.
      entries.push_back(ReachEntry{n[0] == 't' ? ReachEntryType::kTree : ReachEntryType::kBlob, Digest(Obj(n))});
    }
    // The first name becomes the root tree and should therefore start with t. Without names the
    // root is empty and no reach list is uploaded.
    DriveEntry e = Drive(d, std::string(kDriveStatusSuccessful), names.empty() ? "" : Obj(names[0]));
    if (!entries.empty()) {
      auto body = EncodeReach(entries);
      auto ref = UploadReach(ctx_, *store_, kTask, snap, d, *body);
      EXPECT_TRUE(ref) << ref.error().message();
      e.reach_sha256 = *ref;
    }
    // The entry goes up after reach_sha256 is set, so the stored copy and the one returned for the
    // manifest name the same reach list.
    EXPECT_TRUE(UploadDriveEntry(ctx_, *store_, kTask, snap, e));
    return e;
  }

  // Reached runs before PutManifest because it is evaluated as an argument, so the manifest comes
  // last. The status applies to the snapshot only; its drive stays successful even when the
  // snapshot is planted as failed.
  void Finished(const Uuid& snap, std::uint64_t version, const std::vector<std::string>& names,
                std::string status = std::string(kDriveStatusSuccessful)) {
    PutManifest(snap, version, {Reached(snap, names)}, std::move(status));
  }

  // A folder exists as long as one object lies under its prefix. The listing's status is
  // discarded, so a fault on this listing would read as an absent folder.
  bool FolderExists(const Uuid& snap) {
    bool any = false;
    (void)store_->ListPrefixWithMetadata(ctx_, SnapshotDirPrefix(kTask, snap), [&](const xqs::ObjectInfo&) {
      any = true;
      return pellix::Ok();
    });
    return any;
  }
  // Looks at the store as it is now, while MarkedWith looks at what was ever uploaded. A snapshot
  // dropped to the end gives false here and true there.
  bool MarkerExists(const Uuid& snap) { return store_->Get(SnapshotStaleKey(kTask, snap)).has_value(); }
  std::vector<std::string> Markers() {
    std::lock_guard lock(faults_->marker_mu);
    return faults_->marker_bodies;
  }
  // The space after the key ties the match to that one snapshot's marker. The reason and the
  // source have to stand side by side in this order, so a marker written by anything but a sweep
  // does not match.
  bool MarkedWith(const Uuid& snap, std::string_view reason) {
    for (const auto& m : Markers()) {
      if (m.starts_with(SnapshotStaleKey(kTask, snap) + " ") &&
          m.find(fmt::format(R"("reason":"{}","source":"sweep")", reason)) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  // Counts single-key deletions since the store was created. Folder removals go through
  // DeletePrefix and are left out, which lets a test rule out blob deletions while snapshots are
  // being dropped.
  int DeletedUnder(const std::string& prefix) {
    int n = 0;
    for (const auto& c : store_->Calls()) n += c.starts_with("DeleteObject " + prefix) ? 1 : 0;
    return n;
  }
  // The count runs over the store's whole life, so a test that has already swept compares it with
  // an earlier reading.
  int Deletions() { return store_->CallCount("DeleteObject") + store_->CallCount("DeletePrefix"); }

  // The same object as store_, held under its own type so that tests can reach fault and
  // marker_bodies.
  std::shared_ptr<FaultStore> faults_ = std::make_shared<FaultStore>();
  std::shared_ptr<FakeRestores> restores_ = std::make_shared<FakeRestores>();
  std::shared_ptr<RetentionWorker> worker_;
};

// ---- the split -----------------------------------------------------------------------------

TEST(RetentionSplit, KeepsNewestCompletedAndDropsFailedAndInFlightFirst) {
  const Uuid a = U("a0000000-0000-4000-8000-000000000001"), b = U("b0000000-0000-4000-8000-000000000002"),
             c = U("c0000000-0000-4000-8000-000000000003"), d = U("d0000000-0000-4000-8000-000000000004"),
             e = U("e0000000-0000-4000-8000-000000000005");
  const std::string ok(kStatusSuccessful), partial(kStatusPartiallySuccessful), failed(kStatusFailed);
  auto S = [](const Uuid& id, std::uint64_t v, const std::string& status, bool in_flight = false, bool stale = false) {
    return RetentionSummary{id, v, status, in_flight, stale};
  };
  auto Ids = [](const std::vector<RetentionSummary>& l) {
    std::vector<Uuid> out;
    for (const auto& s : l) out.push_back(s.snapshot_id);
    return out;
  };
  struct Case {
    std::string name;
    std::vector<RetentionSummary> all;
    int keep;
    std::map<Uuid, bool> restoring;
    std::vector<Uuid> kept, dropped;
  };
  // The versions are listed as 3, 6, 5, 4, so the split has to sort them. The newest one failed:
  // with a keep of 2 it takes no slot, leaving 5 and 4 kept and 6 and 3 dropped.
  const std::vector<RetentionSummary> base = {S(c, 3, ok), S(d, 6, failed), S(a, 5, ok), S(b, 4, ok)};
  // A restoring snapshot is kept on top of the count, so a keep of 2 can leave three, whereas
  // restoring one that is kept anyway adds nothing. The dropped list runs by version, highest
  // first, without grouping by cause. With equal versions the listing order b, a, c decides, and c
  // is the one to go.
  const std::vector<Case> cases = {
      {"keep two of three", base, 2, {}, {a, b}, {d, c}},
      {"restore protects an evicted one", base, 2, {{c, true}}, {a, b, c}, {d}},
      {"restore of a kept one changes nothing", base, 2, {{a, true}}, {a, b}, {d, c}},
      {"restore flag false protects nothing", base, 2, {{c, false}}, {a, b}, {d, c}},
      {"restore never saves a failed one", base, 2, {{d, true}}, {a, b}, {d, c}},
      {"equal versions keep listing order", {S(b, 4, ok), S(a, 4, ok), S(c, 4, ok)}, 2, {}, {b, a}, {c}},
      {"partial counts as a version", {S(a, 5, partial), S(b, 4, ok), S(c, 3, partial)}, 2, {}, {a, b}, {c}},
      {"in flight dropped whatever keep", {S(e, 9, ok, true), S(a, 5, ok)}, 5, {}, {a}, {e}},
      {"keep zero sets no limit", {S(e, 9, ok, true), S(a, 5, ok), S(b, 4, ok), S(d, 3, failed)}, 0, {}, {a, b}, {e, d}},
      {"stale ones are dropped", {S(a, 0, failed, false, true), S(b, 4, ok)}, 1, {}, {b}, {a}},
  };
  for (const auto& tc : cases) {
    auto split = SplitForRetention(tc.all, tc.keep, tc.restoring);
    // Comparing vectors checks the order as well as the members.
    EXPECT_EQ(Ids(split.kept), tc.kept) << tc.name;
    EXPECT_EQ(Ids(split.dropped), tc.dropped) << tc.name;
  }
}

// The first summary is both in flight and failed, which pins the precedence: being in flight
// decides the reason before the status does.
TEST(RetentionSplit, StaleReasons) {
  EXPECT_EQ(StaleReasonFor({Uuid{}, 1, std::string(kStatusFailed), true, false}), "in-flight-abandoned");
  EXPECT_EQ(StaleReasonFor({Uuid{}, 1, std::string(kStatusFailed), false, false}), "failed-priority");
  EXPECT_EQ(StaleReasonFor({Uuid{}, 1, std::string(kStatusSuccessful), false, false}), "keep-eviction");
}

// ---- snapshots kept and given up -----------------------------------------------------------

TEST_F(Retention, KeepsTwoVersionsAndReapsWhatOnlyDroppedOnesReach) {
  // With a keep of 2, versions 5 and 4 stay, 3 is evicted and 6 goes because it failed. The kept
  // reach lists name t-root4, t-root5, b-shared and b-only4, so the other four objects are the
  // orphans counted in the log. The kept bodies add up to 15 + 15 + 16 + 15 = 61 bytes.
  Finished(kS3, 3, {"t-root3", "b-shared", "b-only3"});
  Finished(kS4, 4, {"t-root4", "b-shared", "b-only4"});
  Finished(kS5, 5, {"t-root5", "b-shared"});
  Finished(kS6, 6, {"t-root6", "b-only6"}, std::string(kStatusFailed));

  auto bytes = worker_->Sweep(ctx_, 2, kTask);
  ASSERT_TRUE(bytes) << bytes.error().message();

  // The recorded markers show that each snapshot was hidden before its folder went; the checks
  // below show that the markers were cleared away afterwards.
  EXPECT_TRUE(MarkedWith(kS6, "failed-priority"));
  EXPECT_TRUE(MarkedWith(kS3, "keep-eviction"));
  EXPECT_FALSE(FolderExists(kS3));
  EXPECT_FALSE(FolderExists(kS6));
  EXPECT_FALSE(MarkerExists(kS3));
  EXPECT_FALSE(MarkerExists(kS6));
  EXPECT_TRUE(FolderExists(kS4));
  EXPECT_TRUE(FolderExists(kS5));
  for (const auto& n : {"t-root4", "t-root5", "b-shared", "b-only4"}) EXPECT_TRUE(Has(n)) << n;
  for (const auto& n : {"t-root3", "t-root6", "b-only3", "b-only6"}) EXPECT_FALSE(Has(n)) << n;
  EXPECT_EQ(*bytes, SizeOf({"t-root4", "t-root5", "b-shared", "b-only4"}));
  EXPECT_TRUE(Logged("retention: task=11111111-2222-4333-8444-555555555555 keep=2 drop=2"));
  EXPECT_TRUE(Logged("reach-reaped 4 orphan keys"));

  // What is left still reads back whole.
  auto list = svc_->ListSnapshots(ctx_, kTask);
  ASSERT_TRUE(list);
  ASSERT_EQ((*list)->size(), 2u);
  EXPECT_EQ((**list)[0].version_id, 5u);
  EXPECT_EQ((**list)[1].version_id, 4u);

  // A second sweep finds nothing more to do and gives the same figure.
  const int before = Deletions();
  auto again = worker_->Sweep(ctx_, 2, kTask);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *bytes);
  // Sweeping an unchanged task again must not issue a single deletion.
  EXPECT_EQ(Deletions(), before);
}

TEST_F(Retention, RestorationKeepsAnEvictedVersionAndItsBlobs) {
  Finished(kS3, 3, {"t-root3", "b-only3"});
  Finished(kS4, 4, {"t-root4"});
  Finished(kS5, 5, {"t-root5"});
  // Versions 5 and 4 already fill the keep of 2, so only this entry holds version 3. Its reach
  // list then counts in the union, which is what protects b-only3.
  restores_->reading[kS3] = true;
  ASSERT_TRUE(worker_->Sweep(ctx_, 2, kTask));
  EXPECT_TRUE(FolderExists(kS3));
  EXPECT_TRUE(Has("b-only3"));
  EXPECT_TRUE(Markers().empty());
  EXPECT_TRUE(Logged("keeping snapshot 33333333-0000-4000-8000-000000000003 while a restore reads it"));
}

TEST_F(Retention, InterruptedRunIsDroppedWhateverKeepSays) {
  Finished(kS4, 4, {"t-root4", "b-kept"});
  // A run that died: a state and an entry, no manifest; its walk left a blob.
  PutRunning(kS7, 7, {Drive(kDriveA, std::string(kDriveStatusInProgress), "")});
  // No reach list names this blob, so it becomes an orphan once the dead run's snapshot no longer
  // counts.
  Obj("b-dead");
  // Zero sets no count limit and 10 is far above the one completed version, so neither value would
  // evict by count. The first pass does the dropping and the second runs on the cleaned task.
  for (int keep : {0, 10}) {
    auto bytes = worker_->Sweep(ctx_, keep, kTask);
    ASSERT_TRUE(bytes) << keep;
  }
  EXPECT_TRUE(MarkedWith(kS7, "in-flight-abandoned"));
  EXPECT_FALSE(FolderExists(kS7));
  EXPECT_FALSE(MarkerExists(kS7));
  EXPECT_FALSE(Has("b-dead"));
  EXPECT_TRUE(Has("b-kept"));
  EXPECT_TRUE(FolderExists(kS4));
}

TEST_F(Retention, AlreadyStaleSnapshotIsDroppedWithoutANewMarker) {
  Finished(kS4, 4, {"t-root4"});
  Finished(kS5, 5, {"t-root5", "b-five"});
  // Readers have it cached, then a sweep cut short left it marked with its folder.
  ASSERT_TRUE(svc_->GetSnapshot(ctx_, kTask, kS4));
  ASSERT_TRUE(MarkStale(ctx_, store_.get(), "keep-eviction", "sweep", kTask, kS4));
  // MarkStale uploads through this same store and so was recorded; clearing the list leaves only
  // what the sweep itself writes. With a keep of 5 the count would spare version 4, so the
  // existing marker is the reason it goes.
  faults_->marker_bodies.clear();
  ASSERT_TRUE(worker_->Sweep(ctx_, 5, kTask));
  EXPECT_TRUE(Markers().empty());
  EXPECT_FALSE(FolderExists(kS4));
  EXPECT_FALSE(MarkerExists(kS4));
  EXPECT_FALSE(Has("t-root4"));
  // The snapshot was read before it was marked, so this also checks that no earlier answer is
  // served after the drop.
  auto gone = svc_->GetSnapshot(ctx_, kTask, kS4);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(pellix::Is(gone.error(), kErrSnapshotNotFound));
}

TEST_F(Retention, NegativeKeepNilWorkerAndCancelledContext) {
  Finished(kS3, 3, {"t-root3"});
  Finished(kS4, 4, {"t-root4"});
  // A negative keep is no error: the sweep succeeds with -1, meaning the figure is not known, and
  // touches nothing.
  auto neg = worker_->Sweep(ctx_, -1, kTask);
  ASSERT_TRUE(neg);
  EXPECT_EQ(*neg, -1);
  EXPECT_EQ(Deletions(), 0);

  // The static overload turns an absent worker into an error result. A worker built without its
  // parts likewise has to answer with an error rather than crash.
  auto nil = RetentionWorker::Sweep(nullptr, ctx_, 1, kTask);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().message(), "xqsbackup: retention: nil worker");
  RetentionWorker empty(nullptr, nullptr, nullptr, nullptr, {});
  ASSERT_FALSE(empty.Sweep(ctx_, 1, kTask));

  auto [cancelled, cancel] = pellix::WithCancel(ctx_);
  cancel();
  auto c = worker_->Sweep(cancelled, 1, kTask);
  ASSERT_FALSE(c);
  EXPECT_EQ(Deletions(), 0);

  // Cancelled while dropping: the sweep stops at once.
  auto [mid, stop] = pellix::WithCancel(ctx_);
  // The hook cancels the context while the first marker is being uploaded and then reports no
  // fault, so the upload itself still goes on. The init-capture keeps a copy of the cancel
  // function inside the stored hook.
  faults_->fault = [&, stop = stop](std::string_view op, std::string_view key) -> std::optional<pellix::Error> {
    if (op == "Upload" && key.find("/snapshots-stale/") != std::string_view::npos) stop();
    return std::nullopt;
  };
  // With a keep of 1, versions 4 and 3 are both due to be dropped. Cancelling during the first
  // leaves exactly one folder deletion; a second would mean that the sweep went on after the
  // cancel.
  Finished(kS5, 5, {"t-root5"});
  auto m = worker_->Sweep(mid, 1, kTask);
  ASSERT_FALSE(m);
  EXPECT_EQ(store_->CallCount("DeletePrefix"), 1);  // the first drop ran to its end, no more
}

TEST_F(Retention, NoSnapshotsAtAllGivesMinusOne) {
  // With no snapshot there is no reach list to judge by, so the blob has to stay instead of being
  // taken for an orphan.
  Obj("b-lonely");
  auto bytes = worker_->Sweep(ctx_, 3, kTask);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, -1);
  EXPECT_TRUE(Has("b-lonely"));
}

TEST_F(Retention, AReachConcurrencyOfZeroStillSweepsEverySurvivor) {
  // Twelve snapshots exceed the largest concurrency tried, 8, so the reads cannot all be under way
  // at once. The ids run from 00000100 to 0000010b and the versions from 10 to 21.
  for (int i = 0; i < 12; ++i) {
    const Uuid snap = U(fmt::format("{:08x}-0000-4000-8000-000000000000", 0x100 + i));
    Finished(snap, 10 + i, {"t-root" + std::to_string(i), "b-" + std::to_string(i)});
  }
  Obj("b-orphan");
  for (int concurrency : {0, -3, 1, 8}) {
    // These workers get no restoration source, which must count as nothing being restored. A keep
    // of 0 spares all twelve snapshots, so a reach list missed at any concurrency would show as a
    // lost blob.
    RetentionWorker w(store_, svc_, nullptr, svc_log(), RetentionConfig{concurrency});
    auto bytes = w.Sweep(ctx_, 0, kTask);
    ASSERT_TRUE(bytes) << concurrency;
    EXPECT_FALSE(Has("b-orphan"));
    for (int i = 0; i < 12; ++i) EXPECT_TRUE(Has("b-" + std::to_string(i))) << i;
    // The sweep just reaped it, so it is planted again to give the next worker an orphan to find.
    Obj("b-orphan");
  }
}

// ---- stale markers -------------------------------------------------------------------------

TEST_F(Retention, OrphanMarkersAreReapedAndOddKeysLeft) {
  Finished(kS5, 5, {"t-root5"});
  ASSERT_TRUE(MarkStale(ctx_, store_.get(), "keep-eviction", "sweep", kTask, kS3));  // folder long gone
  // The first key has the right suffix but no id, the second a proper id but the wrong suffix.
  // Snapshot 4 has no folder, so a sweep that ignored the suffix would take the second key for an
  // orphan marker.
  const std::string odd1 = SnapshotsStalePrefix(kTask) + "not-a-uuid.json";
  const std::string odd2 = SnapshotsStalePrefix(kTask) + tvorm::ToString(kS4) + ".txt";
  store_->Put(odd1, "{}");
  store_->Put(odd2, "{}");
  ASSERT_TRUE(worker_->Sweep(ctx_, 3, kTask));
  EXPECT_FALSE(MarkerExists(kS3));
  EXPECT_TRUE(store_->Get(odd1));
  EXPECT_TRUE(store_->Get(odd2));
  EXPECT_TRUE(Logged("retention: unparseable stale marker key " + odd1 + "; skipping"));
  EXPECT_TRUE(Logged("reaped 1 orphan stale markers"));
  EXPECT_TRUE(FolderExists(kS5));
}

// ---- the blob and tree reap ----------------------------------------------------------------

TEST_F(Retention, NothingIsReapedWhenTheUnionIsIncompleteOrEmpty) {
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string logged;
  };
  // In each case the needs of the kept snapshots are unknown or empty, and deleting by such a
  // union could destroy live data. The last two have one intact snapshot beside the bad one: a
  // single gap is enough to stop the reap for the whole task.
  const std::vector<Case> cases = {
      {"all dropped",
       [&] {
         Finished(kS5, 5, {"t-root5", "b-x"}, std::string(kStatusFailed));
         PutRunning(kS6, 6, {});
       },
       ""},
      {"no reach digests", [&] { PutManifest(kS5, 5, {Drive(kDriveA, std::string(kDriveStatusSuccessful), "")}); },
       "reach union empty across 1 survivors; skip blob reap"},
      {"a reach list that cannot be read",
       [&] {
         Finished(kS5, 5, {"t-root5"});
         Finished(kS4, 4, {"t-root4"});
         faults_->fault = [&](std::string_view op, std::string_view key) -> std::optional<pellix::Error> {
           if (op == "DownloadTo" && key == SnapshotDriveReachKey(kTask, kS4, kDriveA)) {
             return xqs::MakeCloudStorageError(500, "boom");
           }
           return std::nullopt;
         };
       },
       "fetch reach snapshot=44444444-0000-4000-8000-000000000004"},
      {"a kept drive with a root tree and no reach list",
       [&] {
         Finished(kS5, 5, {"t-root5"});
         PutManifest(kS4, 4, {Drive(kDriveA, std::string(kDriveStatusSuccessful), Obj("t-root4"))});
       },
       "kept drive without a reach list"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case gets a fresh store, and SetUp has to run again so that the worker uses it. The
    // plant functions reach faults_ through the fixture, so faults they set land on the new store.
    faults_ = std::make_shared<FaultStore>();
    store_ = faults_;
    SetUp();
    // A complete, non-empty union would not name this blob and the sweep would delete it, so its
    // survival shows that the reap was skipped.
    Obj("b-orphan");
    tc.plant();
    auto bytes = worker_->Sweep(ctx_, 5, kTask);
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_EQ(*bytes, -1);
    EXPECT_TRUE(Has("b-orphan"));
    // Only deletions of blobs and trees are counted, since the first case rightly removes its two
    // dropped snapshots.
    EXPECT_EQ(DeletedUnder(BlobsPrefix(kTask)), 0);
    EXPECT_EQ(DeletedUnder(TreesPrefix(kTask)), 0);
    if (!tc.logged.empty()) {
      EXPECT_TRUE(Logged(tc.logged)) << tc.logged;
    }
  }
}

TEST_F(Retention, KeysThatAreNoHashStayAndCount) {
  Finished(kS5, 5, {"t-root5"});
  // One name is plainly no hash; the other has the right length of 64 but capital letters. Neither
  // is taken for an orphan, yet both occupy space, so the figure is 15 + 5 + 3 = 23.
  const std::string odd = BlobsPrefix(kTask) + "README";
  const std::string upper = BlobsPrefix(kTask) + std::string(64, 'A');
  store_->Put(odd, "12345");
  store_->Put(upper, "123");
  auto bytes = worker_->Sweep(ctx_, 1, kTask);
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(store_->Get(odd));
  EXPECT_TRUE(store_->Get(upper));
  EXPECT_EQ(*bytes, SizeOf({"t-root5"}) + 5 + 3);
  EXPECT_TRUE(Logged(fmt::format("retention: non-sha key under \"{}\": \"{}\"", BlobsPrefix(kTask), odd)));
}

TEST_F(Retention, ADigestReachedAsATreeProtectsTheBlobOfTheSameHash) {
  const std::string body = "same bytes";
  const std::string sha = Sha256OfBytes(body);
  store_->Put(*TreeKey(sha, kTask), body, ContentMetadata(body));
  store_->Put(*BlobKey(sha, kTask), body, ContentMetadata(body));
  // The list names the hash only as a tree. Reached cannot be used here, since it gives a tree and
  // a blob different names and therefore different hashes. The union holds bare digests without
  // their type, which is why the blob stays too.
  std::vector<ReachEntry> entries{{ReachEntryType::kTree, Digest(sha)}};
  auto ref = UploadReach(ctx_, *store_, kTask, kS5, kDriveA, *EncodeReach(entries));
  DriveEntry e = Drive(kDriveA, std::string(kDriveStatusSuccessful), sha);
  e.reach_sha256 = *ref;
  PutManifest(kS5, 5, {e});
  ASSERT_TRUE(worker_->Sweep(ctx_, 1, kTask));
  EXPECT_TRUE(store_->Get(*TreeKey(sha, kTask)));
  EXPECT_TRUE(store_->Get(*BlobKey(sha, kTask)));
}

// ---- stray objects in kept folders ---------------------------------------------------------

TEST_F(Retention, StrayObjectsOfKeptFoldersAreDeleted) {
  Finished(kS5, 5, {"t-root5"});
  PutRaw(SnapshotStateKey(kTask, kS5), "{}");                         // left by the writer
  PutRaw(SnapshotDriveKey(kTask, kS5, kDriveB), "{}");                // a drive the manifest does not list
  PutRaw(SnapshotDriveReachKey(kTask, kS5, kDriveB), "x");            // and its reach list
  PutRaw(SnapshotDirPrefix(kTask, kS5) + "drives/deeper/keep", "x");  // not one level down
  ASSERT_TRUE(worker_->Sweep(ctx_, 1, kTask));
  EXPECT_FALSE(store_->Get(SnapshotStateKey(kTask, kS5)));
  EXPECT_FALSE(store_->Get(SnapshotDriveKey(kTask, kS5, kDriveB)));
  EXPECT_FALSE(store_->Get(SnapshotDriveReachKey(kTask, kS5, kDriveB)));
  EXPECT_TRUE(store_->Get(SnapshotDirPrefix(kTask, kS5) + "drives/deeper/keep"));
  EXPECT_TRUE(store_->Get(SnapshotManifestKey(kTask, kS5)));
  EXPECT_TRUE(store_->Get(SnapshotDriveKey(kTask, kS5, kDriveA)));
  EXPECT_TRUE(store_->Get(SnapshotDriveReachKey(kTask, kS5, kDriveA)));
  // The three are the state, the entry of drive B and its reach list. The deeper object is neither
  // deleted nor counted.
  EXPECT_TRUE(Logged("snapshot-dir reaped 3 orphan keys"));
  auto snap = svc_->GetSnapshot(ctx_, kTask, kS5);
  ASSERT_TRUE(snap);
  // The manifest alone makes the snapshot complete; losing the leftover state must not turn it
  // into an unfinished one.
  EXPECT_FALSE((*snap)->IsInFlight());
}

// ---- a store that fails mid-sweep ----------------------------------------------------------

TEST_F(Retention, UnreadableSnapshotListDeletesNothing) {
  Finished(kS3, 3, {"t-root3", "b-three"});
  Finished(kS4, 4, {"t-root4"});
  Finished(kS5, 5, {"t-root5"});
  // Reaping this marker would need no manifest at all, so its part in the test is to show that
  // even such independent work is held back when the snapshot list is unreadable.
  ASSERT_TRUE(MarkStale(ctx_, store_.get(), "keep-eviction", "sweep", kTask, kS7));  // an orphan marker
  faults_->marker_bodies.clear();
  // The manifest of 4 answers bytes that do not match its recorded hash.
  const std::string key = SnapshotManifestKey(kTask, kS4);
  // One extra space is stored under the old metadata, so the recorded hash no longer fits the
  // body.
  store_->Put(key, store_->Get(key)->body + " ", store_->Get(key)->meta);
  auto r = worker_->Sweep(ctx_, 1, kTask);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("retention: list snapshots: get snapshot 44444444-")) << r.error().message();
  EXPECT_EQ(Deletions(), 0);
  EXPECT_TRUE(Markers().empty());
  EXPECT_TRUE(Logged("sweep aborted on unreadable metadata, no deletion this cycle"));

  // The listing of the snapshot folders fails.
  store_->fail.emplace("ListCommonPrefixes", xqs::MakeCloudStorageError(503, "busy"));
  ASSERT_FALSE(worker_->Sweep(ctx_, 1, kTask));
  EXPECT_EQ(Deletions(), 0);
}

TEST_F(Retention, FailedMarkingLeavesTheSnapshotAndEverythingItReaches) {
  Finished(kS3, 3, {"t-root3", "b-three"});
  Finished(kS4, 4, {"t-root4", "b-four"});
  Finished(kS5, 5, {"t-root5"});
  faults_->fault = [&](std::string_view op, std::string_view key) -> std::optional<pellix::Error> {
    // With a keep of 1, versions 4 and 3 are due, and only the marker of 4 fails. Since readers
    // still see 4, its reach list has to stay in the union, or t-root4 and b-four would vanish
    // from under a visible snapshot.
    if (op == "Upload" && key == SnapshotStaleKey(kTask, kS4)) return xqs::MakeCloudStorageError(500, "boom");
    return std::nullopt;
  };
  auto bytes = worker_->Sweep(ctx_, 1, kTask);
  ASSERT_TRUE(bytes) << bytes.error().message();
  // 4 could not be hidden: it still reads as a live version, whole.
  EXPECT_TRUE(FolderExists(kS4));
  EXPECT_FALSE(MarkerExists(kS4));
  EXPECT_TRUE(Has("t-root4"));
  EXPECT_TRUE(Has("b-four"));
  EXPECT_TRUE(Logged("retention: drop snapshot 44444444-0000-4000-8000-000000000004: mark stale:"));
  // The sweep went on with 3.
  EXPECT_FALSE(FolderExists(kS3));
  EXPECT_FALSE(Has("b-three"));
  EXPECT_FALSE(Has("t-root3"));
  auto list = svc_->ListSnapshots(ctx_, kTask);
  ASSERT_TRUE(list);
  // Two versions remain although the keep is 1: the kept version 5 and version 4, which could not
  // be hidden.
  EXPECT_EQ((*list)->size(), 2u);
}

TEST_F(Retention, AFolderDeletionCutShortIsFinishedByTheNextSweep) {
  Finished(kS4, 4, {"t-root4", "b-four"});
  Finished(kS5, 5, {"t-root5"});
  faults_->fault = [&](std::string_view op, std::string_view key) -> std::optional<pellix::Error> {
    // The fault hits after the marker is written. The marker then has to stay, because a folder
    // deleted in part would otherwise show up again as a live snapshot.
    if (op == "DeletePrefix" && key == SnapshotDirPrefix(kTask, kS4)) return xqs::MakeCloudStorageError(500, "boom");
    return std::nullopt;
  };
  ASSERT_TRUE(worker_->Sweep(ctx_, 1, kTask));
  // Marked, so readers treat it as gone; its folder and marker wait for the next sweep.
  EXPECT_TRUE(MarkerExists(kS4));
  EXPECT_TRUE(FolderExists(kS4));
  auto hidden = svc_->GetSnapshot(ctx_, kTask, kS4);
  ASSERT_FALSE(hidden);
  EXPECT_TRUE(pellix::Is(hidden.error(), kErrSnapshotNotFound));
  EXPECT_TRUE(Has("t-root5"));

  faults_->fault = nullptr;
  // Forgets the first sweep's marker, so an empty list below proves that the second sweep wrote
  // none of its own.
  faults_->marker_bodies.clear();
  ASSERT_TRUE(worker_->Sweep(ctx_, 1, kTask));
  EXPECT_TRUE(Markers().empty());  // dropped again as already stale
  EXPECT_FALSE(MarkerExists(kS4));
  EXPECT_FALSE(FolderExists(kS4));
  EXPECT_TRUE(FolderExists(kS5));
}

TEST_F(Retention, FailedDeletionsAndListingsKeepWhatIsNeeded) {
  Finished(kS4, 4, {"t-root4", "b-four"});
  Finished(kS5, 5, {"t-root5", "b-five"});
  Obj("b-orphan1");
  Obj("b-orphan2");
  // The full key of one orphan, so that its deletion fails while its sibling's goes through.
  const std::string stuck = *BlobKey(Sha256OfBytes("body of b-orphan1"), kTask);
  faults_->fault = [&](std::string_view op, std::string_view key) -> std::optional<pellix::Error> {
    if (op == "DeleteObject" && key == stuck) return xqs::MakeCloudStorageError(500, "boom");
    return std::nullopt;
  };
  auto bytes = worker_->Sweep(ctx_, 1, kTask);
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(Has("b-orphan1"));
  EXPECT_FALSE(Has("b-orphan2"));
  // An orphan that could not be deleted still takes up space and counts: 15 + 14 + 17 = 46 bytes.
  EXPECT_EQ(*bytes, SizeOf({"t-root5", "b-five", "b-orphan1"}));
  EXPECT_TRUE(Logged("retention: delete orphan " + stuck));

  // The trees listing fails: the figure is unknown, the sweep still succeeds.
  Obj("b-orphan3");
  // Replacing the hook also lifts the fault on b-orphan1. With the trees unlisted their bytes
  // cannot be added, so the answer is -1 rather than a sum over the blobs alone.
  faults_->fault = [&](std::string_view op, std::string_view key) -> std::optional<pellix::Error> {
    if (op == "ListPrefixWithMetadata" && key == TreesPrefix(kTask)) return xqs::MakeCloudStorageError(503, "busy");
    return std::nullopt;
  };
  auto unknown = worker_->Sweep(ctx_, 1, kTask);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, -1);
  EXPECT_TRUE(Logged("enumerate trees:"));
  for (const auto& n : {"t-root5", "b-five"}) EXPECT_TRUE(Has(n)) << n;
}

// ---- concurrent sweeps under the task lock -------------------------------------------------

class Counting : public RetentionSweeper {
 public:
  explicit Counting(std::shared_ptr<RetentionWorker> inner) : inner_(std::move(inner)) {}
  pellix::Result<std::int64_t> Sweep(const pellix::Context& ctx, int keep, const Uuid& task_id) override {
    const int now = ++active;
    int seen = max_active.load();
    // Raises the maximum without a lock. When the exchange fails, it loads the current value into
    // seen, so the loop ends as soon as another thread has stored a number at least as high. Two
    // overlapping sweeps would leave a 2 here.
    while (now > seen && !max_active.compare_exchange_weak(seen, now)) {}
    auto r = inner_->Sweep(ctx, keep, task_id);
    --active;
    ++runs;
    return r;
  }
  std::atomic<int> active{0}, max_active{0}, runs{0};

 private:
  std::shared_ptr<RetentionWorker> inner_;
};

// The test that uses this calls only SweepAfterRestore and backs up no drive, so an error for
// every id is enough.
class NoDrives : public DriveResolver {
 public:
  ResolveOutcome ResolveDrive(const pellix::Context&, const Uuid&) override { return {{}, pellix::Error(kDriveNotFound)}; }
};

class FixedKeep : public RetentionPolicySource {
 public:
  pellix::Result<int> KeepVersions(const pellix::Context&) override { return 1; }
};

TEST_F(Retention, SweepsOfOneTaskRunOneAtATimeUnderItsLock) {
  Finished(kS3, 3, {"t-root3", "b-three"});
  Finished(kS4, 4, {"t-root4", "b-four"});
  Finished(kS5, 5, {"t-root5", "b-shared"});
  Finished(kS6, 6, {"t-root6", "b-shared"});
  auto counting = std::make_shared<Counting>(worker_);
  WriterConfig cfg;
  cfg.logger = pellix::logger::Discard();
  cfg.retention = counting;
  cfg.retention_policy = std::make_shared<FixedKeep>();
  // The lock set belongs to the writer's configuration; the worker takes no lock of its own, so
  // the writer has to keep the sweeps apart.
  cfg.locks = std::make_shared<TaskLocks>();
  auto writer = BackupWriter::New(store_, std::make_shared<NoDrives>(), cfg);
  ASSERT_TRUE(writer) << writer.error().message();
  std::vector<std::thread> threads;
  // All six threads use one writer and one task. They are joined before the checks, because the
  // lambdas hold references to locals of this test.
  for (int i = 0; i < 6; ++i) threads.emplace_back([&] { (*writer)->SweepAfterRestore(ctx_, kTask); });
  for (auto& t : threads) t.join();
  // Every call must reach the worker, so a sweep that finds the task locked waits for its turn
  // instead of being skipped.
  EXPECT_EQ(counting->runs.load(), 6);
  EXPECT_EQ(counting->max_active.load(), 1);
  EXPECT_TRUE(FolderExists(kS6));
  for (const auto& s : {kS3, kS4, kS5}) EXPECT_FALSE(FolderExists(s));
  // Versions 5 and 6 both reach b-shared, so dropping 5 must not take it along, while t-root5
  // belonged to 5 alone.
  EXPECT_TRUE(Has("b-shared"));
  EXPECT_TRUE(Has("t-root6"));
  for (const auto& n : {"b-three", "b-four", "t-root3", "t-root4", "t-root5"}) EXPECT_FALSE(Has(n)) << n;
}

// Resolves every drive id to the same local directory and reports no error.
class OneDrive : public DriveResolver {
 public:
  explicit OneDrive(std::string root) : root_(std::move(root)) {}
  ResolveOutcome ResolveDrive(const pellix::Context&, const Uuid&) override {
    return {{root_, {}, 0, 0, "Shared", "shared"}, std::nullopt};
  }

 private:
  std::string root_;
};

// Two backup runs of a drive with one version kept: the sweep at the end of the second
// run reaps the first snapshot and what only it needed, and every object the second one
// names stays.
TEST_F(Retention, WriterRunsSweepDownToTheKeptVersion) {
  pellix::testing::TempDir drive{"xqsret"};
  drive.Write("a.txt", "alpha");
  drive.Write("old/b.txt", "bravo");
  WriterConfig cfg;
  cfg.logger = pellix::logger::Discard();
  // With a sweeper and a fixed keep of 1 configured, each run ends in a sweep, so the test never
  // calls Sweep itself.
  cfg.retention = worker_;
  cfg.retention_policy = std::make_shared<FixedKeep>();
  cfg.locks = std::make_shared<TaskLocks>();
  auto writer = BackupWriter::New(store_, std::make_shared<OneDrive>(drive.path().string()), cfg);
  ASSERT_TRUE(writer) << writer.error().message();
  RunRequest req;
  req.task_id = kTask;
  req.task_name = "nightly";
  req.drive_ids = {kDriveA};
  req.snapshot_id = kS3;
  req.version_id = 1;
  const auto bg = pellix::Context::Background();
  auto first = (*writer)->Run(bg, bg, req);
  ASSERT_FALSE(first.err) << first.err->message();
  // A blob is keyed by the hash of the file's bytes, so the key for old/b.txt can be worked out
  // from its text.
  const std::string bravo = *BlobKey(Sha256OfBytes("bravo"), kTask);
  ASSERT_TRUE(store_->Get(bravo));

  // Without this folder the second snapshot has no use for "bravo". The file a.txt stays as it is,
  // so its blob is needed by both versions and has to survive the first one's removal.
  std::filesystem::remove_all(drive.path() / "old");
  drive.Write("c.txt", "charlie");
  req.snapshot_id = kS4;
  req.version_id = 2;
  auto second = (*writer)->Run(bg, bg, req);
  ASSERT_FALSE(second.err) << second.err->message();

  EXPECT_FALSE(FolderExists(kS3));
  EXPECT_FALSE(MarkerExists(kS3));
  EXPECT_FALSE(store_->Get(bravo));
  EXPECT_TRUE(store_->Get(*BlobKey(Sha256OfBytes("alpha"), kTask)));
  EXPECT_TRUE(store_->Get(*BlobKey(Sha256OfBytes("charlie"), kTask)));
  auto snap = svc_->GetSnapshot(ctx_, kTask, kS4);
  ASSERT_TRUE(snap) << snap.error().message();
  const DriveEntry& d = (*snap)->drives->at(0);
  auto reach = svc_->GetReachEntries(ctx_, d.reach_sha256, kTask, kS4, kDriveA);
  ASSERT_TRUE(reach);
  // Turns the kept snapshot's reach list into full keys, choosing the tree or blob prefix by each
  // entry's type.
  std::set<std::string> needed;
  for (const auto& e : **reach) {
    needed.insert(e.type == ReachEntryType::kTree ? *TreeKey(ShaHex(e.sha), kTask) : *BlobKey(ShaHex(e.sha), kTask));
  }
  std::set<std::string> stored;
  for (const auto& prefix : {BlobsPrefix(kTask), TreesPrefix(kTask)}) {
    ASSERT_TRUE(store_->ListPrefixWithMetadata(ctx_, prefix, [&](const xqs::ObjectInfo& o) {
      stored.insert(o.key);
      return pellix::Ok();
    }));
  }
  // Equality checks both directions: a missing key would mean needed data was reaped, an extra one
  // that an orphan was left behind.
  EXPECT_EQ(stored, needed);
}

// ---- the policy ----------------------------------------------------------------------------

TEST(CloudRetentionPolicy, ReadsKeepVersionsFromTheSettings) {
  using pellix::restclient::testing::RawRequest;
  using pellix::restclient::testing::Reply;
  // Atomic because the server's handler reads it while the test body changes it.
  std::atomic<int> status{200};
  pellix::restclient::testing::TestServer server([&](const RawRequest& r) {
    // The status endpoint answers 200 throughout, so the later 400 can only come from the settings
    // request.
    if (r.target == "/api/cloud/status") return Reply(200, R"({"deviceId":"dev-1","deviceAuth":"tok","env":""})");
    if (status.load() != 200) return Reply(status.load(), R"({"error":"down"})");
    return Reply(200, R"({"retentionPolicy":{"keepVersions":7}})");
  });
  auto api = xqs::CloudAPIClient::New(server.URL(), server.URL());
  ASSERT_TRUE(api) << api.error().message();
  CloudRetentionPolicy policy(*api);
  auto keep = policy.KeepVersions(pellix::Context::Background());
  ASSERT_TRUE(keep) << keep.error().message();
  EXPECT_EQ(*keep, 7);

  // A policy without a client answers with an error when asked, and so does the static overload
  // when the policy itself is absent.
  CloudRetentionPolicy none(nullptr);
  auto nil = none.KeepVersions(pellix::Context::Background());
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().message(), "xqsbackup: retention policy: cloud API client is nil");
  ASSERT_FALSE(CloudRetentionPolicy::KeepVersions(nullptr, pellix::Context::Background()));

  status = 400;
  // A new client has nothing left from the earlier 200 answers, so this policy has to meet the 400
  // itself.
  auto fresh = xqs::CloudAPIClient::New(server.URL(), server.URL());
  ASSERT_TRUE(fresh);
  CloudRetentionPolicy failing(*fresh);
  auto bad = failing.KeepVersions(pellix::Context::Background());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("get settings: ")) << bad.error().message();
}

}  // namespace
}  // namespace tavix::xqsbackup
