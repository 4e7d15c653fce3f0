/*
 * Runs the photo-backup HTTP routes, and the helpers behind them, against an in-memory manager
 * whose answers depend on the device id in the request. The fixture fills a migrated database with
 * two users, builds the route tree around that manager, and either replays request scripts from
 * the test data directory or posts hand-made requests. A request passes the shared filters and a
 * handler, reaches the manager, which notes several kinds of call as text, and the tests compare
 * status codes, those notes and the callbacks' records. Tests that touch real files point the
 * process-wide host root at a temporary directory first and put it back to "/" at the end.
 */
#include "internal/api/photobackup/photobackup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <condition_variable>
#include <mutex>

#include "internal/api/apitest/apitest.h"
#include "internal/api/files/files.h"
#include "internal/api/uploads/uploads.h"
#include "internal/fileupload/metadata.h"
#include "internal/fileupload/quiet_testing.h"
#include "internal/fileupload/store.h"
#include "internal/fileupload/uploader.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"
#include "internal/model/modeltest/modeltest.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::photobackup {
namespace {

namespace pb = tavix::photobackup;
namespace json = boost::json;

// The identity service knows no display names.
pellix::Result<model::TavosUser> NoNames(const std::string&) { return model::TavosUser{}; }

// Turns a device id into the error the manager would return for it. Some errors come wrapped once
// or twice, so a handler that compares only the outermost error, rather than looking through the
// chain, would pick the wrong response. An id without a branch here, such as broken01, ends at the
// plain error on the last line.
pellix::Error ByDevice(const std::string& device) {
  if (device == "nofolder1") return pellix::Wrap(pellix::Error(pb::kFolderNotFound), "find backup folder");
  if (device == "storage01") return pellix::Wrap(pellix::Error(pb::kInsufficientStorage), "open db");
  if (device == "locked001") return pellix::Error(pb::kPersonalDriveIsLocked);
  if (device == "nodrive01") {
    return pellix::Wrap(pellix::Wrap(pellix::Error(tvpath::kErrNoStoragePool), pb::kPersonalDriveUnavailable,
                                     "get personal drive path of user x"),
                        "check drive locked");
  }
  // A plain error that wraps none of the known ones. MadeFoldersAreRecordedAndAnnounced expects it
  // to surface as a 500.
  return pellix::Error("disk on fire");
}
// Must name each id that has a branch in ByDevice, because the methods below ask for an error only
// after this returns true. An id added there but not here would quietly succeed.
bool Fails(const std::string& device) {
  return device == "nofolder1" || device == "storage01" || device == "locked001" || device == "broken01" ||
         device == "nodrive01";
}

// The manager as the routes see it: answers chosen by the device id, and what was asked.
class StandIn final : public pb::Manager {
 public:
  void Teardown() override {}
  void OnStoragePoolReady(const pellix::Context&, const std::string&) override {}
  void OnStoragePoolNotReady(const std::string&) override {}
  pellix::Result<std::string> UploadChecksum(const std::string&) override { return std::string(); }
  pellix::Result<std::string> UpdateFileHash(const std::string&) override { return std::string(); }
  pb::PhotoXattrs GetFilePhotoXattrs(const std::string&) override { return {}; }
  bool BeforeFinalize(const fileupload::FinalizeEvent&) override { return true; }
  void AbortFinalize(const std::string&, const std::string&) override {}
  void DropPendingIndex(const std::string&, const std::string&) override {}
  // Matches the folder itself or anything below it. The slash added before the prefix test
  // matters: with "/d/Pixel" as the folder, "/d/Pixel/a.jpg" matches but "/d/Pixel2" does not.
  // While no folder is set, nothing matches.
  bool IsPhotoBackupPath(const std::string& path) override {
    return !backup_folder.empty() && (path == backup_folder || path.starts_with(backup_folder + "/"));
  }
  // Absolute host path of the one backup folder. It stays empty until a test sets it.
  std::string backup_folder;
  void OnFileUploadAsync(const fileupload::LandedUpload&) override {}
  pellix::Status OnPairedVideoUploaded(const pb::PairedVideoUploadEvent&) override { return pellix::Ok(); }

