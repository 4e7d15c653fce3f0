#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <thread>

#include "pellix/restclient/test_server.h"
#include "pkg/xqs/answers.h"
#include "pkg/xqs/xqs.h"

namespace tavix::xqs {
namespace {

using pellix::restclient::testing::RawRequest;
using pellix::restclient::testing::Reply;
using pellix::restclient::testing::TestServer;

const char* kGoodCreds = R"({"endpoint":"s3.us-west-004.backblazeb2.com","bucket":"tavix-bucket","prefix":"hosts/h1/",
  "applicationKeyId":"kid","applicationKey":"secret","expiresAt":"2030-01-01T00:00:00Z",
  "sseKeyAlgorithm":"AES256","sseKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","sseKeyMd5":"md5","sseKeyId":"k1",
  "sseKeyVersion":3,"requiredMetadata":{"encrypted-key-id":"k1","encrypted-key-version":"3"},
  "accessLevel":"read_write","accessStatus":"active"})";

// The console core and the cloud storage API in one stand-in: "/api/cloud/status"
// answers the device identity; everything else goes to `api`.
struct Cloud {
  std::atomic<int> status_calls{0};
  std::atomic<int> api_calls{0};
  std::string device_id = "dev-1";
  std::string token = "tok-1";
  std::string env = "";
  std::mutex mu;
  std::function<std::string(const RawRequest&)> api;
  TestServer server{[this](const RawRequest& r) { return Handle(r); }};

  std::string Handle(const RawRequest& r) {
    if (r.target == "/api/cloud/status") {
      ++status_calls;
      std::lock_guard lock(mu);
      return Reply(200, fmt::format(R"({{"deviceId":"{}","deviceAuth":"{}","env":"{}"}})", device_id, token, env));
    }
    ++api_calls;
    std::function<std::string(const RawRequest&)> h;
    {
      std::lock_guard lock(mu);
      h = api;
    }
    return h ? h(r) : Reply(500, "no handler");
  }

  std::shared_ptr<CloudAPIClient> Client(pellix::clock::Clock* clock = nullptr) {
    auto c = CloudAPIClient::New(server.URL(), server.URL(), APIOptions{.clock = clock});
    EXPECT_TRUE(c.has_value());
    return *c;
  }
};

const pellix::Context kCtx = pellix::Context::Background();

TEST(CloudAPIClient, SendsHeadersOnTheHostPath) {
  Cloud cloud;
  cloud.api = [](const RawRequest&) { return Reply(200, R"({"retentionPolicy":{"keepVersions":7},"quota":{"limitBytes":100}})"); };
  auto c = cloud.Client();
  auto s = c->GetSettings(kCtx);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ((*s)->retention_policy.keep_versions, 7);
  EXPECT_EQ((*s)->quota.limit_bytes, 100);
  auto reqs = cloud.server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/v1/drive/hosts/dev-1/settings");
  EXPECT_EQ(reqs[1].headers.Get("QX-Device-Token"), "tok-1");
  EXPECT_EQ(reqs[1].headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].headers.Get("User-Agent"), "Tavix-Drive/1.0");
}

TEST(CloudAPIClient, ReauthenticatesOnceAfter401) {
  Cloud cloud;
  std::atomic<int> n{0};
  cloud.api = [&](const RawRequest& r) {
    if (++n == 1) {
      std::lock_guard lock(cloud.mu);
      cloud.device_id = "dev-2";
      cloud.token = "tok-2";
      return Reply(401, "");
    }
    EXPECT_EQ(r.target, "/v1/drive/hosts/dev-2/usage");
    EXPECT_EQ(r.headers.Get("QX-Device-Token"), "tok-2");
    return Reply(200, R"({"hostUsedBytes":5})");
  };
  auto c = cloud.Client();
  auto u = c->GetUsage(kCtx);
  ASSERT_TRUE(u.has_value()) << u.error().message();
  EXPECT_EQ((*u)->host_used_bytes, 5);
  EXPECT_EQ(cloud.status_calls.load(), 2);

  cloud.api = [](const RawRequest&) { return Reply(401, ""); };
  c->InvalidateCache();
  auto again = c->GetUsage(kCtx);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(pellix::Is(again.error(), kErrUnauthorized));
}

