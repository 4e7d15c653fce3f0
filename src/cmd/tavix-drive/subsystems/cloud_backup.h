// The maker's cloud storage and the cloud backup service as the start-up builds them:
// their settings (sections "cloudStorage", "tavcore", "xqsBackup", "driveCloud" and the
// error-list folder of "remoteBackup") and what the later entries take from them. Built
// by the entry "cloudbackup" (cloud_backup.cpp).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brevane/application/config.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/acl/types.h"
#include "internal/xqsbackup/restore_walk.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::xqs {
class CloudAPIClient;
class CloudStorage;
namespace b2 {
class LazyClient;
}
}  // namespace tavix::xqs
namespace tavix::xqsbackup {
class Service;
}

namespace tavix::cmd::subsystems {

struct CloudBackupSettings {
  bool configured = false;         // the section "cloudStorage" is present
  std::string api_base_url;        // "cloudStorage.apiBaseURL"; empty: chosen by the device environment
  std::string tavcore_addr;        // "http://" + "tavcore.host"
  std::string drive_cloud_url;     // "driveCloud.baseURL"; empty: chosen by the device environment
  std::chrono::nanoseconds meta_timeout{0};     // "xqsBackup.cloud.metaTimeout"; 0: 30 s
  std::chrono::nanoseconds request_timeout{0};  // "xqsBackup.cloud.requestTimeout"; 0: 30 min
  int credential_refresh_days = 0;  // "xqsBackup.cloud.credentialRefreshIntervalDays"; 0 or less: none
  int blob_pool_workers = 0;        // "xqsBackup.blobPoolWorkers"; 0: 4
  int tree_pool_workers = 0;        // "xqsBackup.treePoolWorkers"; 0: 8
  int file_pool_workers = 0;        // "xqsBackup.filePoolWorkers"
  int max_concurrent_restorations = 0;  // "xqsBackup.maxConcurrentRestorations"
  int archive_workers = 0;              // "xqsBackup.archiveWorkers"; 0: 2
  std::string error_log_dir;        // "remoteBackup.syncTaskWorker.exportLogDir"
  // "xqsBackup.cloud.standInAuthorizeURL": a local stand-in of the object store (tests
  // only): its native API's authorisation address, http on a loopback host; when set, the
  // store endpoint the cloud API hands out may be http on a loopback host too.
  std::string stand_in_authorize_url;
  // Refuses a service address the console's device token would travel to unless it is
  // https, or http on a loopback host.
  static pellix::Result<CloudBackupSettings> From(const brevane::application::Config& root);
};

// What the entry builds; every member is null without cloud storage.
struct CloudBackupParts {
  std::shared_ptr<xqs::CloudAPIClient> api;
  std::shared_ptr<xqs::b2::LazyClient> lazy;
  std::shared_ptr<xqs::CloudStorage> storage;  // the lazy client
  std::shared_ptr<xqsbackup::Service> service;  // also null when its construction failed
};

// The drive a cloud restore placed items in, as their ACL rebase reads it.
struct RestoredDrive {
  model::Uuid id{};
  bool acl_managed = false;  // a shared drive under advanced ACLs
  std::string data_root;     // the data path of its "/"
};

// Brings what a cloud restore placed in a drive in line with the advanced ACLs of its new
// place: the topmost targets (one below another is covered by it, whichever comes first)
// keep their explicit entries and inherit anew, by `rebase` of their in-drive path ("" for
// the drive's own folder).
// Nothing happens on a drive without advanced ACLs. A target outside the drive's data
// root is refused; a failed target is logged and the others are still rebased; the first
// failure is returned.
[[nodiscard]] pellix::Status RebaseRestoredPaths(
    const pellix::Context& ctx, const std::vector<xqsbackup::RebaseTarget>& targets, const RestoredDrive& drive,
    const std::function<pellix::Status(const pellix::Context&, const acl::Ref&)>& rebase,
    const pellix::logger::LoggerPtr& log);

// RebaseRestoredPaths for the drive of that id as the drive facade reads it, through the
// advanced ACL service: what a restore or a backup run wrote there inherits anew.
[[nodiscard]] pellix::Status RebaseCopiedPaths(const pellix::Context& ctx, const drives::Drives& drives,
                                               const std::shared_ptr<acl::CoreService>& acl,
                                               const std::vector<xqsbackup::RebaseTarget>& targets,
                                               const model::Uuid& drive_id, const pellix::logger::LoggerPtr& log);

// After a configuration restore the configuration of every cloud backup task is pushed to
// the cloud again ("cloud backup configurations"), without waiting for the push. Added only
// when the service exists; a service without a configuration syncer (built without
// drives) pushes nothing. The step holds the syncer weakly.
void AddCloudBackupRestoreStep(std::vector<PostRestoreStep>& steps, const std::shared_ptr<xqsbackup::Service>& service);

}  // namespace tavix::cmd::subsystems
