// The "file.shareLink.change" event type: a client is told the path of every item whose
// share link was created, changed or deleted on a drive it may view. The share-link
// routes publish on the broker; the dispatch (one run at a time, on the shared timer)
// hands each event to the subscriptions whose user may view its drive, without waiting
// on any client.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "internal/api/events/events.h"
#include "internal/api/events/subscriptions.h"
#include "pellix/executor/timer.h"

namespace tavix::api::events {

inline constexpr std::string_view kShareLinkChange = "file.shareLink.change";
// Events published and not yet dispatched; beyond it the oldest are dropped (logged).
inline constexpr std::size_t kShareLinkBacklog = 1024;

struct ShareLinkEvent {
  std::string action;  // "created", "updated" or "deleted"
  std::string drive_id;
  std::string path;  // in-drive
};

class ShareLinkEvents {
 public:
  using MayView =
      std::function<pellix::Result<bool>(const pellix::Context&, const brevane::auth::User&, const std::string& drive_id)>;
  ShareLinkEvents(pellix::logger::LoggerPtr log, MayView may_view);
  // Stop().
  ~ShareLinkEvents();
  ShareLinkEvents(const ShareLinkEvents&) = delete;
  ShareLinkEvents& operator=(const ShareLinkEvents&) = delete;

  void Publish(ShareLinkEvent event);
  // The maker of a session's "file.shareLink.change" manager, for the channel's table.
  [[nodiscard]] NewManager Factory();
  // Ends the dispatching (waiting for a delivery under way); nothing is delivered afterwards.
  void Stop();


 private:
  // Delivers the queued events, on the shared timer.
  void Run();

  pellix::logger::LoggerPtr log_;
  MayView may_view_;
  std::mutex mu_;
  std::deque<ShareLinkEvent> queue_;
  SubscriptionSet subs_;
  bool stopped_ = false;
  pellix::executor::Ticker dispatcher_;  // last: stopped first
};

}  // namespace tavix::api::events
