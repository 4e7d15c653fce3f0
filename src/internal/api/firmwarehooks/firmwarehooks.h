// The console firmware's volume hooks and the loopback listener that carries them.
// Around a USB volume's mount and unmount the drive records are brought in line with the
// attached storage and the drives' users told; before a pool volume is unmounted the
// daemon lets go of what it holds there (Microsoft 365 databases, WORM sweeps, LUNs, NFS
// exports, its own open files) and afterwards puts its file services back.
//
//   POST /firmware-hooks/usbvolume/mount-bottom   {"volumes": [...], "media_type": "usb", "mount_opts": [...]}
//   POST /firmware-hooks/usbvolume/umount-top, /usbvolume/umount-bottom
//   POST /firmware-hooks/volume/umount-top, /volume/umount-bottom
//
// The listener serves nothing else, only to loopback callers without "X-Forwarded-For"
// or "X-UserId", with small header and body limits.
#pragma once

#include "pellix/required.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/usb/usb.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/executor/executor.h"
#include "pellix/http/http.h"
#include "pellix/logger/logger.h"
#include "tavix-drive-config/client/types.h"

namespace brevane::service::http {
class Engine;
}

namespace tavix::api::firmwarehooks {

inline constexpr std::string_view kDefaultAddress = "127.0.0.1:16081";
// Largest hook body read.
inline constexpr std::size_t kMaxBody = 64 * 1024;

// The hook body.
struct MountHookArgs {
  std::vector<std::string> volumes;
  std::string media_type;
  std::vector<std::string> mount_opts;
};
// The body as the firmware sends it; an error when it is no object of that shape.
[[nodiscard]] pellix::Result<MountHookArgs> ParseArgs(std::string_view body);

// The pool of a volume path ("/volume/p1/.srv" is "p1"); an error when it is not one safe
// path segment.
[[nodiscard]] pellix::Result<std::string> PoolIDOf(std::string_view volume);

// One realtime notification: its event name, its recipients and its body {"id": drive}.
struct Notification {
  std::string event;
  std::vector<std::string> user_ids;
  std::string drive_id;
};
// One system event of a USB drive: the legacy type and the catalogue name, and the drive
// (empty for "usbDriveNotRecognized").
struct USBEvent {
  std::string legacy_type;
  std::string catalogue;
  std::string drive_id, drive_name;
};
struct DriveFacts {
  std::string name, status;
};

// The WORM quiescer of the shared drives.
struct WormQuiescer {
  // The pool's WORM drives (id and data path).
  std::function<pellix::Result<std::vector<std::pair<std::string, std::string>>>(const pellix::Context&, const std::string& pool)>
      pool_drives;
  std::function<pellix::Status(const pellix::Context&, const std::string& drive_id, const std::string& data_path)> quiesce;
  std::function<void(const std::string& drive_id)> resume;
};

inline constexpr pellix::Sentinel kISCSINotSupported{"iSCSI functionality is not supported on this system",
                                                 pellix::Kind::kUnavailable};

// Required: log, query_drives, ensure_services_state, volume_unmounted (Check). The others
// are set only where the console has what they reach, each as its comment says.
struct Deps {
  pellix::logger::LoggerPtr log;  // required
  std::function<usb::SyncResult(const pellix::Context&)> sync_usb;
  std::function<pellix::Result<std::map<std::string, DriveFacts>>(const pellix::Context&, const std::vector<std::string>& ids)>
      query_drives;
  std::function<pellix::Result<std::vector<std::string>>(const pellix::Context&, const std::string& drive_id)> drive_user_ids;
  std::function<void(const pellix::Context&, const std::vector<Notification>&)> notify_clients;
  std::function<void(const pellix::Context&, const USBEvent&)> report_event;
  std::function<pellix::Status()> sync_drive_admins;  // "usb" drives; empty: skipped
  // The remote backup's OnUSBDriveEjected; empty until it exists.
  std::function<void(const pellix::Context&, const std::vector<std::string>& drive_ids)> on_usb_ejected;
  // The Microsoft 365 backup's UnmountTop; empty until it exists.
  std::function<void(const pellix::Context&, const std::string& pool)> m365_unmount_top;
  // The iSCSI service's UnmountLUNsByPoolID; empty counts as not supported.
  std::function<pellix::Status(const pellix::Context&, const std::string& pool)> unmount_luns;
  std::shared_ptr<const WormQuiescer> worm;  // null until it exists
  // The configuration service's NFS exports.
  std::function<pellix::Result<std::vector<drive_config::client::NFSExportConfig>>(const pellix::Context&)> nfs_list;
  std::function<pellix::Status(const pellix::Context&, const std::vector<drive_config::client::NFSExportConfigRef>&)> nfs_delete;
  std::function<pellix::Status(const pellix::Context&, const drive_config::client::NFSExportConfig&)> nfs_restore;
  // The file-service registry's EnsureServicesState, run at a pool volume's
  // umount-bottom; required.
  std::function<pellix::Status(const pellix::Context&)> ensure_services_state;
  // Told at a pool volume's umount-bottom, of each pool named ("" when none is): what the
  // daemon kept off the volume while it went down may come back; required.
  std::function<void(const std::string& pool)> volume_unmounted;
  // The daemon's own descriptors under a path; WaitForFDsReleased when empty.
  std::function<pellix::Status(const pellix::Context&, const std::string& path)> wait_fds;
  std::chrono::milliseconds recheck_delay = std::chrono::seconds(10);
  std::chrono::milliseconds fd_wait = std::chrono::seconds(5);

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("firmwarehooks::Deps", {PX_MEMBER(log), PX_MEMBER(query_drives),
                                                          PX_MEMBER(ensure_services_state), PX_MEMBER(volume_unmounted)});
  }
};

