/*
 * Checks both lookups against a migrated database and a temporary host root. The fixture adds one
 * profile for each way a personal drive can be found, plus one shared drive, and the tests compare
 * full paths below the pool's service folder. Each test mixes known ids with a fresh one to see
 * that helpers and `missing` come back together.
 */
#include "internal/utils/path_helpers.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/drives/permission.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/codec.h"

namespace tavix::utils {
namespace {

namespace fs = std::filesystem;

std::string S(const model::Uuid& id) { return tvorm::ToString(id); }

// SetUp runs in a fixed order: the base class first, since the rows need its database, then the
// host root and the pool resolver, and only then the service path that the expected paths start
// with.
class PathHelperMapTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // The rows below are all there is, whatever earlier tests added.
    ClearDrivesAndUsers();
    tvpath::SetHostRoot(host_.path().string());
    tvpath::InitMultiPool(tvpath::NewServicePathDB(Db()), [] { return pellix::Result<std::string>(std::string(kPool)); });
    srv_ = tvpath::GetServicePathByStoragePoolID(kPool).String();
    for (auto* id : {&ann_, &gone_, &kept_, &nameless_, &team_}) *id = tvorm::NewUuid();
    // Of these four profiles only the first gets a user below, so the others have to be found by
    // their own name, which the last one lacks.
    Exec("INSERT INTO policies (id, name, type, enable, quota, storage_pool_id) VALUES "
         "($1::uuid, 'p-ann', 'personal', true, 1, $5), ($2::uuid, 'gone', 'personal', true, 1, $5), "
         "($3::uuid, 'kept', 'personal', true, 1, $5), ($4::uuid, '', 'personal', true, 1, $5)",
         S(ann_), S(gone_), S(kept_), S(nameless_), std::string(kPool));
    Exec("INSERT INTO users (id, username, applied_policy_id) VALUES ($1::uuid, 'ann', $2::uuid)", S(tvorm::NewUuid()),
         S(ann_));
    // The name and the on-disk name differ on purpose, so a path built from the wrong one fails
    // the test.
    Exec("INSERT INTO shared_drives (id, quota, type, name, on_disk_name, storage_pool_id) VALUES "
         "($1::uuid, 1, 'shared', 'Team', 'team-dir', $2)",
         S(team_), std::string(kPool));
    fs::create_directories(srv_ + "/homes/kept");  // a removed user's drive still in place
  }
  // The host root outlives the fixture, so without this reset later tests in the process would
  // still point at its temporary folder.
  void TearDown() override { tvpath::SetHostRoot("/"); }

  static constexpr std::string_view kPool = "3f0c2b1e-8a7d-4e55-9a51-0d6c1b2f4a10";
  const pellix::Context ctx_ = pellix::Context::Background();
  pellix::testing::TempDir host_{"helper-map"};
  std::string srv_;
  model::Uuid ann_, gone_, kept_, nameless_, team_;
};

TEST_F(PathHelperMapTest, PersonalDrives) {
  const model::Uuid unknown = tvorm::NewUuid();
  const model::Uuid ids[] = {ann_, gone_, kept_, unknown};
  auto got = GetPersonalDrivePathHelperMap(ctx_, *Db(), ids);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->helpers.size(), 3u);
  EXPECT_EQ(got->helpers.at(ann_).DriveFullPath(), srv_ + "/homes/ann");
  EXPECT_EQ(got->helpers.at(kept_).DriveFullPath(), srv_ + "/homes/kept");
  // SetUp makes no folder for this drive in either place: its absence from homes is enough to give
  // the trash path.
  EXPECT_EQ(got->helpers.at(gone_).DriveFullPath(), srv_ + "/.trashcan/homes/gone");
  ASSERT_TRUE(got->missing.has_value());
  EXPECT_TRUE(pellix::Is(*got->missing, drives::kDriveNotFound));
  EXPECT_NE(got->missing->message().find(S(unknown)), std::string::npos);

  // The valid id comes first, which shows that one nameless profile fails the call even after a
  // helper was built.
  const model::Uuid with_nameless[] = {ann_, nameless_};
  auto invalid = GetPersonalDrivePathHelperMap(ctx_, *Db(), with_nameless);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "invalid personal drive");
}

TEST_F(PathHelperMapTest, SharedDrives) {
  const model::Uuid unknown = tvorm::NewUuid();
  const model::Uuid ids[] = {team_, unknown};
  auto got = GetSharedDrivePathHelperMap(ctx_, *Db(), ids);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->helpers.size(), 1u);
  EXPECT_EQ(got->helpers.at(team_).FileFullPath(), srv_ + "/team-dir/.data");
  ASSERT_TRUE(got->missing.has_value());
  EXPECT_TRUE(pellix::Is(*got->missing, drives::kDriveNotFound));

  // A span of length 1 leaves out the unknown id.
  auto all_found = GetSharedDrivePathHelperMap(ctx_, *Db(), std::span<const model::Uuid>(ids, 1));
  ASSERT_TRUE(all_found);
  EXPECT_FALSE(all_found->missing.has_value());
}

}  // namespace
}  // namespace tavix::utils
