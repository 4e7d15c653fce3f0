// The protection view (backups along a time axis with the task's locks), the protection
// locks, and the debug re-run of the task recovery after a console restore.
#include <charconv>
#include <map>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/api/m365backup/answers.h"
#include "internal/api/m365backup/requests.h"
#include "internal/api/m365backup/api.h"
#include "internal/api/m365backup/backend.h"
#include "internal/api/m365backup/browse_params.h"
#include "internal/api/m365backup/internal.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::m365backup {

namespace json = boost::json;
using pellix::http::router::ToAnswer;

namespace {

constexpr std::int64_t kDefaultInterval = 10800;
constexpr std::int64_t kDay = 86400;

// Pool states in which a pool takes writes.
const std::set<std::string, std::less<>>& WritableStates() {
  static const std::set<std::string, std::less<>> states{
      "fullyOperational", "atRisk",    "syncing",          "updating",           "expanding",
      "repairing",        "scrubbing", "scrubbingPaused",  "noDataProtectionYet", "raidBadBlocksAtRisk",
      "raidBadBlocksDetected"};
  return states;
}

std::int64_t UnixSeconds(m3::Time t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

}  // namespace

// The task check of the view and lock routes: a task that is not deleted locally.
namespace {
bool TaskExists(const M365BackupApi& api, Backend& b, tree::Context& c) {
  auto task = b.GetTask(c.Param("taskId"), false);
  if (task) return true;
  api.f().AbortWithInternalError(c, 404, "task not found", &task.error());
  return false;
}
}  // namespace

void M365BackupApi::GetProtectionTimePoints(tree::Context& c) const {
  if (!TaskExists(*this, B(), c)) return;
  std::int64_t interval = kDefaultInterval;
  if (auto v = QueryValue(c, "intervalSeconds"); v && !v->empty()) {
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), interval);
    if (ec != std::errc() || end != v->data() + v->size()) {
      pellix::Error cause(fmt::format("intervalSeconds {:?} is no integer", *v));
      return f().AbortWithError(c, 400, "invalid query parameters", &cause);
    }
  }
  auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  m3::Time to = now;
  if (auto v = QueryValue(c, "to"); v && !v->empty()) {
    if (auto t = ParseTime(*v)) to = *t;
  }
  m3::Time from = to - std::chrono::days(3650);
  if (auto v = QueryValue(c, "from"); v && !v->empty()) {
    if (auto t = ParseTime(*v)) from = *t;
  }
  // A negative interval that divides a day would place buckets backwards: refused too.
  if (interval <= 0 || kDay % interval != 0) {
    return f().AbortWithError(c, 400, "intervalSeconds must divide evenly into 86400 (24 hours)", nullptr);
  }
  const std::string task_id = c.Param("taskId");
  auto stats = B().GetBackupStatistics(task_id, interval, from, to);
  if (!stats) return f().AbortWithInternalError(c, 500, "failed to get backup statistics", &stats.error());
  auto locks = B().GetProtectionLocks(task_id);
  if (!locks) return f().AbortWithInternalError(c, 500, "failed to get protection locks", &locks.error());

  struct Point {
    m3::Time time;
    std::int64_t count = 0;
    std::string lock;
  };
  std::map<std::int64_t, Point> points;
  for (const auto& s : *stats) points[UnixSeconds(s.time)] = Point{s.time, s.backup_count, ""};
  for (const auto& l : *locks) {
    if (l.time < from || l.time > to) continue;
    auto [it, added] = points.try_emplace(UnixSeconds(l.time), Point{l.time, 0, ""});
    it->second.lock = tvorm::ToString(l.id);
  }
  TimePointsAnswer out{.intervalDurationSeconds = interval, .timePoints = {}};
  for (const auto& [key, p] : points) {
    TimePointAnswer o{.time = TimeText(p.time), .backupCount = p.count, .lockId = std::nullopt};
    if (!p.lock.empty()) o.lockId = p.lock;
    out.timePoints.push_back(std::move(o));
  }
  c.JSON(200, ToAnswer(out));
}

