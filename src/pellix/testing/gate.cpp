#include "pellix/testing/gate.h"

#include <gtest/gtest.h>

namespace pellix::testing {

void Gate::Open() {
  {
    std::lock_guard lock(mu_);
    open_ = true;
  }
  cv_.notify_all();
}

bool Gate::IsOpen() const {
  std::lock_guard lock(mu_);
  return open_;
}

bool Gate::Wait(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  if (cv_.wait_for(lock, bound, [&] { return open_; })) return true;
  ADD_FAILURE() << "gate not opened within " << bound.count() << " ms";
  return false;
}

}  // namespace pellix::testing
