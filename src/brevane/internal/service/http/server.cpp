#include "brevane/internal/service/http/server.h"

#include <thread>

#include <boost/json.hpp>

#include "pellix/logger/redact/redact.h"

namespace brevane::service::http {

using pellix::Ok;
using pellix::Status;
using pellix::http::Request;
using pellix::http::ResponseWriter;

RegisterOpt WithPublic() {
  return [](RegisterConfig& c) { c.is_public = true; };
}

Server::Server(ServerConfig config, pellix::logger::LoggerPtr log, std::any core)
    : cfg_(std::move(config)), log_(std::move(log)), core_(std::move(core)), router_(router::New("", cfg_.router_options)) {}

Server::~Server() = default;

void Server::RegisterHandler(const std::string& method, const std::string& path, router::HandlerFunc handler,
                             const std::vector<RegisterOpt>& options) {
  RegisterConfig rc;
  for (const auto& o : options) o(rc);
  log_->Info("Register {} http handler: {} {}", cfg_.internal ? "internal" : "public", method, path);
  auto sub = router_->SubRouter(rc.is_public ? "/public/api" : "/api");
  if (method == "GET") {
    sub->GET(path, std::move(handler));
  } else if (method == "PUT") {
    sub->PUT(path, std::move(handler));
  } else if (method == "HEAD") {
    sub->HEAD(path, std::move(handler));
  } else if (method == "POST") {
    sub->POST(path, std::move(handler));
  } else if (method == "PATCH") {
    sub->PATCH(path, std::move(handler));
  } else if (method == "DELETE") {
    sub->DELETE(path, std::move(handler));
  }
}

void Server::RegisterHTTPHandler(const std::string& prefix, Handler handler) { handlers_[prefix] = std::move(handler); }

void Server::RegisterStaticServer(const std::string& prefix, const std::string& directory) {
  log_->Info("Register internal static server: {}", prefix);
  Handler files = pellix::http::FileServer(directory);
  router_->PrefixAny(prefix, [prefix, files](ResponseWriter& w, Request& r) {
    if (!prefix.empty()) {
      if (!r.path.starts_with(prefix) || !r.raw_path.starts_with(prefix)) {
        pellix::http::PlainError(w, 404, "404 page not found");
        return;
      }
      r.path = r.path.substr(prefix.size());
      r.raw_path = r.raw_path.substr(prefix.size());
    }
    files(w, r);
  });
}

void Server::SetRequestLogger(Middleware logger) { custom_logger_ = std::move(logger); }

void Server::LogAllRequests() { log_all_ = true; }

void Server::Wrap(const std::vector<Middleware>& middlewares) {
  wrappers_.insert(wrappers_.end(), middlewares.begin(), middlewares.end());
}

Status Server::Start() {
  const auto& e = cfg_.engine;
  std::string addr = (e.host.empty() ? "" : e.host) + ":" + std::to_string(e.port);
  if (cfg_.internal) {
    log_->Info("HTTP(Internal<{}>) server is starting...", addr);
  } else {
    log_->Info("HTTP(Public<{}>) server is starting...", addr);
  }
  for (const auto& [prefix, handler] : handlers_) router_->PrefixAny(prefix, handler);

  Middleware req_logger;
  if (custom_logger_) {
    log_->Info("use custom req logger middleware for incoming http requests");
    req_logger = custom_logger_;
  } else {
    log_->Info("use default req logger middleware for incoming http requests");
    req_logger = RequestLogger(log_, cfg_.log_req_body);
  }
  if (!log_all_) router_->Use(req_logger);
  if (core_.has_value()) {
    router_->Use([core = core_](Handler next) -> Handler {
      return [core, next = std::move(next)](ResponseWriter& w, Request& r) {
        r.ctx = pellix::WithValue(r.ctx, kCoreKey, core);
        next(w, r);
      };
    });
  }
  Handler root = router_->Router()->AsHandler();
  for (auto it = wrappers_.rbegin(); it != wrappers_.rend(); ++it) root = (*it)(std::move(root));
  if (log_all_) {
    log_->Info("req logger wraps the router, unmatched requests are logged too");
    root = req_logger(std::move(root));
  }

  engine_ = std::make_unique<Engine>(cfg_.engine, std::move(root), log_);
  auto fail_text = [this](const pellix::Error& err) {
    if (cfg_.internal) {
      log_->Error("failed to start internal server: \"{}\"", err.message());
    } else {
      log_->Error("failed to start external server: \"{}\" with cert: \"{}\" and key \"{}\"", err.message(),
                  cfg_.engine.tls_cert, cfg_.engine.tls_key);
    }
  };
  if (!cfg_.internal && (cfg_.engine.tls_cert.empty() || cfg_.engine.tls_key.empty())) {
    pellix::Error err("tls: no certificate or key configured");
    fail_text(err);
    return pellix::Fail(err);
  }
  if (auto st = engine_->Listen(); !st) {
    fail_text(st.error());
    return st;
  }
  served_ = true;
  engine_->Serve([this, fail_text](const pellix::Error& reason) {
    // The end of serving after a shutdown is the normal way out, not a failure.
    if (pellix::Is(reason, kServerClosed)) {
      log_->Info("{} server closed", cfg_.internal ? "internal" : "external");
      return;
    }
    fail_text(reason);
  });
  return Ok();
}

void Server::GracefulShutdown() { Shutdown({}, {}); }

void Server::Shutdown(std::chrono::nanoseconds timeout_in, std::chrono::nanoseconds cancel_in) {
  if (!engine_ || !served_) return;
  using namespace std::chrono;
  nanoseconds timeout = timeout_in.count() > 0 ? timeout_in : cfg_.shutdown_timeout;
  nanoseconds cancel_after = cancel_in.count() > 0 ? cancel_in : cfg_.shutdown_cancel_timeout;
  if (timeout.count() <= 0) timeout = seconds(10);
  if (cancel_after.count() <= 0) cancel_after = seconds(5);
  auto start = steady_clock::now();
  engine_->BeginShutdown();
  bool drained = engine_->WaitDrained(start + std::min(timeout, cancel_after));
  engine_->CancelRequests();
  if (!drained) drained = engine_->WaitDrained(start + timeout);
  if (!drained) {
    log_->Error("shutdown http server failed: {}", pellix::Error(pellix::kDeadlineExceeded).message());
    engine_->AbortConnections();
  }
}

ServerConfig ConfigFrom(const application::Config& root, bool internal) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  ServerConfig c;
  c.internal = internal;
  c.log_req_body = root.GetBool("log.logReqBody");
  auto ms = [&](std::string_view key, milliseconds fallback) {
    auto d = duration_cast<milliseconds>(root.GetDuration(key));
    return d.count() > 0 ? d : fallback;
  };
  c.shutdown_timeout = ms("http.shutdownTimeout", c.shutdown_timeout);
  c.shutdown_cancel_timeout = ms("http.shutdownCancelTimeout", c.shutdown_cancel_timeout);
  c.engine.header_timeout = ms("http.headerReadTimeout", c.engine.header_timeout);
  c.engine.idle_timeout = ms("http.idleTimeout", c.engine.idle_timeout);
  if (auto n = root.GetInt("http.maxConnections"); n > 0) c.engine.max_connections = static_cast<std::size_t>(n);
  if (auto n = root.GetInt("http.maxWebsockets"); n > 0) c.engine.max_upgraded = static_cast<std::size_t>(n);
  if (auto n = root.GetInt("http.maxWebsocketsPerUser"); n > 0) c.engine.max_upgraded_per_owner = static_cast<std::size_t>(n);
  if (auto n = root.GetInt("http.maxBodiesPerUser"); n > 0) c.engine.max_bodies_per_owner = static_cast<std::size_t>(n);
  if (auto n = root.GetInt("http.workersKeptFromBodies"); n > 0) c.engine.workers_kept_from_bodies = static_cast<std::size_t>(n);
  if (auto n = root.GetInt("http.maxHeaderBytes"); n > 0) c.engine.max_header_bytes = static_cast<std::size_t>(n);
  c.engine.pin_loops = root.GetBool("http.pinEventLoops", true);
  if (internal) {
    // The internal listener serves the console's proxy: loopback only.
    c.engine.host = "127.0.0.1";
    c.engine.port = static_cast<std::uint16_t>(root.GetInt("http.internal.port"));
    // The console's proxy names the user of every request it forwards.
    c.engine.owner_header = "X-UserId";
  } else {
    c.engine.host = "";
    c.engine.port = static_cast<std::uint16_t>(root.GetInt("http.public.port"));
    c.engine.tls_cert = root.GetString("http.public.tlsCert");
    c.engine.tls_key = root.GetString("http.public.tlsKey");
    // Clients from the network: a cap per address, and bodies left unread end the connection.
    c.engine.max_per_peer = kPublicMaxPerPeer;
    // Devices may show their certificate on the websocket; others connect as before.
    c.engine.tls_request_client_certificate = true;
    if (auto n = root.GetInt("http.public.maxConnectionsPerPeer"); n > 0) c.engine.max_per_peer = static_cast<std::size_t>(n);
    c.engine.drain_unread = false;
  }
  return c;
}

