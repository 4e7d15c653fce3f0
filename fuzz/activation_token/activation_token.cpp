// Activation links as invited users present them: any "Authorization" header is checked
// without fault; a token this service signs for claims taken from the input is accepted
// exactly when it names a user and that user's own activation.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "internal/api/users/users.h"
#include "fuzz/common/rs256_service.h"
#include "pkg/auth/rs256/rs256.h"
#include "pkg/tvorm/codec.h"

namespace {

tavix::auth::Service& TheService() { return tavix::fuzz::RS256Service(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& s = TheService();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tavix::api::users::CheckActivationToken(s, text);

  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return 0;
  const auto& o = v.get_object();
  boost::json::object claims;
  for (const char* key : {"uid", "rsrc", "inv"}) {
    if (const auto* c = o.if_contains(key)) claims[key] = *c;
  }
  auto token = s.CreateToken("UserInvitation", std::chrono::minutes(5), claims);
  if (!token) return 0;
  auto got = tavix::api::users::CheckActivationToken(s, "Bearer " + *token);
  bool should = false;
  if (const auto* uid = claims.if_contains("uid"); uid != nullptr && uid->is_string()) {
    auto parsed = tavix::tvorm::ParseUuid(std::string(uid->as_string()));
    const auto* rsrc = claims.if_contains("rsrc");
    should = parsed && rsrc != nullptr && rsrc->is_string() &&
             rsrc->as_string() == "/users/" + tavix::tvorm::ToString(*parsed) + "/activation";
  }
  if (got.has_value() != should) __builtin_trap();
  return 0;
}
