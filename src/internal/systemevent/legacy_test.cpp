/*
 * Checks the legacy event table and its text functions through their public calls. The table tests
 * look names up and then hold the three filters against fixed lists and against the definitions
 * the lookup returns. Results without a promised order are sorted or matched unordered. The
 * snapshot time tests run in a fixture that pins the zone, so the machine's own setting doesn't
 * matter.
 */
#include "internal/systemevent/legacy.h"

#include <algorithm>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/systemevent/zone_test.h"

namespace tavix::systemevent {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(LegacyTable, KnownNamesGiveTheirDefinition) {
  struct Case {
    std::string key;
    // nullopt expects the field to be absent (has_name() false), which is different from a name
    // that is present but empty.
    std::optional<std::string> name;
    pb::Category category;
    int type;
    pb::Severity severity;
    std::string title;
  };
  // Titles are the table's own, not made from the key: userDeleted is titled "User Removed", where
  // SplitCamelCase would give "User Deleted". The tavosVersion row is a known name with a blank
  // entry; the fallback for an unknown name would have severity low and a title.
  const std::vector<Case> cases = {
      {"sharedLinkAccessed", "SharedLinkAccessSuccessful", pb::CATEGORY_ACTIVITY, 1, pb::SEVERITY_LOW,
       "Shared Link Access Successful"},
      {"myDriveRevoked", std::nullopt, pb::CATEGORY_ACTIVITY, 2, pb::SEVERITY_LOW, "Personal Drive Revoked"},
      {"userDeleted", "UserDeleted", pb::CATEGORY_ACTIVITY, 2, pb::SEVERITY_HIGH, "User Removed"},
      {"storagePoolRAIDTypeUpdated", "StoragePoolUpdatedRaidType", pb::CATEGORY_STORAGE, 5, pb::SEVERITY_LOW,
       "Storage Pool Updated RAID Type"},
      {"storageDriveRemoved", "DriveEjected", pb::CATEGORY_STORAGE, 6, pb::SEVERITY_VERY_HIGH, "Drive Ejected"},
      {"remoteBackupTaskRunB2LimitExceeded", "BackupTaskFailed", pb::CATEGORY_SETTINGS, 9, pb::SEVERITY_HIGH,
       "Backup Task Failed"},
      {"adForSMBRemoved", "DirectoryIntegrationRemoved", pb::CATEGORY_SETTINGS, 15, pb::SEVERITY_VERY_HIGH,
       "Directory Integration for SMB and Time Machine Access Removed"},
      {"tavosVersion", std::nullopt, pb::CATEGORY_UNSPECIFIED, 0, pb::SEVERITY_UNSPECIFIED, ""},
  };
  auto log = pellix::logger::Discard();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto d = GetEventDefinitionForLegacyEvent(c.key, *log);
    EXPECT_EQ(d.has_name(), c.name.has_value());
    if (c.name) {
      EXPECT_EQ(d.name(), *c.name);
    }
    EXPECT_EQ(d.category(), c.category);
    EXPECT_EQ(static_cast<int>(d.type()), c.type);
    EXPECT_EQ(d.severity(), c.severity);
    EXPECT_EQ(d.title(), c.title);
    EXPECT_TRUE(d.description().empty());
    EXPECT_EQ(d.panels_size(), 0);
    EXPECT_FALSE(d.has_mail_definition());
  }
}

