// The HTTP request path as a client reaches it: the bytes are sent and the sending side
// closed, and the listener's own connection handling (request parsing, pipelining,
// chunked bodies, keep-alive) serves them through the router with CORS and security
// headers, path variables, a body-reading JSON route and a catch-all prefix.
//
// Where the listener serves one connection through ServeConn, the bytes go over a socket
// pair straight into it on this thread (fast). Otherwise the whole listener is started
// once on loopback and each input is one TCP connection to it (TAVIX_FUZZ_HTTP_SERVE_CONN
// tells which, see fuzz/CMakeLists.txt).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <string>

#include "brevane/internal/service/http/engine.h"
#if TAVIX_FUZZ_HTTP_SERVE_CONN
#include "brevane/internal/service/http/conn.h"
#include "brevane/internal/service/http/engine_internal.h"
#endif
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

#if TAVIX_FUZZ_HTTP_SERVE_CONN
srv::Engine::State& State() {
  static srv::Engine::State* s = [] {
    auto* st = new srv::Engine::State();
    st->options.header_timeout = std::chrono::milliseconds(500);
    st->options.idle_timeout = std::chrono::milliseconds(500);
    st->options.max_header_bytes = 8 << 10;
    st->handler = MakeHandler();
    st->log = pellix::logger::Discard();
    return st;
  }();
  return *s;
}

#else
std::uint16_t Port() {
  static srv::Engine* engine = [] {
    srv::EngineOptions o;
    o.host = "127.0.0.1";
    o.header_timeout = std::chrono::milliseconds(2000);
    o.idle_timeout = std::chrono::milliseconds(2000);
    o.max_header_bytes = 8 << 10;
    auto* e = new srv::Engine(o, MakeHandler(), pellix::logger::Discard());
    if (!e->Listen()) std::abort();
    e->Serve();
    // Stopped before the statics it uses go away.
    std::atexit([] {
      engine->BeginShutdown();
      engine->AbortConnections();
      delete engine;
    });
    return e;
  }();
  return engine->port();
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
#if TAVIX_FUZZ_HTTP_SERVE_CONN
  auto& s = State();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  // The client sends everything at once and says it is done; the answers wait in the
  // socket buffer (large enough for what the short inputs ask), so no second thread is
  // needed to read them.
  const int big = 4 << 20;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  const int fd = fds[1];
#else
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(Port());
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  // The client closes first, so each input leaves a TIME_WAIT entry on its local port for
  // a minute; thousands a second would otherwise keep every ephemeral port of 127.0.0.1
  // from servers (of tests running beside) that bind a port they had before. From
  // 127.0.0.2 they stay out of those servers' way; the port is still chosen at connect
  // time, where TIME_WAIT entries may be reused.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::perror("fuzz_http: bind the client to 127.0.0.2");
    std::_Exit(3);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Not a finding, but a run that tests nothing must not go on counting executions.
    std::perror("fuzz_http: connect to the listener");
    std::_Exit(3);
  }
#endif
  std::size_t off = 0;
  while (off < size) {
    ssize_t n = ::send(fd, data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
#if TAVIX_FUZZ_HTTP_SERVE_CONN
  {
    auto conn = srv::NewPlainConn(fds[0]);  // owns and closes fds[0]
    srv::ServeConn(s, *conn, "127.0.0.1:40000", "127.0.0.1");
  }
#else
  char buf[16384];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
#endif
  ::close(fd);
  return 0;
}
