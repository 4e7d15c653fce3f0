// Snapshot space figures (the retry, the per-pool requests, the simulator's configuration
// service) and the deferred-deletion names.
#include "internal/tvdc/snapshot/snapshot.h"

#include <fstream>
#include <set>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "internal/tvpath/servicepath.h"
#include "pellix/testing/eventually.h"
#include "sim/testing/sim.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::tvdc::snapshot {
namespace {

// This context does not end, so tests that use it see the retries run their full course.
const auto kCtx = pellix::Context::Background();

// Answers from a script of outcomes, one per request, and records the paths asked.
class ScriptedSource final : public CoverageSource {
 public:
  // Retries use up entries too: a request that fails twice and then succeeds needs three.
  std::vector<pellix::Result<std::vector<Coverage>>> script;
  std::vector<std::vector<std::string>> asked;
  pellix::Result<std::vector<Coverage>> SnapshotCoverage(const pellix::Context&,
                                                         const std::vector<std::string>& paths) override {
    asked.push_back(paths);
    // The paths were recorded just before, so asked.size() is this request's number counted from
    // 1. A request beyond the script fails instead of reading past its end.
    if (asked.size() > script.size()) return pellix::Failf("no answer scripted");
    return script[asked.size() - 1];
  }
};

// Drive names to pools and folders, as the database would give them.
class TwoPoolDB final : public tvpath::ServicePathDB {
 public:
  // Finance and Archive share pool p1 while Media lies in p2, so one call can show both the
  // grouping within a pool and the split between pools.
  pellix::Result<SharedDriveLocation> GetSharedDriveLocationByName(std::string_view name) override {
    if (name == "Finance") return SharedDriveLocation{"p1", "finance"};
    if (name == "Media") return SharedDriveLocation{"p2", "media"};
    if (name == "Archive") return SharedDriveLocation{"p1", "archive"};
    return pellix::Fail(pellix::Error(pellix::kNotFound));
  }
  pellix::Result<std::string> GetSharedDriveNameByLocation(std::string_view, std::string_view) override {
    return pellix::Fail(pellix::Error(pellix::kNotFound));
  }
  // The user's pool is p2, while the fixture's minimum pool is p1, so a path under p2 shows that
  // the pool came from this lookup.
  pellix::Result<std::string> GetStoragePoolIDByPersonalDriveUsername(std::string_view name) override {
    if (name == "alice") return std::string("p2");
    return pellix::Fail(pellix::Error(pellix::kNotFound));
  }
  pellix::Result<std::string> GetStoragePoolIDByPolicyName(std::string_view) override {
    return pellix::Fail(pellix::Error(pellix::kNotFound));
  }
  pellix::Result<std::string> GetStoragePoolIDBySharedDriveName(std::string_view) override {
    return pellix::Fail(pellix::Error(pellix::kNotFound));
  }
};

class SnapshotFigures : public ::testing::Test {
 protected:
  void SetUp() override {
    tvpath::SetHostRoot("/");
    tvpath::InitMultiPool(std::make_shared<TwoPoolDB>(), []() -> pellix::Result<std::string> { return std::string("p1"); });
    // The policy holds a plain pointer; clock is a member of the same fixture, so it lives as long
    // as the policy does. The other settings stay at their defaults, three attempts among them.
    policy.clock = &clock;
  }
  void TearDown() override { tvpath::SetHostRoot("/"); }
  pellix::clock::FakeClock clock;
  RetryPolicy policy;
  ScriptedSource source;
};

TEST_F(SnapshotFigures, ARequestIsTriedThreeTimesWithGrowingJitteredWaits) {
  // The success is in the third and last place the default policy reaches.
  source.script = {pellix::Failf("busy 1"), pellix::Failf("busy 2"), std::vector<Coverage>{{7, 3}}};
  auto got = GetDriveSingleSnapshotStorageInfo(kCtx, source, "/volume/p1/.srv/.tavix-drive/team", policy);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->protected_bytes, 7);
  EXPECT_EQ(got->unprotected_bytes, 3);
  const auto waits = clock.Sleeps();
  // Three tries have two waits between them: none before the first try and none after the success.
  ASSERT_EQ(waits.size(), 2u);
  // 0.5 s and 0.75 s, each drawn between half and one and a half of it.
  EXPECT_GE(waits[0], std::chrono::milliseconds(250));
  EXPECT_LE(waits[0], std::chrono::milliseconds(750));
  // The second wait starts from 500 ms * 1.5 = 750 ms, and half of that either way gives 375 to
  // 1125 ms. The two ranges overlap, so the second wait may be the shorter one and the test does
  // not compare them.
  EXPECT_GE(waits[1], std::chrono::milliseconds(375));
  EXPECT_LE(waits[1], std::chrono::milliseconds(1125));

