// Bounds on long operations in flight (searches, archive builds): at most `per_user` for one
// user and `total` for everyone. A caller past a bound is refused at once, never queued:
//
//   auto slot = limiter->Acquire(user_id);
//   if (!slot) return c.FailWith(slot.error());   // kBusy: 503, as a busy server answers
//   ... the operation; the slot is given back when `*slot` goes out of scope
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pellix/error.h"

namespace tavix::inflight {

// A bound is reached.
inline constexpr pellix::Sentinel kBusy{"server busy, too many operations in flight", pellix::Kind::kUnavailable};

struct Limits {
  std::size_t per_user = 8;  // 0: 8
  std::size_t total = 64;    // 0: 64
};

class Limiter : public std::enable_shared_from_this<Limiter> {
 public:
  // A taken place; given back when destroyed.
  class Slot {
   public:
    Slot(Slot&&) = default;
    Slot& operator=(Slot&&) = default;
    ~Slot();

   private:
    friend class Limiter;
    Slot(std::shared_ptr<Limiter> owner, std::string user) : owner_(std::move(owner)), user_(std::move(user)) {}
    std::shared_ptr<Limiter> owner_;
    std::string user_;
  };

  static std::shared_ptr<Limiter> New(Limits limits);

  // A place for `user`, or kBusy.
  [[nodiscard]] pellix::Result<Slot> Acquire(const std::string& user);
  std::size_t InFlight() const;

 private:
  explicit Limiter(Limits limits);
  void Release(const std::string& user);

  const Limits limits_;
  mutable std::mutex mu_;  // guards the counts
  std::size_t total_ = 0;
  std::map<std::string, std::size_t> by_user_;
};

}  // namespace tavix::inflight
