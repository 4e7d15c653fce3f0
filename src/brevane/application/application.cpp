/*
 * Assembles a console daemon from its parts and carries it from start-up to stop. Create blocks
 * the stop signals, loads the configuration into a Core and builds ConsoleApplication, whose
 * constructor makes the core-service client and the managers around it. Initialize then opens and
 * migrates the database, loads the stored settings, subscribes managers and builds the websocket
 * servers, plus the gRPC and adoption parts if configured. Start connects the client, starts the
 * servers and holds its thread until SIGINT or SIGTERM, then shuts the servers down and runs the
 * registered teardowns. The settings record has to be set before Initialize and the HTTP servers
 * added before Start, because that is where they are read.
 */
#include "brevane/application/application.h"

#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "brevane/internal/alarm/alarm.h"
#include "brevane/application/host_root.h"
#include "brevane/internal/adoption/adoption.h"
#include "brevane/internal/analytics/analytics.h"
#include "brevane/internal/discovery/discovery.h"
#include "brevane/internal/firmware/firmware.h"
#include "brevane/pkg/jsonwire/jsonwire.h"
#include "brevane/internal/consolestatus/consolestatus.h"
#include "brevane/internal/email/email.h"
#include "brevane/internal/hardware/hardware.h"
#include "brevane/internal/network/network.h"
#include "brevane/internal/sharedtoken/sharedtoken.h"
#include "brevane/internal/storage/storage.h"
#include "brevane/internal/system/system.h"
#include "pellix/strconv/strconv.h"

namespace brevane::application {

namespace db = pellix::database;
namespace fwm = brevane::internal::firmware;
namespace adopt = brevane::internal::adoption;

// The mask belongs to the calling thread and is inherited by threads it creates later, so this has
// to run before any other thread exists. A thread that left these signals open could take one with
// its default action and end the process before the sigwait in Run sees it.
void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string SignalText(int signal) {
  switch (signal) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return fmt::format("signal {}", signal);
  }
}

// A relative "ui.dir" is resolved against cwd: with cwd "/opt/app", "web" becomes "/opt/app/web",
// while "/srv/ui" is kept as it is and an empty value becomes cwd itself. If cwd is empty, because
// the directory could not be read, a relative path stays relative.
Manifest Manifest::From(const Config& config, const std::string& cwd) {
  Config m = config.Section("manifest").value_or(Config());
  Manifest out;
  out.ui_dir = m.GetString("ui.dir");
  if (out.ui_dir.empty()) {
    out.ui_dir = cwd;
  } else if (out.ui_dir.front() != '/') {
    out.ui_dir = (std::filesystem::path(cwd) / out.ui_dir).string();
  }
  out.version = m.GetString("version");
  out.ui_version = m.GetString("ui.version");
  // The UI counts as the same version as the application unless the manifest gives it one of its
  // own.
  if (out.ui_version.empty()) out.ui_version = out.version;
  out.name = m.GetString("name");
  out.type = m.GetString("type");
  out.ui_cdn = m.GetString("ui.cdn");
  out.ui_index = m.GetString("ui.index");
  out.swai_version = m.GetInt("ui.swaiVersion");
  out.features = m.GetStringList("features");
  // The port comes from the whole configuration, not from the "manifest" section that the other
  // values are read from.
  out.port = config.GetInt("http.internal.port");
  return out;
}

// Boost.JSON finds this overload by argument-dependent lookup when a Manifest is passed to
// value_from. The key names are what readers of the JSON see, so renaming a C++ field must not
// change them.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const Manifest& m) {
  jsonwire::Writer(v)
      .Always("name", m.name)
      .Always("type", m.type)
      .Always("port", m.port)
      .Always("uiDir", m.ui_dir)
      .Always("uiCdn", m.ui_cdn)
      .Always("uiIndex", m.ui_index)
      .Always("uiVersion", m.ui_version)
      .Always("version", m.version)
      .Always("swaiVersion", m.swai_version)
      .Always("features", m.features);
}

