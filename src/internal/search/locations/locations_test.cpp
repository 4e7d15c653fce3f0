/*
 * Checks the parser against a table of texts, and the resolver against a migrated database and a
 * temporary host root. The fixture stores drives, policies, users and roles; the tests then call
 * GetByLocation and look at the folders as web paths or as in-drive paths. Role rows decide which
 * shared and USB drives a user reaches, while the profile state travels in the User passed in, so
 * the two can vary independently.
 */
#include "internal/search/locations/locations.h"

#include <gtest/gtest.h>

#include "internal/model/modeltest/modeltest.h"
#include "pellix/path/path.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/codec.h"

namespace tavix::search::locations {
namespace {

// A case without a wanted location must be refused with the common message prefix. The others
// compare the whole Location, so fields the text does not set must keep their defaults, is_trash
// included.
TEST(SearchLocationParseTest, Table) {
  struct Case {
    std::string text;
    std::optional<Location> want;  // nullopt: refused
  };
  const std::vector<Case> cases{
      {"", Location{}},
      {" / \t", Location{}},
      {"shared", Location{.type = Type::kAllShared}},
      {"/shared/", Location{.type = Type::kAllShared}},
      {"usb", Location{.type = Type::kAllUSB}},
      {"trash", Location{.type = Type::kAllTrash}},
      {"mydrive", Location{.type = Type::kMyDrive}},
      {"mydrive/a/b", Location{.type = Type::kMyDrive, .path = "a/b"}},
      {"shared/Team", Location{.type = Type::kShared, .drive_name = "Team"}},
      {"shared/Team/docs", Location{.type = Type::kShared, .drive_name = "Team", .path = "docs"}},
      {"drives/D/files/a", Location{.type = Type::kUSBDrives, .drive_id = "D", .path = "a"}},
      {"drives/D/a", Location{.type = Type::kUSBDrives, .drive_id = "D", .path = "a"}},
      {"drives/D/files", Location{.type = Type::kUSBDrives, .drive_id = "D"}},
      // Dot-dots are kept here; the resolver cleans them below the drive's root.
      {"shared/Team/../../Other", Location{.type = Type::kShared, .drive_name = "Team", .path = "../../Other"}},
      {"usb/x", std::nullopt},
      {"nowhere", std::nullopt},
      {"trash/mydrive", std::nullopt},
      {"drives", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = Parse(c.text);
    if (!c.want) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message().find("unsupported location format: "), std::string::npos) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, *c.want);
  }
  EXPECT_EQ(Parse("usb/x").error().message(), "unsupported location format: usb/x");
  EXPECT_EQ(ToString(Type::kUSBDrives), "usb-drives");
  // 7 is one past kAllTrash, the highest enumerator; the enum's fixed int type makes the cast well
  // defined.
  EXPECT_EQ(ToString(static_cast<Type>(7)), "unknown");
}

std::string S(const model::Uuid& id) { return tvorm::ToString(id); }

// Alice edits "Team", views the NFS-isolated "Iso" and the USB drive; "Other" is none of
// hers. Her storage profile is enabled; Dave's is disabled; Erin has none.
class SearchPathsTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // The host root is set in tvpath, not in this object, so it would outlast the test; TearDown
    // puts "/" back before host_ is destroyed.
    tvpath::SetHostRoot(host_.path().string());
    tvpath::InitMultiPool(tvpath::NewServicePathDB(Db()), [] { return pellix::Result<std::string>("p1"); });
    // Apart from id and name, Iso differs from Team only in nfs_isolated, so its absence from a
    // result shows the isolation rule at work. Other gets no role row below.
    Exec("INSERT INTO shared_drives (id, quota, type, name, storage_pool_id, nfs_isolated, acl_type) VALUES "
         "($1::uuid, 0, 'shared', 'Team', 'p1', false, 'rbac'), ($2::uuid, 0, 'shared', 'Iso', 'p1', true, 'rbac'), "
         "($3::uuid, 0, 'shared', 'Other', 'p1', false, 'rbac')",
         S(team_), S(iso_), S(other_));
    // 'vol1' is also what usb_ is derived from, so the row's id and its volume agree; change both
    // together.
    Exec("INSERT INTO shared_drives (id, quota, type, name, usb) VALUES ($1::uuid, -1, 'usb', 'Stick', "
         "jsonb_build_object('serial', 'S', 'volume_uuid', 'vol1', 'fs_type', 'ext4', 'size', 1, 'rw_status', 'rw'))",
         S(usb_));
    Exec("INSERT INTO policies (id, name, type, enable, quota, storage_pool_id) VALUES "
         "($1::uuid, 'on', 'personal', true, 1, 'p1'), ($2::uuid, 'off', 'personal', false, 1, 'p1')",
         S(on_), S(off_));
    // Erin gets no row here: the resolver takes her missing profile from the User passed in, and
    // no role is stored for her id.
    Exec("INSERT INTO users (id, username, applied_policy_id) VALUES ($1::uuid, 'alice', $3::uuid), "
         "($2::uuid, 'dave', $4::uuid)",
         S(alice_.id_uuid), S(dave_.id_uuid), S(on_), S(off_));
    // The first element spells out std::pair so that the list's element type can be deduced; the
    // braced ones then convert to it. Three drives for two users make six rows, the same for Alice
    // and Dave, so their results differ only through the profile.
    for (auto [drive, role] : {std::pair{team_, model::kEditorRoleID}, {iso_, model::kViewerRoleID},
                               {usb_, model::kViewerRoleID}}) {
      for (const auto& u : {alice_.id_uuid, dave_.id_uuid}) {
        Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) "
             "VALUES ($1::uuid, $2::uuid, $3::uuid)",
             S(drive), S(u), S(role));
      }
    }
    paths_ = std::make_unique<Paths>(pellix::logger::Discard(),
                                     std::make_shared<const drives::Drives>(Db(), drives::NoGroups()));
  }
  void TearDown() override { tvpath::SetHostRoot("/"); }

  struct TestUser {
    model::Uuid id_uuid;
    User user;
  };
  static TestUser MakeUser(std::string name, std::optional<bool> enabled) {
    const auto id = tvorm::NewUuid();
    return {id, User{.id = S(id), .username = std::move(name), .profile_enabled = enabled}};
  }

  pellix::testing::TempDir host_{"searchpaths"};
  model::Uuid team_ = tvorm::NewUuid(), iso_ = tvorm::NewUuid(), other_ = tvorm::NewUuid(), usb_ = tvpath::USBVolumeUUIDToDriveID("vol1");
  model::Uuid on_ = tvorm::NewUuid(), off_ = tvorm::NewUuid();
  TestUser alice_ = MakeUser("alice", true), dave_ = MakeUser("dave", false), erin_ = MakeUser("erin", std::nullopt);
  std::unique_ptr<Paths> paths_;
};

