#include "internal/api/archives/archives.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/acl/fake_test.h"
#include "internal/api/apitest/apitest.h"
#include "internal/api/archives/aclgate.h"
#include "internal/api/urlpath.h"
#include "internal/archive/store_pool_testing.h"
#include "internal/archive/testing.h"
#include "internal/model/modeltest/modeltest.h"
#include "pellix/fileio/fd.h"
#include "pellix/http/abort.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/http/router/router.h"
#include "pellix/restclient/restclient.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::archives {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using archive::Decode;
using archive::Entry;
using ::testing::UnorderedElementsAre;

std::string S(const model::Uuid& id) { return tvorm::ToString(id); }

// The notifications the builds sent, awaited with a bound.
struct Notes {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::tuple<std::string, std::string, json::object>> got;  // event, user, data

  void Add(const std::string& event, const std::string& user, json::object data) {
    std::lock_guard l(mu);
    got.emplace_back(event, user, std::move(data));
    cv.notify_all();
  }
  // The completion notification of the archive `id`; fails the test without one within a minute.
  std::tuple<std::string, std::string, json::object> Completion(const std::string& id) {
    std::unique_lock l(mu);
    std::optional<std::tuple<std::string, std::string, json::object>> out;
    cv.wait_for(l, std::chrono::minutes(1), [&] {
      for (const auto& n : got) {
        if (std::get<0>(n) != "ARCHIVE_CREATE_PROGRESS" && std::get<2>(n).at("id").as_string() == id) out = n;
      }
      return out.has_value();
    });
    EXPECT_TRUE(out.has_value()) << "no completion for " << id;
    return out.value_or(std::tuple<std::string, std::string, json::object>{});
  }
};

