/*
 * Runs the HTTP upload handlers against a migrated database, a simulated identity service and a
 * real folder tree in a sandbox, and checks reply codes, stored metadata and the files on disk.
 * The base fixture builds one Deps object and a map of handlers from it; its helpers create an
 * upload, send bytes at an offset and read the status, handing the Location from one call to the
 * next. Derived fixtures add a direct upload server with tokens, a backup folder for paired
 * videos, and a picture whose thumbnail is uploaded. A test that needs other dependencies copies
 * Deps, changes the copy and builds new routes from it, because the fixture holds its own set as
 * const.
 */
#include "internal/api/uploads/uploads.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brevane/pkg/auth/auth.h"
#include "internal/api/apitest/apitest.h"
#include "internal/api/files/files.h"
#include "internal/api/filters.h"
#include "internal/fileupload/quiet_testing.h"
#include "internal/network/network.h"
#include "internal/upload/server.h"
#include "pellix/testing/self_signed.h"
#include "pkg/auth/rs256/rs256.h"
#include "internal/fileupload/checksum.h"
#include "internal/fileupload/record.h"
#include "internal/fileupload/recordcache.h"
#include "internal/migration/migration.h"
#include "internal/model/basic.h"
#include "internal/model/user.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/http/router/router.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/orm.h"
#include "pkg/zulmgo/zulmgo.h"
#include "sim/testing/sim.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::api::uploads {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using model::Uuid;

// What is kept of a recorded response once the request, recorder and context local to Call are
// gone.
struct Reply {
  int code = 0;
  std::string body;
  pellix::http::Headers headers;
};

// A file that is missing or cannot be opened yields "", so comparing with non-empty content also
// proves that the file exists. Binary mode keeps the bytes as they are.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The upload routes over a migrated database, the identity service of tavsim and a
// sandbox host root: personal drives of "ann" and "bob", the shared drive "Team".
class UploadRoutesTest : public model::modeltest::MigratedTest {
 protected:
  // The order matters: the sim must run before the host root, srv_ and AddUser can use it, and
  // Deps must be complete before the routes are built from it. A failed ASSERT leaves only this
  // function, so a derived SetUp has to look for the failure itself.
  void SetUp() override {
    MigratedTest::SetUp();
    // Several tests compare the number of file_upload_infos rows, some with zero, so rows that
    // were there before would falsify them.
    for (const char* t :
         {"users", "policies", "shared_drives", "shared_drives_users_roles", "file_upload_infos", "storage_pools"}) {
      Exec(fmt::format("DELETE FROM {}", t));
    }
    auto sim = tavsim::testing::Sim::Start();
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    // From here on, paths built by tvpath lie below the sandbox; without this the drive folders
    // expected under srv_ would be looked for elsewhere.
    tvpath::SetHostRoot(sim_->sandbox());
    srv_ = sim_->sandbox() + "/srv/.tavix-drive";
    // The sim reports the port its identity service listens on, and the client in Deps is pointed
    // at it below.
    const int port = static_cast<int>((*sim_->Ctl({{"cmd", "identity.info"}})).at("port").as_int64());
    ann_ = AddUser("ann");
    bob_ = AddUser("bob");
    Exec("INSERT INTO storage_pools (id, number, prefer_raid_level) VALUES ('p1', 1, 'raid1')");
    Exec("INSERT INTO shared_drives (id, quota, name, storage_pool_id) VALUES ($1::uuid, 0, 'Team', 'p1')",
         tvorm::ToString(team_));
    // The refusal tests rest on these two roles: ann may upload to Team as an editor, while bob, a
    // viewer, may not.
    Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1::uuid, $2::uuid, $3::uuid)",
         tvorm::ToString(team_), tvorm::ToString(ann_), tvorm::ToString(model::kEditorRoleID));
    Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1::uuid, $2::uuid, $3::uuid)",
         tvorm::ToString(team_), tvorm::ToString(bob_), tvorm::ToString(model::kViewerRoleID));
    // Only the data roots are made here. The sibling .uploads folders are left out, so a test can
    // check that a refused creation made none, or plant a link in that place.
    for (const char* dir : {"homes/ann/.data", "homes/bob/.data", "Team/.data"}) fs::create_directories(srv_ + "/" + dir);

    // Deps stays mutable while it is being filled and is then kept as a pointer to const; tests
    // that need something different copy it.
    auto deps = std::make_shared<Deps>();
    deps->log = pellix::logger::Discard();
    deps->db = Db();
    deps->identity = std::make_shared<zulmgo::Client>(zulmgo::Options{.port = port, .host = "127.0.0.1"});
    deps->filters = std::make_shared<const Filters>(FilterDeps{.log = pellix::logger::Discard(), .db = Db()});
    deps->store = fileupload::NewFileStore({.root = sim_->sandbox(),
                                            .logger = pellix::logger::Discard(),
                                            .move = MoveIntoDriveReporting([this](const std::string& first) {
                                              // Made() reads and empties the same list under this
                                              // mutex.
                                              std::lock_guard lock(made_mu_);
                                              made_.push_back(first);
                                            }),
                                            .checksum = fileupload::CalculateCRC32,
                                            .set_owner = false},
                                           // As the daemon keeps them: read once, kept in memory.
                                           fileupload::NewCachedInfoRepository(fileupload::NewDatabaseInfoRepository(Db())));
    // One status store is shared by the uploader and Deps, so the status route can answer with
    // what the uploader recorded.
    deps->statuses = std::make_shared<fileupload::StatusStore>();
    // The store has to exist by now, since the uploader is built on it. Its completion callback
    // hands each finished upload to CompleteUpload, and the tests then look for the file at its
    // final path.
    deps->uploader = std::make_shared<fileupload::Uploader>(
        *deps->store, fileupload::QuietUploader({.base_path = std::string(kBasePath),
                                                  .on_complete =
                                                      [](const pellix::Context&, const fileupload::FileInfo& info) {
                                                        return CompleteUpload(pellix::logger::Discard(), info);
                                                      },
                                                  .statuses = deps->statuses}));
    // Roles decide everywhere and no drive is locked, unless a test says otherwise.
    deps->acl_add_file = [](const pellix::Context&, const drives::Drive&, const std::string&, const std::string&, bool) {
      return pellix::Ok();
    };
    deps->drive_locked = [](const tvpath::DrivePath&) { return pellix::Result<bool>(false); };
    deps_ = deps;
    // Handlers are kept by name, so that Call can run one without a router.
    for (auto& r : UploadRoutes(deps)) routes_[r.handler] = std::move(r.api);
  }
  void TearDown() override {
    // The sim is null when it could not be started; TearDown still runs after a SetUp that failed.
    if (sim_) {
      EXPECT_TRUE(sim_->Stop());
    }
  }

  // Makes an active user with an enabled policy of the same name, which is why tests can switch
  // off ann's policy with name = 'ann'. The same id goes into the database and to the sim's
  // identity service, so the sim must be running. A refused sim command is recorded as a failure,
  // yet the id is still returned.
  Uuid AddUser(const std::string& username) {
    const Uuid id = tvorm::NewUuid(), policy = tvorm::NewUuid();
    Exec("INSERT INTO policies (id, name, quota, storage_pool_id, enable) VALUES ($1::uuid, $2, 0, 'p1', true)",
         tvorm::ToString(policy), username);
    Exec("INSERT INTO users (id, username, status, applied_policy_id) VALUES ($1::uuid, $2, 'active', $3::uuid)",
         tvorm::ToString(id), username, tvorm::ToString(policy));
    EXPECT_TRUE(sim_->Ctl({{"cmd", "user.add"},
                           {"user", {{"id", tvorm::ToString(id)}, {"username", username}, {"first_name", username}}}}));
    return id;
  }

  // Runs one handler directly, without router or authentication, and so sets up by hand what those
  // would supply: the uploadID path variable and the signed-in user in the request context. A null
  // caller means that nobody is signed in. An unknown handler name throws from at().
  Reply Call(const std::string& handler, const std::string& method, const std::string& target, const Uuid* caller,
             std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = "") {
    auto r = pellix::http::httptest::NewRequest(method, target, std::move(body));
    r.remote_ip = "127.0.0.1";
    const std::string prefix = std::string(kBasePath) + "/";
    // A target of "/api/v1/files/abc" yields the uploadID "abc". A creation posts to the base path
    // itself, without the slash, and so gets no variable.
    if (target.starts_with(prefix)) r.vars["uploadID"] = target.substr(prefix.size());
    for (auto& [k, v] : headers) r.headers.Set(k, v);
    // The user travels in the context, not in a header, so no client header given to this helper
    // can change who is calling.
    if (caller != nullptr) {
      brevane::auth::User u;
      u.UniqueID = tvorm::ToString(*caller);
      r.ctx = pellix::WithValue(r.ctx, brevane::auth::kUserKey, u);
    }
    pellix::http::httptest::ResponseRecorder w;
    pellix::http::router::Context c(r, w);
    routes_.at(handler).handler(c);
    return {w.code(), w.body(), w.sent_headers()};
  }

  // Creates an upload of `length` bytes; the Location, or "" after a failure.
  std::string Create(const Uuid& caller, std::int64_t length, const fileupload::MetaData& meta, int want = 201) {
    // No body is sent, so the new upload starts at offset 0 and its bytes have to follow through
    // Patch.
    auto got = Call("uploadFile", "POST", std::string(kBasePath), &caller,
                    {{"Tus-Resumable", "1.0.0"},
                     {"Upload-Length", std::to_string(length)},
                     {"Upload-Metadata", fileupload::FormatMetadataHeader(meta)}});
    // A mismatch is recorded but does not end the test. Tests of refusals pass the code they
    // expect in `want` and ignore the empty Location they get back.
    EXPECT_EQ(got.code, want) << got.body;
    return got.code == 201 ? got.headers.Get("Location") : "";
  }
  // The offset must equal the number of bytes already stored; the first test sends a wrong one and
  // gets 409. The chunk that reaches the declared length also finishes the upload, so its reply
  // can carry an error of the final move.
  Reply Patch(const Uuid& caller, const std::string& location, std::int64_t offset, std::string bytes) {
    return Call("patchFile", "PATCH", location, &caller,
                {{"Tus-Resumable", "1.0.0"},
                 {"Content-Type", "application/offset+octet-stream"},
                 {"Upload-Offset", std::to_string(offset)}},
                std::move(bytes));
  }
  Reply Head(const Uuid& caller, const std::string& location) {
    return Call("checkFile", "HEAD", location, &caller, {{"Tus-Resumable", "1.0.0"}});
  }
  // Gives the status word of a 200 reply, or else the reply code as text, so a test can expect
  // "completed" or "404" from the same helper. No caller is passed: the status route is asked
  // without a signed-in user.
  std::string Status(const std::string& location) {
    auto got = Call("getUploadStatus", "GET", location, nullptr);
    if (got.code != 200) return std::to_string(got.code);
    return std::string(json::parse(got.body).at("status").as_string());
  }
  // The drive is named by its folder below srv_, such as "homes/ann" or "Team".
  std::string Data(const std::string& drive) { return srv_ + "/" + drive + "/.data"; }

  pellix::Context ctx_ = pellix::Context::Background();
  std::unique_ptr<tavsim::testing::Sim> sim_;
  std::string srv_;
  // team_ gets its value when the fixture is constructed, so it is ready for the inserts in SetUp;
  // ann_ and bob_ are filled there.
  Uuid ann_, bob_, team_ = tvorm::NewUuid();
  std::shared_ptr<const Deps> deps_;
  std::map<std::string, brevane::restful::API> routes_;
  std::mutex made_mu_;
  std::vector<std::string> made_;  // the folders the moves reported
  // Returns the folders reported since the last call and leaves the list empty, so each check sees
  // only what its own upload made.
  std::vector<std::string> Made() {
    std::lock_guard lock(made_mu_);
    return std::exchange(made_, {});
  }
};

