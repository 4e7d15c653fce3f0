// The "file.shareLink.change" event type: a client is told the path of every item whose
// share link was created, changed or deleted on a drive it may view, as {"path": "/..."}
// (the action and the drive are not sent). The share-link routes publish on the broker
// made at start; each session that subscribes reads it through one broker subscription
// (see brokerfeed.h), and an event goes only to sessions whose user may view its drive. A
// session whose user's rights cannot be read for an event gets the stream's "error"
// message instead, and subscribes again.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "brevane/pkg/auth/auth.h"
#include "internal/api/events/brokerfeed.h"
#include "internal/api/events/events.h"
#include "pkg/events/broker.h"

namespace tavix::api::events {

inline constexpr std::string_view kShareLinkChange = "file.shareLink.change";

// What happened to the share link of one place.
struct FileSharingEvent {
  std::string action;  // "created", "updated" or "deleted"
  std::string drive_id;  // the shared drive, or the personal drive's storage profile
  std::string path;      // in-drive
};
using FileSharingEvents = ::tavix::events::Broker<FileSharingEvent>;

class ShareLinkEvents {
 public:
  using MayView =
      std::function<pellix::Result<bool>(const pellix::Context&, const brevane::auth::User&, const std::string& drive_id)>;
  // `pool` (the shared pool "events" when null) outlives this.
  ShareLinkEvents(pellix::logger::LoggerPtr log, std::shared_ptr<FileSharingEvents> broker, MayView may_view,
                  pellix::executor::Pool* pool = nullptr);

  // The maker of a session's "file.shareLink.change" manager, for the channel's table.
  [[nodiscard]] NewManager Factory() const { return feed_->Factory(); }
  // Waits for the deliveries under way; nothing is delivered afterwards.
  void Stop() { feed_->Stop(); }

 private:
  std::unique_ptr<BrokerFeed<FileSharingEvent>> feed_;
};

}  // namespace tavix::api::events
