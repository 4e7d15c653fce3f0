// The broker's answers and the tenant-user query record.
#include "internal/api/m365backup/wire/wire.h"

#include <cstdint>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "brevane/pkg/jsonwire/jsonwire.h"
#include "pellix/jsonlimit/jsonlimit.h"

namespace tavix::api::m365backup {

namespace json = boost::json;

namespace {

struct Envelope {
  json::object data;
  std::string trace_id;
};

pellix::Result<Envelope> Data(std::string_view body) {
  boost::system::error_code ec;
  json::value v = pellix::jsonlimit::Parse(body, ec);
  if (ec) return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, fmt::format("decode response: {}", ec.message())));
  const auto* o = v.if_object();
  if (!o) return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "decode response: not an object"));
  Envelope out;
  if (const auto* t = o->if_contains("traceId"); t && t->is_string()) out.trace_id = t->get_string();
  const auto* d = o->if_contains("data");
  if (!d || d->is_null()) return out;
  if (!d->is_object()) return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "decode response: data is not an object"));
  out.data = d->get_object();
  return out;
}

pellix::Result<std::string> Text(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, fmt::format("decode response: {} is not a text", key)));
  return std::string(v->get_string());
}

}  // namespace

pellix::Result<LoginAnswer> ParseLoginAnswer(std::string_view body) {
  PX_ASSIGN_OR_RETURN(auto env, Data(body));
  const auto& d = env.data;
  LoginAnswer out;
  PX_ASSIGN_OR_RETURN(out.auth_url, Text(d, "authUrl"));
  PX_ASSIGN_OR_RETURN(out.state, Text(d, "state"));
  if (const auto* e = d.if_contains("expiresAt"); e && !e->is_null()) {
    if (e->is_int64()) {
      out.expires_at = e->get_int64();
    } else if (e->is_uint64() && e->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
      out.expires_at = static_cast<std::int64_t>(e->get_uint64());
    } else {
      return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "decode response: expiresAt is not an integer"));
    }
  }
  if (out.auth_url.empty()) return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "missing authUrl in response"));
  if (out.state.empty()) return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "missing state in response"));
  return out;
}

pellix::Result<TokenAnswer> ParseTokenAnswer(std::string_view body) {
  PX_ASSIGN_OR_RETURN(auto env, Data(body));
  TokenAnswer out;
  PX_ASSIGN_OR_RETURN(out.access_token, Text(env.data, "accessToken"));
  out.trace_id = std::move(env.trace_id);
  if (out.access_token.empty()) {
    return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "missing accessToken in response"));
  }
  return out;
}

void tag_invoke(const json::value_from_tag&, json::value& v, const TenantUserQuery& q) {
  brevane::jsonwire::Writer(v)
      .Always("sync", q.sync)
      .Always("delta", q.delta)
      .Always("taskId", q.task_id)
      .Always("storagePoolId", q.storage_pool_id)
      .Always("status", q.status)
      .Always("taskAssignment", q.task_assignment)
      .Always("deleted", q.deleted)
      .Always("keyword", q.keyword)
      .Always("orderBy", q.order_by)
      .Always("offset", q.offset)
      .Always("limit", q.limit)
      .Always("deltaVersion", q.delta_version);
}

TenantUserQuery tag_invoke(const json::value_to_tag<TenantUserQuery>&, const json::value& v) {
  TenantUserQuery q;
  brevane::jsonwire::Reader(v)
      .Get("sync", q.sync)
      .Get("delta", q.delta)
      .Get("taskId", q.task_id)
      .Get("storagePoolId", q.storage_pool_id)
      .Get("status", q.status)
      .Get("taskAssignment", q.task_assignment)
      .Get("deleted", q.deleted)
      .Get("keyword", q.keyword)
      .Get("orderBy", q.order_by)
      .Get("offset", q.offset)
      .Get("limit", q.limit)
      .Get("deltaVersion", q.delta_version);
  return q;
}

}  // namespace tavix::api::m365backup
