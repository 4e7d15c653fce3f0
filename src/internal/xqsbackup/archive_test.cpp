/*
 * Runs ArchiveManager end to end: trees and blobs put in an in-memory store become a zip under a
 * temporary pool mount, which is then read back, downloaded, expired or reaped. The fixture joins
 * the manager to a fake pool lister, a browse service, a recording notifier and a clock the tests
 * can move. Jobs are built in the background, so tests meet them through WaitForArchive, a gated
 * download or polling before they look at the results. A test that needs another store must swap
 * store_ and call Start again before it puts blobs, so that the manager reads what the test wrote.
 * The later tests take the name helpers, HTTP delivery, expiry and orphan clean-up in turn.
 */
#include "internal/xqsbackup/archive.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/archive/testing.h"
#include "internal/xqsbackup/archive_internal.h"
#include "internal/xqsbackup/browsefixture_test.h"
#include "internal/xqsbackup/restore_reasons.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/process/process.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::xqsbackup {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::DirNode;
using testing::FileNode;
using testing::LinkNode;

// ---- helpers ----------------------------------------------------------------------------

class FakePools final : public PoolLister {
 public:
  pellix::Result<std::vector<multipool::StoragePool>> GetAllStoragePools() override {
    std::lock_guard lock(mu);
    // Counted before the failure check, so Lists() also shows a listing that ended in an error.
    ++lists;
    if (fail) return pellix::Fail(*fail);
    return pools;
  }
  bool IsAnyStorageReady() override {
    std::lock_guard lock(mu);
    ++ready_asks;
    // Wakes WaitReadyAsks, through which a test learns that the background loop has asked.
    cv.notify_all();
    return ready;
  }
  // The count runs from construction, so n is a total and not a number of further asks. There is
  // no timeout: the call blocks until that many asks have come.
  void WaitReadyAsks(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ready_asks >= n; });
  }
  int Lists() {
    std::lock_guard lock(mu);
    return lists;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<multipool::StoragePool> pools;
  std::optional<pellix::Error> fail;
  // Ready by default, so reap requests go ahead unless a test clears this first.
  bool ready = true;
  int lists = 0;
  int ready_asks = 0;
};

// Builds a usable pool unless an argument says otherwise. Usage is fixed at 100, so free space is
// capacity minus 100: the default 1000 leaves 900.
multipool::StoragePool Pool(std::string id, int number, std::string mount, std::string status = "fullyOperational",
                            std::uint64_t capacity = 1000, multipool::ProvisionState state =
                                                                   multipool::ProvisionState::kProvisioned,
                            std::string mount_status = "mounted") {
  multipool::StoragePool p;
  p.pool.id = std::move(id);
  p.pool.number = number;
  p.pool.mount_point = std::move(mount);
  p.pool.status = std::move(status);
  p.pool.capacity = capacity;
  p.pool.usage = 100;
  p.pool.mount_status = std::move(mount_status);
  p.provision_state = state;
  return p;
}

struct Event {
  std::string kind;
  std::string name;
  int progress = 0;
  std::string err;
};

// Keeps events in the order they arrive. The lock is needed because jobs report from the
// background while a test may be reading.
class RecordingNotifier final : public ArchiveNotifier {
 public:
  void OnCreated(const model::Uuid&, const std::string& name, const std::string&) override { Add({"created", name}); }
  void OnFailed(const model::Uuid&, const std::string& name, const std::string&,
                const std::optional<pellix::Error>& err) override {
    // A missing error is stored as empty text, so LastFailure() gives "" both for that and for no
    // events at all.
    Add({"failed", name, 0, err ? err->message() : ""});
  }
  void OnProgress(const model::Uuid&, const std::string& name, const std::string&, int progress,
                  std::int64_t) override {
    Add({"progress", name, progress});
  }
  // Returns a copy, which lets a test walk the list without holding the lock while more events
  // arrive.
  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  void Add(Event e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::mutex mu_;
  std::vector<Event> events_;
};

// Holds the download of one object until the caller's context ends, telling when it began.
class GatedStore final : public testing::MemStore {
 public:
  // Must be set before the job is created, because DownloadTo compares it without taking the lock.
  std::string gate_key;
  pellix::Status DownloadTo(const pellix::Context& ctx, std::string_view key,
                            const xqs::DownloadConsumer& consumer) override {
    if (key == gate_key) {
      std::unique_lock lock(gate_mu_);
      entered_ = true;
      gate_cv_.notify_all();
      // The predicate is constantly false, so nothing but the end of the context finishes the
      // wait. The lock is given up meanwhile, which lets WaitEntered and a second held download
      // take it.
      pellix::Wait(ctx, gate_cv_, lock, [] { return false; });
      // The consumer is not called for the held key, so its entry gets no bytes at all.
      return pellix::Fail(ctx.Err());
    }
    return MemStore::DownloadTo(ctx, key, consumer);
  }
  // entered_ is not reset, so this marks the first held download of a store; later calls return at
  // once.
  void WaitEntered() {
    std::unique_lock lock(gate_mu_);
    gate_cv_.wait(lock, [&] { return entered_; });
  }

 private:
  std::mutex gate_mu_;
  std::condition_variable_any gate_cv_;
  bool entered_ = false;
};

using ZipEntry = archive::Entry;
// Folder entries come back with "/" as their content, which is why expectations pair names such as
// "Photos/sub/" with "/".
std::vector<ZipEntry> ReadZip(const std::string& path) { return archive::DecodeZipFile(path); }

class CloudArchiveTest : public testing::BrowseFixture {
 protected:
  void SetUp() override {
    BrowseFixture::SetUp();
    mount_ = (tmp_ / "pool1").string();
    fs::create_directories(mount_);
    // A capacity of 2^40 bytes keeps the free-space check out of the way; tests about space
    // replace this list, which the manager asks for again on later requests.
    pools_->pools = {Pool("p1", 1, mount_, "fullyOperational", kRoomy)};
    Start();
  }
  void TearDown() override {
    // The manager stops before the unmount, so no builder is still writing below the mount point.
    // mgr_ is null when Start failed early.
    if (mgr_) mgr_->Shutdown();
    // MNT_DETACH takes the mount out of the tree at once, even if a file on it is still open.
    for (const auto& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
  }

  // A small file system of its own over the pool's mount point; false where mounting is
  // not allowed.
  bool MountSmallPool(const char* size) {
    // Call this before creating a job: the new tmpfs hides whatever the folder held. The mount is
    // recorded only on success, so TearDown unmounts just what was mounted here.
    if (::mount("tavix-test", mount_.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0) return false;
    mounts_.push_back(mount_);
    return true;
  }

  // With a store, a new browse service over it replaces the fixture's; without one the present
  // svc_ is kept. Either way mgr_ becomes a new manager that knows none of the earlier jobs.
  void Start(std::shared_ptr<xqs::CloudStorage> store = nullptr) {
    if (store) {
      auto svc = BrowseService::New(store, {}, pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, log_),
                                    nullptr, nullptr, nullptr);
      ASSERT_TRUE(svc);
      svc_ = *svc;
    }
    ArchiveConfig cfg;
    cfg.logger = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, log_);
    cfg.notifier = notifier_;
    // Reads now_ at each call instead of copying it, so a test moves the manager's clock by
    // changing the field.
    cfg.now = [this] { return now_; };
    auto m = ArchiveManager::New(pools_, svc_, cfg);
    ASSERT_TRUE(m) << m.error().message();
    mgr_ = *m;
  }