struct StatusCase {
  const char* name;
  int status;
  std::string body;
  const pellix::Sentinel* want;  // null: the other-status text
  std::string want_text;
};

TEST(CloudAPIClient, MapsStatusesPerOperation) {
  const std::vector<StatusCase> sub_cases{
      {"owner changed", 404, R"({"code":"NO_SUBSCRIPTION_OWNER_CHANGED"})", &kErrOwnerChanged,
       "get subscription: xqs: no subscription: owner changed"},
      {"plain 404", 404, "{}", &kErrNoSubscription, "get subscription: xqs: no subscription"},
      {"403 is other status", 403, "denied", nullptr, "get subscription: HTTP 403: denied"},
      {"422", 422, "", &kErrUnprocessableEntity, "get subscription: xqs: unprocessable entity"},
      {"503", 503, "", &kErrServerError, "get subscription: xqs: server error (HTTP 503)"},
      {"501 is other status", 501, "nope", nullptr, "get subscription: HTTP 501: nope"},
  };
  for (const auto& tc : sub_cases) {
    Cloud cloud;
    cloud.api = [&](const RawRequest&) { return Reply(tc.status, tc.body); };
    auto r = cloud.Client()->GetSubscription(kCtx);
    ASSERT_FALSE(r.has_value()) << tc.name;
    EXPECT_EQ(r.error().message(), tc.want_text) << tc.name;
    if (tc.want != nullptr) {
      EXPECT_TRUE(pellix::Is(r.error(), *tc.want)) << tc.name;
    }
  }
  // Owner changed is a no-subscription too.
  {
    Cloud cloud;
    cloud.api = [](const RawRequest&) { return Reply(404, R"({"code":"NO_SUBSCRIPTION_OWNER_CHANGED"})"); };
    auto r = cloud.Client()->GetSubscription(kCtx);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(pellix::Is(r.error(), kErrNoSubscription));
  }
  const std::vector<StatusCase> cred_cases{
      {"suspended", 403, R"({"code":"SUSPENDED"})", &kErrDeviceSuspended, "get credentials: xqs: device suspended"},
      {"403", 403, "x", &kErrNoSubscription, "get credentials: xqs: no subscription"},
      {"404", 404, "", &kErrHostNotFound, "get credentials: xqs: host not found"},
      {"409", 409, "", &kErrHostConflict, "get credentials: xqs: host conflict"},
  };
  for (const auto& tc : cred_cases) {
    Cloud cloud;
    cloud.api = [&](const RawRequest&) { return Reply(tc.status, tc.body); };
    auto r = cloud.Client()->GetCredentials(kCtx);
    ASSERT_FALSE(r.has_value()) << tc.name;
    EXPECT_EQ(r.error().message(), tc.want_text) << tc.name;
    EXPECT_TRUE(pellix::Is(r.error(), *tc.want)) << tc.name;
  }
  // A 501 of usage keeps the body text; the body is cut at 1024 bytes.
  Cloud cloud;
  const std::string long_body(3000, 'x');
  cloud.api = [&](const RawRequest&) { return Reply(501, long_body); };
  auto r = cloud.Client()->GetUsage(kCtx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "get usage: HTTP 501: " + std::string(1024, 'x'));
  EXPECT_FALSE(pellix::Is(r.error(), kErrServerError));
}

TEST(CloudAPIClient, MalformedAnswersFailToDecode) {
  const std::vector<std::string> bodies{"{not json", R"(["a"])", R"({"hostUsedBytes":"many"})"};
  for (const auto& b : bodies) {
    Cloud cloud;
    cloud.api = [&](const RawRequest&) { return Reply(200, b); };
    auto r = cloud.Client()->GetUsage(kCtx);
    ASSERT_FALSE(r.has_value()) << b;
    EXPECT_TRUE(r.error().message().starts_with("decode usage: ")) << r.error().message();
  }
}

