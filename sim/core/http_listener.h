// A module's HTTP listener on 127.0.0.1, on the engine the daemon's own servers use. The
// module keeps it beside its service and starts and stops it under its own lock.
//
//   PX_TRY(http_.Listen("identity", port_option_, [this](auto& w, auto& r) { service_->Serve(w, r); }, log));
//   http_.Serve("identity service");   // logs "identity service on 127.0.0.1:<port>"
//   ...
//   http_.Stop();
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "pellix/error.h"
#include "pellix/http/http.h"
#include "pellix/logger/logger.h"
#include "sim/core/fd.h"

namespace brevane::service::http {
class Engine;
}

namespace tavsim::core {

class HttpListener {
 public:
  HttpListener();
  ~HttpListener();  // stops
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Binds 127.0.0.1:`port` (0: one the system picks, or after a stop the port it had) for
  // `handler`, without serving yet; a failure reads "<name>: listen: ...". Called again
  // while listening, does nothing.
  [[nodiscard]] pellix::Status Listen(std::string_view name, std::uint16_t port, pellix::http::Handler handler,
                                      pellix::logger::LoggerPtr log);
  // Serves what Listen bound and logs "<what> on 127.0.0.1:<port>".
  void Serve(std::string_view what);
  // Listen and Serve.
  [[nodiscard]] pellix::Status Start(std::string_view name, std::string_view what, std::uint16_t port,
                                     pellix::http::Handler handler, pellix::logger::LoggerPtr log);
  // Stops serving, waiting up to 5 seconds for requests in flight; the port is then held
  // (pellix::net::HoldTcpPort) until the next Listen or the end of the listener.
  void Stop();

  bool listening() const { return engine_ != nullptr; }
  std::uint16_t port() const { return port_; }  // the last port bound (kept after Stop)

 private:
  std::unique_ptr<brevane::service::http::Engine> engine_;
  pellix::logger::LoggerPtr log_;
  std::uint16_t port_ = 0;
  bool serving_ = false;
  UniqueFd held_;  // port_ while stopped
};

}  // namespace tavsim::core
