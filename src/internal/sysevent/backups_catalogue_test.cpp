// The catalogue files of remote backup, Microsoft 365 backup and cloud-storage backup:
// every event filed under backups, the parts each carries and the mails of those that
// mail, the general names shared across the files (the title of the file registered
// first), and descriptions as the console shows them.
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

// Each schema file with the number of events it must hold, 59 in all. The catalogue figures count
// 63 events of the backups type, so four more are defined in other schema files. An event added
// here changes its file's count and also the totals in the figures test.
const std::vector<std::pair<std::string, std::size_t>> kFiles{
    {"settings_backups.proto", 30}, {"settings_m365backups.proto", 19}, {"settings_tavixCloudStorage.proto", 10}};

// Gives the field names in declaration order, so the vectors compared below check order as well as
// names. A null descriptor gives an empty list, which lets callers pass the Data, panel or mail
// type of an event that has no such part; a missing part and a part with no fields therefore look
// the same here.
std::vector<std::string> FieldNames(const Descriptor* d) {
  std::vector<std::string> out;
  if (d == nullptr) return out;
  for (int i = 0; i < d->field_count(); ++i) out.push_back(d->field(i)->name());
  return out;
}

TEST(BackupsCatalogue, EveryEventIsASettingsBackupsEventWithItsOwnFields) {
  for (const auto& [file, count] : kFiles) {
    SCOPED_TRACE(file);
    const auto events = GetEventDefinitionsOfFile(file);
    EXPECT_EQ(events.size(), count);
    for (const auto* e : events) {
      SCOPED_TRACE(e->EventName());
      EXPECT_EQ(e->GetCategory(), pb::CATEGORY_SETTINGS);
      EXPECT_EQ(e->GetType(), pb::TYPE_BACKUPS);
      EXPECT_FALSE(e->MessageType()->options().deprecated());
      // Placeholders are collected from the description and then from the panel rows. merge moves
      // over only the names the set still lacks, so a name used in both places counts once. The
      // title is not looked at.
      std::set<std::string> named = TemplateFields(e->GetDescription());
      for (const auto& p : e->GetPanels()) named.merge(TemplateFields(p.description()));
      // For an event with no Data part this list is empty, and the comparison below then requires
      // that no text holds a placeholder. The sets make order irrelevant: M365AccountDeletedV1,
      // with user and account, passes when both names turn up somewhere in its texts and no third
      // one does.
      const auto data = FieldNames(e->DataMessageType());
      // Every placeholder names a Data field, and every Data field is shown.
      EXPECT_EQ(named, std::set<std::string>(data.begin(), data.end()));
      for (const auto& n : data) EXPECT_FALSE(n.starts_with("_")) << n;
      EXPECT_EQ(e->GetMailDefinition() != nullptr, e->MailDataMessageType() != nullptr);
    }
  }
}