  // A file node with its content object stored.
  TreeNode Blob(std::string name, const std::string& body, std::shared_ptr<testing::MemStore> store = nullptr) {
    // The key comes from the hash of the body, so equal bodies share one object, and overwriting
    // that object changes what each file with that content downloads.
    const std::string sha = Sha256OfBytes(body);
    (store ? store : store_)->Put(*BlobKey(sha, kTask), body);
    auto n = FileNode(std::move(name), static_cast<std::int64_t>(body.size()), ShaRef(sha));
    return n;
  }

  // Blocks until the job has ended, in whatever status, and returns its final state. If the job
  // cannot be read it returns an empty one, so the caller's status check fails instead of an empty
  // result being dereferenced.
  ArchiveJob Finish(const Uuid& id) {
    EXPECT_TRUE(mgr_->WaitForArchive(ctx_, id));
    auto job = mgr_->GetArchive(id);
    EXPECT_TRUE(job) << job.error().message();
    return job ? *job : ArchiveJob{};
  }

  // Runs an archive of drive A that must fail with `code`, notified and leaving no
  // staging folder; the job.
  ArchiveJob FailedDriveArchive(std::string_view name, std::string_view code) {
    Scope scope;
    scope.drives = {kDriveA};
    auto id = mgr_->CreateArchive(ctx_, kTask, kSnap, scope, name, "u");
    EXPECT_TRUE(id) << id.error().message();
    // gtest's ASSERT macros need a void function, so a refused request is recorded by EXPECT_TRUE
    // and left by hand here before *id is read.
    if (!id) return {};
    const auto job = Finish(*id);
    EXPECT_EQ(job.status, kArchiveFailed);
    EXPECT_EQ(job.error_code, code);
    EXPECT_FALSE(fs::exists(StageDir(*id)));
    const auto events = notifier_->Events();
    // Relies on the failure being notified before WaitForArchive returns, and on no other job
    // running, so that the last event belongs to this one.
    EXPECT_TRUE(!events.empty() && events.back().kind == "failed");
    return job;
  }
  // The error of the last notification.
  std::string LastFailure() {
    const auto events = notifier_->Events();
    return events.empty() ? "" : events.back().err;
  }

  // Each job has its own folder named by its id, which is what lets tests check one job's clean-up
  // apart from the others. The path has to match the one the manager builds.
  std::string StageDir(const Uuid& id) const { return mount_ + "/.srv/.tavix-drive/.xqsbackup-archives/" + tvorm::ToString(id); }

  ItemID Item(const Uuid& drive, std::string_view path) { return *EncodeItemID(drive, path); }

  // Starts a job over `files_before` files and one more whose download is held until the
  // job's context ends; returns once the held download has begun.
  Uuid StartHeldJob(const std::string& name, int files_before = 0) {
    auto gated = std::make_shared<GatedStore>();
    // Both the field and the manager must switch to the gated store before any blob or manifest is
    // put; otherwise the job would look for them in another store.
    store_ = gated;
    Start(gated);
    std::vector<TreeNode> nodes;
    // These names sort before "z.txt", so the files are in the zip before the held one starts.
    // Their shared body "early" differs from "held" and so has a key the gate does not match.
    for (int i = 0; i < files_before; ++i) nodes.push_back(Blob(std::to_string(i) + ".txt", "early", gated));
    const auto held = Blob("z.txt", "held", gated);
    // Taken back from the node's content reference, this is the very key Blob stored the body
    // under.
    gated->gate_key = *BlobKey(*DecodeShaRef(held.content), kTask);
    nodes.push_back(held);
    PutManifest(kSnap, 1, {Drive(kDriveA, "successful", PutTree(nodes))});
    Scope scope;
    scope.drives = {kDriveA};
    auto id = mgr_->CreateArchive(ctx_, kTask, kSnap, scope, name, "u");
    EXPECT_TRUE(id);
    gated->WaitEntered();
    return id ? *id : Uuid{};
  }

