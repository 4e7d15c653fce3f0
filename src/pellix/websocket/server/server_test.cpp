#include "pellix/websocket/server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "pellix/testing/eventually.h"
#include "pellix/testing/threads.h"
#include "pellix/websocket/server/upgrader.h"

namespace pellix::websocket::server {
namespace {

using namespace std::chrono_literals;

// Accepts TCP on 127.0.0.1, reads the upgrade request and registers the connection under
// the request's "?key=" value, as the framework's HTTP server does with its keys.
class Listener {
 public:
  Listener(Server& server, UpgraderOptions options = {}) : server_(server), upgrader_(options) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this] { Accept(); });
  }
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  void Accept() {
    for (;;) {
      const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string request;
      char buf[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      const auto k = request.find("?key=");
      const std::string key = request.substr(k + 5, request.find(' ', k) - k - 5);
      auto conn = upgrader_.Upgrade(fd, request);
      ASSERT_TRUE(conn) << conn.error().message();
      server_.Register(key, std::move(*conn));
    }
  }

  Server& server_;
  Upgrader upgrader_;
  int fd_;
  int port_;
  std::jthread thread_;
};

// A websocket client written out by hand, so that tests can stop reading, leave pings
// unanswered or send what they like.
class RawClient {
 public:
  struct Frame {
    int opcode;
    std::string payload;
  };

  RawClient(int port, const std::string& key) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    WriteAll(fmt::format("GET /ws?key={} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
                         key));
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      if (!Fill(10s)) break;
    }
    EXPECT_TRUE(buf_.starts_with("HTTP/1.1 101")) << buf_;
    buf_.erase(0, buf_.find("\r\n\r\n") + 4);
  }
  ~RawClient() { Close(); }

  // The next frame, or nothing when the connection ended or nothing came in time.
  std::optional<Frame> Read(std::chrono::milliseconds timeout = 10s) {
    for (;;) {
      if (buf_.size() >= 2) {
        const auto b1 = static_cast<unsigned char>(buf_[1]);
        std::size_t len = b1 & 0x7f, head = 2;
        if (len == 126 && buf_.size() >= 4) {
          len = (static_cast<unsigned char>(buf_[2]) << 8) | static_cast<unsigned char>(buf_[3]);
          head = 4;
        } else if (len == 127 && buf_.size() >= 10) {
          len = 0;
          for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(buf_[i]);
          head = 10;
        }
        if ((len < 126 || head > 2) && buf_.size() >= head + len) {
          Frame f{static_cast<unsigned char>(buf_[0]) & 0x0f, buf_.substr(head, len)};
          buf_.erase(0, head + len);
          return f;
        }
      }
      if (!Fill(timeout)) return std::nullopt;
    }
  }

  // The next data frame, answering pings on the way.
  std::optional<Frame> ReadData() {
    for (;;) {
      auto f = Read();
      if (!f || f->opcode != kPing) return f;
      Send(kPong, f->payload);
    }
  }

  void Send(int opcode, std::string_view payload) {
    std::string frame(1, static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
      frame += static_cast<char>(0x80 | payload.size());
    } else {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(payload.size() >> 8);
      frame += static_cast<char>(payload.size() & 0xff);
    }
    const char mask[4] = {1, 2, 3, 4};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    WriteAll(frame);
  }

  // True once the server has closed the connection.
  bool WaitClosed() {
    for (;;) {
      auto f = Read();
      if (!f) return closed_;
    }
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool Fill(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char tmp[65536];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  void WriteAll(std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  int fd_;
  std::string buf_;
  bool closed_ = false;
};

// Waits (bounded) until the server's keys are `want`.
bool WaitKeys(const Server& server, std::vector<std::string> want) {
  std::sort(want.begin(), want.end());
  for (int i = 0; i < 2000; ++i) {
    auto keys = server.Clients();
    std::sort(keys.begin(), keys.end());
    if (keys == want) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

struct Received {
  std::string key;
  int type;
  std::string data;
  bool operator==(const Received&) const = default;
};

class WsServerTest : public ::testing::Test {
 protected:
  void Make(Options options = {}, UpgraderOptions upgrader = {}) {
    logs_ = std::make_shared<logger::MemoryWriter>();
    server_ = New(logger::NewWithWriter(logger::Level::kDebug, logs_), options);
    listener_ = std::make_unique<Listener>(*server_, upgrader);
  }
  void Collect() {
    server_->SetMessageHandleFunc([this](const std::string& key, int type, std::string_view data) {
      std::lock_guard lock(mu_);
      received_.push_back({key, type, std::string(data)});
      cv_.notify_all();
    });
  }
  bool WaitReceived(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return received_.size() >= n; });
  }
  bool Logged(std::string_view text) {
    for (const auto& l : logs_->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // The listener first: its thread may still be registering a connection it accepted.
  void TearDown() override {
    listener_.reset();
    server_.reset();
  }

  std::shared_ptr<logger::MemoryWriter> logs_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Listener> listener_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> received_;
};

TEST_F(WsServerTest, KeysSendAndMessages) {
  Make();
  Collect();
  EXPECT_TRUE(server_->Clients().empty());
  RawClient alice(listener_->port(), "alice"), bob(listener_->port(), "bob");
  ASSERT_TRUE(WaitKeys(*server_, {"alice", "bob"}));
  EXPECT_TRUE(Logged("register websocket client: alice"));

  ASSERT_TRUE(server_->Send("alice", "hi alice"));
  auto f = alice.ReadData();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, kBinary);
  EXPECT_EQ(f->payload, "hi alice");

  auto missing = server_->Send("carol", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "client is not found");

  bob.Send(kText, "t1");
  bob.Send(kBinary, std::string(300, 'b'));
  ASSERT_TRUE(WaitReceived(2));
  EXPECT_EQ(received_, (std::vector<Received>{{"bob", kText, "t1"}, {"bob", kBinary, std::string(300, 'b')}}));
}

TEST_F(WsServerTest, RegisteringAKeyAgainClosesTheOlderConnectionOnly) {
  Make();
  RawClient first(listener_->port(), "u1|127.0.0.1|web|1");
  ASSERT_TRUE(WaitKeys(*server_, {"u1|127.0.0.1|web|1"}));
  RawClient second(listener_->port(), "u1|127.0.0.1|web|1");
  EXPECT_TRUE(first.WaitClosed());
  // The older connection's clean-up has run and left the newer entry alone.
  ASSERT_TRUE(server_->Send("u1|127.0.0.1|web|1", "to second"));
  auto f = second.ReadData();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, "to second");
  EXPECT_EQ(server_->Clients(), std::vector<std::string>{"u1|127.0.0.1|web|1"});

  second.Close();
  EXPECT_TRUE(WaitKeys(*server_, {}));
}

TEST_F(WsServerTest, UnregisteredClientKeepsReadingUntilItFails) {
  Make();
  Collect();
  RawClient c(listener_->port(), "k");
  ASSERT_TRUE(WaitKeys(*server_, {"k"}));
  server_->Unregister("k");
  EXPECT_EQ(server_->Send("k", "x").error().message(), "client is not found");
  c.Send(kText, "still here");
  ASSERT_TRUE(WaitReceived(1));
  EXPECT_EQ(received_[0], (Received{"k", kText, "still here"}));
  c.Close();
  EXPECT_TRUE(WaitKeys(*server_, {}));
}

TEST_F(WsServerTest, PingsAndThePongDeadline) {
  // The deadline is long beside the ping interval: a loaded machine may stall the client
  // that does answer for a good part of a second.
  Make({.ping_interval = 50ms, .ping_write_timeout = 1s, .pong_wait = 2s});
  RawClient alive(listener_->port(), "alive"), silent(listener_->port(), "silent");
  ASSERT_TRUE(WaitKeys(*server_, {"alive", "silent"}));

  // The silent client answers its first ping only: the read deadline then runs out.
  auto first = silent.Read();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->opcode, kPing);
  silent.Send(kPong, first->payload);

  // The client that answers keeps answering until the silent one is gone: pings that queued
  // up while this thread was not running would otherwise be answered in one burst, and its
  // own deadline could then run out next to the silent client's.
  auto only_alive = [&] {
    auto keys = server_->Clients();
    return keys == std::vector<std::string>{"alive"};
  };
  int pings = 0;
  for (const auto until = std::chrono::steady_clock::now() + 20s; pings < 10 || !only_alive();) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the silent client was not dropped";
    auto f = alive.Read();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->opcode, kPing);
    alive.Send(kPong, f->payload);
    ++pings;
  }
  EXPECT_TRUE(silent.WaitClosed());
}

