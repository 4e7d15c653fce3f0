/*
 * Keeps logins in a map under random names, with one mutex around the map and a second around the
 * start and stop of a background sweep. Put purges what has expired before it counts entries, Get
 * hands out copies and drops an expired entry it meets, and the sweep purges at each wake-up.
 * Removal, by these paths or by Delete, passes the password through Wipe first. The sweep takes
 * only the map's mutex, so a stop can wait for it while holding the other.
 */
#include "internal/rsyncclient/credstore.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <mutex>

#include <string.h>

namespace tavix::rsyncclient {

CredentialStore::CredentialStore(pellix::clock::Clock& clock) : clock_(clock) {}

CredentialStore::~CredentialStore() {
  // The sweep must end first: it works on entries_ from another thread, while the loop below goes
  // through them without mu_.
  StopSweeping();
  for (auto& [name, e] : entries_) Wipe(e);
}

void CredentialStore::StartSweeping(pellix::clock::Duration every) {
  std::lock_guard lock(sweep_mu_);
  if (sweeper_) return;
  sweep_pool_ = std::make_unique<pellix::executor::Pool>(pellix::executor::PoolOptions{.name = "rsync-cred-sweep", .workers = 1, .max_queued = 1});
  sweeper_ = std::make_unique<pellix::executor::TaskGroup>(*sweep_pool_);
  (void)sweeper_->Go([this, every](const pellix::Context& ctx) {
    while (clock_.Sleep(ctx, every)) {
      std::lock_guard entries(mu_);
      PurgeExpiredLocked();
    }
  });
}

void CredentialStore::StopSweeping() {
  std::lock_guard lock(sweep_mu_);
  if (!sweeper_) return;
  sweeper_->Stop();
  // The group goes before the pool it was built on.
  sweeper_.reset();
  sweep_pool_.reset();
}

pellix::Result<std::string> CredentialStore::Put(const RemoteConfig& cfg) {
  std::lock_guard lock(mu_);
  PurgeExpiredLocked();
  if (entries_.size() >= kCredentialStoreMax) return pellix::Fail(kCredentialStoreFull);
  thread_local boost::uuids::random_generator gen;
  std::string name = std::string(kCredentialNamePrefix) + boost::uuids::to_string(gen());
  entries_[name] = Entry{cfg, clock_.Now() + kCredentialLifetime};
  return name;
}

std::optional<RemoteConfig> CredentialStore::Get(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  // An entry stored at 12:00 is still given out at exactly 12:30; PurgeExpiredLocked draws the
  // same line with >=.
  if (it->second.expires_at < clock_.Now()) {
    Wipe(it->second);
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second.cfg;
}

void CredentialStore::Delete(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return;
  Wipe(it->second);
  entries_.erase(it);
}

std::size_t CredentialStore::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void CredentialStore::PurgeExpiredLocked() {
  const auto now = clock_.Now();
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.expires_at >= now) {
      ++it;
      continue;
    }
    Wipe(it->second);
    // erase returns the next entry, so the loop must not advance as well.
    it = entries_.erase(it);
  }
}

void CredentialStore::Wipe(Entry& e) {
  // explicit_bzero is not dropped as a store to memory about to be freed.
  if (!e.cfg.password.empty()) ::explicit_bzero(e.cfg.password.data(), e.cfg.password.size());
}

std::unique_ptr<CredentialStore> NewCredentialStore() {
  auto store = std::make_unique<CredentialStore>();
  store->StartSweeping();
  return store;
}

}  // namespace tavix::rsyncclient
