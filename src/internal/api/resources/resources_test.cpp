/*
 * Sends requests through the routes built by Routes and checks both the answer and what is left on
 * disk. The fixture first fills a migrated database with users, policies and drives, then makes
 * the drive folders beneath a temporary host root, and only then builds the dependencies and the
 * router. The tests put their own files in place, call as one of the users by the X-UserId header,
 * and compare. Several of them exchange a member of the shared Deps after the router is built,
 * which works only while the handlers read those members at each request.
 */
#include "internal/api/resources/resources.h"

#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/url/pct_string_view.hpp>

#include "internal/acl/fake_test.h"
#include "internal/api/apitest/apitest.h"
#include "internal/api/archives/aclgate.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/http/router/router.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::resources {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using model::Uuid;

std::string S(const Uuid& id) { return tvorm::ToString(id); }

// As the server hands a request on (signed in, and the path decoded once); every target
// of these cases is one the server takes.
void AsTheServer(pellix::http::Request& r) {
  // A fatal assertion needs a void function and leaves only this one: a badly escaped target is
  // reported as a failure, but the calling test still goes on to send the request.
  ASSERT_TRUE(boost::urls::make_pct_string_view(r.raw_path)) << r.raw_path;
  apitest::AsTheServer(r);
}

// A personal drive of Carol, the shared drive Team (Eddie edits, Vera views), Iso (NFS
// isolated), Found (on a pool without a record), Kept (under retention) and Bare (its
// folder not made yet), under a host root of the test's own. Dan has a personal drive
// whose folder is not made yet (he never signed in).
class ResourceRoutes : public model::modeltest::MigratedTest {
 protected:
  // The order matters: the host root is set before any drive path is asked for, the rows are there
  // before the drives are looked up, and the dependencies are complete before Routes takes them.
  void SetUp() override {
    MigratedTest::SetUp();
    tvpath::SetHostRoot(host_.path().string());
    // Only 'pool1' gets a record. The drive Found names 'pool-gone', which has none, and that is
    // what makes its pool a found one.
    Exec("INSERT INTO storage_pools (id, number, prefer_raid_level) VALUES ('pool1', 1, 'raid1') ON CONFLICT DO NOTHING");
    for (auto [user, name] : {std::pair{carol_, "carol"}, {eddie_, "eddie"}, {vera_, "vera"}, {dan_, "dan"}}) {
      Exec("INSERT INTO users (id, username, status) VALUES ($1::uuid, $2, 'active')", S(user), std::string(name));
    }
    Exec("INSERT INTO policies (id, name, quota, storage_pool_id, enable, type, created_at, updated_at) "
         "VALUES ($1::uuid, 'carol', 5, 'pool1', true, 'personal', now(), now())",
         S(profile_));
    // The policy row exists before the user points at it. The id of the policy, not that of the
    // user, is also the id under which the personal drive is looked up below.
    Exec("UPDATE users SET applied_policy_id = $1::uuid WHERE id = $2::uuid", S(profile_), S(carol_));
    Exec("INSERT INTO policies (id, name, quota, storage_pool_id, enable, type, created_at, updated_at) "
         "VALUES ($1::uuid, 'dan', 5, 'pool1', true, 'personal', now(), now())",
         S(dan_profile_));
    Exec("UPDATE users SET applied_policy_id = $1::uuid WHERE id = $2::uuid", S(dan_profile_), S(dan_));
    struct Row {
      std::string name, pool;
      bool isolated;
      std::string worm;
    } rows[] = {{"Team", "pool1", false, ""},
                {"Iso", "pool1", true, ""},
                {"Found", "pool-gone", false, ""},
                {"Kept", "pool1", false, R"({"mode":"compliance"})"},
                {"Bare", "pool1", false, ""}};
    for (const auto& r : rows) {
      const Uuid id = tvorm::NewUuid();
      // One parameter fills both the shown name and the name on disk. NULLIF turns a blank
      // retention text into NULL before the cast, since blank text is not valid jsonb.
      Exec("INSERT INTO shared_drives (id, quota, type, name, on_disk_name, status, nfs_isolated, storage_pool_id, worm) "
           "VALUES ($1::uuid, 0, 'shared', $2::text, $2::text, 'active', $3, $4, NULLIF($5, '')::jsonb)",
           S(id), r.name, r.isolated, r.pool, r.worm);
      // Eddie and Vera get their role on each shared drive. Carol and Dan get none, so neither has
      // a role row on a shared drive.
      for (auto [user, role] : {std::pair{eddie_, model::kEditorRoleID}, std::pair{vera_, model::kViewerRoleID}}) {
        Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1::uuid, $2::uuid, $3::uuid)",
             S(id), S(user), S(role));
      }
      ids_[r.name] = id;
    }
    drives_ = std::make_shared<const drives::Drives>(Db(), drives::NoGroups());
    for (const auto& [name, id] : ids_) {
      auto d = drives_->GetDrive(ctx_, S(id));
      ASSERT_TRUE(d) << d.error().message();
      // Bare is left without its folder on purpose: Cases checks at its end that no request made
      // it.
      if (name != "Bare") fs::create_directories(d->OSPath({}, "/"));
      shared_[name] = *d;
    }
    auto mine = drives_->GetDrive(ctx_, S(profile_));
    ASSERT_TRUE(mine) << mine.error().message();
    carol_drive_ = *mine;
    fs::create_directories(carol_drive_.OSPath({}, "/"));
    // Dan's drive is looked up but its folder is not created, the personal counterpart of Bare.
    auto dans = drives_->GetDrive(ctx_, S(dan_profile_));
    ASSERT_TRUE(dans) << dans.error().message();
    dan_drive_ = *dans;
    // Kept through a pointer to a non-const Deps, while Routes sees the same object as const. That
    // is how a test can set acl, quota or a hook later and have the router built here use it.
    deps_ = std::make_shared<Deps>();
    deps_->log = pellix::logger::Discard();
    deps_->db = Db();
    deps_->drives = drives_;
    deps_->filters = std::make_shared<const Filters>(FilterDeps{.log = deps_->log, .db = Db()});
    // No names known, nothing follows a move into the trash, no account has a user id:
    // owners and deleters are not recorded.
    deps_->full_names = [] { return pellix::Result<model::NameMap>(model::NameMap{}); };
    deps_->trashed = [](const pellix::Context&, const drives::Drive&, const std::string&, const std::string&) {};
    // Fails for every name, and the create and delete tests still expect 200: an account that
    // cannot be resolved must not fail the request.
    deps_->uid_of_name = [](const std::string& name) -> pellix::Result<std::string> {
      return pellix::Failf("no account {}", name);
    };
    deps_->quota = [](const pellix::Context&, const std::string&) -> pellix::Result<std::pair<std::int64_t, std::int64_t>> {
      return std::pair<std::int64_t, std::int64_t>{5000000000, 1234};
    };
    router_ = pellix::http::router::New("");
    auto api = router_->SubRouter("/api");
    // Registers by method name; a route with a method other than these three would be left out
    // without a message, so a new one needs its own line here.
    for (auto& r : Routes(deps_)) {
      if (r.api.method == "GET") api->GET(r.api.path, r.api.handler);
      if (r.api.method == "POST") api->POST(r.api.path, r.api.handler);
      if (r.api.method == "DELETE") api->DELETE(r.api.path, r.api.handler);
    }
  }
  // The host root outlives the fixture, so it is put back before the temporary folder goes;
  // otherwise later tests in the same process would resolve paths beneath a removed folder.
  void TearDown() override { tvpath::SetHostRoot("/"); }

  fs::path Data(const drives::Drive& d) const { return d.OSPath({}, "/"); }
  fs::path Trash(const drives::Drive& d) const { return d.OSPath({.is_trash = true}, "/"); }
  static void Put(const fs::path& p, const std::string& text) {
    // An output stream does not create missing folders, so the parents are made first. A file that
    // is there already is overwritten.
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  // Checks the status with a non-fatal assertion, as a fatal one cannot be used in a function that
  // returns a value, and gives back the parsed body. A body that is not JSON comes back as null.
  json::value Get(const std::string& target, const Uuid& caller, int want = 200) {
    pellix::http::httptest::ResponseRecorder w;
    auto req = pellix::http::httptest::NewRequest("GET", target);
    // The header has to be set before SignInFromHeader, which takes the caller from it.
    req.headers.Set("X-UserId", S(caller));
    apitest::SignInFromHeader(req);
    router_->Router()->ServeHTTP(w, req);
    EXPECT_EQ(w.code(), want) << target << ": " << w.body();
    boost::system::error_code ec;
    auto v = json::parse(w.body(), ec);
    return ec ? json::value(nullptr) : v;
  }

  pellix::Context ctx_ = pellix::Context::Background();
  pellix::testing::TempDir host_{"resources"};
  // Lies outside the host root; the links named "escape" lead here, and the tests check that
  // nothing in it is read or changed.
  pellix::testing::TempDir outside_{"outside"};
  Uuid carol_ = tvorm::NewUuid(), eddie_ = tvorm::NewUuid(), vera_ = tvorm::NewUuid(), profile_ = tvorm::NewUuid();
  Uuid dan_ = tvorm::NewUuid(), dan_profile_ = tvorm::NewUuid();
  std::map<std::string, Uuid> ids_;
  // By drive name. Indexing with a name that SetUp did not add would quietly create an empty
  // Drive, so tests use the names of the rows above.
  std::map<std::string, drives::Drive> shared_;
  drives::Drive carol_drive_, dan_drive_;
  std::shared_ptr<const drives::Drives> drives_;
  std::shared_ptr<Deps> deps_;
  std::shared_ptr<pellix::http::router::H> router_;
};

