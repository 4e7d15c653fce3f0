/*
 * Maps remote-backup tasks, runs, accounts and restorations to database tables and renders them as
 * JSON. A task row holds only its own columns; JoinAll then adds the creator, the device's name
 * and model and the newest run, and the renderers read those fields without querying. Rendering a
 * task that has not been joined therefore shows an empty creator and no last run. Account
 * credentials pass through one process-wide cryptor, used by the codec on writing and reading,
 * which must be set before a non-empty credential is stored or loaded.
 */
#include "internal/model/remote_backup.h"

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value_from.hpp>

#include <atomic>
#include <map>
#include <mutex>

#include "brevane/pkg/jsonwire/jsonwire.h"
#include "pkg/tvorm/orm.h"

namespace tavix::model {

using tvorm::Col;
using tvorm::kPrimaryKey;
using tvorm::kReadOnly;

// Renders a duration as fractional seconds. Whole seconds and the nanosecond remainder are
// converted separately, which keeps precision that a large nanosecond count would lose as a
// double. 1,500,000,000 ns gives 1 + 0.5 = 1.5, and for a negative duration both parts are
// negative.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const DurationSec& d) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d.value);
  v = static_cast<double>(secs.count()) + static_cast<double>((d.value - secs).count()) / 1e9;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const ProcessingItem& i) {
  brevane::jsonwire::Writer(v).Always("name", i.name);
}

const tvorm::Table<RemoteBackupTaskRun>& RemoteBackupTaskRunTable() {
  using R = RemoteBackupTaskRun;
  static const tvorm::Table<R> t("remote_backup_task_runs",
                                 Concat(TaskRunColumns<R>(), {Col<R>("task_id", &R::task_id), Col<R>("report", &R::report)}));
  return t;
}

// Extends the run's schedule overview for both task details and account task lists. A task that
// has not run gives null.
boost::json::value FormatLastTaskRun(const std::optional<RemoteBackupTaskRun>& run) {
  if (!run) return nullptr;
  boost::json::object o = run->ScheduleOverview();
  o["id"] = IdValue(run->id);
  // No error codes are rendered as null, not as an empty array.
  if (run->error_codes.items.empty()) {
    o["errorCodes"] = nullptr;
  } else {
    o["errorCodes"] = TextArray(run->error_codes.items);
  }
  o["report"] = run->report ? run->report->value : boost::json::value(nullptr);
  // The progress keys appear only while the run carries progress. Within it an unknown eta is
  // null, but an empty item list is left out.
  if (run->progress) {
    o["progress"] = run->progress->progress;
    brevane::jsonwire::Writer(o).NullIfAbsent("eta", run->progress->eta).OmitEmpty("currentItems", run->progress->current_items);
  }
  // For a deletion run the finish time is the moment of deletion; other runs do not get this key.
  if (run->status == kRunDeleted && !tvorm::IsZero(run->finished_at)) o["deletedAt"] = FormatRFC3339(run->finished_at);
  return o;
}

