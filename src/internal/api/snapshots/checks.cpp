/*
 * Judges snapshot request bodies in two stages and turns failed snapshot operations into HTTP
 * answers. The Validate members and the tag_invoke decoders belong to binding; the Check functions
 * run on the bound value and lean on what binding has already refused. Failures travel as errors
 * built on sentinels, so wrapping adds context without hiding the cause. SendSnapshotError looks
 * for those sentinels in a fixed order, and the order decides the status when an error matches
 * several. Nothing here keeps state between calls.
 */
#include "internal/api/snapshots/checks.h"

#include <stdexcept>

#include <boost/json.hpp>

#include "internal/api/errors.h"
#include "internal/api/failures.h"
#include "internal/snapshot/controller.h"
#include "internal/snapshot/core/setting_core.h"
#include "internal/snapshot/errors/errors.h"
#include "internal/snapshot/worm_lock.h"
#include "internal/storage/multipool/multipool.h"
#include "pellix/strconv/strconv.h"
#include "internal/subvol/hard_retention.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::snapshots {

namespace json = boost::json;
namespace resp = pellix::http::responses;
namespace snaperrors = tavix::snapshot::errors;
using pellix::http::router::Context;

namespace {

constexpr std::size_t kMaxDescription = 40;  // characters, not bytes: any text goes
// Names are printable ASCII, so characters are bytes; every listing carries them.
constexpr std::size_t kMaxName = 255;

bool IsSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; }

// Returns a view into the caller's text, empty when the text is all blanks. CheckUpdate uses it
// just to detect a blank name; the name itself is never trimmed.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

pellix::Error Invalid() { return pellix::Error(kInvalidValue); }

// "H:MM" or "HH:MM" on a 24-hour clock; the hour, or nullopt.
std::optional<int> RunTimeHour(std::string_view s) {
  auto colon = s.find(':');
  // A colon at index 1 or 2 and exactly two characters after it: "8:00" has size 1 + 3, "08:00"
  // has size 2 + 3. This also keeps the two minute reads below in bounds.
  if (colon == std::string_view::npos || colon == 0 || colon > 2 || s.size() != colon + 3) return std::nullopt;
  int hour = 0;
  for (char ch : s.substr(0, colon)) {
    if (ch < '0' || ch > '9') return std::nullopt;
    hour = hour * 10 + (ch - '0');
  }
  const char m1 = s[colon + 1], m2 = s[colon + 2];
  // The hour has at most two digits, so it reaches 99 at most and one test against 23 is enough.
  // Minutes are checked for form and then dropped.
  if (m1 < '0' || m1 > '5' || m2 < '0' || m2 > '9' || hour > 23) return std::nullopt;
  return hour;
}

// An absent member and an explicit null both come back as nullopt, so callers treat them alike.
// The key is matched without regard to case, and the value is copied out of the object.
std::optional<json::value> Member(const json::object& o, std::string_view key) {
  const json::value* v = pellix::http::router::detail::FindFold(o, key);
  if (!v || v->is_null()) return std::nullopt;
  return *v;
}

// Boost.JSON conversions return a plain value, so a failure has to leave as an exception. Just the
// message survives; the sentinel behind the error does not.
template <typename T>
T OrThrow(pellix::Result<T> r) {
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}

}  // namespace

pellix::Status CheckDescription(std::string_view description) {
  // Counts characters, so forty two-byte letters pass although they take 80 bytes.
  if (pellix::strconv::CountChars(description) > kMaxDescription) {
    return pellix::Failf("Description must be at most {} characters", kMaxDescription);
  }
  if (description.find('\0') != std::string_view::npos) return pellix::Failf("Description must not contain a NUL character");
  return pellix::Ok();
}

// Covers the description alone. The name rules sit in CheckUpdate, so a handler needs both steps.
pellix::Status UpdateSnapshotReq::Validate() const {
  if (Description) return CheckDescription(*Description);
  return pellix::Ok();
}

model::SnapshotWormConfig SnapshotWormReq::ToConfig() const {
  return {.lock_kind = lock_kind, .retention = retention, .expires_at = expires_at, .extend_by = extend_by, .action = action};
}

// Settles JSON types and text forms, not ranges or combinations. A retention of "always" fails
// here, while {"value": 0, "unit": "day"} decodes and is refused later by CheckWorm.
pellix::Result<SnapshotWormReq> ParseSnapshotWormReq(const json::value& v) {
  if (!v.is_object()) return pellix::Failf("cannot decode {} into a worm lock", json::serialize(v));
  const auto& o = v.as_object();
  SnapshotWormReq r;
  auto text = [&](std::string_view key, std::string& out) -> pellix::Status {
    auto m = Member(o, key);
    // A missing text leaves the field empty, which CheckWorm then refuses as a lock kind, or as
    // the action of an immutable lock.
    if (!m) return pellix::Ok();
    if (!m->is_string()) return pellix::Failf("{} is not a text", key);
    out = std::string(m->as_string());
    return pellix::Ok();
  };
  PX_TRY(text("lockKind", r.lock_kind));
  PX_TRY(text("action", r.action));
  if (auto m = Member(o, "retention")) {
    PX_ASSIGN_OR_RETURN(r.retention, model::ParseWormRetention(*m));
  }
  if (auto m = Member(o, "extendBy")) {
    PX_ASSIGN_OR_RETURN(r.extend_by, model::ParseWormDuration(*m));
  }
  if (auto m = Member(o, "expiresAt")) {
    if (!m->is_string()) return pellix::Failf("expiresAt is not a time");
    PX_ASSIGN_OR_RETURN(r.expires_at, tvorm::ParseTimestamp(m->as_string()));
  }
  return r;
}