std::uint16_t Server::port() const { return engine_ ? engine_->port() : 0; }

EngineStats Server::Stats() const { return engine_ ? engine_->Stats() : EngineStats{}; }

Middleware RequestLogger(pellix::logger::LoggerPtr log, bool trace_body) {
  return [log, trace_body](Handler next) -> Handler {
    return [log, trace_body, next = std::move(next)](ResponseWriter& w, Request& r) {
      if (!log->Writes(pellix::logger::Level::kInfo)) return next(w, r);
      std::string path = r.path;
      if (!r.raw_query.empty()) path += "?" + pellix::logger::redact::Query(r.raw_query);
      auto start = std::chrono::steady_clock::now();
      log->Info("request started method[{}] path[{}] remoteaddr[{}]", r.method, path, r.remote_addr);
      if (trace_body) {
        if (auto st = BodyTrace(log, r); !st) log->Error("failed to read body: \"{}\"", st.error().message());
      }
      next(w, r);
      log->Info("request completed method[{}] path[{}] remoteaddr[{}] duration[{}]", r.method, path, r.remote_addr,
                pellix::http::DurationText(std::chrono::steady_clock::now() - start));
    };
  };
}

Status BodyTrace(const pellix::logger::LoggerPtr& log, Request& r) {
  constexpr std::uint64_t kLimit = 4096;
  std::string payload;
  if (r.content_length && *r.content_length > kLimit) {
    payload = fmt::format("body size[{}] exceeds limit[{}] for logging", *r.content_length, kLimit);
  } else if (!r.content_length) {
    payload = pellix::logger::redact::Run(std::string_view());
  } else {
    std::string bytes(*r.content_length, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
      PX_ASSIGN_OR_RETURN(std::size_t n, r.Body().Read(bytes.data() + got, bytes.size() - got));
      if (n == 0) break;  // a body that ends early is traced as read
      got += n;
    }
    bytes.resize(got);
    payload = pellix::logger::redact::Run(std::string_view(bytes));
    r.SetBody(std::make_unique<pellix::http::StringBodyReader>(std::move(bytes)));
  }
  if (r.headers.empty()) {
    log->Info("request trace: payload: {}", payload);
    return Ok();
  }
  boost::json::object headers;
  for (const auto& [name, values] : r.headers.Grouped()) {
    boost::json::array list;
    for (const auto& v : values) list.emplace_back(v);
    headers[name] = std::move(list);
  }
  // Upload keys travel in a header of their own and are as secret as a password.
  log->Info("request trace: headers: {} payload: {}",
            pellix::logger::redact::Run(boost::json::value(std::move(headers)), {pellix::logger::redact::WithExtraFilters({"x-upload-key"})}),
            payload);
  return Ok();
}

}  // namespace brevane::service::http
