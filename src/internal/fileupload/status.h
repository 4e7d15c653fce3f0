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
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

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
  ~StatusStore();
  StatusStore(const StatusStore&) = delete;
  StatusStore& operator=(const StatusStore&) = delete;

  // Records the status, one of the three above (any other is ignored); "completed" and
  // "failed" start the entry's ten minutes.
  void Set(const std::string& id, std::string_view status);
  // The status, or nullopt when none is kept (never set, or forgotten).
  [[nodiscard]] std::optional<std::string> Get(const std::string& id);
  [[nodiscard]] std::size_t size();
  // Forgets the entries finished ten minutes ago or longer, as the next Set or Get would;
  // for a console gone quiet, whose store nobody uses. Returns how many went.
  std::size_t ForgetExpired();

 private:
  // A store keeps the statuses of every upload of the last ten minutes, thousands a
  // minute on a busy console: an entry is one block of the pool, its id's bytes right
  // after its own few, and the table holds the blocks' addresses.
  struct Entry {
    std::uint32_t finishes;  // how many times it finished; the last finish counts
    std::uint32_t size;      // of the id
    std::uint8_t status;     // an index into the three statuses
    char* Bytes() { return reinterpret_cast<char*>(this + 1); }
    std::string_view Id() const { return {reinterpret_cast<const char*>(this + 1), size}; }
    static std::size_t BlockSize(std::size_t id_size) { return sizeof(Entry) + id_size; }
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const noexcept { return std::hash<std::string_view>{}(id); }
    std::size_t operator()(const Entry* e) const noexcept { return (*this)(e->Id()); }
  };
  struct Same {
    using is_transparent = void;
    static std::string_view Of(std::string_view id) { return id; }
    static std::string_view Of(const Entry* e) { return e->Id(); }
    bool operator()(const auto& a, const auto& b) const noexcept { return Of(a) == Of(b); }
  };
  using Entries = std::pmr::unordered_set<Entry*, Hash, Same>;
  // One finish of an entry, in the order they came: the entries to forget are at the
  // front, so forgetting costs what it forgets, however many entries are kept.
  struct Finish {
    pellix::clock::TimePoint due;
    Entry* entry;
    std::uint32_t finishes;  // the entry's count at this finish: a later one overrides it
  };
  // Forgets the entries finished `keep_` ago or longer; called under mu_.
  void Sweep();
  void Erase(Entry* e);

  pellix::clock::Clock& clock_;
  std::chrono::seconds keep_;
  std::mutex mu_;
  std::pmr::unsynchronized_pool_resource pool_;  // the entries' memory; guarded by mu_
  Entries entries_{&pool_};
  std::deque<Finish> finishes_;  // guarded by mu_
};

}  // namespace tavix::fileupload
