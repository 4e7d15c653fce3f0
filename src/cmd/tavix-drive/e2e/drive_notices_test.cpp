// End to end: the people of a drive hear through their web clients what happens to its
// items outside the batch operations: a file restored from the shared drive's trash and
// one deleted there for good, a picture's thumbnail made when the legacy file route asks
// for one that is missing and one made after an upload, and the administrators the
// transfer of a removed user's drive.
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "brevane/application/test_util.h"
#include "cmd/tavix-drive/e2e/drives_fixture_test.h"
#include "cmd/tavix-drive/e2e/notifications_fixture_test.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/testing/eventually.h"
#include "sim/testing/sim.h"

namespace tavix::cmd {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using brevane::application::testing::ReadFile;
using pellix::testing::Eventually;

using e2e::kMona;
using e2e::kUna;
constexpr auto kWait = std::chrono::seconds(90);
constexpr const char* kPool = "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f10";

// A red picture of 8 x 8 pixels (PNG).
constexpr unsigned char kPicture[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
    0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x08, 0x08, 0x02, 0x00, 0x00, 0x00, 0x4b, 0x6d, 0x29, 0xdc, 0x00,
    0x00, 0x00, 0x12, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0x80, 0x15, 0x61, 0x17,
    0x1d, 0xb4, 0x12, 0x00, 0x28, 0xff, 0x3f, 0xc1, 0x6e, 0xec, 0xdf, 0x61, 0x00, 0x00, 0x00, 0x00, 0x49,
    0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

class DriveNoticesE2E : public e2e::DrivesE2E {
 protected:
  DriveNoticesE2E() : DrivesE2E("e2e_drive_notices") {}

  // Una's web client and mona's, both registered with the daemon.
  void Connect(e2e::WebClient& a, e2e::WebClient& b) {
    (void)a;
    (void)b;
    ASSERT_TRUE(Eventually([&] {
      const auto log = ReadFile(dir_ / "logs" / "internal.wss.log");
      return log.find(std::string("register websocket client: ") + kUna) != std::string::npos &&
             log.find(std::string("register websocket client: ") + kMona) != std::string::npos;
    }, kWait)) << ReadFile(dir_ / "logs" / "internal.wss.log");
  }
  // The events of that name whose body holds `key` with `value`.
  static std::size_t With(const e2e::WebClient& c, const std::string& name, const char* key, const std::string& value) {
    std::size_t n = 0;
    for (const auto& g : c.Inbox().Named(name)) {
      const auto* o = g.body.if_object();
      const auto* v = o ? o->if_contains(key) : nullptr;
      if (v && v->is_string() && v->as_string() == value) ++n;
    }
    return n;
  }
  // Activates the personal drive of `user` on the pool.
  void ActivatePersonalDrive(const char* user) {
    auto row = sql_->QueryRow(pellix::Context::Background(), "SELECT applied_policy_id::text FROM users WHERE id = $1::uuid", user);
    ASSERT_TRUE(row && *row);
    auto activated = Http("POST", "/v1/systems/storage/personal", kMona,
                          fmt::format(R"({{"storageProfile": {{"id": "{}", "quota": 5, "storagePoolId": "{}"}}}})",
                                      *(**row)[0].String(), kPool));
    ASSERT_TRUE(activated && activated->status == 200) << (activated ? activated->body : activated.error().message());
  }
  long Delete(const std::string& team, const std::string& path) {
    auto got = Http("POST", "/v2/file-batch-operation?action=delete", kUna,
                    R"({"paths": [{"from": {"driveId": ")" + team + R"(", "path": ")" + path + R"("}}]})");
    EXPECT_TRUE(got) << got.error().message();
    return got ? got->status : -1;
  }
};

TEST_F(DriveNoticesE2E, ARestoreFromTheTrashAndADeletionForGoodAreToldToTheDrivesPeople) {
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(kPool));
  std::string team;
  ASSERT_NO_FATAL_FAILURE(CreateTeamWithUna(kPool, &team));
  const fs::path shared = ServiceFolder(kPool) / "Team/.data";
  fs::create_directories(shared / "d1");
  std::ofstream(shared / "d1/a.txt") << "A";
  std::ofstream(shared / "t.txt") << "T";
  e2e::WebClient una(http_port_, kUna), mona(http_port_, kMona);
  ASSERT_NO_FATAL_FAILURE(Connect(una, mona));

  // Restored: the item moved from the trash back to its folder.
  ASSERT_EQ(Delete(team, "/d1/a.txt"), 200);
  auto restored = Http("PUT", "/v1/trash-resources/trash/shared/Team/a.txt", kUna);
  ASSERT_TRUE(restored) << restored.error().message();
  ASSERT_EQ(restored->status, 200) << restored->body;
  EXPECT_TRUE(Eventually([&] { return With(una, "RESOURCE_UPDATED", "oldPath", "/trash/shared/Team/a.txt") == 1; }, kWait))
      << fmt::format("{}", fmt::join(una.Inbox().Names(), " ")) << ReadFile(dir_ / "logs" / "notificationManager.log");

  // Deleted for good: the trash item is gone for the drive's people.
  ASSERT_EQ(Delete(team, "/t.txt"), 200);
  auto removed = Http("DELETE", "/v1/trash-resources/trash/shared/Team/t.txt", kUna);
  ASSERT_TRUE(removed) << removed.error().message();
  ASSERT_EQ(removed->status, 200) << removed->body;
  EXPECT_TRUE(Eventually([&] { return With(una, "RESOURCE_DELETED", "path", "/trash/shared/Team/t.txt") == 1; }, kWait))
      << fmt::format("{}", fmt::join(una.Inbox().Names(), " ")) << ReadFile(dir_ / "logs" / "notificationManager.log");
}

TEST_F(DriveNoticesE2E, TheLegacyFileRouteMakesAMissingThumbnailAndItsReadyNoticeGoesOut) {
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(kPool));
  auto row = sql_->QueryRow(pellix::Context::Background(), "SELECT applied_policy_id::text FROM users WHERE id = $1::uuid", kUna);
  ASSERT_TRUE(row && *row);
  auto activated = Http("POST", "/v1/systems/storage/personal", kMona,
                        fmt::format(R"({{"storageProfile": {{"id": "{}", "quota": 5, "storagePoolId": "{}"}}}})",
                                    *(**row)[0].String(), kPool));
  ASSERT_TRUE(activated && activated->status == 200) << (activated ? activated->body : activated.error().message());
  const fs::path home = ServiceFolder(kPool) / "homes/una/.data";
  fs::create_directories(home);
  std::ofstream(home / "pic.png", std::ios::binary).write(reinterpret_cast<const char*>(kPicture), sizeof(kPicture));
  e2e::WebClient una(http_port_, kUna), mona(http_port_, kMona);
  ASSERT_NO_FATAL_FAILURE(Connect(una, mona));

