// The console's status as its core service streams it: state, start-up time, internet
// connection, settings, networking, firmware version, backup and restore progress. The
// status message itself is the read view (state(), startup_time(), ...).
#pragma once

#include <functional>

#include "tavix/core/console/v1/api.pb.h"

namespace brevane::consolestatus {

using ConsoleStatus = tavix::core::console::v1::ConsoleStatusResponse;

using Callback = std::function<void(const ConsoleStatus&)>;
struct Hook {
  Callback OnChange;  // may be empty
};

class Manager {
 public:
  virtual ~Manager() = default;
  // A copy of the latest status; the empty message before the first.
  virtual consolestatus::ConsoleStatus ConsoleStatus() const = 0;
  virtual void SetHook(Hook hook) = 0;
};

}  // namespace brevane::consolestatus
