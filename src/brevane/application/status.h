// The application's readiness status, reported to the service manager with the
// notification protocol (datagrams to the socket named by NOTIFY_SOCKET).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace brevane::application {

struct Status {
  bool is_configured = true;
  std::string version;
  // "startedAt", "adoptedDevicesCount", "ready", "timestamp": Unix milliseconds
  // (the count excepted).
  std::map<std::string, std::int64_t> info;
  std::string controller_status = "BUSY";  // "BUSY" or "READY"
  std::optional<int> restore_percentage;
  // Why the last console restore failed (kept here, not reported to the service manager).
  std::optional<std::string> restore_failure;

};

// The wire form (boost::json::value_from):
// {"isConfigured":…,"version":…,"info":{…},"controllerStatus":…[,"restorePercentage":…]}.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const Status& s);

// Sends one state ("READY=1") to the socket named by NOTIFY_SOCKET; a name that
// starts with "@" is in the abstract namespace. kNotifyUnsupported when unset.
inline constexpr pellix::Sentinel kNotifyUnsupported{"sd_notify not supported"};
[[nodiscard]] pellix::Status NotifyServiceManager(std::string_view state);

class StatusManager {
 public:
  // The status starts "BUSY" with "startedAt" now; nothing is sent.
  StatusManager(pellix::logger::LoggerPtr logger, std::string version);

  void SetAdoptedDevicesCount(std::int64_t count);
  void SetReady();     // "READY", then "READY=1" and the status
  void SetStopping();  // drops "ready", then "STOPPING=1" and the status
  void SetRestoreBusy();
  void SetRestorePercentage(int percentage);
  void SetRestoreReady();
  // Back to the controller status from before SetRestoreBusy, with the failure recorded.
  void SetRestoreFailed(std::string reason);
  Status Get() const;

 private:
  void Send(std::string_view state);
  void SendStatus();

  pellix::logger::LoggerPtr logger_;
  mutable std::mutex mu_;
  Status status_;
  std::string before_restore_;  // the controller status SetRestoreBusy replaced
};

}  // namespace brevane::application
