#include "cmd/tavix-drive/app/startup.h"

#include <algorithm>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "cmd/tavix-drive/app/capability.h"
#include "cmd/tavix-drive/app/memory_limit.h"
#include "cmd/tavix-drive/app/settings.h"
#include "internal/api/register.h"
#include "internal/migration/embedded.h"
#include "internal/migration/migration.h"
#include "pellix/database/log_adapter.h"
#include "pellix/executor/timer.h"

namespace tavix::cmd {

namespace app = brevane::application;

void InitAppID(app::Application& application) {
  auto view = application.Settings();
  if (!view || view->GetString("applicationId") != kNilUUID) return;
  auto log = application.Logger("app");
  std::string id;
  try {
    id = boost::uuids::to_string(boost::uuids::random_generator()());
  } catch (const std::exception& e) {
    log->Error("update application id in db err: generate id: {}", e.what());
    return;
  }
  auto st = application.DBService()->WithTx(pellix::Context::Background(), [&](pellix::database::Tx& tx) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(auto updated, tx.Query("UPDATE settings SET application_id = $1", id));
    // The row is made by the migrations; should it be gone, it is made again so the
    // id outlives this run.
    if (updated.affected() == 0) PX_TRY(tx.Query("INSERT INTO settings (application_id) VALUES ($1)", id));
    return pellix::Ok();
  });
  if (!st) {
    log->Error("update application id in db err: {}", st.error());
    return;
  }
  view->Set("applicationId", id);
}

void SizeSharedPools(app::Application& application) {
  // The managers' periodic work shares the timer pool's workers; an idle console needs few.
  const auto pools = application.GetConfig("pools").value_or(app::Config());
  const std::int64_t timers = std::clamp<std::int64_t>(pools.GetInt("timerWorkers", kTimerWorkers), 1, 64);
  if (!pellix::executor::ConfigureTimers(static_cast<std::size_t>(timers))) {
    application.Logger("app")->Warn("timer pool already in use, {} workers not applied", timers);
  }
}

void SetDatabaseConnPool(app::Application& application) {
  auto db = application.DBService();
  if (!db) {
    application.Logger("app")->Error("get sql database err: no database service");
    return;
  }
  db->SetMaxOpenConns(60);
  db->SetMaxIdleConns(30);
}

namespace {

class RestoreStatus final : public brevane::backup::RestoreStatus {
 public:
  explicit RestoreStatus(app::StatusManager& status) : status_(status) {}
  void SetRestoreBusy() override { status_.SetRestoreBusy(); }
  void SetRestorePercentage(int percentage) override { status_.SetRestorePercentage(percentage); }
  void SetRestoreReady() override { status_.SetRestoreReady(); }
  void SetRestoreFailed(const pellix::Error& err) override { status_.SetRestoreFailed(err.message()); }

 private:
  app::StatusManager& status_;
};

// Builds every subsystem of the table, hands their routes, jobs and delayed items on, and
// starts them; the stop becomes the application's teardown.
void StartSubsystems(Daemon& d) {
  auto log = d.app->Logger("app");
  d.wiring = std::make_unique<subsystems::Wiring>(subsystems::Wiring{.app = *d.app, .servers = d.servers, .delayed = {}});
  d.subsystems = std::make_unique<subsystem::Runner>(log);
  d.scheduler = cron::NewSpecScheduler(log);
  if (auto st = d.subsystems->Build(subsystems::Table(), *d.wiring); !st) log->Fatal("{}", st.error());
  auto lists = d.subsystems->Collect({.routes =
                                          [&servers = d.servers, &wiring = *d.wiring](std::vector<brevane::restful::API> routes) {
                                            // Public rows are served under "/public/api" of the internal
                                            // listener, behind the console's proxy, and on the public one.
                                            // A legacy row that needs a console user checks for
                                            // one before its handler runs, and a row that reaches
                                            // drives passes the drive gate.
                                            std::vector<brevane::restful::API> internal, external;
                                            for (auto& r : api::GuardLegacyRows(std::move(routes), wiring.drive_gate)) {
                                              if (r.is_public) external.push_back(r);
                                              internal.push_back(std::move(r));
                                            }
                                            servers.SetInternalHTTPApi(internal);
                                            servers.SetPublicHTTPApi(external);
                                          },
                                      .job = subsystem::SchedulerSink(*d.scheduler)});
  if (!lists) log->Fatal("{}", lists.error());
  // The maintenance schedule is the first item of the set-up list: no job runs on a
  // console that is not set up.
  lists->setup.insert(lists->setup.begin(), delayinit::Item{"maintenance schedule", [scheduler = d.scheduler.get()](
                                                                                      const pellix::Context&) { scheduler->Start(); }});
  d.wiring->delayed = std::move(*lists);
  if (auto st = d.subsystems->Start(pellix::Context::Background()); !st) log->Fatal("{}", st.error());
  // Every registration the wiring is expected to make was made, by the builds and starts.
  if (auto st = d.wiring->registered->Check(subsystems::ExpectedRegistrations()); !st) log->Fatal("{}", st.error());
  // The jobs use the subsystems' managers: they end before any subsystem stops.
  d.app->AddTeardown([scheduler = d.scheduler.get(), runner = d.subsystems.get()](int) {
    scheduler->Stop();
    runner->Stop();
  });
}

}  // namespace

std::unique_ptr<Daemon> InitApplication(const std::string& config_path) {
  auto application = app::New(config_path, {.migrations = migration::NumberedFiles(),
                                            .database_change_channel = std::string(migration::kDriveAccessChannel)});
  application->SetAppSettings(std::make_shared<Settings>());
  application->Initialize();

  if (auto st = migration::ApplyStaging(*application->DBService(), pellix::Context::Background()); !st) {
    application->Logger("migrator")->Fatal("failed to apply staging migrations: {}", st.error());
  }

  InitAppID(*application);
  if (auto st = capability::SetCapability("CAP_SYS_RESOURCE", {capability::WithAmbient(false), capability::WithEffective(false)});
      !st) {
    if (pellix::Is(st.error(), capability::kReadFailed)) application->Logger("app")->Fatal("{}", st.error());
    application->Logger("app")->Error("set app capabilities error: {}", st.error());
  }
  SetDatabaseConnPool(*application);
  auto daemon = std::make_unique<Daemon>();
  daemon->app = application;
  daemon->servers =
      brevane::core::SetupHTTPServers(*application, std::make_shared<RestoreStatus>(application->GetStatusManager()));

  auto manifest = application->GetConfig("manifest").value_or(app::Config());
  auto log = application->Logger("app");
  log->Info("starting {} v{}", manifest.GetString("name"), manifest.GetString("version"));

  // The database's own messages (failed and slow statements) go raw into the output
  // of the "database" topic, and only when that topic logs at trace level now.
  bool trace = application->Logger("database")->level() == pellix::logger::Level::kTrace;
  application->DBService()->SetLogAdapter(pellix::database::NewLogAdapter(application->TopicFile("database"), trace));

  memory::SetMemoryLimit(application->Logger("memory"));
  SizeSharedPools(*application);
  StartSubsystems(*daemon);
  return daemon;
}

}  // namespace tavix::cmd