  ScriptedSource failing;
  // The fourth entry would succeed, so a try too many would show up as a success.
  failing.script = {pellix::Failf("busy 1"), pellix::Failf("busy 2"), pellix::Failf("busy 3"), std::vector<Coverage>{}};
  auto failed = RequestCoverage(kCtx, failing, {"/a"}, policy);
  ASSERT_FALSE(failed);
  // The error is that of the last try, with nothing added to its text.
  EXPECT_EQ(failed.error().message(), "busy 3");
  EXPECT_EQ(failing.asked.size(), 3u);
}

TEST_F(SnapshotFigures, AnEndedContextStopsTheWaits) {
  source.script = {pellix::Failf("busy 1"), std::vector<Coverage>{{1, 1}}};
  auto [ctx, cancel] = pellix::WithCancel(kCtx);
  // Cancelled before the call, yet one request is still expected: the loop itself meets the
  // context only when it waits. The scripted success in second place is never reached.
  cancel();
  EXPECT_FALSE(RequestCoverage(ctx, source, {"/a"}, policy));
  EXPECT_EQ(source.asked.size(), 1u);
}

TEST_F(SnapshotFigures, ASinglePathWithoutARecordIsMissingCoverage) {
  // One entry is enough, because an empty list counts as an answer and is not tried again.
  source.script = {std::vector<Coverage>{}};
  auto got = GetDriveSingleSnapshotStorageInfo(kCtx, source, "/a", policy);
  ASSERT_FALSE(got);
  EXPECT_TRUE(pellix::Is(got.error(), kMissingCoverage));
  EXPECT_EQ(got.error().message(), "missing target coverage info");
}

TEST_F(SnapshotFigures, DrivesAreAskedOncePerPoolAndAnsweredByPosition) {
  // Pool p1 first (map order): Finance, Archive; then p2: Media. The p1 reply is one short.
  source.script = {std::vector<Coverage>{{10, 1}}, std::vector<Coverage>{{30, 3}, {99, 9}}};
  // Archive comes after Media here but travels in the first request, behind Finance, because both
  // lie in p1. Gone fails to resolve and takes up no position in any request.
  auto got = GetSharedDrivesStorageInfo(kCtx, source, {"Finance", "Gone", "Media", "Archive"}, policy);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(source.asked.size(), 2u);
  EXPECT_EQ(source.asked[0], (std::vector<std::string>{"/volume/p1/.srv/.tavix-drive/finance",
                                                       "/volume/p1/.srv/.tavix-drive/archive"}));
  EXPECT_EQ(source.asked[1], (std::vector<std::string>{"/volume/p2/.srv/.tavix-drive/media"}));
  ASSERT_EQ(got->size(), 2u) << "Archive had no record, Gone no drive";
  EXPECT_EQ(got->at("Finance").protected_bytes, 10);
  // Media takes the first record of the p2 answer, {30, 3}; {99, 9} has no path at its position
  // and is ignored.
  EXPECT_EQ(got->at("Media").unprotected_bytes, 3);

  ScriptedSource personal;
  personal.script = {std::vector<Coverage>{{5, 6}}};
  auto mine = GetPersonalDrivesStorageInfo(kCtx, personal, {"alice", "bob"}, policy);
  ASSERT_TRUE(mine) << mine.error().message();
  // The unknown user bob is left out of the request, not sent as an empty path.
  EXPECT_EQ(personal.asked[0], (std::vector<std::string>{"/volume/p2/.srv/.tavix-drive/homes/alice"}));
  EXPECT_EQ(mine->at("alice").unprotected_bytes, 6);
}