  pellix::testing::TempDir tmp_{"cbarchive"};
  std::string mount_;
  std::shared_ptr<FakePools> pools_ = std::make_shared<FakePools>();
  std::shared_ptr<RecordingNotifier> notifier_ = std::make_shared<RecordingNotifier>();
  std::chrono::system_clock::time_point now_ = std::chrono::sys_days{std::chrono::year{2026} / 3 / 2} + std::chrono::hours(10);
  // Declared after tmp_, the fakes and now_, so this reference is dropped before they are
  // destroyed; the clock lambda points into this fixture.
  std::shared_ptr<ArchiveManager> mgr_;
  std::vector<std::string> mounts_;
  const Uuid kSnap = testing::U("5a000000-0000-4000-8000-000000000001");
  static constexpr std::uint64_t kRoomy = std::uint64_t{1} << 40;
};

// ---- building ---------------------------------------------------------------------------

TEST_F(CloudArchiveTest, TwoDrivesOfOneLabelGiveNumberedFoldersInARealZip) {
  const auto a = PutTree({Blob("a.txt", "alpha"), DirNode("sub", PutTree({Blob("deep.bin", std::string(70000, 'd'))}))});
  const auto b = PutTree({Blob("b.txt", "bravo")});
  auto da = Drive(kDriveA, "successful", a);
  auto db = Drive(kDriveB, "successful", b);
  // Equal labels on two drives force a clash, which the archive settles by numbering the second
  // folder.
  da.drive_name = "Photos";
  db.drive_name = "Photos";
  PutManifest(kSnap, 1, {da, db});

  Scope scope;
  scope.task = true;
  auto id = mgr_->CreateArchive(ctx_, kTask, kSnap, scope, "  my export ", "user-1");
  ASSERT_TRUE(id) << id.error().message();
  const ArchiveJob job = Finish(*id);
  ASSERT_EQ(job.status, kArchiveReady) << job.error_code;
  EXPECT_EQ(job.progress, 100);
  // Counts file contents and not zip overhead: "alpha" is 5 bytes, deep.bin 70000 and "bravo" 5,
  // while the folder entry adds nothing.
  EXPECT_EQ(job.downloaded_bytes, 5 + 70000 + 5);
  // The requested name "  my export " loses its outer spaces and gains the ending.
  EXPECT_EQ(job.stage_path, StageDir(*id) + "/my export.zip");
  // The job keeps its times in microseconds, so the expected expiry is cut to the same precision
  // before comparing.
  EXPECT_EQ(job.expires_at, std::chrono::time_point_cast<std::chrono::microseconds>(now_ + std::chrono::hours(24)));
  EXPECT_EQ(job.created_by, "user-1");
  EXPECT_EQ(job.pool_id, "p1");

  // The drive whose id sorts first keeps the plain label.
  EXPECT_THAT(ReadZip(job.stage_path),
              ElementsAre(ZipEntry{"Photos/a.txt", "alpha"}, ZipEntry{"Photos/sub/", "/"},
                          ZipEntry{"Photos/sub/deep.bin", std::string(70000, 'd')},
                          ZipEntry{"Photos (1)/b.txt", "bravo"}));
  // A second, independent reader checks the file, so an error shared by the project's own zip
  // writer and reader would still show. The test needs the unzip tool; -Z1 prints one name per
  // line.
  auto list = pellix::process::RunOutput(ctx_, pellix::process::Command{.name = "unzip", .args = {"-Z1", job.stage_path}});
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(*list, "Photos/a.txt\nPhotos/sub/\nPhotos/sub/deep.bin\nPhotos (1)/b.txt\n");

  struct stat st{};
  ASSERT_EQ(::stat(job.stage_path.c_str(), &st), 0);
  // The zip can be read and written by its owner alone, and the job's folder is closed to everyone
  // else too.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(StageDir(*id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const auto events = notifier_->Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().kind, "progress");
  EXPECT_EQ(events.front().progress, 0);
  EXPECT_EQ(events.back().kind, "created");
  EXPECT_EQ(events.back().name, "my export.zip");
}

TEST_F(CloudArchiveTest, ItemScopeKeepsFullPathsBelowTheDriveRoot) {
  const auto b = PutTree({Blob("c.txt", "see"), Blob("d.txt", "dee")});
  const auto a = PutTree({DirNode("b", b)});
  const auto root = PutTree({DirNode("a", a)});
  auto da = Drive(kDriveA, "successful", root);
  da.drive_name = "Docs";
  PutManifest(kSnap, 1, {da});

  struct Case {
    std::string item;
    std::vector<ZipEntry> want;
  };
  // Choosing one file brings its parent folders as entries, a/ and then a/b/. Choosing the folder
  // /a/b starts at its own entry, with no separate a/. The drive label "Docs" appears in neither,
  // since it goes into the default file name.
  const Case cases[] = {
      {"/a/b/c.txt", {{"a/", "/"}, {"a/b/", "/"}, {"a/b/c.txt", "see"}}},
      {"/a/b", {{"a/b/", "/"}, {"a/b/c.txt", "see"}, {"a/b/d.txt", "dee"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    Scope scope;
    scope.item_ids = {Item(kDriveA, c.item)};
    auto id = mgr_->CreateArchive(ctx_, kTask, kSnap, scope, "", "u");
    ASSERT_TRUE(id);
    const auto job = Finish(*id);
    ASSERT_EQ(job.status, kArchiveReady);
    // The name check that follows accepts two days because the name uses local time: 10:00 UTC on
    // the 2nd is still 23:00 on the 1st at UTC-11.
    EXPECT_EQ(ReadZip(job.stage_path), c.want);
    // Default name: the drive's label, "-Items" and the local time of creation.
    EXPECT_THAT(job.Name(), ::testing::MatchesRegex("Docs-Items-2026-03-0[12]_[0-9]{2}-[0-9]{2}-[0-9]{2}\\.zip"));
  }
}

TEST_F(CloudArchiveTest, LinksAreReplacedByWhatTheyPointTo) {
  const auto shared = PutTree({Blob("inside.txt", "in")});
  // "real" is a plain folder and does not count as reached through a link, so "to-dir" still
  // expands to a full copy. "to-dir-again" names the same folder and sorts later, so it gives no
  // entry, not even an empty folder. "dangling" is logged and left out without failing the job.
  const auto root = PutTree({DirNode("real", shared), Blob("f.txt", "file"), LinkNode("to-file", "f.txt"),
                             LinkNode("to-dir", "real"), LinkNode("to-dir-again", "real"),
                             LinkNode("dangling", "nowhere")});
  PutManifest(kSnap, 1, {Drive(kDriveA, "successful", root)});
  Scope scope;
  scope.drives = {kDriveA};
  auto id = mgr_->CreateArchive(ctx_, kTask, kSnap, scope, "links", "u");
  ASSERT_TRUE(id);
  const auto job = Finish(*id);
  ASSERT_EQ(job.status, kArchiveReady) << job.error_code;
  // A folder met through a second link is expanded only once.
  EXPECT_THAT(ReadZip(job.stage_path),
              ElementsAre(ZipEntry{"f.txt", "file"}, ZipEntry{"real/", "/"}, ZipEntry{"real/inside.txt", "in"},
                          ZipEntry{"to-dir/", "/"}, ZipEntry{"to-dir/inside.txt", "in"},
                          ZipEntry{"to-file", "file"}));
  EXPECT_TRUE(Logged("xqsbackup archive: skip symlink \"/dangling\""));
}

// Folders reached through links are followed through 16 links; a link met at depth 16
// is skipped with a warning and the archive still succeeds.
TEST_F(CloudArchiveTest, LinkedFoldersAreFollowedSixteenDeep) {
  // Eighteen is the smallest count that reaches the limit: d16 is met after 16 links, and its own
  // link needs a d17 to point to.
  constexpr int kDirs = 18;
  std::vector<TreeNode> root;
  for (int i = 0; i < kDirs; ++i) {
    std::vector<TreeNode> nodes = {Blob("f" + std::to_string(i), "x")};
    // The target is relative to the folder holding the link, so "../d1" inside d0 leads to its
    // sibling. The last folder has no link, which leaves no dangling one to blur the result.
    if (i + 1 < kDirs) nodes.push_back(LinkNode("n", "../d" + std::to_string(i + 1)));
    root.push_back(DirNode("d" + std::to_string(i), PutTree(nodes)));
  }
  PutManifest(kSnap, 1, {Drive(kDriveA, "successful", PutTree(root))});
  Scope scope;
  scope.item_ids = {Item(kDriveA, "/d0")};
  auto id = mgr_->CreateArchive(ctx_, kTask, kSnap, scope, "deep", "u");
  ASSERT_TRUE(id);
  const auto job = Finish(*id);
  ASSERT_EQ(job.status, kArchiveReady) << job.error_code;
  std::string deepest;
  for (const auto& e : ReadZip(job.stage_path)) {
    // The longest name is also the deepest, as each followed link adds "/n". Following a 17th link
    // would give a name ending in "/n/f17", longer than the one expected.
    if (e.name.size() > deepest.size()) deepest = e.name;
  }
  std::string want = "d0";
  for (int i = 0; i < 16; ++i) want += "/n";
  EXPECT_EQ(deepest, want + "/f16");
  // The warning names the link by its place in the drive, /d16/n, and not by the long path it
  // would have in the zip.
  EXPECT_TRUE(Logged("xqsbackup archive: symlink depth 16 at \"/d16/n\" exceeded, skipped"));
}

TEST_F(CloudArchiveTest, EmptyFilesReportNothingUntilTheEnd) {
  PutManifest(kSnap, 1, {Drive(kDriveA, "successful", PutTree({Blob("a", ""), Blob("b", "")}))});
  Scope scope;
  scope.task = true;
  auto id = mgr_->CreateArchive(ctx_, kTask, kSnap, scope, "zero", "u");
  ASSERT_TRUE(id);
  const auto job = Finish(*id);
  ASSERT_EQ(job.status, kArchiveReady);
  std::vector<int> progress;
  for (const auto& e : notifier_->Events()) {
    if (e.kind == "progress") progress.push_back(e.progress);
  }
  // With no bytes to download there are no steps between, so the reports are 0 at the start and
  // 100 at the end.
  EXPECT_THAT(progress, ElementsAre(0, 100));
  EXPECT_THAT(ReadZip(job.stage_path), ElementsAre(ZipEntry{"a", ""}, ZipEntry{"b", ""}));
}

TEST_F(CloudArchiveTest, TooManyFilesFailsBeforeAnythingIsWritten) {
  std::vector<TreeNode> thousand;
  for (int i = 0; i < 1000; ++i) thousand.push_back(Blob("f" + std::to_string(i), ""));
  const auto folder = PutTree(thousand);
  std::vector<TreeNode> dirs;
  // All 51 folders point to one stored tree of 1000 files, so 51 x 1000 = 51000 files pass the
  // limit of 50000 while the test stores a single thousand-file tree.
  for (int i = 0; i < 51; ++i) dirs.push_back(DirNode("d" + std::to_string(100 + i), folder));
  PutManifest(kSnap, 1, {Drive(kDriveA, "successful", PutTree(dirs))});
  const auto job = FailedDriveArchive("big", "E_ARCHIVE_TOO_MANY_FILES");
  // A failed job is kept for one hour, against 24 hours for a ready one.
  EXPECT_EQ(job.expires_at, std::chrono::time_point_cast<std::chrono::microseconds>(now_ + std::chrono::hours(1)));
  EXPECT_EQ(LastFailure(), "xqsbackup: archive: too many files: limit 50000");
  const auto calls = store_->Calls();
  // The thousand files are all empty and share one key, so counting downloads of that key covers
  // every file. Downloads of other objects, such as trees, are not counted.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "DownloadTo " + *BlobKey(Sha256OfBytes(""), kTask)), 0)
      << "no body fetched";
}

// A cloud that does not answer fails the job before anything is planned or written.
TEST_F(CloudArchiveTest, AnUnreachableCloudFailsTheJobFirst) {
  PutManifest(kSnap, 1, {Drive(kDriveA, "successful", PutTree({Blob("a", "a")}))});
  Scope scope;
  scope.task = true;
  auto warm = mgr_->CreateArchive(ctx_, kTask, kSnap, scope, "warm", "u");  // the snapshot is cached now
  ASSERT_TRUE(warm);
  // The first job must end before the failure is set, or it could run into the failing StatObject
  // itself.
  Finish(*warm);
  // Only StatObject is made to fail, so the error has to come from the check made ahead of the
  // build and not from a download.
  store_->fail.insert_or_assign("StatObject", xqs::MakeCloudStorageError(503, "unavailable"));
  FailedDriveArchive("x", "E_CLOUD_UNREACHABLE");
  EXPECT_THAT(LastFailure(), ::testing::StartsWith("xqs cloud unreachable: preflight: "));
}

// A pool that fills up while the zip is written ends the job as storage full, and the
// partial file goes.
TEST_F(CloudArchiveTest, FullPoolFailsAsStorageFull) {
  if (!MountSmallPool("256k")) GTEST_SKIP() << "mounting a small file system is not allowed here";
  // The lister still reports 2^40 bytes, so the job passes the space check and meets the limit
  // while writing: 2 MiB against a 256 KiB file system. One repeated byte would deflate to a few
  // KiB, so the pool fills only if the entry is stored uncompressed.
  PutManifest(kSnap, 1, {Drive(kDriveA, "successful", PutTree({Blob("big.bin", std::string(2 << 20, 'b'))}))});
  FailedDriveArchive("full", "E_STORAGE_FULL");
}

// A body that is not the content its hash names, or is shorter than the tree records,
// fails the job and leaves no file.
TEST_F(CloudArchiveTest, WrongBodyFailsTheJobAndRemovesTheFolder) {
  auto node = Blob("x.txt", "the real bytes");
  const std::string key = *BlobKey(*DecodeShaRef(node.content), kTask);
  PutManifest(kSnap, 1, {Drive(kDriveA, "successful", PutTree({node}))});
  // "forged bytes!!" has the same 14 bytes of length as the real body, so only the hash can tell
  // them apart. "the real" has 8 bytes and is caught by its length.
  const std::pair<std::string, std::string> cases[] = {
      {"forged bytes!!", "expected=" + *DecodeShaRef(node.content) + " actual=" + Sha256OfBytes("forged bytes!!")},
      {"the real", key + " holds 8 bytes, the tree records 14"},
  };
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body);
    // Replaces the body under the key of the true content, so the tree and manifest stay valid and
    // the fault shows when the blob is downloaded.
    store_->Put(key, body);
    FailedDriveArchive("x", "E_UNKNOWN");
    EXPECT_THAT(LastFailure(), HasSubstr("entry x.txt: download blob: xqsbackup: cloud blob integrity check failed: "));
    EXPECT_THAT(LastFailure(), HasSubstr(want));
  }
}

// Two archives are built at once; a third waits, reading "waiting", until a builder is
// free, and can be cancelled while it waits.
TEST_F(CloudArchiveTest, ArchivesBeyondTheBuildersWait) {
  auto gated = std::make_shared<GatedStore>();
  store_ = gated;
  Start(gated);
  // One held file serves all four jobs: each builder that takes a job stops at the same gate, so
  // both stay busy for as long as the test needs.
  const auto held = Blob("z.txt", "held", gated);
  gated->gate_key = *BlobKey(*DecodeShaRef(held.content), kTask);
  PutManifest(kSnap, 1, {Drive(kDriveA, "successful", PutTree({held}))});
  Scope scope;
  scope.drives = {kDriveA};
  std::vector<Uuid> ids;
  for (const char* name : {"a", "b", "c", "d"}) {
    auto id = mgr_->CreateArchive(ctx_, kTask, kSnap, scope, name, "u");
    ASSERT_TRUE(id) << id.error().message();
    ids.push_back(*id);
  }
  // A job that has been cancelled can no longer be read and counts as zero.
  auto count = [&](std::string_view status) {
    int n = 0;
    for (const auto& id : ids) n += mgr_->GetArchive(id) && mgr_->GetArchive(id)->status == status;
    return n;
  };
  // Builders pick up jobs in their own time, hence the polling. Once two are held at the gate,
  // neither can take another, so the next count needs no polling.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return count(kArchiveInProgress) == 2; }));
  EXPECT_EQ(count(kArchiveWaiting), 2);
  // A waiting job is cancelled at once, without a builder.
  std::vector<Uuid> waiting;
  // The waiting jobs are found by status, as nothing here fixes which two of the four the builders
  // took first.
  for (const auto& id : ids) {
    if (mgr_->GetArchive(id)->status == kArchiveWaiting) waiting.push_back(id);
  }
  ASSERT_EQ(waiting.size(), 2U);
  ASSERT_TRUE(mgr_->CancelArchive(waiting[0]));
  EXPECT_FALSE(mgr_->GetArchive(waiting[0]));
  // Cancelling a builder's job frees it for the one still waiting.
  for (const auto& id : ids) {
    // Stops after one job, so exactly one builder becomes free and the remaining waiting job is
    // the one to take it.
    if (auto j = mgr_->GetArchive(id); j && j->status == kArchiveInProgress) {
      ASSERT_TRUE(mgr_->CancelArchive(id));
      break;
    }
  }
  EXPECT_TRUE(pellix::testing::Eventually([&] { return mgr_->GetArchive(waiting[1])->status == kArchiveInProgress; }));
  // Ends the contexts of the downloads still held; nothing else would let them go.
  mgr_->Shutdown();
}

// An archive the pool cannot hold is refused before anything is written: whole drives by
// their recorded size when asked, items once their files are known.
TEST_F(CloudArchiveTest, AnArchiveBeyondThePoolsFreeSpaceIsRefused) {
  pools_->pools = {Pool("p1", 1, mount_, "fullyOperational", 1100)};  // 1000 bytes free
  // Against 1000 free bytes, 1500 alone is too much and so is 1500 + 800 = 2300, while 800 fits.
  // The size recorded for each drive equals its file's length, so measuring by record or by file
  // gives the same answer.
  auto big = Drive(kDriveA, "successful", PutTree({Blob("big.bin", std::string(1500, 'b'))}), 1, 1500);
  auto small = Drive(kDriveB, "successful", PutTree({Blob("small.bin", std::string(800, 's'))}), 1, 800);
  PutManifest(kSnap, 1, {big, small});
  struct Case {
    std::string name;
    Scope scope;
  };
  std::vector<Case> refused_now = {{"the big drive", Scope{.drives = {kDriveA}}},
                                   {"both drives", Scope{.drives = {kDriveA, kDriveB}}},
                                   {"the whole task", Scope{.task = true}}};
  for (const auto& c : refused_now) {
    SCOPED_TRACE(c.name);
    auto id = mgr_->CreateArchive(ctx_, kTask, kSnap, c.scope, "x", "u");
    ASSERT_FALSE(id);
    EXPECT_TRUE(pellix::Is(id.error(), kErrInsufficientPoolStorage)) << id.error().message();
    EXPECT_THAT(id.error().message(), ::testing::StartsWith("xqsbackup: insufficient storage on default pool"));
  }
  // A request refused at once leaves no job behind, unlike the item request below, which is
  // accepted and then fails as a job.
  EXPECT_THAT(mgr_->ListArchives("u"), IsEmpty());

  // Items are measured by their files: the job fails before any folder is made.
  auto id = mgr_->CreateArchive(ctx_, kTask, kSnap, Scope{.item_ids = {Item(kDriveA, "/big.bin")}}, "x", "u");
  ASSERT_TRUE(id) << id.error().message();
  const auto job = Finish(*id);
  EXPECT_EQ(job.status, kArchiveFailed);
  EXPECT_EQ(job.error_code, "E_STORAGE_FULL");
  EXPECT_FALSE(fs::exists(StageDir(*id)));
  EXPECT_THAT(LastFailure(), ::testing::StartsWith("xqsbackup: insufficient storage on default pool"));

  // What fits is built.
  auto fits = mgr_->CreateArchive(ctx_, kTask, kSnap, Scope{.drives = {kDriveB}}, "y", "u");
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(Finish(*fits).status, kArchiveReady);
}

TEST_F(CloudArchiveTest, CancelMidwayLeavesNothingAndForgetsTheJob) {
  // The first entry is in the zip, the second is streaming.
  const std::optional<Uuid> id = StartHeldJob("c", 1);
  EXPECT_TRUE(fs::exists(StageDir(*id) + "/c.zip"));
  ASSERT_TRUE(mgr_->CancelArchive(*id));
  // Checked without polling: CancelArchive has to have stopped the builder and removed the folder
  // by the time it returns.
  EXPECT_FALSE(fs::exists(StageDir(*id)));
  auto gone = mgr_->GetArchive(*id);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(pellix::Is(gone.error(), kErrArchiveNotFound));
  EXPECT_EQ(gone.error().message(), "xqsbackup: archive: not found: " + tvorm::ToString(*id));
  EXPECT_TRUE(pellix::Is(mgr_->CancelArchive(*id).error(), kErrArchiveNotFound));
  for (const auto& e : notifier_->Events()) EXPECT_NE(e.kind, "failed") << "a cancellation is no failure";
}

TEST_F(CloudArchiveTest, ShutdownCancelsARunningJob) {
  const std::optional<Uuid> id = StartHeldJob("s");
  mgr_->Shutdown();
  const auto job = mgr_->GetArchive(*id);
  ASSERT_TRUE(job);
  // Shutdown keeps the cancelled job readable by id, whereas CancelArchive forgets it.
  // Cancellation is not an error, so no code is set.
  EXPECT_EQ(job->status, kArchiveCancelled);
  EXPECT_TRUE(job->error_code.empty());
  EXPECT_FALSE(fs::exists(StageDir(*id)));
  EXPECT_THAT(mgr_->ListArchives("u"), IsEmpty()) << "cancelled jobs are not listed";
}

TEST_F(CloudArchiveTest, CreateFailsWithoutAPoolOrSnapshot) {
  PutManifest(kSnap, 1, {Drive(kDriveA, "successful", PutTree({}))});
  Scope scope;
  scope.task = true;
  // Each pool is unusable for one reason of its own: no capacity, a failed status, provisioning
  // not finished, and not mounted. Dropping any one of the checks would let a pool through.
  pools_->pools = {Pool("a", 1, mount_, "fullyOperational", 0), Pool("b", 2, mount_, "failed"),
                   Pool("c", 3, mount_, "fullyOperational", 10, multipool::ProvisionState::kProvisioning),
                   Pool("d", 4, mount_, "fullyOperational", 10, multipool::ProvisionState::kProvisioned, "unmounted")};
  auto id = mgr_->CreateArchive(ctx_, kTask, kSnap, scope, "", "u");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "xqsbackup: no storage pool ready for archive staging");
  // A usable pool is put back so that the unknown snapshot is the one thing left to refuse the
  // request.
  pools_->pools = {Pool("p1", 1, mount_)};
  id = mgr_->CreateArchive(ctx_, kTask, testing::U("5a000000-0000-4000-8000-0000000000ff"), scope, "", "u");
  ASSERT_FALSE(id);
  EXPECT_TRUE(pellix::Is(id.error(), kErrSnapshotNotFound));
  EXPECT_THAT(mgr_->ListArchives("u"), IsEmpty());
}

TEST_F(CloudArchiveTest, PoolChoiceTakesTheLowestUsableNumber) {
  FakePools p;
  // Listed out of order on purpose. Number 1 has no capacity and is passed over, so number 2 wins
  // over 3 although it comes later and is "atRisk". Its free space is 300 - 100 = 200.
  p.pools = {Pool("x", 3, "/m3", "scrubbing", 500), Pool("y", 2, "/m2", "atRisk", 300),
             Pool("z", 1, "/m1", "fullyOperational", 0)};
  auto pick = PickDefaultArchivePool(p);
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->id, "y");
  EXPECT_EQ(pick->mount_point, "/m2");
  EXPECT_EQ(pick->free_bytes, 200u);
  p.fail = pellix::Error("storage down");
  EXPECT_EQ(PickDefaultArchivePool(p).error().message(), "xqsbackup: list storage pools: storage down");
}

