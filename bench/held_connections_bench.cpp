// The internal listener while clients hold what they may: the latency of the health check
// and of a 10-entry folder listing (p50, p99 over 2,000 requests each) with nothing held,
// and with 3,000 websockets on /api/ws (without a user) and 2,000 upload PATCHes whose
// bodies trickle (one user) held open; and 5,000 websocket upgrades one after another
// (32 users), with the slowest answer, whether 101 or a refusal. The server has the
// daemon's defaults for the internal listener. Only loopback is used.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "brevane/internal/service/http/server.h"
#include "brevane/internal/service/http/ws/upgrader/upgrader.h"
#include "brevane/pkg/auth/auth.h"
#include "brevane/pkg/ws/ws.h"

namespace {

namespace http = brevane::service::http;
namespace router = pellix::http::router;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int Connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One answer's header and its Content-Length body; empty when the peer went or 10 s passed.
std::string ReadAnswer(int fd, bool with_body = true) {
  std::string in;
  char buf[16384];
  for (;;) {
    auto end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      if (!with_body) return in;
      auto cl = in.find("Content-Length: ");
      std::size_t len = cl == std::string::npos || cl > end ? 0 : std::stoul(in.substr(cl + 16));
      if (in.size() >= end + 4 + len) return in;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return {};
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    in.append(buf, static_cast<std::size_t>(n));
  }
}

struct Fixture {
  fs::path dir = fs::temp_directory_path() / fmt::format("held-bench-{}", ::getpid());
  std::unique_ptr<http::Server> server;
  std::shared_ptr<brevane::ws::WebsocketServer> wss = brevane::ws::NewWebsocketServer(pellix::logger::Discard());
  std::unique_ptr<http::ws::upgrader::Upgrader> upgrader;

  Fixture() {
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
    fs::create_directories(dir);
    for (int i = 0; i < 10; ++i) std::ofstream(dir / fmt::format("file-{}.txt", i)) << "x";
    upgrader = std::make_unique<http::ws::upgrader::Upgrader>(pellix::logger::Discard(), wss, "internal");
    brevane::application::Config none;
    http::ServerConfig cfg = http::ConfigFrom(none, true);
    cfg.engine.port = 0;
    server = std::make_unique<http::Server>(cfg, pellix::logger::Discard());
    // The console user of the request, as the daemon's middleware would put it.
    server->H().Use([](pellix::http::Handler next) -> pellix::http::Handler {
      return [next = std::move(next)](pellix::http::ResponseWriter& w, pellix::http::Request& r) {
        if (auto id = r.headers.Get("X-UserId"); !id.empty()) {
          r.ctx = pellix::WithValue(r.ctx, brevane::auth::kUserKey, brevane::auth::User{.UniqueID = std::string(id)});
        }
        next(w, r);
      };
    });
    server->RegisterHandler("GET", "/sys/healthcheck", [](router::Context& c) { c.JSON(200, router::json::object{{"ok", true}}); });
    server->RegisterHandler("GET", "/list", [this](router::Context& c) {
      router::json::array entries;
      for (const auto& e : fs::directory_iterator(dir)) {
        entries.push_back(router::json::object{{"name", e.path().filename().string()}, {"size", e.file_size()}});
      }
      c.JSON(200, router::json::object{{"items", std::move(entries)}});
    });
    server->RegisterHandler("PATCH", "/upload", [](router::Context& c) {
      auto body = c.Req.ReadAll(1 << 20);
      c.JSON(body ? 204 : 400, nullptr);
    });
    server->RegisterHandler("GET", "/ws", [this](router::Context& c) { upgrader->ServeWebsocket(c); });
    if (!server->Start()) std::abort();
  }
  ~Fixture() {
    server->Shutdown(std::chrono::seconds(2), std::chrono::seconds(1));
    upgrader.reset();
    fs::remove_all(dir);
  }
  std::uint16_t port() const { return server->port(); }
};

Fixture& F() {
  static Fixture f;
  return f;
}

constexpr char kUpgrade[] =
    "GET /api/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n{}"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

// What the clients hold: their sockets, and how many were let in.
struct Held {
  std::vector<int> fds;
  int websockets = 0, bodies = 0;
  ~Held() {
    for (int fd : fds) ::close(fd);
  }
};

void Hold(Held& held, int websockets, int patches) {
  const auto port = F().port();
  for (int i = 0; i < websockets; ++i) {
    int fd = Connect(port);
    if (fd < 0) break;
    SendAll(fd, fmt::format(kUpgrade, ""));
    if (ReadAnswer(fd, false).starts_with("HTTP/1.1 101")) {
      ++held.websockets;
      held.fds.push_back(fd);
    } else {
      ::close(fd);
    }
  }
  for (int i = 0; i < patches; ++i) {
    int fd = Connect(port);
    if (fd < 0) break;
    SendAll(fd, "PATCH /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nX-UserId: dripper\r\nContent-Length: 1000000\r\n\r\nx");
    held.fds.push_back(fd);
  }
  // The PATCHes refused at once have their answer by now (a refused connection is held
  // for its client's last bytes up to 2 s, under the connection cap); the others wait
  // for bytes.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  for (int fd : held.fds) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) ++held.bodies;
  }
  held.bodies -= held.websockets;
}

void Latency(benchmark::State& state, const std::string& target) {
  Held held;
  if (state.range(0) != 0) Hold(held, 3000, 2000);
  const int conn = Connect(F().port());
  const std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-UserId: reader\r\n\r\n", target);
  std::vector<double> us;
  for (auto _ : state) {
    auto start = Clock::now();
    SendAll(conn, request);
    if (!ReadAnswer(conn).starts_with("HTTP/1.1 200")) {
      state.SkipWithError("no answer");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ::close(conn);
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.counters["websockets_held"] = held.websockets;
  state.counters["bodies_held"] = held.bodies;
}

void BM_HealthCheck(benchmark::State& state) { Latency(state, "/api/sys/healthcheck"); }
void BM_TenEntryListing(benchmark::State& state) { Latency(state, "/api/list"); }
BENCHMARK(BM_HealthCheck)->ArgName("held")->Arg(0)->Arg(1)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_TenEntryListing)->ArgName("held")->Arg(0)->Arg(1)->Iterations(2000)->UseRealTime();

// 5,000 upgrades one after another, each kept open; the slowest answer of each kind.
void BM_WebsocketUpgrades(benchmark::State& state) {
  for (auto _ : state) {
    Held held;
    double slowest_ok = 0, slowest_refused = 0;
    int refused = 0;
    for (int i = 0; i < 5000; ++i) {
      auto start = Clock::now();
      int fd = Connect(F().port());
      if (fd < 0) break;
      SendAll(fd, fmt::format(kUpgrade, fmt::format("X-UserId: user-{}\r\n", i % 32)));
      std::string answer = ReadAnswer(fd, false);
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (answer.starts_with("HTTP/1.1 101")) {
        slowest_ok = std::max(slowest_ok, ms);
        held.fds.push_back(fd);
        ++held.websockets;
      } else {
        slowest_refused = std::max(slowest_refused, ms);
        ++refused;
        ::close(fd);
      }
    }
    state.counters["slowest_101_ms"] = slowest_ok;
    state.counters["slowest_refusal_ms"] = slowest_refused;
    state.counters["upgraded"] = held.websockets;
    state.counters["refused"] = refused;
  }
}
BENCHMARK(BM_WebsocketUpgrades)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
