// The object-store client: configuration, requests, error mapping, retries, credential
// refresh and the encryption key of each request.
#include "pkg/xqs/b2/client_state.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <memory>
#include <random>

#include <fmt/format.h>

namespace tavix::xqs::b2 {

using pellix::Error;
using pellix::Result;
using pellix::Status;

pellix::Result<std::string> DecodeSSEKey(std::string_view key) {
  auto decoded = Base64Decode(key);
  if (decoded && decoded->size() == 32) return *decoded;
  if (key.size() == 32) return std::string(key);
  std::string why = "<nil>";
  if (!decoded) why = "illegal base64 data";
  return pellix::Failf(
      "SSE-C key must be 32 raw bytes or a base64 encoding of 32 bytes (input len={}, base64 decode err={})", key.size(),
      why);
}

bool IsB2PrefixHiddenError(const pellix::Error& err) {
  if (const auto* cs = AsCloudStorageError(err)) return cs->status_code == 403;
  if (const auto* s3 = pellix::DetailOf<S3Answer>(err)) return s3->status == 403 && s3->code == "AccessDenied";
  return false;
}

bool IsNotPresent(const S3Answer& a) {
  if (a.code == "NoSuchKey") return true;
  if (a.status != 400 && a.status != 404) return false;
  std::string text = a.message + " " + a.code;
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find("file not present") != std::string::npos || text.find("no such file") != std::string::npos;
}

bool IsAuthStatus(const pellix::Error& err) {
  const auto* cs = AsCloudStorageError(err);
  return cs != nullptr && (cs->status_code == 401 || cs->status_code == 403);
}

bool IsRetryable(const pellix::Error& err) {
  const auto* cs = AsCloudStorageError(err);
  return cs != nullptr && cs->IsTransient();
}

pellix::Error MapErr(pellix::Error err, const std::string& label) {
  if (AsCloudStorageError(err) != nullptr) return err;
  const auto* a = pellix::DetailOf<S3Answer>(err);
  CloudStorageError cs{a != nullptr ? a->status : 0, fmt::format("{}: {}", label, err.message())};
  if (a == nullptr) return MakeCloudStorageError(cs.status_code, cs.message);
  // Both the mapped error and the store's answer stay reachable in the chain.
  const pellix::Kind kind = cs.IsTransient() ? pellix::Kind::kUnavailable : pellix::Kind::kNone;
  pellix::Error inner = pellix::WithDetail(pellix::Error(kind, cs.Error()), *a);
  return pellix::WithDetail(pellix::Wrap(std::move(inner), ""), std::move(cs));
}

std::int64_t PartSize(std::int64_t size, std::int64_t min_part_size) {
  return std::max(min_part_size, (size + kMaxParts - 1) / kMaxParts);
}

Client::Client() : s_(std::make_unique<State>()) {}
Client::~Client() = default;

Result<std::shared_ptr<Target>> BuildTarget(std::string endpoint, std::string bucket, std::string key_prefix,
                                            const std::string& key_id, const std::string& app_key) {
  auto t = std::make_shared<Target>();
  t->tls = true;
  if (endpoint.starts_with("https://")) {
    endpoint = endpoint.substr(8);
  } else if (endpoint.starts_with("http://")) {
    endpoint = endpoint.substr(7);
    t->tls = false;
  }
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  if (endpoint.empty() || endpoint.find_first_of("/?#@ \r\n") != std::string::npos) {
    return pellix::Failf("b2: create client: invalid endpoint \"{}\"", endpoint);
  }
  t->endpoint = std::move(endpoint);
  t->bucket = std::move(bucket);
  t->key_prefix = std::move(key_prefix);
  t->creds = std::make_shared<RotatableCreds>();
  t->creds->key_id = key_id;
  t->creds->app_key = app_key;
  t->region = RegionOf(t->endpoint);
  return t;
}

Result<std::shared_ptr<Client>> Client::New(Config cfg) {
  if (cfg.key_id.empty()) return pellix::Failf("b2: KeyID must not be empty");
  if (cfg.app_key.empty()) return pellix::Failf("b2: AppKey must not be empty");
  if (cfg.bucket_name.empty()) return pellix::Failf("b2: BucketName must not be empty");
  if (cfg.endpoint.empty()) return pellix::Failf("b2: Endpoint must not be empty");
  if (!cfg.key_prefix.empty() && !cfg.key_prefix.ends_with("/")) {
    return pellix::Failf("b2: KeyPrefix must end with '/' (got \"{}\")", cfg.key_prefix);
  }
  PX_ASSIGN_OR_RETURN(auto target, BuildTarget(cfg.endpoint, cfg.bucket_name, cfg.key_prefix, cfg.key_id, cfg.app_key));
  std::optional<std::string> sse;
  if (!cfg.sse_key.empty()) {
    if (!cfg.sse_algorithm.empty() && cfg.sse_algorithm != "AES256") {
      return pellix::Failf("b2: SSE-C algorithm \"{}\" not supported (only AES256)", cfg.sse_algorithm);
    }
    auto key = DecodeSSEKey(cfg.sse_key);
    if (!key) return pellix::Fail(pellix::Wrap(std::move(key).error(), "b2"));
    if (!cfg.sse_key_md5.empty() && Base64(MD5(*key)) != cfg.sse_key_md5) {
      return pellix::Failf(
          "b2: SSE-C key MD5 mismatch (cloud-supplied checksum does not match the supplied key — likely cloud-side "
          "rotation or supply-chain drift)");
    }
    sse = *key;
  }
  std::shared_ptr<Client> c(new Client());
  State& s = *c->s_;
  s.meta_timeout = cfg.meta_timeout.count() > 0 ? cfg.meta_timeout : std::chrono::seconds(30);
  s.request_timeout = cfg.request_timeout.count() > 0 ? cfg.request_timeout : std::chrono::minutes(30);
  s.logger = cfg.logger ? cfg.logger : pellix::logger::Discard();
  s.sse_key_resolver = cfg.sse_key_resolver;
  s.creds_refresher = cfg.credentials_refresher;
  s.backoff_scale = cfg.backoff_scale;
  s.allow_loopback_api_url = cfg.allow_loopback_api_url;
  if (cfg.multipart_threshold > 0) s.multipart_threshold = cfg.multipart_threshold;
  if (cfg.min_part_size > 0) s.min_part_size = cfg.min_part_size;
  if (cfg.max_list_rows > 0) s.max_list_rows = cfg.max_list_rows;
  s.sse = sse;
  s.upload_meta = cfg.upload_metadata;
  s.target.store(target);
  s.native.key_id = cfg.key_id;
  s.native.app_key = cfg.app_key;
  s.native.bucket = cfg.bucket_name;
  s.native.authorize_url = cfg.authorize_url;
  s.s3 = std::make_unique<Transport>(TransportOptions{.connect_timeout = std::chrono::seconds(30), .max_idle_per_host = 20});
  s.native_http = std::make_unique<Transport>(TransportOptions{.connect_timeout = std::chrono::seconds(10),
                                                               .total_timeout = std::chrono::seconds(120),
                                                               .header_timeout = std::chrono::seconds(30),
                                                               .max_idle_per_host = 4});
  return c;
}

std::string Client::AccessLevel() const {
  std::shared_lock lock(s_->mu);
  return s_->access_level;
}
std::string Client::AccessStatus() const {
  std::shared_lock lock(s_->mu);
  return s_->access_status;
}

void Client::ResetRefreshThrottle() {
  s_->consecutive_refresh_failures.store(0);
  s_->last_refresh_nanos.store(0);
}

// ---- State helpers ----------------------------------------------------------------------

std::optional<std::string> Client::State::CurrentSSE() const {
  std::shared_lock lock(mu);
  return sse;
}

std::map<std::string, std::string> Client::State::CurrentUploadMeta() const {
  std::shared_lock lock(mu);
  return upload_meta;
}

std::chrono::milliseconds Client::State::Backoff(int attempt) const {
  // Half the base plus a random part below the base; base 1 s × 2^(attempt-1).
  // Held on the heap: only threads that draw pay for the engine (each thread's
  // thread-local block is set up whole when the thread starts).
  thread_local const auto rng_held = std::make_unique<std::mt19937_64>(std::random_device{}());
  std::mt19937_64& rng = *rng_held;
  const double base = 1000.0 * static_cast<double>(1 << (attempt - 1)) * backoff_scale;
  std::uniform_real_distribution<double> d(0, base);
  return std::chrono::milliseconds(static_cast<std::int64_t>(base / 2 + d(rng)));
}

Status Client::State::Wait(const pellix::Context& ctx, std::chrono::milliseconds d) const {
  if (!ctx.SleepFor(d)) return pellix::Fail(ctx.Err());
  return pellix::Ok();
}

Status Client::State::Retry(const pellix::Context& ctx, const std::string& label, const std::function<Status()>& attempt) {
  for (int n = 1;; ++n) {
    auto st = attempt();
    if (st) return st;
    if (n >= 4 || !IsRetryable(st.error())) return st;
    const auto delay = Backoff(n);
    logger->Warn("b2: {} transient error (attempt {}, retry in {}ms): {}", label, n, delay.count(), st.error());
    PX_TRY(Wait(ctx, delay));
  }
}

Status Client::State::WithCredRefresh(const pellix::Context& ctx, const std::string& label,
                                      const std::function<Status()>& attempt) {
  auto st = attempt();
  if (st || !IsAuthStatus(st.error()) || !creds_refresher) return st;
  if (auto r = RefreshOnce(ctx); !r) {
    logger->Warn("b2: {}: credentials refresh failed after auth error: {}", label, r.error());
    return r;
  }
  logger->Info("b2: {}: credentials refreshed after auth failure, retrying once", label);
  st = attempt();
  if (st || !IsAuthStatus(st.error())) return st;
  std::string status;
  {
    std::shared_lock lock(mu);
    status = access_status;
  }
  const pellix::Sentinel* chosen = AccessStatusError(status);
  if (chosen == nullptr) chosen = &kErrUnauthorized;
  logger->Warn("b2: {}: auth still rejected after credentials refresh (accessStatus=\"{}\"): {}", label, status,
               st.error());
  return pellix::Fail(pellix::Wrap(pellix::Error(*chosen), fmt::format("b2: {}: auth rejected after refresh", label)));
}

Status Client::State::RefreshOnce(const pellix::Context& ctx) {
  if (!creds_refresher) return pellix::Failf("b2: no credentials refresher configured");
  return refresh_sf.Do("refresh", [&]() -> Status {
    const std::int64_t last = last_refresh_nanos.load();
    const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    if (last != 0) {
      const std::int64_t fails = consecutive_refresh_failures.load();
      std::int64_t gap_s = 5;
      if (fails > 0) gap_s = std::min<std::int64_t>(300, 5LL << std::min<std::int64_t>(fails, 10));
      if (now_ns - last < gap_s * 1'000'000'000LL) {
        std::lock_guard lock(refresh_mu);
        if (last_refresh_err) return pellix::Fail(*last_refresh_err);
        return pellix::Ok();
      }
    }
    last_refresh_nanos.store(now_ns);
    auto material = creds_refresher(ctx);
    Status result = material ? ApplyCredentials(*material) : Status(pellix::Fail(material.error()));
    if (!result && ctx.Done()) {
      last_refresh_nanos.store(0);
      return result;
    }
    std::lock_guard lock(refresh_mu);
    if (result) {
      last_refresh_err.reset();
      consecutive_refresh_failures.store(0);
    } else {
      last_refresh_err = result.error();
      consecutive_refresh_failures.fetch_add(1);
    }
    return result;
  });
}

Status Client::State::ApplyCredentials(const CredentialsMaterial& m) {
  std::optional<std::string> new_sse;
  if (!m.sse_key_raw.empty()) {
    if (m.sse_key_raw.size() != 32) return pellix::Failf("b2: refreshed SSE-C key must be 32 bytes, got {}", m.sse_key_raw.size());
    new_sse = m.sse_key_raw;
  }
  if (!m.key_id.empty() && !m.app_key.empty()) {
    auto cur = target.load();
    std::string endpoint = m.endpoint.empty() ? cur->endpoint : m.endpoint;
    std::string bare = endpoint;
    if (bare.starts_with("https://")) bare = bare.substr(8);
    else if (bare.starts_with("http://")) bare = bare.substr(7);
    const std::string bucket = m.bucket.empty() ? cur->bucket : m.bucket;
    const std::string prefix = m.key_prefix.empty() ? cur->key_prefix : m.key_prefix;
    if (bare == cur->endpoint && bucket == cur->bucket && prefix == cur->key_prefix) {
      std::unique_lock lock(cur->creds->mu);
      cur->creds->key_id = m.key_id;
      cur->creds->app_key = m.app_key;
    } else {
      if (!prefix.empty() && !prefix.ends_with("/")) {
        return pellix::Failf("b2: refreshed KeyPrefix must end with '/' (got \"{}\")", prefix);
      }
      if (!cur->tls && !endpoint.starts_with("http")) endpoint = "http://" + endpoint;
      auto t = BuildTarget(endpoint, bucket, prefix, m.key_id, m.app_key);
      if (!t) return pellix::Fail(pellix::Wrap(std::move(t).error(), "b2: rebuild target after namespace change"));
      target.store(*t);
      logger->Info("b2: namespace changed on renewal, rebuilt target: endpoint={} bucket={} prefix={}", (*t)->endpoint,
                   bucket, prefix);
    }
    std::lock_guard lock(native.mu);
    native.key_id = m.key_id;
    native.app_key = m.app_key;
    native.bucket = bucket;
    native.token.clear();
    native.authed = false;
  }
  std::unique_lock lock(mu);
  if (new_sse) sse = new_sse;
  if (m.upload_metadata) upload_meta = *m.upload_metadata;
  if (!m.access_level.empty()) access_level = m.access_level;
  if (!m.access_status.empty()) access_status = m.access_status;
  return pellix::Ok();
}

Status Client::RefreshCredentials(const pellix::Context& ctx) { return s_->RefreshOnce(ctx); }

// ---- S3 requests ---------------------------------------------------------------------------

void AddSSEHeaders(std::vector<std::pair<std::string, std::string>>& h, const std::optional<std::string>& key,
                   bool copy_source) {
  if (!key) return;
  const std::string p = copy_source ? "x-amz-copy-source-server-side-encryption-customer-"
                                    : "x-amz-server-side-encryption-customer-";
  h.emplace_back(p + "algorithm", "AES256");
  h.emplace_back(p + "key", Base64(*key));
  h.emplace_back(p + "key-MD5", Base64(MD5(*key)));
}

Result<std::unique_ptr<HttpResponse>> Client::State::S3(const pellix::Context& ctx, const Target& t, S3Call call) {
  std::string uri = "/" + URIEncode(t.bucket, false);
  if (!call.key.empty()) uri += "/" + URIEncode(call.key, true);
  HttpRequest req;
  req.method = call.method;
  req.url = fmt::format("{}://{}{}", t.tls ? "https" : "http", t.endpoint, uri);
  if (!call.query.empty()) {
    std::string q;
    for (const auto& [k, v] : call.query) {
      if (!q.empty()) q += '&';
      q += URIEncode(k, false);
      if (!v.empty() || k != "uploads") q += "=" + URIEncode(v, false);
    }
    req.url += "?" + q;
  }
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y%m%dT%H%M%SZ", &tm);

  SigV4Input sig;
  sig.method = call.method;
  sig.canonical_uri = uri;
  sig.query = call.query;
  sig.payload_hash = call.body_reader == nullptr ? SHA256Hex(call.body) : "UNSIGNED-PAYLOAD";
  sig.region = t.region;
  sig.amz_date = date;
  {
    std::shared_lock lock(t.creds->mu);
    sig.access_key = t.creds->key_id;
    sig.secret_key = t.creds->app_key;
  }
  sig.headers["host"] = t.endpoint;
  sig.headers["x-amz-date"] = date;
  sig.headers["x-amz-content-sha256"] = sig.payload_hash;
  for (auto& [k, v] : call.headers) {
    std::string lower = k;
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.starts_with("x-amz-") || lower == "content-md5" || lower == "range") sig.headers[lower] = v;
  }
  req.headers = call.headers;
  req.headers.emplace_back("x-amz-date", date);
  req.headers.emplace_back("x-amz-content-sha256", sig.payload_hash);
  req.headers.emplace_back("Authorization", SignV4(sig));
  req.body = std::move(call.body);
  req.body_reader = call.body_reader;
  req.body_size = call.body_size;
  call.request_keepalive = std::make_shared<HttpRequest>(std::move(req));
  auto resp = s3->Open(ctx, *call.request_keepalive);
  if (!resp) return pellix::Fail(std::move(resp).error());
  return std::unique_ptr<HttpResponse>(new KeepRequest(std::move(*resp), call.request_keepalive));
}

pellix::Error Client::State::AnswerError(HttpResponse& resp) {
  S3Answer a;
  a.status = resp.Status();
  auto body = resp.ReadAll(64 * 1024);
  if (body) {
    auto parsed = ParseS3Error(*body);
    a.code = parsed.code;
    a.message = parsed.message;
  }
  // Answers without a body (HEAD) carry their meaning in the status alone.
  if (a.code.empty() && a.status == 404) a.code = "NoSuchKey";
  if (a.code.empty() && a.status == 403) a.code = "AccessDenied";
  std::string text = a.code.empty() ? fmt::format("HTTP {}", a.status) : fmt::format("{}: {}", a.code, a.message);
  return pellix::WithDetail(pellix::Error(text), a);
}

}  // namespace tavix::xqs::b2