TEST_F(CloudArchiveTest, ListingShowsOnlyTheCallersJobsOldestFirst) {
  PutManifest(kSnap, 1, {Drive(kDriveA, "successful", PutTree({Blob("a", "a")}))});
  Scope scope;
  scope.task = true;
  auto first = mgr_->CreateArchive(ctx_, kTask, kSnap, scope, "1", "alice");
  // The clock moves between requests so that each job has its own creation time and the order is
  // not left to a tie.
  now_ += std::chrono::seconds(1);
  auto other = mgr_->CreateArchive(ctx_, kTask, kSnap, scope, "2", "bob");
  now_ += std::chrono::seconds(1);
  auto second = mgr_->CreateArchive(ctx_, kTask, kSnap, scope, "3", "alice");
  ASSERT_TRUE(first && other && second);
  for (const auto& id : {*first, *other, *second}) Finish(id);
  const auto list = mgr_->ListArchives("alice");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, *first);
  EXPECT_EQ(list[1].id, *second);
  EXPECT_THAT(mgr_->ListArchives("mallory"), IsEmpty());
}

// ---- names ------------------------------------------------------------------------------

TEST(CloudArchiveNames, FileNames) {
  // Slashes and backslashes become "_", outer spaces go, and ".zip" is added unless present in any
  // case, so "Backup.ZIP" stays as it is. Blank names and ".." fall back to "archive.zip". The
  // explicit length 4 keeps the NUL inside the view; it is dropped from the result.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  ../x/report ", ".._x_report.zip"}, {"Backup.ZIP", "Backup.ZIP"}, {"..", "archive.zip"},
      {"   ", "archive.zip"},                 {"a\\b", "a_b.zip"},         {std::string_view("n\0ul", 4), "nul.zip"},
      {"report.zip", "report.zip"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SanitizeArchiveFilename(in), want) << in;
}

