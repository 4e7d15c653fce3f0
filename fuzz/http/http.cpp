// The HTTP request path as a client reaches it: the bytes are sent and the sending side
// closed, and the listener's own connection handling (request parsing, pipelining,
// chunked bodies, keep-alive) serves them through the router with CORS and security
// headers, path variables, a body-reading JSON route and a catch-all prefix.
//
// The bytes go over a socket pair straight into the listener's connection handling on
// this thread (Engine::ServeHere): no loopback connection, no other thread to wake.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "brevane/internal/service/http/engine.h"
#include "pellix/http/router/router.h"
#include "pellix/logger/logger.h"

namespace {

namespace router = pellix::http::router;
namespace srv = brevane::service::http;

pellix::http::Handler MakeHandler() {
  router::SecurityOptions sec;
  sec.allowed_hosts = {"nas.local", "127.0.0.1:8080"};
  sec.frame_deny = true;
  sec.content_type_nosniff = true;
  auto r = router::New("", {router::WithCORSWhitelist({"https://nas.local"}),
                            router::WithCORSRegexWhitelist({"^https://[a-z]+\\.example\\.com$"}),
                            router::WithSecurityOptions(sec), router::WithLogger(pellix::logger::Discard())});
  auto api = r->SubRouter("/api/v1");
  api->Use(api->Cors());
  api->GET("/drives/{id}", [](router::Context& c) { c.JSON(200, {{"id", c.Req.vars["id"]}}); });
  api->GET("/drives/{id}/files/{name}", [](router::Context& c) { c.JSON(200, {{"name", c.Req.vars["name"]}}); });
  api->POST("/drives", [](router::Context& c) {
    auto body = c.ReadJSON();
    if (!body) return c.BadRequest(body.error());
    c.JSON(201, *body);
  });
  api->PUT("/drives/{id}", [](router::Context& c) {
    auto body = c.Req.ReadAll(1 << 16);
    if (!body) return c.BadRequest(body.error());
    c.JSON(200, {{"size", body->size()}});
  });
  api->DELETE("/drives/{id}", [](router::Context& c) { c.Ok(); });
  r->PrefixAny("/static/", [](pellix::http::ResponseWriter& w, pellix::http::Request& req) {
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write(req.path);
  });
  return r->Router()->AsHandler();
}

srv::Engine& TheEngine() {
  // Never destroyed: inputs may still be served while the process exits.
  static srv::Engine* engine = [] {
    srv::EngineOptions o;
    o.header_timeout = std::chrono::milliseconds(500);
    o.idle_timeout = std::chrono::milliseconds(500);
    o.max_header_bytes = 8 << 10;
    o.loop_threads = 1;
    o.worker_threads = 4;
    o.workers_kept_from_bodies = 1;
    return new srv::Engine(o, MakeHandler(), pellix::logger::Discard());
  }();
  return *engine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& engine = TheEngine();
  int fds[2];
  // The listener's end is non-blocking, as an accepted socket is.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  if (::fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) std::abort();
  // The client sends everything at once and says it is done; the answers wait in the
  // socket buffer (large enough for what the short inputs ask), so no second thread is
  // needed to read them.
  const int big = 4 << 20;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  std::size_t off = 0;
  while (off < size) {
    ssize_t n = ::send(fds[1], data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);
  engine.ServeHere(fds[0], "127.0.0.1:40000", "127.0.0.1");  // takes fds[0] over
  ::close(fds[1]);
  return 0;
}
