// The older system log against the real PostgreSQL: pages newest first, keyword and
// time filters, grouped counts and keyword suggestions.
#include "internal/sysevent/syslog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/model/modeltest/modeltest.h"
#include "pellix/testing/matchers.h"

namespace tavix::sysevent {
namespace {

using Clock = std::chrono::system_clock;
using ::testing::ElementsAre;
using ::testing::Field;

// sys_days counts whole days from the Unix epoch, so this is midnight UTC on 1 March 2026. A fixed
// base gives each row the same created_at in every run.
Clock::time_point Base() { return Clock::time_point(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1).time_since_epoch()); }

// Spells out the pair type that Get returns: EXPECT_EQ deduces the types of its arguments, and a
// bare braced list has none to deduce.
std::pair<std::int64_t, bool> Found(std::int64_t n, bool found) { return {n, found}; }

// Every test starts with these three tables emptied, so the totals and orders it expects cover
// only the rows it adds itself.
class SysLogTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    Exec("TRUNCATE sys_logs, sys_log_templates, sys_log_keywords");
    center_ = NewLogCenter(Db(), pellix::logger::Discard());
  }
  // One row `minutes` after the base time.
  static void Add(int minutes, const std::string& type, const std::string& message, const std::string& data = "{}",
                  const std::string& category = "storage", int revision = 1) {
    // `data` is cast from text to jsonb and so must be valid JSON. The type needs its own cast,
    // since jsonb_build_object accepts arguments of any type and PostgreSQL could not infer one
    // for the parameter.
    Exec("INSERT INTO sys_logs (id, category, event, template_revision, message, created_at) "
         "VALUES (gen_random_uuid(), $1, jsonb_build_object('type', $2::text, 'data', $3::jsonb), $4, $5, $6)",
         category, type, data, revision, message, Base() + std::chrono::minutes(minutes));
  }
  // Gives the event types of the page in the order returned, not the message texts, so tests tell
  // rows apart by `type`. A failed query fails the test here and yields an empty list.
  std::vector<std::string> Messages(const std::vector<SysLogOption>& opts) {
    auto got = center_->QuerySysLogs(pellix::Context::Background(), opts);
    EXPECT_TRUE(got) << got.error().message();
    std::vector<std::string> out;
    if (!got) return out;
    for (const auto& l : got->first) out.push_back(l.event.value.as_object().at("type").as_string().c_str());
    return out;
  }
  std::shared_ptr<LogQueryEngine> center_;
};

// Rows t1 to t80 lie one minute apart, so the highest number is the newest and the first page of
// 25 runs from t80 down to t56.
TEST_F(SysLogTest, PagesAreNewestFirstWithTheTotal) {
  for (int i = 1; i <= 80; ++i) Add(i, "t" + std::to_string(i), "entry");
  const auto ctx = pellix::Context::Background();
  auto first = center_->QuerySysLogs(ctx, {});
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->first.size(), 25u);
  // The limit reported is the default that was applied, not the unset 0, and the total covers all
  // 80 rows rather than the page.
  EXPECT_EQ(first->second, (SysLogPagination{0, 25, 80}));
  EXPECT_EQ(first->first.front().event.value.at("type"), "t80");
  EXPECT_EQ(first->first.back().event.value.at("type"), "t56");
  // The base plus whole minutes has no fraction of a second, so the floor changes only the type to
  // microseconds, not the value.
  EXPECT_EQ(first->first.front().created_at, model::Time(std::chrono::floor<std::chrono::microseconds>(
                                                 Base() + std::chrono::minutes(80))));

  // Offset 50 with limit 0: rows 51 to 75, the limit staying 25.
  auto later = center_->QuerySysLogs(ctx, {WithPagination(50, 0)});
  ASSERT_TRUE(later);
  EXPECT_EQ(later->second, (SysLogPagination{50, 25, 80}));
  ASSERT_EQ(later->first.size(), 25u);
  // Skipping 50 of 80 rows passes t80 to t31, so the page starts at t30 and its 25th row is t6.
  EXPECT_EQ(later->first.front().event.value.at("type"), "t30");
  EXPECT_EQ(later->first.back().event.value.at("type"), "t6");

  // A negative offset is refused with an error, not clamped to 0, even beside a valid limit.
  EXPECT_THAT(center_->QuerySysLogs(ctx, {WithPagination(-1, 5)}), pellix::testing::ErrorIs(kInvalidOffset));
  EXPECT_EQ(center_->QuerySysLogCount(ctx, {}).value_or(-1), 80);
}

