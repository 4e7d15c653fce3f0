// The framework's cloud API manager: typed calls of the console's cloud relay (cloud
// status, installed applications, application events, direct messages to other devices)
// over the core service's HTTP operations, and the one listener of direct messages from
// the cloud that the daemon registers.
//
// A call the core service refuses fails with kCloudRefused and a CloudError detail (its
// status and the core's own message; the text is "<status>: <message>"); any other failure
// (transport, decoding) is returned as it came. Each failure is logged once at error level.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <boost/json/fwd.hpp>

#include "brevane/pkg/cloudapi/cloudapi.h"
#include "pellix/logger/logger.h"

namespace brevane::tavcore {
class HTTPAPI;
}

namespace brevane::cloudapi {

inline constexpr pellix::Sentinel kNoDMListener{"no DM listener registered"};
inline constexpr pellix::Sentinel kCloudRefused{"refused by the core service", pellix::Kind::kUnavailable};
inline constexpr pellix::Sentinel kNoCoreService{"no core service client", pellix::Kind::kUnavailable};

class Manager {
 public:
  // `http` (the core service's HTTP operations, which must outlive the manager) may be
  // null: the calls then fail with kNoCoreService.
  explicit Manager(pellix::logger::LoggerPtr log, tavcore::HTTPAPI* http = nullptr) : log_(std::move(log)), http_(http) {}

  [[nodiscard]] pellix::Result<CloudStatus> GetCloudStatus(const pellix::Context& ctx);
  [[nodiscard]] pellix::Result<std::vector<ConsoleApplication>> GetConsoleApplications(const pellix::Context& ctx);
  // The answer's body as received; none for an answer without body (204).
  [[nodiscard]] pellix::Result<EventResponse> SendAppEvent(const pellix::Context& ctx, const std::string& event_name,
                                                           const boost::json::value& payload, bool use_http);
  [[nodiscard]] pellix::Result<Response> SendDM(const pellix::Context& ctx, const std::string& device_id,
                                                const std::string& user_sso_id, const boost::json::object& payload);

  // Sets or replaces the listener.
  void RegisterDM(std::shared_ptr<DMListener> listener);
  // The listener's answer; 404 with kNoDMListener while none is registered.
  std::tuple<int, std::string, std::optional<pellix::Error>> RequestDM(const pellix::Context& ctx,
                                                                       const std::string& message);

 private:
  pellix::logger::LoggerPtr log_;
  tavcore::HTTPAPI* http_;
  std::mutex mu_;
  std::shared_ptr<DMListener> listener_;
};

}  // namespace brevane::cloudapi