void M365BackupApi::GetProtectionLocks(tree::Context& c) const {
  if (!TaskExists(*this, B(), c)) return;
  auto locks = B().GetProtectionLocksWithUserCounts(c.Param("taskId"));
  if (!locks) return f().AbortWithInternalError(c, 500, "failed to get protection locks", &locks.error());
  ProtectionLocksAnswer out;
  for (const auto& l : *locks) {
    out.locks.push_back({.id = tvorm::ToString(l.id), .time = TimeText(l.time), .protectedUserCount = l.protected_user_count});
  }
  c.JSON(200, ToAnswer(out));
}

void M365BackupApi::PreviewProtectionLock(tree::Context& c) const {
  if (!TaskExists(*this, B(), c)) return;
  auto text = QueryValue(c, "time");
  auto t = text ? ParseTime(*text) : std::nullopt;
  if (!t) {
    pellix::Error cause(fmt::format("time {:?} is no RFC 3339 time", text.value_or("")));
    return f().AbortWithError(c, 400, "invalid parameters", &cause);
  }
  auto n = B().PreviewProtectedUserCount(c.Param("taskId"), *t);
  if (!n) return f().AbortWithInternalError(c, 500, "failed to preview protected user count", &n.error());
  c.JSON(200, ToAnswer(ProtectedUserCountAnswer{.protectedUserCount = *n}));
}

void M365BackupApi::CreateProtectionLock(tree::Context& c) const {
  if (!TaskExists(*this, B(), c)) return;
  auto body = JSONBody(c);
  std::optional<m3::Time> t;
  if (body && body->is_object()) {
    ProtectionLockReq q;
    ReadMembersLenient(body->get_object(), q);
    if (!q.time.empty()) t = ParseTime(q.time);
  }
  if (!t || tvorm::IsZero(*t)) return f().AbortWithError(c, 400, "invalid request body", nullptr);
  if (auto st = B().CreateProtectionLock(c.Param("taskId"), *t); !st) {
    return f().AbortWithInternalError(c, 500, "failed to create protection lock", &st.error());
  }
  c.Resp.WriteHeader(204);
  c.Abort();
}

void M365BackupApi::DeleteProtectionLock(tree::Context& c) const {
  auto done = [&c] {
    c.Resp.WriteHeader(204);
    c.Abort();
  };
  // An id that no task or lock can have names no lock: nothing is deleted, and that is no
  // error. A lock id that is no UUID never becomes the empty list, which means every lock.
  auto task = ParseUuidText(c.Param("taskId"));
  if (!task) return done();
  std::vector<m3::Uuid> ids;
  if (auto lock = c.Param("lockId"); !lock.empty()) {
    auto id = ParseUuidText(lock);
    if (!id) return done();
    ids.push_back(*id);
  }
  if (auto st = B().DeleteProtectionLocks(tvorm::ToString(*task), ids); !st) {
    return f().AbortWithInternalError(c, 500, "delete protection locks failed", &st.error());
  }
  done();
}

void M365BackupApi::TriggerConsoleRestore(tree::Context& c) const {
  if (!deps_.all_service_paths) {
    pellix::Error cause(pellix::Kind::kUnavailable, "no service path helper");
    return f().AbortWithInternalError(c, 500, "failed to get service paths", &cause);
  }
  auto paths = deps_.all_service_paths(c.Req.ctx);
  if (!paths) return f().AbortWithInternalError(c, 500, "failed to get service paths", &paths.error());
  std::map<std::string, std::string> statuses;
  if (deps_.all_pool_statuses) {
    if (auto got = deps_.all_pool_statuses(c.Req.ctx); got) {
      statuses = std::move(*got);
    } else {
      log()->Warn("console restore: failed to get storage pools, skipping all m365 task recovery: {}", got.error());
    }
  }
  std::vector<std::string> writable;
  for (const auto& [pool, path] : *paths) {
    auto it = statuses.find(pool);
    if (it != statuses.end() && WritableStates().contains(it->second)) {
      writable.push_back(path);
    } else {
      log()->Info("console restore: skipping m365 task recovery on storage pool {}: not writable or unavailable", pool);
    }
  }
  B().PostConsoleRestore(writable);
  c.Resp.WriteHeader(204);
  c.Abort();
}

}  // namespace tavix::api::m365backup
