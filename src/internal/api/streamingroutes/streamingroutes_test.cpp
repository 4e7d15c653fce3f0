/*
 * Sends requests through a real router to the streaming route, backed by a migrated database, the
 * real streaming manager and small videos made with ffmpeg, and checks statuses, headers and
 * bodies. The fixture inserts the users, drives and roles shared by the tests; a test then adds
 * the videos and extra rows it needs before its requests. Files are laid out by hand under a
 * temporary host root, so those folders must agree with the paths the drives resolve to. The host
 * root is global state: SetUp points it at the temporary folder and TearDown puts it back to "/".
 */
#include "internal/api/streamingroutes/streamingroutes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "brevane/pkg/auth/auth.h"
#include "internal/api/apitest/apitest.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/streaming/streaming.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/http/router/router.h"
#include "pellix/process/process.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::streamingroutes {
namespace {

namespace fs = std::filesystem;

std::string S(const model::Uuid& id) { return tvorm::ToString(id); }

// Alice's personal drive (active profile), Olga's (profile switched off), the shared
// drive "Team" that Carl views and Bob has no role on, under a host root of the test's own.
class StreamingRoutesTest : public model::modeltest::MigratedTest {
 protected:
  // The order counts: the base class brings up the database that Exec and Db use, and the host
  // root is set before the drives and the streaming manager are made.
  void SetUp() override {
    MigratedTest::SetUp();
    tvpath::SetHostRoot(host_.path().string());
    // The policies below name this pool, so it must exist first; a row that is already there is
    // kept.
    Exec("INSERT INTO storage_pools (id, number, prefer_raid_level) VALUES ('pool1', 1, 'raid1') ON CONFLICT DO NOTHING");
    Exec("INSERT INTO policies (id, name, quota, storage_pool_id, enable, type) VALUES ($1::uuid, 'on', 0, 'pool1', true, 'personal'), "
         "($2::uuid, 'off', 0, 'pool1', false, 'personal')",
         S(on_), S(off_));
    for (auto [user, name, policy] : {std::tuple{alice_, "alice", on_}, {bob_, "bob", on_}, {carl_, "carl", on_},
                                      {olga_, "olga", off_}}) {
      Exec("INSERT INTO users (id, username, applied_policy_id) VALUES ($1::uuid, $2, $3::uuid)", S(user),
           std::string(name), S(policy));
    }
    Exec("INSERT INTO shared_drives (id, quota, type, name, on_disk_name, storage_pool_id, status) "
         "VALUES ($1::uuid, 0, 'shared', 'Team', 'team-dir', 'pool1', 'active'), "
         "($2::uuid, 0, 'shared', 'Gone', 'gone-dir', 'pool1', 'deactivated')",
         S(team_), S(gone_));
    // Carl gets the viewer role on the deactivated drive too, so there the permission check passes
    // and only the drive's status can refuse him.
    for (auto drive : {team_, gone_}) {
      Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1::uuid, $2::uuid, $3::uuid)",
           S(drive), S(carl_), S(model::kViewerRoleID));
    }
    drives_ = std::make_shared<const drives::Drives>(Db(), drives::NoGroups());
    // No access list reader is given, so on shared drives the roles alone decide. The readiness
    // function reads ready_ on each call, which lets a test change it after the routes are built.
    auto deps = std::make_shared<Deps>(Deps{
        .log = pellix::logger::Discard(), .db = Db(), .drives = drives_, .storage_ready = [this] { return ready_; },
        .streaming = std::make_shared<streaming::Manager>(
            pellix::logger::Discard(), streaming::Config{.concurrent = 1, .hls_init_time = 1, .hls_time = 1},
            streaming::NewFFmpegTranscoder({.ffmpeg = "/usr/bin/ffmpeg", .ffprobe = "/usr/bin/ffprobe"}))});
    deps_ = deps;
    router_ = pellix::http::router::New("");
    auto api = router_->SubRouter("/api");
    for (auto& r : Routes(deps)) api->GET(r.path, r.handler);
  }
  void TearDown() override { tvpath::SetHostRoot("/"); }

  // For "alice" this is "<host>/srv/.tavix-drive/homes/alice/.data", the folder that "mydrive/..."
  // stands for when Alice asks.
  fs::path Personal(const std::string& user) const {
    return host_.path() / "srv/.tavix-drive/homes" / user / ".data";
  }
  // The console keeps every drive in the one service folder here (no pools yet).
  fs::path Team() const { return host_.path() / "srv/.tavix-drive/Team/.data"; }
  // Makes a two-second test picture at 10 frames a second. With "-g 10" there is a key frame at
  // least every 10 frames, thus every second, which fits the one-second segments set in SetUp. A
  // failed ASSERT leaves only this helper, and the calling test goes on.
  static void MakeVideo(const fs::path& to, const std::string& codec) {
    fs::create_directories(to.parent_path());
    auto r = pellix::process::RunCombined(
        pellix::Context::Background(),
        pellix::process::Command{.name = "/usr/bin/ffmpeg",
                                 .args = {"-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                                          "testsrc=size=160x120:rate=10:duration=2", "-c:v", codec, "-g", "10",
                                          to.string()}});
    ASSERT_TRUE(r) << r.error().message();
  }
  // Signs the user in through the header and returns the recorded answer. For an owner, a user
  // value with IsOwner set is then laid over the one in the request's context, so it must come
  // after the header sign-in.
  pellix::http::httptest::ResponseRecorder Get(const std::string& target, const model::Uuid& user,
                                               std::vector<std::pair<std::string, std::string>> headers = {},
                                               bool owner = false) {
    auto r = pellix::http::httptest::NewRequest("GET", target);
    r.headers.Set("X-UserId", S(user));
    for (const auto& [k, v] : headers) r.headers.Set(k, v);
    apitest::SignInFromHeader(r);
    if (owner) {
      brevane::auth::User u;
      u.IsOwner = true;
      u.UniqueID = S(user);
      r.ctx = pellix::WithValue(r.ctx, brevane::auth::kUserKey, u);
    }
    pellix::http::httptest::ResponseRecorder w;
    router_->Router()->ServeHTTP(w, r);
    return w;
  }

  // The folder and the random ids are new for each test, so files and rows made by one test are
  // not met by another.
  pellix::testing::TempDir host_{"streamingroutes"};
  model::Uuid alice_ = tvorm::NewUuid(), bob_ = tvorm::NewUuid(), carl_ = tvorm::NewUuid(), olga_ = tvorm::NewUuid();
  model::Uuid on_ = tvorm::NewUuid(), off_ = tvorm::NewUuid(), team_ = tvorm::NewUuid(), gone_ = tvorm::NewUuid();
  // Read through the captured fixture whenever a request asks for readiness.
  bool ready_ = true;
  std::shared_ptr<const drives::Drives> drives_;
  std::shared_ptr<const Deps> deps_;
  std::shared_ptr<pellix::http::router::H> router_;
};

