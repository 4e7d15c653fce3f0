/*
 * Pins the JSON shapes of files, resources and trash entries, the name taken from a path, and the
 * filling of owners and deletion details. The trash tests run on an in-memory FakeFs, whose maps
 * feed the lookup callbacks, and on a parser fixed to one trash root. A uid becomes an account
 * name through the lookup, and the account name becomes a display name through a NameMap. The last
 * test uses a real temporary file and the machine's own lookups instead.
 */
#include "internal/model/file_item.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <boost/json/value_from.hpp>

#include <boost/json/serialize.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tavix::model {
namespace {

TEST(FileItem, Renderings) {
  Item file;
  file.name = "a.txt";
  file.path = "/mydrive/a.txt";
  file.owner_username = "ghost";
  Items items{file};
  // The name map is empty, so "ghost" resolves to the zero record; the owner object still has its
  // four keys, with the nil id written as "".
  FillOwnerInfo(items, {});
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(items[0]).as_object().at("owner")),
            R"({"id":"","firstName":"","lastName":"","fullName":""})");
  EXPECT_FALSE(boost::json::value_from(items[0]).as_object().contains("acl"));
  EXPECT_EQ(boost::json::value_from(items[0]).as_object().at("birthTime").as_string(), "0001-01-01T00:00:00Z");

  // A client tells a file from an empty folder by "items": null when the list is absent, [] when
  // it is present but empty. Converting to Trash drops that difference, so even the file gives [].
  Resource as_file{.item = file};
  EXPECT_TRUE(as_file.BriefObject().at("items").is_null());
  Resource empty_dir{.item = file, .items = Items{}};
  EXPECT_TRUE(empty_dir.BriefObject().at("items").as_array().empty());
  EXPECT_FALSE(empty_dir.BriefObject().contains("needFetchItems"));
  EXPECT_TRUE(ToTrash(as_file).ToBrief()->as_object().at("items").as_array().empty());

  Item locked = file;
  locked.acl = ItemACL{boost::json::value("read")};
  locked.worm = WormFileEmbed{.lock_status = "immutable"};
  EXPECT_TRUE(boost::json::value_from(locked).as_object().contains("worm"));
  // The item carries both an ACL and a WORM state, so this shows that the trash form leaves them
  // out on purpose and not because they were unset.
  auto trash = boost::json::value_from(ToTrashItem(locked)).as_object();
  EXPECT_FALSE(trash.contains("worm"));
  EXPECT_FALSE(trash.contains("acl"));
  EXPECT_TRUE(trash.contains("deletedBy"));

  EXPECT_EQ(boost::json::serialize(*ResourceBatchOperationSuccess{"/a", ""}.ToBrief()), R"({"path":"/a"})");
  EXPECT_EQ(boost::json::serialize(*ResourceBatchOperationSuccess{"/a", "/b"}.ToBrief()), R"({"path":"/a","dstPath":"/b"})");
  // The error is written as an empty object, so its message "x" does not reach the client; only
  // the error code does.
  EXPECT_EQ(boost::json::serialize(*ResourceBatchOperationError{"/a", pellix::Error("x"), "E_X"}.ToDetail()),
            R"({"path":"/a","err":{},"errorCode":"E_X"})");
}

TEST(FileItem, NameFromPath) {
  // A trailing slash does not count as an element ("/a/b/" gives "b"), and a path of slashes alone
  // has no name. The extension starts as "txt" so that the clearing is visible.
  struct Case {
    std::string path, name;
  } cases[] = {{"/a/b/", "b"}, {"/a/b.txt", "b.txt"}, {"/", ""}, {"", ""}, {"///", ""}, {"c", "c"}};
  for (const auto& c : cases) {
    Item i{.extension = "txt", .path = c.path};
    i.SetItemNameExtByPath();
    EXPECT_EQ(i.name, c.name) << c.path;
    EXPECT_EQ(i.extension, "");
  }
}

// A file system in memory: owners, change times and attributes by path.
struct FakeFs {
  std::map<std::string, std::string> owners;
  std::map<std::string, std::map<std::string, std::string>> attrs;
  std::map<std::uint32_t, std::string> users;
  // The callbacks capture this, so the FakeFs must outlive the returned lookup; entries added to
  // its maps later are still seen.
  FileLookup Lookup() {
    FileLookup fs;
    fs.owner = [this](const std::string& p) -> pellix::Result<std::string> {
      if (!owners.contains(p)) return pellix::Failf("get owner, stat: no such file {}", p);
      return owners.at(p);
    };
    // One fixed time for any path, so that deleted_at can be compared exactly.
    fs.change_time = [](const std::string&) -> pellix::Result<Time> { return Time{std::chrono::seconds{1700000000}}; };
    fs.xattr = [this](const std::string& p, std::string_view n) -> pellix::Result<std::string> {
      auto it = attrs.find(p);
      // An unknown path and a missing attribute fail alike. The name is copied into a std::string
      // because the map's default comparator cannot search by string_view.
      if (it == attrs.end() || !it->second.contains(std::string(n))) return pellix::Failf("get xattr size err: no data");
      return it->second.at(std::string(n));
    };
    fs.user_name = [this](std::uint32_t uid) -> pellix::Result<std::string> {
      if (!users.contains(uid)) return pellix::Failf("unknown userid {}", uid);
      return users.at(uid);
    };
    return fs;
  }
};

