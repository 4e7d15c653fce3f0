/*
 * Accepts user ids in a single spelling, lower-case hyphenated UUID text, so that one user cannot
 * appear under two texts, and extracts such an id from a feed message.
 */
#include "brevane/internal/service/http/auth/tavos/usercache.h"

#include <cctype>

#include <boost/json/value.hpp>

namespace brevane::service::http::auth::tavos {

bool IsCanonicalUserID(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Hyphens belong at these offsets, giving groups of 8-4-4-4-12.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const auto c = static_cast<unsigned char>(id[i]);
    if (dash ? c != '-' : (!std::isxdigit(c) || std::isupper(c))) return false;
  }
  return true;
}

std::optional<std::string> CanonicalUserID(std::string_view id) {
  if (!IsCanonicalUserID(id)) return std::nullopt;
  return std::string(id);
}

// Each level's type is checked before it is read, so a malformed body gives nullopt instead of
// throwing.
std::optional<std::string> FeedUserID(const boost::json::value& body) {
  const auto* o = body.if_object();
  if (o == nullptr) return std::nullopt;
  const auto* u = o->if_contains("user");
  if (u == nullptr || !u->is_object()) return std::nullopt;
  const auto* id = u->as_object().if_contains("id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  return CanonicalUserID(std::string_view(id->as_string()));
}

}  // namespace brevane::service::http::auth::tavos