class Hooks {
 public:
  explicit Hooks(Deps d);
  ~Hooks();
  // The hook router: the five routes, 404 for anything else, behind the caller guard.
  pellix::http::Handler Handler();
  // The fan-out of a USB synchronisation: notifications, system events and the drive
  // administrators' assignments, on background tasks.
  void HandleUSBDriveSyncResultEvents(const usb::SyncResult& r);
  // Cancels the background tasks and waits for them.
  void Stop();

 private:
  struct Answer {
    int status = 200;
    std::string message;  // the envelope's message when not 200
    std::string cause;    // logged
  };
  Answer USBMountBottom(const pellix::Context& ctx, const MountHookArgs& a);
  Answer USBUmountTop(const pellix::Context& ctx, const MountHookArgs& a);
  Answer USBUmountBottom(const pellix::Context& ctx, const MountHookArgs& a);
  Answer VolUmountTop(const pellix::Context& ctx, const MountHookArgs& a);
  Answer VolUmountBottom(const pellix::Context& ctx, const MountHookArgs& a);
  void Notify(const pellix::Context& ctx, const std::string& event, const std::vector<std::string>& ids);
  void SystemEvents(const pellix::Context& ctx, const usb::SyncResult& r);
  void RecheckNotRecognized(const pellix::Context& ctx, std::vector<std::string> ids);
  void QuiesceWorm(const std::string& pool);
  void ResumeWorm(const std::string& pool);
  void Go(std::string_view what, std::function<void(const pellix::Context&)> task);

  Deps d_;
  pellix::executor::Pool pool_;
  pellix::executor::TaskGroup tasks_;
};

// The listener on its own address ("host:port"); Start binds and serves, Stop closes it
// and waits for the requests under way.
class Listener {
 public:
  Listener(std::string address, pellix::http::Handler handler, pellix::logger::LoggerPtr log);
  ~Listener();
  [[nodiscard]] pellix::Status Start();
  void Stop();
  std::uint16_t port() const;

 private:
  std::string address_;
  pellix::http::Handler handler_;
  pellix::logger::LoggerPtr log_;
  std::unique_ptr<brevane::service::http::Engine> engine_;
};

}  // namespace tavix::api::firmwarehooks
