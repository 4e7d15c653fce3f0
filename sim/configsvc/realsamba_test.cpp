#include "sim/configsvc/realsamba.h"

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tavsim::configsvc {
namespace {

boost::json::object Description(const std::string& drive_fields) {
  return boost::json::parse(R"({"share_drive": {)" + drive_fields + R"(}, "timestamp": 1})").as_object();
}

const std::string kAudit =
    "full_audit:prefix = %U|%I|%m\n"
    "full_audit:success = connect disconnect create_file close renameat unlinkat fset_nt_acl fchown\n"
    "full_audit:failure = connect create_file fset_nt_acl pwrite pwrite_recv\n"
    "full_audit:syslog = false\n";

// Under ACLs the listed accounts connect as themselves (no account forced, no write
// list), so the drive's entries decide what each may do; accounts of the read list (a
// drive whose entries are being written) still only read. The trash share takes the same.
TEST(ShareIncludeTest, AnACLDriveShareLetsMembersInAsThemselvesAndLeavesAccessToTheEntries) {
  const auto text = ShareIncludeText(
      Description(R"("name": "Projects", "on_disk_name": "proj-1", "root_path": "/volume/p1/.srv/.tavix-drive",
                     "uuid": "6f1c9d2e-3b4a-4c5d-8e7f-0a1b2c3d4e5f", "acl_enabled": true,
                     "write_list": ["ann", "qxshd-ann"], "read_list": null)"),
      {"tavix-drive-admin", "alice"});
  ASSERT_TRUE(text) << text.error().message();
  const std::string access = "map acl inherit = yes\nvalid users = ann qxshd-ann tavix-drive-admin alice\n"
                             "admin users = tavix-drive-admin alice\n";
  const std::string common = "read only = no\nbrowseable = yes\nvfs objects = full_audit acl_xattr\n" + kAudit;
  EXPECT_EQ(*text, "[Projects]\npath = /volume/p1/.srv/.tavix-drive/proj-1/.data\n" + common + access + "\n" +
                       "[.trash-6f1c9d2e-3b4a-4c5d-8e7f-0a1b2c3d4e5f]\npath = /volume/p1/.srv/.tavix-drive/proj-1/.trashcan\n" +
                       common + access);
  EXPECT_EQ(text->find("force user"), std::string::npos) << *text;
  EXPECT_EQ(text->find("write list"), std::string::npos) << *text;
  const auto migrating = ShareIncludeText(
      Description(R"("name": "Team", "root_path": "/v", "uuid": "u1", "acl_enabled": true,
                     "write_list": ["ed", "qxshd-ed"], "read_list": ["vi", "qxshd-vi"])"),
      {});
  ASSERT_TRUE(migrating);
  EXPECT_NE(migrating->find("map acl inherit = yes\nvalid users = ed qxshd-ed vi qxshd-vi\nread list = vi qxshd-vi\n\n[")
                ,
            std::string::npos)
      << *migrating;
  // Without a folder name of its own the drive's folder is its name; a trash share name
  // given in the description is used.
  const auto named = ShareIncludeText(
      Description(R"("name": "Team", "root_path": "/volume/p1/.srv/.tavix-drive", "uuid": "u1",
                     "trash_share": {"name": ".trash-team"})"),
      {});
  ASSERT_TRUE(named);
  EXPECT_NE(named->find("[Team]\npath = /volume/p1/.srv/.tavix-drive/Team/.data\n"), std::string::npos) << *named;
  EXPECT_NE(named->find("[.trash-team]\n"), std::string::npos) << *named;
}

// Without ACLs the roles decide: the write list writes, the read list only reads, and
// nobody else connects; the share acts as the daemon's own account on the files, and
// keeps descriptors set over SMB for a later switch to ACLs. A share with neither
// members nor admin users admits nobody (an empty list would admit everyone).
TEST(ShareIncludeTest, ARoleDriveShareLetsInItsMembersByRole) {
  struct Case {
    const char* name;
    const char* lists;
    std::vector<std::string> admins;
    std::string want;
  };
  const std::string admin = "tavix-drive-admin";
  const std::string forced = "force user = root\nforce group = root\n";
  const std::vector<Case> cases = {
      {"editors and viewers", R"("write_list": ["ed", "qxshd-ed"], "read_list": ["vi", "qxshd-vi"])", {admin},
       "map acl inherit = yes\nvalid users = ed qxshd-ed vi qxshd-vi " + admin + "\nwrite list = ed qxshd-ed " + admin +
           "\nread list = vi qxshd-vi\n" + forced + "admin users = " + admin + "\n"},
      {"viewers only", R"("write_list": null, "read_list": ["vi", "qxshd-vi"])", {admin},
       "map acl inherit = yes\nvalid users = vi qxshd-vi " + admin + "\nwrite list = " + admin + "\nread list = vi qxshd-vi\n" +
           forced + "admin users = " + admin + "\n"},
      {"no member", R"("write_list": null, "read_list": null)", {admin},
       "map acl inherit = yes\nvalid users = " + admin + "\nwrite list = " + admin + "\n" + forced + "admin users = " + admin + "\n"},
      {"lists absent", "", {admin},
       "map acl inherit = yes\nvalid users = " + admin + "\nwrite list = " + admin + "\n" + forced + "admin users = " + admin + "\n"},
      {"no admin user yet", R"("write_list": ["ed", "qxshd-ed"])", {},
       "map acl inherit = yes\nvalid users = ed qxshd-ed\nwrite list = ed qxshd-ed\n" + forced},
      {"nobody at all", R"("write_list": null, "read_list": null)", {}, "map acl inherit = yes\navailable = no\n"},
  };
  for (const auto& c : cases) {
    std::string fields = R"("name": "Team", "root_path": "/volume/p1/.srv/.tavix-drive", "uuid": "u1")";
    if (*c.lists != 0) fields += std::string(", ") + c.lists;
    const auto text = ShareIncludeText(Description(fields), c.admins);
    ASSERT_TRUE(text) << c.name << ": " << text.error().message();
    const std::string share = "[Team]\npath = /volume/p1/.srv/.tavix-drive/Team/.data\nread only = no\nbrowseable = yes\n"
                              "vfs objects = full_audit acl_xattr\n" + kAudit + c.want;
    EXPECT_EQ(text->substr(0, text->find("\n[")), share) << c.name;
    // The trash share takes the same lists.
    EXPECT_NE(text->find("[.trash-u1]\npath = /volume/p1/.srv/.tavix-drive/Team/.trashcan\nread only = no\nbrowseable = yes\n"
                         "vfs objects = full_audit acl_xattr\n" + kAudit + c.want),
              std::string::npos)
        << c.name << "\n" << *text;
  }
  // An account that would change the list's meaning is refused.
  for (const char* bad : {R"("write_list": ["a b"])", R"("write_list": ["@staff"])", R"("read_list": ["x,y"])",
                          R"("read_list": ["+grp"])", R"("write_list": "ann")", R"("write_list": [1])"}) {
    EXPECT_FALSE(ShareIncludeText(Description(std::string(R"("name": "T", "root_path": "/v", "uuid": "u", )") + bad), {}))
        << bad;
  }
  EXPECT_FALSE(ShareIncludeText(Description(R"("name": "T", "root_path": "/v", "uuid": "u")"), {"@staff"}));
}

// A share never becomes one of the sections the server keeps for its own settings.
TEST(ShareIncludeTest, RefusesTheSectionsTheServerKeeps) {
  for (const char* name : {"global", "GLOBAL", "Global", " global ", "homes", "HOMES", "printers", "Printers", "print$",
                           "PRINT$", "IPC$", "ipc$"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(ReservedSection(name));
    EXPECT_FALSE(ShareIncludeText(Description(fmt::format(R"("name": "{}", "root_path": "/v", "uuid": "u")", name)), {}));
    EXPECT_FALSE(ShareIncludeText(
        Description(fmt::format(R"("name": "T", "root_path": "/v", "uuid": "u", "trash_share": {{"name": "{}"}})", name)), {}));
  }
  for (const char* name : {"globals", "home", "Team", "my global", "ipc"}) {
    EXPECT_FALSE(ReservedSection(name)) << name;
    EXPECT_TRUE(ShareIncludeText(Description(fmt::format(R"("name": "{}", "root_path": "/v", "uuid": "u")", name)), {}))
        << name;
  }
}

TEST(ShareIncludeTest, APersonalShareIsTheUsersDriveForThatUserAlone) {
  const auto text = PersonalShareText("ann", "/run/sandbox/volume/p1/.srv/.tavix-drive", {"tavix-drive-admin", "boss"});
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "[Personal-Drive]\npath = /run/sandbox/volume/p1/.srv/.tavix-drive/homes/ann/.data\nread only = no\n"
                   "browseable = yes\nvfs objects = full_audit\n" + kAudit +
                   "valid users = ann\nforce user = root\nforce group = root\nadmin users = tavix-drive-admin boss\n");
  // Without admin users no admin line is written; the user alone connects either way.
  const auto alone = PersonalShareText("ann", "/v", {});
  ASSERT_TRUE(alone);
  EXPECT_NE(alone->find("valid users = ann\nforce user = root\nforce group = root\n"), std::string::npos) << *alone;
  EXPECT_EQ(alone->find("admin users"), std::string::npos) << *alone;
  for (auto [user, root] : std::vector<std::pair<std::string, std::string>>{
           {"../etc", "/v"}, {"a b", "/v"}, {"", "/v"}, {"-x", "/v"}, {"@g", "/v"}, {"ann", "relative"}, {"ann", "/v/%U"},
           {"ann", "/v\n[x]"}}) {
    EXPECT_FALSE(PersonalShareText(user, root, {})) << user << " " << root;
  }
}

TEST(ShareIncludeTest, TheRecycleBinMovesDeletionsIntoTheDrivesTrash) {
  const auto text = ShareIncludeText(
      Description(R"("name": "Team", "root_path": "/volume/p1/.srv/.tavix-drive", "uuid": "u1", "samba_recycle_enabled": true)"),
      {});
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_NE(text->find("[Team]\npath = /volume/p1/.srv/.tavix-drive/Team/.data\nread only = no\nbrowseable = yes\n"
                       "vfs objects = recycle full_audit acl_xattr\nrecycle:repository = /volume/p1/.srv/.tavix-drive/Team/.trashcan\n"),
            std::string::npos)
      << *text;
  // The trash share itself keeps no recycle bin.
  auto trash = text->find("[.trash-u1]");
  ASSERT_NE(trash, std::string::npos);
  EXPECT_EQ(text->find("recycle", trash), std::string::npos) << *text;
  const auto off = ShareIncludeText(
      Description(R"("name": "Team", "root_path": "/v", "uuid": "u1", "samba_recycle_enabled": false)"), {});
  ASSERT_TRUE(off);
  EXPECT_EQ(off->find("recycle"), std::string::npos) << *off;
}

// What would break the file, or point the share elsewhere, is refused.
TEST(ShareIncludeTest, RefusesWhatTheFileCannotCarry) {
  for (const char* fields : {
           R"("name": "A\nvfs objects = x", "root_path": "/v", "uuid": "u")",
           R"("name": "A]", "root_path": "/v", "uuid": "u")",
           R"("name": "[B", "root_path": "/v", "uuid": "u")",
           R"("name": "", "root_path": "/v", "uuid": "u")",
           R"("name": "A", "root_path": "/v\\", "uuid": "u")",
           R"("name": "A", "root_path": "relative", "uuid": "u")",
           R"("name": "A", "root_path": "/v/%U", "uuid": "u")",
           R"("name": "A", "on_disk_name": "../etc", "root_path": "/v", "uuid": "u")",
           R"("name": "A", "on_disk_name": "..", "root_path": "/v", "uuid": "u")",
           R"("name": "A", "root_path": "/v", "uuid": "u", "trash_share": {"name": "t\n[x]"})",
       }) {
    EXPECT_FALSE(ShareIncludeText(Description(fields), {})) << fields;
  }
  EXPECT_FALSE(ShareIncludeText(Description(R"("name": "A", "root_path": "/v", "uuid": "u")"), {"bob\nx"}));
  EXPECT_FALSE(ShareIncludeText(boost::json::object{{"timestamp", 1}}, {}));
}

// The server's addresses are set in its global section only, once each, whatever the
// spelling found there; every other line stays as it was.
TEST(ExposureConfTest, SetsTheAddressesOfTheGlobalSection) {
  const std::string lo = "interfaces = 127.0.0.1\n";
  // A run's own address stands where the loopback one would.
  EXPECT_EQ(WithExposure("[global]\ninterfaces = 127.0.0.1\n", true, "127.77.0.2"),
            "[global]\nbind interfaces only = yes\ninterfaces = 127.77.0.2 192.0.2.10\n");
  EXPECT_EQ(WithExposure("[global]\n", false, "127.77.0.2"), "[global]\ninterfaces = 127.77.0.2\nbind interfaces only = yes\n");
  const std::string ext = "interfaces = 127.0.0.1 192.0.2.10\n";
  const std::string bind = "bind interfaces only = yes\n";
  struct Case {
    const char* name;
    std::string conf;
    bool external;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"suite's own file, external", "[global]\nworkgroup = W\ninterfaces = 127.0.0.1\nbind interfaces only = yes\ninclude = /s/shares.conf\n",
       true, "[global]\nworkgroup = W\n" + ext + bind + "include = /s/shares.conf\n"},
      {"back to loopback", "[global]\nworkgroup = W\n" + ext + bind, false, "[global]\nworkgroup = W\n" + lo + bind},
      {"other spellings", "[ Global ]\n  Interfaces=lo eth0\n\tBindInterfacesOnly = no\n", false,
       "[ Global ]\n" + lo + bind},
      {"missing parameters go after [global]", "[global]\nworkgroup = W\n[data]\npath = /d\n", true,
       "[global]\n" + ext + bind + "workgroup = W\n[data]\npath = /d\n"},
      {"no global section", "[data]\npath = /d\n", false, lo + bind + "[data]\npath = /d\n"},
      {"parameters before any section are global", "interfaces = eth0\n[data]\npath = /d\n", false,
       bind + lo + "[data]\npath = /d\n"},
      {"repeated lines leave one", "[global]\ninterfaces = eth0\ninterfaces = eth1\nbind interfaces only = no\n", true,
       "[global]\n" + ext + bind},
      {"comments and share sections untouched",
       "[global]\n# interfaces = eth0\n; bind interfaces only = no\n" + lo + bind + "[data]\ninterfaces = x\n", true,
       "[global]\n# interfaces = eth0\n; bind interfaces only = no\n" + ext + bind + "[data]\ninterfaces = x\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WithExposure(c.conf, c.external), c.want) << c.name;
    // Applying the same exposure again changes nothing (no needless restart).
    EXPECT_EQ(WithExposure(c.want, c.external), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tavsim::configsvc