  pellix::Result<std::string> GetBackupFolder(const pellix::Context&, const model::User& u,
                                              const std::string& device) override {
    // Noted before the failure check, so a call that ends in an error is recorded too. The create,
    // change and query methods follow the same order.
    Note("get " + device + " " + u.username);
    if (Fails(device)) return pellix::Fail(ByDevice(device));
    return std::string("Pixel");
  }
  pellix::Result<std::string> CreateBackupFolder(const pellix::Context&, const model::User&, const std::string& device,
                                                 const std::string& name) override {
    Note("create " + device + " [" + name + "]");
    if (Fails(device)) return pellix::Fail(ByDevice(device));
    // The name given back may differ from the one asked for: "Taken" becomes "Taken (1)", as if
    // the folder existed already. Callers have to use the returned name; the expectations on
    // announced folders depend on it.
    return name == "Taken" ? std::string("Taken (1)") : name;
  }
  pellix::Status ChangeBackupFolder(const pellix::Context&, const model::User&, const std::string& device,
                                    const std::string& name) override {
    Note("change " + device + " [" + name + "]");
    // Chosen by folder name instead of device id, so that device01 can both succeed and be
    // refused. The call has been noted by then, which is why BackupFolders filters "a-file" out of
    // the notes.
    if (name == "a-file") return pellix::Fail(pb::kNotAFolder);
    if (Fails(device)) return pellix::Fail(ByDevice(device));
    return pellix::Ok();
  }
  pellix::Result<bool> IsFirstScanReady(const pellix::Context&, const model::User&, const std::string& device) override {
    if (Fails(device)) return pellix::Fail(ByDevice(device));
    // The device scanning1 is still in its first scan here, and StartOrganize refuses it for the
    // same reason.
    return device != "scanning1";
  }
  pellix::Result<pb::QueryResult> QueryFiles(const pellix::Context&, const model::User& u, const std::string& device,
                                             const std::string& sub, bool recursive,
                                             const std::vector<pb::FileQuery>& lookups) override {
    // The note reads: device, sub-folder in brackets, "r" for recursive or "-" for not, number of
    // lookups, and the caller's first name. Lookups compares these strings exactly, so a change of
    // format must be made there as well.
    Note("query " + device + " [" + sub + "] " + (recursive ? "r" : "-") + " " + std::to_string(lookups.size()) + " " +
         u.first_name);
    if (Fails(device)) return pellix::Fail(ByDevice(device));
    if (sub == "missing") return pellix::Fail(pellix::Wrap(pellix::Error(pellix::kNotFound), "stat sub-folder"));
    // Returns no maps at all, whatever the number of lookups, unlike the loop below, which answers
    // a miss with an empty map in its place.
    if (device == "empty0001") return pb::QueryResult{};
    pb::QueryResult out;
    // Adds one map per lookup in the order asked, so position ties an answer to its question. A
    // lookup with hash "none" or filename "none.jpg" finds nothing but still takes its slot.
    for (const auto& q : lookups) {
      std::map<std::string, pb::FoundFile> m;
      if (q.hash != "none" && q.filename != "none.jpg") {
        pb::FoundFile f;
        f.info.name = "IMG_1.jpg";
        f.info.extension = ".jpg";
        f.info.is_regular = true;
        f.info.size = q.size;
        // The same number goes into the "syncid" variable in RunFile, so a script can compare a
        // found file's sync id with one computed separately. Change both together.
        f.info.inode = 42;
        f.info.mtime = drives::FileTime(std::chrono::seconds(1767323045));
        f.info.btime = drives::FileTime(std::chrono::seconds(1767323045));
        f.hash = q.hash;
        // A local id is given only when the lookup carried a filename; a lookup by hash alone gets
        // an empty one.
        f.local_id = q.filename.empty() ? "" : "local-1";
        // The key is the path from the backup folder with a leading slash. Sub-folder "Trip" gives
        // "/Trip/IMG_1.jpg", and an empty one gives "/IMG_1.jpg" without a doubled slash.
        m["/" + sub + (sub.empty() ? "" : "/") + "IMG_1.jpg"] = f;
      }
      out.push_back(std::move(m));
    }
    return out;
  }
  pellix::Result<pb::DevicePreferences> GetDevicePreferences(const pellix::Context&, const model::User&,
                                                             const std::string& device) override {
    if (Fails(device)) return pellix::Fail(ByDevice(device));
    std::lock_guard l(mu);
    // Indexing creates a default entry for a device that has stored nothing, so reading before any
    // write succeeds with default preferences instead of failing.
    return prefs[device];
  }
  pellix::Status SetDevicePreferences(const pellix::Context&, const model::User&, const std::string& device,
                                      const pb::DevicePreferences& p) override {
    if (Fails(device)) return pellix::Fail(ByDevice(device));
    std::lock_guard l(mu);
    prefs[device] = p;
    return pellix::Ok();
  }
  pellix::Result<pb::OrganizeProgress> StartOrganize(const pellix::Context&, const model::User&,
                                                     const std::string& device) override {
    if (device == "scanning1") return pellix::Fail(pb::kInitialScanInProgress);
    if (Fails(device)) return pellix::Fail(ByDevice(device));
    pb::OrganizeProgress p{.status = pb::OrganizeRunStatus::kInProgress};
    p.started_at = std::chrono::system_clock::time_point(std::chrono::seconds(1767323045));
    return p;
  }
  pellix::Result<pb::OrganizeProgress> GetOrganizeProgress(const pellix::Context&, const model::User&,
                                                           const std::string& device) override {
    if (Fails(device)) return pellix::Fail(ByDevice(device));
    // Any other device that does not fail reports a default progress, which stands for one that
    // has no run to show.
    if (device != "organized") return pb::OrganizeProgress{};
    // The counts agree with each other: 2 moved and 1 skipped make the 3 processed, out of 3 in
    // total. The run ends 60 seconds after it starts.
    pb::OrganizeProgress p{.status = pb::OrganizeRunStatus::kCompleted, .total_files = 3, .processed_files = 3,
                           .moved_files = 2, .skipped_files = 1};
    p.started_at = std::chrono::system_clock::time_point(std::chrono::seconds(1767323045));
    p.finished_at = std::chrono::system_clock::time_point(std::chrono::seconds(1767323105));
    return p;
  }
  pellix::Status StopOrganize(const pellix::Context&, const model::User&, const std::string& device) override {
    // Tells a stop with no run under way apart from the device errors, which are tested next.
    if (device == "idle0001") return pellix::Fail(pb::kOrganizeNotRunning);
    if (Fails(device)) return pellix::Fail(ByDevice(device));
    return pellix::Ok();
  }
  pellix::Status OnStillUploaded(const pb::StillUploadEvent&) override { return pellix::Ok(); }
  std::optional<pb::AssetIdentity> GetAssetIdentity(const std::string&) override { return std::nullopt; }
  // Looks the path up exactly as given, with no cleaning, and ignores the pool except for noting
  // it. The note is written before the search, so a miss leaves one as well.
  std::optional<pb::AssetMatch> LookupAssetByPath(const std::string& pool, const std::string& path) override {
    Note("asset " + pool);
    auto it = matches.find(path);
    if (it == matches.end()) return std::nullopt;
    return it->second;
  }
  // Keyed by absolute host path. One asset can sit under several keys, with the role telling which
  // of its members the key is.
  std::map<std::string, pb::AssetMatch> matches;
  pellix::Result<pb::Asset> LookupAsset(const std::string&, const std::string&) override {
    return pellix::Fail(pb::kMediaAssetNotFound);
  }
  pellix::Status OnStillMoved(const std::string&, const std::string&, const std::string&, const std::string&) override {
    return pellix::Ok();
  }
  pellix::Status UpdateStillPrimaryPath(const std::string&, const std::string&, const std::string&) override {
    return pellix::Ok();
  }
  pellix::Status OnStillDeleted(const std::string&, const std::string&) override { return pellix::Ok(); }
  pellix::Status ReconcileAssetFile(const std::string&, const std::string&) override { return pellix::Ok(); }
  pellix::Status ReconcileAssetPool(const std::string&) override { return pellix::Ok(); }

