#include "pellix/websocket/client/client.h"

#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

namespace pellix::websocket::client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kWait = 20s;  // upper bound for conditions that normally hold in milliseconds

// Lines of a logger, awaitable.
class LogLines : public logger::Writer {
 public:
  Status Write(std::string_view line) override {
    {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    }
    cv_.notify_all();
    return Ok();
  }
  // Waits until `count` lines contain `text`.
  bool WaitFor(std::string_view text, int count = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return Count(text) >= count; });
  }
  int CountOf(std::string_view text) {
    std::lock_guard lock(mu_);
    return Count(text);
  }

 private:
  int Count(std::string_view text) const {
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Messages a handler received, awaitable; the handler may answer through the client.
class Inbox : public MessageHandler {
 public:
  std::function<void(std::string_view)> on_message;
  void Handle(int type, std::string_view data) override {
    if (on_message) on_message(data);
    {
      std::lock_guard lock(mu_);
      got_.emplace_back(type, std::string(data));
    }
    cv_.notify_all();
  }
  std::optional<std::pair<int, std::string>> Next() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kWait, [&] { return !got_.empty(); })) return std::nullopt;
    auto m = got_.front();
    got_.pop_front();
    return m;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<int, std::string>> got_;
};

// A small websocket server with one thread per session, stopped by shutting its
// sockets down.
class Server {
 public:
  enum class Mode {
    kEcho,             // echoes every message
    kSilentAfterFirst, // echoes the first message, then stops reading (no more pongs)
    kNoHandshake,      // accepts TCP and never answers
  };

  explicit Server(Mode mode, unsigned short port = 0) : mode_(mode), acceptor_(ioc_) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~Server() { Stop(); }

  unsigned short port() const { return port_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ipc"; }

  bool WaitSessions(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return sessions_ >= n; });
  }
  // Pings answered so far (the server answers while it reads).
  bool WaitPings(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return pings_ >= n; });
  }
  std::string header(const std::string& name) {
    std::lock_guard lock(mu_);
    return last_header_.count(name) ? last_header_[name] : "";
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    accept_thread_.join();
    for (auto& t : session_threads_) t.join();
  }

 private:
  void AcceptLoop() {
    while (true) {
      tcp::socket socket(ioc_);
      beast::error_code ec;
      acceptor_.accept(socket, ec);
      std::lock_guard lock(mu_);
      if (ec || stopped_) return;
      fds_.push_back(socket.native_handle());
      session_threads_.emplace_back([this, s = std::move(socket)]() mutable { Session(std::move(s)); });
    }
  }

  void Session(tcp::socket socket) {
    beast::error_code ec;
    if (mode_ == Mode::kNoHandshake) {
      Count();
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopped_; });
      return;
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(socket, buffer, req, ec);
    if (ec) return;
    beast::websocket::stream<tcp::socket> ws(std::move(socket));
    ws.control_callback([this](beast::websocket::frame_type kind, beast::string_view) {
      if (kind != beast::websocket::frame_type::ping) return;
      {
        std::lock_guard lock(mu_);
        ++pings_;
      }
      cv_.notify_all();
    });
    {
      std::lock_guard lock(mu_);
      for (const auto& field : req) last_header_[std::string(field.name_string())] = std::string(field.value());
    }
    ws.accept(req, ec);
    if (ec) return;
    Count();
    for (int n = 0;; ++n) {
      beast::flat_buffer message;
      ws.read(message, ec);
      if (ec) return;
      ws.binary(!ws.got_text());
      ws.write(message.data(), ec);
      if (ec) return;
      if (mode_ == Mode::kSilentAfterFirst) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopped_; });
        return;
      }
    }
  }

  void Count() {
    {
      std::lock_guard lock(mu_);
      ++sessions_;
    }
    cv_.notify_all();
  }

  const Mode mode_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  int sessions_ = 0;
  int pings_ = 0;
  std::map<std::string, std::string> last_header_;
  std::vector<int> fds_;
  std::vector<std::thread> session_threads_;
  std::thread accept_thread_;
};

Options Fast() {
  Options o;
  o.handshake_timeout = 5s;
  o.retry_delay = 100ms;
  o.ping_interval = 50ms;
  o.pong_wait = 300ms;
  return o;
}

struct Fixture {
  std::shared_ptr<LogLines> lines = std::make_shared<LogLines>();
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  std::unique_ptr<Client> client;
  std::optional<Error> result;
  std::jthread loop;

  Fixture(const std::string& url, Options options = Fast())
      : client(New(url, inbox, logger::NewWithWriter(logger::Level::kTrace, lines), options)) {}
  ~Fixture() { Stop(); }
  void Start() {
    loop = std::jthread([this] {
      auto r = client->Connect();
      result = r ? Error("returned success") : r.error();
    });
  }
  void Stop() {
    client->Disconnect();
    if (loop.joinable()) loop.join();
  }
};

