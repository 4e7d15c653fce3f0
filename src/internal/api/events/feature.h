// The "fileSharing.feature.change" event type: every subscriber is told when the console
// owner switches share links on or off, as {"enabled": <bool>}. The share-link routes
// publish on the broker made at start; each session that subscribes reads it through one
// broker subscription (see brokerfeed.h).
#pragma once

#include <memory>

#include "internal/api/events/brokerfeed.h"
#include "pkg/events/broker.h"

namespace tavix::api::events {

inline constexpr std::string_view kFileSharingFeatureChange = "fileSharing.feature.change";

// Share links were switched on or off.
struct FileSharingFeatureEvent {
  bool enabled = false;
};
using FileSharingFeatureEvents = ::tavix::events::Broker<FileSharingFeatureEvent>;

class FeatureEvents {
 public:
  // `pool` (the shared pool "events" when null) outlives this.
  FeatureEvents(pellix::logger::LoggerPtr log, std::shared_ptr<FileSharingFeatureEvents> broker,
                pellix::executor::Pool* pool = nullptr);

  // The maker of a session's "fileSharing.feature.change" manager, for the channel's table.
  [[nodiscard]] NewManager Factory() const { return feed_->Factory(); }
  // Waits for the deliveries under way; nothing is delivered afterwards.
  void Stop() { feed_->Stop(); }

 private:
  std::unique_ptr<BrokerFeed<FileSharingFeatureEvent>> feed_;
};

}  // namespace tavix::api::events