TEST_F(SysLogTest, KeywordsMatchLiterallyInAnyCase) {
  Add(1, "a", "Disk 3 failed");
  Add(2, "b", "Pool usage at 50% of its size");
  Add(3, "c", "Pool usage at 500 GB");
  Add(4, "d", "disk_cache rebuilt on disk 2");
  Add(5, "e", "diskXcache");
  // A keyword also matches inside a longer word, as in "diskXcache", and "Disk" matches despite
  // its capital.
  EXPECT_THAT(Messages({WithKeywords({"disk"})}), ElementsAre("e", "d", "a"));
  // Several keywords must all occur in the message: "DISK" alone would also find d and e, but only
  // a holds "failed" too.
  EXPECT_THAT(Messages({WithKeywords({"DISK", "failed"})}), ElementsAre("a"));
  // Were the "%" left as a wildcard, this would look for "50" alone and also return c, whose
  // message has "500 GB".
  EXPECT_THAT(Messages({WithKeywords({"50%"})}), ElementsAre("b"));
  // An unescaped "_" stands for any one character and would also bring back "diskXcache".
  EXPECT_THAT(Messages({WithKeywords({"disk_cache"})}), ElementsAre("d"));
  // The quote and the statement after it are just characters to search for; the count below shows
  // that the table and its five rows are still there.
  EXPECT_THAT(Messages({WithKeywords({"'; DROP TABLE sys_logs; --"})}), ElementsAre());
  EXPECT_EQ(center_->QuerySysLogCount(pellix::Context::Background(), {}).value_or(-1), 5);
  // Without the C++ escapes the expected pattern is %a\%b\_c\\%: the outer two "%" are the
  // wildcards, and each special character of the keyword has a backslash before it.
  EXPECT_EQ(ContainsPattern("a%b_c\\"), "%a\\%b\\_c\\\\%");
}

TEST_F(SysLogTest, CategoryTypesAndTimeBounds) {
  Add(1, "storagePoolFailed", "x", "{}", "storage");
  Add(2, "userAdded", "x", "{}", "activity");
  Add(3, "userDeleted", "x", "{}", "activity");
  Add(4, "storagePoolFailed", "x", "{}", "storage");
  EXPECT_THAT(Messages({WithCategory("activity")}), ElementsAre("userDeleted", "userAdded"));
  // Event types are alternatives, unlike keywords: a row needs to have just one of them. Only
  // "userDeleted" drops out.
  EXPECT_THAT(Messages({WithEventTypes({"storagePoolFailed", "userAdded"})}),
              ElementsAre("storagePoolFailed", "userAdded", "storagePoolFailed"));
  const auto at = [](int m) { return Base() + std::chrono::minutes(m); };
  // Both bounds are inclusive: the rows at exactly minute 2 and minute 3 come back.
  EXPECT_THAT(Messages({WithCreatedAfter(at(2)), WithCreatedBefore(at(3))}), ElementsAre("userDeleted", "userAdded"));
  EXPECT_THAT(Messages({WithCreatedAfter(at(3))}), ElementsAre("storagePoolFailed", "userDeleted"));
  EXPECT_THAT(Messages({WithCreatedBefore(at(1))}), ElementsAre("storagePoolFailed"));
  // The epoch itself is no bound.
  EXPECT_EQ(Messages({WithCreatedAfter(Clock::time_point{})}).size(), 4u);
}

