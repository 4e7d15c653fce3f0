/*
 * Tests the trash routes and the functions behind them against a migrated database and real
 * folders under a temporary host root. The base fixture inserts drives, users and roles, loads the
 * drives, fills a shared set of collaborators and registers the handlers on a router. Tests put
 * files on disk, move them to the trash and then either call the restore, read and list functions
 * directly or send requests through the router. The collaborators stay shared with the handlers,
 * so a test can swap one after the routes are built and the next request uses it. A derived
 * fixture adds an ACL service over fake descriptors, so that access is decided by those instead of
 * by roles.
 */
#include "internal/api/trashroutes/trashroutes.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "brevane/pkg/auth/auth.h"
#include "internal/acl/db/store.h"
#include "internal/acl/fake_test.h"
#include "internal/acl/service.h"
#include "internal/api/apitest/apitest.h"
#include "internal/model/service.h"
#include "internal/api/urlpath.h"
#include "internal/drivetrash/drivetrash.h"
#include "internal/fileops/fileops.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/fileactivity/client.h"
#include "internal/xattr/xattr.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/http/router/router.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::trashroutes {
namespace {

namespace fs = std::filesystem;

// The text form serves as SQL parameter, as X-UserId header and, cut to six characters, as the
// suffix that keeps drive and user names apart between tests.
std::string S(const model::Uuid& id) { return tvorm::ToString(id); }

// Two shared drives ("team" edited by Alice, viewed by Bob; "other") under a host root
// of the test's own.
class TrashRoutesTest : public model::modeltest::MigratedTest {
 protected:
  // The order matters: the host root comes before any path is built, the rows before the drives
  // are loaded from them, and the collaborators before the routes that hold them.
  void SetUp() override {
    MigratedTest::SetUp();
    tvpath::SetHostRoot(host_.path().string());
    // The drives' pool is found: their trash takes writes.
    Exec("INSERT INTO storage_pools (id, number, prefer_raid_level) VALUES ('pool1', 1, 'raid1') ON CONFLICT DO NOTHING");
    for (auto [id, name] : {std::pair{team_, team_name_}, {other_, other_name_}}) {
      Exec("INSERT INTO shared_drives (id, quota, type, name, acl_type, storage_pool_id, status) "
           "VALUES ($1::uuid, 0, 'shared', $2, 'rbac', 'pool1', 'active')",
           S(id), name);
    }
    // A username is the short name plus the first six characters of the user's id.
    // TrashACLRoutesTest builds the same string again to map users to host accounts, so the two
    // places must change together.
    for (auto [user, name] : {std::pair{alice_, "alice"}, {bob_, "bob"}}) {
      Exec("INSERT INTO users (id, username) VALUES ($1::uuid, $2)", S(user), std::string(name) + S(user).substr(0, 6));
    }
    // Neither user gets a role on the other drive; the roles below are for the team drive alone.
    Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1::uuid, $2::uuid, $3::uuid)",
         S(team_), S(alice_), S(model::kEditorRoleID));
    Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1::uuid, $2::uuid, $3::uuid)",
         S(team_), S(bob_), S(model::kViewerRoleID));
    drives_ = std::make_shared<const drives::Drives>(Db(), drives::NoGroups());
    team_drive_ = *drives_->GetDrive(pellix::Context::Background(), S(team_));
    other_drive_ = *drives_->GetDrive(pellix::Context::Background(), S(other_));
    // Creates the data roots and no trash folders. A test that writes straight into a trash must
    // first delete something into it or create the folder itself.
    for (const auto* d : {&team_drive_, &other_drive_}) fs::create_directories(d->OSPath({}, "/"));
    // The handlers share this object rather than a copy of it, which is why tests can assign its
    // members later. The ACL service, the account lookup and the storage check are left unset here
    // and are filled in by the tests that need them.
    deps_ = std::make_shared<Deps>(Deps{.log = pellix::logger::Discard(), .db = Db(), .drives = drives_});
    // Do-nothing stand-ins of the collaborators a test does not look at: no names, no
    // shared drives reached, every pool healthy, nobody told of anything.
    deps_->filters = std::make_shared<const Filters>(FilterDeps{.log = pellix::logger::Discard(), .db = Db(), .drives = drives_});
    deps_->full_names = [] { return pellix::Result<model::NameMap>(model::NameMap{}); };
    deps_->shared_drives = [](const pellix::Context&, const model::Uuid&) {
      return pellix::Result<std::vector<model::SharedDrive>>(std::vector<model::SharedDrive>{});
    };
    deps_->pool_statuses = [] {
      return pellix::Result<std::map<std::string, std::string>>(std::map<std::string, std::string>{});
    };
    deps_->trash_removed = std::make_shared<observer::Stream<model::TrashRemovedEvent>>();
    deps_->thumbnail_removed = [](const tvpath::DriveFilePath&, bool) {};
    deps_->restored = [](const std::string&, const tvpath::DriveFilePath&) {};
    deps_->removed = [](const tvpath::DriveFilePath&, const std::string&) {};
    router_ = pellix::http::router::New("");
    auto api = router_->SubRouter("/api");
    // Registers by method name. A route with a method other than these three would be skipped
    // without a message, and its requests would not reach a handler.
    for (auto& r : TrashRoutes(deps_)) {
      if (r.api.method == "GET") api->GET(r.api.path, r.api.handler);
      if (r.api.method == "PUT") api->PUT(r.api.path, r.api.handler);
      if (r.api.method == "DELETE") api->DELETE(r.api.path, r.api.handler);
    }
  }
  // The host root is set through a free function and outlives the fixture, so it is put back
  // before the temporary folder goes away.
  void TearDown() override { tvpath::SetHostRoot("/"); }
  // Paths joined to this root must not begin with a slash: std::filesystem replaces the left side
  // when the right side is absolute, so "/a.txt" would leave the drive. Hence the substr(1)
  // wherever a drive path is turned into a disk path.
  fs::path Data(const drives::Drive& d) { return d.OSPath({}, "/"); }
  fs::path Trash(const drives::Drive& d) { return d.OSPath({.is_trash = true}, "/"); }
  // Creates the parent folders and overwrites a file that is already there. The stream is a
  // temporary, so the text is flushed and the file closed when the statement ends.
  void Put(const drives::Drive& d, const std::string& rel, const std::string& text) {
    fs::create_directories((Data(d) / rel).parent_path());
    std::ofstream(Data(d) / rel) << text;
  }
  // Deletes a data item into the trash as the delete routes do; returns its trash path.
  std::string Delete(const std::string& path) {
    // Records uid "0" as the deleter and the folder the item came from. The trash path is not the
    // data path: "/docs/a.txt" lands at "/a.txt". A failed move marks the test failed without
    // stopping it and yields an empty string.
    auto moved = drivetrash::MoveToTrash(team_drive_, path, {"0", drivetrash::DeletedFrom(team_drive_, path)});
    EXPECT_TRUE(moved) << moved.error().message();
    return moved ? moved->trash_path : "";
  }
  // The route's answer to `who` for the item at `path` of the team drive's trash.
  int Serve(const std::string& method, const std::string& path, const model::Uuid& who) {
    pellix::http::httptest::ResponseRecorder w;
    auto req = pellix::http::httptest::NewRequest(method, "/api/v1/trash-resources/trash/shared/" + team_name_ + path);
    // The header has to be set before SignInFromHeader, which takes the caller from it. The path
    // is appended as it stands, so it needs its leading slash.
    req.headers.Set("X-UserId", S(who));
    apitest::SignInFromHeader(req);
    router_->Router()->ServeHTTP(w, req);
    return w.code();
  }
  // Calls the restore function directly, past routing and sign-in, so that a test can look at the
  // returned destination instead of a status code.
  pellix::Result<tvpath::DriveFilePath> RestoreTrash(const std::string& trash_path, bool override) {
    auto item = team_drive_.DrivePath()->GetTrashPath(trash_path);
    return Restore(pellix::Context::Background(), *drives_, "alice", item, override, pellix::logger::Discard());
  }

  pellix::testing::TempDir host_{"trashroutes"};
  // GoogleTest builds a new fixture object for each test, so these ids, and the names derived from
  // them, differ from test to test.
  model::Uuid team_ = tvorm::NewUuid(), other_ = tvorm::NewUuid(), alice_ = tvorm::NewUuid(), bob_ = tvorm::NewUuid();
  // Members are initialized in declaration order, so the ids must stay declared above the names.
  // An id starting with "3fa85f64" gives the drive name "Team3fa85f".
  std::string team_name_ = "Team" + S(team_).substr(0, 6), other_name_ = "Other" + S(other_).substr(0, 6);
  std::shared_ptr<const drives::Drives> drives_;
  drives::Drive team_drive_, other_drive_;
  std::shared_ptr<Deps> deps_;
  std::shared_ptr<pellix::http::router::H> router_;
};

