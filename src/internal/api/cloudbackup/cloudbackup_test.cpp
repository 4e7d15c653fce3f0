/*
 * Drives the cloud backup routes over HTTP against a fake backend and checks both the answers and
 * what reached the backend. The fixture builds one router with the fake and one without; a request
 * passes through the handlers to the fake, which adds a line to `calls` for the calls it notes and
 * fails once with the error a test put in `fail`. Many cases lie in text files run by RunFile with
 * the values of Vars, the others are built in code. Calls empties the list it returns, so older
 * lines have to be dropped before a request whose own calls matter. The last tests check the name
 * and time-stamp functions without a router.
 */
#include "internal/api/cloudbackup/cloudbackup.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brevane/pkg/auth/auth.h"
#include "internal/api/apitest/apitest.h"
#include "internal/model/modeltest/modeltest.h"
#include "pellix/http/httptest/httptest.h"
#include "internal/xqsbackup/ids.h"
#include "internal/xqsbackup/layout.h"
#include "internal/xqsbackup/restore_walk.h"
#include "internal/xqsbackup/stores.h"
#include "internal/xqsbackup/wipe.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/codec.h"
#include "pkg/xqs/xqs.h"

namespace tavix::api::cloudbackup {
namespace {

namespace xb = xqsbackup;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The text must be a well-formed UUID: the parse result is dereferenced as it is.
Uuid U(std::string_view s) { return *tvorm::ParseUuid(s); }
std::string S(const Uuid& id) { return tvorm::ToString(id); }

const Uuid kTask = U("7a000000-0000-4000-8000-000000000001");
// The one task for which the fake's IsTaskInDeleteFlow answers true.
const Uuid kWiped = U("7a000000-0000-4000-8000-000000000002");
// The one task for which the fake's ActiveRestoreStatus is not empty.
const Uuid kRestoring = U("7a000000-0000-4000-8000-000000000003");
const Uuid kSnap1 = U("5a000000-0000-4000-8000-000000000001");
const Uuid kSnap2 = U("5a000000-0000-4000-8000-000000000002");
const Uuid kDriveA = U("da000000-0000-4000-8000-00000000000a");
const Uuid kDriveB = U("da000000-0000-4000-8000-00000000000b");
const Uuid kDriveL = U("da000000-0000-4000-8000-0000000000a1");  // Lars's personal drive
const Uuid kDriveN = U("da000000-0000-4000-8000-0000000000a2");  // a personal drive without owner
// SetUp puts him in the managers' group like the other two; he counts as the console owner only
// where a request carries a user with IsOwner set, as `serve` does below.
const Uuid kOwen = U("0d000000-0000-4000-8000-00000000000d");    // the console owner, a manager
const Uuid kMona = U("0a000000-0000-4000-8000-00000000000a");  // manager
const Uuid kLars = U("0b000000-0000-4000-8000-00000000000b");  // manager
const Uuid kUlf = U("0c000000-0000-4000-8000-00000000000c");   // no manager
const Uuid kMonaArchive = U("aa000000-0000-4000-8000-000000000001");
const Uuid kLarsArchive = U("aa000000-0000-4000-8000-000000000002");
const Uuid kMonaRestore = U("ee000000-0000-4000-8000-000000000001");
const Uuid kLarsRestore = U("ee000000-0000-4000-8000-000000000002");
// A restoration of Mona's that has finished: its row has a finish time, and cancelling it fails as
// terminal.
const Uuid kEnded = U("ee000000-0000-4000-8000-000000000003");

// Adds a quarter of a second to the given time, so the stamp tests also show that the fraction is
// left out.
model::Time At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return std::chrono::sys_days{std::chrono::year{y} / mo / d} + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(s) + std::chrono::microseconds(250000);
}

// A cloud backup as the routes see it: two snapshots of one task, one archive and one
// restoration per manager, and the calls the routes made.
class FakeBackend final : public Backend {
 public:
  // Held by Note, TakeFail and the fixture's Calls while they touch `calls` or `fail`.
  std::mutex mu;
  // One line per noted call, in the order made. The tests compare these lines as text, so a
  // changed format in a method below has to be changed in the expectations too.
  std::vector<std::string> calls;
  std::optional<pellix::Error> fail;  // the next service call's failure
  // Where OpenDriveErrorLog looks for its files; SetUp points it at the temporary directory.
  std::string error_dir;

  void Note(std::string s) {
    std::lock_guard l(mu);
    calls.push_back(std::move(s));
  }
  // Hands out the queued failure once. The reset is needed because a moved-from optional still
  // counts as holding a value, and the next call would fail again with an emptied error.
  std::optional<pellix::Error> TakeFail() {
    std::lock_guard l(mu);
    auto f = std::move(fail);
    fail.reset();
    return f;
  }

