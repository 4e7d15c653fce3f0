// Answers of read statements kept between requests while the data they read is known
// to be unchanged: the service's change channel (Options::change_channel, fed by
// triggers) must cover every table such a statement reads. Any change heard drops every
// answer at once; so does a lost listening session, and while it is down every
// statement runs. An answer that a change overtook while it was being read is not kept.
//
// Each thread also keeps copies of the answers it was served, found without the shared
// lock: a copy serves while the database reports no change and no answer was let go
// since it was taken; a use through it still counts for which answer goes first.
//
//   ReadCache reads(db, {.capacity = 4096});
//   PX_ASSIGN_OR_RETURN(auto row, reads.QueryRow(ctx, "SELECT acl_type FROM shared_drives WHERE id = $1", id));
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pellix/database/database.h"

namespace pellix::database {

// Required: none (tuning values, each with its default).
struct ReadCacheOptions {
  std::size_t capacity = 4096;  // answers kept; the least recently used go first; 0 keeps none
  // False: an answer without rows is never kept, so that rows another client adds are
  // found by the next call, before their change is heard. It takes no room either.
  bool keep_empty = true;
};

class ReadCache {
 public:
  ReadCache(std::shared_ptr<Service> db, ReadCacheOptions options);

  // The statement's rows: the kept answer while nothing changed, else the server's.
  [[nodiscard]] Result<Rows> Exec(const Context& ctx, std::string_view sql, std::span<const Param> params);

  template <typename... Args>
  [[nodiscard]] Result<Rows> Query(const Context& ctx, std::string_view sql, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
      return Exec(ctx, sql, {});
    } else {
      const Param params[] = {Param(args)...};
      return Exec(ctx, sql, params);
    }
  }
  // The first row, or nullopt when there is none.
  template <typename... Args>
  [[nodiscard]] Result<std::optional<Row>> QueryRow(const Context& ctx, std::string_view sql, const Args&... args) {
    PX_ASSIGN_OR_RETURN(auto rows, Query(ctx, sql, args...));
    if (rows.empty()) return std::optional<Row>();
    return std::optional<Row>(rows[0]);
  }

  // What the answers were read under; a kept answer holds while Changes() is the same.
  [[nodiscard]] ChangeState Changes() const { return db_->Changes(); }
  [[nodiscard]] Service& db() const { return *db_; }
  // Tells this cache from any other made in the process, also one made later at the same
  // address: what a caller keeps of its answers names the cache by this.
  [[nodiscard]] std::uint64_t Id() const { return id_; }
  // Answers kept now.
  [[nodiscard]] std::size_t Size() const;

 private:
  // When an answer was last used: the use clock's reading, stored by a thread's copy
  // when it serves (only once per reading, so that serving stores nothing in steady use).
  using Use = std::atomic<std::uint64_t>;
  struct Entry {
    Rows rows;
    std::list<std::string>::iterator order;
    std::shared_ptr<Use> used;
    std::uint64_t placed = 0;  // the use clock when it was put first in the order
  };
  // Lets the least recently used answer go: one moved by threads' copies since it was
  // placed goes first in the order again instead.
  void EvictLocked();
  // Keeps a copy of the answer for the thread, taken under `state` and `evictions`.
  void CopyForThread(std::string_view call, const Rows& rows, const std::shared_ptr<Use>& used,
                     const ChangeState& state, std::uint64_t evictions) const;
  // Found by a key the thread wrote for the look-up, without a string of its own.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  void DropAllLocked();

  const std::shared_ptr<Service> db_;
  const ReadCacheOptions options_;
  const std::uint64_t id_;  // tells this cache's copies in a thread from another's
  // Moves with every use under the lock; a thread's copy stores it as its answer's use.
  std::atomic<std::uint64_t> clock_{1};
  std::atomic<std::uint64_t> evictions_{0};  // answers let go for room: copies from before stop
  mutable std::mutex mu_;
  ChangeState state_;             // what every kept answer was read under; guarded by mu_
  std::list<std::string> order_;  // most recently used first; guarded by mu_
  std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>> entries_;  // by statement and parameters; guarded by mu_
};

// Runs the statement through the cache when there is one, else on the service.
template <typename... Args>
[[nodiscard]] Result<Rows> QueryThrough(ReadCache* cache, Service& db, const Context& ctx, std::string_view sql,
                                        const Args&... args) {
  if (cache) return cache->Query(ctx, sql, args...);
  return db.Query(ctx, sql, args...);
}
template <typename... Args>
[[nodiscard]] Result<std::optional<Row>> QueryRowThrough(ReadCache* cache, Service& db, const Context& ctx,
                                                         std::string_view sql, const Args&... args) {
  if (cache) return cache->QueryRow(ctx, sql, args...);
  return db.QueryRow(ctx, sql, args...);
}

}  // namespace pellix::database
