// The daemon's subsystems: the wiring they are built from and the one table that lists
// them in start order (the stop runs it in reverse). Adding a subsystem is one wiring
// file in this folder and one line in Table(); see docs/adding-a-subsystem.md.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/uuid/uuid.hpp>

#include "brevane/application/application.h"
#include "brevane/internal/core/setup.h"
#include "cmd/tavix-drive/delayinit/delayinit.h"
#include "cmd/tavix-drive/subsystem/subsystem.h"
#include "cmd/tavix-drive/subsystems/registrations.h"
#include "internal/drivetrash/drivetrash.h"

namespace tavix::fileactivity {
class Service;
}
namespace tavix::qvid {
class Publisher;
}
namespace tavix::zulmgo {
class Client;
}  // namespace tavix::zulmgo
namespace tavix::m365backup::service {
class Service;
}
namespace tavix::drives {
class Drives;
class GroupLookup;
struct NFSPermissionRepair;
}  // namespace tavix::drives
namespace tavix::group {
class Service;
class Helper;
}  // namespace tavix::group
namespace tavix::strchecker {
class CheckerFactory;
}  // namespace tavix::strchecker
namespace tavix::drive_config::client {
class Client;
}
namespace tavix::room {
class Ledger;
}
namespace tavix::archive {
class Manager;
}
namespace tavix::multipool {
class Manager;
struct StoragePoolReadyData;
struct StoragePoolNotReadyData;
}
namespace tavix::pkg::storage {
class Service;
}
namespace tavix::shareddrive {
class Manager;
class SambaConfigScheduler;
struct Env;
}
namespace tavix::usershare {
class Manager;
}
namespace tavix::api::tree {
class Context;
}
namespace tavix::api::uploads {
struct Deps;
}
namespace tavix::api::filesharing {
struct GuestUploadHooks;
}
namespace tavix::events {
template <typename E>
class Broker;
}
namespace tavix::api::events {
struct FileSharingEvent;
struct FileSharingFeatureEvent;
using FileSharingEvents = ::tavix::events::Broker<FileSharingEvent>;
using FileSharingFeatureEvents = ::tavix::events::Broker<FileSharingFeatureEvent>;
}  // namespace tavix::api::events
namespace tavix::api {
class DriveGate;
class OwnerNameCache;
}
namespace pellix::database {
class ReadCache;
class Service;
}
namespace tavix::model {
struct RemoteBackupTask;
struct TavosUser;
struct User;
}  // namespace tavix::model
namespace tavix::sysevent {
class Center;
class LogQueryEngine;
class Service;
}  // namespace tavix::sysevent
namespace tavix::usernotification {
class Manager;
}
namespace tavix::recycle {
class Manager;
}
namespace tavix::trashcan {
class Manager;
}
namespace tavix::alarm {
class Manager;
class UserDefaultSettingHandler;
}  // namespace tavix::alarm
namespace tavix::features {
class AppFeatures;
class HardwareFeatures;
}
namespace tavix::iscsi {
class ISCSIService;
}
namespace tavix::userservice {
class EventCenter;
class UserService;
}
namespace brevane::messagebox {
class Manager;
}
namespace tavix::userservice::ad {
class Manager;
}
namespace tavix::acl::sidmap {
class SidManager;
}
namespace tavix::acl {
class CoreService;
class ExternalSyncer;
}
namespace tavix::userevent {
class Dispatcher;
}
namespace tavix::secretpassword {
class SecretPassword;
}
namespace tavix::auth {
class Service;
}
namespace tavix::consolestatus {
class Handler;
}
namespace tavix::network {
class Handler;
class Detector;
}
namespace tavix::system {
class Handler;
}
namespace tavix::fileservice {
class Manager;
}
namespace tavix::onlineusers {
class Manager;
}
namespace tavix::cleanup {
class Manager;
}
namespace tavix::connection {
class Manager;
}
namespace tavix::instantsupport {
class Manager;
}  // namespace tavix::instantsupport
namespace tavix::analytics {
class ConnectionCollector;
class Manager;
}
namespace tavix::service {
class Manager;
class ACLMigrationStarter;
}  // namespace tavix::service
namespace tavix::shadowuser {
class Manager;
}
namespace tavix::userservice {
struct Hooks;
}
namespace brevane::messagebox {
class Manager;
}

