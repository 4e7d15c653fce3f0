// Paths into a peer console's personal drive: the share-relative form rclone is given
// and the task form listings come back in. The manager against a real smbd and rclone is
// tested in smbsuite/.
#include "internal/remotebackup/smb_server.h"

#include <gtest/gtest.h>

namespace tavix::remotebackup {
namespace {

SMBServerConfig Shadow() { return SMBServerConfig{.user = "u1", .tavix_device_id = "dev", .is_shadow_user = true}; }
SMBServerConfig Legacy(std::string name = "alice") {
  return SMBServerConfig{.user = "tavix-drive-backup", .tavix_device_id = "dev", .remote_username = std::move(name)};
}

TEST(SMBAddress, OnlyAddressesAndPlainNamesReachRclone) {
  struct Case {
    std::string host, user, root;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"192.168.1.20", "bob", "share/dir", true},
      {"fe80::1", "bob", "", true},
      {"::ffff:10.0.0.1", "bob", "", true},
      {"files.example.com", "DOMAIN\\bob", "/share", true},
      {"nas-01", "bob-x", "share/-dir", true},  // only the share's own name is an argument
      {"-oX", "bob", "", false},
      {"-1.2.3.4", "bob", "", false},
      {"", "bob", "", true},  // no address yet: a peer's remote before a run finds the peer
      {"host name", "bob", "", false},
      {"host;id", "bob", "", false},
      {"host/x", "bob", "", false},
      {"h\n[task-x]", "bob", "", false},
      {"[::1]", "bob", "", false},
      {"h", "-bob", "", false},
      {"h", "a\n[task-x]\ntype = local", "", false},
      {"h", std::string("a\0b", 3), "", false},
      {"h", "bob", "-share", false},
      {"h", "bob", "//-share/dir", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " / " + c.user + " / " + c.root);
    auto st = ValidateSMBAddress(c.host, c.user, c.root);
    EXPECT_EQ(static_cast<bool>(st), c.ok);
    if (!st) {
      EXPECT_TRUE(pellix::Is(st.error(), kErrUnsafeSMBValue)) << st.error().message();
    }
  }
}

TEST(PersonalDrivePaths, OnlyPeerPersonalDrivePathsAreMapped) {
  struct Case {
    std::string name;
    SMBServerConfig config;
    std::string path, mapped;
    bool is_mapped;
    std::string back;  // the listing's form of the mapped path
  };
  const std::vector<Case> cases = {
      {"shadow, the drive itself", Shadow(), "Personal-Drive", "u1", true, "Personal-Drive"},
      {"shadow, inside", Shadow(), "Personal-Drive/Docs/2024", "u1/Docs/2024", true, "Personal-Drive/Docs/2024"},
      {"shadow, .. stops at the drive", Shadow(), "Personal-Drive/../u2/Docs", "u1/u2/Docs", true, "Personal-Drive/u2/Docs"},
      {"legacy, the drive itself", Legacy(), "Personal-Drive", "tavix-drive-backup-only/alice/.data", true, "Personal-Drive"},
      {"legacy, inside", Legacy(), "Personal-Drive/Docs", "tavix-drive-backup-only/alice/.data/Docs", true, "Personal-Drive/Docs"},
      {"legacy, .. stops at the drive", Legacy(), "Personal-Drive/../../bob/.data", "tavix-drive-backup-only/alice/.data/bob/.data", true, "Personal-Drive/bob/.data"},
      {"a shared drive", Shadow(), "Family/Photos", "Family/Photos", false},
      {"a look-alike", Shadow(), "Personal-Drive2/Docs", "Personal-Drive2/Docs", false},
      {"a plain server", SMBServerConfig{.user = "u1", .is_shadow_user = true}, "Personal-Drive/Docs", "Personal-Drive/Docs", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = OverwriteDstPath(c.path, c.config);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->first, c.mapped);
    EXPECT_EQ(got->second, c.is_mapped);
    if (!c.is_mapped) continue;
    auto back = ReverseDstPath(got->first, c.config);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.back);
  }
}

TEST(PersonalDrivePaths, ALegacyCredentialWithoutAUsableNameHasNoPersonalDrive) {
  for (const std::string name : {"", "..", "a/b"}) {
    SCOPED_TRACE(name);
    auto got = OverwriteDstPath("Personal-Drive/Docs", Legacy(name));
    ASSERT_FALSE(got);
    EXPECT_TRUE(pellix::Is(got.error(), kErrPersonalDriveUnavailable));
    // Shared drives still work.
    auto shared = OverwriteDstPath("Family/Docs", Legacy(name));
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->first, "Family/Docs");
  }
}

TEST(PersonalDrivePaths, ListedPathsOutsideThePersonalDriveDoNotMapBack) {
  EXPECT_EQ(*ReverseDstPath("u1/Docs", Shadow()), "Personal-Drive/Docs");
  EXPECT_EQ(*ReverseDstPath("u1", Shadow()), "Personal-Drive");
  for (const std::string path : {"u10/Docs", "other/Docs", "tavix-drive-backup-only/bob/.data"}) {
    SCOPED_TRACE(path);
    auto got = ReverseDstPath(path, path.starts_with("tavix") ? Legacy() : Shadow());
    ASSERT_FALSE(got);
    EXPECT_TRUE(pellix::Is(got.error(), kErrPersonalDriveUnavailable));
  }
}

}  // namespace
}  // namespace tavix::remotebackup
