// The steps after a configuration restore run in the console's fixed order, whatever
// order the entries registered them in.
#include "cmd/tavix-drive/subsystems/config_backup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavix::cmd::subsystems {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

std::vector<PostRestoreStep> Steps(const std::vector<std::string>& names, std::vector<std::string>& ran) {
  std::vector<PostRestoreStep> out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    out.push_back({names[i], [&ran, tag = names[i] + "#" + std::to_string(i)] { ran.push_back(tag); }});
  }
  return out;
}

// The steps this daemon registers, in the order its entries are built.
TEST(OrderPostRestore, TableOrderBecomesTheFixedOrder) {
  const std::vector<std::string> registered = {
      "data scrubbing", "groups", "snapshot", "drive encryption", "worm ledger rebuild", "recycle",
      "clean up orphaned shadow users", "acl admin credentials", "acl", "offsite notice", "rsync server",
      "remote backup", "m365 user sync", "m365 cloud task report", "iscsi", "drop records of missing pools",
      "provision pools again"};
  std::vector<std::string> ran;
  for (auto& step : OrderPostRestore(Steps(registered, ran))) step.run();
  std::vector<std::string> names;
  for (const auto& tag : ran) names.push_back(tag.substr(0, tag.find('#')));
  EXPECT_THAT(names, ElementsAre("groups", "drop records of missing pools", "provision pools again", "snapshot",
                                 "drive encryption", "clean up orphaned shadow users", "m365 user sync",
                                 "m365 cloud task report", "rsync server", "recycle", "offsite notice",
                                 "acl admin credentials", "acl", "worm ledger rebuild", "remote backup", "iscsi",
                                 "data scrubbing"));
}

// With every step of the fixed list there, the Microsoft 365 steps are the tenth and the
// eleventh.
TEST(OrderPostRestore, FullListPutsTheMicrosoft365StepsTenthAndEleventh) {
  std::vector<std::string> reversed(kPostRestoreOrder.rbegin(), kPostRestoreOrder.rend());
  std::vector<std::string> ran;
  auto ordered = OrderPostRestore(Steps(reversed, ran));
  ASSERT_EQ(ordered.size(), 21u);
  EXPECT_EQ(ordered[9].name, "m365 user sync");
  EXPECT_EQ(ordered[10].name, "m365 cloud task report");
  std::vector<std::string> names;
  for (const auto& s : ordered) names.push_back(s.name);
  EXPECT_THAT(names, ElementsAreArray(kPostRestoreOrder));
}

// Steps of one name keep their registration order; a name the list lacks runs last.
TEST(OrderPostRestore, SameNamesKeepTheirOrderAndUnknownNamesGoLast) {
  std::vector<std::string> ran;
  for (auto& step : OrderPostRestore(Steps({"late addition", "acl", "groups", "acl", "other"}, ran))) step.run();
  EXPECT_THAT(ran, ElementsAre("groups#2", "acl#1", "acl#3", "late addition#0", "other#4"));
  EXPECT_TRUE(OrderPostRestore({}).empty());
}

}  // namespace
}  // namespace tavix::cmd::subsystems
