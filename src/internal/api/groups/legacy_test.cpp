/*
 * Sends requests through a real router to the group routes and checks the answers, the stored
 * memberships and the users whose storage profile was applied. The fixture seeds the managers
 * group with boss and a group crew with ann, and its policy targets note each login they are asked
 * about. Call signs a request in and returns status and parsed body; Members reads the table
 * directly, so a right answer cannot hide a wrong write. The longer tests are sequences: each step
 * starts from the groups and profiles the step before left.
 */
#include "internal/api/groups/legacy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "internal/api/apitest/apitest.h"
#include "internal/model/modeltest/modeltest.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/http/router/router.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::groups {
namespace {

using model::Uuid;
namespace json = boost::json;

std::string S(const Uuid& id) { return tvorm::ToString(id); }
// Dereferences without a check, so it is only for text known to be a UUID.
Uuid U(std::string_view s) { return *tvorm::ParseUuid(s); }

// The first-generation group routes over a migrated database, with the real name checker
// (its black list holds "forbidden") and the profile targets recorded.
class LegacyGroupRoutes : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // Everything but the managers group goes, so the group count at the end of the create test is
    // exact.
    Exec("DELETE FROM groups WHERE id <> $1::uuid", S(model::kManagerGroupID));
    for (auto [id, name] : {std::pair{manager_, "boss"}, {ann_, "ann"}, {bob_, "bob"}}) {
      Exec("INSERT INTO users (id, username, status) VALUES ($1::uuid, $2, 'active') ON CONFLICT DO NOTHING", S(id), name);
    }
    // Memberships are cleared and set again, which leaves boss as the only manager and, below, ann
    // as the only member of crew.
    Exec("DELETE FROM groups_users");
    Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid)", S(model::kManagerGroupID), S(manager_));
    Exec("INSERT INTO groups (id, created_at, updated_at, name, type) VALUES ($1::uuid, now(), now(), 'crew', 'custom')",
         S(crew_));
    Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid)", S(crew_), S(ann_));
    // mkdtemp writes the final name into its argument, so this must be a writable array and not a
    // pointer to a string literal.
    char tmpl[] = "/tmp/legacy-groups-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The temporary stream closes at the end of this statement, so the line is on disk before the
    // checker is given the file. The second path handed to the checker, none, is never created
    // here.
    std::ofstream(dir_ + "/blacklist") << "forbidden\n";
    auto black = strchecker::NewBlackListChecker(dir_ + "/blacklist", dir_ + "/none");
    ASSERT_TRUE(black) << black.error().message();
    LegacyDeps deps{.log = pellix::logger::Discard(),
                    .db = Db(),
                    .checkers = strchecker::NewCheckerFactory(*black),
                    .policy_targets = [this](const pellix::Context&) {
                      model::PolicyTargets t;
                      // Only this target records: a login in applied_ means that user's profile
                      // was being applied. The other two just succeed.
                      t.personal_drive_path = [this](const std::string& login) -> pellix::Result<std::string> {
                        applied_.push_back(login);
                        return "/pool/homes/" + login;
                      };
                      t.set_quota = [](const std::string&, const std::string&) { return pellix::Ok(); };
                      t.samba_drive = [](const std::string&, bool, const std::vector<std::string>&) { return pellix::Ok(); };
                      return t;
                    }};
    router_ = pellix::http::router::New("");
    auto api = router_->SubRouter("/api");
    for (auto& r : LegacyRoutes(std::make_shared<const LegacyDeps>(std::move(deps)))) {
      if (r.method == "GET") api->GET(r.path, r.handler);
      if (r.method == "POST") api->POST(r.path, r.handler);
      if (r.method == "PATCH") api->PATCH(r.path, r.handler);
      if (r.method == "DELETE") api->DELETE(r.path, r.handler);
    }
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  struct Answer {
    int status;
    json::value body;
  };
  // The header has to be set before SignInFromHeader, which takes the user from it; the request
  // then goes straight to the router's handler with no network between.
  Answer Call(std::string method, std::string target, const Uuid& as, std::string body = "") {
    auto req = pellix::http::httptest::NewRequest(method, target, body);
    req.headers.Set("X-UserId", S(as));
    apitest::SignInFromHeader(req);
    pellix::http::httptest::ResponseRecorder w;
    router_->Router()->AsHandler()(w, req);
    // An empty body is not parsed, as that would throw, and comes back as null, the same value as
    // a body of JSON null.
    return {w.code(), w.body().empty() ? json::value() : json::parse(w.body())};
  }
  std::set<Uuid> Members(const Uuid& group) {
    std::set<Uuid> out;
    auto rows = Db()->Query(pellix::Context::Background(), "SELECT user_id::text FROM groups_users WHERE group_id = $1::uuid",
                            S(group));
    EXPECT_TRUE(rows);
    if (rows) {
      for (const auto& r : *rows) out.insert(U(r[0].Text()));
    }
    return out;
  }

  const Uuid manager_ = U("10000000-0000-4000-8000-000000000001"), ann_ = U("10000000-0000-4000-8000-000000000002"),
             bob_ = U("10000000-0000-4000-8000-000000000003"), crew_ = U("20000000-0000-4000-8000-000000000009"),
             nogroup_ = U("20000000-0000-4000-8000-00000000ffff");
  std::string dir_;
  std::vector<std::string> applied_;
  std::shared_ptr<pellix::http::router::H> router_;
};

