// The required collaborators of the rsync client that a test does not look at, each a
// stand-in that does nothing: no pull is put into a control group.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/rsyncclient/rsyncclient.h"

namespace tavix::rsyncclient::rsyncclienttest {

struct NoCgroup final : CgroupAttacher {
  pellix::Status CgroupAttach(const pellix::Context&, std::uint32_t, const std::string&, const std::string&) override {
    return pellix::Ok();
  }
};

// The options with the stand-ins in every required place the test left unset.
[[nodiscard]] inline ClientOptions Quiet(ClientOptions o) {
  if (!o.attacher) o.attacher = std::make_shared<NoCgroup>();
  return o;
}

}  // namespace tavix::rsyncclient::rsyncclienttest
