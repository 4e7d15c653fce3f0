// The identity publisher: tells the console's identity service, through the message
// box, when the SMB credentials its clients use may have changed: for the whole console
// (storage readiness, the daemon coming up) or for some users (their shadow accounts
// reset or removed, their status or personal drive changed). Sends that fail are logged
// and not retried.
//
// Storage readiness is a state of 0 (before the start-up announcement), 1 (no pool
// provisioned) or 2 (at least one), changed by compare-and-swap, so racing pool callbacks
// announce each transition once.
//
// The NAS record (knav.h) is published on a schedule, when the console status or its
// network changes, and with each critical event. Shared-drive changes announce the
// drive's members, former members and the managers, each on a task of the publisher's
// group, which Stop cancels and joins.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "brevane/pkg/cloudapi/cloudapi.h"
#include "brevane/pkg/messagebox/messagebox.h"
#include "internal/model/basic.h"
#include "internal/model/shared_drive.h"
#include "internal/model/sys_event.h"
#include "internal/qvid/knav.h"
#include "internal/shareddrive/event/event.h"
#include "pellix/required.h"
#include "pellix/executor/executor.h"
#include "pellix/observer/subject/subject.h"
#include "internal/shadowuser/shadowuser.h"
#include "internal/userservice/hooks.h"
#include "pellix/context.h"
#include "pellix/logger/logger.h"

namespace tavix::qvid {

inline constexpr std::string_view kGlobalCredentialUpdated = "drive_identity_global_credential_updated";
inline constexpr std::string_view kUserCredentialUpdated = "drive_identity_user_credential_updated";
inline constexpr std::string_view kKnavUpdated = "qvid_knav_updated";

// A critical event of the system log, as the NAS record carries it.
struct CriticalEvent {
  std::chrono::system_clock::time_point created_at;
  std::string event_type;
  std::string message;
};
// The system-log events that reach the identity service.
inline constexpr std::string_view kCriticalEventTypes[] = {"storageAtRisk", "storageFailed", "consoleStorageUsageLimitReached",
                                                           "consoleStorageUsageApproachingLimit"};

// Required: send, any_pool_provisioned, console_applications, user_id_of, fill_members,
// admin_ids (Check, when the publisher is made); the others say what their absence means.
struct Options {
  pellix::logger::LoggerPtr log = pellix::logger::Discard();
  // Sends one event through the message box.
  std::function<pellix::Status(const brevane::messagebox::MessageBoxEvent&)> send;
  // Its change feed is followed while the publisher lives; null where the daemon keeps no
  // shadow accounts (no configuration service): no shadow-account change is announced.
  std::shared_ptr<shadowuser::Manager> shadow;
  // Whether at least one storage pool is provisioned.
  std::function<bool()> any_pool_provisioned;
  // The console's applications (the cloud-API manager).
  std::function<pellix::Result<std::vector<brevane::cloudapi::ConsoleApplication>>(const pellix::Context&)> console_applications;
  // The user id of a login name (for personal-drive changes).
  std::function<pellix::Result<model::Uuid>(const std::string& username)> user_id_of;
  std::chrono::milliseconds start_delay{std::chrono::seconds(5)};  // tuning
  std::chrono::milliseconds start_poll{std::chrono::seconds(1)};   // tuning
  // The facts of the NAS record; a source left empty leaves its fact unknown.
  KnavSources knav;
  // Loads the member list of a drive whose event carries none.
  std::function<pellix::Status(model::SharedDrive&)> fill_members;
  // The members of the managers group.
  std::function<pellix::Result<std::vector<model::Uuid>>()> admin_ids;
  // "delayUserCredentialUpdatedEventOnSharedDriveRename": how long a renamed drive's
  // announcement waits (its share is renamed meanwhile); 0: none.
  std::chrono::milliseconds rename_delay{0};

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("qvid::Options", {PX_MEMBER(send), PX_MEMBER(any_pool_provisioned),
                                                    PX_MEMBER(console_applications), PX_MEMBER(user_id_of),
                                                    PX_MEMBER(fill_members), PX_MEMBER(admin_ids)});
  }
};

class Publisher : public std::enable_shared_from_this<Publisher> {
 public:
  static std::shared_ptr<Publisher> New(Options options);
  ~Publisher();

  // Unregisters from the shadow and shared-drive feeds, stops the start-up announcement
  // and waits for the shared-drive tasks.
  void Stop();

  // Publishes a fresh NAS record; nothing while the hardware is unknown.
  void UpdateKnavInfo(std::string_view reason);
  void PeriodicUpdateKnavInfo() { UpdateKnavInfo("periodic update"); }
  // Publishes a fresh NAS record that carries this one event.
  void PublishCriticalEvent(const CriticalEvent& event);
  // The same for a row of the system log (its creation time, event type and message);
  // a row whose event does not decode is logged and sends nothing.
  void PublishCriticalEvent(const model::SysLog& row);
  void OnConsoleStatusChanged() { UpdateKnavInfo("console status changed"); }
  // The NAS record and the global credential.
  void OnNetworkChanged();
  // Follows the shared-drive feed until Stop; the feed must outlive the publisher or its Stop.
  void OnSharedDriveChanged(pellix::observer::subject::Observable<shareddrive::event::Event>& changes);
  // What one shared-drive event announces (run on a task of its own by the feed).
  void HandleSharedDriveChange(const pellix::Context& ctx, shareddrive::event::Event event);

  void UpdateGlobalCredential(std::string_view reason);
  void UpdateUserCredentials(std::string_view reason, const std::vector<model::Uuid>& user_ids);
  // "update" and "delete" of a shadow account announce its user; "create" nothing.
  void OnShadowUserChange(const shadowuser::UpdateUserEvent& event);
  // A pool became ready or not ready.
  void OnStorageReadinessChanged();
  // Starts the start-up announcement: after the delay, once a second until the console
  // lists the application "drive", then the global credential and the readiness state.
  // The returned function stops the task and waits for it.
  std::function<void()> UpdateGlobalCredentialsOnStart();
  int ReadinessState() const { return readiness_.load(); }

  userservice::PostUserStatusUpdateFn PostUserStatusUpdate();
  userservice::PostPersonalDriveUpdateFn PostPersonalDriveUpdate();
  // The hook run after a file service's settings changed: the global credential.
  std::function<pellix::Status(std::string_view service)> PostServiceUpdate();

 private:
  explicit Publisher(Options options) : o_(std::move(options)) {}
  void Send(std::string_view reason, std::string_view name, boost::json::value data, std::string_view failure);
  void SendLogged(std::string_view line, std::string_view name, boost::json::value data, std::string_view failure);

  Options o_;
  std::atomic<int> readiness_{0};
  pellix::observer::subscriber::SubscriberPtr<shadowuser::UpdateUserEvent> shadow_sub_;
  std::mutex mu_;  // guards starter_ and drive_feed_
  std::jthread starter_;
  pellix::observer::subject::Observable<shareddrive::event::Event>* drive_feed_ = nullptr;
  pellix::observer::subscriber::SubscriberPtr<shareddrive::event::Event> drive_sub_;
  pellix::executor::TaskGroup drive_tasks_{pellix::executor::Shared("qvid")};
};

}  // namespace tavix::qvid