namespace tavix::usb {
class Manager;
struct SyncResult;
}  // namespace tavix::usb
namespace tavix::tvstream {
class Stream;
}  // namespace tavix::tvstream
namespace tavix::filesharing {
class Manager;
class AccessManager;
class AttemptGuard;
class Limiter;
}  // namespace tavix::filesharing
namespace tavix::notification {
class Manager;
class ResourceNotifier;
}  // namespace tavix::notification
namespace tavix::subvol {
class Cleaner;
}
namespace tavix::encryption::system {
class Encryptor;
}
namespace tavix::encryption::drive {
class Manager;
}
namespace tavix::encryption::migration::mode {
class Manager;
}
namespace tavix::encryption::migration {
class EncryptedDriveMigrator;
}
namespace tavix::encryption::storage {
class Manager;
class DriveLocker;
struct Settings;
}
namespace tavix::api::snapshots {
struct DriveLocker;
}
namespace tavix::snapshot {
class Manager;
struct ManagerConfig;
}
namespace tavix::thumbnail {
class Manager;
}
namespace tavix::pkg::thumbnail {
class Generator;
}
namespace tavix::photobackup {
class Manager;
}
namespace tavix::streaming {
class Manager;
}
namespace tavix::snapshot::deletion {
class DeletionManager;
}
namespace tavix::snapshot::cleaner {
class ResourceCleaner;
}
namespace tavix::trashcan {
class UsageAlerter;
}