  // Takes the mutex itself, so it must not be called while mu is held; std::mutex is not recursive
  // and the thread would block on itself.
  void Note(std::string s) {
    std::lock_guard l(mu);
    calls.push_back(std::move(s));
  }
  // Guards calls and prefs. The tests fill matches and backup_folder themselves before calling the
  // code that reads them.
  std::mutex mu;
  std::vector<std::string> calls;
  std::map<std::string, pb::DevicePreferences> prefs;
};

std::string S(const model::Uuid& id) { return tvorm::ToString(id); }

// Ann has a personal drive; Zed's profile gives no room (quota 0).
class PhotoBackupRoutes : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // Rows go in by dependence: the pool, then the policies that name it, then the users that name
    // the policies. The conflict clause lets the insert pass when a pool1 row is already there.
    Exec("INSERT INTO storage_pools (id, number, prefer_raid_level) VALUES ('pool1', 1, 'raid1') ON CONFLICT DO NOTHING");
    // Both policies are personal, enabled and on the same pool, so quota is what separates Ann's
    // case from Zed's: -1 against 0.
    Exec("INSERT INTO policies (id, name, quota, storage_pool_id, enable, type) VALUES ($1::uuid, 'room', -1, 'pool1', "
         "true, 'personal'), ($2::uuid, 'none', 0, 'pool1', true, 'personal')",
         S(room_), S(none_));
    Exec("INSERT INTO users (id, username, applied_policy_id) VALUES ($1::uuid, 'ann', $2::uuid), ($3::uuid, 'zed', "
         "$4::uuid)",
         S(ann_), S(room_), S(zed_), S(none_));
    // One filter set is shared by the tree, the dependencies and the wrapper, so all three work
    // from the same configuration and database.
    auto filters = std::make_shared<const Filters>(FilterDeps{.log = pellix::logger::Discard(), .db = Db()});
    auto deps = std::make_shared<Deps>(Deps{
        .filters = filters,
        .db = Db(),
        .manager = manager_,
        .identity_user = [](const std::string& id) -> pellix::Result<model::TavosUser> {
          // The users rows are inserted without a first name. The "Ann" that closes the query
          // notes in Lookups comes from this answer.
          model::TavosUser t;
          t.first_name = "Ann";
          t.last_name = "Lee";
          t.full_name = id.empty() ? "" : "Ann Lee";
          return t;
        },
        .folder_created = [this](const pellix::Context&, const model::User& u, const std::string& name) {
          // Runs inside the request and records the name passed by the handler, so created_ can be
          // read as soon as a script has finished.
          created_.push_back(u.username + " " + name);
        },
        .wrapper = {.db = Db(), .filters = filters}});
    engine_ = NewTree(filters, {}, Handlers(deps));
  }

  // Replays one script from the photobackup test data against the tree, with the listed variables
  // available to it. Each line returned describes a mismatch and becomes a failure of its own, so
  // one run shows them all instead of stopping at the first.
  void RunFile(const std::string& name) {
    std::map<std::string, std::string> vars{{"ann", S(ann_)},
                                            {"zed", S(zed_)},
                                            {"syncid", files::FileSyncID(S(room_), 42)},
                                            {"id64", std::string(64, 'a')},
                                            {"id65", std::string(65, 'a')}};
    for (const auto& line : apitest::RunFileOf(std::filesystem::path(TAVIX_API_TESTDATA) / "photobackup", name, vars,
                                               engine_->AsHandler()))
      ADD_FAILURE() << line;
  }

  // Serves both as the id of Ann's policy and as the id of her personal drive in the /drives/ URLs
  // and in the sync id.
  model::Uuid room_ = *tvorm::ParseUuid("20000000-0000-4000-8000-000000000001");
  model::Uuid none_ = *tvorm::ParseUuid("20000000-0000-4000-8000-000000000002");
  model::Uuid ann_ = *tvorm::ParseUuid("10000000-0000-4000-8000-000000000001");
  model::Uuid zed_ = *tvorm::ParseUuid("10000000-0000-4000-8000-000000000002");
  std::shared_ptr<StandIn> manager_ = std::make_shared<StandIn>();
  std::vector<std::string> created_;
  // Members are destroyed in reverse order, so the engine, whose handlers hold a callback that
  // writes to created_, goes before created_ does.
  std::shared_ptr<tree::Engine> engine_;
};

