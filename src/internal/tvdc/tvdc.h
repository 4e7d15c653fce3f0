// The daemon's configuration-service client, made from the "tvdc" settings.
#pragma once

#include <memory>

#include "internal/tvdc/helper/helper.h"
#include "pellix/logger/logger.h"

namespace tavix::drive_config::client {
class Client;
}

namespace tavix::tvdc {

// Makes the client for the settings' network and address. A first dial that fails is
// logged ("new tvdc client err: ...") and the client is returned anyway: it dials again
// on its first call.
[[nodiscard]] std::shared_ptr<drive_config::client::Client> InitTVDC(const helper::Settings& settings,
                                                                      const pellix::logger::LoggerPtr& app_log);

}  // namespace tavix::tvdc
