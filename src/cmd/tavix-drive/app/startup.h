// The daemon's start-up: builds the application object and adjusts the process
// before any manager exists.
#pragma once

#include <memory>
#include <string>

#include "brevane/application/application.h"

namespace tavix::cmd {

// Builds, initialises and prepares the application (configuration, loggers,
// database and migrations, staging scripts, application id, capabilities,
// connection pool, database log adapter, memory limit). Failures that the daemon
// cannot run with end the process with status 1.
std::shared_ptr<brevane::application::Application> InitApplication(const std::string& config_path);

// Gives the application an id when the settings view holds the nil UUID: a random
// one is written to the settings row and then to the view. A missing or unreadable
// id is left alone, so a failed read never replaces a stored id.
void InitAppID(brevane::application::Application& app);

// At most 60 open and 30 idle database connections.
void SetDatabaseConnPool(brevane::application::Application& app);

}  // namespace tavix::cmd