TEST_F(PhotoBackupRoutes, DeviceIDIsCheckedBeforeAnythingElse) { RunFile("device-id.txt"); }

TEST_F(PhotoBackupRoutes, BackupFolders) {
  RunFile("folder.txt");
  // The names reached the manager normalised; only the made folders were announced.
  const std::string longest(255, 'x');
  // The last entry has an empty name: a change may reach the manager with no folder name at all.
  // The name of 255 characters passes through uncut.
  std::vector<std::string> want_calls{"create device01 [Pixel]", "create device01 [Trip]", "create device01 [Taken]",
                                      "create device01 [" + longest + "]", "change device01 [Moved]",
                                      "change device01 []"};
  std::vector<std::string> got;
  // Keeps the create and change notes for exactly device01; the spaces around the id stop longer
  // ids from matching. Notes from the failing devices and the "a-file" refusal are dropped, so the
  // script can contain those cases without altering the expected list.
  for (const auto& c : manager_->calls)
    if ((c.starts_with("create") || c.starts_with("change")) && c.find(" device01 ") != std::string::npos &&
        c.find("a-file") == std::string::npos)
      got.push_back(c);
  EXPECT_EQ(got, want_calls);
  // Four creations give four entries, while the two changes give none. "Taken" appears as "Taken
  // (1)", the name the manager returned and not the one requested.
  EXPECT_EQ(created_, (std::vector<std::string>{"ann Pixel", "ann Trip", "ann Taken (1)", "ann " + longest}));
}

