#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <thread>

#include "pkg/xqs/b2/b2.h"
#include "pkg/xqs/b2/s3wire.h"
#include "pkg/xqs/b2/standin_test.h"
#include "pkg/xqs/nettrace/nettrace.h"

namespace tavix::xqs::b2 {
namespace {

using testing::RawRequest;
using testing::Reply;
using testing::StoreStandIn;

const pellix::Context kCtx = pellix::Context::Background();
const std::string kKeyA(32, 'a');
const std::string kKeyB(32, 'b');

// A seekable reader over a string.
class StringSource final : public ReadSeeker {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  pellix::Result<std::size_t> Read(std::span<std::byte> buf) override {
    const std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  pellix::Result<std::int64_t> Seek(std::int64_t off, Whence w) override {
    std::int64_t base = w == Whence::kStart ? 0 : w == Whence::kCurrent ? static_cast<std::int64_t>(pos_)
                                                                         : static_cast<std::int64_t>(data_.size());
    pos_ = static_cast<std::size_t>(base + off);
    return static_cast<std::int64_t>(pos_);
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

std::string ReadAllOf(Reader& r, pellix::Status* st = nullptr) {
  std::string out;
  std::array<std::byte, 4096> buf{};
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      if (st) *st = pellix::Fail(n.error());
      return out;
    }
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

Config BaseConfig(const StoreStandIn& store) {
  return Config{.key_id = "kid",
                .app_key = "secret",
                .bucket_name = "bkt",
                .endpoint = store.URL(),
                .key_prefix = "pre/",
                .sse_key = kKeyA,
                .authorize_url = store.URL(),
                .allow_loopback_api_url = true,
                .backoff_scale = 0.001};
}

std::shared_ptr<Client> NewClient(const Config& cfg) {
  auto c = Client::New(cfg);
  EXPECT_TRUE(c.has_value()) << c.error().message();
  return *c;
}

std::string MD5Of(const std::string& key) { return Base64(MD5(key)); }

TEST(B2Config, NewValidates) {
  struct Case {
    std::function<void(Config&)> change;
    std::string want;
  };
  StoreStandIn store;
  const std::vector<Case> cases{
      {[](Config& c) { c.key_id.clear(); }, "b2: KeyID must not be empty"},
      {[](Config& c) { c.app_key.clear(); }, "b2: AppKey must not be empty"},
      {[](Config& c) { c.bucket_name.clear(); }, "b2: BucketName must not be empty"},
      {[](Config& c) { c.endpoint.clear(); }, "b2: Endpoint must not be empty"},
      {[](Config& c) { c.key_prefix = "pre"; }, "b2: KeyPrefix must end with '/' (got \"pre\")"},
      {[](Config& c) { c.sse_algorithm = "aws:kms"; }, "b2: SSE-C algorithm \"aws:kms\" not supported (only AES256)"},
      {[](Config& c) { c.sse_key_md5 = "bm90IHRoZSBzdW0="; },
       "b2: SSE-C key MD5 mismatch (cloud-supplied checksum does not match the supplied key — likely cloud-side rotation "
       "or supply-chain drift)"},
      {[](Config& c) { c.sse_key = "short"; },
       "b2: SSE-C key must be 32 raw bytes or a base64 encoding of 32 bytes (input len=5, base64 decode err=illegal "
       "base64 data)"},
  };
  for (const auto& tc : cases) {
    Config cfg = BaseConfig(store);
    tc.change(cfg);
    auto c = Client::New(cfg);
    ASSERT_FALSE(c.has_value()) << tc.want;
    EXPECT_EQ(c.error().message(), tc.want);
  }
  Config ok = BaseConfig(store);
  ok.key_prefix = "";
  ok.sse_key_md5 = MD5Of(kKeyA);
  EXPECT_TRUE(Client::New(ok).has_value());
}

TEST(B2Config, DecodeSSEKey) {
  const std::string b64 = Base64(kKeyB);
  ASSERT_EQ(b64.size(), 44u);
  EXPECT_EQ(*DecodeSSEKey(b64), kKeyB);
  EXPECT_EQ(*DecodeSSEKey(kKeyA), kKeyA);
  const std::string b64_of_24 = Base64(std::string(24, 'x'));
  ASSERT_EQ(b64_of_24.size(), 32u);
  EXPECT_EQ(*DecodeSSEKey(b64_of_24), b64_of_24);  // used raw
  EXPECT_FALSE(DecodeSSEKey(std::string(31, 'a')).has_value());
}

TEST(B2Objects, UploadStatDownloadListDelete) {
  StoreStandIn store;
  Config cfg = BaseConfig(store);
  cfg.upload_metadata = {{"encrypted-key-id", "k1"}, {"owner", "required"}};
  auto c = NewClient(cfg);
  StringSource src("hello, cloud");
  ASSERT_TRUE(c->Upload(kCtx, "tasks/t1/blob", src, {{"content-sha256", "abc"}, {"owner", "caller"}}).has_value());
  {
    std::lock_guard lock(store.mu);
    const auto& v = store.objects.at("pre/tasks/t1/blob").back();
    EXPECT_EQ(v.data, "hello, cloud");
    EXPECT_EQ(v.key_md5, MD5Of(kKeyA));
    EXPECT_EQ(v.meta.at("owner"), "required");  // required metadata wins
    EXPECT_EQ(v.meta.at("content-sha256"), "abc");
  }
  auto st = c->StatObject(kCtx, "tasks/t1/blob");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(st->found);
  EXPECT_EQ(st->info.size, 12);
  EXPECT_EQ(st->info.key, "tasks/t1/blob");
  EXPECT_EQ(st->info.file_info.at("content-sha256"), "abc");

  std::string got;
  ASSERT_TRUE(c->DownloadTo(kCtx, "tasks/t1/blob", [&](Reader& r) {
                 got = ReadAllOf(r);
                 return pellix::Ok();
               }).has_value());
  EXPECT_EQ(got, "hello, cloud");
  ASSERT_TRUE(c->DownloadRangeTo(kCtx, "tasks/t1/blob", 7, 5, [&](Reader& r) {
                 got = ReadAllOf(r);
                 return pellix::Ok();
               }).has_value());
  EXPECT_EQ(got, "cloud");

  const auto before = store.server.requests().size();
  for (auto [off, len] : {std::pair<std::int64_t, std::int64_t>{0, 0}, {-1, 5}}) {
    auto bad = c->DownloadRangeTo(kCtx, "k", off, len, [](Reader&) { return pellix::Ok(); });
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), fmt::format("b2: download range \"k\": invalid range offset={} length={}", off, len));
  }
  EXPECT_EQ(store.server.requests().size(), before);

