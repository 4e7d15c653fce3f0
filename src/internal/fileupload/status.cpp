#include "internal/fileupload/status.h"

namespace tavix::fileupload {

void StatusStore::Sweep() {
  const auto now = clock_.Now();
  if (!next_due_ || now < *next_due_) return;
  next_due_.reset();
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.finished_at && now - *it->second.finished_at >= keep_) {
      it = entries_.erase(it);
      continue;
    }
    if (it->second.finished_at) {
      const auto due = *it->second.finished_at + keep_;
      if (!next_due_ || due < *next_due_) next_due_ = due;
    }
    ++it;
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
  if (status == kStatusCompleted || status == kStatusFailed) {
    e.finished_at = clock_.Now();
    const auto due = *e.finished_at + keep_;
    if (!next_due_ || due < *next_due_) next_due_ = due;
  } else {
    e.finished_at.reset();
  }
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