// A made folder is recorded as the caller's creation and announced, by its path under
// the personal drive's data root on the pool of the caller's profile; the notice comes
// from a task of its own.
TEST_F(PhotoBackupRoutes, MadeFoldersAreRecordedAndAnnounced) {
  // The mutex, condition variable and vectors are declared before the pool and so outlive it; its
  // worker may still be using them until the pool is gone.
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<std::string> reported, announced;
  pellix::executor::Pool pool({.name = "test-notices", .workers = 1});
  auto notices = std::make_shared<FolderNotices>(
      FolderNoticeDeps{.log = pellix::logger::Discard(),
                       .report_create = [&](const std::string& user, const std::string& path) {
                         std::lock_guard lock(mu);
                         reported.push_back(user + " " + path);
                       },
                       .resource_created = [&](const std::string& path) {
                         std::lock_guard lock(mu);
                         announced.push_back(path);
                         cv.notify_all();
                       }},
      pool);
  auto filters = std::make_shared<const Filters>(FilterDeps{.log = pellix::logger::Discard(), .db = Db()});
  auto deps =
      std::make_shared<Deps>(Deps{.filters = filters,
                                  .db = Db(),
                                  .manager = manager_,
                                  .identity_user = NoNames,
                                  .folder_created = [notices](const pellix::Context& ctx, const model::User& u,
                                                              const std::string& name) { notices->Created(ctx, u, name); },
                                  .wrapper = {.db = Db(), .filters = filters}});
  auto engine = NewTree(filters, {}, Handlers(deps));
  // Sends one folder creation as the given user and returns the status code. The user header has
  // to be set before SignInFromHeader, which reads the caller from it.
  auto post = [&](const model::Uuid& who, const std::string& device, const std::string& body) {
    auto r = pellix::http::httptest::NewRequest("POST", "/api/v2/photo-backup/" + device + "/folder", body);
    r.headers.Set("X-UserId", S(who));
    r.headers.Set("Content-Type", "application/json");
    apitest::SignInFromHeader(r);
    pellix::http::httptest::ResponseRecorder w;
    engine->AsHandler()(w, r);
    return w.code();
  };
  EXPECT_EQ(post(ann_, "device01", R"({"folder": "Taken"})"), 200);
  // Refused or failed creations tell nobody.
  EXPECT_EQ(post(ann_, "device01", R"({"folder": "a/b"})"), 400);
  // The three refusals come from different places: the folder name with two levels, the manager's
  // unknown error, and Zed's quota of 0.
  EXPECT_EQ(post(ann_, "broken01", R"({"folder": "Pixel"})"), 500);
  EXPECT_EQ(post(zed_, "device01", R"({"folder": "Pixel"})"), 403);
  // Built from the returned name, so the path ends in "Taken (1)" although the request said
  // "Taken".
  const std::string want = tvpath::GetServicePathByStoragePoolID("pool1").String() + "/homes/ann/.data/Taken (1)";
  {
    auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), std::chrono::seconds(30));
    std::unique_lock lock(mu);
    // The wait gives up the lock while it sleeps, which lets the callback append and notify.
    // Testing the vector rather than the wake-up itself covers a notice that arrived before the
    // wait began. After 30 seconds the test fails instead of hanging.
    ASSERT_TRUE(pellix::Wait(ctx, cv, lock, [&] { return !announced.empty(); }));
    cancel();
    // Comparing the whole vector also shows that the three refused posts reported nothing.
    EXPECT_EQ(reported, std::vector<std::string>{S(ann_) + " " + want});
    EXPECT_EQ(announced, std::vector<std::string>{want});
  }
  // After the stop nothing more is sent.
  notices->Stop();
  EXPECT_EQ(post(ann_, "device01", R"({"folder": "Later"})"), 200);
  std::lock_guard lock(mu);
  // The creation after the stop still answers 200 and is still reported, so reported grows to 2.
  // What the stop ends is the announcement, which stays at 1. The report needs no wait here
  // because it is made before the request returns.
  EXPECT_EQ(announced.size(), 1u);
  EXPECT_EQ(reported.size(), 2u);
}

TEST(BackupFolderPath, FollowsTheProfilesPool) {
  model::User u;
  u.username = "ann";
  model::Policy p;
  // A pool other than the fixture's pool1, so the expected path can come only from the policy
  // attached to the user. No database is involved.
  p.storage_pool_id = "pool7";
  u.applied_policy = p;
  EXPECT_THAT(BackupFolderPath(u, "Pixel"),
              pellix::testing::IsOkAndHolds(tvpath::GetServicePathByStoragePoolID("pool7").String() + "/homes/ann/.data/Pixel"));
}