namespace tavix::worm {
class Daemon;
}  // namespace tavix::worm
namespace tavix::storage::iostat {
class Manager;
}  // namespace tavix::storage::iostat
namespace tavix::storage::diskstat {
class Manager;
}  // namespace tavix::storage::diskstat
namespace tavix::cmd::subsystems {

struct RemoteBackupParts;
struct CloudBackupParts;

// A step run after a configuration restore; the steps run in the order they were added.
struct PostRestoreStep {
  std::string name;
  std::function<void()> run;
};

// What a wiring function may draw on. Only wiring functions see the application; the
// subsystems they build hold narrow collaborators and their own Settings record.
struct Wiring {
  brevane::application::Application& app;
  brevane::core::HTTPServers& servers;
  // The delayed lists of every subsystem, joined in table order before any starts.
  delayinit::Lists delayed;
  // The registrations named where they are made, which the start holds to the table of
  // those it expects (registrations.h).
  std::shared_ptr<Registrations> registered = std::make_shared<Registrations>();
  // Collaborators built by earlier entries of the table for the later ones; each is set
  // by the factory of the entry named and stays null before it.
  // The identity service's client (entry "identity"; include subsystems/identity.h).
  std::shared_ptr<zulmgo::Client> identity;
  // "identity": whether a console user is the console owner as the identity service's
  // roles say, kept between requests while the core service's user feed keeps it true.
  std::function<pellix::Result<bool>(std::string_view user_id)> identity_owner;
  // "groups": the group service and its lookup, which the drive facade and every
  // permission decision use (include internal/group/service.h).
  std::shared_ptr<group::Service> group_service;
  std::shared_ptr<const group::Helper> groups;
  // The drive facade (entry "drives"; include subsystems/drives.h).
  std::shared_ptr<const drives::Drives> drives;
  // "drives": the drive, role and membership rows that drive lookups and permission
  // decisions read, kept until the database announces a change of them.
  std::shared_ptr<pellix::database::ReadCache> access_reads;
  // The names shown beside files, kept true by the user feed; made on first use by
  // OwnerNamesOf (subsystems/identity.h).
  std::shared_ptr<api::OwnerNameCache> owner_names;
  // One identity user by id from a map kept true by the user feed (IdentityUserOf), made
  // at its first call.
  std::function<pellix::Result<model::TavosUser>(const std::string& user_id)> identity_user;
  // The checkers of typed names and passwords (entry "strchecker").
  std::shared_ptr<const strchecker::CheckerFactory> str_checkers;
  std::shared_ptr<drive_config::client::Client> tvdc;  // "tvdc": the configuration-service client
  // "tvdc": the drives' room ledger, which every writer of the daemon into a drive holds its
  // room in (include internal/room/room.h); null without the client.
  std::shared_ptr<room::Ledger> room;
  // "auth": the daemon's RS256 token service (include pkg/auth/auth.h).
  std::shared_ptr<const auth::Service> tokens;
  // "feedhandlers": the handlers of the console's feeds, to which later entries add their
  // listeners while they are built (include internal/consolestatus, network or system);
  // "consolefeeds" installs them as the framework managers' hooks.
  std::shared_ptr<consolestatus::Handler> console_status_events;
  std::shared_ptr<network::Handler> network_events;
  std::shared_ptr<system::Handler> system_events;
  // "feedhandlers": whether a client address lies in one of the console's networks.
  std::shared_ptr<const network::Detector> local_network;
  std::shared_ptr<multipool::Manager> pools;           // "servicepath": the pool-readiness manager, not started
  std::shared_ptr<pkg::storage::Service> storage;      // "storage": the storage pool service
  std::string storage_kind;                            // "storagekind": "ZFS" or "Btrfs"
  // "storage": the pools' throughput history, recording while the storage entry runs
  // (include internal/storage/iostat/iostat.h).
  std::shared_ptr<storage::iostat::Manager> io_stats;
  // "storage": the disks' statistics history (include internal/storage/diskstat/diskstat.h).
  std::shared_ptr<storage::diskstat::Manager> disk_stats;
  std::shared_ptr<shareddrive::Manager> shared_drives;  // "shareddrives": the shared-drive manager
  // "encryptionmode": the encryption mode registry with the per-drive operation center that
  // the drive encryption engine, the snapshot tasks and the mode migration register their
  // drive operations with (include internal/encryption/migration/mode/mode.h).
  std::shared_ptr<encryption::migration::mode::Manager> encryption_mode;
  // "encryptor": the drive encryptor of the pools' file system (null on any other);
  // "encryption": the drive encryption task manager over it (include internal/encryption/system/encryptor.h,
  // internal/encryption/drive/manager.h).
  std::shared_ptr<encryption::system::Encryptor> encryptor;
  // The same encryptor for the entries built before it (the trash usage alerter skips
  // locked drives), read while serving; set by "encryptor"; null: no drive is locked.
  std::shared_ptr<std::shared_ptr<encryption::system::Encryptor>> encryptor_slot =
      std::make_shared<std::shared_ptr<encryption::system::Encryptor>>();
  std::shared_ptr<encryption::drive::Manager> drive_encryption;
  // "poolencryption": the pool encryption manager (passwords, tokens, pool lock state,
  // drive requests; include internal/encryption/storage/manager.h); null without an encryptor.
  std::shared_ptr<encryption::storage::Manager> pool_encryption;
  // The same manager as the entries before "poolencryption" meet it: read while serving
  // (the shared-drive routes' security), set by "poolencryption"; empty without it.
  std::shared_ptr<std::shared_ptr<encryption::storage::Manager>> pool_encryption_slot =
      std::make_shared<std::shared_ptr<encryption::storage::Manager>>();
  // "encryptionmigration": the encryption-mode migrator (include
  // internal/encryption/migration/migrator.h); null without an encryptor.
  std::shared_ptr<encryption::migration::EncryptedDriveMigrator> encryption_migrator;
  // The migrator as the entries built before it meet it (the user service's personal
  // drives tell whether it works on them), read while serving; set by
  // "encryptionmigration"; empty: nothing migrates.
  std::shared_ptr<std::shared_ptr<encryption::migration::EncryptedDriveMigrator>> encryption_migrator_slot =
      std::make_shared<std::shared_ptr<encryption::migration::EncryptedDriveMigrator>>();
  // A ready pool's set-up in the mode registry and a removed pool's end there, which
  // "encryptionmode" runs before every later pool callback (the drive encryption engine's
  // and the snapshots' runs register with the pool's operation center): the migrator's,
  // set by "encryptionmigration"; empty: the registry's own set-up.
  struct PoolModeSetup {
    std::function<void(const pellix::Context&, const multipool::StoragePoolReadyData&)> ready;
    std::function<void(const pellix::Context&, const multipool::StoragePoolNotReadyData&)> removed;
  };
  std::shared_ptr<PoolModeSetup> pool_mode_setup = std::make_shared<PoolModeSetup>();
  // The pool encryption manager's drive lock as the entries built before it meet it (the
  // snapshot routes lock and unlock drives around a restore), read while serving; set by
  // "encryptionmigration" once the manager exists; null: no drive is locked.
  std::shared_ptr<std::shared_ptr<encryption::storage::DriveLocker>> drive_locker_slot =
      std::make_shared<std::shared_ptr<encryption::storage::DriveLocker>>();
  // "shareddrives": the debounced batch writer of drives' SMB shares, closed when it stops.
  std::shared_ptr<shareddrive::SambaConfigScheduler> samba_scheduler;
  // "shareddrives": the users' personal SMB shares (does nothing on ZFS consoles).
  std::shared_ptr<usershare::Manager> user_shares;
  // "sysevent": the event center every producer reports to (stored by the event log).
  std::shared_ptr<userservice::EventCenter> events;
  // "sysevent": the alarm bridge, keeper of the users' notification settings.
  std::shared_ptr<usernotification::Manager> user_notifications;
  // "sysevent": the optional hardware features of the console's model.
  std::shared_ptr<features::HardwareFeatures> hardware_features;
  // "sysevent": the query engine of the older system log (sys_logs).
  std::shared_ptr<sysevent::LogQueryEngine> sys_log_center;
  // "sysevent": the event center itself and the event log, for producers of catalogue messages.
  std::shared_ptr<sysevent::Center> event_center;
  std::shared_ptr<sysevent::Service> event_log;
  // "fileactivity": the file-activity log; its reporting clients come from NewClient.
  std::shared_ptr<fileactivity::Service> file_activity;
  // Handlers of the daemon's router by (family, handler) of the route table, added by
  // the entries that build a family and mounted by "api"; the rest answer 501.
  std::map<std::pair<std::string, std::string>, std::function<void(api::tree::Context&)>> api_handlers;
  std::shared_ptr<const api::uploads::Deps> uploads;    // "uploads": the upload store and protocol, for the drive routes
  // "api": the one gate of drive requests, which the legacy rows of every entry pass
  // when the routes are handed to the framework; none: those rows refuse.
  std::shared_ptr<const api::DriveGate> drive_gate;
  // Whether a drive content copy runs on a drive (by id): read by "shareddrives" while
  // serving, set by "api" when it builds the batch operations; empty: none runs.
  std::shared_ptr<std::function<bool(const std::string& drive_id)>> copy_running =
      std::make_shared<std::function<bool(const std::string&)>>();
  // Brings a user's manager role in line with the identity service: read by
  // "shareddrives" while serving, set by "users"; empty: roles are taken as stored.
  std::shared_ptr<std::function<pellix::Result<bool>(const model::TavosUser&)>> reconcile_manager =
      std::make_shared<std::function<pellix::Result<bool>(const model::TavosUser&)>>();
  // The personal drives' consistency check while a pool is provisioned (pool id, whether
  // the pool holds the daemon's storage, whether its workspace is new): set by "users",
  // registered by "shareddrives" between its own provisioning steps, so the order is
  // shared drives, personal-drive consistency, shared-drive consistency, SMB shares.
  std::shared_ptr<std::function<void(const std::string& pool_id, bool storage_found, bool first_init)>>
      personal_drive_consistency =
          std::make_shared<std::function<void(const std::string&, bool, bool)>>();
  // The download-archive store: set by "archives", read while serving by the archive
  // routes of unused drives that "users" registers before it exists; empty: those fail.
  std::shared_ptr<std::shared_ptr<archive::Manager>> archive_manager = std::make_shared<std::shared_ptr<archive::Manager>>();
  // "fileservice": the file-service client (SMB sessions and events, NFS clients), who is
  // online, and the active connection counts.
  std::shared_ptr<fileservice::Manager> file_service;
  std::shared_ptr<onlineusers::Manager> online_users;
  std::shared_ptr<connection::Manager> connections;
  // "cleanup": the data-retention clean-up, for the clean-up route.
  std::shared_ptr<cleanup::Manager> cleanup;
  // "analytics": the connection statistics collector, whose middleware the upload server adds.
  std::shared_ptr<analytics::ConnectionCollector> conn_collector;
  // "analytics": the trace sender (also the process-wide error sender).
  std::shared_ptr<analytics::Manager> analytics;
  // "users": shadow accounts (null without the configuration service), and the user
  // service's hook lists, which later entries may add to while they are built.
  std::shared_ptr<shadowuser::Manager> shadow_users;
  userservice::Hooks* user_hooks = nullptr;
  // "users": the lanes every console user change runs through, and the key that seals
  // service passwords (null without the configuration service).
  std::shared_ptr<userevent::Dispatcher> user_changed;
  std::shared_ptr<const secretpassword::SecretPassword> secret_password;
  // "messagebox": the console's message box (connected once the console is set up).
  std::shared_ptr<brevane::messagebox::Manager> message_box;
  // "users": the user service (include internal/userservice/userservice.h).
  std::shared_ptr<userservice::UserService> user_service;
  // "qvid": the identity product's publisher of credential changes (include
  // internal/qvid/publisher.h).
  std::shared_ptr<qvid::Publisher> qvid;
  // "directory": the directory manager (include internal/userservice/ad/ad.h).
  std::shared_ptr<userservice::ad::Manager> directory;
  // "sidmapper": the SID mapper of the advanced ACLs (include internal/acl/sidmap/sidmap.h).
  std::shared_ptr<acl::sidmap::SidManager> sid_mapper;
  // "acl": the advanced ACL service (include internal/acl/service.h).
  std::shared_ptr<acl::CoreService> acl;
  // "acl": the mirroring of SMB-side ACL changes, started at once; "smbaudit" feeds and
  // stops it (include internal/acl/extsync.h).
  std::shared_ptr<acl::ExternalSyncer> acl_external_sync;
  // The ACL service as the shared drives meet it before it is built: read by
  // "shareddrives" while serving, set by "acl"; empty: the service is off.
  std::shared_ptr<std::shared_ptr<acl::CoreService>> acl_slot = std::make_shared<std::shared_ptr<acl::CoreService>>();
  // "tvstream": the persistent message stream, shut down when that entry stops.
  std::shared_ptr<tvstream::Stream> stream;
  // "filesharing": the share-link manager (include internal/filesharing/manager.h).
  std::shared_ptr<filesharing::Manager> file_sharing;
  // "filesharing": the guests' access tokens and limits (include
  // internal/filesharing/access_manager.h and limits.h).
  std::shared_ptr<filesharing::AccessManager> file_sharing_access;
  std::shared_ptr<filesharing::AttemptGuard> file_sharing_guard;
  std::shared_ptr<filesharing::Limiter> file_sharing_address_limiter;
  // "filesharing": what follows a finished or failed guest upload (include
  // internal/api/filesharing/guest_uploads.h); the upload store's completion calls it.
  std::shared_ptr<const api::filesharing::GuestUploadHooks> guest_uploads;
  // "filesharing": the brokers where link changes and the share-link switch are published
  // (include internal/api/events/sharelink.h and feature.h); "events" subscribes each
  // session that asks for "file.shareLink.change" or "fileSharing.feature.change".
  std::shared_ptr<api::events::FileSharingEvents> share_link_events;
  std::shared_ptr<api::events::FileSharingFeatureEvents> sharing_feature_events;
  // "fileservices": the file-service registry (include internal/service/registry.h).
  std::shared_ptr<service::Manager> file_services;
  // What switching Advanced ACL on starts: "fileservices" sets it over the ACL service's slot;
  // while the service is not running, switching it on answers that it is not available.
  std::shared_ptr<service::ACLMigrationStarter> acl_migration;
  // "shareddrives": the USB drives (include internal/usb/usb.h), one manager so that
  // their synchronisations wait for each other.
  std::shared_ptr<usb::Manager> usb;
  // What follows a USB synchronisation outside the firmware's hooks (the eject route):
  // read by "shareddrives" while serving, set by "firmwarehooks"; empty: nothing.
  std::shared_ptr<std::function<void(const usb::SyncResult&)>> usb_synced =
      std::make_shared<std::function<void(const usb::SyncResult&)>>();
  // "notifications": the realtime notification manager (include internal/notification/manager.h).
  std::shared_ptr<notification::Manager> notifications;
  // The same manager for the entries built before it (the data-scrubbing notices), read
  // while serving; set by "notifications"; null: nothing is pushed.
  std::shared_ptr<std::shared_ptr<notification::Manager>> notifications_slot =
      std::make_shared<std::shared_ptr<notification::Manager>>();
  // "notifications": items created or changed, told to the people of their drive
  // (include internal/notification/resource.h).
  std::shared_ptr<notification::ResourceNotifier> resource_notifier;
  // "subvolcleaner": the deferred-deletion cleaner (include internal/subvol/cleaner.h).
  std::shared_ptr<subvol::Cleaner> subvol_cleaner;
  // The cleaner as "snapshots", built before it, meets it: the snapshot throttle, the
  // summaries and the deletion counts read its queue through this slot while serving;
  // "subvolcleaner" fills it. Empty, the queue reads empty.
  std::shared_ptr<std::shared_ptr<subvol::Cleaner>> subvol_cleaner_slot =
      std::make_shared<std::shared_ptr<subvol::Cleaner>>();
  // "snapshots": the snapshot manager (include internal/snapshot/manager.h), and its
  // resource cleaner, whose pre-announcement "subvolcleaner" points at the deletion tracker
  // (include internal/snapshot/cleaner/cleaner.h).
  std::shared_ptr<snapshot::Manager> snapshot_manager;
  // The same manager as the entries before "snapshots" meet it: read while serving (the
  // shared-drive listings), set by "snapshots".
  std::shared_ptr<std::shared_ptr<snapshot::Manager>> snapshot_manager_slot =
      std::make_shared<std::shared_ptr<snapshot::Manager>>();
  std::shared_ptr<snapshot::cleaner::ResourceCleaner> snapshot_resource_cleaner;
  // "recycle": the trash growth alerter (include internal/trashcan/alerter.h); null without
  // the trash manager. A snapshot restore resets its history of the restored drive's trash.
  std::shared_ptr<trashcan::UsageAlerter> trash_alerter;
  // "remotebackup": the remote backup managers (include subsystems/remote_backup.h); null
  // while remote backup is off.
  std::shared_ptr<RemoteBackupParts> remote_backup;
  // Every remote backup task, as the entries before "remotebackup" meet them: read while
  // serving (the drive listings), set by "remotebackup"; empty while remote backup is off.
  std::shared_ptr<std::function<pellix::Result<std::vector<model::RemoteBackupTask>>()>> remote_backup_tasks_slot =
      std::make_shared<std::function<pellix::Result<std::vector<model::RemoteBackupTask>>()>>();
  // "cloudbackup": the cloud storage clients and the cloud backup service (include
  // subsystems/cloud_backup.h); null members without cloud storage.
  std::shared_ptr<CloudBackupParts> cloud_backup;
  // "cloudbackupapi": the reaction to a cloud-storage application event (false for a name
  // that is none) and the cloud-storage adoption flag, for the system API.
  std::function<bool(const std::string& event)> cloud_storage_event;
  std::function<bool()> xqs_adopted;
  // Reports every Microsoft 365 backup task to the cloud: read by "cloudbackupapi" while
  // serving (a transferred cloud-storage host), set by "m365backup"; empty: nothing.
  std::shared_ptr<std::function<void()>> report_m365_tasks = std::make_shared<std::function<void()>>();
  // "snapshots": what a completed deferred deletion tells the snapshot manager (the hard
  // retention hooks); "subvolcleaner" sets it as the cleaner's completion hook.
  std::function<void(const std::string& name, bool succeeded)> snapshot_deletion_complete;
  // "subvolcleaner": the snapshot deletion tracker on the cleaner's change hook; the
  // snapshot resource cleaner's pre-announce goes to its PreAnnounce (include
  // internal/snapshot/deletion/deletion.h).
  std::shared_ptr<snapshot::deletion::DeletionManager> snapshot_deletions;
  // "media": the thumbnail and streaming managers' per-drive gates (include
  // internal/thumbnail/thumbnail.h, internal/streaming/streaming.h).
  std::shared_ptr<thumbnail::Manager> thumbnails;
  std::shared_ptr<pkg::thumbnail::Generator> thumbnail_generator;  // the thumbnail manager's
  std::shared_ptr<streaming::Manager> streaming;
  // "m365backup": the Microsoft 365 backup service (include
  // pkg/protect/m365backup/service/service.h); its routes are built by "api".
  std::shared_ptr<m365backup::service::Service> m365_backup;
  // The same service for entries built before it (the encryption estimate): read while
  // serving, set by "m365backup"; null on a console without it.
  std::shared_ptr<std::shared_ptr<m365backup::service::Service>> m365_backup_slot =
      std::make_shared<std::shared_ptr<m365backup::service::Service>>();
  // "photobackup": the photo backup manager, the upload store's finalize hook and the
  // upload completion's indexer (include internal/photobackup/photobackup.h).
  std::shared_ptr<photobackup::Manager> photo_backup;
  // Its routes' announcement of a made backup folder (activity and resource notice);
  // "api" hands it to the photo backup routes.
  std::function<void(const pellix::Context&, const model::User&, const std::string& name)> photo_backup_folder_created;
  // What runs after a configuration restore, in table order.
  std::vector<PostRestoreStep> post_restore;
  // The application features (whether the console can serve iSCSI, decided once), made by
  // the first entry that asks: "iscsi", else "systemapi" (include internal/features/features.h).
  std::shared_ptr<features::AppFeatures> app_features;
  // "iscsi": the iSCSI target service, the no-op form on consoles that cannot serve
  // iSCSI (include internal/iscsi/service.h).
  std::shared_ptr<iscsi::ISCSIService> iscsi;
  // The iSCSI service as "storage", built before it, meets it: the pools' overview and usage
  // read their LUNs through this slot while serving; "iscsi" fills it. Empty: no LUNs.
  std::shared_ptr<std::shared_ptr<iscsi::ISCSIService>> iscsi_slot =
      std::make_shared<std::shared_ptr<iscsi::ISCSIService>>();
  // "snapshots": what a personal drive's update does to its snapshot setting (user name,
  // the profile's quota and switch); "users" puts it first in the user service's list.
  std::function<pellix::Status(const std::string& username, std::int64_t quota, bool enable)> snapshot_drive_update;
  // "alarms": the console alarm manager's side in the daemon, and the e-mails of other
  // subsystems (include internal/alarm/alarm.h).
  std::shared_ptr<alarm::Manager> alarms;
  // "instantsupport": the issue manager; null unless instantSupport.enabled.
  std::shared_ptr<instantsupport::Manager> instant_support;
  // "alarms": the console's per-user alarm interface (include internal/alarm/userdefault.h).
  std::shared_ptr<alarm::UserDefaultSettingHandler> alarm_user_defaults;
  // "trashcan": the drives' trash expiry and usage (include internal/trashcan/trashcan.h).
  std::shared_ptr<trashcan::Manager> trash;
  // The SMB recycle bin as the shared drives meet it before it is built: read by
  // "shareddrives" while serving, set by "recycle" (include internal/recycle/recycle.h).
  std::shared_ptr<std::shared_ptr<recycle::Manager>> recycle_slot = std::make_shared<std::shared_ptr<recycle::Manager>>();
  // The retention (WORM) daemon as the entries before "worm" meet it: read while serving
  // (the shared drives' quiescer, the pool-deletion gate), set by "worm"; empty without
  // the configuration service, when drives are neither quiesced nor gated on a rebuild.
  std::shared_ptr<std::shared_ptr<worm::Daemon>> worm_slot = std::make_shared<std::shared_ptr<worm::Daemon>>();
};

using Entry = subsystem::Entry<Wiring>;

// Every subsystem of the daemon, in start order.
const std::vector<Entry>& Table();

// One factory per wiring file.
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewStorageKind(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewTVDC(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewSystemEvents(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewAlarms(Wiring& w);
// Where the token key pair lives when "auth" names no files (under hostRoot).
inline constexpr std::string_view kDefaultJWTPublicKey = "/srv/.tavix-drive/auth/jwt-public.pem";
inline constexpr std::string_view kDefaultJWTPrivateKey = "/srv/.tavix-drive/auth/jwt-private.pem";
// The key of shadow-account passwords when "secretPassword" names no file (under hostRoot).
inline constexpr std::string_view kDefaultSecretPasswordKey = "/srv/.tavix-drive/auth/secret-password.key";
// The device key the saved pool-password cache is sealed with: outside every pool.
inline constexpr std::string_view kDefaultCacheDeviceKey = "/srv/.tavix-drive/encryption/cache-device.key";
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewAuth(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewFeedHandlers(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewConsoleFeeds(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewServicePath(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewStorageService(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewStorageEvents(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewServers(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewIdentity(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewStrChecker(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewGroups(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewDrives(Wiring& w);
// The group lookup of the wiring; no groups before the entry "groups" (include
// internal/drives/permission.h).
std::shared_ptr<const drives::GroupLookup> GroupsOf(const Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewNotifications(Wiring& w);
// Pushes an event whose body its producer built to one user's web clients (through
// "notifications"; logged to `log` before that entry exists).
std::function<void(const std::string& event, const std::string& user_id, boost::json::object data)> UserNotifier(
    Wiring& w, pellix::logger::LoggerPtr log);
// What the shared drives' connection and pool helpers work with: the wiring's database,
// configuration service and shared-drive manager, the drive user and the storage kind,
// logging on `topic` (include internal/shareddrive/default_drive.h).
shareddrive::Env SharedDriveEnv(Wiring& w, std::string_view topic);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewSharedDrives(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewDedup(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewWorm(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewTrashcan(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewRecycle(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewMedia(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewEncryptionMode(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewEncryptor(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewEncryption(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewPoolEncryption(Wiring& w);
// A configuration with none of the pool encryption keys (accessToken, password, kvstore).
inline constexpr pellix::Sentinel kPoolEncryptionNotConfigured{"no accessToken, password or kvstore settings in \"encryption\"",
                                                           pellix::Kind::kNotFound};
// The section "encryption" of the pool encryption manager; kPoolEncryptionNotConfigured
// when none of its keys is there, else an error naming what is missing or unusable (a key
// file absent, a folder setting that is not a plain folder), which stops the start.
pellix::Result<encryption::storage::Settings> PoolEncryptionSettings(const brevane::application::Config& root);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewEncryptionMigration(Wiring& w);
// Whether the shared drive of that id is encrypted and locked now; false for a drive that
// is unknown or has no data folder. Needs no encryptor.
std::function<pellix::Result<bool>(const boost::uuids::uuid& id)> SharedDriveLocked(
    std::shared_ptr<pellix::database::Service> db);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewSnapshots(Wiring& w);
// The snapshot routes' lock of a drive before its restore and its unlock after, by the
// drive lock the slot holds when they run; an empty slot locks nothing.
api::snapshots::DriveLocker SnapshotDriveLocker(std::shared_ptr<std::shared_ptr<encryption::storage::DriveLocker>> slot);
// The snapshot manager's settings from the section "snapshot", with the built-in schedule
// overview window (7 days back, 30 ahead), ceilings (31 days each) and busy-day threshold (1).
snapshot::ManagerConfig SnapshotManagerConfig(const brevane::application::Config& cfg);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewFileServices(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewStorageClean(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewFileActivity(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewSupportFile(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewMessageBox(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewMessageStream(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewFileSharing(Wiring& w);
// The removal of a trashed item's share links (and of the links below it), run by every
// move into the trash before it is answered; null without the share-link manager.
drivetrash::TrashedHook TrashedLinksRemover(Wiring& w);
// The share-link routes of signed-in users, built by "api" once the event brokers exist.
std::map<std::pair<std::string, std::string>, std::function<void(api::tree::Context&)>> FileSharingRoutes(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewStorageManager(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewSubvolCleaner(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewUsers(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewDirectory(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewSidMapper(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewACL(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewSMBAudit(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewPhotoBackup(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewUploads(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewFileService(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewIdentityPublisher(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewArchives(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewCleanup(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewEvents(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewSystemAPI(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewInstantSupport(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewFirmwareHooks(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewISCSI(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewAPI(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewTelemetry(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewAnalytics(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewUsageStats(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewCloudBackup(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewCloudBackupAPI(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewM365BackupAPI(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewRemoteBackup(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewM365Backup(Wiring& w);
// The uid NFS clients are mapped to: the configured "nfsUserId", or the usual 977 when the
// setting is absent (0 would make root the anonymous user).
[[nodiscard]] std::uint32_t NFSUserID();
// The repair of shared-drive folders that NFS clients left unreadable: entries of the
// NFS user ("nfsUser", owning the folder; uid NFSUserID()) get group access back.
[[nodiscard]] std::shared_ptr<const drives::NFSPermissionRepair> NFSPermissionRepairOf();
// The daily usage report's schedule, `analytics.report.schedule`, with "@daily" replaced
// by a time of day of this console's own (from its application id).
[[nodiscard]] std::string AnalyticsReportSchedule(Wiring& w);

// True while at least one storage pool is provisioned; without the pool manager, absent.
std::function<bool()> StorageReady(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewConfigBackup(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewDelayInit(Wiring& w);

}  // namespace tavix::cmd::subsystems
