// Joining a test's own threads on every way out of the test body.
//
// A fatal assertion returns from the body at once. A std::thread still joinable then ends
// the whole binary, and one left running goes on using the body's state after it is gone.
// A JoinGuard declared after the thread (and so after the state the thread uses) closes
// that hole: when it goes out of scope with the thread not yet joined, it first runs its
// release (open the gate the thread waits at, close its queue, cancel its context), so the
// join cannot wait for something the failed check means will never come, then joins.
// On the normal path the body joins as before and the guard has nothing left to do.
//
//   Gate release;
//   std::thread worker([&] { release.Wait(); ... });
//   pellix::testing::JoinGuard join(worker, [&] { release.Open(); });
//   ASSERT_TRUE(...);  // an early return here still opens the gate and joins
//   release.Open();
//   worker.join();
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <utility>
#include <vector>

namespace pellix::testing {

class JoinGuard {
 public:
  explicit JoinGuard(std::thread& thread, std::function<void()> release = {})
      : release_(std::move(release)),
        pending_([&thread] { return thread.joinable(); }),
        join_([&thread] { thread.join(); }) {}

  // Every thread of `threads` still joinable, including ones added after the guard.
  explicit JoinGuard(std::vector<std::thread>& threads, std::function<void()> release = {})
      : release_(std::move(release)),
        pending_([&threads] {
          for (const auto& t : threads)
            if (t.joinable()) return true;
          return false;
        }),
        join_([&threads] {
          for (auto& t : threads)
            if (t.joinable()) t.join();
        }) {}

  // A future of std::async or of a promise another thread keeps: waited for unless it is
  // already ready or taken.
  template <class T>
  explicit JoinGuard(std::future<T>& future, std::function<void()> release = {})
      : release_(std::move(release)),
        pending_([&future] { return future.valid() && future.wait_for(std::chrono::seconds(0)) != std::future_status::ready; }),
        join_([&future] { future.wait(); }) {}

  JoinGuard(const JoinGuard&) = delete;
  JoinGuard& operator=(const JoinGuard&) = delete;

  ~JoinGuard() {
    if (!pending_()) return;
    if (release_) release_();
    join_();
  }

 private:
  std::function<void()> release_;
  std::function<bool()> pending_;
  std::function<void()> join_;
};

}  // namespace pellix::testing