TEST(CloudAPIClient, CachesForSixtySecondsAndNeverCachesErrors) {
  pellix::clock::FakeClock clock;
  Cloud cloud;
  std::atomic<int> fail{0};
  cloud.api = [&](const RawRequest&) {
    if (fail.load() > 0) {
      --fail;
      return Reply(503, "");
    }
    return Reply(200, R"({"hostUsedBytes":1})");
  };
  auto c = cloud.Client(&clock);
  ASSERT_TRUE(c->GetUsage(kCtx).has_value());
  EXPECT_EQ(cloud.api_calls.load(), 1);
  clock.Advance(std::chrono::seconds(59));
  ASSERT_TRUE(c->GetUsage(kCtx).has_value());
  EXPECT_EQ(cloud.api_calls.load(), 1);
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(c->GetUsage(kCtx).has_value());
  EXPECT_EQ(cloud.api_calls.load(), 2);

  c->InvalidateCache();
  fail = 1;
  EXPECT_FALSE(c->GetUsage(kCtx).has_value());
  ASSERT_TRUE(c->GetUsage(kCtx).has_value());  // the failure was not kept
  EXPECT_EQ(cloud.api_calls.load(), 4);
}

TEST(CloudAPIClient, ConcurrentCallersShareOneRequest) {
  Cloud cloud;
  std::latch release(1);
  cloud.api = [&](const RawRequest&) {
    release.wait();
    return Reply(200, R"({"hostUsedBytes":9})");
  };
  auto c = cloud.Client();
  // Fetch the identity first so only the usage request is joined.
  ASSERT_TRUE(c->GetDeviceIdentity(kCtx, false).has_value());
  std::vector<std::jthread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      if (auto u = c->GetUsage(kCtx); u && (*u)->host_used_bytes == 9) ++ok;
    });
  }
  // Callers that come after the answer are served from the cache, so whatever the
  // timing, one request is made.
  while (cloud.api_calls.load() == 0) std::this_thread::yield();
  release.count_down();
  callers.clear();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(cloud.api_calls.load(), 1);
}

TEST(CloudAPIClient, EnvironmentChoosesTheBaseURL) {
  Cloud cloud;
  cloud.env = "";
  auto c = CloudAPIClient::New("", cloud.server.URL(), APIOptions{.production = "http://127.0.0.1:1", .staging = cloud.server.URL()});
  ASSERT_TRUE(c.has_value());
  auto r = (*c)->GetUsage(kCtx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "get usage: no XQS endpoint for env \"\"");
  EXPECT_EQ(cloud.status_calls.load(), 2);  // the first fetch and the one more for the env

  cloud.env = "stg";
  cloud.api = [](const RawRequest&) { return Reply(200, R"({"hostUsedBytes":2})"); };
  auto c2 = CloudAPIClient::New("", cloud.server.URL(), APIOptions{.production = "http://127.0.0.1:1", .staging = cloud.server.URL()});
  auto u = (*c2)->GetUsage(kCtx);
  ASSERT_TRUE(u.has_value()) << u.error().message();
}

TEST(CloudAPIClient, DeviceNotConnected) {
  Cloud cloud;
  cloud.device_id = "";
  auto r = cloud.Client()->GetDeviceIdentity(kCtx, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "device not connected to cloud (deviceId or deviceAuth empty)");
}

