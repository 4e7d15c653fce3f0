// Tests of the drive restore: name shortening, the two passes over a backup written by
// the fixture, uploads and conflicts against the target-drive stand-in, failed items in
// the error list and the counts of the session.
#include "pkg/protect/m365backup/onedrive/restore.h"

#include <condition_variable>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "pellix/executor/executor.h"
#include "pkg/protect/m365backup/onedrive/backup_fixture_test.h"
#include "pkg/protect/m365backup/onedrive/target_drive_standin_test.h"

namespace tavix::protect::m365backup::onedrive {
namespace {

namespace json = boost::json;
using testdata::TargetDrive;

// ---- Name shortening ----

TEST(OneDriveRestoreNames, BudgetsAndCuts) {
  // Below 254 the budget is what the parent path leaves, so 250 gives 4. Once nothing is left it
  // doesn't drop to zero but settles at 10, so a name always keeps a few characters; a parent of
  // 254 thus gets more room than one of 250.
  EXPECT_EQ(NameBudget(0), 254u);
  EXPECT_EQ(NameBudget(250), 4u);
  EXPECT_EQ(NameBudget(254), 10u);
  EXPECT_EQ(NameBudget(400), 10u);

  // One row gives the name, the length of the parent path it goes below and the shortened name;
  // the name's budget is derived from parent_len exactly as in the NameBudget checks above.
  struct Case {
    std::string name;
    std::size_t parent_len;
    std::string want;
  };
  const std::vector<Case> files = {
      {"report.pdf", 0, "report.pdf"},
      {"report.pdf", 250, "repo"},  // the extension leaves nothing: the whole name is cut
      {"a b c.txt", 247, "a.txt"},  // budget 7, ".txt" 4: a blank (3) no longer fits the stem
      {std::string(20, 'x') + ".docx", 254, "xxxxx.docx"},  // budget 10 at 254 and above
      {std::string(300, 'n'), 0, std::string(254, 'n')},    // no extension
  };
  for (const auto& c : files) {
    EXPECT_EQ(TruncateFileNameWithPathBudget(c.name, c.parent_len), c.want) << c.name << " " << c.parent_len;
  }

  // The letters count 1 each and the blank 3, as "%20": 1 + 3 + 1 = 5.
  EXPECT_EQ(URLEncodedLength("a b"), 5u);
  // This letter is two bytes in UTF-8 and each byte is escaped as three characters, hence 6.
  EXPECT_EQ(URLEncodedLength("é"), 6u);
  // Two letters use 12 of the 13; the third would need 6 more, so the spare 1 stays unused.
  EXPECT_EQ(TruncateToURLEncodedLength("ééé", 13), "éé");  // never half a character

  // A folder name of 300 bytes below the root is cut to 254 bytes, on a character edge.
  std::string multi;
  while (multi.size() < 300) multi += "é";  // 2 bytes each
  // With an empty parent path the budget is 254, which is even, so 127 whole two-byte characters
  // fill it exactly.
  std::string cut = TruncateFolderNameWithPathBudget(multi, 0);
  EXPECT_EQ(cut.size(), 254u);
  // The leading "x" shifts each character by one byte: 1 + 126 * 2 = 253 fits, and the next
  // character would end at 255, so the cut falls back to 253.
  std::string odd = "x" + multi;  // the 254th byte now falls inside a character
  std::string cut2 = TruncateFolderNameWithPathBudget(odd, 0);
  EXPECT_EQ(cut2.size(), 253u);
  // The budget here is 244, and a name that fits comes back unchanged.
  EXPECT_EQ(TruncateFolderNameWithPathBudget("short", 10), "short");
  EXPECT_EQ(TruncateUTF8String(3, "abcdef"), "abc");
}

TEST(OneDriveRestoreNames, SplitPathAndRename) {
  // Empty parts are dropped wherever they stand, so leading, doubled and trailing slashes make no
  // difference and a lone "/" yields no part at all.
  EXPECT_TRUE(SplitPath("").empty());
  EXPECT_TRUE(SplitPath("/").empty());
  EXPECT_EQ(SplitPath("//a//b/"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(SplitPath("Restored"), (std::vector<std::string>{"Restored"}));
  // The stamp comes from the clock, so only its shape can be compared; regex_match has to cover
  // the whole string, which also rules out anything after the seconds.
  EXPECT_TRUE(std::regex_match(RenamedRestorePath("Restored"),
                               std::regex(R"(Restored_\d\d-\d\d-\d{4}_\d\d-\d\d-\d\d)")));
}

// ---- The restoration ----

class TestSession final : public restore::RestoreSession {
 public:
  TestSession() : cc_(pellix::WithCancel(pellix::Context::Background())) {}
  void AddFailed(std::int64_t n) override { failed += n; }
  void AddTask(std::int64_t n) override {
    std::lock_guard lock(mu_);
    outstanding_ += n;
  }
  const pellix::Context& Context() const override { return cc_.first; }
  void IncrementFailed() override { ++failed; }
  // The throw comes before the increment, so a task that hits it isn't counted as processed.
  void IncrementProcessed() override {
    // Only the file tasks, on the workers: the folders are counted on the caller's thread.
    if (throw_on_processed && std::this_thread::get_id() != owner_) throw std::runtime_error("counter broke");
    ++processed;
  }
  void SetTotalItems(std::int64_t) override {}
  // Waiters are woken only when the count reaches zero. The count changes under the same mutex the
  // waiter holds while testing it, so the last wake-up can't slip in between its test and its
  // sleep.
  void TaskDone() override {
    std::lock_guard lock(mu_);
    if (--outstanding_ == 0) cv_.notify_all();
  }
  // The predicate is tested before the first sleep, so a session cancelled before this call
  // returns at once even with tasks outstanding. A timeout isn't reported; it shows through the
  // counts the test checks afterwards.
  void WaitForCompletion() override {
    std::unique_lock lock(mu_);
    // Bounded, so a task that never reports its end fails the test instead of hanging it.
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return outstanding_ == 0 || cc_.first.Done(); });
  }
  // Takes the lock because workers may still be lowering the count while the test reads it.
  std::int64_t Outstanding() {
    std::lock_guard lock(mu_);
    return outstanding_;
  }
  void Cancel() { cc_.second(); }
  // These three are atomics because the test's thread and the pool's workers touch them at the
  // same time without holding mu_, which guards outstanding_ alone.
  std::atomic<bool> throw_on_processed{false};
  std::atomic<std::int64_t> failed{0};
  std::atomic<std::int64_t> processed{0};

 private:
  std::pair<pellix::Context, pellix::CancelFunc> cc_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t outstanding_ = 0;
  // Taken when the session is constructed, so sessions have to be made on the thread that later
  // calls Run; otherwise folder counts would be mistaken for worker counts and throw too.
  std::thread::id owner_ = std::this_thread::get_id();
};

// Each test gets a small backed-up drive, an initially empty selection of target contents, a
// session and an error list. A test arranges the backup with Meta and the target through drive_,
// calls Run, then compares the target's contents, the session's counts and the log lines.
class OneDriveRestore : public testdata::DriveFixture {
 protected:
  void SetUp() override {
    DriveFixture::SetUp();
    // The backed-up drive at version 1: root / Docs (a.txt, b.txt, Sub (c.txt)), top.txt
    PutFolder("R", 1, "", "root");
    Meta("D", 1, "R", ItemType::kFolder, "Docs", "/drive/root:", "");
    Meta("A", 1, "D", ItemType::kFile, "a.txt", "/drive/root:/Docs", "alpha");
    Meta("B", 1, "D", ItemType::kFile, "b.txt", "/drive/root:/Docs", "bravo");
    Meta("S", 1, "D", ItemType::kFolder, "Sub", "/drive/root:/Docs", "");
    Meta("C", 1, "S", ItemType::kFile, "c.txt", "/drive/root:/Docs/Sub", "charlie");
    Meta("T", 1, "R", ItemType::kFile, "top.txt", "/drive/root:", "top");
  }
  void TearDown() override {
    // The order matters: first the group, then the pool it runs on, and last the base fixture,
    // since tasks still running would read the backup it holds.
    group_.Stop();
    pool_.Stop();
    DriveFixture::TearDown();
  }
  // Stores one item as added at version v. The parent's id goes in twice, as the catalogue's
  // parent and in the metadata's parentReference, while parent_path is text the caller must keep
  // in line with that parent, such as "/drive/root:/Docs" for children of "D".
  void Meta(const std::string& id, std::uint64_t v, const std::string& parent, ItemType type, const std::string& name,
            const std::string& parent_path, std::string_view content, json::array perms = {}) {
    json::object meta{{"name", name}, {"parentReference", json::object{{"id", parent}, {"path", parent_path}}}};
    // Without permissions the key is left out altogether rather than stored as an empty array.
    if (!perms.empty()) meta["permissions"] = perms;
    Put(id, v, ChangeType::kAdded, parent, type, content, meta);
  }
  // Fields left empty or zero get defaults: user "u2", version 1, "overwrite". Tests therefore
  // name only what they vary, and can't pass an empty conflict resolution or version 0 through
  // this helper.
  pellix::Status Run(RestoreOptions o) {
    if (o.target_user_id.empty()) o.target_user_id = "u2";
    if (o.version == 0) o.version = 1;
    if (o.conflict_resolution.empty()) o.conflict_resolution = "overwrite";
    // Made on the first Run and kept, so a second Run in the same test reads through the same
    // reader.
    if (!reader_) reader_ = std::shared_ptr<const BackupReader>(Reader().release());
    auto submit = [this](std::shared_ptr<restore::RestoreTask> t) {
      // Runs on the submitting thread before the task is queued, so whatever the hook changes is
      // in place before a worker can start that task.
      if (before_submit_) before_submit_(t->ID());
      // The lambda holds its own shared_ptr, which keeps the task alive until a worker has run it.
      // A failed ASSERT_TRUE here leaves only the submit lambda, not the test.
      ASSERT_TRUE(group_.Go([t](const pellix::Context&) {
        try {
          (void)t->Process();
        } catch (const std::exception&) {
          // as the restore workers do: the task itself has to have reported its end
        }
      }));
    };
    // The members are read at call time, so a test that replaces session_ or errors_ between two
    // Runs gets fresh counts or another list, while drive_ keeps what the first Run put there.
    return ExecuteRestoration(session_, o, errors_, reader_, drive_.Client(), submit, Log());
  }
  // Closes the list before reading its file, so call it after the last Run that should write to
  // it, and not when errors_ is null.
  std::string ErrorList() {
    EXPECT_TRUE(errors_->Close());
    std::ifstream in(errors_->FilePath());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // A missing path gives a marker instead of a null dereference, which also tells an absent file
  // from an empty one.
  std::string Content(const std::string& path) {
    auto n = drive_.At(path);
    return n ? n->content : "<missing>";
  }

  TargetDrive drive_;
  std::function<void(const std::string&)> before_submit_;
  std::shared_ptr<TestSession> session_ = std::make_shared<TestSession>();
  // This initializer runs while the fixture is being constructed, ahead of SetUp, so dir_ must
  // already be set by the base class's constructor.
  std::shared_ptr<util::errorlog::Logger> errors_ =
      std::make_shared<util::errorlog::Logger>((dir_ / "errors.log").string(), nullptr);
  std::shared_ptr<const BackupReader> reader_;
  pellix::executor::Pool pool_{{.name = "restore-test", .workers = 3, .max_queued = 1024, .logger = nullptr}};
  // Declared after pool_ because it refers to it: members are built in this order and destroyed in
  // reverse.
  pellix::executor::TaskGroup group_{pool_};
};

TEST_F(OneDriveRestore, WholeDriveInPlace) {
  ASSERT_TRUE(Run({.item_ids = {"root"}})) << lines_->Matching("restor").size();
  EXPECT_EQ(Content("Docs/a.txt"), "alpha");
  EXPECT_EQ(Content("Docs/b.txt"), "bravo");
  EXPECT_EQ(Content("Docs/Sub/c.txt"), "charlie");
  EXPECT_EQ(Content("top.txt"), "top");
  // root, Docs, Sub and the four files
  EXPECT_EQ(session_->processed, 7);
  EXPECT_EQ(session_->failed, 0);
  // The number is that of the chosen ids, here just "root", not of the items found below it.
  EXPECT_TRUE(lines_->Has("starting two-pass restoration: 1 root items"));
  EXPECT_TRUE(lines_->Has("pass 1 complete: created"));
}

// A damaged catalogue whose folders are each other's parents ends the restore of what is
// below them with an error instead of climbing for ever.
TEST_F(OneDriveRestore, FoldersThatAreEachOthersParentsEndInAnError) {
  // X names Y as its parent and Y names X, so climbing from F towards the root would go F, X, Y, X
  // and so on.
  Meta("X", 1, "Y", ItemType::kFolder, "x", "/drive/root:", "");
  Meta("Y", 1, "X", ItemType::kFolder, "y", "/drive/root:", "");
  Meta("F", 1, "X", ItemType::kFile, "f.txt", "/drive/root:", "eff");
  auto st = Run({.item_ids = {"F"}});
  // Either outcome is accepted: the cycle may be charged to the item, leaving the call successful
  // with a failure counted, or end the whole call with an error. In both cases the file must not
  // appear.
  if (st) {
    EXPECT_GE(session_->failed, 1);
  } else {
    EXPECT_THAT(st.error().message(), ::testing::HasSubstr("form a cycle"));
  }
  EXPECT_EQ(Content("x/f.txt"), "<missing>");
}

TEST_F(OneDriveRestore, RestorePathCreatedThenRenamedWhenItExists) {
  ASSERT_TRUE(Run({.item_ids = {"root"}, .restore_path = "Restored"}));
  EXPECT_EQ(Content("Restored/Docs/Sub/c.txt"), "charlie");
  EXPECT_EQ(Content("Restored/top.txt"), "top");
  // Docs and top.txt go below the new folder, so a second creation at the root would mean
  // something landed outside the restore path.
  EXPECT_EQ(drive_.Count("POST", "/root/children"), 1);  // the restore path alone, at the root

  auto again = std::make_shared<TestSession>();
  session_ = again;
  // "Restored" now exists from the first Run, so this one has to pick the stamped name rather than
  // merge into it.
  ASSERT_TRUE(Run({.item_ids = {"D"}, .restore_path = "Restored"}));
  auto renamed = lines_->Matching("restore path Restored exists, using renamed path: Restored_");
  ASSERT_EQ(renamed.size(), 1u);
  std::smatch m;
  std::string line = renamed.front();
  // The stamp isn't known beforehand, so the actual folder name is taken from the log line and
  // used to look up the restored file.
  ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(Restored_\d\d-\d\d-\d{4}_\d\d-\d\d-\d\d)")));
  EXPECT_EQ(Content(m.str() + "/Docs/Sub/c.txt"), "charlie");
}

TEST_F(OneDriveRestore, DeepFolderGetsItsAncestorsBelowTheRestorePath) {
  ASSERT_TRUE(Run({.item_ids = {"S"}, .restore_path = "Out/Nested"}));
  EXPECT_EQ(Content("Out/Nested/Docs/Sub/c.txt"), "charlie");
  EXPECT_FALSE(drive_.At("Out/Nested/Docs/a.txt"));  // only the chosen subtree
  EXPECT_EQ(session_->processed, 2);                 // Sub and c.txt; Docs is only a parent
}

TEST_F(OneDriveRestore, SkipKeepsExistingFilesAndReusesFolders) {
  std::string docs = drive_.AddFolder("root", "Docs");
  drive_.AddFile(docs, "a.txt", "already there");
  ASSERT_TRUE(Run({.item_ids = {"D"}, .conflict_resolution = "skip"}));
  EXPECT_EQ(Content("Docs/a.txt"), "already there");
  EXPECT_EQ(Content("Docs/b.txt"), "bravo");
  // The same id shows that the existing folder was used, not replaced by a new one of that name.
  EXPECT_EQ(drive_.At("Docs")->id, docs);
  EXPECT_EQ(session_->processed, 5);  // Docs, Sub, a (skipped), b, c
  EXPECT_EQ(session_->failed, 0);
  EXPECT_TRUE(lines_->Has("folder Docs already exists"));
}

TEST_F(OneDriveRestore, OverwriteReplacesContent) {
  std::string docs = drive_.AddFolder("root", "Docs");
  drive_.AddFile(docs, "a.txt", "old");
  ASSERT_TRUE(Run({.item_ids = {"D"}, .conflict_resolution = "overwrite"}));
  EXPECT_EQ(Content("Docs/a.txt"), "alpha");
  // Overwriting applies to the file's content; the folder around it keeps its id even in this
  // mode.
  EXPECT_EQ(drive_.At("Docs")->id, docs);
}

TEST_F(OneDriveRestore, FileWhereAFolderGoesFailsTheSubtree) {
  drive_.AddFile("root", "Docs", "a file");
  ASSERT_TRUE(Run({.item_ids = {"root"}, .conflict_resolution = "skip"}));
  EXPECT_EQ(Content("Docs"), "a file");
  EXPECT_EQ(Content("top.txt"), "top");
  EXPECT_EQ(session_->failed, 5);     // Docs and its four items
  EXPECT_EQ(session_->processed, 2);  // root and top.txt
  // With no target folder for Docs, the files below it fail without an upload being tried.
  EXPECT_EQ(drive_.Count("PUT", "a.txt"), 0);
  std::string list = ErrorList();
  EXPECT_NE(list.find("(/Docs, Docs): create folder: a file or folder with the same name already exists at the "
                      "destination. Please rename it or check your path and try again"),
            std::string::npos)
      << list;
  EXPECT_TRUE(std::regex_search(list, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \(/Docs, Docs\))")));
}

TEST_F(OneDriveRestore, FailingUploadIsListedAndTheOthersRestored) {
  // The upload address contains the target id of the parent folder, so Docs must exist before a
  // failure can be set for b.txt in it.
  ASSERT_TRUE(Run({.item_ids = {"root"}}));  // makes the folders exist
  std::string docs = drive_.At("Docs")->id;
  drive_.Fail(fmt::format("{}/items/{}:/b.txt:/content", TargetDrive::kPrefix, docs), {.status = 403, .code = "accessDenied"});
  // A new session keeps the first Run's seven items out of the counts: Docs, Sub, a.txt and c.txt
  // make 4, b.txt the 1 failure.
  session_ = std::make_shared<TestSession>();
  ASSERT_TRUE(Run({.item_ids = {"D"}}));
  EXPECT_EQ(session_->failed, 1);
  EXPECT_EQ(session_->processed, 4);
  std::string list = ErrorList();
  EXPECT_NE(list.find("(/Docs/b.txt, b.txt): upload small file: "), std::string::npos) << list;
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 1);
}

// Without an error list the failures are still counted, and the restore goes on.
TEST_F(OneDriveRestore, FailuresWithoutAnErrorListAreCounted) {
  ASSERT_TRUE(Run({.item_ids = {"root"}}));
  std::string docs = drive_.At("Docs")->id;
  drive_.Fail(fmt::format("{}/items/{}:/b.txt:/content", TargetDrive::kPrefix, docs), {.status = 403, .code = "accessDenied"});
  session_ = std::make_shared<TestSession>();
  errors_ = nullptr;
  ASSERT_TRUE(Run({.item_ids = {"D"}}));
  EXPECT_EQ(session_->failed, 1);
  EXPECT_EQ(session_->processed, 4);
}

// A file task that ends by an exception still reports its end, so the restoration
// does not wait for it for ever.
TEST_F(OneDriveRestore, AFileTaskEndingByAnExceptionStillReportsItsEnd) {
  session_->throw_on_processed = true;
  (void)Run({.item_ids = {"D"}});
  // Run's own wait is bounded and its result is ignored here, so the group is drained before the
  // outstanding count is read.
  group_.Wait();
  EXPECT_EQ(session_->Outstanding(), 0);
}

TEST_F(OneDriveRestore, LargeFilesGoThroughUploadSessionsInParts) {
  // The limit itself still goes up in one request; a single byte more switches to an upload
  // session.
  const std::string exact(kSimpleUploadLimit, 'e');
  const std::string above(kSimpleUploadLimit + 1, 'f');
  // Seven bytes beyond one chunk force a second, short part. The differing first and last bytes
  // would expose parts that were swapped or lost.
  std::string big(msgraph::kUploadChunkSize + 7, 'g');
  big[0] = 'x';
  big.back() = 'y';
  Meta("E", 1, "R", ItemType::kFile, "exact.bin", "/drive/root:", exact);
  Meta("F", 1, "R", ItemType::kFile, "above.bin", "/drive/root:", above);
  Meta("G", 1, "R", ItemType::kFile, "big.bin", "/drive/root:", big);
  ASSERT_TRUE(Run({.item_ids = {"E", "F", "G"}}));
  EXPECT_EQ(drive_.Count("PUT", "exact.bin:/content"), 1);
  EXPECT_EQ(drive_.Count("POST", "exact.bin:/createUploadSession"), 0);
  EXPECT_EQ(drive_.Count("POST", "above.bin:/createUploadSession"), 1);
  EXPECT_EQ(drive_.Count("POST", "big.bin:/createUploadSession"), 1);
  EXPECT_EQ(Content("exact.bin"), exact);
  EXPECT_EQ(Content("above.bin"), above);
  EXPECT_EQ(Content("big.bin"), big);
  auto ranges = drive_.RangeHeaders();
  // Files are uploaded by several workers, so the order of arrival varies; sorting makes the
  // comparison independent of it.
  std::sort(ranges.begin(), ranges.end());
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes 0-10485759/10485767", "bytes 0-4194304/4194305",
                                              "bytes 10485760-10485766/10485767"}));
  EXPECT_EQ(session_->processed, 3);
}

