// Reports that a configuration restore left for the administrator to review, kept per
// storage pool in memory only: a pool's recovery replaces its reports, the administrator
// dismisses them all at once, and a restart forgets them.
//
//   store.Set(pool_id, "retention_limit_exceeded", details);  // empty details: pool cleared
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/model/snapshot_overview.h"
#include "pkg/tvorm/codec.h"

namespace tavix::consolebackup {

template <typename T>
struct MismatchEntry {
  tvorm::Uuid id{};
  std::string pool_id;
  std::string reason;
  T details;
};

template <typename T>
class MismatchStore {
 public:
  void Set(const std::string& pool_id, const std::string& reason, const std::vector<T>& details) {
    std::vector<MismatchEntry<T>> entries;
    entries.reserve(details.size());
    for (const auto& d : details) entries.push_back({tvorm::NewUuid(), pool_id, reason, d});
    std::unique_lock lock(mu_);
    if (entries.empty()) {
      by_pool_.erase(pool_id);
    } else {
      by_pool_[pool_id] = std::move(entries);
    }
  }
  [[nodiscard]] std::vector<MismatchEntry<T>> GetAll() const {
    std::shared_lock lock(mu_);
    std::vector<MismatchEntry<T>> out;
    for (const auto& [pool, entries] : by_pool_) out.insert(out.end(), entries.begin(), entries.end());
    return out;
  }
  std::size_t Dismiss() {
    std::unique_lock lock(mu_);
    std::size_t n = 0;
    for (const auto& [pool, entries] : by_pool_) n += entries.size();
    by_pool_.clear();
    return n;
  }
  void ClearPool(const std::string& pool_id) {
    std::unique_lock lock(mu_);
    by_pool_.erase(pool_id);
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<MismatchEntry<T>>> by_pool_;
};

using SnapshotMismatchStore = MismatchStore<model::SnapshotMismatchDetails>;
inline constexpr const char* kReasonRetentionLimitExceeded = "retention_limit_exceeded";

}  // namespace tavix::consolebackup
