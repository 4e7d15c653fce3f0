/*
 * Checks the exact JSON text of a share record, then the folder and file made from it on disk. The
 * disk cases create real temporary folders and remove them through Delete.
 */
#include "internal/tvdc/helper/share_config.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "pellix/testing/temp_dir.h"

namespace tavix::tvdc::helper {
namespace {

// Compares the whole text, so key order, indentation and omissions are all pinned. The unset
// write_list must appear as null, while the empty on_disk_name and filesystem and the false flags
// must not appear at all. The quote in a name is escaped and the angle brackets in the comment are
// not.
TEST(SharedDriveSambaConfig, EncodedWithFourSpacesAndOptionalKeysLeftOut) {
  SharedDriveSambaConfig cfg;
  cfg.share_drive.read_list = std::vector<std::string>{"alice", "b\"ob"};
  cfg.share_drive.comment = "<team>";
  cfg.share_drive.quota = 5;
  cfg.share_drive.name = "Team";
  cfg.share_drive.root_path = "/volume/p1/.srv/.tavix-drive/team/.data";
  cfg.share_drive.uuid = "d1";
  cfg.share_drive.acl_enabled = true;
  cfg.share_drive.trash_share = TrashShare{"Team-trash"};
  cfg.timestamp = 1700000000;
  EXPECT_EQ(EncodeSharedDriveSambaConfig(cfg), R"({
    "share_drive": {
        "write_list": null,
        "read_list": [
            "alice",
            "b\"ob"
        ],
        "comment": "<team>",
        "quota": 5,
        "name": "Team",
        "root_path": "/volume/p1/.srv/.tavix-drive/team/.data",
        "uuid": "d1",
        "acl_enabled": true,
        "trash_share": {
            "name": "Team-trash"
        }
    },
    "timestamp": 1700000000
})");
}

TEST(SharedDriveSambaConfig, FileAloneInAPrivateFolder) {
  SharedDriveSambaConfig cfg;
  cfg.share_drive.uuid = "0b6f3c1e-0000-4000-8000-00000000000a";
  cfg.share_drive.on_disk_name = "team";
  auto file = CreateSharedDriveSambaConfigFile(cfg);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->filename(), "0b6f3c1e-0000-4000-8000-00000000000a.json");
  EXPECT_TRUE(std::filesystem::path(file->dir()).filename().string().starts_with("shared-drive-samba-config_"));
  struct stat st {};
  ASSERT_EQ(::stat(file->dir().c_str(), &st), 0);
  // The mask strips the file-type bits that stat returns along with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file->Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Exactly one entry also shows that the atomic write left no helper file beside the record.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file->dir()), std::filesystem::directory_iterator()), 1);
  // Counterpart to the encoding test: the optional key does appear once it has a value.
  EXPECT_NE(pellix::testing::ReadFile(file->Path()).find(R"("on_disk_name": "team")"), std::string::npos);
  ASSERT_TRUE(file->Delete());
  EXPECT_FALSE(std::filesystem::exists(file->dir()));
}

// An id that is not a plain name still gives a file inside the new folder.
TEST(SharedDriveSambaConfig, IdCannotLeaveTheFolder) {
  SharedDriveSambaConfig cfg;
  cfg.share_drive.uuid = "../../etc/x";
  auto file = CreateSharedDriveSambaConfigFile(cfg);
  ASSERT_TRUE(file) << file.error().message();
  // The parent folder would differ both if the id climbed out of the new folder and if its slashes
  // added levels inside it, so one comparison covers both.
  EXPECT_EQ(std::filesystem::path(file->Path()).parent_path().string(), file->dir());
  ASSERT_TRUE(file->Delete());
}

}  // namespace
}  // namespace tavix::tvdc::helper