  // No thumbnail was made before: the route has the thumbnail manager make it.
  auto got = Http("GET", "/v1/files/mydrive/pic.png?thumbnail=true", kUna);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200) << got->body << ReadFile(dir_ / "logs" / "thumbnail.log");
  EXPECT_EQ(got->body.substr(0, 3), "\xff\xd8\xff") << "a JPEG thumbnail";
  EXPECT_TRUE(Eventually([&] { return With(una, "RESOURCE_ATTACHMENT_CREATED", "resourcePath", "/mydrive/pic.png") == 1; },
                         kWait))
      << fmt::format("{}", fmt::join(una.Inbox().Names(), " ")) << ReadFile(dir_ / "logs" / "notificationManager.log");
  for (const auto& g : una.Inbox().Named("RESOURCE_ATTACHMENT_CREATED")) EXPECT_EQ(g.body.at("type"), "thumbnail") << g.body;
  EXPECT_EQ(With(mona, "RESOURCE_ATTACHMENT_CREATED", "resourcePath", "/mydrive/pic.png"), 0u) << "not mona's drive";
}

// A picture uploaded into the own drive gets its thumbnail made afterwards, and the
// uploader's web client hears when it is ready.
TEST_F(DriveNoticesE2E, AThumbnailMadeAfterAnUploadIsToldToTheUploader) {
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(kPool));
  ASSERT_NO_FATAL_FAILURE(ActivatePersonalDrive(kUna));
  e2e::WebClient una(http_port_, kUna), mona(http_port_, kMona);
  ASSERT_NO_FATAL_FAILURE(Connect(una, mona));

  // One piece: "filename" up.png.
  const std::string bytes(reinterpret_cast<const char*>(kPicture), sizeof(kPicture));
  pellix::http::httptest::ClientOptions o;
  o.headers = {{"X-UserId", kUna}, {"Tus-Resumable", "1.0.0"}, {"Upload-Length", std::to_string(bytes.size())},
               {"Upload-Metadata", "filename dXAucG5n"}};
  auto created = pellix::http::httptest::Do("POST", fmt::format("http://127.0.0.1:{}/api/v1/files", http_port_), o);
  ASSERT_TRUE(created && created->status == 201) << (created ? created->body : created.error().message());
  pellix::http::httptest::ClientOptions piece;
  piece.headers = {{"X-UserId", kUna}, {"Tus-Resumable", "1.0.0"}, {"Content-Type", "application/offset+octet-stream"},
                   {"Upload-Offset", "0"}};
  piece.body = bytes;
  auto patched = pellix::http::httptest::Do(
      "PATCH", fmt::format("http://127.0.0.1:{}{}", http_port_, created->headers.Get("Location")), piece);
  ASSERT_TRUE(patched) << patched.error().message();
  ASSERT_EQ(patched->status, 204) << patched->body;
  EXPECT_EQ(ReadFile(ServiceFolder(kPool) / "homes/una/.data/up.png"), bytes);

  ASSERT_TRUE(Eventually([&] { return With(una, "RESOURCE_ATTACHMENT_CREATED", "resourcePath", "/mydrive/up.png") == 1; },
                         kWait))
      << fmt::format("{}", fmt::join(una.Inbox().Names(), " ")) << ReadFile(dir_ / "logs" / "notificationManager.log")
      << ReadFile(dir_ / "logs" / "thumbnail.log");
  for (const auto& g : una.Inbox().Named("RESOURCE_ATTACHMENT_CREATED")) {
    EXPECT_EQ(g.body.at("type"), "thumbnail") << g.body;
    EXPECT_TRUE(g.body.as_object().contains("modifyTime")) << g.body;
  }
  // Told once the thumbnail is there to be fetched.
  auto thumb = Http("GET", "/v1/files/mydrive/up.png?thumbnail=true", kUna);
  ASSERT_TRUE(thumb) << thumb.error().message();
  EXPECT_EQ(thumb->status, 200) << thumb->body;
  EXPECT_EQ(thumb->body.substr(0, 3), "\xff\xd8\xff") << "a JPEG thumbnail";
  EXPECT_EQ(With(mona, "RESOURCE_ATTACHMENT_CREATED", "resourcePath", "/mydrive/up.png"), 0u) << "not mona's drive";
}