  pellix::Result<xb::SummariesPtr> ListSnapshots(const pellix::Context&, const Uuid& task) override {
    if (auto f = TakeFail()) return pellix::Fail(*f);
    auto out = std::make_shared<std::vector<xb::SnapshotSummary>>();
    // An unknown task has an empty list of versions, not an error.
    if (task != kTask) return xb::SummariesPtr(out);
    xb::SnapshotSummary s2{.snapshot_id = kSnap2, .version_id = 2, .task_id = kTask, .task_name = "Nightly",
                           .created_at = At(2025, 3, 4, 5, 6, 7), .total_size = 300, .task_status = "partiallySuccessful"};
    // Drive sizes add up to the snapshot's total: 100 + 200 = 300.
    s2.drives = {{kDriveA, "A", "successful", 100}, {kDriveB, "B", "failed", 200}};
    xb::SnapshotSummary s1{.snapshot_id = kSnap1, .version_id = 1, .task_id = kTask, .task_name = "Nightly",
                           .created_at = At(2025, 3, 3, 5, 6, 7), .total_size = 90, .task_status = "successful"};
    s1.drives = {{kDriveB, "B", "successful", 90}};
    // The newer version goes first.
    out->push_back(s2);
    out->push_back(s1);
    return xb::SummariesPtr(out);
  }
  pellix::Result<std::vector<xb::DriveSummary>> ListDrives(const pellix::Context&, const Uuid& task,
                                                           const Uuid& snap) override {
    // Noted before the failure is taken, so a call that fails is on record as well. The other
    // methods that do both keep this order, except CancelRestoration, which has a fixed failure in
    // between.
    Note("ListDrives " + S(task) + " " + S(snap));
    if (auto f = TakeFail()) return pellix::Fail(*f);
    // All three drives are returned whoever asks: the fake knows no caller here, so the leaving
    // out of personal drives that the tests see is the handlers' work.
    if (snap == kSnap1) {
      std::vector<xb::DriveSummary> out;
      // The first element spells out std::pair so that the list's element type can be deduced; the
      // bare braces after it take that type.
      for (const auto& [id, type] : {std::pair{kDriveB, "shared"}, {kDriveL, "personal"}, {kDriveN, "personal"}}) {
        out.push_back({.drive_id = id, .drive_name = S(id), .drive_type = type, .status = "successful", .root_folder_id = xb::RootID(id)});
      }
      return out;
    }
    return std::vector<xb::DriveSummary>{{.drive_id = kDriveA, .drive_name = "A", .drive_type = "shared",
                                          .status = "successful", .root_folder_id = xb::RootID(kDriveA),
                                          .restorable = true}};
  }
  // The older snapshot holds a shared drive and two personal ones.
  pellix::Result<std::vector<xb::DriveEntry>> SnapshotDrives(const pellix::Context&, const Uuid&, const Uuid& snap) override {
    // This call is not noted, so a test can demand an empty `calls` although the handler read the
    // snapshot to find a drive's owner. It takes no queued failure either; that one waits for the
    // next call that does.
    auto entry = [](Uuid id, std::string type, Uuid owner) {
      return xb::DriveEntry{.drive_id = id, .drive_type = std::move(type), .owner_user_id = owner,
                            .root_tree_id = "sha256:00", .status = "successful"};
    };
    // The same three drives as in ListDrives, here with their owners. kDriveN has the nil UUID as
    // owner, which is the id of no user in these tests.
    if (snap == kSnap1) return std::vector<xb::DriveEntry>{entry(kDriveB, "shared", Uuid{}), entry(kDriveL, "personal", kLars),
                                                           entry(kDriveN, "personal", Uuid{})};
    // Other snapshots hold shared drives only, so a whole-task request on kSnap2 has nothing to
    // leave out and stays a whole task.
    return std::vector<xb::DriveEntry>{entry(kDriveA, "shared", Uuid{}), entry(kDriveB, "shared", Uuid{})};
  }
  pellix::Result<xb::FolderPage> GetFolder(const pellix::Context&, const xb::ItemID& id, const xb::FolderQuery& q,
                                           const Uuid& task, const Uuid& snap) override {
    // Writes out each field of the query, so a test sees how the URL's parameters were mapped and
    // which were left at their defaults.
    Note(fmt::format("GetFolder {} search={} type={} order={} next={} limit={} {} {}", id, q.search, q.file_type,
                     q.order_by, q.next_token, q.limit, S(task), S(snap)));
    if (auto f = TakeFail()) return pellix::Fail(*f);
    xb::FolderPage page;
    page.next_token = "tok";
    return page;
  }
  pellix::Result<xb::FileInfo> GetItem(const pellix::Context&, const xb::ItemID& id, const Uuid& task,
                                       const Uuid& snap) override {
    Note("GetItem " + id + " " + S(task) + " " + S(snap));
    if (auto f = TakeFail()) return pellix::Fail(*f);
    xb::FileInfo info;
    info.item_id = id;
    info.name = "x";
    info.fullpath = "/";
    return info;
  }
  pellix::Status ServeFileContent(const pellix::Context&, const xb::ItemID& id, pellix::http::ResponseWriter& w,
                                  const pellix::http::Request&, const Uuid&, const Uuid&) override {
    Note("ServeFileContent " + id);
    // The failure has to come before the first header is written; after WriteHeader(200) the
    // handler could no longer answer with an error status.
    if (auto f = TakeFail()) return pellix::Fail(*f);
    w.Header().Set("Content-Type", "text/plain");
    w.WriteHeader(200);
    return w.Write("body");
  }
  bool IsTaskInDeleteFlow(const pellix::Context&, const Uuid& task) override { return task == kWiped; }
  pellix::Status DeleteAllData(const pellix::Context&, const Uuid& task) override {
    Note("DeleteAllData " + S(task));
    if (auto f = TakeFail()) return pellix::Fail(*f);
    return pellix::Ok();
  }
  pellix::Result<std::string> ActiveRestoreStatus(const pellix::Context&, const Uuid& task) override {
    if (task == kRestoring) return std::string("inProgress");
    // Empty means that no restoration is queued or running.
    return std::string();
  }
  pellix::Result<Uuid> CreateArchive(const pellix::Context&, const Uuid& task, const Uuid& snap, const xb::Scope& scope,
                                     std::string_view name, std::string_view by) override {
    // Drives are noted by number, items by id. A whole-task selection shows as task=true, one
    // narrowed to some drives as task=false with their count.
    Note(fmt::format("CreateArchive {} {} task={} drives={} items={} name={} by={}", S(task), S(snap), scope.task,
                     scope.drives.size(), fmt::join(scope.item_ids, ","), name, by));
    if (auto f = TakeFail()) return pellix::Fail(*f);
    // This id is not in Jobs, so looking up the new archive afterwards ends in "not found".
    return U("aa000000-0000-4000-8000-0000000000ff");
  }
  // Compares the creator as text, the UUID in the form S gives it.
  std::vector<xb::ArchiveJob> ListArchives(std::string_view by) override {
    std::vector<xb::ArchiveJob> out;
    for (const auto& j : Jobs()) {
      if (j.created_by == by) out.push_back(j);
    }
    return out;
  }
  pellix::Result<xb::ArchiveJob> GetArchive(const Uuid& id) override {
    for (const auto& j : Jobs()) {
      if (j.id == id) return j;
    }
    return pellix::Fail(pellix::Error(xb::kErrArchiveNotFound, "xqsbackup: archive: not found: " + S(id)));
  }
  pellix::Status CancelArchive(const Uuid& id) override {
    // Noted before the lookup, so even a cancel of an unknown archive leaves a line. Nothing is
    // removed: Jobs builds its list anew each time, and the archive is still there for the next
    // request.
    Note("CancelArchive " + S(id));
    if (!GetArchive(id)) return pellix::Fail(xb::kErrArchiveNotFound);
    return pellix::Ok();
  }
  pellix::Status DownloadArchive(pellix::http::ResponseWriter& w, const pellix::http::Request&, const Uuid& id) override {
    Note("DownloadArchive " + S(id));
    PX_ASSIGN_OR_RETURN(auto j, GetArchive(id));
    // Of the two archives only Mona's is ready; a download of Lars's is noted and then fails here.
    if (j.status != xb::kArchiveReady) return pellix::Fail(pellix::Error(xb::kErrArchiveNotReady, "not ready"));
    w.WriteHeader(200);
    return w.Write("zip");
  }
  pellix::Result<Uuid> CreateRestoration(const pellix::Context&, const xb::CreateRestorationRequest& r) override {
    Note(fmt::format("CreateRestoration task={} snap={} type={} drives={} items={} conflict={} path={} target={} by={} owner={}",
                     S(r.task_id), S(r.source_snapshot_id), r.scope_type, r.scope.drives.size(),
                     fmt::join(r.scope.item_ids, ","), r.conflict_resolution, r.restore_path.value_or("<none>"),
                     S(r.target_drive_id), S(r.triggered_by_user_id), r.triggered_by_is_owner));
    if (auto f = TakeFail()) return pellix::Fail(*f);
    return U("ee000000-0000-4000-8000-0000000000ff");
  }
  pellix::Status CancelRestoration(const pellix::Context&, const Uuid& id) override {
    Note("CancelRestoration " + S(id));
    // Comes before TakeFail, so a queued failure is not used up by cancelling the finished
    // restoration.
    if (id == kEnded) return pellix::Fail(xb::kErrRestorationTerminal);
    if (auto f = TakeFail()) return pellix::Fail(*f);
    return pellix::Ok();
  }
  // Not noted, so the check of who started a restoration leaves no line. Three ids have a row;
  // another id gives kErrRestorationNotFound, which MapServiceError answers with 404.
  pellix::Result<xb::RestorationRow> GetRestorationRow(const pellix::Context&, const Uuid& id) override {
    xb::RestorationRow row;
    row.id = id;
    row.created_at = At(2025, 3, 5, 14, 3, 9);
    if (id == kMonaRestore || id == kEnded) {
      row.triggered_by_user_id = kMona;
      // Only kEnded has a finish time; the other rows leave it unset, and the error list is then
      // stamped with created_at.
      if (id == kEnded) row.finished_at = At(2025, 12, 31, 23, 59, 58);
    } else if (id == kLarsRestore) {
      row.triggered_by_user_id = kLars;
    } else {
      return pellix::Fail(pellix::Error(xb::kErrRestorationNotFound, "xqsbackup: restoration not found: " + S(id)));
    }
    return row;
  }
  xb::RestoreManager::ErrorLog OpenDriveErrorLog(const pellix::Context& ctx, const Uuid& id, const Uuid& drive) override {
    xb::RestoreManager::ErrorLog out;
    auto row = GetRestorationRow(ctx, id);
    // Failures travel in out.err, not in a Result, so a caller has to look at err before it uses
    // the file.
    if (!row) {
      out.err = row.error();
      return out;
    }
    // The row is filled in before the file is opened, so it is there even when the file is
    // missing.
    out.row = *row;
    // Restoration id, underscore, drive id, ".csv": the same name SetUp gives the files it writes.
    auto path = std::filesystem::path(error_dir) / (S(id) + "_" + S(drive) + ".csv");
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      out.err = pellix::Error(pellix::kNotFound, "open: no such file or directory");
      return out;
    }
    // From here the UniqueFd owns the descriptor, and it leaves with `out`; this function must not
    // close it.
    out.file = pellix::fileio::UniqueFd(fd);
    return out;
  }