const std::string kRoot = "/pool/homes/ann/.trashcan";
// Cuts the root off the front: kRoot + "/a" gives {kRoot, "/a"}, and kRoot itself gives an
// in-drive path of "".
DriveFileParser Parser() {
  return [](const std::string& p) -> pellix::Result<std::pair<std::string, std::string>> {
    if (!p.starts_with(kRoot)) return pellix::Failf("path is not belongs to this volume");
    return std::pair{kRoot, p.substr(kRoot.size())};
  };
}

// At the trash root each entry is read by its own attributes. For "/a", uid 1001 becomes "ann" and
// then Ann Lee. Entry "/b" has an unknown uid and no delete.from, and its owner "bob" is not in
// the name map; all three leave zero values and FillInfo still succeeds.
TEST(Trash, EntriesShowTheirOwnDeleterAtTheTop) {
  FakeFs fs;
  fs.owners = {{kRoot, "ann"}, {kRoot + "/a", "ann"}, {kRoot + "/b", "bob"}};
  fs.attrs[kRoot + "/a"] = {{"user.tavix-drive.delete.by", "1001"}, {"user.tavix-drive.delete.from", "/mydrive/x"}};
  fs.attrs[kRoot + "/b"] = {{"user.tavix-drive.delete.by", "4242"}};
  fs.users = {{1001, "ann"}};
  NameMap names = {{"ann", UserFullName{kAdminRoleID, "Ann", "Lee", "Ann Lee"}}};
  Trash t;
  t.self.item.path = kRoot;
  t.items = {TrashItem{.item = {.path = kRoot + "/a"}}, TrashItem{.item = {.path = kRoot + "/b"}}};
  ASSERT_TRUE(t.FillInfo(Parser(), names, fs.Lookup()));
  EXPECT_EQ(t.items[0].deleted_by.first_name, "Ann");
  EXPECT_EQ(t.items[0].deleted_from, "/mydrive/x");
  EXPECT_EQ(t.items[0].deleted_at, Time{std::chrono::seconds{1700000000}});
  EXPECT_EQ(t.items[1].deleted_by, UserFullName{}) << "unknown uid: the zero deleter, no error";
  EXPECT_EQ(t.items[1].item.owner, UserFullName{});
}

// Below the root, the deletion belongs to the top folder that was trashed, here "/dir" with uid
// 1002, so Bob is shown for the listing and both entries. The attribute on "f" itself names uid
// 1001 and must not win. The entry "gone" has no owner, which makes the call fail, yet the
// deleters are filled all the same: one failing entry must not stop the rest.
TEST(Trash, ListingInsideADeletedFolderShowsThatFoldersDeleter) {
  FakeFs fs;
  fs.owners = {{kRoot + "/dir/sub", "ann"}, {kRoot + "/dir/sub/f", "ann"}};
  fs.attrs[kRoot + "/dir"] = {{"user.tavix-drive.delete.by", "1002"}};
  fs.attrs[kRoot + "/dir/sub/f"] = {{"user.tavix-drive.delete.by", "1001"}};
  fs.users = {{1001, "ann"}, {1002, "bob"}};
  NameMap names = {{"ann", UserFullName{.first_name = "Ann"}}, {"bob", UserFullName{.first_name = "Bob"}}};
  Trash t;
  t.self.item.path = kRoot + "/dir/sub";
  t.items = {TrashItem{.item = {.path = kRoot + "/dir/sub/f"}}, TrashItem{.item = {.path = kRoot + "/dir/sub/gone"}}};
  auto st = t.FillInfo(Parser(), names, fs.Lookup());
  ASSERT_FALSE(st) << "the missing entry's owner lookup is reported";
  EXPECT_NE(st.error().message().find("file path " + kRoot + "/dir/sub/gone: "), std::string::npos) << st.error().message();
  EXPECT_EQ(t.items[0].deleted_by.first_name, "Bob");
  EXPECT_EQ(t.items[1].deleted_by.first_name, "Bob");
  EXPECT_EQ(t.self.deleted_by.first_name, "Bob");
}

TEST(FileItem, SystemLookupReadsOwnerAndChangeTime) {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/fileitem-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::filesystem::path dir = tmpl;
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // looked up.
  std::ofstream(dir / "f") << "x";
  auto fs = SystemFileLookup();
  // New files belong to the effective user, so its account name is the expected owner and no name
  // has to be fixed in the test.
  auto me = fs.user_name(static_cast<std::uint32_t>(::geteuid()));
  ASSERT_TRUE(me) << me.error().message();
  EXPECT_EQ(fs.owner((dir / "f").string()).value_or(""), *me);
  EXPECT_FALSE(tvorm::IsZero(fs.change_time((dir / "f").string()).value_or(kZeroTime)));
  auto missing = fs.owner((dir / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("get owner, stat: ")) << missing.error().message();
  // The listed item does not exist, so the call reports a failure, but the resource's own owner
  // must be filled nevertheless.
  Resource r{.item = {.path = (dir / "f").string()}, .items = Items{Item{.path = (dir / "none").string()}}};
  EXPECT_FALSE(r.FillOwnerInfoV2({{*me, UserFullName{.first_name = "Me"}}}, fs));
  EXPECT_EQ(r.item.owner.first_name, "Me");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavix::model
