// The direct upload server's token check, apart from the server so that it builds on its own.
#include "internal/upload/server.h"

namespace tavix::upload {

using pellix::http::Request;

bool TokenAccepted(const auth::Service& tokens, const Request& r) {
  if (r.method == "OPTIONS") return true;
  const std::string header = r.headers.Get("Authorization");
  std::string_view value = header;
  if (value.empty()) return false;
  if (value.starts_with("Bearer ")) value.remove_prefix(7);
  auto claims = tokens.CheckToken(value);
  if (!claims) return false;
  const auto* sub = claims->if_contains("sub");
  return sub != nullptr && sub->is_string() && sub->get_string() == kTokenSubject;
}

}  // namespace tavix::upload