TEST(CloudArchiveNames, FolderSegments) {
  // Outer spaces go first, then each dot at either end turns into "_": " .Team. " becomes ".Team."
  // and then "_Team_". Characters are replaced one for one, so the seven after "q" give seven
  // underscores; a tab counts as one of them.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" .Team. ", "_Team_"}, {"a/b:c", "a_b_c"}, {"..x..", "__x__"}, {"q\"*<>?|\\", "q_______"}, {"tab\there", "tab_here"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SanitizeZipSegment(in), want) << in;
}

TEST(CloudArchiveNames, JoinDropsEmptyPartsAndSlashes) {
  // Slashes are trimmed at the ends of a part but kept inside it, and a part with nothing left
  // adds no separator.
  EXPECT_EQ(ArchiveJoin({"", "/a/b/"}), "a/b");
  EXPECT_EQ(ArchiveJoin({"Photos", "/"}), "Photos");
  EXPECT_EQ(ArchiveJoin({"/x/", "", "y"}), "x/y");
}

TEST(CloudArchiveNames, ContentDisposition) {
  EXPECT_EQ(AttachmentDisposition("Q1 & Q2.zip"), "attachment; filename*=utf-8''Q1%20&%20Q2.zip");
  // Names are percent-encoded byte by byte from UTF-8, so "ä" gives two codes, %C3%A4. The quote
  // and slash are encoded as well, while "&" stays as it is.
  EXPECT_EQ(AttachmentDisposition("ä\"/.zip"), "attachment; filename*=utf-8''%C3%A4%22%2F.zip");
}

