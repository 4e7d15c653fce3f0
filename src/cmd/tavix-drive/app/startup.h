// The daemon's start-up: builds the application object and adjusts the process
// before any manager exists.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "brevane/application/application.h"
#include "brevane/internal/core/setup.h"
#include "cmd/tavix-drive/subsystem/subsystem.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/cron/spec_scheduler.h"

namespace tavix::cmd {

// The running daemon: the application, the servers it built, and the subsystems of the
// table, started. It stays where it was made (the wiring refers to its servers); members
// go in reverse, so the subsystems stop before the application ends.
struct Daemon {
  std::shared_ptr<brevane::application::Application> app;
  brevane::core::HTTPServers servers;
  std::unique_ptr<subsystems::Wiring> wiring;
  std::unique_ptr<subsystem::Runner> subsystems;
  // The maintenance scheduler: every subsystem's jobs, started by the first item of the
  // set-up list and stopped (its running jobs joined) before the subsystems stop.
  std::unique_ptr<cron::SpecScheduler> scheduler;
};

// Builds, initialises and prepares the application (configuration, loggers,
// database and migrations, staging scripts, application id, capabilities,
// connection pool, servers, database log adapter, memory limit), then builds and starts
// the subsystems of the table; their stop is the application's teardown. Failures that
// the daemon cannot run with end the process with status 1.
std::unique_ptr<Daemon> InitApplication(const std::string& config_path);

// Gives the application an id when the settings view holds the nil UUID: a random
// one is written to the settings row and then to the view. A missing or unreadable
// id is left alone, so a failed read never replaces a stored id.
void InitAppID(brevane::application::Application& app);

// Workers of the shared timer pool (the managers' periodic work) when `pools`
// `timerWorkers` is absent.
inline constexpr std::int64_t kTimerWorkers = 4;
// Sizes the process's shared pools from the section `pools` before any manager uses them.
void SizeSharedPools(brevane::application::Application& app);

// At most 60 open and 30 idle database connections.
void SetDatabaseConnPool(brevane::application::Application& app);

}  // namespace tavix::cmd
