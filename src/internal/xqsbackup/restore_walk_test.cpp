// Restoring snapshots into temporary drives through the restore worker driven as the run
// drives it: what lands where (in place, restore folders, target drives, name clashes),
// folder metadata applied after the contents, planted links never followed, item and
// folder events, error lists, drive stops, progress, and the ACL rebase candidates.
#include "internal/xqsbackup/restore_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "internal/xqsbackup/browsefixture_test.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/xqs/xqs.h"

namespace tavix::xqsbackup {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using testing::U;

// These ids stay the same for every run in a test, so two runs share one snapshot id and one
// error-list path, "<restoration id>/<drive id>.csv". That is why Publish invalidates the snapshot
// and Make clears the error folder.
const Uuid kSnap = U("a1000000-0000-4000-8000-000000000001");
const Uuid kRestoration = U("c0000000-0000-4000-8000-0000000000aa");

// Binary mode keeps the byte order mark and line ends as written. A file that cannot be opened
// reads as an empty string, so a comparison with expected text fails instead of throwing.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Splits at line feeds without making an empty last entry for a closing one: "a\nb\n" gives "a"
// and "b", because start then equals the size and the loop ends. Row counts in the tests therefore
// include the CSV header but no phantom row.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Everything the worker reports, in arrival order.
struct Recorder {
  // The hooks are called from the walking thread, file workers, finishers and the progress
  // publisher, so they append under this lock. The tests read the vectors without it, which holds
  // only once Run has waited for those threads.
  std::mutex mu;
  std::vector<std::string> events;       // "<op> <name>[ codes][ list]"
  std::vector<std::pair<std::string, int>> progress;  // "<drive-or-item>", pct
  std::vector<std::string> drives_done;  // drive names
  std::vector<std::string> restored;     // file activity paths
  void Add(std::string e) {
    std::lock_guard l(mu);
    events.push_back(std::move(e));
  }
};

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

// Fixture of the worker tests. Publish stores a snapshot, Make builds a worker with recording
// hooks, and Run takes that worker through the steps of a restoration. Tests that call Visit or
// RecordWarning directly use Make alone, so no target is registered and no progress is published
// there.
class RestoreRun : public testing::BrowseFixture {
 protected:
  void SetUp() override {
    BrowseFixture::SetUp();
    drive_a_ = (tmp_ / "A").string();
    drive_b_ = (tmp_ / "B").string();
    // This folder lies beside the drives and not in one of them, so whatever turns up in it was
    // written through a link that leaves a drive.
    outside_ = (tmp_ / "outside").string();
    fs::create_directories(drive_a_);
    fs::create_directories(drive_b_);
    fs::create_directories(outside_);
    // The path is only named here and not created, so a test can check that a run without failures
    // leaves no error folder behind.
    errors_ = (tmp_ / "errors").string();
  }

  // Stores the body under the key of its SHA-256 and returns a node that refers to it, so the
  // restore finds the content. The owner is not zero, which keeps the owner defaulting out of the
  // tests that do not ask for it.
  TreeNode Blob(const std::string& name, const std::string& body) {
    const std::string sha = Sha256OfBytes(body);
    store_->Put(*BlobKey(sha, kTask), body);
    TreeNode n;
    n.name = name;
    n.type = std::string(kNodeTypeFile);
    n.content = ShaRef(sha);
    n.size = static_cast<std::int64_t>(body.size());
    n.mode = 0640;
    n.uid = 1234;
    n.gid = 55;
    n.mtime = 1600000000;
    return n;
  }
  // The size is the sum of the bytes beneath the folder and has to be given by the caller. The
  // time differs from that of the files, so a folder whose stored time was not applied last is
  // noticed.
  TreeNode Dir(const std::string& name, const std::string& sha, std::uint32_t mode = 0750, std::int64_t size = 0) {
    TreeNode n = testing::DirNode(name, sha);
    n.size = size;
    n.mode = kModeDir | mode;
    n.uid = 1234;
    n.gid = 55;
    n.mtime = 1500000000;
    return n;
  }
  // The record a tree keeps of its own folder. Mode, owner and time follow the same pattern as
  // Dir, so a folder's entry in its parent and its own record agree when both get the same mode
  // and size.
  TreeMeta Self(std::uint32_t mode = 0750, std::int64_t size = 0) {
    TreeMeta m;
    m.size = size;
    m.mode = kModeDir | mode;
    m.uid = 1234;
    m.gid = 55;
    m.mtime = 1500000000;
    return m;
  }

  // Drive A: /docs/ (0700) with a.txt, =cmd.txt, sub/ with b.txt; /top.txt; /link -> docs
  // Drive B: /x.txt
  void Publish(std::uint32_t root_uid = 2000) {
    // Trees are built from the innermost outwards, because a parent's node needs the hash that
    // PutTree returns for the child. Sizes add up the same way: sub holds 10 bytes, and docs holds
    // 3 + 5 + 10 = 18.
    const std::string sub = PutTree({Blob("b.txt", "bbbbbbbbbb")}, Self(0750, 10));
    const std::string docs =
        PutTree({Blob("=cmd.txt", "cmd"), Blob("a.txt", "alpha"), Dir("sub", sub, 0750, 10)}, Self(0700, 18));
    TreeNode link = testing::LinkNode("link", "docs");
    const std::string root_a = PutTree({Dir("docs", docs, 0700, 18), link, Blob("top.txt", "top")}, Self());
    const std::string root_b = PutTree({Blob("x.txt", "xx")}, Self());
    // 21 is the byte total of the drive, the 18 bytes of docs and the 3 of top.txt. Progress is
    // measured against such totals, so a changed body needs its sums changed here too.
    auto a = Drive(kDriveA, "successful", root_a, 6, 21);
    a.drive_name = "Photos";
    a.drive_root_uid = root_uid;
    a.drive_root_gid = 77;
    auto b = Drive(kDriveB, "successful", root_b, 1, 2);
    // The two drive names differ in case only. They stay distinct keys in the recorded progress,
    // but clash as sub-folder names of one target drive.
    b.drive_name = "photos";
    PutManifest(kSnap, 1, {a, b});
    // The manifest is put again under the same snapshot id when a test publishes twice, so what
    // the service holds for that id is dropped before it is read back.
    svc_->InvalidateSnapshot(kTask, kSnap);
    snapshot_ = *svc_->GetSnapshot(ctx_, kTask, kSnap);
  }

  // The tests fill this with designated initialisers, which must follow the order of declaration,
  // so moving a member breaks their compilation. Untouched defaults mean a run over whole drives,
  // in place, with two file workers, error lists on and existing files overwritten.
  struct Options {
    std::string scope_type = "drives";
    std::vector<Uuid> drives;
    std::vector<ItemID> items;
    std::optional<std::string> restore_path;
    Uuid target{};
    int workers = 2;
    bool error_lists = true;
    std::function<std::string(const pellix::Error&)> reason_code;
    // Called when workers and finishers are done and progress has stopped, but before
    // FinalizeRemaining, so a test can change the disk between the restored contents and the last
    // folder metadata.
    std::function<void(RestoreWorker&)> before_finalize;
    std::string conflict = "overwrite";
    std::function<pellix::Result<bool>(const pellix::Context&, const RestoreFileRequest&)> restore_file;
    // Called with each restored item's destination, on the thread that restored it.
    std::function<void(const std::string&)> on_restored;
  };

