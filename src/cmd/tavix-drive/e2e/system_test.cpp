// End to end: the system routes of the built daemon against tavsim's console: its model's
// specs and layout from the model table, the device summary for administrators only,
// the first-run flags that only switch on, the statistics window's checks, and the disks'
// and pool's statistics recorded from the storage service's streams.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brevane/application/test_util.h"
#include "cmd/tavix-drive/e2e/drives_fixture_test.h"

namespace tavix::cmd {
namespace {

namespace json = boost::json;
using e2e::kMona;
using e2e::kUna;

class SystemE2E : public e2e::DrivesE2E {
 protected:
  SystemE2E() : DrivesE2E("e2e_system") {}
  void SetUp() override {
    // A failure in the base set-up has to stop here, because the lines below need its directory
    // and its config.json.
    ASSERT_NO_FATAL_FAILURE(DrivesE2E::SetUp());
    const char* src = std::getenv("TAVIX_SOURCE_DIR");
    // The check comes before the path is built, since making a std::filesystem::path from a null
    // pointer is undefined.
    ASSERT_TRUE(src != nullptr) << "TAVIX_SOURCE_DIR is not set: run the tests through scripts/test";
    auto config = json::parse(brevane::application::testing::ReadFile(dir_ / "config.json")).as_object();
    // The file is read, changed and written back, so the settings of the base fixture survive.
    // This must happen before a test starts the daemon, which is why it is done in SetUp and not
    // in the tests.
    config["modelProfiles"] = {{"path", (std::filesystem::path(src) / "configs" / "model-profiles.json").string()}};
    WriteConfig(config);
  }
};

TEST_F(SystemE2E, ConsoleFactsFlagsAndStatisticsWindow) {
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna("p1"));

  auto info = Http("GET", "/v1/systems/info", kUna);
  ASSERT_TRUE(info && info->status == 200) << (info ? info->body : info.error().message());
  const auto data = json::parse(info->body).at("data");
  EXPECT_EQ(data.at("console").at("sysId"), "61712");
  EXPECT_EQ(data.at("console").at("model"), "SIM-1");
  // The slot count and the layout depend on the modelProfiles path that SetUp adds to the
  // configuration.
  EXPECT_EQ(data.at("modelSpecs").at("storage").at("slotCount"), 4);
  EXPECT_EQ(data.at("deviceLayout").at("version"), "v1");
  EXPECT_EQ(data.at("features").at("storage").at("pool").at("supported"), true);
  EXPECT_EQ(data.at("version"), "0.1.0") << info->body;

  // Una could read the general information above, so the 403 concerns this route and not her
  // sign-in.
  auto refused = Http("GET", "/v1/systems/device-info", kUna);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403) << refused->body;
  auto device = Http("GET", "/v1/systems/device-info", kMona);
  ASSERT_TRUE(device && device->status == 200) << (device ? device->body : device.error().message());
  EXPECT_EQ(json::parse(device->body).at("data").at("model"), "SIM-1");

  // The order is the point: the second request asks for false and is answered with 200, yet the
  // flag must still read true afterwards.
  for (const char* body : {R"({"invoked": true})", R"({"invoked": false})"}) {
    auto put = Http("PUT", "/v1/settings/summary", kMona, body);
    ASSERT_TRUE(put && put->status == 200) << (put ? put->body : put.error().message());
  }
  // Mona set the flag and Una reads it, so it is shared by the users and not kept for each.
  auto summary = Http("GET", "/v1/settings/summary", kUna);
  ASSERT_TRUE(summary && summary->status == 200);
  EXPECT_EQ(json::parse(summary->body).at("data").at("invoked"), true);

  // Unlike the flag above, this preference does accept false, and it too is shared between users.
  auto off = Http("PUT", "/v1/settings/preference", kMona, R"({"showHiddenFiles": false})");
  ASSERT_TRUE(off && off->status == 200);
  auto pref = Http("GET", "/v1/settings/preference", kUna);
  ASSERT_TRUE(pref && pref->status == 200);
  EXPECT_EQ(json::parse(pref->body).at("data").at("showHiddenFiles"), false);

