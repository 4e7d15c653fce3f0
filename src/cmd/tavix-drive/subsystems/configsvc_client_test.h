// The simulator's configuration service as the daemon's process-wide client reaches it,
// for the wiring tests that need real folders and records behind the client.
#pragma once

#include <memory>

#include <boost/json.hpp>

#include "internal/tvdc/helper/helper.h"
#include "internal/tvdc/tvdc.h"
#include "pellix/logger/logger.h"
#include "sim/testing/sim.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::cmd::subsystems {

// Points the process-wide client settings at the simulator (the daemon's account
// "tavix-drive" as drive user) and makes a client over them.
inline std::shared_ptr<drive_config::client::Client> ConfigServiceClientOf(const tavsim::testing::Sim& sim) {
  namespace json = boost::json;
  tvdc::helper::LoadConfig(*brevane::application::Config::Parse(json::serialize(
      json::object{{"network", "unix"}, {"address", sim.Socket("configsvc")}, {"driveUser", "tavix-drive"}})));
  return tvdc::InitTVDC(tvdc::helper::Get(), pellix::logger::Discard());
}

}  // namespace tavix::cmd::subsystems
