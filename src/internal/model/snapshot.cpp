#include "internal/model/snapshot.h"

#include <map>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include "brevane/pkg/jsonwire/jsonwire.h"
#include "pkg/tvorm/orm.h"

namespace tavix::model {

using brevane::jsonwire::Writer;

using tvorm::Col;

boost::json::object Snapshot::Object() const {
  return {{"id", IdValue(id)},
          {"name", name},
          {"description", description},
          {"locked", locked},
          {"createdAt", FormatRFC3339(created_at)}};
}

const tvorm::Table<PersonalDriveSnapshot>& PersonalDriveSnapshotTable() {
  using R = PersonalDriveSnapshot;
  static const tvorm::Table<R> t("personal_drive_snapshots",
                                 Concat(BasicColumns<R>(), {Col<R>("name", &R::name), Col<R>("description", &R::description),
                                                            Col<R>("locked", &R::locked), Col<R>("user_id", &R::user_id)}));
  return t;
}

bool SnapshotWormConfig::Expired(Time now) const {
  return lock_kind == kSnapshotLockImmutable && expires_at && now > *expires_at;
}

bool IsUnexpiredImmutable(const std::optional<SnapshotWormConfig>& lock, Time now) {
  if (!lock || lock->lock_kind != kSnapshotLockImmutable) return false;
  return !lock->expires_at || now < *lock->expires_at;
}

// The request-only fields (extend_by, action) are not written.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const SnapshotWormConfig& x) {
  Writer(v)
      .Always("lockKind", x.lock_kind)
      .OmitEmpty("retention", x.retention)
      .OmitEmpty("expiresAt", FormatRFC3339(x.expires_at));
}

pellix::Result<SnapshotWormConfig> ParseSnapshotWormConfig(const boost::json::value& v) {
  if (!v.is_object()) return pellix::Failf("snapshot lock: not an object");
  const auto& o = v.as_object();
  SnapshotWormConfig c;
  if (auto it = o.find("lockKind"); it != o.end() && it->value().is_string()) c.lock_kind = it->value().as_string();
  if (auto it = o.find("retention"); it != o.end() && !it->value().is_null()) {
    PX_ASSIGN_OR_RETURN(c.retention, ParseWormRetention(it->value()));
  }
  if (auto it = o.find("expiresAt"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_string()) return pellix::Failf("snapshot lock: expiresAt is not a time");
    PX_ASSIGN_OR_RETURN(c.expires_at, tvorm::ParseTimestamp(it->value().as_string()));
  }
  return c;
}

boost::json::object SharedDriveSnapshot::SharedDrive() const {
  return {{"id", IdValue(shared_drive_id)}, {"name", shared_drive_name}};
}

bool SharedDriveSnapshot::BlocksAutoRotation(Time now) const {
  if (IsUnexpiredImmutable(worm, now)) return true;
  return locked && (!worm || worm->lock_kind != kSnapshotLockImmutable);
}

std::optional<boost::json::object> SharedDriveSnapshot::WormEmbed(Time now) const {
  if (!worm) return std::nullopt;
  boost::json::object o = boost::json::value_from(*worm).as_object();
  o["expired"] = worm->Expired(now);
  return o;
}

pellix::Result<boost::json::value> SharedDriveSnapshot::ToBrief() const {
  boost::json::object o = Object();
  o["sharedDrive"] = SharedDrive();
  if (auto embed = WormEmbed(tvorm::Now())) {
    if (embed->at("expired").as_bool()) o["locked"] = false;
    o["worm"] = std::move(*embed);
  }
  return o;
}

const tvorm::Table<SharedDriveSnapshot>& SharedDriveSnapshotTable() {
  using R = SharedDriveSnapshot;
  static const tvorm::Table<R> t(
      "shared_drive_snapshots",
      Concat(BasicColumns<R>(), {Col<R>("name", &R::name), Col<R>("description", &R::description), Col<R>("locked", &R::locked),
                                 Col<R>("shared_drive_id", &R::shared_drive_id), Col<R>("worm", &R::worm)}));
  return t;
}

pellix::Result<boost::json::object> SnapshotUpdate::ToMap() const {
  boost::json::object o;
  if (name) o["name"] = *name;
  if (description) o["description"] = *description;
  if (locked) o["locked"] = *locked;
  return o;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const SnapshotSchedule& x) {
  Writer(v)
      .Always("interval", x.interval)
      .Always("weekdays", x.weekdays)
      .Always("monthdays", x.monthdays)
      .Always("firstRunTime", x.first_run_time)
      .Always("lastRunTime", x.last_run_time)
      .Always("enable", x.enable);
}

boost::json::object SnapshotSetting::Object() const {
  return {
      {"id", IdValue(id)}, {"schedule", boost::json::value_from(schedule)}, {"paused", paused}, {"maxSnapshots", max_snapshots}};
}

