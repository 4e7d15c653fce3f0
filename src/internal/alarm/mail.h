// The e-mails of the daemon's alarms: the console's e-mail service renders a named
// template ("message type") with flat text variables and sends it to single-sign-on ids.
// This builds the template and variables of one event of a notify action (custom
// content, a catalogue mail by template and data, or a legacy event by its type) and the
// general-topic request that carries a mail to the console.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::alarm {

inline constexpr pellix::Sentinel kRemoteAccessNotEnabled{"remote access not enabled", pellix::Kind::kUnavailable};
inline constexpr pellix::Sentinel kUnknownDeviceType{"unknown device type"};
inline constexpr pellix::Sentinel kNotSupported{"not supported", pellix::Kind::kInvalid};

using MailVars = std::map<std::string, std::string>;

struct Mail {
  std::string message_type;
  MailVars vars;
  bool operator==(const Mail&) const = default;
};

// The console-model slugs the mail templates expect, by hardware system id ("61712")
// or, for models told apart by their short name, by "<system id>/<short name>".
using DeviceTypes = std::map<std::string, std::string, std::less<>>;
[[nodiscard]] const DeviceTypes& DefaultDeviceTypes();
// The slug of a console; kUnknownDeviceType without hardware facts or for a model the
// table lacks. A short-name entry wins over the plain system id.
[[nodiscard]] pellix::Result<std::string> DeviceType(const DeviceTypes& types, std::optional<std::int64_t> sys_id,
                                                     std::string_view short_name);

// Fails with "var <name> is empty" on the first (by name) variable without a value.
[[nodiscard]] pellix::Status CheckVars(const MailVars& vars);

// The template and variables of one event of a notify action. `base` holds the console
// variables (console_name, device_id, device_type); `data` is the event's raw "data".
[[nodiscard]] pellix::Result<Mail> EventMail(std::string_view trigger_id, std::string_view template_name,
                                             std::string_view data, std::string_view custom_content,
                                             const MailVars& base, pellix::logger::Logger& log);

// The legacy event types that have a mail, in no particular order.
[[nodiscard]] std::vector<std::string_view> LegacyMailTypes();

// The core-service request of one mail: {"message": {"to", "vars", "messageType"}}; its
// topic is empty.
[[nodiscard]] boost::json::value GeneralTopicEmail(const std::vector<std::string>& to, const MailVars& vars,
                                                   std::string_view message_type);

}  // namespace tavix::alarm