// Texts no row can hold (not UTF-8, or with a NUL) are filters that match no row: never
// a failure, never the rows of a shorter text, and never no filter at all.
TEST_F(SysLogTest, FiltersOfTextNoRowCanHoldMatchNothing) {
  using namespace std::string_literals;
  // This row is the bait for text cut at a NUL: its category and type are both "a", which is what
  // "a\0" would shrink to.
  Add(1, "a", "disk a failed", "{}", "a");
  Add(2, "b", "disk b failed", "{}", "storage");
  const auto ctx = pellix::Context::Background();
  // `want` lists the event types expected, newest first; its size is also the expected total and
  // count.
  struct Case {
    std::string name;
    std::vector<SysLogOption> opts;
    std::vector<std::string> want;
  };
  // The `s` suffix keeps the NUL in the string, where a plain literal would end at it. Types are
  // alternatives, so a bad one leaves the good one working; keywords must all match, so one bad
  // keyword empties the result.
  const std::vector<Case> cases = {
      {"category not UTF-8", {WithCategory("\xff")}, {}},
      {"category with NUL", {WithCategory("a\0b"s)}, {}},
      {"category cut at NUL", {WithCategory("a\0"s)}, {}},
      {"only types not UTF-8", {WithEventTypes({"\xff"})}, {}},
      {"only a type with NUL", {WithEventTypes({"a\0"s})}, {}},
      {"a good type beside a bad one", {WithEventTypes({"\xff", "b"})}, {"b"}},
      {"keyword not UTF-8", {WithKeywords({"\xff"})}, {}},
      {"keyword with NUL", {WithKeywords({"disk\0"s})}, {}},
      {"a bad keyword beside a good one", {WithKeywords({"disk", "\xc0\xaf"})}, {}},
  };
  for (const auto& c : cases) {
    auto got = center_->QuerySysLogs(ctx, c.opts);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    std::vector<std::string> types;
    for (const auto& l : got->first) types.push_back(l.event.value.as_object().at("type").as_string().c_str());
    EXPECT_EQ(types, c.want) << c.name;
    EXPECT_EQ(got->second.total, static_cast<std::int64_t>(c.want.size())) << c.name;
    EXPECT_EQ(center_->QuerySysLogCount(ctx, c.opts).value_or(-1), static_cast<std::int64_t>(c.want.size())) << c.name;
    // Only success is checked here: both rows have "{}" as data, so no row has a "user" to count
    // by.
    auto counts = center_->QuerySysLogCountsByEventDataFields(ctx, {"user"}, c.opts);
    EXPECT_TRUE(counts) << c.name << ": " << counts.error().message();
  }
  // A suggestion for such a word counts it in no row; a category of such text counts nothing.
  using Item = model::SysLogKeywordRecommendationItem;
  // The word comes back unchanged with count 0. Had "disk\0" been cut to "disk", the count would
  // be 2, as both messages hold that word.
  for (const std::string& w : {"\xff"s, "disk\0"s}) {
    auto got = center_->RecommendKeywords(ctx, {WithKeywords({w})});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_THAT(*got, ElementsAre(::testing::AllOf(Field(&Item::keyword, w), Field(&Item::count, 0))));
  }
  // "disk" is in both messages, so the 0 comes from the category alone. The list of known words is
  // empty, which leaves the keyword as the only item.
  auto in_bad_category = center_->RecommendKeywords(ctx, {WithKeywords({"disk"}), WithCategory("\xff")});
  ASSERT_TRUE(in_bad_category) << in_bad_category.error().message();
  EXPECT_THAT(*in_bad_category, ElementsAre(::testing::AllOf(Field(&Item::keyword, "disk"), Field(&Item::count, 0))));
}

TEST_F(SysLogTest, DetailCarriesTheTemplateOfTheRevision) {
  // Only revision 1 gets a template, while the two rows below refer to revisions 1 and 2.
  Exec("INSERT INTO sys_log_templates (event_type, template, revision) VALUES ('userAdded', '{admin} added {user}', 1)");
  Add(1, "userAdded", "x", "{}", "activity", 1);
  Add(2, "userAdded", "x", "{}", "activity", 2);
  auto got = center_->QuerySysLogs(pellix::Context::Background(), {WithDetail()});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->first.size(), 2u);
  // The newest row comes first, and it is the one with revision 2: a row without a matching
  // template is still returned, with an empty text.
  EXPECT_EQ(got->first[0].template_text, "");
  EXPECT_EQ(got->first[1].template_text, "{admin} added {user}");
  auto plain = center_->QuerySysLogs(pellix::Context::Background(), {});
  ASSERT_TRUE(plain);
  // The same row that carried its template above has none here, because WithDetail was not given.
  EXPECT_EQ(plain->first[1].template_text, "");
}

