#include "internal/api/events/sharelink.h"

#include <vector>

#include <boost/json.hpp>

#include "pellix/path/path.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::events {

class ShareLinkEvents::SessionManager final : public Manager {
 public:
  SessionManager(ShareLinkEvents& broker, std::weak_ptr<Session> session)
      : broker_(broker), session_(std::move(session)) {}
  ~SessionManager() override { Close(); }

  pellix::Result<std::string> Subscribe(std::string_view) override {
    const std::string id = tvorm::ToString(tvorm::NewUuid());
    const std::lock_guard lock(broker_.mu_);
    if (closed_) return pellix::Fail(kSessionEnded);
    broker_.subs_[id] = Subscription{id, session_};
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
  ShareLinkEvents& broker_;
  std::weak_ptr<Session> session_;
  std::set<std::string> ids_;  // guarded by the broker's mutex
  bool closed_ = false;
};

ShareLinkEvents::ShareLinkEvents(pellix::logger::LoggerPtr log, MayView may_view)
    : log_(std::move(log)), may_view_(std::move(may_view)), worker_([this] { Run(); }) {}

ShareLinkEvents::~ShareLinkEvents() { Stop(); }

void ShareLinkEvents::Stop() {
  {
    const std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void ShareLinkEvents::Publish(ShareLinkEvent event) {
  {
    const std::lock_guard lock(mu_);
    if (stopped_) return;
    if (queue_.size() >= kShareLinkBacklog) {
      queue_.pop_front();
      log_->Warn("share-link events fall behind; the oldest was dropped");
    }
    queue_.push_back(std::move(event));
  }
  cv_.notify_one();
}

NewManager ShareLinkEvents::Factory() {
  return [this](const std::shared_ptr<Session>& session) -> pellix::Result<std::shared_ptr<Manager>> {
    return std::shared_ptr<Manager>(std::make_shared<SessionManager>(*this, session));
  };
}

void ShareLinkEvents::Run() {
  for (;;) {
    ShareLinkEvent event;
    std::vector<Subscription> subs;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
      if (stopped_) return;
      event = std::move(queue_.front());
      queue_.pop_front();
      for (const auto& [id, sub] : subs_) subs.push_back(sub);
    }
    const std::string path = pellix::path::Join({"/", event.path});
    for (const auto& sub : subs) {
      auto session = sub.session.lock();
      if (!session) continue;
      auto allowed = may_view_ ? may_view_(session->Context(), session->User(), event.drive_id)
                               : pellix::Result<bool>(false);
      if (!allowed) {
        log_->Warn("share-link event for subscription {}: check user permission failed: {}", sub.id, allowed.error());
        continue;
      }
      if (!*allowed) continue;
      (void)session->Deliver(sub.id, std::string(kShareLinkChange), boost::json::object{{"path", path}});
    }
  }
}

}  // namespace tavix::api::events
