// The catalogue: lookups, general names, the fixed tables, labels and panel JSON.
#include "internal/sysevent/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "activity_userAndDriveManagement.pb.h"
#include "testing_events.pb.h"

namespace tavix::sysevent {
namespace {

using ::testing::ElementsAre;

// The cut needs digits up to the end after the last "V": "FooVBarV12" loses only "V12", while
// "FooV1x" and "FooV" stay whole. Leading zeros count as digits, and "V1" leaves an empty name
// rather than itself.
TEST(GeneralName, DerivedFromTheLastVersionSuffix) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {{"SnapshotDeletedV2", "SnapshotDeleted"}, {"FooVBarV12", "FooVBar"}, {"FooV007", "Foo"},
               {"FooV1x", "FooV1x"}, {"FooV", "FooV"}, {"V1", ""}, {"Plain", "Plain"}};
  for (const auto& c : cases) EXPECT_EQ(ParseGeneralEventName(c.name), c.want) << c.name;
}

// Grouping follows the explicit `name` option where one is set and the derived name otherwise;
// ElementsAre also pins the registration order and rules out extra members.
TEST(Registry, GroupsVersionsAndHonoursTheNameOption) {
  const auto* renamed = GetGeneralEventNameByName("TestingRenamed");
  ASSERT_NE(renamed, nullptr);
  EXPECT_EQ(renamed->Title, "Testing Renamed");
  EXPECT_THAT(renamed->MessageNames, ElementsAre("TestingRenamedV1", "TestingRenamedV2"));
  // An empty explicit name is a general name of its own.
  const auto* empty = GetGeneralEventNameByName("");
  ASSERT_NE(empty, nullptr);
  EXPECT_THAT(empty->MessageNames, ElementsAre("TestingUnnamedV1"));
  // An explicit name wins over the derived one.
  EXPECT_EQ(GetGeneralEventNameByName("TestingBackupFailed"), nullptr);
  ASSERT_NE(GetGeneralEventNameByName("TestingBackupTrouble"), nullptr);
  // The catalogue's pairs.
  const auto* users = GetGeneralEventNameByName("UserDeleted");
  ASSERT_NE(users, nullptr);
  EXPECT_EQ(users->Title, "User Removed");
  // UserDeletedWithDriveV1 would derive "UserDeletedWithDrive", so its place here comes from the
  // option, not from the version suffix.
  EXPECT_THAT(users->MessageNames, ElementsAre("UserDeletedV1", "UserDeletedWithDriveV1"));
  const auto* perms = GetGeneralEventNameByName("SharedDrivePermissionUpdated");
  ASSERT_NE(perms, nullptr);
  EXPECT_THAT(perms->MessageNames, ElementsAre("SharedDrivePermissionUpdatedV1", "SharedDrivePermissionRevokedV1"));
  // GetName() is "" for FileServicesPasswordResetV1 as well, yet the derived name exists; the
  // registry has to tell an unset option from one set to an empty text.
  ASSERT_NE(GetGeneralEventNameByName("FileServicesPasswordReset"), nullptr);
}

// Takes one event with data and panel parts, one with no parts and one that mails, since a missing
// part must come back as null and not as an empty message.
TEST(Registry, DefinitionsAndParts) {
  const auto* added = GetEventDefinition("UserAddedV1");
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->GetCategory(), pb::CATEGORY_ACTIVITY);
  EXPECT_EQ(added->GetType(), pb::TYPE_USER_AND_DRIVE_MANAGEMENT);
  EXPECT_EQ(added->GetSeverity(), pb::SEVERITY_LOW);
  EXPECT_EQ(added->GetDescription(), "{admin} added {user}.");
  EXPECT_NE(added->NewDataMessage(), nullptr);
  EXPECT_NE(added->NewPanelDataMessage(), nullptr);
  EXPECT_EQ(added->NewMailDataMessage(), nullptr);
  EXPECT_EQ(added->GetMailDefinition(), nullptr);
  EXPECT_EQ(GetEventDefinition("FileServicesPasswordResetV1")->GetName(), "");

