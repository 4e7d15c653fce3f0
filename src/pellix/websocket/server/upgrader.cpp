// The Beast side of the websocket server: every connection runs its asynchronous reads,
// writes and pings on a strand of one I/O thread; the blocking Connection calls wait for
// their completion on the caller's thread.
#include "pellix/websocket/server/upgrader.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace pellix::websocket::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

Error FromCode(const beast::error_code& ec) { return Error(ec.message()); }

class BeastConnection final : public Connection, public std::enable_shared_from_this<BeastConnection> {
 public:
  BeastConnection(std::shared_ptr<void> io, Strand strand, tcp::socket socket)
      : io_(std::move(io)), strand_(std::move(strand)), ws_(std::move(socket)), read_timer_(strand_), ping_timer_(strand_) {}

  Status Accept(std::string_view request, std::chrono::milliseconds timeout, std::size_t read_limit) {
    auto bytes = std::make_shared<std::string>(request);
    return Await([this, bytes, timeout, read_limit](auto done) {
      ws_.read_message_max(read_limit);
      ws_.control_callback([this](ws::frame_type kind, beast::string_view) {
        if (kind == ws::frame_type::pong && on_pong_) on_pong_();
      });
      ArmClose(ping_timer_, std::chrono::steady_clock::now() + timeout);
      ws_.async_accept(asio::buffer(*bytes), [this, bytes, done](beast::error_code ec) {
        ping_timer_.cancel();
        done(ec);
      });
    });
  }

  Result<Message> ReadMessage() override {
    auto buffer = std::make_shared<beast::flat_buffer>();
    auto binary = std::make_shared<bool>(false);
    PX_TRY(Await([this, buffer, binary](auto done) {
      ws_.async_read(*buffer, [this, buffer, binary, done](beast::error_code ec, std::size_t) {
        *binary = ws_.got_binary();
        done(ec);
      });
    }));
    return Message{.type = *binary ? kBinary : kText, .data = beast::buffers_to_string(buffer->data())};
  }

  Status WriteMessage(int type, std::string_view data) override {
    return Await([this, type, data](auto done) {
      ws_.binary(type == kBinary);
      ws_.async_write(asio::buffer(data.data(), data.size()), [done](beast::error_code ec, std::size_t) { done(ec); });
    });
  }

  Status Ping(std::chrono::milliseconds write_timeout) override {
    return Await([this, write_timeout](auto done) {
      ArmClose(ping_timer_, std::chrono::steady_clock::now() + write_timeout);
      ws_.async_ping({}, [this, done](beast::error_code ec) {
        ping_timer_.cancel();
        done(ec);
      });
    });
  }

  void SetPongHandler(std::function<void()> handler) override {
    asio::post(strand_, [self = shared_from_this(), handler = std::move(handler)]() mutable {
      self->on_pong_ = std::move(handler);
    });
  }

  void SetReadDeadline(std::chrono::steady_clock::time_point deadline) override {
    asio::post(strand_, [self = shared_from_this(), deadline] { self->ArmClose(self->read_timer_, deadline); });
  }

  void Close() override {
    asio::post(strand_, [self = shared_from_this()] { self->CloseNow(); });
  }

  // On the strand.
  void CloseNow() {
    if (closed_) return;
    closed_ = true;
    read_timer_.cancel();
    ping_timer_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close(ignored);
  }

  bool Closed() const { return closed_; }

 private:
  // Runs `start(done)` on the strand and waits until it calls done with the outcome.
  template <typename Start>
  Status Await(Start start) {
    auto result = std::make_shared<std::promise<beast::error_code>>();
    auto outcome = result->get_future();
    asio::post(strand_, [self = shared_from_this(), start = std::move(start), result]() mutable {
      if (self->closed_) {
        result->set_value(asio::error::operation_aborted);
        return;
      }
      start([self, result](beast::error_code ec) { result->set_value(ec); });
    });
    if (auto ec = outcome.get(); ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return Fail(Error("connection closed"));
      return Fail(FromCode(ec));
    }
    return Ok();
  }

  // Closes the connection when the timer reaches `at` (re-arming cancels the last one).
  void ArmClose(asio::steady_timer& timer, std::chrono::steady_clock::time_point at) {
    timer.expires_at(at);
    timer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->CloseNow();
    });
  }

  std::shared_ptr<void> io_;  // keeps the io_context alive while the socket and timers exist
  Strand strand_;
  ws::stream<tcp::socket> ws_;
  asio::steady_timer read_timer_;
  asio::steady_timer ping_timer_;
  std::function<void()> on_pong_;
  bool closed_ = false;  // on the strand
};

// What a caller holds: closes the shared connection when dropped, so pending handlers
// (which keep the shared part alive) end promptly.
class OwnedConnection final : public Connection {
 public:
  explicit OwnedConnection(std::shared_ptr<BeastConnection> c) : c_(std::move(c)) {}
  ~OwnedConnection() override { c_->Close(); }
  Result<Message> ReadMessage() override { return c_->ReadMessage(); }
  Status WriteMessage(int type, std::string_view data) override { return c_->WriteMessage(type, data); }
  Status Ping(std::chrono::milliseconds t) override { return c_->Ping(t); }
  void SetPongHandler(std::function<void()> h) override { c_->SetPongHandler(std::move(h)); }
  void SetReadDeadline(std::chrono::steady_clock::time_point d) override { c_->SetReadDeadline(d); }
  void Close() override { c_->Close(); }

 private:
  std::shared_ptr<BeastConnection> c_;
};

}  // namespace

struct Upgrader::Impl {
  UpgraderOptions options;
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::mutex mu;
  std::vector<std::weak_ptr<BeastConnection>> conns;
  std::jthread thread;
};

Upgrader::Upgrader(UpgraderOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = options;
  impl_->thread = std::jthread([impl = impl_.get()] {
    for (;;) {
      try {
        impl->ioc.run();
        return;
      } catch (...) {
        // A handler threw: keep the other connections running.
      }
    }
  });
}

Upgrader::~Upgrader() {
  std::vector<std::weak_ptr<BeastConnection>> conns;
  {
    std::lock_guard lock(impl_->mu);
    conns.swap(impl_->conns);
  }
  for (auto& w : conns) {
    if (auto c = w.lock()) c->Close();
  }
  impl_->work.reset();
  impl_->thread.join();
}

Result<std::unique_ptr<Connection>> Upgrader::Upgrade(int fd, std::string_view request_bytes) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(Errorf("websocket upgrade: {}", std::strerror(err)));
  }
  Strand strand = asio::make_strand(impl_->ioc);
  tcp::socket socket(strand);
  beast::error_code ec;
  socket.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return Fail(Wrap(FromCode(ec), "websocket upgrade"));
  }
  auto conn = std::make_shared<BeastConnection>(impl_, std::move(strand), std::move(socket));
  {
    std::lock_guard lock(impl_->mu);
    std::erase_if(impl_->conns, [](const std::weak_ptr<BeastConnection>& w) { return w.expired(); });
    impl_->conns.push_back(conn);
  }
  if (auto st = conn->Accept(request_bytes, impl_->options.handshake_timeout, impl_->options.read_limit); !st) {
    conn->Close();
    return Fail(Wrap(st.error(), "websocket upgrade"));
  }
  return std::unique_ptr<Connection>(std::make_unique<OwnedConnection>(std::move(conn)));
}

}  // namespace pellix::websocket::server