namespace {

std::string WorkingDirectory() {
  // The error_code overload reports a failure, such as a deleted working directory, without
  // throwing, and the caller then gets an empty string.
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

using pellix::strconv::Quote;

// Pause between stream attempts (console status, storage settings) when the
// configuration gives none: a zero pause would retry a missing service in a tight loop.
constexpr std::chrono::seconds kDefaultStreamRetry{5};

std::chrono::nanoseconds StreamRetry(const Config& config, std::string_view key) {
  auto retry = config.GetDuration(key);
  // A negative pause is replaced as well as a zero one; for example, 2s is kept, while 0s and -1s
  // both give 5s.
  return retry.count() > 0 ? retry : kDefaultStreamRetry;
}

// The core-service client's settings: the section "tavcore" and the manifest's name.
tavcore::Settings TavCoreSettings(const Config& config) {
  return tavcore::Settings{.host = config.GetString("tavcore.host"),
                           .grpc_address = config.GetString("tavcore.grpcAddress"),
                           .retry_interval = StreamRetry(config, "tavcore.retryInterval"),
                           .app_name = config.GetString("manifest.name")};
}

// The analytics addresses: the section "release"; "prod" when it is absent.
analytics::ReleaseSettings ReleaseSettings(const Config& config) {
  analytics::ReleaseSettings r;
  auto section = config.Section("release");
  // Without the section the struct keeps the defaults of its own type; with it, each of the five
  // fields below is overwritten.
  if (!section) return r;
  r.env = section->GetString("env");
  r.trace_url = section->GetString("traceURL");
  r.crash_url = section->GetString("crashURL");
  r.dev_trace_url = section->GetString("devTraceURL");
  r.dev_crash_url = section->GetString("devCrashURL");
  return r;
}

// The storage manager's settings: the section "storage", when there is one.
std::optional<storage::Settings> StorageSettings(const Config& config) {
  auto section = config.Section("storage");
  if (!section) return std::nullopt;
  // Keys are relative to the section here, so the pause is read from "storage.grpc.retryInterval"
  // in terms of the whole configuration.
  return storage::Settings{.grpc_address = section->GetString("grpc.address"),
                           .grpc_retry_interval = StreamRetry(*section, "grpc.retryInterval")};
}

// Owns the parts of the daemon and hands them out by reference or pointer. The callbacks it gives
// to those parts capture this, so the object must stay at one address and outlive their use.
class ConsoleApplication final : public Application {
 public:
  // Members are initialized in the order of their declaration, not of this list. core_ comes first
  // because the loggers and settings below are read from it, and tavcore_ precedes the managers
  // that are given it. The lambdas only store this; they read the application's state when they
  // are called, so the analytics application id reflects settings loaded later by Initialize.
  ConsoleApplication(std::unique_ptr<Core> core, Options options)
      : core_(std::move(core)),
        options_(options),
        status_(core_->Logger("status"), core_->config().GetString("manifest.version")),
        logger_(core_->Logger("app")),
        manifest_(Manifest::From(core_->config(), WorkingDirectory())),
        tavcore_(tavcore::New(
            TavCoreSettings(core_->config()), [this](const std::string& name) { return events_.Subject(name); },
            core_->Logger("tavcore"))),
        system_(system::NewManager(tavcore_.get(), core_->Logger("systemManager"))),
        network_(network::NewManager(tavcore_.get(), core_->Logger("NetworkManager"))),
        storage_(storage::NewManager(tavcore_.get(), core_->Logger("StorageManager"), StorageSettings(core_->config()))),
        hardware_(hardware::NewManager(tavcore_.get(), core_->Logger("HardwareManager"))),
        console_status_(consolestatus::NewManager(tavcore_.get(), core_->Logger("ConsoleStatusManager"))),
        devices_(std::make_unique<device::Manager>(
            core_->Logger("DeviceManager"), [this](std::int64_t n) { status_.SetAdoptedDevicesCount(n); }, *tavcore_)),
        email_(email::NewManager(*tavcore_, core_->Logger("EmailManager"))),
        shared_tokens_(sharedtoken::NewManager(*tavcore_, core_->Logger("sharedTokenManager"))),
        tavcore_http_(std::make_unique<tavcore::HTTPAPI>(
            tavcore::HTTPSettings{.host = core_->config().GetString("tavcore.host"),
                                  .app_name = core_->config().GetString("manifest.name"),
                                  .alarm_address = core_->config().GetString("tavcore.alarmAddress",
                                                                             std::string(tavcore::kDefaultAlarmAddress))},
            core_->Logger("tavcore"))),
        alarm_(alarm::NewManager(*tavcore_http_)),
        analytics_(analytics::NewManager(analytics::Options{
            .log = core_->Logger("analytics"),
            .release = ReleaseSettings(core_->config()),
            .sources = {.facts = [this] { return tavcore_->SysInfoSnapshot(); },
                        .app_name = [this] { return manifest_.name; },
                        .app_version = [this] { return status_.Get().version; },
                        .application_id = [this] { return ApplicationID(); }},
            .ca_file = core_->config().GetString("release.caFile")})),
        firmware_(fwm::New(*tavcore_, core_->Logger("FirmwareManager"))) {}

  // Delayed start-up items register theirs from their own thread.
  void AddTeardown(TeardownFunc fn) override {
    // Run copies this list under the same lock, so an item added while the stop begins is either
    // in the copy or not called at all, and the vector is never changed while it is being copied.
    std::lock_guard lock(teardown_mu_);
    app_teardowns_.push_back(std::move(fn));
  }

  std::optional<Config> GetConfig(std::string_view section) const override {
    // An empty name stands for the whole configuration and so never gives an empty optional.
    if (section.empty()) return core_->config();
    return core_->Section(section);
  }

  // Null until the migrations have been applied without an error.
  std::shared_ptr<db::Migrator> DBMigrator() const override { return migrator_; }
  std::shared_ptr<db::Service> DBService() const override { return db_; }
  EventManager& GetEventManager() override { return events_; }

  pellix::logger::LoggerPtr Logger(const std::string& topic, bool with_error_hook) override {
    return core_->Logger(topic, with_error_hook);
  }
  std::shared_ptr<pellix::logger::Writer> TopicFile(const std::string& topic) override {
    return core_->TopicFile(topic);
  }

  // Only stores the record. Initialize loads it once, so a record set afterwards does not reach
  // the view that Settings returns.
  void SetAppSettings(std::shared_ptr<SettingsRecord> settings) override { settings_record_ = std::move(settings); }
  // Empty when no record was set, before Initialize, or when loading the record failed. Callers
  // get a copy of the view.
  std::optional<Config> Settings() const override { return settings_; }

  void AddHTTPServer(std::shared_ptr<Server> server, bool internal) override {
    // The list has no lock and Run walks it to start and to stop the servers, so servers are to be
    // added before Start. The flag decides how a failed start is logged.
    http_servers_.push_back({std::move(server), internal});
  }

  Manifest GetManifest() const override { return manifest_; }
  application::Status GetStatus() const override { return status_.Get(); }
  StatusManager& GetStatusManager() override { return status_; }
  tavcore::TavCore& TavCoreClient() override { return *tavcore_; }
  system::Manager& SystemManager() override { return *system_; }
  email::Manager& EmailManager() override { return *email_; }
  network::Manager& NetworkManager() override { return *network_; }
  storage::Manager& StorageManager() override { return *storage_; }
  void DisableStorageManager() override { storage_->Disable(); }
  hardware::Manager& HardwareManager() override { return *hardware_; }
  consolestatus::Manager& ConsoleStatusManager() override { return *console_status_; }
  tavcore::DeviceListManager& DeviceListManager() override { return *devices_; }
  void SetDeviceGetFn(device::DeviceGetFn fn) override { devices_->SetDeviceGetFn(std::move(fn)); }
  pellix::Result<std::vector<tavcore::Device>> GetDevices() const override { return devices_->GetDevices(); }
  sharedtoken::Manager& SharedTokenManager() override { return *shared_tokens_; }
  alarm::Manager& AlarmManager() override { return *alarm_; }
  tavcore::HTTPAPI& TavCoreHTTP() override { return *tavcore_http_; }
  analytics::Manager& AnalyticsManager() override { return *analytics_; }
  brevane::firmware::Manager& FirmwareManager() override { return *firmware_; }
  // Null before Initialize, and afterwards too unless the "adoption" section is enabled. The same
  // holds for AdoptionManager and DeviceWSUpgrader, which is why these return pointers where their
  // neighbours return references.
  brevane::discovery::Manager* DiscoveryManager() override { return discovery_.get(); }
  adopt::Manager* AdoptionManager() override { return adoption_.get(); }
  // Null when the configuration has no "grpc.internal" section.
  service::grpc::Server* InternalGRPCServer() override { return grpc_.get(); }
  std::shared_ptr<ws::WebsocketServer> InternalWss() override { return internal_wss_; }
  std::shared_ptr<ws::WebsocketServer> ExternalWss() override { return external_wss_; }
  // Needs Initialize to have run, since it creates internal_wss_. InternalWSUpgrader dereferences
  // its pointer under the same condition.
  void SetInternalWSSHandler(ws::MessageHandleFunc fn) override { internal_wss_->SetMessageHandleFunc(std::move(fn)); }
  std::shared_ptr<notification::Manager> NotificationManager() override { return notification_; }
  service::http::ws::upgrader::Upgrader& InternalWSUpgrader() override { return *ws_upgrader_; }
  service::http::ws::upgrader::DeviceUpgrader* DeviceWSUpgrader() override { return device_upgrader_.get(); }

  // The steps depend on each other: settings are read through the database, the upgrader and the
  // notification manager take the internal websocket server, and the adoption options copy the
  // pointer to the external one. Most steps that subscribe or start something also queue their own
  // undo in framework_teardowns_.
  void Initialize() override {
    // The flag is set on the last line, so a repeated call after a complete run neither subscribes
    // twice nor queues the teardowns twice. It is a plain bool, so calls are expected from one
    // thread.
    if (is_init_) {
      logger_->Info("Application has been initialized!");
      return;
    }
    logger_->Info("Initialize framework...");
    if (auto st = InitializeDatabase(); !st) {
      logger_->Fatal("Initialize database failed: {}", st.error());
    }
    logger_->Info("Load app settings...");
    // The record is optional; without one the settings view stays unset and the application id
    // falls back to its placeholder.
    if (settings_record_) LoadAppSettings();
    logger_->Info("Initializing system manager...");
    system_->Subscribe();
    // Framework teardowns run in the order they were queued, not in reverse. The one that
    // disconnects the core-service client is queued later, in Run, so the managers unsubscribe
    // while the client is still connected.
    framework_teardowns_.push_back([this](int) {
      logger_->Info("Stopping system manager...");
      system_->Unsubscribe();
    });
    logger_->Info("Initializing storage manager...");
    storage_->Subscribe();
    storage_->Connect();
    // One teardown covers both steps, which keeps the unsubscribe ahead of the disconnect.
    framework_teardowns_.push_back([this](int) {
      logger_->Info("Stopping storage manager...");
      storage_->Unsubscribe();
      storage_->Disconnect();
    });
    logger_->Info("Initializing network manager...");
    network_->Subscribe();
    framework_teardowns_.push_back([this](int) {
      logger_->Info("Stopping network manager...");
      network_->Unsubscribe();
    });
    logger_->Info("Initializing firmware manager...");
    firmware_->Subscribe(FirmwareArgs());
    framework_teardowns_.push_back([this](int) {
      logger_->Info("Stopping firmware manager...");
      firmware_->Unsubscribe();
    });
    logger_->Info("Initializing hardware manager...");
    hardware_->Subscribe();
    framework_teardowns_.push_back([this](int) {
      logger_->Info("Stopping hardware manager...");
      hardware_->Unsubscribe();
    });
    logger_->Info("Initializing console status manager...");
    console_status_->Subscribe();
    framework_teardowns_.push_back([this](int) {
      logger_->Info("Stopping console status manager...");
      console_status_->Unsubscribe();
    });
    logger_->Info("Initializing internal websocket server...");
    auto internal_wss_log = core_->Logger("internal.wss");
    internal_wss_ = ws::NewWebsocketServer(internal_wss_log);
    logger_->Info("Initializing external websocket server...");
    external_wss_ = ws::NewWebsocketServer(core_->Logger("external.wss"));
    // Takes the websocket server made above, so it cannot move ahead of it. Both write to the same
    // logger.
    ws_upgrader_ = std::make_unique<service::http::ws::upgrader::Upgrader>(internal_wss_log, internal_wss_,
                                                                           std::string(ws::kScopeInternal));
    logger_->Info("Initializing notification manager...");
    notification_ = notification::NewManager(internal_wss_);
    // The HTTP servers themselves are built by the daemon's wiring right after this, from
    // the same sections; the lines keep the start-up log in its documented order.
    logger_->Info("Initializing internal HTTP service...");
    logger_->Info("Initializing external HTTP service...");
    if (auto section = core_->Section("grpc.internal")) {
      logger_->Info("Initializing internal grpc server...");
      // Limits below one fall back to their defaults.
      service::grpc::Limits limits;
      // A missing key and a value below one both end in the fallback: "maxCalls" of 0 or -3 gives
      // the default, 1 is accepted.
      auto at_least_one = [&](std::string_view key, std::int64_t fallback) {
        const std::int64_t v = section->GetInt(key, fallback);
        return v >= 1 ? v : fallback;
      };
      // The cap is applied while the value is still 64 bits wide, so the cast to int cannot change
      // it: 5000000000 becomes 1048576 instead of a number that does not fit.
      limits.max_connections = static_cast<int>(std::min<std::int64_t>(at_least_one("maxConnections", limits.max_connections), 1 << 20));
      limits.max_concurrent_streams =
          static_cast<int>(std::min<std::int64_t>(at_least_one("maxConcurrentStreams", limits.max_concurrent_streams), 1 << 20));
      limits.max_calls = static_cast<int>(std::min<std::int64_t>(at_least_one("maxCalls", limits.max_calls), 1 << 20));
      // This limit is neither capped nor cast to int here, unlike the counts and message sizes
      // around it.
      limits.memory_quota = at_least_one("memoryQuota", limits.memory_quota);
      // Message size is capped at 1 << 30, which is 1073741824 bytes and still fits in an int.
      limits.max_message_bytes =
          static_cast<int>(std::min<std::int64_t>(at_least_one("maxMessageBytes", limits.max_message_bytes), 1 << 30));
      // Metadata has a lower cap than messages, 1 << 24 or 16777216 bytes.
      limits.max_metadata_bytes =
          static_cast<int>(std::min<std::int64_t>(at_least_one("maxMetadataBytes", limits.max_metadata_bytes), 1 << 24));
      // The comparison is made after the conversion to whole milliseconds, which drops fractions:
      // 500 microseconds becomes 0 and gives the fallback, while 1500 microseconds becomes 1 ms.
      auto duration = [&](std::string_view key, std::chrono::milliseconds fallback) {
        auto d = std::chrono::duration_cast<std::chrono::milliseconds>(section->GetDuration(key, fallback));
        return d.count() >= 1 ? d : fallback;
      };
      limits.max_connection_idle = duration("maxConnectionIdle", limits.max_connection_idle);
      limits.keepalive_time = duration("keepaliveTime", limits.keepalive_time);
      limits.keepalive_timeout = duration("keepaliveTimeout", limits.keepalive_timeout);
      limits.release_memory_after = duration("releaseMemoryAfter", limits.release_memory_after);
      grpc_ = service::grpc::New(static_cast<int>(section->GetInt("port")), core_->Logger("grpc"), limits);
    }
    // Discovery, adoption and the device upgrader exist together or not at all, so code that uses
    // one of them has to allow for null.
    if (AdoptionEnabled()) {
      logger_->Info("Initializing discovery manager...");
      discovery_ = internal::discovery::New(core_->Logger("discovery"), DiscoveryOptions());
      framework_teardowns_.push_back([this](int) {
        logger_->Info("Stopping discovery manager...");
        discovery_->Stop();
      });
      logger_->Info("Initializing adoption manager...");
      // external_wss_ must exist by now, because AdoptionOptions copies the shared pointer instead
      // of reading the member later.
      adoption_ = adopt::New(AdoptionOptions());
      // Devices connect to the external websocket server through the manager's checks.
      device_upgrader_ = std::make_unique<service::http::ws::upgrader::DeviceUpgrader>(core_->Logger("external.wss"), *adoption_);
      // A removed device is forgotten: its next adoption pins its certificate again.
      devices_->SetRemovedHook([this](const std::string& mac) {
        // A failure is only logged; the hook has no way to report it to the code that removed the
        // device.
        if (auto st = adoption_->ForgetDevice(mac); !st) logger_->Warn("forget device {}: {}", mac, st.error());
      });
    }
    is_init_ = true;
  }

  // Blocks for the life of the daemon and returns Ok only after an orderly stop. An exception that
  // leaves Run is turned into a failed status, so the caller decides how the process ends. In that
  // case the remaining steps of Run are skipped, the teardowns among them.
  pellix::Status Start() override {
    logger_->Info("Starting...");
    try {
      Run();
      return pellix::Ok();
    } catch (const std::exception& e) {
      // Since e is a reference to a polymorphic type, typeid names the class that was actually
      // thrown, not std::exception. The spelling of that name depends on the compiler.
      logger_->Error("panic: {}, {}", e.what(), typeid(e).name());
      SendCrashReport(fmt::format("panic: {}, {}", e.what(), typeid(e).name()));
      return pellix::Fail(pellix::Error(pellix::Kind::kInternal, fmt::format("panic: {}", e.what())));
    } catch (...) {
      logger_->Error("panic: unknown fault");
      SendCrashReport("panic: unknown fault");
      return pellix::Fail(pellix::Error(pellix::Kind::kInternal, "panic: unknown fault"));
    }
  }

  // The fault path's report: sent once, a failure only logged.
  void SendCrashReport(const std::string& log) {
    logger_->Info("start sending crash report...");
    if (auto st = analytics_->SendCrashReport(log); !st) logger_->Error("send crash report err: {}", st.error());
  }

 private:
  // A missing section counts as disabled, so adoption has to be switched on explicitly.
  bool AdoptionEnabled() const {
    auto section = core_->Section("adoption");
    return section && section->GetBool("enable");
  }

  // The discovery port and where requests go are settings so a console's devices can be
  // played on the loopback (no multicast route needed); 10001 and the group by default.
  internal::discovery::Options DiscoveryOptions() const {
    const Config& c = core_->config();
    internal::discovery::Options o;
    // o.port already holds the default and serves as the fallback for a missing key. The value is
    // kept in 64 bits for the range check: 4294977297 is refused here, whereas narrowing it first
    // would turn it into the valid-looking 10001.
    const std::int64_t port = c.GetInt("adoption.discoveryPort", o.port);
    if (port >= 1 && port <= 65535) {
      o.port = static_cast<int>(port);
    } else {
      logger_->Warn("adoption.discoveryPort {} is no port, {} is used", port, o.port);
    }
    // An address that is missing or cannot be parsed leaves o.destination at its default, so a
    // typing error does not stop the start-up.
    if (const std::string to = c.GetString("adoption.discoveryRequestAddress"); !to.empty()) {
      auto addr = brevane::discovery::ParseAddr(to);
      if (addr) {
        o.destination = *addr;
      } else {
        logger_->Warn("adoption.discoveryRequestAddress: {}; requests go to the group", addr.error());
      }
    }
    return o;
  }

  // The "firmware" section is passed on as JSON by writing it to text and parsing it again.
  // Without the section args.firmware keeps its initial value.
  fwm::SubscribeArgs FirmwareArgs() const {
    const Config& c = core_->config();
    fwm::SubscribeArgs args{.name = c.GetString("manifest.name"),
                                 .version = c.GetString("manifest.version"),
                                 .public_port = c.GetInt("http.public.port")};
    if (auto section = core_->Section("firmware")) {
      boost::system::error_code ec;
      auto v = boost::json::parse(section->ToJson(), ec);
      // Text that does not parse gives an empty object, not null, so the receiver still sees a
      // JSON object.
      args.firmware = ec ? boost::json::value(boost::json::object()) : std::move(v);
    }
    return args;
  }

  // Strings, ports and the websocket server are fixed when this is called, while the two lambdas
  // look at settings_ and discovery_ each time they run. The application id is passed as an empty
  // string when there is none, unlike in ApplicationID.
  adopt::Options AdoptionOptions() {
    const Config& c = core_->config();
    return adopt::Options{.logger = core_->Logger("adoption"),
                             .app_name = c.GetString("manifest.name"),
                             .app_version = c.GetString("version"),
                             .max_interfaces = c.GetFloat("adoption.maxInterfaces"),
                             .mqtt_host = c.GetString("mqtt.host"),
                             .broker_cert = c.GetString("mqtt.brokerCert"),
                             .broker_key = c.GetString("mqtt.brokerKey"),
                             .http_port = c.GetInt("http.public.port"),
                             .application_id = [this] { return settings_ ? settings_->GetString("applicationId") : std::string(); },
                             .autolink_key_file = c.GetString("adoption.autolinkKeyFile", HostPath(c, "/srv/.tavix-drive/adoption/autolink.key")),
                             .ws_server = external_wss_,
                             .controller_url = ControllerURL(c),
                             .device_port = DevicePort(c),
                             .pins = std::make_shared<adopt::CertificatePins>(
                                 c.GetString("adoption.pinFolder", HostPath(c, "/srv/.tavix-drive/adoption/pins"))),
                             // Only a device the console discovered is pinned at its adoption.
                             .discovered = [this](const std::string& mac, const std::string& address) {
                               // The null check makes the answer false when there is no discovery
                               // manager, so no device then counts as discovered.
                               return discovery_ && discovery_->Discovered(mac, address);
                             }};
  }

  // "adoption.controllerAddress" ("host:port" of the local network-device controller).
  static std::string ControllerURL(const Config& c) {
    return "http://" + c.GetString("adoption.controllerAddress", "127.0.0.1:8080");
  }
  // "adoption.devicePort": the port of the devices' adoption interface.
  int DevicePort(const Config& c) const {
    const std::int64_t port = c.GetInt("adoption.devicePort", 8080);
    // Both ends of the range are accepted; 0 and 65536 are the nearest values that cause the
    // warning and give 8080.
    if (port >= 1 && port <= 65535) return static_cast<int>(port);
    logger_->Warn("adoption.devicePort {} is no port, 8080 is used", port);
    return 8080;
  }

  // The settings view's "applicationId"; all zeros while none is assigned.
  std::string ApplicationID() const {
    // An unset view and a view with an empty id are treated alike, so callers cannot tell a failed
    // load from an id not yet assigned.
    std::string id = settings_ ? settings_->GetString("applicationId") : std::string();
    return id.empty() ? std::string("00000000-0000-0000-0000-000000000000") : id;
  }

  // A server together with the flag that makes its failed start a fatal log entry instead of an
  // ordinary error.
  struct HTTPServer {
    std::shared_ptr<Server> server;
    bool internal;
  };

  // Connects, then brings the schema up to date before anything else reads the database. The first
  // step that fails ends the method, and Initialize logs that error as fatal.
  pellix::Status InitializeDatabase() {
    Config cfg = core_->Section("database").value_or(Config());
    db::Settings settings{.dialect = cfg.GetString("dialect", "postgres"),
                          .hostname = cfg.GetString("hostname"),
                          .port = static_cast<int>(cfg.GetInt("port", 5432)),
                          .username = cfg.GetString("username"),
                          .password = cfg.GetString("password"),
                          .database = cfg.GetString("db"),
                          .change_channel = options_.database_change_channel};
    logger_->Info("Initial database connection...");
    PX_ASSIGN_OR_RETURN(db_, db::GetDatabaseService(settings, core_->Logger("database")));
    PX_TRY(db_->Start(ctx_));

    logger_->Info("Check migrations...");
    Config mig = core_->Section("migration").value_or(Config());
    std::string path = mig.GetString("path");
    // A configured path replaces the migrations passed in the options; the two sets are not
    // merged.
    auto migrations = path.empty() ? db::ParseMigrations(options_.migrations) : db::LoadMigrations(path);
    if (!migrations) return pellix::Fail(pellix::Wrap(std::move(migrations).error(), "Init migrator failed"));
    // Takes the last element as the newest, which relies on the list being in ascending order. It
    // has to be read before the list is moved into the migrator below.
    std::int64_t newest = migrations->empty() ? 0 : migrations->back().version;
    // Has is asked first so that an explicit 0 is kept: with migrations 1, 2 and 5, no key gives
    // 5, "version" 3 gives 3 and 0 gives 0.
    std::int64_t version = mig.Has("version") ? mig.GetInt("version") : newest;
    auto migrator = std::make_shared<db::Migrator>(db_, std::move(*migrations), version, core_->Logger("migrator"));
    PX_TRY(migrator->EnsureMigrations(ctx_));
    // Stored only after the migrations succeeded, so DBMigrator never hands out a migrator whose
    // run failed.
    migrator_ = std::move(migrator);
    return pellix::Ok();
  }

  void LoadAppSettings() {
    auto conn = db_->Acquire(ctx_);
    // Both failures, no connection and a failed read, end in the same status and the same log line
    // below.
    pellix::Status st = conn ? settings_record_->Load(*conn) : pellix::Fail(std::move(conn).error());
    if (!st) {
      // Without the row the view stays unset, so nothing later takes zero values
      // for the stored ones (a missing id is never replaced on a failed read).
      logger_->Error("load app settings failed: {}", st.error());
      return;
    }
    // The view is filled as a local and moved in when complete, so an exception from Fill leaves
    // settings_ unset.
    Config view;
    settings_record_->Fill(view);
    settings_ = std::move(view);
  }

  // Runs on the thread that called Start and spans the whole service time. Servers start after the
  // client has been told to connect, and at the stop they are shut down first, so the teardowns
  // run once requests have been dealt with.
  void Run() {
    logger_->Info("Connecting to tavix-core...");
    tavcore_->Connect();
    // Queued after the teardowns from Initialize, and therefore run after all of them.
    framework_teardowns_.push_back([this](int) {
      logger_->Info("Disconnecting tavix-core...");
      tavcore_->Disconnect();
    });
    if (discovery_) {
      logger_->Info("Start discover routine...");
      discovery_->RunDiscoverRoutine();
      logger_->Info("Start external http server...");
    }
    for (const auto& s : http_servers_) {
      // A public server that fails is logged and the loop goes on to the next, so the daemon can
      // come up with its internal side alone.
      if (auto st = s.server->Start(); !st) {
        if (s.internal) {
          logger_->Fatal("start internal HTTP server failed: {}", st.error());
        }
        logger_->Error("start public HTTP server failed: {}", st.error());
      }
    }
    if (grpc_) {
      if (auto st = grpc_->Start(); !st) logger_->Error("start internal GRPC server failed: {}", st.error());
    }
    // Reached even if the public HTTP or the gRPC server failed to start, so ready does not mean
    // that every server is listening.
    status_.SetReady();
    logger_->Info("Started!");

    // This must name the same signals as BlockStopSignals: sigwait expects them to be blocked
    // already, and one blocked there but missing here would stay pending without ending the wait.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int signal = 0;
    // sigwait returns 0 once it has taken a signal and stored its number; any other result is an
    // error number, and the wait is tried again.
    while (sigwait(&set, &signal) != 0) {
    }
    // The signals stay blocked: a second one during the stop is never delivered.
    logger_->Info("Received signal '{}', stopping server...", SignalText(signal));
    status_.SetStopping();

    if (!http_servers_.empty()) {
      logger_->Info("Shutting down HTTP servers...");
      Config http = core_->Section("http").value_or(Config());
      auto timeout = http.GetDuration("shutdownTimeout");
      // A missing, zero or negative timeout becomes 10 seconds, and the cancel timeout below
      // becomes 5 in the same way.
      if (timeout.count() <= 0) timeout = std::chrono::seconds(10);
      auto cancel_timeout = http.GetDuration("shutdownCancelTimeout");
      if (cancel_timeout.count() <= 0) cancel_timeout = std::chrono::seconds(5);
      {
        // The destructor of each jthread joins it, so the end of this block waits for all the
        // servers. They close side by side: three servers that take 10 seconds each need about 10
        // in total, not 30.
        std::vector<std::jthread> shutdowns;
        for (const auto& s : http_servers_) {
          shutdowns.emplace_back([this, server = s.server, timeout, cancel_timeout] {
            // An exception that left the thread function would end the process through
            // std::terminate, so it is caught and logged here and the other servers finish their
            // shutdown.
            try {
              server->Shutdown(timeout, cancel_timeout);
            } catch (const std::exception& e) {
              logger_->Error("HTTP server shutdown failed: {}", e.what());
            }
          });
        }
      }
      logger_->Info("HTTP server shutdown finished");
    }
    if (grpc_) {
      logger_->Info("Shutting down gRPC server...");
      grpc_->GracefulShutdown();
      logger_->Info("gRPC server shutdown finished");
    }
    std::vector<TeardownFunc> teardowns;
    {
      // The callbacks run on a copy, outside the lock, so one that calls AddTeardown does not
      // deadlock. What it adds at that point is no longer run.
      std::lock_guard lock(teardown_mu_);
      teardowns = app_teardowns_;
    }
    // Application teardowns go before the framework's, while the managers are still subscribed and
    // the client is connected, so they can still use both.
    for (const auto& fn : teardowns) fn(signal);
    for (const auto& fn : framework_teardowns_) fn(signal);
    logger_->Info("Stopped!");
  }

  // Members are destroyed in reverse order, so the core, which supplied the loggers and the
  // configuration, goes last. Moving a declaration changes both the construction and the
  // destruction order.
  std::unique_ptr<Core> core_;
  Options options_;
  pellix::Context ctx_ = pellix::Context::Background();
  // Declared before tavcore_ because the client's lookup callback reads it; it is therefore built
  // earlier and destroyed later than the client.
  EventManager events_;
  StatusManager status_;
  pellix::logger::LoggerPtr logger_;
  Manifest manifest_;
  std::shared_ptr<db::Service> db_;
  std::shared_ptr<db::Migrator> migrator_;
  std::shared_ptr<SettingsRecord> settings_record_;
  std::optional<Config> settings_;
  std::vector<HTTPServer> http_servers_;
  std::unique_ptr<service::grpc::Server> grpc_;
  // The upgrader's connections belong to the servers, which go first.
  std::unique_ptr<service::http::ws::upgrader::Upgrader> ws_upgrader_;
  std::unique_ptr<service::http::ws::upgrader::DeviceUpgrader> device_upgrader_;
  std::shared_ptr<ws::WebsocketServer> internal_wss_;
  std::shared_ptr<ws::WebsocketServer> external_wss_;
  std::shared_ptr<notification::Manager> notification_;
  // Guards app_teardowns_ only; framework_teardowns_ is filled and read without a lock, by
  // Initialize and Run.
  std::mutex teardown_mu_;
  std::vector<TeardownFunc> app_teardowns_;
  bool is_init_ = false;
  // The client's event lookup reads events_; the system manager reads the client.
  std::unique_ptr<tavcore::TavCore> tavcore_;
  std::unique_ptr<system::SystemManager> system_;
  std::unique_ptr<network::NetworkManager> network_;
  std::unique_ptr<storage::StorageManager> storage_;
  std::unique_ptr<hardware::HardwareManager> hardware_;
  std::unique_ptr<consolestatus::ConsoleStatusManager> console_status_;
  std::unique_ptr<device::Manager> devices_;
  std::unique_ptr<email::Manager> email_;
  std::unique_ptr<sharedtoken::Manager> shared_tokens_;
  std::unique_ptr<tavcore::HTTPAPI> tavcore_http_;
  std::unique_ptr<alarm::Manager> alarm_;
  std::unique_ptr<analytics::Manager> analytics_;
  std::unique_ptr<fwm::Manager> firmware_;
  std::unique_ptr<brevane::discovery::Manager> discovery_;
  std::unique_ptr<adopt::Manager> adoption_;
  std::vector<TeardownFunc> framework_teardowns_;
};

}  // namespace

// The first two steps affect the whole process and must precede Core::New and anything else that
// may start threads. A configuration that cannot be loaded comes back as an error, and no
// application is built.
pellix::Result<std::shared_ptr<Application>> Create(const std::string& config_path, Options options) {
  BlockStopSignals();
  // Before the servers' threads exist: what a flood of gRPC calls frees must be able to
  // go back to the system.
  service::grpc::LimitAllocatorArenas();
  PX_ASSIGN_OR_RETURN(auto core, Core::New(config_path));
  return std::make_shared<ConsoleApplication>(std::move(core), options);
}

// For callers that cannot go on without an application: it never returns null but ends the process
// with status 1.
std::shared_ptr<Application> New(const std::string& config_path, Options options) {
  auto app = Create(config_path, options);
  if (!app) {
    // Written to stderr directly, because the loggers come from the Core that has just failed to
    // load. Quoting keeps a message with line breaks on one line.
    std::fprintf(stderr, "core/loadConfig: %s\n", Quote(app.error().message()).c_str());
    std::exit(1);
  }
  return *app;
}

}  // namespace brevane::application
