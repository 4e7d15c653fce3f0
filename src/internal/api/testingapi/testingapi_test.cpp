/*
 * Checks the made-up values and both testing routes. The first two tests call the generator and
 * the JSON conversion directly with fixed seeds, so a failing value comes back on the next run.
 * The route tests share a fixture that seeds a manager and a plain user in a migrated database and
 * builds two route trees from one set of handlers, with the testing switch on and off. Requests go
 * through Serve, and what the handlers report lands in reported_, which the tests read afterwards.
 */
#include "internal/api/testingapi/testingapi.h"

#include <gtest/gtest.h>

#include <regex>

#include <boost/json.hpp>

#include "internal/api/apitest/apitest.h"
#include "internal/model/basic.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/sysevent/registry.h"
#include "pellix/http/httptest/httptest.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::testingapi {
namespace {

namespace json = boost::json;

// The layout of a random UUID: the third group starts with 4, the fourth with 8, 9, a or b.
// Upper-case digits do not match.
const std::regex kUUID("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

TEST(FakeString, ByFieldName) {
  Faker f(7);
  // Fifty rounds, since one draw would show just one of the three platforms and one of the two
  // drive forms.
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(std::regex_match(FakeString(f, "id"), kUUID));
    EXPECT_TRUE(std::regex_match(FakeString(f, "driveId"), kUUID));
    const std::string platform = FakeString(f, "platform");
    EXPECT_TRUE(platform == "Windows" || platform == "macOS" || platform == "Linux") << platform;
    EXPECT_TRUE(std::regex_match(FakeString(f, "path"), std::regex("(/[a-z]+){1,5}"))) << FakeString(f, "path");
    EXPECT_TRUE(std::regex_match(FakeString(f, "address"), std::regex(R"((\d{1,3}\.){3}\d{1,3})")));
    const std::string drive = FakeString(f, "dstDrive");
    EXPECT_TRUE(drive.ends_with("'s Drive") || drive.starts_with("Shared Drive(")) << drive;
    // A fraction of exactly nine digits, a numeric offset and a zone name, as in "2024-05-01
    // 10:20:30.123456789 +0200 CEST".
    EXPECT_TRUE(std::regex_match(FakeString(f, "time"),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{9} [+-]\d{4} \S+)")))
        << FakeString(f, "time");
    // A field name with no rule of its own gets this fixed text.
    EXPECT_EQ(FakeString(f, "comment"), "Fake Text");
  }
}

// Every event of the catalogue is filled and reads back into the same event.
TEST(FakeMessage, EveryEventRoundTripsThroughItsJSON) {
  Faker f(11);
  const auto& all = sysevent::GetAllEventDefinitions();
  ASSERT_FALSE(all.empty());
  for (const auto& def : all) {
    auto m = def.NewMessage();
    FakeMessage(f, *m);
    const auto o = EventJSON(*m);
    auto back = def.NewMessage();
    auto st = EventFromJSON(o, *back);
    ASSERT_TRUE(st) << def.EventName() << ": " << st.error().message() << "\n" << json::serialize(o);
    // Comparing the serialized bytes covers the fields of any event type without naming them here.
    EXPECT_EQ(back->SerializeAsString(), m->SerializeAsString()) << def.EventName();
  }
}

class TestingRoutes : public model::modeltest::MigratedTest {
 protected:
  // The base SetUp runs first, as the inserts and Db() need its database. ON CONFLICT DO NOTHING
  // lets the rows be there already.
  void SetUp() override {
    MigratedTest::SetUp();
    Exec("INSERT INTO users (id, username, status) VALUES ($1::uuid, 'mia', 'active'), ($2::uuid, 'ulf', 'active') "
         "ON CONFLICT DO NOTHING",
         tvorm::ToString(manager_), tvorm::ToString(user_));
    // Membership in this group is what makes manager_ a manager; user_ gets no such row and so is
    // refused with 403.
    Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid) ON CONFLICT DO NOTHING",
         tvorm::ToString(model::kManagerGroupID), tvorm::ToString(manager_));
    auto filters = std::make_shared<const Filters>(FilterDeps{.log = pellix::logger::Discard(), .db = Db()});
    auto deps = std::make_shared<Deps>();
    deps->filters = filters;
    // Keeps the message type's name instead of the message, enough to tell how many events were
    // reported and in which order.
    deps->report = [this](const google::protobuf::Message& m) { reported_.push_back(m.GetDescriptor()->name()); };
    engine_ = NewTree(filters, routes::Conditions{.testing = true}, Handlers(deps));
    off_ = NewTree(filters, routes::Conditions{}, Handlers(deps));
  }
  // Sends one request through the whole tree as the given user. The header has to be set before
  // SignInFromHeader, which takes the user from it.
  pellix::http::httptest::ResponseRecorder Serve(const std::shared_ptr<tree::Engine>& e, const std::string& method,
                                                 const std::string& target, const model::Uuid& user,
                                                 const std::string& body = "") {
    auto r = pellix::http::httptest::NewRequest(method, target, body);
    r.headers.Set("X-UserId", tvorm::ToString(user));
    apitest::SignInFromHeader(r);
    pellix::http::httptest::ResponseRecorder w;
    e->ServeHTTP(w, r);
    return w;
  }
  const model::Uuid manager_ = *tvorm::ParseUuid("10000000-0000-4000-8000-0000000000b1");
  const model::Uuid user_ = *tvorm::ParseUuid("10000000-0000-4000-8000-0000000000b2");
  std::vector<std::string> reported_;
  std::shared_ptr<tree::Engine> engine_, off_;
};

