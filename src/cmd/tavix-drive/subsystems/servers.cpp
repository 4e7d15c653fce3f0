// The daemon's part of the framework's HTTP servers: the JSON request log of the
// internal listener, the request ids and closing the connection after the body. The
// framework starts the listeners and shuts them down; this subsystem only fills them.
#include "cmd/tavix-drive/subsystems/settings.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/api/middleware/middleware.h"
#include "internal/api/middleware/route_capture.h"
#include "internal/log/log.h"
#include "internal/utils/folder_names.h"
#include "pellix/executor/timer.h"
#include "pellix/process/allocator.h"

namespace tavix::cmd::subsystems {

namespace {

// Section "log": where and how the request log rotates.
struct RequestLogSettings {
  std::string level;
  std::string folder;
  int max_size_mb = 0;  // 0: the log package's default
  int max_backups = 0;  // 0: keep all
  int max_age_days = 0;

  static pellix::Result<RequestLogSettings> From(const brevane::application::Config& root) {
    RequestLogSettings s;
    s.level = root.GetString("log.level");
    s.folder = root.GetString("log.folder");
    PX_ASSIGN_OR_RETURN(s.max_size_mb, IntSetting(root, "log.maxSize", 0, 0));
    PX_ASSIGN_OR_RETURN(s.max_backups, IntSetting(root, "log.maxBackups", 0, 0));
    PX_ASSIGN_OR_RETURN(s.max_age_days, IntSetting(root, "log.maxAge", 0, 0));
    return s;
  }
};

class Servers final : public subsystem::Subsystem {
 public:
  std::string_view Name() const override { return "servers"; }
  // The pages a burst of requests freed go back a second or two after it, also where the
  // threads that served it have gone quiet and make no call that would hand them back;
  // so do the names of the folders the burst finished uploads into.
  pellix::Status Start(const pellix::Context&) override {
    release_.Start({.name = "hand back freed memory", .period = std::chrono::seconds(2)}, [](const pellix::Context&) {
      utils::ProcessFolderNames().LetGoIdle();
      pellix::process::DecayFreeMemory();
    });
    return pellix::Ok();
  }
  void Stop() override { release_.Stop(); }

 private:
  pellix::executor::Ticker release_;
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewServers(Wiring& w) {
  PX_ASSIGN_OR_RETURN(auto settings, RequestLogSettings::From(w.app.GetConfig().value_or(brevane::application::Config())));
  auto factory =
      log::NewStructuredLogger({settings.level, settings.folder, settings.max_size_mb, settings.max_backups, settings.max_age_days});
  // Every internal request goes to the JSON request log, the path under "path".
  auto request_log = factory->Logger("shttp", {log::WithFieldMap({{"msg", "path"}})});
  w.servers.SetInternalHTTPReqLogger(api::middleware::RequestLoggerMiddleware(w.app.Logger("http"), request_log));
  w.servers.LogAllInternalHTTPRequests();
  w.servers.AddMiddlewares({{"route", api::middleware::CaptureMuxRoute}, {"tracing", api::middleware::RequestIDMiddleware}});
  // The first wrapper is the outermost: the duration of every request, then the close.
  w.servers.WrapInternalHTTPHandler({api::middleware::Metrics(), api::middleware::CloseConnAfterBody});
  return std::make_unique<Servers>();
}

}  // namespace tavix::cmd::subsystems
