// End to end: a user copies a folder from the personal drive into a shared drive and
// moves it back, renames a file onto a taken name, runs a batch of three in the
// background and is told when it ends, deletes a file into the shared drive's trash and
// restores it to its folder, empties that trash, and asks a folder's size.
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "brevane/application/test_util.h"
#include "cmd/tavix-drive/e2e/drives_fixture_test.h"
#include "cmd/tavix-drive/e2e/notifications_fixture_test.h"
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

// Each step drives the running daemon over HTTP and then looks at the pool's folders on disk, so
// an answer of success is checked against what really happened to the files.
class FileBatchE2E : public e2e::DrivesE2E {
 protected:
  FileBatchE2E() : DrivesE2E("e2e_filebatch") {}

  // Builds one from/to entry of a batch. The doubled braces are fmt's escape for single ones:
  // Pair("A", "/x", "B", "/y") gives {"from": {"driveId": "A", "path": "/x"}, "to": {"driveId":
  // "B", "path": "/y"}}. Ids and paths go in without JSON escaping, so they must hold no quotes or
  // backslashes.
  static std::string Pair(const std::string& from, const std::string& fp, const std::string& to, const std::string& tp) {
    return fmt::format(R"({{"from": {{"driveId": "{}", "path": "{}"}}, "to": {{"driveId": "{}", "path": "{}"}}}})", from,
                       fp, to, tp);
  }
  // Sends the request as una. The pairs are entries already joined by commas, wrapped here into
  // the "paths" array. A failed request gives -1; a status of 300 or above is recorded with its
  // body but still returned, and the test goes on either way.
  long Batch(const std::string& query, const std::string& pairs) {
    auto got = Http("POST", "/v2/file-batch-operation?" + query, kUna, R"({"paths": [)" + pairs + "]}");
    EXPECT_TRUE(got) << got.error().message();
    if (got && got->status >= 300) ADD_FAILURE() << query << ": " << got->body;
    return got ? got->status : -1;
  }
};

