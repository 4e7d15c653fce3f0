#include "internal/api/searchroutes/searchroutes.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "internal/acl/fake_test.h"
#include "internal/api/apitest/apitest.h"
#include "internal/api/searchroutes/aclgate.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/wss/rpc/metadata/metadata.h"
#include "pellix/fileio/beneath.h"
#include "pellix/http/abort.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/http/router/router.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::searchroutes {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace code = wss::rpc::code;

std::string S(const model::Uuid& id) { return tvorm::ToString(id); }

// Collects what a streamed search sends; `on_send` runs after each message.
class Collect final : public wss::rpc::server::Stream {
 public:
  void Send(brevane::binme::segment::Content item) override {
    batches.push_back(std::get<json::value>(item).as_array());
    if (on_send) on_send();
  }
  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    for (const auto& b : batches) {
      for (const auto& i : b) out.emplace_back(i.at("path").as_string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<json::array> batches;
  std::function<void()> on_send;
};

// Hides "hidden.txt", shows "plain.txt" without its attributes, and grants the rest.
class FakeView final : public ACLView {
 public:
  Access Resolve(std::string_view path) override {
    std::lock_guard lock(mu);
    asked.emplace_back(path);
    if (path.ends_with("hidden.txt")) return Access{};
    if (path.ends_with("plain.txt")) return Access{.read_data = true, .permissions = json::value("r")};
    return Access{.read_data = true, .read_attributes = true, .permissions = json::value("rw")};
  }
  std::mutex mu;
  std::vector<std::string> asked;
};

// Views of the drive `managed` only; every other drive decides nothing.
class FakeGate final : public ACLGate {
 public:
  explicit FakeGate(std::string managed) : managed_(std::move(managed)) {}
  std::vector<pellix::Result<std::shared_ptr<ACLView>>> ViewsOf(const pellix::Context&,
                                                                const std::vector<std::string>& drive_ids,
                                                                const std::string& user_id, bool) const override {
    std::vector<pellix::Result<std::shared_ptr<ACLView>>> out;
    for (const auto& id : drive_ids) {
      asked.push_back(id + ":" + user_id);
      out.push_back(id == managed_ ? std::shared_ptr<ACLView>(view) : std::shared_ptr<ACLView>());
    }
    return out;
  }
  std::shared_ptr<FakeView> view = std::make_shared<FakeView>();
  mutable std::vector<std::string> asked;

 private:
  std::string managed_;
};

// Shared drives "Team" (Alice edits, Bob views) and "Other" (neither), Alice's own drive;
// every file's time is fixed so that answers can be compared whole.
class SearchRoutesTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    tvpath::SetHostRoot(host_.path().string());
    tvpath::InitMultiPool(tvpath::NewServicePathDB(Db()), [] { return pellix::Result<std::string>("p1"); });
    Exec("INSERT INTO shared_drives (id, quota, type, name, acl_type, storage_pool_id, status) VALUES "
         "($1::uuid, 0, 'shared', 'Team', 'rbac', 'p1', 'active'), ($2::uuid, 0, 'shared', 'Other', 'rbac', 'p1', 'active')",
         S(team_), S(other_));
    Exec("INSERT INTO policies (id, name, type, enable, quota, storage_pool_id) VALUES ($1::uuid, 'on', 'personal', true, 1, 'p1')",
         S(policy_));
    Exec("INSERT INTO users (id, username, applied_policy_id) VALUES ($1::uuid, 'alice', $3::uuid), ($2::uuid, 'bob', $3::uuid)",
         S(alice_), S(bob_), S(policy_));
    Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1::uuid, $2::uuid, $4::uuid), "
         "($1::uuid, $3::uuid, $5::uuid)",
         S(team_), S(alice_), S(bob_), S(model::kEditorRoleID), S(model::kViewerRoleID));
    drives_ = std::make_shared<const drives::Drives>(Db(), drives::NoGroups());
    team_data_ = (*tvpath::NewSharedDrivePathByName("Team"))->GetDataPath("").RootDir();
    other_data_ = (*tvpath::NewSharedDrivePathByName("Other"))->GetDataPath("").RootDir();
    mine_ = (*tvpath::NewPersonalDrivePathByName("alice"))->GetDataPath("").RootDir();
    Put(team_data_, "docs/report.txt", "quarterly");
    Put(team_data_, "docs/photo.jpg", "jpg");
    Put(team_data_, "notes/hidden.txt", "h");
    Put(team_data_, "notes/plain.txt", "p");
    Put(other_data_, "secret-report.txt", "other drive");
    Put(other_data_, "docs/other-report.txt", "other drive");
    Put(mine_, "mine.txt", "mine");
    // Links planted in Team: to the other drive's data, absolute and relative.
    fs::create_directory_symlink(other_data_, fs::path(team_data_) / "abs-escape");
    fs::create_directory_symlink("../../Other/.data", fs::path(team_data_) / "rel-escape");
    fs::create_symlink(fs::path(other_data_) / "secret-report.txt", fs::path(team_data_) / "linked-report.txt");
    for (const auto& root : {team_data_, other_data_, mine_}) {
      for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_symlink()) continue;
        ::chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
        timespec times[2] = {{1704164645, 0}, {1704164645, 0}};  // 2024-01-02T03:04:05Z
        ::utimensat(AT_FDCWD, e.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
      }
    }
    deps_ = std::make_shared<Deps>(Deps{.log = pellix::logger::Discard(),
                                        .db = Db(),
                                        .drives = drives_,
                                        .full_names = [] { return pellix::Result<model::NameMap>(model::NameMap{}); },
                                        .account_of = [](uid_t) { return pellix::Result<std::string>("acct"); },
                                        .limiter = inflight::Limiter::New({.per_user = 1 << 20, .total = 1 << 20})});
    router_ = Router(deps_);
  }
  void TearDown() override { tvpath::SetHostRoot("/"); }

  static void Put(const std::string& root, const std::string& rel, const std::string& text) {
    fs::create_directories((fs::path(root) / rel).parent_path());
    std::ofstream(fs::path(root) / rel) << text;
  }
  static std::shared_ptr<pellix::http::router::H> Router(std::shared_ptr<const Deps> deps) {
    auto router = pellix::http::router::New("");
    auto api = router->SubRouter("/api");
    for (auto& r : Routes(std::move(deps))) api->GET(r.api.path, r.api.handler);
    return router;
  }
  // The answer to a GET of `target` by `user`.
  static pellix::http::httptest::ResponseRecorder Get(const std::shared_ptr<pellix::http::router::H>& router,
                                                      const std::string& target, const model::Uuid& user) {
    pellix::http::httptest::ResponseRecorder w;
    auto req = pellix::http::httptest::NewRequest("GET", target);
    req.headers.Add("X-UserId", S(user));
    apitest::SignInFromHeader(req);
    router->Router()->ServeHTTP(w, req);
    return w;
  }
  // The hits' paths of a search over HTTP, sorted; empty with a failed status.
  std::vector<std::string> HTTPPaths(const std::shared_ptr<pellix::http::router::H>& router, const std::string& target,
                                     const model::Uuid& user) {
    auto w = Get(router, target, user);
    EXPECT_EQ(w.code(), 200) << w.body();
    std::vector<std::string> out;
    if (w.code() != 200) return out;
    const json::value body = json::parse(w.body());
    for (const auto& i : body.at("data").as_array()) out.emplace_back(i.at("path").as_string());
    std::sort(out.begin(), out.end());
    return out;
  }
  wss::rpc::status::Result Stream(const model::Uuid& user, json::value request, Collect& out,
                                  pellix::Context ctx = pellix::Context::Background()) {
    auto call_ctx = wss::rpc::metadata::NewIncomingContext(ctx, wss::rpc::metadata::New({{"userID", S(user)}}));
    return StreamingSearch(deps_)(call_ctx, std::move(request), out);
  }

  pellix::testing::TempDir host_{"searchroutes"};
  model::Uuid team_ = tvorm::NewUuid(), other_ = tvorm::NewUuid(), policy_ = tvorm::NewUuid();
  model::Uuid alice_ = tvorm::NewUuid(), bob_ = tvorm::NewUuid();
  std::shared_ptr<const drives::Drives> drives_;
  std::string team_data_, other_data_, mine_;
  std::shared_ptr<Deps> deps_;
  std::shared_ptr<pellix::http::router::H> router_;
};

