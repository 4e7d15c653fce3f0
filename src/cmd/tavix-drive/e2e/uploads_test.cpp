// End to end: a user with a personal drive uploads a file in pieces through the daemon's
// upload routes; a piece at a wrong offset is refused without touching what was stored,
// the file lands in the drive (under "name (1)" when the name is taken) and the status
// route reports the upload completed.
#include <filesystem>
#include <fstream>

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
using namespace std::chrono_literals;
using brevane::application::testing::ReadFile;
using pellix::testing::Eventually;

using e2e::kMona;
using e2e::kUna;

class UploadsE2E : public e2e::DrivesE2E {
 protected:
  UploadsE2E() : DrivesE2E("e2e_uploads") {}

  pellix::Result<pellix::http::httptest::ClientResponse> Tus(const std::string& method, const std::string& path,
                                                             std::vector<std::pair<std::string, std::string>> headers,
                                                             std::string body = "") {
    pellix::http::httptest::ClientOptions o;
    o.headers = {{"X-UserId", kUna}, {"Tus-Resumable", "1.0.0"}};
    for (auto& h : headers) o.headers.push_back(std::move(h));
    o.body = std::move(body);
    return pellix::http::httptest::Do(method, fmt::format("http://127.0.0.1:{}{}", http_port_, path), o);
  }
  std::string Create(const std::string& meta, std::int64_t length) {
    auto got = Tus("POST", "/api/v1/files", {{"Upload-Length", std::to_string(length)}, {"Upload-Metadata", meta}});
    EXPECT_TRUE(got && got->status == 201) << (got ? got->body : got.error().message());
    return got ? got->headers.Get("Location") : "";
  }
  long Patch(const std::string& location, std::int64_t offset, std::string bytes) {
    auto got = Tus("PATCH", location,
                   {{"Content-Type", "application/offset+octet-stream"}, {"Upload-Offset", std::to_string(offset)}},
                   std::move(bytes));
    return got ? got->status : -1;
  }
  // Starts the daemon with Mona and Una and activates Una's personal drive on `pool`;
  // `drive_id` is the id the drive routes take.
  void StartWithUnasDrive(const std::string& pool, std::string& drive_id) {
    ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(pool));
    auto row = sql_->QueryRow(pellix::Context::Background(), "SELECT applied_policy_id::text FROM users WHERE id = $1::uuid", kUna);
    ASSERT_TRUE(row && *row);
    drive_id = *(**row)[0].String();
    auto activated = Http("POST", "/v1/systems/storage/personal", kMona,
                          fmt::format(R"({{"storageProfile": {{"id": "{}", "quota": 5, "storagePoolId": "{}"}}}})",
                                      drive_id, pool));
    ASSERT_TRUE(activated && activated->status == 200) << (activated ? activated->body : activated.error().message());
  }
  // Waits until Una's web client is registered for notices.
  void AwaitWebClient() {
    ASSERT_TRUE(Eventually([&] {
      return ReadFile(dir_ / "logs" / "internal.wss.log").find(std::string("register websocket client: ") + kUna) !=
             std::string::npos;
    }));
  }
  std::string Status(const std::string& location) {
    auto got = Tus("GET", location, {});
    if (!got || got->status != 200) return got ? std::to_string(got->status) : got.error().message();
    return std::string(json::parse(got->body).at("status").as_string());
  }
};

