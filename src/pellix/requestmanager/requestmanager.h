// Request correlation: a caller registers a request id with callbacks and a time-out
// before sending the request; whoever receives the reply resolves or rejects the id;
// a timer rejects it with "Request timeout" when no reply comes in time.
//
// Every registered id is settled exactly once: by its reply, its rejection, its
// time-out, UnRegister (no callback), or the manager's destruction (rejected with
// "request manager closed"). Callbacks run on the manager's own thread, never on the
// caller's and never under a lock, so they may register further requests; they should
// be short (hand the outcome to the waiting caller).
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace pellix::requestmanager {

using RequestID = std::string;

inline constexpr Sentinel kRequestTimeout{"Request timeout", Kind::kDeadline};
inline constexpr Sentinel kClosed{"request manager closed", Kind::kUnavailable};
inline constexpr Sentinel kReplaced{"request id registered again", Kind::kConflict};

struct Callback {
  std::function<void(std::any value)> resolve;      // required
  std::function<void(const Error& err)> reject;     // may be empty
  std::chrono::steady_clock::duration timeout{};    // zero or less fires at once
};

class Manager {
 public:
  virtual ~Manager() = default;
  // Ids that are not registered (or already settled) are ignored.
  virtual void InvokeReject(std::string_view id, Error err) = 0;
  virtual void InvokeResolve(std::string_view id, std::any value) = 0;
  // Arms the time-out and stores the callback. A pending registration of the same id
  // is rejected with kReplaced first.
  virtual void Register(RequestID id, Callback callback) = 0;
  // Forgets the id without calling anything; unknown ids are ignored.
  virtual void UnRegister(std::string_view id) = 0;
};

// One table under one mutex.
std::unique_ptr<Manager> NewLockRequestManager(logger::LoggerPtr log = logger::Discard());

// `concurrency` locking shards (rounded up to a power of two); an id's shard is the
// 32-bit FNV-1a hash of its bytes masked with concurrency - 1.
std::unique_ptr<Manager> NewConcurrentRequestManager(std::uint32_t concurrency,
                                                     logger::LoggerPtr log = logger::Discard());

// The shard of `id` among `concurrency` (a power of two) shards.
std::uint32_t ShardIndex(std::string_view id, std::uint32_t concurrency);

}  // namespace pellix::requestmanager
