// The whole catalogue against its published figures: how many events each category,
// type and severity holds, how the general names group them, which parts the events
// carry and of what field types, how their texts and panel rows are made, and how often
// each label and panel reference record is used. A figure that moves means an event was
// lost, doubled or mistyped while a schema file was written. Events of the test-only
// schema are left out.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <boost/json.hpp>

#include "internal/sysevent/catalogue_checks_test.h"
#include "internal/sysevent/query.h"
#include "internal/sysevent/registry.h"

namespace tavix::sysevent {
namespace {

namespace pb = ::tavix::drive::sysevent;
namespace gp = ::google::protobuf;
using sysevent::testing::ManifestTriggers;

// Returns pointers to the registry's own elements, in the registry's order. Nothing is copied, and
// the test of events per file relies on that order.
std::vector<const EventDefinitionWithName*> Catalogue() {
  std::vector<const EventDefinitionWithName*> out;
  for (const auto& e : GetAllEventDefinitions()) {
    if (e.MessageType()->file()->name() != "testing_events.proto") out.push_back(&e);
  }
  return out;
}

// The general name a message gets without the option: its name less the last "V" that
// only digits follow.
std::string Derived(const std::string& name) {
  // The index is tested before it is decremented, so position 0 is still visited and the unsigned
  // value is never used after it passes below zero.
  for (std::size_t i = name.size(); i-- > 0;) {
    // A V at the very end has no digits after it and does not mark a version, so AbcV stays AbcV.
    if (name[i] != 'V' || i + 1 == name.size()) continue;
    // npos means that digits alone follow up to the end. BackupTaskFailedRateLimitExceededV1 gives
    // BackupTaskFailedRateLimitExceeded, and AbcV1V2 gives AbcV1, because the scan returns at the
    // first mark it meets from the right.
    if (name.find_first_not_of("0123456789", i + 1) == std::string::npos) return name.substr(0, i);
  }
  return name;
}

// Goes by whether the name option is set, not by its text, so an option that merely repeats the
// derived name still counts as explicit. GeneralNames uses the result to pick the catalogue's
// groups out of the registry's full list.
std::string GeneralName(const EventDefinitionWithName& e) {
  return e.Definition().has_name() ? e.GetName() : Derived(e.EventName());
}

// Looks in the outer message of the event, where the parts are fields called data, panel_data and
// mail_data.
bool HasField(const EventDefinitionWithName& e, const char* name) {
  return e.MessageType()->FindFieldByName(name) != nullptr;
}

TEST(CatalogueFigures, EventsPerCategoryTypeAndSeverity) {
  const auto events = Catalogue();
  // Each event has one category, one type and one severity, so each of the three tables below adds
  // up to this number, as in 103 + 72 + 116 = 291. Adding one event changes the total and one
  // figure in each table.
  EXPECT_EQ(events.size(), 291u);
  std::map<pb::Category, int> categories;
  std::map<pb::Type, int> types;
  std::map<pb::Severity, int> severities;
  for (const auto* e : events) {
    // A key first appears with its first event, starting from 0. Values that no event uses are
    // therefore absent from the maps, and the exact comparisons fail on an unexpected value as
    // well as on a wrong count.
    ++categories[e->GetCategory()];
    ++types[e->GetType()];
    ++severities[e->GetSeverity()];
  }
  EXPECT_EQ(categories, (std::map<pb::Category, int>{
                            {pb::CATEGORY_ACTIVITY, 103}, {pb::CATEGORY_STORAGE, 72}, {pb::CATEGORY_SETTINGS, 116}}));
  // Microsoft 365 and cloud-storage backups are filed under backups; their own types hold
  // nothing.
  EXPECT_EQ(types, (std::map<pb::Type, int>{{pb::TYPE_USER_ACCESS, 12},
                                            {pb::TYPE_USER_AND_DRIVE_MANAGEMENT, 40},
                                            {pb::TYPE_USB_ACTIVITY, 6},
                                            {pb::TYPE_FILE_ACTIVITY, 36},
                                            {pb::TYPE_STORAGE_POOL, 24},
                                            {pb::TYPE_DRIVE, 17},
                                            {pb::TYPE_HOT_SPARE, 9},
                                            {pb::TYPE_SSD_CACHE, 9},
                                            {pb::TYPE_BACKUPS, 63},
                                            {pb::TYPE_SNAPSHOTS, 12},
                                            {pb::TYPE_SHARED_LINKS, 2},
                                            {pb::TYPE_FILE_SERVICES, 11},
                                            {pb::TYPE_DRIVE_ENCRYPTION, 21},
                                            {pb::TYPE_FAN_MODE, 2},
                                            {pb::TYPE_DIRECTORY_INTEGRATION, 5},
                                            {pb::TYPE_ISCSI, 9},
                                            {pb::TYPE_DISK_ENCLOSURE, 2},
                                            {pb::TYPE_DATA_SCRUBBING, 11}}));
  // contains looks without adding a key, which indexing the map would do.
  EXPECT_FALSE(types.contains(pb::TYPE_M365_BACKUPS));
  EXPECT_FALSE(types.contains(pb::TYPE_TAVIX_CLOUD_STORAGE));
  EXPECT_EQ(severities, (std::map<pb::Severity, int>{
                            {pb::SEVERITY_LOW, 102}, {pb::SEVERITY_MEDIUM, 99}, {pb::SEVERITY_HIGH, 71},
                            {pb::SEVERITY_VERY_HIGH, 19}}));
}

TEST(CatalogueFigures, EventsPerSchemaFileInRegistrationOrder) {
  const std::vector<std::pair<std::string, std::size_t>> want{
      {"activity_fileActivity.proto", 33},       {"activity_iscsi.proto", 9},
      {"activity_usbActivity.proto", 6},         {"activity_userAccess.proto", 12},
      {"activity_userAndDriveManagement.proto", 40}, {"settings_backups.proto", 30},
      {"settings_directoryIntegration.proto", 5}, {"settings_driveEncryption.proto", 15},
      {"settings_fanMode.proto", 2},             {"settings_fileServices.proto", 11},
      {"settings_m365TaskEncryption.proto", 6},  {"settings_m365backups.proto", 19},
      {"settings_rsync.proto", 4},               {"settings_sharedLinks.proto", 2},
      {"settings_snapshots.proto", 15},          {"settings_tavixCloudStorage.proto", 10},
      {"storage_dataScrubbing.proto", 11},       {"storage_diskEnclosure.proto", 2},
      {"storage_drive.proto", 11},               {"storage_driveSmartTest.proto", 6},
      {"storage_hotSpare.proto", 9},             {"storage_ssdCache.proto", 9},
      {"storage_storagePool.proto", 24},
  };
  std::vector<std::pair<std::string, std::size_t>> got;
  for (const auto* e : Catalogue()) {
    const auto& file = e->MessageType()->file()->name();
    // Opens a new entry whenever the file differs from that of the event before. The first 33
    // events build up activity_fileActivity.proto, then activity_iscsi.proto starts at 0 and is
    // raised to 1. If the events of a file were not adjacent, the file would appear twice and the
    // comparison would fail.
    if (got.empty() || got.back().first != file) got.emplace_back(file, 0);
    ++got.back().second;
  }
  EXPECT_EQ(got, want);
}

TEST(CatalogueFigures, GeneralNames) {
  const auto events = Catalogue();
  std::set<std::string> catalogue_names;
  int explicit_names = 0, explicit_as_derived = 0;
  for (const auto* e : events) {
    catalogue_names.insert(GeneralName(*e));
    if (!e->Definition().has_name()) continue;
    ++explicit_names;
    // Counts the options that change nothing, because leaving them out would give the same name.
    // With 162 explicit names and 41 of this sort, 121 events are really moved to another name by
    // the option.
    if (e->GetName() == Derived(e->EventName())) ++explicit_as_derived;
  }
  EXPECT_EQ(explicit_names, 162);
  EXPECT_EQ(explicit_as_derived, 41);
  std::map<std::size_t, int> sizes;
  for (const auto& g : GetAllGeneralEventNames()) {
    // The registry's list also takes in general names from outside the catalogue, so only names
    // found above are counted. The key is the number of messages in a group.
    if (catalogue_names.contains(g.Name)) ++sizes[g.MessageNames.size()];
  }
  EXPECT_EQ(catalogue_names.size(), 191u);
  // The groups add up to the 191 names, and groups times size gives the events again: 142 + 60 +
  // 27 + 32 + 5 + 25 = 291. Moving an event from one general name to another therefore shifts two
  // or more of these figures even though the total stays.
  EXPECT_EQ(sizes, (std::map<std::size_t, int>{{1, 142}, {2, 30}, {3, 9}, {4, 8}, {5, 1}, {25, 1}}));
}

TEST(CatalogueFigures, PartsAndDataFieldTypes) {
  std::map<std::string, int> shapes;
  std::map<std::string, int> data_types;
  int mails = 0;
  for (const auto* e : Catalogue()) {
    SCOPED_TRACE(e->EventName());
    const bool data = HasField(*e, "data"), panel = HasField(*e, "panel_data"), mail = HasField(*e, "mail_data");
    // Encodes the parts as three characters: dpm has all of them, d-- has Data alone, and --- has
    // none, as with BackupTasksUpdatedV1. The table below thus also shows that no event has a
    // panel or mail part without Data. The first piece must be a std::string for + to join them.
    ++shapes[std::string(data ? "d" : "-") + (panel ? "p" : "-") + (mail ? "m" : "-")];
    // A mail part exactly where a mail is defined.
    EXPECT_EQ(e->GetMailDefinition() != nullptr, e->MailDataMessageType() != nullptr);
    EXPECT_EQ(mail, e->MailDataMessageType() != nullptr);
    if (e->GetMailDefinition() != nullptr) ++mails;
    if (const auto* d = e->DataMessageType()) {
      for (int i = 0; i < d->field_count(); ++i) {
        const auto* f = d->field(i);
        // For scalar fields type_name is the schema's own word, such as string or int32. A
        // repeated field is counted once, under the type of its elements.
        ++data_types[f->type_name()];
        if (f->is_repeated()) {
          EXPECT_EQ(f->type(), gp::FieldDescriptor::TYPE_STRING) << f->name();
        }
      }
    }
    if (const auto* m = e->MailDataMessageType()) {
      for (int i = 0; i < m->field_count(); ++i) {
        // Mail fields are strings even where the name suggests otherwise, as with is_failed of
        // BackupTaskRestorationFailedV1, so a sender has to pass text.
        EXPECT_EQ(m->field(i)->type(), gp::FieldDescriptor::TYPE_STRING) << m->field(i)->name();
      }
    }
  }
  EXPECT_EQ(shapes, (std::map<std::string, int>{{"dp-", 255}, {"dpm", 26}, {"d--", 7}, {"---", 3}}));
  EXPECT_EQ(mails, 26);
  EXPECT_EQ(data_types, (std::map<std::string, int>{{"string", 647}, {"bool", 6}, {"int32", 2}, {"int64", 1}}));
}

TEST(CatalogueFigures, DescriptionsAndPanelRows) {
  // Matches a row that is one placeholder and nothing else; the anchors refuse any text around the
  // braces.
  const std::regex single(R"(^\{[A-Za-z0-9_]+\}$)");
  int fixed_descriptions = 0, rows = 0, single_rows = 0, mixed_rows = 0, fixed_rows = 0, without_rows = 0;
  int rows_named_as_field = 0;
  std::map<std::string, int> per_label;
  for (const auto* e : Catalogue()) {
    SCOPED_TRACE(e->EventName());
    std::set<std::string> fields;
    if (const auto* d = e->DataMessageType()) {
      for (int i = 0; i < d->field_count(); ++i) fields.insert(d->field(i)->name());
    }
    const auto named = TemplateFields(e->GetDescription());
    if (named.empty()) ++fixed_descriptions;
    // A placeholder with no Data field behind it fails here. The reverse is not checked in this
    // test: a Data field that no text shows goes unnoticed.
    for (const auto& n : named) EXPECT_TRUE(fields.contains(n)) << "{" << n << "}";
    EXPECT_TRUE(TemplateFields(e->GetTitle()).empty());
    EXPECT_LE(e->GetPanels().size(), 6u);
    if (e->GetPanels().empty()) ++without_rows;
    for (const auto& p : e->GetPanels()) {
      ++rows;
      ++per_label[GetDefinition(p.label()).name()];
      const auto in_row = TemplateFields(p.description());
      for (const auto& n : in_row) EXPECT_TRUE(fields.contains(n)) << "{" << n << "} in a panel row";
      // Sorts each row into one of three kinds: {task} is single, a placeholder with words around
      // it is mixed, and a text such as "Tavix Cloud Storage" is fixed. The counts below add up
      // accordingly, 450 + 67 + 14 = 531.
      if (in_row.empty()) {
        ++fixed_rows;
      } else if (std::regex_match(p.description(), single)) {
        ++single_rows;
      } else {
        ++mixed_rows;
      }
      // Counts rows whose label name is also the name of a panel field. The other 105 of the 531
      // rows have no field of their label's name, and events without a panel part are among those
      // not counted.
      const auto* panel = e->PanelDataMessageType();
      if (panel != nullptr && panel->FindFieldByName(GetDefinition(p.label()).name()) != nullptr) ++rows_named_as_field;
    }
  }
  EXPECT_EQ(fixed_descriptions, 10);
  EXPECT_EQ(rows, 531);
  EXPECT_EQ(single_rows, 450);
  EXPECT_EQ(mixed_rows, 67);
  EXPECT_EQ(fixed_rows, 14);
  EXPECT_EQ(without_rows, 5);
  EXPECT_EQ(rows_named_as_field, 426);
  EXPECT_EQ(per_label, (std::map<std::string, int>{
                           {"targetUser", 42},       {"accessedFrom", 8},     {"performedBy", 138},
                           {"personalDrive", 14},    {"sharedDrive", 13},     {"driveSize", 13},
                           {"userGroup", 2},         {"path", 32},            {"destinationDrive", 1},
                           {"usb", 5},               {"storagePool", 48},     {"drive", 58},
                           {"cacheType", 3},         {"backupTask", 57},      {"snapshotVersion", 10},
                           {"directoryIntegrationServer", 5}, {"adServer", 5}, {"srcPath", 5},
                           {"dstPath", 5},           {"diskEnclosure", 2},    {"lun", 3},
                           {"lunSize", 2},           {"hostGroup", 6},        {"m365Task", 4},
                           {"disconnectedFrom", 1},  {"source", 25},          {"newOwner", 2},
                           {"ipAddress", 4},         {"filesUploaded", 3},    {"fileNames", 2},
                           {"filesAttempted", 1},    {"filesFailed", 1},      {"reason", 2},
                           {"totalUploadSize", 1},   {"account", 1},          {"destination", 7}}));
}

TEST(CatalogueFigures, UsesOfEachPanelReferenceRecord) {
  std::map<std::string, int> uses;
  int drive_as_drive = 0, drive_as_disk = 0;
  for (const auto* e : Catalogue()) {
    const auto* panel = e->PanelDataMessageType();
    if (panel == nullptr) continue;
    for (int i = 0; i < panel->field_count(); ++i) {
      const auto* f = panel->field(i);
      EXPECT_FALSE(f->is_repeated()) << e->EventName() << "." << f->name();
      // Has to come before message_type() is used, which is null for a field that is not a
      // message.
      ASSERT_EQ(f->cpp_type(), gp::FieldDescriptor::CPPTYPE_MESSAGE) << e->EventName() << "." << f->name();
      ++uses[f->message_type()->name()];
      // Two different records appear under the field name drive, so the name alone does not tell a
      // reader which type to expect. The comparisons add 0 or 1; all 28 uses of PanelDataHardDrive
      // are called drive, but only 24 of the 56 uses of PanelDataDrive.
      if (f->name() == "drive") {
        drive_as_drive += f->message_type()->name() == "PanelDataDrive";
        drive_as_disk += f->message_type()->name() == "PanelDataHardDrive";
      }
    }
  }
  EXPECT_EQ(uses, (std::map<std::string, int>{{"PanelDataUser", 178},
                                              {"PanelDataDrive", 56},
                                              {"PanelDataDriveFile", 42},
                                              {"PanelDataUserGroup", 2},
                                              {"PanelDataStoragePool", 44},
                                              {"PanelDataHardDrive", 28},
                                              {"PanelDataHardDrives", 6},
                                              {"PanelDataStoragePools", 4},
                                              {"PanelDataBackupTask", 57},
                                              {"PanelDataSnapshot", 10},
                                              {"PanelDiskEnclosure", 2},
                                              {"PanelDataLun", 3},
                                              {"PanelDataHostGroup", 6},
                                              {"PanelDataM365Task", 4}}));
  EXPECT_EQ(drive_as_drive, 24);
  EXPECT_EQ(drive_as_disk, 28);
}

TEST(CatalogueFigures, EveryMailNamesAnAlarmOfTheManifestAndADriveTemplate) {
  const auto triggers = ManifestTriggers();
  // Without any triggers each mail below would fail for the same reason, so the test ends here
  // instead.
  ASSERT_FALSE(triggers.empty());
  // Lower-case letters and digits in at least two parts joined by dots, as in
  // settings.m365.secondary.backup.failed. The template pattern uses hyphens instead and needs at
  // least one part after drive-app.
  const std::regex alarm(R"(^[a-z0-9]+(\.[a-z0-9]+)+$)");
  const std::regex tmpl(R"(^drive-app-[a-z0-9]+(-[a-z0-9]+)*$)");
  int mailed = 0;
  for (const auto* e : Catalogue()) {
    const auto* mail = e->GetMailDefinition();
    if (mail == nullptr) continue;
    SCOPED_TRACE(e->EventName());
    EXPECT_TRUE(triggers.contains(mail->alarm_id())) << mail->alarm_id();
    EXPECT_TRUE(std::regex_match(mail->alarm_id(), alarm)) << mail->alarm_id();
    // ManifestTriggers mixes the ids of all trigger categories, so being found there does not show
    // that the alarm fits the event; this prefix does. The added dot keeps a longer first word
    // from passing.
    EXPECT_TRUE(mail->alarm_id().starts_with(GetDefinition(e->GetCategory()).Name + ".")) << mail->alarm_id();
    EXPECT_TRUE(std::regex_match(mail->template_name(), tmpl)) << mail->template_name();
    // Counts events, not distinct alarms, since several events may share an alarm id.
    ++mailed;
  }
  EXPECT_EQ(mailed, 26);
}

}  // namespace
}  // namespace tavix::sysevent