// Flattens the remote into remote_ columns and takes the schedule's columns from ScheduleColumns.
// The device's name and model have no column, since JoinAll reads them from the device table, and
// neither have restorable and need_reauth, which must be set separately. storage_usage is marked
// kReadOnly, so it is not written with the task.
const tvorm::Table<RemoteBackupTask>& RemoteBackupTaskTable() {
  using R = RemoteBackupTask;
  using M = RemoteBackupRemote;
  static const tvorm::Table<R> t(
      "remote_backup_tasks",
      Concat(
          Concat(
              Concat(
                  BasicColumns<R>(),
                  {Col<R>("name", &R::name), Col<R>("user_id", &R::user_id), Col<R>("remote_type", &R::remote, &M::type),
                   Col<R>("remote_ip", &R::remote, &M::ip), Col<R>("remote_port", &R::remote, &M::port),
                   Col<R>("remote_username", &R::remote, &M::username), Col<R>("remote_transport", &R::remote, &M::transport),
                   Col<R>("remote_tavix_device_id", &R::remote, &M::tavix_device_id),
                   Col<R>("remote_oauth2_account", &R::remote, &M::oauth2_account),
                   Col<R>("remote_access_key", &R::remote, &M::access_key), Col<R>("remote_root_path", &R::remote, &M::root_path),
                   Col<R>("remote_account_id", &R::remote, &M::account_id),
                   Col<R>("remote_encrypted_secret", &R::remote, &M::encrypted_secret)}),
              ScheduleColumns<R>(&R::schedule)),
          {Col<R>("keep_destination_data", &R::keep_destination_data), Col<R>("source_dirs", &R::source_dirs),
           Col<R>("destination_dir", &R::destination_dir), Col<R>("destination_dir_conflicted", &R::destination_dir_conflicted),
           Col<R>("destination_dir_rename_required", &R::destination_dir_rename_required),
           Col<R>("destination_dir_rename_skipped", &R::destination_dir_rename_skipped), Col<R>("bw_limit", &R::bw_limit),
           Col<R>("verify_checksum", &R::verify_checksum), Col<R>("deleted_at", &R::deleted_at),
           Col<R>("gid_orphan_repaired", &R::gid_orphan_repaired), Col<R>("xqs_inheritance_pending", &R::xqs_inheritance_pending),
           Col<R>("storage_usage", kReadOnly, &R::storage_usage)}));
  return t;
}

// Fills the tasks in place with at most three queries, however many tasks there are. Each query
// collects its ids first and matches the rows in memory. A failed query returns at once and leaves
// the tasks partly filled, so the caller should not use them after an error.
pellix::Status RemoteBackupTask::JoinAll(db::Querier& q, std::span<RemoteBackupTask> tasks) {
  std::vector<Uuid> user_ids, live_ids, deleted_ids;
  std::vector<std::string> device_ids;
  for (auto& t : tasks) {
    // Clearing the creator and run first keeps a repeated call from showing old ones when no row
    // is found this time.
    t.created_by = User{};
    t.last_task_run.reset();
    if (t.user_id != tvorm::kNilUuid) user_ids.push_back(t.user_id);
    if (t.remote.tavix_device_id) device_ids.push_back(*t.remote.tavix_device_id);
    (t.IsDeleted() ? deleted_ids : live_ids).push_back(t.id);
  }
  // The creators' stored columns only.
  if (!user_ids.empty()) {
    auto rows = q.Exec("SELECT " + UserTable().select_list() + " FROM users WHERE id = ANY($1)", tvorm::Params(user_ids));
    if (!rows) return pellix::Fail(pellix::Wrap(rows.error(), "find user name err"));
    // The column positions are worked out once for the result and reused for each row.
    const auto map = UserTable().Map(*rows);
    std::map<Uuid, User> users;
    for (const auto& row : *rows) {
      User u;
      PX_TRY(UserTable().Scan(map, row, u));
      users.emplace(u.id, std::move(u));
    }
    for (auto& t : tasks) {
      // A user id without a row leaves the default creator, whose nil id DoesUserExist takes as
      // missing. The user is copied, not moved, because several tasks can share one creator.
      if (auto it = users.find(t.user_id); it != users.end()) t.created_by = it->second;
    }
  }
  if (!device_ids.empty()) {
    auto rows = q.Exec("SELECT id, name, model FROM remote_backup_tavix_devices WHERE id = ANY($1)", tvorm::Params(device_ids));
    if (!rows) return pellix::Fail(pellix::Wrap(rows.error(), "find remote device info err"));
    for (const auto& row : *rows) {
      for (auto& t : tasks) {
        // A task without a device id compares unequal to any text and is skipped. The loop runs on
        // after a match, since several tasks can use the same device.
        if (t.remote.tavix_device_id != row[0].Text()) continue;
        t.remote.tavix_device_name = std::string(row[1].Text());
        t.remote.tavix_device_model = std::string(row[2].Text());
      }
    }
  }
  // The newest run of each live task and the newest deletion run of each deleted one.
  const auto& runs_table = RemoteBackupTaskRunTable();
  // DISTINCT ON keeps the first row of each task_id in the sort order, so created_at DESC makes
  // that the newest run. The ORDER BY has to begin with task_id for PostgreSQL to accept it. Live
  // tasks match runs of any status, deleted ones only deletion runs.
  auto runs = tvorm::Query(q, runs_table,
                           "SELECT DISTINCT ON (task_id) " + runs_table.select_list() +
                               " FROM remote_backup_task_runs WHERE task_id = ANY($1) OR (task_id = ANY($2) AND "
                               "status = $3) ORDER BY task_id, created_at DESC",
                           live_ids, deleted_ids, std::string(kRunDeleted));
  if (!runs) return pellix::Fail(pellix::Wrap(runs.error(), "find task run err"));
  // Points into the rows of runs, which must stay unchanged and alive until the loop below has
  // copied them.
  std::map<Uuid, RemoteBackupTaskRun*> newest;
  for (auto& r : *runs) newest[r.task_id] = &r;
  for (auto& t : tasks) {
    if (auto it = newest.find(t.id); it != newest.end()) {
      t.last_task_run = *it->second;
    } else if (t.IsDeleted()) {
      // A deleted task without a stored deletion run gets one built in memory from deleted_at, so
      // FormatLastTaskRun can still show deletedAt. This relies on IsDeleted being true only when
      // deleted_at is set.
      RemoteBackupTaskRun gone;
      gone.status = std::string(kRunDeleted);
      gone.finished_at = *t.deleted_at;
      gone.task_id = t.id;
      t.last_task_run = std::move(gone);
    }
  }
  return pellix::Ok();
}

