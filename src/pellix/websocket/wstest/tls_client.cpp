/*
 * Dials a websocket over TLS and drives it from the calling thread, with no thread of its own.
 * DialTLS builds the TLS context and a Client; Dial connects, does the TLS handshake and then the
 * websocket one, and the client is handed out only if all of that worked. Later reads and the
 * close go through Run, which turns an asynchronous operation into a call with a time limit. The
 * flags `ended_` and `broken_by_us_` record whether the connection is over and which side ended
 * it.
 */
#include "pellix/websocket/wstest/tls_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace pellix::websocket::wstest {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

class Client final : public TLSClient {
 public:
  explicit Client(std::unique_ptr<asio::ssl::context> ctx) : ctx_(std::move(ctx)), ws_(ioc_, *ctx_) {}
  ~Client() override { Close(); }

  // Runs one asynchronous step to its end, or breaks the connection past `wait`.
  template <typename Start>
  beast::error_code Run(Start start, std::chrono::milliseconds wait) {
    std::optional<beast::error_code> result;
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    ioc_.restart();
    ioc_.run_for(wait);
    // Closing the socket makes the pending operation complete with an error, and the second run
    // delivers that. Without it the handler would stay queued with a reference to `result`, which
    // is gone after the return.
    if (!result) {
      Break();
      ioc_.restart();
      ioc_.run();
      return asio::error::timed_out;
    }
    return *result;
  }

  TLSDialResult Dial(const TLSDialOptions& o) {
    TLSDialResult out;
    // While this is set, Break does not count a failed dial as broken by us, and Close sends no
    // close frame on a connection that has no websocket yet.
    ended_ = true;  // until the handshake is through
    beast::error_code ec;
    tcp::resolver resolver(ioc_);
    auto endpoints = resolver.resolve(o.host, std::to_string(o.port), ec);
    if (!ec) asio::connect(beast::get_lowest_layer(ws_), endpoints, ec);
    if (ec) {
      out.error = "connect: " + ec.message();
      return out;
    }
    if ((ec = Run([&](auto done) { ws_.next_layer().async_handshake(asio::ssl::stream_base::client, done); }, o.wait))) {
      out.error = "tls handshake: " + ec.message();
      return out;
    }
    ws_.set_option(ws::stream_base::decorator([o](ws::request_type& req) {
      if (!o.subprotocol.empty()) req.set(beast::http::field::sec_websocket_protocol, o.subprotocol);
      for (const auto& [name, value] : o.headers) req.set(name, value);
    }));
    ws::response_type res;
    ec = Run([&](auto done) { ws_.async_handshake(res, o.host + ":" + std::to_string(o.port), o.target, done); }, o.wait);
    out.status = static_cast<int>(res.result_int());
    if (ec) {
      out.body = res.body();
      out.error = "websocket handshake: " + ec.message();
      return out;
    }
    subprotocol_ = std::string(res[beast::http::field::sec_websocket_protocol]);
    ended_ = false;
    return out;
  }

  // A timeout is final: Run has broken the connection by then, so later calls return nullopt at
  // once.
  std::optional<std::string> Read(std::chrono::milliseconds wait) override {
    if (ended_) return std::nullopt;
    beast::flat_buffer buffer;
    if (Run([&](auto done) { ws_.async_read(buffer, done); }, wait)) {
      ended_ = true;
      return std::nullopt;
    }
    return beast::buffers_to_string(buffer.data());
  }

  bool WaitEnd(std::chrono::milliseconds wait) override {
    // Messages still arriving are dropped. `wait` starts anew for each read, so it does not bound
    // the whole loop.
    while (Read(wait)) {
    }
    return ended_ && !broken_by_us_;
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    // The closing handshake gets five seconds; the socket is closed afterwards whatever came of
    // it.
    if (!ended_) (void)Run([&](auto done) { ws_.async_close(ws::close_code::normal, done); }, std::chrono::seconds(5));
    Break();
  }

  std::string Subprotocol() const override { return subprotocol_; }

 private:
  void Break() {
    beast::error_code ignored;
    // Only a connection still open is marked, so one the server ended earlier keeps counting as
    // ended by the server in WaitEnd.
    if (!ended_) broken_by_us_ = true;
    ended_ = true;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close(ignored);
  }

  // `ws_` refers to both this and the TLS context, so they are declared before it and destroyed
  // after it.
  asio::io_context ioc_;
  std::unique_ptr<asio::ssl::context> ctx_;
  ws::stream<asio::ssl::stream<tcp::socket>> ws_;
  std::string subprotocol_;
  bool ended_ = false;
  bool broken_by_us_ = false;
  bool closed_ = false;
};

}  // namespace

TLSDialResult DialTLS(const TLSDialOptions& options) {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_verify_mode(asio::ssl::verify_none);
  beast::error_code ec;
  if (!options.cert_file.empty()) {
    ctx->use_certificate_chain_file(options.cert_file, ec);
    if (!ec) ctx->use_private_key_file(options.key_file, asio::ssl::context::pem, ec);
    if (ec) return TLSDialResult{.error = "client certificate: " + ec.message()};
  }
  auto client = std::make_unique<Client>(std::move(ctx));
  TLSDialResult out = client->Dial(options);
  // On failure `client` stays here and its destructor closes the socket.
  if (out.error.empty()) out.client = std::move(client);
  return out;
}

}  // namespace pellix::websocket::wstest