// The birth time of a fixture as the kernel reports it (zero where the file system keeps none).
std::string Born(const std::string& path) {
  struct statx sx{};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME)) {
    return model::FormatRFC3339(model::kZeroTime);
  }
  return model::FormatRFC3339(std::chrono::floor<std::chrono::microseconds>(
      std::chrono::sys_seconds(std::chrono::seconds(sx.stx_btime.tv_sec)) + std::chrono::nanoseconds(sx.stx_btime.tv_nsec)));
}

std::string SizeOf(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? std::to_string(st.st_size) : "-1";
}

TEST_F(SearchRoutesTest, RouteCases) {
  std::map<std::string, std::string> vars{{"alice", S(alice_)},
                                          {"bob", S(bob_)},
                                          {"nobody", S(tvorm::NewUuid())},
                                          {"born_report", Born(team_data_ + "/docs/report.txt")},
                                          {"born_photo", Born(team_data_ + "/docs/photo.jpg")},
                                          {"born_docs", Born(team_data_ + "/docs")},
                                          {"size_docs", SizeOf(team_data_ + "/docs")},
                                          {"born_mine", Born(mine_ + "/mine.txt")}};
  auto cases = apitest::Load(TAVIX_SEARCHROUTES_TESTDATA, vars);
  ASSERT_TRUE(cases) << cases.error().message();
  ASSERT_FALSE(cases->empty());
  auto handler = router_->Router()->AsHandler();
  for (const auto& c : *cases) {
    auto diff = apitest::Run(c, handler, [](pellix::http::Request& r) { apitest::SignInFromHeader(r); });
    EXPECT_TRUE(diff.empty()) << diff;
  }

  // Without a provisioned pool nothing is searched.
  deps_->storage_ready = [] { return false; };
  auto w = Get(router_, "/api/v1/search?location=shared/Team", alice_);
  EXPECT_EQ(w.code(), 500) << w.body();
}