 private:
  // The whole archive state of the fake, built afresh for each call, so no request can change what
  // a later one sees.
  static std::vector<xb::ArchiveJob> Jobs() {
    return {{.id = kMonaArchive, .stage_path = "/pool/.archives/x/Nightly-2025.zip", .created_by = S(kMona),
             .status = std::string(xb::kArchiveReady), .progress = 100, .downloaded_bytes = 12},
            {.id = kLarsArchive, .stage_path = "/pool/.archives/y/Lars.zip", .created_by = S(kLars),
             .status = std::string(xb::kArchiveWaiting), .error_code = "E_X"}};
  }
};

// The routes on the daemon's router, the managers' group in a migrated database.
class CloudBackupRoutes : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    // Has to run first: Exec and Db below need the migrated database.
    MigratedTest::SetUp();
    // Clears the memberships already present, so the managers are exactly the three added next.
    // kUlf is left out and stands for a signed-in user who is no manager.
    Exec("DELETE FROM groups_users");
    for (const auto& id : {kMona, kLars, kOwen}) {
      Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid)", S(model::kManagerGroupID), S(id));
    }
    dir_ = std::make_unique<pellix::testing::TempDir>();
    backend_ = std::make_shared<FakeBackend>();
    backend_->error_dir = dir_->path().string();
    // Each stream is a temporary that closes at the end of its statement, so the contents are on
    // disk before the first request opens them.
    std::ofstream(dir_->path() / (S(kMonaRestore) + "_" + S(kDriveA) + ".csv")) << "path,reason\n/a,E_X\n";
    std::ofstream(dir_->path() / (S(kEnded) + "_" + S(kDriveA) + ".csv")) << "x\n";
    // Lars's list does exist, so when another manager is refused it, a missing file can't be the
    // reason.
    std::ofstream(dir_->path() / (S(kLarsRestore) + "_" + S(kDriveA) + ".csv")) << "secret\n";
    auto filters = std::make_shared<const Filters>(FilterDeps{.log = pellix::logger::Discard(), .db = Db()});
    engine_ = NewTree(filters, {}, Handlers(std::make_shared<const Deps>(Deps{.filters = filters, .backend = backend_})));
    // Builds without a backend because Deps::Check requires only the filters; it shares them with
    // engine_.
    bare_ = NewTree(filters, {}, Handlers(std::make_shared<const Deps>(Deps{.filters = filters, .backend = nullptr})));
  }
  // The names the case files may use for ids that are fixed in this file. name255 and name256 lie
  // on either side of the 255-byte limit for archive names.
  std::map<std::string, std::string> Vars() const {
    return {{"task", S(kTask)},         {"wiped", S(kWiped)},         {"restoring", S(kRestoring)},
            {"snap1", S(kSnap1)},       {"snap2", S(kSnap2)},         {"driveA", S(kDriveA)},
            {"driveB", S(kDriveB)},     {"mona", S(kMona)},           {"lars", S(kLars)},
            {"ulf", S(kUlf)},           {"monaArchive", S(kMonaArchive)}, {"larsArchive", S(kLarsArchive)},
            {"monaRestore", S(kMonaRestore)}, {"larsRestore", S(kLarsRestore)}, {"ended", S(kEnded)},
            {"rootA", xb::RootID(kDriveA)},   {"name255", std::string(255, 'n')}, {"name256", std::string(256, 'n')}};
  }
  // Returns the failures it met, so an empty vector means that the file passed.
  std::vector<std::string> RunFile(const std::string& name, const std::shared_ptr<tree::Engine>& e) {
    return apitest::RunFileOf(std::filesystem::path(TAVIX_API_TESTDATA) / "cloudbackup", name, Vars(), e->AsHandler());
  }
  // Takes the lines and leaves the list empty. The clear makes that certain, since a moved-from
  // vector may hold anything.
  std::vector<std::string> Calls() {
    std::lock_guard l(backend_->mu);
    auto out = std::move(backend_->calls);
    backend_->calls.clear();
    return out;
  }

  // Kept as long as the fixture, because the fake opens files in this directory during requests.
  std::unique_ptr<pellix::testing::TempDir> dir_;
  std::shared_ptr<FakeBackend> backend_;
  // engine_ has the fake behind it, bare_ no backend at all.
  std::shared_ptr<tree::Engine> engine_, bare_;
};