TEST_F(LegacyGroupRoutes, Cases) {
  // name129 is one byte past the longest allowed name; the next test shows that 128 bytes pass.
  std::map<std::string, std::string> vars{{"manager", S(manager_)}, {"ann", S(ann_)},        {"crew", S(crew_)},
                                          {"nogroup", S(nogroup_)},  {"name129", std::string(129, 'n')}};
  auto cases = apitest::Load(std::filesystem::path(TAVIX_API_TESTDATA) / "groups", vars);
  ASSERT_TRUE(cases) << cases.error().message();
  int ran = 0;
  for (const auto& c : *cases) {
    // The folder also holds case files for other routes, which this router does not serve.
    if (std::filesystem::path(c.file).filename() != "v1.txt") continue;
    ++ran;
    std::string failure = apitest::Run(c, router_->Router()->AsHandler(), apitest::SignInFromHeader);
    EXPECT_TRUE(failure.empty()) << failure;
  }
  EXPECT_GT(ran, 0);
  // These two checks hold for the file as a whole: a case added to v1.txt that changes crew's
  // members or recomputes a user makes them fail.
  EXPECT_EQ(Members(crew_), std::set<Uuid>{ann_}) << "no refused request changed anything";
  EXPECT_TRUE(applied_.empty());
}

TEST_F(LegacyGroupRoutes, CreateRefillAndDeleteFollowThroughToMembersAndProfiles) {
  // Without members: only the row, no profile recomputed, userIds null in the answer.
  auto bare = Call("POST", "/api/v1/groups", manager_, R"({"name": "solo"})");
  ASSERT_EQ(bare.status, 201) << json::serialize(bare.body);
  EXPECT_TRUE(bare.body.at("data").at("userIds").is_null());
  EXPECT_EQ(bare.body.at("data").at("type").as_string(), "custom");
  EXPECT_TRUE(applied_.empty());

  // A 128-byte name is allowed; a member named twice is one member.
  const std::string long_name(128, 'o');
  auto made = Call("POST", "/api/v1/groups", manager_,
                   R"({"name": ")" + long_name + R"(", "userIds": [")" + S(bob_) + R"(", ")" + S(bob_) + R"("]})");
  ASSERT_EQ(made.status, 201) << json::serialize(made.body);
  const Uuid ops = U(made.body.at("data").at("id").as_string());
  EXPECT_EQ(made.body.at("data").at("name").as_string(), long_name);
  EXPECT_EQ(Members(ops), std::set<Uuid>{bob_});
  // One entry although bob was sent twice: the profile is recomputed once per change, not once per
  // mention.
  EXPECT_EQ(applied_, std::vector<std::string>{"bob"});

  // Replacing the members recomputes the former and the new ones.
  applied_.clear();
  auto edit = Call("PATCH", "/api/v1/groups/" + S(ops), manager_, R"({"name": "ops", "userIds": [")" + S(ann_) + R"("]})");
  ASSERT_EQ(edit.status, 200) << json::serialize(edit.body);
  EXPECT_TRUE(edit.body.is_null());
  EXPECT_EQ(Members(ops), std::set<Uuid>{ann_});
  // Sorted because the order of the recomputation is no part of what is tested.
  std::sort(applied_.begin(), applied_.end());
  EXPECT_EQ(applied_, (std::vector<std::string>{"ann", "bob"}));

  // An empty list removes every member.
  applied_.clear();
  ASSERT_EQ(Call("PATCH", "/api/v1/groups/" + S(ops), manager_, R"({"name": "ops", "userIds": []})").status, 200);
  EXPECT_TRUE(Members(ops).empty());
  EXPECT_EQ(applied_, std::vector<std::string>{"ann"});

  // Deleting takes the memberships and the storage-profile links with the row.
  ASSERT_EQ(Call("PATCH", "/api/v1/groups/" + S(ops), manager_, R"({"name": "ops", "userIds": [")" + S(bob_) + R"("]})").status,
            200);
  Exec("INSERT INTO policies (id, name, quota, enable, type) VALUES ('40000000-0000-4000-8000-000000000001', 'p', 1, true, 'group')");
  Exec("INSERT INTO policies_groups (policy_id, group_id) VALUES ('40000000-0000-4000-8000-000000000001', $1::uuid)", S(ops));
  // Cleared after the refill, which has recorded bob already; what is found below comes from the
  // delete alone.
  applied_.clear();
  auto del = Call("DELETE", "/api/v1/groups/" + S(ops), manager_);
  ASSERT_EQ(del.status, 200) << json::serialize(del.body);
  EXPECT_TRUE(Members(ops).empty());
  auto links = Db()->Query(pellix::Context::Background(), "SELECT 1 FROM policies_groups WHERE group_id = $1::uuid", S(ops));
  ASSERT_TRUE(links);
  EXPECT_TRUE(links->empty());
  EXPECT_EQ(applied_, std::vector<std::string>{"bob"});

  auto list = Call("GET", "/api/v1/groups", ann_);
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body.at("total").as_int64(), 3) << "managers, crew and solo";
}