  auto missing = c->StatObject(kCtx, "tasks/none");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->found);

  store.Put("pre/drivebackup/tasks/a/config.json", "1", {}, MD5Of(kKeyA));
  store.Put("pre/drivebackup/tasks/a/x", "1", {}, MD5Of(kKeyA));
  store.Put("pre/drivebackup/tasks/b/config.json", "1", {}, MD5Of(kKeyA));
  store.Put("pre/drivebackup/tasks/file", "1", {}, MD5Of(kKeyA));
  auto names = c->ListCommonPrefixes(kCtx, "drivebackup/tasks/", "/");
  ASSERT_TRUE(names.has_value()) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));

  // Two versions of a key, and a key that begins with its name.
  store.Put("pre/dup", "1", {}, MD5Of(kKeyA));
  store.Put("pre/dup", "2", {}, MD5Of(kKeyA));
  store.Put("pre/dup-longer", "3", {}, MD5Of(kKeyA));
  ASSERT_TRUE(c->DeleteObject(kCtx, "dup").has_value());
  {
    std::lock_guard lock(store.mu);
    EXPECT_FALSE(store.objects.contains("pre/dup"));
    EXPECT_TRUE(store.objects.contains("pre/dup-longer"));
  }
  ASSERT_TRUE(c->DeleteObject(kCtx, "never-there").has_value());
  ASSERT_TRUE(c->DeletePrefix(kCtx, "drivebackup/").has_value());
  {
    std::lock_guard lock(store.mu);
    for (const auto& [k, v] : store.objects) EXPECT_FALSE(k.starts_with("pre/drivebackup/")) << k;
  }
}

TEST(B2Objects, CopyObject) {
  StoreStandIn store;
  auto c = NewClient(BaseConfig(store));
  ASSERT_TRUE(c->CopyObject(kCtx, "missing", "dst", 10).has_value());
  ASSERT_TRUE(c->CopyObject(kCtx, "missing", "dst", -1).has_value());
  {
    std::lock_guard lock(store.mu);
    EXPECT_FALSE(store.objects.contains("pre/dst"));
  }
  store.Put("pre/src", "payload", {}, MD5Of(kKeyA));
  ASSERT_TRUE(c->CopyObject(kCtx, "src", "dst", -1).has_value());
  std::lock_guard lock(store.mu);
  EXPECT_EQ(store.objects.at("pre/dst").back().data, "payload");
}

TEST(B2Objects, NativeListingPagesAndFileInfo) {
  StoreStandIn store;
  store.native_page_cap = 2;
  for (int i = 0; i < 5; ++i) store.Put(fmt::format("pre/snap/o{}", i), "x", {{"k", std::to_string(i)}});
  store.Put("pre/snap/deeper/o9", "x");
  auto c = NewClient(BaseConfig(store));
  std::vector<std::string> keys;
  ASSERT_TRUE(c->ListPrefixWithMetadata(kCtx, "snap/", [&](const ObjectInfo& o) {
                 if (o.key.ends_with("/")) {  // the one entry of what lies deeper
                   keys.push_back(o.key);
                   return pellix::Ok();
                 }
                 keys.push_back(o.key + "=" + o.file_info.at("k"));
                 EXPECT_EQ(o.size, 1);
                 EXPECT_GT(o.upload_timestamp_ms, 0);
                 return pellix::Ok();
               }).has_value());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"snap/deeper/", "snap/o0=0", "snap/o1=1", "snap/o2=2", "snap/o3=3", "snap/o4=4"}));
  EXPECT_EQ(store.native_pages.load(), 3);
  EXPECT_EQ(store.authorizations.load(), 1);

  // A callback error stops the listing and comes back unchanged.
  auto stop = c->ListPrefixWithMetadata(kCtx, "snap/", [](const ObjectInfo&) { return pellix::Fail(kStopListing); });
  ASSERT_FALSE(stop.has_value());
  EXPECT_TRUE(pellix::Is(stop.error(), kStopListing));
}

