#include "pellix/database/readcache.h"

#include <charconv>
#include <functional>

namespace pellix::database {

namespace {

// The statement and its parameters as one key: each parameter after a NUL, NULL as a
// lone 0x01, so that no two different calls share a key.
std::string KeyOf(std::string_view sql, std::span<const Param> params) {
  std::string key(sql);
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
  return key;
}

// One parameter of a key: `rest` begins at its NUL; it is taken off `rest`. `text` is
// null for a NULL. False when `rest` holds no well-formed parameter.
bool NextParam(std::string_view& rest, std::optional<std::string_view>& text) {
  if (rest.size() < 2 || rest[0] != '\0') return false;
  if (rest[1] == '\x01') {
    text.reset();
    rest.remove_prefix(2);
    return true;
  }
  if (rest[1] != '\x02') return false;
  rest.remove_prefix(2);
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || end == rest.data() + rest.size() || *end != ':') return false;
  rest.remove_prefix(static_cast<std::size_t>(end - rest.data()) + 1);
  if (rest.size() < n) return false;
  text = rest.substr(0, n);
  rest.remove_prefix(n);
  return true;
}

// A key's hash from its parts, so that a call hashes alike without its key built.
std::size_t Mix(std::size_t h, std::size_t v) { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }
std::size_t HashOf(std::optional<std::string_view> text) {
  return text ? std::hash<std::string_view>{}(*text) + 1 : 0;
}

// True when `a` was taken before `b`: the listening session started or stopped since, or
// changes were heard since.
bool Older(const ChangeState& a, const ChangeState& b) {
  return a.epoch < b.epoch || (a.epoch == b.epoch && a.changes < b.changes);
}

}  // namespace

std::size_t ReadCache::KeyHash::operator()(std::string_view key) const {
  const auto end = key.find('\0');
  std::size_t h = std::hash<std::string_view>{}(key.substr(0, end));
  if (end == std::string_view::npos) return h;
  std::string_view rest = key.substr(end);
  std::optional<std::string_view> text;
  while (NextParam(rest, text)) h = Mix(h, HashOf(text));
  return h;
}

std::size_t ReadCache::KeyHash::operator()(const Call& call) const {
  std::size_t h = std::hash<std::string_view>{}(call.sql);
  for (const Param& p : call.params) {
    h = Mix(h, p.text() ? HashOf(std::string_view(*p.text())) : HashOf(std::nullopt));
  }
  return h;
}

bool ReadCache::KeyEq::operator()(const Call& call, std::string_view key) const {
  const auto end = key.find('\0');
  if (key.substr(0, end) != call.sql) return false;
  std::string_view rest = end == std::string_view::npos ? std::string_view() : key.substr(end);
  std::optional<std::string_view> text;
  for (const Param& p : call.params) {
    if (!NextParam(rest, text) || text.has_value() != p.text().has_value()) return false;
    if (text && *text != *p.text()) return false;
  }
  return rest.empty();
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
  const Call call{.sql = sql, .params = params};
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
  if (entries_.contains(call)) return rows;
  std::string key = KeyOf(sql, params);
  while (entries_.size() >= options_.capacity && !order_.empty()) {
    entries_.erase(order_.back());
    order_.pop_back();
  }
  order_.push_front(key);
  entries_.emplace(std::move(key), Entry{.rows = *rows, .order = order_.begin()});
  return rows;
}

}  // namespace pellix::database
