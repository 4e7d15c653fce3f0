#include "internal/fileupload/status.h"

#include <array>
#include <cstring>

namespace tavix::fileupload {
namespace {

// An entry's status is its index here; every one but the first is a finish.
constexpr std::array<std::string_view, 3> kStatuses = {kStatusProcessing, kStatusCompleted, kStatusFailed};
constexpr std::uint8_t kProcessing = 0;

}  // namespace

StatusStore::~StatusStore() {
  // The entries' blocks go back to the pool before the table that holds them goes.
  while (!entries_.empty()) Erase(*entries_.begin());
}

void StatusStore::Erase(Entry* e) {
  entries_.erase(e);
  pool_.deallocate(e, Entry::BlockSize(e->size), alignof(Entry));
}

void StatusStore::Sweep() {
  const auto now = clock_.Now();
  bool forgot = false;
  while (!finishes_.empty() && finishes_.front().due <= now) {
    const Finish f = finishes_.front();
    finishes_.pop_front();
    // Only an entry's last finish forgets it, and only while it is still finished; its
    // earlier finishes are all ahead of that one.
    if (f.entry->status != kProcessing && f.entry->finishes == f.finishes) {
      Erase(f.entry);
      forgot = true;
    }
  }
  // Nothing left: the pool's memory goes back to the heap at once, the table's buckets
  // with it (a new table holds none until its first entry).
  if (forgot && entries_.empty()) {
    {
      Entries fresh(&pool_);
      entries_.swap(fresh);
    }
    pool_.release();
  }
}

void StatusStore::Set(const std::string& id, std::string_view status) {
  std::uint8_t code = kProcessing;
  while (code < kStatuses.size() && kStatuses[code] != status) ++code;
  if (code == kStatuses.size()) return;
  std::lock_guard lock(mu_);
  Sweep();
  Entry* e = nullptr;
  if (auto it = entries_.find(std::string_view(id)); it != entries_.end()) {
    e = *it;
  } else {
    e = static_cast<Entry*>(pool_.allocate(Entry::BlockSize(id.size()), alignof(Entry)));
    e->finishes = 0;
    e->size = static_cast<std::uint32_t>(id.size());
    std::memcpy(e->Bytes(), id.data(), id.size());
    try {
      entries_.insert(e);
    } catch (...) {
      pool_.deallocate(e, Entry::BlockSize(id.size()), alignof(Entry));
      throw;
    }
  }
  e->status = code;
  if (code != kProcessing) finishes_.push_back({clock_.Now() + keep_, e, ++e->finishes});
}

std::optional<std::string> StatusStore::Get(const std::string& id) {
  std::lock_guard lock(mu_);
  Sweep();
  auto it = entries_.find(std::string_view(id));
  if (it == entries_.end()) return std::nullopt;
  return std::string(kStatuses[(*it)->status]);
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
