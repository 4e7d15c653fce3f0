#include "internal/api/bodydecode.h"

#include <gtest/gtest.h>

namespace tavix::api::bodies {
namespace {

namespace json = boost::json;

struct Group {
  std::vector<std::string> slotIds;
};
BOOST_DESCRIBE_STRUCT(Group, (), (slotIds))

struct Inner {
  std::int64_t quota = 0;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (quota))

struct Body {
  std::string name;
  std::optional<std::int32_t> count;
  bool force = false;
  std::optional<std::vector<Group>> groups;
  std::optional<Inner> profile;
  json::value value;
  [[nodiscard]] pellix::Status Validate() const {
    if (name == "bad") return pellix::Failf("name is bad");
    return pellix::Ok();
  }
};
BOOST_DESCRIBE_STRUCT(Body, (), (name, count, force, groups, profile, value))

Body MustDecode(std::string_view text) {
  Body b;
  auto st = Decode(json::parse(text), b);
  EXPECT_TRUE(st) << text << ": " << (st ? "" : st.error().message());
  return b;
}

// Keys match without regard to case, an exact match first; absent and null keep the
// member's default; unknown keys are passed over.
TEST(BodyDecode, KeysFoldAndNullIsAbsent) {
  Body b = MustDecode(R"({"NAME": "n", "Count": 3, "FORCE": true, "extra": 1})");
  EXPECT_EQ(b.name, "n");
  EXPECT_EQ(b.count, 3);
  EXPECT_TRUE(b.force);

  b = MustDecode(R"({"Name": "folded", "name": "exact"})");
  EXPECT_EQ(b.name, "exact");

  b = MustDecode(R"({"name": null, "count": null, "groups": null, "profile": null})");
  EXPECT_EQ(b.name, "");
  EXPECT_FALSE(b.count);
  EXPECT_FALSE(b.groups);
  EXPECT_FALSE(b.profile);
  EXPECT_TRUE(b.value.is_null());

  b = MustDecode(R"({"groups": [{"SLOTIDS": ["a", "b"]}, {}], "profile": {"quota": -1}, "value": {"any": [1]}})");
  ASSERT_TRUE(b.groups);
  ASSERT_EQ(b.groups->size(), 2u);
  EXPECT_EQ((*b.groups)[0].slotIds, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE((*b.groups)[1].slotIds.empty());
  ASSERT_TRUE(b.profile);
  EXPECT_EQ(b.profile->quota, -1);
  EXPECT_EQ(json::serialize(b.value), R"({"any":[1]})");
}

// A member of the wrong kind fails the decoding, and the failure names it as the body
// writes it, the innermost member for a nested record.
TEST(BodyDecode, WrongKindsNameTheMember) {
  struct Case {
    const char* body;
    const char* failure;
  };
  const Case cases[] = {
      {R"([])", "json: the body is no object"},
      {R"({"name": 1})", "json: name is no text"},
      {R"({"count": "3"})", "json: count is no integer"},
      {R"({"count": 1.0})", "json: count is no integer"},
      {R"({"count": 4294967296})", "json: count is out of range"},
      {R"({"force": "true"})", "json: force is no bool"},
      {R"({"force": 1})", "json: force is no bool"},
      {R"({"groups": {}})", "json: groups is no list"},
      {R"({"groups": [1]})", "json: groups holds a value that is no object"},
      {R"({"groups": [{"slotIds": "a"}]})", "json: slotIds is no list"},
      {R"({"groups": [{"slotIds": ["a", 2]}]})", "json: slotIds holds a value that is no text"},
      {R"({"profile": []})", "json: profile is no object"},
      {R"({"profile": {"quota": "1"}})", "json: quota is no integer"},
  };
  for (const auto& c : cases) {
    Body b;
    auto st = Decode(json::parse(c.body), b);
    ASSERT_FALSE(st) << c.body;
    EXPECT_EQ(st.error().message(), c.failure) << c.body;
  }
}

// Bind runs the record's own check after the decoding; Has tells a member that is there.
TEST(BodyDecode, BindValidatesAndHasSkipsNull) {
  Body b;
  auto st = Bind(json::parse(R"({"name": "bad"})"), b);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "name is bad");
  EXPECT_TRUE(Bind(json::parse(R"({"name": "good"})"), b));

  const json::object o = json::parse(R"({"Mode": "x", "type": null})").as_object();
  EXPECT_TRUE(Has(o, "mode"));
  EXPECT_FALSE(Has(o, "type"));
  EXPECT_FALSE(Has(o, "other"));
}

// The lenient form keeps what fits and leaves a member of the wrong kind at its default,
// in the records it holds too; only a body that is no object fails.
TEST(BodyDecode, LenientPassesOverWrongKinds) {
  Body b;
  ASSERT_TRUE(DecodeLenient(json::parse(R"({"name": 1, "count": 7, "force": "yes", "groups": [{"slotIds": ["a"]}, 3],
                                             "profile": {"quota": "x"}})"),
                            b));
  EXPECT_EQ(b.name, "");
  EXPECT_EQ(b.count, 7);
  EXPECT_FALSE(b.force);
  EXPECT_FALSE(b.groups);  // a list with an element of the wrong kind is no list of groups
  ASSERT_TRUE(b.profile);
  EXPECT_EQ(b.profile->quota, 0);
  EXPECT_FALSE(DecodeLenient(json::parse("[]"), b));
}

// Of keys equal but for letter case the last one stays, in nested objects too.
TEST(BodyDecode, LastKeysWin) {
  const json::object o = LastKeysWin(json::parse(R"({"Name": "a", "x": {"K": 1, "k": 2}, "NAME": "b"})").as_object());
  EXPECT_EQ(o.size(), 2u);
  EXPECT_EQ(json::serialize(o.at("NAME")), R"("b")");
  EXPECT_EQ(json::serialize(o.at("x")), R"({"k":2})");
  Body b = MustDecode(json::serialize(o));
  EXPECT_EQ(b.name, "b");
}

}  // namespace
}  // namespace tavix::api::bodies
