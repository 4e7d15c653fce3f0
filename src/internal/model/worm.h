// Write-once retention: drive settings with their duration arithmetic, validation and
// JSON forms, per-file retention state, and the tables of the retention service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "internal/model/basic.h"

namespace date {
class time_zone;
}  // namespace date

namespace tavix::model {

inline constexpr std::string_view kWormModeEnterprise = "enterprise";
inline constexpr std::string_view kWormModeCompliance = "compliance";
inline constexpr std::string_view kWormLockImmutable = "immutable";
inline constexpr std::string_view kWormLockAppendOnly = "appendOnly";
inline constexpr std::string_view kWormLockEditable = "editable";
inline constexpr std::string_view kWormLockExpired = "expired";

// PropWorm values of the configuration service.
enum class PropWorm : int { kUnspecified = 0, kEnterprise = 1, kCompliance = 2 };
[[nodiscard]] bool WormModeValid(std::string_view mode);
[[nodiscard]] PropWorm WormModeToPB(std::string_view mode);

struct WormDuration {
  std::int64_t value = 0;
  std::string unit;  // "minute", "hour", "day", "month", "year"
  // The time moved forward: minutes and hours as elapsed time; days, months and years on
  // the calendar of `zone` (UTC when null), keeping the wall-clock time there, so a day
  // across a daylight-saving change lasts 23 or 25 hours and a missing day of month rolls
  // over. A wall-clock time the zone skips is read with the offset in force before the
  // skip. Other units, and counts beyond any valid duration's, leave the time unchanged.
  [[nodiscard]] Time AddTo(Time t, const date::time_zone* zone = nullptr) const;
  bool operator==(const WormDuration&) const = default;
};

// How long after the last write a file is locked: immediately or after a duration.
struct WormLockAfter {
  bool immediately = false;
  std::optional<WormDuration> duration;
  [[nodiscard]] bool Valid() const;
  bool operator==(const WormLockAfter&) const = default;
};

// How long a lock lasts: forever or for a duration.
struct WormRetention {
  bool forever = false;
  std::optional<WormDuration> duration;
  // "invalid retention" when out of range.
  [[nodiscard]] pellix::Status Validate() const;
  // The end of a lock started at `start`; absent for a lock without end.
  [[nodiscard]] std::optional<Time> ExpiryFrom(Time start, const date::time_zone* zone = nullptr) const;
  bool operator==(const WormRetention&) const = default;
};

struct AutoWriteLock {
  std::string lock_status;
  WormLockAfter lock_after;
  WormRetention retention;
  // When a file last changed at `ref` will be locked; absent for an immediate lock.
  [[nodiscard]] std::optional<Time> AutoLockAt(Time ref, const date::time_zone* zone = nullptr) const;
  [[nodiscard]] pellix::Status Validate() const;
  bool operator==(const AutoWriteLock&) const = default;
};

// The value of a shared drive's worm column.
struct WormDriveConfig {
  std::string mode;
  std::optional<AutoWriteLock> auto_write_lock;
  [[nodiscard]] pellix::Status Validate() const;
  bool operator==(const WormDriveConfig&) const = default;
};

// An explicit end date given by a client: in the future, at most 100 years ahead.
[[nodiscard]] pellix::Status ValidateExpiry(Time expires_at, Time now);

// The retention state of one file or folder in a listing.
struct WormFileEmbed {
  std::string lock_status;
  std::optional<Time> expires_at;
  std::optional<Time> auto_lock_at;
  std::optional<bool> contains_locked;
  bool operator==(const WormFileEmbed&) const = default;
};

// JSON forms (the stored worm column and API requests and answers). A lock delay and a
// retention travel as their word ("immediately", "forever"), a duration, or null.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const WormDuration& x);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const WormLockAfter& x);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const WormRetention& x);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const AutoWriteLock& x);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const WormDriveConfig& x);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const WormFileEmbed& x);
[[nodiscard]] pellix::Result<WormDuration> ParseWormDuration(const boost::json::value& v);
[[nodiscard]] pellix::Result<WormLockAfter> ParseWormLockAfter(const boost::json::value& v);
[[nodiscard]] pellix::Result<WormRetention> ParseWormRetention(const boost::json::value& v);
[[nodiscard]] pellix::Result<AutoWriteLock> ParseAutoWriteLock(const boost::json::value& v);
[[nodiscard]] pellix::Result<WormDriveConfig> ParseWormDriveConfig(const boost::json::value& v);

// One locked file.
struct WormFile : Timestamps {
  Uuid drive_id{};
  std::int64_t ino = 0;
  std::string path;
  std::string lock_status;
  Time locked_at = kZeroTime;
  std::optional<Time> expires_at;
  // "expired" once the expiry has come, else the stored lock status.
  [[nodiscard]] std::string Status(Time now) const;
  bool operator==(const WormFile&) const = default;
};
const tvorm::Table<WormFile>& WormFileTable();

// One locked file under one of its folders.
struct WormAncestor {
  Uuid drive_id{};
  std::int64_t ancestor_ino = 0;
  std::int64_t file_ino = 0;
  std::optional<Time> expires_at;
  bool operator==(const WormAncestor&) const = default;
};
const tvorm::Table<WormAncestor>& WormAncestorTable();

// A file waiting for its automatic lock.
struct WormPending : Timestamps {
  Uuid drive_id{};
  std::int64_t ino = 0;
  std::string path;
  Time lock_ref = kZeroTime;
  Time deadline = kZeroTime;
  bool operator==(const WormPending&) const = default;
};
const tvorm::Table<WormPending>& WormPendingTable();

}  // namespace tavix::model

namespace tavix::tvorm {
// The worm column: JSON, NULL for a drive without retention.
template <>
struct Codec<model::WormDriveConfig> {
  static db::Param Encode(const model::WormDriveConfig& v);
  static pellix::Status Decode(const db::Field& f, model::WormDriveConfig& v);
};
}  // namespace tavix::tvorm