  // Goes through the snapshot and not through the ids, so the result is in snapshot order, a
  // repeated id gives one entry and an id the snapshot lacks gives none.
  std::vector<RestoreDriveScope> DriveScopes(const std::vector<Uuid>& ids) {
    std::vector<RestoreDriveScope> out;
    for (const auto& d : *snapshot_->drives) {
      if (std::ranges::find(ids, d.drive_id) != ids.end()) out.push_back({d.drive_id, d.drive_type, d.drive_name, d.total_size});
    }
    return out;
  }

  // A worker for the options, not yet started.
  void Make(const Options& o) {
    // A second run in the same test uses the same restoration id and thus the same list files.
    // Removing them keeps rows of the earlier run out of the later row counts.
    fs::remove_all(errors_);
    RestoreWorkerConfig cfg;
    cfg.ctx = run_ctx_;
    cfg.row.id = kRestoration;
    cfg.row.task_id = kTask;
    cfg.row.source_snapshot_id = kSnap;
    cfg.row.scope_type = o.scope_type;
    cfg.row.conflict_resolution = o.conflict;
    cfg.row.restore_path = o.restore_path;
    cfg.snapshot = snapshot_;
    std::vector<Uuid> drive_ids = o.drives;
    // In the items scope the drives follow from the selected ids, each drive once and in the order
    // first met. An id that does not decode adds no drive but still goes to the worker in
    // item_ids.
    if (o.scope_type == "items") {
      for (const auto& id : o.items) {
        if (auto d = DecodeItemID(id); d && std::ranges::find(drive_ids, d->drive_id) == drive_ids.end()) {
          drive_ids.push_back(d->drive_id);
        }
      }
    }
    cfg.drives = DriveScopes(drive_ids);
    cfg.item_ids = o.items;
    cfg.target_drive_id = o.target;
    if (!o.target.is_nil()) {
      std::vector<DriveEntry> entries;
      for (const auto& d : *snapshot_->drives) {
        if (std::ranges::find(drive_ids, d.drive_id) != drive_ids.end()) entries.push_back(d);
      }
      // Sub-folders are left out in just one case: a single drive restored into itself outside the
      // task scope. B into B lands directly in the restore folder, while A into B, or A and B into
      // B, get one sub-folder per source drive.
      if (o.scope_type == "task" || drive_ids.size() != 1 || drive_ids[0] != o.target) {
        cfg.drive_folders = DriveFolderNames(entries);
      }
    }
    cfg.file_workers = o.workers;
    cfg.error_log_root = o.error_lists ? errors_ : "";
    // A fixed suffix makes the name of a suffixed restore folder predictable; left empty, it would
    // depend on the start time and the local time zone.
    cfg.folder_suffix = "03-14-2025_09-05-07";
    cfg.log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, log_);
    // With this environment set, bodies and links that no hook restores are read from the
    // fixture's store. Without it those items would fail as not available.
    BodyRestorer env;
    env.store = store_.get();
    env.task_id = kTask;
    cfg.body = env;
    auto& h = cfg.hooks;
    h.notifier = true;
    // When the test gives no function the hook stays unset, and the worker falls back to
    // "E_UNKNOWN".
    h.reason_code = o.reason_code;
    // The locked set is looked up on every call and before the known drives, so a test locks a
    // drive by inserting its id ahead of the run. An unknown drive fails with the same error.
    h.drive_root = [this](const Uuid& d) -> pellix::Result<std::string> {
      if (locked_.contains(d)) return pellix::Fail(kErrDriveLocked);
      if (d == kDriveA) return drive_a_;
      if (d == kDriveB) return drive_b_;
      return pellix::Fail(kErrDriveLocked);
    };
    h.walk_path = [this](const Uuid& d, std::string_view dir) { return svc_->WalkPath(ctx_, *snapshot_, dir, kTask, d); };
    // The inner block releases the recorder's lock before the test's callback runs. The mutex is
    // not recursive, so a callback that recorded something would otherwise block itself.
    h.report_restored = [this, on = o.on_restored](const std::string& p) {
      {
        std::lock_guard l(rec_.mu);
        rec_.restored.push_back(p);
      }
      if (on) on(p);
    };
    // Gives the tail of an event line, such as " [E_STORAGE_FULL] <list path>". The path is left
    // out when empty, while the brackets stay even without codes.
    auto codes_list = [](const std::vector<std::string>& c, const std::string& list) {
      return " [" + Join(c) + "]" + (list.empty() ? "" : " " + list);
    };
    h.on_item_in_progress = [this](const RestoreItemEvent& e) { rec_.Add("progress " + e.subject + " " + e.name); };
    h.on_item_successful = [this](const RestoreItemEvent& e) { rec_.Add("ok " + e.subject + " " + e.name); };
    h.on_item_partially_successful = [this, codes_list](const RestoreItemEvent& e, const std::vector<std::string>& c,
                                                        const std::string& list) {
      rec_.Add("partial " + e.subject + " " + e.name + codes_list(c, list));
    };
    h.on_item_failed = [this, codes_list](const RestoreItemEvent& e, const std::vector<std::string>& c,
                                          const std::string& list) {
      rec_.Add("failed " + e.subject + " " + e.name + codes_list(c, list));
    };
    h.on_item_progress = [this](const RestoreItemEvent& e, int pct) {
      std::lock_guard l(rec_.mu);
      rec_.progress.emplace_back(e.name, pct);
    };
    h.on_drive_progress = [this](const RestoreDriveScope& d, int pct) {
      std::lock_guard l(rec_.mu);
      rec_.progress.emplace_back(d.name, pct);
    };
    h.on_drive_done = [this](const RestoreDriveScope& d, const std::optional<pellix::Error>& cause,
                             const std::string& list) {
      std::lock_guard l(rec_.mu);
      // The entry is the drive name, then the cause in brackets if the drive was locked, then the
      // error-list path if there is one. A drive without failures is therefore recorded by its
      // name alone.
      rec_.drives_done.push_back(d.name + (cause ? " (" + cause->message() + ")" : "") + (list.empty() ? "" : " " + list));
    };

    // Assigned only when the test supplies one; otherwise the unset hook lets the bodies go
    // through the environment set above.
    if (o.restore_file) h.restore_file = o.restore_file;
    // Replacing the worker destroys the one of an earlier run, and its destructor waits for any
    // threads it still has.
    worker_ = std::make_unique<RestoreWorker>(std::move(cfg));
    drive_ids_ = drive_ids;
  }

  // Drives the worker through the steps of a run; the walk's status.
  pellix::Status Run(const Options& o) {
    // Returns the status of the walk and not the outcome of the items: a run whose items failed
    // still returns success, and the tests read those failures from the counters, events and
    // lists.
    Make(o);
    auto& w = *worker_;
    const auto& drive_ids = drive_ids_;
    auto stop = w.StartProgress();
    w.AnnounceItems(o.items);
    // Nested and repeated ids are dropped for the walk, so a file inside a selected folder is not
    // restored twice. Announcing and registering still get the full list, since a nested item has
    // events of its own.
    const auto top = WithoutNestedItems(o.items);
    w.RegisterTargets(DriveScopes(drive_ids), top, o.items);
    // One member is filled according to the scope type, and the others stay empty.
    Scope scope;
    if (o.scope_type == "task") scope.task = true;
    if (o.scope_type == "drives") scope.drives = o.drives;
    if (o.scope_type == "items") scope.item_ids = top;
    // The walk runs under run_ctx_, so a test that cancels that context ends it with an error.
    // File bodies may still be running on the workers when this returns, hence the waits that
    // follow.
    auto walk = svc_->ExpandScope(run_ctx_, *snapshot_, scope, w.ScopeOptionsForWalk(), w.Visitor(), kTask);
    w.WaitFiles();
    w.WaitFinishers();
    stop();
    // Nothing of the worker runs on other threads at this point, so the callback can alter the
    // drive without racing a restore.
    if (o.before_finalize) o.before_finalize(w);
    w.FinalizeRemaining();
    // The walk's error is kept because two later steps depend on it: the deferred folder events
    // take it, and FailUnwalked runs only when there is one.
    std::optional<pellix::Error> walk_err;
    if (!walk) walk_err = walk.error();
    w.EmitDeferredFolders(walk_err);
    w.FlushAllErrorLogs();
    if (walk_err) w.FailUnwalked(*walk_err);
    // The lists are closed after the last step that can report a failure.
    w.CloseAllErrorLogs();
    // The returned stop acts once, so this second call does nothing; it covers the place where a
    // run stops its publisher at the very end.
    stop();
    return walk;
  }

