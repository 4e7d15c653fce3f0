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
}

void StatusStore::Set(const std::string& id, std::string_view status) {
  std::lock_guard lock(mu_);
  Sweep();
  Entry& e = entries_[id];
  e.status = std::string(status);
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
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.status;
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