TEST(B2Objects, NativeListing401ReauthorisesAndContinues) {
  StoreStandIn store;
  store.native_page_cap = 1;
  store.Put("pre/a", "x");
  store.Put("pre/b", "x");
  std::atomic<int> lists{0};
  store.intercept = [&](const RawRequest& r) -> std::optional<std::string> {
    if (r.target.ends_with("b2_list_file_names") && ++lists == 2) return Reply(401, "{}");
    return std::nullopt;
  };
  auto c = NewClient(BaseConfig(store));
  std::vector<std::string> keys;
  ASSERT_TRUE(c->ListPrefixWithMetadata(kCtx, "", [&](const ObjectInfo& o) {
                 keys.push_back(o.key);
                 return pellix::Ok();
               }).has_value());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(store.authorizations.load(), 2);
}

TEST(B2Objects, LyingAnswersAreErrorsNotData) {
  StoreStandIn store;
  auto c = NewClient(BaseConfig(store));
  struct Case {
    std::string match;
    std::string answer;
    std::function<pellix::Status()> call;
  };
  const std::vector<Case> cases{
      {"list-type", Reply(200, "<NotAListing/>"),
       [&] { return pellix::Status(c->ListCommonPrefixes(kCtx, "", "/").has_value() ? pellix::Ok() : pellix::Failf("x")); }},
      {"versions", Reply(200, "<ListVersionsResult><IsTruncated>true</IsTruncated></ListVersionsResult>"),
       [&] { return c->DeleteObject(kCtx, "k"); }},
      {"b2_list_file_names", Reply(200, R"({"files":[{"fileName":7}]})"),
       [&] { return c->ListPrefixWithMetadata(kCtx, "", [](const ObjectInfo&) { return pellix::Ok(); }); }},
      {"b2_list_file_names", Reply(200, R"({"files":[],"nextFileName":""})"),
       [&] { return c->ListPrefixWithMetadata(kCtx, "", [](const ObjectInfo&) { return pellix::Ok(); }); }},
  };
  for (const auto& tc : cases) {
    store.intercept = [&](const RawRequest& r) -> std::optional<std::string> {
      if (r.target.find(tc.match) != std::string::npos) return tc.answer;
      return std::nullopt;
    };
    EXPECT_FALSE(tc.call().has_value()) << tc.match << " " << tc.answer;
  }
}

TEST(B2Retries, TransientFailuresAreRetriedFinalOnesAreNot) {
  StoreStandIn store;
  auto c = NewClient(BaseConfig(store));
  std::atomic<int> puts{0};
  store.intercept = [&](const RawRequest& r) -> std::optional<std::string> {
    if (r.method == "PUT" && ++puts <= 2) return StoreStandIn::Err(503, "ServiceUnavailable");
    return std::nullopt;
  };
  StringSource src("data");
  ASSERT_TRUE(c->Upload(kCtx, "k", src, {}).has_value());
  EXPECT_EQ(puts.load(), 3);

  puts = 0;
  store.intercept = [&](const RawRequest& r) -> std::optional<std::string> {
    if (r.method == "PUT") {
      ++puts;
      return StoreStandIn::Err(429, "TooManyRequests");
    }
    return std::nullopt;
  };
  auto st = c->Upload(kCtx, "k", src, {});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(puts.load(), 4);
  const auto* cs = AsCloudStorageError(st.error());
  ASSERT_NE(cs, nullptr);
  EXPECT_EQ(cs->status_code, 429);
  EXPECT_TRUE(cs->message.starts_with("b2: upload \"k\": ")) << cs->message;

  std::atomic<int> gets{0};
  store.intercept = [&](const RawRequest& r) -> std::optional<std::string> {
    if (r.method == "GET") {
      ++gets;
      return StoreStandIn::Err(400, "BadRequest");
    }
    return std::nullopt;
  };
  EXPECT_FALSE(c->DownloadTo(kCtx, "k", [](Reader&) { return pellix::Ok(); }).has_value());
  EXPECT_EQ(gets.load(), 1);
}

TEST(B2Retries, PeerVanishingMidDownloadIsRetriedFromTheStart) {
  StoreStandIn store;
  store.Put("pre/big", std::string(100000, 'z'), {}, MD5Of(kKeyA));
  std::atomic<int> gets{0};
  store.intercept = [&](const RawRequest& r) -> std::optional<std::string> {
    if (r.method == "GET" && ++gets == 1) {
      // Announces 100000 bytes, sends 1000, hangs up.
      return "HTTP/1.1 200 X\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n" + std::string(1000, 'z');
    }
    return std::nullopt;
  };
  auto c = NewClient(BaseConfig(store));
  int calls = 0;
  std::string got;
  auto st = c->DownloadTo(kCtx, "big", [&](Reader& r) {
    ++calls;
    pellix::Status read = pellix::Ok();
    got = ReadAllOf(r, &read);
    return read;
  });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(got.size(), 100000u);
}