TEST(CloudAPIClient, UnreachableCloudIsMarked) {
  Cloud cloud;
  // The console core answers; the API base points at a closed port.
  auto c = CloudAPIClient::New("http://127.0.0.1:1", cloud.server.URL());
  ASSERT_TRUE(c.has_value());
  auto r = (*c)->GetUsage(kCtx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(pellix::Is(r.error(), kErrCloudUnreachable)) << r.error().message() << " / " << r.error().cause()->message();
  EXPECT_TRUE(IsCloudUnreachable(r.error()));
}

TEST(CloudAPIClient, CredentialsAreValidatedAndFeedTheKeyCache) {
  Cloud cloud;
  cloud.api = [](const RawRequest& r) {
    EXPECT_EQ(r.method, "POST");
    return Reply(200, kGoodCreds);
  };
  auto c = cloud.Client();
  auto cr = c->GetCredentials(kCtx);
  ASSERT_TRUE(cr.has_value()) << cr.error().message();
  EXPECT_EQ((*cr)->required_metadata.at("encrypted-key-id"), "k1");
  EXPECT_EQ(c->SSEKeys()->Len(), 1u);
  ASSERT_TRUE(c->SSEKeys()->Lookup("k1", 3).has_value());
  // The current key version needs no request.
  auto k = c->ResolveEncryptionKey(kCtx, "k1", 3);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(cloud.api_calls.load(), 1);

  struct Bad {
    std::string from, to, want;
  };
  const std::vector<Bad> bad{
      {"\"bucket\":\"tavix-bucket\"", "\"bucket\":\"Tavix\"", "validate credentials: bucket: invalid character 'T' at 0"},
      {"\"prefix\":\"hosts/h1/\"", "\"prefix\":\"a/../b/\"", "validate credentials: prefix: contains '..'"},
      {"\"prefix\":\"hosts/h1/\"", "\"prefix\":\"a\\tb/\"", "validate credentials: prefix: invalid byte 0x09 at 1"},
      {"\"endpoint\":\"s3.us-west-004.backblazeb2.com\"", "\"endpoint\":\"http://s3.backblazeb2.com\"",
       "validate credentials: endpoint: scheme \"http\" must be https"},
      {"\"endpoint\":\"s3.us-west-004.backblazeb2.com\"", "\"endpoint\":\"evil.example.com\"",
       "validate credentials: endpoint: host \"evil.example.com\" is not an endpoint of backblazeb2.com"},
      {"\"accessStatus\":\"active\"", "\"accessStatus\":\"gone\"", "validate credentials: unknown accessStatus \"gone\""},
      {"\"accessLevel\":\"read_write\"", "\"accessLevel\":\"all\"", "validate credentials: unknown accessLevel \"all\""},
      {"\"applicationKey\":\"secret\"", "\"applicationKey\":\"\"", "validate credentials: missing application key"},
  };
  for (const auto& b : bad) {
    std::string body = kGoodCreds;
    body.replace(body.find(b.from), b.from.size(), b.to);
    Cloud bad_cloud;
    bad_cloud.api = [&](const RawRequest&) { return Reply(200, body); };
    auto r = bad_cloud.Client()->GetCredentials(kCtx);
    ASSERT_FALSE(r.has_value()) << b.want;
    EXPECT_EQ(r.error().message(), b.want);
  }
}

TEST(CloudAPIClient, ALoopbackStoreEndpointPassesOnlyWhenAllowed) {
  const std::vector<std::pair<std::string, bool>> urls{
      {"http://127.0.0.1:9000", true}, {"http://localhost:9000/", true}, {"http://127.0.0.1", false},
      {"http://127.0.0.1:9000/x", false}, {"http://127.0.0.1.evil:9000", false}, {"https://127.0.0.1:9000", false},
      {"http://10.0.0.5:9000", false}, {"http://localhost:123456", false},
  };
  for (const auto& [url, loopback] : urls) EXPECT_EQ(IsLoopbackHTTP(url), loopback) << url;

  std::string body = kGoodCreds;
  const std::string from = "\"endpoint\":\"s3.us-west-004.backblazeb2.com\"";
  body.replace(body.find(from), from.size(), "\"endpoint\":\"http://127.0.0.1:9000\"");
  auto decoded = DecodeCredentials(body);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_FALSE(ValidateCredentials(*decoded));
  EXPECT_TRUE(ValidateCredentials(*decoded, /*loopback_store=*/true));
  // Another host in the clear stays refused with the allowance.
  decoded->endpoint = "http://10.0.0.5:9000";
  EXPECT_FALSE(ValidateCredentials(*decoded, true));
}

TEST(CloudAPIClient, VersionZeroOrEmptyKeyLeavesTheCacheAlone) {
  for (const std::string& change : {std::string("\"sseKeyVersion\":0"), std::string("\"sseKeyVersion\":3,\"sseKey\":\"\"")}) {
    std::string body = kGoodCreds;
    const std::string from = "\"sseKeyVersion\":3";
    body.replace(body.find(from), from.size(), change);
    if (change.find("sseKey\":\"\"") != std::string::npos) {
      const std::string key = "\"sseKey\":\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\",";
      body.erase(body.find(key), key.size());
    }
    Cloud cloud;
    cloud.api = [&](const RawRequest&) { return Reply(200, body); };
    auto c = cloud.Client();
    ASSERT_TRUE(c->GetCredentials(kCtx).has_value()) << body;
    EXPECT_EQ(c->SSEKeys()->Len(), 0u);
  }
}

TEST(CloudAPIClient, EncryptionKeys) {
  Cloud cloud;
  std::atomic<int> n{0};
  cloud.api = [&](const RawRequest& r) {
    ++n;
    if (r.target.ends_with("/versions/2")) return Reply(200, R"({"keyId":"k9","version":2,"key":"","keyChecksumMd5":"m"})");
    EXPECT_EQ(r.target, "/v1/drive/hosts/dev-1/encryption-keys/k9/versions/1");
    return Reply(200, R"({"keyId":"k9","version":1,"key":"S0VZ","keyChecksumMd5":"m"})");
  };
  auto c = cloud.Client();
  auto zero = c->GetEncryptionKey(kCtx, "k9", 0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "xqs: encryption key: invalid version 0");
  EXPECT_EQ(n.load(), 0);
  auto malformed = c->GetEncryptionKey(kCtx, "k9", 2);
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().message(), "encryption key: malformed response (keyId=\"k9\" version=2 key-present=false)");
  auto m1 = c->ResolveEncryptionKey(kCtx, "k9", 1);
  ASSERT_TRUE(m1.has_value()) << m1.error().message();
  EXPECT_EQ(m1->key, "S0VZ");
  EXPECT_TRUE(m1->algorithm.empty());
  ASSERT_TRUE(c->ResolveEncryptionKey(kCtx, "k9", 1).has_value());
  EXPECT_EQ(n.load(), 2);  // the second resolution came from the cache
}