TEST_F(SnapshotFigures, OneFailedPoolFailsTheWholeAnswer) {
  // With a single attempt, each pool uses exactly one entry of the script; with retries the p2
  // failure would be followed by "no answer scripted".
  policy.attempts = 1;
  source.script = {std::vector<Coverage>{{1, 1}}, pellix::Failf("pool p2 unreachable")};
  auto got = GetSharedDrivesStorageInfo(kCtx, source, {"Finance", "Media"}, policy);
  // The p1 request had already succeeded, but its figures for Finance are not handed out.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "pool p2 unreachable");
}

// Runs the client-backed source against the simulator over a unix socket, where the scripted
// source stands in elsewhere. It follows one drive through a write, a snapshot and a second write,
// then checks the order of a two-path answer.
TEST(SnapshotCoverageOfTheConfigurationService, HeldAndUnheldBytesOfEachPathInOrder) {
  tavsim::testing::Options options;
  options.state = {{"pools", boost::json::array{boost::json::object{{"id", "p1"}}}}};
  auto sim = tavsim::testing::Sim::Start(std::move(options));
  ASSERT_TRUE(sim) << sim.error().message();
  auto [client, st] = drive_config::client::NewClient("unix", (*sim)->Socket("configsvc"));
  ASSERT_TRUE(st) << st.error().message();
  const std::string srv = (*sim)->sandbox() + "/volume/p1/.srv/.tavix-drive";
  ASSERT_TRUE(client->DriveWorkspaceInit(kCtx, srv, "drive", "drive"));
  ASSERT_TRUE(client->DriveCreate(kCtx, srv + "/team", "drive", "drive"));
  ASSERT_TRUE(client->DriveCreate(kCtx, srv + "/empty", "drive", "drive"));
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before any figures are asked for.
  std::ofstream(srv + "/team/a.bin") << std::string(1000, 'a');
  auto source = NewClientSource(client);
  auto first = [&] {
    auto got = RequestCoverage(kCtx, *source, {srv + "/team"});
    // A failure or a wrong number of records becomes {-1, -1}, which equals none of the expected
    // figures, so the polling below goes on instead of reading a missing record.
    return got && got->size() == 1 ? got->front() : Coverage{-1, -1};
  };
  // Polled, so that a delay between the write and the figures does not fail the test. No snapshot
  // exists yet, so all 1000 bytes are unprotected.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return first() == Coverage{0, 1000}; })) << first().unprotected_bytes;
  ASSERT_TRUE(client->DriveSnapshotTake(kCtx, srv + "/team", "s1"));
  std::ofstream(srv + "/team/b.bin") << std::string(500, 'b');
  // The snapshot holds the 1000 bytes of a.bin; b.bin was written after it, so its 500 bytes are
  // held by none.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return first() == Coverage{1000, 500}; }))
      << first().protected_bytes << " " << first().unprotected_bytes;

  // Asked in the reverse of the order in which the drives were created, so the records must follow
  // the request's order to match.
  auto both = RequestCoverage(kCtx, *source, {srv + "/empty", srv + "/team"});
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_EQ(*both, (std::vector<Coverage>{{0, 0}, {1000, 500}}));
  // The default policy would repeat this failure with real waits in between, as no fake clock is
  // set here.
  EXPECT_FALSE(RequestCoverage(kCtx, *source, {srv + "/missing"}, {.attempts = 1}));
  client.reset();
  EXPECT_TRUE((*sim)->Stop());
}

