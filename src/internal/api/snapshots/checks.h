// The request checks and the failure answers every snapshot route shares: the rename
// body (name rules), the WORM lock body (lock kinds, add and extend), the snapshot
// settings body (full or partial), the refusal of a restore on a WORM drive, and the one
// ordered table that turns a failed snapshot operation into an answer.
//
//   UpdateSnapshotReq req;
//   if (auto st = c.BindBody(req); !st) return c.BadRequest(st.error());
//   if (auto st = CheckUpdate(req); !st) return c.BadRequest(st.error());
//   ...
//   if (auto st = controller->UpdateSnapshot(ctx, id, update); !st) return SendSnapshotError(c, st.error());
//
// The structs' Validate() members are the binding rules BindBody runs; the Check...
// functions are what a handler runs after binding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe.hpp>
#include <boost/json/value.hpp>

#include "internal/model/snapshot.h"
#include "internal/model/worm.h"
#include "pellix/error.h"
#include "pellix/http/router/context.h"
#include "pellix/http/router/schema.h"
#include "pellix/logger/logger.h"

namespace tavix::api::snapshots {

// A retention or an extension of a WORM lock that is out of range.
inline constexpr pellix::Sentinel kErrRetentionCondition{"retention condition failed", pellix::Kind::kInvalid};
// A full settings upsert without both the schedule and the maximum count.
inline constexpr pellix::Sentinel kErrMissingFields{"missing fields", pellix::Kind::kInvalid};
// A run time that is not hours and minutes separated by a colon.
inline constexpr pellix::Sentinel kErrInvalidFormat{"invalid format", pellix::Kind::kInvalid};

// A snapshot rename or description change.
struct UpdateSnapshotReq {
  std::optional<std::string> Name;
  std::optional<std::string> Description;  // at most 40 characters
  [[nodiscard]] pellix::Status Validate() const;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"name", "1 to 255 characters, none of \"/@# \""}, {"description", "at most 40 characters"}}};
  }
};
BOOST_DESCRIBE_STRUCT(UpdateSnapshotReq, (), (Name, Description))

// The WORM part of a lock change. Decoded from {"lockKind", "action", "retention",
// "extendBy", "expiresAt"}; a retention text other than "forever" fails decoding.
struct SnapshotWormReq {
  std::string lock_kind;  // "none", "standard" or "immutable"
  std::string action;     // immutable locks: "add" or "extend"
  std::optional<model::WormRetention> retention;
  std::optional<model::WormDuration> extend_by;
  std::optional<model::Time> expires_at;
  // The lock as the controller takes it.
  [[nodiscard]] model::SnapshotWormConfig ToConfig() const;
};
[[nodiscard]] pellix::Result<SnapshotWormReq> ParseSnapshotWormReq(const boost::json::value& v);
SnapshotWormReq tag_invoke(const boost::json::value_to_tag<SnapshotWormReq>&, const boost::json::value& v);

// A snapshot lock change: a standard lock flag or a WORM lock.
struct UpdateSnapshotLockReq {
  std::optional<bool> Locked;
  std::optional<SnapshotWormReq> Worm;
};
BOOST_DESCRIBE_STRUCT(UpdateSnapshotLockReq, (), (Locked, Worm))

// A schedule as the settings bodies carry it. Binding rules: an interval other than 0
// lies in 5 to 720.
struct ScheduleReq {
  std::int64_t Interval = 0;
  std::string Weekdays;
  std::string Monthdays;
  std::string FirstRunTime;
  std::string LastRunTime;
  bool Enable = false;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"interval", "minutes between two snapshots of a run day: 0, or 5 to 720"},
                      {"weekdays", "the run days of the week, comma-separated numbers 0 (Sunday) to 6, or \"*\" for every day"},
                      {"monthdays", "the run days of the month, comma-separated numbers 1 to 31"},
                      {"firstRunTime", "the first snapshot of a run day, \"HH:MM\""},
                      {"lastRunTime", "the last snapshot of a run day, \"HH:MM\", not before the first"},
                      {"enable", "an enabled schedule needs an interval and weekdays or monthdays"}}};
  }
  // Every member zero, empty or false.
  [[nodiscard]] bool Blank() const;
  [[nodiscard]] pellix::Status Validate() const;
  [[nodiscard]] model::SnapshotSchedule ToSchedule() const;
};
BOOST_DESCRIBE_STRUCT(ScheduleReq, (), (Interval, Weekdays, Monthdays, FirstRunTime, LastRunTime, Enable))
ScheduleReq tag_invoke(const boost::json::value_to_tag<ScheduleReq>&, const boost::json::value& v);

// A snapshot-settings upsert (full) or change (partial). Binding rules: a present
// schedule is not blank, a present maximum lies in 1 to 256.
struct SnapshotSettingReq {
  std::optional<ScheduleReq> Schedule;
  std::optional<std::int64_t> MaxSnapshots;
  [[nodiscard]] pellix::Status Validate() const;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"schedule", "not blank when present; a full upsert (PUT) needs it (\"missing fields\")"},
                      {"maxSnapshots", "1 to 256; a full upsert (PUT) needs it (\"missing fields\")"}}};
  }
};
BOOST_DESCRIBE_STRUCT(SnapshotSettingReq, (), (Schedule, MaxSnapshots))

// The binding rule of a snapshot's description (taken or changed): at most 40 characters,
// and no NUL, which no snapshot record can hold.
[[nodiscard]] pellix::Status CheckDescription(std::string_view description);
// The name rules of a rename; a body without a name passes.
[[nodiscard]] pellix::Status CheckUpdate(const UpdateSnapshotReq& req);
// The lock kinds and the add and extend rules; api::kInvalidValue or kErrRetentionCondition.
[[nodiscard]] pellix::Status CheckWorm(const SnapshotWormReq& req);
[[nodiscard]] pellix::Status CheckWormAdd(const SnapshotWormReq& req);
[[nodiscard]] pellix::Status CheckWormExtend(const SnapshotWormReq& req);
// The rules of an enabled schedule (a disabled one passes).
[[nodiscard]] pellix::Status CheckSchedule(const ScheduleReq& req);
// A full upsert (partial false) needs both members; a present schedule is checked.
[[nodiscard]] pellix::Status CheckSetting(const SnapshotSettingReq& req, bool partial);

// Logs the security audit line and answers 403 "E_WORM_RESTORE_BLOCKED". The caller
// returns right after.
void DenyWormRestore(pellix::http::router::Context& c, const pellix::logger::Logger& log, std::string_view drive_name,
                     std::string_view user_id);
// Answers a failed snapshot operation by the first row of the table its error matches
// (through any wrapping). The caller returns right after.
void SendSnapshotError(pellix::http::router::Context& c, const pellix::Error& err);

}  // namespace tavix::api::snapshots
