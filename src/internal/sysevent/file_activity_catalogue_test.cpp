// The file-activity catalogue file: its 33 events of the activity category and the
// file-activity type in their order, the placeholders and panel references of each, the
// three guest events that mail, the general names that group twins, and descriptions as
// the console shows them.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "internal/sysevent/catalogue_checks_test.h"
#include "internal/sysevent/query.h"
#include "internal/sysevent/registry.h"

namespace tavix::sysevent {
namespace {

namespace gp = ::google::protobuf;
namespace pb = ::tavix::drive::sysevent;
namespace json = boost::json;

// The tests fetch their events by this name, so it must match the catalogue file's own name,
// extension included.
const char* const kFile = "activity_fileActivity.proto";

// The declared field names as a set, without their order. A null descriptor gives the empty set,
// so an event without a data message would match only texts that have no placeholder.
std::set<std::string> FieldNames(const Descriptor* d) {
  std::set<std::string> out;
  if (d == nullptr) return out;
  for (int i = 0; i < d->field_count(); ++i) out.insert(d->field(i)->name());
  return out;
}

// Counts the message itself and every message declared inside it, at any depth. A type that a
// field merely refers to but that is declared elsewhere is not counted.
int CountMessages(const Descriptor* d) {
  int n = 1;
  for (int i = 0; i < d->nested_type_count(); ++i) n += CountMessages(d->nested_type(i));
  return n;
}

// Pins the order of the events, the parts of each and the shape of the parts' fields.
TEST(FileActivityCatalogue, HoldsItsEventsInOrderWithTheirParts) {
  // Compared as a vector with what the file yields, so a new event has to be entered at its own
  // place and not just at the end.
  const std::vector<std::string> want{"ItemUploadedV1",
                                      "ItemDownloadedV1",
                                      "ItemDuplicatedV1",
                                      "ItemCopiedV1",
                                      "ItemMovedV1",
                                      "ItemMovedToTrashV1",
                                      "ItemPermanentlyDeletedV1",
                                      "ItemPermanentlyDeletedFromTrashV1",
                                      "ItemRestoredFromTrashV1",
                                      "ItemRestoredFromSnapshotV1",
                                      "FolderCreatedV1",
                                      "ItemRenamedV1",
                                      "SharedLinkCreatedV1",
                                      "SharedLinkRemovedV1",
                                      "SharedLinksRemovedV1",
                                      "ItemLockedV1",
                                      "ItemAutoLockedV1",
                                      "ItemRetentionExtendedV1",
                                      "ItemExpiredV1",
                                      "ItemPermissionUpdatedV1",
                                      "ItemPermissionsRemovedV1",
                                      "ItemPermissionsReplacedV1",
                                      "InheritanceDisabledV1",
                                      "InheritanceEnabledV1",
                                      "ItemPermissionUpdatedViaProtocolV1",
                                      "ItemOwnershipChangedV1",
                                      "ItemOwnershipChangedViaProtocolV1",
                                      "ItemPermissionUpdateFailedV1",
                                      "ItemPermissionUpdateFailedViaProtocolV1",
                                      "GuestFilesUploadedV1",
                                      "GuestUploadFailedV1",
                                      "GuestUploadPartiallySuccessfulV1",
                                      "AbnormalGuestUploadDetectedV1"};
  std::vector<std::string> got;
  int messages = 0;
  for (const auto* e : GetEventDefinitionsOfFile(kFile)) {
    SCOPED_TRACE(e->EventName());
    got.push_back(e->EventName());
    messages += CountMessages(e->MessageType());
    EXPECT_EQ(e->GetCategory(), pb::CATEGORY_ACTIVITY);
    EXPECT_EQ(e->GetType(), pb::TYPE_FILE_ACTIVITY);
    // Whether the event mails decides the rest: with a mail definition it must have three parts,
    // without one two, and a mail data message must exist in exactly the first case.
    const bool mails = e->GetMailDefinition() != nullptr;
    // An ASSERT, because the lines below index the fields and would read out of range on a message
    // that has fewer.
    ASSERT_EQ(e->MessageType()->field_count(), mails ? 3 : 2);
    EXPECT_EQ(e->MessageType()->field(0)->name(), "data");
    EXPECT_EQ(e->MessageType()->field(1)->name(), "panel_data");
    if (mails) {
      EXPECT_EQ(e->MessageType()->field(2)->name(), "mail_data");
    }
    EXPECT_EQ(e->MailDataMessageType() != nullptr, mails);
    // Numbers run from one without gaps, and every field is a text but the file names.
    for (const Descriptor* part : {e->DataMessageType(), e->PanelDataMessageType(), e->MailDataMessageType()}) {
      // An event that mails nothing has no mail data message, so the third entry is null for it.
      if (part == nullptr) continue;
      for (int i = 0; i < part->field_count(); ++i) {
        // Fields are numbered from 1 while the index starts at 0, so a gap or a swapped pair shows
        // at the first field out of step. This holds for the panel part too, which skips the text
        // checks below.
        EXPECT_EQ(part->field(i)->number(), i + 1) << part->full_name();
        // The fields of the panel part are references, which are messages, so they cannot pass the
        // check for strings.
        if (part == e->PanelDataMessageType()) continue;
        const bool names = part->field(i)->name() == "fileNames";
        // Compares two truths, so it fails both when fileNames is single and when another field is
        // repeated.
        EXPECT_EQ(part->field(i)->is_repeated(), names) << part->field(i)->full_name();
        // Counts are texts as well: the guest reporter gives filesAttempted as "2" and not as the
        // number 2.
        EXPECT_EQ(part->field(i)->type(), gp::FieldDescriptor::TYPE_STRING) << part->field(i)->full_name();
      }
    }
  }
  EXPECT_EQ(got, want);
  // 30 events of three messages each (the event, its data, its panel data) and three mailing
  // events of four make 90 + 12 = 102. A message nested anywhere in an event changes the sum.
  EXPECT_EQ(messages, 102);
}

// Asks for equality over title, description and panel rows together, so a Data field that no text
// shows fails just as a placeholder without a field does.
TEST(FileActivityCatalogue, TemplatesAndDataFieldsMatch) {
  for (const auto* e : GetEventDefinitionsOfFile(kFile)) {
    SCOPED_TRACE(e->EventName());
    std::set<std::string> named = TemplateFields(e->GetTitle());
    named.merge(TemplateFields(e->GetDescription()));
    for (const auto& p : e->GetPanels()) named.merge(TemplateFields(p.description()));
    EXPECT_EQ(named, FieldNames(e->DataMessageType()));
    // The source is shown in its panel row only, but where the protocol is the point.
    const bool via = e->EventName().find("ViaProtocol") != std::string::npos;
    // Checks both directions: an event named ViaProtocol must show its source in the sentence, and
    // any other must not. ItemUploadedV1 has a source, yet its sentence does not mention it.
    EXPECT_EQ(TemplateFields(e->GetDescription()).contains("source"), via);
  }
}

// First the rules that hold for the whole file, then the exact references of some chosen events.
TEST(FileActivityCatalogue, PanelReferencesFollowTheirRows) {
  for (const auto* e : GetEventDefinitionsOfFile(kFile)) {
    SCOPED_TRACE(e->EventName());
    std::set<std::string> labels;
    // Rows are known by the name in their label's definition, and it is this name that a panel
    // field has to repeat.
    for (const auto& p : e->GetPanels()) labels.insert(GetDefinition(p.label()).name());
    const auto* panel = e->PanelDataMessageType();
    ASSERT_NE(panel, nullptr);
    for (int i = 0; i < panel->field_count(); ++i) {
      // One direction only: each reference needs a row, but a row may be text without a reference.
      EXPECT_TRUE(labels.contains(panel->field(i)->name())) << panel->field(i)->name();
    }
    // Guests are named in text only; every other performer is a user reference.
    const bool guest = e->EventName().find("Guest") != std::string::npos;
    const auto* by = panel->FindFieldByName("performedBy");
    // A reference is due exactly when there is a performer row and the event is no guest event.
    // ItemAutoLockedV1 is no guest event but refers only to its path, so it must have no performer
    // row either; a guest event has no reference whether or not it has the row.
    EXPECT_EQ(by != nullptr, labels.contains("performedBy") && !guest);
    if (by != nullptr) {
      EXPECT_EQ(by->message_type()->name(), "PanelDataUser");
    }
  }
  // Field name and message type of each reference, in order of declaration. Moving to trash refers
  // to two files, the old place and the new.
  const std::map<std::string, std::vector<std::pair<std::string, std::string>>> refs{
      {"ItemRestoredFromSnapshotV1",
       {{"performedBy", "PanelDataUser"}, {"path", "PanelDataDriveFile"}, {"snapshotVersion", "PanelDataSnapshot"}}},
      {"ItemMovedToTrashV1",
       {{"performedBy", "PanelDataUser"}, {"srcPath", "PanelDataDriveFile"}, {"dstPath", "PanelDataDriveFile"}}},
      {"ItemOwnershipChangedViaProtocolV1",
       {{"performedBy", "PanelDataUser"}, {"newOwner", "PanelDataUser"}, {"path", "PanelDataDriveFile"}}},
      {"ItemAutoLockedV1", {{"path", "PanelDataDriveFile"}}},
      {"ItemExpiredV1", {{"path", "PanelDataDriveFile"}}},
      {"GuestUploadFailedV1", {{"path", "PanelDataDriveFile"}}},
      {"AbnormalGuestUploadDetectedV1", {{"drive", "PanelDataDrive"}, {"path", "PanelDataDriveFile"}}},
  };
  for (const auto& [event, want] : refs) {
    SCOPED_TRACE(event);
    const auto* e = GetEventDefinition(event);
    ASSERT_NE(e, nullptr);
    std::vector<std::pair<std::string, std::string>> got;
    const auto* panel = e->PanelDataMessageType();
    for (int i = 0; i < panel->field_count(); ++i) {
      // message_type() is null for a field that is not a message, so this relies on every panel
      // field of the listed events being a reference.
      got.emplace_back(panel->field(i)->name(), panel->field(i)->message_type()->name());
    }
    EXPECT_EQ(got, want);
  }
}

TEST(FileActivityCatalogue, GuestFailuresAndAbnormalUploadsMail) {
  // The mail fields are listed in order of declaration and in snake case, unlike the camel case of
  // the data fields: guest_name here, guestName there.
  struct Case {
    std::string event;
    std::string alarm;
    std::string mail_template;
    std::vector<std::string> mail_fields;
  };
  const std::vector<Case> cases{
      {"GuestUploadFailedV1",
       "activity.guest.upload.failed",
       "drive-app-guest-upload-failed",
       {"guest_name", "file_count", "drive_name", "path"}},
      {"GuestUploadPartiallySuccessfulV1",
       "activity.guest.upload.partially.successful",
       "drive-app-guest-upload-partially-successful",
       {"guest_name", "file_count", "total_file_count", "drive_name", "path"}},
      {"AbnormalGuestUploadDetectedV1",
       "activity.guest.upload.unusual.activity",
       "drive-app-unusual-guest-upload-activity",
       {"guest_name", "drive_name"}},
  };
  std::size_t mailing = 0;
  for (const auto* e : GetEventDefinitionsOfFile(kFile)) mailing += e->GetMailDefinition() != nullptr;
  // The number of mailing events in the file equals the number of cases. With the checks on each
  // case below, this means that these three mail and no other does, so a fourth would fail here
  // even without a case of its own.
  EXPECT_EQ(mailing, cases.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    const auto* e = GetEventDefinition(c.event);
    ASSERT_NE(e, nullptr);
    // Checked apart from the event itself, since an event can exist without a mail definition and
    // the next lines read through it.
    ASSERT_NE(e->GetMailDefinition(), nullptr);
    EXPECT_EQ(e->GetMailDefinition()->alarm_id(), c.alarm);
    EXPECT_EQ(e->GetMailDefinition()->template_name(), c.mail_template);
    std::vector<std::string> fields;
    for (int i = 0; i < e->MailDataMessageType()->field_count(); ++i) {
      fields.push_back(e->MailDataMessageType()->field(i)->name());
    }
    EXPECT_EQ(fields, c.mail_fields);
  }
  // The guest reporter's shapes build, mail part and list of names included.
  auto failed = BuildEvent("GuestUploadFailedV1",
                           {{"guestName", "Bob"},
                            {"ipAddress", "10.0.0.9"},
                            {"filesAttempted", "2"},
                            {"driveName", "Team"},
                            {"path", "/in"},
                            {"fileNames", json::array{"a.txt", "b.txt"}},
                            {"reason", "Insufficient Storage"}},
                           {{"path", json::object{{"driveId", "d1"}, {"path", "/in"}}}},
                           {{"guest_name", "Bob"}, {"file_count", "2"}, {"drive_name", "Team"}, {"path", "in"}});
  // The error is read only when the check fails, because the streamed part is not evaluated on
  // success.
  EXPECT_TRUE(failed) << failed.error().message();
  // Only the drive reference is given although the event also has one for the path, so a panel
  // part may be filled in part and still build.
  auto abnormal = BuildEvent("AbnormalGuestUploadDetectedV1",
                             {{"guestName", "Bob"}, {"driveName", "Team"}, {"filesUploaded", "3"}},
                             {{"drive", json::object{{"id", "d1"}}}}, {{"guest_name", "Bob"}, {"drive_name", "Team"}});
  EXPECT_TRUE(abnormal) << abnormal.error().message();
  // An event that mails nothing takes no mail part.
  EXPECT_FALSE(BuildEvent("GuestFilesUploadedV1", {{"guestName", "Bob"}}, {}, {{"guest_name", "Bob"}}));
}

// Twins are events that one general name stands for; a name with a single message is listed in the
// same way.
TEST(FileActivityCatalogue, GeneralNamesGroupTwins) {
  // For each general name, its messages in order and the one title that they all share.
  const std::map<std::string, std::pair<std::vector<std::string>, std::string>> want{
      {"ItemPermanentlyDeleted",
       {{"ItemPermanentlyDeletedV1", "ItemPermanentlyDeletedFromTrashV1"}, "Item Permanently Removed"}},
      {"ItemPermissionsChanged",
       {{"ItemPermissionUpdatedV1", "ItemPermissionsRemovedV1", "ItemPermissionsReplacedV1",
         "ItemPermissionUpdatedViaProtocolV1"},
        "Item Permissions Changed"}},
      {"InheritanceToggled", {{"InheritanceDisabledV1", "InheritanceEnabledV1"}, "Inheritance Toggled"}},
      {"OwnershipChanged", {{"ItemOwnershipChangedV1", "ItemOwnershipChangedViaProtocolV1"}, "Ownership Changed"}},
      {"ACLAccessDenied",
       {{"ItemPermissionUpdateFailedV1", "ItemPermissionUpdateFailedViaProtocolV1"}, "ACL Access Denied"}},
      {"ItemUploaded", {{"ItemUploadedV1"}, "Item Uploaded"}},
      {"ItemMoved", {{"ItemMovedV1"}, "Item Moved to Another Location"}},
      {"ItemMovedToTrash", {{"ItemMovedToTrashV1"}, "Item Moved to Trash"}},
      {"GuestFilesUploaded", {{"GuestFilesUploadedV1"}, "Guest Files Uploaded"}},
      {"AbnormalGuestUploadDetected", {{"AbnormalGuestUploadDetectedV1"}, "Abnormal Guest Upload Detected"}},
  };
  for (const auto& [name, messages] : want) {
    SCOPED_TRACE(name);
    const auto* g = GetGeneralEventNameByName(name);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->MessageNames, messages.first);
    // Every member must have the same title, so that the group reads as one kind of event: both
    // permanent deletions are titled "Item Permanently Removed", whether from the drive or from
    // Trash.
    for (const auto& m : messages.first) EXPECT_EQ(GetEventDefinition(m)->GetTitle(), messages.second) << m;
  }
}

// Events that sound alike can weigh differently: removing one shared link is medium, removing
// several is high.
TEST(FileActivityCatalogue, SeveritiesOfTwinsDiffer) {
  // Guest uploads rise with the damage: low when all files arrive, medium when some do, high when
  // the upload fails.
  const std::vector<std::pair<std::string, pb::Severity>> cases{
      {"SharedLinkCreatedV1", pb::SEVERITY_LOW},
      {"SharedLinkRemovedV1", pb::SEVERITY_MEDIUM},
      {"SharedLinksRemovedV1", pb::SEVERITY_HIGH},
      {"ItemMovedToTrashV1", pb::SEVERITY_LOW},
      {"ItemPermanentlyDeletedV1", pb::SEVERITY_MEDIUM},
      {"ItemPermanentlyDeletedFromTrashV1", pb::SEVERITY_MEDIUM},
      {"ItemOwnershipChangedViaProtocolV1", pb::SEVERITY_MEDIUM},
      {"GuestFilesUploadedV1", pb::SEVERITY_LOW},
      {"GuestUploadPartiallySuccessfulV1", pb::SEVERITY_MEDIUM},
      {"GuestUploadFailedV1", pb::SEVERITY_HIGH},
      {"AbnormalGuestUploadDetectedV1", pb::SEVERITY_HIGH},
  };
  for (const auto& [event, severity] : cases) {
    const auto* e = GetEventDefinition(event);
    ASSERT_NE(e, nullptr) << event;
    EXPECT_EQ(e->GetSeverity(), severity) << event;
  }
  std::size_t high = 0;
  for (const auto* e : GetEventDefinitionsOfFile(kFile)) {
    // Events with "Guest" in their name are left out, since two of them are high and are already
    // checked by name above.
    if (e->EventName().find("Guest") == std::string::npos) high += e->GetSeverity() == pb::SEVERITY_HIGH;
  }
  // The one left is SharedLinksRemovedV1 from the cases above, so raising any other event of the
  // file to high fails here.
  EXPECT_EQ(high, 1u);
}

TEST(FileActivityCatalogue, DescriptionsRender) {
  // Shows how empty and odd values fall into the text. An empty folderPath leaves "Team" alone.
  // applies_to brings its own leading blank and a whole sentence, so when empty it adds nothing
  // after the full stop and when set it needs no change to the text. An empty source is filled in
  // as nothing and the words round it stay, which gives "via .". Trash is named by the sentence
  // itself, so dstPath does not appear.
  testing::ExpectDescriptionsRender({
      {"ItemRenamedV1",
       {{"user", "Ann"}, {"drive", "Team"}, {"folderPath", ""}, {"srcName", "a.txt"}, {"dstName", "b.txt"}},
       "Ann renamed a.txt to b.txt in Team."},
      {"ItemMovedToTrashV1",
       {{"user", "Ann"}, {"drive", "Team"}, {"srcPath", "/docs/a.txt"}, {"dstPath", "/a.txt"}},
       "Ann moved an item in Team/docs/a.txt to Trash."},
      {"ItemPermanentlyDeletedFromTrashV1",
       {{"user", "Ann"}, {"drive", "Team"}, {"path", "/a.txt"}},
       "Ann permanently removed an item: Trash/Team/a.txt."},
      {"ItemPermissionUpdatedV1",
       {{"user", "Ann"},
        {"drive", "Team"},
        {"path", "/docs"},
        {"principal", "Bob"},
        {"permission", "Allow Read"},
        {"applies_to", ""}},
       "Ann changed Bob's permissions to Allow Read for Team/docs."},
      {"ItemPermissionUpdatedV1",
       {{"user", "Ann"},
        {"drive", "Team"},
        {"path", "/docs"},
        {"principal", "Bob"},
        {"permission", "Allow Read, Deny Write"},
        {"applies_to", " These permissions apply to this folder only."}},
       "Ann changed Bob's permissions to Allow Read, Deny Write for Team/docs. These permissions apply to this folder "
       "only."},
      {"ItemPermissionUpdatedViaProtocolV1",
       {{"user", "Ann"}, {"drive", "Team"}, {"path", "/docs"}, {"source", ""}},
       "Ann updated access permissions for Team/docs via ."},
      {"GuestUploadPartiallySuccessfulV1",
       {{"guestName", "Bob"},
        {"ipAddress", "10.0.0.9"},
        {"filesUploaded", "3"},
        {"totalFiles", "5"},
        {"driveName", "Team"},
        {"path", "/in"}},
       "Bob (10.0.0.9) uploaded 3 of 5 files to Team/in. The remaining files could not be uploaded because there was "
       "not enough storage space."},
      {"ItemLockedV1",
       {{"user", "Ann"}, {"drive", "Team"}, {"path", "/a"}, {"lockStatus", "immutable"}, {"expiry", "forever"}},
       "Ann locked Team/a with immutable WORM protection until forever."},
  });
  const auto* renamed = GetEventDefinition("ItemRenamedV1");
  ASSERT_NE(renamed, nullptr);
  // The third row is read by index below, so the number of rows is asserted first.
  ASSERT_EQ(renamed->GetPanels().size(), 3u);
  // The row for the new name, rendered from part of the data. None of the three values holds a
  // slash, so the one in "Team/b.txt" comes from the row's own text, and an empty folderPath does
  // not double it.
  EXPECT_EQ(RenderDescription(renamed->GetPanels()[2].description(),
                              {{"drive", "Team"}, {"folderPath", ""}, {"dstName", "b.txt"}}),
            "Team/b.txt");
}

}  // namespace
}  // namespace tavix::sysevent
