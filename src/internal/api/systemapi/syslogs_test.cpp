// The merged system log against the real PostgreSQL: both stores, the page cut at runs
// of one creation time, the cursor, the scope and filters, and the request parameters.
#include "internal/api/systemapi/syslogs.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "activity_userAndDriveManagement.pb.h"
#include "internal/api/systemapi/quiet_v2_test.h"
#include "internal/api/systemapi/v2.h"
#include "internal/api/tree/tree.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/sysevent/service.h"
#include "pellix/http/httptest/httptest.h"

namespace tavix::api::systemapi {
namespace {

namespace json = boost::json;
namespace pb = sysevent::pb;

Micros T(int s) { return Micros(std::chrono::seconds(1766138400 + s)); }

class SystemLogs : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    (void)sysevent::GetAllEventDefinitions();
    Exec("TRUNCATE system_events, sys_logs, sys_log_templates");
    svc_ = std::make_unique<sysevent::Service>(sysevent::Options{.db = Db()});
    auto deps = std::make_shared<Deps>();
    deps->log = pellix::logger::Discard();
    auto v2 = std::make_shared<V2Deps>();
    v2->logs = {.db = Db(), .legacy = sysevent::NewLogCenter(Db(), pellix::logger::Discard()),
                .log = pellix::logger::Discard()};
    systemapitest::QuietCollaborators(*v2);
    engine_ = std::make_shared<tree::Engine>();
    engine_->AddRoute("GET", "/api/v2/systems/logs", {}, V2Handlers(deps, v2).at({"system", "getSystemLogs"}));
  }

  // A catalogue event "<admin> added <user>" with both user panels.
  void Event(const std::string& user, Micros t, const std::string& admin_id = "a-ann") {
    pb::UserAddedV1 m;
    m.mutable_data()->set_admin("Ann");
    m.mutable_data()->set_user(user);
    m.mutable_panel_data()->mutable_performedby()->set_id(admin_id);
    m.mutable_panel_data()->mutable_targetuser()->set_id("u-" + user);
    std::vector<sysevent::SystemEventRecord> rows{
        {.created_at = t, .event_type = pb::TYPE_USER_AND_DRIVE_MANAGEMENT, .event_name = "UserAddedV1",
         .severity = pb::SEVERITY_LOW, .data = m.data().SerializeAsString(),
         .panel_data = m.panel_data().SerializeAsString()}};
    ASSERT_TRUE(svc_->InsertLogs(pellix::Context::Background(), rows));
  }
  // A row of the older log; its data's "user" names it.
  static void Legacy(const std::string& user, Micros t, const std::string& type = "userAdded",
                     const std::string& user_id = "") {
    const std::string data = fmt::format(R"({{"user": {{"id": "{}", "text": "{}"}}}})", user_id, user);
    Exec("INSERT INTO sys_logs (id, category, event, template_revision, message, created_at) "
         "VALUES (gen_random_uuid(), 'activity', jsonb_build_object('type', $1::text, 'data', $2::jsonb), 1, $3, $4)",
         type, data, "added " + user, t);
  }

  std::pair<int, json::value> Get(const std::string& query) {
    auto req = pellix::http::httptest::NewRequest("GET", "/api/v2/systems/logs" + query, "");
    pellix::http::httptest::ResponseRecorder w;
    engine_->AsHandler()(w, req);
    return {w.code(), json::parse(w.body())};
  }
  // Who each entry names: the event's "user", the legacy row's "user" text.
  static std::vector<std::string> Users(const json::value& answer) {
    std::vector<std::string> out;
    for (const auto& e : answer.at("logs").as_array()) {
      const auto& u = e.at("data").at("user");
      out.emplace_back(u.is_string() ? u.as_string() : u.at("text").as_string());
    }
    return out;
  }
  // Follows the cursor from the first page on; the pages' users.
  std::vector<std::vector<std::string>> Pages(const std::string& query) {
    std::vector<std::vector<std::string>> pages;
    std::string token;
    for (int i = 0; i < 50; ++i) {
      auto [code, a] = Get(query + (token.empty() ? "" : "&nextToken=" + token));
      EXPECT_EQ(code, 200) << json::serialize(a);
      if (code != 200) break;
      pages.push_back(Users(a));
      const auto* next = a.as_object().if_contains("nextToken");
      if (next == nullptr) break;
      token = std::string(next->as_string());
    }
    return pages;
  }

  std::unique_ptr<sysevent::Service> svc_;
  std::shared_ptr<tree::Engine> engine_;
};

using Pagesv = std::vector<std::vector<std::string>>;

TEST_F(SystemLogs, EmptyStoresAnswerAnEmptyListWithoutCursor) {
  auto [code, a] = Get("");
  EXPECT_EQ(code, 200);
  EXPECT_EQ(a, json::parse(R"({"logs": []})"));
}

