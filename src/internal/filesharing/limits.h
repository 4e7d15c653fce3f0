// The in-memory limits of guest visits: token buckets per key (link token or client
// address) and the count of refused link passwords per link and client address.
//
// Both hold state for keys that outside callers choose, so both are bounded: a bucket
// that has filled up again carries nothing a new one would not and is dropped when room
// is needed; attempt counters expire after their window and the oldest goes when the
// guard is full. Nothing is persisted; a restart empties them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pellix/clock/clock.h"

namespace tavix::filesharing {

// A token bucket per key: `rate` tokens a second up to `burst`; a new key starts full.
class Limiter {
 public:
  // Required: none (tuning values, each with its default).
  struct Options {
    double rate = 0;        // tokens a second; infinite or 0 interval: no limit
    std::int64_t burst = 0;  // 0 with a finite rate: everything refused
    std::size_t max_keys = 65536;
  };
  enum class Verdict { kAllowed, kRefused, kUnknown };

  // The rate of one request per `every`; zero or negative is no limit.
  [[nodiscard]] static double RateOf(pellix::clock::Duration every);

  Limiter(Options options, pellix::clock::Clock& clock) : opts_(options), clock_(clock) {}

  // Takes one token from the key's bucket. A key without a bucket gets a full one only
  // when `create`; otherwise kUnknown, and nothing is kept. A refused request takes
  // nothing. kRefused also when every slot holds a bucket still in use.
  [[nodiscard]] Verdict Take(const std::string& key, bool create);
  [[nodiscard]] bool Allow(const std::string& key) { return Take(key, true) == Verdict::kAllowed; }
  void DeleteKey(const std::string& key);
  void DeleteAll();
  [[nodiscard]] std::size_t Size() const;

 private:
  struct Bucket {
    double tokens = 0;
    pellix::clock::TimePoint at;
  };
  [[nodiscard]] double Level(const Bucket& b, pellix::clock::TimePoint now) const;
  // Drops the buckets that are full again; at most once a second.
  void Sweep(pellix::clock::TimePoint now);

  Options opts_;
  pellix::clock::Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, Bucket, std::less<>> buckets_;
  std::optional<pellix::clock::TimePoint> last_sweep_;
};

// A ring of `limit` times: an event is allowed when the slot it would take is empty or
// holds a time more than `window` ago.
class SlidingWindow {
 public:
  SlidingWindow(pellix::clock::Duration window, std::size_t limit) : window_(window), records_(limit) {}
  [[nodiscard]] bool Allow(pellix::clock::TimePoint now);

 private:
  pellix::clock::Duration window_;
  std::vector<std::optional<pellix::clock::TimePoint>> records_;
  std::size_t current_ = 0;
};

// Refused link passwords per link token and client address: the `max_attempts`-th
// refusal within `window` from one address makes Allow false, and the guest route then
// removes the link.
class AttemptGuard {
 public:
  // `max_attempts` is at least 2 (the settings refuse less).
  AttemptGuard(int max_attempts, pellix::clock::Duration window, pellix::clock::Clock& clock,
               std::size_t max_clients = 65536);

  // Counts one refused attempt; false when it is the one that reaches the limit.
  [[nodiscard]] bool Allow(const std::string& link_token, const std::string& client_ip);
  // Drops the counters idle for longer than the window.
  void CleanUp();
  void CleanUpByToken(const std::string& link_token);
  void CleanUpByRequestIP(const std::string& link_token, const std::string& client_ip);
  void DeleteAll();
  [[nodiscard]] int max_attempts() const { return max_attempts_; }
  // Counters kept, over all links.
  [[nodiscard]] std::size_t Size() const;

 private:
  struct Counter {
    SlidingWindow window;
    pellix::clock::TimePoint last_attempt;
  };
  void CleanUpLocked(pellix::clock::TimePoint now);
  void EvictOldestLocked();

  int max_attempts_;
  pellix::clock::Duration window_;
  pellix::clock::Clock& clock_;
  std::size_t max_clients_;
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, Counter>, std::less<>> limiters_;
  std::size_t count_ = 0;
};

}  // namespace tavix::filesharing