// Whatever the location or the links in a drive say, a search finds only what lies in
// the drives the location covers.
TEST_F(SearchRoutesTest, SearchesStayInTheirDrives) {
  struct Case {
    std::string name;
    std::string location;
    std::vector<std::string> want;
    std::string escaped;  // how HTTP sends it, when not as it stands
  };
  const std::vector<Case> cases{
      {"the drive itself", "shared/Team", {"/shared/Team/docs/report.txt"}},
      {"dot-dots up to the other drive", "shared/Team/../../Other", {}},
      {"dot-dots into the other drive's data", "shared/Team/../../../Other/.data", {}},
      {"encoded dot-dots", "shared/Team/../../Other", {}, "shared%2FTeam%2F%2E%2E%2F%2E%2E%2FOther"},
      {"dot-dots encoded twice stay a name", "shared/Team/%2E%2E/%2E%2E/Other", {}, "shared/Team/%252E%252E/%252E%252E/Other"},
      {"a folder that is a link out of the drive", "shared/Team/abs-escape", {}},
      {"a relative link out of the drive", "shared/Team/rel-escape/docs", {}},
      {"a personal drive's path climbing out", "mydrive/../../../../shared", {}},
      {"everywhere Alice may search", "", {"/shared/Team/docs/report.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HTTPPaths(router_, "/api/v1/search?query=report&location=" + (c.escaped.empty() ? c.location : c.escaped),
                        alice_),
              c.want);
    Collect out;
    auto r = Stream(alice_, json::object{{"query", "report"}, {"location", c.location}}, out);
    ASSERT_TRUE(r) << r.error().String();
    EXPECT_EQ(out.Paths(), c.want);
  }
}

