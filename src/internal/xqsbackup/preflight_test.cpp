/*
 * Runs the write and read preflight against one local HTTP server and an in-memory object store.
 * The test edits the access level and status that the server puts in its credentials reply, then
 * calls the same preflight object again, so each verdict has to follow the current reply. The last
 * step makes the store itself fail.
 */
#include "internal/xqsbackup/preflight.h"

#include <gtest/gtest.h>

#include "internal/xqsbackup/memstore_test.h"
#include "pellix/restclient/test_server.h"

namespace tavix::xqsbackup {
namespace {

using pellix::restclient::testing::RawRequest;
using pellix::restclient::testing::Reply;
using pellix::restclient::testing::TestServer;

// The console core and the cloud storage API in one stand-in.
struct Cloud {
  std::mutex mu;
  std::string level = "read_write";
  std::string status = "active";
  // Declared after the fields that Handle reads, so they exist before the server can take a
  // request and are destroyed after it.
  TestServer server{[this](const RawRequest& r) { return Handle(r); }};
  std::string Handle(const RawRequest& r) {
    if (r.target == "/api/cloud/status") return Reply(200, R"({"deviceId":"dev-1","deviceAuth":"tok","env":""})");
    if (r.target.find("/subscriptions/") != std::string::npos) {
      return Reply(200, R"({"subscriptionId":"s1","type":"standard","status":"expired","isActive":false,
        "expiredAt":"2026-01-01T00:00:00Z","reason":"unpaid"})");
    }
    // Every target not matched above gets the credentials reply. In the format string doubled
    // braces print as single ones, and the two empty pairs take level and status.
    std::lock_guard lock(mu);
    return Reply(200, fmt::format(R"({{"endpoint":"s3.us-west-004.backblazeb2.com","bucket":"b","prefix":"hosts/h1/",
      "applicationKeyId":"kid","applicationKey":"secret","expiresAt":"2030-01-01T00:00:00Z",
      "sseKeyAlgorithm":"AES256","sseKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","sseKeyMd5":"md5","sseKeyId":"k1",
      "sseKeyVersion":3,"accessLevel":"{}","accessStatus":"{}"}})", level, status));
  }
  // Both base URLs point to the same server, so Handle tells the two services apart by path alone.
  std::shared_ptr<xqs::CloudAPIClient> Client() { return *xqs::CloudAPIClient::New(server.URL(), server.URL()); }
};

const pellix::Context kCtx = pellix::Context::Background();

TEST(CredentialsPreflight, AccessLevelAndStatusDecideReadAndWrite) {
  Cloud cloud;
  auto store = std::make_shared<testing::MemStore>();
  CloudCredentialsPreflight p(cloud.Client(), store);
  EXPECT_TRUE(p.Preflight(kCtx, CapabilityIntent::kWrite));
  EXPECT_EQ(store->CallCount("StatObject"), 1);  // the store is pinged for writes

  // The status is still active here, so the level alone refuses the write while a read passes.
  cloud.level = "read_only";
  auto w = p.Preflight(kCtx, CapabilityIntent::kWrite);
  ASSERT_FALSE(w);
  EXPECT_TRUE(pellix::Is(w.error(), xqs::kErrUnauthorized));
  EXPECT_EQ(w.error().message(), "xqs credentials: xqs: unauthorized: accessLevel=read_only");
  EXPECT_TRUE(p.Preflight(kCtx, CapabilityIntent::kRead));

  cloud.level = "read_write";
  cloud.status = "subscription_expired";
  auto e = p.Preflight(kCtx, CapabilityIntent::kWrite);
  ASSERT_FALSE(e);
  EXPECT_TRUE(pellix::Is(e.error(), xqs::kErrSubscriptionExpired));
  const auto* dates = xqs::AsSubscriptionExpiredErr(e.error());
  ASSERT_NE(dates, nullptr);
  // The reason comes from the subscription reply, not from the credentials, which shows that the
  // refusal was enriched by a second request.
  EXPECT_EQ(dates->reason, "unpaid");
  EXPECT_TRUE(p.Preflight(kCtx, CapabilityIntent::kRead));

  // An unknown status blocks writes but not reads.
  EXPECT_EQ(ClassifyAccessStatus("weird", CapabilityIntent::kWrite)->message(), "unknown access status \"weird\"");
  EXPECT_FALSE(ClassifyAccessStatus("weird", CapabilityIntent::kRead));

  cloud.status = "active";
  store->fail.emplace("StatObject", pellix::Error("down"));
  EXPECT_EQ(p.Preflight(kCtx, CapabilityIntent::kWrite).error().message(), "xqs cloud ping: down");
}

}  // namespace
}  // namespace tavix::xqsbackup
