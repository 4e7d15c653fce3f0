/*
 * Exercises a JSON key-value store backed by the key_values table, on the database the fixture's
 * base supplies. Marker is the sample structured value; Boost.JSON finds its two conversions by
 * argument-dependent lookup when the store turns it into JSON and back. Within a test the steps
 * share rows, so later checks depend on what earlier calls stored.
 */
#include "pkg/keyval/keyval.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "internal/model/modeltest/modeltest.h"
#include "pkg/tvorm/orm.h"

namespace tavix::keyval {
namespace {

struct Marker {
  bool finished = false;
  int version = 0;
};

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const Marker& m) {
  v = {{"finished", m.finished}, {"version", m.version}};
}
// The checked accessors throw on a wrong kind or an absent field, so a value that is not an object
// cannot become a half-filled Marker.
Marker tag_invoke(const boost::json::value_to_tag<Marker>&, const boost::json::value& v) {
  const auto& o = v.as_object();
  return {o.at("finished").as_bool(), static_cast<int>(o.at("version").as_int64())};
}

class KeyValTest : public model::modeltest::MigratedTest {};

TEST_F(KeyValTest, GetGetOrCreateAndStore) {
  const auto ctx = pellix::Context::Background();
  DBKeyVal kv(Db());
  auto missing = kv.Get(ctx, "file_activity_source_backfill");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(pellix::Is(missing.error(), tvorm::kRecordNotFound));

  Marker m{.finished = false, .version = 1};
  ASSERT_TRUE(kv.GetOrCreate(ctx, "file_activity_source_backfill", m));
  EXPECT_EQ(m.version, 1);
  Marker other{.finished = true, .version = 9};
  // The stored value is written back into the argument: other goes in as {true, 9} and comes out
  // as {false, 1}.
  ASSERT_TRUE(kv.GetOrCreate(ctx, "file_activity_source_backfill", other));
  EXPECT_EQ(other.version, 1) << "the first stored value wins";
  EXPECT_FALSE(other.finished);

  ASSERT_TRUE(kv.Store(ctx, "m365.cloud_tasks_reported", false));
  // Taken before the second Store, so the query below can tell an update in place (one row, later
  // timestamp) from a write that left the row alone.
  auto t1 = Db()->Query(ctx, "SELECT updated_at FROM key_values WHERE key = $1", "m365.cloud_tasks_reported");
  ASSERT_TRUE(kv.Store(ctx, "m365.cloud_tasks_reported", true));
  auto rows = Db()->Query(ctx, "SELECT count(*), max(updated_at) > $2::timestamptz FROM key_values WHERE key = $1",
                          "m365.cloud_tasks_reported", std::string((*t1)[0][0].Text()));
  ASSERT_TRUE(rows);
  EXPECT_EQ(*(*rows)[0][0].Int(), 1);
  EXPECT_TRUE(*(*rows)[0][1].Bool());
  auto flag = kv.Get<bool>(ctx, "m365.cloud_tasks_reported");
  ASSERT_TRUE(flag);
  EXPECT_TRUE(*flag);

  // The row now holds a bare true, so as_object() in Marker's conversion throws, and the store
  // must return that as an error.
  auto wrong = kv.Get<Marker>(ctx, "m365.cloud_tasks_reported");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message().starts_with("unmarshal value failed: ")) << wrong.error().message();
}

TEST_F(KeyValTest, DeeplyNestedValuesRoundTrip) {
  const auto ctx = pellix::Context::Background();
  DBKeyVal kv(Db());
  // 33 is one past Boost.JSON's default parse depth of 32, so it fails if the reading side keeps
  // that default.
  for (std::size_t depth : {std::size_t{33}, std::size_t{200}, tvorm::kMaxJsonDepth}) {
    boost::json::value deep = boost::json::array{};
    // Builds from the inside out: the empty array is level 1 and each pass wraps one object round
    // it, so depth 33 means 32 objects.
    for (std::size_t i = 1; i < depth; ++i) deep = boost::json::object{{"a", std::move(deep)}};
    ASSERT_TRUE(kv.Store(ctx, "deep", deep)) << depth;
    auto got = kv.Get(ctx, "deep");
    ASSERT_TRUE(got) << depth << ": " << got.error().message();
    EXPECT_EQ(*got, deep) << depth;
    // The key exists, so the null offered here must be neither stored nor returned.
    auto again = kv.GetOrCreate(ctx, "deep", nullptr);
    ASSERT_TRUE(again) << depth << ": " << again.error().message();
    EXPECT_EQ(*again, deep) << depth;
  }
  // Deeper than the limit: the stored row is reported, not taken apart.
  ASSERT_TRUE(Db()->Query(ctx, "UPDATE key_values SET value = $1::jsonb WHERE key = 'deep'",
                          std::string(tvorm::kMaxJsonDepth + 1, '[') + std::string(tvorm::kMaxJsonDepth + 1, ']')));
  auto too_deep = kv.Get(ctx, "deep");
  ASSERT_FALSE(too_deep);
  EXPECT_TRUE(too_deep.error().message().starts_with("unmarshal value failed: ")) << too_deep.error().message();
}

}  // namespace
}  // namespace tavix::keyval
