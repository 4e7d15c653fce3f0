#include "internal/rsyncclient/credstore.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <mutex>

namespace tavix::rsyncclient {

CredentialStore::CredentialStore(pellix::clock::Clock& clock) : clock_(clock) {}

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
  if (it->second.expires_at < clock_.Now()) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second.cfg;
}

void CredentialStore::Delete(const std::string& name) {
  std::lock_guard lock(mu_);
  entries_.erase(name);
}

std::size_t CredentialStore::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void CredentialStore::PurgeExpiredLocked() {
  const auto now = clock_.Now();
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.expires_at < now; });
}

std::unique_ptr<CredentialStore> NewCredentialStore() { return std::make_unique<CredentialStore>(); }

}  // namespace tavix::rsyncclient