// Runs the requests stored in the test data folder. The users' ids are random, so the files refer
// to them by name and Load is given the id for each name.
TEST_F(StreamingRoutesTest, CaseFiles) {
  MakeVideo(Personal("alice") / "clips/v.mp4", "libx264");
  MakeVideo(Personal("alice") / "hevc.mp4", "libx265");
  MakeVideo(Team() / "t.mp4", "libx264");
  MakeVideo(Personal("olga") / "o.mp4", "libx264");
  pellix::testing::TempDir outside{"outside"};
  MakeVideo(outside.path() / "secret.mp4", "libx264");
  // The link lies inside Alice's own drive, so her rights are in order and only its target,
  // outside the drive, is wrong.
  fs::create_symlink(outside.path() / "secret.mp4", Personal("alice") / "planted.mp4");
  auto cases = apitest::Load(fs::path(TAVIX_API_TESTDATA) / "streaming-legacy",
                             {{"alice", S(alice_)}, {"bob", S(bob_)}, {"carl", S(carl_)}, {"olga", S(olga_)}});
  ASSERT_TRUE(cases) << cases.error().message();
  auto handler = router_->Router()->AsHandler();
  for (const auto& c : *cases) {
    std::string failure = apitest::Run(c, handler, [](pellix::http::Request& r) { apitest::SignInFromHeader(r); });
    EXPECT_TRUE(failure.empty()) << failure;
  }
  // A refusal alone is not enough: no segment file may have been made from the link's target.
  // Stream sets mirror the drive's path under ".streaming".
  EXPECT_FALSE(fs::exists(host_.path() / "srv/.tavix-drive/.streaming/homes/alice/.data/planted.mp4/media.mp4"));
}