TEST_F(TestingRoutes, ListBySeverity) {
  // The "%20" puts a blank after the comma, so the route has to accept "high, very_high" with the
  // blank around the second name.
  auto w = Serve(engine_, "GET", "/api/testing/fake-system-events?severities=high,%20very_high", manager_);
  ASSERT_EQ(w.code(), 200) << w.body();
  const auto events = json::parse(w.body()).at("events").as_array();
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) {
    const auto* def = sysevent::GetEventDefinition(std::string(e.at("name").as_string()));
    ASSERT_NE(def, nullptr);
    EXPECT_TRUE(def->GetSeverity() == sysevent::pb::SEVERITY_HIGH || def->GetSeverity() == sysevent::pb::SEVERITY_VERY_HIGH)
        << e.at("name");
  }
  auto all = Serve(engine_, "GET", "/api/testing/fake-system-events?severities=%20", manager_);
  ASSERT_EQ(all.code(), 200);
  EXPECT_EQ(json::parse(all.body()).at("events").as_array().size(), sysevent::GetAllEventDefinitions().size())
      << "a blank list is every severity";
  // One unknown name refuses the whole list, although "low" before it is valid.
  auto bad = Serve(engine_, "GET", "/api/testing/fake-system-events?severities=low,urgent", manager_);
  EXPECT_EQ(bad.code(), 400);
  EXPECT_NE(bad.body().find("invalid severity: urgent"), std::string::npos) << bad.body();
}

TEST_F(TestingRoutes, PostedEventsAreReportedOnlyWhenAllDecode) {
  auto listed = Serve(engine_, "GET", "/api/testing/fake-system-events", manager_);
  ASSERT_EQ(listed.code(), 200);
  const auto events = json::parse(listed.body()).at("events").as_array();
  // Guards events[0] and events[1] below. The listed events are posted back unchanged, which shows
  // that the list's form is the one the other route reads.
  ASSERT_GE(events.size(), 2u);
  json::array two{events[0], events[1]};
  auto w = Serve(engine_, "POST", "/api/testing/system-events", manager_, json::serialize(json::object{{"events", two}}));
  EXPECT_EQ(w.code(), 204) << w.body();
  EXPECT_EQ(reported_.size(), 2u);
  EXPECT_EQ(reported_[0], events[0].at("name").as_string());

  reported_.clear();
  // The valid event stands first on purpose: reporting while decoding would already have reported
  // it when the second one fails.
  json::array bad{events[0], json::object{{"name", "NoSuchEventV9"}, {"data", json::object()}}};
  w = Serve(engine_, "POST", "/api/testing/system-events", manager_, json::serialize(json::object{{"events", bad}}));
  EXPECT_EQ(w.code(), 400);
  EXPECT_NE(w.body().find("event name 'NoSuchEventV9' not found"), std::string::npos) << w.body();
  // A known event name with a field its message lacks, so the refusal comes from the data and not
  // from the name.
  json::array wrong{json::object{{"name", events[0].at("name")}, {"data", json::object{{"nope", 1}}}}};
  w = Serve(engine_, "POST", "/api/testing/system-events", manager_, json::serialize(json::object{{"events", wrong}}));
  EXPECT_EQ(w.code(), 400);
  EXPECT_NE(w.body().find("invalid event data for event"), std::string::npos) << w.body();
  // Valid JSON, but an array where the body must be an object.
  w = Serve(engine_, "POST", "/api/testing/system-events", manager_, "[1,2]");
  EXPECT_EQ(w.code(), 400);
  EXPECT_TRUE(reported_.empty()) << "nothing of a refused request is reported";
}

// A signed-in user who is no manager gets 403, while without the switch even a manager gets 404,
// as the routes are not in that tree.
TEST_F(TestingRoutes, OnlyManagersAndOnlyWithTheSwitch) {
  EXPECT_EQ(Serve(engine_, "GET", "/api/testing/fake-system-events", user_).code(), 403);
  EXPECT_EQ(Serve(engine_, "POST", "/api/testing/system-events", user_, R"({"events": []})").code(), 403);
  EXPECT_EQ(Serve(off_, "GET", "/api/testing/fake-system-events", manager_).code(), 404);
  EXPECT_EQ(Serve(off_, "POST", "/api/testing/system-events", manager_, R"({"events": []})").code(), 404);
}

}  // namespace
}  // namespace tavix::api::testingapi
