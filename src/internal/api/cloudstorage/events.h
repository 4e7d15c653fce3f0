// The daemon's reaction to the cloud-storage application events the console core posts
// (a changed subscription or quota, a rotated or revoked key, a transferred host, a
// completed owner transfer): each starts one background re-sync of the cloud-storage
// client and, for the events clients must hear of (and after every failed re-sync),
// tells the administrators' clients which event happened.
//
//   CloudStorageEvents events({.log = log, .resync = resync, .notify = notify});
//   bool handled = events.Handle("cloudstorage.quota.changed");  // returns at once
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pellix/thread/reaper.h"

namespace tavix::api::cloudstorage {

// Whether the event is a cloud-storage event, and whether clients hear of it after the
// re-sync; nullopt for any other name.
[[nodiscard]] std::optional<bool> CloudStorageEventNotifies(std::string_view name);

// Required: log, report_m365, notify (Check, when the events are made); the others say what their
// absence means.
struct EventDeps {
  pellix::logger::LoggerPtr log;
  // Drops the cached cloud answers and renews the object-store credentials; null: none.
  std::function<pellix::Status(const pellix::Context&)> resync;
  // Reports every Microsoft 365 task to the cloud (before "cloudstorage.host.transferred" is
  // re-synced).
  std::function<void()> report_m365;
  // Pushes the cloud-storage status notification of the event to the connected clients.
  std::function<void(const std::string& event)> notify;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("api::cloudstorage::EventDeps", {PX_MEMBER(log), PX_MEMBER(report_m365), PX_MEMBER(notify)});
  }
};

class CloudStorageEvents {
 public:
  explicit CloudStorageEvents(EventDeps deps);
  // Stops and waits.
  ~CloudStorageEvents();
  CloudStorageEvents(const CloudStorageEvents&) = delete;
  CloudStorageEvents& operator=(const CloudStorageEvents&) = delete;

  // True when the name is a cloud-storage event; its reaction has started then.
  bool Handle(const std::string& name);
  // Waits for the reactions started so far (tests).
  void Wait();
  // Ends the re-syncs running now, waits for them; later events are only logged.
  void Stop();

 private:
  EventDeps deps_;
  std::mutex mu_;
  bool stopped_ = false;
  std::pair<pellix::Context, pellix::CancelFunc> life_;
  pellix::thread::Reaper tasks_;
};

}  // namespace tavix::api::cloudstorage
