#include "pellix/websocket/client/client.h"

#include <pthread.h>

#include <charconv>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "pellix/executor/executor.h"
#include "pellix/logger/redact/redact.h"

namespace pellix::websocket::client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

// A duration as the log lines print it: "5s", or "250ms" below whole seconds.
std::string Format(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? fmt::format("{}s", d.count() / 1000) : fmt::format("{}ms", d.count());
}

struct Target {
  std::string host;
  std::string port;
  std::string host_header;  // host[:port] as written in the URL
  std::string resource;     // path and query
};

Result<Target> ParseURL(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return Failf("parse websocket url {:?}: {}", url, u.error().message());
  if (u->scheme() != "ws") return Failf("unsupported websocket url scheme {:?}", std::string_view(u->scheme()));
  Target t;
  t.host = u->host_address();
  t.port = u->has_port() ? std::string(u->port()) : "80";
  t.host_header = std::string(u->encoded_host_and_port());
  t.resource = std::string(u->encoded_target());
  if (t.resource.empty() || t.resource.front() != '/') t.resource.insert(0, "/");
  return t;
}

// One dialled connection and its timers. Lives while an operation holds it.
struct Conn {
  explicit Conn(asio::io_context& ioc) : ws(ioc), resolver(ioc), ping_timer(ioc), ping_deadline(ioc), read_deadline(ioc) {}

  // Drops the network connection at once (no close frame) and stops its timers.
  void Close() {
    beast::error_code ec;
    resolver.cancel();
    ping_timer.cancel();
    ping_deadline.cancel();
    read_deadline.cancel();
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
  }

  ws::stream<beast::tcp_stream> ws;
  tcp::resolver resolver;
  asio::steady_timer ping_timer;
  asio::steady_timer ping_deadline;
  asio::steady_timer read_deadline;
  beast::flat_buffer buffer;
  bool alive = true;  // until lost or closed
};

// Everything after construction runs on the one I/O thread, except the message
// handler (its own thread) and the public calls, which post to the I/O thread.
class ClientImpl final : public Client {
 public:
  ClientImpl(std::string url, std::shared_ptr<MessageHandler> handler, logger::LoggerPtr log, Options options)
      : url_(std::move(url)),
        handler_(std::move(handler)),
        log_(std::move(log)),
        options_(options),
        retry_timer_(ioc_),
        work_(asio::make_work_guard(ioc_)),
        io_thread_([this] { RunIO(); }) {}

  ~ClientImpl() override {
    Disconnect();
    handlers_.Wait();  // handlers may still Send: the I/O thread serves them
    handlers_.Stop();
    work_.reset();
    ioc_.stop();
    io_thread_.join();
  }

  std::map<std::string, std::string>& Header() override { return header_; }

  Status Connect() override {
    if (auto refused = Begin()) return Fail(Ended(std::move(*refused)));
    return Fail(Ended(RunLoop()));
  }

  void Start(std::function<void(const Error&)> on_end) override {
    if (auto refused = Begin(&on_end)) {
      Error e = Ended(std::move(*refused));
      if (on_end) on_end(e);
      return;
    }
    asio::post(ioc_, [this] { Dial(); });
  }

  void Disconnect() override {
    {
      std::lock_guard lock(mu_);
      if (done_) return;
      done_ = true;
    }
    std::promise<void> closed;
    asio::post(ioc_, [this, &closed] { CloseConnection([&closed] { closed.set_value(); }); });
    closed.get_future().wait();
  }

  Status Send(std::string_view data) override {
    std::lock_guard send_lock(send_mu_);
    auto result = std::make_shared<std::promise<Status>>();
    auto payload = std::make_shared<std::string>(data);
    asio::post(ioc_, [this, result, payload] {
      auto c = conn_;
      if (!c) return result->set_value(Fail(kNoConnection));
      c->ws.binary(true);
      c->ws.async_write(asio::buffer(*payload), [result, payload, c](beast::error_code ec, std::size_t) {
        result->set_value(ec ? Status(Fail(Error(ec.message()))) : Ok());
      });
    });
    return result->get_future().get();
  }