// These one-line tests run one case file each; on a mismatch the printed vector names what failed.
TEST_F(CloudBackupRoutes, WithoutServiceEveryRouteAnswers503) { EXPECT_THAT(RunFile("unconfigured.txt", bare_), IsEmpty()); }
TEST_F(CloudBackupRoutes, Guards) { EXPECT_THAT(RunFile("guard.txt", engine_), IsEmpty()); }
TEST_F(CloudBackupRoutes, Browse) { EXPECT_THAT(RunFile("browse.txt", engine_), IsEmpty()); }
TEST_F(CloudBackupRoutes, DeleteFlow) { EXPECT_THAT(RunFile("deleteflow.txt", engine_), IsEmpty()); }
TEST_F(CloudBackupRoutes, Archives) { EXPECT_THAT(RunFile("archives.txt", engine_), IsEmpty()); }
TEST_F(CloudBackupRoutes, Restorations) { EXPECT_THAT(RunFile("restorations.txt", engine_), IsEmpty()); }

TEST_F(CloudBackupRoutes, HandlersPassWhatTheRequestAsked) {
  // An assertion, not an expectation: after a failed run the noted calls would say little.
  ASSERT_THAT(RunFile("browse.txt", engine_), IsEmpty());
  auto calls = Calls();
  // Parameters the request leaves out reach the backend as empty strings and limit 0; the handler
  // puts no defaults of its own in their place.
  EXPECT_THAT(calls, ::testing::Contains(fmt::format("GetFolder {} search= type= order= next= limit=0 {} {}",
                                                     xb::RootID(kDriveA), S(kTask), S(kSnap2))));
  // The search text arrives with its space, so it has been URL-decoded by then.
  EXPECT_THAT(calls, ::testing::Contains(fmt::format("GetFolder {} search=a b type=image order=size next=t1 limit=7 {} {}",
                                                     "Zm9v", S(kTask), S(kSnap2))));
  EXPECT_THAT(calls, ::testing::Contains("GetItem " + xb::RootID(kDriveA) + " " + S(kTask) + " " + S(kSnap2)));
  EXPECT_THAT(calls, ::testing::Contains("ServeFileContent root"));
}