  // 3600 / 90 gives 40 whole steps, so the window itself divides evenly and only the rule about
  // minutes can refuse it.
  auto stats = Http("GET", "/v1/systems/storage-io-stats?start=0&end=3600&interval=90", kMona);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->status, 400);
  EXPECT_NE(stats->body.find("interval must be multiple of minutes"), std::string::npos) << stats->body;
  auto series = Http("GET", "/v1/systems/storage-io-stats?start=0&end=120&interval=60", kMona);
  ASSERT_TRUE(series && series->status == 200) << (series ? series->body : series.error().message());
  // 120 / 60 gives two bins. Nothing was recorded at the epoch, and an empty bin is null, not 0,
  // so that a gap cannot be taken for an idle pool.
  EXPECT_EQ(json::parse(series->body).at("data").at("series").at("readKBPS"), json::parse("[null, null]"));
  // A pool the console does not have is not found, whatever its id's text.
  for (const std::string id : {"nope", "%FF"}) {
    auto unknown = Http("GET", "/v1/systems/storage-io-stats?start=0&end=120&interval=60&storagePoolId=" + id, kMona);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404) << id << ": " << unknown->body;
    EXPECT_NE(unknown->body.find("pool id not found"), std::string::npos) << unknown->body;
  }
}

// The disks' history through the statistics manager and its table: the rows of one
// pool's disks within the window asked, laid out per slot (a hard disk's bad sectors, a
// cache SSD's life span), none of another pool's; a window centuries ahead finds none.
TEST_F(SystemE2E, DiskStatisticsOfAPoolsDisksOverAWindow) {
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna("p1"));
  const auto ctx = pellix::Context::Background();
  // The time comes from the database, cut to the whole minute, so that the rows inserted below
  // fall exactly on the edges of the 60-second bins.
  auto now = sql_->QueryRow(ctx, "SELECT extract(epoch FROM date_trunc('minute', now()))::bigint");
  ASSERT_TRUE(now && *now) << (now ? "no row" : now.error().message());
  const std::int64_t minute = *(**now)[0].Int();
  // The first and third rows share a timestamp and differ in their pool, so the pool filter alone
  // can keep slot 8 out of the answer.
  auto put = sql_->Query(
      ctx,
      "INSERT INTO disk_stats (temperature, read_kbytes_per_second, write_kbytes_per_second, bad_sector_count, "
      "life_span, storage_pool_ids, slot_id, serial, type, is_cache_slots, timestamp) VALUES "
      "(41, 2, 4, 3, NULL, ARRAY['p1'], '9', 'E2E-HDD', 'HDD', false, to_timestamp($1::bigint)), "
      "(30, NULL, NULL, 0, 97, ARRAY['p1'], 'c9', 'E2E-SSD', 'SSD', true, to_timestamp($2::bigint)), "
      "(50, 1, 1, 0, NULL, ARRAY['p2'], '8', 'E2E-OTHER', 'HDD', false, to_timestamp($1::bigint))",
      std::to_string(minute - 240), std::to_string(minute - 180));
  ASSERT_TRUE(put) << put.error().message();

  auto got = Call("GET", fmt::format("/v2/systems/disk-stats?storagePoolId=p1&start={}&end={}&interval=60", minute - 300,
                                     minute + 60),
                  kUna);
  ASSERT_EQ(got.status, 200) << json::serialize(got.body);
  // From minute - 300 to minute + 60 is 360 seconds, which makes six bins of 60.
  EXPECT_EQ(got.body.at("window").at("samples"), 6);
  // Returns a pointer into got.body, valid as long as got is, or null when the list has no such
  // slot.
  auto slot = [&](const char* list, const char* id) -> const json::object* {
    for (const auto& s : got.body.at("series").at(list).as_array()) {
      if (s.at("slotId") == id) return &s.as_object();
    }
    return nullptr;
  };
  const json::object* hdd = slot("disks", "9");
  ASSERT_NE(hdd, nullptr) << json::serialize(got.body);
  EXPECT_EQ(hdd->at("serial"), "E2E-HDD");
  // The row at minute - 240 lies 60 seconds after the start, so it lands in bin 1. The decimal
  // points matter: Boost.JSON does not treat 41 and 41.0 as equal, and temperatures and rates are
  // answered as doubles while bad sectors stay integers.
  EXPECT_EQ(hdd->at("temperatures"), json::parse("[null, 41.0, null, null, null, null]"));
  EXPECT_EQ(hdd->at("readKBPS"), json::parse("[null, 2.0, null, null, null, null]"));
  EXPECT_EQ(hdd->at("writeKBPS"), json::parse("[null, 4.0, null, null, null, null]"));
  EXPECT_EQ(hdd->at("badSectorCount"), json::parse("[null, 3, null, null, null, null]"));
  // The key is left out altogether, unlike the SSD's unmeasured rates below, which are a series of
  // nulls.
  EXPECT_FALSE(hdd->contains("lifeSpan"));
  const json::object* ssd = slot("cacheSlots", "c9");
  ASSERT_NE(ssd, nullptr) << json::serialize(got.body);
  // The SSD's row at minute - 180 lies 120 seconds after the start, hence bin 2.
  EXPECT_EQ(ssd->at("lifeSpan"), json::parse("[null, null, 97, null, null, null]"));
  EXPECT_EQ(ssd->at("readKBPS"), json::parse("[null, null, null, null, null, null]"));
  EXPECT_EQ(slot("disks", "8"), nullptr) << "another pool's disk";

  // Past the year 2262, where a clock time ends: nothing was recorded then.
  auto ahead = Call("GET", "/v2/systems/disk-stats?start=9223372036000000000&end=9223372036000000120&interval=60", kUna);
  EXPECT_EQ(ahead.status, 200) << json::serialize(ahead.body);
  // The window still counts its 120 / 60 = 2 samples, while a disk without rows in it is not
  // listed at all.
  EXPECT_EQ(ahead.body, json::parse(R"({"series": {"disks": [], "cacheSlots": []}, "window": {"samples": 2}})"));
}

