/*
 * Exercises the share-link switches against a migrated database: how they are read and written,
 * what turning guest uploads off does to stored links, and the two permission checks that depend
 * on them. The fixture empties the tables and switches the feature off first, so a test starts
 * with both switches off and no links. The list of owners and administrators comes from a fixture
 * field in place of the identity service, and a test changes that field to steer the next call.
 */
#include "internal/filesharing/settings.h"

#include <gtest/gtest.h>

#include "internal/filesharing/errors.h"
#include "internal/model/modeltest/modeltest.h"
#include "pkg/tvorm/orm.h"

namespace tavix::filesharing {
namespace {

using model::Uuid;

class SwitchesTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    ExecScript("DELETE FROM file_sharings; DELETE FROM file_sharing_settings; DELETE FROM shared_drives; "
               "UPDATE settings SET file_sharing_enabled = false;");
    // The lambda reads admins_ when it is called, so a test can replace the list or turn it into
    // an error after the Switches object is built.
    switches_ = std::make_unique<Switches>(pellix::logger::Discard(), Db(), [this] { return admins_; });
  }
  // A link with guest uploads on, by that creator, on a personal drive or a shared one.
  void AddLink(const std::string& token, const std::optional<Uuid>& creator, bool on_shared_drive) {
    // The token doubles as the drive name and the resource path, so links with different tokens
    // are on different items. An absent creator or drive is stored as NULL; a NULL drive makes the
    // link a personal-drive one.
    std::optional<std::string> drive;
    if (on_shared_drive) {
      drive = tvorm::ToString(tvorm::NewUuid());
      Exec("INSERT INTO shared_drives (id, name, quota) VALUES ($1, $2, 5)", *drive, token);
    }
    Exec("INSERT INTO file_sharings (token, type, created_by, shared_drive_id, resource_path, upload_enabled) "
         "VALUES ($1, 'public', $2::uuid, $3::uuid, $1, true)",
         token, creator ? std::optional<std::string>(tvorm::ToString(*creator)) : std::nullopt, drive);
  }

  pellix::Result<std::vector<Uuid>> admins_ = std::vector<Uuid>{};
  std::unique_ptr<Switches> switches_;
  pellix::Context ctx_ = pellix::Context::Background();
};

TEST_F(SwitchesTest, SwitchesStartOffAndKeepWhatIsWritten) {
  auto got = switches_->Get(ctx_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->enabled);
  EXPECT_FALSE(got->non_admin_personal_drive_guest_uploads);
  ASSERT_TRUE(switches_->Update(ctx_, true, std::nullopt));
  ASSERT_TRUE(switches_->Update(ctx_, std::nullopt, true));
  got = switches_->Get(ctx_);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->enabled);
  EXPECT_TRUE(got->non_admin_personal_drive_guest_uploads);
  ASSERT_TRUE(switches_->Update(ctx_, false, false));
  got = switches_->Get(ctx_);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->enabled);
  EXPECT_FALSE(got->non_admin_personal_drive_guest_uploads);
}

TEST_F(SwitchesTest, SwitchingNonAdminUploadsOffStopsThemOnPersonalLinksOfOthers) {
  const Uuid admin = tvorm::NewUuid(), user = tvorm::NewUuid();
  admins_ = std::vector<Uuid>{admin};
  AddLink("admin-personal", admin, false);
  AddLink("user-personal", user, false);
  // A link without a creator cannot match an id in the list, so switching off treats it like an
  // ordinary user's link.
  AddLink("orphan-personal", std::nullopt, false);
  AddLink("user-shared", user, true);
  ASSERT_TRUE(switches_->Update(ctx_, std::nullopt, true));
  // Switching on leaves the links as they are; the switch off below changes rows. There
  // user-personal and orphan-personal lose guest uploads, while admin-personal keeps them for its
  // creator and user-shared for its drive.
  EXPECT_EQ(Strings("SELECT token FROM file_sharings WHERE NOT upload_enabled ORDER BY token"), std::vector<std::string>{});
  ASSERT_TRUE(switches_->Update(ctx_, std::nullopt, false));
  EXPECT_EQ(Strings("SELECT token FROM file_sharings WHERE upload_enabled ORDER BY token"),
            (std::vector<std::string>{"admin-personal", "user-shared"}));

  // Without the identity service's answer nothing changes.
  Exec("UPDATE file_sharings SET upload_enabled = true");
  // The switch has to be on here, or the last check could not tell a refused write from a
  // completed one.
  ASSERT_TRUE(switches_->Update(ctx_, std::nullopt, true));
  admins_ = pellix::Fail(pellix::Error("identity service down"));
  auto st = switches_->Update(ctx_, std::nullopt, false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kErrInternalError));
  EXPECT_EQ(Strings("SELECT count(*)::text FROM file_sharings WHERE NOT upload_enabled"), std::vector<std::string>{"0"});
  auto got = switches_->Get(ctx_);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->non_admin_personal_drive_guest_uploads);
}