TEST(DeferredDeletionNames, TheFourShapesAndAFreshNonceEachTime) {
  const auto id = *tvorm::ParseUuid("3f2504e0-4f89-11d3-9a0c-0305e82c3301");
  const auto a = DeferredDeletionName(false, true, id);
  const auto b = DeferredDeletionName(false, true, id);
  EXPECT_NE(a, b);
  // "user" is 4 characters, each id 36 and the two underscores 1 each: 4 + 1 + 36 + 1 + 36 = 78.
  // With "sd" it is 76, and "p_" adds 2 to either.
  EXPECT_EQ(a.size(), 78u);
  EXPECT_TRUE(a.starts_with("user_3f2504e0-4f89-11d3-9a0c-0305e82c3301_")) << a;
  // The nonce starts after "user_", the drive id and an underscore: 5 + 36 + 1 = 42.
  const auto nonce = tvorm::ParseUuid(a.substr(42));
  ASSERT_TRUE(nonce);
  EXPECT_EQ(nonce->version(), boost::uuids::uuid::version_random_number_based);
  EXPECT_EQ(DeferredDeletionName(false, false, id).size(), 76u);
  const auto marked = DeferredDeletionName(true, false, id);
  EXPECT_EQ(marked.size(), 78u);
  EXPECT_TRUE(marked.starts_with("p_sd_3f2504e0-4f89-11d3-9a0c-0305e82c3301_")) << marked;
  EXPECT_EQ(DeferredDeletionName(true, true, id).size(), 80u);
  EXPECT_EQ(DeferredDeletionName(true, true, tvorm::kNilUuid), "");
}

TEST(DeferredDeletionNames, ParsedBackOrRefused) {
  const std::string id = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
  const std::string nonce = "9b2c1f0e-0000-4000-8000-000000000001";
  const auto uuid = *tvorm::ParseUuid(id);
  // The values of want stand in the order marked, personal, drive_id, valid.
  struct Case {
    std::string name;
    DeferredDeletion want;
  };
  // Rows of two parts or fewer give the all-default result, while refused rows of four parts still
  // come back marked. Empty parts count as well: the last row splits into an empty mark, an empty
  // kind, the id and an empty nonce, and it is the nil id that refuses it.
  const std::vector<Case> cases{
      {"user_" + id + "_" + nonce, {false, true, uuid, true}},
      {"p_sd_" + id + "_" + nonce, {true, false, uuid, true}},
      {"p_user_" + id + "_" + nonce, {true, true, uuid, true}},
      {"x_user_" + id + "_" + nonce, {true, true, uuid, true}},  // any fourth-from-last part marks
      {"vol_" + id + "_" + nonce, {false, false, uuid, true}},  // an unknown kind is a shared drive
      {"sd_" + id + "_odd_nonce_", {true, false, tvorm::kNilUuid, false}},  // four parts: the id part is "odd"
      {"sd_{3F2504E0-4F89-11D3-9A0C-0305E82C3301}_" + nonce, {false, false, uuid, true}},
      {"sd_3f2504e04f8911d39a0c0305e82c3301_" + nonce, {false, false, uuid, true}},
      {"sd_urn:uuid:" + id + "_" + nonce, {false, false, uuid, true}},
      {"sd_" + id, {}},
      {"plain", {}},
      {"sd_not-a-uuid_" + nonce, {false, false, tvorm::kNilUuid, false}},
      {"p_sd_not-a-uuid_" + nonce, {true, false, tvorm::kNilUuid, false}},
      // The nil id names no drive (the maker never writes it), however it is spelt.
      {"sd_00000000-0000-0000-0000-000000000000_" + nonce, {false, false, tvorm::kNilUuid, false}},
      {"__00000000000000000000000000000000_", {true, false, tvorm::kNilUuid, false}},
  };
  for (const auto& c : cases) {
    // Adds the name to any failure message, since all rows share one expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseDeferredDeletionName(c.name), c.want);
  }
  // What the maker writes, the parser reads.
  EXPECT_EQ(ParseDeferredDeletionName(DeferredDeletionName(true, true, uuid)), (DeferredDeletion{true, true, uuid, true}));
}

}  // namespace
}  // namespace tavix::tvdc::snapshot
