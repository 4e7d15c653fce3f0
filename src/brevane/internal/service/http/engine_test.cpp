// The listener under load and abuse, over real sockets: refusals the client can read,
// slow and oversized requests, exhausted descriptors, many idle connections, the cap
// on taken-over connections and requests whose client leaves.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brevane/internal/service/http/conn.h"
#include "brevane/internal/service/http/engine_internal.h"
#include "brevane/internal/service/http/server.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/join_guard.h"
#include "pellix/testing/threads.h"
#include "pellix/websocket/server/upgrader.h"

namespace brevane::service::http {
namespace {

using namespace std::chrono_literals;
using pellix::testing::Eventually;
using ::testing::StartsWith;

int Connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

// Everything until the peer closes, or until `marker` has arrived (bounded).
std::string Read(int fd, std::string_view marker = {}) {
  std::string out;
  char buf[16384];
  while (marker.empty() || out.find(marker) == std::string::npos) {
    if (!Readable(fd, 10000)) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::size_t Threads() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// Raises the descriptor limit for tests that hold many connections; false when it
// cannot be raised that far.
bool RaiseDescriptors(rlim_t want) {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_cur >= want) return true;
  rlimit more{want, std::max(want, r.rlim_max)};
  return ::setrlimit(RLIMIT_NOFILE, &more) == 0;
}

std::unique_ptr<Server> Make(ServerConfig cfg = {}) {
  cfg.engine.host = "127.0.0.1";
  cfg.engine.port = 0;
  auto s = std::make_unique<Server>(cfg, pellix::logger::Discard());
  s->RegisterHandler("GET", "/hello", [](router::Context& c) { c.JSON(200, router::json::value("hi")); });
  s->RegisterHandler("POST", "/len", [](router::Context& c) {
    auto body = c.Req.ReadAll(1 << 20);
    if (!body) return c.Raw(400, {}, body.error().message());
    c.JSON(200, router::json::value(body->size()));
  });
  return s;
}

// A refusal is read by a client that sent its whole (oversized) request before reading.
TEST(EngineTest, RefusalsReachClientsThatSendEverythingFirst) {
  ServerConfig cfg;
  cfg.engine.max_header_bytes = 64 << 10;
  auto s = Make(cfg);
  ASSERT_TRUE(s->Start());
  struct Case {
    const char* name;
    std::string request;
    std::string status;
  };
  std::string many_fields;
  for (int i = 0; i < 20000; ++i) many_fields += "a: b\r\n";
  const std::vector<Case> cases{
      {"header past the limit", "GET /api/hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"too many fields", "GET /api/hello HTTP/1.1\r\nHost: x\r\n" + many_fields + "\r\n", "HTTP/1.1 431"},
      {"bad request line then more", "NONSENSE\r\n\r\n" + std::string(300000, 'x'), "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    int fd = Connect(s->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.request)) << c.name;
    ::shutdown(fd, SHUT_WR);
    EXPECT_THAT(Read(fd), StartsWith(c.status)) << c.name;
    ::close(fd);
  }
  s->GracefulShutdown();
}

// A handler may answer before it reads a body (an upload that is busy, a refused
// right): a client that sends its whole body before it reads still gets that answer, on
// the inside listener and on the public one (which never keeps such a connection).
TEST(EngineTest, AnAnswerGivenBeforeTheBodyReachesAClientThatSendsItAllFirst) {
  for (bool drain_unread : {true, false}) {
    ServerConfig cfg;
    cfg.engine.drain_unread = drain_unread;
    auto s = Make(cfg);
    s->RegisterHandler("PATCH", "/busy", [](router::Context& c) { c.Raw(409, {}, "upload is busy"); });
    ASSERT_TRUE(s->Start());
    const std::size_t body = 8 << 20;
    int fd = Connect(s->port());
    ASSERT_GE(fd, 0);
    const std::string head = fmt::format("PATCH /api/busy HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", body);
    EXPECT_TRUE(SendAll(fd, head + std::string(body, 'x'))) << "drain_unread " << drain_unread;
    ::shutdown(fd, SHUT_WR);
    const std::string answer = Read(fd);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 409")) << "drain_unread " << drain_unread;
    EXPECT_NE(answer.find("upload is busy"), std::string::npos);
    ::close(fd);
    s->GracefulShutdown();
  }
}

// A request of 100,000 header fields is refused once the field cap is passed, long before
// the client has sent them all: the server never holds the whole header.
TEST(EngineTest, HundredThousandFieldsAreRefusedEarly) {
  auto s = Make();
  ASSERT_TRUE(s->Start());
  int fd = Connect(s->port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "GET /api/hello HTTP/1.1\r\nHost: x\r\n"));
  std::string batch;
  for (int i = 0; i < 1000; ++i) batch += "a:\r\n";
  int sent = 0;
  bool answered = false;
  while (sent < 100 && !answered) {
    if (!SendAll(fd, batch)) break;
    ++sent;
    answered = Readable(fd, sent == 1 ? 2000 : 50);
  }
  EXPECT_TRUE(answered);
  EXPECT_LE(sent, 5) << "batches of 1,000 fields sent before the answer";
  EXPECT_THAT(Read(fd, "\r\n\r\n"), StartsWith("HTTP/1.1 431"));
  ::close(fd);
  s->GracefulShutdown();
}

// A body that drips is cut once it falls behind the minimum rate.
TEST(EngineTest, DrippingBodyIsCutAtItsDeadline) {
  ServerConfig cfg;
  cfg.engine.min_body_rate = 1000;
  cfg.engine.body_grace = 300ms;
  auto s = Make(cfg);
  ASSERT_TRUE(s->Start());
  int fd = Connect(s->port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "POST /api/len HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"));
  bool cut = false;
  for (int i = 0; i < 200 && !cut; ++i) {  // one byte every 20 ms: 50 bytes a second
    if (!SendAll(fd, "x")) {
      cut = true;
      break;
    }
    cut = Readable(fd, 20);
  }
  EXPECT_TRUE(cut) << "the body was still taken after 4 s";
  std::string answer = Read(fd);
  EXPECT_THAT(answer, ::testing::Not(::testing::HasSubstr("100000")));
  ::close(fd);
  s->GracefulShutdown();
}

// A large body whose client slows down part way is still taken as its bytes come: no
// wait for the client outlasts the idle time-out while bytes keep arriving.
TEST(EngineTest, ALargeBodyThatSlowsDownIsTakenAsItComes) {
  ServerConfig cfg;
  cfg.engine.idle_timeout = 300ms;
  auto s = Make(cfg);
  ASSERT_TRUE(s->Start());
  int fd = Connect(s->port());
  ASSERT_GE(fd, 0);
  const std::size_t length = 900000;
  ASSERT_TRUE(SendAll(fd, "POST /api/len HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) +
                              "\r\n\r\n" + std::string(10000, 'a')));
  std::size_t sent = 10000;
  for (int i = 0; i < 10; ++i, sent += 1000) {  // a kilobyte every 100 ms, well within the idle time-out
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(SendAll(fd, std::string(1000, 'b')));
  }
  ASSERT_TRUE(SendAll(fd, std::string(length - sent, 'c')));
  std::string answer = Read(fd, "900000");
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(answer, ::testing::HasSubstr("900000"));
  ::close(fd);
  s->GracefulShutdown();
}

// The receive buffer a large body of declared length is given: its size up to 8 MiB, from
// 4 MiB on, where the system's limit allows at least that and the socket has less.
TEST(EngineTest, ReceiveBufferForALargeBody) {
  constexpr std::int64_t MiB = 1 << 20;
  struct Case {
    const char* what;
    std::uint64_t left;
    std::int64_t system_max;
    int current;
    int want;  // the SO_RCVBUF value, half the buffer the kernel makes; 0: left alone
  };
  const Case cases[] = {
      {"a small body keeps the kernel's tuning", 1 * MiB, 4 * MiB, 256 << 10, 0},
      {"just under the threshold", 4 * MiB - 1, 4 * MiB, 256 << 10, 0},
      {"at the threshold, a buffer of its size", 4 * MiB, 4 * MiB, 256 << 10, 2 * MiB},
      {"a 6 MiB body", 6 * MiB, 4 * MiB, 256 << 10, 3 * MiB},
      {"a 16 MiB body gets 8 MiB", 16 * MiB, 4 * MiB, 256 << 10, 4 * MiB},
      {"capped at the system's limit", 16 * MiB, 3 * MiB, 256 << 10, 3 * MiB},
      {"the kernel's default limit would end tuning below 4 MiB", 16 * MiB, 212992, 256 << 10, 0},
      {"a limit that cannot be read", 16 * MiB, 0, 256 << 10, 0},
      {"the socket has as much already", 16 * MiB, 4 * MiB, 8 * MiB, 0},
      {"the socket has more already", 16 * MiB, 4 * MiB, 12 * MiB, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReceiveBufferFor(c.left, c.system_max, c.current), c.want) << c.what;
  }
}

// A body large enough for a raised receive buffer arrives whole and unchanged, and the
// connection serves the request after it.
TEST(EngineTest, ALargeBodyArrivesWholeAndTheConnectionGoesOn) {
  auto s = Make();
  s->RegisterHandler("POST", "/digest", [](router::Context& c) {
    auto body = c.Req.ReadAll(32 << 20);
    if (!body) return c.Raw(400, {}, body.error().message());
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (unsigned char b : *body) h = (h ^ b) * 1099511628211ull;
    c.JSON(200, router::json::value(fmt::format("{} {:x}", body->size(), h)));
  });
  ASSERT_TRUE(s->Start());
  const std::size_t length = 12 << 20;
  std::string body(length, '\0');
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < length; ++i) {
    body[i] = static_cast<char>((i * 31 + i / 4096) & 0xff);
    h = (h ^ static_cast<unsigned char>(body[i])) * 1099511628211ull;
  }
  int fd = Connect(s->port());
  ASSERT_GE(fd, 0);
  std::thread sender([&] {
    (void)SendAll(fd, "POST /api/digest HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n");
    (void)SendAll(fd, body);
    (void)SendAll(fd, "GET /api/hello HTTP/1.1\r\nHost: x\r\n\r\n");
  });
  pellix::testing::JoinGuard guard(sender, [&] { ::shutdown(fd, SHUT_RDWR); });
  const std::string digest = fmt::format("{} {:x}", length, h);
  std::string answer = Read(fd, "\"hi\"");
  sender.join();
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(answer, ::testing::HasSubstr(digest));
  EXPECT_THAT(answer, ::testing::HasSubstr("\"hi\""));
  ::close(fd);
  s->GracefulShutdown();
}

// A handler whose client goes away sees its request's context cancelled.
// A kept-alive connection answers each request in turn, whether the client waits for
// each answer or sends thousands at once (the answers then follow each other without
// the connection's loop nesting one request inside the other), and a client that
// leaves between requests ends its connection.
TEST(EngineTest, KeptAliveConnectionsAnswerRequestsInTurn) {
  auto s = Make();
  s->RegisterHandler("GET", "/n/{i}", [](router::Context& c) { c.Raw(200, {}, "<" + c.Req.vars["i"] + ">"); });
  ASSERT_TRUE(s->Start());
  int fd = Connect(s->port());
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 200; ++i) {
    const std::string want = "<" + std::to_string(i) + ">";
    ASSERT_TRUE(SendAll(fd, "GET /api/n/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string got = Read(fd, want);
    ASSERT_THAT(got, StartsWith("HTTP/1.1 200 OK")) << i;
    ASSERT_TRUE(got.ends_with("\r\n\r\n" + want)) << i << ": " << got;
  }
  constexpr int kTogether = 20000;
  std::string all;
  for (int i = 0; i < kTogether; ++i) all += "GET /api/n/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  std::jthread sender([&] { (void)SendAll(fd, all); });
  const std::string last = "<" + std::to_string(kTogether - 1) + ">";
  std::string got = Read(fd, last);
  sender.join();
  std::size_t at = 0;
  for (int i = 0; i < kTogether; ++i) {
    const std::string want = "\r\n\r\n<" + std::to_string(i) + ">";
    const std::size_t found = got.find(want, at);
    ASSERT_NE(found, std::string::npos) << "answer " << i << " missing or out of turn";
    at = found + want.size();
  }
  EXPECT_EQ(s->Stats().open, 1u);
  ::close(fd);
  EXPECT_TRUE(Eventually([&] { return s->Stats().open == 0; }));
  s->GracefulShutdown();
}

TEST(EngineTest, ClientLeavingMidHandlerCancelsTheRequest) {
  std::atomic<bool> entered = false, cancelled = false;
  auto s = Make();
  s->RegisterHandler("GET", "/wait", [&](router::Context& c) {
    entered = true;
    for (int i = 0; i < 1000 && !c.Req.ctx.Done(); ++i) std::this_thread::sleep_for(10ms);
    cancelled = c.Req.ctx.Done();
    c.Ok();
  });
  ASSERT_TRUE(s->Start());
  int fd = Connect(s->port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "GET /api/wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  ::close(fd);
  EXPECT_TRUE(Eventually([&] { return cancelled.load(); }));
  s->GracefulShutdown();
}

// A gate the blocking handlers below wait at (bounded), opened by the test.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return open; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// Handlers run on the loop's thread, but one that blocks never stalls the loop: one that
// waits on something of its own, and one that writes more than its client reads.
TEST(EngineTest, BlockingHandlersNeverStallTheLoop) {
  struct Case {
    const char* name;
    const char* path;
    bool client_reads;  // the blocked client reads its answer as it waits
  };
  for (const Case& tc : {Case{"waits on a lock of its own", "/api/block", true},
                         Case{"writes to a client that does not read", "/api/big", false}}) {
    SCOPED_TRACE(tc.name);
    Gate gate;  // outlives the server, whose handlers wait at it
    ServerConfig cfg;
    cfg.engine.loop_threads = 1;
    auto s = Make(cfg);
    s->RegisterHandler("GET", "/block", [&](router::Context& c) {
      gate.Wait();
      c.Ok();
    });
    s->RegisterHandler("GET", "/big", [&](router::Context& c) {
      c.Resp.Header().Set("Content-Length", std::to_string(64 << 20));
      std::string chunk(1 << 20, 'x');
      for (int i = 0; i < 64; ++i) {
        if (!c.Resp.Write(chunk)) return;
      }
    });
    ASSERT_TRUE(s->Start());
    // Blocked handlers on three connections (the first on the loop's thread, the
    // later ones on the workers once the route was seen to block).
    std::vector<int> blocked;
    for (int i = 0; i < 3; ++i) {
      int fd = Connect(s->port());
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(SendAll(fd, fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", tc.path)));
      blocked.push_back(fd);
      ASSERT_TRUE(Eventually([&] { return s->Stats().active == blocked.size(); }));
    }
    EXPECT_GE(s->Stats().handed_off, 1u);
    int fd = Connect(s->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "GET /api/hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_THAT(Read(fd), StartsWith("HTTP/1.1 200"));
    ::close(fd);
    gate.Open();
    for (int b : blocked) {
      if (tc.client_reads) {
        EXPECT_THAT(Read(b, "\r\n\r\n"), StartsWith("HTTP/1.1 200"));
      }
      ::close(b);
    }
    s->GracefulShutdown();
  }
}

// Threads of this process named `name`.
int ThreadsNamed(const std::string& name) {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return -1;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = ::open(fmt::format("/proc/self/task/{}/comm", e->d_name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[32] = {};
    const ssize_t got = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (got > 0 && std::string(buf, static_cast<std::size_t>(got)) == name + "\n") ++n;
  }
  ::closedir(dir);
  return n;
}

// Listeners share one watchdog, which still passes on the loop of each one whose handler
// blocks it.
TEST(EngineTest, ListenersShareOneWatchdog) {
  Gate gate;  // outlives the servers, whose handlers wait at it
  ServerConfig cfg;
  cfg.engine.loop_threads = 1;
  std::vector<std::unique_ptr<Server>> servers;
  for (int i = 0; i < 2; ++i) {
    servers.push_back(Make(cfg));
    servers.back()->RegisterHandler("GET", "/block", [&](router::Context& c) {
      gate.Wait();
      c.Ok();
    });
    servers.back()->RegisterHandler("GET", "/hello", [](router::Context& c) { c.Ok(); });
    ASSERT_TRUE(servers.back()->Start());
  }
  EXPECT_EQ(ThreadsNamed("http-watchdog"), 1);
  std::vector<int> blocked;
  for (auto& s : servers) {
    int fd = Connect(s->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "GET /api/block HTTP/1.1\r\nHost: x\r\n\r\n"));
    blocked.push_back(fd);
    ASSERT_TRUE(Eventually([&] { return s->Stats().handed_off >= 1; }));
    // The loop serves another client while the handler waits.
    int other = Connect(s->port());
    ASSERT_GE(other, 0);
    ASSERT_TRUE(SendAll(other, "GET /api/hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_THAT(Read(other), StartsWith("HTTP/1.1 200"));
    ::close(other);
  }
  gate.Open();
  for (int b : blocked) {
    EXPECT_THAT(Read(b, "\r\n\r\n"), StartsWith("HTTP/1.1 200"));
    ::close(b);
  }
  for (auto& s : servers) s->GracefulShutdown();
}

// One request on a connection of its own, read until the server closes it.
std::string Ask(std::uint16_t port, std::string_view request) {
  int fd = Connect(port);
  if (fd < 0) return "no connection";
  std::string answer = SendAll(fd, request) ? Read(fd) : "not sent";
  ::close(fd);
  return answer;
}

// Listeners given one set of loops run on it, without loops of their own, each with its
// own settings; their connections are spread over the set's loops, a handler that blocks
// a loop's thread passes that loop on for every listener, and a listener that stops
// leaves the others serving.
TEST(EngineTest, ListenersShareOneSetOfLoops) {
  Gate gate;  // outlives the servers, whose handlers wait at it
  {
    auto loops = std::make_shared<LoopSet>(LoopSetOptions{.threads = 2});
    EXPECT_EQ(loops->size(), 2u);
    EXPECT_EQ(ThreadsNamed("http-loop"), 0) << "a set holds no thread before a listener serves on it";
    ServerConfig strict, plain;
    strict.engine.loops = plain.engine.loops = loops;
    strict.engine.max_header_fields = 3;
    std::vector<std::unique_ptr<Server>> servers;
    for (const ServerConfig* cfg : {&strict, &plain, &plain}) {
      servers.push_back(Make(*cfg));
      servers.back()->RegisterHandler("GET", "/block", [&](router::Context& c) {
        gate.Wait();
        c.Ok();
      });
      ASSERT_TRUE(servers.back()->Start());
    }
    EXPECT_EQ(ThreadsNamed("http-loop"), 2) << "three listeners, one set of two loops";

    const std::string hello = "GET /api/hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    const std::string many = "GET /api/hello HTTP/1.1\r\nHost: x\r\nA: 1\r\nB: 2\r\nC: 3\r\nConnection: close\r\n\r\n";
    EXPECT_THAT(Ask(servers[0]->port(), many), StartsWith("HTTP/1.1 431"));
    EXPECT_THAT(Ask(servers[1]->port(), many), StartsWith("HTTP/1.1 200"));
    EXPECT_THAT(Ask(servers[2]->port(), hello), StartsWith("HTTP/1.1 200"));

    // The asked connections' ends counted first, so that they do not stand in the count.
    for (const auto& s : servers) ASSERT_TRUE(Eventually([&] { return s->Stats().open == 0; }));
    // A connection to each of two listeners: one on each loop of the set.
    std::vector<int> kept;
    for (int i : {0, 1}) {
      kept.push_back(Connect(servers[i]->port()));
      ASSERT_GE(kept.back(), 0);
      ASSERT_TRUE(Eventually([&] { return servers[i]->Stats().open == 1; }));
    }
    EXPECT_THAT(servers[2]->Stats().per_loop, ::testing::ElementsAre(1, 1));
    for (int fd : kept) ::close(fd);

    // A handler of one listener blocks its loop's thread: the loop passes on, and every
    // listener still answers.
    int blocked = Connect(servers[1]->port());
    ASSERT_GE(blocked, 0);
    ASSERT_TRUE(SendAll(blocked, "GET /api/block HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(Eventually([&] { return servers[1]->Stats().handed_off >= 1; }));
    for (int round = 0; round < 2; ++round) {  // both loops
      for (auto& s : servers) EXPECT_THAT(Ask(s->port(), hello), StartsWith("HTTP/1.1 200"));
    }
    gate.Open();
    EXPECT_THAT(Read(blocked, "\r\n\r\n"), StartsWith("HTTP/1.1 200"));
    ::close(blocked);

    // One listener stops and goes: the others serve on.
    const std::uint16_t gone = servers[1]->port();
    servers[1]->GracefulShutdown();
    servers[1].reset();
    EXPECT_EQ(Connect(gone), -1) << "the listener closed";
    for (int round = 0; round < 2; ++round) {
      EXPECT_THAT(Ask(servers[0]->port(), hello), StartsWith("HTTP/1.1 200"));
      EXPECT_THAT(Ask(servers[2]->port(), hello), StartsWith("HTTP/1.1 200"));
    }
    for (auto& s : servers) {
      if (s) s->GracefulShutdown();
    }
  }
  // The last holder of the set gone, its threads end.
  EXPECT_TRUE(Eventually([] { return ThreadsNamed("http-loop") == 0; })) << ThreadsNamed("http-loop");
}

// Past the workers and their queue, requests are answered 503 and the listener goes on;
// once the handlers are done, it serves again.
TEST(EngineTest, FullWorkersAnswer503) {
  Gate gate;
  ServerConfig cfg;
  cfg.engine.loop_threads = 1;
  cfg.engine.worker_threads = 1;
  cfg.engine.worker_queue = 1;
  std::atomic<int> entered = 0;
  auto s = Make(cfg);
  s->RegisterHandler("GET", "/block", [&](router::Context& c) {
    ++entered;
    gate.Wait();
    c.Ok();
  });
  ASSERT_TRUE(s->Start());
  // Held: one handler that left the loop, one on the worker, one queued.
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) {
    int fd = Connect(s->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "GET /api/block HTTP/1.1\r\nHost: x\r\n\r\n"));
    held.push_back(fd);
    ASSERT_TRUE(Eventually([&] { return s->Stats().active == held.size() && entered >= std::min(i + 1, 2); }));
  }
  int over = Connect(s->port());
  ASSERT_GE(over, 0);
  ASSERT_TRUE(SendAll(over, "GET /api/hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_THAT(Read(over), StartsWith("HTTP/1.1 503"));
  ::close(over);
  gate.Open();
  for (int fd : held) {
    EXPECT_THAT(Read(fd, "\r\n\r\n"), StartsWith("HTTP/1.1 200"));
    ::close(fd);
  }
  ASSERT_TRUE(Eventually([&] { return s->Stats().active == 0; }));
  int again = Connect(s->port());
  ASSERT_TRUE(SendAll(again, "GET /api/hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_THAT(Read(again), StartsWith("HTTP/1.1 200"));
  ::close(again);
  s->GracefulShutdown();
}

// Taken-over connections leave the connection cap to HTTP clients and have caps of
// their own, per owner and in all: past either the take-over fails at once (the handler
// answers), and a freed one can be taken again.
TEST(EngineTest, UpgradedConnectionsHaveCapsOfTheirOwn) {
  ServerConfig cfg;
  cfg.engine.max_connections = 2;
  cfg.engine.max_upgraded = 3;
  cfg.engine.max_upgraded_per_owner = 2;
  // Declared before the server, whose handlers use them until it is gone.
  std::mutex mu;
  std::vector<pellix::http::HijackedConn> taken;
  auto s = Make(cfg);
  s->RegisterHandler("GET", "/take", [&](router::Context& c) {
    auto conn = c.Resp.HijackFor(c.Req.headers.Get("X-Owner"));
    if (!conn) return c.Raw(pellix::KindOf(conn.error()) == pellix::Kind::kTooMany ? 503 : 500, {}, conn.error().message());
    // Kept before the client hears of it, so the test's clean-up always finds it.
    std::lock_guard lock(mu);
    (void)!::write(conn->fd, "taken", 5);
    taken.push_back(std::move(*conn));
  });
  ASSERT_TRUE(s->Start());
  auto take = [&](const std::string& owner) {
    int fd = Connect(s->port());
    EXPECT_TRUE(SendAll(fd, "GET /api/take HTTP/1.1\r\nHost: x\r\nX-Owner: " + owner + "\r\n\r\n"));
    // The first bytes: "taken", or the refusal's status line.
    std::string got(64, '\0');
    ssize_t n = Readable(fd, 5000) ? ::recv(fd, got.data(), got.size(), 0) : 0;
    got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    ::close(fd);
    return got;
  };
  EXPECT_EQ(take("ann"), "taken");
  EXPECT_EQ(take("ann"), "taken");
  EXPECT_THAT(take("ann"), StartsWith("HTTP/1.1 503"));  // Ann's two are held
  EXPECT_EQ(take("bob"), "taken");
  EXPECT_THAT(take("cid"), StartsWith("HTTP/1.1 503"));  // three in all
  EXPECT_EQ(s->Stats().upgraded, 3u);
  // HTTP clients are served at once: two of them fill the HTTP cap, not the taken ones.
  int a = Connect(s->port()), b = Connect(s->port());
  for (int fd : {a, b}) {
    ASSERT_TRUE(SendAll(fd, "GET /api/hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_THAT(Read(fd, "\r\n\r\n"), StartsWith("HTTP/1.1 200"));
  }
  {
    std::lock_guard lock(mu);
    ::close(taken[0].fd);
    taken.erase(taken.begin());  // drops Ann's hold
  }
  ::close(a);
  ::close(b);
  EXPECT_EQ(take("ann"), "taken");
  {
    std::lock_guard lock(mu);
    for (auto& t : taken) ::close(t.fd);
    taken.clear();
  }
  ASSERT_TRUE(Eventually([&] { return s->Stats().upgraded == 0; }));
  s->GracefulShutdown();
}

// A slot freed under the HTTP cap serves the client that waits in the backlog at once,
// without another client having to come.
TEST(EngineTest, SlotFreedUnderTheCapServesTheWaitingClient) {
  ServerConfig cfg;
  cfg.engine.max_connections = 2;
  auto s = Make(cfg);
  ASSERT_TRUE(s->Start());
  int a = Connect(s->port()), b = Connect(s->port());
  for (int fd : {a, b}) {
    ASSERT_TRUE(SendAll(fd, "GET /api/hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_THAT(Read(fd, "\r\n\r\n"), StartsWith("HTTP/1.1 200"));  // kept alive: both slots held
  }
  int c = Connect(s->port());
  ASSERT_TRUE(SendAll(c, "GET /api/hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_FALSE(Readable(c, 300));
  ::close(a);
  EXPECT_TRUE(Readable(c, 2000));
  EXPECT_THAT(Read(c), StartsWith("HTTP/1.1 200"));
  ::close(b);
  ::close(c);
  s->GracefulShutdown();
}

// New connections go to the loop that serves the fewest: loops whose clients left
// take the next ones, rather than each loop in turn, so that no loop is left serving
// more clients than the others.
TEST(EngineTest, ConnectionsGoToTheLeastLoadedLoop) {
  ServerConfig cfg;
  cfg.engine.loop_threads = 4;
  auto s = Make(cfg);
  ASSERT_TRUE(s->Start());
  auto served = [&](int fd) {
    return SendAll(fd, "GET /api/hello HTTP/1.1\r\nHost: x\r\n\r\n") &&
           Read(fd, "\r\n\r\n").starts_with("HTTP/1.1 200");
  };
  std::vector<int> fds;
  for (int i = 0; i < 16; ++i) {
    fds.push_back(Connect(s->port()));
    ASSERT_TRUE(served(fds.back()));  // one at a time: accepted in this order
  }
  EXPECT_THAT(s->Stats().per_loop, ::testing::ElementsAre(4, 4, 4, 4));
  // The clients of the first loop (every fourth) leave.
  for (int i = 0; i < 16; i += 4) {
    ::close(fds[i]);
    fds[i] = -1;
  }
  ASSERT_TRUE(Eventually([&] { return s->Stats().open == 12; }));
  EXPECT_THAT(s->Stats().per_loop, ::testing::ElementsAre(0, 4, 4, 4));
  for (int i = 0; i < 4; ++i) {
    fds.push_back(Connect(s->port()));
    ASSERT_TRUE(served(fds.back()));
  }
  EXPECT_THAT(s->Stats().per_loop, ::testing::ElementsAre(4, 4, 4, 4));
  // Many at once spread evenly too.
  std::vector<int> burst;
  for (int i = 0; i < 64; ++i) burst.push_back(Connect(s->port()));
  for (int fd : burst) ASSERT_TRUE(served(fd));
  EXPECT_THAT(s->Stats().per_loop, ::testing::ElementsAre(20, 20, 20, 20));
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  for (int fd : burst) ::close(fd);
  s->GracefulShutdown();
}

// The body of the next answer on fd (one with Content-Length), or what came instead.
std::string BodyOf(int fd) {
  std::string got = Read(fd, "\r\n\r\n");
  const auto end = got.find("\r\n\r\n");
  const auto len = got.find("Content-Length: ");
  if (end == std::string::npos || len == std::string::npos || len > end) return got;
  const std::size_t want = std::strtoul(got.c_str() + len + 16, nullptr, 10);
  char buf[4096];
  while (got.size() < end + 4 + want && Readable(fd, 10000)) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got.substr(end + 4, want);
}

// The cores the calling thread may run on, as "2" or "0,1,2,3".
std::string CoresOfThisThread() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return "?";
  std::string out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    if (!out.empty()) out += ',';
    out += std::to_string(c);
  }
  return out;
}

TEST(EngineTest, PinnedLoopsRunOnACoreEachAndABlockedHandlerLeavesIt) {
  const std::string process = CoresOfThisThread();
  if (std::count(process.begin(), process.end(), ',') < 1) GTEST_SKIP() << "needs two cores, has " << process;
  for (bool pinned : {true, false}) {
    SCOPED_TRACE(pinned ? "pinned" : "left to the scheduler");
    Gate gate;  // outlives the server, whose handler waits at it
    ServerConfig cfg;
    cfg.engine.loop_threads = 2;
    cfg.engine.pin_loops = pinned;
    auto s = Make(cfg);
    s->RegisterHandler("GET", "/cores", [](router::Context& c) { c.JSON(200, router::json::value(CoresOfThisThread())); });
    // A thread a handler makes on its loop's thread (a pool started on first use) is not
    // bound to the loop's core.
    s->RegisterHandler("GET", "/made", [](router::Context& c) {
      std::string made;
      std::thread([&] { made = CoresOfThisThread(); }).join();
      c.JSON(200, router::json::value(made));
    });
    s->RegisterHandler("GET", "/block", [&](router::Context& c) {
      gate.Wait();
      c.JSON(200, router::json::value(CoresOfThisThread()));
    });
    ASSERT_TRUE(s->Start());
    auto ask = [&](int fd, const char* path) {
      if (!SendAll(fd, fmt::format("GET /api{} HTTP/1.1\r\nHost: x\r\n\r\n", path))) return std::string("send failed");
      return BodyOf(fd);
    };
    // Connections go to the loops in turn: one on each.
    const int a = Connect(s->port());
    const int b = Connect(s->port());
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    const std::string on_a = ask(a, "/cores");
    const std::string on_b = ask(b, "/cores");
    if (pinned) {
      EXPECT_EQ(std::count(on_a.begin(), on_a.end(), ','), 0) << on_a;
      EXPECT_EQ(std::count(on_b.begin(), on_b.end(), ','), 0) << on_b;
      EXPECT_NE(on_a, on_b);
    } else {
      EXPECT_THAT(on_a, ::testing::HasSubstr("\"" + process + "\""));
      EXPECT_THAT(on_b, ::testing::HasSubstr("\"" + process + "\""));
    }
    EXPECT_THAT(ask(b, "/made"), ::testing::HasSubstr("\"" + process + "\""));
    // A handler that blocks its loop's thread is let go to every core; the loop's next
    // thread takes the loop's core.
    ASSERT_TRUE(SendAll(a, "GET /api/block HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(Eventually([&] { return s->Stats().handed_off >= 1; }));
    EXPECT_EQ(ask(b, "/cores"), on_b);
    const int c = Connect(s->port());  // to the loop the blocked handler left
    ASSERT_GE(c, 0);
    EXPECT_EQ(ask(c, "/cores"), on_a);
    gate.Open();
    EXPECT_THAT(BodyOf(a), ::testing::HasSubstr("\"" + process + "\""));
    for (int fd : {a, b, c}) ::close(fd);
    s->GracefulShutdown();
  }
}

// A handler that holds its loop's thread computing leaves it; one whose thread only
// waits for its core (another thread computes there) keeps it: a thread that took the
// loop over would wait for that same core.
TEST(EngineTest, AHandlerLeavesItsLoopWhenItComputesNotWhenItWaitsForItsCore) {
  for (bool starved : {false, true}) {
    SCOPED_TRACE(starved ? "waits for its core" : "computes");
    ServerConfig cfg;
    cfg.engine.loop_threads = 1;
    cfg.engine.pin_loops = true;
    auto s = Make(cfg);
    s->RegisterHandler("GET", "/spin", [&](router::Context& c) {
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      if (starved) {
        // A real-time thread on the same core takes it for a while: this one waits.
        const int cpu = ::sched_getcpu();
        std::atomic<int> hog_state{0};  // 1: it has the core, 2: done, -1: could not
        std::thread hog([&] {
          cpu_set_t set;
          CPU_ZERO(&set);
          CPU_SET(cpu, &set);
          sched_param fifo{};
          fifo.sched_priority = 1;
          if (::sched_setaffinity(0, sizeof set, &set) != 0 || ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &fifo) != 0) {
            hog_state = -1;
            return;
          }
          hog_state = 1;
          // Well past the watchdog's longest look at a computing handler (20 of its
          // ticks), well short of how long it lets a starved one stay (200).
          const auto until = std::chrono::steady_clock::now() + 100ms;
          while (std::chrono::steady_clock::now() < until) {
          }
          hog_state = 2;
        });
        while (hog_state.load() == 0 || hog_state.load() == 1) {
        }
        hog.join();
        if (hog_state.load() < 0) return c.JSON(503, router::json::value("no real-time thread here"));
      } else {
        while (s->Stats().handed_off == 0 && std::chrono::steady_clock::now() < deadline) {
        }
      }
      c.Ok();
    });
    ASSERT_TRUE(s->Start());
    const int fd = Connect(s->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "GET /api/spin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const std::string answer = Read(fd);
    ::close(fd);
    if (answer.starts_with("HTTP/1.1 503")) GTEST_SKIP() << "no real-time scheduling for the test's threads";
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200"));
    if (starved) {
      EXPECT_EQ(s->Stats().handed_off, 0u);
    } else {
      EXPECT_GE(s->Stats().handed_off, 1u);
    }
    s->GracefulShutdown();
  }
}

// What the watchdog takes for a wait on a lock (given the longer hold on the loop): the
// process's own locks and the kernel's lock of its address space, which page faults
// wait for behind a thread's start or end or a mapping changed; not a wait for input,
// a timer or the disk.
TEST(EngineTest, WaitsOnLockTellsLocksFromOtherWaits) {
  struct Case {
    std::string_view wchan;
    bool lock;
  };
  const Case cases[] = {
      {"futex_wait_queue", true},
      {"futex_wait", true},
      {"mmap_read_lock_killable", true},
      {"lock_mm_and_find_vma", true},
      {"vm_mmap_pgoff", true},
      {"__vm_munmap", true},
      {"do_madvise", true},
      {"madvise_lock", true},
      {"do_mprotect_pkey", true},
      {"exit_mm", true},
      {"futex_wait_queue\n", true},
      {"do_epoll_wait", false},
      {"ep_poll", false},
      {"do_sys_poll", false},
      {"do_select", false},
      {"pipe_read", false},
      {"wait_woken", false},
      {"sk_wait_data", false},
      {"folio_wait_bit_common", false},
      {"io_schedule", false},
      {"do_nanosleep", false},
      {"0", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(WaitsOnLock(c.wchan), c.lock) << c.wchan;
}

// With the default caps, 1,024 websockets held leave the next upgrade (and any HTTP
// client) answered at once.
TEST(EngineTest, The1025thUpgradeIsAnswered) {
  constexpr int kHeld = 1024;
  if (!RaiseDescriptors(3 * kHeld + 1000)) GTEST_SKIP() << "cannot raise the descriptor limit";
  ServerConfig cfg;
  // Declared before the server, whose handlers use them until it is gone.
  pellix::websocket::server::Upgrader upgrader;
  pellix::websocket::server::Options ws_options;
  ws_options.pong_wait = std::chrono::minutes(10);
  auto wss = pellix::websocket::server::New(pellix::logger::Discard(), ws_options);
  std::atomic<int> next = 0;
  auto s = Make(cfg);
  s->RegisterHandler("GET", "/ws", [&](router::Context& c) {
    auto conn = c.Resp.HijackFor(c.Req.headers.Get("X-UserId"));
    if (!conn) return c.Raw(503, {}, conn.error().message());
    std::string bytes = "GET /ws HTTP/1.1\r\n";
    for (const auto& [k, v] : c.Req.headers) bytes += k + ": " + v + "\r\n";
    bytes += "\r\n" + conn->buffered;
    auto ws = upgrader.Upgrade(conn->fd, bytes, std::move(conn->hold));
    if (ws) wss->Register(std::to_string(next++), std::move(*ws));
  });
  ASSERT_TRUE(s->Start());
  std::vector<int> fds;
  for (int i = 0; i <= kHeld; ++i) {
    int fd = Connect(s->port());
    ASSERT_GE(fd, 0) << i;
    fds.push_back(fd);
    // Users of their own: the per-user cap is not what is tried here.
    ASSERT_TRUE(SendAll(fd, fmt::format("GET /api/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                        "Connection: Upgrade\r\nX-UserId: u{}\r\nSec-WebSocket-Version: 13\r\n"
                                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
                                        i % 16)));
    ASSERT_TRUE(Readable(fd, 5000)) << "upgrade " << i + 1 << " not answered";
    ASSERT_THAT(Read(fd, "\r\n\r\n"), StartsWith("HTTP/1.1 101")) << i;
  }
  int h = Connect(s->port());
  ASSERT_TRUE(SendAll(h, "GET /api/hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(Readable(h, 2000));
  EXPECT_THAT(Read(h), StartsWith("HTTP/1.1 200"));
  ::close(h);
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(Eventually([&] { return wss->Clients().empty() && s->Stats().upgraded == 0; }));
  s->GracefulShutdown();
  wss.reset();
}

// Requests whose bodies trickle in hold workers: one owner holds a bounded number, all
// of them leave a share of the workers, and past either the answer is 503 at once. A
// request without a body that needs a worker is served meanwhile.
TEST(EngineTest, SlowBodiesLeaveWorkersToRequestsWithoutOne) {
  ServerConfig cfg;
  cfg.engine.loop_threads = 1;
  cfg.engine.worker_threads = 4;
  cfg.engine.workers_kept_from_bodies = 2;
  cfg.engine.max_bodies_per_owner = 1;
  cfg.engine.owner_header = "X-UserId";
  Gate gate;  // outlive the server, whose handlers use them
  std::atomic<int> blocked = 0;
  auto s = Make(cfg);
  s->RegisterHandler("GET", "/wait", [&](router::Context& c) {
    ++blocked;
    LeaveLoopBeforeBlocking();  // as any handler that waits
    gate.Wait();
    c.Ok();
  });
  ASSERT_TRUE(s->Start());
  auto slow = [&](const std::string& user) {
    int fd = Connect(s->port());
    EXPECT_TRUE(SendAll(fd, "POST /api/len HTTP/1.1\r\nHost: x\r\nX-UserId: " + user +
                                "\r\nContent-Length: 100\r\n\r\nx"));
    return fd;
  };
  std::vector<int> held{slow("ann"), slow("bob")};
  ASSERT_TRUE(Eventually([&] { return s->Stats().active == 2; }));
  struct Case {
    std::string user, why;
  } over[] = {{"ann", "Ann's one body is being read"}, {"cid", "two bodies take every worker they may"}};
  for (const auto& c : over) {
    int fd = slow(c.user);
    EXPECT_TRUE(Readable(fd, 2000)) << c.why;
    EXPECT_THAT(Read(fd, "\r\n\r\n"), StartsWith("HTTP/1.1 503")) << c.why;
    ::close(fd);
  }
  // Requests without a body keep the other workers, even those that wait.
  std::vector<int> waiting;
  for (int i = 0; i < 2; ++i) {
    int fd = Connect(s->port());
    ASSERT_TRUE(SendAll(fd, "GET /api/wait HTTP/1.1\r\nHost: x\r\n\r\n"));
    waiting.push_back(fd);
  }
  EXPECT_TRUE(Eventually([&] { return blocked == 2; }));
  int h = Connect(s->port());
  ASSERT_TRUE(SendAll(h, "GET /api/hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(Readable(h, 2000));
  EXPECT_THAT(Read(h), StartsWith("HTTP/1.1 200"));
  ::close(h);
  gate.Open();
  for (int fd : waiting) {
    EXPECT_THAT(Read(fd, "\r\n\r\n"), StartsWith("HTTP/1.1 200"));
    ::close(fd);
  }
  // A body that arrives whole is read and answered.
  ASSERT_TRUE(SendAll(held[0], std::string(99, 'y')));
  EXPECT_THAT(Read(held[0], "\r\n\r\n"), StartsWith("HTTP/1.1 200"));
  for (int fd : held) ::close(fd);
  s->GracefulShutdown();
}

// The listener outlives the exhaustion of the process's descriptors: accept fails for a
// while, and serves again once descriptors are free. Run in a child process, whose
// descriptor limit is lowered.
TEST(EngineTest, ListenerServesAgainAfterDescriptorsRanOut) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' type check opens a pipe to look at memory: with every descriptor
  // taken it stops the process on objects it cannot read (a suppression does not reach
  // that path). It runs in the plain build of bench/http_vs_nginx.sh, before the measurements.
  GTEST_SKIP() << "descriptor exhaustion trips the sanitizers' own checks";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [] {
        auto s = Make();
        if (!s->Start()) std::_Exit(2);
        rlimit r{};
        ::getrlimit(RLIMIT_NOFILE, &r);
        int probe = ::dup(0);
        ::close(probe);
        rlimit low{static_cast<rlim_t>(probe + 40), r.rlim_max};
        ::setrlimit(RLIMIT_NOFILE, &low);
        std::vector<int> clients;
        for (int i = 0; i < 200; ++i) {
          int fd = Connect(s->port());
          if (fd < 0) break;
          clients.push_back(fd);
        }
        // Every descriptor is taken: the server's accepts fail now.
        for (int fd : clients) SendAll(fd, "GET /api/hello HTTP/1.1\r\nHost: x\r\n\r\n");
        std::this_thread::sleep_for(300ms);
        for (int fd : clients) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &r);
        bool served = false;
        for (int i = 0; i < 100 && !served; ++i) {
          int fd = Connect(s->port());
          if (fd < 0) continue;
          SendAll(fd, "GET /api/hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
          served = Read(fd).starts_with("HTTP/1.1 200");
          ::close(fd);
        }
        std::_Exit(served ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// The loops' threads are a bounded pool that shrinks back: handlers that leave their
// loop to block each keep a thread, up to 64 for one loop; past that the loop waits for
// one to come back, every request is answered once they return, and the threads left
// idle end until the loop's own and a spare few remain.
TEST(EngineTest, LoopThreadsAreBoundedAndComeBackWhenIdle) {
  Gate gate;  // outlives the server, whose handlers wait at it
  ServerConfig cfg;
  cfg.engine.loop_threads = 1;
  auto s = Make(cfg);
  constexpr int kRoutes = 80;  // routes of their own: none is yet known to block
  std::atomic<int> blocked = 0;
  for (int i = 0; i < kRoutes; ++i) {
    s->RegisterHandler("GET", fmt::format("/block{}", i), [&](router::Context& c) {
      ++blocked;
      LeaveLoopBeforeBlocking();  // as any handler that waits
      gate.Wait();
      c.Ok();
    });
  }
  ASSERT_TRUE(s->Start());
  const int before = ThreadsNamed("http-loop");  // the loop's own (and those of other sets)
  const int stacks_before = pellix::testing::ThreadStacks();
  std::vector<int> fds;
  for (int i = 0; i < kRoutes; ++i) {
    int fd = Connect(s->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, fmt::format("GET /api/block{} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", i)));
    fds.push_back(fd);
  }
  // 63 handlers hold a thread each and the 64th the last one: the loop waits for a thread.
  ASSERT_TRUE(Eventually([&] { return blocked == 64; })) << blocked;
  EXPECT_LE(ThreadsNamed("http-loop"), before - 1 + 64);
  ASSERT_GE(pellix::testing::ThreadStacks() - stacks_before, 32) << "the threads' stacks are not told apart";
  gate.Open();
  for (int fd : fds) {
    EXPECT_THAT(Read(fd), StartsWith("HTTP/1.1 200"));
    ::close(fd);
  }
  EXPECT_EQ(blocked, kRoutes);
  EXPECT_TRUE(Eventually([&] { return ThreadsNamed("http-loop") <= before + 2; })) << ThreadsNamed("http-loop");
  // Each thread that ends joins those that ended before it: the ended ones hold no stack
  // but the last one's (and those the C library keeps for reuse).
  EXPECT_TRUE(Eventually([&] {
    return pellix::testing::ThreadStacks() - stacks_before <= 2 + pellix::testing::kCachedStacks + 1;
  })) << pellix::testing::ThreadStacks() - stacks_before << " stacks more than before";
  // The pool serves on after it shrank.
  int fd = Connect(s->port());
  ASSERT_TRUE(SendAll(fd, "GET /api/hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_THAT(Read(fd), StartsWith("HTTP/1.1 200"));
  ::close(fd);
  s->GracefulShutdown();
}

// 10,000 idle keep-alive connections cost no thread each. The clients live in a child
// process (forked before any thread exists), so that each side's descriptors fit the limit.
TEST(EngineTest, IdleKeepAliveConnectionsCostNoThreads) {
  constexpr int kConns = 10000;
  int down[2], up[2];
  ASSERT_EQ(::pipe(down), 0);
  ASSERT_EQ(::pipe(up), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The clients: wait for the port, connect and make one request each, report after
    // the first 100 and after all, then wait to be told to leave.
    std::uint16_t port = 0;
    if (::read(down[0], &port, sizeof port) != sizeof port) std::_Exit(2);
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
    std::vector<int> fds;
    for (int i = 0; i < kConns; ++i) {
      int fd = Connect(port);
      if (fd < 0) std::_Exit(3);
      fds.push_back(fd);
      if (!SendAll(fd, "GET /api/hello HTTP/1.1\r\nHost: x\r\n\r\n")) std::_Exit(4);
      if (Read(fd, "\"hi\"").find("\"hi\"") == std::string::npos) std::_Exit(5);
      if (i == 99 || i == kConns - 1) {
        char mark = 'm';
        if (::write(up[1], &mark, 1) != 1) std::_Exit(6);
        if (::read(down[0], &mark, 1) != 1) std::_Exit(7);
      }
    }
    std::_Exit(0);
  }
  ::close(down[0]);
  ::close(up[1]);
  ServerConfig cfg;
  cfg.engine.max_connections = kConns + 100;
  cfg.engine.loop_threads = 4;
  cfg.engine.worker_threads = 2;  // the threads handlers may use cannot grow past these
  auto s = Make(cfg);
  ASSERT_TRUE(s->Start());
  std::uint16_t port = s->port();
  ASSERT_EQ(::write(down[1], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  auto step = [&] {
    pollfd p{up[0], POLLIN, 0};
    char mark = 0;
    return ::poll(&p, 1, 300000) == 1 && ::read(up[0], &mark, 1) == 1;
  };
  ASSERT_TRUE(step());
  std::size_t threads_at_100 = Threads();
  char go = 'g';
  ASSERT_EQ(::write(down[1], &go, 1), 1);
  ASSERT_TRUE(step());
  EXPECT_EQ(s->Stats().open, static_cast<std::size_t>(kConns));
  // On a loaded machine a handler may be seen asleep and leave its loop, which starts a
  // stand-in loop thread and the workers; none of that grows with the connections.
  EXPECT_LE(Threads(), threads_at_100 + 4 + cfg.engine.loop_threads + cfg.engine.worker_threads);
  ASSERT_EQ(::write(down[1], &go, 1), 1);  // the clients leave
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(Eventually([&] { return s->Stats().open == 0; }));
  ::close(down[1]);
  ::close(up[0]);
  s->GracefulShutdown();
}

// 5,000 idle websocket clients cost no thread each.
TEST(EngineTest, IdleWebsocketClientsCostNoThreads) {
  constexpr int kClients = 5000;
  if (!RaiseDescriptors(3 * kClients + 1000)) GTEST_SKIP() << "cannot raise the descriptor limit";
  ServerConfig cfg;
  cfg.engine.max_upgraded = kClients;
  cfg.engine.max_upgraded_per_owner = kClients;  // all of them without a user
  cfg.engine.loop_threads = 4;
  cfg.engine.worker_threads = 2;  // the workers the upgrades may use cannot grow past this
  // Declared before the server, whose handlers use them until it is gone.
  pellix::websocket::server::Upgrader upgrader;
  // These clients never answer a ping: the pong deadline must outlast connecting all of
  // them, which on a loaded machine takes longer than the default wait.
  pellix::websocket::server::Options ws_options;
  ws_options.pong_wait = std::chrono::minutes(10);
  auto wss = pellix::websocket::server::New(pellix::logger::Discard(), ws_options);
  std::atomic<int> next = 0;
  auto s = Make(cfg);
  s->RegisterHandler("GET", "/ws", [&](router::Context& c) {
    auto conn = c.Resp.Hijack();
    if (!conn) return c.InternalError(conn.error());
    std::string bytes = "GET /ws HTTP/1.1\r\n";
    for (const auto& [k, v] : c.Req.headers) bytes += k + ": " + v + "\r\n";
    bytes += "\r\n" + conn->buffered;
    auto ws = upgrader.Upgrade(conn->fd, bytes, std::move(conn->hold));
    if (ws) wss->Register(std::to_string(next++), std::move(*ws));
  });
  ASSERT_TRUE(s->Start());
  std::vector<int> fds;
  std::size_t threads_at_100 = 0;
  for (int i = 0; i < kClients; ++i) {
    int fd = Connect(s->port());
    ASSERT_GE(fd, 0) << i;
    fds.push_back(fd);
    ASSERT_TRUE(SendAll(fd, "GET /api/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
    ASSERT_THAT(Read(fd, "\r\n\r\n"), StartsWith("HTTP/1.1 101")) << i;
    if (i == 99) threads_at_100 = Threads();
  }
  EXPECT_TRUE(Eventually([&] { return wss->Clients().size() == static_cast<std::size_t>(kClients); }));
  EXPECT_EQ(s->Stats().upgraded, static_cast<std::size_t>(kClients));
  // A few threads may have joined: an upgrade waits for the websocket's own loop, and
  // on a busy machine that wait can outlast a tick, so a loop passes to a fresh thread
  // (one per loop at most while the upgrades come one by one) and the route goes to the
  // workers for a while.
  EXPECT_LE(Threads(), threads_at_100 + 4 + cfg.engine.loop_threads + cfg.engine.worker_threads);
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(Eventually([&] { return wss->Clients().empty() && s->Stats().upgraded == 0; }));
  s->GracefulShutdown();
  wss.reset();
}

// A connection served on the caller's thread gets every answer of its pipelined
// requests, with and without a body, each handler run on that thread, and the call
// returns once the connection has ended.
TEST(EngineTest, ServeHereAnswersTheWholeConnectionOnTheCallingThread) {
  std::vector<std::thread::id> ran_on;
  Engine engine({}, [&](pellix::http::ResponseWriter& w, pellix::http::Request& r) {
    ran_on.push_back(std::this_thread::get_id());
    auto body = r.ReadAll(1 << 10);
    const std::string text = r.method + " " + r.path + " " + (body ? *body : "?");
    w.Header().Set("Content-Length", std::to_string(text.size()));
    w.WriteHeader(200);
    (void)w.Write(text);
  }, pellix::logger::Discard());
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  ASSERT_TRUE(SendAll(fds[1],
                      "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
                      "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                      "PUT /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
                      "GET /d HTTP/1.1\r\nHost: x\r\n\r\n"));
  ::shutdown(fds[1], SHUT_WR);
  engine.ServeHere(fds[0], "127.0.0.1:40000", "127.0.0.1");
  const std::string answers = Read(fds[1]);
  ::close(fds[1]);
  std::vector<std::string> bodies;
  for (std::size_t at = 0; at < answers.size();) {
    const auto end = answers.find("\r\n\r\n", at);
    const auto length = answers.find("Content-Length: ", at);
    if (end == std::string::npos || length == std::string::npos || length > end) break;
    const std::size_t n = std::stoul(answers.substr(length + 16));
    bodies.push_back(answers.substr(end + 4, n));
    at = end + 4 + n;
  }
  EXPECT_THAT(bodies, ::testing::ElementsAre("GET /a ", "POST /b hello", "PUT /c abc", "GET /d "));
  EXPECT_THAT(ran_on, ::testing::Each(std::this_thread::get_id()));
  EXPECT_EQ(ran_on.size(), 4u);
  EXPECT_EQ(engine.Stats().open, 0u);
}

}  // namespace
}  // namespace brevane::service::http
