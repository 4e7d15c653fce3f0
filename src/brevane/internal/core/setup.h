// Creates the framework's internal and public HTTP servers from the configuration,
// registers the built-in routes and hands the servers to the application, which starts
// them and shuts them down.
#pragma once

#include <memory>

#include "brevane/application/application.h"
#include "brevane/internal/backup/backup.h"
#include "brevane/internal/cloudapi/cloudapi.h"
#include "brevane/internal/core/tavcore_api.h"
#include "brevane/internal/service/http/server.h"
#include "brevane/pkg/restful/restful.h"

namespace brevane::core {

struct HTTPServers {
  std::shared_ptr<service::http::Server> internal;
  std::shared_ptr<service::http::Server> external;  // none without an "http.public" section
  std::shared_ptr<TavcoreAPI> tavcore;
  std::shared_ptr<backup::Manager> backup;
  std::shared_ptr<cloudapi::Manager> cloud;
  pellix::logger::LoggerPtr log;  // the "http" topic

  // What the application offers the daemon to fill its servers before they start.
  // Operations on the public server do nothing when it is not configured.
  void SetInternalHTTPApi(const std::vector<restful::API>& apis);
  void SetPublicHTTPApi(const std::vector<restful::API>& apis);
  // Router middlewares of the internal server, in no fixed order.
  void AddMiddlewares(const std::map<std::string, service::http::Middleware>& middlewares);
  void RegisterInternalHTTPHandler(const std::string& prefix, service::http::Handler handler);
  void SetInternalStaticServer(const std::map<std::string, std::string>& prefix_to_dir);
  void SetInternalHTTPReqLogger(service::http::Middleware logger);
  void LogAllInternalHTTPRequests();
  void LogAllPublicHTTPRequests();
  void WrapInternalHTTPHandler(const std::vector<service::http::Middleware>& middlewares);
  void WrapPublicHTTPHandler(const std::vector<service::http::Middleware>& middlewares);
};

// Default of "tavcore" "exchangeRoot": where the console's core service asks for
// support dumps and backups to be written and read. A folder of the daemon's own, made
// with mode 0700 when missing, never a folder everyone can write to.
inline constexpr std::string_view kDefaultExchangeRoot = "/srv/.tavix-drive/exchange";

// `restore_status` receives the restore progress (the readiness status).
HTTPServers SetupHTTPServers(application::Application& app, std::shared_ptr<backup::RestoreStatus> restore_status);

}  // namespace brevane::core
