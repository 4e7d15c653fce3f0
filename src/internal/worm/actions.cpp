/*
 * Turns the JSON body of a retention request into an ActionBody, checks it against the chosen
 * action, and decides from a file's row and the given time whether the action may go ahead.
 * Parsing settles kinds and shapes, validation settles which fields go together, and the row rules
 * come last because they need the file's state. ResolveExtendTarget builds on the validation: it
 * takes the first field it finds and does not check the range of a given expiresAt again. The
 * functions keep no state, and the caller passes the current time in.
 */
#include "internal/worm/actions.h"

#include <sstream>

#include <boost/json/parse.hpp>
#include <date/date.h>
#include <fmt/chrono.h>

#include "internal/worm/errors.h"
#include "pellix/clock/utc.h"

namespace tavix::worm {
namespace {

// An empty text counts as blank too, since the search finds nothing in it.
bool Blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// A missing key and a null both give an empty text, so the caller decides whether the field is
// required. Another kind, such as the number 7, is an error.
pellix::Result<std::string> Text(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return pellix::Failf("{} is not a text", key);
  return std::string(v->as_string());
}

// Whether `text` has the shape of an RFC 3339 time: "YYYY-MM-DDTHH:MM:SS", an optional
// fraction of up to nine digits, then "Z" or "±HH:MM". Only such text reaches the date
// parser, which takes signs, letters and long numbers where fields stand.
bool RFC3339Shape(std::string_view t) {
  // The length is tested before any character is read, so a text that ends early gives false. The
  // cast is needed because isdigit is undefined for negative char values.
  auto digits = [&](std::size_t at, std::size_t n) {
    if (at + n > t.size()) return false;
    for (std::size_t i = at; i < at + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
    }
    return true;
  };
  auto is = [&](std::size_t at, std::string_view chars) {
    return at < t.size() && chars.find(t[at]) != std::string_view::npos;
  };
  // Tests places and digits, not ranges: a month of 13 has the right shape and is left to the date
  // parser.
  if (!digits(0, 4) || !is(4, "-") || !digits(5, 2) || !is(7, "-") || !digits(8, 2) || !is(10, "Tt") ||
      !digits(11, 2) || !is(13, ":") || !digits(14, 2) || !is(16, ":") || !digits(17, 2)) {
    return false;
  }
  // 19 is the length up to the seconds. With ".25Z" after them, n becomes 2 and `at` moves to 22,
  // where the "Z" must be the last of 23 characters.
  std::size_t at = 19;
  if (is(at, ".")) {
    std::size_t n = 0;
    while (digits(at + 1 + n, 1)) ++n;
    if (n == 0 || n > 9) return false;
    at += 1 + n;
  }
  if (is(at, "Zz")) return at + 1 == t.size();
  return is(at, "+-") && digits(at + 1, 2) && is(at + 3, ":") && digits(at + 4, 2) && at + 6 == t.size();
}

pellix::Result<Time> ParseTime(std::string_view text) {
  // RFC 3339: date, "T", time, optional fraction, "Z" or an offset.
  if (!RFC3339Shape(text)) return pellix::Failf("expiresAt is not an RFC 3339 time");
  std::istringstream in{std::string(text)};
  std::chrono::sys_time<std::chrono::microseconds> t;
  std::string rest;
  in >> date::parse("%Y-%m-%dT%H:%M:%S", t);
  if (in.fail()) return pellix::Failf("expiresAt is not an RFC 3339 time");
  // What the parser left unread is the zone: "Z" or an offset such as "+02:00".
  std::getline(in, rest);
  if (rest == "Z" || rest == "z") return t;
  if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    if (!std::isdigit(static_cast<unsigned char>(rest[1])) || !std::isdigit(static_cast<unsigned char>(rest[2])) ||
        !std::isdigit(static_cast<unsigned char>(rest[4])) || !std::isdigit(static_cast<unsigned char>(rest[5])))
      return pellix::Failf("expiresAt is not an RFC 3339 time");
    const int h = std::stoi(rest.substr(1, 2)), m = std::stoi(rest.substr(4, 2));
    const auto off = std::chrono::hours(h) + std::chrono::minutes(m);
    // A zone ahead of UTC shows a later clock, so its offset is taken off: 12:00+02:00 is 10:00
    // UTC.
    return rest[0] == '+' ? t - off : t + off;
  }
  return pellix::Failf("expiresAt is not an RFC 3339 time");
}

}  // namespace

