// The drive resolver over the daemon's drive facade and real drive rows.
#include <gtest/gtest.h>

#include "internal/drives/drives.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/tvpath/drivepath.h"
#include "internal/tvpath/tvpathtest.h"
#include "internal/xqsbackup/resolver.h"
#include "internal/xqsbackup/writer.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::xqsbackup {
namespace {

// Each test runs on a migrated database, with the host root moved to a temporary directory and a
// fake pool lookup that answers "p1", the pool of the rows inserted below.
class DriveSourceTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    tvpath::SetHostRoot(host.path().string());
    tvpath::InitMultiPool(std::make_shared<tvpath::tvpathtest::FakeLookups>(),
                          [] { return pellix::Result<std::string>(std::string("p1")); });
  }
  void TearDown() override {
    // The host root is set through a free function and outlives the fixture object, so it is put
    // back for whatever runs next in the process.
    tvpath::SetHostRoot("/");
    MigratedTest::TearDown();
  }
  // Name and on-disk name share the first eight characters of the id: an id starting 0a1b2c3d
  // gives "Team 0a1b2c3d" and "team_0a1b2c3d", which the tests rebuild to check the result.
  std::string AddSharedDrive(bool nfs) {
    const std::string id = tvorm::ToString(tvorm::NewUuid());
    Exec("INSERT INTO shared_drives (id, quota, storage_pool_id, name, on_disk_name, nfs_isolated) "
         "VALUES ($1::uuid, 0, 'p1', $2, $3, $4)",
         id, "Team " + id.substr(0, 8), "team_" + id.substr(0, 8), nfs);
    return id;
  }
  pellix::testing::TempDir host{"xqs-host"};
  pellix::Context ctx = pellix::Context::Background();
  std::shared_ptr<const drives::Drives> facade = std::make_shared<const drives::Drives>(Db(), drives::NoGroups());
};

TEST_F(DriveSourceTest, SharedDrivesResolveToTheirDataRoot) {
  const std::string id = AddSharedDrive(false);
  // Counts calls of the lock callback; the expectation of 0 below pins that resolving a drive does
  // not run the lock check by itself.
  int lock_checks = 0;
  auto resolver = *DrivesResolver::New(NewDrivesFacadeSource(facade, [&](const tvpath::DrivePath&) {
                                         ++lock_checks;
                                         return pellix::Result<bool>(false);
                                       }),
                                       nullptr);
  auto got = resolver->ResolveDrive(ctx, *tvorm::ParseUuid(id));
  ASSERT_FALSE(got.err) << got.err->message();
  EXPECT_EQ(got.resolution.type, "shared");
  EXPECT_EQ(got.resolution.display_name, "Team " + id.substr(0, 8));
  EXPECT_TRUE(got.resolution.root_path.ends_with("/team_" + id.substr(0, 8) + "/.data")) << got.resolution.root_path;
  EXPECT_TRUE(got.resolution.root_path.starts_with(host.path().string())) << got.resolution.root_path;
  EXPECT_EQ(lock_checks, 0);
  EXPECT_EQ(resolver->LookupDriveName(ctx, *tvorm::ParseUuid(id)), "Team " + id.substr(0, 8));
}

TEST_F(DriveSourceTest, MissingAndIsolatedDrives) {
  // No lock callback is needed here, since neither resolving nor the name lookup reaches it.
  auto resolver = *DrivesResolver::New(NewDrivesFacadeSource(facade, nullptr), nullptr);
  auto missing = resolver->ResolveDrive(ctx, tvorm::NewUuid());
  ASSERT_TRUE(missing.err);
  // This sentinel is found in the enclosing namespaces, not in drives, so the check covers the
  // translation from the facade's error as well.
  EXPECT_TRUE(pellix::Is(*missing.err, kDriveNotFound)) << missing.err->message();
  EXPECT_EQ(resolver->LookupDriveName(ctx, tvorm::NewUuid()), std::nullopt);
  auto isolated = resolver->ResolveDrive(ctx, *tvorm::ParseUuid(AddSharedDrive(true)));
  ASSERT_TRUE(isolated.err);
  EXPECT_TRUE(pellix::Is(*isolated.err, kDriveNFSIsolated)) << isolated.err->message();
  // A refused isolated drive still reports its type, but no root path that a caller could go on to
  // read.
  EXPECT_EQ(isolated.resolution.root_path, "");
  EXPECT_EQ(isolated.resolution.type, "shared");
}

}  // namespace
}  // namespace tavix::xqsbackup