TEST_F(TrashRoutesTest, RestoreGoesBackToItsFolder) {
  struct Case {
    std::string name;
    std::string path;                     // deleted from
    // Receives the trash path with its leading slash. It may be empty, as in the first case, so
    // the loop tests it before the call.
    std::function<void(const std::string&)> between;  // what happens while it is in the trash
    bool override = false;
    std::string want;                     // where it comes back
    std::string want_text;
  };
  const std::vector<Case> cases{
      {"origin folder still there", "/docs/a.txt", {}, false, "/docs/a.txt", "a"},
      {"origin folder gone", "/gone/b.txt", [&](const std::string&) { fs::remove_all(Data(team_drive_) / "gone"); },
       false, "/b.txt", "b"},
      {"name taken, kept with a suffix", "/docs/c.txt", [&](const std::string&) { Put(team_drive_, "docs/c.txt", "new"); },
       false, "/docs/c (1).txt", "c"},
      {"name taken, replaced with override", "/docs/d.txt",
       [&](const std::string&) { Put(team_drive_, "docs/d.txt", "new"); }, true, "/docs/d.txt", "d"},
      // The attribute is the user's to write over file sharing: pointing into another
      // drive, it is not followed; the mirrored folder of the same drive is used.
      {"attribute naming another drive", "/docs/e.txt",
       [&](const std::string& t) {
         // Overwrites the origin that the deletion recorded. The item was deleted from /docs,
         // which still exists, yet it is expected at the drive's root because the attribute no
         // longer names a folder of this drive.
         ASSERT_TRUE(xattr::Set((Trash(team_drive_) / t.substr(1)).string(), xattr::kDeleteFrom,
                                "/shared/" + other_name_ + "/stolen"));
       },
       false, "/e.txt", "e"},
      {"attribute climbing out with dot-dots", "/docs/f.txt",
       [&](const std::string& t) {
         // The four dot-dots climb further than the drive's root and are expected to stop there,
         // so what remains is "/etc" within the drive. The wanted "/etc/f.txt" is a path in the
         // team drive, not on the host.
         ASSERT_TRUE(xattr::Set((Trash(team_drive_) / t.substr(1)).string(), xattr::kDeleteFrom,
                                "/shared/" + team_name_ + "/../../../../etc"));
       },
       false, "/etc/f.txt", "f"},
      {"attribute naming the trash", "/docs/g.txt",
       [&](const std::string& t) {
         // A restore has to end in the data tree: an origin inside the trash counts for nothing
         // and the item comes back at the data root.
         ASSERT_TRUE(xattr::Set((Trash(team_drive_) / t.substr(1)).string(), xattr::kDeleteFrom,
                                "/trash/shared/" + team_name_ + "/"));
       },
       false, "/g.txt", "g"},
      {"no attribute at all", "/docs/h.txt",
       [&](const std::string& t) {
         ASSERT_TRUE(xattr::Remove((Trash(team_drive_) / t.substr(1)).string(), xattr::kDeleteFrom));
       },
       false, "/h.txt", "h"},
  };
  // The dot-dot case needs this folder. Without it the restore would fall back to the root, as it
  // does for the origin that is gone, and would not show where the path was clamped.
  fs::create_directories(Data(team_drive_) / "etc");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The text differs from the "new" that some cases write to the same name meanwhile. For
    // "/docs/c.txt" the restored "c" must be at "/docs/c (1).txt"; for "/docs/d.txt" with
    // override, "d" must have replaced "new".
    Put(team_drive_, c.path.substr(1), c.want_text);
    const std::string in_trash = Delete(c.path);
    if (c.between) c.between(in_trash);
    auto got = RestoreTrash(in_trash, c.override);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->FilePath(), c.want);
    // FilePath is relative to a drive, so an equal path alone would not prove that the item landed
    // in the right one.
    EXPECT_TRUE(got->GetDrivePath()->Equals(team_drive_.DrivePath().get()));
    const fs::path on_disk = Data(team_drive_) / c.want.substr(1);
    EXPECT_EQ(pellix::testing::ReadFile(on_disk), c.want_text);
    EXPECT_FALSE(xattr::Get(on_disk.string(), xattr::kDeleteFrom)) << "the deletion attributes are removed";
    EXPECT_FALSE(xattr::Get(on_disk.string(), xattr::kDeleteBy));
    EXPECT_FALSE(fs::exists(Trash(team_drive_) / in_trash.substr(1)));
  }
  // Checked once after all cases: the other drive's data root was created empty, so one file that
  // followed a foreign attribute would show here.
  EXPECT_TRUE(fs::is_empty(Data(other_drive_))) << "nothing reached the other drive";
}

