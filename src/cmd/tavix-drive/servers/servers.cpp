/*
 * Assembles the daemon's HTTP servers by taking the pair the framework builds and attaching the
 * daemon's own parts to it. Two small adapters let framework interfaces reach daemon objects: one
 * passes restore progress to the status manager, the other passes storage cleaning to the
 * storageclean service. The "log" configuration section is read once and feeds both the cleaner
 * and the request logger.
 */
#include "cmd/tavix-drive/servers/servers.h"

#include "cmd/tavix-drive/servers/support_file.h"
#include "internal/api/middleware/middleware.h"
#include "internal/log/log.h"
#include "internal/storageclean/storageclean.h"

namespace tavix::cmd {

namespace app = brevane::application;

namespace {

class RestoreStatus final : public brevane::backup::RestoreStatus {
 public:
  // Keeps a reference and no ownership, so the status manager must outlive this object, which the
  // servers share.
  explicit RestoreStatus(app::StatusManager& status) : status_(status) {}
  void SetRestoreBusy() override { status_.SetRestoreBusy(); }
  void SetRestorePercentage(int percentage) override { status_.SetRestorePercentage(percentage); }
  void SetRestoreReady() override { status_.SetRestoreReady(); }
  // Only the message text goes on; the status manager never sees the error object itself.
  void SetRestoreFailed(const pellix::Error& err) override { status_.SetRestoreFailed(err.message()); }

 private:
  app::StatusManager& status_;
};

class StorageCleaner final : public brevane::core::StorageCleanService {
 public:
  explicit StorageCleaner(storageclean::Service s) : s_(std::move(s)) {}
  pellix::Status StorageClean() override { return s_.StorageClean(); }

 private:
  storageclean::Service s_;
};

}  // namespace

brevane::core::HTTPServers SetupHTTPServers(app::Application& application) {
  auto servers = brevane::core::SetupHTTPServers(application, std::make_shared<RestoreStatus>(application.GetStatusManager()));
  // A missing "log" section becomes an empty Config, so the getters below still have an object to
  // read from.
  app::Config log_section = application.GetConfig("log").value_or(app::Config());

  // The cleaner takes its own "maxBackupsOnCleanup", separate from the "maxBackups" given to the
  // request logger below.
  servers.tavcore->SetStorageCleanService(std::make_shared<StorageCleaner>(storageclean::Service(
      application.Logger("app"), log_section.GetString("folder"), static_cast<int>(log_section.GetInt("maxBackupsOnCleanup")))));
  SetupApplicationSupportFile(application, *servers.tavcore);

  // Every internal request goes to the JSON request log, the path under "path".
  auto factory = log::NewStructuredLogger({log_section.GetString("level"), log_section.GetString("folder"),
                                           static_cast<int>(log_section.GetInt("maxSize")),
                                           static_cast<int>(log_section.GetInt("maxBackups")),
                                           static_cast<int>(log_section.GetInt("maxAge"))});
  auto request_log = factory->Logger("shttp", {log::WithFieldMap({{"msg", "path"}})});
  servers.SetInternalHTTPReqLogger(api::middleware::RequestLoggerMiddleware(application.Logger("http"), request_log));
  servers.LogAllInternalHTTPRequests();
  servers.AddMiddlewares({{"tracing", api::middleware::RequestIDMiddleware}});
  servers.WrapInternalHTTPHandler({api::middleware::CloseConnAfterBody});
  return servers;
}

}  // namespace tavix::cmd
