#include "brevane/internal/service/http/auth/tavos/usercache.h"

#include <cctype>

#include <boost/json/value.hpp>

namespace brevane::service::http::auth::tavos {

std::optional<std::string> CanonicalUserID(std::string_view id) {
  if (id.size() != 36) return std::nullopt;
  std::string out(id);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash) {
      if (out[i] != '-') return std::nullopt;
      continue;
    }
    const auto c = static_cast<unsigned char>(out[i]);
    if (!std::isxdigit(c) || std::isupper(c)) return std::nullopt;
  }
  return out;
}

UserCache::UserCache(UserLookup lookup, FeedProbe feed, UserCacheOptions options)
    : lookup_(std::move(lookup)), feed_(std::move(feed)), options_(std::move(options)) {}

std::chrono::steady_clock::time_point UserCache::Now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

pellix::Result<::brevane::auth::User> UserCache::Get(const pellix::Context& ctx, const std::string& id) {
  auto key = CanonicalUserID(id);
  if (!key || options_.ttl <= std::chrono::nanoseconds::zero() || options_.capacity == 0 || !feed_) {
    return lookup_(ctx, id);
  }
  const FeedState before = feed_();
  std::uint64_t changes = 0;
  {
    std::lock_guard lock(mu_);
    changes = changes_;
    if (auto it = entries_.find(*key); it != entries_.end()) {
      if (before.live && it->second.epoch == before.epoch && Now() < it->second.expires) {
        order_.splice(order_.begin(), order_, it->second.order);
        return it->second.user;
      }
      order_.erase(it->second.order);
      entries_.erase(it);
    }
  }
  auto user = lookup_(ctx, id);
  if (!user || user->UniqueID.empty() || !before.live) return user;
  // Kept only when no change was heard and the feed did not stop while the look-up ran:
  // the answer may otherwise predate a removal.
  const FeedState after = feed_();
  std::lock_guard lock(mu_);
  if (changes_ == changes && after.live && after.epoch == before.epoch) Insert(*key, *user, before.epoch);
  return user;
}

void UserCache::Insert(const std::string& key, ::brevane::auth::User user, std::uint64_t epoch) {
  if (auto it = entries_.find(key); it != entries_.end()) {
    order_.erase(it->second.order);
    entries_.erase(it);
  }
  while (entries_.size() >= options_.capacity && !order_.empty()) {
    entries_.erase(order_.back());
    order_.pop_back();
  }
  order_.push_front(key);
  entries_.emplace(key, Entry{.user = std::move(user), .epoch = epoch, .expires = Now() + options_.ttl,
                              .order = order_.begin()});
}

UserLookup UserCache::Lookup() {
  return [self = shared_from_this()](const pellix::Context& ctx, const std::string& id) { return self->Get(ctx, id); };
}

void UserCache::OnUserChanged(const boost::json::value& body) {
  std::optional<std::string> key;
  if (const auto* o = body.if_object()) {
    if (const auto* u = o->if_contains("user"); u != nullptr && u->is_object()) {
      if (const auto* id = u->as_object().if_contains("id"); id != nullptr && id->is_string()) {
        key = CanonicalUserID(std::string_view(id->as_string()));
      }
    }
  }
  std::lock_guard lock(mu_);
  ++changes_;
  if (!key) {
    entries_.clear();
    order_.clear();
    return;
  }
  if (auto it = entries_.find(*key); it != entries_.end()) {
    order_.erase(it->second.order);
    entries_.erase(it);
  }
}

std::size_t UserCache::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace brevane::service::http::auth::tavos
