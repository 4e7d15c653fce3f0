// Drives, workspaces, quotas, free space, dataset properties, snapshots, trash,
// deferred deletion, mounts, locks, control groups and the configuration backup.
#include <algorithm>
#include <charconv>
#include <climits>

#include <google/protobuf/util/field_mask_util.h>

#include <boost/json/array.hpp>

#include "sim/configsvc/json.h"
#include "sim/configsvc/service.h"
#include "sim/configsvc/subvolume.h"
#include "tavix-drive-config/internal/codec/codec.h"

namespace tavsim::configsvc {
namespace {

using boost::json::object;



// Renames every record key equal to from, or below it, to the same place under to.
void MoveKeys(object& records, const std::string& from, const std::string& to) {
  // Matches are taken out first and put back after the loop, because inserting into the object
  // while walking it could invalidate the iterator or bring a new key round to be matched again.
  std::vector<std::pair<std::string, boost::json::value>> moved;
  for (auto it = records.begin(); it != records.end();) {
    std::string key(it->key());
    // The added slash keeps siblings apart: with from "/a/x", the keys "/a/x" and "/a/x/k" match
    // but "/a/xy" does not.
    if (key == from || key.starts_with(from + "/")) {
      // The part after from is kept as it is, slash included, so "/a/x/k" moved to "/b" becomes
      // "/b/k". For the drive's own key that part is empty and the new key is just to.
      moved.emplace_back(to + key.substr(from.size()), it->value());
      it = records.erase(it);
    } else {
      ++it;
    }
  }
  // A record that already sits under a new key is replaced by the moved one.
  for (auto& [k, v] : moved) records[k] = std::move(v);
}

// Removes the record of a path and those of all paths below it, by the same whole-segment match as
// MoveKeys, so a neighbour whose name merely begins the same way keeps its record.
void DropKeys(object& records, const std::string& under) {
  for (auto it = records.begin(); it != records.end();) {
    std::string key(it->key());
    // erase hands back the iterator to go on from, so the loop steps forward itself only when the
    // key stays.
    it = (key == under || key.starts_with(under + "/")) ? records.erase(it) : std::next(it);
  }
}

// The record sections keyed by path, which follow a drive when it moves or goes.
constexpr std::string_view kPathSections[] = {"drives", "quotas", "props", "locks"};

// The limit a drive's writes are held to: its quota and, on a ZFS pool, the refquota of
// its dataset properties, whichever is smaller; -1 for none.
std::int64_t EffectiveLimit(std::int64_t quota, const v1::Prop& prop, bool zfs) {
  // Zero is a real quota here and stays a limit of 0; any negative value is folded to -1. For the
  // refquota it is the other way round: zero means no limit and is passed over.
  std::int64_t limit = quota >= 0 ? quota : -1;
  if (zfs && prop.has_refquota() && prop.refquota() > 0) {
    // A refquota is unsigned, so it is capped at INT64_MAX before the cast; a larger value would
    // otherwise turn negative and read as "none".
    const auto ref = static_cast<std::int64_t>(std::min<std::uint64_t>(prop.refquota(), INT64_MAX));
    // With quota 100 and refquota 60 the result is 60. With quota -1 and refquota 60 it is also
    // 60, since taking the plain minimum would let the -1 win.
    limit = limit < 0 ? ref : std::min(limit, ref);
  }
  return limit;
}

// The recorded quota of path (-1: none).
std::int64_t RecordedQuota(const object& section, const std::string& path) {
  // The presence check tells a recorded quota of 0 apart from no quota at all.
  const auto quotas = ChildOf(section, "quotas");
  return quotas.contains(path) ? IntField(quotas, path) : -1;
}

}  // namespace

// Registers the handlers for these operations; they capture this, so the service has to outlive
// them. Where a handler changes both the pool and the record, it changes the pool first and calls
// Update last, so a failed file-system step returns before the record is touched. Keep that order
// when adding one.
void Service::AddDriveHandlers() {
  On(v1::OP_DRIVE_CREATE, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    const auto& m = req.drive_create();
    PX_ASSIGN_OR_RETURN(Place p, Locate(m.path()));
    PX_ASSIGN_OR_RETURN(bool exists, p.tree.Exists(p.path));
    if (exists) return pellix::Fail(Taken(fmt::format("{} already exists", p.path)));
    // On an image pool a drive is a subvolume of its own, so that it can be snapshotted.
    if (p.subvolumes && p.path != p.tree.root()) {
      PX_TRY(subvolume::Create(p.tree, p.path));
    } else {
      PX_TRY(p.tree.MakeDirs(p.path));
    }
    // The record is written only once the folder or subvolume exists. Of the encryption password
    // it keeps just whether one was given, not the password itself.
    return Update([&](object& s) -> pellix::Status {
      Child(s, "drives")[p.path] = object{{"owner", m.uid()},
                                          {"group", m.gid()},
                                          {"dataChecksum", m.with_data_checksum()},
                                          {"encrypted", !m.with_encryption_password().empty()}};
      if (m.has_prop()) {
        v1::Prop prop = m.prop();
        // A password with no encryption setting implies that encryption is on; a setting the
        // caller did give is stored unchanged, even next to a password.
        if (!m.with_encryption_password().empty() && prop.encryption() == v1::PROP_ENCRYPTION_UNSPECIFIED) {
          prop.set_encryption(v1::PROP_ENCRYPTION_ON);
        }
        Child(s, "props")[p.path] = ToJson(prop);
      }
      return pellix::Ok();
    });
  });

