#include "internal/api/events/feature.h"

#include <boost/json.hpp>

namespace tavix::api::events {

void FeatureEvents::Publish(bool enabled) {
  // Delivered outside the set's lock: a session ending now closes its manager, which takes it.
  for (const auto& sub : subs_.Snapshot()) {
    if (auto session = sub.session.lock()) {
      (void)session->Deliver(sub.id, std::string(kFileSharingFeatureChange), boost::json::object{{"enabled", enabled}});
    }
  }
}

}  // namespace tavix::api::events
