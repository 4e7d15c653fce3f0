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
  ASSERT_TRUE(kv.GetOrCreate(ctx, "file_activity_source_backfill", other));
  EXPECT_EQ(other.version, 1) << "the first stored value wins";
  EXPECT_FALSE(other.finished);

  ASSERT_TRUE(kv.Store(ctx, "m365.cloud_tasks_reported", false));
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

  auto wrong = kv.Get<Marker>(ctx, "m365.cloud_tasks_reported");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message().starts_with("unmarshal value failed: ")) << wrong.error().message();
}

}  // namespace
}  // namespace tavix::keyval
