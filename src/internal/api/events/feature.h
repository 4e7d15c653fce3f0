// The "fileSharing.feature.change" event type: every subscriber is told when the console
// owner switches share links on or off, as {"enabled": <bool>}. Publishing hands the
// event to each session's own queue and never waits on a client (a session that does
// not keep up is dropped by the channel).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "internal/api/events/events.h"

namespace tavix::api::events {

inline constexpr std::string_view kFileSharingFeatureChange = "fileSharing.feature.change";

class FeatureEvents {
 public:
  void Publish(bool enabled);
  // The maker of a session's "fileSharing.feature.change" manager, for the channel's table.
  [[nodiscard]] NewManager Factory();
  // Subscriptions held now, over every session.
  std::size_t Subscriptions() const;

  class SessionManager;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::weak_ptr<Session>> subs_;  // by subscription id
};

}  // namespace tavix::api::events