  const auto* bare = GetEventDefinition("TestingUnnamedV1");
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->NewDataMessage(), nullptr);
  EXPECT_EQ(bare->NewPanelDataMessage(), nullptr);
  EXPECT_EQ(bare->NewMailDataMessage(), nullptr);
  // The event message itself can still be created when all three parts are missing.
  EXPECT_NE(bare->NewMessage(), nullptr);

  const auto* mailed = GetEventDefinition("TestingBackupFailedV1");
  ASSERT_NE(mailed, nullptr);
  ASSERT_NE(mailed->GetMailDefinition(), nullptr);
  EXPECT_EQ(mailed->GetMailDefinition()->alarm_id(), "settings.backup.failed");
  EXPECT_NE(mailed->NewMailDataMessage(), nullptr);
  EXPECT_EQ(mailed->GetType(), pb::TYPE_BACKUPS);

  // Messages without the option are no events.
  EXPECT_EQ(GetEventDefinition("TestingNotAnEvent"), nullptr);
  // Panel and EventDefinition live in the same package as the events, so membership of the package
  // alone does not make a message an event.
  EXPECT_EQ(GetEventDefinition("Panel"), nullptr);
  EXPECT_EQ(GetEventDefinition("EventDefinition"), nullptr);
  EXPECT_EQ(GetEventDefinition("NoSuchEventV1"), nullptr);
}

// Walks the whole catalogue and counts by type, not by file, so any event added with this type,
// wherever it is declared, changes the expected number.
TEST(Registry, CountsOfTheUserAndDriveCatalogue) {
  int n = 0;
  RangeEventMessageTypes([&](const Descriptor& d, const EventDefinitionWithName& e) {
    // The descriptor and the definition arrive as a pair; this catches a walk that hands out one
    // event's type with another's definition.
    EXPECT_EQ(d.name(), e.EventName());
    if (e.GetType() == pb::TYPE_USER_AND_DRIVE_MANAGEMENT) ++n;
  });
  EXPECT_EQ(n, 40);
  // The testing file is walked after every real file.
  EXPECT_EQ(GetAllEventDefinitions().back().EventName(), "TestingBackupFailedV1");
}

// Lookups by key are exact and case-sensitive, and a miss gives the UNSPECIFIED value; lookups by
// number fall back to "unknown".
TEST(Tables, Keys) {
  // The key is "scrubbing" although the enum value is TYPE_DATA_SCRUBBING, so keys cannot be
  // worked out from the enum names.
  EXPECT_EQ(GetTypeEnum("scrubbing"), pb::TYPE_DATA_SCRUBBING);
  EXPECT_EQ(GetTypeEnum("dataScrubbing"), pb::TYPE_UNSPECIFIED);
  EXPECT_EQ(GetCategoryEnum("activity"), pb::CATEGORY_ACTIVITY);
  EXPECT_EQ(GetCategoryEnum("Activity"), pb::CATEGORY_UNSPECIFIED);
  EXPECT_EQ(SeverityStringToEnum("high"), pb::SEVERITY_HIGH);
  EXPECT_EQ(SeverityStringToEnum("HIGH"), pb::SEVERITY_UNSPECIFIED);
  EXPECT_EQ(SeverityToString(pb::SEVERITY_UNSPECIFIED), "unknown");
  EXPECT_EQ(SeverityToString(4), "very_high");
  EXPECT_EQ(SeverityToString(9), "unknown");
  // An enum can hold a number that has no table row, which the cast imitates; the lookup must
  // answer with the fallback row and not index past the table.
  EXPECT_EQ(GetDefinition(static_cast<pb::Type>(99)), (TypeDefinition{"unknown", "Unknown"}));
  EXPECT_EQ(GetDefinition(pb::TYPE_M365_BACKUPS), (TypeDefinition{"m365Backups", "Microsoft 365 Backups"}));
  EXPECT_EQ(GetDefinition(static_cast<pb::Category>(7)), (CategoryDefinition{"unknown", "Unknown"}));
  EXPECT_TRUE(GetCategoryTypes(pb::CATEGORY_UNSPECIFIED).empty());
  const auto storage = GetCategoryTypes(pb::CATEGORY_STORAGE);
  // ASSERT rather than EXPECT, because front() and back() on an empty vector are undefined.
  ASSERT_EQ(storage.size(), 6u);
  EXPECT_EQ(storage.front().Name, "storagePool");
  EXPECT_EQ(storage.back().Name, "scrubbing");
  const auto all = GetAllTypeDefinition();
  ASSERT_EQ(all.size(), 18u);
  EXPECT_EQ(all[4].Name, "iscsi");
  EXPECT_EQ(GetAllCategoryDefinition().size(), 3u);
}

