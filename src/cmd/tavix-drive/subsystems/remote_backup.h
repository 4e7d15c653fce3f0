// The remote backup feature as the start-up builds it: its settings (section
// "remoteBackup") and the managers it hands to the routes and to the configuration
// restore. Built by the entry "remotebackup" (remote_backup.cpp).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "brevane/application/config.h"
#include "internal/remotebackup/clean.h"
#include "pellix/error.h"
#include "pellix/thread/reaper.h"

namespace tavix::pkg::rclone {
class RcloneClient;
}
namespace tavix::oauth2 {
class ConfigManager;
}
namespace tavix::model {
class AccountCredentialCryptor;
}
namespace tavix::rsyncclient {
class Client;
class CredentialStore;
}
namespace tavix::rsync {
class Backend;
class RsyncService;
}
namespace tavix::remotebackup {
class TaskManager;
class BackupScheduleManager;
class CleanManager;
class LocalDestinationManager;
class RemoteConfigManager;
class RemoteDirOperator;
class RemoteStorageManager;
class SMBServerManager;
class XQSBackend;
class OAuth2ServerManagerProvider;
class S3Provider;
namespace account {
class AccountManager;
}
namespace rcloneadapter {
class RcloneClientAdapter;
}
namespace knav {
class CommManager;
}
}  // namespace tavix::remotebackup

namespace tavix::xqsbackup {
class Service;
}

namespace tavix::cmd::subsystems {

struct RemoteBackupSettings {
  brevane::application::Config section;  // "remoteBackup" as a whole
  std::string rclone_address;            // "rclone.socketAddress": the remote-control daemon, "127.0.0.1:5572"
  std::string rclone_user;               // "rclone.user"
  std::string rclone_password;           // read from "rclone.credentialsFile" (a secret: never logged)
  bool rclone_password_in_config = false;  // read from the old key "rclone.password" instead
  std::chrono::nanoseconds rclone_dial_timeout{0};  // "rclone.dialTimeout"; zero: none
  std::string token_key_path;            // "oauth2.tokenKey": the file of the accounts' credential key
  std::chrono::nanoseconds idle_cleanup_after{std::chrono::hours(14 * 24)};  // "account.idleCleanupAfter"; not positive: 14 days
  std::chrono::nanoseconds storage_connection_timeout{0};  // "storage.connectionTimeout"
  std::string rsync_known_hosts_path;     // "rsync.knownHostsPath": the SSH known-hosts file of rsync pulls
  int rsync_conn_timeout_sec = 0;         // "rsync.connTimeoutSec"
  remotebackup::CleanConfig clean;        // "clean.*"
  int sched_overview_max_past = 31;       // "scheduleOverview.maxPastDays"
  int sched_overview_max_future = 31;     // "scheduleOverview.maxFutureDays"
  int sched_overview_past = 7;            // "scheduleOverview.pastDays"
  int sched_overview_future = 30;         // "scheduleOverview.futureDays"
  // The maintenance jobs' calendar texts; empty: no job.
  struct Schedules {
    std::string check_task_runs;  // "checkTaskRuns.schedule"
    std::string clean;            // "clean.schedule"
    std::string account_status;   // "account.statusCheckSchedule"
  } schedules;
  static pellix::Result<RemoteBackupSettings> From(const brevane::application::Config& root);
};

// What the entry builds; the routes and the restore steps take their managers from it.
// Required: none (what the entry builds, not what it is given: a part it does not build
// on this console stays null).
struct RemoteBackupParts {
  std::shared_ptr<pkg::rclone::RcloneClient> rclone;
  std::shared_ptr<model::AccountCredentialCryptor> cryptor;
  std::shared_ptr<oauth2::ConfigManager> oauth2_config;
  std::shared_ptr<remotebackup::account::AccountManager> accounts;
  std::shared_ptr<remotebackup::rcloneadapter::RcloneClientAdapter> oauth2_adapter;
  std::shared_ptr<remotebackup::rcloneadapter::RcloneClientAdapter> s3_adapter;
  std::shared_ptr<remotebackup::knav::CommManager> knav;
  std::shared_ptr<remotebackup::LocalDestinationManager> local;
  std::shared_ptr<remotebackup::RemoteConfigManager> remotes;
  std::shared_ptr<remotebackup::RemoteDirOperator> dirs;
  std::shared_ptr<remotebackup::RemoteStorageManager> storage;
  std::shared_ptr<remotebackup::SMBServerManager> smb;
  std::shared_ptr<remotebackup::OAuth2ServerManagerProvider> oauth2;
  std::shared_ptr<remotebackup::S3Provider> s3;
  std::shared_ptr<rsyncclient::Client> rsync_client;
  std::shared_ptr<rsyncclient::CredentialStore> rsync_creds;  // shared by the backend and the routes
  std::shared_ptr<rsync::Backend> rsync;
  std::shared_ptr<rsync::RsyncService> rsync_service;  // null without the configuration service
  // The owner-id migrations the pools' readiness starts; joined at the stop.
  std::shared_ptr<pellix::thread::Reaper> rsync_jobs = std::make_shared<pellix::thread::Reaper>();
  std::shared_ptr<remotebackup::BackupScheduleManager> schedules;
  std::shared_ptr<remotebackup::TaskManager> tasks;
  std::shared_ptr<remotebackup::CleanManager> clean;
  // The run backend of cloud-storage tasks over the cloud backup service's writer; both
  // null without the service.
  std::shared_ptr<xqsbackup::Service> cloud_backup;
  std::shared_ptr<remotebackup::XQSBackend> xqs;
  // The stop of the resumer of cloud-storage runs cut short by the last stop (waits for
  // the runs it resumed); empty without the cloud-storage backend.
  std::function<void()> xqs_resumer_stop;
};

}  // namespace tavix::cmd::subsystems
