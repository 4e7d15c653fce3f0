// Short-lived logins of rsync sources that a user is adding: the handler that tested a
// login keeps it here under a random name ("rsync-tmp-" and a UUID) and hands the name to
// the client instead of the password; the task created later refers to it. Entries live
// 30 minutes and only in memory; at most 128 are held; expired ones go whenever a login
// is put and an expired one when it is asked for. All operations are safe from any thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/rsyncclient/rsyncclient.h"
#include "pellix/clock/clock.h"

namespace tavix::rsyncclient {

inline constexpr std::string_view kCredentialNamePrefix = "rsync-tmp-";
inline constexpr std::size_t kCredentialStoreMax = 128;
inline constexpr auto kCredentialLifetime = std::chrono::minutes(30);

inline const pellix::Sentinel kCredentialStoreFull{"credential store is full (max 128 entries)", pellix::Kind::kTooMany};

class CredentialStore {
 public:
  // An empty store; clock gives the time entries expire by.
  explicit CredentialStore(pellix::clock::Clock& clock = pellix::clock::System());
  CredentialStore(const CredentialStore&) = delete;
  CredentialStore& operator=(const CredentialStore&) = delete;

  // Keeps cfg under a new name, dropping expired entries first; kCredentialStoreFull when
  // 128 valid entries are held.
  [[nodiscard]] pellix::Result<std::string> Put(const RemoteConfig& cfg);
  // A copy of the login, or nullopt when the name is unknown or expired (an expired
  // entry is dropped).
  [[nodiscard]] std::optional<RemoteConfig> Get(const std::string& name);
  void Delete(const std::string& name);

  // Entries held, expired ones not yet dropped included.
  [[nodiscard]] std::size_t Size() const;

 private:
  struct Entry {
    RemoteConfig cfg;
    pellix::clock::TimePoint expires_at;
  };
  void PurgeExpiredLocked();

  pellix::clock::Clock& clock_;
  mutable std::mutex mu_;  // guards entries_
  std::map<std::string, Entry> entries_;
};

// The daemon's one store.
[[nodiscard]] std::unique_ptr<CredentialStore> NewCredentialStore();

}  // namespace tavix::rsyncclient
