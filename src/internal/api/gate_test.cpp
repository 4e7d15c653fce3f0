// The drive gate, driven by the route tables: every row that names drives in its drive
// text is called with a locked drive, with a migrating one (its writes), by a deactivated
// caller and by a member whose role lacks the right, and must refuse, while a caller with the right on an unlocked drive
// reaches the handler. A row whose path reads or writes drive content and that carries
// no drive text fails here, so a row added without the gate cannot pass unnoticed.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include <boost/json.hpp>

#include "brevane/pkg/auth/auth.h"
#include "internal/api/filters.h"
#include "internal/api/gate.h"
#include "internal/api/legacy_router_test.h"
#include "internal/api/register.h"
#include "internal/fileupload/uploader.h"
#include "internal/migration/migration.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/http/router/router.h"
#include "pellix/testing/eventually.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api {
namespace {

namespace json = boost::json;
using pellix::http::httptest::NewRequest;
using pellix::http::httptest::ResponseRecorder;

std::string S(const model::Uuid& id) { return tvorm::ToString(id); }

// The paths whose rows read or write what drives hold. Each such row must say how it
// reaches its drives.
bool LooksLikeDriveRow(std::string_view path) {
  for (std::string_view p : {"/v1/resources", "/v1/files", "/v1/archives", "/v1/search", "/v1/trash-resources",
                             "/v1/streaming", "/v1/systems/storage/personal/{", "/v1/systems/storage/shared/{",
                             "/v1/snapshots/", "/v1/snapshot-resource", "/v1/snapshot-deletion",
                             "/v1/snapshot-settings/mydrive", "/v1/snapshot-settings/shared/{"}) {
    if (path.starts_with(p)) return true;
  }
  for (std::string_view p : {":driveId", "/api/v2/file-batch-operation", "/api/v2/file-operation", "/photo-backup/",
                             "/drive-content-copy", "/snapshot-items-copy"}) {
    if (path.find(p) != std::string_view::npos) return true;
  }
  return path == "/api/v1/drives" || path == "/api/v2/drives";
}

TEST(DriveRows, EveryRowThatReachesDriveContentSaysHowAndItsTextParses) {
  int drive_rows = 0;
  for (const auto& row : routes::LegacyRows()) {
    auto naming = ParseDriveNaming(row.drive);
    ASSERT_TRUE(naming) << row.method << " " << row.path << ": " << naming.error().message();
    if (LooksLikeDriveRow(row.path)) {
      EXPECT_TRUE(naming->has_value()) << "legacy " << row.method << " " << row.path;
    }
    drive_rows += naming->has_value();
  }
  for (const auto& row : routes::TreeRows()) {
    auto naming = ParseDriveNaming(row.drive);
    ASSERT_TRUE(naming) << row.method << " " << row.path << ": " << naming.error().message();
    if (LooksLikeDriveRow(row.path)) {
      EXPECT_TRUE(naming->has_value()) << row.method << " " << row.path;
    }
    drive_rows += naming->has_value();
  }
  EXPECT_GT(drive_rows, 0);
}

TEST(DriveRows, TextsThatDoNotParseAreRefused) {
  for (std::string_view bad : {"read", "read=", "look=mydrive", "read=somewhere", "read=shared", "read=mydrive:x",
                               "write=body:", "read=url"}) {
    EXPECT_FALSE(ParseDriveNaming(bad)) << bad;
  }
  auto naming = ParseDriveNaming("read=url:urlPath write=body:SrcDsts.Dst,Destination");
  ASSERT_TRUE(naming && *naming);
  ASSERT_EQ((*naming)->where.size(), 2u);
  EXPECT_EQ((*naming)->where[1].fields, (std::vector<std::string>{"SrcDsts.Dst", "Destination"}));
  EXPECT_TRUE((*naming)->ReadsBody());
  EXPECT_FALSE((*ParseDriveNaming("meta=caller"))->TouchesContent());
}

// Who calls, and which drives are locked, in one round over every row.
struct Round {
  std::string name;
  model::Uuid caller;
  bool owner = false;
  bool lock = false;
};

class GateRows : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    Exec("INSERT INTO storage_pools (id, number, prefer_raid_level) VALUES ('p1', 1, 'raid1')");
    Exec("INSERT INTO shared_drives (id, quota, name, on_disk_name, type, acl_type, storage_pool_id) "
         "VALUES ($1::uuid, 0, 'Team', 'Team', 'shared', 'rbac', 'p1')",
         S(team_));
    // A role that holds nothing.
    Exec("INSERT INTO roles (id, name) VALUES ($1::uuid, 'bare')", S(bare_));
    struct User {
      model::Uuid id, policy;
      std::string name, status;
      std::optional<model::Uuid> role;
      bool manager;
    } users[] = {
        {alice_, alice_pd_, "alice", "active", model::kEditorRoleID, true},
        {dora_, dora_pd_, "dora", "deactivated", model::kEditorRoleID, true},
        {stan_, stan_pd_, "stan", "active", bare_, false},
    };
    for (const auto& u : users) {
      Exec("INSERT INTO policies (id, name, quota, storage_pool_id, enable, type) "
           "VALUES ($1::uuid, $2, 5, 'p1', true, 'personal')",
           S(u.policy), u.name);
      Exec("INSERT INTO users (id, username, status, applied_policy_id) VALUES ($1::uuid, $2, $3, $4::uuid)", S(u.id),
           u.name, u.status, S(u.policy));
      Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1::uuid, $2::uuid, $3::uuid)",
           S(team_), S(u.id), S(*u.role));
      if (u.manager) {
        Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid)", S(model::kManagerGroupID),
             S(u.id));
      }
    }
    tvpath::SetHostRoot("/");
    tvpath::InitMultiPool(tvpath::NewServicePathDB(Db()), [] { return pellix::Result<std::string>("p1"); });
    filters_ = std::make_shared<const Filters>(FilterDeps{
        .log = pellix::logger::Discard(),
        .db = Db(),
        .drive_locked = [this](const pellix::Context&, std::string_view id) -> pellix::Result<bool> {
          return locked_.contains(std::string(id));
        },
        .drive_migrating = [this](const pellix::Context&, std::string_view id) -> pellix::Result<bool> {
          return migrating_.contains(std::string(id));
        },
        .upload_target = [](const pellix::Context&, const std::string& id) -> pellix::Result<std::optional<std::string>> {
          if (id != kUpload) return std::optional<std::string>();
          return std::optional<std::string>("/volume/p1/.srv/.tavix-drive/Team/.data/a.txt");
        }});
  }
  void TearDown() override {
    tvpath::SetHostRoot("/");
    MigratedTest::TearDown();
  }

  // Every row of both tables reaching a handler that answers 200, the unknown filters of
  // families passing, behind the guards the daemon puts in front.
  void Build() {
    Handlers built;
    auto reached = [](tree::Context& c) { c.JSON(200, json::object{{"reached", true}}); };
    routes::Conditions all{.testing = true, .zfs = true, .instant_support = true};
    for (const auto& row : routes::TreeRows()) {
      built[{std::string(row.family), std::string(row.handler)}] = reached;
      for (auto label : row.filters) {
        if (label == "manager" || label == "owner" || label.starts_with("perm:") || label == "pool-write") continue;
        built[{"filter", std::string(label)}] = [](tree::Context&) {};
      }
    }
    tree_ = NewTree(filters_, all, built);
    legacy_ = GuardedLegacyRouter(filters_->Gate());
  }

  static std::string WebPath() { return "shared/Team/a.txt"; }

  // The body that names the drive through the row's body fields: each field path as
  // nested objects, a list at every level but the last.
  static std::string BodyOf(const DriveNaming& naming, const std::string& drive_id) {
    json::object root;
    for (const auto& l : naming.where) {
      if (l.kind != DriveLocator::Kind::kBody && l.kind != DriveLocator::Kind::kBodyID) continue;
      const std::string value = l.kind == DriveLocator::Kind::kBody ? WebPath() : drive_id;
      for (const auto& f : l.fields) {
        json::object* at = &root;
        std::string_view rest = f;
        while (true) {
          const auto dot = rest.find('.');
          const std::string key(rest.substr(0, dot));
          if (dot == std::string_view::npos) {
            (*at)[key] = value;
            break;
          }
          auto& list = (*at)[key];
          if (!list.is_array()) list = json::array{json::object{}};
          at = &list.as_array()[0].as_object();
          rest.remove_prefix(dot + 1);
        }
      }
    }
    return json::serialize(root);
  }

  pellix::http::Request Request(std::string method, std::string target, const DriveNaming& naming, const Round& r) const {
    auto req = NewRequest(std::move(method), std::move(target), BodyOf(naming, S(team_)));
    req.remote_ip = "127.0.0.1";
    req.headers.Set("X-UserId", S(r.caller));
    req.headers.Set("Upload-Metadata", fileupload::FormatMetadataHeader({{"shared-drive", "Team"}}));
    brevane::auth::User u;
    u.UniqueID = S(r.caller);
    u.IsOwner = r.owner;
    req.ctx = pellix::WithValue(req.ctx, brevane::auth::kUserKey, u);
    return req;
  }

  // A legacy row's target: the row's drive variables name the drive, the others any value.
  std::string LegacyTarget(const routes::LegacyRow& row, const DriveNaming& naming) const {
    std::string out = LegacyTargetOf(row, [&](std::string_view var) {
      const std::string name(var.substr(0, var.find(':')));
      std::string value = var.ends_with(":%s") ? S(tvorm::NewUuid()) : var.ends_with(":.*") ? "a/b.txt" : "x";
      for (const auto& l : naming.where) {
        if (l.name != name) continue;
        if (l.kind == DriveLocator::Kind::kURL) value = WebPath();
        if (l.kind == DriveLocator::Kind::kShared) value = "Team";
        if (l.kind == DriveLocator::Kind::kUpload) value = kUpload;
        if (l.kind == DriveLocator::Kind::kID) value = S(team_);
      }
      return value;
    });
    for (const auto& l : naming.where) {
      if (l.kind == DriveLocator::Kind::kSearch) out += "?" + l.name + "=shared/Team";
    }
    return out;
  }

  std::string TreeTarget(const routes::TreeRow& row) const {
    std::string out;
    std::string_view p = row.path;
    while (!p.empty()) {
      p.remove_prefix(1);
      const auto slash = p.find('/');
      std::string_view seg = p.substr(0, slash);
      out += "/";
      if (seg.starts_with(':')) {
        out += seg == ":driveId" ? S(team_) : std::string("x");
      } else if (seg.starts_with('*')) {
        out += "a/b";
      } else {
        out += seg;
      }
      if (slash == std::string_view::npos) break;
      p.remove_prefix(slash);
    }
    return out;
  }

  struct Got {
    int code;
    std::string body;
  };
  Got CallLegacy(const routes::LegacyRow& row, const DriveNaming& naming, const Round& r) const {
    ResponseRecorder w;
    auto req = Request(std::string(row.method), LegacyTarget(row, naming), naming, r);
    legacy_->Router()->ServeHTTP(w, req);
    return {w.code(), w.body()};
  }
  Got CallTree(const routes::TreeRow& row, const DriveNaming& naming, const Round& r) const {
    ResponseRecorder w;
    auto req = Request(std::string(row.method), TreeTarget(row), naming, r);
    tree_->ServeHTTP(w, req);
    return {w.code(), w.body()};
  }

  // Whether a member whose role holds nothing can be told apart on the row: a row that
  // names only the caller's own personal drive (which its owner alone holds, whatever
  // roles say) or no drive at all has no role to lack.
  // A row whose handler asks the roles itself is held to them by its family's tests.
  static bool HasARoleToLack(const DriveNaming& naming) {
    if (naming.handler_asks_rights) return false;
    return std::ranges::any_of(naming.where, [](const DriveLocator& l) {
      return l.use != DriveUse::kMeta && l.kind != DriveLocator::Kind::kMyDrive && l.kind != DriveLocator::Kind::kCaller;
    });
  }

  // The row's answer for each round, the rounds' expectations.
  template <typename Row, typename Call>
  void CheckRow(const Row& row, const DriveNaming& naming, Call call) {
    const std::string what = std::string(row.method) + " " + std::string(row.path);
    const bool content = naming.TouchesContent();
    const bool head = row.method == "HEAD";
    locked_.clear();
    auto open = call(row, naming, Round{"open", alice_, true});
    EXPECT_EQ(open.code, 200) << what << ": a manager on an unlocked drive: " << open.body;

    locked_ = {S(team_), S(alice_pd_)};
    auto locked = call(row, naming, Round{"locked", alice_, true});
    if (content) {
      EXPECT_EQ(locked.code, 423) << what << ": locked drive: " << locked.body;
      if (!head) {
        EXPECT_NE(locked.body.find("E_DRIVE_LOCKED"), std::string::npos) << what << ": " << locked.body;
      }
    } else {
      EXPECT_EQ(locked.code, 200) << what << ": the record of a locked drive: " << locked.body;
    }
    locked_.clear();

    // A migration holds what would change the drive; reads go on.
    migrating_ = {S(team_), S(alice_pd_)};
    auto moving = call(row, naming, Round{"migrating", alice_, true});
    const bool writes = std::ranges::any_of(
        naming.where, [](const DriveLocator& l) { return l.use == DriveUse::kWrite || l.use == DriveUse::kDelete; });
    if (writes) {
      EXPECT_EQ(moving.code, 423) << what << ": a write to a migrating drive: " << moving.body;
      if (!head) {
        EXPECT_NE(moving.body.find("DRIVE_MIGRATING"), std::string::npos) << what << ": " << moving.body;
      }
    } else {
      EXPECT_EQ(moving.code, 200) << what << ": a read of a migrating drive: " << moving.body;
    }
    migrating_.clear();

    auto off = call(row, naming, Round{"deactivated", dora_, true});
    EXPECT_EQ(off.code, 403) << what << ": deactivated caller: " << off.body;

    if (HasARoleToLack(naming)) {
      auto bare = call(row, naming, Round{"bare role", stan_, false});
      EXPECT_EQ(bare.code, 403) << what << ": a member whose role lacks the right: " << bare.body;
    }
  }

  static constexpr const char* kUpload = "4d1c2b8a-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
  model::Uuid team_ = tvorm::NewUuid(), bare_ = tvorm::NewUuid();
  model::Uuid alice_ = tvorm::NewUuid(), dora_ = tvorm::NewUuid(), stan_ = tvorm::NewUuid();
  model::Uuid alice_pd_ = tvorm::NewUuid(), dora_pd_ = tvorm::NewUuid(), stan_pd_ = tvorm::NewUuid();
  std::set<std::string> locked_, migrating_;
  std::shared_ptr<const Filters> filters_;
  std::shared_ptr<tree::Engine> tree_;
  std::shared_ptr<pellix::http::router::H> legacy_;
};

