#include "brevane/internal/core/setup.h"

namespace brevane::core {

HTTPServers SetupHTTPServers(application::Application& app, std::shared_ptr<backup::RestoreStatus> restore_status) {
  application::Config root = app.GetConfig().value_or(application::Config());
  auto http_log = app.Logger("http");
  HTTPServers out;
  out.internal = std::make_shared<service::http::Server>(service::http::ConfigFrom(root, true), http_log);
  // The public listener exists only where the configuration describes it.
  if (root.Section("http.public")) {
    out.external = std::make_shared<service::http::Server>(service::http::ConfigFrom(root, false), http_log);
  } else {
    http_log->Info("no http.public section: the public server is not started");
  }
  out.backup = backup::New(app.Logger("backup"), std::move(restore_status));
  out.cloud = std::make_shared<cloudapi::Manager>(app.Logger("cloudAPIManager"));
  TavcoreDeps deps;
  deps.manifest_json = [&app] { return app.GetManifest().ToJson(); };
  deps.status_json = [&app] { return app.GetStatus().ToJson(); };
  deps.backup = out.backup;
  deps.cloud = out.cloud;
  deps.exchange_root = root.GetString("tavcore.exchangeRoot", kDefaultExchangeRoot);
  out.tavcore = std::make_shared<TavcoreAPI>(app.Logger("tavcore"), std::move(deps));
  out.tavcore->Register(*out.internal);
  app.AddHTTPServer(out.internal, true);
  if (out.external) app.AddHTTPServer(out.external, false);
  return out;
}

}  // namespace brevane::core
