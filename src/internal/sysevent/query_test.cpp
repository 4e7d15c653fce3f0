// Queries against the real PostgreSQL: order, limits, filters, keywords, unknown rows,
// page growth and rows that share the time of a page's last row.
#include "internal/sysevent/query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "activity_userAndDriveManagement.pb.h"
#include "internal/model/modeltest/modeltest.h"
#include "testing_events.pb.h"

namespace tavix::sysevent {
namespace {

using ::testing::ElementsAre;

// Whole seconds after a fixed base, so the order of the rows doesn't depend on the clock.
WallTime T(int s) { return WallTime(std::chrono::seconds(1766138400 + s)); }

// Stores real event messages through Service and reads them back with LogQuery, so both directions
// of the encoding are exercised.
class QueryTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // An event message's descriptor is read only once the catalogue is built.
    (void)GetAllEventDefinitions();
    Exec("TRUNCATE system_events");
    svc_ = std::make_unique<Service>(Options{.db = Db()});
  }
  void Insert(const Message& m, WallTime t) { InsertMany({{&m, t}}); }
  // Splits each message into the two stored parts the way the table holds them. Rows of one call
  // are inserted in the order given, so later ones get higher ids, which the tests with equal
  // times depend on.
  void InsertMany(const std::vector<std::pair<const Message*, WallTime>>& events) {
    std::vector<SystemEventRecord> rows;
    for (const auto& [m, t] : events) {
      const auto* def = GetEventDefinition(m->GetDescriptor()->name());
      ASSERT_NE(def, nullptr);
      SystemEventRecord r{.created_at = t, .event_type = def->GetType(), .event_name = def->EventName(),
                          .severity = def->GetSeverity()};
      const auto* f = m->GetDescriptor()->FindFieldByName("data");
      // An unset part stays null in the row instead of becoming an empty blob.
      if (f && m->GetReflection()->HasField(*m, f)) r.data = m->GetReflection()->GetMessage(*m, f).SerializeAsString();
      f = m->GetDescriptor()->FindFieldByName("panel_data");
      if (f && m->GetReflection()->HasField(*m, f)) {
        r.panel_data = m->GetReflection()->GetMessage(*m, f).SerializeAsString();
      }
      rows.push_back(std::move(r));
    }
    ASSERT_TRUE(svc_->InsertLogs(pellix::Context::Background(), rows));
  }
  // The upper bound lies far above the times the tests insert through T, so none of those rows is
  // cut off.
  LogQuery Q() { return LogQuery(Db(), nullptr, T(100000)); }
  // Falls back to the event's name if its data has no user field, so a wrong event still shows up
  // in the comparison.
  static std::vector<std::string> Users(const std::vector<LogEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
      const auto* u = e.Data.if_contains("user");
      out.push_back(u ? std::string(u->as_string()) : e.Name);
    }
    return out;
  }
  std::unique_ptr<Service> svc_;
};

pb::UserAddedV1 Added(const std::string& user) {
  pb::UserAddedV1 m;
  m.mutable_data()->set_admin("Ann");
  m.mutable_data()->set_user(user);
  m.mutable_panel_data()->mutable_targetuser()->set_id("u-" + user);
  return m;
}

TEST_F(QueryTest, NewestFirstWithDescriptionsDataAndPanels) {
  Insert(Added("old"), T(1));
  Insert(Added("new"), T(3));
  auto a = Added("tie-a"), b = Added("tie-b");
  // Both rows share T(2). The second has the higher id and must therefore come out first.
  InsertMany({{&a, T(2)}, {&b, T(2)}});
  auto got = Q().Execute();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(Users(*got), ElementsAre("new", "tie-b", "tie-a", "old"));
  const auto& e = got->front();
  EXPECT_EQ(e.Category, pb::CATEGORY_ACTIVITY);
  EXPECT_EQ(e.Severity, "low");
  EXPECT_EQ(e.PanelData.at("targetUser").Type, "user");
  EXPECT_EQ(e.PanelData.at("targetUser").Data.at("id"), "u-new");
  // The event didn't set this reference, so it has no entry at all.
  EXPECT_FALSE(e.PanelData.contains("performedBy"));
  EXPECT_EQ(e.ID, EventUUID(e.RowID, T(3)));
  EXPECT_EQ(RenderDescription(GetEventDefinition(e.Name)->GetDescription(), e.Data), "Ann added new.");
}

TEST_F(QueryTest, LimitsOutsideTheRangeAreIgnored) {
  for (int i = 0; i < 5; ++i) Insert(Added("u" + std::to_string(i)), T(i));
  // The accepted limit of 2 comes first. If a bad value reset the limit to the default of 100, all
  // five rows would come back.
  for (int bad : {0, -1, 1001}) {
    auto got = Q().WithLimit(2).WithLimit(bad).Execute();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 2u) << bad;
  }
}