pellix::Result<ActionBody> ParseActionBody(std::string_view text) {
  // With an error code passed in, bad syntax is reported through ec and not thrown.
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return pellix::Failf("body is not a JSON object");
  const auto& o = v.as_object();
  ActionBody b;
  // A missing or null list is no error at this stage; it stays empty, and ValidateActionBody
  // refuses it with "paths is required".
  if (const auto* paths = o.if_contains("paths"); paths != nullptr && !paths->is_null()) {
    if (!paths->is_array()) return pellix::Failf("paths is not a list");
    for (const auto& p : paths->as_array()) {
      if (!p.is_object()) return pellix::Failf("a path entry is not an object");
      const auto* from = p.as_object().if_contains("from");
      if (from == nullptr || !from->is_object()) return pellix::Failf("from is required");
      ActionPath ap;
      PX_ASSIGN_OR_RETURN(ap.drive_id, Text(from->as_object(), "driveId"));
      PX_ASSIGN_OR_RETURN(ap.path, Text(from->as_object(), "path"));
      // Also catches missing keys, which Text returned as empty.
      if (Blank(ap.drive_id) || Blank(ap.path)) return pellix::Failf("from needs driveId and path");
      PX_ASSIGN_OR_RETURN(ap.task_id, Text(p.as_object(), "taskId"));
      b.paths.push_back(std::move(ap));
    }
  }
  const auto* w = o.if_contains("worm");
  // Without "worm" the body is complete as it stands, which is enough for a convert.
  if (w == nullptr || w->is_null()) return b;
  if (!w->is_object()) return pellix::Failf("worm is not an object");
  const auto& wo = w->as_object();
  // Any text passes here; which states are allowed depends on the action, so "editable" is refused
  // later.
  PX_ASSIGN_OR_RETURN(b.lock_status, Text(wo, "lockStatus"));
  if (const auto* r = wo.if_contains("retention"); r != nullptr && !r->is_null()) {
    PX_ASSIGN_OR_RETURN(auto ret, model::ParseWormRetention(*r));
    b.retention = std::move(ret);
  }
  // As with retention, a null leaves the field unset. That matters because ValidateActionBody
  // counts the fields that are set.
  if (const auto* e = wo.if_contains("extendBy"); e != nullptr && !e->is_null()) {
    PX_ASSIGN_OR_RETURN(auto d, model::ParseWormDuration(*e));
    b.extend_by = std::move(d);
  }
  if (const auto* e = wo.if_contains("expiresAt"); e != nullptr && !e->is_null()) {
    if (!e->is_string()) return pellix::Failf("expiresAt is not a text");
    PX_ASSIGN_OR_RETURN(auto t, ParseTime(std::string_view(e->as_string())));
    b.expires_at = t;
  }
  return b;
}

pellix::Status ValidateActionBody(ActionKind kind, const ActionBody& b, Time now) {
  if (b.paths.empty()) return pellix::Failf("paths is required");
  switch (kind) {
    case ActionKind::kLock:
      if (b.lock_status != model::kWormLockImmutable && b.lock_status != model::kWormLockAppendOnly)
        return pellix::Failf("lockStatus must be immutable or appendOnly");
      if (!b.retention) return pellix::Failf("retention is required to lock");
      if (!b.retention->Validate()) return pellix::Failf("invalid retention");
      return pellix::Ok();
    case ActionKind::kExtend: {
      // Exactly one way to name the new end is allowed: extendBy together with expiresAt gives 2
      // and is refused, whatever their values.
      const int given = (b.extend_by ? 1 : 0) + (b.retention ? 1 : 0) + (b.expires_at ? 1 : 0);
      if (given == 0) return pellix::Failf("extendBy, retention:forever, or expiresAt is required");
      if (given > 1) return pellix::Failf("provide only one of extendBy, retention, or expiresAt");
      if (b.retention && !b.retention->forever) return pellix::Failf("finite retention is not accepted for extend; use extendBy");
      if (b.extend_by) {
        // Wrapped in a retention so that extendBy has to meet the same bounds as the duration of a
        // lock; zero hours fails here.
        model::WormRetention r;
        r.duration = b.extend_by;
        if (!r.Validate()) return pellix::Failf("invalid retention");
      }
      if (b.expires_at) return model::ValidateExpiry(*b.expires_at, now);
      return pellix::Ok();
    }
    // Converting needs nothing but the paths; other fields in the body are ignored.
    case ActionKind::kConvert:
      return pellix::Ok();
  }
  return pellix::Failf("unknown worm action");
}