// Runs `f` on a thread whose user may not pass file modes (root without the capabilities
// that override them), as a daemon reading a folder it may not list would.
template <typename F>
void WithoutModeOverride(F f) {
  // Linux keeps capabilities per thread, so the loss ends with this thread and the rest of the
  // tests keep theirs. The assertions leave only the lambda: if a system call fails, `f` is not
  // run.
  std::thread t([&] {
    // This version of the interface takes two blocks of 32 capabilities each, hence the array of
    // two below; the 0 stands for the calling thread.
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    ASSERT_EQ(::syscall(SYS_capget, &head, data), 0);
    // The quotient picks the block and the remainder the bit: CAP_DAC_OVERRIDE is 1 and
    // CAP_DAC_READ_SEARCH is 2, so both are cleared in data[0], with the masks 2 and 4. Only the
    // effective set changes.
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
    ASSERT_EQ(::syscall(SYS_capset, &head, data), 0);
    f();
  });
  t.join();
}

// A folder whose entries cannot be read is shown without them instead of the failure;
// a readable folder keeps its entries.
TEST_F(ResourceRoutes, AFolderWhoseEntriesCannotBeReadIsShownWithoutThem) {
  Put(Data(carol_drive_) / "closed/inside.txt", "x");
  Put(Data(carol_drive_) / "open/inside.txt", "y");
  // Without the read bit the folder cannot be listed, while the execute bit still lets it be
  // entered, so its own details stay readable. The file had to be put in before this.
  fs::permissions(Data(carol_drive_) / "closed", fs::perms::owner_write | fs::perms::owner_exec);
  json::value closed, open;
  WithoutModeOverride([&] {
    closed = Get("/api/v1/resources/mydrive/closed", carol_);
    open = Get("/api/v1/resources/mydrive/open", carol_);
  });
  // Given back before the first assertion that can leave the test, so the temporary folder can be
  // cleaned up in any case.
  fs::permissions(Data(carol_drive_) / "closed", fs::perms::owner_all);
  ASSERT_TRUE(closed.is_object()) << json::serialize(closed);
  const auto& data = closed.at("data").as_object();
  EXPECT_EQ(data.at("name"), "closed");
  EXPECT_EQ(data.at("isDir"), true);
  // A missing member, null and an empty array all count as "no entries"; the checks stand in this
  // order because as_array would throw on null.
  EXPECT_TRUE(!data.contains("items") || data.at("items").is_null() || data.at("items").as_array().empty())
      << json::serialize(closed);
  ASSERT_TRUE(open.is_object()) << json::serialize(open);
  // The counterpart: on the same restricted thread a readable folder keeps its one entry, so the
  // empty list above comes from the folder's mode.
  EXPECT_EQ(open.at("data").at("items").as_array().size(), 1U) << json::serialize(open);
}

