// The daemon's alarm routes on its router: a manager resets the daemon's alarms on the
// console to the defaults, and the console posts the notify action of an alarm that went
// off, whose receivers are mailed. The caller checks (manager only; the console itself:
// loopback, no forwarding, no user) are the router's filters; the notify body is read up
// to 1 MiB.
//
//   for (auto& [key, h] : alarms::AlarmHandlers(deps)) w.api_handlers[key] = std::move(h);
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/api/tree/tree.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::api::alarms {

inline constexpr std::size_t kMaxActionBody = std::size_t{1} << 20;

// What the routes call: the alarm manager's reset and notify handling.
class Actions {
 public:
  virtual ~Actions() = default;
  [[nodiscard]] virtual pellix::Status ResetAlarms(const pellix::Context& ctx) = 0;
  [[nodiscard]] virtual pellix::Status HandleAction(const pellix::Context& ctx, std::string_view body) = 0;
};

// Required: log, alarms (Check, when the routes are built).
struct Deps {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<Actions> alarms;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("api::alarms::Deps", {PX_MEMBER(log), PX_MEMBER(alarms)});
  }
};

// ("alarms", "resetAlarms") and ("alarms", "notify").
[[nodiscard]] std::map<std::pair<std::string, std::string>, tree::HandlerFunc> AlarmHandlers(std::shared_ptr<const Deps> deps);

}  // namespace tavix::api::alarms
