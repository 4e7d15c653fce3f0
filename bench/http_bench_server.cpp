// Serves a trivial JSON route and one file through the internal HTTP server, for load
// generators: GET /api/bench/json and GET /api/bench/file; with a log folder, also the
// daemon's GET /api/sys/healthcheck behind the daemon's middleware chain (the JSON
// request log and the "http" topic log written to files in that folder, the console-user
// middleware, request ids, the close-after-body wrapper, the core attachment); and
// GET /api/bench/ws, a websocket endpoint whose clients are only held.
//   http_bench_server PORT FILE [LOGDIR]
// Prints "listening <port>" when ready; stops on SIGINT or SIGTERM. Environment:
// HTTP_BENCH_LOOPS sets the event-loop threads (default: one per core).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "brevane/internal/service/http/auth/tavos/tavos.h"
#include "brevane/internal/service/http/server.h"
#include "internal/api/middleware/middleware.h"
#include "internal/log/log.h"
#include "pellix/websocket/server/upgrader.h"

namespace http = brevane::service::http;
namespace router = pellix::http::router;

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s PORT FILE [LOGDIR]\n", argv[0]);
    return 2;
  }
  std::string file = argv[2];
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  http::ServerConfig cfg;
  cfg.engine.port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  cfg.engine.max_connections = 20000;
  cfg.engine.max_upgraded = 20000;  // the load generator's websocket clients carry no user
  cfg.engine.max_upgraded_per_owner = 20000;
  if (const char* loops = std::getenv("HTTP_BENCH_LOOPS")) cfg.engine.loop_threads = std::strtoul(loops, nullptr, 10);
  pellix::logger::LoggerPtr http_log = pellix::logger::Discard();
  if (argc == 4) http_log = pellix::logger::New("info", std::string(argv[3]) + "/http.log", 100, 0, 0)->WithTopic("http");
  http::Server server(cfg, http_log, std::string("core"));
  server.RegisterHandler("GET", "/bench/json", [](router::Context& c) {
    c.JSON(200, router::json::object{{"ok", true}, {"name", "tavix-drive"}});
  });
  server.RegisterHandler("GET", "/bench/file", [&file](router::Context& c) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      if (fd >= 0) ::close(fd);
      return c.NotFound();
    }
    c.Resp.Header().Set("Content-Type", "application/octet-stream");
    c.Resp.Header().Set("Content-Length", std::to_string(st.st_size));
    c.Resp.WriteHeader(200);
    (void)c.Resp.WriteFile(fd, 0, static_cast<std::uint64_t>(st.st_size));
    ::close(fd);
  });
  pellix::websocket::server::Upgrader upgrader;
  auto wss = pellix::websocket::server::New(pellix::logger::Discard());
  std::atomic<int> next = 0;
  server.RegisterHandler("GET", "/bench/ws", [&](router::Context& c) {
    auto conn = c.Resp.Hijack();
    if (!conn) return c.InternalError(conn.error());
    std::string bytes = "GET /ws HTTP/1.1\r\n";
    for (const auto& [k, v] : c.Req.headers) bytes += k + ": " + v + "\r\n";
    bytes += "\r\n" + conn->buffered;
    auto ws = upgrader.Upgrade(conn->fd, bytes, std::move(conn->hold));
    if (ws) wss->Register(std::to_string(next++), std::move(*ws));
  });
  if (argc == 4) {
    // The daemon's chain around its health check.
    auto factory = tavix::log::NewStructuredLogger({"info", argv[3], 100, 0, 0});
    auto request_log = factory->Logger("shttp", {tavix::log::WithFieldMap({{"msg", "path"}})});
    server.SetRequestLogger(tavix::api::middleware::RequestLoggerMiddleware(http_log, request_log));
    server.LogAllRequests();
    auto auth = std::make_shared<const http::auth::tavos::AuthStrategy>(
        [](const pellix::Context&, const std::string&) -> pellix::Result<brevane::auth::User> { return brevane::auth::User{}; }, http_log);
    server.H().Use(http::auth::tavos::Auth(std::move(auth)));
    server.H().Use(tavix::api::middleware::RequestIDMiddleware);
    server.Wrap({tavix::api::middleware::CloseConnAfterBody});
    server.RegisterHandler("GET", "/sys/healthcheck", [](router::Context& c) { c.Ok(); });
  }
  if (auto st = server.Start(); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("listening %u\n", server.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  auto stats = server.Stats();
  std::printf("handlers that left their loop: %zu; worker threads: %zu\n", stats.handed_off, stats.workers);
  std::fflush(stdout);
  server.GracefulShutdown();
  return 0;
}
