/*
 * Keeps two kinds of in-memory limit. Limiter holds a token bucket per key, refilled from the time
 * passed whenever it is read, so no timer is needed. AttemptGuard holds a SlidingWindow for each
 * pair of link token and client address. Both cap their entries but differ when full: Limiter
 * refuses a new key, while AttemptGuard drops the client idle longest. Level, Sweep and the
 * helpers ending in Locked take no lock and rely on the caller holding mu_.
 */
#include "internal/filesharing/limits.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavix::filesharing {

using pellix::clock::Duration;
using pellix::clock::TimePoint;

// One token every 500 ms gives a rate of 2 per second; zero or less gives infinity, which Take
// reads as no limit.
double Limiter::RateOf(Duration every) {
  if (every <= Duration::zero()) return std::numeric_limits<double>::infinity();
  return 1.0 / std::chrono::duration<double>(every).count();
}

// With burst 5 and rate 2, a bucket left at 1 token reads 4 after 1.5 seconds and 5, not 7, after
// 3. A time earlier than b.at counts as nothing passed, so it takes no tokens away.
double Limiter::Level(const Bucket& b, TimePoint now) const {
  const double elapsed = std::chrono::duration<double>(now - b.at).count();
  return std::min(static_cast<double>(opts_.burst), b.tokens + std::max(0.0, elapsed) * opts_.rate);
}

// A full bucket holds what a new one starts with, so a key created again after the drop gains
// nothing. One pass a second at most, or a run of new keys at the cap would walk the whole map on
// each call.
void Limiter::Sweep(TimePoint now) {
  if (last_sweep_ && now - *last_sweep_ < std::chrono::seconds(1)) return;
  last_sweep_ = now;
  std::erase_if(buckets_, [&](const auto& kv) { return Level(kv.second, now) >= static_cast<double>(opts_.burst); });
}

Limiter::Verdict Limiter::Take(const std::string& key, bool create) {
  if (std::isinf(opts_.rate)) return Verdict::kAllowed;
  if (opts_.burst <= 0) return Verdict::kRefused;
  const TimePoint now = clock_.Now();
  const std::lock_guard lock(mu_);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    // Leaves the map untouched, so asking about a key uses no room under max_keys.
    if (!create) return Verdict::kUnknown;
    if (buckets_.size() >= opts_.max_keys) Sweep(now);
    if (buckets_.size() >= opts_.max_keys) return Verdict::kRefused;
    it = buckets_.emplace(key, Bucket{static_cast<double>(opts_.burst), now}).first;
  }
  Bucket& b = it->second;
  // The refill is stored even if the call is then refused, so fractions add up to a whole token
  // over several calls.
  b.tokens = Level(b, now);
  b.at = now;
  if (b.tokens < 1.0) return Verdict::kRefused;
  b.tokens -= 1.0;
  return Verdict::kAllowed;
}

void Limiter::DeleteKey(const std::string& key) {
  const std::lock_guard lock(mu_);
  buckets_.erase(key);
}

void Limiter::DeleteAll() {
  const std::lock_guard lock(mu_);
  buckets_.clear();
}

std::size_t Limiter::Size() const {
  const std::lock_guard lock(mu_);
  return buckets_.size();
}

// The slots form a ring in which current_ is the oldest, so that one decides. With 4 slots and a
// window of 10 minutes, calls at minutes 0, 1, 2 and 3 pass, and the next passes once more than 10
// minutes have gone since the first. A refused call takes no slot.
bool SlidingWindow::Allow(TimePoint now) {
  if (records_.empty()) return false;
  auto& slot = records_[current_];
  if (slot && now - *slot <= window_) return false;
  slot = now;
  current_ = (current_ + 1) % records_.size();
  return true;
}

AttemptGuard::AttemptGuard(int max_attempts, Duration window, pellix::clock::Clock& clock, std::size_t max_clients)
    : max_attempts_(max_attempts), window_(window), clock_(clock), max_clients_(std::max<std::size_t>(1, max_clients)) {}

bool AttemptGuard::Allow(const std::string& link_token, const std::string& client_ip) {
  const TimePoint now = clock_.Now();
  const std::lock_guard lock(mu_);
  auto& clients = limiters_[link_token];
  auto it = clients.find(client_ip);
  if (it == clients.end()) {
    if (count_ >= max_clients_) {
      CleanUpLocked(now);
      if (count_ >= max_clients_) EvictOldestLocked();
    }
    auto& again = limiters_[link_token];  // the clean-up may have dropped the entry
    // One slot fewer than the attempts: with max_attempts_ 5, four calls within the window return
    // true and the fifth false. With 1 there are no slots and the first call already returns
    // false.
    const std::size_t slots = max_attempts_ > 1 ? static_cast<std::size_t>(max_attempts_ - 1) : 0;
    it = again.emplace(client_ip, Counter{SlidingWindow(window_, slots), now}).first;
    ++count_;
  }
  // Set for refused attempts too, so a client that keeps trying does not look idle to the
  // clean-up.
  it->second.last_attempt = now;
  return it->second.window.Allow(now);
}

void AttemptGuard::CleanUpLocked(TimePoint now) {
  for (auto link = limiters_.begin(); link != limiters_.end();) {
    auto& clients = link->second;
    for (auto c = clients.begin(); c != clients.end();) {
      // No slot is newer than last_attempt, so by now the whole window has run out and dropping
      // the counter forgives nothing.
      if (now - c->second.last_attempt > window_) {
        c = clients.erase(c);
        --count_;
      } else {
        ++c;
      }
    }
    link = clients.empty() ? limiters_.erase(link) : std::next(link);
  }
}

// Walks every counter, which Allow accepts only when the clean-up has freed no room.
void AttemptGuard::EvictOldestLocked() {
  std::map<std::string, std::map<std::string, Counter>, std::less<>>::iterator oldest_link = limiters_.end();
  std::map<std::string, Counter>::iterator oldest;
  for (auto link = limiters_.begin(); link != limiters_.end(); ++link) {
    for (auto c = link->second.begin(); c != link->second.end(); ++c) {
      if (oldest_link == limiters_.end() || c->second.last_attempt < oldest->second.last_attempt) {
        oldest_link = link;
        oldest = c;
      }
    }
  }
  if (oldest_link == limiters_.end()) return;
  oldest_link->second.erase(oldest);
  --count_;
  if (oldest_link->second.empty()) limiters_.erase(oldest_link);
}

void AttemptGuard::CleanUp() {
  const TimePoint now = clock_.Now();
  const std::lock_guard lock(mu_);
  CleanUpLocked(now);
}

void AttemptGuard::CleanUpByToken(const std::string& link_token) {
  const std::lock_guard lock(mu_);
  auto it = limiters_.find(link_token);
  if (it == limiters_.end()) return;
  // Read before the erase, while the link's counters can still be counted; count_ must stay equal
  // to the counters in all links.
  count_ -= it->second.size();
  limiters_.erase(it);
}

void AttemptGuard::CleanUpByRequestIP(const std::string& link_token, const std::string& client_ip) {
  const std::lock_guard lock(mu_);
  auto it = limiters_.find(link_token);
  if (it == limiters_.end()) return;
  count_ -= it->second.erase(client_ip);
  if (it->second.empty()) limiters_.erase(it);
}

void AttemptGuard::DeleteAll() {
  const std::lock_guard lock(mu_);
  limiters_.clear();
  count_ = 0;
}

std::size_t AttemptGuard::Size() const {
  const std::lock_guard lock(mu_);
  return count_;
}

}  // namespace tavix::filesharing
