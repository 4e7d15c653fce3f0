// The framework's websocket servers as the daemon sees them, and the key under which
// each client connection is kept: "<user id>_<X-Forwarded-For>_<X-Client-Platform>_<time
// of acceptance, RFC 3339 with nanoseconds>".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brevane/pkg/util/rfc3339.h"
#include "pellix/error.h"
#include "pellix/http/http.h"
#include "pellix/websocket/server/server.h"

namespace brevane::ws {

// Called with the client's key, the websocket message type and the data.
using MessageHandleFunc = pellix::websocket::server::HandleFunc;

class WebsocketServer {
 public:
  virtual ~WebsocketServer() = default;
  virtual std::vector<std::string> Clients() const = 0;
  virtual void Register(const std::string& key, std::unique_ptr<pellix::websocket::server::Connection> conn) = 0;
  // "client is not found" for a key that is not registered.
  [[nodiscard]] virtual pellix::Status Send(const std::string& key, std::string_view data) = 0;
  virtual void SetMessageHandleFunc(MessageHandleFunc fn) = 0;
  virtual void Unregister(const std::string& key) = 0;
};

// What lets a device onto the external websocket server under its hardware address.
class DeviceGate {
 public:
  virtual ~DeviceGate() = default;
  // Before the handshake is answered: whether the device's request may go on. The
  // refusal's kind gives the answer's status.
  [[nodiscard]] virtual pellix::Status VerifyDevice(const pellix::http::Request& r, const std::string& mac,
                                                    std::string_view client_cert_der) = 0;
  // After it: keeps the connection under the hardware address (or closes it, refused).
  [[nodiscard]] virtual pellix::Status RegisterDevice(const std::string& mac,
                                                      std::unique_ptr<pellix::websocket::server::Connection> conn) = 0;
};

using ServiceScopeType = std::string;
inline constexpr std::string_view kScopeInternal = "internal";

inline constexpr std::string_view kUnknownUser = "unknown";

struct WSKey {
  std::string user_id;
  std::string forwarded_for;
  std::string platform;
  util::Time created{};

  std::string String() const;
};

inline constexpr pellix::Sentinel kBadKey{"bad key"};

// Reads a key text back: at least four "_"-separated parts, the fourth a time ("bad key",
// or "bad key: <why>" for a time that does not parse); parts after the fourth are ignored.
[[nodiscard]] pellix::Result<WSKey> ParseWSKey(std::string_view text);

struct ClientInfo {
  std::string user_id;
  std::string forwarded_for;
  std::string platform;
};
[[nodiscard]] pellix::Result<ClientInfo> GetClientInfoFromKey(std::string_view text);

// A server whose connections are kept by the toolkit's websocket server; "internal.wss"
// or "external.wss" is its logger's topic.
std::shared_ptr<WebsocketServer> NewWebsocketServer(pellix::logger::LoggerPtr logger);

}  // namespace brevane::ws
