// Short-lived logins of rsync sources that a user is adding: the handler that tested a
// login keeps it here under a random name ("rsync-tmp-" and a UUID) and hands the name to
// the client instead of the password; the task created later refers to it. Entries live
// 30 minutes and only in memory; at most 128 are held; expired ones are swept every 5
// minutes. All operations are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "internal/rsyncclient/rsyncclient.h"
#include "pellix/clock/clock.h"

namespace tavix::rsyncclient {

inline constexpr std::string_view kCredentialNamePrefix = "rsync-tmp-";
inline constexpr std::size_t kCredentialStoreMax = 128;
inline constexpr auto kCredentialLifetime = std::chrono::minutes(30);
inline constexpr auto kCredentialSweepInterval = std::chrono::minutes(5);

inline const pellix::Sentinel kCredentialStoreFull{"credential store is full (max 128 entries)", pellix::Kind::kTooMany};

class CredentialStore {
 public:
  // An empty store whose sweeper runs at once; clock gives the time entries expire by.
  explicit CredentialStore(pellix::clock::Clock& clock = pellix::clock::System());
  ~CredentialStore();  // stops the sweeper
  CredentialStore(const CredentialStore&) = delete;
  CredentialStore& operator=(const CredentialStore&) = delete;

  // Keeps cfg under a new name; kCredentialStoreFull when 128 valid entries are held.
  [[nodiscard]] pellix::Result<std::string> Put(const RemoteConfig& cfg);
  // A copy of the login, or nullopt when the name is unknown or expired.
  [[nodiscard]] std::optional<RemoteConfig> Get(const std::string& name) const;
  void Delete(const std::string& name);
  // Ends the sweeper; the store still works, expired entries then go only when a Put
  // finds the store full.
  void Stop();

  // Entries held, expired ones not yet swept included.
  [[nodiscard]] std::size_t Size() const;

 private:
  struct Entry {
    RemoteConfig cfg;
    pellix::clock::TimePoint expires_at;
  };
  void PurgeExpiredLocked();

  pellix::clock::Clock& clock_;
  mutable std::shared_mutex mu_;  // guards entries_
  std::map<std::string, Entry> entries_;
  std::jthread sweeper_;
};

// The daemon's one store.
[[nodiscard]] std::unique_ptr<CredentialStore> NewCredentialStore();

}  // namespace tavix::rsyncclient
