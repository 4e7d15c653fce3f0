/*
 * Keeps one current run of the listener and ends it on request or after idling. Start builds a
 * Run, puts the token check, the idle re-arm and the header middleware in front of the routes, and
 * publishes the run in run_ with a watcher thread once the listener is up. Handlers write the
 * run's last_request, and Watch reads it to work out when the run has idled long enough. Both Stop
 * and the watcher go through StopRun, where clearing run_ under mu_ decides which of them shuts
 * the listener down.
 */
#include "internal/upload/server.h"

#include <atomic>

#include <boost/json.hpp>
#include <fmt/chrono.h>

#include "brevane/internal/service/http/server.h"
#include "pellix/http/router/router.h"
#include "pellix/clock/utc.h"

namespace tavix::upload {

namespace http = brevane::service::http;
using pellix::http::Handler;
using pellix::http::Middleware;
using pellix::http::Request;
using pellix::http::ResponseWriter;

namespace {

std::string UTCNow() {
  return fmt::format("{:%Y-%m-%d %H:%M:%S} UTC", pellix::clock::UtcTm(std::chrono::system_clock::now()));
}

}  // namespace

Settings SettingsFrom(const brevane::application::Config& root) {
  Settings s;
  s.cert = root.GetString("uploadServer.cert");
  s.key = root.GetString("uploadServer.key");
  // A run that stopped at once would leave the client it was just offered to with no
  // server; one second is the least it waits.
  s.idle_timeout = std::chrono::seconds(std::max<std::int64_t>(1, root.GetInt("uploadServer.idleTimeout")));
  // Walks the list from comma to comma: "chrome, edge" gives "chrome" and then, from position 7, "
  // edge" with its space. An empty list adds no name.
  const std::string list = root.GetString("uploadServer.supportUserAgent");
  for (std::size_t from = 0; !list.empty();) {
    const std::size_t comma = list.find(',', from);
    s.support_list.insert(list.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  auto header = std::chrono::duration_cast<std::chrono::milliseconds>(root.GetDuration("uploadServer.headerReadTimeout"));
  // Zero or a negative value keeps the 20-second default already in Settings.
  if (header.count() > 0) s.header_timeout = header;
  return s;
}

// One run: its listener and the time of the last request, which re-arms the idle timer.
struct Server::Run {
  std::unique_ptr<http::Server> http;
  std::uint16_t port = 0;
  std::atomic<pellix::clock::TimePoint::rep> last_request{0};
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// The check runs inside opt_'s initialiser, before the options are moved, so a missing token
// service throws before anything is set up. A clock passed in is kept by reference and must
// outlive the server.
Server::Server(Options options)
    : opt_((pellix::MustHave(options.Check()), std::move(options))), clock_(opt_.clock != nullptr ? *opt_.clock : pellix::clock::System()) {
  if (!opt_.log) opt_.log = pellix::logger::Discard();
  for (const auto& m : opt_.middlewares) opt_.log->Info("Initialize customized middleware: {}", m.name);
}

Server::~Server() {
  Stop();
  std::vector<std::jthread> finished;
  {
    std::lock_guard lock(mu_);
    finished = std::move(finished_);
  }
}

void Server::Start() {
  std::lock_guard lock(mu_);
  // Clearing joins them with mu_ held, which can't deadlock: a watcher in finished_ is past its
  // last use of that lock, though it may still be waiting for its listener to shut down.
  finished_.clear();  // those watchers have stopped their runs and are ending
  if (run_) return;
  if (!opt_.tokens) {
    opt_.log->Error("failed to listen: no token service");
    return;
  }
  auto run = std::make_shared<Run>();
  run->last_request = clock_.Now().time_since_epoch().count();

  http::ServerConfig cfg;
  cfg.internal = false;
  cfg.engine.host = "";
  cfg.engine.port = 0;
  cfg.engine.tls_cert = opt_.settings.cert;
  cfg.engine.tls_key = opt_.settings.key;
  cfg.engine.tls12_ciphers = std::string(kTLS12Ciphers);
  cfg.engine.tls13_suites = std::string(kTLS13Suites);
  cfg.engine.tls_server_preference = true;
  cfg.engine.header_timeout = opt_.settings.header_timeout;
  cfg.engine.idle_timeout = opt_.settings.idle_timeout;
  cfg.engine.drain_unread = false;
  cfg.shutdown_timeout = opt_.shutdown_timeout;
  cfg.shutdown_cancel_timeout = opt_.shutdown_timeout;
  cfg.router_options = {pellix::http::router::WithCORSHeaders({
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Headers",
       "content-type,tus-resumable,upload-offset,x-csrf-token,Authorization,x-connection-type,x-user-agent"},
      {"Access-Control-Allow-Methods", "PATCH"},
      {"Access-Control-Expose-Headers", "Upload-Offset"},
  })};
  run->http = std::make_unique<http::Server>(cfg, opt_.log);
  for (const auto& r : opt_.routes) run->http->RegisterHandler(r.method, r.path, r.handler);

  auto& h = run->http->H();
  // The token check. The client is the socket's peer: forwarding headers mean nothing here.
  h.Use([tokens = opt_.tokens](Handler next) -> Handler {
    return [tokens, next = std::move(next)](ResponseWriter& w, Request& r) {
      r.headers.Del("X-Forwarded-For");
      r.headers.Del("X-Forwarded-Host");
      r.headers.Del("X-UserId");
      if (!TokenAccepted(*tokens, r)) {
        w.WriteHeader(401);
        return;
      }
      next(w, r);
    };
  });
  // Every request that passed re-arms the idle timer.
  h.Use([weak = std::weak_ptr<Run>(run), &clock = clock_](Handler next) -> Handler {
    // The handler is owned by the run's own listener, so it holds the run weakly; a shared pointer
    // would make a cycle and the run would never be freed.
    return [weak, &clock, next = std::move(next)](ResponseWriter& w, Request& r) {
      if (auto run = weak.lock()) run->last_request = clock.Now().time_since_epoch().count();
      next(w, r);
    };
  });
  h.Use([](Handler next) -> Handler {
    return [next = std::move(next)](ResponseWriter& w, Request& r) {
      w.Header().Set("strict-transport-security", "max-age=15552000; includeSubDomains");
      w.Header().Set("x-content-type-options", "nosniff");
      w.Header().Set("referrer-policy", "no-referrer");
      next(w, r);
    };
  });
  for (const auto& m : opt_.middlewares) h.Use(m.middleware);

  // run_ is set only after the listener is up, so a failure drops the local run while State and
  // Port go on reporting a stopped server.
  if (auto st = run->http->Start(); !st) {
    opt_.log->Error("failed to listen: {}", st.error());
    return;
  }
  run->port = run->http->port();
  run_ = run;
  // The thread may reach StopRun early, but that waits for mu_, which Start still holds, so
  // watcher_ is assigned before StopRun moves it. An exception leaving the thread function would
  // end the process.
  watcher_ = std::jthread([this, run](std::stop_token stop) {
    try {
      Watch(run, stop);
    } catch (const std::exception& e) {
      opt_.log->Error("upload server idle watcher stopped: {}", e.what());
    } catch (...) {
      opt_.log->Error("upload server idle watcher stopped: unknown exception");
    }
  });
  opt_.log->Info("server start serving with port {}", run->port);
}

std::optional<std::uint16_t> Server::Port() const {
  std::lock_guard lock(mu_);
  if (!run_) return std::nullopt;
  return run_->port;
}

std::string_view Server::State() const {
  std::lock_guard lock(mu_);
  return run_ ? kRunning : kStopped;
}

bool Server::IsInSupportList(std::string_view browser) const { return opt_.settings.support_list.contains(browser); }

void Server::Stop() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    run = run_;
  }
  if (run) StopRun(run, false);
}

// May be called for a run that is already over: the comparison with run_ lets the first caller
// through and sends later ones back. The watcher can't join itself, so its thread goes to
// finished_ and the local jthread stays empty, which makes request_stop and the join below do
// nothing.
void Server::StopRun(const std::shared_ptr<Run>& run, bool from_watcher) {
  std::jthread watcher;
  {
    std::lock_guard lock(mu_);
    if (run_ != run) return;  // stopped already
    run_.reset();
    if (from_watcher) {
      finished_.push_back(std::move(watcher_));
    } else {
      watcher = std::move(watcher_);
    }
  }
  // The listener goes outside the lock: Start and Port answer while requests finish.
  watcher.request_stop();
  run->http->Shutdown(opt_.shutdown_timeout, opt_.shutdown_timeout);
  if (watcher.joinable()) watcher.join();
  opt_.log->Info("server (port: {}) released, livetime: {}", run->port,
                 pellix::http::DurationText(std::chrono::steady_clock::now() - run->started));
}

void Server::Watch(const std::shared_ptr<Run>& run, std::stop_token stop) {
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  std::stop_callback on_stop(stop, [&cancel] { cancel(); });
  const auto idle = std::chrono::duration_cast<pellix::clock::Duration>(opt_.settings.idle_timeout);
  auto armed = clock_.Now();
  while (!ctx.Done()) {
    const auto last = pellix::clock::TimePoint(pellix::clock::Duration(run->last_request.load()));
    // With 30 s of idle time, a start at 0 and a request at 20, the sleep ends at 30, finds due
    // moved to 50 and sleeps 20 more. Requests don't wake the watcher; it looks at last_request
    // when its sleep is over.
    const auto due = std::max(armed, last) + idle;
    const auto now = clock_.Now();
    if (now < due) {
      if (!clock_.Sleep(ctx, due - now)) break;
      continue;
    }
    opt_.log->Info("timer fired at {}", UTCNow());
    if (run->http->Stats().open == 0) {
      opt_.log->Info("server is idle too long, exit right away");
      StopRun(run, true);
      break;
    }
    opt_.log->Info("server still have active/idle connection, don't stop server but reset timer");
    // An open connection earns another full idle time from now; without this, due would stay in
    // the past and the loop would spin.
    armed = clock_.Now();
  }
  cancel();
}

}  // namespace tavix::upload