TEST_F(GateRows, EveryLegacyDriveRowRefusesALockedDriveADeactivatedCallerAndAMissingRight) {
  Build();
  int checked = 0;
  for (const auto& row : routes::LegacyRows()) {
    auto naming = DriveNamingOf(row);
    if (!naming) continue;
    CheckRow(row, *naming, [this](const routes::LegacyRow& r, const DriveNaming& s, const Round& round) {
      return CallLegacy(r, s, round);
    });
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

TEST_F(GateRows, EveryDriveRowOfTheDaemonsRouterRefusesTheSame) {
  Build();
  int checked = 0;
  for (const auto& row : routes::TreeRows()) {
    auto naming = DriveNamingOf(row);
    if (!naming) continue;
    CheckRow(row, *naming, [this](const routes::TreeRow& r, const DriveNaming& s, const Round& round) {
      return CallTree(r, s, round);
    });
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

// The answers themselves, in each envelope, and a body the gate read is still there for
// the handler.
TEST_F(GateRows, RefusalsInBothEnvelopesAndTheBodyStaysForTheHandler) {
  Build();
  const routes::LegacyRow* batch = nullptr;
  for (const auto& row : routes::LegacyRows()) {
    if (row.path == "/v1/resources/batch-operation" && row.method == "POST") batch = &row;
  }
  ASSERT_NE(batch, nullptr);
  auto naming = DriveNamingOf(*batch);
  ASSERT_TRUE(naming);

  locked_ = {S(team_)};
  auto got = CallLegacy(*batch, *naming, Round{"locked", alice_, true});
  EXPECT_EQ(got.code, 423);
  EXPECT_EQ(got.body, R"({"err":{"msg":"drive is locked","data":[],"metadata":{"code":"E_DRIVE_LOCKED"}},"type":"single","data":null})");
  locked_.clear();
  got = CallLegacy(*batch, *naming, Round{"deactivated", dora_, true});
  EXPECT_EQ(got.code, 403);

  // One pair of many names the locked drive, its keys in another case: the whole batch
  // is refused, and a member without the upload right there is refused before the lock.
  const std::string mixed =
      R"({"SrcDsts":[{"Src":"mydrive/a","Dst":"mydrive/b"},{"src":"mydrive/c","dst":"shared/Team/c"}]})";
  for (auto [who, want] : {std::pair{alice_, 423}, std::pair{stan_, 403}}) {
    locked_ = {S(team_)};
    auto req = Request("POST", "/api/v1/resources/batch-operation", *naming, Round{"", who, false});
    req.SetBody(std::make_unique<pellix::http::StringBodyReader>(mixed));
    ResponseRecorder w;
    legacy_->Router()->ServeHTTP(w, req);
    EXPECT_EQ(w.code(), want) << w.body();
  }
  locked_.clear();

  // The handler reads the bytes the gate read.
  std::string seen, body;
  std::vector<brevane::restful::API> apis = {{"POST", "/v1/resources/batch-operation",
                                              [&seen](pellix::http::router::Context& c) {
                                                auto text = c.Req.ReadAll(1 << 20);
                                                seen = text ? *text : "";
                                                c.Ok();
                                              }}};
  auto r = pellix::http::router::New("");
  auto guarded = GuardLegacyRows(std::move(apis), filters_->Gate());
  r->SubRouter("/api")->POST(guarded[0].path, guarded[0].handler);
  auto req = Request("POST", "/api/v1/resources/batch-operation", *naming, Round{"", stan_, false});
  body = R"({"SrcDsts":[{"Src":"mydrive/a","Dst":"mydrive/b"}]})";
  req.SetBody(std::make_unique<pellix::http::StringBodyReader>(body));
  ResponseRecorder w;
  r->Router()->ServeHTTP(w, req);
  EXPECT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(seen, body);

  // The daemon's router: its own envelope.
  const routes::TreeRow* children = nullptr;
  for (const auto& row : routes::TreeRows()) {
    if (row.path == "/api/v2/drives/:driveId/files/:filePath/children") children = &row;
  }
  ASSERT_NE(children, nullptr);
  locked_ = {S(team_)};
  auto t = CallTree(*children, *DriveNamingOf(*children), Round{"locked", alice_, true});
  EXPECT_EQ(t.code, 423);
  EXPECT_EQ(t.body, R"({"err":{"msg":"drive is locked","code":"E_DRIVE_LOCKED"}})");
  // A member without the right learns nothing of the lock.
  t = CallTree(*children, *DriveNamingOf(*children), Round{"bare", stan_, false});
  EXPECT_EQ(t.code, 403);
  EXPECT_EQ(t.body, R"({"err":{"msg":"Forbidden","code":"ErrForbidden"}})");
}

// The caller's personal drive is the one her users row has applied: its lock refuses
// her, another's does not, and a user with no profile applied holds no personal drive.
TEST_F(GateRows, TheCallersPersonalDriveIsTheOneHerRowApplies) {
  const model::Uuid nopd = tvorm::NewUuid();
  Exec("INSERT INTO users (id, username, status) VALUES ($1::uuid, 'nopd', 'active')", S(nopd));
  auto naming = ParseDriveNaming("read=mydrive");
  ASSERT_TRUE(naming && *naming);
  auto req = NewRequest("GET", "/x");
  GateRequest r{[](std::string_view) { return std::string(); }, &req};
  struct Case {
    std::string name;
    model::Uuid caller;
    std::set<std::string> locked;
    int want;  // 0: passes
  } cases[] = {
      {"her drive open", alice_, {}, 0},
      {"her drive locked", alice_, {S(alice_pd_)}, 423},
      {"another's drive locked", alice_, {S(stan_pd_)}, 0},
      {"no profile applied", nopd, {}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    locked_ = c.locked;
    auto got = filters_->Gate()->CheckRow(pellix::Context::Background(), **naming, GateCaller{S(c.caller), false}, r);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got ? (*got)->status : 0, c.want);
  }
  locked_.clear();
}

// The caller's row read through the read cache, as the daemon reads it: each change of
// her row decides her very next request on the same thread.
TEST_F(GateRows, ACallersChangedRowDecidesHerNextRequest) {
  auto watched = pellix::database::Open({.dsn = Dsn(), .change_channel = std::string(migration::kDriveAccessChannel)});
  ASSERT_TRUE(watched) << watched.error().message();
  auto db = *watched;
  ASSERT_TRUE(pellix::testing::Eventually([&] { return db->Changes().live; }));
  Filters kept(FilterDeps{.log = pellix::logger::Discard(),
                          .db = db,
                          .reads = std::make_shared<pellix::database::ReadCache>(db, pellix::database::ReadCacheOptions{})});
  auto naming = ParseDriveNaming("read=mydrive");
  ASSERT_TRUE(naming && *naming);
  auto req = NewRequest("GET", "/x");
  GateRequest r{[](std::string_view) { return std::string(); }, &req};
  const model::Uuid newcomer = tvorm::NewUuid(), newcomer_pd = tvorm::NewUuid();
  auto run = [&](std::string_view sql, const auto&... args) {
    auto done = db->Query(pellix::Context::Background(), sql, args...);
    ASSERT_TRUE(done) << done.error().message();
  };
  struct Case {
    std::string name;
    model::Uuid caller;
    std::function<void()> change;
    int want;  // 0: passes
  } cases[] = {
      {"alice as she is", alice_, [] {}, 0},
      {"alice deactivated", alice_, [&] { run("UPDATE users SET status = 'deactivated' WHERE id = $1::uuid", S(alice_)); }, 403},
      {"alice active again", alice_, [&] { run("UPDATE users SET status = 'active' WHERE id = $1::uuid", S(alice_)); }, 0},
      {"alice's profile taken away", alice_,
       [&] { run("UPDATE users SET applied_policy_id = NULL WHERE id = $1::uuid", S(alice_)); }, 403},
      {"a caller the users table does not hold", newcomer, [] {}, 403},
      {"she is added, deactivated", newcomer,
       [&] {
         run("INSERT INTO policies (id, name, quota, storage_pool_id, enable, type) "
             "VALUES ($1::uuid, 'newcomer', 5, 'p1', true, 'personal')",
             S(newcomer_pd));
         run("INSERT INTO users (id, username, status, applied_policy_id) VALUES ($1::uuid, 'newcomer', 'deactivated', $2::uuid)",
             S(newcomer), S(newcomer_pd));
       },
       403},
      {"and made active", newcomer, [&] { run("UPDATE users SET status = 'active' WHERE id = $1::uuid", S(newcomer)); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    // Twice: the second is the one a kept row answers.
    for (int i = 0; i < 2; ++i) {
      auto got = kept.Gate()->CheckRow(pellix::Context::Background(), **naming, GateCaller{S(c.caller), false}, r);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got ? (*got)->status : 0, c.want) << (*got ? (*got)->msg : "");
    }
  }
}

// A shared drive name no drive holds: the rows of the drive's record alone reach their
// handler (which answers 404 for it), the rows of its content are refused.
TEST_F(GateRows, AMissingSharedDriveIsTheHandlersAnswerForTheRecordAndRefusedForContent) {
  Build();
  struct Case {
    std::string method, target;
    int want;
  } cases[] = {
      {"GET", "/api/v1/snapshot-settings/shared/Gone", 200},
      {"PUT", "/api/v1/snapshot-settings/shared/Gone", 200},
      {"GET", "/api/v1/snapshots/shared/Gone", 200},
      {"GET", "/api/v1/resources/shared/Gone/a.txt", 403},
      {"POST", "/api/v1/resources/shared/Gone/a.txt", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto req = NewRequest(c.method, c.target);
    req.remote_ip = "127.0.0.1";
    req.headers.Set("X-UserId", S(alice_));
    brevane::auth::User u;
    u.UniqueID = S(alice_);
    u.IsOwner = true;
    req.ctx = pellix::WithValue(req.ctx, brevane::auth::kUserKey, u);
    ResponseRecorder w;
    legacy_->Router()->ServeHTTP(w, req);
    EXPECT_EQ(w.code(), c.want) << w.body();
  }
}

// A shared drive named in another letter case is the same drive at the gate: the caller
// reaches it, and its lock and its roles hold as for its own spelling.
TEST_F(GateRows, ASharedDriveNamedInAnotherCaseIsTheSameDrive) {
  Build();
  struct Case {
    std::string method, target;
    model::Uuid caller;
    bool lock;
    int want;
  } cases[] = {
      {"GET", "/api/v1/resources/shared/tEAM/a.txt", alice_, false, 200},
      {"POST", "/api/v1/resources/shared/team/a.txt", alice_, false, 200},
      {"GET", "/api/v1/resources/shared/TEAM/a.txt", alice_, true, 423},
      {"POST", "/api/v1/resources/shared/team/a.txt", stan_, false, 403},
      {"GET", "/api/v1/snapshots/shared/team", alice_, false, 200},
      {"GET", "/api/v1/resources/shared/Teams/a.txt", alice_, false, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + (c.lock ? " (locked)" : ""));
    locked_.clear();
    if (c.lock) locked_ = {S(team_)};
    auto req = NewRequest(c.method, c.target);
    req.remote_ip = "127.0.0.1";
    req.headers.Set("X-UserId", S(c.caller));
    brevane::auth::User u;
    u.UniqueID = S(c.caller);
    u.IsOwner = c.caller == alice_;
    req.ctx = pellix::WithValue(req.ctx, brevane::auth::kUserKey, u);
    ResponseRecorder w;
    legacy_->Router()->ServeHTTP(w, req);
    EXPECT_EQ(w.code(), c.want) << w.body();
  }
  locked_.clear();
}

// Without a gate wired the drive rows refuse.
TEST(DriveRows, LegacyDriveRowsWithoutAGateRefuse) {
  std::vector<brevane::restful::API> apis = {
      {"GET", "/v1/resources/mydrive/{resourcePath:.*}", [](pellix::http::router::Context& c) { c.Ok(); }}};
  auto r = pellix::http::router::New("");
  auto guarded = GuardLegacyRows(std::move(apis), nullptr);
  r->SubRouter("/api")->GET(guarded[0].path, guarded[0].handler);
  auto req = NewRequest("GET", "/api/v1/resources/mydrive/a");
  req.remote_ip = "127.0.0.1";
  const std::string alice = "5a0e8c3c-7c1e-4d5e-9b51-0f3b7b2f6f11";
  req.headers.Set("X-UserId", alice);
  brevane::auth::User u;
  u.UniqueID = alice;
  req.ctx = pellix::WithValue(req.ctx, brevane::auth::kUserKey, u);
  ResponseRecorder w;
  r->Router()->ServeHTTP(w, req);
  EXPECT_EQ(w.code(), 500);
}

}  // namespace
}  // namespace tavix::api