TEST(B2Retries, RangeAnswersMustHoldTheAskedBytes) {
  StoreStandIn store;
  store.Put("pre/r", "0123456789abcdef", {}, MD5Of(kKeyA));
  auto c = NewClient(BaseConfig(store));
  auto raw = [](int status, const std::string& headers, const std::string& body) {
    return fmt::format("HTTP/1.1 {} X\r\n{}Connection: close\r\n\r\n{}", status, headers, body);
  };
  // Each a wrong answer to the request for bytes 10-14 ("abcde").
  struct Case {
    std::string name;
    std::string answer;
    std::string want;  // in the error
  };
  const std::vector<Case> cases{
      {"range ignored", raw(200, "Content-Length: 16\r\n", "0123456789abcdef"),
       "b2: download \"r\": range 10-14 answered with HTTP 200, not a partial answer"},
      {"range ignored, no length", raw(200, "", "0123456789abcdef"), "answered with HTTP 200, not a partial answer"},
      {"partial without Content-Range", raw(206, "Content-Length: 5\r\n", "01234"),
       "b2: download \"r\": range 10-14 answered with Content-Range \"\""},
      {"partial from another offset", raw(206, "Content-Range: bytes 0-4/16\r\nContent-Length: 5\r\n", "01234"),
       "answered with Content-Range \"bytes 0-4/16\""},
      {"partial longer than asked", raw(206, "Content-Range: bytes 10-15/16\r\nContent-Length: 6\r\n", "abcdef"),
       "answered with Content-Range \"bytes 10-15/16\""},
      {"partial range backwards", raw(206, "Content-Range: bytes 10-9/16\r\nContent-Length: 0\r\n", ""),
       "answered with Content-Range \"bytes 10-9/16\""},
      {"partial range unreadable", raw(206, "Content-Range: bytes ten-14/16\r\nContent-Length: 5\r\n", "abcde"),
       "answered with Content-Range \"bytes ten-14/16\""},
      {"length and range disagree", raw(206, "Content-Range: bytes 10-14/16\r\nContent-Length: 6\r\n", "abcdef"),
       "range 10-14 answered with 6 bytes for a Content-Range of 5"},
      {"body runs past the range", raw(206, "Content-Range: bytes 10-14/16\r\n", "abcdef"), "answer longer than its 5 bytes"},
  };
  for (const auto& tc : cases) {
    std::atomic<int> gets{0};
    store.intercept = [&](const RawRequest& r) -> std::optional<std::string> {
      if (r.method != "GET") return std::nullopt;
      ++gets;
      return tc.answer;
    };
    std::vector<std::string> accepted;  // bodies the consumer read to their end
    auto st = c->DownloadRangeTo(kCtx, "r", 10, 5, [&](Reader& r) {
      pellix::Status read = pellix::Ok();
      std::string got = ReadAllOf(r, &read);
      if (read) accepted.push_back(got);
      return read;
    });
    ASSERT_FALSE(st.has_value()) << tc.name;
    EXPECT_TRUE(accepted.empty()) << tc.name << ": " << accepted.front();
    EXPECT_EQ(gets.load(), 4) << tc.name;  // a transient failure: retried
    const auto* cs = AsCloudStorageError(st.error());
    ASSERT_NE(cs, nullptr) << tc.name << ": " << st.error().message();
    EXPECT_TRUE(cs->IsTransient()) << tc.name;
    EXPECT_NE(cs->message.find(tc.want), std::string::npos) << tc.name << ": " << cs->message;
  }

  // A store that ignores the range once and then answers it: the retry gets the right bytes.
  std::atomic<int> gets{0};
  store.intercept = [&](const RawRequest& r) -> std::optional<std::string> {
    if (r.method == "GET" && ++gets == 1) return raw(200, "Content-Length: 16\r\n", "0123456789abcdef");
    return std::nullopt;
  };
  std::string got;
  auto st = c->DownloadRangeTo(kCtx, "r", 10, 5, [&](Reader& r) {
    pellix::Status read = pellix::Ok();
    got = ReadAllOf(r, &read);
    return read;
  });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(got, "abcde");
  EXPECT_EQ(gets.load(), 2);

  // A range that runs past the end of the object gets the bytes there are.
  store.intercept = nullptr;
  ASSERT_TRUE(c->DownloadRangeTo(kCtx, "r", 14, 10, [&](Reader& r) {
                 got = ReadAllOf(r);
                 return pellix::Ok();
               }).has_value());
  EXPECT_EQ(got, "ef");
}

TEST(B2Retries, ConsumerErrorsAreReturnedUnchanged) {
  StoreStandIn store;
  store.Put("pre/k", "abc", {}, MD5Of(kKeyA));
  auto c = NewClient(BaseConfig(store));
  static const pellix::Sentinel kMine{"consumer refused"};
  auto st = c->DownloadTo(kCtx, "k", [](Reader&) { return pellix::Fail(kMine); });
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(pellix::Is(st.error(), kMine));
}

TEST(B2Credentials, RefreshAfterRejectionThenAccessErrors) {
  StoreStandIn store;
  store.accepted_key_id = "k2";
  std::atomic<int> refreshes{0};
  std::string next_key = "k2";
  std::string status = "active";
  Config cfg = BaseConfig(store);
  cfg.credentials_refresher = [&](const pellix::Context&) -> pellix::Result<CredentialsMaterial> {
    ++refreshes;
    return CredentialsMaterial{.key_id = next_key, .app_key = "secret", .access_status = status};
  };
  auto c = NewClient(cfg);
  StringSource src("x");
  ASSERT_TRUE(c->Upload(kCtx, "k", src, {}).has_value());
  EXPECT_EQ(refreshes.load(), 1);
  // Inside the 5-second gap a refresh succeeds without asking.
  ASSERT_TRUE(c->RefreshCredentials(kCtx).has_value());
  EXPECT_EQ(refreshes.load(), 1);

  c->ResetRefreshThrottle();
  store.accepted_key_id = "k3";
  status = "quota_exceeded";
  auto st = c->Upload(kCtx, "k", src, {});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(pellix::Is(st.error(), kErrQuotaExceeded)) << st.error().message();
  EXPECT_EQ(st.error().message(), "b2: upload \"k\": auth rejected after refresh: xqs: quota exceeded");
  EXPECT_EQ(c->AccessStatus(), "quota_exceeded");
}

