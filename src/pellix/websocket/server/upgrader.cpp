// The Beast side of the websocket server: every connection runs its asynchronous reads,
// writes and pings on a strand of one I/O thread; the blocking Connection calls wait for
// their completion on the caller's thread.
#include "pellix/websocket/server/upgrader.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

namespace pellix::websocket::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

Error FromCode(const beast::error_code& ec) { return Error(ec.message()); }

// The I/O context of an upgrader and its connections. It outlives the upgrader while a
// connection is held: once the upgrader's thread has stopped, the connection's steps run
// on the caller's thread instead (one at a time), so that a connection let go later still
// closes and is freed.
struct Io {
  asio::io_context ioc{1};
  std::mutex mu;
  bool stopped = false;  // under mu: the I/O thread has ended
  std::mutex run_mu;     // serialises the steps run after that
};

// A connection's stream under the websocket layer: the plain socket, or TLS over it.
using PlainStream = tcp::socket;
using TLSStream = asio::ssl::stream<tcp::socket>;

// What the upgrader keeps of a connection to close it when it stops.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual void Close() = 0;
};

template <typename Next>
class BeastConnection final : public Connection, public Closer, public std::enable_shared_from_this<BeastConnection<Next>> {
 public:
  // `next` builds the stream under the websocket layer (the socket, or the socket and a TLS session).
  template <typename... NextArgs>
  BeastConnection(std::shared_ptr<Io> io, Strand strand, std::shared_ptr<void> hold, logger::LoggerPtr log,
                  NextArgs&&... next)
      : io_(std::move(io)), hold_(std::move(hold)), log_(std::move(log)), strand_(std::move(strand)),
        ws_(std::forward<NextArgs>(next)...), read_timer_(strand_), ping_timer_(strand_) {}

