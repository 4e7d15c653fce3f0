/*
 * Replays request cases loaded from the test data directory against the status route, mounted
 * under "/api" with a provider whose answer is fixed. A hook prepares each request before the
 * router sees it.
 */
#include "internal/api/adintegration/adintegration.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/api/apitest/apitest.h"
#include "pellix/http/router/router.h"

namespace tavix::api::adintegration {
namespace {

struct FixedStatus : userservice::ad::StatusProvider {
  userservice::ad::StatusPair Status() const override { return {"error", "dnsLookupFailed"}; }
};

TEST(ADIntegrationStatusRoute, Cases) {
  auto router = pellix::http::router::New("");
  auto api = router->SubRouter("/api");
  for (auto& r : LegacyRoutes(std::make_shared<FixedStatus>(), pellix::logger::Discard())) api->GET(r.path, r.handler);
  auto cases = apitest::Load(std::filesystem::path(TAVIX_API_TESTDATA) / "adintegration",
                             {{"user", "10000000-0000-4000-8000-000000000001"}});
  ASSERT_TRUE(cases) << cases.error().message();
  // With no cases loaded, the loop below would pass without testing anything.
  ASSERT_FALSE(cases->empty());
  for (const auto& c : *cases) {
    std::string failure = apitest::Run(c, router->Router()->AsHandler(), [](pellix::http::Request& r) {
      apitest::SignInFromHeader(r);
      // A peer address is not part of an HTTP message, so a case names it in this header, removed
      // before the route runs.
      if (r.headers.Has("X-Test-Peer")) {
        r.remote_ip = r.headers.Get("X-Test-Peer");
        r.headers.Del("X-Test-Peer");
      }
    });
    EXPECT_TRUE(failure.empty()) << failure;
  }
}

}  // namespace
}  // namespace tavix::api::adintegration
