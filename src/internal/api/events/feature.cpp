#include "internal/api/events/feature.h"

#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "pkg/tvorm/codec.h"

namespace tavix::api::events {

class FeatureEvents::SessionManager final : public Manager {
 public:
  SessionManager(FeatureEvents& broker, std::weak_ptr<Session> session)
      : broker_(broker), session_(std::move(session)) {}
  ~SessionManager() override { Close(); }

  pellix::Result<std::string> Subscribe(std::string_view) override {
    const std::string id = tvorm::ToString(tvorm::NewUuid());
    const std::lock_guard lock(broker_.mu_);
    if (closed_) return pellix::Fail(kSessionEnded);
    broker_.subs_[id] = session_;
    ids_.insert(id);
    return id;
  }
  pellix::Status Unsubscribe(const std::string& id) override {
    const std::lock_guard lock(broker_.mu_);
    if (ids_.erase(id) > 0) broker_.subs_.erase(id);
    return {};
  }
  bool HasSubscription(const std::string& id) const override {
    const std::lock_guard lock(broker_.mu_);
    return ids_.contains(id);
  }
  std::size_t Subscriptions() const override {
    const std::lock_guard lock(broker_.mu_);
    return ids_.size();
  }
  void Close() override {
    const std::lock_guard lock(broker_.mu_);
    closed_ = true;
    for (const auto& id : ids_) broker_.subs_.erase(id);
    ids_.clear();
  }

 private:
  FeatureEvents& broker_;
  std::weak_ptr<Session> session_;
  std::set<std::string> ids_;  // guarded by the broker's mutex
  bool closed_ = false;
};

void FeatureEvents::Publish(bool enabled) {
  std::vector<std::pair<std::string, std::weak_ptr<Session>>> subs;
  {
    const std::lock_guard lock(mu_);
    subs.assign(subs_.begin(), subs_.end());
  }
  // Delivered outside the lock: a session ending now closes its manager, which takes it.
  for (const auto& [id, weak] : subs) {
    if (auto session = weak.lock()) {
      (void)session->Deliver(id, std::string(kFileSharingFeatureChange), boost::json::object{{"enabled", enabled}});
    }
  }
}

NewManager FeatureEvents::Factory() {
  return [this](const std::shared_ptr<Session>& session) -> pellix::Result<std::shared_ptr<Manager>> {
    return std::shared_ptr<Manager>(std::make_shared<SessionManager>(*this, session));
  };
}

std::size_t FeatureEvents::Subscriptions() const {
  const std::lock_guard lock(mu_);
  return subs_.size();
}

}  // namespace tavix::api::events