  Status Accept(std::string_view request, std::chrono::milliseconds timeout, std::size_t read_limit,
                const std::string& subprotocol) {
    auto bytes = std::make_shared<std::string>(request);
    return Await([this, bytes, timeout, read_limit, subprotocol](auto done) {
      ws_.read_message_max(read_limit);
      if (!subprotocol.empty()) {
        ws_.set_option(ws::stream_base::decorator(
            [subprotocol](ws::response_type& res) { res.set(beast::http::field::sec_websocket_protocol, subprotocol); }));
      }
      ws_.control_callback([this](ws::frame_type kind, beast::string_view) {
        if (kind == ws::frame_type::close) return ClosingByPeer();
        if (kind != ws::frame_type::pong) return;
        if (evented_) {
          ArmClose(read_timer_, std::chrono::steady_clock::now() + pong_wait_);
          return;
        }
        if (!on_pong_) return;
        try {
          on_pong_();
        } catch (const std::exception& e) {
          Failed(e.what());
        } catch (...) {
          Failed("unknown exception");
        }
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

  bool Start(Events events, std::chrono::milliseconds ping_interval, std::chrono::milliseconds ping_write_timeout,
             std::chrono::milliseconds pong_wait) override {
    Post([self = this->shared_from_this(), events = std::move(events), ping_interval, ping_write_timeout,
                         pong_wait]() mutable {
      if (self->closed_) {
        if (events.on_end) events.on_end(Error("connection closed"));
        return;
      }
      self->events_ = std::move(events);
      self->evented_ = true;
      self->ping_interval_ = ping_interval;
      self->ping_write_timeout_ = ping_write_timeout;
      self->pong_wait_ = pong_wait;
      self->ArmClose(self->read_timer_, std::chrono::steady_clock::now() + ping_interval + pong_wait);
      self->NextPing();
      self->ReadNext();
    });
    return true;
  }

  Status Queue(int type, std::string data, std::chrono::steady_clock::time_point deadline) override {
    {
      std::unique_lock lock(q_mu_);
      bool room = q_cv_.wait_until(lock, deadline, [&] {
        return q_closed_ || queued_bytes_ == 0 || queued_bytes_ + data.size() <= kMaxQueuedBytes;
      });
      if (q_closed_) return Fail(Error("connection closed"));
      if (!room) {
        lock.unlock();
        Close();
        return Fail(Error("websocket: the client does not take its messages; connection closed"));
      }
      queued_bytes_ += data.size();
      queue_.emplace_back(type == kBinary, std::move(data));
    }
    Post([self = this->shared_from_this()] { self->WriteNext(); });
    return Ok();
  }

  std::size_t Queued() const override {
    std::lock_guard lock(q_mu_);
    return queue_.size();
  }

  void CloseWhenWritten(std::chrono::steady_clock::time_point deadline) override {
    {
      std::lock_guard lock(q_mu_);
      q_closed_ = true;  // nothing more is queued
    }
    q_cv_.notify_all();
    Post([self = this->shared_from_this(), deadline] {
      self->close_when_written_ = true;
      self->ArmClose(self->drain_timer_, deadline);
      self->WriteNext();
    });
  }

  void SetPongHandler(std::function<void()> handler) override {
    Post([self = this->shared_from_this(), handler = std::move(handler)]() mutable {
      self->on_pong_ = std::move(handler);
    });
  }

  void SetReadDeadline(std::chrono::steady_clock::time_point deadline) override {
    Post([self = this->shared_from_this(), deadline] { self->ArmClose(self->read_timer_, deadline); });
  }

  void Close() override {
    Post([self = this->shared_from_this()] { self->CloseNow(); });
  }

  // On the strand.
  void CloseNow(const Error& why = Error("connection closed")) {
    if (closed_) return;
    closed_ = true;
    {
      std::lock_guard lock(q_mu_);
      q_closed_ = true;
      // The message being written stays until its write completes: the write uses its bytes.
      if (writing_ && !queue_.empty()) {
        queue_.erase(queue_.begin() + 1, queue_.end());
      } else {
        queue_.clear();
      }
      queued_bytes_ = 0;
    }
    q_cv_.notify_all();
    interval_timer_.cancel();
    read_timer_.cancel();
    ping_timer_.cancel();
    drain_timer_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close(ignored);
    hold_.reset();  // the HTTP server stops counting the connection
    // The owner's callbacks go: they hold the owner's client.
    auto events = std::move(events_);
    events_ = {};
    if (events.on_end) events.on_end(why);
  }

  bool Closed() const { return closed_; }

  // Runs `step` on the strand; after the I/O thread has stopped, here (see Io).
  template <typename Step>
  void Post(Step step) {
    {
      std::lock_guard lock(io_->mu);
      if (!io_->stopped) {
        asio::post(strand_, std::move(step));
        return;
      }
    }
    const std::shared_ptr<Io> io = io_;
    std::lock_guard run(io->run_mu);
    step();
    // What the step set off (cancelled timers and reads) completes now and lets go.
    io->ioc.restart();
    io->ioc.poll();
  }

  // On the strand: a callback of this connection failed; it is logged and the connection closed.
  void Failed(std::string_view what) {
    if (log_) log_->Error("websocket connection: {}; closing it", what);
    CloseNow();
  }

 private:
  // ---- event-driven use, on the strand ----

  // The client's close frame: the connection's owner hears of the end now, while the
  // close handshake finishes (bounded by the ping write time-out, as a client that never
  // closes its side would hold it).
  void ClosingByPeer() {
    if (!evented_ || closed_) return;
    ArmClose(read_timer_, std::chrono::steady_clock::now() + std::max(ping_write_timeout_, std::chrono::milliseconds(1000)));
    auto events = std::move(events_);
    events_ = {};
    if (events.on_end) events.on_end(Errorf("websocket: closed by the client ({})", static_cast<int>(ws_.reason().code)));
  }

  void ReadNext() {
    if (closed_) return;
    auto buffer = std::make_shared<beast::flat_buffer>();
    ws_.async_read(*buffer, [self = this->shared_from_this(), buffer](beast::error_code ec, std::size_t) {
      if (ec) return self->CloseNow(Closing(ec));
      Message msg{.type = self->ws_.got_binary() ? kBinary : kText, .data = beast::buffers_to_string(buffer->data())};
      if (!self->events_.on_message) return;
      try {
        self->events_.on_message(std::move(msg), [weak = self->weak_from_this()] {
          if (auto c = weak.lock()) c->Post([c] { c->ReadNext(); });
        });
      } catch (const std::exception& e) {
        self->Failed(e.what());
      } catch (...) {
        self->Failed("unknown exception");
      }
    });
  }

  void NextPing() {
    if (closed_) return;
    interval_timer_.expires_after(ping_interval_);
    interval_timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return;
      self->ArmClose(self->ping_timer_, std::chrono::steady_clock::now() + self->ping_write_timeout_);
      self->ws_.async_ping({}, [self](beast::error_code ec) {
        self->ping_timer_.cancel();
        if (ec) return self->CloseNow(Closing(ec));
        self->NextPing();
      });
    });
  }

  void WriteNext() {
    if (closed_ || writing_) return;
    std::pair<bool, std::string>* next = nullptr;
    {
      std::unique_lock lock(q_mu_);
      if (queue_.empty()) {
        lock.unlock();
        if (close_when_written_) CloseNow();
        return;
      }
      next = &queue_.front();  // stays put: only this strand pops
    }
    writing_ = true;
    ws_.binary(next->first);
    ws_.async_write(asio::buffer(next->second), [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      if (ec) return self->CloseNow(Closing(ec));
      {
        std::lock_guard lock(self->q_mu_);
        if (!self->queue_.empty()) {
          self->queued_bytes_ -= std::min(self->queued_bytes_, self->queue_.front().second.size());
          self->queue_.pop_front();
        }
      }
      self->q_cv_.notify_all();
      self->WriteNext();
    });
  }

  static Error Closing(const beast::error_code& ec) {
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return Error("connection closed");
    return FromCode(ec);
  }

  // Runs `start(done)` on the strand and waits until it calls done with the outcome.
  template <typename Start>
  Status Await(Start start) {
    auto result = std::make_shared<std::promise<beast::error_code>>();
    auto outcome = result->get_future();
    Post([self = this->shared_from_this(), start = std::move(start), result]() mutable {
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
    timer.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (!ec) self->CloseNow();
    });
  }

  std::shared_ptr<Io> io_;  // keeps the io_context alive while the socket and timers exist
  std::shared_ptr<void> hold_;
  logger::LoggerPtr log_;
  Strand strand_;
  ws::stream<Next> ws_;
  asio::steady_timer read_timer_;
  asio::steady_timer ping_timer_;
  asio::steady_timer interval_timer_{strand_};
  asio::steady_timer drain_timer_{strand_};  // the deadline of CloseWhenWritten
  std::function<void()> on_pong_;
  bool closed_ = false;  // on the strand
  // Event-driven use (on the strand).
  Events events_;
  bool evented_ = false;
  bool writing_ = false;
  bool close_when_written_ = false;
  std::chrono::milliseconds ping_interval_{0}, ping_write_timeout_{0}, pong_wait_{0};
  // The outgoing queue; callers of Queue wait on q_cv_ while it is full.
  static constexpr std::size_t kMaxQueuedBytes = 8 << 20;
  mutable std::mutex q_mu_;
  std::condition_variable q_cv_;
  std::deque<std::pair<bool, std::string>> queue_;
  std::size_t queued_bytes_ = 0;
  bool q_closed_ = false;
};

// What a caller holds: closes the shared connection when dropped, so pending handlers
// (which keep the shared part alive) end promptly.
class OwnedConnection final : public Connection {
 public:
  explicit OwnedConnection(std::shared_ptr<Connection> c) : c_(std::move(c)) {}
  ~OwnedConnection() override { c_->Close(); }
  Result<Message> ReadMessage() override { return c_->ReadMessage(); }
  Status WriteMessage(int type, std::string_view data) override { return c_->WriteMessage(type, data); }
  Status Ping(std::chrono::milliseconds t) override { return c_->Ping(t); }
  void SetPongHandler(std::function<void()> h) override { c_->SetPongHandler(std::move(h)); }
  void SetReadDeadline(std::chrono::steady_clock::time_point d) override { c_->SetReadDeadline(d); }
  void Close() override { c_->Close(); }
  bool Start(Events events, std::chrono::milliseconds interval, std::chrono::milliseconds write_timeout,
             std::chrono::milliseconds pong_wait) override {
    return c_->Start(std::move(events), interval, write_timeout, pong_wait);
  }
  Status Queue(int type, std::string data, std::chrono::steady_clock::time_point deadline) override {
    return c_->Queue(type, std::move(data), deadline);
  }
  std::size_t Queued() const override { return c_->Queued(); }
  void CloseWhenWritten(std::chrono::steady_clock::time_point deadline) override { c_->CloseWhenWritten(deadline); }

 private:
  std::shared_ptr<Connection> c_;
};

}  // namespace

struct Upgrader::Impl {
  UpgraderOptions options;
  std::shared_ptr<Io> io = std::make_shared<Io>();
  asio::io_context& ioc = io->ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::mutex mu;
  std::vector<std::weak_ptr<Closer>> conns;
  // The I/O thread, started by the first upgrade: an upgrader that never upgrades holds
  // no thread.
  std::jthread thread;  // under mu until the destructor
  void StartThread();

  // Answers the handshake on a connection whose stream is made of `next` (see BeastConnection).
  template <typename Next, typename... NextArgs>
  Result<std::unique_ptr<Connection>> Run(Strand strand, std::string_view request_bytes, std::shared_ptr<void> hold,
                                          NextArgs&&... next) {
    auto conn = std::make_shared<BeastConnection<Next>>(io, std::move(strand), std::move(hold), options.log,
                                                        std::forward<NextArgs>(next)...);
    {
      std::lock_guard lock(mu);
      std::erase_if(conns, [](const std::weak_ptr<Closer>& w) { return w.expired(); });
      conns.push_back(conn);
    }
    if (auto st = conn->Accept(request_bytes, options.handshake_timeout, options.read_limit, options.subprotocol); !st) {
      conn->Close();
      return Fail(Wrap(st.error(), "websocket upgrade"));
    }
    return std::unique_ptr<Connection>(std::make_unique<OwnedConnection>(std::move(conn)));
  }
};

Upgrader::Upgrader(UpgraderOptions options) : impl_(std::make_shared<Impl>()) { impl_->options = options; }

void Upgrader::Impl::StartThread() {
  std::lock_guard lock(mu);
  if (thread.joinable()) return;
  thread = std::jthread([this] {
    ::pthread_setname_np(::pthread_self(), "websocket-io");
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        // A handler threw: report it and keep the other connections running.
        if (options.log) options.log->Error("websocket I/O: {}", e.what());
      } catch (...) {
        if (options.log) options.log->Error("websocket I/O: unknown exception");
      }
    }
  });
}

