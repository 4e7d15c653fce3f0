#include "pellix/database/readcache.h"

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

}  // namespace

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
        order_.splice(order_.begin(), order_, it->second.order);
        return it->second.rows;
      }
    }
  }
  if (stale_reader) return run();
  auto rows = run();
  if (!rows) return rows;
  // Kept only when nothing changed while the statement ran: it may have read the data
  // from before a change it did not see.
  const ChangeState after = db_->Changes();
  std::lock_guard lock(mu_);
  if (after != before || state_ != before) return rows;
  // Another reader of the same statement kept its answer first.
  std::string key;
  WriteKey(key, sql, params);
  if (entries_.contains(key)) return rows;
  while (entries_.size() >= options_.capacity && !order_.empty()) {
    entries_.erase(order_.back());
    order_.pop_back();
  }
  order_.push_front(key);
  entries_.emplace(std::move(key), Entry{.rows = *rows, .order = order_.begin()});
  return rows;
}

}  // namespace pellix::database