// ---- delivery ---------------------------------------------------------------------------

class CloudArchiveDeliveryTest : public CloudArchiveTest {
 protected:
  void SetUp() override {
    CloudArchiveTest::SetUp();
    PutManifest(kSnap, 1, {Drive(kDriveA, "successful", PutTree({Blob("big.bin", std::string(3000, 'b'))}))});
    Scope scope;
    scope.task = true;
    auto id = mgr_->CreateArchive(ctx_, kTask, kSnap, scope, "Q1 & Q2", "u");
    ASSERT_TRUE(id);
    id_ = *id;
    job_ = Finish(id_);
    ASSERT_EQ(job_.status, kArchiveReady);
    // Measured from the file because ranges count bytes of the zip, which is larger than the
    // 3000-byte body inside it.
    size_ = static_cast<std::int64_t>(fs::file_size(job_.stage_path));
  }

  pellix::http::httptest::ResponseRecorder Get(std::string method, std::string range = "") {
    pellix::http::httptest::ResponseRecorder w;
    auto r = pellix::http::httptest::NewRequest(std::move(method), "/x");
    if (!range.empty()) r.headers.Set("Range", range);
    // Success is expected even for a 416 reply: an HTTP status written to the response is not an
    // error of the call.
    EXPECT_TRUE(mgr_->DownloadArchive(w, r, id_));
    return w;
  }
  // Asks the manager each time, since job_ is a copy taken before any delivery.
  bool Downloaded() { return mgr_->GetArchive(id_)->downloaded; }