TEST_F(SearchPathsTest, FoldersByLocation) {
  const std::string stick = "/drives/" + S(usb_) + "/files";
  struct Case {
    std::string name;
    Location loc;
    const User* user;
    std::vector<std::string> want;  // web paths, in order
    std::string err;                // when it fails
  };
  // For Alice, "anywhere" gives five folders: two of the personal drive, two of Team and the
  // stick's data. Dave's three are the same list without the personal two. With "../../Other/x"
  // the leading dot-dots are dropped, which leaves the folder "Other/x" inside Team, not the drive
  // called Other.
  const std::vector<Case> cases{
      {"anywhere", {}, &alice_.user,
       {"/mydrive", "/trash/mydrive", "/shared/Team", "/trash/shared/Team", stick}, ""},
      {"anywhere with the profile disabled: no personal drive", {}, &dave_.user,
       {"/shared/Team", "/trash/shared/Team", stick}, ""},
      {"anywhere without a profile", {}, &erin_.user, {}, "no applied policy"},
      {"mydrive folder", {.type = Type::kMyDrive, .path = "a/b"}, &alice_.user, {"/mydrive/a/b"}, ""},
      {"mydrive trash ignores the folder", {.type = Type::kMyDrive, .path = "a", .is_trash = true}, &alice_.user,
       {"/trash/mydrive"}, ""},
      {"mydrive disabled: nothing, no error", {.type = Type::kMyDrive}, &dave_.user, {}, ""},
      {"mydrive without a profile", {.type = Type::kMyDrive}, &erin_.user, {}, "no applied policy"},
      {"shared folder", {.type = Type::kShared, .drive_name = "Team", .path = "docs"}, &alice_.user,
       {"/shared/Team/docs"}, ""},
      {"shared trash folder", {.type = Type::kShared, .drive_name = "Team", .path = "docs", .is_trash = true},
       &alice_.user, {"/trash/shared/Team/docs"}, ""},
      {"dot-dots stop at the drive's root", {.type = Type::kShared, .drive_name = "Team", .path = "../../Other/x"},
       &alice_.user, {"/shared/Team/Other/x"}, ""},
      {"isolated shared drive: nothing", {.type = Type::kShared, .drive_name = "Iso"}, &alice_.user, {}, ""},
      {"shared without a name", {.type = Type::kShared}, &alice_.user, {}, "missing drive name for shared drive search"},
      {"usb folder", {.type = Type::kUSBDrives, .drive_id = S(usb_), .path = "../../x"}, &alice_.user, {stick + "/x"}, ""},
      {"usb id of no drive: nothing", {.type = Type::kUSBDrives, .drive_id = S(tvorm::NewUuid())}, &alice_.user, {}, ""},
      {"usb id that is no id: nothing", {.type = Type::kUSBDrives, .drive_id = ".."}, &alice_.user, {}, ""},
      {"usb without an id", {.type = Type::kUSBDrives}, &alice_.user, {}, "missing drive ID for USB drive search"},
      {"all shared", {.type = Type::kAllShared}, &alice_.user, {"/shared/Team"}, ""},
      {"all shared trash", {.type = Type::kAllShared, .is_trash = true}, &alice_.user, {"/trash/shared/Team"}, ""},
      {"all usb", {.type = Type::kAllUSB}, &erin_.user, {}, ""},
      {"all trash", {.type = Type::kAllTrash}, &alice_.user, {"/trash/mydrive", "/trash/shared/Team"}, ""},
      {"all trash, profile disabled", {.type = Type::kAllTrash}, &dave_.user, {"/trash/shared/Team"}, ""},
      {"unknown type", {.type = static_cast<Type>(7)}, &alice_.user, {}, "unsupported location type: 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = paths_->GetByLocation(pellix::Context::Background(), c.loc, *c.user);
    // An expected error ends the case here without looking at want. An empty want with an empty
    // err therefore means a successful call that covers no folder.
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::string> web;
    // A web path shows the drive, data or trash, and the folder in one string, so a single
    // comparison covers all three as well as the order.
    for (const auto& f : *got) web.push_back(tvpath::URLPath(f));
    EXPECT_EQ(web, c.want);
  }
}

// The folders are beneath the drives' roots on disk, whatever the location says.
TEST_F(SearchPathsTest, FoldersStayInTheirDrive) {
  // Cleaning as a rooted path turns the first two into "/Other" and the third into "/", all within
  // Team. The percent-encoded one has to stay in Team with a clean path; its exact form is not
  // pinned.
  for (std::string path : {"../Other", "/../../../Other", "a/../../..", "%2e%2e/Other"}) {
    SCOPED_TRACE(path);
    auto got = paths_->GetByLocation(pellix::Context::Background(),
                                     {.type = Type::kShared, .drive_name = "Team", .path = path}, alice_.user);
    ASSERT_TRUE(got) << got.error().message();
    // Has to stop the test on failure, since front() on an empty vector is undefined.
    ASSERT_EQ(got->size(), 1u);
    const auto& f = got->front();
    // The Result is a temporary that lives to the end of the full expression, so the raw pointer
    // taken from it is still valid inside Equals.
    EXPECT_TRUE(f.GetDrivePath()->Equals(tvpath::NewSharedDrivePathByName("Team")->get()));
    EXPECT_TRUE(f.FilePath().starts_with("/")) << f.FilePath();
    EXPECT_EQ(pellix::path::Clean(f.FilePath()), f.FilePath()) << "a clean rooted path has no dot-dot left";
  }
}

}  // namespace
}  // namespace tavix::search::locations