TEST(Labels, Table) {
  EXPECT_EQ(GetDefinition(pb::LABEL_PERFORMED_BY).name(), "performedBy");
  EXPECT_EQ(GetDefinition(pb::LABEL_PERFORMED_BY).description(), "Performed By");
  EXPECT_EQ(GetDefinition(pb::LABEL_M365_TASK).description(), "Microsoft 365 Task");
  EXPECT_EQ(GetDefinition(pb::LABEL_UNSPECIFIED).name(), "");
  // 37 is one past the last label, and yields an empty definition just as 0 does, unlike types and
  // categories with their "unknown" row.
  EXPECT_EQ(GetDefinition(static_cast<pb::Label>(37)).description(), "");
  const auto& all = GetAllLabelDefinition();
  EXPECT_EQ(all.size(), 36u);
  EXPECT_FALSE(all.contains(0));
}

// The two directions are not symmetric: writing turns unlisted numbers such as 5 into "data",
// while reading refuses every text but the two exact ones.
TEST(PanelJson, RootTypeBothWays) {
  EXPECT_EQ(RootTypeToJson(pb::PanelDataDriveFile::ROOT_TYPE_TRASH), "trash");
  EXPECT_EQ(RootTypeToJson(0), "data");
  EXPECT_EQ(RootTypeToJson(5), "data");
  EXPECT_EQ(*RootTypeFromJson("data"), pb::PanelDataDriveFile::ROOT_TYPE_DATA);
  EXPECT_EQ(*RootTypeFromJson("trash"), pb::PanelDataDriveFile::ROOT_TYPE_TRASH);
  auto bad = RootTypeFromJson("Trash");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid RootType value: Trash");
  // A JSON number is refused as well; only the texts are read.
  EXPECT_FALSE(RootTypeFromJson(1));
}

TEST(PanelJson, EmptyValuesLeftOut) {
  pb::PanelDataDriveFile file;
  file.set_driveid("d1");
  file.set_path("/a");
  // The root type is left out while unset, although RootTypeToJson(0) alone gives "data". Keys
  // keep the schema's spelling ("driveId"), whereas the generated setters are all lower case.
  EXPECT_EQ(boost::json::serialize(PanelRecordJson(file)), R"({"driveId":"d1","path":"/a"})");
  file.set_roottype(pb::PanelDataDriveFile::ROOT_TYPE_TRASH);
  EXPECT_EQ(boost::json::serialize(PanelRecordJson(file)), R"({"driveId":"d1","path":"/a","rootType":"trash"})");
  EXPECT_EQ(boost::json::serialize(PanelRecordJson(pb::PanelDataHardDrives())), "{}");
  pb::PanelDataHardDrives drives;
  auto* d = drives.add_drives();
  d->set_name("Drive 1");
  d->set_id("s1");
  // Records inside a repeated field become objects in an array, while a list without entries is
  // dropped, as the "{}" above shows.
  EXPECT_EQ(boost::json::serialize(PanelRecordJson(drives)), R"({"drives":[{"name":"Drive 1","id":"s1"}]})");
  EXPECT_EQ(PanelDataType(*pb::PanelDataUser::descriptor()), "user");
  EXPECT_EQ(PanelDataType(*pb::Panel::descriptor()), "");
}

TEST(BuildEvent, FromJsonParts) {
  auto msg = BuildEvent("UserAddedV1", {{"admin", "Ann"}, {"user", "Bob"}},
                        {{"targetUser", boost::json::object{{"id", "u-2"}}}});
  ASSERT_TRUE(msg) << msg.error().message();
  // The first star opens the Result, the second the unique_ptr. The reference cast throws if
  // BuildEvent made a message of another class, which fails the test.
  const auto& added = dynamic_cast<const pb::UserAddedV1&>(**msg);
  EXPECT_EQ(added.data().admin(), "Ann");
  EXPECT_EQ(added.panel_data().targetuser().id(), "u-2");
  // A panel record missing from the JSON stays unset instead of becoming an empty record, so
  // presence checks keep working.
  EXPECT_FALSE(added.panel_data().has_performedby());

  auto unknown = BuildEvent("NoSuchEventV1", {}, {});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(pellix::Is(unknown.error(), kUnknownEvent));
  auto bad = BuildEvent("UserAddedV1", {{"nosuch", "x"}}, {});
  ASSERT_FALSE(bad);
  // A field the schema does not know makes the part bad, so a misspelt key is reported and not
  // ignored.
  EXPECT_EQ(pellix::KindOf(bad.error()), pellix::Kind::kInvalid);
}

}  // namespace
}  // namespace tavix::sysevent