// Adding or removing a table entry means changing the 145 here, and an entry without a general
// name must also join the list of four below.
TEST(LegacyTable, HoldsEveryKeyOnceWithFourWithoutGeneralName) {
  const auto names = LegacyEventNames();
  EXPECT_EQ(names.size(), 145u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  auto log = pellix::logger::Discard();
  std::vector<std::string> unnamed;
  for (const auto& n : names) {
    if (!GetEventDefinitionForLegacyEvent(n, *log).has_name()) unnamed.push_back(n);
  }
  EXPECT_THAT(unnamed, UnorderedElementsAre("myDriveRevoked", "driveVersion", "newDriveUpdate", "tavosVersion"));
}

// Two lookups of the same unknown name must leave two log lines, so a lookup may not remember the
// name and warn just once.
TEST(LegacyTable, UnknownNameWarnsEveryTimeAndFallsBack) {
  auto writer = std::make_shared<pellix::logger::MemoryWriter>();
  auto log = pellix::logger::NewWithWriter(pellix::logger::Level::kInfo, writer);
  for (int i = 0; i < 2; ++i) {
    const auto d = GetEventDefinitionForLegacyEvent("someNewEvent", *log);
    EXPECT_EQ(d.severity(), pb::SEVERITY_LOW);
    EXPECT_EQ(d.title(), "Some New Event");
    EXPECT_FALSE(d.has_name());
    EXPECT_EQ(d.category(), pb::CATEGORY_UNSPECIFIED);
    EXPECT_EQ(d.type(), pb::TYPE_UNSPECIFIED);
  }
  const auto lines = writer->Lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) EXPECT_THAT(l, HasSubstr("No mapping found for legacy event name: someNewEvent"));
}

TEST(LegacyNameFilters, SelectByGeneralNameSeverityAndType) {
  using V = std::vector<std::string>;
  EXPECT_THAT(GetLegacyEventNameFromGeneralEventNames(V{"SnapshotDeleted"}),
              UnorderedElementsAre("sharedDriveSnapshotDeleted", "sharedDriveSnapshotsDeleted",
                                   "personalDriveSnapshotDeleted", "personalDriveSnapshotsDeleted"));
  EXPECT_TRUE(GetLegacyEventNameFromGeneralEventNames(V{"NoSuchEvent"}).empty());
  // An entry without a general name is never matched by the empty name.
  EXPECT_TRUE(GetLegacyEventNameFromGeneralEventNames(V{""}).empty());
  // UnorderedElementsAre also checks the count, so a name returned twice for the repeated filter
  // value would fail.
  EXPECT_THAT(GetLegacyEventNameFromGeneralEventNames(V{"UserAdded", "UserAdded"}),
              UnorderedElementsAre("userAdded", "userAddedWithPersonalDrive"));

  EXPECT_THAT(GetLegacyEventNameFromSeverities(V{"very_high"}),
              UnorderedElementsAre("storageFailed", "storagePoolFailed", "storageAtRisk", "storagePoolAtRisk",
                                   "storagePoolNotFound", "storagePoolRemoved", "storagePoolCacheRemoved",
                                   "storageDriveAtRisk", "storageDriveFailed", "storageDriveRemoved",
                                   "storageGlobalSpareAtRisk", "storageGlobalSpareFailed", "storageCacheRemoved",
                                   "adForSMBRemoved"));
  // Unknown severity texts mean the unspecified severity: the three version keys.
  EXPECT_THAT(GetLegacyEventNameFromSeverities(V{"bogus"}),
              UnorderedElementsAre("driveVersion", "newDriveUpdate", "tavosVersion"));
  auto log = pellix::logger::Discard();
  const auto low_medium = GetLegacyEventNameFromSeverities(V{"low", "medium"});
  // The expected list is rebuilt from the lookup, which holds filter and definitions against each
  // other without spelling out the low and medium names.
  std::vector<std::string> expected;
  for (const auto& n : LegacyEventNames()) {
    const auto s = GetEventDefinitionForLegacyEvent(n, *log).severity();
    if (s == pb::SEVERITY_LOW || s == pb::SEVERITY_MEDIUM) expected.push_back(n);
  }
  EXPECT_THAT(low_medium, UnorderedElementsAreArray(expected));
  // Two empty lists would also match above; one name known to belong here rules that out.
  EXPECT_TRUE(std::find(low_medium.begin(), low_medium.end(), "webAccessUnauthenticated") != low_medium.end());

  // The entry's type decides, not the wording of its name: sharedLinkCreated is found under
  // fileActivity and not under sharedLinks.
  EXPECT_THAT(GetLegacyEventNameFromTypes(V{"sharedLinks"}),
              UnorderedElementsAre("fileSharingEnabled", "fileSharingDisabled"));
  EXPECT_THAT(GetLegacyEventNameFromTypes(V{"fileActivity"}),
              UnorderedElementsAre("sharedLinkCreated", "sharedLinkCreatedWithExpiration", "sharedLinkRemoved"));
  EXPECT_EQ(Sorted(GetLegacyEventNameFromTypes(V{"fileActivity", "fileActivity"})),
            Sorted(GetLegacyEventNameFromTypes(V{"fileActivity"})));

  // An empty filter selects nothing; it doesn't stand for the whole table.
  EXPECT_TRUE(GetLegacyEventNameFromTypes({}).empty());
  EXPECT_TRUE(GetLegacyEventNameFromSeverities({}).empty());
  EXPECT_TRUE(GetLegacyEventNameFromGeneralEventNames({}).empty());
}