TEST_F(QueryTest, Filters) {
  Insert(Added("bob"), T(1));
  pb::TestingRenamedV1 v1;
  v1.mutable_data()->set_user("carol");
  Insert(v1, T(2));
  pb::TestingRenamedV2 v2;
  v2.mutable_data()->set_user("dave");
  v2.mutable_data()->add_files("a.txt");
  v2.mutable_data()->add_files("b.txt");
  Insert(v2, T(3));

  // The general name covers both versions of the event, while the versioned name further down
  // selects just one.
  auto general = Q().WithGeneralEventNames({"TestingRenamed"}).Execute();
  ASSERT_TRUE(general);
  EXPECT_THAT(Users(*general), ElementsAre("dave", "carol"));
  auto exact = Q().WithGeneralEventNames({"TestingRenamedV1"}).Execute();
  EXPECT_THAT(Users(*exact), ElementsAre("carol"));
  auto types = Q().WithEventTypes({pb::TYPE_USER_AND_DRIVE_MANAGEMENT}).Execute();
  EXPECT_THAT(Users(*types), ElementsAre("bob"));
  auto high = Q().WithSeverities({"high", "low"}).Execute();
  EXPECT_THAT(Users(*high), ElementsAre("dave", "bob"));
  // Severity names are matched exactly. An unknown one finds nothing rather than lifting the
  // filter.
  auto odd = Q().WithSeverities({"HIGH"}).Execute();
  ASSERT_TRUE(odd);
  EXPECT_TRUE(odd->empty());
  // The lower bound is inclusive and the upper one exclusive, so T(2) is in and T(3) is out.
  auto window = Q().WithAfterTime(T(2)).WithBeforeTime(T(3)).Execute();
  EXPECT_THAT(Users(*window), ElementsAre("carol"));
  // Keywords are trimmed and lower-cased; every one must occur.
  auto kw = Q().WithKeywords({"  ANN ", "added"}).Execute();
  EXPECT_THAT(Users(*kw), ElementsAre("bob"));
  // A keyword is searched as one piece: "Ann added bob." contains both words, but not "ann bob".
  auto none = Q().WithKeywords({"ann bob"}).Execute();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(RenderDescription("{files} and {missing}", general->front().Data), "a.txt, b.txt and {missing}");
  // Neither field was set on the event, yet both are replaced by their defaults.
  EXPECT_EQ(RenderDescription("{count} {kept}", general->front().Data), "0 false");
}

TEST_F(QueryTest, UnknownStoredNamesAreSkipped) {
  Insert(Added("bob"), T(1));
  // One row has a name missing from the catalogue and the next has bytes that can't be parsed.
  // Neither may fail the query or hide the good row.
  Exec("INSERT INTO system_events (created_at, event_type, event_name, severity) VALUES (now(), 2, 'GoneV1', 1)");
  Exec("INSERT INTO system_events (created_at, event_type, event_name, severity, data) "
       "VALUES (now(), 2, 'UserAddedV1', 1, '\\xff'::bytea)");
  auto got = LogQuery(Db(), nullptr).Execute();
  ASSERT_TRUE(got);
  EXPECT_THAT(Users(*got), ElementsAre("bob"));
}

TEST_F(QueryTest, PagesGrowUnderARareKeyword) {
  std::vector<pb::UserAddedV1> msgs;
  // The needle is the eleventh oldest of 4,000 rows, so nearly the whole table is read before it
  // turns up.
  for (int i = 0; i < 4000; ++i) msgs.push_back(Added(i == 10 ? "needle" : "hay" + std::to_string(i)));
  std::vector<std::pair<const Message*, WallTime>> batch;
  for (int i = 0; i < 4000; ++i) {
    batch.push_back({&msgs[i], T(i)});
    if (batch.size() == 100) {
      InsertMany(batch);
      batch.clear();
    }
  }
  auto q = Q();
  auto got = q.WithLimit(10).WithKeywords({"needle"}).Execute();
  ASSERT_TRUE(got);
  EXPECT_THAT(Users(*got), ElementsAre("needle"));
  // The first eight pages cover 2,550 rows. The ninth asks for 2,000 and gets the remaining 1,450,
  // and being short it ends the paging.
  EXPECT_THAT(q.PageSizes(), ElementsAre(10, 20, 40, 80, 160, 320, 640, 1280, 2000));
}

TEST_F(QueryTest, RowsSharingTheLastTimeOfAPageAreAllReturned) {
  // Insertion order gives ids 1 for d, 2 to 4 for a, b and c, and 5 for e, so the expected order
  // is d, c, b, a, e.
  auto a = Added("a"), b = Added("b"), c = Added("c"), d = Added("d");
  Insert(d, T(5));
  InsertMany({{&a, T(4)}, {&b, T(4)}, {&c, T(4)}});
  Insert(Added("e"), T(1));
  // Pages of 2 (limit) then 4: the boundary falls inside the three rows of T(4).
  auto q = Q();
  auto got = q.WithLimit(2).WithKeywords({"added"}).Execute();
  ASSERT_TRUE(got);
  EXPECT_THAT(Users(*got), ElementsAre("d", "c"));
  // A limit of 100 fits everything in one page, which gives the full order to compare with.
  auto all = Q().WithKeywords({"ann"}).WithLimit(100).Execute();
  EXPECT_THAT(Users(*all), ElementsAre("d", "c", "b", "a", "e"));
  // With a limit of 2 and a keyword matching only the oldest rows, the continuation
  // must go through the tied rows.
  auto tail = Q().WithLimit(2).WithKeywords({"added a", "ann"}).Execute();
  ASSERT_TRUE(tail);
  // The first page holds d and c, neither of which matches. The row a lies beyond the boundary
  // with the same time as c, so it is found only if the cursor also compares ids.
  EXPECT_THAT(Users(*tail), ElementsAre("a"));
}

}  // namespace
}  // namespace tavix::sysevent