  // Dereferences the result without a check, so the path given must be one that can be encoded.
  ItemID Id(const Uuid& drive, std::string_view path) { return *EncodeItemID(drive, path); }

  // Reads as an empty text when the drive has no list. The worker must have flushed or closed its
  // lists first.
  std::string ErrorList(const Uuid& drive) {
    return Slurp(fs::path(errors_) / RestorationDriveErrorListPath(kRestoration, drive));
  }

  pellix::testing::TempDir tmp_{"restorewalk"};
  std::string drive_a_, drive_b_, outside_, errors_;
  SnapshotPtr snapshot_;
  // Kept apart from ctx_, which reads the snapshot, so cancelling the run does not disturb the
  // fixture's own calls.
  pellix::Context run_ctx_ = pellix::Context::Background();
  // Declared before worker_ and so destroyed after it: the worker's destructor waits for threads
  // whose hooks still append here.
  Recorder rec_;
  std::unique_ptr<RestoreWorker> worker_;
  std::vector<Uuid> drive_ids_;
  std::set<Uuid> locked_;
};

// Looks at the link itself and not at what it leads to, which the tests with planted links depend
// on. A missing path fails the test and returns a structure of zeros.
struct stat Lstat(const std::string& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// ---- whole drives ----

TEST_F(RestoreRun, DrivesInPlaceBringBackRemovedItemsAndKeepAddedOnes) {
  Publish();
  // Since the backup: top.txt was removed, docs/a.txt changed, a new file was added.
  fs::create_directories(fs::path(drive_a_) / "docs");
  std::ofstream(fs::path(drive_a_) / "docs" / "a.txt") << "changed";
  std::ofstream(fs::path(drive_a_) / "added.txt") << "new";

  // The default conflict setting is to overwrite, so the changed a.txt is expected to get its old
  // content back. added.txt is not in the snapshot, and a restore removes nothing.
  ASSERT_TRUE(Run({.drives = {kDriveA, kDriveB}}));

  EXPECT_EQ(Slurp(fs::path(drive_a_) / "top.txt"), "top");
  EXPECT_EQ(Slurp(fs::path(drive_a_) / "docs" / "a.txt"), "alpha");
  EXPECT_EQ(Slurp(fs::path(drive_a_) / "docs" / "sub" / "b.txt"), "bbbbbbbbbb");
  EXPECT_EQ(Slurp(fs::path(drive_a_) / "added.txt"), "new");
  EXPECT_EQ(Slurp(fs::path(drive_b_) / "x.txt"), "xx");
  char buf[64] = {};
  // readlink adds no terminator. Holding back one byte of the zeroed buffer leaves a zero after
  // the text for the string comparison.
  ASSERT_GT(::readlink((fs::path(drive_a_) / "link").c_str(), buf, sizeof(buf) - 1), 0);
  EXPECT_STREQ(buf, "docs");

  // Folder metadata is applied after the contents: mode, owner and the stored time.
  const auto docs = Lstat(drive_a_ + "/docs");
  EXPECT_EQ(docs.st_mode & 07777, 0700u);
  EXPECT_EQ(docs.st_uid, 1234u);
  EXPECT_EQ(docs.st_gid, 55u);
  // Creating a child changes the time of its folder, so the stored time survives only if it is set
  // after the last entry has been placed. The owner checks need a process that may change owners.
  EXPECT_EQ(docs.st_mtime, 1500000000);
  const auto file = Lstat(drive_a_ + "/docs/a.txt");
  EXPECT_EQ(file.st_uid, 1234u);

  EXPECT_EQ(worker_->Processed(), 8);  // 6 entries of A below its root... and x.txt
  EXPECT_EQ(worker_->Failed(), 0);
  // The seven are docs, =cmd.txt, a.txt, sub, b.txt, link and top.txt. The root of the drive is
  // not counted as an item.
  EXPECT_EQ(worker_->DriveStats(kDriveA).processed, 7);
  EXPECT_THAT(rec_.drives_done, UnorderedElementsAre("Photos", "photos"));
  EXPECT_THAT(rec_.events, IsEmpty());  // no item events outside the items scope
  EXPECT_TRUE(worker_->AllTargetsDone());
  EXPECT_THAT(worker_->PendingDriveIDs(), IsEmpty());
  // Without failures no error list exists.
  EXPECT_FALSE(worker_->AnyDriveHasErrors());
  EXPECT_FALSE(fs::exists(errors_));
  // Restored folders and written files are reported to file activity; links are not.
  EXPECT_EQ(rec_.restored.size(), 7u);
}

TEST_F(RestoreRun, LockedDriveFailsEachItemAndReportsItsCause) {
  Publish();
  locked_.insert(kDriveB);
  // A locked drive is no error of the walk, so the run succeeds and the other drive is restored in
  // full.
  ASSERT_TRUE(Run({.drives = {kDriveA, kDriveB}}));
  const auto b = worker_->DriveStats(kDriveB);
  ASSERT_TRUE(b.fail_cause.has_value());
  EXPECT_TRUE(pellix::Is(*b.fail_cause, kErrDriveLocked));
  // x.txt is the one item of the drive, so the failed root lookup is counted once.
  EXPECT_EQ(b.failed, 1);
  EXPECT_EQ(worker_->DriveStats(kDriveA).failed, 0);
  EXPECT_THAT(ErrorList(kDriveB), HasSubstr("resolve drive root: xqsbackup: drive is locked"));
  EXPECT_THAT(rec_.drives_done,
              UnorderedElementsAre("Photos", "photos (resolve drive root: xqsbackup: drive is locked) " +
                                                 RestorationDriveErrorListPath(kRestoration, kDriveB)));
}

TEST_F(RestoreRun, DriveProgressRisesOnlyAndEndsAtHundred) {
  Publish();
  ASSERT_TRUE(Run({.drives = {kDriveA, kDriveB}, .workers = 1}));
  std::map<std::string, int> last;
  for (const auto& [name, pct] : rec_.progress) {
    auto it = last.find(name);
    if (it != last.end()) {
      // Strictly greater: a percentage published twice for the same drive would fail here as well
      // as one that falls.
      EXPECT_GT(pct, it->second) << name;
    }
    last[name] = pct;
  }
  // Indexing adds a zero for a drive that never reported, so missing progress fails this check
  // too.
  EXPECT_EQ(last["Photos"], 100);
  EXPECT_EQ(last["photos"], 100);
}

// A root-owned item goes to the drive root's owner the snapshot records, else to the
// owner of the destination drive's root as it is now; never to a fixed user.
TEST_F(RestoreRun, OwnerZeroTakesTheRecordedRootOwnerElseTheDestinationRootsOwner) {
  struct Case {
    std::string name;
    std::uint32_t recorded;  // drive_root_uid of the snapshot
    Uuid target;             // nil: into its own drive
    std::uint32_t want;
  };
  const std::vector<Case> cases = {
      {"recorded", 2000, Uuid{}, 2000},
      {"recorded, into another drive", 2000, kDriveA, 2000},
      {"not recorded, its own drive", 0, Uuid{}, 3100},
      {"not recorded, into another drive", 0, kDriveA, 3200},
  };
  // All cases share one snapshot id and the same two folders, so drives, owners and manifest are
  // set up anew each time. The two roots get different owners, 3100 for B and 3200 for A, to show
  // which root was read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& d : {drive_a_, drive_b_}) {
      fs::remove_all(d);
      fs::create_directories(d);
    }
    ASSERT_EQ(::chown(drive_b_.c_str(), 3100, 3100), 0) << errno;
    ASSERT_EQ(::chown(drive_a_.c_str(), 3200, 3200), 0) << errno;
    TreeNode x = Blob("x.txt", "xx");
    // Only the user id is zero and up for replacement. The group id 9 has to come through
    // unchanged, which the last check of the loop covers.
    x.uid = 0;
    x.gid = 9;
    const std::string root_b = PutTree({x}, Self());
    auto b = Drive(kDriveB, "successful", root_b, 1, 2);
    b.drive_root_uid = c.recorded;
    // The manifest holds drive B alone. When A is the target, its owner 3200 can therefore only
    // come from the folder on disk.
    PutManifest(kSnap, 1, {b});
    svc_->InvalidateSnapshot(kTask, kSnap);
    snapshot_ = *svc_->GetSnapshot(ctx_, kTask, kSnap);
    if (c.target.is_nil()) {
      ASSERT_TRUE(Run({.drives = {kDriveB}}));
    } else {
      ASSERT_TRUE(Run({.drives = {kDriveB}, .restore_path = "Restored", .target = c.target}));
    }
    std::optional<fs::path> found;
    // The file lies at the drive root or below a restore folder and a sub-folder, depending on the
    // case, so it is searched for by name.
    for (const auto& e : fs::recursive_directory_iterator(c.target.is_nil() ? drive_b_ : drive_a_)) {
      if (e.path().filename() == "x.txt") found = e.path();
    }
    ASSERT_TRUE(found);
    const auto st = Lstat(found->string());
    EXPECT_EQ(st.st_uid, c.want);
    EXPECT_EQ(st.st_gid, 9u);
  }
}

