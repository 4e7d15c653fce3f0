// Legacy resource paths against drives and users seeded in a real PostgreSQL.
#include "internal/api/urlpath.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/model/modeltest/modeltest.h"
#include "internal/tvpath/servicepath.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api {
namespace {

// Must stay equal to the 'Team' id written out in the SQL text of SetUp, or the "drives/<id>"
// cases find no drive.
constexpr const char* kTeamID = "0d5b1c52-6a34-4f0e-9a51-3f2f2b9c7e01";

// Seeds a pool, two shared drives, a policy and the user alice, then points the path resolver at
// that database. The resolver is state outside the fixture, so TearDown has to reset it for tests
// that run later.
class URLPathTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    // Runs first, because the lines below already use Db().
    MigratedTest::SetUp();
    auto st = Db()->Acquire(ctx_);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE(st->ExecScript(R"sql(
      INSERT INTO storage_pools (id, number, prefer_raid_level) VALUES ('p1', 1, 'raid1');
      INSERT INTO shared_drives (id, quota, name, on_disk_name, type, acl_type, storage_pool_id) VALUES
        ('0d5b1c52-6a34-4f0e-9a51-3f2f2b9c7e01', 0, 'Team', 'team_dir', 'shared', 'rbac', 'p1'),
        (gen_random_uuid(), 0, 'Dots', '..', 'shared', 'rbac', 'p1');
      INSERT INTO policies (id, name, storage_pool_id) VALUES ('00000000-0000-4000-8000-000000000001', 'gold', 'p1');
      INSERT INTO users (id, username, applied_policy_id) VALUES
        (gen_random_uuid(), 'alice', '00000000-0000-4000-8000-000000000001');
    )sql"));
    // SetHostRoot also puts the default resolver back, which is what TearDown uses it for, so
    // InitMultiPool has to come after it.
    tvpath::SetHostRoot("/");
    tvpath::InitMultiPool(tvpath::NewServicePathDB(Db()), [] { return pellix::Result<std::string>("p1"); });
    // Made anew for each test, on the database that was just seeded.
    drives_ = std::make_unique<drives::Drives>(Db(), drives::NoGroups());
  }
  void TearDown() override {
    tvpath::SetHostRoot("/");  // back to the default resolver
    MigratedTest::TearDown();
  }

  pellix::Context ctx_ = pellix::Context::Background();
  std::unique_ptr<drives::Drives> drives_;
};