// The console's storage service streams its disks' and pool's statistics (tavsim samples
// them every quarter of a second); the statistics managers record them in their tables,
// in bins of a second, and the routes answer them.
class SystemStatisticsE2E : public e2e::DrivesE2E {
 protected:
  // The rows of a query, one line each (for failure messages).
  std::string Rows(const std::string& query) {
    auto rows = sql_->Query(pellix::Context::Background(), query);
    // A failed query yields its error text in place of the rows, so the failure message using it
    // still says something.
    if (!rows) return rows.error().message();
    std::string out;
    for (const auto& row : *rows) {
      for (std::size_t i = 0; i < row.size(); ++i) out += (i ? " | " : "") + (row[i].IsNull() ? std::string("NULL") : std::string(row[i].Text()));
      out += "\n";
    }
    return out;
  }
  SystemStatisticsE2E() : DrivesE2E("e2e_system_statistics") {
    // Set in the constructor because GoogleTest runs it before SetUp. At 250 ms, about four
    // samples fall into each one-second bin.
    sim_args_ = {"--fwstorage-stats-interval-ms", "250"};
  }
  void Configure(json::object& config) override {
    config["diskStat"] = {{"binInterval", "1s"}};
    config["ioStat"] = {{"binInterval", "1s"}};
  }
};

