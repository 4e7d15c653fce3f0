/*
 * Makes the configuration-service client from the settings; an error of the first dial goes only
 * to the log.
 */
#include "internal/tvdc/tvdc.h"

#include "tavix-drive-config/client/client.h"

namespace tavix::tvdc {

std::shared_ptr<drive_config::client::Client> InitTVDC(const helper::Settings& settings,
                                                       const pellix::logger::LoggerPtr& app_log) {
  auto [client, st] = drive_config::client::NewClient(settings.network, settings.address, app_log);
  // Without a logger the error is dropped.
  if (!st && app_log) app_log->Error("new tvdc client err: {}", st.error());
  return client;
}

}  // namespace tavix::tvdc