// Hits are written as the collection's JSON text: names escaped as JSON strings (quotes,
// backslashes and control characters; other bytes as they are), times in RFC 3339 to the
// microsecond without trailing zeros, the keys in the brief rendering's order.
TEST_F(SearchRoutesTest, HitsAreWrittenAsExactJSONText) {
  const std::string odd = mine_ + "/odd";
  const std::vector<std::pair<std::string, std::string>> names{
      {"say \"hi\".txt", R"("say \"hi\".txt")"},
      {"back\\slash.txt", R"("back\\slash.txt")"},
      {"tab\tname.txt", R"("tab\tname.txt")"},
      {"ctl\x01.txt", R"("ctl\u0001.txt")"},
      {"bad\xff.txt", "\"bad\xff.txt\""},
      {"caf\xc3\xa9.txt", "\"caf\xc3\xa9.txt\""},
      {"plain.txt", R"("plain.txt")"},
  };
  for (const auto& [name, json_name] : names) {
    Put(odd, name, "x");
    ::chmod((odd + "/" + name).c_str(), 0644);
    timespec times[2] = {{1704164645, 123456789}, {1704164645, 123456789}};
    ::utimensat(AT_FDCWD, (odd + "/" + name).c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  auto w = Get(router_, "/api/v1/search?location=mydrive/odd&query=txt", alice_);
  ASSERT_EQ(w.code(), 200) << w.body();
  const std::string body = w.body();
  EXPECT_TRUE(body.starts_with(R"({"err":null,"type":"collection","offset":0,"limit":0,"data":[)")) << body;
  EXPECT_TRUE(body.ends_with(R"(],"total":7})")) << body;
  for (const auto& [name, json_name] : names) {
    EXPECT_NE(body.find(R"("name":)" + json_name + R"(,"path":)"), std::string::npos) << json_name << " in " << body;
  }
  const std::string plain = R"({"extension":".txt","isDir":false,"isSymlink":false,"mode":420,"birthTime":")" +
                            Born(odd + "/plain.txt") +
                            R"(","modifyTime":"2024-01-02T03:04:05.123456Z","name":"plain.txt","path":"/mydrive/odd/plain.txt",)"
                            R"("size":1,"type":"text","owner":{"id":"","firstName":"","lastName":"","fullName":""}})";
  EXPECT_NE(body.find(plain), std::string::npos) << body;
}

// A large answer comes in many blocks from several walkers at once: still one JSON
// document holding every hit once, its total counting them, and each folder's hits in
// the order its listing gave them (names sorted within each read of 512 entries).
TEST_F(SearchRoutesTest, ALargeAnswerIsOneDocumentWithEveryHitOnce) {
  std::set<std::string> want;
  for (int d = 0; d < 6; ++d) {
    for (int f = 0; f < 700; ++f) {
      const std::string rel = "big/d" + std::to_string(d) + "/hit-" + std::to_string(f) + ".txt";
      Put(mine_, rel, "");
      want.insert("/mydrive/" + rel);
    }
  }
  auto w = Get(router_, "/api/v1/search?location=mydrive/big&query=hit", alice_);
  ASSERT_EQ(w.code(), 200) << w.body().substr(0, 300);
  boost::system::error_code ec;
  const json::value body = json::parse(w.body(), ec);
  ASSERT_FALSE(ec) << "not one JSON document";
  const auto& data = body.at("data").as_array();
  EXPECT_EQ(body.at("total").as_int64(), 4200);
  ASSERT_EQ(data.size(), 4200u);
  std::set<std::string> got;
  std::map<std::string, std::vector<std::string>> by_folder;
  for (const auto& i : data) {
    const std::string path(i.at("path").as_string());
    got.insert(path);
    by_folder[path.substr(0, path.rfind('/'))].emplace_back(i.at("name").as_string());
  }
  EXPECT_EQ(got, want);
  for (const auto& [folder, names] : by_folder) {
    int runs = 1;
    for (std::size_t i = 1; i < names.size(); ++i) runs += names[i] < names[i - 1] ? 1 : 0;
    EXPECT_LE(runs, 2) << folder << ": 700 names are listed in two reads, each in name order";
  }
}

