// The catalogue files of drive and task encryption, snapshots and data scrubbing: each
// holds its events with their category and type, every placeholder names a Data field
// of its own event, none of them mails, the general names gather the events they should,
// and descriptions render as the console shows them.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "internal/sysevent/catalogue_checks_test.h"
#include "internal/sysevent/query.h"
#include "internal/sysevent/registry.h"

namespace tavix::sysevent {
namespace {

namespace pb = ::tavix::drive::sysevent;
namespace json = boost::json;

// What one catalogue file must hold: its number of events, and the category and type they share
// unless the event is named in kSnapshotActivities.
struct File {
  std::string name;
  std::size_t events;
  pb::Category category;
  pb::Type type;
};

// A new event in one of these files needs its count raised here and the total raised in the first
// test, which is the sum 15 + 6 + 15 + 11 = 47.
const std::vector<File> kFiles{
    {"settings_driveEncryption.proto", 15, pb::CATEGORY_SETTINGS, pb::TYPE_DRIVE_ENCRYPTION},
    {"settings_m365TaskEncryption.proto", 6, pb::CATEGORY_SETTINGS, pb::TYPE_DRIVE_ENCRYPTION},
    {"settings_snapshots.proto", 15, pb::CATEGORY_SETTINGS, pb::TYPE_SNAPSHOTS},
    {"storage_dataScrubbing.proto", 11, pb::CATEGORY_STORAGE, pb::TYPE_DATA_SCRUBBING},
};

// Defined among the snapshot events, listed as file activity.
const std::set<std::string> kSnapshotActivities{"LockSnapshotAsImmutableV1", "ImmutableSnapshotRetentionExtendedV1",
                                                "CopiedFromSnapshotV1"};

// The declared field names of a message as a set, so order is lost and two messages can be
// compared by content. A null descriptor, which stands for a part the event does not have, gives
// the empty set.
std::set<std::string> FieldNames(const Descriptor* d) {
  std::set<std::string> out;
  if (d == nullptr) return out;
  for (int i = 0; i < d->field_count(); ++i) out.insert(d->field(i)->name());
  return out;
}

// Walks every event of the four files. Most checks are EXPECTs, so one wrong event does not hide
// the others, and the traces name the file and event that failed.
TEST(EncryptionSnapshotScrubCatalogue, EachFileHoldsItsEventsOfItsCategoryAndType) {
  std::size_t total = 0;
  for (const auto& f : kFiles) {
    SCOPED_TRACE(f.name);
    const auto events = GetEventDefinitionsOfFile(f.name);
    EXPECT_EQ(events.size(), f.events);
    // Adds what the file really holds and not the expected count, so the total below is a check on
    // the catalogue itself.
    total += events.size();
    for (const auto* e : events) {
      SCOPED_TRACE(e->EventName());
      // The exception replaces category and type together: CopiedFromSnapshotV1 must be file
      // activity in both, though the rest of its file is settings and snapshots.
      const bool activity = kSnapshotActivities.contains(e->EventName());
      EXPECT_EQ(e->GetCategory(), activity ? pb::CATEGORY_ACTIVITY : f.category);
      EXPECT_EQ(e->GetType(), activity ? pb::TYPE_FILE_ACTIVITY : f.type);
      EXPECT_FALSE(e->GetTitle().empty());
      EXPECT_FALSE(e->MessageType()->options().deprecated());
      // The event's own fields are its two parts, and nothing mails.
      ASSERT_EQ(e->MessageType()->field_count(), 2);
      // The field count was asserted just before, so index 1 exists here. The index follows the
      // order of declaration while the number is what the wire format carries, so each is checked:
      // swapping two numbers would leave the names in place but make stored bytes read
      // differently.
      EXPECT_EQ(e->MessageType()->field(0)->name(), "data");
      EXPECT_EQ(e->MessageType()->field(0)->number(), 1);
      EXPECT_EQ(e->MessageType()->field(1)->name(), "panel_data");
      EXPECT_EQ(e->MessageType()->field(1)->number(), 2);
      // The mail definition and the mail data message are separate things, and both must be absent
      // for an event that does not mail.
      EXPECT_EQ(e->GetMailDefinition(), nullptr);
      EXPECT_EQ(e->MailDataMessageType(), nullptr);
      for (const auto& n : FieldNames(e->DataMessageType())) EXPECT_FALSE(n.starts_with("_")) << n;
    }
  }
  EXPECT_EQ(total, 47u);
}

// Checks one direction only: a placeholder without a Data field fails, while a Data field that no
// text uses is allowed. The scrubbing test below asks for both directions.
TEST(EncryptionSnapshotScrubCatalogue, TemplatesNameOnlyTheirOwnDataFields) {
  for (const auto& f : kFiles) {
    for (const auto* e : GetEventDefinitionsOfFile(f.name)) {
      SCOPED_TRACE(e->EventName());
      std::set<std::string> named = TemplateFields(e->GetDescription());
      // A name that occurs in the description and again in a panel row is kept once, since merge
      // leaves duplicates behind in the temporary set.
      for (const auto& p : e->GetPanels()) named.merge(TemplateFields(p.description()));
      const auto fields = FieldNames(e->DataMessageType());
      // One expectation per name, so a failure prints the very placeholder that has no field.
      for (const auto& n : named) EXPECT_TRUE(fields.contains(n)) << "{" << n << "} is no Data field";
    }
  }
}

TEST(EncryptionSnapshotScrubCatalogue, ScrubbingDescriptionsUseEveryDataField) {
  for (const auto* e : GetEventDefinitionsOfFile("storage_dataScrubbing.proto")) {
    SCOPED_TRACE(e->EventName());
    // Equality of the sets means that a field shown only in a panel row fails here too, because
    // the panels are not consulted.
    EXPECT_EQ(TemplateFields(e->GetDescription()), FieldNames(e->DataMessageType()));
  }
}

// Each general name must list exactly these messages. A general name that is not in the table goes
// unchecked.
TEST(EncryptionSnapshotScrubCatalogue, GeneralNamesGatherTheirEvents) {
  // The lists are compared as vectors, so their order counts as well. A group may cross
  // categories: SnapshotLocked holds two events of file activity, then LockSnapshotV1, which is
  // not among the exceptions.
  const std::map<std::string, std::vector<std::string>> want{
      {"DriveEncrypted", {"DriveEncryptedV1", "DriveEncryptedMultipleV1"}},
      {"DriveDecrypted", {"DriveDecryptedV1", "DriveDecryptedMultipleV1"}},
      {"DriveEncryptionFailed",
       {"DriveEncryptionFileNameTooLongV1", "DriveEncryptionNotEnoughStorageSpaceV1",
        "DriveEncryptionNotEnoughDriveSpaceV1", "DriveEncryptionOtherFailedReasonV1"}},
      {"DriveDecryptionFailed",
       {"DriveDecryptionNotEnoughStorageSpaceV1", "DriveDecryptionNotEnoughDriveSpaceV1",
        "DriveDecryptionOtherFailedReasonV1"}},
      {"DriveEncryptionDisabled", {"DriveEncryptionDisabledV1"}},
      {"EncryptedDrivesLocked", {"EncryptedDrivesLockedV1"}},
      {"EncryptedDrivesUnlocked", {"EncryptedDrivesUnlockedV1"}},
      {"EncryptionKeyUpdated", {"EncryptionKeyUpdatedV1"}},
      {"M365TaskEncrypted", {"M365TaskEncryptedV1", "M365TaskEncryptedMultipleV1"}},
      {"M365TaskDecrypted", {"M365TaskDecryptedV1", "M365TaskDecryptedMultipleV1"}},
      {"M365TaskEncryptionFailed", {"M365TaskEncryptionOtherReasonV1"}},
      {"M365TaskDecryptionFailed", {"M365TaskDecryptionOtherReasonV1"}},
      {"SnapshotCreated", {"SnapshotCreatedV1", "SnapshotCreatedScheduledV1"}},
      {"SnapshotCreationFailed",
       {"SnapshotCreationFailedV1", "SnapshotCreationFailedInsufficientStorageV1",
        "SnapshotCreationFailedSnapshotsLockedV1"}},
      {"SnapshotDeleted", {"SnapshotDeletedV1", "SnapshotDeletedV2", "SnapshotDeletedMultipleV1"}},
      {"SnapshotLocked", {"LockSnapshotAsImmutableV1", "ImmutableSnapshotRetentionExtendedV1", "LockSnapshotV1"}},
      {"SnapshotUnlocked", {"UnlockSnapshotV1"}},
      {"SnapshotRestored", {"SnapshotRestoredV1"}},
      {"SnapshotRestorationFailed", {"SnapshotRestorationFailedV1"}},
      {"CopiedFromSnapshot", {"CopiedFromSnapshotV1"}},
      {"ScheduledScrubbingAborted", {"DataScrubbingScheduleAbortedDegradedV1", "DataScrubbingScheduleAbortedBusyV1"}},
      {"ScrubbingComplete", {"DataScrubbingCompleteV1", "DataScrubbingCompleteWithRepairsV1"}},
      {"DataScrubbingFailed", {"DataScrubbingFailedV1"}},
      {"DataScrubbingCanceled", {"DataScrubbingCanceledV1"}},
  };
  for (const auto& [name, messages] : want) {
    const auto* g = GetGeneralEventNameByName(name);
    // Stops the whole test on an unknown name, because the next line reads through the pointer.
    ASSERT_NE(g, nullptr) << name;
    EXPECT_EQ(g->MessageNames, messages) << name;
  }
}

TEST(EncryptionSnapshotScrubCatalogue, TwinsDifferWhereTheyShould) {
  // Picks events that are easy to mix up. The two aborted schedules share one title but differ in
  // severity, high for a degraded pool and medium for a busy one; the M365 encryption twins share
  // a severity but differ in "Task" and "Tasks".
  testing::ExpectSeveritiesAndTitles({
      {"DriveEncryptedV1", pb::SEVERITY_LOW, "Drive Encrypted"},
      {"DriveDecryptedMultipleV1", pb::SEVERITY_MEDIUM, "Drive Decrypted"},
      {"DriveEncryptionDisabledV1", pb::SEVERITY_HIGH, "Items Encryption Disabled"},
      {"EncryptedDrivesLockedV1", pb::SEVERITY_MEDIUM, "Encrypted Items Locked"},
      {"EncryptedDrivesUnlockedV1", pb::SEVERITY_LOW, "Encrypted Items Unlocked"},
      {"M365TaskEncryptedV1", pb::SEVERITY_LOW, "M365 Backup Task Encrypted"},
      {"M365TaskEncryptedMultipleV1", pb::SEVERITY_LOW, "M365 Backup Tasks Encrypted"},
      {"M365TaskDecryptionOtherReasonV1", pb::SEVERITY_MEDIUM, "M365 Backup Task Decryption Failed"},
      {"SnapshotCreationFailedInsufficientStorageV1", pb::SEVERITY_HIGH, "Snapshot Creation Skipped"},
      {"SnapshotRestorationFailedV1", pb::SEVERITY_HIGH, "Snapshot Restoration Failed"},
      {"DataScrubbingScheduleAbortedDegradedV1", pb::SEVERITY_HIGH, "Scheduled Scrubbing Aborted"},
      {"DataScrubbingScheduleAbortedBusyV1", pb::SEVERITY_MEDIUM, "Scheduled Scrubbing Aborted"},
  });
  // The pool is field 1 of the lock, which no user takes part in.
  const auto* locked = GetEventDefinition("EncryptedDrivesLockedV1");
  ASSERT_NE(locked, nullptr);
  // Looked up by number and not by position, so this holds whatever the order of declaration.
  EXPECT_EQ(locked->DataMessageType()->FindFieldByNumber(1)->name(), "storagePool");
  // The lock's panel part refers to one thing only, in keeping with an event that has no
  // performer.
  EXPECT_EQ(locked->PanelDataMessageType()->field_count(), 1);
  // A failed take names the user as its target, a take as its performer.
  const auto* failed = GetEventDefinition("SnapshotCreationFailedV1");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->PanelDataMessageType()->FindFieldByNumber(1)->name(), "targetUser");
  // Guards the index below, which would read past the end of an empty list.
  ASSERT_FALSE(failed->GetPanels().empty());
  // The label of the first row and the first reference must agree: both name the target user, so
  // the row and the thing it refers to belong together.
  EXPECT_EQ(failed->GetPanels()[0].label(), pb::LABEL_TARGET_USER);
  // A copy out of a snapshot shows five rows but refers to four things: the source row
  // has no reference.
  const auto* copied = GetEventDefinition("CopiedFromSnapshotV1");
  ASSERT_NE(copied, nullptr);
  // Five rows against four references: a row may stand as text alone, so the two counts are
  // checked apart and adding a reference to the source row would fail the second.
  EXPECT_EQ(copied->GetPanels().size(), 5u);
  EXPECT_EQ(copied->PanelDataMessageType()->field_count(), 4);
}

TEST(EncryptionSnapshotScrubCatalogue, DescriptionsRender) {
  // Each case gives an event, its data and the finished sentence. Paths bring their own leading
  // slash, so "Team" and "/a.txt" join as "Team/a.txt", and an empty dstPath leaves just the
  // drive's name before the full stop. The numbers 3 and 4096 are passed as numbers and appear as
  // plain digits. Data that the sentence does not use, such as the source of the copy, is
  // accepted.
  testing::ExpectDescriptionsRender({
      {"DriveEncryptionNotEnoughStorageSpaceV1",
       {{"user", "Ann Lee"}, {"drive", "Team"}, {"size", "4.5 GB"}},
       "Ann Lee failed to encrypt Team due to not enough storage pool space to encrypt. Please ensure that 4.5 GB of "
       "storage is available, or expand the storage space and try again."},
      {"DriveEncryptedMultipleV1",
       {{"user", "Ann Lee"}, {"drives", "Team, Sales and Ops"}},
       "Ann Lee encrypted the following drives: Team, Sales and Ops."},
      {"DriveDecryptionNotEnoughDriveSpaceV1",
       {{"user", "Ann Lee"}, {"drive", "Team"}},
       "Ann Lee failed to decrypt Team due to not enough drive space to decrypt. Increase the drive size and retry."},
      {"M365TaskEncryptedMultipleV1",
       {{"user", "Ann Lee"}, {"tasks", "Mail and Sites"}},
       "Ann Lee encrypted the following tasks: Mail and Sites."},
      {"SnapshotDeletedMultipleV1",
       {{"user", "Ann Lee"}, {"count", 3}, {"drive", "Team"}},
       "Ann Lee removed 3 snapshots from Team."},
      {"CopiedFromSnapshotV1",
       {{"user", "Ann Lee"},
        {"srcDrive", "Team"},
        {"srcPath", "/a.txt"},
        {"dstDrive", "Ann Lee's Drive"},
        {"dstPath", ""},
        {"source", "Web"},
        {"snapshotTime", "2024-05-01_13-45"}},
       "Ann Lee copied an item from Team/a.txt in the 2024-05-01_13-45 snapshot to Ann Lee's Drive."},
      {"DataScrubbingCompleteWithRepairsV1",
       {{"storagePool", "Storage Pool 2"}, {"inconsistencyBytes", 4096}},
       "Scrubbing for Storage Pool 2 completed successfully. 4096 inconsistencies were found and repaired."},
      {"DataScrubbingManualStartedV1",
       {{"admin", "Ann Lee"}, {"storagePool", "Storage Pool 1"}},
       "Ann Lee initiated scrubbing for Storage Pool 1."},
  });
}

}  // namespace
}  // namespace tavix::sysevent
