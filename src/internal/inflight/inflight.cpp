/*
 * Counts the places taken per user and in total under one mutex. Acquire raises both counts or
 * neither, and the destructor of the Slot it hands out lowers them through Release.
 */
#include "internal/inflight/inflight.h"

namespace tavix::inflight {

Limiter::Limiter(Limits l)
    : limits_{.per_user = l.per_user > 0 ? l.per_user : 8, .total = l.total > 0 ? l.total : 64} {}

std::shared_ptr<Limiter> Limiter::New(Limits limits) { return std::shared_ptr<Limiter>(new Limiter(limits)); }

pellix::Result<Limiter::Slot> Limiter::Acquire(const std::string& user) {
  std::lock_guard lock(mu_);
  auto& mine = by_user_[user];
  if (total_ >= limits_.total || mine >= limits_.per_user) {
    // The lookup above has just inserted a zero for a new user; without the erase, refused users
    // would pile up in the map.
    if (mine == 0) by_user_.erase(user);
    return pellix::Fail(kBusy);
  }
  ++mine;
  ++total_;
  return Slot(shared_from_this(), user);
}

void Limiter::Release(const std::string& user) {
  std::lock_guard lock(mu_);
  --total_;
  if (auto it = by_user_.find(user); it != by_user_.end() && --it->second == 0) by_user_.erase(it);
}

std::size_t Limiter::InFlight() const {
  std::lock_guard lock(mu_);
  return total_;
}

Limiter::Slot::~Slot() {
  if (owner_) owner_->Release(user_);
}

}  // namespace tavix::inflight