// A key id from object metadata is one path segment of the request: whatever it holds,
// the device's token goes to the key's own path only.
TEST(CloudAPIClient, EncryptionKeyIdsAreOneSegment) {
  Cloud cloud;
  std::mutex mu;
  std::vector<std::string> targets;
  cloud.api = [&](const RawRequest& r) {
    std::lock_guard lock(mu);
    targets.push_back(r.target);
    return Reply(200, R"({"keyId":"x","version":1,"key":"S0VZ","keyChecksumMd5":"m"})");
  };
  auto c = cloud.Client();
  const std::pair<std::string, std::string> cases[] = {
      {"../../devices/dev-2/token", "..%2F..%2Fdevices%2Fdev-2%2Ftoken"},
      {"a/b", "a%2Fb"},
      {"k?admin=1", "k%3Fadmin%3D1"},
      {"k#frag", "k%23frag"},
      {"k 9%", "k%209%25"},
      {"k9-a_b.c~", "k9-a_b.c~"},
  };
  for (const auto& [id, segment] : cases) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(c->GetEncryptionKey(kCtx, id, 1).has_value());
    std::lock_guard lock(mu);
    ASSERT_FALSE(targets.empty());
    EXPECT_EQ(targets.back(), "/v1/drive/hosts/dev-1/encryption-keys/" + segment + "/versions/1");
  }
  const std::size_t sent = targets.size();
  for (std::string_view id : {".", ".."}) {
    auto refused = c->GetEncryptionKey(kCtx, id, 1);
    ASSERT_FALSE(refused.has_value()) << id;
    EXPECT_TRUE(refused.error().message().starts_with("xqs: encryption key: invalid keyID")) << refused.error().message();
  }
  EXPECT_EQ(targets.size(), sent);
}