TEST_F(PhotoBackupRoutes, Lookups) {
  RunFile("query.txt");
  // Sub-folders arrive cleaned, and the batch's folder comes from the URL.
  auto has = [&](const std::string& call) {
    return std::find(manager_->calls.begin(), manager_->calls.end(), call) != manager_->calls.end();
  };
  // One recursive lookup in a nested sub-folder, whose two levels are kept. The next check is a
  // batch of two lookups, not recursive.
  EXPECT_TRUE(has("query device01 [Trip/2024] r 1 Ann")) << testing::PrintToString(manager_->calls);
  EXPECT_TRUE(has("query device01 [Trip] - 2 Ann")) << testing::PrintToString(manager_->calls);
}

TEST_F(PhotoBackupRoutes, OrganizeAndPreferences) { RunFile("organize.txt"); }

// The paired-video row of the drive routes over Ann's personal drive, whose folder
// "Pixel" is a backup folder.
TEST_F(PhotoBackupRoutes, PairedVideoUploadsGoThroughTheDriveRoute) {
  pellix::testing::TempDir host;
  // The host root is global to the process, so it is set before any path is resolved and restored
  // on the last line; otherwise later tests would resolve paths in a deleted directory.
  tvpath::SetHostRoot(host.path().string());
  // Spells out where Ann's drive must lie under the host root. If the route resolved the drive
  // elsewhere, the directory check after the first upload would fail.
  const std::string data = host.path().string() + "/srv/.tavix-drive/homes/ann/.data";
  std::filesystem::create_directories(data + "/Pixel");
  std::filesystem::create_directories(data + "/Other");
  // Makes Pixel the backup folder and leaves Other an ordinary one, although both exist on disk.
  // The 403 further down therefore is not due to a missing folder.
  manager_->backup_folder = data + "/Pixel";
  auto filters = std::make_shared<const Filters>(FilterDeps{.log = pellix::logger::Discard(), .db = Db()});
  std::shared_ptr<fileupload::FileStore> store = fileupload::NewFileStore(
      fileupload::QuietStore({.root = host.path().string(), .logger = pellix::logger::Discard(), .set_owner = false}),
      fileupload::NewMemoryInfoRepository());
  auto up = std::make_shared<uploads::Deps>();
  up->log = pellix::logger::Discard();
  up->db = Db();
  up->filters = filters;
  // Keeps a shared owner of the store next to the uploader, which is built on a plain reference to
  // it.
  up->store = store;
  up->uploader = std::make_shared<fileupload::Uploader>(*store, fileupload::QuietUploader({.base_path = "/api/v1/files"}));
  std::vector<std::string> asked;
  auto deps = std::make_shared<Deps>(Deps{.filters = filters,
                                          .db = Db(),
                                          .manager = manager_,
                                          .identity_user = NoNames,
                                          .folder_created = [](const pellix::Context&, const model::User&, const std::string&) {},
                                          .wrapper = {.db = Db(), .filters = filters},
                                          .require_acl = [&asked](const pellix::Context&, const files::Target& t,
                                                                  std::string_view path, std::uint32_t mask) -> pellix::Status {
                                            // Records path, access mask and user, then allows the
                                            // request, so the test sees which permission was asked
                                            // for without needing real access lists.
                                            asked.push_back(std::string(path) + " " + std::to_string(mask) + " " + t.user_id);
                                            return pellix::Ok();
                                          },
                                          .uploads = up});
  auto engine = NewTree(filters, {}, Handlers(deps));
  // Starts a resumable upload of 4 bytes without sending content. The version parameter lets the
  // same request go through both the v1 and v2 routes.
  auto post = [&](const std::string& folder, const std::string& version) {
    auto r = pellix::http::httptest::NewRequest("POST", "/api/" + version + "/drives/" + S(room_) + "/files/" + folder +
                                                            "/paired-video");
    r.headers.Set("X-UserId", S(ann_));
    r.headers.Set("Tus-Resumable", "1.0.0");
    r.headers.Set("Upload-Length", "4");
    r.headers.Set("Upload-Metadata",
                  fileupload::FormatMetadataHeader({{"photo-backup-media-asset-id", "3f2b8c9e-4d5a-4b6c-8d7e-9f0a1b2c3d4e"},
                                                    {"photo-backup-media-asset-type", "ios_live_photo"}}));
    apitest::SignInFromHeader(r);
    pellix::http::httptest::ResponseRecorder w;
    engine->AsHandler()(w, r);
    return w;
  };
  auto made = post("Pixel", "v2");
  EXPECT_EQ(made.code(), 201) << made.body();
  // The asset id from the upload metadata names the directory, inside .livephoto of the backup
  // folder and not in the folder the URL points at.
  EXPECT_TRUE(std::filesystem::is_directory(data + "/Pixel/.livephoto/3f2b8c9e-4d5a-4b6c-8d7e-9f0a1b2c3d4e"));
  // Exactly one permission check, on the folder in the URL as a path inside the drive, for the
  // signed-in user.
  EXPECT_EQ(asked, std::vector<std::string>{"/Pixel 2 " + S(ann_)});
  auto other = post("Other", "v1");
  EXPECT_EQ(other.code(), 403) << other.body();
  // Without the manager the row refuses at once.
  auto none = std::make_shared<Deps>(*deps);
  // Changes a copy of the dependencies, so the first engine keeps its manager.
  none->manager = nullptr;
  auto bare = NewTree(filters, {}, Handlers(none));
  // This request carries no upload headers at all and still gets 403, so the missing manager is
  // noticed before the headers are looked at.
  auto r = pellix::http::httptest::NewRequest("POST", "/api/v2/drives/" + S(room_) + "/files/Pixel/paired-video");
  r.headers.Set("X-UserId", S(ann_));
  apitest::SignInFromHeader(r);
  pellix::http::httptest::ResponseRecorder w;
  bare->AsHandler()(w, r);
  EXPECT_EQ(w.code(), 403);
  tvpath::SetHostRoot("/");
}

