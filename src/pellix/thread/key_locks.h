// One mutex per key, made when a caller first asks for the key and dropped when the last
// caller holding or waiting for it lets go, so the table holds only keys in use (it does not
// grow with every key ever locked).
//
//   KeyLocks locks;
//   {
//     auto held = locks.Lock(key);   // waits while another caller holds key
//     ...                            // the work for key, alone
//   }                                // released; the entry goes when no one else wants it
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace pellix::thread {

class KeyLocks {
 public:
  // Holds the key's mutex; on destruction unlocks it and drops the entry if it was the last user.
  class Held {
   public:
    Held(Held&& other) noexcept : owner_(other.owner_), key_(std::move(other.key_)) { other.owner_ = nullptr; }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (owner_ != nullptr) owner_->Release(key_);
    }

   private:
    friend class KeyLocks;
    Held(KeyLocks* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    KeyLocks* owner_;
    std::string key_;
  };

  [[nodiscard]] Held Lock(std::string_view key) {
    Entry* entry = nullptr;
    {
      std::lock_guard g(mu_);
      auto& slot = entries_[std::string(key)];
      if (!slot) slot = std::make_unique<Entry>();
      ++slot->users;  // counted before waiting, so the entry outlives the wait
      entry = slot.get();
    }
    entry->mu.lock();
    return Held(this, std::string(key));
  }

  // How many callers hold or wait for key (0: it has no entry).
  [[nodiscard]] std::size_t Users(std::string_view key) const {
    std::lock_guard g(mu_);
    auto it = entries_.find(std::string(key));
    return it == entries_.end() ? 0 : it->second->users;
  }

  // How many keys have an entry (held or waited for).
  [[nodiscard]] std::size_t Size() const {
    std::lock_guard g(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::mutex mu;
    std::size_t users = 0;  // holder plus waiters; guarded by KeyLocks::mu_
  };

  void Release(const std::string& key) {
    std::lock_guard g(mu_);
    auto it = entries_.find(key);
    it->second->mu.unlock();
    if (--it->second->users == 0) entries_.erase(it);
  }

  mutable std::mutex mu_;                                  // guards entries_ and each users count
  std::map<std::string, std::unique_ptr<Entry>> entries_;  // only keys in use
};

}  // namespace pellix::thread
