/*
 * Drives StaticHouseKeeper with listings and delete functions held in local variables, so each
 * deletion can be checked by name. The tests follow the order a run uses, Usage first and then
 * Clean or Prune, and also cover what happens before a listing and after a failed one.
 */
#include "internal/cleanup/housekeeper/housekeeper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavix::cleanup::housekeeper {
namespace {

using ::testing::ElementsAre;

TEST(HouseKeeper, CleansDueItemsUpToTheFirstFailure) {
  std::vector<std::string> deleted;
  // The failing item sits between two good ones, so the test can tell stopping at a failure from
  // skipping over it.
  std::map<std::string, ItemMap> listed{
      {"p1", {{State::kRetained, {{"r", 5}}}, {State::kToRemove, {{"a", 1}, {"bad", 2}, {"c", 3}}}}}};
  StaticHouseKeeper k(
      "owner", {"p1"}, [&](const std::vector<std::string>&) -> pellix::Result<std::map<std::string, ItemMap>> { return listed; },
      [&](const Item& i) -> pellix::Status {
        if (i.name == "bad") return pellix::Failf("no");
        deleted.push_back(i.name);
        return pellix::Ok();
      });
  // Nothing is known before the listing.
  auto [none, ok] = k.Clean();
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(ok);
  auto usage = k.Usage();
  ASSERT_TRUE(usage);
  // All states count towards usage: 5 retained plus 1, 2 and 3 due.
  EXPECT_EQ(usage->at("p1"), 11);
  auto [freed, st] = k.Clean();
  EXPECT_FALSE(st);
  // Only "a" was deleted before "bad" failed, so one byte is reported and "c" is not reached.
  EXPECT_EQ(freed.at("p1"), 1);
  EXPECT_THAT(deleted, ElementsAre("a"));
  EXPECT_EQ(k.Prune("p1"), nullptr);  // no optional entry
  EXPECT_EQ(k.Prune("p9"), nullptr);
}

TEST(HouseKeeper, PrunesOptionalItemsInListOrder) {
  std::vector<std::string> deleted;
  // p2 has an optional entry with no items, which differs from having no entry at all.
  std::map<std::string, ItemMap> listed{{"p1", {{State::kOptional, {{"x", 4}, {"y", 6}}}}}, {"p2", {{State::kOptional, {}}}}};
  bool fail = false;
  StaticHouseKeeper k(
      "owner", {"p1", "p2"},
      [&](const std::vector<std::string>&) -> pellix::Result<std::map<std::string, ItemMap>> {
        if (fail) return pellix::Failf("listing failed");
        return listed;
      },
      [&](const Item& i) -> pellix::Status {
        deleted.push_back(i.name);
        return pellix::Ok();
      });
  ASSERT_TRUE(k.Usage());
  auto p = k.Prune("p1");
  ASSERT_NE(p, nullptr);
  auto r1 = p->Next();
  EXPECT_FALSE(r1.done);
  EXPECT_EQ(r1.val, 4);
  EXPECT_EQ(p->Next().val, 6);
  // The third call finds the two-item list used up and deletes nothing.
  EXPECT_TRUE(p->Next().done);
  EXPECT_THAT(deleted, ElementsAre("x", "y"));
  // An empty optional list still gives a pruner, which is done at once.
  auto empty = k.Prune("p2");
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->Next().done);
  // A failed listing forgets the earlier one.
  fail = true;
  EXPECT_FALSE(k.Usage());
  EXPECT_EQ(k.Prune("p1"), nullptr);
}

}  // namespace
}  // namespace tavix::cleanup::housekeeper
