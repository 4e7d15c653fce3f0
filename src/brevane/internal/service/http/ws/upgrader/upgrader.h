// Turns a request of the internal server into a websocket connection registered on a
// framework websocket server under the client's key (user, forwarded address, platform,
// time of acceptance).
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

// Whether a browser's handshake may go on: a request with an "Origin" needs one whose
// host and port are those of the request's Host, whatever the Host; a request without
// one only when the Host is a loopback name ("localhost", "127.0.0.1", "[::1]", any
// port, compared whole).
bool CheckOrigin(const pellix::http::Request& r);

// Answers the websocket handshake of a request on its own connection, which the HTTP
// server gives up. On failure the client has had its answer: 400 for a request that is
// no upgrade or whose Sec-WebSocket-Key is not the base64 of 16 bytes, 503 when the
// request's user ("unknown" for none) or everyone holds as many websockets as the server
// allows, 500 when the connection cannot be taken over (TLS), or the handshake's own.
[[nodiscard]] pellix::Result<std::unique_ptr<pellix::websocket::server::Connection>> Upgrade(
    pellix::websocket::server::Upgrader& upgrader, pellix::http::ResponseWriter& w, pellix::http::Request& r);

}  // namespace brevane::service::http::ws::upgrader
