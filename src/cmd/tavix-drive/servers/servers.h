// The daemon's side of the framework's HTTP servers: the built-in routes with the
// daemon's storage clean service, the JSON request log of the internal listener, the
// request ids, and the support-file contribution.
#pragma once

#include "brevane/application/application.h"
#include "brevane/internal/core/setup.h"

namespace tavix::cmd {

// Builds both servers, registers the built-in routes and the daemon's contributions, and
// hands the servers to the application (which starts them and shuts them down).
brevane::core::HTTPServers SetupHTTPServers(brevane::application::Application& app);

}  // namespace tavix::cmd