// Meaningful only after JoinAll: before it, created_by still has the nil id and the answer is
// false even for an existing user.
bool RemoteBackupTask::DoesUserExist() const { return user_id != tvorm::kNilUuid && created_by.id != tvorm::kNilUuid; }

// A missing creator is not reported as deactivated, so a caller that wants to catch both cases
// must also ask DoesUserExist.
bool RemoteBackupTask::IsUserDeactivated() const {
  return user_id != tvorm::kNilUuid && created_by.id != tvorm::kNilUuid && created_by.status == kUserStatusDeactivated;
}

std::string RemoteBackupTask::RemoteDirForHealthCheck() const {
  // For these bucket stores only the bucket is checked, which is the part before the first slash:
  // "photos/2024/raw" gives "photos". Without a slash, find returns npos and substr keeps the
  // whole name. Other remotes use the full directory.
  if (remote.type == kRemoteB2 || remote.type == kRemoteS3 || remote.type == kRemoteWasabi) {
    return destination_dir.substr(0, destination_dir.find('/'));
  }
  return destination_dir;
}

// One recurring setting is enough. Whether the schedule is enabled is not considered here.
bool RemoteBackupTask::HasRecurringSchedule() const {
  return schedule.interval > 0 || !schedule.weekdays.empty() || !schedule.monthdays.empty();
}

namespace {

boost::json::value OrNull(const std::optional<std::string>& v) {
  return v ? boost::json::value(*v) : boost::json::value(nullptr);
}

// Gives null when the creator is unknown, which covers both a missing user row and a task that was
// not joined.
boost::json::value CreatorObject(const User& u) {
  if (u.id == tvorm::kNilUuid) return nullptr;
  boost::json::object o = u.BriefObject();
  o["status"] = u.status;
  return o;
}

boost::json::value DeletedAtOrNull(const std::optional<Time>& t) {
  return t ? boost::json::value(FormatRFC3339(*t)) : boost::json::value(nullptr);
}

}  // namespace