// Accounts are "acct<uid>"; the deleting account "acct4242" and the file owner have names.
TEST_F(TrashRoutesTest, ReadResourceStopsAtTheChildCap) {
  // The folder has five direct children, four files and one subfolder. The file inside the
  // subfolder is there to show that the counts below do not go deeper.
  for (const char* f : {"big/a.txt", "big/b.txt", "big/c.txt", "big/d.txt", "big/sub/x.txt"}) Put(team_drive_, f, "x");
  const AccountOf account = [](std::uint32_t) -> pellix::Result<std::string> { return std::string("acct"); };
  const auto at = team_drive_.DrivePath()->GetDataPath("/big");
  struct Case {
    std::size_t cap;
    // Whether the children are returned. Over the cap the list is absent altogether, not
    // shortened.
    bool listed;
  };
  // The cap is inclusive and counts files and folders together: with five children, 5 still lists
  // them and 4 does not. The counts of four files and one folder are expected either way.
  for (const auto& c : {Case{SIZE_MAX, true}, Case{5, true}, Case{4, false}, Case{0, false}}) {
    SCOPED_TRACE(c.cap);
    auto r = ReadResource(pellix::Context::Background(), at, {}, account, c.cap);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->num_files, 4);
    EXPECT_EQ(r->num_dirs, 1);
    EXPECT_TRUE(r->item.is_dir);
    // A fatal check, because the next step reads through the optional, which must hold a value by
    // then.
    ASSERT_EQ(r->items.has_value(), c.listed);
    if (c.listed) {
      EXPECT_EQ(r->items->size(), 5U);
    }
  }
  // A file is read alone whatever the cap.
  auto file = ReadResource(pellix::Context::Background(), team_drive_.DrivePath()->GetDataPath("/big/a.txt"), {}, account, 0);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_FALSE(file->item.is_dir);
}