// The media-asset entry of a live photo's members, with in-drive paths.
TEST_F(PhotoBackupRoutes, MediaAssetEntriesNameTheOtherMembers) {
  pellix::testing::TempDir host;
  tvpath::SetHostRoot(host.path().string());
  const drives::Drive ann{.id = S(room_), .type = "personal", .name = "ann", .volume_uuid = "pool1"};
  // Computed after the host root is set, so the files below land in the temporary directory.
  const std::string data = ann.OSPath({}, "/");
  std::filesystem::create_directories(data + "/Pixel/.livephoto/a1");
  // The contents fix the sizes: "still" is 5 bytes, which is the size expected for the photo, and
  // "the video" is 9, as recorded in the asset. The asset itself has no size for the photo, so 5
  // can come only from the file.
  std::ofstream(data + "/Pixel/IMG_1.HEIC") << "still";
  std::ofstream(data + "/Pixel/.livephoto/a1/paired_video.mov") << "the video";
  const std::string still = data + "/Pixel/IMG_1.HEIC", video = data + "/Pixel/.livephoto/a1/paired_video.mov";
  pb::Asset a{.id = "a1", .type = "ios_live_photo", .primary_path = still,
              .resources = {{.role = "paired_video", .path = video, .size = 9}}, .state = "complete"};
  // The same asset is entered once per member. The role given here decides which member is left
  // out of its own resource list.
  manager_->matches[still] = pb::AssetMatch{.asset = a, .role = "still_photo"};
  manager_->matches[video] = pb::AssetMatch{.asset = a, .role = "paired_video"};
  // Of its three members, the photo and the second video lie outside the drive, and the first
  // video lies inside. With the role "other" none is skipped as the one asked for, so exactly one
  // resource remains.
  pb::Asset stray = a;
  stray.primary_path = "/elsewhere/IMG_9.HEIC";
  stray.resources.push_back({.role = "paired_video", .path = "/elsewhere/v.mov", .size = 1});
  manager_->matches[data + "/x.mov"] = pb::AssetMatch{.asset = stray, .role = "other"};
  const auto log = pellix::logger::Discard();

  // The photo asks, so only the video is listed, with its path starting at the drive root and no
  // trace of the host path.
  EXPECT_EQ(json::value(*MediaAssetEntry(manager_.get(), ann, still, log)),
            json::parse(R"({"type":"ios_live_photo","assetId":"a1","role":"still_photo","state":"complete",
                            "resources":[{"role":"paired_video","path":"/Pixel/.livephoto/a1/paired_video.mov","size":9}]})"));
  // The still is shown with its size now.
  EXPECT_EQ(json::value(*MediaAssetEntry(manager_.get(), ann, video, log)),
            json::parse(R"({"type":"ios_live_photo","assetId":"a1","role":"paired_video","state":"complete",
                            "resources":[{"role":"still_photo","path":"/Pixel/IMG_1.HEIC","size":5}]})"));
  // Members outside the drive are left out; a still that is gone too.
  auto odd = MediaAssetEntry(manager_.get(), ann, data + "/x.mov", log);
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->at("resources").as_array().size(), 1u);
  std::filesystem::remove(still);
  // The entry itself survives the loss of the photo; its resources become an empty array and the
  // key is not dropped.
  EXPECT_EQ(MediaAssetEntry(manager_.get(), ann, video, log)->at("resources"), json::array{});
  EXPECT_FALSE(MediaAssetEntry(manager_.get(), ann, data + "/none.jpg", log));
  // Without a manager there is no entry, and nothing is noted. The last note is therefore that of
  // the path just above, which was looked up and not found.
  EXPECT_FALSE(MediaAssetEntry(nullptr, ann, video, log));
  // The pool of the drive is asked.
  EXPECT_EQ(manager_->calls.back(), "asset pool1");

  // The data root itself maps to "/" and not to an empty string.
  EXPECT_EQ(DriveRelativePath(ann, data), "/");
  EXPECT_EQ(DriveRelativePath(ann, data + "/Pixel/IMG_1.HEIC"), "/Pixel/IMG_1.HEIC");
  // The trash belongs to the same drive but lies outside its data root, so it has no relative
  // path, just like a file elsewhere on the host.
  EXPECT_EQ(DriveRelativePath(ann, ann.OSPath({.is_trash = true}, "/a.jpg")), std::nullopt);
  EXPECT_EQ(DriveRelativePath(ann, "/etc/passwd"), std::nullopt);
  tvpath::SetHostRoot("/");
}

