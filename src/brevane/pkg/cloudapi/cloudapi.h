// Types of the console's cloud relay: cloud status, installed applications, answers to
// messages and events, and the listener of direct messages from the cloud.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include <boost/describe.hpp>

#include "pellix/context.h"
#include "pellix/error.h"

namespace brevane::cloudapi {

struct CloudStatus {
  std::string ssoId;
  std::string deviceId;
  std::string deviceAuth;  // the device's credential towards the cloud; never logged
  bool enabled = false;
  bool connected = false;
  std::string deviceDomain;
  std::string direct_connect_domain;
  std::string env;
};
BOOST_DESCRIBE_STRUCT(CloudStatus, (), (ssoId, deviceId, deviceAuth, enabled, connected, deviceDomain, direct_connect_domain, env))

struct ConsoleApplication {
  std::string name;
  std::string version;
  std::string status;
  std::string state;
  std::string type;
  bool isRunning = false;
  bool isConfigured = false;
};
BOOST_DESCRIBE_STRUCT(ConsoleApplication, (), (name, version, status, state, type, isRunning, isConfigured))

struct Response {
  std::string result;
};

struct EventResponse {
  std::optional<std::string> body;  // absent for an answer without body (204)
  bool HasBody() const { return body.has_value(); }
};

// A failure the core service answered: its status and its own message.
struct CloudError {
  int status_code = 0;
  std::string message;
  std::string Text() const { return std::to_string(status_code) + ": " + message; }
};

// The core's message in an error body {"message","errors","error"} (keys in any case):
// the first entry of "errors", else "error", else "message"; nullopt when the body is
// not such a JSON object.
std::optional<std::string> ErrorMessage(std::string_view body);

// Receives direct messages from the cloud: returns the status, the answer and an error.
class DMListener {
 public:
  virtual ~DMListener() = default;
  virtual std::tuple<int, std::string, std::optional<pellix::Error>> OnCloudDM(const pellix::Context& ctx,
                                                                               const std::string& message) = 0;
};

}  // namespace brevane::cloudapi
