// Turns a request of the internal server into a websocket connection registered on a
// framework websocket server under the client's key (user, forwarded address, platform,
// time of acceptance), and a device's request of the public server into one registered on
// the external server under the device's hardware address.
#pragma once

#include <memory>
#include <string>

#include "brevane/pkg/ws/ws.h"
#include "pellix/http/http.h"
#include "pellix/http/router/context.h"
#include "pellix/logger/logger.h"
#include "pellix/websocket/server/upgrader.h"

namespace brevane::service::http::ws::upgrader {

// The largest message a client may send; a larger one ends its connection.
inline constexpr std::size_t kReadLimit = 4 << 20;

class Upgrader {
 public:
  Upgrader(pellix::logger::LoggerPtr logger, std::shared_ptr<brevane::ws::WebsocketServer> server,
           brevane::ws::ServiceScopeType scope);

  // The handler of GET "/ws": checks the origin, answers the handshake and registers the
  // connection. A refused or failed handshake is answered with an HTTP error.
  void ServeWebsocket(pellix::http::router::Context& c);

 private:
  pellix::logger::LoggerPtr logger_;
  brevane::ws::ServiceScopeType scope_;
  // Declared before the server: the server's connections are closed before the
  // upgrader that runs them stops.
  pellix::websocket::server::Upgrader upgrader_;
  std::shared_ptr<brevane::ws::WebsocketServer> server_;
};

// The devices' websocket entry, a route of the public (TLS) server under "/api": a device
// connects to wss://<console>:<public port>/api/devices/<hardware address>/ws, offering the
// sub-protocol "ysp4" and, when it has one, its certificate. DevicePath(mac) is the path
// an adoption request hands the device.
inline constexpr std::string_view kDeviceRoute = "/devices/{mac}/ws";
inline constexpr std::string_view kDeviceSubprotocol = "ysp4";
std::string DevicePath(std::string_view mac);

class DeviceUpgrader {
 public:
  DeviceUpgrader(pellix::logger::LoggerPtr logger, brevane::ws::DeviceGate& gate);

  // The handler of GET kDeviceRoute. The hardware address of the path (taken in lower
  // case, as discovery writes it) and the client certificate shown go to the gate before
  // the handshake is answered; a refusal is logged at error level and answered with its
  // status and text (401 for a request without TLS or "ysp4", 409 for an address with a
  // live connection, 403 for a certificate other than the device's). An accepted
  // connection is registered under the address until it closes.
  void ServeDevice(pellix::http::router::Context& c);

 private:
  pellix::logger::LoggerPtr logger_;
  brevane::ws::DeviceGate& gate_;
  pellix::websocket::server::Upgrader upgrader_;
};

// Whether a browser's handshake may go on: a request with an "Origin" needs one whose
// host and port are those of the request's Host, whatever the Host; a request without
// one only when the Host is a loopback name ("localhost", "127.0.0.1", "[::1]", any
// port, compared whole).
bool CheckOrigin(const pellix::http::Request& r);

// Answers the websocket handshake of a request on its own connection, which the HTTP
// server gives up. On failure the client has had its answer: 400 for a request that is
// no upgrade or whose Sec-WebSocket-Key is not the base64 of 16 bytes, 503 when the
// owner or everyone holds as many websockets as the server allows, 500 when the
// connection cannot be taken over, or the handshake's own.
// The connection counts against the caps of `owner`, or of the request's user when empty.
[[nodiscard]] pellix::Result<std::unique_ptr<pellix::websocket::server::Connection>> Upgrade(
    pellix::websocket::server::Upgrader& upgrader, pellix::http::ResponseWriter& w, pellix::http::Request& r,
    std::string_view owner = {});

}  // namespace brevane::service::http::ws::upgrader