// ---- links planted in the drive ----

TEST_F(RestoreRun, PlantedLinkUnderTheDriveIsNeverFollowed) {
  Publish();
  // Someone replaced docs with a link that leaves the drive.
  fs::create_directory_symlink(outside_, fs::path(drive_a_) / "docs");

  // The run succeeds although items fail: an item that cannot be placed is recorded, and the walk
  // goes on to its siblings.
  ASSERT_TRUE(Run({.drives = {kDriveA}}));

  EXPECT_TRUE(fs::is_empty(outside_));
  EXPECT_TRUE(fs::is_symlink(fs::path(drive_a_) / "docs"));
  EXPECT_EQ(Slurp(fs::path(drive_a_) / "top.txt"), "top");
  // docs, its two files, sub and b.txt failed; the rest restored.
  EXPECT_EQ(worker_->DriveStats(kDriveA).failed, 5);
  EXPECT_EQ(worker_->Failed(), 5);
  const auto lines = Lines(ErrorList(kDriveA));
  // One header row and one row for each of the five failed items.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "\xEF\xBB\xBFTime,Path,FileName,Reason,Details");
  // docs is handled on the walking thread before anything beneath it is visited, so its row comes
  // first, whatever the file workers do.
  EXPECT_THAT(lines[1], HasSubstr(",docs,docs,"));
  // The on-disk drive root never shows in the list.
  for (const auto& l : lines) EXPECT_THAT(l, ::testing::Not(HasSubstr(drive_a_))) << l;
  // A failing file named =cmd.txt cannot run as a formula.
  bool cmd = false;
  for (const auto& l : lines) cmd = cmd || l.find(",'=cmd.txt,") != std::string::npos;
  EXPECT_TRUE(cmd);
  EXPECT_EQ(worker_->ErrorListPathFor(kDriveA), RestorationDriveErrorListPath(kRestoration, kDriveA));
  EXPECT_THAT(rec_.drives_done, ElementsAre("Photos " + RestorationDriveErrorListPath(kRestoration, kDriveA)));
}

TEST_F(RestoreRun, PlantedLinkAsTheRestoreFolderIsNotWrittenThrough) {
  Publish();
  fs::create_directory_symlink(outside_, fs::path(drive_a_) / "Restored");
  ASSERT_TRUE(Run({.drives = {kDriveA}, .restore_path = "Restored"}));
  EXPECT_TRUE(fs::is_empty(outside_));
  // The name is taken, so the restore goes into the suffixed sibling.
  EXPECT_EQ(Slurp(fs::path(drive_a_) / "Restored_03-14-2025_09-05-07" / "top.txt"), "top");
}

TEST_F(RestoreRun, RestoreFolderSwappedForALinkDuringTheRunIsNotWrittenThrough) {
  struct Case {
    const char* name;
    Uuid target;
  };
  // With no target the restore folder lies in drive A and receives the items directly. With B as
  // target it lies in B and the items go one level deeper, into "Photos", so the swap is tried
  // above both landing folders.
  for (const Case& c : {Case{"into its own drive", Uuid{}}, Case{"into a target drive", kDriveB}}) {
    SCOPED_TRACE(c.name);
    Publish();
    // The earlier case leaves a moved folder and a link behind, which would take the names this
    // case needs.
    fs::remove_all(drive_a_);
    fs::remove_all(drive_b_);
    fs::remove_all(outside_);
    fs::create_directories(drive_a_);
    fs::create_directories(drive_b_);
    // What the link leads to holds a folder named like the drive's sub-folder.
    fs::create_directories(fs::path(outside_) / "Photos");
    // Sets 0755 outright, whatever the process's umask, so the mode check after the run can tell
    // whether the restore changed this folder through the link.
    fs::permissions(fs::path(outside_) / "Photos", fs::perms::owner_all | fs::perms::group_read |
                                                       fs::perms::group_exec | fs::perms::others_read |
                                                       fs::perms::others_exec);
    const fs::path made = fs::path(c.target.is_nil() ? drive_a_ : drive_b_) / "Restored";
    // After the first folder is restored, a user of the drive moves the new restore
    // folder away and puts a link leading out of the drive in its place.
    std::once_flag once;
    // The callback comes for every restored folder and file, possibly on different threads, while
    // the swap must happen once: a second rename would move the link instead of the folder.
    auto swap = [&](const std::string&) {
      std::call_once(once, [&] {
        fs::rename(made, made.parent_path() / "Moved");
        fs::create_directory_symlink(outside_, made);
      });
    };
    ASSERT_TRUE(Run({.drives = {kDriveA}, .restore_path = "Restored", .target = c.target, .workers = 1,
                     .on_restored = swap}));
    EXPECT_TRUE(fs::is_symlink(made));
    EXPECT_TRUE(fs::is_empty(fs::path(outside_) / "Photos"));
    // The one entry is the "Photos" folder made above; a second one would have been created
    // through the link.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 1);
    EXPECT_EQ(Lstat(outside_ + "/Photos").st_mode & 07777, 0755u);
    // Both folders were made the same way under the same umask, so their modes agree unless the
    // run changed one of them.
    EXPECT_EQ(Lstat(outside_).st_mode & 07777, Lstat(drive_a_).st_mode & 07777);
    // The items after the swap failed instead.
    EXPECT_GT(worker_->DriveStats(kDriveA).failed, 0);
  }
}