TEST_F(SystemLogs, BothStoresNewestFirstInTheEntryShape) {
  Event("eve", T(3));
  Legacy("leo", T(2), "noSuchLegacyType", "u-leo");
  Event("old", T(1));
  auto [code, a] = Get("");
  ASSERT_EQ(code, 200);
  EXPECT_EQ(Users(a), (std::vector<std::string>{"eve", "leo", "old"}));
  EXPECT_FALSE(a.as_object().contains("nextToken"));
  const auto& e = a.at("logs").at(0).as_object();
  EXPECT_EQ(e.at("category"), "activity");
  EXPECT_EQ(e.at("type"), "userAndDriveManagement");
  EXPECT_EQ(e.at("name"), "UserAddedV1");
  EXPECT_EQ(e.at("severity"), "low");
  EXPECT_EQ(e.at("panels").at("targetUser"), json::parse(R"({"data": {"type": "user", "data": {"id": "u-eve"}}})"));
  EXPECT_EQ(e.at("createdAt"), "2025-12-19T10:00:03Z");
  EXPECT_FALSE(e.contains("legacy"));
  // The catalogue's texts, filled in with the event's data.
  EXPECT_EQ(e.at("title"), "User Added");
  EXPECT_EQ(e.at("description"), "Ann added eve.");
  EXPECT_EQ(e.at("rows"), json::parse(R"([{"label": "performedBy", "labelText": "Performed By", "text": "Ann"},
                                          {"label": "targetUser", "labelText": "Target User", "text": "eve"}])"));
  // A legacy type without a mapping: unknown category and type, low severity.
  const auto& l = a.at("logs").at(1).as_object();
  EXPECT_EQ(l.at("category"), "unknown");
  EXPECT_EQ(l.at("type"), "unknown");
  EXPECT_EQ(l.at("severity"), "low");
  EXPECT_EQ(l.at("name"), "noSuchLegacyTypeV1");
  EXPECT_EQ(l.at("legacy").at("title"), "No Such Legacy Type");
  EXPECT_FALSE(l.contains("panels"));
}

TEST_F(SystemLogs, APageEndsBeforeARunOfOneTimeAndTheNextHasItOnce) {
  Event("e5", T(5));
  Legacy("l4", T(4));
  Event("e3a", T(3));
  Event("e3b", T(3));
  Legacy("l3", T(3));
  Event("e1", T(1));
  Legacy("l0", T(0));
  const auto pages = Pages("?limit=3");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0], (std::vector<std::string>{"e5", "l4"}));
  auto run = pages[1];
  std::sort(run.begin(), run.end());
  EXPECT_EQ(run, (std::vector<std::string>{"e3a", "e3b", "l3"}));
  EXPECT_EQ(pages[2], (std::vector<std::string>{"e1", "l0"}));
  // Pages of one and two list each entry once as well.
  for (std::string limit : {"1", "2", "7"}) {
    std::multiset<std::string> seen;
    for (const auto& p : Pages("?limit=" + limit)) seen.insert(p.begin(), p.end());
    EXPECT_EQ(seen, (std::multiset<std::string>{"e5", "l4", "e3a", "e3b", "l3", "e1", "l0"})) << limit;
  }
}

TEST_F(SystemLogs, AFilteredLargePageGetsMoreThanAHundredEvents) {
  for (int i = 0; i < 150; ++i) {
    Event(fmt::format("boss{:03}", i), T(1000 + 2 * i), "a-boss");
    Event(fmt::format("other{:03}", i), T(1001 + 2 * i), "a-other");
  }
  Legacy("legacy-boss", T(10), "userAdded", "a-boss");
  Legacy("legacy-other", T(11), "userAdded", "a-other");
  auto [code, a] = Get("?limit=1000&scope=audit&admins=a-boss");
  ASSERT_EQ(code, 200);
  const auto users = Users(a);
  ASSERT_EQ(users.size(), 151u);
  EXPECT_EQ(users.front(), "boss149");
  EXPECT_EQ(users.back(), "legacy-boss");
  EXPECT_FALSE(a.as_object().contains("nextToken"));
  // Small pages of the filter list every entry of the administrator once.
  std::multiset<std::string> seen;
  for (const auto& p : Pages("?limit=40&scope=audit&admins=a-boss")) seen.insert(p.begin(), p.end());
  EXPECT_EQ(seen.size(), 151u);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 151u);
  // Outside the audit scope the administrators filter nothing.
  EXPECT_EQ(Users(Get("?limit=1000&admins=a-boss").second).size(), 302u);
}

