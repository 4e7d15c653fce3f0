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
#include <optional>
#include <string>

#include <boost/json.hpp>

#include "internal/drives/drives.h"
#include "internal/fileactivity/record.h"
#include "internal/fileactivity/service.h"
#include "pellix/cache/expiring_lru.h"
#include "pellix/clock/clock.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::fileactivity {

inline constexpr std::size_t kNameCacheSize = 32;
inline constexpr std::chrono::seconds kNameCacheTTL{10};

// Required: none (each member says what its absence means).
struct ConverterOptions {
  // The display name of a user; null: every user is "Removed User".
  std::function<pellix::Result<std::string>(const std::string& user_id)> user_name;
  // A drive by id; a missing one fails with drives::kDriveNotFound. Empty: no drive is
  // found, and events name none.
  std::function<pellix::Result<drives::Drive>(const std::string& drive_id)> drive;
  // The storage stack's file system ("ZFS" names snapshot times its own way).
  std::string file_system_type;
  pellix::clock::Clock* clock = nullptr;  // null: the system clock
  pellix::logger::LoggerPtr log;          // the topic "fileActivity"; null: nothing is logged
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
  // Names looked up lately: kNameCacheSize each, kNameCacheTTL after they were stored.
  pellix::cache::ExpiringLRU<std::string> userFullNames_;
  pellix::cache::ExpiringLRU<DriveInfo> driveInfos_;
};

// The pure texts of the conversion.
[[nodiscard]] bool sameDir(std::string_view a, std::string_view b);
[[nodiscard]] std::string formatIdleDuration(const ItemLocked& d);
// "This folder, Child folder and All descendants" for the NT inheritance flags.
[[nodiscard]] std::string permissionScope(std::uint32_t flags);
// A level of an access mask: "Read", "Modify", ... or "Custom".
[[nodiscard]] std::string permissionLevel(std::uint32_t mask);

}  // namespace tavix::fileactivity