 private:
  // Runs fn on the handlers' worker, after what was given to it before.
  void OnHandlerThread(std::function<void()> fn) {
    if (auto st = handlers_.Go([fn = std::move(fn)](const Context&) { fn(); }); !st) {
      log_->Error("websocket handler not run: {}", st.error());
    }
  }

  void RunIO() {
    ::pthread_setname_np(::pthread_self(), "ws-client");
    while (true) {
      try {
        ioc_.run();
        return;
      } catch (const std::exception& e) {
        log_->Error("websocket client loop failed: {}", e.what());
      } catch (...) {
        log_->Error("websocket client loop failed with an unknown exception");
      }
    }
  }

  bool IsDone() {
    std::lock_guard lock(mu_);
    return done_;
  }

  // The refusal of a start, if any: the client stopped or started already, or a bad URL.
  // With `on_end` (Start), the end is told to it: it is taken over under the lock that
  // marks the start, so that an end posted by a Disconnect from another thread finds it.
  std::optional<Error> Begin(std::function<void(const Error&)>* on_end = nullptr) {
    std::optional<Error> refused;
    {
      std::lock_guard lock(mu_);
      if (done_) {
        refused = Error(kTerminated);
      } else if (started_) {
        refused = Error(kAlreadyStarted);
      }
    }
    if (!refused) {
      auto target = ParseURL(url_);
      if (target || options_.url_provider) {
        std::lock_guard lock(mu_);
        started_ = true;
        if (target) target_ = *target;
        if (on_end != nullptr) {
          on_end_ = std::move(*on_end);  // read on the I/O thread
          started_async_ = true;
        }
      } else {
        refused = target.error();
      }
    }
    return refused;
  }

  // Logs how the connect loop ended.
  Error Ended(Error result) {
    if (Is(result, kTerminated)) {
      log_->Info("websocket connection terminated");
    } else {
      log_->Error("connect to websocket server failed: {}", result);
    }
    return result;
  }

  Error RunLoop() {
    asio::post(ioc_, [this] { Dial(); });
    return finished_future_.get();
  }

  void Finish() {
    if (finished_set_) return;
    finished_set_ = true;
    finished_.set_value(Error(kTerminated));
    if (started_async_) {
      Error e = Ended(Error(kTerminated));
      if (on_end_) on_end_(e);
    }
  }

  // Asks the URL provider (when there is one) for this attempt's address, then dials.
  void Dial() {
    if (IsDone()) return Finish();
    if (!options_.url_provider) return DialTarget();
    OnHandlerThread([this] {
      Result<std::string> url = Fail(Error("no address"));
      try {
        url = options_.url_provider();
      } catch (const std::exception& e) {
        url = Fail(Error(e.what()));
      }
      asio::post(ioc_, [this, url = std::move(url)] {
        auto target = url ? ParseURL(*url) : Result<Target>(Fail(url.error()));
        if (target) {
          url_ = *url;
          target_ = *target;
        } else {
          log_->Warn("websocket url provider get url failed: {}", target.error());
        }
        DialTarget();
      });
    });
  }

  void DialTarget() {
    if (IsDone()) return Finish();
    log_->Info("websocket client is connecting to: {}", url_);
    auto c = std::make_shared<Conn>(ioc_);
    dialing_ = c;
    c->ws.read_message_max(options_.read_limit);
    c->ws.set_option(ws::stream_base::decorator([header = header_](ws::request_type& req) {
      for (const auto& [key, value] : header) req.set(key, value);
    }));
    beast::get_lowest_layer(c->ws).expires_after(options_.handshake_timeout);
    // An address needs no look-up (and the resolver's own thread never starts for it).
    beast::error_code parse_ec;
    const auto address = asio::ip::make_address(target_.host, parse_ec);
    unsigned port = 0;
    const auto [end, port_ec] = std::from_chars(target_.port.data(), target_.port.data() + target_.port.size(), port);
    if (!parse_ec && port_ec == std::errc() && end == target_.port.data() + target_.port.size() && port <= 65535) {
      const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
      beast::get_lowest_layer(c->ws).async_connect(endpoint, [this, c](beast::error_code ec) { Handshake(c, ec); });
      return;
    }
    c->resolver.async_resolve(target_.host, target_.port, [this, c](beast::error_code ec, tcp::resolver::results_type found) {
      if (ec) return DialFailed(c, ec);
      beast::get_lowest_layer(c->ws).async_connect(found, [this, c](beast::error_code ec, const tcp::endpoint&) { Handshake(c, ec); });
    });
  }

