/*
 * Runs the backup writer against an in-memory store and temporary directories, then judges a cycle
 * by its returned outcome, the manifest parsed back from the store and the store's call record.
 * The fixture wires fake collaborators into one configuration, which a test adjusts before it
 * makes the writer; later changes reach the writer only through objects shared by pointer.
 * Failures and stops are injected from the store's upload hook, which picks its moment by object
 * key. Two runs in one test share the same store, so the second sees what the first left there.
 * The last tests cover the task's configuration object, the bound on warnings and the context for
 * final writes.
 */
#include "internal/xqsbackup/writer_run.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "internal/xqsbackup/hookstore_test.h"
#include "internal/xqsbackup/verified.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/codec.h"

namespace tavix::xqsbackup {
namespace {

namespace fs = std::filesystem;
using testing::HookStore;
using testing::MemStore;

// Dereferences the parse result unchecked, so the text must be a well-formed UUID. The constants
// below call it during static initialisation, before a test could report a bad one.
Uuid U(const char* text) { return *tvorm::ParseUuid(text); }
const Uuid kTask = U("11111111-2222-4333-8444-555555555555");
const Uuid kSnap = U("44444444-2222-4333-8444-555555555555");
const Uuid kSnap2 = U("45444444-2222-4333-8444-555555555555");
const Uuid kD1 = U("a1111111-2222-4333-8444-555555555555");
const Uuid kD2 = U("a2222222-2222-4333-8444-555555555555");
const Uuid kD3 = U("a3333333-2222-4333-8444-555555555555");
const Uuid kRun = U("b1111111-2222-4333-8444-555555555555");

class FakeResolver : public DriveResolver {
 public:
  std::map<Uuid, ResolveOutcome> drives;
  // An id that is not in the map yields an empty drive with kDriveNotFound. A test therefore gets
  // an unresolvable drive by requesting an id it never registered.
  ResolveOutcome ResolveDrive(const pellix::Context&, const Uuid& id) override {
    if (auto it = drives.find(id); it != drives.end()) return it->second;
    return {{}, pellix::Error(kDriveNotFound)};
  }
};


class FakeUsage : public UsageSource {
 public:
  xqs::UsageResponse answer;
  pellix::Result<xqs::UsageResponse> GetUsage(const pellix::Context&) override { return answer; }
};

// One object serves as both policy and sweeper, so a test can set the version count and see
// whether a sweep followed. Sweep gives a fixed 1234 whatever is stored; finding that number in
// the usage store shows that the sweep's figure was the one recorded.
class FakeRetention : public RetentionSweeper, public RetentionPolicySource {
 public:
  int keep = 3;
  int sweeps = 0;
  pellix::Result<int> KeepVersions(const pellix::Context&) override { return keep; }
  pellix::Result<std::int64_t> Sweep(const pellix::Context&, int, const Uuid&) override {
    ++sweeps;
    return std::int64_t{1234};
  }
};

class MemUsageStore : public StorageUsageStore {
 public:
  std::mutex mu;
  // Empty until the first save, which stands for a task whose stored bytes were never recorded.
  std::optional<std::int64_t> value;
  std::vector<std::int64_t> saves;
  pellix::Result<std::optional<std::int64_t>> StorageUsage(const pellix::Context&, const Uuid&) override {
    std::lock_guard lock(mu);
    return value;
  }
  pellix::Status SetStorageUsage(const pellix::Context&, const Uuid&, std::int64_t bytes) override {
    std::lock_guard lock(mu);
    value = bytes;
    saves.push_back(bytes);
    return pellix::Ok();
  }
};

// Collects log lines.
class Lines : public pellix::logger::Hook {
 public:
  std::vector<pellix::logger::Level> Levels() const override {
    return {pellix::logger::Level::kError, pellix::logger::Level::kWarn, pellix::logger::Level::kInfo};
  }
  pellix::Status Fire(const pellix::logger::Entry& e) override {
    std::lock_guard lock(mu);
    lines.emplace_back(e.message);
    return pellix::Ok();
  }
  // Takes the same non-recursive mutex as Fire, so the caller must not already hold mu. It matches
  // a substring, so a line's variable tail, such as byte totals, need not be known.
  bool Has(std::string_view part) {
    std::lock_guard lock(mu);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Temporary directories, fakes and configuration for one test. Optional collaborators left out
// here, such as usage and send_report, stay null, so the capacity check and the reports are off
// unless a test supplies them.
struct Fixture {
  pellix::testing::TempDir d1{"xqsw1"}, d2{"xqsw2"}, d3{"xqsw3"}, logs{"xqslogs"};
  std::shared_ptr<HookStore> store = std::make_shared<HookStore>();
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  std::shared_ptr<FakeRetention> retention = std::make_shared<FakeRetention>();
  std::shared_ptr<MemUsageStore> usage_store = std::make_shared<MemUsageStore>();
  WriterConfig cfg;

  Fixture() {
    // Only this drive has nonzero numbers and the type "personal", so finding 1000 in its manifest
    // entry shows that the value came from the resolver and is not a default.
    resolver->drives[kD1] = {{d1.path().string(), {}, 1000, 1000, "Alice", "personal"}, std::nullopt};
    resolver->drives[kD2] = {{d2.path().string(), {}, 0, 0, "Shared", "shared"}, std::nullopt};
    resolver->drives[kD3] = {{d3.path().string(), {}, 0, 0, "Third", "shared"}, std::nullopt};
    cfg.logger = pellix::logger::Discard();
    cfg.retention = retention;
    cfg.retention_policy = retention;
    cfg.storage_usage = usage_store;
    cfg.error_log_dir = logs.path().string();
    cfg.locks = std::make_shared<TaskLocks>();
  }
  // New takes the configuration by value, so fields of cfg set after this call do not reach the
  // writer. Objects behind its shared pointers are still shared and can be changed between runs.
  std::shared_ptr<BackupWriter> Writer() {
    auto w = BackupWriter::New(store, resolver, cfg);
    EXPECT_TRUE(w);
    return *w;
  }
  // The defaults describe a task's first snapshot. A further run that should add a snapshot passes
  // its own id and version, such as kSnap2 and 2, since the id is part of the object keys.
  RunRequest Req(std::vector<Uuid> drives, Uuid snap = kSnap, std::uint64_t version = 1) {
    RunRequest r;
    r.task_id = kTask;
    r.task_name = "nightly";
    r.drive_ids = std::move(drives);
    r.snapshot_id = snap;
    r.version_id = version;
    r.task_run_id = kRun;
    return r;
  }
  Snapshot Manifest(const Uuid& snap = kSnap) {
    auto obj = store->Get(SnapshotManifestKey(kTask, snap));
    EXPECT_TRUE(obj);
    // A missing manifest fails the test and gives an empty Snapshot, so the failed result is not
    // dereferenced.
    if (!obj) return {};
    auto m = ParseSnapshot(obj->body);
    EXPECT_TRUE(m);
    return *m;
  }
};

TEST(WriterRun, RejectsBadRequestsBeforeWritingAnything) {
  Fixture f;
  auto w = f.Writer();
  const auto bg = pellix::Context::Background();
  auto no_drives = f.Req({});
  auto out = w->Run(bg, bg, no_drives);
  EXPECT_FALSE(out.result);
  EXPECT_EQ(out.err->message(), "xqsbackup: writer.Run: at least one drive must be selected");
  auto no_task = f.Req({kD1});
  no_task.task_id = Uuid{};
  EXPECT_EQ(w->Run(bg, bg, no_task).err->message(), "xqsbackup: writer.Run: task id is required");
  // Neither refused request may leave a call in the store's record, so validation has to come
  // before the store is used.
  EXPECT_TRUE(f.store->Calls().empty());

  EXPECT_EQ(BackupWriter::New(nullptr, f.resolver, f.cfg).error().message(),
            "xqsbackup: writer: cloud storage must not be nil");
  // A default configuration lacks only what is required, the logger; the null collaborators are
  // allowed. The refusal must therefore name that member.
  WriterConfig no_log;
  auto refused = BackupWriter::New(f.store, f.resolver, no_log);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(pellix::Is(refused.error(), pellix::kMissingDependency));
  EXPECT_NE(refused.error().message().find("xqsbackup::WriterConfig.logger is required"), std::string::npos)
      << refused.error().message();
}

TEST(WriterRun, BacksUpDrivesWritesManifestSweepsAndSavesUsage) {
  Fixture f;
  auto lines = std::make_shared<Lines>();
  f.cfg.logger->AddHook(lines);
  f.d1.Write("a.txt", "alpha");
  f.d1.Write("sub/b.txt", "bravo");
  f.d2.Write("c.txt", "charlie");
  auto w = f.Writer();
  std::vector<ProgressSnapshot> seen;
  const auto bg = pellix::Context::Background();
  auto out = w->Run(bg, bg, f.Req({kD1, kD2}));
  ASSERT_FALSE(out.err) << out.err->message();
  ASSERT_TRUE(out.result);
  const auto& r = *out.result;
  EXPECT_EQ(r.task_status, "successful");
  EXPECT_EQ(r.drive_success, 2);
  EXPECT_EQ(r.item_count, 3);
  // The three bodies hold 5 + 5 + 7 = 17 bytes: "alpha", "bravo" and "charlie".
  EXPECT_EQ(r.total_size, 17);
  EXPECT_TRUE(r.error_list_path.empty());

  const Snapshot m = f.Manifest();
  EXPECT_EQ(m.task_status, "successful");
  EXPECT_EQ(m.version_id, 1u);
  EXPECT_EQ(m.snapshot_limit, 3);
  EXPECT_FALSE(m.IsInFlight());
  ASSERT_EQ(m.drives->size(), 2u);
  // Selected by id, because the test does not rely on the order in which the manifest lists
  // drives.
  const auto& e1 = (*m.drives)[0].drive_id == kD1 ? (*m.drives)[0] : (*m.drives)[1];
  EXPECT_EQ(e1.drive_name, "Alice");
  EXPECT_EQ(e1.drive_root_uid, 1000u);
  EXPECT_EQ(e1.item_count, 2);
  EXPECT_TRUE(e1.root_tree_id.starts_with("sha256:"));
  // The reach list is stored under its hash and the state object is gone.
  auto reach = f.store->Get(SnapshotDriveReachKey(kTask, kSnap, kD1));
  ASSERT_TRUE(reach);
  EXPECT_EQ(ShaRef(reach->meta.at("content-sha256")), e1.reach_sha256);
  EXPECT_FALSE(f.store->Get(SnapshotStateKey(kTask, kSnap)));
  // Compares whole bodies: the cloud report must carry the very bytes that were stored, not a
  // second rendering of the manifest.
  EXPECT_EQ(r.cloud_report.latest_snapshot_manifest, f.store->Get(SnapshotManifestKey(kTask, kSnap))->body);
  EXPECT_EQ(f.retention->sweeps, 1);
  // Usage: measured at the start (nothing stored), then the sweep's figure.
  EXPECT_EQ(f.usage_store->value, 1234);
  // The live figure exists only while the task runs; afterwards the saved value is the one to
  // read.
  EXPECT_FALSE(w->LiveStorageUsage(kTask));
  EXPECT_EQ(f.store->CallCount("RemoveIncompleteUploads"), 1);
  // The run's traffic total and each drive's profile line are logged.
  EXPECT_TRUE(lines->Has("xqs net: backup task=" + tvorm::ToString(kTask) + " run=" + tvorm::ToString(kRun) + " total"));
  EXPECT_TRUE(lines->Has("xqsbackup profile drive=" + tvorm::ToString(kD1) + " "));

  // A second run against the first reuses every unchanged file.
  f.d1.Write("new.txt", "new");
  auto again = w->Run(bg, bg, f.Req({kD1, kD2}, kSnap2, 2));
  ASSERT_FALSE(again.err);
  int blob_uploads = 0;
  // The record spans both runs, and the prefix leaves out uploads of trees, manifests and other
  // objects. Uploading the unchanged files again would give 3 + 4 = 7 instead of 4.
  for (const auto& c : f.store->Calls()) blob_uploads += c.starts_with("Upload " + BlobsPrefix(kTask)) ? 1 : 0;
  EXPECT_EQ(blob_uploads, 4);  // three of the first run and one new file
}

TEST(WriterRun, DriveOutcomesDecideTheTaskStatus) {
  Fixture f;
  f.d1.Write("ok", "ok");
  // A pipe cannot be backed up as a file, so this drive drops one entry while "fine" still
  // succeeds, which makes it partial. The mode text expected in the error list needs a umask that
  // clears none of the bits of 0644; the common 022 leaves them as they are.
  ASSERT_EQ(::mkfifo((f.d2 / "pipe").c_str(), 0644), 0);
  f.d2.Write("fine", "fine");
  const Uuid unknown = U("a9999999-2222-4333-8444-555555555555");
  auto w = f.Writer();
  const auto bg = pellix::Context::Background();
  auto out = w->Run(bg, bg, f.Req({kD1, kD2, unknown}));
  ASSERT_FALSE(out.err);
  const auto& r = *out.result;
  EXPECT_EQ(r.task_status, "partiallySuccessful");
  EXPECT_EQ(r.drive_success, 1);
  EXPECT_EQ(r.drive_partial, 1);
  EXPECT_EQ(r.drive_failed, 1);
  const Snapshot m = f.Manifest();
  for (const auto& e : *m.drives) {
    if (e.drive_id == kD2) {
      EXPECT_EQ(e.status, "partiallySuccessful");
      EXPECT_EQ(e.failed_count, 1);
    }
    if (e.drive_id == unknown) {
      EXPECT_EQ(e.status, "failed");
    }
  }
  // The dropped entry went to the run's error list.
  EXPECT_EQ(r.error_list_path, tvorm::ToString(kRun) + "0.log");
  // The result holds a path relative to the error log directory, so it is joined to that directory
  // before opening.
  std::ifstream in(f.logs / r.error_list_path);
  std::string line;
  std::getline(in, line);
  EXPECT_NE(line.find("(" + (f.d2 / "pipe").string() + ", pipe): unsupported node type mode=prw-r--r--"),
            std::string::npos)
      << line;

  // Every drive successful but some sources are missing.
  auto req = f.Req({kD1}, kSnap2, 2);
  req.has_missing_sources = true;
  EXPECT_EQ(w->Run(bg, bg, req).result->task_status, "partiallySuccessful");
}

TEST(WriterRun, TerminalRefusalStopsTheRunAndLaterDrivesFail) {
  Fixture f;
  f.d1.Write("a", "a");
  f.d2.Write("b", "b");
  f.d3.Write("c", "c");
  // Blob keys derive from the content's hash, so this refuses only the blob of "b", which belongs
  // to the second drive. The three files need different contents; otherwise the fault would hit
  // another drive as well.
  f.store->upload_fault = [&](std::string_view key) -> std::optional<pellix::Error> {
    if (key == *BlobKey(Sha256OfBytes("b"), kTask)) return pellix::Error(xqs::kErrQuotaExceeded);
    return std::nullopt;
  };
  auto w = f.Writer();
  const auto bg = pellix::Context::Background();
  auto out = w->Run(bg, bg, f.Req({kD1, kD2, kD3}));
  ASSERT_FALSE(out.err);
  const auto& r = *out.result;
  EXPECT_EQ(r.task_status, "partiallySuccessful");
  EXPECT_EQ(r.drive_success, 1);
  EXPECT_EQ(r.drive_failed, 2);
  EXPECT_FALSE(f.store->Get(SnapshotDriveKey(kTask, kSnap, kD3)));  // never walked
  // Both drives count as failed, so the causes are told apart here: the second keeps the quota
  // error, the third says it was not reached. The flags start false, so a drive absent from the
  // results fails the test too.
  bool d2_terminal = false;
  bool d3_not_reached = false;
  for (const auto& d : r.drives) {
    if (d.drive_id == kD2) d2_terminal = d.resolve_err && pellix::Is(*d.resolve_err, xqs::kErrQuotaExceeded);
    if (d.drive_id == kD3) d3_not_reached = d.resolve_err && pellix::Is(*d.resolve_err, kErrDriveNotReached);
  }
  EXPECT_TRUE(d2_terminal);
  EXPECT_TRUE(d3_not_reached);
}

TEST(WriterRun, StoppedRunStillWritesItsManifestAndDefersRetention) {
  Fixture f;
  // The bodies differ so that they become 30 separate blobs; equal contents would share one key.
  // That leaves plenty of work outstanding when the stop comes at the third upload.
  for (int i = 0; i < 30; ++i) f.d2.Write(fmt::format("f{}", i), fmt::format("body {}", i));
  f.d1.Write("a", "a");
  f.d3.Write("c", "c");
  auto [run_ctx, stop] = pellix::WithCancel(pellix::Context::Background());
  std::atomic<int> d2_uploads{0};
  f.store->upload_fault = [&, s = stop](std::string_view key) -> std::optional<pellix::Error> {
    // The hook is only a trigger here and refuses nothing. The first drive's blob is excluded from
    // the count, and fetch_add returns the old value, so 0, 1, 2 means the stop falls on the
    // second drive's third blob.
    if (key.find("/blobs/") != std::string_view::npos && key != *BlobKey(Sha256OfBytes("a"), kTask) &&
        d2_uploads.fetch_add(1) == 2) {
      s();
    }
    return std::nullopt;
  };
  auto w = f.Writer();
  // Only run_ctx is cancelled. The first context stays live, so the manifest can still be written
  // after the walk has been stopped.
  auto out = w->Run(pellix::Context::Background(), run_ctx, f.Req({kD1, kD2, kD3}));
  ASSERT_FALSE(out.err) << out.err->message();
  EXPECT_EQ(out.result->task_status, "partiallySuccessful");
  const Snapshot m = f.Manifest();
  std::map<Uuid, std::string> status;
  for (const auto& e : *m.drives) status[e.drive_id] = e.status;
  EXPECT_EQ(status[kD1], "successful");
  // An interrupted drive is failed rather than partial, even though some of its blobs were
  // uploaded.
  EXPECT_EQ(status[kD2], "failed");
  EXPECT_EQ(status[kD3], "failed");
  EXPECT_FALSE(f.store->Get(SnapshotDriveKey(kTask, kSnap, kD3)));
  EXPECT_EQ(f.retention->sweeps, 0);
}

TEST(WriterRun, CapacityIsCheckedOnlyForTheFirstBackup) {
  Fixture f;
  f.d1.Write("a", std::string(1000, 'x'));
  auto usage = std::make_shared<FakeUsage>();
  usage->answer.total_quota_bytes = 10'000;
  // One byte short on purpose: 10000 - 9001 = 999 against a file of 1000 bytes.
  usage->answer.total_used_bytes = 9'001;  // 999 available
  f.cfg.usage = usage;
  auto w = f.Writer();
  const auto bg = pellix::Context::Background();
  auto out = w->Run(bg, bg, f.Req({kD1}));
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(pellix::Is(*out.err, kErrInsufficientStorage));
  EXPECT_EQ(out.err->message(), "xqs capacity check: xqs: insufficient storage: need 1000 bytes, 999 available");
  // A capacity refusal returns a result with status "failed" beside the error, and it comes before
  // the state object is written.
  EXPECT_EQ(out.result->task_status, "failed");
  EXPECT_FALSE(f.store->Get(SnapshotStateKey(kTask, kSnap)));

  usage->answer.total_quota_bytes = 0;  // no quota: never refused
  EXPECT_FALSE(w->Run(bg, bg, f.Req({kD1})).err);
  // With 9001 bytes used, a quota of 10 would refuse any first backup, so success shows that the
  // check was skipped. The writer sees the changed answer because it shares the fake by pointer.
  usage->answer.total_quota_bytes = 10;  // the task has a snapshot now
  EXPECT_FALSE(w->Run(bg, bg, f.Req({kD1}, kSnap2, 2)).err);
}

TEST(WriterRun, StateUploadFailureEndsTheRunWithoutStatus) {
  Fixture f;
  f.d1.Write("a", "a");
  f.store->upload_fault = [](std::string_view key) -> std::optional<pellix::Error> {
    if (key.ends_with("_state.json")) return xqs::MakeCloudStorageError(500, "down");
    return std::nullopt;
  };
  auto w = f.Writer();
  const auto bg = pellix::Context::Background();
  auto out = w->Run(bg, bg, f.Req({kD1}));
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(out.err->message().starts_with("upload state.json: ")) << out.err->message();
  // Unlike the capacity refusal, this failure leaves the status empty, though a result is still
  // returned.
  EXPECT_TRUE(out.result->task_status.empty());
}

TEST(WriterRun, ProgressIsPublishedAndReportedWhileTheRunGoes) {
  Fixture f;
  for (int i = 0; i < 5; ++i) f.d1.Write(fmt::format("f{}", i), fmt::format("body {}", i));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<drivecloud::Report> reports;
  std::atomic<bool> hold{true};
  // Replaces the default of 2 seconds, which would outlast so short a run and yield no periodic
  // samples.
  f.cfg.progress_every = std::chrono::milliseconds(1);
  f.cfg.send_report = [&](const pellix::Context&, std::string_view task, const drivecloud::Report& r) {
    EXPECT_EQ(task, tvorm::ToString(kTask));
    std::lock_guard lock(mu);
    reports.push_back(r);
    cv.notify_all();
    return pellix::Ok();
  };
  // The run waits in its first upload until the first report went out.
  f.store->upload_fault = [&](std::string_view) -> std::optional<pellix::Error> {
    // Waiting releases mu, which the report callback needs to add its entry and wake this thread.
    // The 60 seconds bound the wait, so a report that never comes does not block the upload
    // forever.
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return !reports.empty(); });
    return std::nullopt;
  };
  std::vector<ProgressSnapshot> seen;
  auto req = f.Req({kD1});
  req.progress_floor = 0.1;
  req.on_progress = [&](const ProgressSnapshot& s) {
    std::lock_guard lock(mu);
    seen.push_back(s);
  };
  auto w = f.Writer();
  const auto bg = pellix::Context::Background();
  auto out = w->Run(bg, bg, req);
  ASSERT_FALSE(out.err);
  std::lock_guard lock(mu);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports[0].progress->percent, 10);  // the floor, before any sample
  EXPECT_TRUE(reports[0].task_config.empty());
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].progress, seen[i - 1].progress);
  for (const auto& s : seen) EXPECT_GE(s.progress, 0.1);
}