TEST_F(SystemStatisticsE2E, TheStreamedStatisticsOfThePoolAndItsDisksAreRecorded) {
  const auto ctx = pellix::Context::Background();
  // The pool's RAID group (tavsim names its array "<pool>-md"), so that its disks are the
  // pool's.
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna("p1", [&] {
    // ASSERT_TRUE leaves only this lambda when it fails; the ASSERT_NO_FATAL_FAILURE around the
    // start is what then ends the test.
    ASSERT_TRUE(sql_->Query(ctx, "INSERT INTO raid_groups (id, number, storage_pool_id) VALUES ('p1-md', 1, 'p1')"));
  }));
  auto rows = [&](const std::string& query) -> std::int64_t {
    auto row = sql_->QueryRow(ctx, query);
    // The -1 for a failed query satisfies neither kind of check below: the waits for "> 0" go on,
    // and the comparisons with 0 fail instead of passing by accident.
    return row && *row ? *(**row)[0].Int() : -1;
  };
  // Rates come from the growth of the counters between recorded samples: the first ones
  // recorded are the baseline, and I/O done before them shows as no rate.
  ASSERT_TRUE(pellix::testing::Eventually([&] {
    // The disks and the pool are recorded in separate tables, so each needs its own baseline
    // before the write.
    return rows("SELECT count(*) FROM disk_stats WHERE serial = 'SIM-DISK-1'") > 0 &&
           rows("SELECT count(*) FROM io_stats WHERE storage_pool_id = 'p1'") > 0;
  }, std::chrono::seconds(60))) << brevane::application::testing::ReadFile(dir_ / "logs" / "diskStat.log");
  // 64 MiB written to the pool, within one sample: its disks (a mirror) write all of it.
  auto added = sim_->Ctl({{"cmd", "fwstorage.io"}, {"pool", "p1"}, {"writeBytes", 64 << 20}});
  ASSERT_TRUE(added) << added.error().message();
  ASSERT_TRUE(pellix::testing::Eventually([&] {
    return rows("SELECT count(*) FROM disk_stats WHERE serial = 'SIM-DISK-1' AND write_kbytes_per_second > 1000") > 0 &&
           rows("SELECT count(*) FROM io_stats WHERE storage_pool_id = 'p1' AND write_kbytes_per_second > 1000") > 0;
  }, std::chrono::seconds(60))) << brevane::application::testing::ReadFile(dir_ / "logs" / "diskStat.log");
  // A NULL temperature matches neither comparison, so rows without a reading are not counted as
  // out of range. The same holds for NULL rates below.
  EXPECT_EQ(rows("SELECT count(*) FROM disk_stats WHERE temperature < 30 OR temperature > 45"), 0);
  EXPECT_EQ(rows("SELECT count(*) FROM disk_stats WHERE write_kbytes_per_second < 0 OR read_kbytes_per_second < 0"), 0);

  auto now = sql_->QueryRow(ctx, "SELECT extract(epoch FROM date_trunc('minute', now()))::bigint");
  ASSERT_TRUE(now && *now);
  const std::int64_t minute = *(**now)[0].Int();
  // The write was seen within a 60-second wait, so starting two minutes back still covers it, and
  // ending two minutes ahead leaves room for the minute to turn before the requests are made.
  const std::string window = fmt::format("start={}&end={}&interval=60", minute - 120, minute + 120);
  auto disks = Call("GET", "/v2/systems/disk-stats?storagePoolId=p1&" + window, kUna);
  ASSERT_EQ(disks.status, 200) << json::serialize(disks.body);
  const json::object* one = nullptr;
  for (const auto& d : disks.body.at("series").at("disks").as_array())
    if (d.at("slotId") == "1") one = &d.as_object();
  ASSERT_NE(one, nullptr) << json::serialize(disks.body) << "\n" << Rows("SELECT slot_id, serial, storage_pool_ids::text, timestamp::text FROM disk_stats");
  EXPECT_EQ(one->at("serial"), "SIM-DISK-1");
  double most = 0;
  int temperatures = 0;
  // Minutes without a row are null and have to be skipped, as to_number fails on a value that is
  // not a number.
  for (const auto& v : one->at("writeKBPS").as_array())
    if (!v.is_null()) most = std::max(most, v.to_number<double>());
  for (const auto& v : one->at("temperatures").as_array()) {
    if (v.is_null()) continue;
    // Counted because a series made only of nulls would otherwise pass the range checks without
    // testing anything.
    ++temperatures;
    EXPECT_GE(v.to_number<double>(), 30);
    EXPECT_LE(v.to_number<double>(), 45);
  }
  // The minute of the 64 MiB: a second's row of more than 50 MB/s among at most sixty.
  EXPECT_GT(most, 500) << json::serialize(*one);
  EXPECT_GT(temperatures, 0) << json::serialize(*one);

  auto latest = Call("GET", "/v2/systems/storage-pool-io?storagePoolId=p1", kMona);
  ASSERT_EQ(latest.status, 200) << json::serialize(latest.body);
  // The latest sample may well come after the burst, when the rate is back to 0, so only a
  // negative value is wrong here.
  EXPECT_GE(latest.body.at("writeKBPS").to_number<double>(), 0);
  EXPECT_GE(latest.body.at("timestamp").to_number<double>(), static_cast<double>(minute - 120)) << json::serialize(latest.body);

  // This v1 route wraps its answer in "data", which the v2 routes above do not.
  auto history = Call("GET", "/v1/systems/storage-io-stats?storagePoolId=p1&" + window, kMona);
  ASSERT_EQ(history.status, 200) << json::serialize(history.body);
  double written = 0;
  for (const auto& v : history.body.at("data").at("series").at("writeKBPS").as_array())
    if (!v.is_null()) written = std::max(written, v.to_number<double>());
  // Averaged over sixty one-second rows, the burst still gives 65,536 / 60, about 1092, so 500
  // leaves a margin.
  EXPECT_GT(written, 500) << json::serialize(history.body);
}