SnapshotWormReq tag_invoke(const json::value_to_tag<SnapshotWormReq>&, const json::value& v) {
  return OrThrow(ParseSnapshotWormReq(v));
}

// A body that spells out the defaults, such as {"Interval": 0, "Enable": false}, is as blank as
// {}.
bool ScheduleReq::Blank() const {
  return Interval == 0 && Weekdays.empty() && Monthdays.empty() && FirstRunTime.empty() && LastRunTime.empty() && !Enable;
}

pellix::Status ScheduleReq::Validate() const {
  // Applies to disabled schedules too: 4 and 721 are refused whatever Enable says. 0 passes here,
  // and CheckSchedule refuses it once the schedule is enabled.
  if (Interval != 0 && (Interval < 5 || Interval > 720)) return pellix::Failf("Interval must lie in 5 to 720");
  return pellix::Ok();
}

model::SnapshotSchedule ScheduleReq::ToSchedule() const {
  // The narrowing cast loses nothing once Validate has held Interval to 0 or 5 to 720.
  return {.interval = static_cast<std::int32_t>(Interval),
          .weekdays = Weekdays,
          .monthdays = Monthdays,
          .first_run_time = FirstRunTime,
          .last_run_time = LastRunTime,
          .enable = Enable};
}

ScheduleReq tag_invoke(const json::value_to_tag<ScheduleReq>&, const json::value& v) {
  ScheduleReq r;
  if (auto st = pellix::http::router::DecodeInto(v, r); !st) throw std::runtime_error(st.error().message());
  return r;
}

pellix::Status SnapshotSettingReq::Validate() const {
  if (Schedule) {
    // Blank has to be asked separately, because an all-default schedule has interval 0 and would
    // pass Validate.
    if (Schedule->Blank()) return pellix::Failf("Schedule must not be blank");
    PX_TRY(Schedule->Validate());
  }
  if (MaxSnapshots && (*MaxSnapshots < 1 || *MaxSnapshots > 256)) return pellix::Failf("MaxSnapshots must lie in 1 to 256");
  return pellix::Ok();
}

pellix::Status CheckUpdate(const UpdateSnapshotReq& req) {
  if (!req.Name) return pellix::Ok();
  const std::string& name = *req.Name;
  if (Trim(name).empty()) return pellix::Failf("snapshot name cannot be empty");
  if (name.size() > kMaxName) return pellix::Failf("snapshot name cannot be longer than {} characters", kMaxName);
  // Runs before the range loop because '/', '@' and '#' lie between '!' and '~' and would pass it.
  // A space would fail there too, but with a vaguer message.
  if (name.find_first_of("/@# ") != std::string::npos) {
    return pellix::Failf("snapshot name cannot contain '/', '@', '#', or space");
  }
  for (unsigned char ch : name) {
    if (ch < '!' || ch > '~') return pellix::Failf("snapshot name contains invalid characters");
  }
  return pellix::Ok();
}

pellix::Status CheckWormAdd(const SnapshotWormReq& req) {
  if (req.extend_by) return pellix::Fail(Invalid());
  // Equal flags mean both or neither is given; an add takes exactly one of them.
  if (req.retention.has_value() == req.expires_at.has_value()) return pellix::Fail(Invalid());
  if (req.retention && !req.retention->Validate()) return pellix::Fail(kErrRetentionCondition);
  return pellix::Ok();
}

pellix::Status CheckWormExtend(const SnapshotWormReq& req) {
  // A finite retention is refused even when it stands alone: an extension by a length of time goes
  // in extend_by, and "forever" is the one retention accepted.
  if (req.retention && !req.retention->forever) return pellix::Fail(Invalid());
  const int present = int(req.extend_by.has_value()) + int(req.retention.has_value()) + int(req.expires_at.has_value());
  if (present != 1) return pellix::Fail(Invalid());
  if (req.extend_by) {
    // The extension borrows the range rules of a retention by posing as one. It is measured by
    // itself, not added to the time the lock already has.
    model::WormRetention as_retention{.forever = false, .duration = req.extend_by};
    if (!as_retention.Validate()) return pellix::Fail(kErrRetentionCondition);
  }
  return pellix::Ok();
}

pellix::Status CheckWorm(const SnapshotWormReq& req) {
  // The action is not looked at for these kinds, so "standard" with "extend" passes; fields that
  // give a lock an end or a length do not.
  if (req.lock_kind == "none" || req.lock_kind == "standard") {
    if (req.retention || req.extend_by || req.expires_at) return pellix::Fail(Invalid());
    return pellix::Ok();
  }
  if (req.lock_kind == model::kSnapshotLockImmutable) {
    if (req.action == "add") return CheckWormAdd(req);
    if (req.action == "extend") return CheckWormExtend(req);
  }
  return pellix::Fail(Invalid());
}