// Follows one upload from creation to its final path: offsets are checked between the chunks, then
// the status, the emptied staging folder and what happens to a second file of the same name.
TEST_F(UploadRoutesTest, AnUploadInPiecesLandsAtItsFinalPathAndTheStatusFollowsIt) {
  const std::string loc = Create(ann_, 10, {{"filename", "a.txt"}, {"dir", "docs/2024"}});
  ASSERT_THAT(loc, ::testing::StartsWith("/api/v1/files/"));
  EXPECT_EQ(Status(loc), "uploading");
  auto head = Head(ann_, loc);
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.headers.Get("Upload-Offset"), "0");
  EXPECT_EQ(head.headers.Get("Upload-Length"), "10");
  // The stored metadata holds final paths and owners next to the client's own entries, so a HEAD
  // must not send it back.
  EXPECT_FALSE(head.headers.Has("Upload-Metadata")) << "server paths and owner names stay inside";

  EXPECT_EQ(Patch(ann_, loc, 0, "01234").code, 204);
  // Five bytes are stored, so a chunk claiming offset 2 conflicts. It must leave the offset at 5,
  // or the next chunk would not fit.
  auto wrong = Patch(ann_, loc, 2, "XXXXX");
  EXPECT_EQ(wrong.code, 409) << wrong.body;
  EXPECT_EQ(Head(ann_, loc).headers.Get("Upload-Offset"), "5");
  auto last = Patch(ann_, loc, 5, "56789");
  // The last chunk brings the total from 5 to the declared 10, and the file is at its final path
  // by the time this reply is given.
  EXPECT_EQ(last.code, 204) << last.body;
  EXPECT_EQ(ReadFile(Data("homes/ann") + "/docs/2024/a.txt"), "0123456789");
  EXPECT_EQ(Status(loc), "completed");
  EXPECT_TRUE(fs::is_empty(srv_ + "/homes/ann/.uploads"));

  // The same name again, differing in case: the next free name.
  const std::string again = Create(ann_, 3, {{"filename", "A.TXT"}, {"dir", "docs/2024"}});
  ASSERT_EQ(Patch(ann_, again, 0, "new").code, 204);
  // The names are compared without regard to case, but the new name keeps the client's spelling:
  // "A.TXT" meets "a.txt" and becomes "A (1).TXT", with the number before the extension. No
  // conflict-handling was sent, so renaming is the default.
  EXPECT_EQ(ReadFile(Data("homes/ann") + "/docs/2024/A (1).TXT"), "new");
  EXPECT_EQ(ReadFile(Data("homes/ann") + "/docs/2024/a.txt"), "0123456789");

  // An id that no upload ever had gives 404 rather than a status word.
  EXPECT_EQ(Status(std::string(kBasePath) + "/" + tvorm::ToString(tvorm::NewUuid())), "404");
}

// A file sent whole with its creation lands at once; a creation body the uploader does
// not take is refused and leaves nothing.
TEST_F(UploadRoutesTest, AFileInOneRequestLandsOrIsRefused) {
  // The metadata goes through FormatMetadataHeader, as in the Create helper; the difference here
  // is that the creation carries a body and its content type.
  const fileupload::MetaData meta = {{"filename", "one.txt"}, {"dir", "docs"}};
  auto made = Call("uploadFile", "POST", std::string(kBasePath), &ann_,
                   {{"Tus-Resumable", "1.0.0"},
                    {"Upload-Length", "5"},
                    {"Content-Type", "application/offset+octet-stream"},
                    {"Upload-Metadata", fileupload::FormatMetadataHeader(meta)}},
                   "hello");
  ASSERT_EQ(made.code, 201) << made.body;
  // The whole body was stored by the creation itself: 5 bytes of 5, so no PATCH is needed and the
  // status is already "completed".
  EXPECT_EQ(made.headers.Get("Upload-Offset"), "5");
  EXPECT_EQ(ReadFile(Data("homes/ann") + "/docs/one.txt"), "hello");
  EXPECT_EQ(Status(made.headers.Get("Location")), "completed");

  // The length and the body are those of the accepted request. Apart from the file name only the
  // content type differs, so it must be the reason for the 400.
  auto refused = Call("uploadFile", "POST", std::string(kBasePath), &ann_,
                      {{"Tus-Resumable", "1.0.0"},
                       {"Upload-Length", "5"},
                       {"Content-Type", "application/x-www-form-urlencoded"},
                       {"Upload-Metadata", fileupload::FormatMetadataHeader({{"filename", "two.txt"}, {"dir", "docs"}})}},
                      "hello");
  EXPECT_EQ(refused.code, 400) << refused.body;
  EXPECT_NE(refused.body.find(fileupload::kCreationBodyNotTaken), std::string::npos) << refused.body;
  EXPECT_FALSE(fs::exists(Data("homes/ann") + "/docs/two.txt"));
  // is_empty throws for a folder that does not exist. The accepted upload above already made
  // .uploads, so this really checks that the refused one left nothing in it.
  EXPECT_TRUE(fs::is_empty(srv_ + "/homes/ann/.uploads"));
}