// Describes the remote for an answer. The access key, the encrypted secret and the account id are
// left out, so a field added to the remote does not appear until it is listed here.
boost::json::object RemoteBackupTask::RemoteMap() const {
  boost::json::object o{{"id", remote.id},
                        {"type", remote.type},
                        {"deviceId", OrNull(remote.tavix_device_id)},
                        {"name", remote.tavix_device_name},
                        {"model", remote.tavix_device_model},
                        {"ip", remote.ip},
                        {"port", remote.port},
                        {"user", remote.username},
                        {"oauth2Account", OrNull(remote.oauth2_account)},
                        {"rootPath", OrNull(remote.root_path)}};
  // Only rsync remotes have a transport key. The stored value "sshPath" is shown as "ssh", and
  // other values pass unchanged.
  if (remote.type == kRemoteRsync) o["transport"] = remote.transport == "sshPath" ? "ssh" : remote.transport;
  return o;
}

pellix::Result<boost::json::value> RemoteBackupTask::ToBrief() const {
  boost::json::object o{{"id", IdValue(id)},
                        {"name", name},
                        {"createdBy", CreatorObject(created_by)},
                        {"nextBackup", TimeOrNull(next_task_run_time)},
                        {"deletedAt", DeletedAtOrNull(deleted_at)}};
  // A missing key means the value was not determined, which differs from false or 0.
  if (restorable) o["restorable"] = *restorable;
  if (storage_usage) o["storageUsage"] = *storage_usage;
  return o;
}

pellix::Result<boost::json::value> RemoteBackupTask::ToDetail() const {
  boost::json::object o{{"id", IdValue(id)}, {"name", name}, {"remote", RemoteMap()}};
  boost::json::object sched = boost::json::value_from(schedule).as_object();
  // While inheritance is pending the task is shown as disabled. Only the rendered copy changes;
  // the schedule in the task keeps its own enable value.
  if (remote.type == kRemoteXQS && xqs_inheritance_pending) sched["enable"] = false;
  o["schedule"] = std::move(sched);
  o["keepDestinationData"] = keep_destination_data;
  o["sourceDirs"] = TextArray(source_dirs.items);
  o["destinationDir"] = destination_dir;
  o["destinationDirConflicted"] = destination_dir_conflicted;
  o["destinationDirRenameRequired"] = destination_dir_rename_required;
  o["destinationDirRenameSkipped"] = destination_dir_rename_skipped;
  o["bwLimit"] = bw_limit;
  o["verifyChecksum"] = verify_checksum;
  o["createdBy"] = CreatorObject(created_by);
  o["lastTaskRun"] = FormatLastTaskRun(last_task_run);
  o["nextBackup"] = TimeOrNull(next_task_run_time);
  o["deletedAt"] = DeletedAtOrNull(deleted_at);
  if (restorable) o["restorable"] = *restorable;
  if (need_reauth) o["needReauth"] = *need_reauth;
  if (storage_usage) o["storageUsage"] = *storage_usage;
  if (!pause_reason.empty()) o["pauseReason"] = pause_reason;
  return o;
}

namespace {
// Lets the brief and detail lists share one loop. The first task that fails to render fails the
// whole list, and an empty list gives an empty array.
template <typename Render>
pellix::Result<boost::json::value> RenderTasks(const RemoteBackupTasks& tasks, Render render) {
  boost::json::array out;
  for (const auto& t : tasks) {
    PX_ASSIGN_OR_RETURN(auto v, render(t));
    out.push_back(std::move(v));
  }
  return out;
}
}  // namespace

pellix::Result<boost::json::value> TasksToBrief(const RemoteBackupTasks& tasks) {
  return RenderTasks(tasks, [](const RemoteBackupTask& t) { return t.ToBrief(); });
}

pellix::Result<boost::json::value> TasksToDetail(const RemoteBackupTasks& tasks) {
  return RenderTasks(tasks, [](const RemoteBackupTask& t) { return t.ToDetail(); });
}

