// The subscriptions of one event type that every session may hold and every publication
// reaches (the share-link changes, the share-link switch): kept by id over all sessions,
// with the per-session manager the channel asks for. The publisher takes a snapshot and
// delivers outside the lock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/api/events/events.h"

namespace tavix::api::events {

class SubscriptionSet {
 public:
  struct Entry {
    std::string id;
    std::weak_ptr<Session> session;
  };
  // Every subscription held now.
  [[nodiscard]] std::vector<Entry> Snapshot() const;
  [[nodiscard]] std::size_t Size() const;
  // The maker of a session's manager; the set must outlive the channel's sessions.
  [[nodiscard]] NewManager Factory();

 private:
  class SessionManager;
  mutable std::mutex mu_;
  std::map<std::string, std::weak_ptr<Session>> subs_;  // by subscription id
};

}  // namespace tavix::api::events
