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

namespace brevane::core {

struct HTTPServers {
  std::shared_ptr<service::http::Server> internal;
  std::shared_ptr<service::http::Server> external;  // none without an "http.public" section
  std::shared_ptr<TavcoreAPI> tavcore;
  std::shared_ptr<backup::Manager> backup;
  std::shared_ptr<cloudapi::Manager> cloud;
};

// Default of "tavcore" "exchangeRoot": where the console's core service asks for
// support dumps and backups to be written and read.
inline constexpr std::string_view kDefaultExchangeRoot = "/tmp";

// `restore_status` receives the restore progress (the readiness status).
HTTPServers SetupHTTPServers(application::Application& app, std::shared_ptr<backup::RestoreStatus> restore_status);

}  // namespace brevane::core