namespace {

template <typename T>
std::vector<tvorm::Column<T>> SettingColumns() {
  return Concat(Concat(BasicColumns<T>(), ScheduleColumns<T>(&T::schedule)),
                {Col<T>("paused", &T::paused), Col<T>("max_snapshots", &T::max_snapshots)});
}

// Fills one name per record from the (id, name) rows of one query over all their ids;
// a record whose id has no row keeps its name empty.
template <typename R>
pellix::Status LoadNames(db::Querier& q, std::string_view sql, std::span<R> all, Uuid R::*id, std::string R::*name,
                         std::string_view what) {
  std::map<Uuid, std::vector<R*>> by_id;
  for (auto& r : all) by_id[r.*id].push_back(&r);
  std::vector<Uuid> ids;
  ids.reserve(by_id.size());
  for (const auto& [key, _] : by_id) ids.push_back(key);
  auto rows = q.Exec(sql, tvorm::Params(ids));
  if (!rows) return pellix::Fail(pellix::Wrapf(rows.error(), "{} err", what));
  for (const auto& row : *rows) {
    Uuid key{};
    PX_TRY(tvorm::Codec<Uuid>::Decode(row[0], key));
    auto it = by_id.find(key);
    if (it == by_id.end()) continue;
    for (R* r : it->second) r->*name = std::string(row[1].Text());
  }
  return pellix::Ok();
}

}  // namespace

pellix::Status PersonalDriveSnapshotSetting::AfterFindAll(db::Querier& q, std::span<PersonalDriveSnapshotSetting> all) {
  using R = PersonalDriveSnapshotSetting;
  return LoadNames<R>(q, "SELECT id, username FROM users WHERE id = ANY($1)", all, &R::user_id, &R::username, "username");
}

pellix::Result<boost::json::value> PersonalDriveSnapshotSetting::ToBrief() const {
  boost::json::object o = Object();
  o["user"] = boost::json::object{{"id", IdValue(user_id)}, {"name", username}};
  return o;
}

const tvorm::Table<PersonalDriveSnapshotSetting>& PersonalDriveSnapshotSettingTable() {
  using R = PersonalDriveSnapshotSetting;
  static const tvorm::Table<R> t("personal_drive_snapshot_settings",
                                 Concat(SettingColumns<R>(), {Col<R>("user_id", &R::user_id)}));
  return t;
}

pellix::Status SharedDriveSnapshotSetting::AfterFindAll(db::Querier& q, std::span<SharedDriveSnapshotSetting> all) {
  using R = SharedDriveSnapshotSetting;
  return LoadNames<R>(q, "SELECT id, name FROM shared_drives WHERE id = ANY($1)", all, &R::shared_drive_id, &R::shared_drive_name,
                      "shared drive name");
}

pellix::Result<boost::json::value> SharedDriveSnapshotSetting::ToBrief() const {
  boost::json::object o = Object();
  o["sharedDrive"] = boost::json::object{{"id", IdValue(shared_drive_id)}, {"name", shared_drive_name}};
  return o;
}

const tvorm::Table<SharedDriveSnapshotSetting>& SharedDriveSnapshotSettingTable() {
  using R = SharedDriveSnapshotSetting;
  static const tvorm::Table<R> t("shared_drive_snapshot_settings",
                                 Concat(SettingColumns<R>(), {Col<R>("shared_drive_id", &R::shared_drive_id)}));
  return t;
}

boost::json::object SnapshotSummary::BriefObject() const {
  boost::json::object o{{"totalCount", total_count},
                        {"maxCount", max_count},
                        {"paused", paused},
                        {"nextSnapshotTime", TimeOrNull(next_snapshot_time)},
                        {"deletionCount", deletion_count},
                        {"settingId", UuidOrNull(setting_id)},
                        {"coverageSize", coverage_size},
                        {"restoringDrive", restoring_drive},
                        {"restoreTriggerDisabled", restore_trigger_disabled}};
  if (!pause_reason.empty()) o["pauseReason"] = pause_reason;
  return o;
}

boost::json::object SnapshotSummary::BriefObjectExtended() const {
  boost::json::object o = BriefObject();
  o["schedule"] = boost::json::value_from(schedule);
  o["lastSnapshotTime"] = TimeOrNull(last_snapshot_time);
  return o;
}

pellix::Result<boost::json::value> SnapshotSummary::ToDetail() const {
  boost::json::object o = BriefObjectExtended();
  o["lockedCount"] = locked_count;
  return o;
}

namespace {
boost::json::object UserObject(const PersonalDriveSnapshotSummary& s) {
  return {{"id", IdValue(s.user_id)}, {"username", s.username}, {"firstName", s.user_first_name}, {"lastName", s.user_last_name}};
}
boost::json::object ProfileObject(const PersonalDriveSnapshotSummary& s) {
  return {{"id", IdValue(s.storage_profile_id)}, {"enable", s.storage_profile_enable}};
}
boost::json::object DriveObject(const SharedDriveSnapshotSummary& s) {
  return {{"id", IdValue(s.shared_drive_id)}, {"name", s.shared_drive_name}, {"status", s.shared_drive_status}};
}
}  // namespace