TEST_F(UploadsE2E, AFileUploadedInPiecesLandsInThePersonalDrive) {
  const std::string pool = "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f10";
  std::string drive_id;
  ASSERT_NO_FATAL_FAILURE(StartWithUnasDrive(pool, drive_id));
  e2e::WebClient una(http_port_, kUna);
  ASSERT_NO_FATAL_FAILURE(AwaitWebClient());
  const std::string data = sim_->sandbox() + "/volume/" + pool + "/.srv/.tavix-drive/homes/una/.data";
  fs::create_directories(data + "/docs");
  std::ofstream(data + "/docs/report.txt") << "older";

  // "filename" report.txt, "dir" docs, and an "upload-final-path" the server ignores.
  const std::string meta = "filename cmVwb3J0LnR4dA==,dir ZG9jcw==,upload-final-path L2V0Yy9ldmls";
  const std::string loc = Create(meta, 10);
  ASSERT_FALSE(loc.empty());
  EXPECT_EQ(Status(loc), "uploading");
  EXPECT_EQ(Patch(loc, 0, "0123"), 204);
  EXPECT_EQ(Patch(loc, 2, "XXXXXXXX"), 409);
  auto head = Tus("HEAD", loc, {});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.Get("Upload-Offset"), "4");
  EXPECT_EQ(Patch(loc, 4, "456789"), 204);
  EXPECT_EQ(ReadFile(fs::path(data) / "docs" / "report (1).txt"), "0123456789");
  EXPECT_EQ(ReadFile(fs::path(data) / "docs" / "report.txt"), "older");
  EXPECT_EQ(Status(loc), "completed");
  // Una's web client hears of the new file and of her upload's completion.
  ASSERT_TRUE(Eventually([&] { return !una.Inbox().Named("UPLOAD_COMPLETED").empty(); }))
      << ReadFile(dir_ / "logs" / "notificationManager.log");
  const auto done = una.Inbox().Named("UPLOAD_COMPLETED");
  EXPECT_EQ(done[0].body.at("id"), json::value(loc.substr(loc.rfind('/') + 1))) << done[0].body;
  EXPECT_EQ(done[0].body.at("actualPath"), "/mydrive/docs/report (1).txt") << done[0].body;
  // The new item is announced after the upload's answer and status.
  ASSERT_TRUE(Eventually([&] { return !una.Inbox().Named("RESOURCE_CREATED").empty(); }))
      << ReadFile(dir_ / "logs" / "resourceNotifier.log");
  const auto created = una.Inbox().Named("RESOURCE_CREATED");
  EXPECT_EQ(created[0].body.at("name"), "report (1).txt") << created[0].body;
  EXPECT_EQ(created[0].body.at("size"), 10) << created[0].body;

  // The drive-files route opens an upload at a path of the drive; the legacy routes take it on.
  auto opened = Tus("POST", "/api/v1/drives/" + drive_id + "/files/p.jpg", {{"Upload-Length", "3"}});
  ASSERT_TRUE(opened && opened->status == 201) << (opened ? opened->body : opened.error().message());
  EXPECT_FALSE(opened->headers.Get("X-File-Sync-Id").empty());
  EXPECT_EQ(Patch(opened->headers.Get("Location"), 0, "jpg"), 204);
  EXPECT_EQ(ReadFile(fs::path(data) / "p.jpg"), "jpg");

  auto other = Http("GET", "/v1/files/" + std::string(kUna), kMona);  // not an upload
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404) << other->body;
}

// A thumbnail a client made is refused when it is no JPEG, and the uploader hears of it.
TEST_F(UploadsE2E, AThumbnailThatIsNoJPEGIsToldToItsUploader) {
  const std::string pool = "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f10";
  std::string drive_id;
  ASSERT_NO_FATAL_FAILURE(StartWithUnasDrive(pool, drive_id));
  e2e::WebClient una(http_port_, kUna);
  ASSERT_NO_FATAL_FAILURE(AwaitWebClient());
  const std::string data = sim_->sandbox() + "/volume/" + pool + "/.srv/.tavix-drive/homes/una/.data";
  fs::create_directories(data);
  std::ofstream(data + "/IMG_1.HEIC", std::ios::binary) << std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24);

  auto opened = Tus("POST", "/api/v1/drives/" + drive_id + "/files/IMG_1.HEIC/thumbnail",
                    {{"Upload-Length", "9"}, {"Upload-Metadata", "filename dC5naWY="}});
  ASSERT_TRUE(opened && opened->status == 201) << (opened ? opened->body : opened.error().message());
  const std::string loc = opened->headers.Get("Location");
  // The last chunk is taken; the status a client polls says the upload failed.
  EXPECT_EQ(Patch(loc, 0, "GIF89a..."), 204);
  EXPECT_EQ(Status(loc), "failed");
  ASSERT_TRUE(Eventually([&] { return !una.Inbox().Named("UPLOAD_FAILED").empty(); }))
      << ReadFile(dir_ / "logs" / "notificationManager.log");
  const auto failed = una.Inbox().Named("UPLOAD_FAILED");
  EXPECT_EQ(failed[0].body.at("id"), json::value(loc.substr(loc.rfind('/') + 1))) << failed[0].body;
  EXPECT_EQ(failed[0].body.at("errorCode"), "E_INVALID_THUMBNAIL_FORMAT") << failed[0].body;
  EXPECT_TRUE(una.Inbox().Named("UPLOAD_COMPLETED").empty());
}

}  // namespace
}  // namespace tavix::cmd
