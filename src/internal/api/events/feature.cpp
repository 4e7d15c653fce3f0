/*
 * Connects the feature-change broker to a broker feed by giving it the event name and the function
 * that turns an event into JSON.
 */
#include "internal/api/events/feature.h"

#include <boost/json.hpp>

namespace tavix::api::events {

FeatureEvents::FeatureEvents(pellix::logger::LoggerPtr log, std::shared_ptr<FileSharingFeatureEvents> broker,
                             pellix::executor::Pool* pool)
    : feed_(std::make_unique<BrokerFeed<FileSharingFeatureEvent>>(
          std::string(kFileSharingFeatureChange), std::move(broker),
          [](const Session&, const FileSharingFeatureEvent& event) -> pellix::Result<std::optional<boost::json::value>> {
            // The session is not consulted and the optional is filled for every event, so none is
            // filtered out here.
            return std::optional<boost::json::value>(boost::json::object{{"enabled", event.enabled}});
          },
          std::move(log), pool)) {}

}  // namespace tavix::api::events
