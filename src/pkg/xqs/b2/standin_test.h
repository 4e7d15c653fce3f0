// The object-store stand-in (sim/cloud/objectstore.h) on a loopback test server of the
// test's own. Faults are injected through `intercept`.
#pragma once

#include <string>

#include "pellix/restclient/test_server.h"
#include "sim/cloud/objectstore.h"

namespace tavix::xqs::b2::testing {

using pellix::restclient::testing::RawRequest;
using pellix::restclient::testing::Reply;
using pellix::restclient::testing::TestServer;
using tavsim::cloud::Decode;

struct StoreStandIn : tavsim::cloud::ObjectStore {
  StoreStandIn() { self_url = server.URL(); }
  TestServer server{[this](const RawRequest& r) { return Handle(r); }};
  std::string URL() const { return server.URL(); }
};

}  // namespace tavix::xqs::b2::testing
