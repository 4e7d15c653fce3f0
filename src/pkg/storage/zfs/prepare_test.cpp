// Preparing disks for a pool through the storage-stack tool, and the members a repair
// replaces.
#include "pkg/storage/zfs/prepare.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "pellix/testing/temp_dir.h"

namespace tavix::pkg::storage::zfs {
namespace {

// Tools gets the temporary directory as its search path, so the scripts written here stand in for
// the real programs. A new fixture object is made for each test, which gives each test its own
// directory.
class PrepareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // sudo runs its arguments; the tool writes its arguments, one a line, beside itself.
    Write("sudo", "#!/bin/sh\nexec \"$@\"\n");
    // The arguments are recorded before the check for the "fail" file, so a failing run still
    // leaves them behind.
    Write("tavstackctl", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"$(dirname \"$0\")/args\"\n"
                         "[ -f \"$(dirname \"$0\")/fail\" ] && { echo 'no such slot'; exit 1; }\nexit 0\n");
  }
  void Write(const std::string& name, const std::string& script) {
    auto path = dir.Write(name, script);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  // A missing file means that the tool never started, which the marker text makes visible in a
  // comparison.
  std::string Args() {
    std::ifstream in(dir.path() / "args");
    if (!in) return "<not run>";
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  pellix::testing::TempDir dir{"zfs-prepare"};
  Tools tools{{dir.path().string()}};
  pellix::Context ctx = pellix::Context::Background();
};

// The slot id is the index as text, so At(3, "") shows up as "slot 3" in error messages.
DiskLocation At(std::uint32_t index, std::string key, std::string enclosure = "main", std::uint32_t encl = 0) {
  return {.preferred_device_key = std::move(key), .disk_type = "HDD", .enclosure_type = enclosure,
          .enclosure_index = encl, .slot_id = std::to_string(index), .slot_index = index};
}

TEST_F(PrepareTest, InitialisesTheSlotsAndAnswersTheirKeys) {
  auto keys = InitializeDisksAndGetPartitions(ctx, tools, {At(2, "ata-B-part5"), At(5, "ata-E-part5")});
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(*keys, (std::vector<std::string>{"ata-B-part5", "ata-E-part5"}));
  EXPECT_EQ(Args(), "disk-init\n--type\ndisk\n--slots\n2,5\n--feature\nzfs\n");
  // The same slots in an expansion enclosure must add the enclosure index at the end of the
  // arguments.
  keys = InitializeDisksAndGetPartitions(ctx, tools, {At(2, "k2", "expansion", 1), At(5, "k5", "expansion", 1)});
  ASSERT_TRUE(keys);
  EXPECT_EQ(Args(), "disk-init\n--type\ndisk\n--slots\n2,5\n--feature\nzfs\n--enclosure\n1\n");
}

TEST_F(PrepareTest, RefusesBeforeTheToolRuns) {
  auto none = InitializeDisksAndGetPartitions(ctx, tools, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no disk location provided");
  // A disk without an identifier has no key: refused, never "-part5".
  auto keyless = InitializeDisksAndGetPartitions(ctx, tools, {At(1, "ata-A-part5"), At(3, "")});
  // The first location is valid and the second is not, which shows that the whole list is checked
  // before anything runs.
  ASSERT_FALSE(keyless);
  EXPECT_TRUE(pellix::Is(keyless.error(), ErrValidationFailed));
  EXPECT_EQ(keyless.error().message(), "validation failed: disk in slot 3 has no device identifier");
  EXPECT_EQ(Args(), "<not run>");

  // An empty file is enough, since the script only tests that it exists.
  Write("fail", "");
  auto failed = InitializeDisksAndGetPartitions(ctx, tools, {At(1, "k")});
  ASSERT_FALSE(failed);
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(failed.error().message().rfind("disk-init failed: ", 0), 0u) << failed.error().message();
  EXPECT_NE(failed.error().message().find(", output: no such slot"), std::string::npos) << failed.error().message();
}

// The two sources overlap on purpose, so the result shows order, group filter and removal of
// repeats together.
TEST(RepairMembers, NeedingRepairThenBadMembersEachOnce) {
  auto disk = [](std::string key, std::string group, std::string smart) {
    auto d = std::make_shared<ZfsDisk>();
    d->special_preferred_device_key = key;
    d->raid_group_id = group;
    d->state_from_smart = smart;
    return d;
  };
  std::vector<ZfsDiskPtr> disks = {disk("a", "g1", "atRisk"), disk("b", "g1", "optimal"), disk("c", "g2", "failed"),
                                   disk("d", "g1", "empty")};
  std::vector<RaidGroupMember> members = {{"a", "", "degraded", ""}, {"b", "", "offline", ""}, {"e", "", "faulted", ""},
                                          {"f", "", "online", ""}};
  // "a" is at risk and also degraded but appears once, "d" is empty, and "e" comes from the member
  // list alone. "b" is merely offline, "c" belongs to g2 and "f" is online, so they stay out.
  EXPECT_EQ(CollectRepairDevicePartitions(disks, members, "g1"), (std::vector<std::string>{"a", "d", "e"}));
  EXPECT_TRUE(IsZFSDiskNeedRepair(*disks[0]));
  EXPECT_FALSE(IsZFSDiskNeedRepair(*disks[1]));
}

}  // namespace
}  // namespace tavix::pkg::storage::zfs
