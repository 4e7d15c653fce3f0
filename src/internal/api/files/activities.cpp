/*
 * Turns file activity records into the JSON list of a drive's history, and packs a listing query
 * into a URL-safe token and back. One Encoder takes the records in order: each is either folded
 * into the last activity or becomes a new one, and the finished list is rendered at the end.
 * Folding looks only at the previous shown record and the last activity, so it needs records
 * sorted newest first. Users and drives are resolved through the caller's lookups. A failed drive
 * lookup or an unknown action fails the whole list, not just its record.
 */
#include "internal/api/files/activities.h"

#include <chrono>
#include <optional>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "drives.pb.h"
#include "internal/api/listing/listing.h"
#include "pellix/strconv/base64.h"

namespace tavix::api::files {

namespace {

namespace json = boost::json;
namespace fa = fileactivity;
using fa::FileActivity;
using namespace std::chrono_literals;

// Floors instead of truncating, so times before the epoch round down too: 1.9 s gives 1 and -0.5 s
// gives -1.
std::int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Works on the text alone: "/a/b/" gives "/a", "/a" gives "/", "/" stays "/", and a bare "a" gives
// an empty parent. The result is a view into the argument and must not outlive it.
std::string_view Parent(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return "";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

// The last name without trailing slashes: "/a/b/" gives "b" and "a" gives "a", while the root "/"
// gives an empty name. Like Parent, it returns a view into its argument.
std::string_view Base(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// A record's path as targets show it: folders end in "/".
std::string Shown(std::string_view path, bool is_dir) {
  std::string s(path);
  // A slash already there is not doubled. An empty folder path becomes "/".
  if (is_dir && !s.ends_with('/')) s += '/';
  return s;
}

json::object UserJSON(const ActivityUser& u) {
  return json::object{{"id", u.id}, {"avatar", u.avatar}, {"fullName", u.full_name}};
}

json::object DriveJSON(const ActivityDrive& d) {
  return json::object{{"id", d.id}, {"name", d.name}, {"isSharedDrive", d.is_shared}};
}

// The JSON strings copy both views, so the paths behind them may go away afterwards.
json::object Pair(std::string_view src, std::string_view dst) {
  return json::object{{"src", src}, {"dst", dst}};
}

// Writes exactly one of two keys; with `forever` set, expired_at is ignored.
void PutRetention(json::object& o, bool forever, std::int64_t expired_at) {
  if (forever) {
    o["retention"] = "forever";
  } else {
    o["expiredAt"] = expired_at;
  }
}

// One activity while the records are walked.
struct Activity {
  std::string source;  // empty: left out
  json::object actor;
  std::string key;       // the action's key ("create", "move", ...)
  json::object content;  // the action's object
  // When false, the target is written as an empty object, which differs from one with an empty
  // "files" list.
  bool has_files = true;
  json::array files;
  std::int64_t timestamp = 0;
  std::optional<std::pair<std::int64_t, std::int64_t>> range;  // start, end
  // Set by the record that opened the activity and left alone by merges, so the length of a run is
  // measured from its start and not from the last record added.
  std::chrono::system_clock::time_point run_end;               // the newest record's time

  // Moves the members out, so an activity can be rendered only once; the && makes the caller say
  // so.
  [[nodiscard]] json::object JSON() && {
    json::object o;
    if (!source.empty()) o["source"] = source;
    o["actor"] = std::move(actor);
    o["action"] = json::object{{key, std::move(content)}};
    json::object target;
    if (has_files) target["files"] = std::move(files);
    o["target"] = std::move(target);
    // An activity merged from several records shows a range, a single one a timestamp, never both.
    if (range) {
      o["timeRange"] = json::object{{"start", range->first}, {"end", range->second}};
    } else {
      o["timestamp"] = timestamp;
    }
    return o;
  }
};

std::string_view SourceName(fa::Source s) {
  switch (s) {
    case fa::SOURCE_WEB:
      return "web";
    case fa::SOURCE_SYSTEM:
      return "system";
    case fa::SOURCE_SMB:
      return "smb";
    // An empty name makes JSON leave "source" out, so an unknown source does no harm to the rest
    // of the activity.
    default:
      return "";
  }
}

// A record without a user counts as the system's, just like one with the system's own id.
bool IsSystemUser(std::string_view id) { return id.empty() || id == fa::kSystemUserID; }

// Keeps references to the constructor's arguments and a pointer to the last record, without
// copying them. The drive id, the lookups and the records must therefore stay alive and in place
// until Done has run.
class Encoder {
 public:
  Encoder(const std::string& drive_id, const ActivityUserLookup& users, const ActivityDriveLookup& drives)
      : drive_id_(drive_id), users_(users), drives_(drives) {}

  pellix::Status Add(const FileActivity& r) {
    // The very first record has nothing to merge with. prev_ is set only once an activity exists,
    // and TryMerge relies on both.
    if (prev_ && !out_.empty() && TryMerge(r)) {
      prev_ = &r;
      return {};
    }
    Activity a;
    a.source = std::string(SourceName(r.source));
    // A guest is asked for first, because such a record may carry a user id as well. Only the name
    // is filled in; id and avatar go out empty.
    if (auto guest = GuestActorName(r); !guest.empty()) {
      a.actor["user"] = UserJSON({.full_name = guest});
    } else if (!IsSystemUser(r.UserID)) {
      a.actor["user"] = UserJSON(User(r.UserID));
    } else {
      a.actor["system"] = json::object();
    }
    // Put in before Action runs, because Action may drop the files or replace them with another
    // path.
    a.files.push_back(json::string(Shown(r.Path, r.IsDir)));
    PX_ASSIGN_OR_RETURN(bool keep, Action(r, a));
    // prev_ stays as it was, so a left-out record does not break a run: a download, a hidden
    // duplicate and another download can still become one activity.
    if (!keep) return {};
    a.timestamp = UnixSeconds(r.CreatedAt);
    a.run_end = r.CreatedAt;
    out_.push_back(std::move(a));
    prev_ = &r;
    return {};
  }

  // Empties the encoder, so it comes last. With no activities the result is an empty array.
  json::array Done() && {
    json::array arr;
    arr.reserve(out_.size());
    for (auto& a : out_) arr.push_back(std::move(a).JSON());
    return arr;
  }

 private:
  ActivityUser User(const std::string& id) const {
    // System ids never reach the lookup; they give a user with empty fields.
    if (IsSystemUser(id)) return {};
    return users_(id);
  }

  // Adds the action and sub-action numbers to the error, which tell which kind of record named the
  // drive.
  pellix::Result<ActivityDrive> Drive(const std::string& id, const FileActivity& r) const {
    auto d = drives_(id);
    if (!d) return pellix::Fail(pellix::Wrapf(d.error(), "get drive failed({},{})", static_cast<int>(r.action), r.SubAction));
    return d;
  }

  // Whether the destination of a copy is shown in full: a shared drive, or the listed one.
  bool ShowsDestination(const ActivityDrive& d) const { return d.is_shared || d.id == drive_id_; }

  // Fills the action and target; false when the record is left out.
  pellix::Result<bool> Action(const FileActivity& r, Activity& a) const {
    // For actions on a whole snapshot: the record's path, already put in by Add, is taken out
    // again.
    auto snapshot_target = [&a] {
      a.has_files = false;
      a.files.clear();
    };
    switch (r.action) {
      case fa::ACTION_UNSPECIFIED:
        return pellix::Failf("got unspecified action");
      case fa::ACTION_CREATE:
        switch (r.SubAction) {
          case fa::Create_Action_UNSPECIFIED:
            a.key = "create";
            a.content["create"] = json::object();
            return true;
          case fa::Create_Action_UPLOAD:
            a.key = "create";
            a.content["upload"] = json::object();
            return true;
          case fa::Create_Action_MOVE_FROM_OTHER_DRIVE: {
            const auto m = r.GetCreateMoveFromOtherDrive();
            PX_ASSIGN_OR_RETURN(auto src, Drive(m.src_drive_id(), r));
            a.key = "create";
            a.content["moveFromOtherDrive"] = json::object{{"srcDrive", DriveJSON(src)}};
            return true;
          }
          case fa::Create_Action_COPY: {
            const auto m = r.GetCreateCopy();
            PX_ASSIGN_OR_RETURN(auto src, Drive(m.src_drive_id(), r));
            // A duplicate is a copy within one drive and one folder: "/a/x" to "/a/y" is one,
            // "/a/x" to "/b/x" is not. The drive must be compared too, since equal paths can exist
            // on two drives.
            const bool dup = m.src_drive_id() == r.DriveID && SameDir(m.src_path(), r.Path);
            a.key = "create";
            a.content["copy"] = json::object{{"srcDrive", DriveJSON(src)}, {"isDuplicate", dup}};
            return true;
          }
          case fa::Create_Action_RESTORE_FROM_SNAPSHOT: {
            const auto m = r.GetCreateSnapshotRestore();
            a.key = "restore";
            a.content["snapshotRestore"] = json::object{{"snapshotTimestamp", m.snapshot_timestamp()}};
            return true;
          }
          case fa::Create_Action_RESTORE_FROM_XQS_BACKUP: {
            const auto m = r.GetCreateXQSBackupRestore();
            a.key = "restore";
            a.content["xqsBackupRestore"] = json::object{
                {"taskId", m.task_id()}, {"taskName", m.task_name()}, {"snapshotTimestamp", m.snapshot_timestamp()}};
            return true;
          }
          default:
            return pellix::Failf("got undefined create action({})", r.SubAction);
        }
      case fa::ACTION_EDIT:
        a.key = "edit";
        return true;
      case fa::ACTION_MOVE:
        // One stored action stands for three shown ones. The new place is tested first, so a
        // record with the trash on both sides shows as a delete.
        if (r.root_type == fa::ROOT_TYPE_TRASH) {
          a.key = "delete";
          a.content["trash"] = json::object();
        } else if (r.GetPreviousRootType() == fa::ROOT_TYPE_TRASH) {
          a.key = "restore";
          a.content["untrash"] = json::object();
        } else {
          a.key = "move";
          const std::string prev = r.GetPreviousPath();
          // Same parent means a rename: "/a/x" to "/a/y" adds the pair x, y. From "/a/x" to "/b/x"
          // the content stays an empty object, which is a plain move.
          if (r.PreviousPath && SameDir(prev, r.Path)) {
            json::array pair{Pair(Base(prev), Base(r.Path))};
            a.content["rename"] = json::object{{"files", std::move(pair)}};
          }
        }
        return true;
      case fa::ACTION_DELETE:
        switch (r.SubAction) {
          case fa::Delete_Action_UNSPECIFIED:
            a.key = "delete";
            a.content["trash"] = json::object();
            return true;
          case fa::Delete_Action_MOVE_TO_OTHER_DRIVE: {
            const auto m = r.GetDeleteMoveToOtherDrive();
            PX_ASSIGN_OR_RETURN(auto dst, Drive(m.dst_drive_id(), r));
            json::object o{{"dstDrive", DriveJSON(dst)}};
            // The folder is named only for a shared drive. MergeRule later reads this key back to
            // keep other folders out of the activity.
            if (dst.is_shared) o["dstFolder"] = Parent(m.dst_path());
            o["files"] = json::array{Pair(Base(r.Path), Base(m.dst_path()))};
            a.key = "delete";
            a.content["moveToOtherDrive"] = std::move(o);
            return true;
          }
          case fa::Delete_Action_PERMANENT:
            a.key = "delete";
            a.content["permanent"] = json::object();
            return true;
          default:
            return pellix::Failf("got undefined delete action({})", r.SubAction);
        }
      case fa::ACTION_INFO:
        a.key = "info";
        switch (r.SubAction) {
          case fa::Info_Action_UNSPECIFIED:
            return true;
          case fa::Info_Action_COPIED: {
            const auto m = r.GetInfoCopied();
            // A duplicate beside the item is not part of the item's history.
            if (m.dst_drive_id() == r.DriveID && SameDir(m.dst_path(), r.Path)) return false;
            PX_ASSIGN_OR_RETURN(auto dst, Drive(m.dst_drive_id(), r));
            json::object o{{"dstDrive", DriveJSON(dst)}};
            // For a copy to a drive that is neither shared nor the listed one, the folder is left
            // out and the pair's "dst" is empty.
            const bool shown = ShowsDestination(dst);
            if (shown) o["dstFolder"] = Parent(m.dst_path());
            o["files"] = json::array{Pair(Base(r.Path), shown ? Base(m.dst_path()) : std::string_view())};
            a.content["copied"] = std::move(o);
            return true;
          }
          case fa::Info_Action_CREATE_SHARE_LINK:
            a.content["createShareLink"] = json::object();
            return true;
          case fa::Info_Action_UPDATE_SHARE_LINK:
            a.content["updateShareLink"] = json::object();
            return true;
          case fa::Info_Action_REMOVE_SHARE_LINK:
            a.content["removeShareLink"] = json::object();
            return true;
          case fa::Info_Action_DOWNLOAD:
            a.content["download"] = json::object();
            return true;
          default:
            return pellix::Failf("got undefined info action({})", r.SubAction);
        }
      case fa::ACTION_TAKE_SNAPSHOT: {
        const auto m = r.GetTakeSnapshot();
        a.key = "takeSnapshot";
        // Tests for the system id itself, so a record with an empty user id shows the system as
        // its actor but is not marked as scheduled.
        a.content = {{"snapshotID", m.snapshot_id()},
                     {"snapshotTimestamp", m.snapshot_timestamp()},
                     {"isScheduled", r.UserID == fa::kSystemUserID}};
        snapshot_target();
        return true;
      }
      case fa::ACTION_RESTORE_SNAPSHOT: {
        const auto m = r.GetRestoreSnapshot();
        a.key = "restoreSnapshot";
        a.content = {{"snapshotID", m.snapshot_id()}, {"snapshotTimestamp", m.snapshot_timestamp()}};
        snapshot_target();
        return true;
      }
      case fa::ACTION_PERMISSION_UPDATE:
        a.key = "permissionUpdate";
        // Only a denied access is passed on; any other error value leaves the content empty.
        if (r.GetPermissionUpdate().error() == fa::ERROR_ACCESS_DENIED) a.content["error"] = "accessDenied";
        return true;
      case fa::ACTION_OWNERSHIP_CHANGE: {
        a.key = "ownershipChange";
        // A record without data still shows the change, just without "newOwner".
        if (!r.Data.empty()) a.content["newOwner"] = UserJSON(User(r.GetOwnershipChange().new_owner_id()));
        return true;
      }
      case fa::ACTION_ITEM_LOCKED:
        a.key = "itemLocked";
        // The payload is optional here and in the cases below; without it the activity keeps its
        // key and loses only the details.
        if (auto m = r.GetItemLocked()) a.content["lockStatus"] = m->lock_status();
        return true;
      case fa::ACTION_ITEM_RETENTION_EXTENDED:
        a.key = "itemRetentionExtended";
        if (auto m = r.GetItemRetentionExtended()) PutRetention(a.content, m->forever(), m->expired_at());
        return true;
      case fa::ACTION_ITEM_EXPIRED:
        a.key = "itemExpired";
        return true;
      case fa::ACTION_LOCK_SNAPSHOT_IMMUTABLE:
        a.key = "lockSnapshotAsImmutable";
        if (auto m = r.GetLockSnapshotImmutable()) {
          // This assignment replaces the whole object, so PutRetention has to follow it or its key
          // would be lost.
          a.content = {{"snapshotID", m->snapshot_id()}, {"snapshotTimestamp", m->snapshot_timestamp()}};
          PutRetention(a.content, m->forever(), m->expired_at());
        }
        snapshot_target();
        return true;
      case fa::ACTION_IMMUTABLE_SNAPSHOT_RETENTION_EXTENDED:
        a.key = "immutableSnapshotRetentionExtended";
        if (auto m = r.GetImmutableSnapshotRetentionExtended()) {
          a.content = {{"snapshotID", m->snapshot_id()}, {"snapshotTimestamp", m->snapshot_timestamp()}};
          PutRetention(a.content, m->forever(), m->expired_at());
        }
        snapshot_target();
        return true;
      case fa::ACTION_COPIED_FROM_SNAPSHOT_DESTINATION:
        a.key = "create";
        if (auto m = r.GetCopiedFromSnapshotDestination()) {
          // Shares the keys "create" and "copy" with an ordinary copy; "fromSnapshot" in place of
          // "srcDrive" tells them apart.
          a.content["copy"] = json::object{
              {"fromSnapshot",
               json::object{{"snapshotID", m->snapshot_id()}, {"snapshotTimestamp", m->snapshot_timestamp()}}}};
        } else {
          a.content["copy"] = json::object();
        }
        return true;
      case fa::ACTION_LOCK_SNAPSHOT:
        a.key = "lockSnapshot";
        if (auto m = r.GetLockSnapshot()) {
          a.content = {{"snapshotID", m->snapshot_id()}, {"snapshotTimestamp", m->snapshot_timestamp()}};
        }
        snapshot_target();
        return true;
      case fa::ACTION_UNLOCK_SNAPSHOT:
        a.key = "unlockSnapshot";
        if (auto m = r.GetUnlockSnapshot()) {
          a.content = {{"snapshotID", m->snapshot_id()}, {"snapshotTimestamp", m->snapshot_timestamp()}};
        }
        snapshot_target();
        return true;
      case fa::ACTION_COPIED_FROM_SNAPSHOT_SOURCE: {
        a.key = "copiedFromSnapshot";
        auto m = r.GetCopiedFromSnapshotSource();
        if (!m) return true;
        auto dst = drives_(m->dst_drive_id());
        if (!dst) return pellix::Fail(pellix::Wrapf(dst.error(), "get drive failed({})", static_cast<int>(r.action)));
        const bool shown = ShowsDestination(*dst);
        // A record without a source path falls back to its own path. The reference points into `r`
        // or `m`, and both live until the return.
        const std::string& src = m->source_path().empty() ? r.Path : m->source_path();
        a.content = {{"snapshotID", m->snapshot_id()},
                     {"snapshotTimestamp", m->snapshot_timestamp()},
                     {"dstDrive", DriveJSON(*dst)}};
        if (shown) a.content["dstFolder"] = Parent(m->dst_path());
        a.content["files"] = json::array{Pair(Base(src), shown ? Base(m->dst_path()) : std::string_view())};
        // Replaces the path Add put in: the target shows the item inside the snapshot that was
        // copied.
        a.files = json::array{json::string(Shown(src, r.IsDir))};
        return true;
      }
      default:
        return pellix::Failf("got unknown activity action '{}'", fa::String(r.action));
    }
  }

  // Merges `r` into the last activity when it continues the run of the previous record.
  bool TryMerge(const FileActivity& r) {
    const FileActivity& p = *prev_;
    Activity& last = out_.back();
    // A run has one actor, one action and one pair of roots. The guest name is compared as well,
    // since two guests may come under the same user id.
    if (r.UserID != p.UserID || r.action != p.action || r.SubAction != p.SubAction ||
        GuestActorName(r) != GuestActorName(p) || r.root_type != p.root_type ||
        r.GetPreviousRootType() != p.GetPreviousRootType()) {
      return false;
    }
    // Records run from newest to oldest, so this one should not be later than the one before. Up
    // to 50 ms of disorder is accepted: 40 ms later still merges, 60 ms later starts a new
    // activity.
    if (r.CreatedAt - p.CreatedAt > 50ms) return false;
    // Limits the whole run to 900 s, not the gap between neighbours. With records 0, 600 and 1000
    // s back, the third starts a new activity although it is only 400 s from the second.
    if (last.run_end - r.CreatedAt > 900s) return false;
    std::optional<std::string> target_path = Shown(r.Path, r.IsDir);
    // Must stay the last test: it may already have added a pair to the activity, so nothing after
    // it may refuse the merge.
    if (!MergeRule(r, p, last, target_path)) return false;
    // A record without a path still widens the range but adds no target.
    if (last.has_files && target_path && !target_path->empty() && !r.Path.empty()) {
      last.files.push_back(json::string(*target_path));
    }
    // The first merge turns the timestamp into a range, whose start then moves back with each
    // record. Records at 100 s and 97 s give start 97 and end 100.
    if (!last.range) last.range.emplace(last.timestamp, last.timestamp);
    last.range->first = UnixSeconds(r.CreatedAt);
    last.timestamp = 0;
    return true;
  }

  // The action's own rule; may add to the last activity's pairs and change the path
  // its target gets.
  bool MergeRule(const FileActivity& r, const FileActivity& p, Activity& last,
                 std::optional<std::string>& target_path) const {
    switch (r.action) {
      case fa::ACTION_CREATE:
        switch (r.SubAction) {
          case fa::Create_Action_UNSPECIFIED:
          case fa::Create_Action_UPLOAD:
            return true;
          case fa::Create_Action_MOVE_FROM_OTHER_DRIVE:
            return r.GetCreateMoveFromOtherDrive().src_drive_id() == p.GetCreateMoveFromOtherDrive().src_drive_id();
          case fa::Create_Action_COPY: {
            // Compares with the JSON already built for the last activity, not with the previous
            // record. The key names here must therefore match those written in Action and
            // DriveJSON.
            const auto* copy = last.content.if_contains("copy");
            if (copy == nullptr || !copy->is_object()) return false;
            const auto* src = copy->as_object().if_contains("srcDrive");
            const auto* dup = copy->as_object().if_contains("isDuplicate");
            if (src == nullptr || dup == nullptr || !src->is_object() || !dup->is_bool()) return false;
            const auto m = r.GetCreateCopy();
            const auto* id = src->as_object().if_contains("id");
            if (id == nullptr || !id->is_string() || id->as_string() != m.src_drive_id()) return false;
            const bool mine = m.src_drive_id() == r.DriveID && SameDir(m.src_path(), r.Path);
            // Duplicates and real copies from the same drive stay apart, since "isDuplicate"
            // speaks for every file of the activity.
            return mine == dup->as_bool();
          }
          case fa::Create_Action_RESTORE_FROM_XQS_BACKUP: {
            const auto a = r.GetCreateXQSBackupRestore();
            const auto b = p.GetCreateXQSBackupRestore();
            // Same task but another snapshot time is another restore.
            return a.task_id() == b.task_id() && a.snapshot_timestamp() == b.snapshot_timestamp();
          }
          default:
            // Restores from a snapshot end up here too, so each one stays an activity of its own.
            return false;
        }
      case fa::ACTION_EDIT:
        return true;
      case fa::ACTION_INFO:
        switch (r.SubAction) {
          case fa::Info_Action_UNSPECIFIED:
          case fa::Info_Action_CREATE_SHARE_LINK:
          case fa::Info_Action_UPDATE_SHARE_LINK:
          case fa::Info_Action_REMOVE_SHARE_LINK:
          case fa::Info_Action_DOWNLOAD:
            return true;
          case fa::Info_Action_COPIED: {
            const auto m = r.GetInfoCopied();
            // Looks at the folder alone, whatever the drive. A refused record goes on to Action,
            // which leaves it out if the drive is the same and otherwise opens a new activity.
            if (SameDir(m.dst_path(), r.Path)) return false;
            if (m.dst_drive_id() != p.GetInfoCopied().dst_drive_id()) return false;
            return AddPair(last, "copied", Base(r.Path), ShownDst(last, "copied", m.dst_path(), r.DriveID));
          }
          default:
            return false;
        }
      case fa::ACTION_MOVE:
        // The root types already match those of the previous record; the key tells whether the
        // last activity was shown as a delete, a restore or a move.
        if (r.root_type == fa::ROOT_TYPE_TRASH && last.key == "delete") return true;
        if (r.GetPreviousRootType() == fa::ROOT_TYPE_TRASH && last.key == "restore") return true;
        // An activity that holds a rename takes no further records: its "files" list was built for
        // that one pair.
        return last.key == "move" && !last.content.contains("rename");
      case fa::ACTION_DELETE:
        switch (r.SubAction) {
          case fa::Delete_Action_UNSPECIFIED:
            return true;
          case fa::Delete_Action_MOVE_TO_OTHER_DRIVE: {
            const auto m = r.GetDeleteMoveToOtherDrive();
            if (m.dst_drive_id() != p.GetDeleteMoveToOtherDrive().dst_drive_id()) return false;
            const auto* move = last.content.if_contains("moveToOtherDrive");
            if (move == nullptr || !move->is_object()) return false;
            const auto* folder = move->as_object().if_contains("dstFolder");
            // With "/in" as the activity's folder, a file moved to "/in/b" joins it and one moved
            // to "/out/c" does not. Without a folder, as for a drive that is not shared, the place
            // is not compared.
            if (folder != nullptr && folder->is_string() && !folder->as_string().empty() &&
                folder->as_string() != Parent(m.dst_path())) {
              return false;
            }
            return AddPair(last, "moveToOtherDrive", Base(r.Path), Base(m.dst_path()));
          }
          default:
            return false;
        }
      case fa::ACTION_COPIED_FROM_SNAPSHOT_DESTINATION: {
        auto a = r.GetCopiedFromSnapshotDestination();
        auto b = p.GetCopiedFromSnapshotDestination();
        return a && b && a->snapshot_id() == b->snapshot_id();
      }
      case fa::ACTION_COPIED_FROM_SNAPSHOT_SOURCE: {
        auto a = r.GetCopiedFromSnapshotSource();
        auto b = p.GetCopiedFromSnapshotSource();
        // A record without a payload leaves an activity with no "dstDrive", and such an activity
        // cannot take pairs.
        if (!a || !b || last.key != "copiedFromSnapshot" || !last.content.contains("dstDrive")) return false;
        if (a->dst_drive_id() != b->dst_drive_id()) return false;
        const std::string& src = a->source_path().empty() ? r.Path : a->source_path();
        if (!AddPairTo(last.content, Base(src), ShownDstOf(last.content, a->dst_path(), r.DriveID))) return false;
        // Names the same source path that Action shows for the first record of a run; otherwise
        // the merged files would be listed by the record's path.
        target_path = Shown(src, r.IsDir);
        return true;
      }
      default:
        // Locks, snapshot actions, permission and ownership changes are never merged; each record
        // stays visible by itself.
        return false;
    }
  }

  // The destination base name a merged pair shows: empty unless the activity's
  // destination drive is shared or is the record's drive.
  static std::string_view ShownDstOf(const json::object& o, std::string_view dst_path, const std::string& drive_id) {
    // Reads back what DriveJSON wrote. A missing or mistyped key counts as not shared and not the
    // record's drive, which hides the name.
    const auto* d = o.if_contains("dstDrive");
    if (d == nullptr || !d->is_object()) return {};
    const auto* shared = d->as_object().if_contains("isSharedDrive");
    const auto* id = d->as_object().if_contains("id");
    const bool is_shared = shared != nullptr && shared->is_bool() && shared->as_bool();
    const bool is_mine = id != nullptr && id->is_string() && id->as_string() == drive_id;
    return is_shared || is_mine ? Base(dst_path) : std::string_view();
  }
  static std::string_view ShownDst(const Activity& last, std::string_view key, std::string_view dst_path,
                                   const std::string& drive_id) {
    const auto* o = last.content.if_contains(key);
    if (o == nullptr || !o->is_object()) return {};
    return ShownDstOf(o->as_object(), dst_path, drive_id);
  }
  static bool AddPairTo(json::object& o, std::string_view src, std::string_view dst) {
    auto* files = o.if_contains("files");
    // Refuses before changing anything, so a failed merge leaves the activity as it was.
    if (files == nullptr || !files->is_array()) return false;
    files->as_array().push_back(Pair(src, dst));
    return true;
  }
  static bool AddPair(Activity& last, std::string_view key, std::string_view src, std::string_view dst) {
    auto* o = last.content.if_contains(key);
    if (o == nullptr || !o->is_object()) return false;
    return AddPairTo(o->as_object(), src, dst);
  }

  const std::string& drive_id_;
  const ActivityUserLookup& users_;
  const ActivityDriveLookup& drives_;
  // Points into the caller's records, at the last one that was shown or merged.
  const FileActivity* prev_ = nullptr;
  std::vector<Activity> out_;
};

}  // namespace

// Only plain creates and uploads carry a guest name; any other record, or one without data, gives
// an empty string, which callers read as "no guest".
std::string GuestActorName(const FileActivity& r) {
  if (r.action != fa::ACTION_CREATE || r.Data.empty()) return {};
  if (r.SubAction == fa::Create_Action_UNSPECIFIED) return r.GetCreateCreate().guest_name();
  if (r.SubAction == fa::Create_Action_UPLOAD) return r.GetCreateUpload().guest_name();
  return {};
}

// Compares text only and knows nothing of drives, so callers that care compare the drive ids
// themselves. "/a/x" and "/a/y/" match; "x" and "/x" do not, as their parents are "" and "/".
bool SameDir(std::string_view a, std::string_view b) { return Parent(a) == Parent(b); }

pellix::Result<json::array> EncodeFileActivities(const std::string& drive_id, const std::vector<FileActivity>& records,
                                                 const ActivityUserLookup& users, const ActivityDriveLookup& drives) {
  Encoder e(drive_id, users, drives);
  // The first record that fails ends the work, and the activities built so far are dropped with
  // the encoder.
  for (const auto& r : records) PX_TRY(e.Add(r));
  return std::move(e).Done();
}

// Every field set here must also be read in DecodeActivityToken; one added on this side alone
// would be lost when the token comes back.
pellix::Result<std::string> EncodeActivityToken(const ActivityQuery& q) {
  ::fileactivity::FileActivityQuery m;
  m.set_ino(q.ino);
  m.set_is_dir(q.is_dir);
  m.set_limit(q.limit);
  m.set_start_id(q.start_id);
  m.set_after_timestamp(q.after_timestamp);
  m.set_is_root(q.is_root);
  std::string bytes;
  if (!m.SerializeToString(&bytes)) return pellix::Failf("encode next token failed");
  return pellix::strconv::EncodeBase64URL(bytes);
}

// Tells two failures apart: text that is not Base64, and bytes that do not parse as the query
// message.
pellix::Result<ActivityQuery> DecodeActivityToken(std::string_view text) {
  auto bytes = pellix::strconv::DecodeBase64URL(text);
  if (!bytes) return pellix::Fail(listing::kInvalidTokenEncoding);
  ::fileactivity::FileActivityQuery m;
  if (!m.ParseFromString(*bytes)) return pellix::Fail(listing::kInvalidToken);
  return ActivityQuery{.ino = m.ino(),
                       .is_dir = m.is_dir(),
                       .limit = m.limit(),
                       .start_id = m.start_id(),
                       .after_timestamp = m.after_timestamp(),
                       .is_root = m.is_root()};
}

}  // namespace tavix::api::files