TEST_F(WsServerTest, StuckClientDoesNotBlockOthers) {
  Make();
  RawClient stuck(listener_->port(), "stuck"), good(listener_->port(), "good");
  ASSERT_TRUE(WaitKeys(*server_, {"good", "stuck"}));
  // Far more than the socket buffers hold: the writer blocks on the client that never reads.
  auto writer = std::async(std::launch::async, [&] {
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 64; ++i) {
      if (auto st = server_->Send("stuck", chunk); !st) return st;
    }
    return Ok();
  });
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(server_->Send("good", "ping " + std::to_string(i)));
    auto f = good.ReadData();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, "ping " + std::to_string(i));
  }
  RawClient late(listener_->port(), "late");
  EXPECT_TRUE(WaitKeys(*server_, {"good", "late", "stuck"}));

  stuck.Close();  // the blocked write fails and the client is dropped
  ASSERT_EQ(writer.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(writer.get());
  EXPECT_TRUE(WaitKeys(*server_, {"good", "late"}));
}

// A message function that throws has the failure logged and its client's connection
// closed; the other clients go on.
TEST_F(WsServerTest, AThrowingMessageFunctionClosesItsClient) {
  Make();
  server_->SetMessageHandleFunc([this](const std::string& key, int type, std::string_view data) {
    if (data == "boom") throw std::runtime_error("handler failed");
    std::lock_guard lock(mu_);
    received_.push_back({key, type, std::string(data)});
    cv_.notify_all();
  });
  RawClient bad(listener_->port(), "bad"), good(listener_->port(), "good");
  ASSERT_TRUE(WaitKeys(*server_, {"bad", "good"}));
  bad.Send(kText, "boom");
  EXPECT_TRUE(bad.WaitClosed());
  EXPECT_TRUE(WaitKeys(*server_, {"good"}));
  EXPECT_TRUE(Logged("handler failed"));
  good.Send(kText, "fine");
  ASSERT_TRUE(WaitReceived(1));
  EXPECT_EQ(received_[0], (Received{"good", kText, "fine"}));
}