  Uuid id_{};
  ArchiveJob job_;
  std::int64_t size_ = 0;
};

TEST_F(CloudArchiveDeliveryTest, FullGetServesTheFileAndMarksItDownloaded) {
  auto w = Get("GET");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(static_cast<std::int64_t>(w.body().size()), size_);
  EXPECT_EQ(w.sent_headers().Get("Content-Type"), "application/zip");
  EXPECT_EQ(w.sent_headers().Get("Content-Disposition"), "attachment; filename*=utf-8''Q1%20&%20Q2.zip");
  EXPECT_EQ(w.sent_headers().Get("Accept-Ranges"), "bytes");
  EXPECT_TRUE(Downloaded());
  // Still listed and downloadable.
  EXPECT_EQ(mgr_->ListArchives("u").size(), 1u);
  EXPECT_EQ(Get("GET").code(), 200);
}

TEST_F(CloudArchiveDeliveryTest, OnlyADeliveryToTheLastByteCounts) {
  EXPECT_EQ(Get("HEAD").code(), 200);
  EXPECT_FALSE(Downloaded()) << "HEAD";
  // Both ends of a range are included, so 0-99 is 100 bytes and stops well short of the end.
  auto w = Get("GET", "bytes=0-99");
  EXPECT_EQ(w.code(), 206);
  EXPECT_EQ(w.body().size(), 100u);
  EXPECT_FALSE(Downloaded()) << "first range";
  w = Get("GET", "bytes=0-9,20-29");
  EXPECT_EQ(w.code(), 206);
  EXPECT_FALSE(Downloaded()) << "two ranges";
  w = Get("GET", fmt::format("bytes={}-", size_ + 10));
  EXPECT_EQ(w.code(), 416);
  EXPECT_FALSE(Downloaded()) << "unsatisfiable";
  // size_ - 1 is the index of the last byte, so this range holds size_ - 100 bytes. It comes last
  // because the earlier checks need the mark still unset.
  w = Get("GET", fmt::format("bytes=100-{}", size_ - 1));
  EXPECT_EQ(w.code(), 206);
  EXPECT_EQ(static_cast<std::int64_t>(w.body().size()), size_ - 100);
  EXPECT_TRUE(Downloaded()) << "the range that ends at the last byte";
}

TEST_F(CloudArchiveDeliveryTest, FailuresComeBackBeforeAnythingIsWritten) {
  pellix::http::httptest::ResponseRecorder w;
  auto r = pellix::http::httptest::NewRequest("GET", "/x");
  auto st = mgr_->DownloadArchive(w, r, testing::U("99999999-0000-4000-8000-000000000000"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kErrArchiveNotFound));
  // An untouched response lets the caller still send its own error reply. The same recorder is
  // reused below, so the later check covers all three failures.
  EXPECT_FALSE(w.HeaderWritten());

  // The job stays ready while its file is gone, so the failure comes from opening the file and not
  // from the job's state.
  ASSERT_TRUE(fs::remove(job_.stage_path));
  st = mgr_->DownloadArchive(w, r, id_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("open staging file: "));
  // A link planted in the file's place is not followed.
  std::ofstream(tmp_ / "secret") << "secret";
  fs::create_symlink(tmp_ / "secret", job_.stage_path);
  st = mgr_->DownloadArchive(w, r, id_);
  ASSERT_FALSE(st);
  EXPECT_FALSE(w.HeaderWritten());
}

