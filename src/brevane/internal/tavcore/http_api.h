// The core service's plain-HTTP operations: the alarm manager at its own loopback
// address, and the cloud relay, cloud status, application list and application events on
// the core service's host. Bodies are JSON; the caller's context bounds each request.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace pellix::restclient {
class Client;
}

namespace brevane::tavcore {

inline constexpr std::string_view kDefaultAlarmAddress = "localhost:11010";

// An answer of the core service that the caller did not expect; callers read the status
// and the body from it.
struct TavCoreHTTPAPIError {
  std::string Message;
  long StatusCode = 0;
  std::string Body;
  std::optional<pellix::Error> RawError;

  const std::string& Error() const { return Message; }
};

// A failure of a cloud operation: an unexpected answer, or any other error.
using HTTPError = std::variant<pellix::Error, TavCoreHTTPAPIError>;
template <typename T>
using HTTPResult = std::expected<T, HTTPError>;
std::string ErrorText(const HTTPError& err);

struct HTTPSettings {
  std::string host;      // "tavcore.host"
  std::string app_name;  // "manifest.name"
  std::string alarm_address{kDefaultAlarmAddress};  // "tavcore.alarmAddress"
};

class HTTPAPI {
 public:
  // `log` is the "tavcore" topic.
  HTTPAPI(HTTPSettings settings, pellix::logger::LoggerPtr log);
  ~HTTPAPI();

  // The alarm manager: success is 204 (202 or 204 for an event); any other answer fails
  // with "unexpected status code(<status>): <body>".
  [[nodiscard]] pellix::Status UpdateAlarmManagerManifest(const pellix::Context& ctx, std::string manifest);
  [[nodiscard]] pellix::Status ResetAlarmManagerAlarms(const pellix::Context& ctx, const boost::json::value& payload);
  [[nodiscard]] pellix::Status SendAlarmManagerEvent(const pellix::Context& ctx, const boost::json::value& payload);

  // The relay's "result" text (empty when the answer has none).
  [[nodiscard]] HTTPResult<std::string> SendCloudDM(const pellix::Context& ctx, const std::string& device_id,
                                                    const std::string& user_sso_id, const boost::json::object& payload);
  // The answers' bodies, unparsed.
  [[nodiscard]] HTTPResult<std::string> GetCloudStatus(const pellix::Context& ctx);
  [[nodiscard]] HTTPResult<std::string> GetApplications(const pellix::Context& ctx);
  // The body of a 200 answer (possibly empty); none for 204.
  [[nodiscard]] HTTPResult<std::optional<std::string>> SendAppEvent(const pellix::Context& ctx, const std::string& event,
                                                     const boost::json::value& payload, bool use_http);

 private:
  pellix::Status Alarm(const pellix::Context& ctx, std::string method, std::string_view path, std::string body,
                       std::initializer_list<long> success);
  HTTPResult<std::string> Get(const pellix::Context& ctx, std::string_view path, std::string_view what);

  HTTPSettings settings_;
  pellix::logger::LoggerPtr log_;
  std::unique_ptr<pellix::restclient::Client> client_;
};

}  // namespace brevane::tavcore
