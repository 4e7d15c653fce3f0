// The "fileSharing.feature.change" event type: every subscriber is told when the console
// owner switches share links on or off, as {"enabled": <bool>}. Publishing hands the
// event to each session's own queue and never waits on a client (a session that does
// not keep up is dropped by the channel).
#pragma once

#include <cstddef>

#include "internal/api/events/subscriptions.h"

namespace tavix::api::events {

inline constexpr std::string_view kFileSharingFeatureChange = "fileSharing.feature.change";

class FeatureEvents {
 public:
  void Publish(bool enabled);
  // The maker of a session's "fileSharing.feature.change" manager, for the channel's table.
  [[nodiscard]] NewManager Factory() { return subs_.Factory(); }
  // Subscriptions held now, over every session.
  std::size_t Subscriptions() const { return subs_.Size(); }

 private:
  SubscriptionSet subs_;
};

}  // namespace tavix::api::events