  // After the TCP connect: the websocket handshake.
  void Handshake(const std::shared_ptr<Conn>& c, beast::error_code ec) {
    if (ec) return DialFailed(c, ec);
    c->ws.async_handshake(target_.host_header, target_.resource, [this, c](beast::error_code ec) {
      if (ec) return DialFailed(c, ec);
      beast::get_lowest_layer(c->ws).expires_never();
      Connected(c);
    });
  }

  void DialFailed(const std::shared_ptr<Conn>& c, beast::error_code ec) {
    dialing_.reset();
    c->Close();
    conn_.reset();
    // A dial cut short by Disconnect is the stop we asked for, not a failure.
    if (IsDone()) return Finish();
    log_->Error("websocket connect failed: {}", ec.message());
    log_->Warn("websocket setup connection with url {} failed: {}", url_, ec.message());
    AfterConnection();
  }

  // The connection ended (or never came): stop, or dial again after the pause.
  void AfterConnection() {
    if (IsDone()) return Finish();
    log_->Info("retry websocket connect after {}", Format(options_.retry_delay));
    retry_timer_.expires_after(options_.retry_delay);
    retry_timer_.async_wait([this](beast::error_code ec) {
      if (ec || IsDone()) return Finish();
      Dial();
    });
  }

  void Connected(const std::shared_ptr<Conn>& c) {
    dialing_.reset();
    if (IsDone()) {
      c->Close();
      return Finish();
    }
    conn_ = c;
    log_->Info("websocket client is connected to: {}", url_);
    if (options_.on_connection) options_.on_connection(true);
    // Every pong moves the read deadline; there is none before the first pong.
    Conn* raw = c.get();
    c->ws.control_callback([this, raw](ws::frame_type kind, beast::string_view) {
      if (kind == ws::frame_type::pong) ArmReadDeadline(raw);
    });
    SchedulePing(c);
    ReadNext(c);
  }

  // The reconnect function: drop the connection at once; harmless when repeated.
  void Lost(const std::shared_ptr<Conn>& c) {
    if (!c->alive) return;
    c->alive = false;
    if (options_.on_connection) options_.on_connection(false);
    log_->Info("force reconnect websocket to: {}", url_);
    c->Close();
    AfterConnection();
  }

  void SchedulePing(const std::shared_ptr<Conn>& c) {
    c->ping_timer.expires_after(options_.ping_interval);
    c->ping_timer.async_wait([this, c](beast::error_code ec) {
      if (ec || !c->alive) return;
      c->ping_deadline.expires_after(options_.ping_write_timeout);
      c->ping_deadline.async_wait([c](beast::error_code ec) {
        if (!ec) c->Close();  // the ping below then fails
      });
      c->ws.async_ping({}, [this, c](beast::error_code ec) {
        c->ping_deadline.cancel();
        if (!c->alive) return;
        if (ec) {
          log_->Error("websocket ping failed: {}", ec.message());
          return Lost(c);
        }
        SchedulePing(c);
      });
    });
  }

  void ArmReadDeadline(Conn* raw) {
    raw->read_deadline.expires_after(options_.pong_wait);
    raw->read_deadline.async_wait([this, c = conn_.get() == raw ? conn_ : nullptr](beast::error_code ec) {
      if (ec || !c || !c->alive) return;
      log_->Error("failed to read message from ws client, err: {}", "i/o timeout");
      Lost(c);
    });
  }