// Of the five rows only the first three count: the fourth has no sharedDrive and the fifth has an
// empty user.
TEST_F(SysLogTest, CountsByTwoParameters) {
  const std::string ann_team = R"({"user":{"text":"Ann"},"sharedDrive":{"text":"Team"}})";
  const std::string bo_team = R"({"user":{"text":"Bo"},"sharedDrive":{"text":"Team"}})";
  Add(1, "x", "m", ann_team);
  Add(2, "x", "m", ann_team);
  Add(3, "x", "m", bo_team);
  Add(4, "x", "m", R"({"user":{"text":"Ann"}})");
  Add(5, "x", "m", R"({"user":{"text":""},"sharedDrive":{"text":"Team"}})");
  const auto ctx = pellix::Context::Background();
  EXPECT_THAT(center_->QuerySysLogCountsByEventDataFields(ctx, {}, {}), pellix::testing::ErrorIs(kMissingEventDataFields));
  auto counts = center_->QuerySysLogCountsByEventDataFields(ctx, {"user", "sharedDrive"}, {});
  ASSERT_TRUE(counts) << counts.error().message();
  // Names that were not counted by, such as "other", do not affect the lookup.
  const std::map<std::string, std::string> ann_with_other = {{"user", "Ann"}, {"sharedDrive", "Team"}, {"other", "x"}};
  EXPECT_EQ((*counts)->Get(ann_with_other), Found(2, true));
  const std::map<std::string, std::string> bo = {{"sharedDrive", "Team"}, {"user", "Bo"}};
  const std::map<std::string, std::string> home = {{"user", "Bo"}, {"sharedDrive", "Home"}};
  const std::map<std::string, std::string> team_only = {{"sharedDrive", "Team"}};
  EXPECT_EQ((*counts)->Get(bo), Found(1, true));
  EXPECT_EQ((*counts)->Get(home), Found(0, false));
  // The missing user reads as "", and the fifth row has just that pair of texts. As such rows are
  // left out of the counts, the combination is not found.
  EXPECT_EQ((*counts)->Get(team_only), Found(0, false));
}

TEST_F(SysLogTest, SuggestsTheWordAndTheKnownWordsLikeIt) {
  Add(1, "x", "pool 1 failed");
  Add(2, "x", "pools are degraded");
  Add(3, "x", "the pools are full");
  Add(4, "x", "disk removed");
  const auto ctx = pellix::Context::Background();
  using Item = model::SysLogKeywordRecommendationItem;
  auto pairs = [](const std::vector<Item>& items) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& i : items) out.emplace_back(i.keyword, i.count);
    return out;
  };
  using P = std::pair<std::string, std::int64_t>;
  // "disk" is a known word and occurs in a message, but it shares no trigram with "pool" and so is
  // not suggested. "pool" is not a known word yet and is listed all the same.
  Exec("INSERT INTO sys_log_keywords (word) VALUES ('pools'), ('disk')");
  auto only_pools = center_->RecommendKeywords(ctx, {WithKeywords({"pool"})});
  ASSERT_TRUE(only_pools) << only_pools.error().message();
  // "pool" occurs in all three pool messages, "pools" in two.
  EXPECT_THAT(pairs(*only_pools), ElementsAre(P{"pool", 3}, P{"pools", 2}));
  // Once the keyword is itself a known word it must still appear only once, so the result stays
  // the same.
  Exec("INSERT INTO sys_log_keywords (word) VALUES ('pool')");
  auto both = center_->RecommendKeywords(ctx, {WithKeywords({"pool"})});
  ASSERT_TRUE(both);
  EXPECT_THAT(pairs(*both), ElementsAre(P{"pool", 3}, P{"pools", 2}));
  auto none = center_->RecommendKeywords(ctx, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // As a wildcard pattern "p%" would find the three pool messages; taken literally it occurs in
  // none.
  auto literal = center_->RecommendKeywords(ctx, {WithKeywords({"p%"})});
  ASSERT_TRUE(literal);
  EXPECT_THAT(pairs(*literal), ElementsAre(P{"p%", 0}));
}

}  // namespace
}  // namespace tavix::sysevent
