/*
 * Computes the lifetime of a link's token, the path of an item inside a share, and the expiry
 * shown while a pool is broken. The three functions are pure: they share no state and take the
 * current time or the zone as arguments. A refused date or path comes back as an error value.
 */
#include "internal/filesharing/link.h"

#include "internal/filesharing/errors.h"
#include "pellix/path/path.h"

namespace tavix::filesharing {

pellix::Result<std::int64_t> TokenTTL(model::Time expires_at, model::Time now) {
  if (tvorm::IsZero(expires_at)) return kNoExpiryTokenTTL;
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(expires_at - now);
  // The slack is added before the sign test: an expiry 5 s ago gives -5 + 10 = 5, one 11 s ago
  // gives -1 and is refused.
  const std::int64_t ttl = (left + kExpirySlack).count();
  if (ttl < 0) return pellix::Fail(kErrInvalidExpireDate);
  return ttl;
}

pellix::Result<std::string> JoinSubPath(std::string_view base, std::string_view sub_path) {
  const std::string p = pellix::path::Clean("/" + std::string(sub_path));
  if (p == "/") return std::string(base);
  std::string_view trimmed = base;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  std::string name;
  if (base.empty()) {
    name = ".";
  } else if (trimmed.empty()) {
    name = "/";
  } else {
    const auto slash = trimmed.rfind('/');
    name = std::string(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
  }
  const std::string r = "/" + name;
  if (p == r) return std::string(base);
  // The slash after the name keeps "/docsx/a" out of a share named "docs", which a bare prefix
  // test would let in.
  if (!p.starts_with(r + "/")) return pellix::Fail(pellix::Error(kErrResourcePathEscape, "invalid resource path: missing base name"));
  const std::string joined = pellix::path::JoinBeneath("/" + std::string(trimmed), p.substr(r.size()));
  const std::string root = "/" + std::string(trimmed) + "/";
  if (!joined.starts_with(root)) {
    return pellix::Fail(pellix::Error(kErrResourcePathEscape, "invalid resource path: missing base path"));
  }
  return joined.substr(1);
}

model::Time BrokenPoolExpiry(model::Time expires_at, model::Time since, std::chrono::seconds grace,
                             const date::time_zone* zone) {
  using namespace std::chrono;
  const auto end = since + grace;
  model::Time lowered;
  if (zone == nullptr) {
    lowered = floor<days>(end) + hours(23) + minutes(59) + seconds(59);
  } else {
    const auto local_day = floor<days>(zone->to_local(end));
    const auto local_end = local_day + hours(23) + minutes(59) + seconds(59);
    // When clocks go back, a local time can occur twice; choosing the earliest avoids the
    // exception the conversion would throw.
    lowered = time_point_cast<model::Time::duration>(zone->to_sys(local_end, date::choose::earliest));
  }
  if (tvorm::IsZero(expires_at) || expires_at > lowered) return lowered;
  return expires_at;
}

}  // namespace tavix::filesharing