TEST_F(TrashRoutesTest, ListTrash) {
  Put(team_drive_, "docs/a.txt", "a");
  Put(team_drive_, "docs/sub/inner.txt", "inner");
  for (const char* path : {"/docs/a.txt", "/docs/sub"}) {
    // The uid 4242 becomes "acct4242" through the account function below, and that name is looked
    // up in the name map. A move can succeed while tagging fails, so tag_error is checked too:
    // without the attributes the origin and deleter checks below could not hold.
    auto moved = drivetrash::MoveToTrash(team_drive_, path, {"4242", drivetrash::DeletedFrom(team_drive_, path)});
    ASSERT_TRUE(moved && !moved->tag_error) << path;
  }
  // Links planted in the trash over file sharing: to a file outside every drive, and a
  // folder link out of the drive.
  const fs::path outside = host_.path() / "secret";
  fs::create_directories(outside);
  // The text is six bytes long. The size check on planted links further down relies on that number
  // to recognize this file.
  std::ofstream(outside / "key.txt") << "secret";
  fs::create_symlink(outside / "key.txt", Trash(team_drive_) / "link.txt");
  fs::create_symlink(outside, Trash(team_drive_) / "escape");

  const model::UserFullName alice{.first_name = "Alice", .full_name = "Alice A"};
  const model::UserFullName owner{.first_name = "Owner", .full_name = "Owner O"};
  // Two steps lead from a uid to a person: uid to account name, then account name to full name.
  // The test process created the files, so their owner is its effective uid.
  const model::NameMap names{{"acct4242", alice}, {"acct" + std::to_string(::geteuid()), owner}};
  const AccountOf account = [](std::uint32_t uid) -> pellix::Result<std::string> { return "acct" + std::to_string(uid); };
  auto list = [&](const std::string& path) {
    return ListTrash(pellix::Context::Background(), team_drive_.DrivePath()->GetTrashPath(path), names, account);
  };
  const std::string web = "/trash/shared/" + team_name_;

  // Modes the entries show, set to known values.
  fs::permissions(Trash(team_drive_) / "a.txt", fs::perms(0640));
  // The group and other bits differ from those of the file, so the two entries cannot be mixed up
  // in the mode checks.
  fs::permissions(Trash(team_drive_) / "sub", fs::perms(0750));

  auto root = list("/");
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(root->self.item.name, team_name_) << "the root is named after its web path";
  EXPECT_EQ(root->self.item.path, web);
  EXPECT_EQ(root->num_dirs, 1);
  EXPECT_EQ(root->num_files, 1) << "links are not counted";
  std::map<std::string, model::TrashItem> by_name;
  // Keyed by name so that the checks do not depend on the order of the listing.
  for (const auto& e : root->items) by_name[e.item.name] = e;
  ASSERT_EQ(by_name.size(), 2u) << "links are not listed";
  EXPECT_FALSE(by_name.contains("link.txt"));
  EXPECT_FALSE(by_name.contains("escape"));
  // The operator would insert an empty entry for a missing name, so the size was asserted first.
  // The reference stays valid when "sub" is looked up later, because a std::map does not move its
  // elements.
  const auto& a = by_name["a.txt"];
  EXPECT_EQ(a.item.path, web + "/a.txt");
  EXPECT_EQ(a.item.size, 1);
  EXPECT_EQ(a.item.type, "text");
  // The origin is the folder the file was in, as a web path with the drive's name and without the
  // file's own name.
  EXPECT_EQ(a.deleted_from, "/shared/" + team_name_ + "/docs");
  EXPECT_EQ(a.deleted_by, alice);
  EXPECT_EQ(a.item.owner, owner);
  EXPECT_EQ(a.item.mode, 0640u) << "permission bits only: no POSIX type field";
  EXPECT_NE(a.deleted_at, model::kZeroTime);
  const auto& sub_entry = by_name["sub"];
  EXPECT_TRUE(sub_entry.item.is_dir);
  // The number is 2^31 + 0750 octal: 2147483648 + 488 = 2147484136. It needs an unsigned type,
  // since it does not fit a signed 32-bit integer.
  EXPECT_EQ(sub_entry.item.mode, 2147484136u) << "folder flag in bit 31, then rwxr-x---";
  EXPECT_EQ(sub_entry.item.type, "");

  // Inside a deleted folder the folder's deleter holds for its entries.
  auto sub = list("/sub");
  ASSERT_TRUE(sub) << sub.error().message();
  EXPECT_EQ(sub->self.item.name, "sub");
  EXPECT_EQ(sub->self.item.path, web + "/sub");
  ASSERT_EQ(sub->items.size(), 1u);
  EXPECT_EQ(sub->items[0].item.path, web + "/sub/inner.txt");
  EXPECT_EQ(sub->items[0].deleted_by, alice);
  EXPECT_EQ(sub->num_files, 1);

  // A file is listed alone.
  auto file = list("/a.txt");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_TRUE(file->items.empty());
  EXPECT_EQ(file->self.item.name, "a.txt");

  // Nothing is read through a planted link, and a missing folder is not found.
  for (const char* path : {"/escape", "/escape/key.txt", "/link.txt", "/../../secret"}) {
    SCOPED_TRACE(path);
    auto got = list(path);
    // Both outcomes are accepted, an error or an entry. An entry must have no children, must not
    // have the six-byte size of the file outside, and must either be the link itself or have a
    // path without "secret".
    if (got) {
      EXPECT_TRUE(got->items.empty());
      EXPECT_NE(got->self.item.size, 6);
      EXPECT_TRUE(got->self.item.is_symlink || got->self.item.path.find("secret") == std::string::npos);
    }
  }
  auto missing = list("/nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(fileops::HTTPStatus(missing.error()), 404);
}

// The listing names who deleted an entry by the account the host lists for the uid the
// delete recorded.
TEST_F(TrashRoutesTest, TheListingNamesTheDeleterByTheHostsAccounts) {
  Put(team_drive_, "gone.txt", "g");
  ASSERT_TRUE(drivetrash::MoveToTrash(team_drive_, "/gone.txt", {"4321", drivetrash::DeletedFrom(team_drive_, "/gone.txt")}));
  // Replaces the collaborator after the routes were built; the request below must use the new
  // function, since the one from SetUp knows no names.
  deps_->full_names = [this]() -> pellix::Result<model::NameMap> {
    return model::NameMap{{"acct4321", model::UserFullName{.id = alice_, .first_name = "Alice", .full_name = "Alice A"}}};
  };
  deps_->account_name = [](std::uint32_t uid) -> pellix::Result<std::string> {
    // Other uids are not found. The file belongs to the user running the test, so unless that uid
    // is 4321 its owner has no account here, and the listing is still expected to answer 200.
    if (uid == 4321) return std::string("acct4321");
    return pellix::Fail(pellix::kNotFound);
  };
  pellix::http::httptest::ResponseRecorder w;
  auto req = pellix::http::httptest::NewRequest("GET", "/api/v1/trash-resources/trash/shared/" + team_name_ + "/");
  req.headers.Set("X-UserId", S(alice_));
  apitest::SignInFromHeader(req);
  router_->Router()->ServeHTTP(w, req);
  ASSERT_EQ(w.code(), 200) << w.body();
  // Searches the raw body, so it depends on the JSON being compact and on "id" being the first key
  // of "deletedBy".
  EXPECT_NE(w.body().find(R"("deletedBy":{"id":")" + S(alice_)), std::string::npos) << w.body();
}

TEST_F(TrashRoutesTest, Routes) {
  Put(team_drive_, "docs/a.txt", "a");
  Put(team_drive_, "b.txt", "b");
  Put(team_drive_, "c.txt", "c");
  ASSERT_EQ(Delete("/docs/a.txt"), "/a.txt");
  ASSERT_EQ(Delete("/b.txt"), "/b.txt");
  ASSERT_EQ(Delete("/c.txt"), "/c.txt");
  fs::create_directories(host_.path() / "secret");
  // The link sits directly in the trash and was not put there by a deletion. It must still be
  // removed and announced like the other entries, as the final list shows.
  fs::create_symlink(host_.path() / "secret", Trash(team_drive_) / "escape");
  // Every entry that leaves the trash is told, whether restored or deleted for good.
  deps_->trash_removed = std::make_shared<observer::Stream<model::TrashRemovedEvent>>();
  std::vector<std::string> removed;
  auto sub = pellix::observer::subscriber::New<model::TrashRemovedEvent>([&](const model::TrashRemovedEvent& e) {
    EXPECT_EQ(e.drive_id, team_);
    // The event's path has no leading slash: the trash path "/a.txt" is told as "a.txt".
    removed.push_back(e.rel_path);
  });
  deps_->trash_removed->Register(sub);
  // Values for the placeholders in the case file. Ids and drive names are new on each run, so the
  // file cannot contain them literally.
  const std::map<std::string, std::string> vars{
      {"alice", S(alice_)}, {"bob", S(bob_)}, {"team", team_name_}, {"other", other_name_}};
  const std::string text = pellix::testing::ReadFile(std::string(TAVIX_TRASHROUTES_TESTDATA) + "/trash.txt");
  auto cases = apitest::Parse("trash.txt", text, vars);
  ASSERT_TRUE(cases) << cases.error().message();
  auto handler = router_->Router()->AsHandler();
  // The cases run in file order on the same drive with no reset in between, so each one starts
  // from what the earlier ones left. Moving a case can change the result of those after it.
  for (const auto& c : *cases) {
    auto diff = apitest::Run(c, handler, [](pellix::http::Request& r) {
      apitest::SignInFromHeader(r);
    });
    // Run returns the difference between wanted and actual answer; an empty text means they agree.
    EXPECT_TRUE(diff.empty()) << diff;
  }
  EXPECT_EQ(pellix::testing::ReadFile(Data(team_drive_) / "docs/a.txt"), "a");
  EXPECT_TRUE(fs::exists(Trash(team_drive_))) << "emptying keeps the trash folder";
  EXPECT_TRUE(fs::is_empty(Trash(team_drive_)));
  // The order of the events is not part of the check, so they are sorted first. Comparing the full
  // list also catches an entry told twice.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "escape"}));

  // Without a provisioned pool (the first seconds after a start) the routes answer 503
  // "storage is not ready" before anything else, and the trash stays as it is.
  std::ofstream(Trash(team_drive_) / "kept.txt") << "k";
  // Set after the case file has run, because from here on the routes refuse to work.
  deps_->storage_ready = [] { return false; };
  for (const char* method : {"DELETE", "PUT", "GET"}) {
    pellix::http::httptest::ResponseRecorder w;
    // No caller is signed in. The answer must still be 503 and not one about access, which shows
    // that storage is checked first.
    auto req = pellix::http::httptest::NewRequest(method, "/api/v1/trash-resources/trash/shared/" + team_name_ + "/kept.txt");
    router_->Router()->ServeHTTP(w, req);
    EXPECT_EQ(w.code(), 503) << method << ": " << w.body();
    EXPECT_EQ(w.body(),
              R"({"err":{"msg":"Service Unavailable","data":[],"metadata":{"error":"storage is not ready"}},"type":"single","data":null})")
        << method;
  }
  EXPECT_TRUE(fs::exists(Trash(team_drive_) / "kept.txt"));
}

// A restore is recorded as a move out of the trash, a deletion for good as a permanent
// delete of the trash item, both as the caller.
TEST_F(TrashRoutesTest, RestoresAndDeletionsAreRecordedAsFileActivities) {
  // Clears rows that are already in the table, because the test counts all rows and reads them by
  // position.
  Exec("DELETE FROM file_activities");
  auto svc = fileactivity::Service::New({.db = Db(), .drives = drives_});
  deps_->activity = svc->NewClient(fileactivity::SOURCE_WEB);
  Put(team_drive_, "docs/a.txt", "a");
  Put(team_drive_, "b.txt", "b");
  ASSERT_EQ(Delete("/docs/a.txt"), "/a.txt");
  ASSERT_EQ(Delete("/b.txt"), "/b.txt");
  ASSERT_EQ(Serve("PUT", "/a.txt", alice_), 200);
  ASSERT_EQ(Serve("DELETE", "/b.txt", alice_), 200);
  // The rows are read after the service is stopped, so ListAll has to keep working on a stopped
  // service.
  svc->Stop();
  auto rows = svc->ListAll(pellix::Context::Background());
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  // Entries are expected in the order of the requests: the restore first, then the deletion. For
  // the move, the path is the new place in the data tree and the previous path is the old one in
  // the trash.
  const auto& restored = (*rows)[0];
  EXPECT_EQ(restored.action, fileactivity::ACTION_MOVE);
  EXPECT_EQ(restored.root_type, fileactivity::ROOT_TYPE_DATA);
  EXPECT_EQ(restored.Path, "/docs/a.txt");
  EXPECT_EQ(restored.GetPreviousRootType(), fileactivity::ROOT_TYPE_TRASH);
  EXPECT_EQ(restored.GetPreviousPath(), "/a.txt");
  EXPECT_EQ(restored.UserID, S(alice_));
  const auto& gone = (*rows)[1];
  EXPECT_EQ(gone.action, fileactivity::ACTION_DELETE);
  EXPECT_EQ(gone.SubAction, fileactivity::Delete_Action_PERMANENT);
  EXPECT_EQ(gone.root_type, fileactivity::ROOT_TYPE_TRASH);
  EXPECT_EQ(gone.Path, "/b.txt");
  EXPECT_EQ(gone.Ino, 0u);
  EXPECT_FALSE(gone.IsDir);
}

// A restore the client's request cannot have answers its own 4xx, logged below error
// level: a destination whose name and every suffixed name are taken is a conflict.
TEST_F(TrashRoutesTest, RefusedRestoresAnswerTheRefusalAndStayOutOfTheErrorLog) {
  // Collects the messages logged at error level and above, so that the test can prove there were
  // none.
  class ErrorLines final : public pellix::logger::Hook {
   public:
    std::vector<pellix::logger::Level> Levels() const override {
      return {pellix::logger::Level::kError, pellix::logger::Level::kFatal, pellix::logger::Level::kPanic};
    }
    pellix::Status Fire(const pellix::logger::Entry& entry) override {
      // Guards the lines against log calls from other threads; the test takes the same lock before
      // it reads them.
      std::lock_guard lock(mu);
      lines.emplace_back(entry.message);
      return pellix::Ok();
    }
    std::mutex mu;
    std::vector<std::string> lines;
  };
  auto errors = std::make_shared<ErrorLines>();
  // The logger has to let errors through, or the hook would stay empty whatever happened. Its
  // output goes to memory.
  auto log = pellix::logger::NewWithWriter(pellix::logger::Level::kInfo, std::make_shared<pellix::logger::MemoryWriter>());
  log->AddHook(errors);
  // Reaches the handlers through the shared collaborators. The filters were built with a log of
  // their own in SetUp and keep that one.
  deps_->log = log;
  struct Case {
    std::string name;
    std::function<std::string()> make;  // puts the item into the trash, returns its trash path
    int want;
  };
  const std::vector<Case> cases{
      {"every free name taken",
       [&] {
         Put(team_drive_, "full/n.txt", "n");
         const std::string in_trash = Delete("/full/n.txt");
         // Takes 10001 names: "n.txt" for i = 0, then "n (1).txt" to "n (10000).txt". This runs
         // after the deletion, which had freed "n.txt". The search for a free suffix must give up
         // within this range for the conflict to appear, so raising its limit means raising this
         // one.
         for (int i = 0; i <= 10000; ++i) {
           std::ofstream(Data(team_drive_) / "full" / (i == 0 ? std::string("n.txt") : fmt::format("n ({}).txt", i)));
         }
         return in_trash;
       },
       409},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in_trash = c.make();
    EXPECT_EQ(Serve("PUT", in_trash, alice_), c.want);
    // The refusal must come before anything is moved, so that the caller can try again.
    EXPECT_TRUE(fs::exists(Trash(team_drive_) / in_trash.substr(1))) << "the item stays in the trash";
  }
  std::lock_guard lock(errors->mu);
  // The message after the macro is evaluated only when the check fails, so front() is not called
  // on an empty list.
  EXPECT_TRUE(errors->lines.empty()) << errors->lines.front();
}

// An item deleted for good takes its thumbnails along: a file its thumbnail, a folder its
// thumbnail folder; one that stays (refused, or restored) keeps them.
TEST_F(TrashRoutesTest, ItemsDeletedForGoodTakeTheirThumbnails) {
  std::vector<std::string> gone;
  deps_->thumbnail_removed = [&](const tvpath::DriveFilePath& item, bool is_dir) {
    // The text is the item's full path on the host, which is why the expected values start with
    // the trash folder's disk path.
    gone.push_back(item.String() + (is_dir ? " (folder)" : ""));
  };
  Put(team_drive_, "a.txt", "a");
  Put(team_drive_, "b.txt", "b");
  Put(team_drive_, "pics/c.jpg", "c");
  Put(team_drive_, "r.txt", "r");
  // All four are deleted from the drive's root with no name taken in the trash, so the trash path
  // equals the data path.
  for (const char* p : {"/a.txt", "/b.txt", "/pics", "/r.txt"}) ASSERT_EQ(Delete(p), p);
  const std::string trash = Trash(team_drive_).string();
  ASSERT_EQ(Serve("DELETE", "/a.txt", bob_), 403);  // a viewer's refused deletion
  // A restore takes the item out of the trash too, but it lives on, so no thumbnail may be
  // dropped.
  ASSERT_EQ(Serve("PUT", "/r.txt", alice_), 200);
  EXPECT_TRUE(gone.empty());
  ASSERT_EQ(Serve("DELETE", "/a.txt", alice_), 200);
  EXPECT_EQ(gone, (std::vector<std::string>{trash + "/a.txt"}));
  gone.clear();
  ASSERT_EQ(Serve("DELETE", "/", alice_), 200);  // the whole trash
  std::sort(gone.begin(), gone.end());
  // One call per top-level entry: the folder is told once and "c.jpg" inside it is not told
  // separately. "r.txt" is missing because it was restored before.
  EXPECT_EQ(gone, (std::vector<std::string>{trash + "/b.txt", trash + "/pics (folder)"}));
}

// On a drive with a WORM configuration the trash is neither purged nor emptied, and a
// restore that would replace waits for the retention ledger; a plain restore goes on.
TEST_F(TrashRoutesTest, RetentionDrivesKeepTheirTrash) {
  // The row changes after SetUp loaded team_drive_, so the fixture's copy does not have the
  // configuration. The 503 answers need the routes to see the row as it is now.
  Exec("UPDATE shared_drives SET worm = '{\"mode\":\"enterprise\"}'::jsonb WHERE id = $1::uuid", S(team_));
  Put(team_drive_, "a.txt", "a");
  Put(team_drive_, "b.txt", "b");
  ASSERT_EQ(Delete("/a.txt"), "/a.txt");
  ASSERT_EQ(Delete("/b.txt"), "/b.txt");
  // Puts a live file in the way, so that restoring "b.txt" with override would destroy content.
  // "a.txt" has no such counterpart.
  Put(team_drive_, "b.txt", "new b");
  struct Case {
    std::string name, method, target;
    int want;
  };
  const std::string trash = "/api/v1/trash-resources/trash/shared/" + team_name_;
  const std::vector<Case> cases{
      {"purge one item", "DELETE", trash + "/a.txt", 503},
      {"empty the trash", "DELETE", trash + "/", 503},
      {"restore over the live item", "PUT", trash + "/b.txt?override=true", 503},
      {"restore beside it", "PUT", trash + "/a.txt", 200},
  };
  // The order counts: the refused purge and emptying must leave "a.txt" in the trash, or the last
  // case would have nothing to restore.
  for (const auto& c : cases) {
    auto req = pellix::http::httptest::NewRequest(c.method, c.target);
    req.headers.Set("X-UserId", S(alice_));
    apitest::SignInFromHeader(req);
    pellix::http::httptest::ResponseRecorder w;
    router_->Router()->ServeHTTP(w, req);
    EXPECT_EQ(w.code(), c.want) << c.name << ": " << w.body();
    if (c.want == 503) {
      EXPECT_EQ(boost::json::parse(w.body()).at("err").at("msg"), "worm status unavailable, try again later") << c.name;
    }
  }
  // After the refused override both versions of "b.txt" must be intact, the deleted one in the
  // trash and the newer one in the data tree.
  EXPECT_EQ(pellix::testing::ReadFile(Trash(team_drive_) / "b.txt"), "b");
  EXPECT_EQ(pellix::testing::ReadFile(Data(team_drive_) / "b.txt"), "new b");
  EXPECT_EQ(pellix::testing::ReadFile(Data(team_drive_) / "a.txt"), "a");
}

}  // namespace
}  // namespace tavix::api::trashroutes