TEST(WebsocketClient, SendWithoutConnectionAndConnectAfterDisconnect) {
  Server server(Server::Mode::kEcho);
  Fixture f(server.url());
  auto before = f.client->Send("x");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "no connection");

  f.client->Disconnect();
  auto connect = f.client->Connect();
  ASSERT_FALSE(connect);
  EXPECT_TRUE(Is(connect.error(), kTerminated));
  EXPECT_EQ(f.lines->CountOf("websocket connection terminated"), 1);
  EXPECT_EQ(f.client->Send("x").error().message(), "no connection");
}

TEST(WebsocketClient, EchoesBinaryMessagesAndCarriesHeader) {
  Server server(Server::Mode::kEcho);
  Fixture f(server.url());
  f.client->Header()["X-Client"] = "tavix";
  // A handler may send from inside Handle.
  f.inbox->on_message = [&](std::string_view data) {
    if (data == "first") {
      EXPECT_TRUE(f.client->Send("second"));
    }
  };
  f.Start();
  ASSERT_TRUE(f.lines->WaitFor("websocket client is connected to: " + server.url()));
  EXPECT_EQ(server.header("X-Client"), "tavix");

  auto again = f.client->Connect();
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), kAlreadyStarted));
  EXPECT_EQ(f.lines->CountOf("failed to connect to websocket server: already started"), 1);

  ASSERT_TRUE(f.client->Send("first"));
  auto one = f.inbox->Next();
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, std::make_pair(kBinary, std::string("first")));
  auto two = f.inbox->Next();
  ASSERT_TRUE(two);
  EXPECT_EQ(two->second, "second");

  f.Stop();
  ASSERT_TRUE(f.result);
  EXPECT_TRUE(Is(*f.result, kTerminated));
  EXPECT_EQ(f.lines->CountOf("websocket client is disconnecting from " + server.url()), 1);
  EXPECT_EQ(f.lines->CountOf("websocket client is disconnected from " + server.url()), 1);
  EXPECT_EQ(f.client->Send("x").error().message(), "no connection");
}

TEST(WebsocketClient, ReconnectsAfterTheServerRestarts) {
  auto server = std::make_unique<Server>(Server::Mode::kEcho);
  const auto port = server->port();
  const auto url = server->url();
  Fixture f(url);
  f.Start();
  ASSERT_TRUE(f.lines->WaitFor("websocket client is connected to"));

  server->Stop();
  ASSERT_TRUE(f.lines->WaitFor("force reconnect websocket to: " + url));
  ASSERT_TRUE(f.lines->WaitFor("retry websocket connect after 100ms"));
  server = std::make_unique<Server>(Server::Mode::kEcho, port);
  ASSERT_TRUE(f.lines->WaitFor("websocket client is connected to", 2));

  ASSERT_TRUE(f.client->Send("after restart"));
  auto got = f.inbox->Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, "after restart");
  f.Stop();
}

TEST(WebsocketClient, DropsTheConnectionWhenPongsStop) {
  Server server(Server::Mode::kSilentAfterFirst);
  Fixture f(server.url());
  f.Start();
  ASSERT_TRUE(f.lines->WaitFor("websocket client is connected to"));
  ASSERT_TRUE(server.WaitPings(2));
  ASSERT_TRUE(f.client->Send("hello"));
  ASSERT_TRUE(f.inbox->Next());
  // Pongs came while the server read; now they stop and the read deadline passes.
  ASSERT_TRUE(f.lines->WaitFor("failed to read message from ws client, err: i/o timeout"));
  ASSERT_TRUE(server.WaitSessions(2));
  f.Stop();
}

TEST(WebsocketClient, DisconnectDuringDialEndsTheLoop) {
  Server server(Server::Mode::kNoHandshake);
  Options slow = Fast();
  slow.handshake_timeout = 1h;
  Fixture f(server.url(), slow);
  f.Start();
  ASSERT_TRUE(server.WaitSessions(1));
  f.Stop();
  ASSERT_TRUE(f.result);
  EXPECT_TRUE(Is(*f.result, kTerminated));
  EXPECT_EQ(f.lines->CountOf("websocket client is connected to"), 0);
}

TEST(WebsocketClient, RefusedDialsAreRetried) {
  unsigned short port;
  {
    Server gone(Server::Mode::kEcho);
    port = gone.port();
  }
  Fixture f("ws://127.0.0.1:" + std::to_string(port) + "/ipc");
  f.Start();
  ASSERT_TRUE(f.lines->WaitFor("websocket failed to connect", 2));
  Server server(Server::Mode::kEcho, port);
  ASSERT_TRUE(f.lines->WaitFor("websocket client is connected to"));
  f.Stop();
}

TEST(WebsocketClient, BadURLIsRefused) {
  Fixture f("wss://127.0.0.1:1/ipc");
  auto r = f.client->Connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unsupported websocket url scheme \"wss\"");
}

}  // namespace
}  // namespace pellix::websocket::client