// ---- placement ----

TEST_F(RestoreRun, RestoreFolderThatExistsGetsTheTimeSuffix) {
  Publish();
  fs::create_directories(fs::path(drive_a_) / "Restored");
  ASSERT_TRUE(Run({.drives = {kDriveA}, .restore_path = "Restored"}));
  const fs::path into = fs::path(drive_a_) / "Restored_03-14-2025_09-05-07";
  EXPECT_EQ(Slurp(into / "docs" / "a.txt"), "alpha");
  // The folder that was there already must stay as it was, not be merged with the restored items.
  EXPECT_TRUE(fs::is_empty(fs::path(drive_a_) / "Restored"));
  // The new restore folder is given to the drive root owner with mode 0770.
  const auto st = Lstat(into.string());
  EXPECT_EQ(st.st_mode & 07777, 0770u);
  EXPECT_EQ(st.st_uid, 2000u);
  EXPECT_EQ(st.st_gid, 77u);
  EXPECT_TRUE(Logged("exists on drive"));
}

TEST_F(RestoreRun, RestoreFolderWithRootOwnerZeroOnlyGetsItsMode) {
  Publish(/*root_uid=*/0);
  // A recorded root owner of zero gives no owner to hand the folder to, so it keeps the user of
  // the process that created it, while the mode is still set.
  ASSERT_TRUE(Run({.drives = {kDriveA}, .restore_path = "R"}));
  const auto st = Lstat(drive_a_ + "/R");
  EXPECT_EQ(st.st_mode & 07777, 0770u);
  EXPECT_EQ(st.st_uid, ::getuid());
}

TEST_F(RestoreRun, RestoreFolderNameMustBeOneName) {
  Publish();
  for (const std::string bad : {"../escape", "a/b", ".."}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(Run({.drives = {kDriveB}, .restore_path = bad}));
    // The run goes through and the drive's one item fails, because there is no landing folder to
    // put it in.
    EXPECT_EQ(worker_->DriveStats(kDriveB).failed, 1);
    // This is where "../escape" would lead from drive B. The next check makes sure the restore
    // does not fall back to the drive root either.
    EXPECT_FALSE(fs::exists(tmp_ / "escape"));
    EXPECT_FALSE(fs::exists(fs::path(drive_b_) / "x.txt"));
  }
}

TEST_F(RestoreRun, TwoDrivesIntoATargetDriveGetCaseDistinctSubFolders) {
  Publish();
  ASSERT_TRUE(Run({.drives = {kDriveA, kDriveB}, .restore_path = "Restored", .target = kDriveB}));
  const fs::path base = fs::path(drive_b_) / "Restored";
  EXPECT_EQ(Slurp(base / "Photos" / "top.txt"), "top");
  // Sub-folders are named in snapshot order: drive A comes first and keeps "Photos", so B's
  // "photos", equal without regard to case, gets a number.
  EXPECT_EQ(Slurp(base / "photos_2" / "x.txt"), "xx");
  EXPECT_EQ(Lstat(base.string()).st_mode & 07777, 0770u);
}

TEST_F(RestoreRun, OneDriveIntoItselfHasNoSubFolder) {
  Publish();
  ASSERT_TRUE(Run({.drives = {kDriveB}, .restore_path = "Restored", .target = kDriveB}));
  EXPECT_EQ(Slurp(fs::path(drive_b_) / "Restored" / "x.txt"), "xx");
}

TEST(RestorePlacement, DriveFolderNames) {
  auto entry = [](const char* id, std::string name) {
    DriveEntry e;
    e.drive_id = U(id);
    e.drive_name = std::move(name);
    return e;
  };
  // Separators become underscores, and both ".." and the empty name become "_", so the later one
  // is numbered to "__2". "PHOTOS" ends up as "PHOTOS_3", since "PHOTOS_2" equals the "photos_2"
  // already given when case is ignored.
  const auto names = DriveFolderNames({entry("00000000-0000-4000-8000-000000000001", "Photos"),
                                       entry("00000000-0000-4000-8000-000000000002", "photos"),
                                       entry("00000000-0000-4000-8000-000000000003", "a/b:c"),
                                       entry("00000000-0000-4000-8000-000000000004", ".."),
                                       entry("00000000-0000-4000-8000-000000000005", ""),
                                       entry("00000000-0000-4000-8000-000000000006", "PHOTOS")});
  EXPECT_EQ(names.at(U("00000000-0000-4000-8000-000000000001")), "Photos");
  EXPECT_EQ(names.at(U("00000000-0000-4000-8000-000000000002")), "photos_2");
  EXPECT_EQ(names.at(U("00000000-0000-4000-8000-000000000003")), "a_b_c");
  EXPECT_EQ(names.at(U("00000000-0000-4000-8000-000000000004")), "_");
  EXPECT_EQ(names.at(U("00000000-0000-4000-8000-000000000005")), "__2");
  EXPECT_EQ(names.at(U("00000000-0000-4000-8000-000000000006")), "PHOTOS_3");
}

TEST(RestorePlacement, TrimToNameMaxCutsAtCharacterBoundaries) {
  const std::string ascii(255, 'a');
  EXPECT_EQ(TrimToNameMax(ascii, 0), ascii);
  // The name and the reserved bytes share 255 bytes: 255 - 20 leaves 235, and plain ASCII can be
  // cut at exactly that point.
  EXPECT_EQ(TrimToNameMax(ascii, 20).size(), 235u);
  // 127 two-byte characters and one byte: 255 bytes; reserving 20 leaves 235, which would
  // cut a character in half, so 234 bytes remain.
  std::string wide;
  for (int i = 0; i < 127; ++i) wide += "\xC3\xA9";
  wide += "x";
  EXPECT_EQ(wide.size(), 255u);
  EXPECT_EQ(TrimToNameMax(wide, 20).size(), 234u);
  EXPECT_EQ(TrimToNameMax("\xFF\xFE", 254), "\xFF");  // invalid bytes count one each
}

TEST(RestorePlacement, RestoreFolderSuffixIsLocalTime) {
  const char* old_tz = std::getenv("TZ");
  // Copies the value, because the pointer from getenv may no longer hold the old text once setenv
  // has changed the variable.
  const std::optional<std::string> saved = old_tz ? std::optional<std::string>(old_tz) : std::nullopt;
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // Puts the time zone back on leaving the test by any path, and removes the variable if it was
  // not set before, so later tests in the process see the zone they started with. It refers to
  // saved, which is declared earlier and so outlives it.
  struct Restore {
    const std::optional<std::string>& tz;
    ~Restore() {
      if (tz) {
        ::setenv("TZ", tz->c_str(), 1);
      } else {
        ::unsetenv("TZ");
      }
      ::tzset();
    }
  } restore{saved};
  // The time point is in UTC, which is also the local zone here, so 9:05:07 on 14 March 2025
  // appears unshifted as "09-05-07".
  const model::Time t{std::chrono::sys_days{std::chrono::year{2025} / 3 / 14} + std::chrono::hours(9) +
                      std::chrono::minutes(5) + std::chrono::seconds(7)};
  EXPECT_EQ(RestoreFolderSuffix(t), "03-14-2025_09-05-07");
}

// ---- items, folder states and events ----