pellix::Status CheckSchedule(const ScheduleReq& req) {
  if (!req.Enable) return pellix::Ok();
  if (req.Interval == 0) return pellix::Failf("interval can't be 0");
  // Weekdays win: when they are given, Monthdays is not read at all, so even a malformed value
  // there passes.
  if (!req.Weekdays.empty()) {
    if (auto w = model::GetWeekdays(req.Weekdays); !w) {
      // The inner wrap makes the error match kInvalidValue, the outer one puts the field's name in
      // front of the text.
      return pellix::Fail(pellix::Wrap(pellix::Wrap(w.error(), kInvalidValue, "invalid value"), "schedule weekdays"));
    }
  } else if (req.Monthdays.empty()) {
    return pellix::Failf("at least one of weekdays or monthdays must be specified");
  } else if (auto m = model::GetMonthdays(req.Monthdays); !m) {
    return pellix::Fail(pellix::Wrap(pellix::Wrap(m.error(), kInvalidValue, "invalid value"), "schedule monthdays"));
  }
  auto first = RunTimeHour(req.FirstRunTime);
  if (!first) return pellix::Fail(pellix::Wrap(pellix::Error(kErrInvalidFormat), "schedule first run time"));
  auto last = RunTimeHour(req.LastRunTime);
  if (!last) return pellix::Fail(pellix::Wrap(pellix::Error(kErrInvalidFormat), "schedule last run time"));
  if (*last < *first) return pellix::Failf("invalid first and last run time");
  return pellix::Ok();
}

pellix::Status CheckSetting(const SnapshotSettingReq& req, bool partial) {
  // The range of MaxSnapshots is not repeated here; SnapshotSettingReq::Validate has held it at
  // binding.
  if (!partial && (!req.Schedule || !req.MaxSnapshots)) return pellix::Fail(kErrMissingFields);
  if (req.Schedule) return CheckSchedule(*req.Schedule);
  return pellix::Ok();
}

void DenyWormRestore(Context& c, const pellix::logger::Logger& log, std::string_view drive_name, std::string_view user_id) {
  log.Warn("security audit: snapshot restore denied on WORM drive {}, userID: {}", drive_name, user_id);
  c.JSON(403, json::value(ErrorBody("snapshot restore is disabled on WORM drives", "E_WORM_RESTORE_BLOCKED")));
}

void SendSnapshotError(Context& c, const pellix::Error& err) {
  using pellix::Is;
  const std::string text = err.message();
  auto coded = [&](int status, std::string_view msg, std::string_view code) {
    c.JSON(status, json::value(ErrorBody(msg, code)));
  };
  // Stays first: an error that joins this sentinel with kInvalidValue must answer 403, not 400.
  // The text is fixed, so the pool's details are not sent.
  if (Is(err, multipool::kErrPoolStorageFound)) return coded(403, "Forbidden", "E_POOL_READ_ONLY");
  if (Is(err, kInvalidValue)) return coded(400, text, "E_INVALID_VALUE");
  if (Is(err, kErrRetentionCondition)) return coded(400, text, "E_FAILED_RETENTION_COND");
  if (Is(err, snapshot::kErrDriveNotWorm)) return coded(400, text, "E_WORM_NOT_ENABLED");
  if (Is(err, snaperrors::kErrLockUnsupported)) return coded(400, text, "E_SNAPSHOT_LOCK_UNSUPPORTED");
  if (Is(err, snaperrors::kErrWormExpiryOutOfRange)) return coded(400, text, "E_INVALID_VALUE");
  if (Is(err, snaperrors::kErrWormRetentionConflict) || Is(err, snapshot::kErrExtendForever)) {
    return coded(409, text, "E_WORM_RETENTION_CONFLICT");
  }
  if (Is(err, snapshot::core::kErrImmutableLockShortened)) return coded(403, text, "E_WORM_IMMUTABLE");
  // These answer in the older envelope, which has no code. Paused errors are recognised through
  // AsPausedError rather than by a sentinel.
  if (Is(err, snaperrors::kErrRetention) || Is(err, snaperrors::kErrLimitExceeded) ||
      Is(err, snapshot::core::kErrTotalSnapshotLimit) || snaperrors::AsPausedError(err) ||
      Is(err, subvol::kErrPausedAlready)) {
    resp::BaseResponse body;
    body.err = resp::Error{text, {}, std::nullopt};
    body.type = std::string(resp::kSingle);
    return c.JSON(403, std::move(body));
  }
  if (Is(err, snaperrors::kErrNotFound)) return c.NotFound(text);
  if (Is(err, snapshot::kErrDuplicateKey) || Is(err, snaperrors::kErrConcurrent)) return c.DuplicatedResource(err);
  // An unmatched error may carry internal details, so the client gets this fixed text instead of
  // the error's own.
  c.InternalError(pellix::Error("snapshot operation failed"));
}

}  // namespace tavix::api::snapshots