TEST_F(OneDriveRestore, UnsafeNamesAreRefusedPerItem) {
  Meta("X", 1, "R", ItemType::kFile, "..", "/drive/root:", "evil");
  ASSERT_TRUE(Run({.item_ids = {"X", "T"}}));
  EXPECT_EQ(session_->failed, 1);
  EXPECT_EQ(Content("top.txt"), "top");
  EXPECT_NE(ErrorList().find("invalid item name \"..\""), std::string::npos);
  EXPECT_EQ(drive_.Count("PUT", "%2E%2E"), 0);

  // A bad name in the backup costs only that item, but a bad restore path concerns them all and
  // fails the call.
  auto bad = Run({.item_ids = {"T"}, .restore_path = "a/../b"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid restore path \"a/../b\"");
}

TEST_F(OneDriveRestore, BadConflictResolutionAndStoreFailures) {
  auto bad = Run({.item_ids = {"root"}, .conflict_resolution = "rename"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "only 'overwrite' and 'skip' conflict resolution supported");

  // An id that can't be read from the catalogue ends the call as a store failure instead of being
  // counted as a failed item.
  auto missing = Run({.item_ids = {"nope"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(pellix::Is(missing.error(), kErrDatabaseReadFailed));
  EXPECT_TRUE(missing.error().message().starts_with(
      "pass 1 failed (infrastructure error): database read failed: get item nope at version 1: "))
      << missing.error().message();
}

TEST_F(OneDriveRestore, UnreadableItemIsListedWithEmptyName) {
  // The object of a.txt goes between the passes: its task cannot read the detail.
  before_submit_ = [this](const std::string& id) {
    // The id is built from Run's default user "u2" and item "A".
    if (id == "onedrive-u2-A") {
      ASSERT_TRUE(bucket_->Delete(testdata::Bg(), ItemObjectID("A", 1)));
    }
  };
  ASSERT_TRUE(Run({.item_ids = {"D"}}));
  EXPECT_EQ(session_->failed, 1);
  EXPECT_EQ(session_->processed, 4);
  std::string list = ErrorList();
  // Path and name come from the item's detail, which couldn't be read, so the entry has only "/"
  // and an empty name, and the item's id appears in the message instead.
  EXPECT_NE(list.find(" (/, ): get item A metadata: "), std::string::npos) << list;
}

TEST_F(OneDriveRestore, AfterCancelFailuresAreNeitherListedNorCounted) {
  drive_.Fail(std::string(TargetDrive::kPrefix), {.status = 503, .code = "serviceNotAvailable"});
  // Cancelled before Run, so the failing requests set above meet a context that is already done;
  // the call reports the error, yet nothing is charged to the items.
  session_->Cancel();
  auto st = Run({.item_ids = {"D"}});
  EXPECT_FALSE(st);
  EXPECT_EQ(session_->failed, 0);
  EXPECT_EQ(ErrorList(), "");
}

TEST_F(OneDriveRestore, PermissionsOfReusedFoldersSyncedButSkippedFilesKeepTheirs) {
  json::array perms{json::object{{"id", "b1"},
                                 {"roles", json::array{"write"}},
                                 {"grantedTo", json::object{{"user", json::object{{"id", "uid1"}, {"email", "a@x"}}}}}}};
  Meta("P", 1, "R", ItemType::kFolder, "Shared", "/drive/root:", "", perms);
  Meta("Q", 1, "P", ItemType::kFile, "q.txt", "/drive/root:/Shared", "new", perms);
  Meta("N", 1, "P", ItemType::kFile, "n.txt", "/drive/root:/Shared", "fresh", perms);
  std::string shared = drive_.AddFolder("root", "Shared");
  drive_.AddPermission(shared, json::object{{"id", "link1"}, {"roles", json::array{"read"}}, {"link", json::object{}}});
  std::string q = drive_.AddFile(shared, "q.txt", "old");
  drive_.AddPermission(q, json::object{{"id", "link2"}, {"roles", json::array{"read"}}, {"link", json::object{}}});
  ASSERT_TRUE(Run({.item_ids = {"P"}, .conflict_resolution = "skip", .restore_permissions = true}));
  // The reused folder: the link it had is gone, the backed-up grant is there.
  auto folder = drive_.At("Shared");
  ASSERT_EQ(folder->permissions.size(), 1u);
  EXPECT_EQ(folder->permissions[0].as_object().at("roles"), json::array{"write"});
  // The skipped file keeps what it had; the uploaded one gets the grant.
  EXPECT_EQ(drive_.At("Shared/q.txt")->content, "old");
  EXPECT_EQ(drive_.At("Shared/q.txt")->permissions.size(), 1u);
  EXPECT_EQ(drive_.At("Shared/q.txt")->permissions[0].as_object().at("id"), "link2");
  EXPECT_EQ(drive_.At("Shared/n.txt")->permissions.size(), 1u);
  // One invitation for the reused folder and one for n.txt; a third would mean the skipped q.txt
  // was touched.
  EXPECT_EQ(drive_.Invites().size(), 2u);
  EXPECT_EQ(session_->processed, 3);
}

TEST_F(OneDriveRestore, FilePermissionFailureFailsTheFileFolderOnlyWarns) {
  // The grantee has a display name but neither id nor email, so the grant can't be recreated.
  json::array bad{json::object{{"id", "b1"}, {"roles", json::array{"read"}},
                               {"grantedTo", json::object{{"user", json::object{{"displayName", "Nobody"}}}}}}};
  Meta("P", 1, "R", ItemType::kFolder, "Shared", "/drive/root:", "", bad);
  Meta("Q", 1, "P", ItemType::kFile, "q.txt", "/drive/root:/Shared", "new", bad);
  ASSERT_TRUE(Run({.item_ids = {"P"}, .restore_permissions = true}));
  EXPECT_EQ(Content("Shared/q.txt"), "new");  // the content is up although the file counts as failed
  // The folder counts as processed despite its warning, while the file, whose permissions are
  // restored after its upload, is the one failure.
  EXPECT_EQ(session_->processed, 1);
  EXPECT_EQ(session_->failed, 1);
  EXPECT_TRUE(lines_->Has("failed to restore permissions for folder Shared"));
  EXPECT_NE(ErrorList().find("(/Shared/q.txt, q.txt): restore permissions: failed to create permission for item "),
            std::string::npos);
}

}  // namespace
}  // namespace tavix::protect::m365backup::onedrive