TEST_F(SystemLogs, TheCursorReplacesBeforeAndAShortOneIsIgnored) {
  Event("new", T(20));
  Event("mid", T(10));
  Legacy("at10", T(10));
  Event("old", T(5));
  const std::string before = std::to_string(1766138400 + 10);
  // "before" keeps the older log's rows at that second, not the event log's.
  EXPECT_EQ(Users(Get("?before=" + before).second), (std::vector<std::string>{"at10", "old"}));
  EXPECT_EQ(Users(Get("?after=" + before).second), (std::vector<std::string>{"new", "mid", "at10"}));
  const std::string token = EncodeLogCursor(T(20));
  EXPECT_EQ(Users(Get("?before=" + std::to_string(1766138400 + 6) + "&nextToken=" + token).second),
            (std::vector<std::string>{"mid", "at10", "old"}));
  EXPECT_EQ(Users(Get("?nextToken=AAAA").second).size(), 4u);
}

TEST_F(SystemLogs, ParametersThatAreRefused) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"?limit=", "invalid limit parameter"},         {"?limit=ten", "invalid limit parameter"},
      {"?limit=-1", "invalid limit parameter"},       {"?limit=1001", "invalid limit parameter"},
      {"?limit=5x", "invalid limit parameter"},       {"?before=yesterday", "invalid beforeTime parameter"},
      {"?after=1.5", "invalid afterTime parameter"},  {"?nextToken=%21%21", "invalid next token"},
      {"?nextToken=AAAAAAAAAAE", "invalid next token"}};
  for (const auto& [query, msg] : cases) {
    auto [code, a] = Get(query);
    EXPECT_EQ(code, 400) << query;
    EXPECT_EQ(a.at("err").at("msg"), json::value(msg)) << query;
  }
  Event("one", T(1));
  auto [code, a] = Get("?limit=0");
  EXPECT_EQ(code, 200);
  EXPECT_EQ(a, json::parse(R"({"logs": []})"));
  EXPECT_EQ(Get("?limit=1000").first, 200);
  EXPECT_EQ(Get("?before=-99999999999999999").first, 200);
  EXPECT_EQ(Get("?after=9223372036854775807").first, 200);
  EXPECT_EQ(Get("?nextToken=" + EncodeLogCursor(Micros(std::chrono::microseconds(std::numeric_limits<std::int64_t>::min())))).first, 200);
  EXPECT_EQ(Get("?nextToken=" + EncodeLogCursor(Micros(std::chrono::microseconds(std::numeric_limits<std::int64_t>::max())))).first, 200);
}

TEST_F(SystemLogs, ScopesTypesAndKeywords) {
  Event("eve", T(2));
  Legacy("leo", T(1));
  // The flow scope holds neither user management events nor the legacy rows mapped to them.
  EXPECT_TRUE(Users(Get("?scope=flow").second).empty());
  EXPECT_EQ(Users(Get("?scope=audit").second), (std::vector<std::string>{"eve", "leo"}));
  EXPECT_EQ(Users(Get("?scope=flow&types=userAndDriveManagement&generalEventNames=UserAdded").second),
            (std::vector<std::string>{"eve", "leo"}));
  EXPECT_TRUE(Users(Get("?types=drive").second).empty());
  EXPECT_EQ(Users(Get("?severities=low,%20high").second), (std::vector<std::string>{"eve", "leo"}));
  EXPECT_TRUE(Users(Get("?severities=high").second).empty());
  EXPECT_EQ(Users(Get("?keywords=EVE").second), (std::vector<std::string>{"eve"}));
}

// A row of the older log without a time is listed with the zero time, as the first
// version of the log shows it, after every row that has one.
TEST_F(SystemLogs, ARowWithoutATimeIsListedAtTheZeroTime) {
  Event("eve", T(3));
  Exec("INSERT INTO sys_logs (id, category, event, template_revision, message, created_at) "
       "VALUES (gen_random_uuid(), 'activity', '{\"type\": \"userAdded\", \"data\": {\"user\": {\"text\": \"nil\"}}}', "
       "1, 'added', NULL)");
  auto [code, a] = Get("");
  ASSERT_EQ(code, 200) << json::serialize(a);
  EXPECT_EQ(Users(a), (std::vector<std::string>{"eve", "nil"}));
  EXPECT_EQ(a.at("logs").at(1).at("createdAt"), "0001-01-01T00:00:00Z");
}