namespace tavix::api::trashroutes {
namespace {

// "trash/shared": the caller's shared drives whose trash holds something, in the
// manager's order; a drive on a suspended pool is left out, an encrypted (locked) drive
// is kept without its trash being read.
TEST_F(TrashRoutesTest, SharedTrashListShowsDrivesWhoseTrashHoldsSomething) {
  Put(team_drive_, "a.txt", "a");
  ASSERT_EQ(Delete("/a.txt"), "/a.txt");
  // Gives the other drive a trash folder with nothing in it, which differs from the drive whose
  // trash folder does not exist. Both must be left out of the list.
  fs::create_directories(Trash(other_drive_));
  // Builds a drive in memory without a database row. The id is new even for the team drive, so the
  // route has to find its trash folder by pool and on-disk name.
  auto drive = [](std::string name, std::string pool, std::string encryption) {
    model::SharedDrive d;
    d.id = tvorm::NewUuid();
    d.name = name;
    d.on_disk_name = name;
    d.storage_pool_id = std::move(pool);
    d.status = std::string(model::kSharedDriveActive);
    d.encryption_status = std::move(encryption);
    return d;
  };
  // A drive on a suspended pool with a full trash, and one whose trash folder is missing.
  auto suspended = drive("Away", "pool9", "unencrypted");
  // The entry inside makes this trash count as filled, so the state of the pool is the sole reason
  // to leave the drive out. The last check relies on it too, where "Away" must appear.
  fs::create_directories(tvpath::NewSharedDrivePath("pool9", "Away")->GetTrashPath("").RootDir() + "/x");
  // No trash folder is created for this drive, and still it must be listed: that shows its trash
  // is not consulted.
  auto locked = drive("Vault", "pool1", "encrypted");
  auto missing = drive("Ghost", "pool1", "unencrypted");
  auto team = drive(team_name_, "pool1", "unencrypted");
  auto other = drive(other_name_, "pool1", "unencrypted");
  std::optional<model::Uuid> asked;
  deps_->shared_drives = [&](const pellix::Context&, const model::Uuid& user) -> pellix::Result<std::vector<model::SharedDrive>> {
    asked = user;
    // The order is deliberate input: the answer must keep it, so "Vault" comes before the team
    // drive. "Other" is dropped for its empty trash and "Ghost" for its missing one.
    return std::vector<model::SharedDrive>{suspended, locked, other, missing, team};
  };
  deps_->pool_statuses = []() -> pellix::Result<std::map<std::string, std::string>> {
    return std::map<std::string, std::string>{{"pool1", "fullyOperational"}, {"pool9", "suspended"}};
  };
  auto names = [&](const std::string& target) {
    pellix::http::httptest::ResponseRecorder w;
    auto req = pellix::http::httptest::NewRequest("GET", target);
    req.headers.Set("X-UserId", S(alice_));
    apitest::SignInFromHeader(req);
    router_->Router()->ServeHTTP(w, req);
    EXPECT_EQ(w.code(), 200) << w.body();
    std::vector<std::string> out;
    auto body = boost::json::parse(w.body());
    EXPECT_EQ(body.at("type"), "collection");
    for (const auto& d : body.at("data").as_array()) out.emplace_back(d.at("name").as_string());
    return out;
  };
  const std::vector<std::string> want{"Vault", team_name_};
  // Both spellings, with and without the final slash, must reach the list and not be taken for a
  // drive with an empty name.
  for (const char* target : {"/api/v1/trash-resources/trash/shared", "/api/v1/trash-resources/trash/shared/"}) {
    EXPECT_EQ(names(target), want) << target;
  }
  // The optional is empty if the function was never called, so this also proves that the route
  // asked for the drives.
  EXPECT_EQ(asked, alice_);
  // Without the pool statuses no drive is left out for its pool.
  deps_->pool_statuses = []() -> pellix::Result<std::map<std::string, std::string>> { return pellix::Failf("down"); };
  // A failure to read the pool states must not fail the request or hide drives; the emptiness rule
  // still applies.
  EXPECT_EQ(names("/api/v1/trash-resources/trash/shared"), (std::vector<std::string>{"Away", "Vault", team_name_}));
}

// Descriptors by share and path; the trash is a share of its own.
class SharesSMB : public tavix::acl::fake::SMB {
 public:
  std::mutex mu;
  // The path part starts with a slash and the share's root is "/", so the key for a file looks
  // like "<share>:/x.txt".
  std::map<std::string, tavix::acl::ntacl::SecurityDescriptor> sds;  // "<share>:<path>"
  pellix::Result<tavix::acl::ntacl::SecurityDescriptor> Get(const pellix::Context&, const tavix::acl::Target& t) override {
    std::lock_guard lock(mu);
    auto it = sds.find(t.share + ":" + t.rel_path);
    // An unknown path is a not-found error, not an empty descriptor. The two differ: an empty list
    // denies access, while this reports that the item does not exist.
    if (it == sds.end()) return pellix::Fail(tavix::acl::NewError(tavix::acl::kNotFound, "no such file " + t.rel_path));
    return it->second;
  }
  // Sessions read the same descriptors.
  class Lent final : public tavix::acl::Session {
   public:
    // Keeps a plain reference, so a session must not outlive the object that lent it.
    explicit Lent(SharesSMB& smb) : smb_(smb) {}
    // This and the other changing calls report success and change nothing, so the descriptors stay
    // as the fixture set them.
    pellix::Status DisableInheritance(const pellix::Context&, const tavix::acl::Target&) override { return pellix::Ok(); }
    pellix::Status EnableInheritance(const pellix::Context&, const tavix::acl::Target&) override { return pellix::Ok(); }
    pellix::Result<tavix::acl::ntacl::SecurityDescriptor> Get(const pellix::Context& ctx,
                                                              const tavix::acl::Target& t) override {
      return smb_.Get(ctx, t);
    }
    pellix::Status Set(const pellix::Context&, const tavix::acl::Target&, const tavix::acl::ntacl::SecurityDescriptor&,
                       const std::vector<tavix::acl::SetOption>&) override {
      return pellix::Ok();
    }
    pellix::Result<std::unique_ptr<tavix::acl::Session>> WithSession(const pellix::Context& ctx) override {
      return smb_.WithSession(ctx);
    }
    pellix::Status Close() override { return pellix::Ok(); }