TEST_F(CloudBackupRoutes, OtherUsersArchivesAndRestorationsAreLeftAlone) {
  ASSERT_THAT(RunFile("archives.txt", engine_), IsEmpty());
  ASSERT_THAT(RunFile("restorations.txt", engine_), IsEmpty());
  // Calls is read once after both files, so this list covers archives and restorations together.
  auto calls = Calls();
  // Lars's own download of his archive is the only call that touches it.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "DownloadArchive " + S(kLarsArchive)), 1);
  // The fake notes a cancel before it looks at the id, so even a failed attempt would show up
  // here.
  EXPECT_THAT(calls, ::testing::Not(::testing::Contains("CancelArchive " + S(kLarsArchive))));
  // The counterpart for Mona's own archive shows that the run did reach cancelling; without it,
  // the check above would also hold for a run that never got that far.
  EXPECT_THAT(calls, ::testing::Contains("CancelArchive " + S(kMonaArchive)));
  EXPECT_THAT(calls, ::testing::Not(::testing::Contains("CancelRestoration " + S(kLarsRestore))));
  EXPECT_THAT(calls, ::testing::Contains("CancelRestoration " + S(kMonaRestore)));
}

TEST_F(CloudBackupRoutes, RestorationRequestsCarryTheScopeAndTheCaller) {
  ASSERT_THAT(RunFile("restorations.txt", engine_), IsEmpty());
  auto calls = Calls();
  auto base = fmt::format("CreateRestoration task={} snap={}", S(kTask), S(kSnap2));
  // Nothing selected means the whole task. The target is the nil UUID when the request names none,
  // and "by" is the signed-in user, not something taken from the body.
  EXPECT_THAT(calls, ::testing::Contains(fmt::format("{} type=task drives=0 items= conflict=skip path=<none> target={} by={} owner=false",
                                                     base, S(Uuid{}), S(kMona))));
  EXPECT_THAT(calls, ::testing::Contains(fmt::format("{} type=items drives=0 items=Zm9v conflict=overwrite path=Restored target={} by={} owner=false",
                                                     base, S(kDriveB), S(kMona))));
  // "path=" with nothing after it is a path that was given and is empty; the handler has to keep
  // it apart from one that was not given.
  EXPECT_THAT(calls, ::testing::Contains(fmt::format("{} type=drives drives=2 items= conflict=skip path= target={} by={} owner=false",
                                                     base, S(Uuid{}), S(kMona))));
}

