// What the Microsoft 365 backup routes read from outside in a form of their own: the
// sign-in broker's answers and the delta token a client brings back to the tenant-user
// listing. Pure functions, in a package of their own so their fuzz target links only them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "pellix/error.h"

namespace tavix::api::m365backup {

struct LoginAnswer {
  std::string auth_url;
  std::string state;
  std::int64_t expires_at = 0;
};

// The answers' bodies: {"data": {...}, "httpStatusCode": n, "traceId": "..."}.
[[nodiscard]] pellix::Result<LoginAnswer> ParseLoginAnswer(std::string_view body);
struct TokenAnswer {
  std::string access_token;  // never logged
  std::string trace_id;
};
[[nodiscard]] pellix::Result<TokenAnswer> ParseTokenAnswer(std::string_view body);

// The query of the tenant listing; a delta token carries the whole record.
struct TenantUserQuery {
  bool sync = false;
  bool delta = false;
  std::string task_id;
  std::string storage_pool_id;
  std::string status;
  std::string task_assignment = "all";
  std::string deleted = "all";
  std::string keyword;
  std::string order_by = "email";
  int offset = 0;
  int limit = 100;
  std::int64_t delta_version = 0;
  bool operator==(const TenantUserQuery&) const = default;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const TenantUserQuery& q);
TenantUserQuery tag_invoke(const boost::json::value_to_tag<TenantUserQuery>&, const boost::json::value& v);

}  // namespace tavix::api::m365backup
