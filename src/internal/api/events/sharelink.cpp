#include "internal/api/events/sharelink.h"

#include <vector>

#include <boost/json.hpp>

#include "pellix/path/path.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::events {

ShareLinkEvents::ShareLinkEvents(pellix::logger::LoggerPtr log, MayView may_view)
    : log_(std::move(log)), may_view_(std::move(may_view)) {
  // Runs when poked by Publish (the first run, a day away, finds the queue empty).
  dispatcher_.Start({.name = "share-link events", .first = std::chrono::hours(24), .logger = log_},
                    [this](const pellix::Context&) { Run(); });
}

ShareLinkEvents::~ShareLinkEvents() { Stop(); }

void ShareLinkEvents::Stop() {
  {
    const std::lock_guard lock(mu_);
    stopped_ = true;
  }
  dispatcher_.Stop();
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
  dispatcher_.Poke();
}

NewManager ShareLinkEvents::Factory() { return subs_.Factory(); }

void ShareLinkEvents::Run() {
  for (;;) {
    ShareLinkEvent event;
    std::vector<SubscriptionSet::Entry> subs;
    {
      std::unique_lock lock(mu_);
      if (stopped_ || queue_.empty()) return;
      event = std::move(queue_.front());
      queue_.pop_front();
    }
    subs = subs_.Snapshot();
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
