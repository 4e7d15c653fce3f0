// The envelope of an alarm action the console's alarm service sends
// (POST /api/v2/alarms/actions/notify): the receivers and the events to mail them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json.hpp>

#include "pellix/http/router/schema.h"

namespace tavix::alarm {

struct ActionReceiver {
  std::optional<bool> email;
  std::optional<std::string> user_id;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"email", "the receiver is mailed"}, {"user_id", "the console user's id; empty: the console's owner"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ActionReceiver, (), (email, user_id))

struct ActionEvent {
  std::string id, template_name;
  std::optional<boost::json::value> data;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"id", "the event's id"},
                      {"template_name", "the mail template of the event"},
                      {"data", "the event's values the template fills in"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ActionEvent, (), (id, template_name, data))

struct ActionData {
  std::string custom_content;
  static pellix::http::router::BodyRules Rules() { return {.about = {{"custom_content", "a text added to every mail"}}}; }
};
BOOST_DESCRIBE_STRUCT(ActionData, (), (custom_content))

struct ActionEnvelope {
  std::vector<ActionReceiver> receivers;
  std::vector<ActionEvent> events;
  std::optional<boost::json::value> data;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"receivers", "who is told"},
                      {"events", "what they are told, one mail an event"},
                      {"data", "an object: {\"custom_content\": text}; anything else is passed over"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ActionEnvelope, (), (receivers, events, data))

ActionReceiver tag_invoke(const boost::json::value_to_tag<ActionReceiver>&, const boost::json::value& v);
ActionEvent tag_invoke(const boost::json::value_to_tag<ActionEvent>&, const boost::json::value& v);

}  // namespace tavix::alarm