TEST_F(RestoreRun, SelectedFolderIsFinalOnlyAfterItsContent) {
  Publish();
  const auto docs = Id(kDriveA, "/docs");
  const auto b = Id(kDriveA, "/docs/sub/b.txt");
  const auto top = Id(kDriveA, "/top.txt");
  // The selection holds a file inside a selected folder and one id twice, so it covers both ways
  // in which an item could be restored or announced more than once.
  ASSERT_TRUE(Run({.scope_type = "items", .items = {docs, b, top, top}}));
  // Announced before the walk, once each; nested b.txt keeps its own events; the folder's
  // final event comes from its target finisher, after its files.
  EXPECT_THAT(rec_.events, ::testing::IsSupersetOf({"progress folder docs", "progress file b.txt",
                                                    "progress file top.txt", "ok file b.txt", "ok file top.txt",
                                                    "ok folder docs"}));
  // Two events, one at the start and one final, for each of the three distinct items. The repeated
  // top.txt and the unselected contents of docs add none.
  EXPECT_EQ(rec_.events.size(), 6u);
  EXPECT_EQ(rec_.events[0], "progress folder docs");
  auto pos = [&](const std::string& e) { return std::ranges::find(rec_.events, e) - rec_.events.begin(); };
  EXPECT_LT(pos("ok file b.txt"), pos("ok folder docs"));
  EXPECT_EQ(Slurp(fs::path(drive_a_) / "docs" / "sub" / "b.txt"), "bbbbbbbbbb");
  // Progress of the folder rises with its files and nothing comes after it is final.
  int last = -1;
  for (const auto& [name, pct] : rec_.progress) {
    // Selected files report progress under their own names, so the folder's values are picked out
    // before they are compared.
    if (name != "docs") continue;
    EXPECT_GT(pct, last);
    last = pct;
  }
  EXPECT_EQ(last, 100);
  // Rebase candidates: the selected items themselves, with their kinds.
  const auto rebase = worker_->RebaseTargetsForRun();
  // Three and not four: the repeated top.txt counts once, while the nested b.txt keeps its entry.
  // docs comes first, as in the request.
  ASSERT_EQ(rebase.at(kDriveA).size(), 3u);
  EXPECT_EQ(rebase.at(kDriveA)[0].path, drive_a_ + "/docs");
  EXPECT_TRUE(rebase.at(kDriveA)[0].is_dir);
}

TEST_F(RestoreRun, FolderWithFailingFilesIsPartiallySuccessfulOrFailedByCodes) {
  struct Case {
    std::string code;
    std::string want;
  };
  // E_DRIVE_NOT_FOUND is one of the codes that make a selected folder failed even when part of its
  // content was restored. E_STORAGE_FULL is not, so the same disk state ends as partially
  // successful.
  for (const auto& c : {Case{"E_STORAGE_FULL", "partial"}, Case{"E_DRIVE_NOT_FOUND", "failed"}}) {
    SCOPED_TRACE(c.code);
    Publish();
    fs::remove_all(drive_a_);
    fs::create_directories(fs::path(drive_a_) / "docs");
    // a.txt cannot be written: a folder stands in its place.
    fs::create_directories(fs::path(drive_a_) / "docs" / "a.txt" / "x");
    // The recorder outlives the runs of the loop, so events of the first case would otherwise be
    // compared again in the second.
    rec_.events.clear();
    ASSERT_TRUE(Run({.scope_type = "items",
                     .items = {Id(kDriveA, "/docs")},
                     .reason_code = [&](const pellix::Error&) { return c.code; }}));
    const std::string list = RestorationDriveErrorListPath(kRestoration, kDriveA);
    // a.txt was not selected itself and so has no event. Its failure shows in the folder's final
    // event, with the code and the list path.
    EXPECT_THAT(rec_.events, ElementsAre("progress folder docs", c.want + " folder docs [" + c.code + "] " + list));
    EXPECT_EQ(worker_->DriveStats(kDriveA).failed, 1);
    EXPECT_EQ(Slurp(fs::path(drive_a_) / "docs" / "sub" / "b.txt"), "bbbbbbbbbb");
  }
}

TEST_F(RestoreRun, NestedSelectedFoldersEachCountAFailureBelowBoth) {
  Publish();
  // A folder with content stands where b.txt belongs, so the file cannot be written. It lies
  // inside both selected folders, and both must learn of the failure.
  fs::create_directories(fs::path(drive_a_) / "docs" / "sub" / "b.txt" / "x");
  ASSERT_TRUE(Run({.scope_type = "items",
                   .items = {Id(kDriveA, "/docs"), Id(kDriveA, "/docs/sub")},
                   .reason_code = [](const pellix::Error&) { return std::string("E_STORAGE_FULL"); }}));
  const std::string list = RestorationDriveErrorListPath(kRestoration, kDriveA);
  // /docs/sub has no target of its own: its final event comes with /docs's, before it.
  EXPECT_THAT(rec_.events, ElementsAre("progress folder docs", "progress folder sub",
                                       "partial folder sub [E_STORAGE_FULL] " + list,
                                       "partial folder docs [E_STORAGE_FULL] " + list));
  // The failure is noted in the state of two folders, but the drive counts the failed file once.
  EXPECT_EQ(worker_->DriveStats(kDriveA).failed, 1);
}

TEST_F(RestoreRun, AncestorFolderOfSelectedFilesIsFinalisedAsShared) {
  Publish();
  ASSERT_TRUE(Run({.scope_type = "items", .items = {Id(kDriveA, "/docs/a.txt"), Id(kDriveA, "/docs/=cmd.txt")}}));
  // /docs belongs to no target, so its metadata is applied at the end of the run.
  const auto st = Lstat(drive_a_ + "/docs");
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_mtime, 1500000000);
  // docs was created or updated only as the parent of the selected files. It was not selected, so
  // it brings no event of its own.
  EXPECT_THAT(rec_.events, UnorderedElementsAre("progress file a.txt", "progress file =cmd.txt", "ok file a.txt",
                                                "ok file =cmd.txt"));
}

TEST_F(RestoreRun, SharedFolderRemovedBeforeFinalisingIsAFailedItem) {
  Publish();
  // a.txt is restored first and docs is removed afterwards, so the one thing left to fail is
  // applying the folder's metadata.
  ASSERT_TRUE(Run({.scope_type = "items",
                   .items = {Id(kDriveA, "/docs/a.txt")},
                   .before_finalize = [&](RestoreWorker&) { fs::remove_all(fs::path(drive_a_) / "docs"); }}));
  EXPECT_EQ(worker_->DriveStats(kDriveA).failed, 1);
  const auto lines = Lines(ErrorList(kDriveA));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], HasSubstr("apply dir meta"));
  // Warnings carry "[warn]" in the details. The row lacks it because a folder that is gone counts
  // as a failed item, unlike an attribute that could not be set.
  EXPECT_THAT(lines[1], ::testing::Not(HasSubstr("[warn]")));
}

TEST_F(RestoreRun, FirstDestinationNotFoundFailureWritesTheStopRowOnce) {
  Publish();
  // docs cannot be created (a file is in its way): the failure is classified as the
  // target folder gone, which stops the rest of drive A; drive B still restores.
  std::ofstream(fs::path(drive_a_) / "docs") << "in the way";
  // The function gives the same code for every error, so the first failure on drive A is enough to
  // stop that drive. Drive B has no failure and is not touched by the stop.
  ASSERT_TRUE(Run({.scope_type = "items",
                   .items = {Id(kDriveA, "/docs"), Id(kDriveA, "/top.txt"), Id(kDriveB, "/x.txt")},
                   .reason_code = [&](const pellix::Error&) { return std::string(kReasonDstFolderNotFound); }}));
  const auto lines = Lines(ErrorList(kDriveA));
  ASSERT_EQ(lines.size(), 3u);
  // The path and file name columns are empty because the row speaks of the drive and not of an
  // item: after the time come ",,," and then the reason.
  EXPECT_THAT(lines[2], HasSubstr(",,,Target restore folder not found."));
  EXPECT_THAT(lines[2], HasSubstr("the remaining items of this drive were not restored"));
  EXPECT_FALSE(fs::exists(fs::path(drive_a_) / "top.txt"));
  EXPECT_EQ(Slurp(fs::path(drive_b_) / "x.txt"), "xx");
  const auto stats = worker_->DriveStats(kDriveA);
  ASSERT_TRUE(stats.stop_err.has_value());
  // Only docs is counted. top.txt gets a failed event, but it was never visited and does not add
  // to the drive's counter.
  EXPECT_EQ(stats.failed, 1);
  // top.txt was announced and never walked: it fails once, with the stop's code.
  const std::string list = RestorationDriveErrorListPath(kRestoration, kDriveA);
  EXPECT_EQ(std::ranges::count(rec_.events, "failed file top.txt [E_DST_FOLDER_NOT_FOUND] " + list), 1);
  EXPECT_EQ(std::ranges::count(rec_.events, "failed folder docs [E_DST_FOLDER_NOT_FOUND] " + list), 1);
}