// The playlist is asked for first because that request may remux the video; the segment file is
// read afterwards.
TEST_F(StreamingRoutesTest, PlaylistThenRangesOfTheSegmentFile) {
  MakeVideo(Personal("alice") / "v.mp4", "libx264");
  auto playlist = Get("/api/v1/streaming/mydrive/v.mp4/vod.m3u8", alice_);
  ASSERT_EQ(playlist.code(), 200) << playlist.body();
  EXPECT_THAT(playlist.body(), ::testing::StartsWith("#EXTM3U"));
  EXPECT_EQ(playlist.sent_headers().Get("Cache-Control"), "private");
  EXPECT_EQ(playlist.sent_headers().Get("X-Accel-Buffering"), "no");
  EXPECT_EQ(playlist.sent_headers().Get("Content-Disposition"), "attachment; filename*=utf-8''vod.m3u8");
  // Both ends of a byte range are included, so 0-1023 is 1024 bytes.
  auto part = Get("/api/v1/streaming/mydrive/v.mp4/media.mp4", alice_, {{"Range", "bytes=0-1023"}});
  ASSERT_EQ(part.code(), 206);
  ASSERT_EQ(part.body().size(), 1024u);
  // An MP4 file opens with a four-byte box size followed by the box type, so "ftyp" is found at
  // offset 4.
  EXPECT_EQ(part.body().substr(4, 4), "ftyp");
  // The start lies far past the end of such a small file, so no byte of the range can be served
  // and the answer is 416.
  auto past = Get("/api/v1/streaming/mydrive/v.mp4/media.mp4", alice_, {{"Range", "bytes=99999999-"}});
  EXPECT_EQ(past.code(), 416);
}

TEST_F(StreamingRoutesTest, ABlockedDriveIsRefusedWithItsReason) {
  MakeVideo(Personal("alice") / "v.mp4", "libx264");
  // The lock is set before the first request and must name the same drive path that the route
  // works out for Alice. The reason given here has to come back in the refusal's message.
  deps_->streaming->CancelAndLockProcessingByDrive(
      tvpath::DrivePath(tvpath::ServicePath(tvpath::HostDir(tvpath::kLegacyServiceDir)), tvpath::DriveType::kPersonal,
                        "alice"),
      "removing personal drive");
  auto r = Get("/api/v1/streaming/mydrive/v.mp4/vod.m3u8", alice_);
  EXPECT_EQ(r.code(), 403);
  EXPECT_THAT(r.body(), ::testing::HasSubstr("blocked by system operation: removing personal drive"));
  EXPECT_THAT(r.body(), ::testing::HasSubstr("\"data\":[]"));
}

// A stream gives the file's content away: on a USB drive it takes the download permission
// on that drive besides view, and a path of no drive is never taken for a USB drive's.
TEST_F(StreamingRoutesTest, UsbStreamsNeedTheDownloadPermission) {
  // A USB drive's id is the one its volume gives.
  const model::Uuid usb = tvpath::USBVolumeUUIDToDriveID("vol-1"), looker = tvorm::NewUuid();
  // This role holds the view permission and nothing else. Set against the built-in viewer role,
  // which may also download, it shows that viewing alone is not enough.
  Exec("INSERT INTO roles (id, name) VALUES ($1::uuid, 'looker')", S(looker));
  Exec("INSERT INTO roles_permissions (role_id, permission_id) VALUES ($1::uuid, $2::uuid)", S(looker),
       S(model::kPermissionViewFiles.id));
  // The volume's name must be the "vol-1" from which the id was derived.
  Exec("INSERT INTO shared_drives (id, quota, type, name, acl_type, status, usb) "
       "VALUES ($1::uuid, 0, 'usb', 'Stick', 'rbac', 'active', $2::jsonb)",
       S(usb), std::string(R"({"volume_uuid": "vol-1", "fs_type": "ext4"})"));
  Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1::uuid, $2::uuid, $3::uuid), "
       "($1::uuid, $4::uuid, $5::uuid)",
       S(usb), S(bob_), S(looker), S(carl_), S(model::kViewerRoleID));
  // The drive is asked for its own folder, so the test does not repeat how a USB drive's mount
  // path is built.
  auto drive = drives_->GetDrive(pellix::Context::Background(), S(usb));
  ASSERT_TRUE(drive) << drive.error().message();
  MakeVideo(fs::path(drive->OSPath({}, "/")) / "v.mp4", "libx264");
  fs::create_directories(host_.path() / "srv/.tavix-drive");  // where a USB drive's stream sets go
  const std::string playlist = "/api/v1/streaming/drives/" + S(usb) + "/files/v.mp4/vod.m3u8";
  // Bob holds the view-only role, Alice none, and Carl the viewer role, so just one of the three
  // may stream.
  struct Case {
    std::string who;
    model::Uuid user;
    int want;
  } cases[] = {
      {"view only", bob_, 403},
      {"no role", alice_, 403},
      {"view and download", carl_, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    auto r = Get(playlist, c.user);
    EXPECT_EQ(r.code(), c.want) << r.body();
    if (c.want == 200) {
      EXPECT_THAT(r.body(), ::testing::StartsWith("#EXTM3U"));
    }
  }
  // The same holds on a shared drive.
  Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1::uuid, $2::uuid, $3::uuid)",
       S(team_), S(bob_), S(looker));
  MakeVideo(Team() / "t.mp4", "libx264");
  // Bob now has a role on "Team" as well, but with view alone. He and Carl ask for the same file,
  // so the differing answers come from the download permission.
  EXPECT_EQ(Get("/api/v1/streaming/shared/Team/t.mp4/vod.m3u8", bob_).code(), 403);
  EXPECT_EQ(Get("/api/v1/streaming/shared/Team/t.mp4/vod.m3u8", carl_).code(), 200);
}

