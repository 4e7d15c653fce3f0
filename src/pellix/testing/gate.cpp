#include "pellix/testing/gate.h"

#include <gtest/gtest.h>

namespace pellix::testing {

Gate::~Gate() {
  std::unique_lock lock(mu_);
  open_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return waiting_ == 0; });
}

// Notified with the lock held: a waiter that sees the gate open may destroy it at once.
void Gate::Open() {
  std::lock_guard lock(mu_);
  open_ = true;
  cv_.notify_all();
}

bool Gate::IsOpen() const {
  std::lock_guard lock(mu_);
  return open_;
}

int Gate::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

bool Gate::Wait(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  ++waiting_;
  const bool opened = cv_.wait_for(lock, bound, [&] { return open_; });
  if (--waiting_ == 0) cv_.notify_all();  // a destructor may be waiting for the last one out
  if (opened) return true;
  ADD_FAILURE() << "gate not opened within " << bound.count() << " ms";
  return false;
}

}  // namespace pellix::testing
