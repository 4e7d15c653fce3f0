// The Microsoft 365 backup service as the start-up builds it: its settings (sections
// "m365backup", "ffmpeg" and "driveCloud") and the adapters through which the daemon's
// pool encryption manager, event center and pools meet it. Built by the entry
// "m365backup" (m365_backup.cpp).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "brevane/application/config.h"
#include "pellix/error.h"

namespace tavix::drive_config::client {
class Client;
}

namespace tavix::cmd::subsystems {

struct M365BackupSettings {
  int item_worker_concurrency = 0;   // "m365backup.itemWorkerConcurrency"; 0: the service's 4
  int task_backup_concurrency = 0;   // "m365backup.taskBackupConcurrency"; 0: 5
  int task_restore_concurrency = 0;  // "m365backup.taskRestoreConcurrency"; 0: 5
  std::string ffmpeg_path;           // "ffmpeg.path"
  std::string ffprobe_path;          // "ffmpeg.ffprobePath"
  std::string drive_cloud_url;       // "driveCloud.baseURL"; empty: chosen by the device environment
  // "m365backup.credentialKeyFile": the installation's value the tenants' stored
  // credentials are sealed under; made on first start. Relative to the host root.
  std::string credential_key_file = "/srv/.tavix-drive/m365backup/credential.key";
  // "m365backup.graphRoot", "m365backup.identityRoot": where Graph and the identity
  // platform are reached (scheme and host, an "http://" or "https://" address); the
  // public cloud's when absent.
  std::string graph_root = "https://graph.microsoft.com";
  std::string identity_root = "https://login.microsoftonline.com";
  // "m365backup.runtimeDir": the daemon-owned folder (0700) of the HLS cache and of the
  // file-system view's mount points. Relative to the host root.
  std::string runtime_dir = "/run/tavix-drive/m365backup";
  static pellix::Result<M365BackupSettings> From(const brevane::application::Config& root);
};

// How the backup's folders on a pool are made: through the configuration service, owned
// by `user`; a folder that is there already (every start after the first) is kept.
std::function<pellix::Status(const std::filesystem::path&)> M365CreatePath(
    std::shared_ptr<drive_config::client::Client> tvdc, std::string user);

}  // namespace tavix::cmd::subsystems