// Resolves each path as alice against the seeded rows. A success is compared by its full path on
// disk and its snapshot id, a failure by its exact text, so changing a message in ParseURLPath
// breaks this table.
TEST_F(URLPathTest, DrivePartsRootsAndSnapshots) {
  const std::string srv = "/volume/p1/.srv/.tavix-drive";
  struct Case {
    std::string path;
    std::string want;  // the file path on disk, or the failure's text
    // Stays empty for cases without a snapshot, so they also check that no snapshot id is set on a
    // live or trash path.
    std::string snapshot = {};
  } cases[] = {
      {"///mydrive", srv + "/homes/alice/.data"},
      {"mydrive/docs/a.txt", srv + "/homes/alice/.data/docs/a.txt"},
      {"trash/mydrive/a/../b", srv + "/homes/alice/.trashcan/b"},
      {"shared/Team/x", srv + "/team_dir/.data/x"},
      {"snapshot/shared/Team/S1/docs", srv + "/.snapshot/team_dir/S1/.data/docs", "S1"},
      {"snapshot/mydrive/S2", srv + "/.snapshot/homes/alice/S2/.data", "S2"},
      {std::string("drives/") + kTeamID + "/files/a/b", srv + "/team_dir/.data/a/b"},
      {std::string("trash/drives/") + kTeamID + "/files", srv + "/team_dir/.trashcan"},
      // Hostile paths: ".." stops at the drive's root, encoded slashes stay part of one
      // name, and a stored folder name that is not one plain name cannot climb out.
      {"mydrive/../../../etc/passwd", srv + "/homes/alice/.data/etc/passwd"},
      {"trash/mydrive/..", srv + "/homes/alice/.trashcan"},
      {"mydrive/a%2F..%2F..%2Fetc", srv + "/homes/alice/.data/a%2F..%2F..%2Fetc"},
      {"shared/Dots/x", srv + "/_/.data/x"},
      // Failures, in the order the steps meet them.
      {"", "empty url path"},
      {"///", "empty url path"},
      {"trash", "invalid drive type"},
      {"snapshot/trash/mydrive/S1", "invalid drive type"},
      {"home/alice", "invalid drive type"},
      {"drives", "missing drive id"},
      {std::string("drives/") + kTeamID, "unexpected segment after drive id"},
      {std::string("drives/") + kTeamID + "/children", "unexpected segment after drive id"},
      {"drives/5a0f2d1e-0000-4000-8000-000000000000/files", "get drive failed"},
      {"drives/not-a-uuid/files", "get drive failed"},
      {std::string("drives/") + kTeamID + "%2Ffiles/a", "get drive failed"},
      {"shared", "missing shared drive name"},
      {"shared/Nobody/x", "get drive path failed"},
      {"shared/../x", "get drive path failed"},
      {"shared/Team%2F..%2FDots/x", "get drive path failed"},
      {"snapshot/mydrive", "missing snapshot id"},
      {"snapshot/mydrive/../x", "invalid snapshot id"},
      {"snapshot/shared/Team/./x", "invalid snapshot id"},
      {"snapshot/shared/Team/-rf/x", "invalid snapshot id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = ParseURLPath(ctx_, *drives_, "alice", c.path);
    // The first character of the expectation picks the branch: disk paths begin with "/", and none
    // of the failure texts does.
    if (c.want.starts_with("/")) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->String(), c.want);
      EXPECT_EQ(got->SnapshotID(), c.snapshot);
    } else {
      ASSERT_FALSE(got) << got->String();
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

// Tries a name with no row, an empty name and a name holding "..". All three must end in the same
// text, so the answer does not tell the cases apart.
TEST_F(URLPathTest, PersonalDriveOfAUserWithoutOne) {
  for (const char* user : {"bob", "", "../alice"}) {
    auto got = ParseURLPath(ctx_, *drives_, user, "mydrive/a");
    ASSERT_FALSE(got) << user;
    EXPECT_EQ(got.error().message(), "get drive path failed");
  }
}

// Resolves one shared drive twice, with a snapshot first and live second. If both results shared
// one drive path object, the "S1" set for the first could show up in the second.
TEST_F(URLPathTest, EachCallHasItsOwnDrivePath) {
  auto snap = ParseURLPath(ctx_, *drives_, "alice", "snapshot/shared/Team/S1/a");
  auto live = ParseURLPath(ctx_, *drives_, "alice", "shared/Team/a");
  ASSERT_TRUE(snap && live);
  EXPECT_EQ(snap->SnapshotID(), "S1");
  EXPECT_EQ(live->SnapshotID(), "");
  EXPECT_FALSE(snap->Equals(&*live));
}

}  // namespace
}  // namespace tavix::api

namespace tavix::api {
namespace {

// Covers plain text, escapes, UTF-8 bytes and refusals. In "a%2520b" the "%25" becomes "%", and
// the "20" behind it must stay as text instead of being read as a new escape.
TEST(DecodeFilePathParam, DecodesOnceAndRefusesBrokenEscapesAndNul) {
  struct Case {
    std::string raw;
    std::optional<std::string> want;  // nullopt: refused
  };
  const std::vector<Case> cases = {
      {"docs", "docs"},
      {"docs%2Fsub", "docs/sub"},
      {"a%2520b", "a%20b"},  // decoded once only
      {"caf%C3%A9", "caf\xC3\xA9"},
      {"", ""},
      // Longer than a short string's own storage.
      {"docs%2Fsub%2F..%2Fsub%2F..%2Fsub%2F..%2Fsub", "docs/sub/../sub/../sub/../sub"},
      {"bad%2", std::nullopt},
      {"bad%zz", std::nullopt},
      {"nul%00byte", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = DecodeFilePathParam(c.raw);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      // Only the refusal is checked here; the wording of the error is left open.
      EXPECT_FALSE(got);
    }
  }
}

}  // namespace
}  // namespace tavix::api
