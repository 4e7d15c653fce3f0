/*
 * Runs the snapshot-resource routes against a migrated database, real folders under a temporary
 * host root and request files from the testdata directory. SetUp seeds rows and files, builds one
 * Deps and registers the routes on a router. A test then changes that Deps or a table, plays a
 * request file with RunFile and checks the disk and the recorded notices. The routes share the
 * Deps by pointer, so a member replaced after SetUp counts from the next request on.
 */
#include "internal/api/snapshots/resources/resources.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/api/apitest/apitest.h"
#include "internal/api/snapshots/resources/quiet_deps_test.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/http/router/router.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::snapshots::resources {
namespace {

namespace fs = std::filesystem;
using model::Uuid;

std::string S(const Uuid& id) { return tvorm::ToString(id); }

// Carol's personal drive and the shared drives Team, Kept (write-once) and Found (on a
// found pool), each with a snapshot made by hand on disk, under a host root of the test's
// own; boss is a manager.
class SnapshotResourceRoutes : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    tvpath::SetHostRoot(host_.path().string());
    Exec("INSERT INTO storage_pools (id, number, prefer_raid_level) VALUES ('pool1', 1, 'raid1') ON CONFLICT DO NOTHING");
    for (auto [user, name] : {std::pair{carol_user_, "carol"}, {boss_, "boss"}}) {
      Exec("INSERT INTO users (id, username, status) VALUES ($1::uuid, $2, 'active') ON CONFLICT DO NOTHING", S(user),
           std::string(name));
    }
    Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid) ON CONFLICT DO NOTHING",
         S(model::kManagerGroupID), S(boss_));
    // The policy's id doubles as the id of Carol's personal drive: GetDrive is asked for profile_
    // below, and the request files get it as carolDrive.
    Exec("INSERT INTO policies (id, name, quota, storage_pool_id, enable, type, created_at, updated_at) "
         "VALUES ($1::uuid, 'carol', 5, 'pool1', true, 'personal', now(), now())",
         S(profile_));
    Exec("UPDATE users SET applied_policy_id = $1::uuid WHERE id = $2::uuid", S(profile_), S(carol_user_));
    Exec("DELETE FROM shared_drives WHERE name IN ('Team', 'Kept', 'Found')");
    for (auto [name, worm] : {std::pair{"Team", ""}, {"Kept", R"({"mode":"compliance"})"}, {"Found", ""}}) {
      const Uuid id = tvorm::NewUuid();
      Exec("INSERT INTO shared_drives (id, quota, type, name, on_disk_name, status, storage_pool_id, worm) "
           "VALUES ($1::uuid, 0, 'shared', $2::text, $2::text, 'active', 'pool1', NULLIF($3, '')::jsonb)",
           S(id), std::string(name), std::string(worm));
      ids_[name] = id;
    }
    drives_ = std::make_shared<const drives::Drives>(Db(), drives::NoGroups());
    auto mine = drives_->GetDrive(ctx_, S(profile_));
    ASSERT_TRUE(mine) << mine.error().message();
    carol_ = *mine;
    auto team = drives_->GetDrive(ctx_, S(ids_["Team"]));
    ASSERT_TRUE(team) << team.error().message();
    team_ = *team;
    // The live drives and their snapshots: a/b/c.txt, with "version 1" in the snapshot.
    for (const auto* d : {&carol_, &team_}) {
      // The texts differ so that a later Read tells whether a restoration reached the live drive.
      Put(Live(*d) / "a/b/c.txt", "version 2");
      Put(Snap(*d) / "a/b/c.txt", "version 1");
      Put(Snap(*d) / "top.txt", "top");
    }
    // Links planted in the snapshot: out of the host root, and up into the live drive.
    fs::create_symlink("/etc", Snap(carol_) / "etc");
    fs::create_symlink("../../../../../../", Snap(carol_) / "up");
    Put(host_.path() / "secret.txt", "secret");

    deps_ = std::make_shared<Deps>();
    deps_->log = pellix::logger::Discard();
    deps_->db = Db();
    deps_->drives = drives_;
    deps_->on_found_pool = [](const pellix::Context&, const drives::Drive& d) { return d.name == "Found"; };
    // Reads available_ at each call, so a test can shrink the room after SetUp.
    deps_->available_bytes = [this](const pellix::Context&, const drives::Drive&) -> pellix::Result<std::int64_t> {
      return available_;
    };
    deps_->name_of_uid = [](uid_t) -> pellix::Result<std::string> { return std::string("owner"); };
    deps_->resource_created = [this](const std::string& p) { created_.push_back(p); };
    deps_->resource_updated = [this](const std::string& p) { updated_.push_back(p); };
    activity_ = fileactivity::Service::New({.db = Db(), .drives = drives_});
    resourcestest::QuietCollaborators(*deps_, activity_);
    router_ = pellix::http::router::New("");
    auto api = router_->SubRouter("/api");
    for (auto& r : Routes(deps_)) {
      // Only GET and POST are registered. A route with another method would be left out without an
      // error and needs its own line here.
      if (r.api.method == "GET") api->GET(r.api.path, r.api.handler);
      if (r.api.method == "POST") api->POST(r.api.path, r.api.handler);
    }
  }
  void TearDown() override {
    activity_->Stop();
    // The host root is not part of the fixture and would outlast it, so later tests in the process
    // get "/" back.
    tvpath::SetHostRoot("/");
  }

  fs::path Live(const drives::Drive& d) const { return d.OSPath({}, "/"); }
  // Same OSPath calls as RestoreResource uses for its two roots, so files put here lie where the
  // route looks. The drives share one snapshot id; the drive alone tells their snapshots apart.
  fs::path Snap(const drives::Drive& d) const { return d.OSPath({.snapshot_id = kSnap}, "/"); }
  static void Put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary and closes at the end of the statement, so the text is on disk
    // before a request reads it.
    std::ofstream(p) << text;
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void RunFile(const std::string& file) {
    std::map<std::string, std::string> vars{
        {"carol", S(carol_user_)}, {"boss", S(boss_)}, {"snap", kSnap}, {"carolDrive", S(profile_)}, {"team", S(ids_["Team"])}};
    for (const auto& f : apitest::RunFileOf(fs::path(TAVIX_API_TESTDATA) / "snapshot-resources", file, vars,
                                            router_->Router()->AsHandler())) {
      // Not fatal: the remaining failures are still reported, and the test goes on to its checks
      // of the disk.
      ADD_FAILURE() << f;
    }
  }

  static constexpr const char* kSnap = "60000000-0000-4000-8000-000000000001";
  pellix::testing::TempDir host_{"snapresources"};
  const Uuid carol_user_ = tvorm::NewUuid();
  const Uuid boss_ = tvorm::NewUuid();
  const Uuid profile_ = tvorm::NewUuid();
  std::map<std::string, Uuid> ids_;
  std::shared_ptr<const drives::Drives> drives_;
  drives::Drive carol_, team_;
  std::shared_ptr<Deps> deps_;
  std::shared_ptr<fileactivity::Service> activity_;
  std::shared_ptr<pellix::http::router::H> router_;
  std::int64_t available_ = 1 << 30;
  std::vector<std::string> created_, updated_;
  pellix::Context ctx_ = pellix::Context::Background();
};

