#include "pellix/database/readcache.h"

#include <algorithm>

namespace pellix::database {

namespace {

// The statement and its parameters as one key, written into `key`: each parameter after
// a NUL, NULL as a lone 0x01, so that no two different calls share a key.
void WriteKey(std::string& key, std::string_view sql, std::span<const Param> params) {
  key.assign(sql);
  for (const Param& p : params) {
    key += '\0';
    if (!p.text()) {
      key += '\x01';
      continue;
    }
    key += '\x02';
    key += std::to_string(p.text()->size());
    key += ':';
    key += *p.text();
  }
}

// The key of a call in a buffer the thread keeps for its next one, so that a look-up
// builds no string of its own.
std::string_view ScratchKey(std::string_view sql, std::span<const Param> params) {
  thread_local std::string scratch;
  if (scratch.capacity() > (64 << 10)) std::string().swap(scratch);  // a large call's buffer is not kept
  WriteKey(scratch, sql, params);
  return scratch;
}

// True when `a` was taken before `b`: the listening session started or stopped since, or
// changes were heard since.
bool Older(const ChangeState& a, const ChangeState& b) {
  return a.epoch < b.epoch || (a.epoch == b.epoch && a.changes < b.changes);
}

std::atomic<std::uint64_t> next_id{1};

// A thread's copies of the answers of one cache, taken under one change state and while
// no answer was let go for room.
struct ThreadCopies {
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  struct Copy {
    Rows rows;
    std::shared_ptr<std::atomic<std::uint64_t>> used;
  };
  std::uint64_t cache = 0;
  ChangeState state;
  std::uint64_t evictions = 0;
  std::unordered_map<std::string, Copy, Hash, std::equal_to<>> copies;
};
constexpr std::size_t kThreadCopies = 64;

ThreadCopies& Mine() {
  thread_local ThreadCopies mine;
  return mine;
}

}  // namespace

ReadCache::ReadCache(std::shared_ptr<Service> db, ReadCacheOptions options)
    : db_(std::move(db)), options_(options), id_(next_id.fetch_add(1)) {}

void ReadCache::CopyForThread(std::string_view call, const Rows& rows, const std::shared_ptr<Use>& used,
                              const ChangeState& state, std::uint64_t evictions) const {
  ThreadCopies& mine = Mine();
  if (mine.cache != id_ || mine.state != state || mine.evictions != evictions) {
    mine.copies.clear();
    mine.cache = id_;
    mine.state = state;
    mine.evictions = evictions;
  }
  if (mine.copies.size() >= std::min(kThreadCopies, options_.capacity)) mine.copies.clear();
  mine.copies.insert_or_assign(std::string(call), ThreadCopies::Copy{.rows = rows, .used = used});
}

void ReadCache::EvictLocked() {
  while (!order_.empty()) {
    auto it = entries_.find(order_.back());
    if (it == entries_.end()) {  // never so; the order names only kept answers
      order_.pop_back();
      continue;
    }
    Entry& e = it->second;
    const std::uint64_t used = e.used->load(std::memory_order_relaxed);
    if (used > e.placed) {  // used through a copy since: first again
      e.placed = used;
      order_.splice(order_.begin(), order_, e.order);
      continue;
    }
    evictions_.fetch_add(1, std::memory_order_acq_rel);
    entries_.erase(it);
    order_.pop_back();
    return;
  }
}

void ReadCache::DropAllLocked() {
  entries_.clear();
  order_.clear();
}

std::size_t ReadCache::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

Result<Rows> ReadCache::Exec(const Context& ctx, std::string_view sql, std::span<const Param> params) {
  const ChangeState before = db_->Changes();
  auto run = [&]() -> Result<Rows> {
    PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
    return conn.Exec(sql, params);
  };
  // A statement holding a NUL is refused by the server: never kept.
  if (options_.capacity == 0 || !before.live || sql.find('\0') != std::string_view::npos) return run();
  const std::string_view call = ScratchKey(sql, params);
  // The thread's own copy, while nothing changed and nothing was let go since it was
  // taken; its use is told to the shared order only once per reading of the use clock.
  const std::uint64_t evictions = evictions_.load(std::memory_order_acquire);
  if (ThreadCopies& mine = Mine(); mine.cache == id_ && mine.state == before && mine.evictions == evictions) {
    if (auto it = mine.copies.find(call); it != mine.copies.end()) {
      const std::uint64_t now = clock_.load(std::memory_order_relaxed);
      if (it->second.used->load(std::memory_order_relaxed) != now) it->second.used->store(now, std::memory_order_relaxed);
      return it->second.rows;
    }
  }
  bool stale_reader = false;
  {
    std::lock_guard lock(mu_);
    // A reader that took the state before a later one did neither drops nor keeps; its
    // statement runs after the lock is let go.
    stale_reader = Older(before, state_);
    if (!stale_reader) {
      if (state_ != before) {
        DropAllLocked();
        state_ = before;
      }
      if (auto it = entries_.find(call); it != entries_.end()) {
        const std::uint64_t now = clock_.fetch_add(1, std::memory_order_relaxed) + 1;
        order_.splice(order_.begin(), order_, it->second.order);
        it->second.placed = now;
        it->second.used->store(now, std::memory_order_relaxed);
        Rows rows = it->second.rows;
        CopyForThread(call, rows, it->second.used, before, evictions_.load(std::memory_order_relaxed));
        return rows;
      }
    }
  }
  if (stale_reader) return run();
  auto rows = run();
  if (!rows || (rows->empty() && !options_.keep_empty)) return rows;
  // Kept only when nothing changed while the statement ran: it may have read the data
  // from before a change it did not see.
  const ChangeState after = db_->Changes();
  std::lock_guard lock(mu_);
  if (after != before || state_ != before) return rows;
  // Another reader of the same statement kept its answer first.
  std::string key;
  WriteKey(key, sql, params);
  if (entries_.contains(key)) return rows;
  while (entries_.size() >= options_.capacity && !order_.empty()) EvictLocked();
  const std::uint64_t now = clock_.fetch_add(1, std::memory_order_relaxed) + 1;
  order_.push_front(key);
  auto used = std::make_shared<Use>(now);
  CopyForThread(key, *rows, used, before, evictions_.load(std::memory_order_relaxed));
  entries_.emplace(std::move(key), Entry{.rows = *rows, .order = order_.begin(), .used = std::move(used), .placed = now});
  return rows;
}

}  // namespace pellix::database
