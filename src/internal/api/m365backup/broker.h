// The sign-in broker of the maker's enterprise cloud for Microsoft Entra: two HTTPS calls,
// login (starts a sign-in, gives the address to open and a state) and token (hands over
// the access token of a finished sign-in for that state), each authenticated by the
// console's cloud device identity. The broker's address is the setting
// m365backup.qxCloudAuthBaseUrl, or else the address of the console's cloud environment.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/restclient/restclient.h"
#include "internal/api/m365backup/wire/wire.h"

namespace tavix::api::m365backup {

inline constexpr std::string_view kBrokerLoginPath = "/api/fabrics/drive/v2/oauth2/microsoft-entra/login";
inline constexpr std::string_view kBrokerTokenPath = "/api/fabrics/drive/v2/oauth2/microsoft-entra/token";

// The console's identity towards its cloud; the secret is never logged.
struct DeviceAuth {
  std::string device_id;
  std::string device_auth;
  std::string env;
};

// Required: none (the broker's addresses, each empty when not configured: the
// environment's address is then used, and an environment without one fails its sign-ins;
// the transport is a test seam).
struct BrokerOptions {
  std::string base_url;        // the setting; wins over the environment's address
  std::string production_url;  // environment "prd"; empty: none
  std::string staging_url;     // environment "stg"; empty: none
  pellix::restclient::Transport transport;  // a test seam; empty: the network
};

class Broker {
 public:
  Broker(BrokerOptions options, pellix::logger::LoggerPtr log);
  [[nodiscard]] pellix::Result<std::string> BaseURL(std::string_view env) const;
  [[nodiscard]] pellix::Result<LoginAnswer> Login(const pellix::Context& ctx, std::string_view redirect_uri,
                                                  const DeviceAuth& device) const;
  [[nodiscard]] pellix::Result<std::string> Token(const pellix::Context& ctx, std::string_view state,
                                                  const DeviceAuth& device) const;

 private:
  [[nodiscard]] pellix::Result<std::string> Post(const pellix::Context& ctx, std::string_view path,
                                                 const boost::json::value& body, const DeviceAuth& device) const;
  BrokerOptions options_;
  pellix::logger::LoggerPtr log_;
  std::unique_ptr<pellix::restclient::Client> client_;
};

}  // namespace tavix::api::m365backup