TEST(SplitCamelCase, MakesTitles) {
  // "RAID" becomes single letters because each capital gets its own blank. In the last case ä and
  // Ü take two bytes each in UTF-8, so splitting and upper-casing have to work on characters, not
  // bytes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"a", "A"},
      {"webAccessSucceeded", "Web Access Succeeded"},
      {"storagePoolRAIDTypeUpdated", "Storage Pool R A I D Type Updated"},
      {"storageCacheAssignedWith1", "Storage Cache Assigned With1"},
      {"ärgerÜber", "Ärger Über"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(SplitCamelCase(in), out) << in;
}

TEST(TextFunctions, ListsAndPersonalDrives) {
  using V = std::vector<std::string>;
  EXPECT_EQ(FormatStringList(V{}), "");
  EXPECT_EQ(FormatStringList(V{"red"}), "red");
  EXPECT_EQ(FormatStringList(V{"red", "blue"}), "red and blue");
  // No comma before "and" here, unlike the mail lists in texts.cpp, which write "A, B, and C".
  EXPECT_EQ(FormatStringList(V{"red", "green", "blue"}), "red, green and blue");
  EXPECT_EQ(FormatPersonalDriveName(""), "Personal Drive");
  EXPECT_EQ(FormatPersonalDriveName("Alice"), "Alice's Drive");
}

// Snapshot times are written in the process's zone; the fixture pins it.
class SnapshotTime : public PinnedZoneTest {
 protected:
  // Berlin has a summer and a winter offset, so one zone covers both +0200 CEST and +0100 CET.
  SnapshotTime() : PinnedZoneTest("Europe/Berlin") {}
};

// sys_days counts from midnight UTC, so the arguments are UTC clock values and the expected texts
// show them shifted to the pinned zone.
model::Time At(int y, unsigned m, unsigned d, int hh, int mm, int ss, int micros = 0) {
  using namespace std::chrono;
  return model::Time(sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss} +
                     microseconds{micros});
}

TEST_F(SnapshotTime, WritesBothForms) {
  // 11:45:07 UTC is 13:45:07 in Berlin in May (summer time).
  EXPECT_EQ(FormatSnapshotTime(At(2024, 5, 1, 11, 45, 7)), "2024-05-01 13:45:07 +0200 CEST");
  // 23:05 UTC plus one hour is 00:05 on the next day, so the date must move too. 500000
  // microseconds are written as .5.
  EXPECT_EQ(FormatSnapshotTime(At(2024, 1, 9, 23, 5, 0, 500000)), "2024-01-10 00:05:00.5 +0100 CET");
  // 120 microseconds are 0.000120 s: the leading zeros stay and the last one goes.
  EXPECT_EQ(FormatSnapshotTime(At(2024, 1, 9, 23, 5, 0, 120)), "2024-01-10 00:05:00.00012 +0100 CET");
  EXPECT_EQ(FormatSnapshotTimeZFS(At(2024, 5, 1, 11, 45, 7)), "2024-05-01_13-45");
  // The 59 seconds are cut off, not rounded up to 00-06.
  EXPECT_EQ(FormatSnapshotTimeZFS(At(2024, 1, 9, 23, 5, 59)), "2024-01-10_00-05");
}

}  // namespace
}  // namespace tavix::systemevent