TEST(CheckBatch, NumbersEveryBadLookupInOrder) {
  // Starts from four valid lookups and spoils the second and fourth. Messages count from 1, so
  // indexes 1 and 3 are reported as queries 2 and 4.
  std::vector<pb::FileQuery> qs(4, pb::FileQuery{.filename = "a.jpg", .mtime = 1, .size = 1});
  qs[1].size = 0;
  qs[3] = pb::FileQuery{};
  // Each bad lookup yields one message, even the wholly empty one. Messages are joined by newlines
  // with none at the end, and an empty string means the batch is accepted, as it is for an empty
  // batch.
  EXPECT_EQ(CheckBatch(qs), "query 2: invalid size parameter\nquery 4: filename and hash can not be both empty");
  EXPECT_EQ(CheckBatch({}), "");
  // The limit is inclusive: 100 lookups pass and 101 do not. A hash without a filename is enough
  // for a lookup to be valid. An oversized batch gets a single message in place of numbered ones.
  EXPECT_EQ(CheckBatch(std::vector<pb::FileQuery>(100, pb::FileQuery{.hash = "h", .size = 1})), "");
  EXPECT_EQ(CheckBatch(std::vector<pb::FileQuery>(101, pb::FileQuery{.hash = "h", .size = 1})),
            "too many queries; only 100 or less queries are allowed");
}

TEST(NormaliseFolderName, Table) {
  struct Case {
    std::string in;
    // No value means the name is refused. An empty string is an accepted result and means that no
    // folder name is left after cleaning.
    std::optional<std::string> want;
  };
  // The path is resolved first and judged afterwards. "a/../b" shrinks to "b" and passes, while
  // "../../a/b" loses its leading dots and still has two levels, so it is refused. Length is also
  // measured after cleaning: 255 characters between slashes pass although the input has 257. The
  // name with a NUL is built with an explicit length, because a plain literal would end at the
  // NUL.
  const std::vector<Case> cases{{"Pixel", "Pixel"},   {"/Pixel/", "Pixel"}, {"../Pixel", "Pixel"},
                                {"a/b", std::nullopt}, {"/", ""},           {".", ""},
                                {"a/../b", "b"},      {"//x//", "x"},       {"../../a/b", std::nullopt},
                                {std::string("a\0b", 3), std::nullopt}, {std::string(255, 'x'), std::string(255, 'x')},
                                {"/" + std::string(255, 'x') + "/", std::string(255, 'x')},
                                {std::string(256, 'x'), std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(NormaliseFolderName(c.in), c.want) << c.in;
  // Unlike a folder name, a sub-folder may have several levels. The leading ".." cannot climb
  // above the root, and the doubled and trailing slashes disappear.
  EXPECT_EQ(NormaliseSubFolder("../a//b/"), "a/b");
  EXPECT_EQ(NormaliseSubFolder(""), "");
}

}  // namespace
}  // namespace tavix::api::photobackup