// Message functions run on the server's bounded pool: never more at once than its
// handler threads, the other clients' messages waiting their turn.
TEST_F(WsServerTest, MessageFunctionsRunOnABoundedPool) {
  Make({.handler_threads = 2});
  // Shared with the message functions, which may still be returning when the test ends.
  struct Counts {
    std::atomic<int> running = 0, most = 0;
    bool open = false;  // under mu_
  };
  auto counts = std::make_shared<Counts>();
  server_->SetMessageHandleFunc([this, counts](const std::string& key, int type, std::string_view data) {
    int now = ++counts->running;
    for (int seen = counts->most.load(); now > seen && !counts->most.compare_exchange_weak(seen, now);) {
    }
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 10s, [&] { return counts->open; });
      --counts->running;
      received_.push_back({key, type, std::string(data)});
      cv_.notify_all();
    }
  });
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<std::string> keys;
  for (int i = 0; i < 4; ++i) {
    keys.push_back("c" + std::to_string(i));
    clients.push_back(std::make_unique<RawClient>(listener_->port(), keys.back()));
  }
  ASSERT_TRUE(WaitKeys(*server_, keys));
  for (auto& c : clients) c->Send(kText, "m");
  // Both handler threads take a message; the other two wait for a free one.
  EXPECT_TRUE(pellix::testing::Eventually([&] { return counts->most >= 2; }));
  EXPECT_EQ(counts->most.load(), 2);
  {
    std::lock_guard lock(mu_);
    EXPECT_TRUE(received_.empty());
    counts->open = true;
    cv_.notify_all();
  }
  ASSERT_TRUE(WaitReceived(4));
  EXPECT_EQ(counts->most.load(), 2);
}

TEST_F(WsServerTest, WithoutMessageFunctionMessagesAreDropped) {
  Make();
  RawClient c(listener_->port(), "k");
  ASSERT_TRUE(WaitKeys(*server_, {"k"}));
  c.Send(kText, "nobody listens");
  EXPECT_TRUE(pellix::testing::Eventually([&] { return Logged("MessageHandler is not implemented"); }));
  EXPECT_TRUE(Logged("[warning]"));
}

TEST_F(WsServerTest, OversizedMessageEndsTheConnection) {
  Make({}, {.read_limit = 1024});
  Collect();
  RawClient c(listener_->port(), "big");
  ASSERT_TRUE(WaitKeys(*server_, {"big"}));
  c.Send(kBinary, std::string(2048, 'z'));
  EXPECT_TRUE(WaitKeys(*server_, {}));
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(received_.empty());
}

TEST_F(WsServerTest, TheUpgradersThreadStartsWithItsFirstConnection) {
  Upgrader idle;
  Make();
  EXPECT_EQ(pellix::testing::ThreadsNamed("websocket-io"), 0) << "an upgrader that never upgraded holds no thread";
  RawClient alice(listener_->port(), "alice");
  ASSERT_TRUE(WaitKeys(*server_, {"alice"}));
  EXPECT_EQ(pellix::testing::ThreadsNamed("websocket-io"), 1);
}

// A connection let go after its upgrader is gone still closes, and what it held is
// freed: its socket, the server's count of it and the upgrader's I/O state (seen through
// the logger, which only they keep).
TEST(UpgraderTest, ConnectionLetGoAfterItsUpgraderIsFreed) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int served = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(served, 0);
  const std::string request =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

  logger::LoggerPtr log = logger::NewWithWriter(logger::Level::kDebug, std::make_shared<logger::MemoryWriter>());
  const std::weak_ptr<logger::Logger> log_alive = log;
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> hold_alive = held;
  auto upgrader = std::make_unique<Upgrader>(UpgraderOptions{.log = log});
  auto conn = upgrader->Upgrade(served, request, std::shared_ptr<void>(held));
  ASSERT_TRUE(conn) << conn.error().message();
  held.reset();
  log.reset();

  upgrader.reset();
  EXPECT_TRUE(hold_alive.expired());  // the upgrader closed it on its way out
  conn->reset();
  EXPECT_TRUE(log_alive.expired());
  // The client sees the end of the stream after the handshake's answer.
  char buf[512];
  std::string got;
  for (;;) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) break;
    const ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(got.starts_with("HTTP/1.1 101")) << got;
  ::close(client);
  ::close(listener);
}

}  // namespace
}  // namespace pellix::websocket::server