Upgrader::~Upgrader() {
  std::vector<std::weak_ptr<Closer>> conns;
  {
    std::lock_guard lock(impl_->mu);
    conns.swap(impl_->conns);
  }
  for (auto& w : conns) {
    if (auto c = w.lock()) c->Close();
  }
  impl_->work.reset();
  if (impl_->thread.joinable()) impl_->thread.join();
  // From now on the connections still held run their steps on their callers' threads;
  // what was posted before is run here.
  {
    std::lock_guard lock(impl_->io->mu);
    impl_->io->stopped = true;
  }
  std::lock_guard run(impl_->io->run_mu);
  impl_->ioc.restart();
  impl_->ioc.poll();
}

Result<std::unique_ptr<Connection>> Upgrader::Upgrade(int fd, std::string_view request_bytes, std::shared_ptr<void> hold) {
  return Upgrade(fd, nullptr, request_bytes, std::move(hold));
}

Result<std::unique_ptr<Connection>> Upgrader::Upgrade(int fd, ssl_st* tls, std::string_view request_bytes,
                                                      std::shared_ptr<void> hold) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    const int err = errno;
    ::close(fd);
    if (tls != nullptr) SSL_free(tls);
    return Fail(Errorf("websocket upgrade: {}", std::strerror(err)));
  }
  impl_->StartThread();
  Strand strand = asio::make_strand(impl_->ioc);
  tcp::socket socket(strand);
  beast::error_code ec;
  socket.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    if (tls != nullptr) SSL_free(tls);
    return Fail(Wrap(FromCode(ec), "websocket upgrade"));
  }
  if (tls == nullptr) return impl_->Run<PlainStream>(std::move(strand), request_bytes, std::move(hold), std::move(socket));
  // The TLS stream takes the session over (and frees it); its records now pass through
  // the stream's own buffers instead of the descriptor the session was made on.
  return impl_->Run<TLSStream>(std::move(strand), request_bytes, std::move(hold), std::move(socket), tls);
}

}  // namespace pellix::websocket::server