// A shared drive "Team" (Alice edits it, Carol may only look at it, Dave is no member),
// a deactivated one, and Alice's and Bob's personal drives, under a host root of the
// test's own; the store in the same folder.
class ArchiveRoutes : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    tvpath::SetHostRoot(host_.path().string());
    Exec("INSERT INTO roles (id, name) VALUES ($1::uuid, 'looker')", S(looks_));
    Exec("INSERT INTO roles_permissions (role_id, permission_id) VALUES ($1::uuid, $2::uuid)", S(looks_),
         S(model::kPermissionViewFiles.id));
    Exec("INSERT INTO shared_drives (id, quota, type, name, on_disk_name, status, storage_pool_id) VALUES "
         "($1::uuid, 0, 'shared', $2::text, $2::text, 'active', 'pool1'), ($3::uuid, 0, 'shared', $4::text, $4::text, 'deactivated', 'pool1')",
         S(team_), team_name_, S(off_), off_name_);
    Exec("INSERT INTO policies (id, name, type, enable, quota, storage_pool_id) VALUES "
         "($1::uuid, 'pa', 'personal', true, 0, 'pool1'), ($2::uuid, 'pb', 'personal', true, 0, 'pool1')",
         S(alice_policy_), S(bob_policy_));
    for (auto [user, name, policy] : {std::tuple{alice_, "alice", alice_policy_}, {bob_, "bob", bob_policy_},
                                      {carol_, "carol", model::Uuid{}}, {dave_, "dave", model::Uuid{}}}) {
      Exec("INSERT INTO users (id, username, applied_policy_id) VALUES ($1::uuid, $2::text, NULLIF($3::text, $4::text)::uuid)", S(user),
           std::string(name), S(policy), S(model::Uuid{}));
    }
    for (auto [drive, user, role] : {std::tuple{team_, alice_, model::kEditorRoleID}, {team_, carol_, looks_},
                                     {off_, alice_, model::kEditorRoleID}}) {
      Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1::uuid, $2::uuid, $3::uuid)",
           S(drive), S(user), S(role));
    }
    drives_ = std::make_shared<const drives::Drives>(Db(), drives::NoGroups());
    manager_ = std::make_shared<archive::Manager>(archive::ManagerOptions{.dir = (host_ / "store").string(), .store_pool = tavix::archive::NoStorePool()});
    deps_ = std::make_shared<Deps>(
        Deps{.log = pellix::logger::Discard(),
             .db = Db(),
             .drives = drives_,
             .manager = manager_,
             .first_name = [](const std::string& u) { return u == "alice" ? "Ann" : ""; },
             .notify = [this](const std::string& e, const std::string& u, json::object d) { notes_.Add(e, u, std::move(d)); },
             .limiter = inflight::Limiter::New({.per_user = 1 << 20, .total = 1 << 20}),
             .make_thumbnail =
                 [](const pellix::Context&, const tvpath::DriveFilePath&) {
                   return pellix::Ok();  // only thumbnails made elsewhere are served
                 }});
    router_ = pellix::http::router::New("");
    auto api = router_->SubRouter("/api");
    auto routes = Routes(deps_);
    for (auto& r : DownloadRoutes(deps_)) routes.push_back(std::move(r));
    for (auto& r : routes) {
      if (r.method == "GET") api->GET(r.path, r.handler);
      if (r.method == "POST") api->POST(r.path, r.handler);
      if (r.method == "DELETE") api->DELETE(r.path, r.handler);
    }
    // Team: docs/ with a file, a sub-folder, an empty folder, links planted to a file and
    // a folder outside the drive; two names that differ only in case.
    Put("shared/" + team_name_, "docs/a.txt", "alpha");
    Put("shared/" + team_name_, "docs/sub/b.txt", "beta");
    Put("shared/" + team_name_, "docs/x/n.txt", "lower");
    Put("shared/" + team_name_, "docs/y/N.TXT", "upper");
    fs::create_directories(Dir("shared/" + team_name_) / "docs/empty");
    Put("mydrive", "mine.txt", "alice's");
    fs::create_directories(host_ / "outside");
    std::ofstream(host_ / "outside/secret.txt") << "secret";
    fs::create_symlink(host_ / "outside/secret.txt", Dir("shared/" + team_name_) / "docs/link.txt");
    fs::create_symlink(host_ / "outside", Dir("shared/" + team_name_) / "docs/dirlink");
  }
  void TearDown() override {
    manager_->Stop();
    tvpath::SetHostRoot("/");
  }

  // The data folder of a drive as Alice names it.
  fs::path Dir(const std::string& url) {
    auto p = ParseURLPath(pellix::Context::Background(), *drives_, "alice", url);
    EXPECT_TRUE(p) << p.error().message();
    return p ? fs::path(p->RootDir()) : fs::path();
  }
  void Put(const std::string& drive, const std::string& rel, const std::string& text) {
    fs::create_directories((Dir(drive) / rel).parent_path());
    std::ofstream(Dir(drive) / rel) << text;
  }

  pellix::http::httptest::ResponseRecorder Serve(const std::string& method, const std::string& target,
                                                 const model::Uuid& user, const std::string& body = "") {
    pellix::http::httptest::ResponseRecorder w;
    auto req = pellix::http::httptest::NewRequest(method, target, body);
    req.headers.Set("X-UserId", S(user));
    req.path = DecodeFilePathParam(req.raw_path).value_or(req.raw_path);  // as the server decodes it
    apitest::SignInFromHeader(req);
    router_->Router()->ServeHTTP(w, req);
    return w;
  }

  pellix::testing::TempDir host_{"archiveroutes"};
  Notes notes_;  // outlives the manager, whose builds report into it
  model::Uuid team_ = tvorm::NewUuid(), off_ = tvorm::NewUuid(), looks_ = tvorm::NewUuid();
  model::Uuid alice_ = tvorm::NewUuid(), bob_ = tvorm::NewUuid(), carol_ = tvorm::NewUuid(), dave_ = tvorm::NewUuid();
  model::Uuid alice_policy_ = tvorm::NewUuid(), bob_policy_ = tvorm::NewUuid();
  std::string team_name_ = "Team" + S(team_).substr(0, 6), off_name_ = "Off" + S(off_).substr(0, 6);
  std::shared_ptr<const drives::Drives> drives_;
  std::shared_ptr<archive::Manager> manager_;
  std::shared_ptr<Deps> deps_;
  std::shared_ptr<pellix::http::router::H> router_;
};

TEST_F(ArchiveRoutes, Cases) {
  const std::map<std::string, std::string> vars{
      {"alice", S(alice_)}, {"bob", S(bob_)},       {"carol", S(carol_)},
      {"dave", S(dave_)},   {"team", team_name_},   {"off", off_name_},
      {"stranger", S(tvorm::NewUuid())}, {"bobdrive", S(bob_policy_)}};
  std::ifstream in(std::string(TAVIX_ARCHIVES_TESTDATA) + "/archives.txt");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  auto cases = apitest::Parse("archives.txt", text, vars);
  ASSERT_TRUE(cases) << cases.error().message();
  auto handler = router_->Router()->AsHandler();
  for (const auto& c : *cases) {
    auto diff = apitest::Run(c, handler, [](pellix::http::Request& r) { apitest::SignInFromHeader(r); });
    EXPECT_TRUE(diff.empty()) << diff;
  }
}

