#include "internal/api/bodies.h"

#include <gtest/gtest.h>

namespace tavix::api {
namespace {

namespace json = boost::json;

struct Part {
  std::string interfaceName;
};
BOOST_DESCRIBE_STRUCT(Part, (), (interfaceName))
Part tag_invoke(const json::value_to_tag<Part>&, const json::value& v) {
  Part p;
  ReadMembers(brevane::jsonwire::Reader(v), p);
  return p;
}

struct Body {
  std::string storagePoolId;
  std::optional<std::int64_t> quota;
  std::optional<bool> enabled;
  std::vector<Part> parts;
};
BOOST_DESCRIBE_STRUCT(Body, (), (storagePoolId, quota, enabled, parts))

// Keys are the members' JSON names as written; absent and null leave a member alone.
TEST(RequestBodies, ReadMembersMatchesKeysAsWritten) {
  struct Case {
    const char* body;
    std::string pool;
    std::optional<std::int64_t> quota;
    std::size_t parts;
  };
  const Case cases[] = {
      {R"({"storagePoolId": "p", "quota": 3, "parts": [{"interfaceName": "eth0"}]})", "p", 3, 1},
      {R"({"StoragePoolId": "p", "QUOTA": 3})", "", std::nullopt, 0},
      {R"({"storagePoolId": null, "quota": null})", "", std::nullopt, 0},
      {R"({})", "", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    Body b;
    ReadMembers(brevane::jsonwire::Reader(json::parse(c.body)), b);
    EXPECT_EQ(b.storagePoolId, c.pool) << c.body;
    EXPECT_EQ(b.quota, c.quota) << c.body;
    EXPECT_EQ(b.parts.size(), c.parts) << c.body;
  }
}

// A member of the wrong kind fails the read, naming its key, also inside a list.
TEST(RequestBodies, ReadMembersRefusesTheWrongKind) {
  for (const char* body : {R"({"quota": "3"})", R"({"enabled": 1})", R"({"parts": [{"interfaceName": 4}]})"}) {
    Body b;
    try {
      ReadMembers(brevane::jsonwire::Reader(json::parse(body)), b);
      ADD_FAILURE() << body << " was read";
    } catch (const std::invalid_argument& e) {
      const std::string what = e.what();
      EXPECT_TRUE(what.starts_with("quota") || what.starts_with("enabled") || what.starts_with("parts")) << what;
    }
  }
}

// The lenient read passes over a member of the wrong kind and keeps the others.
TEST(RequestBodies, ReadMembersLenientPassesOverTheWrongKind) {
  Body b;
  b.quota = 9;
  ReadMembersLenient(json::parse(R"({"storagePoolId": "p", "quota": "x", "enabled": true, "parts": 3})").as_object(), b);
  EXPECT_EQ(b.storagePoolId, "p");
  EXPECT_EQ(b.quota, 9);
  EXPECT_EQ(b.enabled, true);
  EXPECT_TRUE(b.parts.empty());
}

}  // namespace
}  // namespace tavix::api