// Uploads into folders at several depths and compares what the move's callback reported, then
// calls the move directly with a source that does not exist.
TEST_F(UploadRoutesTest, TheMoveReportsTheTopmostFolderItMade) {
  // The order of the cases counts. The first makes docs and docs/2024 and reports docs alone, the
  // topmost; the second finds both there and reports none. For docs/2025/q1 the folder docs
  // exists, so 2025 is the topmost new one and q1 is not named. The empty dir is the data root,
  // which SetUp made.
  struct Case {
    std::string dir;
    std::vector<std::string> want;
  } cases[] = {
      {"docs/2024", {Data("homes/ann") + "/docs"}},
      {"docs/2024", {}},  // there already
      {"docs/2025/q1", {Data("homes/ann") + "/docs/2025"}},
      {"", {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    // A name of its own for each case keeps the uploads from colliding and being renamed. The
    // third case becomes f2.txt, which the stat below relies on.
    const std::string name = "f" + std::to_string(n++) + ".txt";
    const std::string loc = Create(ann_, 2, {{"filename", name}, {"dir", c.dir}});
    ASSERT_EQ(Patch(ann_, loc, 0, "ok").code, 204);
    EXPECT_EQ(ReadFile(Data("homes/ann") + "/" + (c.dir.empty() ? "" : c.dir + "/") + name), "ok");
    // The list is emptied by each call, so a folder reported for an earlier case cannot show up
    // here.
    EXPECT_EQ(Made(), c.want);
  }
  // A folder made on the way must belong to the same user as the file put into it.
  struct stat file {}, folder {};
  ASSERT_EQ(::stat((Data("homes/ann") + "/docs/2025/q1/f2.txt").c_str(), &file), 0);
  ASSERT_EQ(::stat((Data("homes/ann") + "/docs/2025").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_uid, file.st_uid);

  // A move whose upload is gone makes no folder.
  auto move = MoveIntoDriveReporting([this](const std::string& first) {
    std::lock_guard lock(made_mu_);
    made_.push_back(first);
  });
  auto gone = move(ctx_, srv_ + "/homes/ann/.uploads/none", Data("homes/ann") + "/never/x.txt", false);
  ASSERT_FALSE(gone);
  // The caller can tell a vanished upload from other failures by the error's kind. The target
  // folder "never" must not be there afterwards, and the callback must not have run.
  EXPECT_TRUE(pellix::Is(gone.error(), pellix::kNotFound)) << gone.error().message();
  EXPECT_FALSE(fs::exists(Data("homes/ann") + "/never"));
  EXPECT_TRUE(Made().empty());
}

// Sends metadata under the keys the server uses for itself and checks that each is dropped or
// replaced, while modify-time, which is the client's to choose, is honoured.
TEST_F(UploadRoutesTest, ClientMetadataCannotChooseWhereWhoOrWhatAnUploadIs) {
  // A path inside the sandbox but outside bob's drive: a file written there would be noticed
  // without touching the host.
  const std::string outside = sim_->sandbox() + "/outside.txt";
  const std::string loc = Create(bob_, 2, {{"filename", "b.txt"},
                                           {"is-thumbnail", "true"},
                                           {"thumbnail-final-path", outside},
                                           {"upload-final-path", outside},
                                           {"upload-bin-path", outside},
                                           {"owner", "root"},
                                           {"owner-id", tvorm::ToString(ann_)},
                                           {"modify-time", "2020-01-02T03:04:05Z"}});
  ASSERT_FALSE(loc.empty());
  // The upload's id is whatever follows the last slash of its Location.
  auto info = deps_->store->GetUpload(ctx_, loc.substr(loc.rfind('/') + 1));
  ASSERT_TRUE(info) << info.error().message();
  // is-thumbnail is gone altogether, whereas the owner and owner-id are there with the caller's
  // values: bob's, not "root" and ann's id.
  EXPECT_EQ(info->meta_data.count("is-thumbnail"), 0u);
  EXPECT_EQ(info->meta_data.at("owner"), "bob");
  EXPECT_EQ(info->meta_data.at("owner-id"), tvorm::ToString(bob_));
  ASSERT_EQ(Patch(bob_, loc, 0, "hi").code, 204);
  // Dots inside a folder's name are a name like any other.
  const std::string dotted = Create(bob_, 1, {{"filename", "c.txt"}, {"dir", "..c/d.."}});
  // In "..c/d.." neither part equals "..", so the path does not climb and is taken literally. A
  // check that merely looked for two dots would refuse it.
  ASSERT_EQ(Patch(bob_, dotted, 0, "c").code, 204);
  EXPECT_EQ(ReadFile(Data("homes/bob") + "/..c/d../c.txt"), "c");
  EXPECT_FALSE(fs::exists(outside));
  const std::string landed = Data("homes/bob") + "/b.txt";
  EXPECT_EQ(ReadFile(landed), "hi");
  struct stat st {};
  ASSERT_EQ(::stat(landed.c_str(), &st), 0);
  // This is 2020-01-02T03:04:05Z in seconds: 1577836800 for the start of 2020, plus 86400 for one
  // day, plus 11045 for 03:04:05.
  EXPECT_EQ(st.st_mtime, 1577934245);
}

// Walks through refused creations, then checks once that none of them left a record or a staging
// folder. Afterwards it refuses an inactive drive and a disabled policy in the same way.
TEST_F(UploadRoutesTest, CreationIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    // Null stands for a request without a signed-in user.
    const Uuid* caller;
    fileupload::MetaData meta;
    int want;
  };
  // A fresh id that was never added to the database or the identity service.
  const Uuid stranger = tvorm::NewUuid();
  // Missing rights answer 403 and malformed names 400; a shared drive that does not exist answers
  // 403 like one without the right. The long name has 256 bytes, one more than the 255 usual on
  // Linux file systems. "docs/../../x" climbs because its first ".." only cancels docs, and
  // "docs/.." is refused although it would resolve to the root itself.
  const Case cases[] = {
      {"no signed-in user", nullptr, {{"filename", "a"}}, 403},
      {"a user the console does not know", &stranger, {{"filename", "a"}}, 403},
      {"a viewer of the shared drive", &bob_, {{"filename", "a"}, {"shared-drive", "Team"}}, 403},
      {"a viewer of the shared drive named in another case", &bob_, {{"filename", "a"}, {"shared-drive", "tEAM"}}, 403},
      {"a shared drive that does not exist", &ann_, {{"filename", "a"}, {"shared-drive", "Nope"}}, 403},
      {"no file name", &ann_, {{"dir", "x"}}, 400},
      {"a file name that climbs", &ann_, {{"filename", ".."}}, 400},
      {"a file name with a folder", &ann_, {{"filename", "x/y"}}, 400},
      {"a file name too long for the file system", &ann_, {{"filename", std::string(256, 'n')}}, 400},
      // A folder that climbs is refused, never clamped to the drive's root.
      {"a folder that climbs", &ann_, {{"filename", "a"}, {"dir", "../../.."}}, 400},
      {"a folder that climbs halfway", &ann_, {{"filename", "a"}, {"dir", "docs/../../x"}}, 400},
      {"a folder that climbs at its end", &ann_, {{"filename", "a"}, {"dir", "docs/.."}}, 400},
      {"a shared drive's folder that climbs", &ann_, {{"filename", "a"}, {"shared-drive", "Team"}, {"dir", "/.."}}, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Call("uploadFile", "POST", std::string(kBasePath), c.caller,
                    {{"Tus-Resumable", "1.0.0"}, {"Upload-Length", "1"}, {"Upload-Metadata", fileupload::FormatMetadataHeader(c.meta)}});
    EXPECT_EQ(got.code, c.want) << got.body;
  }
  // One count covers the whole loop: a record left by any of the cases would show here.
  EXPECT_EQ(Strings("SELECT id FROM file_upload_infos").size(), 0u);
  EXPECT_FALSE(fs::exists(srv_ + "/Team/.uploads"));

  // ann is an editor of Team and was not refused for her role, so only the drive's status can
  // account for the 403.
  Exec("UPDATE shared_drives SET status = 'inactive' WHERE name = 'Team'");
  Create(ann_, 1, {{"filename", "a"}, {"shared-drive", "Team"}}, 403);
  // Her own drive hangs on the policy applied to her, which AddUser named after her.
  Exec("UPDATE policies SET enable = false WHERE name = 'ann'");
  Create(ann_, 1, {{"filename", "a"}}, 403);
  EXPECT_EQ(Strings("SELECT id FROM file_upload_infos").size(), 0u);
}

// Checks the editor's path into Team under two spellings of its name, then the refusal once the
// drive's pool has no row any more.
TEST_F(UploadRoutesTest, AnEditorUploadsIntoTheSharedDriveUnlessItLiesOnAFoundPool) {
  const std::string loc = Create(ann_, 4, {{"filename", "t.txt"}, {"dir", "plans"}, {"shared-drive", "Team"}});
  ASSERT_EQ(Patch(ann_, loc, 0, "team").code, 204);
  EXPECT_EQ(ReadFile(Data("Team") + "/plans/t.txt"), "team");
  // The drive named in another letter case is the same drive, in its own folder.
  const std::string other_case = Create(ann_, 5, {{"filename", "u.txt"}, {"dir", "plans"}, {"shared-drive", "TEAM"}});
  ASSERT_EQ(Patch(ann_, other_case, 0, "again").code, 204);
  // "TEAM" must lead to the folder Team. On a file system that tells case apart, using the
  // client's spelling would make a second folder.
  EXPECT_EQ(ReadFile(Data("Team") + "/plans/u.txt"), "again");

  // Team still names the pool p1, but no row stands for it now. The same editor who could upload
  // before gets 403 with the code E_POOL_READ_ONLY.
  Exec("DELETE FROM storage_pools");
  auto got = Call("uploadFile", "POST", std::string(kBasePath), &ann_,
                  {{"Tus-Resumable", "1.0.0"},
                   {"Upload-Length", "1"},
                   {"Upload-Metadata", fileupload::FormatMetadataHeader({{"filename", "u"}, {"shared-drive", "Team"}})}});
  EXPECT_EQ(got.code, 403);
  EXPECT_THAT(got.body, ::testing::HasSubstr("E_POOL_READ_ONLY"));
}

// The groups a user belongs to, as the group service would tell them.
class FixedGroups final : public drives::GroupLookup {
 public:
  // The map is fixed for the object's lifetime, from each user's id to the ids of that user's
  // groups.
  explicit FixedGroups(std::map<Uuid, std::vector<Uuid>> of) : of_(std::move(of)) {}
  pellix::Result<std::vector<Uuid>> GetGroupIDsByUserID(const pellix::Context&, const Uuid& user) const override {
    auto it = of_.find(user);
    // A user without an entry belongs to no group. That is an empty list and not an error, so
    // direct roles still decide for such a user.
    return it == of_.end() ? std::vector<Uuid>{} : it->second;
  }

 private:
  std::map<Uuid, std::vector<Uuid>> of_;
};

// The right to upload is the drive gate's: a role held through a group counts as one held
// directly, and a deactivated account uploads nowhere, whatever its roles.
// A creation reads the access tables as the daemon does, through the gate's read cache
// (kept while nothing changes there): each change decides the very next creation.
TEST_F(UploadRoutesTest, ACreationSeesEachChangeOfTheAccessTablesAtOnce) {
  // A second handle on the same test database, opened with the drive-access channel so that it is
  // told of changes; the read cache depends on that to drop what it keeps.
  auto watched = pellix::database::Open({.dsn = Dsn(), .change_channel = std::string(migration::kDriveAccessChannel)});
  ASSERT_TRUE(watched) << watched.error().message();
  auto db = *watched;
  // The listening starts in its own time. A change made before it is live could go unnoticed and
  // leave an old answer in the cache, so the test waits first.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return db->Changes().live; }));
  // Copies the fixture's dependencies and replaces only the filters, so the store, uploader and
  // statuses stay the same.
  auto kept = std::make_shared<Deps>(*deps_);
  kept->filters = std::make_shared<const Filters>(
      FilterDeps{.log = pellix::logger::Discard(),
                 .db = db,
                 .reads = std::make_shared<pellix::database::ReadCache>(db, pellix::database::ReadCacheOptions{})});
  // The handlers made in SetUp hold the former filters. Once the map is rebuilt, Create goes
  // through the cached ones.
  routes_.clear();
  for (auto& r : UploadRoutes(kept)) routes_[r.handler] = std::move(r.api);
  auto run = [&](std::string_view sql) {
    auto done = db->Query(pellix::Context::Background(), sql);
    // An ASSERT inside a lambda leaves only the lambda; the step's Create still runs after a
    // failed statement.
    ASSERT_TRUE(done) << done.error().message();
  };
  // Both creations use the file name "a" again and again. That is harmless because no bytes are
  // ever sent, so no file lands and no name is taken.
  const fileupload::MetaData mine = {{"filename", "a"}}, team = {{"filename", "a"}, {"shared-drive", "Team"}};
  struct Step {
    const char* change;  // "" for none
    const fileupload::MetaData* meta;
    int want;
  };
  // The first two steps fill the cache with granted access, so the later refusals can only come
  // from a cache that noticed the change. Each change but the last is undone by the step after it;
  // a 403 is thus due to the statement just run and not to one left over.
  const Step steps[] = {
      {"", &mine, 201},
      {"", &team, 201},
      {"UPDATE shared_drives SET status = 'inactive' WHERE name = 'Team'", &team, 403},
      {"UPDATE shared_drives SET status = 'active' WHERE name = 'Team'", &team, 201},
      {"UPDATE policies SET enable = false WHERE name = 'ann'", &mine, 403},
      {"UPDATE policies SET enable = true WHERE name = 'ann'", &mine, 201},
      {"UPDATE users SET applied_policy_id = NULL WHERE username = 'ann'", &mine, 403},
      {"UPDATE users SET applied_policy_id = (SELECT id FROM policies WHERE name = 'ann') WHERE username = 'ann'", &mine, 201},
      {"DELETE FROM shared_drives_users_roles WHERE user_id = (SELECT id FROM users WHERE username = 'ann')", &team, 403},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.change);
    // An empty statement stands for no change, so such a step is only a creation.
    if (*step.change != '\0') run(step.change);
    Create(ann_, 1, *step.meta, step.want);
  }
}

// Gives three new users their rights in different ways and compares creations, finished files and
// a direct call of the right check made for share links.
TEST_F(UploadRoutesTest, TheUploadRightIsTheGatesWithGroupsAndAccounts) {
  // The group ids exist only in groups_drives_roles and in FixedGroups; their link to users comes
  // from the lookup, not from a table.
  const Uuid editors = tvorm::NewUuid(), viewers = tvorm::NewUuid();
  const Uuid gina = AddUser("gina"), vic = AddUser("vic"), dee = AddUser("dee");
  Exec("INSERT INTO groups_drives_roles (group_id, drive_id, role_id) VALUES ($1::uuid, $2::uuid, $3::uuid)",
       tvorm::ToString(editors), tvorm::ToString(team_), tvorm::ToString(model::kEditorRoleID));
  Exec("INSERT INTO groups_drives_roles (group_id, drive_id, role_id) VALUES ($1::uuid, $2::uuid, $3::uuid)",
       tvorm::ToString(viewers), tvorm::ToString(team_), tvorm::ToString(model::kViewerRoleID));
  Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1::uuid, $2::uuid, $3::uuid)",
       tvorm::ToString(team_), tvorm::ToString(dee), tvorm::ToString(model::kEditorRoleID));
  // dee holds the editor role on Team directly, so when she is refused it is for the account's
  // status and not for lack of a role.
  Exec("UPDATE users SET status = $1 WHERE id = $2::uuid", std::string(model::kUserStatusDeactivated), tvorm::ToString(dee));
  // Only the filters change, to ones that can ask for groups. A user's id must lead through the
  // lookup to a group that has a role on the drive.
  auto grouped = std::make_shared<Deps>(*deps_);
  grouped->filters = std::make_shared<const Filters>(FilterDeps{
      .log = pellix::logger::Discard(),
      .db = Db(),
      .groups = std::make_shared<const FixedGroups>(std::map<Uuid, std::vector<Uuid>>{{gina, {editors}}, {vic, {viewers}}})});
  routes_.clear();
  for (auto& r : UploadRoutes(grouped)) routes_[r.handler] = std::move(r.api);

  struct Case {
    const char* name;
    const Uuid* caller;
    fileupload::MetaData meta;
    int want;
  };
  // gina and vic have no role of their own on Team, so their results come from their groups alone.
  // dee is refused on Team and on her own drive, while ann, who is in no group, keeps the role she
  // holds directly.
  const Case cases[] = {
      {"an editor through a group", &gina, {{"filename", "g.txt"}, {"shared-drive", "Team"}}, 201},
      {"a viewer through a group", &vic, {{"filename", "v.txt"}, {"shared-drive", "Team"}}, 403},
      {"a deactivated editor", &dee, {{"filename", "d.txt"}, {"shared-drive", "Team"}}, 403},
      {"a deactivated user into her own drive", &dee, {{"filename", "d.txt"}}, 403},
      {"an editor of her own", &ann_, {{"filename", "a.txt"}, {"shared-drive", "Team"}}, 201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string loc = Create(*c.caller, 2, c.meta, c.want);
    // A refused creation has no Location, so there is nothing to send bytes to.
    if (c.want != 201) continue;
    ASSERT_EQ(Patch(*c.caller, loc, 0, "ok").code, 204);
    EXPECT_EQ(ReadFile(Data("Team") + "/" + c.meta.at("filename")), "ok");
  }
  EXPECT_FALSE(fs::exists(Data("Team") + "/v.txt"));
  EXPECT_FALSE(fs::exists(Data("Team") + "/d.txt"));

  // A share link's guest uploads with its creator's right, decided the same way.
  const drives::Drive team{.id = tvorm::ToString(team_), .type = std::string(drives::kDriveTypeShared), .name = "Team"};
  auto at = tvpath::NewSharedDrivePathByName("Team");
  ASSERT_TRUE(at) << at.error().message();
  EXPECT_TRUE(CheckUploadRight(ctx_, *grouped, team, **at, tvorm::ToString(gina), "/"));
  for (const Uuid* creator : {&vic, &dee}) {
    auto refused = CheckUploadRight(ctx_, *grouped, team, **at, tvorm::ToString(*creator), "/");
    ASSERT_FALSE(refused);
    // The refusal comes as an error that carries its HTTP status as a detail. An error without
    // that detail is a different failure, so the pointer is checked before it is read.
    const auto* r = pellix::DetailOf<UploadRefusal>(refused.error());
    ASSERT_NE(r, nullptr) << refused.error().message();
    EXPECT_EQ(r->status, 403);
  }
}

// Tries the routes of one upload as another user and then as its owner while it is marked as a
// guest's. After the mark is removed the owner can delete it.
TEST_F(UploadRoutesTest, AnotherUsersOrAGuestsUploadIsOutOfReach) {
  const std::string loc = Create(ann_, 4, {{"filename", "mine.txt"}});
  const std::string id = loc.substr(loc.rfind('/') + 1);
  EXPECT_EQ(Head(bob_, loc).code, 403);
  EXPECT_EQ(Patch(bob_, loc, 0, "evil").code, 403);
  EXPECT_EQ(Call("deleteFile", "DELETE", loc, &bob_, {{"Tus-Resumable", "1.0.0"}}).code, 403);
  // bob's refused PATCH claimed the right offset, so this confirms that none of its bytes were
  // stored.
  EXPECT_EQ(Head(ann_, loc).headers.Get("Upload-Offset"), "0");

  // Marks ann's own upload as coming from a guest. owner-id still names her, yet HEAD, PATCH and
  // the status must now answer 403: the origin counts before the owner.
  ASSERT_TRUE(deps_->store->SetUploadOrigin(ctx_, id, "guest", tvorm::ToString(tvorm::NewUuid())));
  EXPECT_EQ(Head(ann_, loc).code, 403);
  EXPECT_EQ(Patch(ann_, loc, 0, "mine").code, 403);
  EXPECT_EQ(Status(loc), "403");
  // Empty values take the mark away again. With it, the delete below would be refused like the
  // other calls.
  ASSERT_TRUE(deps_->store->SetUploadOrigin(ctx_, id, "", ""));

  EXPECT_EQ(Call("deleteFile", "DELETE", loc, &ann_, {{"Tus-Resumable", "1.0.0"}}).code, 204);
  // Deletion also ends the status: the id is answered like one that never existed.
  EXPECT_EQ(Status(loc), "404");
  EXPECT_TRUE(fs::is_empty(srv_ + "/homes/ann/.uploads"));
}

// Uploads over an existing file twice, first with a matching checksum and then with a wrong one,
// and compares what remains.
TEST_F(UploadRoutesTest, AWrongChecksumLeavesNothingAndTheStatusSaysFailed) {
  std::ofstream(Data("homes/ann") + "/c.txt") << "keep";
  // cbf43926 is the CRC-32 of the bytes "123456789", so this upload is accepted and, with
  // overwrite, replaces "keep" under the same name.
  const std::string good = Create(ann_, 9, {{"filename", "c.txt"}, {"checksum", "cbf43926"}, {"conflict-handling", "overwrite"}});
  ASSERT_EQ(Patch(ann_, good, 0, "123456789").code, 204);
  EXPECT_EQ(ReadFile(Data("homes/ann") + "/c.txt"), "123456789");
  EXPECT_EQ(Status(good), "completed");

  // The same checksum, now in upper case, for the bytes "abc", which it does not fit. The client
  // only hears of it in the reply to the last chunk, since the sum needs the whole file.
  const std::string bad = Create(ann_, 3, {{"filename", "c.txt"}, {"checksum", "CBF43926"}, {"conflict-handling", "overwrite"}});
  auto last = Patch(ann_, bad, 0, "abc");
  EXPECT_EQ(last.code, 400) << last.body;
  EXPECT_EQ(Status(bad), "failed");
  // Although overwrite was asked for, the existing file must survive: the checksum has to be
  // compared before anything is replaced.
  EXPECT_EQ(ReadFile(Data("homes/ann") + "/c.txt"), "123456789");
  EXPECT_TRUE(fs::is_empty(srv_ + "/homes/ann/.uploads"));
}

// Plants links at the destination and at the staging folder. They are met at different moments,
// the first by the last chunk and the second already by the creation.
TEST_F(UploadRoutesTest, APlantedLinkNeverCarriesAnUploadOutOfTheDrive) {
  const std::string outside = sim_->sandbox() + "/outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, Data("homes/ann") + "/evil");
  // The creation succeeds, since the destination is reached only when the finished file is moved.
  const std::string loc = Create(ann_, 2, {{"filename", "x.txt"}, {"dir", "evil"}});
  auto last = Patch(ann_, loc, 0, "xx");
  EXPECT_EQ(last.code, 400);
  EXPECT_THAT(last.body, ::testing::HasSubstr("link refused"));
  // The refusal alone does not show that nothing got through; the folder behind the link must have
  // stayed empty.
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(Status(loc), "failed");

  // A staging folder that is a link is refused; nothing is created through it.
  fs::create_directory_symlink(outside, srv_ + "/homes/bob/.uploads");
  // bob has uploaded nothing in this test, so his .uploads did not exist and the link could take
  // its place. Staging starts with the creation, which therefore fails with 500.
  Create(bob_, 2, {{"filename", "y.txt"}}, 500);
  EXPECT_TRUE(fs::is_empty(outside));
}

// Uploads through the drive entry point into three kinds of drive and checks the final path, the
// metadata and the sync id given at creation. It ends with a try at the trash root.
TEST_F(UploadRoutesTest, AnUploadOnADrivePathLandsThereWithTheSyncIdItWasPromised) {
  struct Case {
    const char* name;
    drives::Drive drive;
    std::string path;
    std::string landed;
  };
  // The USB drive's folder is found by its volume_uuid below the sandbox, so the volume has to
  // exist before the upload.
  fs::create_directories(sim_->sandbox() + "/usbvolume/vol1");
  // The personal drive has a random id and still lands in homes/ann, so the folder follows from
  // the drive's name. The USB drive is called Stick, but its folder is named by the volume, vol1.
  const Case cases[] = {
      {"personal drive", {.id = tvorm::ToString(tvorm::NewUuid()), .type = "personal", .name = "ann", .volume_uuid = "p1"},
       "/photos/2024/x.jpg", Data("homes/ann") + "/photos/2024/x.jpg"},
      {"shared drive", {.id = tvorm::ToString(team_), .type = "shared", .name = "Team", .volume_uuid = "p1"},
       "/x.jpg", Data("Team") + "/x.jpg"},
      {"USB drive", {.id = "usb1", .type = "usb", .name = "Stick", .volume_uuid = "vol1"},
       "/in/x.jpg", sim_->sandbox() + "/usbvolume/vol1/in/x.jpg"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // UploadIntoDrive is called directly, with drive, path and user as arguments. The file name
    // and final path in the metadata disagree with them on purpose and must not count.
    auto r = pellix::http::httptest::NewRequest("POST", "/api/v1/drives/d/files/x");
    r.headers.Set("Tus-Resumable", "1.0.0");
    r.headers.Set("Upload-Length", "3");
    r.headers.Set("Upload-Metadata", fileupload::FormatMetadataHeader(
                                         {{"filename", "ignored"}, {"is-thumbnail", "true"}, {"upload-final-path", "/etc/x"}}));
    pellix::http::httptest::ResponseRecorder w;
    // This context takes the recorder first and the request second, the reverse of the router's
    // context used in Call.
    tree::Context c(w, r);
    // The empty braces select the live data root; the last call of this test sets is_trash in the
    // same place and is refused.
    UploadIntoDrive(*deps_, c, tc.drive, {}, tc.path, tvorm::ToString(ann_));
    ASSERT_EQ(w.code(), 201) << w.body();
    const std::string loc = w.sent_headers().Get("Location");
    // The id is handed out while the file is not yet at its destination. It is compared further
    // down with the one made from the landed file's inode.
    const std::string sync_id = w.sent_headers().Get("X-File-Sync-Id");
    auto info = deps_->store->GetUpload(ctx_, loc.substr(loc.rfind('/') + 1));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->meta_data.count("is-thumbnail"), 0u);
    // On a USB drive the unfinished bytes lie beside the destination, in vol1/in, under a name
    // that marks them as unconfirmed.
    if (tc.drive.type == "usb") {
      EXPECT_THAT(info->meta_data.at("upload-bin-path"), ::testing::MatchesRegex(".*/usbvolume/vol1/in/Unconfirmed [0-9]+\\.upload"));
    }
    ASSERT_EQ(Patch(ann_, loc, 0, "jpg").code, 204);
    EXPECT_EQ(ReadFile(tc.landed), "jpg");
    struct stat st {};
    ASSERT_EQ(::stat(tc.landed.c_str(), &st), 0);
    // The sync id is made of the drive's id and the inode. For the early answer to hold, the
    // staged file must keep its inode on the way to its final place, as a rename does and a copy
    // would not.
    EXPECT_EQ(sync_id, files::FileSyncID(tc.drive.id, st.st_ino));
  }

  // Only the live data root takes uploads.
  auto r = pellix::http::httptest::NewRequest("POST", "/api/v1/drives/d/files/x");
  pellix::http::httptest::ResponseRecorder w;
  tree::Context c(w, r);
  UploadIntoDrive(*deps_, c, cases[0].drive, {.is_trash = true}, "/a", tvorm::ToString(ann_));
  EXPECT_EQ(w.code(), 403);
}

// An upload through a drive route, as the drive-files routes hand it over.
pellix::http::httptest::ResponseRecorder DriveUpload(const Deps& deps, const drives::Drive& drive,
                                                     const std::string& path, const Uuid& caller,
                                                     const std::string& length, const fileupload::MetaData& meta) {
  // The length is taken as text, so a test can declare terabytes without having the bytes. No body
  // goes with the request: a 201 only means that the upload was made, and the bytes follow through
  // Patch.
  auto r = pellix::http::httptest::NewRequest("POST", "/api/v2/drives/d/files/x");
  r.headers.Set("Tus-Resumable", "1.0.0");
  r.headers.Set("Upload-Length", length);
  r.headers.Set("Upload-Metadata", fileupload::FormatMetadataHeader(meta));
  pellix::http::httptest::ResponseRecorder w;
  tree::Context c(w, r);
  UploadIntoDrive(deps, c, drive, {}, path, tvorm::ToString(caller));
  return w;
}

// On a shared drive the client's conflict handling stays for a user who may delete there
// (an editor), and is dropped for one who may only upload; on a drive with a WORM
// configuration an upload that would replace is refused while the ledger is not served.
TEST_F(UploadRoutesTest, ConflictHandlingOnSharedDrivesFollowsTheDeletePermission) {
  // cid gets a role made for this test with a single permission, uploading files, so he can create
  // uploads on Team but not delete there.
  const Uuid adder = AddUser("cid"), adds = tvorm::NewUuid();
  Exec("INSERT INTO roles (id, name) VALUES ($1::uuid, 'adder')", tvorm::ToString(adds));
  Exec("INSERT INTO roles_permissions (role_id, permission_id) VALUES ($1::uuid, $2::uuid)", tvorm::ToString(adds),
       tvorm::ToString(model::kPermissionUploadFiles.id));
  Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1::uuid, $2::uuid, $3::uuid)",
       tvorm::ToString(team_), tvorm::ToString(adder), tvorm::ToString(adds));
  const drives::Drive team{.id = tvorm::ToString(team_), .type = "shared", .name = "Team", .volume_uuid = "p1"};
  struct Case {
    const char* name;
    Uuid caller;
    // Whether the client's conflict-handling is still in the stored metadata after the creation.
    bool kept;
  };
  const Case cases[] = {{"an editor", ann_, true}, {"a user who may only upload", adder, false}};
  // Numbers the target names, so the two uploads do not meet at one path.
  int n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto w = DriveUpload(*deps_, team, "/over-" + std::to_string(n++) + ".txt", tc.caller, "3",
                         {{"conflict-handling", "overwrite"}});
    ASSERT_EQ(w.code(), 201) << w.body();
    const std::string loc = w.sent_headers().Get("Location");
    auto info = deps_->store->GetUpload(ctx_, loc.substr(loc.rfind('/') + 1));
    ASSERT_TRUE(info);
    auto it = info->meta_data.find("conflict-handling");
    // True only if the key is there with the value "overwrite". For the user who may only upload
    // the creation still succeeds; just the wish to replace is gone.
    EXPECT_EQ(it != info->meta_data.end() && it->second == "overwrite", tc.kept);
  }
  // A file of the drive is replaced by the editor's upload.
  fs::create_directories(Data("Team"));
  // The name exists beforehand, so the result tells replacing from renaming: a renamed upload
  // would leave "old" here.
  std::ofstream(Data("Team") + "/same.txt") << "old";
  auto w = DriveUpload(*deps_, team, "/same.txt", ann_, "3", {{"conflict-handling", "overwrite"}});
  ASSERT_EQ(w.code(), 201) << w.body();
  ASSERT_EQ(Patch(ann_, w.sent_headers().Get("Location"), 0, "new").code, 204);
  EXPECT_EQ(ReadFile(Data("Team") + "/same.txt"), "new");

  // From here on Team carries a WORM configuration. The user, the file and the request stay those
  // of the replacement that has just succeeded, so only the configuration can turn the answer into
  // 503.
  Exec("UPDATE shared_drives SET worm = '{\"mode\":\"compliance\"}'::jsonb WHERE id = $1::uuid", tvorm::ToString(team_));
  const auto before = Strings("SELECT id FROM file_upload_infos").size();
  w = DriveUpload(*deps_, team, "/same.txt", ann_, "3", {{"conflict-handling", "overwrite"}});
  EXPECT_EQ(w.code(), 503) << w.body();
  EXPECT_EQ(json::parse(w.body()), json::parse(R"({"err":{"msg":"worm status unavailable, try again later","code":"ErrServiceUnavailable"}})"));
  // The older route, where the drive is named in the metadata, must refuse the same replacement.
  auto legacy = Call("uploadFile", "POST", std::string(kBasePath), &ann_,
                     {{"Tus-Resumable", "1.0.0"},
                      {"Upload-Length", "3"},
                      {"Upload-Metadata", fileupload::FormatMetadataHeader(
                                              {{"filename", "same.txt"}, {"shared-drive", "Team"}, {"conflict-handling", "overwrite"}})}});
  EXPECT_EQ(legacy.code, 503) << legacy.body;
  // Covers both refused requests: neither the drive route nor the older one may have left a
  // record.
  EXPECT_EQ(Strings("SELECT id FROM file_upload_infos").size(), before) << "nothing was made";
  EXPECT_EQ(ReadFile(Data("Team") + "/same.txt"), "new");
  // Without replacing, the retention drive takes uploads.
  EXPECT_EQ(DriveUpload(*deps_, team, "/fresh.txt", ann_, "3", {}).code(), 201);
}

