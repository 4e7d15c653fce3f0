/*
 * Converts retention settings between JSON and structs, checks them, and computes from them when a
 * file gets locked and when that lock ends. The Parse functions judge shape, types and the two
 * fixed words; units, ranges and modes are judged later by the Validate methods, so a parsed value
 * is not yet a valid one. Validity checks and real lock times both go through WormDuration::AddTo
 * and so share one calendar arithmetic. The column codec at the end reuses the same JSON forms.
 */
#include "internal/model/worm.h"

#include <date/tz.h>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include "brevane/pkg/jsonwire/jsonwire.h"
#include "pkg/tvorm/orm.h"

namespace tavix::model {

using brevane::jsonwire::Writer;

using namespace std::chrono;
using tvorm::Col;
using tvorm::kPrimaryKey;

namespace {

// Bounds a count before any arithmetic: even read as years it gives 53,568,000 * 12 = 642,816,000
// months, far inside 64 bits. DurationValid refuses larger counts and AddTo ignores them.
constexpr std::int64_t kMaxDurationValue = 53'568'000;
// Spans are measured from this fixed instant, so whether a setting is accepted does not depend on
// the day it is checked.
constexpr Time kReference = kZeroTime;  // 0001-01-01T00:00:00Z
constexpr int kMaxRetentionYears = 100;

bool KnownUnit(std::string_view unit) {
  return unit == "minute" || unit == "hour" || unit == "day" || unit == "month" || unit == "year";
}

// The time `months` calendar months after t, a missing day rolling over into the next
// month; years beyond the calendar's range give the latest representable day.
Time AddMonths(Time t, std::int64_t months) {
  // A plain cast would round towards 1970, giving the following day and a negative time of day for
  // earlier instants that are not at midnight.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  // Months are counted from zero so that division and remainder split the sum: December 2023 plus
  // 1 is 2023 * 12 + 11 + 1 = 24288, which is year 2024, remainder 0, January.
  std::int64_t total =
      static_cast<std::int64_t>(static_cast<int>(ymd.year())) * 12 + (static_cast<unsigned>(ymd.month()) - 1) + months;
  std::int64_t y = total / 12, m = total % 12;
  // Tested before `y` is narrowed to int; the result is midnight of the last day, without the time
  // of day of `t`.
  if (y > 9999) return Time{sys_days{year{9999} / 12 / 31}};
  sys_days first{year{static_cast<int>(y)} / month{static_cast<unsigned>(m + 1)} / 1};
  // Counting days on from the first of the month does the rollover: 31 January 2023 plus one month
  // is 1 February plus 30 days, 3 March.
  return Time{first + days{static_cast<unsigned>(ymd.day()) - 1}} + (t - Time{day});
}

// Duration validity: a value in range, a known unit, and a span from the reference
// instant within `limit` (checked by the predicate on AddTo(reference)).
template <typename Within>
bool DurationValid(const std::optional<WormDuration>& d, Within within) {
  // The unit must be checked here, because AddTo returns its input for an unknown unit and the
  // zero span would pass `within`.
  if (!d || d->value < 1 || d->value > kMaxDurationValue || !KnownUnit(d->unit)) return false;
  return within(d->AddTo(kReference));
}

// A missing key and a null both read as "", which the later validation refuses as a mode, unit or
// lock status; only a value of another type is an error here.
pellix::Result<std::string> StringOf(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return std::string();
  if (!it->value().is_string())
    return pellix::Failf("json: cannot unmarshal {} into field {} of type string", boost::json::to_string(it->value().kind()),
                         key);
  return std::string(it->value().as_string());
}

}  // namespace

bool WormModeValid(std::string_view mode) { return mode == kWormModeEnterprise || mode == kWormModeCompliance; }

// The match is exact, so a mode in other letter case also gives kUnspecified.
PropWorm WormModeToPB(std::string_view mode) {
  if (mode == kWormModeEnterprise) return PropWorm::kEnterprise;
  if (mode == kWormModeCompliance) return PropWorm::kCompliance;
  return PropWorm::kUnspecified;
}

Time WormDuration::AddTo(Time t, const date::time_zone* zone) const {
  // A count no valid duration has (an unchecked value) moves nothing rather than overflow.
  if (value > kMaxDurationValue || value < -kMaxDurationValue) return t;
  if (unit == "minute") return t + minutes{value};
  if (unit == "hour") return t + hours{value};
  // Leaves before the zone is consulted, so an unknown unit gives back exactly `t` instead of a
  // value taken through local time and back.
  if (unit != "day" && unit != "month" && unit != "year") return t;
  // Calendar arithmetic on the wall clock of the zone: the local time is handled as if
  // it were UTC, then read back in the zone.
  Time wall = t;
  if (zone != nullptr) wall = Time{zone->to_local(t).time_since_epoch()};
  if (unit == "day") wall += days{value};
  if (unit == "month") wall = AddMonths(wall, value);
  // Goes by months so that 29 February plus one year rolls over to 1 March like any other missing
  // day.
  if (unit == "year") wall = AddMonths(wall, value * 12);
  if (zone == nullptr) return wall;
  const date::local_time<microseconds> local{wall.time_since_epoch()};
  // Unique, repeated (the earlier instant) or skipped: the offset in force before.
  const date::local_info info = zone->get_info(local);
  // Local time minus offset is UTC: 02:30 on 31 March 2024, skipped in Berlin, is read at +1 hour
  // and gives 01:30 UTC.
  return Time{local.time_since_epoch() - info.first.offset};
}

bool WormLockAfter::Valid() const {
  if (immediately) return true;
  // The limit is in days, and ten years from the reference hold two leap days, 3652 in all, so 10
  // "year" fails while 3650 "day" passes.
  return DurationValid(duration, [](Time end) { return end - kReference <= days{3650}; });
}

pellix::Status WormRetention::Validate() const {
  if (forever) return pellix::Ok();
  // The extra day with a strict comparison admits all of the last day: 100 years end on
  // 0101-01-01, 36524 days after the reference, and pass; 36525 days reach the limit and fail.
  const Time limit = AddMonths(kReference, kMaxRetentionYears * 12) + days{1};
  if (!DurationValid(duration, [&](Time end) { return end < limit; })) return pellix::Failf("invalid retention");
  return pellix::Ok();
}

std::optional<Time> WormRetention::ExpiryFrom(Time start, const date::time_zone* zone) const {
  // An unset duration gives the same empty result as `forever`; Validate is what tells them apart,
  // by refusing the unset one.
  if (forever || !duration) return std::nullopt;
  return duration->AddTo(start, zone);
}

std::optional<Time> AutoWriteLock::AutoLockAt(Time ref, const date::time_zone* zone) const {
  // Empty also when no duration is set, a state that Valid refuses.
  if (lock_after.immediately || !lock_after.duration) return std::nullopt;
  return lock_after.duration->AddTo(ref, zone);
}

pellix::Status AutoWriteLock::Validate() const {
  // Of the lock states, only these two can be configured; "editable" and "expired" are refused.
  if (lock_status != kWormLockImmutable && lock_status != kWormLockAppendOnly) {
    return pellix::Failf("invalid autoWriteLock lockStatus {}", Quote(lock_status));
  }
  if (!lock_after.Valid()) return pellix::Failf("invalid autoWriteLock lockAfter");
  // The inner error is replaced so that the message names the setting it belongs to.
  if (!retention.Validate()) return pellix::Failf("invalid autoWriteLock retention");
  return pellix::Ok();
}

pellix::Status WormDriveConfig::Validate() const {
  if (!WormModeValid(mode)) return pellix::Failf("invalid worm mode {}", Quote(mode));
  if (auto_write_lock) return auto_write_lock->Validate();
  return pellix::Ok();
}

pellix::Status ValidateExpiry(Time expires_at, Time now) {
  if (expires_at <= now) return pellix::Failf("expiresAt must be in the future");
  // Exactly 100 calendar years ahead is still accepted; one second more is not.
  if (expires_at > AddMonths(now, kMaxRetentionYears * 12)) {
    return pellix::Failf("expiresAt exceeds the maximum retention of {} years", kMaxRetentionYears);
  }
  return pellix::Ok();
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const WormDuration& x) {
  Writer(v).Always("value", x.value).Always("unit", x.unit);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const WormLockAfter& x) {
  // The flag wins over a duration that is also set, as it does in Valid and AutoLockAt.
  if (x.immediately) {
    v = "immediately";
  } else if (x.duration) {
    v = boost::json::value_from(*x.duration);
  } else {
    v = nullptr;
  }
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const WormRetention& x) {
  if (x.forever) {
    v = "forever";
  } else if (x.duration) {
    v = boost::json::value_from(*x.duration);
  } else {
    v = nullptr;
  }
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const AutoWriteLock& x) {
  Writer(v).Always("lockStatus", x.lock_status).Always("lockAfter", x.lock_after).Always("retention", x.retention);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const WormDriveConfig& x) {
  // An absent lock is left out rather than written as null; ParseWormDriveConfig reads both as no
  // lock.
  Writer(v).Always("mode", x.mode).OmitEmpty("autoWriteLock", x.auto_write_lock);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const WormFileEmbed& x) {
  Writer(v)
      .OmitEmpty("lockStatus", x.lock_status)
      .NullIfAbsent("expiresAt", FormatRFC3339(x.expires_at))
      .OmitEmpty("autoLockAt", FormatRFC3339(x.auto_lock_at))
      .OmitEmpty("containsLocked", x.contains_locked);
}

pellix::Result<WormDuration> ParseWormDuration(const boost::json::value& v) {
  // Gives count 0 and an empty unit, which DurationValid refuses.
  if (v.is_null()) return WormDuration{};
  if (!v.is_object()) {
    return pellix::Failf("json: cannot unmarshal {} into a duration", boost::json::to_string(v.kind()));
  }
  WormDuration d;
  const auto& o = v.as_object();
  if (auto it = o.find("value"); it != o.end() && !it->value().is_null()) {
    // Boost.JSON holds 2.0 and 1e3 as doubles and integers above the int64 range as uint64, so
    // these are refused too.
    if (!it->value().is_int64())
      return pellix::Failf("json: cannot unmarshal {} into field value of type int64",
                           boost::json::to_string(it->value().kind()));
    d.value = it->value().as_int64();
  }
  PX_ASSIGN_OR_RETURN(d.unit, StringOf(o, "unit"));
  return d;
}

namespace {

// Reads "word" or a duration object: a string must be the word, null reads as "".
template <typename T>
pellix::Result<T> ParseWordOrDuration(const boost::json::value& v, std::string_view word, bool T::*flag, std::string_view what) {
  if (v.is_string() || v.is_null()) {
    std::string s = v.is_string() ? std::string(v.as_string()) : std::string();
    // Neither caller's word is empty, so null always ends here, as `invalid lockAfter ""` for a
    // lock delay.
    if (s != word) return pellix::Failf("invalid {} {}", what, Quote(s));
    T out;
    out.*flag = true;
    return out;
  }
  PX_ASSIGN_OR_RETURN(auto d, ParseWormDuration(v));
  T out;
  out.duration = d;
  return out;
}

}  // namespace

pellix::Result<WormLockAfter> ParseWormLockAfter(const boost::json::value& v) {
  return ParseWordOrDuration<WormLockAfter>(v, "immediately", &WormLockAfter::immediately, "lockAfter");
}

pellix::Result<WormRetention> ParseWormRetention(const boost::json::value& v) {
  return ParseWordOrDuration<WormRetention>(v, "forever", &WormRetention::forever, "retention");
}

pellix::Result<AutoWriteLock> ParseAutoWriteLock(const boost::json::value& v) {
  if (!v.is_object()) return pellix::Failf("json: cannot unmarshal {} into autoWriteLock", boost::json::to_string(v.kind()));
  const auto& o = v.as_object();
  AutoWriteLock a;
  PX_ASSIGN_OR_RETURN(a.lock_status, StringOf(o, "lockStatus"));
  // A missing key keeps the default and is only refused by Validate, whereas an explicit null
  // already fails in the parser.
  if (auto it = o.find("lockAfter"); it != o.end()) {
    PX_ASSIGN_OR_RETURN(a.lock_after, ParseWormLockAfter(it->value()));
  }
  if (auto it = o.find("retention"); it != o.end()) {
    PX_ASSIGN_OR_RETURN(a.retention, ParseWormRetention(it->value()));
  }
  return a;
}

pellix::Result<WormDriveConfig> ParseWormDriveConfig(const boost::json::value& v) {
  if (!v.is_object()) return pellix::Failf("json: cannot unmarshal {} into worm settings", boost::json::to_string(v.kind()));
  const auto& o = v.as_object();
  WormDriveConfig c;
  PX_ASSIGN_OR_RETURN(c.mode, StringOf(o, "mode"));
  if (auto it = o.find("autoWriteLock"); it != o.end() && !it->value().is_null()) {
    PX_ASSIGN_OR_RETURN(c.auto_write_lock, ParseAutoWriteLock(it->value()));
  }
  return c;
}

std::string WormFile::Status(Time now) const {
  // The expiry instant itself counts as expired; without an expiry the stored status stands for
  // good.
  if (expires_at && now >= *expires_at) return std::string(kWormLockExpired);
  return lock_status;
}

const tvorm::Table<WormFile>& WormFileTable() {
  using R = WormFile;
  // Built on the first call and shared by later ones; initialization of a local static is
  // thread-safe.
  static const tvorm::Table<R> t(
      "worm_files",
      Concat({Col<R>("drive_id", kPrimaryKey, &R::drive_id), Col<R>("ino", kPrimaryKey, &R::ino), Col<R>("path", &R::path),
              Col<R>("lock_status", &R::lock_status), Col<R>("locked_at", &R::locked_at), Col<R>("expires_at", &R::expires_at)},
             TimestampColumns<R>()));
  return t;
}

const tvorm::Table<WormAncestor>& WormAncestorTable() {
  using R = WormAncestor;
  // The folder is part of the key, so one file can have a row under each of several folders.
  static const tvorm::Table<R> t(
      "worm_ancestors", {Col<R>("drive_id", kPrimaryKey, &R::drive_id), Col<R>("ancestor_ino", kPrimaryKey, &R::ancestor_ino),
                         Col<R>("file_ino", kPrimaryKey, &R::file_ino), Col<R>("expires_at", &R::expires_at)});
  return t;
}

const tvorm::Table<WormPending>& WormPendingTable() {
  using R = WormPending;
  static const tvorm::Table<R> t(
      "worm_pending", Concat({Col<R>("drive_id", kPrimaryKey, &R::drive_id), Col<R>("ino", kPrimaryKey, &R::ino),
                              Col<R>("path", &R::path), Col<R>("lock_ref", &R::lock_ref), Col<R>("deadline", &R::deadline)},
                             TimestampColumns<R>()));
  return t;
}

}  // namespace tavix::model

namespace tavix::tvorm {

db::Param Codec<model::WormDriveConfig>::Encode(const model::WormDriveConfig& v) {
  return db::Param(boost::json::serialize(boost::json::value_from(v)));
}

pellix::Status Codec<model::WormDriveConfig>::Decode(const db::Field& f, model::WormDriveConfig& v) {
  boost::system::error_code ec;
  auto parsed = tvorm::ParseJson(f.Text(), ec);
  if (ec) return pellix::Failf("column {}: invalid JSON: {}", f.name(), ec.message());
  // Checks the form only: a stored mode that WormModeValid would refuse still decodes.
  PX_ASSIGN_OR_RETURN(v, model::ParseWormDriveConfig(parsed));
  return pellix::Ok();
}

}  // namespace tavix::tvorm
