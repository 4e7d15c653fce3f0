#include "brevane/pkg/jsonwire/jsonwire.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/uuid/string_generator.hpp>

#include "pellix/testing/matchers.h"

namespace brevane::jsonwire {
namespace {

using pellix::testing::IsOk;
using pellix::testing::KindIs;

struct Sample {
  std::string name;                   // "name": always
  std::string note;                   // "note": omitted when empty
  std::int64_t size = 0;              // "size": omitted when zero
  std::optional<std::int64_t> limit;  // "limit": null when absent
  std::vector<std::string> tags;      // "tags": omitted when empty
  std::vector<std::string> aliases;   // "aliases": null when empty
  std::optional<util::Time> expires;  // "expiresAt": null when absent
  util::Time created{};               // "createdAt": omitted when zero
  boost::uuids::uuid id{};            // "id": always
  bool enabled = false;               // "enabled": always
};

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const Sample& s) {
  Writer(v)
      .Id("id", s.id)
      .Always("name", s.name)
      .OmitEmpty("note", s.note)
      .OmitEmpty("size", s.size)
      .NullIfAbsent("limit", s.limit)
      .OmitEmpty("tags", s.tags)
      .NullIfEmpty("aliases", s.aliases)
      .Time("expiresAt", s.expires)
      .Time("createdAt", s.created, true)
      .Always("enabled", s.enabled);
}

Sample tag_invoke(const boost::json::value_to_tag<Sample>&, const boost::json::value& v) {
  Sample s;
  Reader(v)
      .Id("id", s.id)
      .Get("name", s.name)
      .Get("note", s.note)
      .Get("size", s.size)
      .Get("limit", s.limit)
      .Get("tags", s.tags)
      .Get("aliases", s.aliases)
      .Time("expiresAt", s.expires)
      .Time("createdAt", s.created)
      .Get("enabled", s.enabled);
  return s;
}

const boost::uuids::uuid kID = boost::uuids::string_generator()("8f0c6a4e-2b1d-4c3a-9e5f-0a1b2c3d4e5f");

TEST(JsonWire, FieldPoliciesOnTheWire) {
  struct Case {
    const char* name;
    Sample in;
    const char* want;
  } cases[] = {
      {"empty fields left out, absent ones null", Sample{.name = "", .id = kID},
       R"({"id":"8f0c6a4e-2b1d-4c3a-9e5f-0a1b2c3d4e5f","name":"","limit":null,"aliases":null,"expiresAt":null,"enabled":false})"},
      {"every field set",
       Sample{.name = "a",
              .note = "n",
              .size = 3,
              .limit = 0,
              .tags = {"x"},
              .aliases = {"y"},
              .expires = util::Time(std::chrono::seconds(1700000000)),
              .created = util::Time(std::chrono::seconds(1700000001)),
              .id = kID,
              .enabled = true},
       nullptr},
  };
  for (const auto& c : cases) {
    boost::json::value v = boost::json::value_from(c.in);
    if (c.want != nullptr) {
      EXPECT_EQ(boost::json::serialize(v), c.want) << c.name;
    }
    // A present zero in an optional is kept, not taken for absent.
    auto back = DecodeText<Sample>(boost::json::serialize(v));
    ASSERT_THAT(back, IsOk()) << c.name;
    EXPECT_EQ(back->name, c.in.name);
    EXPECT_EQ(back->note, c.in.note);
    EXPECT_EQ(back->size, c.in.size);
    EXPECT_EQ(back->limit, c.in.limit) << c.name;
    EXPECT_EQ(back->tags, c.in.tags);
    EXPECT_EQ(back->aliases, c.in.aliases);
    EXPECT_EQ(back->expires, c.in.expires) << c.name;
    EXPECT_EQ(back->created, c.in.created) << c.name;
    EXPECT_EQ(back->id, c.in.id);
    EXPECT_EQ(back->enabled, c.in.enabled);
  }
}

TEST(JsonWire, ReadingIsLenientForAbsentAndStrictForWrongKinds) {
  // Absent and null members leave the fields as they were.
  auto ok = DecodeText<Sample>(R"({"name":"a","note":null,"limit":null})");
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ok->note, "");
  EXPECT_FALSE(ok->limit.has_value());

  struct Case {
    const char* json;
    const char* key;  // named in the error
  } bad[] = {
      {R"({"name":5})", "name"},
      {R"({"size":"3"})", "size"},
      {R"({"limit":true})", "limit"},
      {R"({"tags":"x"})", "tags"},
      {R"({"createdAt":"yesterday"})", "createdAt"},
      {R"({"expiresAt":12})", "expiresAt"},
      {R"({"id":"8f0c6a4e2b1d4c3a9e5f0a1b2c3d4e5f"})", "id"},
      {R"({"id":"{8f0c6a4e-2b1d-4c3a-9e5f-0a1b2c3d4e5f}"})", "id"},
      {R"([1,2])", "not an object"},
      {R"({"name":)", "json"},
  };
  for (const auto& c : bad) {
    auto r = DecodeText<Sample>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_THAT(r, KindIs(pellix::Kind::kInvalid));
    EXPECT_NE(r.error().message().find(c.key), std::string::npos) << r.error().message();
  }
}

// A member of the wrong kind is named with what is wrong with it, in words a client reads:
// no source file, line or function of the JSON library in the text.
TEST(JsonWire, AWrongKindIsSaidPlainly) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"name":5})", "json: name: value is not a string"},
      {R"({"size":"3"})", "json: size: not a number"},
      {R"({"tags":"x"})", "json: tags: value is not an array"},
      {R"({"tags":[1]})", "json: tags: value is not a string"},
  };
  for (const auto& c : cases) {
    auto r = DecodeText<Sample>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.want) << c.json;
  }
}

}  // namespace
}  // namespace brevane::jsonwire
