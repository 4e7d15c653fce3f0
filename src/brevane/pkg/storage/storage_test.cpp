#include "brevane/pkg/storage/storage.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace brevane::storage {
namespace {

TEST(StorageSummaryTest, DecodesTheRecordAndRendersItsSpacesUnderSpaces) {
  auto s = Decode(boost::json::parse(R"({
      "disks": [{"slot": 1, "size": 4000, "poweronhrs": 10, "reason": ["smart"]}],
      "space": [{"device": "md3", "health": "health", "space_type": "raid5", "raid": {"expected": 4, "members": ["sda"]},
                 "reasons": [{"type": "disk", "level": "warn", "slot": 2}]}]})"));
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Spaces.size(), 1u);
  ASSERT_TRUE(s->Spaces[0].Raid);
  EXPECT_EQ(s->Spaces[0].Raid->Members, std::vector<std::string>{"sda"});
  EXPECT_EQ(s->Disks[0].Reason, std::vector<std::string>{"smart"});

  auto out = Render(*s);
  EXPECT_FALSE(out.contains("space"));
  const auto& space = out.at("spaces").at(0).as_object();
  EXPECT_EQ(space.at("space_type"), "raid5");
  EXPECT_EQ(space.at("raid").at("expected"), 4);
  EXPECT_EQ(space.at("reasons").at(0).at("slot"), 2);
  EXPECT_EQ(out.at("disks").at(0).at("poweronhrs"), 10);

  s->Spaces[0].Raid.reset();
  EXPECT_TRUE(Render(*s).at("spaces").at(0).at("raid").is_null());
  EXPECT_FALSE(Decode(boost::json::parse(R"({"space": [{"total_bytes": "big"}]})")));
  EXPECT_FALSE(Decode(boost::json::parse("[]")));
}

}  // namespace
}  // namespace brevane::storage
