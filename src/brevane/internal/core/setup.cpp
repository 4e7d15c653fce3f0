#include "brevane/internal/core/setup.h"

#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <filesystem>

#include <boost/json/value_from.hpp>

#include "brevane/application/host_root.h"
#include "brevane/application/event_manager.h"
#include "brevane/internal/service/http/auth/tavos/tavos.h"
#include "brevane/internal/service/http/auth/tavos/usercache.h"
#include "brevane/internal/tavcore/tavcore.h"
#include "pellix/observer/subscriber/subscriber.h"

namespace brevane::core {

HTTPServers SetupHTTPServers(application::Application& app, std::shared_ptr<backup::RestoreStatus> restore_status) {
  application::Config root = app.GetConfig().value_or(application::Config());
  auto http_log = app.Logger("http");
  HTTPServers out;
  out.log = http_log;
  // The process's listeners (these two, the firmware hooks, the metrics) share one set of
  // event loops, one per usable core, each bound to its core unless "http"
  // pinEventLoops is false.
  if (!service::http::ConfigureSharedLoops({.pin = root.GetBool("http.pinEventLoops", true)})) {
    http_log->Warn("event loops already in use, http.pinEventLoops not applied");
  }
  auto config = [&](bool internal) {
    auto c = service::http::ConfigFrom(root, internal);
    c.engine.loops = service::http::SharedLoops();
    return c;
  };
  // Every routed request of the internal server carries the application's core.
  out.internal = std::make_shared<service::http::Server>(config(true), http_log,
                                                         std::any(static_cast<application::Application*>(&app)));
  // The public listener exists only where the configuration describes it.
  if (root.Section("http.public")) {
    out.external = std::make_shared<service::http::Server>(config(false), http_log);
  } else {
    http_log->Info("no http.public section: the public server is not started");
  }
  // Every routed request of the internal server carries its console user. Resolved users
  // are kept between requests while the core service's user feed keeps them true.
  namespace tavos = service::http::auth::tavos;
  tavos::UserCacheOptions cache_options;
  cache_options.ttl = root.GetDuration("tavcore.userCacheTTL", cache_options.ttl);
  cache_options.capacity = static_cast<std::size_t>(
      std::max<std::int64_t>(0, root.GetInt("tavcore.userCacheSize", static_cast<std::int64_t>(cache_options.capacity))));
  auto& core = app.TavCoreClient();
  auto users = std::make_shared<tavos::UserCache>(
      tavos::LookupThrough(core),
      [&core] {
        auto link = core.Events();
        return tavos::FeedState{.live = link.live, .epoch = link.epoch};
      },
      cache_options);
  app.GetEventManager().Subscribe(std::string(application::kUserChangedEvent),
                                  pellix::observer::subscriber::New<application::EventBody>(
                                      [users](const application::EventBody& body) {
                                        if (body) users->OnUserChanged(*body);
                                      }));
  auto auth = std::make_shared<const tavos::AuthStrategy>(users->Lookup(), app.Logger("http.auth"));
  // The framework's own middleware; the daemon's go through AddMiddlewares.
  http_log->Info("Initialize middleware: {}", "tavos.Auth");
  out.internal->H().Use(service::http::auth::tavos::Auth(std::move(auth)));
  out.backup = backup::New(app.Logger("backup"), std::move(restore_status));
  out.cloud = std::make_shared<cloudapi::Manager>(app.Logger("cloudAPIManager"), &app.TavCoreHTTP());
  TavcoreDeps deps;
  deps.manifest = [&app] { return json::value_from(app.GetManifest()); };
  deps.status = [&app] { return json::value_from(app.GetStatus()); };
  deps.devices = [&app]() -> pellix::Result<json::array> {
    PX_ASSIGN_OR_RETURN(auto devices, app.GetDevices());
    json::array out;
    for (const auto& d : devices) out.push_back(json::value_from(d));
    return out;
  };
  deps.storage = [&app]() -> std::optional<json::object> {
    auto storage = app.StorageManager().Storage();
    if (!storage) return std::nullopt;
    return storage::Render(*storage);
  };
  deps.storage_ready = [&app] { return app.StorageManager().IsStorageReady(); };
  deps.backup = out.backup;
  deps.cloud = out.cloud;
  deps.exchange_root = root.GetString("tavcore.exchangeRoot", application::HostPath(root, kDefaultExchangeRoot));
  if (std::error_code ec; !std::filesystem::exists(deps.exchange_root, ec)) {
    std::filesystem::create_directories(deps.exchange_root, ec);
    if (ec || ::chmod(deps.exchange_root.c_str(), 0700) != 0) {
      app.Logger("tavcore")->Error("create exchange folder {}: {}", deps.exchange_root, ec ? ec.message() : std::strerror(errno));
    }
  }
  out.tavcore = std::make_shared<TavcoreAPI>(app.Logger("tavcore"), std::move(deps));
  out.tavcore->Register(*out.internal);
  out.internal->RegisterHandler("GET", "/ws", [&app](Context& c) { app.InternalWSUpgrader().ServeWebsocket(c); });
  // Devices connect on the public listener, which asks TLS clients for a certificate.
  if (auto* devices = app.DeviceWSUpgrader(); devices != nullptr) {
    if (out.external) {
      out.external->RegisterHandler("GET", std::string(service::http::ws::upgrader::kDeviceRoute),
                                    [devices](Context& c) { devices->ServeDevice(c); });
    } else {
      http_log->Warn("adoption is enabled but there is no http.public section: devices cannot connect");
    }
  }
  app.AddHTTPServer(out.internal, true);
  if (out.external) app.AddHTTPServer(out.external, false);
  return out;
}

namespace {

void Register(service::http::Server& server, const std::vector<restful::API>& apis) {
  for (const auto& api : apis) {
    std::vector<service::http::RegisterOpt> opts;
    if (api.is_public) opts.push_back(service::http::WithPublic());
    server.RegisterHandler(api.method, api.path, api.handler, opts);
  }
}

}  // namespace

void HTTPServers::SetInternalHTTPApi(const std::vector<restful::API>& apis) { Register(*internal, apis); }

void HTTPServers::SetPublicHTTPApi(const std::vector<restful::API>& apis) {
  if (external) Register(*external, apis);
}

void HTTPServers::AddMiddlewares(const std::map<std::string, service::http::Middleware>& middlewares) {
  for (const auto& [name, mw] : middlewares) {
    log->Info("Initialize customized middleware: {}", name);
    internal->H().Use(mw);
  }
}

void HTTPServers::RegisterInternalHTTPHandler(const std::string& prefix, service::http::Handler handler) {
  internal->RegisterHTTPHandler(prefix, std::move(handler));
}

void HTTPServers::SetInternalStaticServer(const std::map<std::string, std::string>& prefix_to_dir) {
  for (const auto& [prefix, dir] : prefix_to_dir) internal->RegisterStaticServer(prefix, dir);
}

void HTTPServers::SetInternalHTTPReqLogger(service::http::Middleware logger) { internal->SetRequestLogger(std::move(logger)); }

void HTTPServers::LogAllInternalHTTPRequests() { internal->LogAllRequests(); }

void HTTPServers::LogAllPublicHTTPRequests() {
  if (external) external->LogAllRequests();
}

void HTTPServers::WrapInternalHTTPHandler(const std::vector<service::http::Middleware>& middlewares) {
  internal->Wrap(middlewares);
}

void HTTPServers::WrapPublicHTTPHandler(const std::vector<service::http::Middleware>& middlewares) {
  if (external) external->Wrap(middlewares);
}

}  // namespace brevane::core
