// Short-lived logins of rsync sources that a user is adding: the handler that tested a
// login keeps it here under a random name ("rsync-tmp-" and a UUID) and hands the name to
// the client instead of the password; the task created later refers to it. Entries live
// 30 minutes and only in memory; at most 128 are held; expired ones go whenever a login
// is put, an expired one when it is asked for, and all of them at each sweep (the daemon's
// store sweeps every minute), so no password outlives its entry by more than a sweep. A
// dropped entry's password is overwritten before its memory is freed. All operations are
// safe from any thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/rsyncclient/rsyncclient.h"
#include "pellix/clock/clock.h"
#include "pellix/executor/executor.h"

namespace tavix::rsyncclient {

inline constexpr std::string_view kCredentialNamePrefix = "rsync-tmp-";
inline constexpr std::size_t kCredentialStoreMax = 128;
inline constexpr auto kCredentialLifetime = std::chrono::minutes(30);
inline constexpr auto kCredentialSweepEvery = std::chrono::minutes(1);

inline constexpr pellix::Sentinel kCredentialStoreFull{"credential store is full (max 128 entries)", pellix::Kind::kTooMany};

class CredentialStore {
 public:
  // An empty store; clock gives the time entries expire by.
  explicit CredentialStore(pellix::clock::Clock& clock = pellix::clock::System());
  // StopSweeping().
  ~CredentialStore();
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

  // Drops every expired entry every `every` of the clock, on a thread of the store's own;
  // a second call does nothing.
  void StartSweeping(pellix::clock::Duration every = kCredentialSweepEvery);
  // Ends the sweeping and waits for a sweep in progress; none runs afterwards.
  void StopSweeping();

 private:
  struct Entry {
    RemoteConfig cfg;
    pellix::clock::TimePoint expires_at;
  };
  void PurgeExpiredLocked();
  static void Wipe(Entry& e);

  pellix::clock::Clock& clock_;
  mutable std::mutex mu_;  // guards entries_
  std::map<std::string, Entry> entries_;
  std::mutex sweep_mu_;  // guards the two below
  std::unique_ptr<pellix::executor::Pool> sweep_pool_;
  std::unique_ptr<pellix::executor::TaskGroup> sweeper_;
};

// The daemon's one store, sweeping.
[[nodiscard]] std::unique_ptr<CredentialStore> NewCredentialStore();

}  // namespace tavix::rsyncclient