// A personal drive of a snapshot is seen and acted on by its owner and the console owner
// only; to any other manager it is not in the snapshot, whatever route names it, and a
// whole-task selection leaves it out.
TEST_F(CloudBackupRoutes, PersonalDrivesAreTheirOwnersAndTheConsoleOwners) {
  // kSnap1 is the snapshot that holds the personal drives.
  const std::string base = fmt::format("/api/v2/remote-backup/tasks/{}/xqs/versions/{}", S(kTask), S(kSnap1));
  // Sends one request as `who`. Unlike RunFile it also states whether the caller is the console
  // owner, which the rules for personal drives depend on.
  auto serve = [&](const Uuid& who, const std::string& method, const std::string& target, const std::string& body = "") {
    auto r = pellix::http::httptest::NewRequest(method, target, body);
    r.headers.Set("X-UserId", S(who));
    if (!body.empty()) r.headers.Set("Content-Type", "application/json");
    apitest::SignInFromHeader(r);
    brevane::auth::User u;
    u.UniqueID = S(who);
    u.IsOwner = who == kOwen;
    // Set after SignInFromHeader, on the context that call leaves in the request, so that the
    // handlers find this user with its IsOwner.
    r.ctx = pellix::WithValue(r.ctx, brevane::auth::kUserKey, u);
    auto w = std::make_shared<pellix::http::httptest::ResponseRecorder>();
    engine_->AsHandler()(*w, r);
    return w;
  };
  // An item id is made from the drive and the path, so it names its own drive whatever drive
  // stands in the URL.
  const std::string item_l = *xb::EncodeItemID(kDriveL, "/doc.txt");
  const std::string item_n = *xb::EncodeItemID(kDriveN, "/doc.txt");
  struct Route {
    std::string name, method, target, body;
  };
  // Nine ways to reach one personal drive. Some name the drive itself; others go through the
  // shared kDriveB, or name no drive at all, and give only an item of the personal one. A check of
  // the URL's drive alone would let the latter through. Doubled braces in the bodies are fmt's
  // escape for a single one.
  auto routes_of = [&](const Uuid& drive, const std::string& item) {
    return std::vector<Route>{
        {"files", "GET", fmt::format("{}/drives/{}/files", base, S(drive)), ""},
        {"files of its folder from a shared drive", "GET", fmt::format("{}/drives/{}/files?parentId={}", base, S(kDriveB), item), ""},
        {"item", "GET", fmt::format("{}/drives/{}/files/{}", base, S(drive), item), ""},
        {"item through a shared drive", "GET", fmt::format("{}/drives/{}/files/{}", base, S(kDriveB), item), ""},
        {"content", "GET", fmt::format("{}/drives/{}/files/{}/content", base, S(drive), item), ""},
        {"archive of the drive", "POST", base + "/archives", fmt::format(R"({{"driveIds": ["{}"]}})", S(drive))},
        {"archive of an item", "POST", base + "/archives", fmt::format(R"({{"itemIds": ["{}"]}})", item)},
        {"restoration of the drive", "POST", fmt::format("/api/v2/remote-backup/tasks/{}/xqs/restorations", S(kTask)),
         fmt::format(R"({{"version": "{}", "conflictResolution": "skip", "driveIds": ["{}"]}})", S(kSnap1), S(drive))},
        {"restoration of an item elsewhere", "POST", fmt::format("/api/v2/remote-backup/tasks/{}/xqs/restorations", S(kTask)),
         fmt::format(R"({{"version": "{}", "conflictResolution": "skip", "itemIds": ["{}"], "targetDriveId": "{}", "restorePath": "R"}})",
                     S(kSnap1), item, S(kDriveB))},
    };
  };
  struct Case {
    std::string who_name;
    Uuid who;
    Uuid drive;
    std::string item;
    bool allowed;
  };
  // For the drive without an owner even Lars, who owns another personal drive, is refused: a
  // missing owner must match nobody, which leaves the console owner. Six cases over nine routes
  // make 54 requests.
  const std::vector<Case> cases = {
      {"another manager, Lars's drive", kMona, kDriveL, item_l, false},
      {"the drive's owner", kLars, kDriveL, item_l, true},
      {"the console owner", kOwen, kDriveL, item_l, true},
      {"another manager, no owner", kMona, kDriveN, item_n, false},
      {"Lars, no owner", kLars, kDriveN, item_n, false},
      {"the console owner, no owner", kOwen, kDriveN, item_n, true},
  };
  for (const auto& c : cases) {
    for (const auto& r : routes_of(c.drive, c.item)) {
      SCOPED_TRACE(c.who_name + ": " + r.name);
      // Drops the lines of the route before, so the checks below see this request's calls only.
      Calls();
      auto w = serve(c.who, r.method, r.target, r.body);
      if (c.allowed) {
        // Reads answer 200 and the creating routes 202, hence the range.
        EXPECT_LT(w->code(), 300) << w->body();
        EXPECT_FALSE(Calls().empty());
      } else {
        // 404 and not 403: the caller gets the answer for a drive that is not in the snapshot, and
        // so does not learn that it exists.
        EXPECT_EQ(w->code(), 404) << w->body();
        EXPECT_THAT(w->body(), ::testing::HasSubstr(R"("code":"ErrNotFound")"));  // the drive is not present
        // Only the snapshot was read; nothing was listed, served, archived or restored.
        EXPECT_THAT(Calls(), IsEmpty());
      }
    }
  }

  // The drive list leaves out what the caller may not see.
  auto listed = [&](const Uuid& who) {
    auto w = serve(who, "GET", base + "/drives");
    EXPECT_EQ(w->code(), 200) << w->body();
    std::vector<std::string> ids;
    // Needs a name of its own: looping straight over a part of the parsed temporary would leave
    // the loop with a reference into a destroyed value.
    const auto body = boost::json::parse(w->body());
    for (const auto& d : body.at("data").as_array()) ids.emplace_back(d.at("driveId").as_string());
    return ids;
  };
  // ElementsAre compares the order as well: filtering has to keep the drives as the backend listed
  // them, B, L, N.
  EXPECT_THAT(listed(kMona), ElementsAre(S(kDriveB)));
  EXPECT_THAT(listed(kLars), ElementsAre(S(kDriveB), S(kDriveL)));
  EXPECT_THAT(listed(kOwen), ElementsAre(S(kDriveB), S(kDriveL), S(kDriveN)));

  // A whole task becomes the drives the caller may see; without hidden drives it stays whole.
  const std::string restorations = fmt::format("/api/v2/remote-backup/tasks/{}/xqs/restorations", S(kTask));
  Calls();
  // An empty object selects nothing, which stands for the whole snapshot.
  EXPECT_EQ(serve(kMona, "POST", base + "/archives", "{}")->code(), 202);
  EXPECT_EQ(serve(kMona, "POST", restorations, fmt::format(R"({{"version": "{}", "conflictResolution": "skip"}})", S(kSnap1)))->code(), 202);
  EXPECT_EQ(serve(kOwen, "POST", restorations, fmt::format(R"({{"version": "{}", "conflictResolution": "skip"}})", S(kSnap1)))->code(), 202);
  auto calls = Calls();
  // Three drives less the two personal ones leave one, so Mona's request is no longer a whole task
  // but a selection of one drive.
  EXPECT_THAT(calls, ::testing::Contains(::testing::HasSubstr("task=false drives=1 items= name= by=" + S(kMona))));
  EXPECT_THAT(calls, ::testing::Contains(::testing::HasSubstr("type=drives drives=1 items= conflict=skip path=<none> target=" +
                                                              S(Uuid{}) + " by=" + S(kMona))));
  // Nothing is hidden from the console owner, so his request keeps type=task and lists no drives.
  EXPECT_THAT(calls, ::testing::Contains(::testing::HasSubstr("type=task drives=0 items= conflict=skip path=<none> target=" +
                                                              S(Uuid{}) + " by=" + S(kOwen))));
}