TEST_F(SnapshotResourceRoutes, Listings) { RunFile("listing.txt"); }

TEST_F(SnapshotResourceRoutes, QuotaRefusesAndLeavesTheDrive) {
  available_ = 3;  // "version 1" is 9 bytes
  RunFile("quota.txt");
  // The route compares 9 > 3 and answers before RestoreItem runs, so the live file must be
  // untouched.
  EXPECT_EQ(Read(Live(carol_) / "a/b/c.txt"), "version 2");
}

// The pending deletions go through the snapshot error map when they cannot be read; the
// route does not wait for storage.
TEST_F(SnapshotResourceRoutes, DeletionProgressFailures) {
  deps_->storage_ready = [] { return false; };
  deps_->pending_deletions = []() -> pellix::Result<std::vector<std::string>> {
    return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "cleaner queue unreadable"));
  };
  RunFile("deletion.txt");
}

TEST_F(SnapshotResourceRoutes, StorageNotReady) {
  // Listing and restoring both ask this first, before the caller or the path is looked at.
  deps_->storage_ready = [] { return false; };
  RunFile("not_ready.txt");
}

TEST_F(SnapshotResourceRoutes, RestoreInPlaceThenAtTheRoot) {
  // In place while a/b exists, overwriting.
  RunFile("restore.txt");
  EXPECT_EQ(Read(Live(carol_) / "a/b/c.txt"), "version 1");
  EXPECT_EQ(Read(Live(team_) / "a/b/c.txt"), "version 1");
  EXPECT_FALSE(fs::exists(Live(carol_) / "c.txt"));
  // One notice for Carol's drive and one for Team; a restoration that replaces an item calls
  // resource_updated, not resource_created.
  EXPECT_EQ(updated_.size(), 2u);
  // a/b gone: at the root; c.txt taken there: a renamed copy.
  fs::remove_all(Live(carol_) / "a");
  RunFile("restore_root.txt");
  EXPECT_EQ(Read(Live(carol_) / "c.txt"), "version 1");
  int copies = 0;
  for (const auto& e : fs::directory_iterator(Live(carol_))) {
    const auto name = e.path().filename().string();
    // Matches a renamed copy by its first letter and extension only, so the test does not depend
    // on how the new name is formed.
    if (name != "c.txt" && name.starts_with("c") && name.ends_with(".txt")) {
      ++copies;
      EXPECT_EQ(Read(e.path()), "version 1");
    }
  }
  EXPECT_EQ(copies, 1);
  // The restored c.txt and its renamed copy are both new items; the two replacements above added
  // nothing here.
  EXPECT_EQ(created_.size(), 2u);
  // Nothing the planted links point at was written or copied out.
  EXPECT_EQ(Read(host_.path() / "secret.txt"), "secret");
  // exists follows links, so this also catches a restored link to the host's /etc, not just a
  // copied folder.
  EXPECT_FALSE(fs::exists(Live(carol_) / "etc" / "passwd"));
}