TEST(B2Credentials, FailedRefreshesBackOff) {
  StoreStandIn store;
  std::atomic<int> calls{0};
  Config cfg = BaseConfig(store);
  cfg.credentials_refresher = [&](const pellix::Context&) -> pellix::Result<CredentialsMaterial> {
    ++calls;
    return pellix::Failf("cloud says no");
  };
  auto c = NewClient(cfg);
  EXPECT_FALSE(c->RefreshCredentials(kCtx).has_value());
  EXPECT_FALSE(c->RefreshCredentials(kCtx).has_value());  // inside the gap: the last error, no call
  EXPECT_EQ(calls.load(), 1);
}

TEST(B2Credentials, NamespaceChangeRebuildsTheTarget) {
  StoreStandIn store;
  Config cfg = BaseConfig(store);
  cfg.credentials_refresher = [&](const pellix::Context&) -> pellix::Result<CredentialsMaterial> {
    return CredentialsMaterial{.key_id = "kid", .app_key = "secret", .key_prefix = "moved/"};
  };
  auto c = NewClient(cfg);
  ASSERT_TRUE(c->RefreshCredentials(kCtx).has_value());
  StringSource src("x");
  ASSERT_TRUE(c->Upload(kCtx, "k", src, {}).has_value());
  std::lock_guard lock(store.mu);
  EXPECT_TRUE(store.objects.contains("moved/k"));

  Config bad = BaseConfig(store);
  bad.credentials_refresher = [&](const pellix::Context&) -> pellix::Result<CredentialsMaterial> {
    return CredentialsMaterial{.key_id = "kid", .app_key = "secret", .key_prefix = "noslash"};
  };
  auto c2 = NewClient(bad);
  auto st = c2->RefreshCredentials(kCtx);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "b2: refreshed KeyPrefix must end with '/' (got \"noslash\")");
}

TEST(B2Encryption, OlderKeyIsFoundThroughTheObjectsFileInfo) {
  StoreStandIn store;
  store.Put("pre/old", "written with key B", {{"encrypted-key-id", "kB"}, {"encrypted-key-version", "1"}}, MD5Of(kKeyB));
  Config cfg = BaseConfig(store);
  std::atomic<int> resolutions{0};
  cfg.sse_key_resolver = [&](const pellix::Context&, const std::map<std::string, std::string>& info)
      -> pellix::Result<std::optional<std::string>> {
    ++resolutions;
    if (info.contains("encrypted-key-id") && info.at("encrypted-key-id") == "kB") return std::optional<std::string>(kKeyB);
    return std::optional<std::string>();
  };
  auto c = NewClient(cfg);
  std::string got;
  ASSERT_TRUE(c->DownloadTo(kCtx, "old", [&](Reader& r) {
                 got = ReadAllOf(r);
                 return pellix::Ok();
               }).has_value());
  EXPECT_EQ(got, "written with key B");
  auto st = c->StatObject(kCtx, "old");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(st->found);
  EXPECT_EQ(resolutions.load(), 2);

  // Without a resolver the 403 is final.
  auto plain = NewClient(BaseConfig(store));
  auto denied = plain->DownloadTo(kCtx, "old", [](Reader&) { return pellix::Ok(); });
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(AsCloudStorageError(denied.error())->status_code, 403);
  EXPECT_TRUE(IsB2PrefixHiddenError(denied.error()));
}

TEST(B2Tracing, RequestsOfARunAreCounted) {
  StoreStandIn store;
  auto c = NewClient(BaseConfig(store));
  auto stats = std::make_shared<nettrace::Stats>();
  auto ctx = nettrace::WithStats(kCtx, stats);
  StringSource src(std::string(5000, 'q'));
  ASSERT_TRUE(c->Upload(ctx, "t", src, {}).has_value());
  ASSERT_TRUE(c->DownloadTo(ctx, "t", [](Reader& r) {
                 ReadAllOf(r);
                 return pellix::Ok();
               }).has_value());
  ASSERT_TRUE(c->StatObject(ctx, "t").has_value());
  ASSERT_TRUE(c->StatObject(kCtx, "t").has_value());  // not counted
  auto snap = stats->Take();
  EXPECT_EQ(snap.ops[0], 1);  // put
  EXPECT_EQ(snap.ops[1], 1);  // get
  EXPECT_EQ(snap.ops[3], 1);  // head
  EXPECT_EQ(snap.up_bytes, 5000);
  EXPECT_EQ(snap.down_bytes, 5000);
  EXPECT_EQ(snap.host, store.URL().substr(7));
  EXPECT_GE(snap.conn_new, 1);
  EXPECT_EQ(stats->inflight.load(), 0);
}

