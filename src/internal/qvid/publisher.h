// The identity publisher: tells the console's identity service, through the message
// box, when the SMB credentials its clients use may have changed: for the whole console
// (storage readiness, the daemon coming up) or for some users (their shadow accounts
// reset or removed, their status or personal drive changed). Sends that fail are logged
// and not retried.
//
// Storage readiness is a state of 0 (before the start-up announcement), 1 (no pool
// provisioned) or 2 (at least one), changed by compare-and-swap, so racing pool callbacks
// announce each transition once.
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
#include "internal/shadowuser/shadowuser.h"
#include "internal/userservice/hooks.h"
#include "pellix/context.h"
#include "pellix/logger/logger.h"

namespace tavix::qvid {

inline constexpr std::string_view kGlobalCredentialUpdated = "drive_identity_global_credential_updated";
inline constexpr std::string_view kUserCredentialUpdated = "drive_identity_user_credential_updated";

struct Options {
  pellix::logger::LoggerPtr log = pellix::logger::Discard();
  // Sends one event through the message box.
  std::function<pellix::Status(const brevane::messagebox::MessageBoxEvent&)> send;
  // Its change feed is followed while the publisher lives; may be null.
  std::shared_ptr<shadowuser::Manager> shadow;
  // Whether at least one storage pool is provisioned.
  std::function<bool()> any_pool_provisioned;
  // The console's applications (the cloud-API manager).
  std::function<pellix::Result<std::vector<brevane::cloudapi::ConsoleApplication>>(const pellix::Context&)> console_applications;
  // The user id of a login name (for personal-drive changes).
  std::function<pellix::Result<model::Uuid>(const std::string& username)> user_id_of;
  std::chrono::milliseconds start_delay{std::chrono::seconds(5)};
  std::chrono::milliseconds start_poll{std::chrono::seconds(1)};
};

class Publisher : public std::enable_shared_from_this<Publisher> {
 public:
  static std::shared_ptr<Publisher> New(Options options);
  ~Publisher();

  // Unregisters from the shadow feed and stops the start-up announcement.
  void Stop();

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

 private:
  explicit Publisher(Options options) : o_(std::move(options)) {}
  void Send(std::string_view reason, std::string_view name, boost::json::value data, std::string_view failure);

  Options o_;
  std::atomic<int> readiness_{0};
  pellix::observer::subscriber::SubscriberPtr<shadowuser::UpdateUserEvent> shadow_sub_;
  std::mutex mu_;  // guards starter_
  std::jthread starter_;
};

}  // namespace tavix::qvid