TEST_F(RestoreRun, CancelledRunFailsWhatWasNotWalked) {
  Publish();
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  run_ctx_ = ctx;
  // Cancelled before the run starts, so the walk ends with an error instead of reaching the items.
  cancel();
  auto walk = Run({.scope_type = "items",
                   .items = {Id(kDriveA, "/docs"), Id(kDriveB, "/x.txt")},
                   .reason_code = [](const pellix::Error& e) {
                     return pellix::Is(e, pellix::kCanceled) ? std::string("E_CANCELLED") : std::string("E_UNKNOWN");
                   }});
  ASSERT_FALSE(walk);
  EXPECT_FALSE(fs::exists(fs::path(drive_b_) / "x.txt"));
  EXPECT_FALSE(worker_->AllTargetsDone());
  // Both drives stay pending since neither target was completed, which tells the run that these
  // drives have no finished result.
  EXPECT_EQ(worker_->PendingDriveIDs().size(), 2u);
}

TEST_F(RestoreRun, UnsafeNamesFromTheCloudTreeAreNeverPlaced) {
  Publish();
  Make({.drives = {kDriveA}});
  struct Case {
    std::string path;
    std::string name;
  };
  // Covers parent and current folder names, an empty path part, a node name that disagrees with
  // its path, and a zero byte. The strings with the zero byte need an explicit length, as a plain
  // literal would end there.
  const std::vector<Case> cases = {
      {"/..", ".."},          {"/docs/../../escape", "escape"}, {"/.", "."},
      {"/a//b", "b"},         {"/x", "x/../../escape"},         {"/x", "a/b"},
      {std::string("/n\0m", 4), std::string("n\0m", 3)}, {"/empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    TreeNode n = testing::DirNode(c.name, "");
    if (c.name.empty()) {
      n.name = "";
      // An empty name with a plain path is the path's own name: allowed.
    }
    // Visit reports success for a refused name as well, since an error from the visitor is for
    // ending the walk and not for one bad entry.
    ASSERT_TRUE(worker_->Visit(kDriveA, c.path, &n));
  }
  worker_->WaitFiles();
  // Seven of the eight cases are refused; the last one, with an empty node name and a plain path,
  // is created.
  EXPECT_EQ(worker_->Failed(), 7);
  EXPECT_FALSE(fs::exists(tmp_ / "escape"));
  EXPECT_FALSE(fs::exists(fs::path(drive_a_) / "escape"));
  EXPECT_FALSE(fs::exists(fs::path(drive_a_) / "a"));
  EXPECT_TRUE(fs::is_directory(fs::path(drive_a_) / "empty"));
}

TEST_F(RestoreRun, UnsupportedNodeTypeFailsAndTheWalkGoesOn) {
  Publish();
  Make({.drives = {kDriveA}});
  TreeNode fifo;
  fifo.name = "pipe";
  fifo.type = "fifo";
  ASSERT_TRUE(worker_->Visit(kDriveA, "/pipe", &fifo));
  TreeNode dir = Dir("after", "");
  ASSERT_TRUE(worker_->Visit(kDriveA, "/after", &dir));
  // Run is not used here, so the rows have to be flushed before the list is read.
  worker_->FlushAllErrorLogs();
  EXPECT_EQ(worker_->Failed(), 1);
  // The failed pipe is the one item counted. The folder visited after it has not been finalised
  // and does not count yet.
  EXPECT_EQ(worker_->Processed(), 1);
  EXPECT_THAT(ErrorList(kDriveA), HasSubstr("unsupported node type fifo"));
  EXPECT_FALSE(fs::exists(fs::path(drive_a_) / "pipe"));
}

TEST_F(RestoreRun, MetadataWarningIsARowButNoFailure) {
  Publish();
  Make({.drives = {kDriveA}, .reason_code = [](const pellix::Error&) { return std::string("E_PERMISSION"); }});
  worker_->RecordWarning("/docs/a.txt",
                         "File restored successfully, but some of its original attributes (permissions, owner, "
                         "timestamps, or extended attributes) could not be applied.",
                         pellix::Error("chown: operation not permitted"), kDriveA);
  // Closing is enough to bring the row to disk; no separate flush comes before it.
  worker_->CloseAllErrorLogs();
  const auto lines = Lines(ErrorList(kDriveA));
  ASSERT_EQ(lines.size(), 2u);
  // The reason holds a comma, so it is quoted; the details say it is a warning.
  EXPECT_THAT(lines[1], HasSubstr(",/docs/a.txt,a.txt,\"File restored successfully, but some"));
  EXPECT_THAT(lines[1], ::testing::EndsWith(",[warn] chown: operation not permitted"));
  EXPECT_EQ(worker_->DriveStats(kDriveA).failed, 0);
  // The warning's code joins the drive's reasons although the failed counter stays at zero, so a
  // drive can have reasons without failures.
  EXPECT_THAT(worker_->DriveStats(kDriveA).reasons, ElementsAre("E_PERMISSION"));
  EXPECT_EQ(worker_->Failed(), 0);
}

TEST_F(RestoreRun, WithoutAnErrorListFolderFailuresAreStillCounted) {
  Publish();
  fs::create_directory_symlink(outside_, fs::path(drive_a_) / "docs");
  ASSERT_TRUE(Run({.drives = {kDriveA}, .error_lists = false}));
  // The same five items fail as in the run with lists, so the counters do not depend on the list
  // files.
  EXPECT_EQ(worker_->Failed(), 5);
  EXPECT_EQ(worker_->ErrorListPathFor(kDriveA), "");
  EXPECT_TRUE(worker_->ErrorLogDir().empty());
  EXPECT_FALSE(fs::exists(errors_));
  EXPECT_THAT(rec_.drives_done, ElementsAre("Photos"));
}

TEST_F(RestoreRun, FailedAndRetriedBodiesStillBringProgressToHundred) {
  Publish();
  // Every body is fed halfway, taken back, fed halfway again and then fails.
  auto half_then_fail = [](const pellix::Context&, const RestoreFileRequest& r) -> pellix::Result<bool> {
    // For b.txt with 10 bytes this feeds 5, takes them back, feeds 5 again and fails, leaving half
    // of the file unaccounted for. Reaching 100 percent requires that a failed file's remaining
    // bytes are counted too.
    if (r.on_bytes) r.on_bytes(r.node.size / 2);
    if (r.on_reset) r.on_reset();
    if (r.on_bytes) r.on_bytes(r.node.size / 2);
    return pellix::Fail(pellix::Error("connection reset"));
  };
  ASSERT_TRUE(Run({.drives = {kDriveA}, .restore_file = half_then_fail}));
  // The four files of the drive fail. The folders and the link do not go through this hook.
  EXPECT_EQ(worker_->Failed(), 4);
  int last = -1;
  for (const auto& [name, pct] : rec_.progress) {
    // Only the drive reports progress here, so the values form one series and need no sorting by
    // name.
    EXPECT_GT(pct, last);
    last = pct;
  }
  EXPECT_EQ(last, 100);
}

TEST_F(RestoreRun, ErrorTextsShowPathsRelativeToTheLandingFolder) {
  Publish();
  ASSERT_TRUE(Run({.drives = {kDriveB}, .restore_path = "../escape"}));
  const std::string list = ErrorList(kDriveB);
  EXPECT_THAT(list, HasSubstr("invalid restore folder name"));
  EXPECT_THAT(list, ::testing::Not(HasSubstr(drive_b_)));
  Publish();
  auto fail_naming_path = [this](const pellix::Context&, const RestoreFileRequest& r) -> pellix::Result<bool> {
    // Without a target drive the landing folder is the restore folder itself, and that is the
    // prefix the error text must lose.
    EXPECT_EQ(r.root, drive_a_ + "/R");
    // Names the absolute destination, as an error of the system would: "<drive A>/R/docs/a.txt"
    // has to appear in the list as "docs/a.txt".
    return pellix::Failf("open {}: permission denied", r.destination);
  };
  ASSERT_TRUE(Run({.drives = {kDriveA}, .restore_path = "R", .restore_file = fail_naming_path}));
  const std::string a = ErrorList(kDriveA);
  EXPECT_THAT(a, HasSubstr("open docs/a.txt: permission denied"));
  EXPECT_THAT(a, ::testing::Not(HasSubstr(drive_a_)));
}

TEST_F(RestoreRun, CancelledWhileBodiesRunLeavesMetadataToTheFinalisation) {
  Publish();
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  run_ctx_ = ctx;
  auto cancel_on_first = [cancel](const pellix::Context&, const RestoreFileRequest&) -> pellix::Result<bool> {
    cancel();
    // False means that no file was written, which is not a failure. The run therefore ends through
    // the cancelled context and not through an item error.
    return false;
  };
  auto walk = Run({.drives = {kDriveA}, .workers = 1, .restore_file = cancel_on_first});
  ASSERT_FALSE(walk);
  EXPECT_TRUE(pellix::Is(walk.error(), pellix::kCanceled));
  // No report for the unfinished drive, but the folders made so far got their metadata.
  EXPECT_THAT(rec_.drives_done, IsEmpty());
  // The drive's target was not completed, so it is listed as pending and on_drive_done was not
  // called for it.
  EXPECT_THAT(worker_->PendingDriveIDs(), ElementsAre(kDriveA));
  const auto st = Lstat(drive_a_ + "/docs");
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_mtime, 1500000000);
}