  void ReadNext(const std::shared_ptr<Conn>& c) {
    if (!c->alive) return;
    c->ws.async_read(c->buffer, [this, c](beast::error_code ec, std::size_t) {
      if (!c->alive) return;
      if (ec) {
        log_->Error("failed to read message from ws client, err: {}", ec.message());
        return Lost(c);
      }
      int type = c->ws.got_text() ? kText : kBinary;
      std::string data = beast::buffers_to_string(c->buffer.data());
      c->buffer.consume(c->buffer.size());
      // Payloads can carry secrets: what reaches the log is redacted.
      if (log_->Enabled(logger::Level::kTrace)) log_->Trace("wss incoming message: {}", logger::redact::Run(data));
      if (!handler_) return ReadNext(c);
      OnHandlerThread([this, c, type, data = std::move(data)] {
        try {
          handler_->Handle(type, data);
        } catch (const std::exception& e) {
          log_->Error("websocket message handler failed: {}", e.what());
        } catch (...) {
          log_->Error("websocket message handler failed with an unknown exception");
        }
        asio::post(ioc_, [this, c] { ReadNext(c); });
      });
    });
  }

  void CloseConnection(const std::function<void()>& closed) {
    retry_timer_.cancel();
    if (dialing_) dialing_->Close();  // the dial fails and the loop ends
    auto c = std::exchange(conn_, nullptr);
    if (c && c->alive && options_.on_connection) options_.on_connection(false);
    if (c && c->alive) {
      log_->Info("websocket client is disconnecting from {}", url_);
      c->alive = false;
      c->ping_timer.cancel();
      c->read_deadline.cancel();
      c->ping_deadline.expires_after(options_.ping_write_timeout);
      c->ping_deadline.async_wait([c](beast::error_code ec) {
        if (!ec) c->Close();
      });
      c->ws.async_close(ws::close_code::normal, [this, c, closed](beast::error_code ec) {
        c->ping_deadline.cancel();
        if (ec) log_->Info("forcefully close websocket connection");
        c->Close();
        log_->Info("websocket client is disconnected from {}", url_);
        Finish();
        closed();
      });
      return;
    }
    if (c) log_->Info("forcefully close websocket connection");
    log_->Info("websocket client is disconnected from {}", url_);
    Finish();
    closed();
  }

  std::string url_;  // the current attempt's address; changed on the I/O thread only
  const std::shared_ptr<MessageHandler> handler_;
  const logger::LoggerPtr log_;
  const Options options_;
  std::map<std::string, std::string> header_;

  std::mutex mu_;  // guards started_, done_ and target_ before the loop starts
  bool started_ = false;
  bool done_ = false;
  Target target_;
  std::mutex send_mu_;

  // I/O thread state. The io_context comes first: what is bound to it goes before it.
  asio::io_context ioc_;
  std::promise<Error> finished_;
  std::future<Error> finished_future_ = finished_.get_future();  // taken by the one Connect
  bool finished_set_ = false;
  bool started_async_ = false;                    // by Start: Finish tells on_end_
  std::function<void(const Error&)> on_end_;
  std::shared_ptr<Conn> conn_;     // the last dial's connection; null when it failed
  std::shared_ptr<Conn> dialing_;  // the dial in progress
  asio::steady_timer retry_timer_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  // The handlers' worker: one at a time, in order; its thread starts with work and ends
  // when idle.
  executor::Pool handler_pool_{{.name = "ws-handlers", .workers = 1}};
  executor::TaskGroup handlers_{handler_pool_};
  std::thread io_thread_;
};

}  // namespace

std::unique_ptr<Client> New(std::string url, std::shared_ptr<MessageHandler> handler, logger::LoggerPtr log,
                            Options options) {
  return std::make_unique<ClientImpl>(std::move(url), std::move(handler), std::move(log), options);
}

}  // namespace pellix::websocket::client