TEST_F(SwitchesTest, WhoMaySwitchGuestUploadsOn) {
  model::User owner, admin, plain;
  owner.is_owner = true;
  admin.scopes = {"read:x", std::string(kManageDriveScope)};
  const Uuid drive = tvorm::NewUuid();
  // The shared-drive refusals run with the non-admin switch on, which shows that it has no say
  // over shared drives. The plain user's two personal-drive rows differ in the switch alone.
  const struct {
    const char* name;
    bool non_admin_switch;
    bool shared_drive;
    const model::User* user;
    const pellix::Sentinel* want;  // nullptr: allowed
  } cases[] = {
      {"owner, shared drive", false, true, &owner, nullptr},
      {"admin, shared drive", false, true, &admin, nullptr},
      {"user, shared drive", true, true, &plain, &kErrGuestUploadAdminOnly},
      {"nobody, shared drive", true, true, nullptr, &kErrGuestUploadAdminOnly},
      {"owner, personal, switch off", false, false, &owner, nullptr},
      {"user, personal, switch off", false, false, &plain, &kErrPersonalDriveGuestUploadNotAllowed},
      {"user, personal, switch on", true, false, &plain, nullptr},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(switches_->Update(ctx_, std::nullopt, c.non_admin_switch));
    auto st = switches_->EnforceGuestUploadPermission(ctx_, c.shared_drive ? std::optional<Uuid>(drive) : std::nullopt,
                                                      c.user);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(pellix::Is(st.error(), *c.want)) << c.name;
    // A refusal matches both its own sentinel and the general kErrInvalidRequest, so a caller may
    // test for either.
    EXPECT_TRUE(pellix::Is(st.error(), kErrInvalidRequest)) << c.name;
  }
}

TEST_F(SwitchesTest, WhenAGuestMayUpload) {
  ASSERT_TRUE(switches_->Update(ctx_, std::nullopt, true));
  const model::Time now = tvorm::Now();
  model::User creator;
  creator.status = "active";
  // Builds a fresh link for each row, so one row's edit does not carry over. The creator is
  // neither owner nor administrator, so the result also rests on the non-admin switch turned on
  // above. The feature switch stays off from SetUp, and the open link is still expected to give
  // true.
  auto link = [&] {
    model::FileSharing l;
    l.upload_enabled = true;
    l.created_by_user = creator;
    return l;
  };
  const struct {
    const char* name;
    std::function<model::FileSharing()> make;
    bool want;
  } cases[] = {
      {"open", link, true},
      {"uploads off", [&] { auto l = link(); l.upload_enabled = false; return l; }, false},
      {"expired", [&] { auto l = link(); l.expires_at = now - std::chrono::seconds(1); return l; }, false},
      {"expires later", [&] { auto l = link(); l.expires_at = now + std::chrono::hours(1); return l; }, true},
      {"revoked", [&] { auto l = link(); l.revoked_at = now; return l; }, false},
      {"no creator", [&] { auto l = link(); l.created_by_user.reset(); return l; }, false},
      {"deactivated creator", [&] { auto l = link(); l.created_by_user->status = "deactivated"; return l; }, false},
  };
  for (const auto& c : cases) {
    auto got = switches_->IsGuestUploadAvailable(ctx_, c.make(), now);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // The link that gave true as the open row gives false once the switch is off, with nothing on
  // the link changed.
  ASSERT_TRUE(switches_->Update(ctx_, std::nullopt, false));
  auto off = switches_->IsGuestUploadAvailable(ctx_, link(), now);
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);
}

}  // namespace
}  // namespace tavix::filesharing