bool Relockable(const std::optional<model::WormFile>& row, Time now) {
  if (!row) return true;
  // Status takes the time into account: a row stored as "immutable" that ends exactly now already
  // counts as expired.
  const auto st = row->Status(now);
  return st == model::kWormLockEditable || st == model::kWormLockExpired;
}

pellix::Status Extendable(const std::optional<model::WormFile>& row, Time now) {
  if (!row) return pellix::Fail(kErrNotLocked);
  if (row->Status(now) == model::kWormLockExpired) return pellix::Fail(kErrRetentionExpired);
  return pellix::Ok();
}

pellix::Status Convertible(const std::optional<model::WormFile>& row, Time now) {
  // The stored state is tested before the expiry, so an expired immutable row reports "not
  // append-only" and not "expired".
  if (!row || row->lock_status != model::kWormLockAppendOnly) return pellix::Fail(kErrNotAppendOnly);
  if (row->Status(now) == model::kWormLockExpired) return pellix::Fail(kErrRetentionExpired);
  return pellix::Ok();
}

pellix::Result<std::optional<Time>> ResolveExtendTarget(const model::WormFile& row, const ActionBody& b, Time now) {
  // An empty target means forever, not "undecided": each branch either sets it or returns an
  // error.
  std::optional<Time> target;
  if (b.retention && b.retention->forever) {
    target = std::nullopt;
  } else if (b.extend_by) {
    if (!row.expires_at) return pellix::Fail(kErrLockedForever);
    // Counted from the row's current end, not from now: a row ending in 1 hour and extended by 1
    // day ends in 25 hours.
    target = b.extend_by->AddTo(*row.expires_at);
    // The sum depends on the row, so the validation of the body could not check it. With 60 years
    // left, 50 more pass the 100-year maximum.
    PX_TRY(model::ValidateExpiry(*target, now));
  } else if (b.expires_at) {
    target = b.expires_at;
  } else {
    return pellix::Failf("extendBy, retention:forever, or expiresAt is required");
  }
  // Never shorter: forever is always accepted; a date only against a dated row, not earlier.
  if (target && (!row.expires_at || *target < *row.expires_at)) return pellix::Fail(kErrShorterRetention);
  return target;
}

std::optional<Time> LockExpiry(const model::WormRetention& r, Time now) {
  if (r.forever || !r.duration) return std::nullopt;
  // A new lock counts from now, unlike an extension.
  return r.duration->AddTo(now);
}

std::string ExpiryLog(const std::optional<Time>& t) {
  if (!t) return "forever";
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", pellix::clock::UtcTm(*t));
}

// The other sentinels of a refused path, such as kErrNotLocked, have no code of their own and fall
// through to the empty text.
std::string ActionErrorCode(const pellix::Error& err) {
  if (pellix::Is(err, kErrShorterRetention)) return "E_FAILED_RETENTION_COND";
  if (pellix::Is(err, kErrRetentionExpired)) return "E_WORM_RETENTION_EXPIRED";
  if (pellix::Is(err, kErrSealFileGone)) return "E_WORM_FILE_GONE";
  if (pellix::Is(err, kErrSealDeferred)) return "E_WORM_FILE_OPEN_FOR_WRITE";
  if (pellix::Is(err, kErrAlreadyLocked)) return "E_WORM_ALREADY_LOCKED";
  return "";
}

int ActionErrorStatus(const pellix::Error& err) { return pellix::Is(err, kErrSealDeferred) ? 409 : 422; }

}  // namespace tavix::worm
