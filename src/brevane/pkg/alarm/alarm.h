// The console's alarm manager as the application reaches it: its manifest of alarms,
// a reset of the alarms it holds, and events that raise or clear them.
#pragma once

#include <string>

#include <boost/json/value.hpp>

#include "pellix/context.h"
#include "pellix/error.h"

namespace brevane::alarm {

class Manager {
 public:
  virtual ~Manager() = default;
  [[nodiscard]] virtual pellix::Status ResetAlarms(const pellix::Context& ctx, const boost::json::value& payload) = 0;
  [[nodiscard]] virtual pellix::Status SendEvent(const pellix::Context& ctx, const boost::json::value& payload) = 0;
  [[nodiscard]] virtual pellix::Status UpdateManifest(const pellix::Context& ctx, std::string manifest) = 0;
};

}  // namespace brevane::alarm