TEST(WriterTaskConfig, UnchangedConfigurationIsNotUploadedAgain) {
  Fixture f;
  std::vector<drivecloud::Report> reports;
  f.cfg.send_report = [&](const pellix::Context&, std::string_view, const drivecloud::Report& r) {
    reports.push_back(r);
    return pellix::Ok();
  };
  auto w = f.Writer();
  const auto bg = pellix::Context::Background();
  TaskConfig cfg;
  cfg.name = "nightly";
  ASSERT_TRUE(w->SyncTaskConfig(bg, cfg, LastRun{.status = "successful"}, kTask));
  ASSERT_TRUE(w->SyncTaskConfig(bg, cfg, std::nullopt, kTask));
  // The second call found the same hash and skipped the upload, yet it still reported, hence one
  // upload against two reports.
  EXPECT_EQ(f.store->CallCount("Upload"), 1);
  auto obj = f.store->Get(TaskConfigKey(kTask));
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->body, Marshal(cfg));
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].task_config, obj->body);
  EXPECT_EQ(reports[0].last_run->status, "successful");
  EXPECT_FALSE(reports[1].last_run);
  cfg.name = "renamed";
  ASSERT_TRUE(w->SyncTaskConfig(bg, cfg, std::nullopt, kTask));
  EXPECT_EQ(f.store->CallCount("Upload"), 2);

  ASSERT_TRUE(w->DeleteTaskConfig(bg, kTask));
  EXPECT_FALSE(f.store->Get(TaskConfigKey(kTask)));
  // Makes the next removal fail by operation name, to check that the store's error comes back with
  // its prefix.
  f.store->fail.emplace("DeleteObject", pellix::Error("down"));
  EXPECT_EQ(w->DeleteTaskConfig(bg, kTask).error().message(), "delete task config: down");
}