TEST(BackupsCatalogue, PartsOfTheEvents) {
  struct Case {
    std::string event;
    std::vector<std::string> data, panel, mail;
  };
  // An empty list also matches a part the event lacks. Data and panel names may differ within one
  // event: M365UserBackupTaskFailedV1 has user and task as Data but targetUser and backupTask in
  // its panel. Some Data has no panel counterpart, as with cloudProvider or the account of
  // M365AccountDeletedV1.
  const std::vector<Case> cases{
      {"BackupTaskCreatedV1", {"user", "task"}, {"performedBy", "backupTask"}, {}},
      {"BackupTasksUpdatedV1", {}, {}, {}},
      {"BackupTaskFailedInvalidServerCredentialsV1", {"task", "serverType"}, {"backupTask"}, {}},
      {"BackupTaskFailedRateLimitExceededV1", {"task", "cloudProvider"}, {"backupTask"}, {}},
      {"BackupTaskFailedRsyncSourceServerInaccessibleV1", {"task", "sourceServer"}, {"backupTask"}, {}},
      {"BackupTaskFailedDrivesNFSIsolatedV1", {"task"}, {"backupTask"}, {"task_name", "task_id", "task_type"}},
      {"BackupTaskPausedOwnerTransferV1", {"task"}, {"backupTask"}, {"task_name", "task_id"}},
      {"M365UserBackupTaskFailedV1", {"user", "task"}, {"targetUser", "backupTask"}, {}},
      {"M365AccountDeletedV1", {"user", "account"}, {"performedBy"}, {}},
      {"M365UserCloudBackupDataDeletedV1", {"user", "targetUser", "task"}, {"performedBy", "backupTask"}, {}},
      {"M365SecondaryBackupPausedOwnerTransferV1", {"task"}, {"backupTask"}, {"task_name", "task_id"}},
      {"BackupTaskRestorationFailedV1", {"task", "outcome"}, {"backupTask"}, {"task_name", "task_id", "is_failed"}},
      {"BackupTaskRestorationStartedV1", {"user", "task"}, {"backupTask"}, {}},
      {"BackupTaskFailedBackupDataDeletedV1", {"task"}, {"backupTask"}, {"task_name", "task_id"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    const auto* e = GetEventDefinition(c.event);
    // An unknown event ends the whole test, since the lines after this use the pointer; later
    // cases are then not run.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(FieldNames(e->DataMessageType()), c.data);
    EXPECT_EQ(FieldNames(e->PanelDataMessageType()), c.panel);
    EXPECT_EQ(FieldNames(e->MailDataMessageType()), c.mail);
  }
  // The summary of a console rename has no parts at all, yet still makes a message.
  const auto* updated = GetEventDefinition("BackupTasksUpdatedV1");
  ASSERT_NE(updated, nullptr);
  // With no fields there is nothing to hold Data, so NewDataMessage must give null while
  // NewMessage still gives an object. Code that fills in Data has to allow for that null.
  EXPECT_EQ(updated->MessageType()->field_count(), 0);
  EXPECT_NE(updated->NewMessage(), nullptr);
  EXPECT_EQ(updated->NewDataMessage(), nullptr);
}

TEST(BackupsCatalogue, Mails) {
  // For each event name, the alarm id and then the mail template. Several events may share one
  // alarm id, but here each has its own template: settings.tavix.cloud.backup.task.failed stands
  // for four failures, from insufficient space to removed backup data, and the template tells them
  // apart.
  const std::map<std::string, std::pair<std::string, std::string>> want{
      {"BackupTaskFailedDrivesNFSIsolatedV1",
       {"settings.remote.backup.task.run.drives.nfs.isolated", "drive-app-remote-backup-task-run-drives-nfs-isolated"}},
      {"BackupTaskFailedDestinationNFSIsolatedV1",
       {"settings.remote.backup.task.run.dst.drive.nfs.isolated",
        "drive-app-remote-backup-task-run-dst-drive-nfs-isolated"}},
      {"BackupTaskFailedEncryptedNameTooLongV1",
       {"settings.remote.backup.task.run.encrypted.path.too.long", "drive-app-remote-backup-task-encrypted-path-too-long"}},
      {"BackupTaskPausedOwnerTransferV1",
       {"settings.tavix.cloud.backup.task.paused", "drive-app-tavix-cloud-backup-task-paused-owner-transfer"}},
      {"M365XQSBackupTaskFailedV1", {"settings.m365.backup.task.failed.xqs", "drive-app-m365-backup-task-failed-xqs"}},
      {"M365SecondaryBackupFailedStorageFullV1",
       {"settings.m365.secondary.backup.failed", "drive-app-m365-secondary-backup-failed-storage-full"}},
      {"M365SecondaryBackupFailedSubscriptionExpiredV1",
       {"settings.m365.secondary.backup.failed", "drive-app-m365-secondary-backup-failed-subscription-expired"}},
      {"M365SecondaryBackupPausedOwnerTransferV1",
       {"settings.m365.secondary.backup.paused", "drive-app-m365-secondary-backup-paused-owner-transfer"}},
      {"BackupTaskRestorationFailedV1",
       {"settings.tavix.cloud.backup.task.restoration.failed", "drive-app-tavix-cloud-backup-task-restoration-failed"}},
      {"BackupTaskRestorationFailedDestinationNotFoundV1",
       {"settings.tavix.cloud.backup.task.restoration.failed",
        "drive-app-tavix-cloud-backup-task-restoration-failed-destination-not-found"}},
      {"BackupTaskRestorationFailedNASRestartedV1",
       {"settings.tavix.cloud.backup.task.restoration.failed",
        "drive-app-tavix-cloud-backup-task-restoration-failed-nas-restarted"}},
      {"BackupTaskRestorationFailedConnectionInterruptedV1",
       {"settings.tavix.cloud.backup.task.restoration.failed",
        "drive-app-tavix-cloud-backup-task-restoration-failed-connection-interrupted"}},
      {"BackupTaskFailedInsufficientSpaceV1",
       {"settings.tavix.cloud.backup.task.failed", "drive-app-tavix-cloud-backup-task-failed-insufficient-space"}},
      {"BackupTaskFailedSubscriptionExpiredV1",
       {"settings.tavix.cloud.backup.task.failed", "drive-app-tavix-cloud-backup-task-failed-subscription-expired"}},
      {"BackupTaskFailedPaymentFailedV1",
       {"settings.tavix.cloud.backup.task.failed", "drive-app-tavix-cloud-backup-task-failed-payment-failed"}},
      {"BackupTaskFailedBackupDataDeletedV1",
       {"settings.tavix.cloud.backup.task.failed", "drive-app-tavix-cloud-backup-task-failed-backup-data-deleted"}},
  };
  std::map<std::string, std::pair<std::string, std::string>> got;
  for (const auto& [file, count] : kFiles) {
    for (const auto* e : GetEventDefinitionsOfFile(file)) {
      // Events without a mail are passed over, so 16 entries are expected. Walking all three
      // files, rather than looking up the wanted names, means that a mail added to some other
      // event becomes an extra key and fails the comparison.
      if (const auto* m = e->GetMailDefinition()) got[e->EventName()] = {m->alarm_id(), m->template_name()};
    }
  }
  EXPECT_EQ(got, want);
}

TEST(BackupsCatalogue, GeneralNamesAcrossFilesTakeTheFirstFilesTitle) {
  std::vector<std::string> failed;
  for (const auto* e : GetEventDefinitionsOfFile("settings_backups.proto")) {
    if (e->EventName().starts_with("BackupTaskFailed")) failed.push_back(e->EventName());
  }
  // Stops here on a wrong count, because the expected list built from these names would be wrong
  // too.
  ASSERT_EQ(failed.size(), 21u);
  // These four are defined in a later file, so they go last; the comparison with MessageNames
  // depends on that order. With the 21 above they make 25 messages under BackupTaskFailed, the
  // single group of 25 in the catalogue figures.
  for (const auto* n : {"BackupTaskFailedInsufficientSpaceV1", "BackupTaskFailedSubscriptionExpiredV1",
                        "BackupTaskFailedPaymentFailedV1", "BackupTaskFailedBackupDataDeletedV1"}) {
    failed.push_back(n);
  }
  struct Case {
    std::string name, title;
    std::vector<std::string> messages;
  };
  // Membership does not follow from the event names alone.
  // M365SecondaryBackupPausedOwnerTransferV1 less its version would be a general name of its own,
  // yet it is listed under BackupTaskPaused; likewise M365XQSBackupTaskFailedV1 belongs to
  // M365SecondaryBackupFailed.
  const std::vector<Case> cases{
      {"BackupTaskFailed", "Backup Task Failed", failed},
      {"BackupTaskPaused",
       "Backup Task Paused",
       {"BackupTaskPausedNameConflictV1", "BackupTaskPausedRenamingFailedV1", "BackupTaskPausedOwnerTransferV1",
        "M365SecondaryBackupPausedOwnerTransferV1"}},
      {"BackupTaskUpdated",
       "Backup Task Updated",
       {"BackupTasksUpdatedV1", "BackupTaskUpdatedUsingPreviousConsoleNameV1"}},
      {"BackupTaskDeleted", "Backup Task Removed", {"BackupTaskDeletedV1"}},
      {"M365BackupTaskFailed",
       "Microsoft 365 Backup Task Failed",
       {"M365UserBackupTaskFailedV1", "M365UserAccountUnlicensedV1", "M365BackupTaskFailedStorageFullV1",
        "M365BackupTaskFailedStorageLockedV1", "M365BackupTaskFailedOtherV1"}},
      {"M365SecondaryBackupFailed",
       "Microsoft 365 Backup to Tavix Cloud Storage Failed",
       {"M365XQSBackupTaskFailedV1", "M365SecondaryBackupFailedStorageFullV1",
        "M365SecondaryBackupFailedSubscriptionExpiredV1"}},
      {"M365SecondaryBackupTurnedOff",
       "Secondary Backup Turned Off",
       {"M365SecondaryBackupTurnedOffV1", "M365SecondaryBackupTurnedOffCloudBackupsDeletedV1"}},
      {"M365BackupTaskDeleted",
       "Microsoft 365 Backup Task Removed",
       {"M365BackupTaskDeletedV1", "M365BackupTaskDeletedCloudBackupsKeptV1", "M365BackupTaskDeletedCloudBackupsDeletedV1"}},
      {"BackupTaskRestorationFailed",
       "Restoration Failed",
       {"BackupTaskRestorationFailedV1", "BackupTaskRestorationFailedDestinationNotFoundV1",
        "BackupTaskRestorationFailedNASRestartedV1", "BackupTaskRestorationFailedConnectionInterruptedV1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* g = GetGeneralEventNameByName(c.name);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->Title, c.title);
    // Vectors are compared, so a message that is missing, listed twice or out of registration
    // order fails.
    EXPECT_EQ(g->MessageNames, c.messages);
  }
}

TEST(BackupsCatalogue, TwinsDifferWhereTheyShould) {
  // The two events titled Backup Task Updated differ in severity, low against medium, so a title
  // alone does not identify an event. An unknown name ends the helper but not this test, and the
  // checks below still run.
  testing::ExpectSeveritiesAndTitles({
      {"BackupTaskCompletedV1", pb::SEVERITY_LOW, "Backup Task Completed"},
      {"BackupTaskPartiallyCompletedV1", pb::SEVERITY_HIGH, "Backup Task Partially Completed"},
      {"BackupTasksUpdatedV1", pb::SEVERITY_LOW, "Backup Task Updated"},
      {"BackupTaskUpdatedUsingPreviousConsoleNameV1", pb::SEVERITY_MEDIUM, "Backup Task Updated"},
      {"BackupTaskFailedSubscriptionExpiredV1", pb::SEVERITY_HIGH,
       "Backup Task Failed - Tavix Cloud Storage Subscription Expired"},
      {"BackupTaskFailedBackupDataDeletedV1", pb::SEVERITY_MEDIUM, "Backup Task Failed - Backup Data Removed"},
      {"M365AccountDeletedV1", pb::SEVERITY_MEDIUM, "Microsoft 365 Account Removed"},
      {"M365BackupTaskDeletedCloudBackupsKeptV1", pb::SEVERITY_MEDIUM, "Backup Task Removed - Cloud Backups Kept"},
  });
  // Rows with a fixed text and rows without a reference behind them.
  const auto* turned_off = GetEventDefinition("M365SecondaryBackupTurnedOffV1");
  ASSERT_NE(turned_off, nullptr);
  // The size has to hold before row 2 is read, hence an assertion that ends the test. That third
  // row has a text without placeholders, so it reads the same for every event of this kind.
  ASSERT_EQ(turned_off->GetPanels().size(), 3u);
  EXPECT_EQ(turned_off->GetPanels()[2].label(), pb::LABEL_DESTINATION);
  EXPECT_EQ(turned_off->GetPanels()[2].description(), "Tavix Cloud Storage");
  const auto* account = GetEventDefinition("M365AccountDeletedV1");
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(account->GetPanels()[0].label(), pb::LABEL_ACCOUNT);
  // The one panel field is performedBy, so the account row has a label and a text but no record to
  // refer to.
  EXPECT_EQ(account->PanelDataMessageType()->field_count(), 1);
}

TEST(BackupsCatalogue, DescriptionsRender) {
  // BackupTaskRestorationFailedV1 is rendered twice because outcome brings its own verb: the text
  // around it stays the same, and callers must pass a phrase that completes the sentence after the
  // task name, such as "failed". In the data removal case user is the person acting and targetUser
  // the one whose backups are gone.
  testing::ExpectDescriptionsRender({
      {"BackupTaskFailedInvalidServerCredentialsV1",
       {{"task", "Nightly"}, {"serverType", "CIFS/SMB"}},
       "A backup task, Nightly, failed because the CIFS/SMB server credentials are no longer valid. Update the "
       "credentials and try again."},
      {"BackupTaskFailedDestinationLockedV1",
       {{"task", "Nightly"}},
       "A backup task Nightly failed because the destination folder is locked. Unlock the folder and try again."},
      {"M365UserCloudBackupDataDeletedV1",
       {{"user", "Ann Lee"}, {"targetUser", "Bo Chen"}, {"task", "Mail"}},
       "Ann Lee permanently removed all backup data on Tavix Cloud Storage for Bo Chen in backup task Mail. The "
       "user's backup data on the NAS was kept."},
      {"M365UserBackupTaskFailedV1",
       {{"user", ""}, {"task", "Mail"}},
       "'s Microsoft 365 backup task, from Mail, failed. Please try again."},
      {"BackupTaskRestorationFailedV1",
       {{"task", "Photos"}, {"outcome", "was partially successful"}},
       "The restore for backup task Photos was partially successful. Try restoring the backup again."},
      {"BackupTaskRestorationFailedV1",
       {{"task", "Photos"}, {"outcome", "failed"}},
       "The restore for backup task Photos failed. Try restoring the backup again."},
  });
}

}  // namespace
}  // namespace tavix::sysevent
