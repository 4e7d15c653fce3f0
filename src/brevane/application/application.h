// The application object: the one object through which the daemon and its managers
// reach the framework (configuration, topic loggers, database, readiness, teardown).
//
//   auto app = application::New(config_path, {.migrations = tavix::migration::NumberedFiles()});
//   app->SetAppSettings(settings);
//   app->Initialize();                   // database, migrations, settings view
//   ... build managers, app->AddTeardown(...) ...
//   if (!app->Start()) return 1;         // ready; blocks until SIGINT/SIGTERM has been handled
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "brevane/application/config.h"
#include "brevane/application/core.h"
#include "brevane/application/event_manager.h"
#include "brevane/application/server.h"
#include "brevane/application/settings_record.h"
#include "brevane/application/status.h"
#include "brevane/internal/service/grpc/grpc.h"
#include "brevane/internal/service/http/ws/upgrader/upgrader.h"
#include "brevane/internal/tavcore/http_api.h"
#include "brevane/internal/tavcore/tavcore.h"
#include "brevane/pkg/alarm/alarm.h"
#include "brevane/pkg/analytics/analytics.h"
#include "brevane/internal/adoption/adoption.h"
#include "brevane/internal/device/device.h"
#include "brevane/pkg/consolestatus/consolestatus.h"
#include "brevane/pkg/discovery/listener.h"
#include "brevane/pkg/email/email.h"
#include "brevane/pkg/firmware/firmware.h"
#include "brevane/pkg/hardware/hardware.h"
#include "brevane/pkg/network/network.h"
#include "brevane/pkg/sharedtoken/sharedtoken.h"
#include "brevane/pkg/storage/storage.h"
#include "brevane/pkg/notification/notification.h"
#include "brevane/pkg/system/system.h"
#include "brevane/pkg/ws/ws.h"
#include "pellix/database/database.h"
#include "pellix/database/migrator.h"
#include "pellix/logger/logger.h"

namespace brevane::application {

struct Manifest {
  std::string name;
  std::string type;
  std::int64_t port = 0;
  std::string ui_dir;
  std::string ui_cdn;
  std::string ui_index;
  std::string ui_version;
  std::string version;
  std::int64_t swai_version = 0;
  std::vector<std::string> features;

  // From the sections "manifest" and "http.internal"; a relative ui.dir is joined to `cwd`.
  static Manifest From(const Config& config, const std::string& cwd);
};

// The wire form (boost::json::value_from): every field always, "features" a list.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const Manifest& m);

// Required: none (each member says what its absence means).
struct Options {
  // Migrations the program carries; used unless migration.path names a folder (none when
  // empty).
  std::span<const pellix::database::MigrationFile> migrations;
  // The notification channel the migrations' triggers announce data changes on; empty:
  // none is watched (pellix::database::Options::change_channel).
  std::string database_change_channel;
};

class Application {
 public:
  virtual ~Application() = default;

  virtual void AddTeardown(TeardownFunc fn) = 0;
  // The whole configuration (no name) or the section at a dotted name (nullopt when absent).
  virtual std::optional<Config> GetConfig(std::string_view section = "") const = 0;
  virtual std::shared_ptr<pellix::database::Migrator> DBMigrator() const = 0;
  virtual std::shared_ptr<pellix::database::Service> DBService() const = 0;
  virtual EventManager& GetEventManager() = 0;
  virtual pellix::logger::LoggerPtr Logger(const std::string& topic, bool with_error_hook = true) = 0;
  // The rotated file of a topic, for raw output (the database's own messages).
  virtual std::shared_ptr<pellix::logger::Writer> TopicFile(const std::string& topic) = 0;
  virtual void SetAppSettings(std::shared_ptr<SettingsRecord> settings) = 0;
  // The settings view; nullopt when no record was set or it could not be read.
  virtual std::optional<Config> Settings() const = 0;
  // `internal` marks the internal server: it must bind before READY is reported.
  virtual void AddHTTPServer(std::shared_ptr<Server> server, bool internal) = 0;

  // The gRPC server of the "grpc.internal" section, made by Initialize; null without
  // that section. Services are registered on it before Start.
  virtual service::grpc::Server* InternalGRPCServer() = 0;

