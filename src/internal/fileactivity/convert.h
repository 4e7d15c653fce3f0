// The file-activity records as events of the system log: each record of a shared drive
// becomes at most one catalogue event, its texts filled with user and drive names looked
// up through two small expiring caches, its panel with ids. The writer converts each new
// record and the one-time replay the stored ones, possibly at the same time.
//
//   auto conv = std::make_shared<fileactivity::Converter>(fileactivity::ConverterOptions{...});
//   opts.to_event = fileactivity::Converter::ToEventHook(conv);
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/json.hpp>

#include "internal/drives/drives.h"
#include "internal/fileactivity/record.h"
#include "internal/fileactivity/service.h"
#include "pellix/clock/clock.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::fileactivity {

inline constexpr std::size_t kNameCacheSize = 32;
inline constexpr std::chrono::seconds kNameCacheTTL{10};

// A map of at most `capacity` entries, each used for `ttl` after it was put; the oldest
// entry makes room for a new one. Safe for concurrent use.
template <typename V>
class ExpiringCache {
 public:
  ExpiringCache(pellix::clock::Clock& clock, std::size_t capacity, pellix::clock::Duration ttl)
      : clock_(clock), capacity_(capacity), ttl_(ttl) {}

  std::optional<V> Get(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    if (clock_.Now() - it->second.added >= ttl_) {
      order_.erase(it->second.pos);
      entries_.erase(it);
      return std::nullopt;
    }
    return it->second.value;
  }

  void Put(const std::string& key, V value) {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      order_.erase(it->second.pos);
      entries_.erase(it);
    }
    while (entries_.size() >= capacity_ && !order_.empty()) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(key);
    entries_.emplace(key, Entry{std::move(value), clock_.Now(), std::prev(order_.end())});
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    V value;
    pellix::clock::TimePoint added;
    std::list<std::string>::iterator pos;
  };
  pellix::clock::Clock& clock_;
  std::size_t capacity_;
  pellix::clock::Duration ttl_;
  mutable std::mutex mu_;
  std::list<std::string> order_;  // oldest first
  std::unordered_map<std::string, Entry> entries_;
};

struct ConverterOptions {
  // The display name of a user; null: every user is "Removed User".
  std::function<pellix::Result<std::string>(const std::string& user_id)> user_name;
  // A drive by id; a missing one fails with drives::kDriveNotFound.
  std::function<pellix::Result<drives::Drive>(const std::string& drive_id)> drive;
  // The storage stack's file system ("ZFS" names snapshot times its own way).
  std::string file_system_type;
  pellix::clock::Clock* clock = nullptr;  // null: the system clock
  pellix::logger::LoggerPtr log;          // the topic "fileActivity"
};

// A catalogue event by name with the JSON forms of its parts.
struct Converted {
  std::string message;
  boost::json::object data;
  boost::json::object panel_data;
  bool operator==(const Converted&) const = default;
};

struct DriveInfo {
  std::string name;
  bool personal = true;
};

class Converter {
 public:
  explicit Converter(ConverterOptions options);

  // The record's event, or nothing for a record that raises none.
  [[nodiscard]] std::optional<Converted> toSystemEvent(const FileActivity& r);
  // The writer's and the replay's hook: the event built as a catalogue message.
  [[nodiscard]] static ToEvent ToEventHook(std::shared_ptr<Converter> self);

  [[nodiscard]] std::string getUserFullName(const std::string& user_id);
  [[nodiscard]] DriveInfo getDriveName(const std::string& drive_id);

 private:
  ConverterOptions opts_;
  pellix::clock::Clock* clock_;
  ExpiringCache<std::string> userFullNames_;
  ExpiringCache<DriveInfo> driveInfos_;
};

// The pure texts of the conversion.
[[nodiscard]] bool sameDir(std::string_view a, std::string_view b);
[[nodiscard]] std::string formatIdleDuration(const ItemLocked& d);
// "This folder, Child folder and All descendants" for the NT inheritance flags.
[[nodiscard]] std::string permissionScope(std::uint32_t flags);
// A level of an access mask: "Read", "Modify", ... or "Custom".
[[nodiscard]] std::string permissionLevel(std::uint32_t mask);

}  // namespace tavix::fileactivity
