#include "brevane/internal/service/http/ws/upgrader/upgrader.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>

#include <boost/url/parse.hpp>

#include "brevane/pkg/auth/auth.h"

namespace brevane::service::http::ws::upgrader {
namespace {

struct HostPort {
  std::string host;  // lower case, IPv6 without brackets
  std::string port;
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// "host[:port]" as a Host header carries it.
std::optional<HostPort> ParseAuthority(std::string_view text, std::string_view default_port) {
  auto a = boost::urls::parse_authority(text);
  if (!a || a->has_userinfo()) return std::nullopt;
  HostPort hp{Lower(a->host_address()), a->has_port() ? std::string(a->port()) : std::string(default_port)};
  if (hp.host.empty()) return std::nullopt;
  return hp;
}

bool IsLoopbackPeer(const std::string& ip) { return ip.starts_with("127.") || ip == "::1"; }

bool IsLoopbackHost(const std::string& host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// Whether a handshake key is the base64 of 16 bytes: 22 digits of the alphabet and "==".
bool ValidKey(std::string_view key) {
  if (key.size() != 24 || !key.ends_with("==")) return false;
  return std::all_of(key.begin(), key.end() - 2, [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '+' || ch == '/';
  });
}

// A refused upgrade ends its connection: a client that keeps it open would otherwise
// hold a connection slot as an idle keep-alive, and a flood of refused upgrades would
// fill the connection cap.
void Refuse(pellix::http::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("Connection", "close");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");
}

}  // namespace

bool CheckOrigin(const pellix::http::Request& r) {
  std::string_view default_port = r.tls ? "443" : "80";
  auto host = ParseAuthority(r.host, default_port);
  if (!host) return false;
  auto origins = r.headers.Values("Origin");
  // No Origin: no browser page is behind the request; only a loopback Host may do that.
  if (origins.empty()) return IsLoopbackHost(host->host);
  auto origin = boost::urls::parse_absolute_uri(origins.front());
  if (!origin || !origin->has_authority()) return false;
  std::string scheme = Lower(origin->scheme());
  std::string_view origin_default = scheme == "https" || scheme == "wss" ? "443" : "80";
  auto from = ParseAuthority(origin->encoded_authority(), origin_default);
  return from && from->host == host->host && from->port == host->port;
}

pellix::Result<std::unique_ptr<pellix::websocket::server::Connection>> Upgrade(
    pellix::websocket::server::Upgrader& upgrader, pellix::http::ResponseWriter& w, pellix::http::Request& r,
    std::string_view owner_override) {
  auto refuse = [&w](int status, std::string text) {
    Refuse(w, status, text);
    return pellix::Fail(pellix::Error(std::move(text)));
  };
  if (r.method != "GET" || !pellix::http::EqualFold(r.headers.Get("Upgrade"), "websocket")) {
    return refuse(400, "websocket: the client is not using the websocket protocol");
  }
  if (auto keys = r.headers.Values("Sec-WebSocket-Key"); keys.size() != 1 || !ValidKey(keys.front())) {
    return refuse(400, "websocket: Sec-WebSocket-Key is not the base64 of 16 bytes");
  }
  // Counted under the user the request carries ("unknown" for none) by the server's
  // caps on websocket connections; past them the client is told at once.
  std::string owner(owner_override.empty() ? brevane::ws::kUnknownUser : owner_override);
  if (const auto* user = r.ctx.Value(auth::kUserKey); owner_override.empty() && user && !user->UniqueID.empty()) {
    owner = user->UniqueID;
  }
  auto conn = w.HijackFor(owner);
  if (!conn) return refuse(pellix::KindOf(conn.error()) == pellix::Kind::kTooMany ? 503 : 500, conn.error().message());
  // The server has parsed the request; the handshake reads it again as it was sent.
  std::string bytes = fmt::format("{} {} HTTP/1.{}\r\n", r.method, r.target, r.version == 10 ? 0 : 1);
  if (!r.headers.Has("Host")) bytes += "Host: " + r.host + "\r\n";
  for (const auto& [name, value] : r.headers) bytes += name + ": " + value + "\r\n";
  bytes += "\r\n" + conn->buffered;
  return upgrader.Upgrade(conn->fd, conn->tls, bytes, std::move(conn->hold));
}

Upgrader::Upgrader(pellix::logger::LoggerPtr logger, std::shared_ptr<brevane::ws::WebsocketServer> server,
                   brevane::ws::ServiceScopeType scope)
    : logger_(std::move(logger)), scope_(std::move(scope)), upgrader_({.read_limit = kReadLimit, .log = logger_}), server_(std::move(server)) {}

void Upgrader::ServeWebsocket(pellix::http::router::Context& c) {
  if (!CheckOrigin(c.Req)) {
    logger_->Error("failed to create connection: {}", "websocket: request origin not allowed");
    c.Raw(403, {}, "websocket: request origin not allowed\n");
    return;
  }
  auto conn = Upgrade(upgrader_, c.Resp, c.Req);
  if (!conn) {
    logger_->Error("failed to create connection: {}", conn.error());
    return;
  }
  brevane::ws::WSKey key{.user_id = std::string(brevane::ws::kUnknownUser), .created = std::chrono::system_clock::now()};
  if (scope_ == brevane::ws::kScopeInternal) {
    if (const auto* user = c.Req.ctx.Value(auth::kUserKey); user && !user->UniqueID.empty()) {
      key.user_id = user->UniqueID;
    }
  }
  // The forwarded address is the proxy's word, believed only from a loopback peer.
  key.forwarded_for = IsLoopbackPeer(c.Req.remote_ip) ? c.Req.headers.Get("X-Forwarded-For") : c.Req.remote_ip;
  key.platform = c.Req.headers.Get("X-Client-Platform");
  server_->Register(key.String(), std::move(*conn));
}

std::string DevicePath(std::string_view mac) { return fmt::format("/devices/{}/ws", mac); }

DeviceUpgrader::DeviceUpgrader(pellix::logger::LoggerPtr logger, brevane::ws::DeviceGate& gate)
    : logger_(std::move(logger)), gate_(gate),
      upgrader_({.read_limit = kReadLimit, .log = logger_, .subprotocol = std::string(kDeviceSubprotocol)}) {}

void DeviceUpgrader::ServeDevice(pellix::http::router::Context& c) {
  const std::string mac = Lower(c.Req.vars["mac"]);
  if (auto st = gate_.VerifyDevice(c.Req, mac, c.Req.tls_peer_certificate); !st) {
    // A refusal is the client's doing (the adoption manager logs what needs a look itself);
    // anyone who reaches the public port can cause one, so it stays out of the error log.
    logger_->Warn("failed to create connection: device {} from {}: {}", mac, c.Req.remote_addr, st.error());
    Refuse(c.Resp, pellix::http::StatusForError(st.error()), st.error().message());
    return;
  }
  // Each device counts on its own against the server's caps of taken-over connections.
  auto conn = Upgrade(upgrader_, c.Resp, c.Req, mac);
  if (!conn) {
    logger_->Error("failed to create connection: device {}: {}", mac, conn.error());
    return;
  }
  if (auto st = gate_.RegisterDevice(mac, std::move(*conn)); !st) {
    logger_->Error("failed to register connection: device {}: {}", mac, st.error());
    return;
  }
  logger_->Info("device {} connected from {}", mac, c.Req.remote_addr);
}

}  // namespace brevane::service::http::ws::upgrader