TEST_F(SearchRoutesTest, ACLGateHidesAndMasks) {
  auto gate = std::make_shared<FakeGate>(S(team_));
  auto deps = std::make_shared<Deps>(*deps_);
  deps->acl = gate;
  deps_ = deps;
  auto router = Router(deps);
  for (const std::string location : {"shared/Team", "shared/Team/notes", ""}) {
    SCOPED_TRACE(location);
    pellix::http::httptest::ResponseRecorder w;
    auto req = pellix::http::httptest::NewRequest("GET", "/api/v1/search?query=.txt&location=" + location);
    req.headers.Add("X-UserId", S(alice_));
    apitest::SignInFromHeader(req);
    router->Router()->ServeHTTP(w, req);
    ASSERT_EQ(w.code(), 200) << w.body();
    std::map<std::string, json::object> by_name;
    const json::value body = json::parse(w.body());
    for (const auto& i : body.at("data").as_array()) {
      by_name[std::string(i.at("name").as_string())] = i.as_object();
    }
    EXPECT_FALSE(by_name.contains("hidden.txt"));
    ASSERT_TRUE(by_name.contains("plain.txt"));
    EXPECT_EQ(by_name["plain.txt"].at("size"), 0);
    EXPECT_EQ(by_name["plain.txt"].at("modifyTime"), "1970-01-01T00:00:00Z");
    EXPECT_EQ(by_name["plain.txt"].at("birthTime"), "1970-01-01T00:00:00Z");
    EXPECT_EQ(by_name["plain.txt"].at("acl").at("effectivePermissions"), "r");
    if (location != "shared/Team/notes") {
      ASSERT_TRUE(by_name.contains("report.txt"));
      EXPECT_EQ(by_name["report.txt"].at("size"), 9);
      EXPECT_EQ(by_name["report.txt"].at("acl").at("effectivePermissions"), "rw");
    }
    if (location.empty()) {
      // The personal drive is no shared drive: not asked, shown as it is.
      ASSERT_TRUE(by_name.contains("mine.txt"));
      EXPECT_FALSE(by_name["mine.txt"].contains("acl"));
    }
  }
  // One view per drive and search, asked for the caller; each hit asked of the view by
  // its path inside the drive.
  EXPECT_EQ(gate->asked, (std::vector<std::string>{S(team_) + ":" + S(alice_), S(team_) + ":" + S(alice_),
                                                   S(team_) + ":" + S(alice_)}));
  EXPECT_NE(std::find(gate->view->asked.begin(), gate->view->asked.end(), "notes/plain.txt"), gate->view->asked.end());

  // The streamed search filters before it counts.
  Collect out;
  auto r = Stream(alice_, json::object{{"query", ".txt"}, {"location", "shared/Team"}}, out);
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_EQ(out.Paths(), (std::vector<std::string>{"/shared/Team/docs/report.txt", "/shared/Team/notes/plain.txt"}));
}

