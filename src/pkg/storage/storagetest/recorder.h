// For tests: keeps every payload published under one event name. The store is shared with
// the subscriber, so a publication that arrives after the recorder is gone (a service's
// readers stop only at the test's end) still lands somewhere alive.
//
//   storagetest::Recorder<PoolStatusChangedEvent> status(svc->Events(), events::kPoolStatusChanged);
//   ... ; EXPECT_EQ(status.got().front().status, "fullyOperational");
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "pellix/observer/subscriber/subscriber.h"
#include "pkg/storage/bus.h"
#include "pkg/storage/service.h"

namespace tavix::pkg::storage::storagetest {

template <typename T>
class Recorder {
 public:
  Recorder(const EventBus& bus, Event<T> event) { bus.Observable(event)->Register(sub_); }
  Recorder(const Service& svc, Event<T> event) : Recorder(svc.Events(), event) {}
  [[nodiscard]] std::vector<T> got() const {
    std::lock_guard lock(st_->mu);
    return st_->got;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<T> got;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
  pellix::observer::subscriber::SubscriberPtr<T> sub_ =
      pellix::observer::subscriber::New<T>([st = st_](const T& e) {
        std::lock_guard lock(st->mu);
        st->got.push_back(e);
      });
};

}  // namespace tavix::pkg::storage::storagetest