TEST(B2Lazy, OneBuildForConcurrentFirstOperations) {
  StoreStandIn store;
  std::atomic<int> cred_calls{0};
  std::atomic<bool> fail_creds{true};
  const std::string creds = fmt::format(
      R"({{"endpoint":"s3.eu-central-003.backblazeb2.com","bucket":"bkt","prefix":"pre/","applicationKeyId":"kid",
         "applicationKey":"secret","accessLevel":"read_write","accessStatus":"active","sseKey":"{}"}})",
      Base64(kKeyA));
  pellix::restclient::testing::TestServer cloud([&](const RawRequest& r) {
    if (r.target == "/api/cloud/status") return Reply(200, R"({"deviceId":"d","deviceAuth":"t","env":"prd"})");
    ++cred_calls;
    if (fail_creds.load()) return Reply(503, "");
    return Reply(200, creds);
  });
  auto api = CloudAPIClient::New(cloud.URL(), cloud.URL());
  ASSERT_TRUE(api.has_value());
  LazyClient lazy(*api, LazyConfig{.backoff_scale = 0.001}, nullptr);
  EXPECT_EQ(cred_calls.load(), 0);  // nothing at construction
  ASSERT_TRUE(lazy.Resync(kCtx).has_value());  // without a client: no build
  EXPECT_EQ(cred_calls.load(), 0);

  auto first = lazy.StatObject(kCtx, "x");
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().message().starts_with("b2: fetch XQS credentials: ")) << first.error().message();
  auto removed = lazy.RemoveIncompleteUploads(kCtx, "x");
  EXPECT_EQ(removed.count, 0);
  EXPECT_TRUE(removed.error.has_value());
  EXPECT_EQ(cred_calls.load(), 2);  // a failed build is not remembered

  fail_creds = false;
  std::vector<std::jthread> ops;
  for (int i = 0; i < 4; ++i) {
    ops.emplace_back([&] { (void)lazy.ListCommonPrefixes(kCtx, "", "/"); });
  }
  ops.clear();
  EXPECT_EQ(cred_calls.load(), 3);
}

class CountingTarget final : public CredentialRefresher {
 public:
  pellix::Status RefreshCredentials(const pellix::Context&) override {
    std::lock_guard lock(mu);
    ++calls;
    cv.notify_all();
    return pellix::Failf("no");
  }
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
};

TEST(B2Lazy, RefreshLoopStartsStopsAndRestarts) {
  auto target = std::make_shared<CountingTarget>();
  CredentialRefreshLoop never(target, std::chrono::milliseconds(0), nullptr);
  never.Start();
  never.Stop();
  CredentialRefreshLoop unstarted(target, std::chrono::hours(24), nullptr);
  unstarted.Stop();  // returns at once

  CredentialRefreshLoop loop(target, std::chrono::milliseconds(5), pellix::logger::Discard());
  loop.Start();
  loop.Start();  // already running
  {
    std::unique_lock lock(target->mu);
    ASSERT_TRUE(target->cv.wait_for(lock, std::chrono::seconds(30), [&] { return target->calls >= 2; }));
  }
  loop.Stop();
  loop.Stop();
  loop.Start();
  const int at_restart = [&] {
    std::lock_guard lock(target->mu);
    return target->calls;
  }();
  {
    std::unique_lock lock(target->mu);
    ASSERT_TRUE(target->cv.wait_for(lock, std::chrono::seconds(30), [&] { return target->calls > at_restart; }));
  }
  loop.Stop();
}


TEST(B2Wiring, ResolverAndRefresherOverTheCloudAPI) {
  std::atomic<int> key_calls{0};
  pellix::restclient::testing::TestServer cloud([&](const RawRequest& r) {
    if (r.target == "/api/cloud/status") return Reply(200, R"({"deviceId":"d","deviceAuth":"t","env":"prd"})");
    if (r.target.find("/encryption-keys/kB/versions/2") != std::string::npos) {
      ++key_calls;
      return Reply(200, fmt::format(R"({{"keyId":"kB","version":2,"key":"{}","keyChecksumMd5":"x"}})", Base64(kKeyB)));
    }
    return Reply(200, fmt::format(R"({{"endpoint":"s3.eu-central-003.backblazeb2.com","bucket":"bkt","prefix":"p/",
      "applicationKeyId":"kid2","applicationKey":"s2","accessLevel":"read_only","accessStatus":"suspended","sseKey":"{}"}})",
                                  Base64(kKeyA)));
  });
  auto api = *CloudAPIClient::New(cloud.URL(), cloud.URL());
  auto resolve = MakeSSEKeyResolver(api);
  auto none = resolve(kCtx, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(resolve(kCtx, {{"encrypted-key-id", "kB"}, {"encrypted-key-version", "two"}}).has_value());
  for (int i = 0; i < 2; ++i) {
    auto k = resolve(kCtx, {{"encrypted-key-id", "kB"}, {"encrypted-key-version", "2"}});
    ASSERT_TRUE(k.has_value()) << k.error().message();
    EXPECT_EQ(**k, kKeyB);
  }
  EXPECT_EQ(key_calls.load(), 1);
  auto m = MakeCredentialsRefresher(api)(kCtx);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->key_id, "kid2");
  EXPECT_EQ(m->sse_key_raw, kKeyA);
  EXPECT_EQ(m->access_status, "suspended");
  EXPECT_EQ(m->key_prefix, "p/");
}


TEST(B2Multipart, PartSizes) {
  EXPECT_EQ(PartSize(134'217'728), 67'108'864);
  EXPECT_EQ(PartSize(1'000'000'000'000), 100'000'000);
}