// The error list is served as a CSV download named after the restoration, the drive and
// the time the restoration finished (or was made), in UTC; ranges are honoured.
TEST_F(CloudBackupRoutes, ErrorListIsACSVDownload) {
  struct Case {
    Uuid restoration;
    std::string range;
    int status;
    std::string body;
    std::string stamp;
  };
  // Mona's first restoration has no finish time and is stamped with its creation, the ended one
  // with its finish. Both ends of a byte range count: "bytes=0-3" is four bytes, "path", answered
  // with 206.
  for (const auto& tc : std::vector<Case>{{kMonaRestore, "", 200, "path,reason\n/a,E_X\n", "Mar-05-2025_14-03-09"},
                                          {kMonaRestore, "bytes=0-3", 206, "path", "Mar-05-2025_14-03-09"},
                                          {kEnded, "", 200, "x\n", "Dec-31-2025_23-59-58"}}) {
    auto r = pellix::http::httptest::NewRequest(
        "GET", fmt::format("/api/v2/remote-backup/restorations/{}/error-lists?driveId={}", S(tc.restoration), S(kDriveA)));
    r.headers.Set("X-UserId", S(kMona));
    if (!tc.range.empty()) r.headers.Set("Range", tc.range);
    apitest::SignInFromHeader(r);
    pellix::http::httptest::ResponseRecorder w;
    engine_->AsHandler()(w, r);
    EXPECT_EQ(w.code(), tc.status);
    EXPECT_EQ(w.body(), tc.body);
    const auto& h = w.sent_headers();
    // The filename* form states the charset. The name is made of hex digits, letters, hyphens and
    // underscores, so it needs no percent-encoding.
    EXPECT_EQ(h.Get("Content-Disposition"),
              fmt::format("attachment; filename*=utf-8''XQS_Restore_{}_{}_{}.csv", S(tc.restoration), S(kDriveA), tc.stamp));
    EXPECT_EQ(h.Get("Content-Type"), "text/csv; charset=utf-8");
    // "private" keeps shared caches from storing one user's list.
    EXPECT_EQ(h.Get("Cache-Control"), "private");
    // Tells an nginx proxy in front to pass the answer on without buffering it.
    EXPECT_EQ(h.Get("X-Accel-Buffering"), "no");
  }
}

// One row: the error the backend returns, with the status and JSON body the client must get.
struct ServiceErrorCase {
  const char* what;
  pellix::Error err;
  int status;
  std::string body;
};