const tvorm::Table<RemoteBackupTavixDevice>& RemoteBackupTavixDeviceTable() {
  using R = RemoteBackupTavixDevice;
  static const tvorm::Table<R> t("remote_backup_tavix_devices",
                                 {Col<R>("id", kPrimaryKey, &R::id), Col<R>("name", &R::name), Col<R>("model", &R::model)});
  return t;
}

namespace {
// Guards the pointer below, not the work of the cryptor behind it.
std::mutex cryptor_mu;
std::shared_ptr<AccountCredentialCryptor> cryptor;

// Returns a shared copy, so a cryptor in use stays alive when another one is set meanwhile, and
// encryption runs without holding the lock.
std::shared_ptr<AccountCredentialCryptor> Cryptor() {
  std::lock_guard lock(cryptor_mu);
  return cryptor;
}
}  // namespace

// Replaces the cryptor for later calls. Passing null makes the codec fail again for non-empty
// credentials.
void SetAccountCredentialCryptor(std::shared_ptr<AccountCredentialCryptor> c) {
  std::lock_guard lock(cryptor_mu);
  cryptor = std::move(c);
}

boost::json::object RemoteBackupAccountTask::FormatAccountTask() const {
  boost::json::object o{{"id", IdValue(id)}, {"name", name}};
  // Unlike in a task's detail, where the key is null, a task without a run has no lastTaskRun key
  // here.
  if (last_task_run) o["lastTaskRun"] = FormatLastTaskRun(last_task_run);
  if (need_reauth) o["needReauth"] = *need_reauth;
  if (deleted) o["deleted"] = true;
  return o;
}

// Renders an account for an answer; credential and remote_account are stored but not shown. Zero
// times and an empty task list drop their keys.
pellix::Result<boost::json::value> RemoteBackupAccount::ToBrief() const {
  boost::json::object o{
      {"id", IdValue(id)}, {"userId", IdValue(user_id)}, {"remoteType", remote_type}, {"account", account}, {"status", status}};
  if (!tvorm::IsZero(created_at)) o["createdAt"] = FormatRFC3339(created_at);
  if (!tvorm::IsZero(updated_at)) o["updatedAt"] = FormatRFC3339(updated_at);
  if (!tasks.empty()) {
    boost::json::array list;
    for (const auto& t : tasks) list.push_back(t.FormatAccountTask());
    o["tasks"] = std::move(list);
  }
  // Empty text and "{}" both have at most two characters and count as no metadata. Longer text
  // must parse as JSON, or the whole rendering fails with the account's id in the message.
  if (metadata.text.size() > 2) {
    boost::system::error_code ec;
    auto parsed = tvorm::ParseJson(metadata.text, ec);
    if (ec) return pellix::Failf("account {}: metadata is not JSON: {}", tvorm::ToString(id), ec.message());
    o["metadata"] = std::move(parsed);
  }
  return o;
}

const tvorm::Table<RemoteBackupAccount>& RemoteBackupAccountTable() {
  using R = RemoteBackupAccount;
  static const tvorm::Table<R> t(
      "remote_backup_accounts",
      Concat(BasicColumns<R>(),
             {Col<R>("account", &R::account), Col<R>("user_id", &R::user_id), Col<R>("remote_type", &R::remote_type),
              Col<R>("remote_account", &R::remote_account), Col<R>("credential", &R::credential), Col<R>("status", &R::status),
              Col<R>("metadata", &R::metadata)}));
  return t;
}