TEST_F(ResourceRoutes, Cases) {
  Put(Data(carol_drive_) / "docs/a.txt", "hello");
  Put(Data(carol_drive_) / "gone.txt", "g");
  Put(Data(shared_["Team"]) / "plan/p.txt", "p");
  Put(Data(shared_["Team"]) / "old.txt", "o");
  Put(Data(shared_["Kept"]) / "k.txt", "k");
  Put(outside_.path() / "secret.txt", "secret");
  fs::create_symlink(outside_.path(), Data(carol_drive_) / "escape");
  fs::create_symlink(outside_.path(), Data(shared_["Team"]) / "escape");
  // The names the case files can use for callers. The stranger is a fresh id without a user row.
  const std::map<std::string, std::string> vars{{"carol", S(carol_)}, {"eddie", S(eddie_)}, {"vera", S(vera_)},
                                                {"dan", S(dan_)}, {"stranger", S(tvorm::NewUuid())}};
  auto cases = apitest::Load(fs::path(TAVIX_API_TESTDATA) / "resources", vars);
  ASSERT_TRUE(cases) << cases.error().message();
  // Without this an empty or misplaced folder of cases would let the test pass having run nothing.
  ASSERT_FALSE(cases->empty());
  auto handler = router_->Router()->AsHandler();
  // The cases share one set of drives and run in the order loaded, so a later one sees what
  // earlier ones made or deleted. The checks after the loop judge the sum of them.
  for (const auto& c : *cases) {
    auto diff = apitest::Run(c, handler, AsTheServer);
    EXPECT_TRUE(diff.empty()) << c.file << ":" << c.line << " " << diff;
  }
  // What the cases changed, and that nothing outside the drives was touched.
  EXPECT_EQ(pellix::testing::ReadFile(outside_.path() / "secret.txt"), "secret");
  EXPECT_TRUE(fs::is_directory(Data(carol_drive_) / "new/deep/er"));
  EXPECT_FALSE(fs::exists(Data(carol_drive_) / "gone.txt"));
  EXPECT_TRUE(fs::exists(Trash(carol_drive_) / "gone.txt"));
  EXPECT_TRUE(fs::is_directory(Data(shared_["Team"]) / "plan/sub"));
  EXPECT_FALSE(fs::exists(Data(shared_["Team"]) / "old.txt"));
  EXPECT_TRUE(fs::exists(Trash(shared_["Team"]) / "old.txt"));
  EXPECT_TRUE(fs::exists(Data(shared_["Kept"]) / "k.txt"));
  EXPECT_FALSE(fs::exists(Data(shared_["Found"]) / "x"));
  // A folder created through a link would have appeared here.
  EXPECT_FALSE(fs::exists(outside_.path() / "new"));
  // A drive whose folder is not made yet stays so: its folder is made with the drive.
  EXPECT_FALSE(fs::exists(Data(dan_drive_)));
  EXPECT_FALSE(fs::exists(Data(shared_["Bare"])));
}