// The trash of removed users' drives belongs to no signed-in user: its videos stream to
// the console's owner and to administrators (the managers group) only, and such a path
// is never read as some other drive's.
TEST_F(StreamingRoutesTest, RemovedUsersTrashStreamsToOwnerAndAdministratorsOnly) {
  // The location path "trash/users/on/..." stands for this folder, so the request path below
  // continues with ".data/clips/o.mp4".
  const fs::path removed = host_.path() / "srv/.tavix-drive/.trashcan/homes/on";
  MakeVideo(removed / ".data/clips/o.mp4", "libx264");
  pellix::testing::TempDir outside{"outside"};
  MakeVideo(outside.path() / "secret.mp4", "libx264");
  fs::create_symlink(outside.path() / "secret.mp4", removed / ".data/planted.mp4");
  const model::Uuid manager = tvorm::NewUuid();
  Exec("INSERT INTO users (id, username, applied_policy_id) VALUES ($1::uuid, 'mia', $2::uuid)", S(manager), S(on_));
  // Membership in this group is what makes mia an administrator; her user row is like any other.
  Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid)", S(model::kManagerGroupID), S(manager));
  const std::string base = "/api/v1/streaming/trash/users/on";
  // A plain user gets 403 even for a missing file, where the owner gets 404, so the answer does
  // not reveal what the trash holds. Bob has no role or group here and passes only through the
  // owner flag. The order matters: the owner's segment file is asked for after playlist requests
  // for the same video.
  struct Case {
    std::string what;
    model::Uuid user;
    bool owner;
    std::string path;
    int want;
  } cases[] = {
      {"a plain user", alice_, false, "/.data/clips/o.mp4/vod.m3u8", 403},
      {"a plain user, segment file", alice_, false, "/.data/clips/o.mp4/media.mp4", 403},
      {"a plain user, missing file", alice_, false, "/.data/none.mp4/vod.m3u8", 403},
      {"an administrator", manager, false, "/.data/clips/o.mp4/vod.m3u8", 200},
      {"the owner", bob_, true, "/.data/clips/o.mp4/vod.m3u8", 200},
      {"the owner, segment file", bob_, true, "/.data/clips/o.mp4/media.mp4", 200},
      {"the owner, no stream file name", bob_, true, "/.data/clips/o.mp4", 400},
      {"the owner, missing file", bob_, true, "/.data/none.mp4/vod.m3u8", 404},
      {"the owner, a link out of the folder", bob_, true, "/.data/planted.mp4/vod.m3u8", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Get(base + c.path, c.user, {}, c.owner);
    EXPECT_EQ(r.code(), c.want) << r.body();
    if (c.want == 200 && c.path.ends_with("vod.m3u8")) {
      EXPECT_THAT(r.body(), ::testing::StartsWith("#EXTM3U"));
    }
    if (c.want == 200 && c.path.ends_with("media.mp4")) {
      EXPECT_EQ(r.body().substr(4, 4), "ftyp");
    }
  }
  // A stream file's name right in the trash or in a removed drive's folder names no video.
  for (const std::string path : {"/api/v1/streaming/trash/users/vod.m3u8", "/api/v1/streaming/trash/users/on/vod.m3u8"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Get(path, bob_, {}, true).code(), 400);
  }
  // As with the link in Alice's drive, nothing may have been made from the file outside, whatever
  // the status said.
  EXPECT_FALSE(fs::exists(host_.path() / "srv/.tavix-drive/.streaming/.trashcan/homes/on/.data/planted.mp4/media.mp4"));
}

// No video is made, because the storage check comes before the path is looked at. A 404 here would
// mean that order had changed.
TEST_F(StreamingRoutesTest, NoProvisionedPoolAnswers503) {
  ready_ = false;
  EXPECT_EQ(Get("/api/v1/streaming/mydrive/v.mp4/vod.m3u8", alice_).code(), 503);
}

}  // namespace
}  // namespace tavix::api::streamingroutes
