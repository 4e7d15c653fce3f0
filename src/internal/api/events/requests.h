// The body of a subscription on an event session (keys as written), and its answer.
#pragma once

#include <optional>
#include <string>

#include <boost/describe.hpp>
#include <boost/json/value.hpp>

#include "internal/api/events/feature.h"
#include "internal/api/events/filechange.h"
#include "internal/api/events/sharelink.h"
#include "pellix/http/router/schema.h"

namespace tavix::api::events {

struct SubscriptionReq {
  std::optional<std::string> type;
  boost::json::value condition;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"type"},
            .allowed = {{"type", {kFileChange, kShareLinkChange, kFileSharingFeatureChange}}},
            .about = {{"type", "the kind of event to be told of"},
                      {"condition", "what the type watches: for file.change {\"driveId\": …, \"path\": …} of a folder the caller "
                                    "may view; {} for the others"}}};
  }
};
BOOST_DESCRIBE_STRUCT(SubscriptionReq, (), (type, condition))

// The answer of a subscription: its id on the session.
struct SubscriptionAnswer {
  std::string subscriptionId;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"subscriptionId", "the subscription's id: the session's events for it carry it, and DELETE of it ends it"}}};
  }
};
BOOST_DESCRIBE_STRUCT(SubscriptionAnswer, (), (subscriptionId))

}  // namespace tavix::api::events