  // The websocket servers, made by Initialize: the internal one holds the web clients'
  // connections of GET "/api/ws"; the external one is for the adoption feature.
  virtual std::shared_ptr<ws::WebsocketServer> InternalWss() = 0;
  virtual std::shared_ptr<ws::WebsocketServer> ExternalWss() = 0;
  // The function that receives every message of the internal websocket's clients.
  virtual void SetInternalWSSHandler(ws::MessageHandleFunc fn) = 0;
  // Notifications to the internal websocket's clients.
  virtual std::shared_ptr<notification::Manager> NotificationManager() = 0;
  // Serves GET "/ws" of the internal server onto the internal websocket server.
  virtual service::http::ws::upgrader::Upgrader& InternalWSUpgrader() = 0;
  // Serves the devices' websocket route of the public server onto the external websocket
  // server, through the adoption manager's checks; made by Initialize only when adoption
  // is enabled (null otherwise).
  virtual service::http::ws::upgrader::DeviceUpgrader* DeviceWSUpgrader() = 0;

  virtual void Initialize() = 0;
  // Connects, starts the servers, reports ready, waits for a stop signal and stops.
  // A fault on its thread is logged ("panic: ...") and returned as an error at once,
  // skipping the rest, so the process can end with a non-zero status.
  [[nodiscard]] virtual pellix::Status Start() = 0;

  virtual Manifest GetManifest() const = 0;
  virtual application::Status GetStatus() const = 0;
  // The readiness status, for managers that report into it (restore progress).
  virtual StatusManager& GetStatusManager() = 0;
  // The client of the console's core service; Start connects it, the stop disconnects it.
  virtual tavcore::TavCore& TavCoreClient() = 0;
  // The console's system facts.
  virtual system::Manager& SystemManager() = 0;
  virtual email::Manager& EmailManager() = 0;
  virtual network::Manager& NetworkManager() = 0;
  virtual storage::Manager& StorageManager() = 0;
  // Stops the storage manager for good (the daemon follows storage itself).
  virtual void DisableStorageManager() = 0;
  virtual hardware::Manager& HardwareManager() = 0;
  virtual consolestatus::Manager& ConsoleStatusManager() = 0;
  // The device manager: sends the device list and recounts the adopted devices.
  virtual tavcore::DeviceListManager& DeviceListManager() = 0;
  virtual void SetDeviceGetFn(device::DeviceGetFn fn) = 0;
  // The application's devices (none without a device-list operation).
  [[nodiscard]] virtual pellix::Result<std::vector<tavcore::Device>> GetDevices() const = 0;
  virtual sharedtoken::Manager& SharedTokenManager() = 0;
  // The console's alarm manager ("tavcore.alarmAddress", by default localhost:11010).
  virtual alarm::Manager& AlarmManager() = 0;
  // The core service's plain-HTTP operations (cloud relay, cloud status, applications).
  virtual tavcore::HTTPAPI& TavCoreHTTP() = 0;
  // Traces and crash reports to the maker's collectors (section "release"); made by the
  // constructor, so usable before Initialize.
  virtual analytics::Manager& AnalyticsManager() = 0;
  // Firmware for the application's devices (section "firmware"); made at every start.
  virtual firmware::Manager& FirmwareManager() = 0;
  // Device discovery and adoption: made by Initialize only when "adoption.enable" is
  // true, null otherwise.
  virtual discovery::Manager* DiscoveryManager() = 0;
  virtual internal::adoption::Manager* AdoptionManager() = 0;
};

// Builds the application; an unreadable configuration is an error.
[[nodiscard]] pellix::Result<std::shared_ptr<Application>> Create(const std::string& config_path, Options options = {});
// Create, or write `core/loadConfig: "<error>"` to standard error and exit with status 1.
std::shared_ptr<Application> New(const std::string& config_path, Options options = {});

// Blocks SIGINT and SIGTERM in the calling thread and the threads it starts later, so
// that Start receives them with sigwait. Call before any thread exists.
void BlockStopSignals();
// The Go-style text of a signal: "terminated", "interrupt".
std::string SignalText(int signal);

}  // namespace brevane::application