// Archives in flight are bounded per user: past the bound a download and a build are
// answered 503, as a busy server, and a finished build gives its place back.
TEST_F(ArchiveRoutes, ArchivesPastTheirBoundAreRefusedAsBusy) {
  deps_->limiter = inflight::Limiter::New({.per_user = 1, .total = 8});
  {
    auto held = deps_->limiter->Acquire(S(alice_));
    ASSERT_TRUE(held);
    EXPECT_EQ(Serve("GET", "/api/v1/files/shared/" + team_name_ + "/docs?algo=zip", alice_).code(), 503);
    EXPECT_EQ(Serve("POST", "/api/v1/archives", alice_,
                    R"({"resourcePath": "shared/)" + team_name_ + R"(", "algo": "zip", "files": ["docs"]})")
                  .code(),
              503);
  }
  const std::string id = "7b2e3f4c-1b4d-4e5f-8a6b-7c8d9e0f1a2b";
  ASSERT_EQ(Serve("POST", "/api/v1/archives?asyncId=" + id, alice_,
                  R"({"resourcePath": "shared/)" + team_name_ + R"(", "algo": "zip", "files": ["docs"]})")
                .code(),
            202);
  (void)notes_.Completion(id);
  EXPECT_EQ(Serve("GET", "/api/v1/files/shared/" + team_name_ + "/docs?algo=zip", alice_).code(), 200)
      << "the finished build gave its place back";
}

// Alice packs her shared drive's folder; the archive is hers alone, fetched at the
// location the answer gave, and gone once she deletes it.
TEST_F(ArchiveRoutes, CreatePollFetchDelete) {
  const std::string id = "6a1e2f3c-0b4d-4e5f-8a6b-7c8d9e0f1a2b";
  auto w = Serve("POST", "/api/v1/archives?asyncId=" + id, alice_,
                 R"({"resourcePath": "shared/)" + team_name_ + R"(", "algo": "zip", "files": ["docs"]})");
  ASSERT_EQ(w.code(), 202) << w.body();
  EXPECT_EQ(w.body(), "null");
  // The selection lies at the drive's root: the archive is named after the drive.
  const std::string location = "/api/v1/archives/" + id + "/" + team_name_ + ".zip";
  EXPECT_EQ(w.sent_headers().Get("Location"), location);
  auto [event, user, data] = notes_.Completion(id);
  EXPECT_EQ(event, "ARCHIVE_CREATED");
  EXPECT_EQ(user, S(alice_));
  EXPECT_EQ(data.at("location").as_string(), location);

  // The same id again, while the archive exists.
  EXPECT_EQ(Serve("POST", "/api/v1/archives?asyncId=" + id, alice_,
                  R"({"ResourcePath": "shared/)" + team_name_ + R"(/docs", "Algo": "zip", "Files": ["a.txt"]})")
                .code(),
            409);

  // Another user, even one who may read the drive, finds nothing there.
  for (const auto& other : {bob_, carol_}) {
    EXPECT_EQ(Serve("GET", location, other).code(), 404);
    EXPECT_EQ(Serve("DELETE", location, other).code(), 404);
  }
  EXPECT_EQ(Serve("GET", "/api/v1/archives/" + id + "/other.zip", alice_).code(), 404);

  auto got = Serve("GET", location, alice_);
  ASSERT_EQ(got.code(), 200);
  EXPECT_EQ(got.sent_headers().Get("Content-Disposition"), "attachment; filename*=utf-8''" + team_name_ + ".zip");
  // Empty folders kept, links left out.
  EXPECT_THAT(Decode(got.body()),
              UnorderedElementsAre(Entry{"docs/", "/"}, Entry{"docs/empty/", "/"}, Entry{"docs/sub/", "/"},
                                   Entry{"docs/x/", "/"}, Entry{"docs/y/", "/"}, Entry{"docs/a.txt", "alpha"},
                                   Entry{"docs/sub/b.txt", "beta"}, Entry{"docs/x/n.txt", "lower"},
                                   Entry{"docs/y/N.TXT", "upper"}));

  EXPECT_EQ(Serve("DELETE", location, alice_).code(), 200);
  EXPECT_EQ(Serve("GET", location, alice_).code(), 404);
  EXPECT_EQ(Serve("DELETE", location, alice_).code(), 404);
}

