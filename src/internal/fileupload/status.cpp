#include "internal/fileupload/status.h"

namespace tavix::fileupload {

void StatusStore::Sweep() {
  const auto now = clock_.Now();
  while (!finishes_.empty() && finishes_.front().due <= now) {
    const Finish f = finishes_.front();
    finishes_.pop_front();
    // Only an entry's last finish forgets it, and only while it is still finished; its
    // earlier finishes are all ahead of that one.
    if (f.entry->second.finished && f.entry->second.finishes == f.finishes) entries_.erase(f.entry);
  }
  // Nothing left: the pool's memory goes back to the heap at once.
  if (entries_.empty()) pool_.release();
}

void StatusStore::Set(const std::string& id, std::string_view status) {
  std::lock_guard lock(mu_);
  Sweep();
  auto it = entries_.find(std::string_view(id));
  if (it == entries_.end()) it = entries_.emplace(std::piecewise_construct, std::forward_as_tuple(id), std::tuple<>()).first;
  Entry& e = it->second;
  e.status.assign(status);
  e.finished = status == kStatusCompleted || status == kStatusFailed;
  if (e.finished) finishes_.push_back({clock_.Now() + keep_, it, ++e.finishes});
}

std::optional<std::string> StatusStore::Get(const std::string& id) {
  std::lock_guard lock(mu_);
  Sweep();
  auto it = entries_.find(std::string_view(id));
  if (it == entries_.end()) return std::nullopt;
  return std::string(it->second.status);
}

std::size_t StatusStore::ForgetExpired() {
  std::lock_guard lock(mu_);
  const std::size_t before = entries_.size();
  Sweep();
  return before - entries_.size();
}

std::size_t StatusStore::size() {
  std::lock_guard lock(mu_);
  Sweep();
  return entries_.size();
}

}  // namespace tavix::fileupload