const tvorm::Table<RemoteBackupRestoration>& RemoteBackupRestorationTable() {
  using R = RemoteBackupRestoration;
  static const tvorm::Table<R> t(
      "remote_backup_restorations",
      Concat(BasicColumns<R>(),
             {Col<R>("task_id", &R::task_id), Col<R>("source_version_id", &R::source_version_id),
              Col<R>("source_snapshot_id", &R::source_snapshot_id), Col<R>("scope_type", &R::scope_type),
              Col<R>("scope_json", &R::scope_json), Col<R>("conflict_resolution", &R::conflict_resolution),
              Col<R>("restore_path", &R::restore_path), Col<R>("status", &R::status),
              Col<R>("progress_total", &R::progress_total), Col<R>("progress_processed", &R::progress_processed),
              Col<R>("progress_failed", &R::progress_failed), Col<R>("error_csv_path", &R::error_csv_path),
              Col<R>("error_log_path", &R::error_log_path), Col<R>("triggered_by_user_id", &R::triggered_by_user_id),
              Col<R>("started_at", &R::started_at), Col<R>("finished_at", &R::finished_at)}));
  return t;
}

// migration_status has no column in the table below, so it must be filled in before rendering,
// while "enable" comes from the stored flag.
pellix::Result<boost::json::value> XQSState::ToBrief() const {
  return boost::json::object{{"enable", is_xqs_adopted}, {"migration", boost::json::object{{"status", migration_status}}}};
}

const tvorm::Table<XQSState>& XQSStateTable() {
  static const tvorm::Table<XQSState> t("xqs_state", {Col<XQSState>("is_xqs_adopted", &XQSState::is_xqs_adopted)});
  return t;
}

boost::json::object RemoteBackupScheduleRun::ToBrief() const {
  // A run that took place supplies its own overview; an upcoming one has only its planned time.
  boost::json::object o = run ? run->ScheduleOverview() : boost::json::object{{"scheduledAt", FormatRFC3339(scheduled_at)}};
  if (task) {
    o["taskId"] = IdValue(task->id);
    o["taskName"] = task->name;
  }
  return o;
}

pellix::Result<boost::json::value> RemoteBackupScheduleOverview::ToBrief() const {
  boost::json::array occurred, scheduled;
  for (const auto& r : occurred_runs) occurred.push_back(r.ToBrief());
  for (const auto& r : scheduled_runs) scheduled.push_back(r.ToBrief());
  return boost::json::object{{"occurredRuns", std::move(occurred)}, {"scheduledRuns", std::move(scheduled)}};
}

// Translates the configuration's type name to the remote type used by tasks. The match is exact
// and case-sensitive, and anything else gives "unknown" rather than an error.
std::string OAuth2ServerConfig::ServerType() const {
  if (type == "onedrive") return std::string(kRemoteOneDrive);
  if (type == "googledrive") return std::string(kRemoteGoogleDrive);
  if (type == "dropbox") return std::string(kRemoteDropbox);
  return "unknown";
}

}  // namespace tavix::model

namespace tavix::tvorm {

// Empty text is stored as NULL and needs no cryptor. Any other text fails when no cryptor is set,
// so it is not written unencrypted.
pellix::Result<db::Param> Codec<model::AccountCredEncryptedStr>::TryEncode(const model::AccountCredEncryptedStr& v) {
  if (v.text.empty()) return db::Param(nullptr);
  auto c = model::Cryptor();
  if (!c) return pellix::Fail(model::kCryptorNotInitialized);
  PX_ASSIGN_OR_RETURN(auto sealed, c->Encrypt(v.text));
  return db::Param(std::move(sealed));
}

// Mirrors TryEncode: NULL becomes empty text without a cryptor, so rows without a credential can
// be read before one is set. Other values need the cryptor and fail if decryption does.
pellix::Status Codec<model::AccountCredEncryptedStr>::Decode(const db::Field& f, model::AccountCredEncryptedStr& v) {
  if (f.IsNull()) {
    v.text.clear();
    return pellix::Ok();
  }
  auto c = model::Cryptor();
  if (!c) return pellix::Fail(model::kCryptorNotInitialized);
  PX_ASSIGN_OR_RETURN(v.text, c->Decrypt(f.Text()));
  return pellix::Ok();
}

}  // namespace tavix::tvorm
