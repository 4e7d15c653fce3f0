// Keeps callbacks that were handed to something longer-lived (a stream, a dispatcher, a
// registry without removal) from reaching their owner once it is gone. The owner holds an
// OwnerGuard; each callback holds a Ref and reaches the owner only through Ref::With,
// which runs while the owner lives and holds it alive for the call's length: the owner's
// destruction (Release) waits for a call in progress and makes later calls do nothing.
//
//   class Manager {
//     pellix::thread::OwnerGuard<Manager> guard_{this};   // the last member: released first
//     void Register(Registry& r) {
//       r.Add([ref = guard_.ref()](const Msg& m) { return ref.With([&](Manager& self) { return self.On(m); }, Fallback()); });
//     }
//   };
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace pellix::thread {

template <typename T>
class OwnerGuard {
  struct State {
    explicit State(T* o) : owner(o) {}
    std::mutex mu;
    T* owner;
  };

 public:
  explicit OwnerGuard(T* owner) : state_(std::make_shared<State>(owner)) {}
  ~OwnerGuard() { Release(); }
  OwnerGuard(const OwnerGuard&) = delete;
  OwnerGuard& operator=(const OwnerGuard&) = delete;

  // Waits for a call in progress; later calls do nothing.
  void Release() {
    std::lock_guard lock(state_->mu);
    state_->owner = nullptr;
  }

  class Ref {
   public:
    // fn(owner) while the owner lives, else `gone`. Calls are one at a time.
    template <typename F, typename R>
    R With(F&& fn, R gone) const {
      std::lock_guard lock(state_->mu);
      if (state_->owner == nullptr) return gone;
      return std::forward<F>(fn)(*state_->owner);
    }

   private:
    friend class OwnerGuard;
    explicit Ref(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };
  [[nodiscard]] Ref ref() const { return Ref(state_); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pellix::thread