// Through the advanced ACL service, as a non-manager editor: alice edits "docs" but may
// not read "docs/locked.txt", and reads "notes" without the right to traverse it.
TEST_F(SearchRoutesTest, ACLManagedDrivesShowOnlyWhatTheCallerMayRead) {
  namespace fake = tavix::acl::fake;
  namespace ntacl = tavix::acl::ntacl;
  Put(team_data_, "docs/locked.txt", "locked");
  fake::ManagedDrive acl(team_, "Team", {{"alice", alice_}, {"bob", bob_}});
  ASSERT_TRUE(acl.svc);
  const std::string alice_sid = fake::UserSID(0), bob_sid = fake::UserSID(1);
  auto& smb = acl.smb;
  smb->sds["/"] = tavix::acl::DACLOnly({fake::Allow(ntacl::kMaskRead, alice_sid), fake::Allow(ntacl::kMaskFull, bob_sid)});
  for (const char* p : {"/docs", "/docs/report.txt", "/docs/photo.jpg"}) {
    smb->sds[p] = tavix::acl::DACLOnly({fake::Allow(ntacl::kMaskChange, alice_sid)});
  }
  smb->sds["/docs/locked.txt"] = tavix::acl::DACLOnly({fake::Allow(ntacl::kMaskFull, bob_sid)});
  // Read data, extended attributes, attributes and permissions: everything but traverse.
  smb->sds["/notes"] = tavix::acl::DACLOnly({fake::Allow(0x120089, alice_sid)});
  for (const char* p : {"/notes/plain.txt", "/notes/hidden.txt"}) {
    smb->sds[p] = tavix::acl::DACLOnly({fake::Allow(ntacl::kMaskFull, alice_sid)});
  }
  auto deps = std::make_shared<Deps>(*deps_);
  deps->acl = NewServiceACLGate(acl.svc);
  deps_ = deps;
  auto router = Router(deps);

  // The editor's rights as the API names them (0x1301BF).
  const json::value editor = json::parse(R"({"listReadData":true,"createFilesWrite":true,"createFoldersAppend":true,
      "readExtendedAttributes":true,"writeExtendedAttributes":true,"traverseExecute":true,"readAttributes":true,
      "writeAttributes":true,"delete":true,"readPermissions":true})");
  int sessions = smb->sessions.load();
  pellix::http::httptest::ResponseRecorder w;
  auto req = pellix::http::httptest::NewRequest("GET", "/api/v1/search?query=.txt&location=shared/Team");
  req.headers.Add("X-UserId", S(alice_));
  apitest::SignInFromHeader(req);
  router->Router()->ServeHTTP(w, req);
  ASSERT_EQ(w.code(), 200) << w.body();
  const json::array hits = json::parse(w.body()).at("data").as_array();
  ASSERT_EQ(hits.size(), 1u) << w.body();
  EXPECT_EQ(hits[0].at("path"), "/shared/Team/docs/report.txt");
  EXPECT_EQ(hits[0].at("acl").at("effectivePermissions"), editor);
  EXPECT_EQ(hits[0].at("size"), 9);
  EXPECT_EQ(smb->sessions.load(), sessions + 1) << "one SMB session for the whole search";

  // A folder the caller reads is found, though nothing below it is.
  EXPECT_EQ(HTTPPaths(router, "/api/v1/search?query=notes&location=shared/Team", alice_),
            (std::vector<std::string>{"/shared/Team/notes"}));

  // The streamed search prunes the same way, with one session.
  sessions = smb->sessions.load();
  Collect out;
  auto r = Stream(alice_, json::object{{"query", ".txt"}, {"location", "shared/Team"}}, out);
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_EQ(out.Paths(), (std::vector<std::string>{"/shared/Team/docs/report.txt"}));
  EXPECT_LE(smb->sessions.load(), sessions + 1) << "at most one session (descriptors read before may be cached)";

  // A drive still on roles is searched as it is: every hit, no rights shown, no descriptor read.
  acl.store->drives[team_].acl_type = "rbac";
  sessions = smb->sessions.load();
  const int gets = smb->gets.load();
  const std::vector<std::string> all = {"/shared/Team/docs/locked.txt", "/shared/Team/docs/report.txt",
                                        "/shared/Team/notes/hidden.txt", "/shared/Team/notes/plain.txt"};
  EXPECT_EQ(HTTPPaths(router, "/api/v1/search?query=.txt&location=shared/Team", alice_), all);
  Collect rbac;
  ASSERT_TRUE(Stream(alice_, json::object{{"query", ".txt"}, {"location", "shared/Team"}}, rbac));
  EXPECT_EQ(rbac.Paths(), all);
  for (const auto& b : rbac.batches) {
    for (const auto& i : b) EXPECT_FALSE(i.as_object().contains("acl")) << json::serialize(i);
  }
  EXPECT_EQ(smb->sessions.load(), sessions);
  EXPECT_EQ(smb->gets.load(), gets);
}

TEST_F(SearchRoutesTest, StreamingCallFailures) {
  struct Case {
    std::string name;
    model::Uuid user;
    json::value request;
    code::Code want;
    std::string message;
  };
  const std::vector<Case> cases{
      {"unknown type name", alice_, json::object{{"types", json::array{"image", "movies"}}}, code::kInvalidArgument,
       "invalid search type: movies"},
      {"unknown user", tvorm::NewUuid(), json::object{}, code::kPermissionDenied, ""},
      {"unparsable location", alice_, json::object{{"location", "usb/x"}}, code::kPermissionDenied,
       "unsupported location format: usb/x"},
      {"a drive the caller may not view", alice_, json::object{{"location", "shared/Other"}}, code::kPermissionDenied,
       "no permission"},
      {"request that is no object", alice_, json::value(3), code::kInternal, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Collect out;
    auto r = Stream(c.user, c.request, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code(), c.want) << r.error().String();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().Message(), c.message);
    }
    EXPECT_TRUE(out.batches.empty());
  }
  deps_->storage_ready = [] { return false; };
  Collect out;
  auto r = Stream(alice_, json::object{}, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), code::kUnavailable);
  EXPECT_EQ(r.error().Message(), "storage is not ready");
}