// The drive of a removed user, in the pool's trash of removed users' drives, handed over to
// a manager: the administrators hear where it went and whose drive took it.
TEST_F(DriveNoticesE2E, ATransferOfARemovedUsersDriveIsToldToTheAdministrators) {
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(kPool));
  auto row = sql_->QueryRow(pellix::Context::Background(), "SELECT applied_policy_id::text FROM users WHERE id = $1::uuid", kUna);
  ASSERT_TRUE(row && *row);
  const std::string profile = *(**row)[0].String();
  ASSERT_NO_FATAL_FAILURE(ActivatePersonalDrive(kUna));
  ASSERT_NO_FATAL_FAILURE(ActivatePersonalDrive(kMona));
  std::ofstream(ServiceFolder(kPool) / "homes/una/.data/notes.txt") << "N";
  ASSERT_TRUE(sim_->Ctl({{"cmd", "user.remove"}, {"id", kUna}}));
  ASSERT_TRUE(Eventually([&] { return Users(kUna) == 0; }, kWait)) << ReadFile(dir_ / "logs" / "userService.log");
  // The removed user's profile goes to the trash disabled, named after the drive's folder.
  std::string name;
  ASSERT_TRUE(Eventually([&] {
    auto r = sql_->QueryRow(pellix::Context::Background(), "SELECT name, enable FROM policies WHERE id = $1::uuid", profile);
    if (!r || !*r || *(**r)[1].Bool()) return false;
    name = *(**r)[0].String();
    return fs::is_directory(ServiceFolder(kPool) / ".trashcan/homes" / name / ".data");
  }, kWait)) << ReadFile(dir_ / "logs" / "userService.log");
  e2e::WebClient mona(http_port_, kMona);
  ASSERT_TRUE(Eventually([&] {
    return ReadFile(dir_ / "logs" / "internal.wss.log").find(std::string("register websocket client: ") + kMona) !=
           std::string::npos;
  }, kWait)) << ReadFile(dir_ / "logs" / "internal.wss.log");

  auto moved = Http("POST", "/v1/systems/storage/personal/transfer", kMona,
                    fmt::format(R"({{"StorageProfileID": "{}", "TransferTo": "{}"}})", profile, kMona));
  ASSERT_TRUE(moved) << moved.error().message();
  ASSERT_EQ(moved->status, 200) << moved->body << ReadFile(dir_ / "logs" / "userService.log");
  EXPECT_EQ(ReadFile(ServiceFolder(kPool) / "homes/mona/.data" / name / "notes.txt"), "N");

  ASSERT_TRUE(Eventually([&] { return !mona.Inbox().Named("RESOURCE_TRANSFERRED").empty(); }, kWait))
      << fmt::format("{}", fmt::join(mona.Inbox().Names(), " ")) << ReadFile(dir_ / "logs" / "notificationManager.log")
      << ReadFile(dir_ / "logs" / "userService.log");
  const auto got = mona.Inbox().Named("RESOURCE_TRANSFERRED");
  ASSERT_EQ(got.size(), 1u);
  const auto& body = got[0].body;
  EXPECT_EQ(body.at("path"), json::value("/mydrive/" + name)) << body;
  EXPECT_EQ(body.at("toUser").at("id"), kMona) << body;
  EXPECT_EQ(body.at("toUser").at("username"), "mona") << body;
}

}  // namespace
}  // namespace tavix::cmd