TEST(CloudAPIClient, TavcoreAddressMustBeTrusted) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"http://127.0.0.1:8080", true}, {"http://localhost:1", true},    {"http://[::1]:99", true},
      {"https://10.0.0.5", true},      {"http://10.0.0.5:80", false},   {"ftp://localhost", false},
      {"localhost:80", false},          {"http://127.0.0.1.evil:1", false},
  };
  for (const auto& [addr, ok] : cases) {
    auto c = CloudAPIClient::New("", addr);
    EXPECT_EQ(c.has_value(), ok) << addr;
    if (!ok && !c) {
      EXPECT_TRUE(pellix::Is(c.error(), kErrTavcoreAddrUntrusted)) << addr;
    }
  }
}

TEST(SSEKeyCache, NullAndInvalidPairs) {
  EXPECT_FALSE(SSEKeyCache::Lookup(nullptr, "a", 1).has_value());
  EXPECT_EQ(SSEKeyCache::Len(nullptr), 0u);
  SSEKeyCache::Store(nullptr, nullptr);
  auto r = SSEKeyCache::Resolve(nullptr, kCtx, "a", 1, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "ssekey cache: nil cache");
  SSEKeyCache cache;
  cache.Store(SSEKeyMaterial{"", 1, "k", "", ""});
  cache.Store(SSEKeyMaterial{"a", 0, "k", "", ""});
  EXPECT_EQ(cache.Len(), 0u);
  auto bad = SSEKeyCache::Resolve(&cache, kCtx, "a", 0, nullptr);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "ssekey cache: invalid pair (keyID=\"a\" version=0)");
  auto invalid = SSEKeyCache::Resolve(&cache, kCtx, "a", 1, [](const pellix::Context&) {
    return pellix::Result<std::optional<SSEKeyMaterial>>(SSEKeyMaterial{"a", 0, "k", "", ""});
  });
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message(), "ssekey cache: loader returned invalid material");
}

TEST(Errors, UnreachableAndTransient) {
  EXPECT_FALSE(IsCloudUnreachable(MakeCloudStorageError(429, "slow down")));
  EXPECT_TRUE(IsCloudUnreachable(MakeCloudStorageError(0, "broken")));
  EXPECT_TRUE(IsCloudUnreachable(MakeCloudStorageError(503, "busy")));
  EXPECT_FALSE(IsCloudUnreachable(MakeCloudStorageError(404, "gone")));
  EXPECT_TRUE(IsCloudUnreachable(pellix::Wrap(pellix::Error(pellix::kDeadlineExceeded), "x")));
  EXPECT_TRUE(IsCloudUnreachable(MakeNetError(NetFaultKind::kConnectionRefused, "refused")));
  EXPECT_FALSE(IsCloudUnreachable(MakeNetError(NetFaultKind::kOther, "tls")));
  EXPECT_FALSE(IsCloudUnreachable(pellix::Error("plain")));
  EXPECT_TRUE((CloudStorageError{429, ""}.IsTransient()));
  EXPECT_FALSE((CloudStorageError{404, ""}.IsTransient()));
  EXPECT_EQ(MakeCloudStorageError(404, "x").message(), "cloud storage: HTTP 404: x");
  auto expired = MakeSubscriptionExpiredError({.expired_at = "2026-01-01", .reason = "r"});
  EXPECT_TRUE(pellix::Is(expired, kErrSubscriptionExpired));
  EXPECT_EQ(expired.message(), "xqs: subscription expired");
  ASSERT_NE(AsSubscriptionExpiredErr(expired), nullptr);
  EXPECT_EQ(AccessStatusError("suspended"), &kErrDeviceSuspended);
  EXPECT_EQ(AccessStatusError("active"), nullptr);
}

TEST(Metadata, ItemsOfTheCloudCopy) {
  auto m = ItemObjectMetadata(7, "file", -1);
  EXPECT_EQ(m, (ObjectMetadata{{"item-version", "7"}, {"item-type", "file"}, {"item-data-size", "-1"}}));
  const auto t = std::chrono::sys_days(std::chrono::year(2026) / 3 / 4) + std::chrono::hours(5) + std::chrono::milliseconds(1500);
  auto d = DeletedItemObjectMetadata(2, "folder", t);
  EXPECT_EQ(d.at("item-deleted-at"), "2026-03-04T05:00:01Z");
  EXPECT_EQ(d.at("item-deleted"), "true");
}

}  // namespace
}  // namespace tavix::xqs
