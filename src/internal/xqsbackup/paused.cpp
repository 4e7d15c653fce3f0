/*
 * Keeps the pause list as one JSON value under one key. Pausing and resuming both load the whole
 * value, change the maps in memory and store the whole value back, holding one mutex from the load
 * to the store. Loading alone takes no lock. Whatever cannot be decoded is an error, and that
 * error stops a change before it writes.
 */
#include "internal/xqsbackup/paused.h"

#include <mutex>

#include <boost/json.hpp>

#include "pkg/keyval/keyval.h"
#include "pkg/tvorm/orm.h"

namespace tavix::xqsbackup {

namespace json = boost::json;

namespace {

// A function-local static is built on first use, safely even when threads race for it. Pause and
// resume must share this one mutex, because they rewrite the same entry.
std::mutex& PauseMutex() {
  static std::mutex mu;
  return mu;
}

// A missing or null key reads as an empty map. One reason that is not a text fails the whole map
// instead of being skipped, because a skipped task would vanish from the entry at the next store.
pellix::Result<std::map<std::string, std::string>> ReadMap(const json::object& o, std::string_view key) {
  std::map<std::string, std::string> out;
  const auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_object()) return pellix::Failf("decode {}: {} is not an object", kPausedTasksKey, key);
  for (const auto& [id, reason] : v->as_object()) {
    if (!reason.is_string()) return pellix::Failf("decode {}: the reason of {} is not a text", kPausedTasksKey, std::string_view(id));
    out.emplace(std::string(id), std::string(reason.as_string()));
  }
  return out;
}

json::object WriteMap(const std::map<std::string, std::string>& m) {
  json::object o;
  for (const auto& [id, reason] : m) o[id] = reason;
  return o;
}

}  // namespace

pellix::Result<PausedTasks> LoadPausedTasks(const pellix::Context& ctx, const std::shared_ptr<pellix::database::Service>& db) {
  keyval::DBKeyVal kv(db);
  auto v = kv.Get(ctx, kPausedTasksKey);
  if (!v) {
    // Only a missing entry counts as an empty list. If other read errors did too, the next pause
    // would store its own ids over all the existing ones.
    if (pellix::Is(v.error(), tvorm::kRecordNotFound)) return PausedTasks{};
    return pellix::Fail(std::move(v).error());
  }
  if (v->is_null()) return PausedTasks{};
  if (!v->is_object()) return pellix::Failf("decode {}: not an object", kPausedTasksKey);
  PausedTasks out;
  PX_ASSIGN_OR_RETURN(out.remote_backup, ReadMap(v->as_object(), "remoteBackup"));
  PX_ASSIGN_OR_RETURN(out.m365_backup, ReadMap(v->as_object(), "m365Backup"));
  return out;
}

namespace {
// Replaces the entire entry, so the caller must hold the mutex and pass both maps complete. An
// empty map is written as an empty object, which ReadMap accepts.
pellix::Status StorePaused(const pellix::Context& ctx, const std::shared_ptr<pellix::database::Service>& db,
                           const PausedTasks& paused) {
  keyval::DBKeyVal kv(db);
  return kv.Store(ctx, kPausedTasksKey,
                  json::value(json::object{{"remoteBackup", WriteMap(paused.remote_backup)},
                                           {"m365Backup", WriteMap(paused.m365_backup)}}));
}
}  // namespace

pellix::Status PauseTasks(const pellix::Context& ctx, const std::shared_ptr<pellix::database::Service>& db,
                          const std::string& reason, const std::vector<Uuid>& remote_backup_ids,
                          const std::vector<Uuid>& other_ids) {
  // Taken before the load, not just around the store. Otherwise two pauses could both load an
  // empty list, one store {a}, the other {b}, and a would be lost.
  std::lock_guard lock(PauseMutex());
  PX_ASSIGN_OR_RETURN(auto paused, LoadPausedTasks(ctx, db));
  for (const auto& id : remote_backup_ids) paused.remote_backup[tvorm::ToString(id)] = reason;
  for (const auto& id : other_ids) paused.m365_backup[tvorm::ToString(id)] = reason;
  return StorePaused(ctx, db, paused);
}

pellix::Status ResumeTasks(const pellix::Context& ctx, const std::shared_ptr<pellix::database::Service>& db,
                           const std::vector<Uuid>& remote_backup_ids, const std::vector<Uuid>& other_ids) {
  std::lock_guard lock(PauseMutex());
  PX_ASSIGN_OR_RETURN(auto paused, LoadPausedTasks(ctx, db));
  // Erasing an absent id does nothing; the entry is still stored again, even when no id matched.
  for (const auto& id : remote_backup_ids) paused.remote_backup.erase(tvorm::ToString(id));
  for (const auto& id : other_ids) paused.m365_backup.erase(tvorm::ToString(id));
  return StorePaused(ctx, db, paused);
}

}  // namespace tavix::xqsbackup