TEST(WriterRun, WarningsAreBoundedAcrossDrives) {
  std::vector<SnapshotWarning> list;
  std::vector<SnapshotWarning> more(4096, SnapshotWarning{"file_dropped", kD1, "/x", "e"});
  AppendWarningsBounded(list, more);
  EXPECT_EQ(list.size(), 4096u);
  EXPECT_EQ(list.back().kind, "file_dropped");
  AppendWarningsBounded(list, {SnapshotWarning{"file_dropped", kD1, "/y", "e"}});
  EXPECT_EQ(list.size(), 4096u);

  std::vector<SnapshotWarning> other;
  more.push_back(SnapshotWarning{"file_dropped", kD1, "/z", "e"});
  // Offers 4097 warnings to an empty list: the first 4096 are kept and the last gives way to the
  // marker. The list thus ends one entry above the limit.
  AppendWarningsBounded(other, more);
  ASSERT_EQ(other.size(), 4097u);
  EXPECT_EQ(other.back().kind, "warnings_truncated");
  EXPECT_EQ(other.back().error,
            "aggregate warnings truncated at 4096 entries; per-drive failed_count carries the true tally");
}

TEST(WriterRun, FinalWriteContextOutlivesACancelledOne) {
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  cancel();
  auto [fin, fin_cancel] = FinalizeWriteCtx(ctx);
  // The new context must not descend from the cancelled one, or it would be done from the start
  // and the final writes would fail.
  EXPECT_FALSE(fin.Done());
  ASSERT_TRUE(fin.deadline());
  // An upper bound only, since some of the 5 seconds has already passed when the clock is read.
  EXPECT_LE(*fin.deadline() - std::chrono::steady_clock::now(), std::chrono::seconds(5));
  fin_cancel();
}

}  // namespace
}  // namespace tavix::xqsbackup
