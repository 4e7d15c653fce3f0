/*
 * Runs one HTTP engine at a time on loopback and keeps its port number across restarts. Listen
 * binds, Serve begins answering, and Stop destroys the engine and then holds the port. Nothing
 * here locks, so the owner must serialise the calls.
 */
#include "sim/core/http_listener.h"

#include <chrono>
#include <string>

#include "brevane/internal/service/http/engine.h"
#include "pellix/net/port_hold.h"

namespace tavsim::core {

HttpListener::HttpListener() = default;
HttpListener::~HttpListener() {
  if (engine_) (void)engine_->StopNow(std::chrono::steady_clock::now() + std::chrono::seconds(5));
}

pellix::Status HttpListener::Listen(std::string_view name, std::uint16_t port, pellix::http::Handler handler,
                                    pellix::logger::LoggerPtr log) {
  if (engine_) return pellix::Ok();
  brevane::service::http::EngineOptions opts;
  opts.host = "127.0.0.1";
  // A port given by the caller wins over the remembered one; both are 0 on a first start that asks
  // for any port.
  opts.port = port != 0 ? port : port_;
  auto engine = std::make_unique<brevane::service::http::Engine>(opts, std::move(handler), log);
  if (auto st = engine->Listen(); !st) return pellix::Fail(pellix::Wrapf(st.error(), "{}: listen", name));
  port_ = engine->port();
  // The hold is dropped only once the new engine has bound the port. If that fails, the hold and
  // port_ stay as they were.
  held_.Reset();
  engine_ = std::move(engine);
  log_ = std::move(log);
  serving_ = false;
  return pellix::Ok();
}

void HttpListener::Serve(std::string_view what) {
  if (!engine_ || serving_) return;
  engine_->Serve();
  serving_ = true;
  if (log_) log_->Info("{} on 127.0.0.1:{}", what, port_);
}

pellix::Status HttpListener::Start(std::string_view name, std::string_view what, std::uint16_t port,
                                   pellix::http::Handler handler, pellix::logger::LoggerPtr log) {
  PX_TRY(Listen(name, port, std::move(handler), std::move(log)));
  Serve(what);
  return pellix::Ok();
}

void HttpListener::Stop() {
  if (!engine_) return;
  (void)engine_->StopNow(std::chrono::steady_clock::now() + std::chrono::seconds(5));  // stops whatever it can meanwhile
  engine_.reset();
  serving_ = false;
  // A failed hold is only logged: port_ is kept, so the next Listen with 0 still asks for the same
  // number.
  if (auto held = pellix::net::HoldTcpPort(port_)) {
    held_ = std::move(held->fd);
  } else if (log_) {
    log_->Warn("{}", held.error());
  }
}

}  // namespace tavsim::core
