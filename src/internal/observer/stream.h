// An event stream: every published value goes to every current subscriber. Unlike a
// subject it keeps no value and compares nothing; publishing the same value twice
// calls every subscriber twice.
//
// Owners embed a Stream as a field and hand out the Observable side. Callbacks run
// synchronously on the publishing thread with no lock held, in registration order;
// a subscriber registered during a pass is first called in the next pass.
#pragma once

#include <utility>

#include "pellix/observer/subject/subject.h"
#include "pellix/observer/subscriber/subscriber.h"

namespace tavix::observer {

template <typename T>
class Stream final : public pellix::observer::subject::Observable<T> {
 public:
  void Register(pellix::observer::subscriber::SubscriberPtr<T> s) override { subs_.Add(std::move(s)); }
  void Unregister(const pellix::observer::subscriber::SubscriberPtr<T>& s) override { subs_.Remove(s); }

  void Publish(const T& value) const {
    auto subs = subs_.Current();
    for (const auto& s : *subs) s->Invoke(value);
  }

 private:
  pellix::observer::subscriber::List<T> subs_;
};

}  // namespace tavix::observer