TEST(SystemLogConversion, TimesAtTheEdgesOfTheRange) {
  using namespace std::chrono;
  const struct {
    Micros at;
    const char* want;
  } cases[] = {
      {tvorm::kZeroTime, "0001-01-01T00:00:00Z"},
      {Micros{}, "1970-01-01T00:00:00Z"},
      {Micros(microseconds(-1)), "1969-12-31T23:59:59.999999Z"},
      {Micros(sys_days{year{1} / 1 / 1}) + microseconds(1), "0001-01-01T00:00:00.000001Z"},
      {Micros(sys_days{year{9999} / 12 / 31}) + hours(23) + minutes(59) + seconds(59), "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    model::SysLog row;
    row.id = tvorm::NewUuid();
    row.event = tvorm::Json{json::parse(R"({"type": "userAdded", "data": {}})")};
    row.template_revision = 1;
    row.created_at = c.at;
    auto e = ConvertSysLog(row, *pellix::logger::Discard());
    ASSERT_TRUE(e) << c.want << ": " << e.error().message();
    EXPECT_EQ(e->json.at("createdAt"), c.want);
    EXPECT_EQ(e->created_at, c.at) << c.want;
  }
}

TEST(SystemLogCursor, EightBytesBigEndianInUrlSafeBase64) {
  EXPECT_EQ(EncodeLogCursor(Micros(std::chrono::microseconds(1))), "AAAAAAAAAAE=");
  EXPECT_EQ(EncodeLogCursor(Micros(std::chrono::microseconds(-1))), "__________8=");
  for (std::int64_t us : {0LL, 1766138400123456LL, -5LL}) {
    const Micros t{std::chrono::microseconds(us)};
    auto back = DecodeLogCursor(EncodeLogCursor(t));
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, t);
  }
  // Longer tokens use their first 8 bytes; shorter ones are ignored.
  auto longer = DecodeLogCursor("AAAAAAAAAAEA");
  ASSERT_TRUE(longer && *longer);
  EXPECT_EQ(longer->value().time_since_epoch().count(), 1);
  auto shorter = DecodeLogCursor("AAAAAAAAAA==");
  ASSERT_TRUE(shorter);
  EXPECT_FALSE(*shorter);
  EXPECT_FALSE(DecodeLogCursor("AAAA AAAAAE="));
}

TEST(SystemLogCommaLists, SplitAtEveryCommaAndTrimmed) {
  using V = std::vector<std::string>;
  EXPECT_EQ(SplitCommaList(""), V{});
  EXPECT_EQ(SplitCommaList("  \t"), V{});
  EXPECT_EQ(SplitCommaList("a"), V{"a"});
  EXPECT_EQ(SplitCommaList(" a , b,,c "), (V{"a", "b", "", "c"}));
  EXPECT_EQ(SplitCommaList(","), (V{"", ""}));
}

TEST(SystemLogFiltersTest, DiskAndAdministratorMatches) {
  const auto data = json::parse(R"({"_slotId": "3", "_isCacheSlots": false, "_serial": "S1"})").as_object();
  EXPECT_TRUE(MatchesDiskFilter(data, "3", std::nullopt, ""));
  EXPECT_TRUE(MatchesDiskFilter(data, "3", false, "S1"));
  EXPECT_FALSE(MatchesDiskFilter(data, "3", true, ""));
  EXPECT_FALSE(MatchesDiskFilter(data, "4", std::nullopt, ""));
  EXPECT_FALSE(MatchesDiskFilter(data, "", std::nullopt, "S2"));
  EXPECT_FALSE(MatchesDiskFilter(json::parse(R"({"_slotId": 3})").as_object(), "3", std::nullopt, ""));
  EXPECT_FALSE(MatchesDiskFilter({}, "", true, ""));

  const std::set<std::string> admins{"a1"};
  auto entry = [](std::string_view j) { return json::parse(j).as_object(); };
  EXPECT_TRUE(MatchesAdminFilter(admins, entry(R"({"panels": {"performedBy": {"data": {"type": "user", "data": {"id": "a1"}}}}})")));
  EXPECT_TRUE(MatchesAdminFilter(admins, entry(R"({"panels": {"targetUser": {"data": {"type": "user", "data": {"id": "a1"}}}}})")));
  EXPECT_FALSE(MatchesAdminFilter(admins, entry(R"({"panels": {"performedBy": {"data": {"type": "drive", "data": {"id": "a1"}}}}})")));
  EXPECT_TRUE(MatchesAdminFilter(admins, entry(R"({"legacy": {}, "data": {"admin": {"id": "a1"}}})")));
  EXPECT_TRUE(MatchesAdminFilter(admins, entry(R"({"legacy": {}, "data": {"user": {"id": "a1"}}})")));
  EXPECT_FALSE(MatchesAdminFilter(admins, entry(R"({"data": {"user": {"id": "a1"}}})")));
  EXPECT_FALSE(MatchesAdminFilter(admins, entry(R"({"legacy": {}, "data": {"user": {"id": 1}}})")));
}

}  // namespace
}  // namespace tavix::api::systemapi
