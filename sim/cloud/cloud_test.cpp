// The cloud stand-in as the daemon's own clients meet it: the cloud-storage API client
// reads a seeded host's subscription, credentials, settings and usage with the device
// token the console core hands out, and the lazy object-store client built from those
// credentials writes, lists and reads objects back; the stand-in refuses another device
// token, an unknown host, a signature made with another secret and a body that is not
// the one signed, and plays each armed fault.
#include <cstring>
#include <span>
#include <string>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/xqs/b2/b2.h"
#include "pkg/xqs/b2/s3wire.h"
#include "pkg/xqs/xqs.h"
#include "sim/testing/sim.h"

namespace tavsim::cloud {
namespace {

namespace json = boost::json;
namespace xqs = tavix::xqs;
namespace b2 = tavix::xqs::b2;
using ::testing::HasSubstr;

// One background context serves all the calls; it is const and shared, so a test that needs a
// deadline or a cancel should make its own.
const pellix::Context kCtx = pellix::Context::Background();

// A seekable reader over a string in memory, so an upload can take its bytes from a test literal.
// Read counts on pos_ staying between 0 and data_.size(), because the subtraction there is
// unsigned, and Seek stores the position it is given, so callers must keep within the text.
class Source final : public xqs::ReadSeeker {
 public:
  explicit Source(std::string data) : data_(std::move(data)) {}
  // Copies as much as fits in buf and moves on by that much. At the end of the text it returns 0
  // without an error, the same end mark that Download looks for.
  pellix::Result<std::size_t> Read(std::span<std::byte> buf) override {
    const std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // The origin is added to a signed offset: with 10 bytes of data, an offset of -3 from the end
  // gives 10 - 3 = 7, and the next Read can return the last 3 bytes.
  pellix::Result<std::int64_t> Seek(std::int64_t off, tavix::eta::Whence w) override {
    const auto base = w == tavix::eta::Whence::kStart     ? 0
                      : w == tavix::eta::Whence::kCurrent ? static_cast<std::int64_t>(pos_)
                                                          : static_cast<std::int64_t>(data_.size());
    pos_ = static_cast<std::size_t>(base + off);
    return static_cast<std::int64_t>(pos_);
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Each test gets its own simulator with one seeded host, h1, and a console core that presents h1's
// token. Api and Store build a new client on each call, so a test that changes the identity or
// arms a fault can start with a client that holds nothing from before.
class CloudStandIn : public ::testing::Test {
 protected:
  // Both addresses are read from the running simulator, so this comes before any client is built.
  // The token given to cloud.seed must equal the one given to Console, or the cloud refuses h1.
  void SetUp() override {
    auto sim = tavsim::testing::Sim::Start();
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    auto info = sim_->Ctl({{"cmd", "cloud.info"}});
    ASSERT_TRUE(info) << info.error().message();
    root_ = std::string(info->at("root").as_string());
    auto core = sim_->Ctl({{"cmd", "tavcore.info"}});
    ASSERT_TRUE(core) << core.error().message();
    core_ = "http://" + std::string(core->at("host").as_string());
    auto seeded = sim_->Ctl({{"cmd", "cloud.seed"}, {"hostId", "h1"}, {"deviceToken", "tok-h1"}, {"quotaBytes", 1000000}});
    ASSERT_TRUE(seeded) << seeded.error().message();
    seed_ = *seeded;
    // A fatal assertion inside Console returns from Console alone; this wrapper is what ends SetUp
    // as well.
    ASSERT_NO_FATAL_FAILURE(Console("h1", "tok-h1"));
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, when sim_ can still be null.
    if (sim_) {
      EXPECT_TRUE(sim_->Stop());
    }
  }

  // The device identity the console core hands the clients.
  void Console(const std::string& id, const std::string& token) {
    auto set = sim_->Ctl({{"cmd", "tavcore.set"},
                          {"key", "cloudStatus"},
                          {"value", {{"deviceId", id}, {"deviceAuth", token}, {"env", "prd"}}}});
    ASSERT_TRUE(set) << set.error().message();
  }

  // Fatal assertions need a function that returns void, so a failure is recorded with EXPECT and
  // answered with null, which callers check. The loopback option is set because root_ is an
  // address on 127.0.0.1.
  std::shared_ptr<xqs::CloudAPIClient> Api() {
    auto api = xqs::CloudAPIClient::New(root_, core_, {.allow_loopback_store = true});
    EXPECT_TRUE(api) << api.error().message();
    return api ? *api : nullptr;
  }

  // No bucket, key id or secret is passed here, unlike in Direct: the lazy client has to get them
  // through api, so what it does depends on the credentials the cloud issues at that moment.
  std::unique_ptr<b2::LazyClient> Store(std::shared_ptr<xqs::CloudAPIClient> api) {
    return std::make_unique<b2::LazyClient>(
        std::move(api), b2::LazyConfig{.authorize_url = root_, .allow_loopback_api_url = true, .backoff_scale = 0.001},
        nullptr);
  }

  // A client of the store with the bucket's key id and the given secret.
  std::shared_ptr<b2::Client> Direct(const std::string& secret) {
    // All but the secret comes from the seed's answer, so with a wrong secret the key id and the
    // bucket still match and the secret is the one cause left for a refusal.
    auto c = b2::Client::New(b2::Config{.key_id = std::string(seed_.at("applicationKeyId").as_string()),
                                        .app_key = secret,
                                        .bucket_name = std::string(seed_.at("bucket").as_string()),
                                        .endpoint = root_,
                                        .key_prefix = std::string(seed_.at("prefix").as_string()),
                                        .authorize_url = root_,
                                        .allow_loopback_api_url = true,
                                        .backoff_scale = 0.001});
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  }

  // Reads in pieces of up to 4096 bytes until Read gives 0. The text is filled through a
  // reference, so bytes that came before a failure are still returned; check st before trusting
  // the result to be whole.
  std::string Download(xqs::CloudStorage& store, std::string_view key, pellix::Status* st) {
    std::string out;
    *st = store.DownloadTo(kCtx, key, [&](xqs::Reader& r) -> pellix::Status {
      std::array<std::byte, 4096> buf{};
      for (;;) {
        PX_ASSIGN_OR_RETURN(std::size_t n, r.Read(buf));
        if (n == 0) return pellix::Ok();
        out.append(reinterpret_cast<const char*>(buf.data()), n);
      }
    });
    return out;
  }

  // A failed command is recorded as a test failure and gives an empty array, so loops over the
  // result simply do not run.
  json::array Requests() {
    auto r = sim_->Ctl({{"cmd", "cloud.requests"}});
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->at("requests").as_array() : json::array{};
  }

  std::unique_ptr<tavsim::testing::Sim> sim_;
  std::string root_;
  std::string core_;
  // The answer of cloud.seed. Direct takes the bucket, prefix and key id from it; the secret is
  // not read from here but from GetCredentials.
  json::object seed_;
};

// Ties each answer back to SetUp: the quota is the 1000000 bytes that were seeded, nothing is used
// because nothing has been uploaded, and the endpoint is the cloud's own root, so API and store
// share one port.
TEST_F(CloudStandIn, TheApiAnswersTheSeededHost) {
  auto api = Api();
  ASSERT_TRUE(api);
  auto sub = api->GetSubscription(kCtx);
  ASSERT_TRUE(sub) << sub.error().message();
  EXPECT_TRUE((*sub)->is_active);
  EXPECT_EQ((*sub)->status, "subscribed");
  auto creds = api->GetCredentials(kCtx);
  ASSERT_TRUE(creds) << creds.error().message();
  EXPECT_EQ((*creds)->endpoint, root_);
  EXPECT_EQ((*creds)->prefix, "hosts/h1/");
  EXPECT_EQ((*creds)->application_key_id, seed_.at("applicationKeyId").as_string());
  EXPECT_EQ((*creds)->access_status, "active");
  EXPECT_EQ((*creds)->access_level, "read_write");
  auto usage = api->GetUsage(kCtx);
  ASSERT_TRUE(usage) << usage.error().message();
  EXPECT_EQ((*usage)->total_quota_bytes, 1000000);
  EXPECT_EQ((*usage)->total_used_bytes, 0);
  // Each call so far was made with h1's identity, so a record with another host, or none, means
  // the server lost track of who called.
  for (const auto& r : Requests()) EXPECT_EQ(r.at("host"), "h1") << json::serialize(r);
}

TEST_F(CloudStandIn, ObjectsWrittenThroughTheIssuedCredentialsComeBack) {
  auto api = Api();
  ASSERT_TRUE(api);
  auto store = Store(api);
  // The zero byte is appended as a char because a literal holding it would end there when
  // converted to a string. It and the bytes ff and fe show that no step treats the data as text.
  // The length is 5 + 1 + 27 = 33 bytes.
  std::string content = "alpha";
  content += '\0';
  content += "beta\nbytes of every kind \xff\xfe";
  Source src(content);
  // The space and the plus in the key check the URL encoding on both sides: a plus read as a
  // space, or an escape left undecoded, would change the stored name.
  ASSERT_TRUE(store->Upload(kCtx, "drivebackup/a b+c.txt", src, {{"mode", "644"}}));
  pellix::Status st;
  EXPECT_EQ(Download(*store, "drivebackup/a b+c.txt", &st), content);
  ASSERT_TRUE(st) << st.error().message();
  auto listed = store->ListCommonPrefixes(kCtx, "", "/");
  ASSERT_TRUE(listed) << listed.error().message();
  // The client gives back names relative to the host: the stored key begins with hosts/h1/, yet
  // neither that prefix nor the closing slash shows here.
  EXPECT_THAT(*listed, ::testing::ElementsAre("drivebackup"));

  // The control command sees the store's full keys, which proves that the client put the host's
  // prefix in front of the name.
  auto objects = sim_->Ctl({{"cmd", "cloud.objects"}, {"prefix", "hosts/h1/"}});
  ASSERT_TRUE(objects) << objects.error().message();
  ASSERT_EQ(objects->at("objects").as_array().size(), 1u) << json::serialize(*objects);
  EXPECT_EQ(objects->at("objects").as_array()[0].at("key"), "hosts/h1/drivebackup/a b+c.txt");
  auto object = sim_->Ctl({{"cmd", "cloud.object"}, {"key", "hosts/h1/drivebackup/a b+c.txt"}});
  ASSERT_TRUE(object) << object.error().message();
  EXPECT_EQ(object->at("data").as_string(), b2::Base64(content));
  EXPECT_EQ(object->at("meta").at("mode"), "644");
  // One altered byte: the same size and metadata, other bytes; a reader's hash check is
  // what notices.
  auto altered = sim_->Ctl({{"cmd", "cloud.corrupt"}, {"key", "hosts/h1/drivebackup/a b+c.txt"}, {"offset", 2}});
  ASSERT_TRUE(altered) << altered.error().message();
  EXPECT_EQ(altered->at("offset").as_int64(), 2);
  std::string want = content;
  // The altered byte has its lowest bit flipped: offset 2 of alpha is p (0x70), which becomes q
  // (0x71). Flipping twice restores it, which is how the bytes are put back below.
  want[2] = static_cast<char>(want[2] ^ 0x01);
  EXPECT_EQ(Download(*store, "drivebackup/a b+c.txt", &st), want);
  auto again = sim_->Ctl({{"cmd", "cloud.object"}, {"key", "hosts/h1/drivebackup/a b+c.txt"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->at("size").as_int64(), static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(again->at("meta").at("mode"), "644");
  // Without an offset the middle byte is taken: 33 / 2 = 16. This is a second altered byte, so two
  // commands are needed later to restore the content.
  auto middle = sim_->Ctl({{"cmd", "cloud.corrupt"}, {"key", "hosts/h1/drivebackup/a b+c.txt"}});
  ASSERT_TRUE(middle);
  EXPECT_EQ(middle->at("offset").as_int64(), static_cast<std::int64_t>(content.size() / 2));
  // Offset 1000 lies past the 33 bytes, and the next key does not exist; both must be refused, not
  // clipped or ignored.
  EXPECT_FALSE(sim_->Ctl({{"cmd", "cloud.corrupt"}, {"key", "hosts/h1/drivebackup/a b+c.txt"}, {"offset", 1000}}));
  EXPECT_FALSE(sim_->Ctl({{"cmd", "cloud.corrupt"}, {"key", "nosuch"}}));
  // Put the bytes back for what follows.
  (void)sim_->Ctl({{"cmd", "cloud.corrupt"}, {"key", "hosts/h1/drivebackup/a b+c.txt"}, {"offset", 2}});
  (void)sim_->Ctl({{"cmd", "cloud.corrupt"}, {"key", "hosts/h1/drivebackup/a b+c.txt"}});
  // The usage counts what the host stored.
  api->InvalidateCache();
  auto usage = api->GetUsage(kCtx);
  ASSERT_TRUE(usage) << usage.error().message();
  EXPECT_EQ((*usage)->host_used_bytes, static_cast<std::int64_t>(content.size()));
}

// Keeps two refusals apart: a known host with a wrong token is unauthorized, while a host that was
// never seeded is not found, even with a token that is valid for h1.
TEST_F(CloudStandIn, AnotherDeviceTokenOrAnUnknownHostIsRefused) {
  struct Case {
    std::string id, token;
    const pellix::Sentinel* want;
  };
  const std::vector<Case> cases{{"h1", "tok-other", &xqs::kErrUnauthorized}, {"h2", "tok-h1", &xqs::kErrHostNotFound}};
  for (const auto& c : cases) {
    // The identity is changed at the console core, not in the client, so it has to be set before
    // the new client makes its first call.
    ASSERT_NO_FATAL_FAILURE(Console(c.id, c.token));
    auto api = Api();
    ASSERT_TRUE(api);
    auto creds = api->GetCredentials(kCtx);
    ASSERT_FALSE(creds) << c.id;
    EXPECT_TRUE(pellix::Is(creds.error(), *c.want)) << c.id << ": " << creds.error().message();
  }
}

// Both clients use the same key id and the same object name and differ in the secret alone, so the
// refusal and the success can be compared directly.
TEST_F(CloudStandIn, OnlyRequestsSignedWithTheIssuedSecretReachTheStore) {
  auto api = Api();
  ASSERT_TRUE(api);
  auto creds = api->GetCredentials(kCtx);
  ASSERT_TRUE(creds) << creds.error().message();
  Source a("one");
  auto wrong = Direct("not-the-secret");
  ASSERT_TRUE(wrong);
  auto refused = wrong->Upload(kCtx, "x", a, {});
  ASSERT_FALSE(refused);
  auto right = Direct((*creds)->application_key);
  ASSERT_TRUE(right);
  Source b("two");
  EXPECT_TRUE(right->Upload(kCtx, "x", b, {}));
  auto objects = sim_->Ctl({{"cmd", "cloud.objects"}});
  ASSERT_TRUE(objects);
  ASSERT_EQ(objects->at("objects").as_array().size(), 1u);
  EXPECT_EQ(objects->at("objects").as_array()[0].at("size"), 3);
  bool saw_mismatch = false;
  // Either status counts, since the store answers a bad key with 401 when it authorizes an account
  // and a bad signature with 403.
  for (const auto& r : Requests()) saw_mismatch = saw_mismatch || r.at("status") == 401 || r.at("status") == 403;
  EXPECT_TRUE(saw_mismatch);
}

// Runs each fault against new clients and clears it before the next, so no fault or cached
// credential carries over into another case.
TEST_F(CloudStandIn, FaultsPlayAsArmed) {
  struct Case {
    std::string fault;
    // A fatal assertion in a check leaves that lambda only; the loop goes on to clear the fault
    // and run the other cases.
    std::function<void(xqs::CloudAPIClient&, xqs::CloudStorage&)> check;
  };
  const std::vector<Case> cases{
      {"credentialsRefused",
       [](xqs::CloudAPIClient& api, xqs::CloudStorage&) {
         auto creds = api.GetCredentials(kCtx);
         ASSERT_FALSE(creds);
         EXPECT_TRUE(pellix::Is(creds.error(), xqs::kErrUnauthorized)) << creds.error().message();
       }},
      {"quotaExceeded",
       [](xqs::CloudAPIClient& api, xqs::CloudStorage& store) {
         auto creds = api.GetCredentials(kCtx);
         ASSERT_TRUE(creds) << creds.error().message();
         EXPECT_EQ((*creds)->access_status, "quota_exceeded");
         EXPECT_EQ((*creds)->access_level, "read_only");
         Source src("x");
         auto up = store.Upload(kCtx, "y", src, {});
         ASSERT_FALSE(up);
         auto usage = api.GetUsage(kCtx);
         ASSERT_TRUE(usage);
         // The fault shows in the figures too: usage is reported as equal to the quota, so a
         // client that looks at usage first reaches the same conclusion.
         EXPECT_EQ((*usage)->total_used_bytes, (*usage)->total_quota_bytes);
       }},
      {"keyRefused",
       [](xqs::CloudAPIClient&, xqs::CloudStorage& store) {
         Source src("x");
         auto up = store.Upload(kCtx, "y", src, {});
         ASSERT_FALSE(up);
         EXPECT_THAT(up.error().message(), HasSubstr("403"));
       }},
      {"storeUnreachable",
       [](xqs::CloudAPIClient&, xqs::CloudStorage& store) {
         auto st = store.StatObject(kCtx, "y");
         ASSERT_FALSE(st);
         // No object y exists, so a plain not-found error would also fail the call; the check on
         // the kind of error is what proves the store could not be reached.
         EXPECT_TRUE(xqs::IsCloudUnreachable(st.error())) << st.error().message();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    auto armed = sim_->Ctl({{"cmd", "cloud.fault"}, {"fault", c.fault}});
    ASSERT_TRUE(armed) << armed.error().message();
    auto api = Api();
    ASSERT_TRUE(api);
    auto store = Store(api);
    c.check(*api, *store);
    ASSERT_TRUE(sim_->Ctl({{"cmd", "cloud.fault"}, {"fault", "none"}}));
  }
  // Cleared, the same calls pass.
  auto api = Api();
  auto store = Store(api);
  Source src("x");
  EXPECT_TRUE(store->Upload(kCtx, "y", src, {}));
}

// Covers an unknown fault name, a missing host id, a host id with a slash (which would add a level
// to the key prefix hosts/h1/), an empty token and an unknown object key.
TEST_F(CloudStandIn, BadCommandsAreRefused) {
  const std::vector<json::object> cases{
      {{"cmd", "cloud.fault"}, {"fault", "meteor"}},
      {{"cmd", "cloud.seed"}, {"deviceToken", "t"}},
      {{"cmd", "cloud.seed"}, {"hostId", "a/b"}, {"deviceToken", "t"}},
      {{"cmd", "cloud.seed"}, {"hostId", "h3"}, {"deviceToken", ""}},
      {{"cmd", "cloud.object"}, {"key", "nosuch"}},
  };
  for (const auto& c : cases) EXPECT_FALSE(sim_->Ctl(c)) << json::serialize(c);
}

}  // namespace
}  // namespace tavsim::cloud