// ---- selection helpers ----

TEST(RestoreSelection, WithoutNestedItems) {
  const Uuid a = U("0a000000-0000-4000-8000-000000000001");
  const Uuid b = U("0b000000-0000-4000-8000-000000000002");
  auto id = [](const Uuid& d, std::string_view p) { return *EncodeItemID(d, p); };
  // Nesting is judged within one drive: the same path in drive b stays although drive a has
  // "/docs" selected. The second "/docs" of drive a is dropped as a duplicate.
  EXPECT_THAT(WithoutNestedItems({id(a, "/docs"), id(a, "/docs/a.txt"), id(b, "/docs/a.txt"), id(a, "/docs")}),
              ElementsAre(id(a, "/docs"), id(b, "/docs/a.txt")));
  // The root contains every other path of its drive, so "/x" goes even though it came first. An id
  // that cannot be decoded is kept, so that it can still fail visibly later.
  EXPECT_THAT(WithoutNestedItems({id(a, "/x"), id(a, "/"), "not-an-id"}), ElementsAre(id(a, "/"), "not-an-id"));
  // "/a" is the beginning of the text "/ab" but not its parent folder, so a plain prefix
  // comparison would wrongly drop an item here.
  EXPECT_THAT(WithoutNestedItems({id(a, "/ab"), id(a, "/a")}), ElementsAre(id(a, "/ab"), id(a, "/a")));
}

// ---- ACL rebase ----

struct FakeRebaser : AclRebaser {
  std::vector<std::pair<Uuid, std::vector<RebaseTarget>>> calls;
  bool fail = false;
  pellix::Status ApplyRebaseToPaths(const pellix::Context&, const std::vector<RebaseTarget>& t,
                                    const Uuid& d) override {
    // The call is recorded before the chosen failure is returned, so tests can count calls that
    // failed.
    calls.emplace_back(d, t);
    if (fail) return pellix::Failf("acl service down");
    return pellix::Ok();
  }
};

TEST_F(RestoreRun, DrivesInPlaceRecordFirstLevelItemsOnce) {
  Publish();
  ASSERT_TRUE(Run({.drives = {kDriveA, kDriveB}}));
  const auto targets = worker_->RebaseTargetsForRun();
  std::vector<std::string> a;
  // Shortens each path to the part below the drive and marks folders with a closing slash, so one
  // list checks both the path and the kind.
  for (const auto& t : targets.at(kDriveA)) a.push_back(t.path.substr(drive_a_.size()) + (t.is_dir ? "/" : ""));
  // Items deeper down, such as /docs/sub, are not listed; the first level of the drive is enough
  // as a starting point.
  EXPECT_THAT(a, ElementsAre("/docs/", "/link", "/top.txt"));
  ASSERT_EQ(targets.at(kDriveB).size(), 1u);

  FakeRebaser rebaser;
  // A partially successful drive is still rebased, because part of it has landed. The failed one
  // is skipped with a log entry, which leaves a single call.
  RebaseLandedDrives(ctx_, &rebaser, RestorationRow{.id = kRestoration}, targets,
                     [&](const Uuid& d) { return d == kDriveA ? std::string("partiallySuccessful") : "failed"; },
                     pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, log_));
  ASSERT_EQ(rebaser.calls.size(), 1u);
  EXPECT_EQ(rebaser.calls[0].first, kDriveA);
  EXPECT_TRUE(Logged("skipping inherited-ACL rebase for drive " + tvorm::ToString(kDriveB)));
}

TEST_F(RestoreRun, ExplicitRestorePathRebasesTheRestoreFolders) {
  Publish();
  ASSERT_TRUE(Run({.drives = {kDriveA}, .restore_path = "R"}));
  const auto targets = worker_->RebaseTargetsForRun();
  // With a restore path the restore folder stands for all that was placed in it, so docs, link and
  // top.txt are not listed one by one.
  ASSERT_EQ(targets.at(kDriveA).size(), 1u);
  EXPECT_EQ(targets.at(kDriveA)[0].path, drive_a_ + "/R");
  EXPECT_TRUE(targets.at(kDriveA)[0].is_dir);

  FakeRebaser rebaser;
  rebaser.fail = true;
  // Without an outcome function no drive is filtered out. The rebaser's failure ends in the log,
  // since the function returns nothing that could change the result of the restoration.
  RebaseLandedDrives(ctx_, &rebaser, RestorationRow{.id = kRestoration}, targets, nullptr,
                     pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, log_));
  EXPECT_EQ(rebaser.calls.size(), 1u);
  EXPECT_TRUE(Logged("failed to rebase inherited ACL"));
  RebaseLandedDrives(ctx_, nullptr, RestorationRow{}, targets, nullptr, nullptr);  // no rebaser: nothing
}

}  // namespace
}  // namespace tavix::xqsbackup