TEST(B2Multipart, LargeUploadsGoInPartsAndFailedOnesAreAborted) {
  StoreStandIn store;
  Config cfg = BaseConfig(store);
  cfg.multipart_threshold = 1000;
  cfg.min_part_size = 400;
  auto c = NewClient(cfg);
  std::string data;
  for (int i = 0; i < 1000; ++i) data += static_cast<char>('a' + i % 26);
  StringSource big(data);
  ASSERT_TRUE(c->Upload(kCtx, "big", big, {}).has_value());
  int part_puts = 0;
  for (const auto& r : store.server.requests()) part_puts += r.target.find("partNumber=") != std::string::npos;
  EXPECT_EQ(part_puts, 3);
  {
    std::lock_guard lock(store.mu);
    EXPECT_EQ(store.objects.at("pre/big").back().data, data);
    EXPECT_TRUE(store.uploads.empty());
  }
  StringSource small(data.substr(0, 999));
  ASSERT_TRUE(c->Upload(kCtx, "small", small, {}).has_value());
  EXPECT_EQ(store.server.requests().back().target, "/bkt/pre/small");

  store.intercept = [&](const RawRequest& r) -> std::optional<std::string> {
    if (r.target.find("partNumber=2") != std::string::npos) return StoreStandIn::Err(400, "InvalidPart");
    return std::nullopt;
  };
  StringSource again(data);
  auto st = c->Upload(kCtx, "broken", again, {});
  ASSERT_FALSE(st.has_value());
  std::lock_guard lock(store.mu);
  EXPECT_TRUE(store.uploads.empty());  // the unfinished upload was aborted
  EXPECT_FALSE(store.objects.contains("pre/broken"));
}


TEST(B2Objects, ListingRejectedMidwayResumesAfterTheRefresh) {
  StoreStandIn store;
  store.native_page_cap = 1;
  for (const char* k : {"pre/a", "pre/b", "pre/c"}) store.Put(k, "x");
  std::atomic<bool> refreshed{false};
  std::atomic<int> pages{0};
  store.intercept = [&](const RawRequest& r) -> std::optional<std::string> {
    if (r.target.ends_with("b2_list_file_names") && ++pages >= 2 && !refreshed.load()) return Reply(401, "{}");
    return std::nullopt;
  };
  Config cfg = BaseConfig(store);
  cfg.credentials_refresher = [&](const pellix::Context&) -> pellix::Result<CredentialsMaterial> {
    refreshed = true;
    return CredentialsMaterial{.key_id = "kid", .app_key = "secret"};
  };
  auto c = NewClient(cfg);
  std::vector<std::string> keys;
  auto st = c->ListPrefixWithMetadata(kCtx, "", [&](const ObjectInfo& o) {
    keys.push_back(o.key);
    return pellix::Ok();
  });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(refreshed.load());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c"}));
}


TEST(B2Retries, CancellingTheCallerEndsAHangingTransfer) {
  std::latch got_request(1);
  std::latch release(1);
  StoreStandIn store;
  store.intercept = [&](const RawRequest& r) -> std::optional<std::string> {
    if (r.method == "GET") {
      got_request.count_down();
      release.wait();
      return Reply(500, "");
    }
    return std::nullopt;
  };
  auto c = NewClient(BaseConfig(store));
  auto [ctx, cancel] = pellix::WithCancel(kCtx);
  std::jthread canceller([&, cancel = cancel] {
    got_request.wait();
    cancel();
  });
  auto st = c->DownloadTo(ctx, "k", [](Reader&) { return pellix::Ok(); });
  release.count_down();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(pellix::Is(st.error(), pellix::kCanceled)) << st.error().message();
}


TEST(B2Objects, RemoveIncompleteUploadsUnderThePrefix) {
  StoreStandIn store;
  {
    std::lock_guard lock(store.mu);
    store.uploads = {{"u1", "pre/tasks/t1/a"}, {"u2", "pre/tasks/t1/b"}, {"u3", "pre/tasks/t2/c"}};
  }
  auto c = NewClient(BaseConfig(store));
  auto removed = c->RemoveIncompleteUploads(kCtx, "tasks/t1/");
  EXPECT_FALSE(removed.error.has_value());
  EXPECT_EQ(removed.count, 2);
  std::lock_guard lock(store.mu);
  EXPECT_EQ(store.uploads.size(), 1u);
  EXPECT_TRUE(store.uploads.contains("u3"));
}


TEST(B2Objects, KeysWithSpecialCharactersRoundTrip) {
  StoreStandIn store;
  auto c = NewClient(BaseConfig(store));
  for (const std::string key : {"a b/c+d", "ünï/cödé", "q?x=1&y#z", "p%41ct"}) {
    StringSource src("v:" + key);
    ASSERT_TRUE(c->Upload(kCtx, key, src, {}).has_value()) << key;
    std::string got;
    ASSERT_TRUE(c->DownloadTo(kCtx, key, [&](Reader& r) {
                   got = ReadAllOf(r);
                   return pellix::Ok();
                 }).has_value())
        << key;
    EXPECT_EQ(got, "v:" + key);
    std::lock_guard lock(store.mu);
    EXPECT_TRUE(store.objects.contains("pre/" + key)) << key;
  }
}