TEST_F(CloudArchiveTest, DownloadOfAJobInProgressIsNotReady) {
  const std::optional<Uuid> id = StartHeldJob("p");
  pellix::http::httptest::ResponseRecorder w;
  auto st = mgr_->DownloadArchive(w, pellix::http::httptest::NewRequest("GET", "/x"), *id);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "xqsbackup: archive: not ready: status=inProgress");
  // Ends the held download, which would otherwise wait for its context.
  ASSERT_TRUE(mgr_->CancelArchive(*id));
}

// ---- expiry and orphans -----------------------------------------------------------------

TEST_F(CloudArchiveTest, ExpiredJobsGoAtTheFirstSweepAfterTheirExpiry) {
  PutManifest(kSnap, 1, {Drive(kDriveA, "successful", PutTree({Blob("a", "a")}))});
  Scope scope;
  scope.task = true;
  auto id = mgr_->CreateArchive(ctx_, kTask, kSnap, scope, "e", "u");
  ASSERT_TRUE(id);
  const auto job = Finish(*id);
  ASSERT_EQ(job.status, kArchiveReady);
  const auto expiry = now_ + std::chrono::hours(24);
  // The sweep takes its time as an argument, so now_ need not move. This value equals the job's
  // expiry exactly, and an equal time is not yet past it.
  mgr_->CleanupExpired(expiry);
  EXPECT_TRUE(mgr_->GetArchive(*id)) << "the sweep needs a time strictly after the expiry";
  EXPECT_TRUE(fs::exists(job.stage_path));
  mgr_->CleanupExpired(expiry + std::chrono::seconds(1));
  EXPECT_FALSE(mgr_->GetArchive(*id));
  EXPECT_FALSE(fs::exists(StageDir(*id)));
  EXPECT_TRUE(Logged("archive cleanup: reaped expired archive " + tvorm::ToString(*id)));
}

TEST_F(CloudArchiveTest, OrphanReapRemovesOnlyUnknownUuidFolders) {
  PutManifest(kSnap, 1, {Drive(kDriveA, "successful", PutTree({Blob("a", "a")}))});
  Scope scope;
  scope.task = true;
  auto live = mgr_->CreateArchive(ctx_, kTask, kSnap, scope, "live", "u");
  ASSERT_TRUE(live);
  Finish(*live);
  const std::string root = mount_ + "/.srv/.tavix-drive/.xqsbackup-archives";
  const std::string orphan = root + "/0c000000-0000-4000-8000-000000000003";
  // The nested folder and file show that an orphan is removed with everything below it.
  fs::create_directories(orphan + "/inner");
  std::ofstream(orphan + "/inner/old.zip") << "old";
  fs::create_directories(root + "/tmp");
  fs::create_directories(tmp_ / "victim");
  std::ofstream(tmp_ / "victim" / "keep") << "keep";
  // Has a valid id as its name but is a link. Neither the link nor the folder it points to may be
  // touched.
  fs::create_directory_symlink(tmp_ / "victim", root + "/0d000000-0000-4000-8000-000000000004");
  std::ofstream(root + "/0e000000-0000-4000-8000-000000000005") << "a file";

  auto n = mgr_->ReapOrphans();
  ASSERT_TRUE(n) << n.error().message();
  // Of the five entries only the real folder with an unknown id goes: "tmp" is no id, the link and
  // the plain file are not folders, and the live job is known to the manager.
  EXPECT_EQ(*n, 1);
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_TRUE(fs::exists(root + "/tmp"));
  EXPECT_TRUE(fs::exists(tmp_ / "victim" / "keep"));
  EXPECT_TRUE(fs::is_symlink(root + "/0d000000-0000-4000-8000-000000000004"));
  EXPECT_TRUE(fs::exists(root + "/0e000000-0000-4000-8000-000000000005"));
  EXPECT_TRUE(fs::exists(StageDir(*live))) << "a known job's folder stays";
  EXPECT_TRUE(Logged("archive orphan reap: removed 1 staging dir(s)"));

  pools_->fail = pellix::Error("no pools");
  EXPECT_EQ(mgr_->ReapOrphans().error().message(), "xqsbackup: archive: list pools for orphan reap: no pools");
}

TEST_F(CloudArchiveTest, AReadyPoolsRequestReapsOrphansInTheBackground) {
  const std::string orphan = mount_ + "/.srv/.tavix-drive/.xqsbackup-archives/0c000000-0000-4000-8000-000000000003";
  // Made after SetUp has started the manager, so the clean-up is owed to the request below.
  fs::create_directories(orphan);
  auto callback = ArchivePoolReadyCallback(mgr_);
  callback(ctx_, {});
  // Nobody calls ReapOrphans: the request alone has the clean-up remove the folder.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return !fs::exists(orphan); }));
  // Polled separately because the log line may come a moment after the folder has gone.
  EXPECT_TRUE(pellix::testing::Eventually([&] { return Logged("archive orphan reap: removed 1 staging dir(s)"); }));
}

TEST_F(CloudArchiveTest, ReapRequestsWaitForAReadyPool) {
  pools_->ready = false;
  // Compared as a difference, so listings made before the request do not matter.
  const int before = pools_->Lists();
  auto callback = ArchivePoolReadyCallback(mgr_);
  callback(ctx_, {});
  // Without this wait Shutdown could stop the loop before it looked at the request, and the test
  // would prove nothing.
  pools_->WaitReadyAsks(1);
  mgr_->Shutdown();  // the loop has answered the request by now, or will not
  EXPECT_EQ(pools_->Lists(), before) << "no pool ready: nothing is listed";
}

TEST_F(CloudArchiveTest, ConstructorChecksItsParts) {
  // The configuration has no logger in any of the three calls, so the first two messages also show
  // that the pool lister and the browse service are checked before it.
  ArchiveConfig cfg;
  EXPECT_EQ(ArchiveManager::New(nullptr, svc_, cfg).error().message(), "xqsbackup: archive: pool lister must not be nil");
  EXPECT_EQ(ArchiveManager::New(pools_, nullptr, cfg).error().message(),
            "xqsbackup: archive: browse service must not be nil");
  EXPECT_EQ(ArchiveManager::New(pools_, svc_, cfg).error().message(), "xqsbackup: archive: logger must not be nil");
}

}  // namespace
}  // namespace tavix::xqsbackup