   private:
    SharesSMB& smb_;
  };
  pellix::Result<std::unique_ptr<tavix::acl::Session>> WithSession(const pellix::Context&) override {
    return std::unique_ptr<tavix::acl::Session>(std::make_unique<Lent>(*this));
  }
};

// Team under advanced ACLs: its data root gives bob (a viewer by role) change rights on
// everything below and alice (an editor by role) nothing; "y.txt" in the trash keeps an
// empty list of its own.
class TrashACLRoutesTest : public TrashRoutesTest {
 protected:
  void SetUp() override {
    TrashRoutesTest::SetUp();
    // A fatal assertion in the base SetUp ends only that function, so this one has to check for it
    // before using the fixture.
    if (HasFatalFailure()) return;
    Exec("INSERT INTO services (id, name, enable) VALUES ($1::uuid, 'acl', true) "
         "ON CONFLICT (id) DO UPDATE SET enable = true",
         S(model::kACLService.id));
    // The base fixture inserted the drive with role-based access; this switches it over before the
    // ACL service is created.
    Exec("UPDATE shared_drives SET acl_type = 'acl', rbac_projected_at = now() WHERE id = $1::uuid", S(team_));
    auto mapper = std::make_shared<tavix::acl::fake::Mapper>();
    auto accounts = std::make_shared<tavix::acl::fake::Accounts>();
    for (auto [user, uid, sid] : {std::tuple{alice_, 2001u, kAlice}, {bob_, 2002u, kBob}}) {
      // Access is traced from username to uid to SID: Alice's username gives 2001, and 2001 gives
      // kAlice. The username must match the row inserted by the base fixture exactly, or the chain
      // breaks at its first step.
      accounts->users[(user == alice_ ? "alice" : "bob") + S(user).substr(0, 6)] = uid;
      mapper->uid_to_sid[uid] = *tavix::acl::ntacl::ParseSID(sid);
    }
    auto made = tavix::acl::CoreService::New(tavix::acl::fake::Wire(
        tavix::acl::db::NewStore(Db()), smb_, mapper, accounts, std::make_shared<tavix::acl::fake::Shares>(),
        std::make_shared<tavix::acl::fake::Groups>()));
    ASSERT_TRUE(made) << made.error().message();
    acl_ = std::move(*made);
    deps_->acl = acl_;
    auto data = acl_->Drives().Resolve(ctx_, tavix::acl::Ref{team_, "", false});
    // The last field of the reference selects the trash share instead of the data share; the keys
    // below use the share name found for each.
    auto trash = acl_->Drives().Resolve(ctx_, tavix::acl::Ref{team_, "", true});
    ASSERT_TRUE(data && trash);
    fs::create_directories(Trash(team_drive_));
    // The files are written directly, so they carry no deletion attributes and each holds its own
    // name as text.
    for (const char* name : {"x.txt", "y.txt"}) std::ofstream(Trash(team_drive_) / name) << name;
    using tavix::acl::DACLOnly;
    // The one grant in the whole setup. The trash root has an empty list, so what bob may do in
    // the trash can come only from here.
    smb_->sds[data->target.share + ":/"] = DACLOnly({tavix::acl::fake::Allow(0x1301BF, kBob)});
    const std::string t = trash->target.share + ":";
    smb_->sds[t + "/"] = DACLOnly({});
    smb_->sds[t + "/x.txt"] = DACLOnly({});
    auto own = DACLOnly({});
    // The sole difference between the two files. Both lists are empty, but this one is protected,
    // so the grant from the data root does not reach it.
    own.control.bits |= tavix::acl::ntacl::kDACLProtected;
    smb_->sds[t + "/y.txt"] = own;
  }
  void TearDown() override {
    // The pointer is still null if SetUp stopped early. The service is stopped before the base
    // class resets the host root.
    if (acl_) acl_->Stop();
    TrashRoutesTest::TearDown();
  }
  // Like Serve, but returns the body as well, which the listing check needs.
  std::pair<int, std::string> Call(const std::string& method, const std::string& rel, const model::Uuid& who) {
    auto r = pellix::http::httptest::NewRequest(method, "/api/v1/trash-resources/trash/shared/" + team_name_ + rel);
    r.headers.Set("X-UserId", S(who));
    apitest::SignInFromHeader(r);
    pellix::http::httptest::ResponseRecorder w;
    router_->Router()->ServeHTTP(w, r);
    return {w.code(), w.body()};
  }