// The value of one query parameter of a request target, decoded ("" when absent).
std::string QueryParam(const std::string& target, const std::string& name) {
  const auto q = target.find('?');
  if (q == std::string::npos) return "";
  std::string_view rest = std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view kv = rest.substr(0, amp);
    const auto eq = kv.find('=');
    if (kv.substr(0, eq) == name) return testing::Decode(eq == std::string_view::npos ? "" : kv.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return "";
}

// The paged listings behind removal and prefix listing, each answered by a peer whose
// pages name the next marker through `next` (from the marker the request asked for).
struct PagedListing {
  std::string name;
  std::string match;   // in the listing request's target
  std::string marker;  // the request parameter that carries the marker
  std::function<std::string(const std::string& next, bool with_entry)> page;
  std::function<pellix::Status(Client&, const pellix::Context&)> call;
};

std::vector<PagedListing> PagedListings() {
  const auto versions_page = [](const std::string& next, bool with_entry) {
    return fmt::format(
        "<ListVersionsResult><IsTruncated>true</IsTruncated><NextKeyMarker>{}</NextKeyMarker>"
        "<NextVersionIdMarker>v</NextVersionIdMarker>{}</ListVersionsResult>",
        next, with_entry ? "<Version><Key>pre/k</Key><VersionId>v1</VersionId></Version>" : "");
  };
  return {
      {"delete object", "versions", "key-marker", versions_page,
       [](Client& c, const pellix::Context& ctx) { return c.DeleteObject(ctx, "k"); }},
      {"delete prefix", "versions", "key-marker", versions_page,
       [](Client& c, const pellix::Context& ctx) { return c.DeletePrefix(ctx, ""); }},
      {"remove incomplete uploads", "uploads", "key-marker",
       [](const std::string& next, bool with_entry) {
         return fmt::format(
             "<ListMultipartUploadsResult><IsTruncated>true</IsTruncated><NextKeyMarker>{}</NextKeyMarker>"
             "<NextUploadIdMarker>u</NextUploadIdMarker>{}</ListMultipartUploadsResult>",
             next, with_entry ? "<Upload><Key>pre/k</Key><UploadId>u1</UploadId></Upload>" : "");
       },
       [](Client& c, const pellix::Context& ctx) -> pellix::Status {
         auto removed = c.RemoveIncompleteUploads(ctx, "");
         if (removed.error) return pellix::Fail(*removed.error);
         return pellix::Ok();
       }},
      {"list common prefixes", "list-type", "continuation-token",
       [](const std::string& next, bool with_entry) {
         return fmt::format(
             "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>{}"
             "</NextContinuationToken>{}</ListBucketResult>",
             next, with_entry ? "<CommonPrefixes><Prefix>pre/a/</Prefix></CommonPrefixes>" : "");
       },
       [](Client& c, const pellix::Context& ctx) -> pellix::Status {
         auto names = c.ListCommonPrefixes(ctx, "", "/");
         if (!names) return pellix::Fail(std::move(names).error());
         return pellix::Ok();
       }},
  };
}

TEST(B2Listings, TruncatedPagesThatDoNotAdvanceEndTheListing) {
  struct Chain {
    std::string name;
    std::map<std::string, std::string> next;  // marker asked for -> next marker answered
    bool with_entry;
  };
  const std::vector<Chain> chains{
      {"same marker again", {{"", "m1"}, {"m1", "m1"}}, true},
      {"back to an earlier marker", {{"", "m1"}, {"m1", "m2"}, {"m2", "m1"}}, true},
      {"empty pages, same marker", {{"", "m1"}, {"m1", "m1"}}, false},
  };
  StoreStandIn store;
  auto c = NewClient(BaseConfig(store));
  for (const auto& op : PagedListings()) {
    for (const auto& chain : chains) {
      std::atomic<int> lists{0}, removals{0};
      store.intercept = [&](const RawRequest& r) -> std::optional<std::string> {
        if (r.method == "DELETE" || (r.method == "POST" && r.target.find("delete") != std::string::npos)) ++removals;
        if (r.method != "GET" || r.target.find(op.match) == std::string::npos) return std::nullopt;
        ++lists;
        return Reply(200, op.page(chain.next.at(QueryParam(r.target, op.marker)), chain.with_entry));
      };
      auto [ctx, cancel] = pellix::WithTimeout(kCtx, std::chrono::seconds(20));
      auto st = op.call(*c, ctx);
      cancel();
      const std::string what = op.name + " / " + chain.name;
      ASSERT_FALSE(st.has_value()) << what;
      EXPECT_NE(st.error().message().find("list does not advance"), std::string::npos) << what << ": " << st.error().message();
      // At most every page of the chain once per attempt (four attempts at most).
      EXPECT_LE(lists.load(), 4 * static_cast<int>(chain.next.size())) << what;
      EXPECT_LE(removals.load(), 4 * static_cast<int>(chain.next.size())) << what;
    }
  }
}

TEST(B2Listings, EmptyTruncatedPagesCountTowardTheRowCap) {
  StoreStandIn store;
  Config cfg = BaseConfig(store);
  cfg.max_list_rows = 20;
  auto c = NewClient(cfg);
  for (const auto& op : PagedListings()) {
    for (bool with_entry : {false, true}) {
      std::atomic<int> lists{0};
      // Every page names a new marker: the listing never ends by itself.
      store.intercept = [&](const RawRequest& r) -> std::optional<std::string> {
        if (r.method != "GET" || r.target.find(op.match) == std::string::npos) return std::nullopt;
        ++lists;
        return Reply(200, op.page(fmt::format("m{}", lists.load()), with_entry));
      };
      auto [ctx, cancel] = pellix::WithTimeout(kCtx, std::chrono::seconds(20));
      auto st = op.call(*c, ctx);
      cancel();
      const std::string what = fmt::format("{} with_entry={}", op.name, with_entry);
      ASSERT_FALSE(st.has_value()) << what;
      EXPECT_TRUE(pellix::Is(st.error(), kErrListCap)) << what << ": " << st.error().message();
      EXPECT_LE(lists.load(), 21) << what;  // the cap is final: no retry
    }
  }
}

}  // namespace
}  // namespace tavix::xqs::b2
