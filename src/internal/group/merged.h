// A context that ends with the caller's context or with the service, whichever comes
// first (the group service merges its lifetime into every call that may block).
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <utility>

#include "pellix/context.h"

namespace tavix::group {

// A child of the caller's context that also ends when the service's context ends. The
// hook on the service's context goes first when it is released, then the child ends.
class Merged {
 public:
  Merged(const pellix::Context& caller, const pellix::Context& life) : child_(pellix::WithCancel(caller)) {
    hook_.emplace(life.token(), std::function<void()>([cancel = child_.second] { cancel(); }));
  }
  Merged(const Merged&) = delete;
  Merged& operator=(const Merged&) = delete;
  ~Merged() {
    hook_.reset();
    child_.second();
  }
  const pellix::Context& ctx() const { return child_.first; }

 private:
  std::pair<pellix::Context, pellix::CancelFunc> child_;
  std::optional<std::stop_callback<std::function<void()>>> hook_;
};

}  // namespace tavix::group