TEST_F(ArchiveRoutes, SelectionsAreFlattenedAndNamed) {
  struct Case {
    std::string what;
    model::Uuid user;
    std::string body;
    std::string name_prefix;  // of the archive's name
    std::vector<Entry> entries;
  };
  const std::vector<Case> cases{
      {"names that differ only in case", alice_,
       R"({"ResourcePath": "shared/)" + team_name_ + R"(/docs", "Algo": "tar.gz", "Files": ["x/n.txt", "y/N.TXT"]})",
       "Download", {{"n.txt", "lower"}, {"N (1).TXT", "upper"}}},
      {"dot-dots, a planted link and a repeated name", alice_,
       R"({"ResourcePath": "shared/)" + team_name_ +
           R"(/docs", "Algo": "tar", "Files": ["../../../outside/secret.txt", "link.txt", "a.txt", "a.txt", "/../a.txt"]})",
       "docs.tar", {{"a.txt", "alpha"}}},
      {"two items of one folder", alice_,
       R"({"ResourcePath": "shared/)" + team_name_ + R"(/docs", "Algo": "zip", "Files": ["a.txt", "sub"]})", "docs-",
       {{"sub/", "/"}, {"a.txt", "alpha"}, {"sub/b.txt", "beta"}}},
      {"the root of her personal drive", alice_, R"({"ResourcePath": "mydrive", "Algo": "tar", "Files": ["mine.txt"]})",
       "Ann's Drive.tar", {{"mine.txt", "alice's"}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string id = fmt::format("6a1e2f3c-0b4d-4e5f-8a6b-7c8d9e0f1a{:02}", i);
    auto w = Serve("POST", "/api/v1/archives?asyncId=" + id, c.user, c.body);
    ASSERT_EQ(w.code(), 202) << w.body();
    const std::string location = w.sent_headers().Get("Location");
    const std::string prefix = "/api/v1/archives/" + id + "/";
    ASSERT_TRUE(location.starts_with(prefix)) << location;
    EXPECT_TRUE(location.substr(prefix.size()).starts_with(pellix::restclient::EscapeSegment(c.name_prefix)))
        << location;
    EXPECT_EQ(std::get<0>(notes_.Completion(id)), "ARCHIVE_CREATED");
    auto got = Serve("GET", location, c.user);
    ASSERT_EQ(got.code(), 200) << location;
    EXPECT_THAT(Decode(got.body()), ::testing::UnorderedElementsAreArray(c.entries));
  }
}

