// The files family's routes over a migrated database and drives on disk, shared by the
// tests of the routes and of their listings.
#pragma once

#include "internal/api/files/files.h"

#include <atomic>

#include <gmock/gmock.h>
#include "internal/streaming/streaming.h"
#include "internal/thumbnail/thumbnail.h"
#include "internal/tvpath/tvpathtest.h"
#include "pellix/process/process.h"
#include "pkg/thumbnail/generator.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "brevane/pkg/auth/auth.h"
#include "internal/api/apitest/apitest.h"
#include "internal/api/listing/listing.h"
#include "internal/archive/download.h"
#include "internal/fileactivity/client.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/tvdc/quota/quota.h"
#include "internal/xattr/xattr.h"
#include "pellix/fileio/beneath.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/osext/owner.h"
#include "internal/api/wormgate.h"
#include "internal/worm/store.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::files {

namespace fs = std::filesystem;
namespace json = boost::json;
using pellix::http::httptest::NewRequest;
using pellix::http::httptest::ResponseRecorder;

inline std::string S(const model::Uuid& id) { return tvorm::ToString(id); }

// The account this test runs as: the deleting and creating user maps to it, so that its
// numeric id and its name resolve on this machine.
inline std::string Me() { return osext::UserNameOfUID(::geteuid()).value_or(""); }

