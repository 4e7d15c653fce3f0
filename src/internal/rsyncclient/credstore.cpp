#include "internal/rsyncclient/credstore.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <exception>
#include <mutex>

namespace tavix::rsyncclient {

CredentialStore::CredentialStore(pellix::clock::Clock& clock) : clock_(clock) {
  sweeper_ = std::jthread([this](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    while (!cv.wait_for(lock, stop, kCredentialSweepInterval, [] { return false; }) && !stop.stop_requested()) {
      try {
        std::unique_lock w(mu_);
        PurgeExpiredLocked();
      } catch (...) {
        // Nothing in a sweep throws but allocation; the next tick tries again.
      }
    }
  });
}

CredentialStore::~CredentialStore() { Stop(); }

void CredentialStore::Stop() {
  if (sweeper_.joinable()) {
    sweeper_.request_stop();
    sweeper_.join();
  }
}

pellix::Result<std::string> CredentialStore::Put(const RemoteConfig& cfg) {
  std::unique_lock lock(mu_);
  if (entries_.size() >= kCredentialStoreMax) PurgeExpiredLocked();
  if (entries_.size() >= kCredentialStoreMax) return pellix::Fail(kCredentialStoreFull);
  thread_local boost::uuids::random_generator gen;
  std::string name = std::string(kCredentialNamePrefix) + boost::uuids::to_string(gen());
  entries_[name] = Entry{cfg, clock_.Now() + kCredentialLifetime};
  return name;
}

std::optional<RemoteConfig> CredentialStore::Get(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end() || it->second.expires_at < clock_.Now()) return std::nullopt;
  return it->second.cfg;
}

void CredentialStore::Delete(const std::string& name) {
  std::unique_lock lock(mu_);
  entries_.erase(name);
}

std::size_t CredentialStore::Size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

void CredentialStore::PurgeExpiredLocked() {
  const auto now = clock_.Now();
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.expires_at < now; });
}

std::unique_ptr<CredentialStore> NewCredentialStore() { return std::make_unique<CredentialStore>(); }

}  // namespace tavix::rsyncclient
