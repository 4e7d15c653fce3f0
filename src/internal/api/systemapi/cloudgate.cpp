/*
 * Decides whether cloud storage is offered, from a small JSON document fetched over HTTP.
 * Supported() asks AccessConfig(), which answers from the shared cache entry while it is fresh and
 * otherwise fetches, checks and stores a new one. Failures come back as errors and are not cached,
 * so the next call tries again.
 */
#include "internal/api/systemapi/cloudgate.h"

#include <boost/json.hpp>

namespace tavix::api::systemapi {

namespace {

pellix::restclient::Options ClientOptions(const CloudStorageGateOptions& o) {
  pellix::restclient::Options c;
  c.timeout = std::chrono::seconds(5);
  c.connect_timeout = std::chrono::seconds(5);
  // 1u << 20 is 1048576 bytes, or 1 MiB.
  c.max_body_bytes = 1u << 20;
  c.transport = o.transport;
  return c;
}

}  // namespace

CloudStorageGate::CloudStorageGate(CloudStorageGateOptions o)
    : o_((pellix::MustHave(o.Check()), std::move(o))), client_(ClientOptions(o_)) {
  if (!o_.clock) o_.clock = &pellix::clock::System();
}

pellix::Result<CloudStorageAccessConfig> CloudStorageGate::AccessConfig(const pellix::Context& ctx) {
  const auto now = o_.clock->Now();
  // The comparison is strict, so an entry is already stale at the instant it expires. A stale
  // entry is not used as a fallback when the fetch fails.
  if (auto e = cache_.load(); e && now < e->expires) return e->config;
  if (o_.url.empty()) return pellix::Fail(pellix::Error("build request: no access configuration address"));
  auto got = client_.Do(ctx, pellix::restclient::Request{.method = "GET", .path = o_.url});
  if (!got) return pellix::Fail(pellix::Wrap(std::move(got).error(), "fetch access config"));
  if (got->status != 200) return pellix::Failf("fetch access config: HTTP {}", got->status);
  boost::system::error_code ec;
  auto doc = boost::json::parse(got->body, ec);
  if (ec || !doc.is_object()) {
    return pellix::Failf("decode access config: {}", ec ? ec.message() : std::string("not an object"));
  }
  CloudStorageAccessConfig c;
  const auto& obj = doc.as_object();
  // A missing or null key keeps the field's default, but a value of another type, such as "true"
  // in quotes, rejects the whole document.
  auto flag = [&](const char* key, bool& out) -> pellix::Status {
    const auto* v = obj.if_contains(key);
    if (v == nullptr || v->is_null()) return pellix::Ok();
    if (!v->is_bool()) return pellix::Failf("decode access config: {} is not a boolean", key);
    out = v->as_bool();
    return pellix::Ok();
  };
  PX_TRY(flag("enabled", c.enabled));
  PX_TRY(flag("released", c.released));
  if (const auto* u = obj.if_contains("url"); u != nullptr && u->is_string()) c.url = std::string(u->as_string());
  // The lifetime counts from before the request: with a ttl of 60 s and a 2 s fetch, 58 s remain.
  cache_.store(std::make_shared<const Entry>(Entry{.config = c, .expires = now + o_.ttl}));
  return c;
}

bool CloudStorageGate::Supported(const pellix::Context& ctx) {
  auto c = AccessConfig(ctx);
  if (!c) {
    o_.log->Warn("cloud storage gate: fail-closed: {}", c.error());
    return false;
  }
  return c->enabled && c->released;
}

}  // namespace tavix::api::systemapi