TEST_F(SnapshotResourceRoutes, UsbNamesakeOfAWormDriveDoesNotOpenIt) {
  Exec("DELETE FROM shared_drives WHERE name = 'Kept' AND type = 'usb'");
  // Same name but no worm value: a lookup by name that took this row for the shared drive would
  // miss the write-once setting. DriveOf answers 404 for a row whose type is not shared.
  Exec("INSERT INTO shared_drives (id, quota, type, name, on_disk_name, status, storage_pool_id) "
       "VALUES ('00000000-0000-4000-8000-000000000001', 0, 'usb', 'Kept', 'Kept', 'active', 'pool1')");
  // Fetched by id, as the name now fits two rows. SetUp makes files for Carol and Team only, so
  // Kept gets its own below.
  auto kept = drives_->GetDrive(ctx_, S(ids_["Kept"]));
  ASSERT_TRUE(kept) << kept.error().message();
  Put(Live(*kept) / "a/b/c.txt", "version 2");
  Put(Snap(*kept) / "a/b/c.txt", "version 1");
  RunFile("usb_namesake.txt");
  EXPECT_EQ(Read(Live(*kept) / "a/b/c.txt"), "version 2");
}

TEST_F(SnapshotResourceRoutes, NfsIsolatedSharedDriveRefused) {
  // team_ was read before this change and serves only for its path; DriveOf asks for the drive
  // again on each request.
  Exec("UPDATE shared_drives SET nfs_isolated = true WHERE name = 'Team'");
  RunFile("isolated.txt");
  EXPECT_EQ(Read(Live(team_) / "a/b/c.txt"), "version 2");
}

TEST_F(SnapshotResourceRoutes, SuspendedPoolRefused) {
  deps_->pool_status = [](const std::string& pool) -> pellix::Result<std::string> {
    // Every seeded drive is on pool1, so personal and shared drives are both refused, whereas NFS
    // isolation concerns shared drives alone.
    return std::string(pool == "pool1" ? "suspended" : "active");
  };
  RunFile("suspended.txt");
  EXPECT_EQ(Read(Live(carol_) / "a/b/c.txt"), "version 2");
  EXPECT_EQ(Read(Live(team_) / "a/b/c.txt"), "version 2");
}

// A deleted file whose folder is still there comes back in its own place as a new item.
TEST_F(SnapshotResourceRoutes, RestoredDeletedFileIsAnnouncedAsCreated) {
  fs::remove(Live(carol_) / "a/b/c.txt");
  RunFile("restore_deleted.txt");
  EXPECT_EQ(Read(Live(carol_) / "a/b/c.txt"), "version 1");
  // The notice carries the full path on disk, not the path within the drive.
  EXPECT_EQ(created_, std::vector<std::string>{(Live(carol_) / "a/b/c.txt").string()});
  EXPECT_TRUE(updated_.empty());
}

}  // namespace
}  // namespace tavix::api::snapshots::resources