inline std::string Read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The files family on the daemon's router over a migrated database, with shared drives
// on disk under a temporary host root: "Team" (the viewer views it, the editor edits
// it), a deactivated drive, one isolated for NFS, one on a suspended pool and one with
// a retention configuration.
class FilesRoutes : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    tvpath::SetHostRoot(host_.path().string());
    // A role that may look at files but not take them away.
    Exec("INSERT INTO roles (id, name) VALUES ($1::uuid, 'looker')", S(looks_));
    Exec("INSERT INTO roles_permissions (role_id, permission_id) VALUES ($1::uuid, $2::uuid)", S(looks_),
         S(model::kPermissionViewFiles.id));
    Exec("INSERT INTO storage_pools (id, number, prefer_raid_level) VALUES ('pool1', 1, 'raid1'), "
         "('pool-susp', 2, 'raid1') ON CONFLICT DO NOTHING");
    struct Row {
      model::Uuid id;
      std::string name, pool, status;
      bool isolated;
      std::string worm;
    } rows[] = {{team_, "Team", "pool1", "active", false, ""},
                {gone_, "Gone", "pool1", "deactivated", false, ""},
                {iso_, "Iso", "pool1", "active", true, ""},
                {susp_, "Susp", "pool-susp", "active", false, ""},
                {worm_, "Worm", "pool1", "active", false, R"({"mode":"compliance"})"}};
    for (const auto& r : rows) {
      Exec("INSERT INTO shared_drives (id, quota, type, name, on_disk_name, status, nfs_isolated, storage_pool_id, worm) "
           "VALUES ($1::uuid, 0, 'shared', $2::text, $2::text, $3, $4, $5, NULLIF($6, '')::jsonb)",
           S(r.id), r.name, r.status, r.isolated, r.pool, r.worm);
      for (auto [user, role] : {std::pair{viewer_, model::kViewerRoleID}, std::pair{editor_, model::kEditorRoleID},
                                std::pair{looker_, looks_}}) {
        Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1::uuid, $2::uuid, $3::uuid)",
             S(r.id), S(user), S(role));
      }
      fs::create_directories(Data(r.name));
      fs::create_directories(Trash(r.name));
    }
    auto deps = std::make_shared<Deps>();
    deps->log = pellix::logger::Discard();
    deps->db = Db();
    deps->filters = std::make_shared<const Filters>(FilterDeps{
        .log = deps->log, .db = Db(), .identity_owner = [](std::string_view) -> pellix::Result<bool> { return false; }});
    deps->pool_status = [](const std::string& pool) -> pellix::Result<std::string> {
      return pool == "pool-susp" ? "suspended" : "ready";
    };
    deps->full_names = [this]() -> pellix::Result<std::shared_ptr<const model::NameMap>> {
      return std::make_shared<const model::NameMap>(
          model::NameMap{{Me(), model::UserFullName{.id = editor_, .first_name = "Eda", .full_name = "Eda Editor"}}});
    };
    deps->username = [this](const pellix::Context&, const std::string& id) -> pellix::Result<std::string> {
      if (id == S(editor_)) return Me();
      return std::string("viewer");
    };
    deps->uid_of_name = osext::GetUserID;
    deps->name_of_uid = osext::UserNameOfUID;
    // Do-nothing stand-ins of the hooks a test does not look at: nobody is told, no
    // thumbnail moves or is made.
    deps->trashed = [](const pellix::Context&, const drives::Drive&, const std::string&, const std::string&) {};
    deps->move_thumbnail = [](const tvpath::DriveFilePath&, const tvpath::DriveFilePath&) {};
    deps->make_thumbnail = [](const pellix::Context&, const tvpath::DriveFilePath&) -> pellix::Status {
      return pellix::Fail(pellix::Error(pellix::kNotFound, "no thumbnail generator"));
    };
    deps->resource_created = [](const std::string&) {};
    deps->resource_updated = [](const std::string&) {};
    deps_ = deps;
    deps->streaming = std::make_shared<streaming::Manager>(
        pellix::logger::Discard(), streaming::Config{.concurrent = 1, .hls_init_time = 1, .hls_time = 1},
        streaming::NewFFmpegTranscoder({.ffmpeg = "/usr/bin/ffmpeg", .ffprobe = "/usr/bin/ffprobe"}));
    engine_ = NewTree(deps->filters, {}, Routes(deps));
  }
  void TearDown() override { tvpath::SetHostRoot("/"); }
  // A short video made with the transcoder's test sources, in the drive Team.
  void MakeVideo(const std::string& rel, const std::string& codec) {
    fs::create_directories((Data("Team") / rel).parent_path());
    auto r = pellix::process::RunCombined(
        pellix::Context::Background(),
        pellix::process::Command{.name = "/usr/bin/ffmpeg",
                                 .args = {"-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                                          "testsrc=size=160x120:rate=10:duration=2", "-c:v", codec, "-g", "10",
                                          (Data("Team") / rel).string()}});
    ASSERT_TRUE(r) << r.error().message();
  }

  fs::path Data(const std::string& drive) const {
    drives::Drive d{.id = "x", .type = "shared", .name = drive, .on_disk_name = drive, .volume_uuid = "pool1"};
    if (drive == "Susp") d.volume_uuid = "pool-susp";
    return d.OSPath({}, "/");
  }
  fs::path Trash(const std::string& drive) const {
    drives::Drive d{.id = "x", .type = "shared", .name = drive, .on_disk_name = drive, .volume_uuid = "pool1"};
    if (drive == "Susp") d.volume_uuid = "pool-susp";
    return d.OSPath({.is_trash = true}, "/");
  }
  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories((Data("Team") / rel).parent_path());
    std::ofstream(Data("Team") / rel) << text;
  }

  // What the server does before routing: the path decoded once, and the caller resolved.
  static void As(pellix::http::Request& r) { apitest::AsTheServer(r); }
  ResponseRecorder Serve(const std::string& method, const std::string& target, const model::Uuid& user,
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = NewRequest(method, target);
    r.headers.Set("X-UserId", S(user));
    for (const auto& [k, v] : headers) r.headers.Set(k, v);
    As(r);
    ResponseRecorder w;
    engine_->ServeHTTP(w, r);
    return w;
  }
  // Serves every case of the folder of testdata through the router as it is now.
  void RunCases(const std::string& folder, const std::map<std::string, std::string>& vars) {
    auto cases = apitest::Load(fs::path(TAVIX_API_TESTDATA) / folder, vars);
    ASSERT_TRUE(cases) << cases.error().message();
    ASSERT_FALSE(cases->empty());
    auto handler = engine_->AsHandler();
    for (const auto& c : *cases) {
      std::string failure = apitest::Run(c, handler, As);
      EXPECT_TRUE(failure.empty()) << failure;
    }
  }
  std::string Files(const std::string& drive_path) const { return "/api/v2/drives/" + S(team_) + "/files/" + drive_path; }
  // Ann's personal drive (`room`), whose pages are written as their statuses are read,
  // with listings' kept folders and statuses in the routes from now on.
  struct Home {
    model::Uuid room, ann;
    drives::Drive drive;
  };
  Home AnnsHome(const std::shared_ptr<Deps>& deps) {
    Home h{.room = tvorm::NewUuid(), .ann = tvorm::NewUuid()};
    Exec("INSERT INTO policies (id, name, quota, storage_pool_id, enable, type) VALUES ($1::uuid, 'room', -1, "
         "'pool1', true, 'personal')",
         S(h.room));
    Exec("INSERT INTO users (id, username, applied_policy_id) VALUES ($1::uuid, 'ann', $2::uuid)", S(h.ann), S(h.room));
    h.drive = drives::Drive{.id = S(h.room), .type = "personal", .name = "ann", .volume_uuid = "pool1"};
    deps->listing_snapshots = std::make_shared<listing::Snapshots>();
    deps->listing_statuses = std::make_shared<listing::Statuses>();
    deps_ = deps;
    engine_ = NewTree(deps->filters, {}, Routes(deps));
    return h;
  }

  pellix::testing::TempDir host_{"files-routes"};
  model::Uuid team_ = tvorm::NewUuid(), gone_ = tvorm::NewUuid(), iso_ = tvorm::NewUuid(), susp_ = tvorm::NewUuid(),
              worm_ = tvorm::NewUuid();
  model::Uuid viewer_ = tvorm::NewUuid(), editor_ = tvorm::NewUuid(), looker_ = tvorm::NewUuid(),
              looks_ = tvorm::NewUuid();
  std::shared_ptr<const Deps> deps_;
  std::shared_ptr<tree::Engine> engine_;
};

}  // namespace tavix::api::files
