// The required collaborators of the second version's system routes that a test does not
// look at, each a stand-in that has nothing: no hardware tool, no identity service, no
// connections, no network monitor, and nobody told of a fan profile. Members the test
// set stay as they are.
#pragma once

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "internal/api/systemapi/v2.h"

namespace tavix::api::systemapi::systemapitest {

inline void QuietCollaborators(V2Deps& d) {
  if (!d.fan_tool) {
    d.fan_tool = [](const pellix::Context&, const std::vector<std::string>&) -> pellix::Result<pellix::process::Finished> {
      return pellix::Failf("no hardware tool");
    };
  }
  if (!d.user_name) {
    d.user_name = [](const std::string&) -> pellix::Result<std::string> { return pellix::Failf("no identity service"); };
  }
  if (!d.fan_mode_changed) d.fan_mode_changed = [](const std::string&, const std::string&, const std::string&) {};
  if (!d.active_connections) {
    d.active_connections = [] { return boost::json::object{{"web", 0}, {"identity", 0}, {"fileServices", 0}}; };
  }
  if (!d.network_io) {
    d.network_io = []() -> pellix::Result<boost::json::object> { return pellix::Failf("no network monitor"); };
  }
}

}  // namespace tavix::api::systemapi::systemapitest
