/*
 * Keeps one map of subscription ids to weak session pointers for all sessions, while each
 * session's manager remembers the ids it put there. Both change together under the set's mutex.
 * Subscribe adds to them, Unsubscribe and Close take out, and Snapshot copies the map for a
 * publisher to walk without the lock.
 */
#include "internal/api/events/subscriptions.h"

#include <utility>

#include "pkg/tvorm/codec.h"

namespace tavix::api::events {

class SubscriptionSet::SessionManager final : public Manager {
 public:
  SessionManager(SubscriptionSet& set, std::weak_ptr<Session> session) : set_(set), session_(std::move(session)) {}
  ~SessionManager() override { Close(); }

  pellix::Result<std::string> Subscribe(std::string_view) override {
    const std::string id = tvorm::ToString(tvorm::NewUuid());
    const std::lock_guard lock(set_.mu_);
    // Tested under the lock that Close sets it under, so a Subscribe racing with Close cannot
    // leave behind an id nobody would remove.
    if (closed_) return pellix::Fail(kSessionEnded);
    set_.subs_[id] = session_;
    ids_.insert(id);
    return id;
  }
  pellix::Status Unsubscribe(const std::string& id) override {
    const std::lock_guard lock(set_.mu_);
    // Only an id of this manager reaches the shared map, so one session cannot end another's
    // subscription; an unknown id still succeeds.
    if (ids_.erase(id) > 0) set_.subs_.erase(id);
    return {};
  }
  bool HasSubscription(const std::string& id) const override {
    const std::lock_guard lock(set_.mu_);
    return ids_.contains(id);
  }
  std::size_t Subscriptions() const override {
    const std::lock_guard lock(set_.mu_);
    return ids_.size();
  }
  void Close() override {
    const std::lock_guard lock(set_.mu_);
    closed_ = true;
    for (const auto& id : ids_) set_.subs_.erase(id);
    ids_.clear();
  }

 private:
  SubscriptionSet& set_;
  std::weak_ptr<Session> session_;
  std::set<std::string> ids_;  // guarded by the set's mutex
  bool closed_ = false;
};

std::vector<SubscriptionSet::Entry> SubscriptionSet::Snapshot() const {
  const std::lock_guard lock(mu_);
  std::vector<Entry> out;
  out.reserve(subs_.size());
  for (const auto& [id, session] : subs_) out.push_back({id, session});
  return out;
}

std::size_t SubscriptionSet::Size() const {
  const std::lock_guard lock(mu_);
  return subs_.size();
}

NewManager SubscriptionSet::Factory() {
  return [this](const std::shared_ptr<Session>& session) -> pellix::Result<std::shared_ptr<Manager>> {
    return std::shared_ptr<Manager>(std::make_shared<SessionManager>(*this, session));
  };
}

}  // namespace tavix::api::events