pellix::Result<boost::json::value> PersonalDriveSnapshotSummary::ToBrief() const {
  boost::json::object o = BriefObject();
  o["user"] = UserObject(*this);
  if (storage_profile_id != tvorm::kNilUuid) o["storageProfile"] = ProfileObject(*this);
  return o;
}

pellix::Result<boost::json::value> PersonalDriveSnapshotSummary::ToDetail() const {
  boost::json::object o = BriefObjectExtended();
  o["lockedCount"] = locked_count;
  o["user"] = UserObject(*this);
  o["storageProfile"] = ProfileObject(*this);
  return o;
}

pellix::Result<boost::json::value> SharedDriveSnapshotSummary::ToBrief() const {
  boost::json::object o = BriefObject();
  o["sharedDrive"] = DriveObject(*this);
  return o;
}

pellix::Result<boost::json::value> SharedDriveSnapshotSummary::ToDetail() const {
  boost::json::object o = BriefObjectExtended();
  o["lockedCount"] = locked_count;
  o["sharedDrive"] = DriveObject(*this);
  return o;
}

namespace {
template <typename List, typename Render>
pellix::Result<boost::json::array> RenderAll(const List& list, Render render) {
  boost::json::array out;
  for (const auto& item : list) {
    PX_ASSIGN_OR_RETURN(auto v, render(item));
    out.push_back(std::move(v));
  }
  return out;
}
}  // namespace

pellix::Result<boost::json::value> SnapshotOverview::ToBrief() const {
  PX_ASSIGN_OR_RETURN(auto personal, RenderAll(personal_drives, [](const auto& s) { return s.ToBrief(); }));
  PX_ASSIGN_OR_RETURN(auto shared, RenderAll(shared_drives, [](const auto& s) { return s.ToBrief(); }));
  return boost::json::object{{"personal", std::move(personal)}, {"shared", std::move(shared)}};
}

pellix::Result<boost::json::value> SnapshotOverview::ToDetail() const {
  PX_ASSIGN_OR_RETURN(auto personal, RenderAll(personal_drives, [](const auto& s) { return s.ToDetail(); }));
  PX_ASSIGN_OR_RETURN(auto shared, RenderAll(shared_drives, [](const auto& s) { return s.ToDetail(); }));
  return boost::json::object{{"personal", std::move(personal)}, {"shared", std::move(shared)}};
}

boost::json::object TaskRun::ScheduleOverview() const {
  return {{"createdAt", TimeOrNull(created_at)},
          {"startedAt", TimeOrNull(started_at)},
          {"updatedAt", TimeOrNull(updated_at)},
          {"finishedAt", TimeOrNull(finished_at)},
          {"status", status}};
}

const tvorm::Table<PersonalDriveSnapshotRun>& PersonalDriveSnapshotRunTable() {
  using R = PersonalDriveSnapshotRun;
  static const tvorm::Table<R> t(
      "personal_drive_snapshot_runs",
      Concat(TaskRunColumns<R>(), {Col<R>("user_id", &R::user_id), Col<R>("snapshot_id", tvorm::kNullIfZero, &R::snapshot_id)}));
  return t;
}

const tvorm::Table<SharedDriveSnapshotRun>& SharedDriveSnapshotRunTable() {
  using R = SharedDriveSnapshotRun;
  static const tvorm::Table<R> t("shared_drive_snapshot_runs",
                                 Concat(TaskRunColumns<R>(), {Col<R>("shared_drive_id", &R::shared_drive_id),
                                                              Col<R>("snapshot_id", tvorm::kNullIfZero, &R::snapshot_id)}));
  return t;
}

const tvorm::Table<PersonalDriveSnapshotRemoval>& PersonalDriveSnapshotRemovalTable() {
  using R = PersonalDriveSnapshotRemoval;
  static const tvorm::Table<R> t("personal_drive_snapshot_removals", Concat(BasicColumns<R>(), {Col<R>("user_id", &R::user_id)}));
  return t;
}

const tvorm::Table<SharedDriveSnapshotRemoval>& SharedDriveSnapshotRemovalTable() {
  using R = SharedDriveSnapshotRemoval;
  static const tvorm::Table<R> t("shared_drive_snapshot_removals",
                                 Concat(BasicColumns<R>(), {Col<R>("shared_drive_id", &R::shared_drive_id)}));
  return t;
}

}  // namespace tavix::model

namespace tavix::tvorm {

db::Param Codec<model::SnapshotWormConfig>::Encode(const model::SnapshotWormConfig& v) {
  return db::Param(boost::json::serialize(boost::json::value_from(v)));
}

pellix::Status Codec<model::SnapshotWormConfig>::Decode(const db::Field& f, model::SnapshotWormConfig& v) {
  boost::system::error_code ec;
  auto parsed = tvorm::ParseJson(f.Text(), ec);
  if (ec) return pellix::Failf("column {}: invalid JSON: {}", f.name(), ec.message());
  PX_ASSIGN_OR_RETURN(v, model::ParseSnapshotWormConfig(parsed));
  return pellix::Ok();
}

}  // namespace tavix::tvorm