  // The two SIDs share their domain part and differ in the last number, so they are two accounts
  // of one domain.
  static constexpr std::string_view kAlice = "S-1-5-21-100-200-300-1001";
  static constexpr std::string_view kBob = "S-1-5-21-100-200-300-1002";
  const pellix::Context ctx_ = pellix::Context::Background();
  std::shared_ptr<SharesSMB> smb_ = std::make_shared<SharesSMB>();
  std::shared_ptr<tavix::acl::CoreService> acl_;
};

TEST_F(TrashACLRoutesTest, TheComposedDescriptorsDecideInsteadOfRoles) {
  // bob lists the trash and sees only what he may read; alice, an editor by role, may
  // not list it at all.
  auto [code, body] = Call("GET", "/", bob_);
  ASSERT_EQ(code, 200) << body;
  EXPECT_NE(body.find("x.txt"), std::string::npos) << body;
  EXPECT_EQ(body.find("y.txt"), std::string::npos) << body;
  EXPECT_EQ(Call("GET", "/", alice_).first, 403);
  // Deleting for good takes delete on the item: bob has it on x.txt, nobody on y.txt.
  EXPECT_EQ(Call("DELETE", "/y.txt", bob_).first, 403);
  // The refused deletions run while the item still exists, so 403 cannot be confused with a
  // missing file. Alice's editor role would allow this under role-based access.
  EXPECT_EQ(Call("DELETE", "/x.txt", alice_).first, 403);
  EXPECT_TRUE(fs::exists(Trash(team_drive_) / "x.txt"));
  EXPECT_EQ(Call("DELETE", "/x.txt", bob_).first, 200);
  EXPECT_FALSE(fs::exists(Trash(team_drive_) / "x.txt"));
  EXPECT_TRUE(fs::exists(Trash(team_drive_) / "y.txt"));
}

}  // namespace
}  // namespace tavix::api::trashroutes