  On(v1::OP_DRIVE_DELETE, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(Place p, Locate(req.drive_delete().path()));
    PX_TRY(MustExist(p));
    // The data goes before the records, so a drive that could not be discarded keeps its quota,
    // properties and locks.
    PX_TRY(Discard(p, req.drive_delete().with_deferred_deletion(), ""));
    return Update([&](object& s) {
      for (auto section : kPathSections) DropKeys(Child(s, section), p.path);
      return pellix::Ok();
    });
  });

  On(v1::OP_DRIVE_RENAME, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(Place from, Locate(req.drive_rename().source()));
    PX_ASSIGN_OR_RETURN(Place to, Locate(req.drive_rename().target()));
    // The rename happens inside one tree, so both paths must lie under the same pool root. The
    // same test guards snapshots, restores and the trash below.
    if (from.tree.root() != to.tree.root()) return pellix::Fail(Bad("a drive cannot be renamed into another pool"));
    PX_TRY(MustExist(from));
    PX_TRY(from.tree.Rename(from.path, to.path));
    return Update([&](object& s) {
      // All sections and the mounts change inside one Update, so the drive's records and its
      // mounts move together.
      for (auto section : kPathSections) MoveKeys(Child(s, section), from.path, to.path);
      // Mount records are keyed by their target and name a source in a field as well, so renaming
      // keys would not be enough; that is why "mounts" is not among kPathSections.
      FollowMove(Child(s, "mounts"), from.path, to.path);
      return pellix::Ok();
    });
  });

  On(v1::OP_DRIVE_WORKSPACE_INIT, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    const auto& m = req.drive_workspace_init();
    PX_ASSIGN_OR_RETURN(Place p, Locate(m.path()));
    // Unlike drive creation, this does not refuse a path that already exists. A repeated call
    // reaches the Update below and overwrites the recorded user and group.
    PX_TRY(p.tree.MakeDirs(p.path));
    // Deferred deletions are looked up here: the deletion commit removes root_path + "/.deleted/"
    // + id.
    PX_TRY(p.tree.MakeDirs(p.path + "/.deleted"));
    // The personal drives' folder, which also marks the workspace as set up.
    PX_TRY(p.tree.MakeDirs(p.path + "/homes"));
    return Update([&](object& s) {
      Child(s, "workspaces")[p.path] = object{{"user", m.user()}, {"group", m.group()}};
      return pellix::Ok();
    });
  });

  On(v1::OP_DRIVE_WORKSPACE_CLOSE, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(Place p, Locate(req.drive_workspace_close().path()));
    return Update([&](object& s) -> pellix::Status {
      // erase returns the number of keys removed, so 0 means the workspace was not recorded.
      // Closing drops only the record; the folders on disk stay.
      if (Child(s, "workspaces").erase(p.path) == 0) return pellix::Fail(Missing(fmt::format("no workspace at {}", p.path)));
      return pellix::Ok();
    });
  });

  On(v1::OP_DRIVE_QUOTA_SET, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    const auto& m = req.drive_quota_set();
    PX_ASSIGN_OR_RETURN(Place p, Locate(m.path()));
    PX_TRY(MustExist(p));
    // -1 stands for "none" from here on, which is the form EffectiveLimit and the Update below
    // expect.
    std::int64_t limit = -1;
    if (m.limit() != "none") {
      // The whole text must be a number. "10G" stops at the G and is refused because end falls
      // short; "-5" parses but is negative; an empty or overflowing text sets ec. "0" passes and
      // is a limit of zero.
      auto [end, ec] = std::from_chars(m.limit().data(), m.limit().data() + m.limit().size(), limit);
      if (ec != std::errc() || end != m.limit().data() + m.limit().size() || limit < 0) {
        return pellix::Fail(Bad(fmt::format("quota limit {:?} is neither a byte count nor \"none\"", m.limit())));
      }
    }
    // On an image pool a drive is a subvolume (a dataset, on a zpool): the file system
    // holds every write to its limit, whichever door the write comes through.
    if (p.subvolumes) {
      PX_ASSIGN_OR_RETURN(bool sub, subvolume::IsSubvolume(p.tree, p.path));
      // For a plain folder nothing is set in the file system, and the quota is only recorded.
      if (sub) {
        v1::Prop prop;
        // The stored properties are needed because the file system gets one combined limit. On
        // ZFS, a new quota of 100 beside a stored refquota of 60 sets 60 there, while the record
        // below still says 100.
        if (auto stored = ChildOf(Read(), "props"); stored.contains(p.path)) PX_TRY(FromJson(stored.at(p.path), &prop));
        PX_TRY(subvolume::SetLimit(p.tree, p.path, EffectiveLimit(limit, prop, p.zfs)));
      }
    }
    return Update([&](object& s) {
      // "none" is kept as a missing key rather than as -1, which RecordedQuota turns back into -1.
      if (limit < 0) {
        Child(s, "quotas").erase(p.path);
      } else {
        Child(s, "quotas")[p.path] = limit;
      }
      return pellix::Ok();
    });
  });

  On(v1::OP_DRIVE_QUOTA_GET, [this](const v1::Request& req, v1::Reply& reply) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(Place p, Locate(req.drive_quota_get().path()));
    PX_TRY(MustExist(p));
    PX_ASSIGN_OR_RETURN(std::uint64_t usage, Usage(p.tree, p.path));
    PX_ASSIGN_OR_RETURN(auto fs, p.tree.StatFs(p.path));
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize, so space
    // reserved for root is not offered.
    const auto free = static_cast<std::int64_t>(fs.f_bavail * fs.f_frsize);
    const std::int64_t limit = IntField(ChildOf(Read(), "quotas"), p.path);
    auto* info = reply.mutable_drive_quota()->mutable_quota_info();
    info->set_usage(static_cast<std::int64_t>(usage));
    info->set_limit(limit);
    // With limit 100, usage 70 and 50 free, this gives min(50, 30) = 30. At usage 120 the
    // remainder is held at 0 instead of going negative. A limit of zero or less leaves the free
    // space as the answer.
    info->set_avail(limit > 0 ? std::min(free, std::max<std::int64_t>(0, limit - static_cast<std::int64_t>(usage))) : free);
    return pellix::Ok();
  });

  On(v1::OP_DRIVE_QUOTA_GROUP_GET, [this](const v1::Request& req, v1::Reply& reply) -> pellix::Status {
    const auto& m = req.drive_quota_group_get();
    PX_ASSIGN_OR_RETURN(Place p, Locate(m.path()));
    PX_TRY(MustExist(p));
    PX_ASSIGN_OR_RETURN(auto fs, p.tree.StatFs(p.path));
    // Figures of the folders below the service folder that the group covers.
    auto usage_of = [&](auto keep) -> pellix::Result<std::uint64_t> {
      // Only the direct children are chosen by name; what lies below a chosen one is counted whole
      // by Usage. The first child that cannot be measured fails the request.
      PX_ASSIGN_OR_RETURN(auto names, p.tree.List(p.path));
      std::uint64_t total = 0;
      for (const auto& name : names) {
        if (!keep(name)) continue;
        PX_ASSIGN_OR_RETURN(std::uint64_t n, Usage(p.tree, p.path + "/" + name));
        total += n;
      }
      return total;
    };
    pellix::Result<std::uint64_t> usage;
    switch (m.group()) {
      case v1::QUOTA_GROUP_GLOBAL:
        usage = Usage(p.tree, p.path);
        break;
      case v1::QUOTA_GROUP_PERSONAL_DRIVE:
        // The three name tests split the children without overlap: "homes" is personal, names with
        // a leading dot are internal, and the rest are shared. Change one test and the others must
        // follow, or a folder is counted twice or not at all.
        usage = usage_of([](const std::string& n) { return n == "homes"; });
        break;
      case v1::QUOTA_GROUP_SHARE_DRIVE:
        usage = usage_of([](const std::string& n) { return n != "homes" && n.front() != '.'; });
        break;
      case v1::QUOTA_GROUP_INTERNAL:
        // This takes in .deleted and .snapshot, so deferred deletions and snapshots show up here
        // and not in the drives' figures.
        usage = usage_of([](const std::string& n) { return n.front() == '.'; });
        break;
      default:
        return pellix::Fail(Bad("quota group not given"));
    }
    // The cases only store their result, so an error from any of the measurements surfaces here,
    // before usage is dereferenced.
    if (!usage) return pellix::Fail(usage.error());
    auto* info = reply.mutable_drive_quota()->mutable_quota_info();
    info->set_usage(static_cast<std::int64_t>(*usage));
    // The limit reported for a group is the size of the whole file system, not a recorded quota as
    // in the single-drive answer.
    info->set_limit(static_cast<std::int64_t>(fs.f_blocks * fs.f_frsize));
    info->set_avail(static_cast<std::int64_t>(fs.f_bavail * fs.f_frsize));
    return pellix::Ok();
  });

  On(v1::OP_DISK_FREE, [this](const v1::Request& req, v1::Reply& reply) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(core::Tree sandbox, Sandbox());
    // The mount is looked up in the sandbox tree directly rather than through Locate, so it need
    // not be a path in a pool.
    PX_ASSIGN_OR_RETURN(auto fs, sandbox.StatFs(req.dfree().mount()));
    reply.mutable_dfree()->set_total(static_cast<std::int64_t>(fs.f_blocks * fs.f_frsize));
    reply.mutable_dfree()->set_avail(static_cast<std::int64_t>(fs.f_bavail * fs.f_frsize));
    return pellix::Ok();
  });

  On(v1::OP_DRIVE_PROP_GET, [this](const v1::Request& req, v1::Reply& reply) -> pellix::Status {
    const auto& m = req.drive_prop_get();
    PX_ASSIGN_OR_RETURN(Place p, Locate(m.path()));
    PX_TRY(MustExist(p));
    v1::Prop prop;
    // The stored properties are the base, and the measured figures are laid over them further
    // down. A drive with no stored properties starts from an empty message.
    if (auto stored = ChildOf(Read(), "props"); stored.contains(p.path)) PX_TRY(FromJson(stored.at(p.path), &prop));
    PX_ASSIGN_OR_RETURN(std::uint64_t used, Usage(p.tree, p.path));
    PX_ASSIGN_OR_RETURN(auto fs, p.tree.StatFs(p.path));
    std::uint64_t avail = fs.f_bavail * fs.f_frsize;
    // The comparison comes before the subtraction because both are unsigned: with refquota 100 and
    // 120 used, a bare difference would wrap to a huge number instead of giving 0. With 70 used
    // and 50 free the result is 30.
    if (prop.has_refquota() && prop.refquota() > 0) avail = std::min(avail, prop.refquota() > used ? prop.refquota() - used : 0);
    // A dataset's quota bounds what it has left as well.
    if (const std::int64_t quota = RecordedQuota(Read(), p.path); p.zfs && quota >= 0) {
      const auto q = static_cast<std::uint64_t>(quota);
      // Both bounds apply in turn, so the tightest of free space, refquota and quota remains. A
      // quota of 0 counts here and leaves nothing available.
      avail = std::min(avail, q > used ? q - used : 0);
    }
    // One measurement serves all three usage figures, and the ratio is fixed at 1.0 to agree with
    // logical and actual use being equal.
    prop.set_used(used);
    prop.set_referenced(used);
    prop.set_logicalused(used);
    prop.set_available(avail);
    prop.set_compressratio(1.0);
    if (m.has_field_mask() && m.field_mask().paths_size() > 0) {
      for (const auto& path : m.field_mask().paths()) {
        // Names are looked up among the top-level fields only, so a dotted path is refused as
        // well. An unknown name fails the request instead of silently yielding a reply without it.
        if (v1::Prop::descriptor()->FindFieldByName(path) == nullptr) {
          return pellix::Fail(Bad(fmt::format("{:?} is not a dataset property", path)));
        }
      }
      // Trimming comes after all the figures are filled in, so a measured property can be asked
      // for like a stored one. Without a mask the full set is returned.
      google::protobuf::util::FieldMaskUtil::TrimMessage(m.field_mask(), &prop);
    }
    *reply.mutable_drive_prop_response()->mutable_prop() = prop;
    return pellix::Ok();
  });

  On(v1::OP_DRIVE_PROP_SET, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    const auto& m = req.drive_prop_set();
    PX_ASSIGN_OR_RETURN(Place p, Locate(m.path()));
    PX_TRY(MustExist(p));
    v1::Prop change = m.prop();
    // Figures the file system measures cannot be set.
    change.clear_available();
    // These are cleared before the merge, so a client that sends back a message it got from the
    // property read does not have old measurements stored as settings.
    change.clear_used();
    change.clear_referenced();
    change.clear_logicalused();
    change.clear_usedbyrefreservation();
    change.clear_usedbysnapshots();
    change.clear_compressratio();
    // A refquota on a dataset that is a subvolume is the file system's limit too.
    if (p.zfs && p.subvolumes && change.has_refquota()) {
      PX_ASSIGN_OR_RETURN(bool sub, subvolume::IsSubvolume(p.tree, p.path));
      if (sub) {
        // One reading supplies both the properties and the quota, so the limit is worked out from
        // a single state of the record.
        const object section = Read();
        v1::Prop prop;
        if (auto stored = ChildOf(section, "props"); stored.contains(p.path)) PX_TRY(FromJson(stored.at(p.path), &prop));
        prop.MergeFrom(change);
        // The change is merged in first, so the limit reflects the new refquota: beside a quota of
        // 100, a refquota of 60 sets 60, and a later refquota of 0 brings it back to 100.
        PX_TRY(subvolume::SetLimit(p.tree, p.path, EffectiveLimit(RecordedQuota(section, p.path), prop, true)));
      }
    }
    return Update([&](object& s) -> pellix::Status {
      auto& props = Child(s, "props");
      v1::Prop prop;
      // The properties are read again inside the Update, so the merge builds on the record as it
      // is being changed. Fields the request leaves unset keep their stored values.
      if (props.contains(p.path)) PX_TRY(FromJson(props.at(p.path), &prop));
      prop.MergeFrom(change);
      props[p.path] = ToJson(prop);
      return pellix::Ok();
    });
  });

  On(v1::OP_DRIVE_SNAPSHOT_TAKE, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    const auto& m = req.drive_snapshot_take();
    PX_ASSIGN_OR_RETURN(Place p, Locate(m.path()));
    PX_TRY(MustExist(p));
    std::string dest;
    // With a custom destination the snapshot's name is not used; the destination is the full path
    // of the snapshot itself.
    if (m.has_custom_destination()) {
      PX_ASSIGN_OR_RETURN(Place d, Locate(m.custom_destination()));
      if (d.tree.root() != p.tree.root()) return pellix::Fail(Bad("a snapshot stays in its drive's pool"));
      dest = d.path;
    } else {
      // The name becomes the last segment of the destination, so it has to be a single folder name
      // and not a path that could lead elsewhere.
      if (!core::SafeSegment(m.name())) return pellix::Fail(Bad(fmt::format("snapshot name {:?} is not a folder name", m.name())));
      if (p.path == p.service) return pellix::Fail(Bad("the service folder itself is no drive"));
      // The drive's place below the service folder is repeated under .snapshot: for service
      // "/p/s", drive "/p/s/homes/a" and name "n1", the result is "/p/s/.snapshot/homes/a/n1". The
      // coverage query builds the same path, so the two must change together.
      dest = p.service + "/.snapshot" + p.path.substr(p.service.size()) + "/" + m.name();
    }
    // A drive that is a subvolume gets a real snapshot; any other folder a copy.
    if (p.subvolumes) {
      PX_ASSIGN_OR_RETURN(bool sub, subvolume::IsSubvolume(p.tree, p.path));
      // The last argument means read-only, here and in CopyTree, hence the negation: a snapshot is
      // read-only unless write permission is asked for.
      if (sub) return subvolume::Snapshot(p.tree, p.path, dest, !m.with_write_permission());
    }
    return p.tree.CopyTree(p.path, dest, !m.with_write_permission());
  });

  On(v1::OP_DRIVE_SNAPSHOT_DELETE, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    const auto& m = req.drive_snapshot_delete();
    PX_ASSIGN_OR_RETURN(Place p, Locate(m.path()));
    PX_TRY(MustExist(p));
    // Only the snapshot's files are dealt with; unlike drive deletion, no records are dropped.
    return Discard(p, m.with_deferred_deletion(), m.custom_deferred_deletion_name());
  });

  On(v1::OP_DRIVE_SNAPSHOT_RESTORE, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    const auto& m = req.drive_snapshot_restore();
    PX_ASSIGN_OR_RETURN(Place snap, Locate(m.snapshot_path()));
    PX_ASSIGN_OR_RETURN(Place to, Locate(m.restore_path()));
    if (snap.tree.root() != to.tree.root()) return pellix::Fail(Bad("a snapshot restores into its own pool"));
    PX_TRY(MustExist(snap));
    PX_ASSIGN_OR_RETURN(bool exists, to.tree.Exists(to.path));
    PX_ASSIGN_OR_RETURN(bool real, subvolume::IsSubvolume(snap.tree, snap.path));
    // The pool root is excluded because the staged snapshot needs a parent folder inside the pool,
    // and the root could not be swapped by a rename.
    if (snap.subvolumes && real && to.path != to.tree.root()) {
      // A writable snapshot of the snapshot is made beside the drive first, and swapped in
      // once the old drive has gone: a failure on the way leaves the drive as it was.
      const std::string staged = to.path.substr(0, to.path.rfind('/')) + "/.restoring-" +
                                 tavix::drive_config::codec::IdText(tavix::drive_config::codec::NewId());
      // The fresh id in the name keeps restores into the same folder from colliding. Staging
      // beside the target lets the last step be a simple rename within the pool.
      PX_TRY(subvolume::Snapshot(to.tree, snap.path, staged, m.with_readonly_permission()));
      if (exists) {
        // If the old drive cannot be discarded, the staged snapshot is removed and the first error
        // is returned; the outcome of that clean-up is deliberately ignored so that it does not
        // hide the cause.
        if (auto st = Discard(to, m.with_deferred_deletion(), ""); !st) {
          (void)subvolume::RemoveAll(to.tree, staged);
          return st;
        }
      }
      if (auto st = to.tree.Rename(staged, to.path); !st) {
        (void)subvolume::RemoveAll(to.tree, staged);
        return st;
      }
      return pellix::Ok();
    }
    // For a plain copy the old folder goes first, so files that are not in the snapshot do not
    // linger among the restored ones.
    if (exists) PX_TRY(Discard(to, m.with_deferred_deletion(), ""));
    return to.tree.CopyTree(snap.path, to.path, m.with_readonly_permission());
  });

  On(v1::OP_DRIVE_SNAPSHOT_COVERAGE_GET, [this](const v1::Request& req, v1::Reply& reply) -> pellix::Status {
    auto* out = reply.mutable_drive_snapshot_coverage();
    // Results are added in the order of the requested paths, one for each, which lets the caller
    // pair them up. A path that fails ends the whole request.
    for (const auto& path : req.drive_snapshot_coverage_get().paths()) {
      PX_ASSIGN_OR_RETURN(Place p, Locate(path));
      PX_TRY(MustExist(p));
      PX_ASSIGN_OR_RETURN(std::uint64_t used, Usage(p.tree, p.path));
      // Bytes that a snapshot of the drive also holds count as protected.
      std::uint64_t held = 0;
      std::string snaps = p.service + "/.snapshot" + p.path.substr(p.service.size());
      PX_ASSIGN_OR_RETURN(bool any, p.tree.IsDir(snaps));
      // The folder is missing until a snapshot has been taken under the default destination; then
      // nothing is held and all the used bytes count as unprotected.
      if (any && p.path != p.service) {
        PX_ASSIGN_OR_RETURN(auto names, p.tree.List(snaps));
        for (const auto& name : names) {
          PX_ASSIGN_OR_RETURN(std::uint64_t n, Usage(p.tree, snaps + "/" + name));
          // The largest snapshot counts, not the sum, since snapshots of one drive largely repeat
          // the same data.
          held = std::max(held, n);
        }
      }
      auto* c = out->add_snapshot_coverages();
      // The figure compares sizes, not contents. With 100 used and snapshots of 60 and 80, 80 is
      // protected and 20 is not; a snapshot of 120 is cut to 100, which also keeps the unsigned
      // difference below from wrapping.
      c->set_protected_space_bytes(static_cast<std::int64_t>(std::min(used, held)));
      c->set_unprotected_space_bytes(static_cast<std::int64_t>(used - std::min(used, held)));
    }
    return pellix::Ok();
  });

  On(v1::OP_DRIVE_MOVE_TO_TRASH, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    const auto& m = req.drive_move_to_trash();
    PX_ASSIGN_OR_RETURN(Place from, Locate(m.source()));
    PX_ASSIGN_OR_RETURN(Place to, Locate(m.target()));
    if (from.tree.root() != to.tree.root()) return pellix::Fail(Bad("the trash is in the drive's own pool"));
    PX_TRY(MustExist(from));
    PX_ASSIGN_OR_RETURN(bool taken, to.tree.Exists(to.path));
    if (taken) {
      // An item already in that place is replaced only if deferred deletion was asked for;
      // otherwise the move is refused and both stay where they are.
      if (!m.with_deferred_deletion()) return pellix::Fail(Taken(fmt::format("{} already exists", to.path)));
      PX_TRY(Discard(to, true, ""));
    }
    PX_TRY(from.tree.Rename(from.path, to.path));
    return Update([&](object& s) {
      // The records go into the trash with the drive, under its new path, so they are still there
      // if it is renamed back out. Emptying the trash is what drops them.
      for (auto section : kPathSections) MoveKeys(Child(s, section), from.path, to.path);
      FollowMove(Child(s, "mounts"), from.path, to.path);
      return pellix::Ok();
    });
  });

  On(v1::OP_DRIVE_EMPTY_TRASH, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(Place p, Locate(req.drive_empty_trash().source()));
    PX_TRY(MustExist(p));
    // The folder named as source is itself discarded, along with everything in it, and the records
    // of the drives below it go with it.
    PX_TRY(Discard(p, req.drive_empty_trash().with_deferred_deletion(), ""));
    return Update([&](object& s) {
      for (auto section : kPathSections) DropKeys(Child(s, section), p.path);
      return pellix::Ok();
    });
  });

  On(v1::OP_DRIVE_DELETION_COMMIT, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    const auto& m = req.drive_deletion_commit();
    // The id is joined onto a path that is then removed recursively, so it must be one plain
    // segment; a separator or a parent reference would aim the removal at another folder.
    if (!core::SafeSegment(m.id())) return pellix::Fail(Bad(fmt::format("{:?} is not a queued deletion", m.id())));
    PX_ASSIGN_OR_RETURN(Place root, Locate(m.root_path()));
    const std::string entry = root.path + "/.deleted/" + m.id();
    {
      // A mount inside keeps the entry, as a busy mount point keeps its folder on a
      // console; so does a mount elsewhere whose unmount writes its files back into the
      // entry (a drive's thumbnail folder bound from the drive), which would otherwise
      // race the removal. Read under the lock: a move that takes its mounts along is
      // seen whole.
      std::lock_guard lock(mu_);
      if (const std::string t = MountHolding(entry); !t.empty()) {
        return pellix::Fail(Taken(fmt::format("{} is busy: the mount on {} holds it", entry, t)));
      }
    }
    // The lock's block has ended by now, so a long removal does not hold up other requests that
    // need mu_.
    return RemoveAll(root, entry);
  });

  // Mounts, unmounts, drive locks and unlocks: service_ecryptfs.cpp.
  On(v1::OP_DRIVE_ECRYPTFS_MOUNT_FIND, [this](const v1::Request& req, v1::Reply& reply) -> pellix::Status {
    const auto& m = req.drive_ecryptfs_mount_find();
    auto* out = reply.mutable_drive_ecryptfs_mount_find();
    for (const auto& [target, v] : ChildOf(Read(), "mounts")) {
      const auto& rec = v.as_object();
      std::string source(rec.at("source").as_string());
      // Source and target filters both have to match when given; with neither, all recorded mounts
      // are listed. No match gives an empty list, not an error.
      if ((m.has_source() && m.source() != source) || (m.has_target() && m.target() != std::string_view(target))) continue;
      auto* fs = out->add_filesystems();
      fs->set_target(std::string(target));
      fs->set_source(source);
      fs->set_fstype(std::string(rec.at("fstype").as_string()));
      fs->set_options(std::string(rec.at("options").as_string()));
    }
    return pellix::Ok();
  });

  On(v1::OP_CGROUP_ATTACH, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    const auto& m = req.cgroup_attach();
    if (m.pid() == 0 || !m.slice().starts_with("/") || !core::SafeSegment(m.leaf())) {
      return pellix::Fail(Bad("a control group needs a process, a slice path and a leaf name"));
    }
    // The request is only noted in the record, in order of arrival. The same process attached
    // twice gives two entries.
    return Update([&](object& s) {
      auto& list = s["cgroups"];
      // The list is created on first use, and a value of another type is replaced by an empty
      // array so that as_array below cannot throw.
      if (!list.is_array()) list = boost::json::array();
      list.as_array().push_back(object{{"pid", m.pid()}, {"slice", m.slice()}, {"leaf", m.leaf()}});
      return pellix::Ok();
    });
  });

  // The backup file holds the service's configuration record: the system accounts and
  // the SMB machine identity. The accounts of the console's own set-up are on every
  // console and are left out.
  On(v1::OP_DRIVE_BACKUP, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(core::Tree sandbox, Sandbox());
    // The machine SID is fetched before anything is built, so a failure here leaves no backup file
    // behind.
    PX_ASSIGN_OR_RETURN(std::string sid, MachineSid());
    v1::DriveConfig config;
    auto* users = config.add_configs()->mutable_linux_config();
    for (const auto& [name, v] : ChildOf(Read(), "accounts")) {
      const auto& a = v.as_object();
      if (BoolField(a, "system")) continue;
      auto* u = users->add_linux_user();
      u->set_username(std::string(name));
      u->set_gecos(a.contains("fullname") ? std::string(a.at("fullname").as_string()) : "");
      u->set_shell_path("/usr/sbin/nologin");
      auto* perm = u->mutable_permission();
      // The user id is written as decimal text, and the restore parses it back into a number.
      perm->set_uid(std::to_string(IntField(a, "uid")));
      perm->set_gid("100");
      perm->set_has_samba(BoolField(a, "samba"));
      perm->set_has_samba_admin(BoolField(a, "admin"));
      // The password itself is not in the backup. "!set" only says that the account had one, and
      // the restore compares against exactly this text, so the two must stay the same.
      u->mutable_password()->set_password(IntField(a, "passwordChanges") > 0 || BoolField(a, "passwordSet") ? "!set" : "!");
    }
    config.add_configs()->mutable_samba_config()->set_machine_sid(sid);
    std::string bytes;
    if (!config.SerializeToString(&bytes)) return pellix::Failf("encode configuration backup");
    // Mode 0600 lets only the file's owner read the accounts and the machine identity.
    return sandbox.WriteFile(req.drive_backup().path(), bytes, 0600);
  });

  On(v1::OP_DRIVE_RESTORE, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(core::Tree sandbox, Sandbox());
    // At most 64 MiB (64 << 20 = 67,108,864 bytes) is asked for, which bounds the memory a restore
    // can take.
    PX_ASSIGN_OR_RETURN(std::string bytes, sandbox.ReadFile(req.drive_restore().path(), 64 << 20));
    v1::DriveConfig config;
    // Parsing is finished before the Update starts, so a damaged file changes nothing in the
    // record.
    if (!config.ParseFromString(bytes)) return pellix::Fail(Bad("the backup file is not a configuration backup"));
    return Update([&](object& s) {
      for (const auto& c : config.configs()) {
        // The entries may come in any order, since each is tested for what it carries. An empty
        // SID is passed over and leaves the console's present one in place.
        if (c.has_samba_config() && !c.samba_config().machine_sid().empty()) s["machineSid"] = c.samba_config().machine_sid();
        if (!c.has_linux_config()) continue;
        auto& accounts = Child(s, "accounts");
        for (const auto& u : c.linux_config().linux_user()) {
          // Accounts are merged by name: those that are not in the backup stay, and for a restored
          // one only the fields set below are overwritten.
          auto& a = Child(accounts, u.username());
          std::int64_t uid = 0;
          std::from_chars(u.permission().uid().data(), u.permission().uid().data() + u.permission().uid().size(), uid);
          a["uid"] = uid;
          a["samba"] = u.permission().has_samba();
          a["admin"] = u.permission().has_samba_admin();
          a["fullname"] = u.gecos();
          a["passwordSet"] = u.password().password() == "!set";
        }
      }
      return pellix::Ok();
    });
  });
}

}  // namespace tavsim::configsvc
