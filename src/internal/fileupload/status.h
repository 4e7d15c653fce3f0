// What became of an upload after its last byte: "processing" while it is finished into
// place, then "completed" or "failed". Kept in memory; a finished entry is forgotten ten
// minutes after it finished, and then the upload records answer instead. The entries live
// in a pool of their own: they outlive the requests that made them by minutes, and kept
// among those requests' short-lived blocks they would keep the heap's pages in use long
// after a burst of uploads.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pellix/clock/clock.h"

namespace tavix::fileupload {

inline constexpr std::string_view kStatusProcessing = "processing";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusFailed = "failed";

class StatusStore {
 public:
  explicit StatusStore(pellix::clock::Clock& clock = pellix::clock::System(),
                       std::chrono::seconds keep = std::chrono::seconds(600))
      : clock_(clock), keep_(keep) {}

  // Records the status; "completed" and "failed" start the entry's ten minutes.
  void Set(const std::string& id, std::string_view status);
  // The status, or nullopt when none is kept (never set, or forgotten).
  [[nodiscard]] std::optional<std::string> Get(const std::string& id);
  [[nodiscard]] std::size_t size();
  // Forgets the entries finished ten minutes ago or longer, as the next Set or Get would;
  // for a console gone quiet, whose store nobody uses. Returns how many went.
  std::size_t ForgetExpired();

 private:
  struct Entry {
    std::pmr::string status;
    std::uint32_t finishes = 0;  // how many times it finished; the last finish counts
    bool finished = false;
  };
  using Entries = std::pmr::map<std::pmr::string, Entry, std::less<>>;
  // One finish of an entry, in the order they came: the entries to forget are at the
  // front, so forgetting costs what it forgets, however many entries are kept.
  struct Finish {
    pellix::clock::TimePoint due;
    Entries::iterator entry;
    std::uint32_t finishes;  // the entry's count at this finish: a later one overrides it
  };
  // Forgets the entries finished `keep_` ago or longer; called under mu_.
  void Sweep();

  pellix::clock::Clock& clock_;
  std::chrono::seconds keep_;
  std::mutex mu_;
  std::pmr::unsynchronized_pool_resource pool_;  // the entries' memory; guarded by mu_
  Entries entries_{&pool_};
  std::deque<Finish> finishes_;  // guarded by mu_
};

}  // namespace tavix::fileupload