// Every folder the create route makes is handed on, parents first, to get the entries
// of its place; folders that were there already are not.
TEST_F(ResourceRoutes, FoldersMadeGetTheEntriesOfTheirPlace) {
  std::vector<std::string> given;
  deps_->acl_created = [&](const pellix::Context&, const drives::Drive& d, const std::string& path) {
    given.push_back(d.name + ":" + path);
  };
  // Made directly on disk, so "plan" is there already and must not be among the folders handed on;
  // only "q3" and then "drafts" are.
  fs::create_directories(Data(shared_["Team"]) / "plan");
  auto post = [&](const std::string& target) {
    pellix::http::httptest::ResponseRecorder w;
    auto req = pellix::http::httptest::NewRequest("POST", target);
    req.headers.Set("X-UserId", S(eddie_));
    AsTheServer(req);
    router_->Router()->ServeHTTP(w, req);
    return w.code();
  };
  EXPECT_EQ(post("/api/v1/resources/shared/Team/plan/q3/drafts"), 200);
  EXPECT_EQ(given, (std::vector<std::string>{"Team:/plan/q3", "Team:/plan/q3/drafts"}));
  given.clear();
  // Creating a folder that exists is answered 200 as well, but the hook stays silent.
  EXPECT_EQ(post("/api/v1/resources/shared/Team/plan/q3/drafts"), 200);
  EXPECT_TRUE(given.empty()) << "nothing made, nothing handed on";
}