TEST_F(FileBatchE2E, CopyMoveRenameBatchTrashAndSize) {
  const std::string pool = "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f10";
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(pool));
  auto row = sql_->QueryRow(pellix::Context::Background(), "SELECT applied_policy_id::text FROM users WHERE id = $1::uuid", kUna);
  ASSERT_TRUE(row && *row);
  // The id of una's applied policy serves twice: as the storage profile to activate, and later as
  // the driveId of the personal drive.
  const std::string mine = *(**row)[0].String();
  auto activated = Http("POST", "/v1/systems/storage/personal", kMona,
                        fmt::format(R"({{"storageProfile": {{"id": "{}", "quota": 5, "storagePoolId": "{}"}}}})", mine, pool));
  ASSERT_TRUE(activated && activated->status == 200) << (activated ? activated->body : activated.error().message());
  std::string team;
  ASSERT_NO_FATAL_FAILURE(CreateTeamWithUna(pool, &team));
  const fs::path srv = ServiceFolder(pool);
  const fs::path home = srv / "homes/una/.data";
  const fs::path shared = srv / "Team/.data";
  fs::create_directories(home / "docs/sub");
  fs::create_directories(shared);
  // Each stream is a temporary, closed at the end of its statement, so the content is on disk
  // before the first request.
  std::ofstream(home / "docs/a.txt") << "A";
  std::ofstream(home / "docs/sub/b.txt") << "B";
  std::ofstream(home / "note.txt") << "N";
  std::ofstream(home / "taken.txt") << "T";

  // A folder into the shared drive and back.
  EXPECT_EQ(Batch("action=copy", Pair(mine, "/docs", team, "/docs")), 200);
  EXPECT_EQ(ReadFile(shared / "docs/sub/b.txt"), "B");
  // The copy left /docs in the personal drive, so the folder comes back under another name.
  EXPECT_EQ(Batch("action=move", Pair(team, "/docs", mine, "/docs-back")), 200);
  EXPECT_EQ(ReadFile(home / "docs-back/a.txt"), "A");
  EXPECT_FALSE(fs::exists(shared / "docs"));

  // Onto a taken name: a version suffix.
  EXPECT_EQ(Batch("action=rename&rename=true", Pair(mine, "/note.txt", mine, "/taken.txt")), 200);
  EXPECT_EQ(ReadFile(home / "taken (1).txt"), "N");
  EXPECT_EQ(ReadFile(home / "taken.txt"), "T");

  // Three in the background, reported once, to una's web client.
  e2e::WebClient una(http_port_, kUna), mona(http_port_, kMona);
  // Both clients must be registered before the batch starts: una's could otherwise miss the
  // message, and mona's empty inbox would prove nothing.
  ASSERT_TRUE(Eventually([&] {
    const auto log = ReadFile(dir_ / "logs" / "internal.wss.log");
    return log.find(std::string("register websocket client: ") + kUna) != std::string::npos &&
           log.find(std::string("register websocket client: ") + kMona) != std::string::npos;
  })) << ReadFile(dir_ / "logs" / "internal.wss.log");
  const std::string op = "2b7f3f0e-1d2c-4e5f-8a9b-0c1d2e3f4a5b";
  // The asyncId makes this a background run, answered 202 instead of 200. /nothing was never
  // created, so of the three entries two succeed and one fails.
  EXPECT_EQ(Batch("action=copy&asyncId=" + op, Pair(mine, "/docs", team, "/d1") + "," + Pair(mine, "/taken.txt", team, "/t.txt") +
                                                   "," + Pair(mine, "/nothing", team, "/x")),
            202);
  ASSERT_TRUE(Eventually([&] { return !una.Inbox().Named("RESOURCE_BATCH_OP_COMPLETED").empty(); }))
      << ReadFile(dir_ / "logs" / "notificationManager.log");
  const auto done = una.Inbox().Named("RESOURCE_BATCH_OP_COMPLETED");
  // One message for the whole batch, not one per entry; the assertion also guards the indexing
  // below.
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].body.at("asyncID"), boost::json::value(op));
  EXPECT_EQ(done[0].body.at("totalCnt"), 3);
  EXPECT_EQ(done[0].body.at("succeeded").as_array().size(), 2u) << done[0].body;
  EXPECT_EQ(done[0].body.at("failed").as_array().size(), 1u) << done[0].body;
  EXPECT_TRUE(mona.Inbox().Named("RESOURCE_BATCH_OP_COMPLETED").empty()) << "only the user who asked";
  EXPECT_EQ(ReadFile(shared / "d1/a.txt"), "A");

  // Into the trash and back to the folder it came from.
  EXPECT_EQ(Batch("action=delete", R"({"from": {"driveId": ")" + team + R"(", "path": "/d1/a.txt"}})"), 200);
  EXPECT_FALSE(fs::exists(shared / "d1/a.txt"));
  auto listed = Http("GET", "/v1/trash-resources/trash/shared/Team/", kUna);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->status, 200) << listed->body;
  // Kept in a named value because items refers into it.
  const json::value listing = json::parse(listed->body);
  const auto& items = listing.at("data").at("items").as_array();
  ASSERT_EQ(items.size(), 1u) << listed->body;
  // The trash path is flat, without d1; the original folder is held in deletedFrom, and the
  // restore below names no target.
  EXPECT_EQ(items[0].at("path"), "/trash/shared/Team/a.txt") << listed->body;
  EXPECT_EQ(items[0].at("deletedFrom"), "/shared/Team/d1") << listed->body;
  auto restored = Http("PUT", "/v1/trash-resources/trash/shared/Team/a.txt", kUna);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(restored->status, 200) << restored->body;
  EXPECT_EQ(json::parse(restored->body).at("data").at("path"), "/shared/Team/d1/a.txt") << restored->body;
  EXPECT_EQ(ReadFile(shared / "d1/a.txt"), "A");

  // The shared drive's trash emptied.
  EXPECT_EQ(Batch("action=delete", R"({"from": {"driveId": ")" + team + R"(", "path": "/t.txt"}})"), 200);
  const fs::path trash = srv / "Team/.trashcan";
  // Checked before emptying, so that the later check means something. fs::is_empty throws on a
  // missing path, so the trash folder itself has to outlast the emptying.
  EXPECT_FALSE(fs::is_empty(trash));
  auto emptied = Http("DELETE", "/v1/trash-resources/trash/shared/Team/", kUna);
  ASSERT_TRUE(emptied) << emptied.error().message();
  EXPECT_EQ(emptied->status, 200) << emptied->body;
  EXPECT_TRUE(fs::is_empty(trash));

  // A folder's size.
  auto size = Http("POST", "/v2/drives/" + team + "/files/d1/size", kUna);
  ASSERT_TRUE(size) << size.error().message();
  ASSERT_EQ(size->status, 200) << size->body;
  // By now d1 holds the restored a.txt and sub/b.txt, one byte each; only a size above zero is
  // required.
  EXPECT_GT(json::parse(size->body).at("size").to_number<std::int64_t>(), 0) << size->body;
}

}  // namespace
}  // namespace tavix::cmd