// Declared lengths far above what the destination drive has left are refused when the
// upload is made, by the quota answer of the upload routes; what fits is taken.
TEST_F(UploadRoutesTest, DeclaredLengthsMustFitTheDrive) {
  // Tells the sim that pool p1 is mounted at the folder holding the drives, so the quota questions
  // about Team below can be answered.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "pool.add"}, {"pool", {{"id", "p1"}, {"mountPoint", sim_->sandbox() + "/srv"}}}}));
  auto [client, st] = drive_config::client::NewClient("unix", sim_->Socket("configsvc"));
  ASSERT_TRUE(st) << st.error().message();
  auto quota = tvdc::quota::NewClientSource(client);
  const std::string team_folder = srv_ + "/Team";
  // Quotas are set relative to the usage read here, so the room left is known whatever the folder
  // already holds: usage plus 10,000,000,000 leaves 10 GB.
  auto before = quota->DriveQuotaGet(ctx_, team_folder, false);
  ASSERT_TRUE(before) << before.error().message();
  // A 10 GB drive.
  ASSERT_TRUE(client->DriveQuotaSet(ctx_, team_folder, std::to_string(before->usage + 10'000'000'000)));
  // The fixture's own Deps has no room ledger and so applies no quota. Only this copy, and the
  // routes built from it, check declared lengths.
  auto deps = std::make_shared<Deps>(*deps_);
  deps->room = std::make_shared<room::Ledger>(quota, room::Ledger::Options{});
  const drives::Drive team{.id = tvorm::ToString(team_), .type = "shared", .name = "Team", .volume_uuid = "p1"};
  struct Case {
    const char* name;
    std::string length;
    int want;
  };
  // With 10 GB left, 10 TB and 1 PB are refused with 507 and 3 bytes are accepted. No bytes are
  // sent, so the decision rests on the declared length alone.
  const Case cases[] = {{"10 TB", "10000000000000", 507}, {"1 PB", "1000000000000000", 507}, {"3 bytes", "3", 201}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Counted anew for each case, because the accepted one adds a record.
    const auto records = Strings("SELECT id FROM file_upload_infos").size();
    auto w = DriveUpload(*deps, team, "/big.bin", ann_, tc.length, {});
    EXPECT_EQ(w.code(), tc.want) << w.body();
    if (tc.want == 507) {
      EXPECT_EQ(json::parse(w.body()),
                json::parse(R"({"err":{"msg":"disk quota exceeded","code":"E_INSUFFICIENT_DISK_QUOTA"}})"));
      EXPECT_EQ(Strings("SELECT id FROM file_upload_infos").size(), records) << "nothing was made";
    }
  }
  // A creation asks the identity service nothing: the owner's role is the kept one (here
  // a service that answers nobody stands in for the identity service).
  {
    auto kept = std::make_shared<Deps>(*deps);
    // Nothing is expected to answer on this port, so a creation that did ask the identity service
    // could not get its answer.
    kept->identity = std::make_shared<zulmgo::Client>(zulmgo::Options{.port = 1, .host = "127.0.0.1"});
    int asked = 0;
    // Counts the calls and always answers no. The check for at least one call proves that the role
    // came from here.
    kept->is_console_owner = [&asked](std::string_view) {
      ++asked;
      return pellix::Result<bool>(false);
    };
    auto w = DriveUpload(*kept, team, "/kept.bin", ann_, "3", {});
    EXPECT_EQ(w.code(), 201) << w.body();
    EXPECT_GE(asked, 1);
  }
  // A length declared on a later chunk is held to the same room.
  std::string deferred;
  {
    auto r = pellix::http::httptest::NewRequest("POST", "/api/v2/drives/d/files/x");
    r.headers.Set("Tus-Resumable", "1.0.0");
    // The creation leaves the length open, so there is no size yet to hold against the quota, and
    // it succeeds.
    r.headers.Set("Upload-Defer-Length", "1");
    pellix::http::httptest::ResponseRecorder w;
    tree::Context c(w, r);
    UploadIntoDrive(*deps, c, team, {}, "/later.bin", tvorm::ToString(ann_));
    ASSERT_EQ(w.code(), 201) << w.body();
    deferred = w.sent_headers().Get("Location");
  }
  // routes_ was built from dependencies without a ledger, so chunks sent through Patch would not
  // be measured. These handlers come from the copy that has one.
  std::map<std::string, brevane::restful::API> with_quota;
  for (auto& r : UploadRoutes(deps)) with_quota[r.handler] = std::move(r.api);
  // ann's first chunk of the upload at `at`.
  auto first_chunk = [&](const std::string& at, const std::string& bytes) {
    // Builds by hand what Call would, but returns the request so that the caller can add headers
    // before running it. It also sets content_length, which Call does not.
    auto req = pellix::http::httptest::NewRequest("PATCH", at, bytes);
    req.remote_ip = "127.0.0.1";
    req.vars["uploadID"] = at.substr(at.rfind('/') + 1);
    req.content_length = static_cast<std::uint64_t>(bytes.size());
    req.headers.Set("Tus-Resumable", "1.0.0");
    req.headers.Set("Content-Type", "application/offset+octet-stream");
    req.headers.Set("Upload-Offset", "0");
    brevane::auth::User u;
    u.UniqueID = tvorm::ToString(ann_);
    req.ctx = pellix::WithValue(req.ctx, brevane::auth::kUserKey, u);
    return req;
  };
  // The same upload gets both chunks. The 10 TB declaration is refused with 507 and must leave
  // neither the length nor any byte behind, or the second chunk, declaring 3 at offset 0, could
  // not succeed with 204.
  for (const auto& [length, want] : std::vector<std::pair<std::string, int>>{{"10000000000000", 507}, {"3", 204}}) {
    auto req = first_chunk(deferred, "abc");
    req.headers.Set("Upload-Length", length);
    pellix::http::httptest::ResponseRecorder w;
    pellix::http::router::Context c(req, w);
    with_quota.at("patchFile").handler(c);
    EXPECT_EQ(w.code(), want) << length << ": " << w.body();
  }
  // The three bytes of the second chunk complete the upload, so it lands at once.
  EXPECT_EQ(ReadFile(Data("Team") + "/later.bin"), "abc");

  // A quota set is met by the next creation, which otherwise asks nothing of the service:
  // lowered below what one more file takes, then raised again.
  auto now = quota->DriveQuotaGet(ctx_, team_folder, false);
  ASSERT_TRUE(now) << now.error().message();
  // Only 2 bytes are left and the creation declares 3, so it is refused.
  ASSERT_TRUE(client->DriveQuotaSet(ctx_, team_folder, std::to_string(now->usage + 2)));
  EXPECT_EQ(DriveUpload(*deps, team, "/small.bin", ann_, "3", {}).code(), 507);
  // Now 100 bytes are left and 50 fit. This upload stays open for the chunk sent below.
  ASSERT_TRUE(client->DriveQuotaSet(ctx_, team_folder, std::to_string(now->usage + 100)));
  auto made = DriveUpload(*deps, team, "/small.bin", ann_, "50", {});
  ASSERT_EQ(made.code(), 201) << made.body();
  // A chunk past the quota (lowered meanwhile) is refused in the envelope of every 507
  // before a byte of it is read or written.
  ASSERT_TRUE(client->DriveQuotaSet(ctx_, team_folder, std::to_string(now->usage + 10)));
  {
    // The upload was accepted with 100 bytes left, but the quota has since been lowered to 10
    // above the usage, so its 50 bytes no longer fit.
    auto req = first_chunk(made.sent_headers().Get("Location"), std::string(50, 'z'));
    req.headers.Set("Content-Length", "50");
    pellix::http::httptest::ResponseRecorder w;
    pellix::http::router::Context c(req, w);
    with_quota.at("patchFile").handler(c);
    EXPECT_EQ(w.code(), 507) << w.body();
    // The envelope of the upload routes' own 507s, as their creation answers it.
    const json::value body = json::parse(w.body());
    // In this reply the code lies under err.metadata, while the drive route's refusal above has it
    // directly under err. The message is the same.
    EXPECT_EQ(body.at("err").at("msg"), "disk quota exceeded") << w.body();
    EXPECT_EQ(body.at("err").at("metadata").at("code"), "E_INSUFFICIENT_DISK_QUOTA") << w.body();
    auto info = deps->store->GetUpload(ctx_, req.vars["uploadID"]);
    ASSERT_TRUE(info) << info.error().message();
    // The offset is still 0, so the refusal came before anything was stored and the client can
    // send the same chunk again once there is room.
    EXPECT_EQ(info->offset, 0);
  }
  // Restores the 10 GB of room, so the refusal below is due to the declared 10 TB and not to the
  // tiny quota left from the step before.
  ASSERT_TRUE(client->DriveQuotaSet(ctx_, team_folder, std::to_string(now->usage + 10'000'000'000)));

  // The legacy route, with its routes built on the same dependencies.
  for (auto& r : UploadRoutes(deps)) {
    // Only the creation route is of interest; the other routes of the list are skipped.
    if (r.handler != "uploadFile") continue;
    auto req = pellix::http::httptest::NewRequest("POST", std::string(kBasePath));
    req.remote_ip = "127.0.0.1";
    req.headers.Set("Tus-Resumable", "1.0.0");
    req.headers.Set("Upload-Length", "10000000000000");
    req.headers.Set("Upload-Metadata", fileupload::FormatMetadataHeader({{"filename", "big.bin"}, {"shared-drive", "Team"}}));
    brevane::auth::User u;
    u.UniqueID = tvorm::ToString(ann_);
    req.ctx = pellix::WithValue(req.ctx, brevane::auth::kUserKey, u);
    pellix::http::httptest::ResponseRecorder w;
    pellix::http::router::Context c(req, w);
    r.api.handler(c);
    EXPECT_EQ(w.code(), 507) << w.body();
    EXPECT_THAT(w.body(), ::testing::HasSubstr("disk quota exceeded"));
  }
  client.reset();
}

// A drive whose quota has room on a pool that has none is told the pool is full, when the
// upload is made and when a chunk declares its length: not that a quota was reached.
TEST_F(UploadRoutesTest, APoolWithoutRoomIsToldAsAFullPool) {
  // Registers the pool as the quota test does, so that the quota and the space of Team's folder
  // can be asked for.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "pool.add"}, {"pool", {{"id", "p1"}, {"mountPoint", sim_->sandbox() + "/srv"}}}}));
  auto [client, st] = drive_config::client::NewClient("unix", sim_->Socket("configsvc"));
  ASSERT_TRUE(st) << st.error().message();
  auto quota = tvdc::quota::NewClientSource(client);
  const std::string team_folder = srv_ + "/Team";
  auto before = quota->DriveQuotaGet(ctx_, team_folder, false);
  ASSERT_TRUE(before) << before.error().message();
  // A 100 PB quota: far more than the pool the sandbox lies on has free.
  ASSERT_TRUE(client->DriveQuotaSet(ctx_, team_folder, std::to_string(before->usage + 100'000'000'000'000'000)));
  auto deps = std::make_shared<Deps>(*deps_);
  deps->room = std::make_shared<room::Ledger>(quota, room::Ledger::Options{});
  const drives::Drive team{.id = tvorm::ToString(team_), .type = "shared", .name = "Team", .volume_uuid = "p1"};
  // 1 PB is well within the quota of 100 PB, so the quota cannot be what refuses it. What remains
  // is the free space of the file system under the sandbox.
  const std::string one_pb = "1000000000000000";
  const auto records = Strings("SELECT id FROM file_upload_infos").size();
  auto w = DriveUpload(*deps, team, "/big.bin", ann_, one_pb, {});
  EXPECT_EQ(w.code(), 507) << w.body();
  // Both the message and the code differ from the quota's refusal, although the status is 507 in
  // both cases, so a client has to read the body to tell them apart.
  EXPECT_EQ(json::parse(w.body()), json::parse(R"({"err":{"msg":"no space left on device","code":"E_INSUFFICIENT_SPACE"}})"));
  EXPECT_EQ(Strings("SELECT id FROM file_upload_infos").size(), records) << "nothing was made";

  std::string deferred;
  {
    auto r = pellix::http::httptest::NewRequest("POST", "/api/v2/drives/d/files/x");
    r.headers.Set("Tus-Resumable", "1.0.0");
    // As in the quota test, an upload of open length is accepted first, so that the length can be
    // declared by a chunk.
    r.headers.Set("Upload-Defer-Length", "1");
    pellix::http::httptest::ResponseRecorder made;
    tree::Context c(made, r);
    UploadIntoDrive(*deps, c, team, {}, "/later.bin", tvorm::ToString(ann_));
    ASSERT_EQ(made.code(), 201) << made.body();
    deferred = made.sent_headers().Get("Location");
  }
  std::map<std::string, brevane::restful::API> routes;
  for (auto& r : UploadRoutes(deps)) routes[r.handler] = std::move(r.api);
  auto req = pellix::http::httptest::NewRequest("PATCH", deferred, "abc");
  req.remote_ip = "127.0.0.1";
  req.vars["uploadID"] = deferred.substr(deferred.rfind('/') + 1);
  // The chunk itself has only 3 bytes and would fit; what is refused is the 1 PB it declares for
  // the whole upload.
  req.content_length = 3;
  req.headers.Set("Tus-Resumable", "1.0.0");
  req.headers.Set("Content-Type", "application/offset+octet-stream");
  req.headers.Set("Upload-Offset", "0");
  req.headers.Set("Upload-Length", one_pb);
  brevane::auth::User u;
  u.UniqueID = tvorm::ToString(ann_);
  req.ctx = pellix::WithValue(req.ctx, brevane::auth::kUserKey, u);
  pellix::http::httptest::ResponseRecorder chunk;
  pellix::http::router::Context c(req, chunk);
  routes.at("patchFile").handler(c);
  EXPECT_EQ(chunk.code(), 507) << chunk.body();
  const json::value body = json::parse(chunk.body());
  EXPECT_EQ(body.at("err").at("msg"), "no space left on device") << chunk.body();
  // Chunk refusals carry the code under err.metadata, the creation above directly under err.
  EXPECT_EQ(body.at("err").at("metadata").at("code"), "E_INSUFFICIENT_SPACE") << chunk.body();
  client.reset();
}

// The cases of testdata/uploads/ through a router of the upload routes; "X-UserId" stands
// for the user the framework's authentication resolved.
TEST_F(UploadRoutesTest, RouteFiles) {
  // Unlike Call, this goes through a real router, so the methods and path patterns of the routes
  // are exercised and the router itself extracts the upload's id.
  auto router = pellix::http::router::New("");
  auto api = router->SubRouter("/api");
  // Registers each route by its method below /api, to which route.path is relative. A route with a
  // method other than these five would not be registered, and a case for it could not reach its
  // handler.
  for (const auto& [name, route] : routes_) {
    if (route.method == "POST") api->POST(route.path, route.handler);
    if (route.method == "HEAD") api->HEAD(route.path, route.handler);
    if (route.method == "PATCH") api->PATCH(route.path, route.handler);
    if (route.method == "DELETE") api->DELETE(route.path, route.handler);
    if (route.method == "GET") api->GET(route.path, route.handler);
  }
  pellix::http::Handler handler = router->Router()->AsHandler();
  // The case files name users by placeholder; the map supplies ids made for this run, including
  // one that belongs to nobody.
  auto cases = apitest::Load(fs::path(TAVIX_API_TESTDATA) / "uploads",
                             {{"ann", tvorm::ToString(ann_)},
                              {"bob", tvorm::ToString(bob_)},
                              {"unknown", tvorm::ToString(tvorm::NewUuid())}});
  ASSERT_TRUE(cases) << cases.error().message();
  // Without cases the loop below would check nothing and the test would pass.
  ASSERT_FALSE(cases->empty());
  for (const auto& c : *cases) {
    // Run returns a description of what did not match, or an empty string. The callback signs the
    // user in on each request before the handler sees it.
    std::string failure = apitest::Run(c, handler, [](pellix::http::Request& r) {
      apitest::SignInFromHeader(r);
    });
    EXPECT_TRUE(failure.empty()) << failure;
  }
  // The cases must not leave an upload record behind: each was refused or cleaned up after itself.
  EXPECT_EQ(Strings("SELECT id FROM file_upload_infos").size(), 0u);
}


// A console on 192.168.1.10/24 and fd00::10/64 as the network manager reports it.
class FakeNetwork final : public brevane::network::Manager {
 public:
  std::vector<brevane::network::ClientNetwork> ClientNetworks() const override { return {}; }
  std::optional<brevane::network::Network> Network() const override {
    brevane::network::Network n;
    n.Interfaces["eth0"] = {{.Address = "192.168.1.10", .Netmask = "255.255.255.0", .Family = "IPv4", .Cidr = "192.168.1.10/24"},
                            {.Address = "fd00::10", .Netmask = "ffff:ffff:ffff:ffff::", .Family = "IPv6", .Cidr = "fd00::10/64"}};
    // The loopback entry is marked Internal, as a real host would report it.
    n.Interfaces["lo"] = {{.Address = "127.0.0.1", .Netmask = "255.0.0.0", .Family = "IPv4", .Internal = true, .Cidr = "127.0.0.1/8"}};
    return n;
  }
  bool SFPAggregation() const override { return false; }
  void SetHook(brevane::network::Hook) override {}
};

// The upload routes with the direct upload server: Chrome and Edge on its list.
class DirectUploadTest : public UploadRoutesTest {
 protected:
  // Builds on the base fixture: makes a certificate for the server and a key pair for the tokens,
  // then replaces the routes by ones that know the direct server.
  void SetUp() override {
    UploadRoutesTest::SetUp();
    // A fatal failure in the base SetUp ends only that function. Without this check the code below
    // would use a sim_ that may be null.
    if (HasFatalFailure()) return;
    const std::string dir = sim_->sandbox() + "/direct";
    fs::create_directories(dir);
    cert_ = dir + "/cert.pem";
    const std::string key = dir + "/key.pem";
    ASSERT_TRUE(pellix::testing::MakeSelfSignedCert(key, cert_));
    // This pair signs and checks the upload tokens and is separate from the TLS key and
    // certificate made above.
    ASSERT_TRUE(auth::rs256::EnsureKeyPair(dir + "/pub.pem", dir + "/priv.pem"));
    auto tokens = auth::rs256::NewRS256AuthService("tavix-drive", dir + "/pub.pem", dir + "/priv.pem");
    ASSERT_TRUE(tokens) << tokens.error().message();
    // The same service goes into Deps, which issues the keys, and into the server, which checks
    // them; with two different pairs each direct upload would be refused.
    tokens_ = std::shared_ptr<const auth::Service>(std::move(*tokens));
    auto deps = std::make_shared<Deps>(*deps_);
    deps->tokens = tokens_;
    // The detector is built on network_, a member of the fixture, so the fake network is there for
    // the whole test.
    deps->local_network = std::make_shared<network::Detector>(network_);
    upload::Settings settings{.cert = cert_, .key = key, .idle_timeout = std::chrono::seconds(600)};
    // The browsers that may get an offer; they are matched against the brands in the sec-ch-ua
    // header.
    settings.support_list = {"chrome", "edge"};
    // Server and dependencies need each other: the routes are made first, the server is built from
    // them, and only then is it entered in the same Deps object.
    std::vector<brevane::restful::API> direct_routes;
    for (auto& r : DirectUploadRoutes(deps)) direct_routes.push_back(r.api);
    direct_ = std::make_shared<upload::Server>(
        upload::Options{.settings = settings, .tokens = tokens_, .routes = direct_routes, .log = pellix::logger::Discard()});
    deps->direct = direct_;
    deps_ = deps;
    routes_.clear();
    for (auto& r : UploadRoutes(deps)) routes_[r.handler] = std::move(r.api);
    // Both route sets have a handler called patchFile. The prefix keeps them apart, so a test
    // picks the token-checked one as "direct.patchFile".
    for (auto& r : DirectUploadRoutes(deps)) routes_["direct." + r.handler] = r.api;
  }
  void TearDown() override {
    // The server's routes use the fixture's store and database, so it is stopped before the base
    // class takes down the sim. It is null when SetUp ended early.
    if (direct_) direct_->Stop();
    UploadRoutesTest::TearDown();
  }

  // A create as the console's proxy forwards it from a browser of the LAN.
  Reply CreateAs(std::vector<std::pair<std::string, std::string>> headers, std::int64_t length = 4,
                 const std::string& name = "d.txt") {
    // The caller's list holds only what a case varies, browser and addresses; the headers that a
    // creation needs are put in front of it.
    headers.insert(headers.begin(), {{"Tus-Resumable", "1.0.0"},
                                     {"Upload-Length", std::to_string(length)},
                                     {"Upload-Metadata", fileupload::FormatMetadataHeader({{"filename", name}})}});
    return Call("uploadFile", "POST", std::string(kBasePath), &ann_, std::move(headers));
  }

  // Reads a token's claims and gives nothing for one that cannot be parsed. Whether a token is
  // accepted is tested separately with CheckToken.
  std::optional<auth::Claims> ClaimsOf(const std::string& key) const { return tokens_->ParseToken(key); }

  std::string cert_;
  FakeNetwork network_;
  std::shared_ptr<const auth::Service> tokens_;
  std::shared_ptr<upload::Server> direct_;
};

constexpr const char* kChrome = R"("Not_A Brand";v="8", "Chromium";v="120", "Google Chrome";v="120")";
constexpr const char* kEdge = R"("Not_A Brand";v="8", "Chromium";v="120", "Microsoft Edge";v="120")";
// Has the Chromium brand only. Chrome and Edge send it too, so a match on Chromium alone would
// wrongly let this browser through.
constexpr const char* kOther = R"("Not_A Brand";v="8", "Chromium";v="120")";

// Creates an upload for each combination of browser, client address and host, and checks whether
// the Location is a direct address with a key or the ordinary path.
TEST_F(DirectUploadTest, OnlyLANBrowsersOnTheListReachingAnIPAreOffered) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string host;  // the offer's host, "" for no offer
  };
  const std::vector<Case> cases = {
      {"Chrome on the LAN", {{"sec-ch-ua", kChrome}, {"X-Forwarded-For", "192.168.1.77"}, {"X-Forwarded-Host", "192.168.1.10"}}, "192.168.1.10"},
      {"Edge on the LAN", {{"sec-ch-ua", kEdge}, {"X-Forwarded-For", "192.168.1.77"}, {"X-Forwarded-Host", "192.168.1.10"}}, "192.168.1.10"},
      {"the proxy's entry counts", {{"sec-ch-ua", kChrome}, {"X-Forwarded-For", "8.8.8.8, 192.168.1.77 "}, {"X-Forwarded-Host", "192.168.1.10"}}, "192.168.1.10"},
      {"an IPv6 host is bracketed", {{"sec-ch-ua", kChrome}, {"X-Forwarded-For", "192.168.1.77"}, {"X-Forwarded-Host", "fd00::10"}}, "[fd00::10]"},
      {"an IPv6 client", {{"sec-ch-ua", kChrome}, {"X-Forwarded-For", "fd00::77"}, {"X-Forwarded-Host", "192.168.1.10"}}, ""},
      {"a bracketed IPv6 host", {{"sec-ch-ua", kChrome}, {"X-Forwarded-For", "192.168.1.77"}, {"X-Forwarded-Host", "[fd00::10]"}}, "[fd00::10]"},
      {"another browser", {{"sec-ch-ua", kOther}, {"X-Forwarded-For", "192.168.1.77"}, {"X-Forwarded-Host", "192.168.1.10"}}, ""},
      {"no client hints", {{"User-Agent", "Mozilla/5.0 Chrome/120"}, {"X-Forwarded-For", "192.168.1.77"}, {"X-Forwarded-Host", "192.168.1.10"}}, ""},
      {"a remote client", {{"sec-ch-ua", kChrome}, {"X-Forwarded-For", "8.8.8.8"}, {"X-Forwarded-Host", "192.168.1.10"}}, ""},
      {"a remote last entry", {{"sec-ch-ua", kChrome}, {"X-Forwarded-For", "192.168.1.77, 8.8.8.8"}, {"X-Forwarded-Host", "192.168.1.10"}}, ""},
      {"a malformed forwarded address", {{"sec-ch-ua", kChrome}, {"X-Forwarded-For", "192.168.1.777"}, {"X-Forwarded-Host", "192.168.1.10"}}, ""},
      {"no forwarded address", {{"sec-ch-ua", kChrome}, {"X-Forwarded-Host", "192.168.1.10"}}, ""},
      {"a host name", {{"sec-ch-ua", kChrome}, {"X-Forwarded-For", "192.168.1.77"}, {"X-Forwarded-Host", "nas.local"}}, ""},
      {"an address with a port", {{"sec-ch-ua", kChrome}, {"X-Forwarded-For", "192.168.1.77"}, {"X-Forwarded-Host", "192.168.1.10:8443"}}, ""},
      {"no forwarded host", {{"sec-ch-ua", kChrome}, {"X-Forwarded-For", "192.168.1.77"}}, ""},
      {"a co-located console", {{"sec-ch-ua", kChrome}, {"X-Forwarded-For", "192.168.1.77"}, {"X-Forwarded-Host", "192.168.1.10"}, {"X-Group-Console-Id", "c2"}}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = CreateAs(tc.headers);
    // The upload is made in each case. Not being offered the direct server changes only the
    // Location and the key, never the success of the creation.
    ASSERT_EQ(got.code, 201) << got.body;
    const std::string location = got.headers.Get("Location");
    if (tc.host.empty()) {
      EXPECT_THAT(location, ::testing::StartsWith("/api/v1/files/"));
      EXPECT_FALSE(got.headers.Has("X-Upload-Key"));
      continue;
    }
    // The port belongs to the running server, so it is asked for after an offer has been made
    // rather than assumed.
    auto port = direct_->Port();
    ASSERT_TRUE(port);
    const std::string prefix = "https://" + tc.host + ":" + std::to_string(*port) + "/api/v1/files/";
    ASSERT_THAT(location, ::testing::StartsWith(prefix));
    const std::string id = location.substr(prefix.size());
    EXPECT_TRUE(deps_->store->GetUpload(ctx_, id));
    auto claims = ClaimsOf(got.headers.Get("X-Upload-Key"));
    ASSERT_TRUE(claims);
    EXPECT_EQ(claims->at("sub").as_string(), "FileUpload");
    // The token is bound to the path of this one upload, without scheme, host or port.
    EXPECT_EQ(claims->at("rsrc").as_string(), "/api/v1/files/" + id);
    EXPECT_EQ(claims->at("uid").as_string(), tvorm::ToString(ann_));
    // The key is valid for 3600 seconds, one hour from its issue.
    EXPECT_EQ(claims->at("exp").to_number<std::int64_t>() - claims->at("iat").to_number<std::int64_t>(), 3600);
    EXPECT_TRUE(tokens_->CheckToken(got.headers.Get("X-Upload-Key")));
  }
}

TEST_F(DirectUploadTest, ACheckOfAnUploadIsOfferedItsOwnAddress) {
  // This browser is not on the list, so the upload starts with an ordinary path as its Location.
  // That lets the test see an offer that comes from the check alone.
  auto created = CreateAs({{"sec-ch-ua", kOther}});
  const std::string loc = created.headers.Get("Location");
  auto head = Call("checkFile", "HEAD", loc, &ann_,
                   {{"Tus-Resumable", "1.0.0"}, {"sec-ch-ua", kChrome}, {"X-Forwarded-For", "192.168.1.5"}, {"X-Forwarded-Host", "192.168.1.10"}});
  ASSERT_EQ(head.code, 200);
  // The offer is the server's address followed by the path the upload already had, so a resumed
  // upload can move over without being created again.
  EXPECT_EQ(head.headers.Get("Location"), "https://192.168.1.10:" + std::to_string(*direct_->Port()) + loc);
  EXPECT_EQ(ClaimsOf(head.headers.Get("X-Upload-Key"))->at("rsrc").as_string(), loc);
}

// Sends real HTTPS requests to the running server: one without a token, then the two halves of a
// file with the key from the creation.
TEST_F(DirectUploadTest, ChunksSentToTheDirectServerLandTheFile) {
  auto created = CreateAs({{"sec-ch-ua", kChrome}, {"X-Forwarded-For", "192.168.1.77"}, {"X-Forwarded-Host", "192.168.1.10"}}, 10, "direct.txt");
  ASSERT_EQ(created.code, 201);
  // The test reaches the server on loopback; the address is the offer's but for the host.
  std::string url = created.headers.Get("Location");
  // Exchanges only the scheme and host at the front; the port and the path stay. The key still
  // fits, since its rsrc claim holds the path alone.
  url.replace(0, std::string("https://192.168.1.10").size(), "https://127.0.0.1");
  const std::string key = created.headers.Get("X-Upload-Key");
  auto send = [&](std::int64_t offset, std::string bytes, const std::string& token) {
    return pellix::http::httptest::Do("PATCH", url,
                                      {.headers = {{"Authorization", "Bearer " + token},
                                                   {"Tus-Resumable", "1.0.0"},
                                                   {"Content-Type", "application/offset+octet-stream"},
                                                   {"Upload-Offset", std::to_string(offset)}},
                                       .body = std::move(bytes),
                                       .ca_file = cert_});
  };
  // The request lacks the protocol headers as well, yet the answer is 401: the missing token is
  // noticed before anything else.
  auto no_token = pellix::http::httptest::Do("PATCH", url, {.body = "x", .ca_file = cert_});
  ASSERT_TRUE(no_token);
  EXPECT_EQ(no_token->status, 401);
  auto first = send(0, "01234", key);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->status, 204) << first->body;
  EXPECT_EQ(first->headers.Get("Upload-Offset"), "5");
  auto last = send(5, "56789", key);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, 204) << last->body;
  EXPECT_EQ(ReadFile(Data("homes/ann") + "/direct.txt"), "0123456789");
  // Cuts the URL down to its path from "/api/" on, the form in which Status expects a Location.
  EXPECT_EQ(Status(url.substr(url.find("/api/"))), "completed");
}

// Makes tokens by hand that differ slightly from the right one and sends the same chunk with each.
// In the end only the exact token may have written.
TEST_F(DirectUploadTest, TheDirectAppendTakesOnlyTheUploadItsTokenNames) {
  // A browser that is not on the list gets plain paths back, which serve here both as targets and
  // as rsrc claims.
  const std::string mine = CreateAs({{"sec-ch-ua", kOther}}, 4, "m.txt").headers.Get("Location");
  const std::string other = CreateAs({{"sec-ch-ua", kOther}}, 4, "o.txt").headers.Get("Location");
  auto token = [&](const std::string& rsrc, const std::string& uid) {
    return *tokens_->CreateToken("FileUpload", std::chrono::seconds(3600), {{"uid", uid}, {"rsrc", rsrc}});
  };
  const std::string ann = tvorm::ToString(ann_), bob = tvorm::ToString(bob_);
  struct Case {
    std::string name;
    std::string target;
    std::string authorization;
    int want;
  };
  // The claim must equal the path exactly: a query, a trailing slash or other letter case is
  // refused. Position 14 follows "/api/v1/files/", so the upper-case variant keeps the right id.
  // The matching token comes last on purpose: it sends offset 0 and can succeed only if none of
  // the refused chunks stored a byte.
  const std::vector<Case> cases = {
      {"another upload's address", mine, "Bearer " + token(other, ann), 403},
      {"the address with a query", mine, "Bearer " + token(mine + "?x=1", ann), 403},
      {"the address with a trailing slash", mine, "Bearer " + token(mine + "/", ann), 403},
      {"the address in upper case", mine, "Bearer " + token("/API/v1/files/" + mine.substr(14), ann), 403},
      {"no rsrc at all", mine, "Bearer " + *tokens_->CreateToken("FileUpload", std::chrono::seconds(60), {{"uid", ann}}), 403},
      {"a token issued to another user", mine, "Bearer " + token(mine, bob), 403},
      {"its own address", mine, "Bearer " + token(mine, ann), 204},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // No user is signed in here. Who is uploading comes from the uid claim, and a valid token that
    // names bob does not open ann's upload.
    auto got = Call("direct.patchFile", "PATCH", tc.target, nullptr,
                    {{"Authorization", tc.authorization},
                     {"Tus-Resumable", "1.0.0"},
                     {"Content-Type", "application/offset+octet-stream"},
                     {"Upload-Offset", "0"}},
                    "mine");
    EXPECT_EQ(got.code, tc.want) << got.body;
  }
  EXPECT_EQ(ReadFile(Data("homes/ann") + "/m.txt"), "mine");
  EXPECT_FALSE(fs::exists(Data("homes/ann") + "/o.txt"));

  // A guest's upload stays with the guest routes.
  const std::string id = other.substr(other.rfind('/') + 1);
  // The token used next names exactly this upload and its owner, so the 403 can only come from the
  // guest origin.
  ASSERT_TRUE(deps_->store->SetUploadOrigin(ctx_, id, "guest", tvorm::ToString(tvorm::NewUuid())));
  auto guest = Call("direct.patchFile", "PATCH", other, nullptr,
                    {{"Authorization", "Bearer " + token(other, ann)}, {"Tus-Resumable", "1.0.0"},
                     {"Content-Type", "application/offset+octet-stream"}, {"Upload-Offset", "0"}},
                    "evil");
  EXPECT_EQ(guest.code, 403);
}


// A live photo's video through the drive routes, into the companion folder of a backup
// folder of Ann's personal drive ("Pixel", which holds the month folder 2024/05).
class PairedVideoTest : public UploadRoutesTest {
 protected:
  // Prepares the kinds of destination the tests need: a backup folder with subfolders, a folder
  // outside it, and a plain file where a folder is expected.
  void SetUp() override {
    UploadRoutesTest::SetUp();
    backup_ = Data("homes/ann") + "/Pixel";
    fs::create_directories(backup_ + "/2024/05");
    fs::create_directories(Data("homes/ann") + "/Other");
    std::ofstream(Data("homes/ann") + "/Pixel/note.txt") << "x";
  }
  // Calls the paired-video entry point directly, always as ann on her own drive. The folder is a
  // path within the drive, such as "/Pixel/2024/05".
  pellix::http::httptest::ResponseRecorder Post(const std::string& folder, const fileupload::MetaData& meta) {
    auto r = pellix::http::httptest::NewRequest("POST", "/api/v2/drives/d/files/x/paired-video");
    r.headers.Set("Tus-Resumable", "1.0.0");
    r.headers.Set("Upload-Length", "5");
    r.headers.Set("Upload-Metadata", fileupload::FormatMetadataHeader(meta));
    pellix::http::httptest::ResponseRecorder w;
    tree::Context c(w, r);
    // Stands for the list of registered backup folders. The added slash matters: a folder "Pixel2"
    // beside "Pixel" begins with the same text but does not lie in it.
    UploadPairedVideo(*deps_, c, ann_drive_, folder, tvorm::ToString(ann_), [this](const std::string& full) {
      return full == backup_ || full.starts_with(backup_ + "/");
    });
    return w;
  }
  // An empty id or type leaves the key out altogether, so a case can test a missing entry rather
  // than an empty one.
  static fileupload::MetaData Meta(std::string id, std::string type = "ios_live_photo") {
    fileupload::MetaData m{{"filename", "IMG_1.MOV"}};
    if (!id.empty()) m["photo-backup-media-asset-id"] = std::move(id);
    if (!type.empty()) m["photo-backup-media-asset-type"] = std::move(type);
    return m;
  }
  // Reads err.msg from a refusal. A body without that shape throws, so it is meant for error
  // replies only.
  static std::string Msg(const pellix::http::httptest::ResponseRecorder& w) {
    return std::string(json::parse(w.body()).at("err").at("msg").as_string());
  }

  std::string backup_;
  drives::Drive ann_drive_{.id = tvorm::ToString(tvorm::NewUuid()), .type = "personal", .name = "ann", .volume_uuid = "p1"};
  // A version 4 UUID: the third group, 4b6c, begins with the version digit 4.
  const std::string asset_ = "3f2b8c9e-4d5a-4b6c-8d7e-9f0a1b2c3d4e";
};

// Each request breaks one rule, and one breaks two, so the order of the checks is fixed as well as
// their messages.
TEST_F(PairedVideoTest, RefusalsInTheirOrder) {
  struct Case {
    const char* name;
    std::string folder;
    fileupload::MetaData meta;
    int status;
    std::string msg;
  };
  // The checks run from the asset's id to its type, then to the folder's existence and last to its
  // registration. The bad id with the folder /nowhere has two faults and must report the id. In
  // the version 1 case the third group is 11d1, which begins with 1. A plain file as destination
  // counts as no folder and gives 404.
  const std::vector<Case> cases{
      {"no asset id", "/Pixel", Meta(""), 400, "missing photo-backup-media-asset-id"},
      {"no UUID", "/Pixel", Meta("not-a-uuid"), 400, "photo-backup-media-asset-id is not a valid UUID"},
      {"version 1", "/Pixel", Meta("6ba7b810-9dad-11d1-80b4-00c04fd430c8"), 400, "photo-backup-media-asset-id must be a UUID v4"},
      {"other type", "/Pixel", Meta(asset_, "android_motion"), 400, "only ios_live_photo supported for paired-video upload"},
      {"no type", "/Pixel", Meta(asset_, ""), 400, "only ios_live_photo supported for paired-video upload"},
      {"bad id before a bad folder", "/nowhere", Meta("x"), 400, "photo-backup-media-asset-id is not a valid UUID"},
      {"missing folder", "/nowhere", Meta(asset_), 404, "destination folder not found"},
      {"a file", "/Pixel/note.txt", Meta(asset_), 404, "destination folder not found"},
      {"outside backup folders", "/Other", Meta(asset_), 403, "destination is not a registered photo-backup folder"},
  };
  for (const auto& tc : cases) {
    auto w = Post(tc.folder, tc.meta);
    EXPECT_EQ(w.code(), tc.status) << tc.name << ": " << w.body();
    EXPECT_EQ(Msg(w), tc.msg) << tc.name;
  }
  // The companion folder may be made only after the checks have passed, so no refusal leaves one
  // behind.
  EXPECT_FALSE(fs::exists(backup_ + "/.livephoto"));
  EXPECT_FALSE(fs::exists(Data("homes/ann") + "/Other/.livephoto"));
}

// Follows one video from the request to its final name, then asks again for the same asset.
TEST_F(PairedVideoTest, TheVideoLandsInTheCompanionFolderOnce) {
  auto w = Post("/Pixel/2024/05", Meta(asset_));
  ASSERT_EQ(w.code(), 201) << w.body();
  const std::string companion = backup_ + "/2024/05/.livephoto/" + asset_;
  // The asset's folder is made with the creation, but the video appears in it only after the last
  // byte, so a reader never meets half a film.
  EXPECT_TRUE(fs::is_directory(companion));
  EXPECT_FALSE(fs::exists(companion + "/paired_video.mov"));
  const std::string loc = w.sent_headers().Get("Location");
  auto info = deps_->store->GetUpload(ctx_, loc.substr(loc.rfind('/') + 1));
  ASSERT_TRUE(info);
  const auto& m = info->meta_data;
  // The client's file name, IMG_1.MOV, plays no part: the final name is fixed and the asset's id
  // becomes the folder.
  EXPECT_EQ(m.at("upload-final-path"), companion + "/paired_video.mov");
  EXPECT_EQ(m.at("photo-backup-media-asset-role"), "paired_video");
  EXPECT_EQ(m.at("photo-backup-media-asset-id"), asset_);
  EXPECT_EQ(m.at("owner"), "ann");
  EXPECT_EQ(m.at("owner-id"), tvorm::ToString(ann_));
  // The client sent no time, so the server has to fill one in.
  EXPECT_FALSE(m.at("modify-time").empty());
  ASSERT_EQ(Patch(ann_, loc, 0, "movie").code, 204);
  EXPECT_EQ(ReadFile(companion + "/paired_video.mov"), "movie");
  // The video is there now: a second request for the asset is refused.
  auto again = Post("/Pixel/2024/05", Meta(asset_));
  // Unlike ordinary uploads, which get the next free name, an existing video is a conflict: the
  // path is fixed and there can be one per asset.
  EXPECT_EQ(again.code(), 409);
  EXPECT_EQ(Msg(again), "paired video already exists at target path");
}

// Sends a time, a path and a role in the metadata; only the time may survive into the stored
// record.
TEST_F(PairedVideoTest, TheClientsTimeIsKeptAndItsPlacementIgnored) {
  auto meta = Meta(asset_);
  meta["modify-time"] = "2024-05-01T10:20:30Z";
  meta["upload-final-path"] = "/etc/passwd";
  meta["photo-backup-media-asset-role"] = "still_photo";
  auto w = Post("/Pixel", meta);
  ASSERT_EQ(w.code(), 201) << w.body();
  const std::string loc = w.sent_headers().Get("Location");
  auto info = deps_->store->GetUpload(ctx_, loc.substr(loc.rfind('/') + 1));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->meta_data.at("modify-time"), "2024-05-01T10:20:30Z");
  // The path is built from the folder in the request and the asset's id, and the role is set by
  // the server, so both of the client's values are replaced.
  EXPECT_EQ(info->meta_data.at("upload-final-path"), backup_ + "/.livephoto/" + asset_ + "/paired_video.mov");
  EXPECT_EQ(info->meta_data.at("photo-backup-media-asset-role"), "paired_video");
}

// Plants a link first in place of the companion folder, then as the destination itself.
TEST_F(PairedVideoTest, APlantedLinkIsNeverFollowed) {
  pellix::testing::TempDir outside;
  fs::create_directory_symlink(outside.path(), backup_ + "/.livephoto");
  // Making the asset's folder would lead through the link. The request fails with 500 before
  // anything is created on the other side.
  auto w = Post("/Pixel", Meta(asset_));
  EXPECT_EQ(w.code(), 500) << w.body();
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // Nor a link as the destination itself.
  fs::create_directory_symlink(outside.path(), backup_ + "/linked");
  auto l = Post("/Pixel/linked", Meta(asset_));
  // As text, "/Pixel/linked" lies below the backup folder and would satisfy the predicate in Post,
  // so comparing the given path alone would not be enough to refuse it.
  EXPECT_EQ(l.code(), 403) << l.body();
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

}  // namespace
}  // namespace tavix::api::uploads

namespace tavix::api::uploads {
namespace {

// A client's own thumbnail of a HEIC picture of Ann's drive: staged in the thumbnail tree,
// then put in place with the picture's time once its last byte is in.
class ClientThumbnailTest : public PairedVideoTest {
 protected:
  void SetUp() override {
    PairedVideoTest::SetUp();
    picture_ = Data("homes/ann") + "/Pixel/IMG_1.HEIC";
    // The explicit length of 12 is needed because the text begins with zero bytes, at which an
    // ordinary C string would end. The literal is split after \x18 because the following "f" would
    // otherwise be read as another hex digit.
    std::ofstream(picture_) << std::string("\0\0\0\x18" "ftypheic", 12);
    // The first entry is the access time and the second the modification time. The half second
    // shows whether fractions survive on the way to the thumbnail.
    struct timespec t[2] = {{1700000000, 500000000}, {1700000000, 500000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, picture_.c_str(), t, 0), 0);
  }
  // Starts a thumbnail upload for the fixture's picture as ann. The bytes are sent later through
  // Patch, like those of any other upload.
  pellix::http::httptest::ResponseRecorder Upload(std::int64_t length, const fileupload::MetaData& meta) {
    auto r = pellix::http::httptest::NewRequest("POST", "/api/v2/drives/d/files/x/thumbnail");
    r.headers.Set("Tus-Resumable", "1.0.0");
    r.headers.Set("Upload-Length", std::to_string(length));
    r.headers.Set("Upload-Metadata", fileupload::FormatMetadataHeader(meta));
    pellix::http::httptest::ResponseRecorder w;
    tree::Context c(w, r);
    // The caller passes the picture's time in. It has to match the one set on the file in SetUp,
    // since a test compares the two files afterwards.
    const auto mtime = drives::FileTime(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(500000000));
    UploadThumbnail(*deps_, c, ann_drive_, "/Pixel/IMG_1.HEIC", tvorm::ToString(ann_), mtime);
    return w;
  }
  // Compares in whole nanoseconds, so the half second counts: the picture gives
  // 1700000000500000000. lstat reads the entry itself, so a link in its place would not pass with
  // its target's time.
  static std::int64_t MtimeNs(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }
  // The path is derived from the picture's place in the drive, so the tests do not repeat the
  // layout of the thumbnail tree.
  std::string Thumb() const {
    return ann_drive_.DrivePath()->GetDataPath("/Pixel/IMG_1.HEIC").ThumbnailPath();
  }

  std::string picture_;
};

// Checks the two steps of a thumbnail: the upload is aimed at a staging name, and on completion
// the finished file takes the real one.
TEST_F(ClientThumbnailTest, IsStagedThenPutInPlaceWithThePicturesTime) {
  pellix::testing::TempDir outside;
  const std::string elsewhere = (outside.path() / "t.jpg").string();
  const std::string jpeg = "\xff\xd8\xff\xe0 thumb";
  // Both path entries point to a folder outside the drive. They must be replaced, and that folder
  // has to be empty at the end.
  auto w = Upload(static_cast<std::int64_t>(jpeg.size()),
                  {{"filename", "t.jpg"}, {"thumbnail-final-path", elsewhere}, {"upload-final-path", elsewhere}});
  ASSERT_EQ(w.code(), 201) << w.body();
  const std::string loc = w.sent_headers().Get("Location");
  const std::string id = loc.substr(loc.rfind('/') + 1);
  auto info = deps_->store->GetUpload(ctx_, id);
  ASSERT_TRUE(info) << info.error().message();
  const auto& m = info->meta_data;
  EXPECT_EQ(m.at("is-thumbnail"), "true");
  EXPECT_EQ(m.at("thumbnail-final-path"), Thumb());
  // The upload's own final path is only a staging file beside the thumbnail. The id in its name
  // keeps two uploads for one picture apart.
  EXPECT_EQ(m.at("upload-final-path"), Thumb() + "." + id + ".staging");
  // The client did not ask for this. A picture has one thumbnail, so a new one replaces the old
  // instead of getting a numbered name.
  EXPECT_EQ(m.at("conflict-handling"), "overwrite");
  EXPECT_EQ(m.at("owner-id"), tvorm::ToString(ann_));
  // The picture's time is 1700000000.5 seconds, so the stored text must still contain the
  // fraction.
  EXPECT_TRUE(m.at("modify-time").find(".5") != std::string::npos) << m.at("modify-time");

  ASSERT_EQ(Patch(ann_, loc, 0, jpeg).code, 204);
  EXPECT_EQ(Status(loc), "completed");
  EXPECT_EQ(ReadFile(Thumb()), jpeg);
  EXPECT_EQ(MtimeNs(Thumb()), MtimeNs(picture_));
  // The staging file has been moved, not copied, so nothing is left beside the thumbnail.
  EXPECT_FALSE(fs::exists(m.at("upload-final-path")));
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_EQ(ReadFile(picture_).size(), 12u);  // the picture itself is untouched
}

// The last chunk is taken (its bytes did arrive) and the status a client polls says what
// became of the thumbnail.
TEST_F(ClientThumbnailTest, AnythingButAJPEGIsDroppedAndTheOldThumbnailKept) {
  const std::string jpeg = "\xff\xd8\xff\xe0 first";
  auto first = Upload(static_cast<std::int64_t>(jpeg.size()), {{"filename", "t.jpg"}});
  ASSERT_EQ(first.code(), 201) << first.body();
  ASSERT_EQ(Patch(ann_, first.sent_headers().Get("Location"), 0, jpeg).code, 204);
  // Nine bytes, the length of "GIF89a...". The creation cannot tell yet, since the content only
  // comes with the chunk.
  auto bad = Upload(9, {{"filename", "t.gif"}});
  ASSERT_EQ(bad.code(), 201) << bad.body();
  const std::string loc = bad.sent_headers().Get("Location");
  // Rebuilds the staging path from the upload's id, to check afterwards that the rejected bytes
  // were cleared away.
  const std::string staging = Thumb() + "." + loc.substr(loc.rfind('/') + 1) + ".staging";
  auto last = Patch(ann_, loc, 0, "GIF89a...");
  EXPECT_EQ(last.code, 204) << last.body;
  EXPECT_EQ(Status(loc), "failed");
  EXPECT_EQ(ReadFile(Thumb()), jpeg);
  EXPECT_FALSE(fs::exists(staging));
}

TEST_F(ClientThumbnailTest, ALinkPlantedInTheThumbnailTreeIsNeverFollowed) {
  pellix::testing::TempDir outside;
  // The real folders are made down to the last one, which is then replaced by a link, so the
  // thumbnail's own folder leads outside.
  const fs::path folder = fs::path(Thumb()).parent_path();
  fs::create_directories(folder.parent_path());
  fs::create_directory_symlink(outside.path(), folder);
  auto w = Upload(4, {{"filename", "t.jpg"}});
  // The creation still succeeds. The reply to the chunk is ignored on purpose: what this test
  // holds to is that nothing arrives behind the link.
  ASSERT_EQ(w.code(), 201) << w.body();
  (void)Patch(ann_, w.sent_headers().Get("Location"), 0, "\xff\xd8\xff\xe0");
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

}  // namespace
}  // namespace tavix::api::uploads