// Through the advanced ACL service, as Eddie, an editor of Team by role: he edits "plan"
// but may not read "plan/secret.txt" nor the folder "locked", and only reads the root.
TEST_F(ResourceRoutes, ACLManagedDrivesCheckTheCallersRights) {
  namespace fake = tavix::acl::fake;
  namespace ntacl = tavix::acl::ntacl;
  // The order of the accounts gives their SIDs: Eddie is entry 0 and Vera entry 1, as used in the
  // next lines.
  fake::ManagedDrive acl(ids_["Team"], "Team", {{"eddie", eddie_}, {"vera", vera_}});
  ASSERT_TRUE(acl.svc);
  const std::string eddie = fake::UserSID(0), vera = fake::UserSID(1);
  auto only = [](std::uint32_t mask, const std::string& sid) { return tavix::acl::DACLOnly({fake::Allow(mask, sid)}); };
  acl.smb->sds["/"] = tavix::acl::DACLOnly({fake::Allow(ntacl::kMaskRead, eddie), fake::Allow(ntacl::kMaskFull, vera)});
  // "/plan/new" gets its descriptor before the folder exists; the POST below makes it. The change
  // mask on "/plan" must not include delete-child, or Eddie could delete "plan/secret.txt" through
  // the folder.
  for (const char* p : {"/plan", "/plan/p.txt", "/plan/new"}) acl.smb->sds[p] = only(ntacl::kMaskChange, eddie);
  for (const char* p : {"/plan/secret.txt", "/locked"}) acl.smb->sds[p] = only(ntacl::kMaskFull, vera);
  // The descriptors above live in the fake service and the files on disk, so each path needs both.
  Put(Data(shared_["Team"]) / "plan/p.txt", "p");
  Put(Data(shared_["Team"]) / "plan/secret.txt", "s");
  fs::create_directories(Data(shared_["Team"]) / "locked");
  deps_->acl = api::archives::NewServiceACLReads(acl.svc);
  const std::string denied = R"({"err":{"msg":"access denied","data":[],"metadata":{"code":"ACL_DENIED"}},"type":"single","data":null})";
  auto serve = [&](const std::string& method, const std::string& target) {
    pellix::http::httptest::ResponseRecorder w;
    auto req = pellix::http::httptest::NewRequest(method, target);
    req.headers.Set("X-UserId", S(eddie_));
    AsTheServer(req);
    router_->Router()->ServeHTTP(w, req);
    return w;
  };
  auto plan = Get("/api/v1/resources/shared/Team/plan", eddie_);
  std::set<std::string> names;
  for (const auto& i : plan.at("data").at("items").as_array()) names.insert(std::string(i.at("name").as_string()));
  EXPECT_EQ(names, (std::set<std::string>{"p.txt"}));
  // Two files lie in the folder, but the count covers only the one Eddie may read, so the number
  // does not betray the hidden file.
  EXPECT_EQ(plan.at("data").at("numFiles"), 1);

  struct Case {
    std::string what, method, path;
    int want;
  };
  // The order counts: "plan/p.txt" is deleted last, after the listing above has shown it.
  const Case cases[] = {
      {"an unreadable file", "GET", "plan/secret.txt", 403},
      {"an unreadable folder", "GET", "locked", 403},
      {"a folder where he may add folders", "POST", "plan/new", 200},
      {"a folder into an unreadable one", "POST", "locked/new", 403},
      {"a folder at the root he only reads", "POST", "top", 403},
      {"a file he may not delete in a folder he may not empty", "DELETE", "plan/secret.txt", 403},
      {"a file he may delete", "DELETE", "plan/p.txt", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto w = serve(c.method, "/api/v1/resources/shared/Team/" + c.path);
    EXPECT_EQ(w.code(), c.want) << w.body();
    if (c.want == 403) {
      EXPECT_EQ(w.body(), denied);
    }
  }
  EXPECT_TRUE(fs::is_directory(Data(shared_["Team"]) / "plan/new"));
  EXPECT_FALSE(fs::exists(Data(shared_["Team"]) / "locked/new"));
  EXPECT_FALSE(fs::exists(Data(shared_["Team"]) / "top"));
  EXPECT_TRUE(fs::exists(Data(shared_["Team"]) / "plan/secret.txt"));
  EXPECT_FALSE(fs::exists(Data(shared_["Team"]) / "plan/p.txt"));

  // On roles again, the drive's roles decide alone.
  acl.store->drives[ids_["Team"]].acl_type = "rbac";
  // The same file was refused above; as an editor by role Eddie may now read it, although its
  // descriptor still names only Vera.
  EXPECT_EQ(serve("GET", "/api/v1/resources/shared/Team/plan/secret.txt").code(), 200);
}

TEST_F(ResourceRoutes, ReadsShowTheItemAndItsEntries) {
  Put(Data(carol_drive_) / "docs/a.txt", "hello");
  fs::create_directories(Data(carol_drive_) / "docs/sub");
  // A relative link that stays inside the drive is listed and counted as a file: "a.txt" and
  // "link" make 2 files, "sub" is the 1 folder.
  fs::create_symlink("a.txt", Data(carol_drive_) / "docs/link");
  auto root = Get("/api/v1/resources/mydrive/", carol_);
  EXPECT_EQ(root.at("type"), "single");
  EXPECT_EQ(root.at("data").at("isDir"), true);
  EXPECT_EQ(root.at("data").at("path"), "/mydrive");
  auto docs = Get("/api/v1/resources/mydrive/docs", carol_);
  const auto& d = docs.at("data").as_object();
  EXPECT_EQ(d.at("numDirs"), 1);
  EXPECT_EQ(d.at("numFiles"), 2);
  std::set<std::string> names;
  for (const auto& i : d.at("items").as_array()) names.insert(std::string(i.at("name").as_string()));
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "sub", "link"}));
  auto file = Get("/api/v1/resources/mydrive/docs/a.txt", carol_);
  EXPECT_EQ(file.at("data").at("size"), 5);
  EXPECT_EQ(file.at("data").at("path"), "/mydrive/docs/a.txt");
  // A shared drive's quota in decimal gigabytes and its usage in bytes.
  auto team = Get("/api/v1/resources/shared/Team/", vera_);
  EXPECT_EQ(team.at("data").at("quota"), 5);
  EXPECT_EQ(team.at("data").at("usage"), 1234);
  deps_->quota = [](const pellix::Context&, const std::string&) -> pellix::Result<std::pair<std::int64_t, std::int64_t>> {
    return std::pair<std::int64_t, std::int64_t>{999999999, 1};
  };
  // The limit is divided by 1000000000 and rounded down: 5000000000 gave 5 above, 999999999 gives
  // 0.
  EXPECT_EQ(Get("/api/v1/resources/shared/Team/", vera_).at("data").at("quota"), 0);
  // Without a provisioned pool, 503 "storage is not ready" before anything else.
  deps_->storage_ready = [] { return false; };
  Get("/api/v1/resources/mydrive/", carol_, 503);
}

