// The direct upload server: an HTTPS listener that the legacy upload routes start on
// demand for browsers on the console's own network, so the chunks of a resumable upload
// reach the daemon without passing the console's reverse proxy. It serves only the
// append route of the upload routes, each request authenticated by a short-lived bearer
// token of the subject "FileUpload", listens on every address at a port the system
// picks, and stops itself once it has been idle (no request and no open connection) for
// its idle time. Each run has its own port, listener and idle watcher.
//
//   upload::Server server({.settings = upload::SettingsFrom(config), .tokens = tokens,
//                          .routes = {patch_route}, .log = log});
//   server.Start();
//   if (auto port = server.Port()) offer(*port);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "brevane/application/config.h"
#include "brevane/pkg/restful/restful.h"
#include "pellix/clock/clock.h"
#include "pellix/http/http.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pkg/auth/auth.h"

namespace tavix::upload {

// The subject of the tokens the server accepts.
inline constexpr std::string_view kTokenSubject = "FileUpload";
// The server's states.
inline constexpr std::string_view kStopped = "STOPPED";
inline constexpr std::string_view kRunning = "RUNNING";

// TLS of every run: TLS 1.2 or later, these TLS 1.2 suites in this order of preference
// (the server's order wins), and the standard TLS 1.3 suites.
inline constexpr std::string_view kTLS12Ciphers =
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384";
inline constexpr std::string_view kTLS13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// Section "uploadServer".
struct Settings {
  std::string cert;  // "cert": the PEM certificate file
  std::string key;   // "key": its private key
  // "idleTimeout" (whole seconds): idle time after which a run stops, also the idle time
  // of its keep-alive connections. At least one second.
  std::chrono::seconds idle_timeout{1};
  // "supportUserAgent": the browser names offered the server, split at ",", untrimmed.
  std::set<std::string, std::less<>> support_list;
  // "headerReadTimeout": time a connection has to send its request header.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(20)};
};
Settings SettingsFrom(const brevane::application::Config& root);

// A middleware of the embedding API, added after the server's own.
struct NamedMiddleware {
  std::string name;
  pellix::http::Middleware middleware;
};

// Required: tokens (Check, when the server is made).
struct Options {
  Settings settings;
  std::shared_ptr<const auth::Service> tokens;  // checks every request's upload token
  // Routes under "/api"; methods other than GET, PUT, HEAD, POST, PATCH and DELETE are ignored.
  std::vector<brevane::restful::API> routes;
  pellix::logger::LoggerPtr log = pellix::logger::Discard();  // null: nothing logged
  std::vector<NamedMiddleware> middlewares;  // empty: the server's own only
  // The idle watcher's clock; the process's steady clock when null.
  pellix::clock::Clock* clock = nullptr;
  // How long a stop waits for requests in flight.
  std::chrono::milliseconds shutdown_timeout{std::chrono::seconds(30)};

  [[nodiscard]] pellix::Status Check() const { return pellix::RequireMembers("upload::Options", {PX_MEMBER(tokens)}); }
};

// Whether a request passes the server's token check: OPTIONS always; any other method
// with an "Authorization" value (a leading "Bearer " stripped) that the token service
// accepts and whose subject is kTokenSubject.
[[nodiscard]] bool TokenAccepted(const auth::Service& tokens, const pellix::http::Request& r);

// Safe to use from any thread. The destructor stops a running server.
class Server {
 public:
  // Builds the server stopped; it does not listen until Start.
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Brings the server up when it is stopped and returns once it serves. A failure (no
  // certificate, an unreadable certificate or key, no port) is logged and leaves it
  // stopped.
  void Start();
  // The listening port while running.
  std::optional<std::uint16_t> Port() const;
  // Shuts a running server down: requests in flight get the shutdown time-out, then the
  // idle watcher is joined (unless the watcher itself stops the server).
  void Stop();
  bool IsInSupportList(std::string_view browser) const;
  std::string_view State() const;

  struct Run;

 private:
  void Watch(const std::shared_ptr<Run>& run, std::stop_token stop);
  void StopRun(const std::shared_ptr<Run>& run, bool from_watcher);

  Options opt_;
  pellix::clock::Clock& clock_;
  mutable std::mutex mu_;  // guards run_, watcher_, finished_
  std::shared_ptr<Run> run_;
  std::jthread watcher_;
  // Watchers of runs that stopped themselves; joined by the next Start and at the end.
  std::vector<std::jthread> finished_;
};

}  // namespace tavix::upload