TEST_F(SearchRoutesTest, StreamingCallFilters) {
  struct Case {
    std::string name;
    json::object request;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases{
      {"folders only", {{"location", "shared/Team"}, {"types", json::array{"folder"}}},
       {"/shared/Team/docs", "/shared/Team/notes"}},
      {"a type and a keyword", {{"location", "shared/Team"}, {"type", "image"}, {"query", "PHOTO"}},
       {"/shared/Team/docs/photo.jpg"}},
      {"files without a type", {{"location", "mydrive"}, {"types", json::array{"others"}}}, {}},
      {"a quoted phrase is one keyword", {{"location", "shared/Team"}, {"query", "\"t/report\""}}, {}},
      {"words: any of them", {{"location", "shared/Team"}, {"query", "photo plain"}},
       {"/shared/Team/docs/photo.jpg", "/shared/Team/notes/plain.txt"}},
      {"the trash of all drives", {{"location", "trash"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Collect out;
    auto r = Stream(alice_, c.request, out);
    ASSERT_TRUE(r) << r.error().String();
    EXPECT_EQ(out.Paths(), c.want);
  }
}

// 1030 matches arrive as 1000 and 30; a client that cancels after the first batch ends
// the walk and the call reports no error.
TEST_F(SearchRoutesTest, StreamingCallBatchesAndCancel) {
  for (int i = 0; i < 1030; ++i) Put(team_data_, "many/f" + std::to_string(i) + ".dat", "");
  Collect out;
  auto r = Stream(alice_, json::object{{"location", "shared/Team/many"}}, out);
  ASSERT_TRUE(r) << r.error().String();
  ASSERT_EQ(out.batches.size(), 2u);
  EXPECT_EQ(out.batches[0].size(), 1000u);
  EXPECT_EQ(out.batches[1].size(), 30u);

  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  Collect cancelled;
  cancelled.on_send = cancel;
  auto rc = Stream(alice_, json::object{{"location", "shared/Team/many"}}, cancelled, ctx);
  EXPECT_TRUE(rc) << rc.error().String();
  EXPECT_EQ(cancelled.batches.size(), 1u);
}

// A walk that fails midway (here: the folder "notes" cannot be read) is never answered as
// a complete search: the route answers 500 while nothing was sent and cuts its body short
// once hits went out; the call sends the hits found before the failure, then ends with it.
TEST_F(SearchRoutesTest, AFailedWalkIsNeverAnsweredAsComplete) {
  constexpr int kMany = 6000;
  deps_->open_folder = [](int location, const std::string& rel) -> pellix::Result<pellix::fileio::UniqueFd> {
    if (rel == "notes") return pellix::Failf("open {}: Input/output error", rel);
    return rel.empty()
               ? pellix::fileio::OpenBeneath(location, ".", O_RDONLY | O_DIRECTORY, pellix::fileio::Links::kNone)
               : pellix::fileio::OpenDirBeneath(location, rel, pellix::fileio::Links::kNone);
  };
  auto get = [&](const std::string& target, pellix::http::httptest::ResponseRecorder& w) {
    auto req = pellix::http::httptest::NewRequest("GET", target);
    req.headers.Add("X-UserId", S(alice_));
    apitest::SignInFromHeader(req);
    router_->Router()->ServeHTTP(w, req);
  };
  {
    pellix::http::httptest::ResponseRecorder w;
    get("/api/v1/search?location=shared/Team&query=t", w);
    EXPECT_EQ(w.code(), 500) << w.body();
    EXPECT_EQ(w.body().find("report.txt"), std::string::npos) << "no partial list: " << w.body();
  }
  // From here one folder at a time, so that "many" is read whole before "notes" fails (a
  // failure cancels the reads still running beside it).
  deps_->concurrency = 1;
  {
    // Enough hits before the failing folder that the answer is on its way when it fails
    // (more than its first chunk of 1 MiB).
    for (int i = 0; i < kMany; ++i) Put(team_data_, "many/hit-" + std::to_string(i) + ".dat", "");
    pellix::http::httptest::ResponseRecorder w;
    EXPECT_THROW(get("/api/v1/search?location=shared/Team&query=hit", w), pellix::http::ResponseAborted);
    boost::system::error_code ec;
    (void)json::parse(w.body(), ec);
    EXPECT_TRUE(ec) << "a cut-short body is no JSON document";
  }
  {
    Collect out;
    auto r = Stream(alice_, json::object{{"location", "shared/Team"}, {"query", "hit"}}, out);
    ASSERT_FALSE(r) << "the call ends with the failure";
    EXPECT_EQ(r.error().Code(), code::kInternal);
    EXPECT_NE(r.error().Message().find("Input/output error"), std::string::npos) << r.error().Message();
    EXPECT_EQ(out.Paths().size(), static_cast<std::size_t>(kMany)) << "the hits found before the failure were sent";
  }
}

// A request that ends before its search does (the server stopping cancels it, not the
// client) is never answered as complete: cut short once hits went out, a failure before.
TEST_F(SearchRoutesTest, ASearchTheRequestsEndStoppedIsNeverAnsweredAsComplete) {
  deps_->concurrency = 1;
  // Enough hits that the answer (its first chunk of 1 MiB) is on its way before the walk
  // reaches "notes" (the hits not handed over when the request ends are dropped).
  for (int i = 0; i < 8000; ++i) Put(team_data_, "many/hit-" + std::to_string(i) + ".dat", "");
  Put(team_data_, "notes/hit-late.dat", "");
  for (const bool started : {true, false}) {
    SCOPED_TRACE(started ? "answer on its way" : "nothing sent yet");
    auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
    deps_->open_folder = [&, cancel = cancel](int location, const std::string& rel)
        -> pellix::Result<pellix::fileio::UniqueFd> {
      if (rel == (started ? "notes" : "many")) cancel();
      return rel.empty()
                 ? pellix::fileio::OpenBeneath(location, ".", O_RDONLY | O_DIRECTORY, pellix::fileio::Links::kNone)
                 : pellix::fileio::OpenDirBeneath(location, rel, pellix::fileio::Links::kNone);
    };
    pellix::http::httptest::ResponseRecorder w;
    auto req = pellix::http::httptest::NewRequest("GET", "/api/v1/search?location=shared/Team&query=hit");
    req.headers.Add("X-UserId", S(alice_));
    req.ctx = ctx;
    apitest::SignInFromHeader(req);
    if (started) {
      EXPECT_THROW(router_->Router()->ServeHTTP(w, req), pellix::http::ResponseAborted);
      boost::system::error_code ec;
      (void)json::parse(w.body(), ec);
      EXPECT_TRUE(ec) << "a cut-short body is no JSON document";
    } else {
      router_->Router()->ServeHTTP(w, req);
      EXPECT_EQ(w.code(), 500) << w.body();
      EXPECT_EQ(w.body().find("hit-"), std::string::npos) << "no partial list: " << w.body();
    }
  }
}

// Searches in flight are bounded per user and in total; past a bound the route answers
// 503 and the call code 14, as a busy server, and other users still search.
TEST_F(SearchRoutesTest, SearchesPastTheirBoundAreRefusedAsBusy) {
  deps_->limiter = inflight::Limiter::New({.per_user = 1, .total = 2});
  auto held = deps_->limiter->Acquire(S(alice_));
  ASSERT_TRUE(held);
  pellix::http::httptest::ResponseRecorder w;
  auto req = pellix::http::httptest::NewRequest("GET", "/api/v1/search?location=shared/Team&query=report");
  req.headers.Add("X-UserId", S(alice_));
  apitest::SignInFromHeader(req);
  router_->Router()->ServeHTTP(w, req);
  EXPECT_EQ(w.code(), 503) << w.body();
  Collect out;
  auto r = Stream(alice_, json::object{{"location", "shared/Team"}}, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), code::kUnavailable);
  EXPECT_EQ(HTTPPaths(router_, "/api/v1/search?query=report&location=shared/Team", bob_),
            (std::vector<std::string>{"/shared/Team/docs/report.txt"}));
}

}  // namespace
}  // namespace tavix::api::searchroutes