// The legacy delete empties a drive whose trash has no room for an item as the drive
// routes do: the item goes for good, the answer is 200 with null, and the removal is
// told with the item's kind and the caller; what fits still goes into the trash.
TEST_F(ResourceRoutes, AnItemTheTrashHasNoRoomForGoesAtOnce) {
  struct Removal {
    std::string drive_id, path, user_id;
    bool is_dir = false;
  };
  std::vector<Removal> heard;
  deps_->removed = [&heard](const pellix::Context&, const drives::Drive& d, const std::string& path, bool is_dir,
                            const std::string& user_id) { heard.push_back({d.id, path, user_id, is_dir}); };
  const drives::Drive& team = shared_["Team"];
  Put(Data(team) / "big.bin", std::string(512 * 1024, 'b'));
  Put(Data(team) / "small.txt", "s");
  fs::create_directories(Trash(team));
  // A 64 KiB file system of its own over the trash: the 512 KiB file cannot fit and the one-byte
  // file can. The mount point had to exist first. Mounting needs privileges, so the test is
  // skipped without them.
  if (::mount("tavix-test", Trash(team).c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "mounting is not allowed here";
  struct Unmount {
    fs::path at;
    // Declared only after the mount succeeded, and run on every way out of the test, before the
    // fixture removes its folders. The detach works even if something still holds the mount.
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{Trash(team)};
  auto del = [&](const std::string& path) {
    pellix::http::httptest::ResponseRecorder w;
    auto req = pellix::http::httptest::NewRequest("DELETE", "/api/v1/resources/shared/Team/" + path);
    req.headers.Set("X-UserId", S(eddie_));
    AsTheServer(req);
    router_->Router()->ServeHTTP(w, req);
    return w;
  };
  auto big = del("big.bin");
  EXPECT_EQ(big.code(), 200) << big.body();
  EXPECT_EQ(json::parse(big.body()), json::value(nullptr));
  EXPECT_FALSE(fs::exists(Data(team) / "big.bin"));
  EXPECT_TRUE(fs::is_empty(Trash(team))) << "nothing of it is left in the trash";
  // Fatal, because the lines below index the first entry.
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].drive_id, team.id);
  EXPECT_EQ(heard[0].path, "/big.bin");
  EXPECT_FALSE(heard[0].is_dir);
  EXPECT_EQ(heard[0].user_id, S(eddie_));

  auto small = del("small.txt");
  EXPECT_EQ(small.code(), 200) << small.body();
  EXPECT_TRUE(fs::exists(Trash(team) / "small.txt"));
  // Still the one from before: an item that went into the trash is not reported as removed.
  EXPECT_EQ(heard.size(), 1u);
}

}  // namespace
}  // namespace tavix::api::resources