// Sends each error through the same route, the drive list of kSnap2, so the message is "list
// drives" throughout and only the mapping varies.
TEST_F(CloudBackupRoutes, ServiceErrorsBecomeAnswers) {
  xqs::CloudStorageError e503{503, "busy"};
  // Most rows keep that message. The integrity row and the last one expect the general status text
  // instead; the last error's text holds a password, which must not turn up in the body.
  std::vector<ServiceErrorCase> cases = {
      {"unreachable", pellix::Wrap(xqs::kErrCloudUnreachable, "probe"), 503,
       R"({"err":{"msg":"list drives","code":"ErrCloudUnreachable"}})"},
      // A cloud answer of 503 is the unreachable cloud before any other row.
      {"cloud 503", pellix::Wrap(pellix::WithDetail(pellix::Error(xb::kErrItemNotFound), e503), "get"), 503,
       R"({"err":{"msg":"list drives","code":"ErrCloudUnreachable"}})"},
      {"quota", pellix::Wrap(xqs::kErrQuotaExceeded, "x"), 507, R"({"err":{"msg":"list drives","code":"ErrXQSQuotaExceeded"}})"},
      {"no subscription", xqs::kErrNoSubscription, 402, R"({"err":{"msg":"list drives","code":"ErrXQSNoSubscription"}})"},
      {"suspended", xqs::kErrDeviceSuspended, 403, R"({"err":{"msg":"list drives","code":"ErrXQSSuspended"}})"},
      {"host conflict", xqs::kErrHostConflict, 409, R"({"err":{"msg":"list drives","code":"ErrXQSTransferring"}})"},
      // Refused credentials are the caller's cloud account, not a fault of the console.
      {"refused credentials", pellix::Wrap(xqs::kErrUnauthorized, "xqs credentials"), 403,
       R"({"err":{"msg":"list drives","code":"ErrXQSUnauthorized"}})"},
      {"expired, no dates", xqs::MakeSubscriptionExpiredError({}), 402,
       R"({"err":{"msg":"list drives","code":"ErrXQSSubscriptionExpired"}})"},
      {"expired, deletion date only", xqs::MakeSubscriptionExpiredError({.data_will_be_deleted_at = "2025-06-01"}), 402,
       R"({"err":{"msg":"list drives","code":"ErrXQSSubscriptionExpired","meta":{"dataWillBeDeletedAt":"2025-06-01"}}})"},
      {"too large", pellix::Wrap(xb::kErrFolderTooLarge, "f"), 422, R"({"err":{"msg":"list drives","code":"E_FOLDER_TOO_LARGE"}})"},
      {"snapshot gone", pellix::Wrap(xb::kErrSnapshotNotFound, "s"), 404, R"({"err":{"msg":"list drives","code":"ErrNotFound"}})"},
      {"drive failed", xb::kErrDriveFailed, 422, R"({"err":{"msg":"list drives","code":"ErrUnprocessableEntity"}})"},
      {"integrity", xb::kErrBlobIntegrity, 503, R"({"err":{"msg":"Service Unavailable","code":"ErrServiceUnavailable"}})"},
      {"no pool space", xb::kErrInsufficientPoolStorage, 507, R"({"err":{"msg":"list drives","code":"ErrInsufficientStorage"}})"},
      {"conflict", xb::kErrSnapshotInFlight, 409, R"({"err":{"msg":"list drives","code":"ErrConflict"}})"},
      {"bad item", pellix::Wrap(xb::kErrInvalidItemID, "i"), 400, R"({"err":{"msg":"list drives","code":"ErrBadRequest"}})"},
      {"no target", xb::kErrRestoreTargetNotFound, 404, R"({"err":{"msg":"list drives","code":"ErrNotFound"}})"},
      {"worm", xb::kErrOverwriteOnWorm, 403, R"({"err":{"msg":"list drives","code":"E_WORM_OVERWRITE_NOT_ALLOWED"}})"},
      {"no write", xb::kErrNoWritePermission, 403, R"({"err":{"msg":"list drives","code":"E_PERMISSION_DENIED"}})"},
      {"locked", xb::kErrDriveLocked, 409, R"({"err":{"msg":"list drives","code":"E_DRIVE_LOCKED"}})"},
      {"nfs", xb::kErrDriveNFSIsolated, 409, R"({"err":{"msg":"list drives","code":"E_DRIVE_NFS_ISOLATED"}})"},
      {"other", pellix::Error("db password=hunter2 failed"), 500,
       R"({"err":{"msg":"Internal Server Error","code":"ErrInternalServerError"}})"},
  };
  for (const auto& tc : cases) {
    // The request below uses this up, so no row's failure is carried into the next.
    backend_->fail = tc.err;
    apitest::Case c;
    // Puts the row's name where a case file's name would stand, so a mismatch can be traced to its
    // row.
    c.file = tc.what;
    c.method = "GET";
    c.target = fmt::format("/api/v2/remote-backup/tasks/{}/xqs/versions/{}/drives", S(kTask), S(kSnap2));
    c.headers = {{"X-UserId", S(kMona)}};
    c.status = tc.status;
    c.json = boost::json::parse(tc.body);
    // Run gives an empty string when the answer fits, and otherwise a description of the
    // difference.
    EXPECT_EQ(apitest::Run(c, engine_->AsHandler(), apitest::SignInFromHeader), "") << tc.what;
  }
}

// One name put to both validators, with the reason expected from each.
struct NameCase {
  std::string name;
  std::optional<std::string> archive;  // the reason, nullopt: valid
  std::optional<std::string> folder;
};

// The two validators have different rules. 256 bytes are too long for an archive but not for a
// folder, while "a:b" is a good archive name and no folder name.
TEST(CloudBackupChecks, ArchiveAndRestoreFolderNames) {
  // Positions count from 0: the slash in "a/b" is at 1, the control byte in "ab\x7f" at 2. For a
  // folder, "." and ".." fail by the rule against a final period, not as reserved names.
  std::vector<NameCase> cases = {
      {"", std::nullopt, std::nullopt},
      {"Photos 2025", std::nullopt, std::nullopt},
      {std::string(255, 'a'), std::nullopt, std::nullopt},
      {std::string(256, 'a'), "exceeds 255 bytes", std::nullopt},
      {"a/b", "contains path separator", "folder name contains invalid character '/' at position 1"},
      {"a\\b", "contains path separator", "folder name contains invalid character '\\' at position 1"},
      {"a\tb", "contains control byte", "folder name contains control character (0x09) at position 1"},
      {"ab\x7f", "contains control byte", "folder name contains control character (0x7F) at position 2"},
      {"..", "reserved name", "folder name cannot end with period (.)"},
      {".", "reserved name", "folder name cannot end with period (.)"},
      {"a:b", std::nullopt, "folder name contains invalid character ':' at position 1"},
      {"x?y*", std::nullopt, "folder name contains invalid character '?' at position 1"},
      {"~home", std::nullopt, "folder name cannot begin with tilde (~)"},
      {"end.", std::nullopt, "folder name cannot end with period (.)"},
      {"caf\xc3\xa9", std::nullopt, std::nullopt},
      {"bad\xff", std::nullopt, std::nullopt},  // an undecodable byte counts as U+FFFD
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(ValidateArchiveName(tc.name), tc.archive) << tc.name;
    EXPECT_EQ(ValidateRestoreFolderName(tc.name), tc.folder) << tc.name;
  }
}

// At adds a quarter of a second, so an exact match here also shows that the fraction is cut off.
TEST(CloudBackupChecks, ErrorListStampIsUTCToTheSecond) {
  EXPECT_EQ(ErrorListStamp(At(2025, 3, 5, 14, 3, 9)), "Mar-05-2025_14-03-09");
  // The last minute of the year: 23:59:58 must stay on 31 December 2025.
  EXPECT_EQ(ErrorListStamp(At(2025, 12, 31, 23, 59, 58)), "Dec-31-2025_23-59-58");
}

}  // namespace
}  // namespace tavix::api::cloudbackup