// The legacy download route streams folders and selections as archives named as the
// files route names them; links are left out.
TEST_F(ArchiveRoutes, LegacyDownloads) {
  struct Case {
    std::string what;
    std::string target;
    std::string disposition;  // how the file name begins
    std::vector<Entry> entries;
  };
  const std::vector<Case> cases{
      {"a folder as zip", "/api/v1/files/shared/" + team_name_ + "/docs/sub", "sub.zip", {{"b.txt", "beta"}}},
      {"a folder as tar.gz, empty folders kept", "/api/v1/files/shared/" + team_name_ + "/docs/x?algo=tar.gz", "x.tar.gz",
       {{"n.txt", "lower"}}},
      {"one selection", "/api/v1/files/shared/" + team_name_ + "/docs?files=a.txt,link.txt&algo=tar", "a.txt.tar",
       {{"a.txt", "alpha"}}},
      {"two selections of a folder", "/api/v1/files/shared/" + team_name_ + "/docs?files=empty,a.txt&algo=tar",
       "docs-", {{"empty/", "/"}, {"a.txt", "alpha"}}},
      {"her personal drive's root", "/api/v1/files/mydrive/?algo=zip", "Ann's Drive.zip", {{"mine.txt", "alice's"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto w = Serve("GET", c.target, alice_);
    ASSERT_EQ(w.code(), 200) << w.body();
    EXPECT_TRUE(w.sent_headers().Get("Content-Disposition")
                    .starts_with("attachment; filename*=utf-8''" + pellix::restclient::EscapeSegment(c.disposition)))
        << w.sent_headers().Get("Content-Disposition");
    EXPECT_THAT(Decode(w.body()), ::testing::UnorderedElementsAreArray(c.entries));
  }
  auto file = Serve("GET", "/api/v1/files/shared/" + team_name_ + "/docs/a.txt", alice_);
  EXPECT_EQ(file.body(), "alpha");
}

// A folder holding names that are not UTF-8 (made over rsync in another character set)
// downloads in every form, the names as their bytes.
TEST_F(ArchiveRoutes, NamesThatAreNotUTF8Download) {
  Put("shared/" + team_name_, "raw/caf\xe9.txt", "latin");
  Put("shared/" + team_name_, "raw/\xff\xfe/inner.txt", "inner");
  for (const char* algo : {"zip", "tar", "tar.gz"}) {
    SCOPED_TRACE(algo);
    auto w = Serve("GET", "/api/v1/files/shared/" + team_name_ + "/raw?algo=" + std::string(algo), alice_);
    ASSERT_EQ(w.code(), 200) << w.body();
    EXPECT_THAT(Decode(w.body()), ::testing::UnorderedElementsAre(Entry{"\xff\xfe/", "/"}, Entry{"caf\xe9.txt", "latin"},
                                                                  Entry{"\xff\xfe/inner.txt", "inner"}));
  }
}

// Through the advanced ACL service, as Alice, a non-manager editor of Team: she edits
// "docs" but may not read "docs/sub" nor "docs/y/N.TXT", and reads "docs/x" without the
// right to traverse it.
TEST_F(ArchiveRoutes, ACLManagedDrivesArePrunedByReadRights) {
  namespace fake = tavix::acl::fake;
  namespace ntacl = tavix::acl::ntacl;
  fake::ManagedDrive acl(team_, team_name_, {{"alice", alice_}, {"bob", bob_}});
  ASSERT_TRUE(acl.svc);
  const std::string alice_sid = fake::UserSID(0), bob_sid = fake::UserSID(1);
  auto& smb = acl.smb;
  auto allow = [&](std::uint32_t mask, const std::string& sid) { return tavix::acl::DACLOnly({fake::Allow(mask, sid)}); };
  smb->sds["/"] = tavix::acl::DACLOnly({fake::Allow(ntacl::kMaskRead, alice_sid), fake::Allow(ntacl::kMaskFull, bob_sid)});
  for (const char* p : {"/docs", "/docs/a.txt", "/docs/empty", "/docs/y"}) smb->sds[p] = allow(ntacl::kMaskChange, alice_sid);
  for (const char* p : {"/docs/sub", "/docs/sub/b.txt", "/docs/y/N.TXT"}) smb->sds[p] = allow(ntacl::kMaskFull, bob_sid);
  smb->sds["/docs/x"] = allow(0x120089, alice_sid);  // everything but traverse
  smb->sds["/docs/x/n.txt"] = allow(ntacl::kMaskFull, alice_sid);
  deps_->acl = NewServiceACLReads(acl.svc);
  const std::string docs = "shared/" + team_name_ + "/docs";
  const std::string denied = R"({"err":{"msg":"access denied","data":[],"metadata":{"code":"ACL_DENIED"}},"type":"single","data":null})";

  // A background archive of the folder: unreadable items left out, the untraversable
  // folder kept without what it holds; one SMB session for the checks and the walk.
  int sessions = smb->sessions.load();
  const std::string id = "6a1e2f3c-0b4d-4e5f-8a6b-7c8d9e0f1b01";
  auto w = Serve("POST", "/api/v1/archives?asyncId=" + id, alice_,
                 R"({"resourcePath": "shared/)" + team_name_ + R"(", "algo": "zip", "files": ["docs"]})");
  ASSERT_EQ(w.code(), 202) << w.body();
  EXPECT_EQ(std::get<0>(notes_.Completion(id)), "ARCHIVE_CREATED");
  EXPECT_EQ(smb->sessions.load(), sessions + 1);
  auto got = Serve("GET", w.sent_headers().Get("Location"), alice_);
  ASSERT_EQ(got.code(), 200);
  const std::vector<Entry> pruned{{"docs/", "/"}, {"docs/empty/", "/"}, {"docs/x/", "/"}, {"docs/y/", "/"},
                                  {"docs/a.txt", "alpha"}};
  EXPECT_THAT(Decode(got.body()), ::testing::UnorderedElementsAreArray(pruned));

  // The legacy download streams the same pruning.
  auto legacy = Serve("GET", "/api/v1/files/" + docs + "?algo=tar", alice_);
  ASSERT_EQ(legacy.code(), 200) << legacy.body();
  EXPECT_THAT(Decode(legacy.body()),
              UnorderedElementsAre(Entry{"empty/", "/"}, Entry{"x/", "/"}, Entry{"y/", "/"}, Entry{"a.txt", "alpha"}));

  // Items the caller may not take are refused with the ACL answer, nothing built or sent.
  struct Refused {
    std::string what, method, target, body;
  };
  const std::vector<Refused> refusals{
      {"an unreadable file", "GET", "/api/v1/files/" + docs + "/y/N.TXT", ""},
      {"a file below a folder without traverse", "GET", "/api/v1/files/" + docs + "/x/n.txt", ""},
      {"an unreadable folder", "GET", "/api/v1/files/" + docs + "/sub?algo=zip", ""},
      {"an unreadable selection", "GET", "/api/v1/files/" + docs + "?files=a.txt,sub&algo=zip", ""},
      {"the thumbnail of an unreadable file", "GET", "/api/v1/files/" + docs + "/y/N.TXT?thumbnail=true", ""},
      {"an archive of an unreadable folder", "POST", "/api/v1/archives", R"({"resourcePath": ")" + docs +
                                                                              R"(", "algo": "zip", "files": ["sub"]})"},
      {"an archive of a folder without traverse", "POST", "/api/v1/archives",
       R"({"resourcePath": ")" + docs + R"(", "algo": "zip", "files": ["a.txt", "x"]})"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    auto refused = Serve(r.method, r.target, alice_, r.body);
    EXPECT_EQ(refused.code(), 403);
    EXPECT_EQ(refused.body(), denied);
    EXPECT_TRUE(refused.sent_headers().Get("Location").empty());
  }
  EXPECT_EQ(Serve("GET", "/api/v1/files/" + docs + "/a.txt", alice_).body(), "alpha");

  // A drive on roles is read as it is, without a descriptor read.
  acl.store->drives[team_].acl_type = "rbac";
  sessions = smb->sessions.load();
  const int gets = smb->gets.load();
  EXPECT_EQ(Serve("GET", "/api/v1/files/" + docs + "/y/N.TXT", alice_).body(), "upper");
  auto all = Serve("GET", "/api/v1/files/" + docs + "/sub?algo=tar", alice_);
  ASSERT_EQ(all.code(), 200);
  EXPECT_THAT(Decode(all.body()), UnorderedElementsAre(Entry{"b.txt", "beta"}));
  EXPECT_EQ(smb->sessions.load(), sessions);
  EXPECT_EQ(smb->gets.load(), gets);
}

// A folder nested deeper than a path can name is archived whole, down to its last file;
// a selection refused before anything is written gets a plain answer.
TEST_F(ArchiveRoutes, DeepFoldersAreArchivedWhole) {
  std::string deep = "deep";
  {
    fs::create_directories(Dir("shared/" + team_name_) / "deep");
    pellix::fileio::UniqueFd at(::open((Dir("shared/" + team_name_) / "deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at);
    for (int i = 0; i < 2100; ++i) {  // past the 4096 bytes of a path
      ASSERT_EQ(::mkdirat(at.get(), "d", 0755), 0);
      at.Reset(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(at);
      deep += "/d";
    }
    pellix::fileio::UniqueFd leaf(::openat(at.get(), "leaf.txt", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    ASSERT_TRUE(leaf);
    ASSERT_EQ(::write(leaf.get(), "kept", 4), 4);
  }
  for (const char* algo : {"zip", "tar.gz"}) {
    SCOPED_TRACE(algo);
    auto w = Serve("GET", "/api/v1/files/shared/" + team_name_ + "/deep?algo=" + std::string(algo), alice_);
    ASSERT_EQ(w.code(), 200);
    auto got = Decode(w.body());
    ASSERT_EQ(got.size(), 2101u);
    EXPECT_EQ(got.back(), (archive::Entry{deep.substr(5) + "/leaf.txt", "kept"}));
  }
  // The same folder in a selection that is refused before anything is written: a plain answer.
  auto refused = Serve("GET", "/api/v1/files/shared/" + team_name_ + "/docs?files=link.txt&algo=zip", alice_);
  EXPECT_EQ(refused.code(), 403);
  EXPECT_EQ(refused.body(), "null");
}

}  // namespace
}  // namespace tavix::api::archives