// A member's personal drive is her own profile: joining a group (with no profile, or one
// of the same quota) keeps it, a larger group profile takes over only while she is in the
// group, and leaving brings her drive back.
TEST_F(LegacyGroupRoutes, MembershipKeepsTheMembersOwnPersonalDrive) {
  // The quotas decide each step: bob's own profile has 5, same has 5 and larger has 9.
  const std::string own = "40000000-0000-4000-8000-0000000000a1", same = "40000000-0000-4000-8000-0000000000a2",
                    larger = "40000000-0000-4000-8000-0000000000a3";
  Exec("INSERT INTO policies (id, name, quota, enable, type) VALUES ($1::uuid, 'bob', 5, true, 'personal')", own);
  Exec("INSERT INTO policies (id, name, quota, enable, type) VALUES ($1::uuid, 'same', 5, true, 'group')", same);
  Exec("INSERT INTO policies (id, name, quota, enable, type) VALUES ($1::uuid, 'large', 9, true, 'group')", larger);
  Exec("UPDATE users SET applied_policy_id = $1::uuid WHERE id = $2::uuid", own, S(bob_));
  // Gives ? when the row cannot be read, which equals none of the ids, so the comparison fails.
  auto applied = [&] {
    auto row = Db()->QueryRow(pellix::Context::Background(), "SELECT applied_policy_id::text FROM users WHERE id = $1::uuid",
                              S(bob_));
    return row && *row ? std::string((**row)[0].Text()) : std::string("?");
  };

  auto made = Call("POST", "/api/v1/groups", manager_, R"({"name": "plain", "userIds": [")" + S(bob_) + R"("]})");
  ASSERT_EQ(made.status, 201) << json::serialize(made.body);
  const std::string plain(made.body.at("data").at("id").as_string());
  EXPECT_EQ(applied(), own) << "a group without a profile takes nothing away";
  ASSERT_EQ(Call("PATCH", "/api/v1/groups/" + plain, manager_, R"({"name": "plain", "userIds": []})").status, 200);
  EXPECT_EQ(applied(), own);

  // Linked while bob is outside the group; the PATCH that adds bob brings the recomputation, and 5
  // against 5 leaves the own profile in place.
  Exec("INSERT INTO policies_groups (policy_id, group_id) VALUES ($1::uuid, $2::uuid)", same, plain);
  ASSERT_EQ(Call("PATCH", "/api/v1/groups/" + plain, manager_, R"({"name": "plain", "userIds": [")" + S(bob_) + R"("]})").status,
            200);
  EXPECT_EQ(applied(), own) << "the own profile wins a tie";

  // A link made by SQL recomputes nothing by itself. The PATCH names the same single member, yet
  // bob is recomputed, because an edit covers current members even when the list does not change;
  // 9 beats 5.
  Exec("INSERT INTO policies_groups (policy_id, group_id) VALUES ($1::uuid, $2::uuid)", larger, plain);
  ASSERT_EQ(Call("PATCH", "/api/v1/groups/" + plain, manager_, R"({"name": "plain", "userIds": [")" + S(bob_) + R"("]})").status,
            200);
  EXPECT_EQ(applied(), larger);
  // Both group profiles reached bob only through this group, so once it is gone the own profile is
  // the only one left.
  ASSERT_EQ(Call("DELETE", "/api/v1/groups/" + plain, manager_).status, 200);
  EXPECT_EQ(applied(), own) << "leaving the group gives the own drive back";

  // A drive a manager switched off stays hers (and off) through a membership change.
  Exec("UPDATE policies SET enable = false WHERE id = $1::uuid", own);
  // The new group has no profile, so bob's own stays applied although enable is now false.
  ASSERT_EQ(Call("POST", "/api/v1/groups", manager_, R"({"name": "later", "userIds": [")" + S(bob_) + R"("]})").status, 201);
  EXPECT_EQ(applied(), own);
}

}  // namespace
}  // namespace tavix::api::groups