TEST_F(SystemE2E, FanProfileNetworkThroughputAndConnections) {
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna("5a2d6c1e-7b3f-4e8a-9c0d-1f2e3a4b5c6d"));
  auto fan = Http("GET", "/v2/systems/fan-control", kUna);
  ASSERT_TRUE(fan && fan->status == 200) << (fan ? fan->body : fan.error().message());
  EXPECT_EQ(json::parse(fan->body).at("availableProfiles"), json::parse(R"(["default", "quiet", "cooling"])"));
  // The body is valid, so the refusal can only be due to the user.
  auto refused = Http("PUT", "/v2/systems/fan-control", kUna, R"({"profile": "quiet"})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403) << refused->body;
  // Sent by Mona, so the 400 is about the value: profile names are matched with their case, and
  // "Quiet" is not "quiet".
  auto wrong = Http("PUT", "/v2/systems/fan-control", kMona, R"({"profile": "Quiet"})");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 400) << wrong->body;
  auto set = Http("PUT", "/v2/systems/fan-control", kMona, R"({"profile": "quiet"})");
  ASSERT_TRUE(set && set->status == 200) << (set ? set->body : set.error().message());
  EXPECT_EQ(json::parse(set->body), json::parse(R"({"profile": "quiet"})"));
  // Read back in a separate request, which shows that the profile was kept and not merely echoed.
  EXPECT_EQ(json::parse(Http("GET", "/v2/systems/fan-control", kUna)->body).at("currentProfile"), "quiet");

  // The network's throughput follows the host's counters (loopback and containers left out).
  ASSERT_TRUE(sim_->Ctl({{"cmd", "net.traffic"}, {"interface", "lo"}, {"rx", 1 << 30}}));
  auto first = Http("GET", "/v2/systems/network-io", kUna);
  ASSERT_TRUE(first && first->status == 200) << (first ? first->body : first.error().message());
  EXPECT_EQ(json::parse(first->body).at("receiveKBPS").to_number<double>(), 0.0) << first->body;
  bool moved = false;
  // A rate needs counters that grow between two readings, so each turn adds traffic again instead
  // of relying on one burst. A hundred turns of 200 ms give it at least 20 seconds.
  for (int i = 0; i < 100 && !moved; ++i) {
    ASSERT_TRUE(sim_->Ctl({{"cmd", "net.traffic"}, {"interface", "eth0"}, {"rx", 1 << 20}, {"tx", 1 << 10}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto got = Http("GET", "/v2/systems/network-io", kUna);
    ASSERT_TRUE(got && got->status == 200);
    moved = json::parse(got->body).at("receiveKBPS").to_number<double>() > 0;
  }
  EXPECT_TRUE(moved);

  auto connections = Http("GET", "/v2/systems/active-connections", kUna);
  ASSERT_TRUE(connections && connections->status == 200) << (connections ? connections->body : "");
  const auto counts = json::parse(connections->body).as_object();
  // Only the presence of the keys is checked, since the number of open connections varies from
  // moment to moment.
  for (const char* key : {"web", "identity", "fileServices"}) EXPECT_TRUE(counts.contains(key)) << connections->body;
  auto device = Http("GET", "/v2/systems/device-info", kUna);
  ASSERT_TRUE(device && device->status == 200) << (device ? device->body : "");
  EXPECT_FALSE(json::parse(device->body).at("sfpAggregation").as_bool());
  // Without storagePoolId this route answers 400, whereas disk-stats can be asked without one.
  // Mona sends it, so that missing rights are not the cause.
  auto io = Http("GET", "/v2/systems/storage-pool-io", kMona);
  ASSERT_TRUE(io);
  EXPECT_EQ(io->status, 400);
}

}  // namespace
}  // namespace tavix::cmd
