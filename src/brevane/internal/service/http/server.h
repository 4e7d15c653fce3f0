// The framework's HTTP servers: the internal one on loopback and the public one with
// TLS. A server is a path-variable router with routes under "/api" (or "/public/api"),
// plain handlers mounted under prefixes, a static file server, middlewares, outer
// wrappers, a request logger with an optional body trace, and a graceful shutdown that
// cancels unfinished requests after a grace period.
#pragma once

#include <any>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "brevane/application/config.h"
#include "brevane/application/server.h"
#include "brevane/internal/service/http/engine.h"
#include "pellix/http/http.h"
#include "pellix/http/router/router.h"
#include "pellix/logger/logger.h"

namespace brevane::service::http {

namespace router = pellix::http::router;
using pellix::http::Handler;
using pellix::http::Middleware;

// The request value under which the framework core travels.
inline const pellix::Key<std::any> kCoreKey{"core"};

struct ServerConfig {
  bool internal = true;
  bool log_req_body = false;  // "log" logReqBody
  EngineOptions engine;
  std::chrono::milliseconds shutdown_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds shutdown_cancel_timeout{std::chrono::seconds(5)};
  // Options of the server's router (CORS headers, security headers).
  std::vector<router::Opt> router_options;
};

// Connections one address may hold open on the public listener, unless configured.
inline constexpr std::size_t kPublicMaxPerPeer = 256;

struct RegisterConfig {
  bool is_public = false;
};
using RegisterOpt = std::function<void(RegisterConfig&)>;
RegisterOpt WithPublic();

class Server final : public application::Server {
 public:
  // `core` is put into every routed request's context under kCoreKey.
  Server(ServerConfig config, pellix::logger::LoggerPtr log, std::any core = {});
  ~Server() override;

  // The router handle; routes, sub-routers and middlewares may be added before Start.
  router::H& H() { return *router_; }

  // A route under "/api" (or "/public/api" with WithPublic) for one of GET, PUT, HEAD,
  // POST, PATCH or DELETE; other methods register nothing.
  void RegisterHandler(const std::string& method, const std::string& path, router::HandlerFunc handler,
                       const std::vector<RegisterOpt>& options = {});
  // A plain handler for every path under `prefix`, mounted at Start after the routes.
  void RegisterHTTPHandler(const std::string& prefix, Handler handler);
  // Files of `directory` for every path under `prefix`, confined to the directory.
  void RegisterStaticServer(const std::string& prefix, const std::string& directory);
  void SetRequestLogger(Middleware logger);
  void LogAllRequests();
  void Wrap(const std::vector<Middleware>& middlewares);

  // Binds the listener and serves in the background. A bind failure is logged and returned.
  [[nodiscard]] pellix::Status Start() override;
  // Stops accepting, waits for active requests, cancels them after the cancel grace, and
  // gives up on them after the shutdown time-out.
  void GracefulShutdown();
  // The same with the time-outs given (zero keeps the configured one).
  void Shutdown(std::chrono::nanoseconds timeout, std::chrono::nanoseconds cancel_timeout) override;

  std::uint16_t port() const;
  EngineStats Stats() const;

 private:
  ServerConfig cfg_;
  pellix::logger::LoggerPtr log_;
  std::any core_;
  std::shared_ptr<router::H> router_;
  Middleware custom_logger_;
  bool log_all_ = false;
  std::vector<Middleware> wrappers_;
  std::map<std::string, Handler> handlers_;
  std::unique_ptr<Engine> engine_;
  std::atomic<bool> served_{false};
};

// The settings of the internal (or public) server from the configuration: "log"
// logReqBody, "http.internal" port or "http.public" port, tlsCert and tlsKey, and "http"
// shutdownTimeout, shutdownCancelTimeout, headerReadTimeout, idleTimeout,
// maxConnections, maxWebsockets, maxWebsocketsPerUser, maxBodiesPerUser,
// workersKeptFromBodies and maxHeaderBytes; "http.public" maxConnectionsPerPeer. The
// internal listener counts bodies by the "X-UserId" the proxy sends, the public one by
// the client's address.
ServerConfig ConfigFrom(const application::Config& root, bool internal);

// The default request logger: "request started …" and "request completed …" lines, and
// with `trace_body` the redacted headers and body (bodies up to 4096 bytes).
Middleware RequestLogger(pellix::logger::LoggerPtr log, bool trace_body);

// Logs the redacted headers and body of a request and leaves the body readable.
[[nodiscard]] pellix::Status BodyTrace(const pellix::logger::LoggerPtr& log, pellix::http::Request& r);

}  // namespace brevane::service::http
