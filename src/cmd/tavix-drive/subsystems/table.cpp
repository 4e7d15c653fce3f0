#include "cmd/tavix-drive/subsystems/wiring.h"

namespace tavix::cmd::subsystems {

const std::vector<Entry>& Table() {
  static const std::vector<Entry> table = {
      {"storagekind", NewStorageKind},    // ZFS or Btrfs: first, before anything that depends on it
      {"tvdc", NewTVDC},                  // the configuration-service client, handed to the entries after it
      {"sysevent", NewSystemEvents},      // the event center, before every entry that reports events
      {"servicepath", NewServicePath},    // pool-readiness manager (built, not started) and the service paths on it
      {"storage", NewStorageService},     // the storage pool service, for everything that follows pools
      {"servers", NewServers},            // request log and middlewares of the framework's servers
      {"analytics", NewAnalytics},        // connection statistics: the "analytics.connection" middleware
      {"auth", NewAuth},                  // the token service, shared through the wiring
      {"feedhandlers", NewFeedHandlers},  // handlers of the console's feeds, filled by the entries after it
      {"identity", NewIdentity},          // the identity service's client, shared through the wiring
      {"alarms", NewAlarms},              // the console's alarms and the e-mails, before the entries that mail
      {"strchecker", NewStrChecker},      // the checkers of typed names, shared through the wiring
      {"groups", NewGroups},              // the group service and its lookup, before the drive facade uses it
      {"drives", NewDrives},              // the drive facade, shared through the wiring
      {"fileactivity", NewFileActivity},  // the file-activity log, before the entries that report to it
      {"notifications", NewNotifications},  // realtime notifications: before every entry that reports through them
      {"trashcan", NewTrashcan},          // the trash expiry and usage, before the drive routes that read it
      {"tvstream", NewMessageStream},    // the persistent message stream, for the entries after it
      {"filesharing", NewFileSharing},    // the share-link manager, before the drives and users that remove links
      {"shareddrives", NewSharedDrives},  // the shared-drive manager, shared through the wiring
      {"dedup", NewDedup},                // ZFS: deduplication estimates of shared drives, their routes
      {"worm", NewWorm},                  // the retention ledger and autolock daemon, the shared drives' quiescer
      {"recycle", NewRecycle},            // the SMB recycle bin over the shared drives' shares; trash growth alerts
      {"media", NewMedia},                // the thumbnail and streaming gates, before the encryption hooks use them
      {"encryptionmode", NewEncryptionMode},  // the mode registry and drive operation center: before the snapshots
      {"encryptor", NewEncryptor},        // the drive encryptor: before the snapshots' resource cleaner takes its hook
      {"snapshots", NewSnapshots},        // scheduled snapshots, pool-ready recovery, restore and time-zone hooks
      {"encryption", NewEncryption},      // the drive encryption task manager on the encryptor, after the snapshots
      {"fileservices", NewFileServices},  // the file-service registry and its switches, after the shared drives
      {"storageclean", NewStorageClean},  // the core service's storage clean
      {"supportfile", NewSupportFile},    // the daemon's part of the support file
      {"messagebox", NewMessageBox},      // connected once the console is set up
      {"users", NewUsers},                // user changes, the user service and the personal-drive routes
      {"poolencryption", NewPoolEncryption},  // pool passwords, tokens and locks: after the users, before pool readiness
      {"encryptionmigration", NewEncryptionMigration},  // the mode migrator over the pool manager: pool set-up, nightly job
      {"qvid", NewIdentityPublisher},     // the identity service told of credential changes, after the shadow accounts
      {"directory", NewDirectory},        // the directory join, once the console is set up; its status route
      {"sidmapper", NewSidMapper},        // the SID mapper of the advanced ACLs, with the directory's workgroup
      {"acl", NewACL},                    // the advanced ACL service over the mapper, groups and shared drives
      {"smbaudit", NewSMBAudit},          // the SMB audit listener, its ACL-change notices to the ACL service
      {"cloudbackup", NewCloudBackup},    // cloud storage and the cloud backup service, before the remote backup runs on it
      {"cloudbackupapi", NewCloudBackupAPI},  // the cloud backup routes over that service, mounted by "api"
      {"remotebackup", NewRemoteBackup},  // remote backup: after the users (its user hooks) and the ACL service
      {"m365backup", NewM365Backup},      // Microsoft 365 backup on the cloud storage: pool callbacks in before pool readiness
      {"photobackup", NewPhotoBackup},  // photo backup: before the upload store takes it as its hook
      {"uploads", NewUploads},            // the upload store and its legacy routes
      {"iscsi", NewISCSI},                // the iSCSI target service: its pool callback in before pool readiness starts
      {"m365backupapi", NewM365BackupAPI},  // the Microsoft 365 backup routes over its service ("m365backup"), mounted by "api"
      {"fileservice", NewFileService},    // the file-service client, online users and connection counts
      {"storageevents", NewStorageEvents},  // the storage service's events as system events, after other storage subscribers
      {"subvolcleaner", NewSubvolCleaner},  // deferred deletions: its pool callbacks in before pool readiness starts
      {"storagemanager", NewStorageManager},  // pool readiness follows the storage service: after every callback is in
      {"archives", NewArchives},          // download archives built in the background, and their routes
      {"cleanup", NewCleanup},            // data-retention clean-up: daily and when a pool becomes ready
      {"events", NewEvents},              // the event channel of web clients, its routes mounted by "api"
      {"systemapi", NewSystemAPI},        // system and device facts, feature flags, first-run flags, statistics
      {"firmwarehooks", NewFirmwareHooks},  // the firmware's volume hooks on their own loopback listener
      {"instantsupport", NewInstantSupport},  // instant support when enabled: its routes, before "api" mounts them
      {"api", NewAPI},                    // the daemon's router under "/api", behind every legacy row
      {"telemetry", NewTelemetry},        // the metrics pipeline over the instruments the API records on
      {"usagestats", NewUsageStats},      // the scheduled usage statistics over the drives of the entries before it
      {"consolefeeds", NewConsoleFeeds},  // installs the feed handlers; the time-zone check and owner watch
      {"configbackup", NewConfigBackup},  // the configuration backup: late, so every post-restore step is in
      {"delayinit", NewDelayInit},        // runs the delayed lists: last, so it stops first
  };
  return table;
}

}  // namespace tavix::cmd::subsystems
