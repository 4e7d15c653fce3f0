#include "cmd/tavix-drive/app/startup.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "cmd/tavix-drive/app/capability.h"
#include "cmd/tavix-drive/app/memory_limit.h"
#include "cmd/tavix-drive/app/settings.h"
#include "cmd/tavix-drive/servers/servers.h"
#include "internal/migration/embedded.h"
#include "internal/migration/migration.h"
#include "pellix/database/log_adapter.h"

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

void SetDatabaseConnPool(app::Application& application) {
  auto db = application.DBService();
  if (!db) {
    application.Logger("app")->Error("get sql database err: no database service");
    return;
  }
  db->SetMaxOpenConns(60);
  db->SetMaxIdleConns(30);
}

std::shared_ptr<app::Application> InitApplication(const std::string& config_path) {
  auto application = app::New(config_path, {.migrations = migration::NumberedFiles()});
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
  SetupHTTPServers(*application);

  auto manifest = application->GetConfig("manifest").value_or(app::Config());
  auto log = application->Logger("app");
  log->Info("starting {} v{}", manifest.GetString("name"), manifest.GetString("version"));

  // The database's own messages (failed and slow statements) go raw into the output
  // of the "database" topic, and only when that topic logs at trace level now.
  bool trace = application->Logger("database")->level() == pellix::logger::Level::kTrace;
  application->DBService()->SetLogAdapter(pellix::database::NewLogAdapter(application->TopicFile("database"), trace));

  memory::SetMemoryLimit(application->Logger("memory"));
  return application;
}

}  // namespace tavix::cmd
