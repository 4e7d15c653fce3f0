/*
 * Routes each request to the handler registered for its operation and holds the helpers those
 * handlers share: confining a path to its pool, moving folders with a way back, discarding them,
 * and editing the recorded state. A request enters through Handle, which takes the service's lock
 * unless the operation is listed as free to run beside others. Handlers see the state through
 * Read, which gives a copy, and change it through Update, which saves the edit and then rewrites
 * the sandbox's etc/passwd and etc/group. Failures come back as errors, and StatusFor turns them
 * into HTTP statuses.
 */
#include "sim/configsvc/service.h"

#include <unordered_set>

#include <fmt/ranges.h>

#include "pellix/http/http.h"
#include "sim/configsvc/json.h"
#include "sim/configsvc/subvolume.h"
#include "tavix-drive-config/internal/codec/codec.h"

namespace tavsim::configsvc {
namespace {

inline constexpr pellix::Sentinel kNotImplemented{"not implemented"};

// Operations that run beside each other and beside changes: those that only read, and a
// deletion commit, which changes no state and removes only its own queued entry (each
// entry has a name of its own, committed once at a time), so that queued deletions are
// committed at once as the daemon's workers send them.
bool Unserialised(v1::Op op) {
  switch (op) {
    case v1::OP_DRIVE_QUOTA_GET:
    case v1::OP_DRIVE_QUOTA_GROUP_GET:
    case v1::OP_DISK_FREE:
    case v1::OP_DRIVE_PROP_GET:
    case v1::OP_DRIVE_SNAPSHOT_COVERAGE_GET:
    case v1::OP_DRIVE_ECRYPTFS_MOUNT_FIND:
    case v1::OP_SAMBA_SID_RESOLVE:
    case v1::OP_SAMBA_UID_RESOLVE:
    case v1::OP_LINUX_SERVICESTATE:
    case v1::OP_SAMBA_AD_TEST:
    case v1::OP_SAMBA_SHADOW_SHARE_LIST:
    case v1::OP_SAMBA_USER_SHARE_LIST:
    case v1::OP_NFS_EXPORT_CONFIG_LIST:
    case v1::OP_NFS_ACTIVE_CONNECTIONS:
    case v1::OP_WORM_SNAPSHOT_HOLD_GET:
    case v1::OP_DRIVE_DELETION_COMMIT:
      return true;
    // An operation that is not listed takes the lock, so a new one is serialised until it is added
    // above.
    default:
      return false;
  }
}

// Keys whose values never reach the journal.
const std::unordered_set<std::string_view> kSecretKeys = {
    "password", "passwd", "with_encryption_password", "bind_password", "secret", "access_token",
    "refresh_token", "client_secret", "api_key", "private_key"};

// Masks in place and does not look below a secret key: whatever stands there, text, list or
// object, becomes "***" whole. {"user":{"password":"x","uid":5}} becomes
// {"user":{"password":"***","uid":5}}. Keys are matched exactly, so a secret field of a new name
// has to be added to kSecretKeys.
void Redact(boost::json::value& v) {
  if (v.is_object()) {
    for (auto& [key, child] : v.as_object()) {
      if (kSecretKeys.contains(std::string_view(key))) {
        child = "***";
      } else {
        Redact(child);
      }
    }
  } else if (v.is_array()) {
    for (auto& child : v.as_array()) Redact(child);
  }
}

}  // namespace

boost::json::value JournalJson(const google::protobuf::Message& message) {
  boost::json::value v = ToJson(message);
  Redact(v);
  return v;
}

// The service answers with HTTP statuses: an error's kind picks one through the same
// table as the daemon's own answers.
v1::StatusCode StatusFor(const pellix::Error& err) {
  // These two sentinels are declared without a kind, so they are recognised by identity before the
  // table that goes by kind is asked.
  if (pellix::Is(err, kNotImplemented)) return v1::STATUS_CODE_NOT_IMPLEMENTED;
  if (pellix::Is(err, kFileLocked)) return v1::STATUS_CODE_LOCKED;
  int status = pellix::http::StatusForError(err);
  // A number the enum does not define becomes 500 instead of an undefined enum value.
  return v1::StatusCode_IsValid(status) ? static_cast<v1::StatusCode>(status) : v1::STATUS_CODE_INTERNAL_SERVER_ERROR;
}

Service::Service(core::Host& host) : host_(host) {
  // A tally that cannot start leaves usage_ null and does not fail the construction; Usage tests
  // the pointer on each call.
  if (auto tally = UsageTally::New()) usage_ = std::move(*tally);
  AddDriveHandlers();
  AddAccountHandlers();
  AddShareHandlers();
  AddWormHandlers();
  AddEcryptfsHandlers();
  // On replaces the handler already held for an operation, so this call has to stay behind the
  // others for its handlers to win.
  AddZfsEncHandlers();
}

pellix::Result<std::uint64_t> Service::Usage(const core::Tree& tree, const std::string& abs) {
  return usage_ ? usage_->Usage(tree, abs) : tree.Usage(abs);
}

pellix::Status Service::Handle(const v1::Request& request, v1::Reply& reply) {
  // Ended seals are lifted from the first request on, once the host's state is served.
  std::call_once(seal_expiry_started_, [this] {
    // Several threads may enter Handle at once; call_once lets one of them start the thread and
    // makes the others wait until it is stored.
    seal_expiry_ = std::jthread([this](const std::stop_token& stop) { RunSealExpiry(stop); });
  });
  // The lookup happens before mu_ is taken, so handlers_ must not change once requests are served.
  auto it = handlers_.find(request.op());
  if (it == handlers_.end()) {
    return pellix::Fail(pellix::Error(kNotImplemented, fmt::format("operation {} is not served", static_cast<int>(request.op()))));
  }
  // When taken, the lock is held until the handler returns. The mutex is not recursive, so a
  // serialised handler must neither lock mu_ nor call Handle again.
  std::unique_lock lock(mu_, std::defer_lock);
  if (!Unserialised(request.op())) lock.lock();
  return it->second(request, reply);
}

pellix::Status Service::MoveEntries(const core::Tree& tree, const std::string& from, const std::string& to,
                                    const MoveOptions& opts) {
  PX_ASSIGN_OR_RETURN(auto names, tree.List(from));
  PX_TRY(tree.MakeDirs(to, opts.dir_mode));
  std::vector<std::string> moved, replaced;
  auto step = [&](const std::string& name) -> pellix::Status {
    const std::string dst = to + "/" + name;
    if (!opts.aside.empty()) {
      PX_ASSIGN_OR_RETURN(bool taken, tree.Exists(dst));
      if (taken) {
        PX_TRY(tree.Rename(dst, opts.aside + "/" + name));
        // Noted before the entry itself is moved: if the next rename fails, the undo below still
        // knows that this one has to return.
        replaced.push_back(name);
      }
    }
    PX_TRY(tree.Rename(from + "/" + name, dst));
    moved.push_back(name);
    return pellix::Ok();
  };
  pellix::Status st = pellix::Ok();
  for (const auto& name : names) {
    if (!opts.keep.empty() && name == opts.keep) continue;
    st = step(name);
    if (!st) break;
  }
  if (st) {
    // The move is done; an aside folder left behind only takes a name.
    if (!replaced.empty()) (void)tree.RemoveTree(opts.aside);
    return pellix::Ok();
  }

  // The first error is the cause; failures of the undo are added behind it, and all are reported
  // together.
  std::vector<pellix::Error> errs{std::move(st).error()};
  // The undo goes on past a failure so that as much as possible returns. With a and b moved and c
  // failing, b goes back first, then a.
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    if (auto back = tree.Rename(to + "/" + *it, from + "/" + *it); !back) {
      errs.push_back(pellix::Wrapf(std::move(back).error(), "move back"));
    }
  }
  // Comes after the loop above, because a replaced entry can take its name in the target again
  // only when the moved one has left it.
  for (const auto& name : replaced) {
    if (auto back = tree.Rename(opts.aside + "/" + name, to + "/" + name); !back) {
      errs.push_back(pellix::Wrapf(std::move(back).error(), "put back"));
    }
  }
  // More than one error means that an undo step failed; the aside folder may then still hold an
  // entry, which removing it would lose.
  if (errs.size() == 1 && !replaced.empty()) (void)tree.RemoveTree(opts.aside);  // empty: all went back
  return pellix::Fail(pellix::Join(std::move(errs)));
}

// Picks the first pool whose folder contains the path and works out the service folder from the
// state as it is now. It does not ask whether the path exists; that is left to MustExist.
pellix::Result<Service::Place> Service::Locate(const std::string& path) const {
  PX_ASSIGN_OR_RETURN(auto pools, host_.Pools());
  for (const auto& pool : pools) {
    PX_ASSIGN_OR_RETURN(core::Tree tree, host_.sandbox().Subtree(pool.mount_point, true));
    if (!tree.Contains(path)) continue;
    std::string clean = core::CleanAbsolute(path);
    // The service folder: the innermost prepared workspace that holds the path, else
    // the pool's default service folder when it holds it, else the pool's folder.
    std::string service = tree.root();
    if (std::string def = tree.root() + "/.srv/.tavix-drive"; clean == def || clean.starts_with(def + "/")) service = def;
    for (const auto& [ws, _] : ChildOf(Read(), "workspaces")) {
      std::string w(ws);
      // The added slash keeps neighbours apart: workspace /p/ws holds /p/ws/a but not /p/ws2. The
      // length test lets the innermost win: for /p/a/b/c, workspace /p/a/b beats /p/a, in whatever
      // order they are listed.
      if ((clean == w || clean.starts_with(w + "/")) && w.size() > service.size()) service = w;
    }
    return Place{std::move(tree), std::move(clean), std::move(service), pool.image, pool.fs_type == "zfs"};
  }
  // The console's own service folder, outside every pool (the daemon's store of download
  // archives is an encrypted folder mounted there).
  const std::string console = host_.sandbox().root() + "/srv/.tavix-drive";
  if (const std::string clean = core::CleanAbsolute(path); clean == console || clean.starts_with(console + "/")) {
    PX_ASSIGN_OR_RETURN(core::Tree tree, host_.sandbox().Subtree(console, true));
    // Neither pool flag is set here, so moves and removals in this folder are plain folder
    // operations.
    return Place{std::move(tree), clean, console, false};
  }
  return pellix::Fail(pellix::Error(kBadRequest, fmt::format("{:?} lies in no storage pool", path)));
}

pellix::Status Service::MustExist(const Place& p) const {
  PX_ASSIGN_OR_RETURN(bool exists, p.tree.Exists(p.path));
  if (!exists) return pellix::Fail(pellix::Error(pellix::kNotFound, fmt::format("{} does not exist", p.path)));
  return pellix::Ok();
}

// The section is copied inside the edit, so the account files are written from what this very edit
// produced. They follow once the state is updated; a failure to write them is returned too, with
// the records already changed.
pellix::Status Service::Update(const Edit& edit) {
  boost::json::object after;
  PX_TRY(host_.state().Update([&](boost::json::object& doc) -> pellix::Status {
    PX_TRY(edit(Child(doc, kSection)));
    after = ChildOf(doc, kSection);
    return pellix::Ok();
  }));
  return WriteAccountFiles(after);
}

// Builds both files anew from the section, skipping records that are not objects. Account olive
// with uid 2000 gives "olive:x:2000:2000::/home/olive:/usr/sbin/nologin"; the uid serves as
// primary group id, without a group line of its own. A group is keyed by its gid: "3000" named
// staff gives "staff:x:3000:olive,anna".
pellix::Status Service::WriteAccountFiles(const boost::json::object& section) const {
  std::string passwd = "root:x:0:0:root:/root:/bin/sh\n";
  std::string group = "root:x:0:\n";
  for (const auto& [name, a] : ChildOf(section, "accounts")) {
    if (!a.is_object()) continue;
    const std::int64_t uid = IntField(a.as_object(), "uid");
    passwd += fmt::format("{}:x:{}:{}::/home/{}:/usr/sbin/nologin\n", std::string_view(name), uid, uid, std::string_view(name));
  }
  // The rsync accounts are system users of their own too, as the console makes them.
  for (const auto& [name, a] : ChildOf(ChildOf(section, "rsync"), "users")) {
    if (!a.is_object()) continue;
    const std::int64_t uid = IntField(a.as_object(), "uid");
    passwd += fmt::format("{}:x:{}:{}::/nonexistent:/usr/sbin/nologin\n", std::string_view(name), uid, uid);
  }
  for (const auto& [gid, g] : ChildOf(section, "groups")) {
    if (!g.is_object()) continue;
    const auto* name = g.as_object().if_contains("name");
    if (name == nullptr || !name->is_string()) continue;
    std::vector<std::string> members;
    if (const auto* m = g.as_object().if_contains("members"); m != nullptr && m->is_array()) {
      for (const auto& v : m->as_array()) {
        if (v.is_string()) members.emplace_back(v.as_string());
      }
    }
    group += fmt::format("{}:x:{}:{}\n", std::string_view(name->as_string()), std::string_view(gid), fmt::join(members, ","));
  }
  PX_ASSIGN_OR_RETURN(core::Tree sandbox, Sandbox());
  PX_TRY(sandbox.MakeDirs(sandbox.root() + "/etc"));
  PX_TRY(sandbox.WriteFile(sandbox.root() + "/etc/passwd", passwd));
  return sandbox.WriteFile(sandbox.root() + "/etc/group", group);
}

// Gives a copy, so changes to it are not saved; a missing or malformed section reads as an empty
// object.
boost::json::object Service::Read() const {
  boost::json::value v = host_.state().Section(kSection);
  return v.is_object() ? v.as_object() : boost::json::object();
}

pellix::Status Service::Discard(const Place& p, bool deferred, const std::string& name) {
  if (!deferred) return RemoveAll(p, p.path);
  std::string entry = name.empty() ? tavix::drive_config::codec::IdText(tavix::drive_config::codec::NewId()) : name;
  if (!core::SafeSegment(entry)) return pellix::Fail(Bad(fmt::format("{:?} is not a folder name", entry)));
  const std::string to = p.service + "/.deleted/" + entry;
  // The folder moves before the records do, so a failed move leaves the mount records pointing at
  // the place where it still is.
  PX_TRY(p.subvolumes ? subvolume::Move(p.tree, p.path, to) : p.tree.Rename(p.path, to));
  return Update([&](boost::json::object& s) {
    FollowMove(Child(s, "mounts"), p.path, to);
    return pellix::Ok();
  });
}

pellix::Status Service::RemoveAll(const Place& p, const std::string& abs) {
  // The ZFS kind is asked first, so a pool with both flags goes this way, with the subvolume flag
  // passed along.
  if (p.zfs) return freeing_.Destroy(p.tree, abs, p.subvolumes);
  return p.subvolumes ? subvolume::RemoveAll(p.tree, abs) : p.tree.RemoveTree(abs);
}

pellix::Result<core::Tree> Service::Sandbox() const { return host_.sandbox(); }

std::vector<std::string> Service::SmbAdmins() const {
  std::vector<std::string> out;
  const auto accounts = ChildOf(Read(), "accounts");
  // The daemon's service account administers every drive share, but only once it has a
  // password: until then no share is served with it.
  if (auto it = accounts.find(kServiceAccount); it != accounts.end() && it->value().is_object() &&
                                                BoolField(it->value().as_object(), "passwordSet")) {
    out.emplace_back(kServiceAccount);
  }
  for (const auto& [name, v] : accounts) {
    // The name test keeps the service account from being listed twice, and from getting in by an
    // admin flag while it has no password.
    if (v.is_object() && BoolField(v.as_object(), "admin") && name != kServiceAccount) out.emplace_back(name);
  }
  return out;
}

// Needs samba_ to be set, so callers test it first. The first share that fails ends the run, and
// the ones after it are not rewritten.
pellix::Status Service::RewriteShares() {
  const auto admins = SmbAdmins();
  const boost::json::object state = Read();
  for (const auto& [uuid, v] : ChildOf(state, "shares")) {
    if (v.is_object()) PX_TRY(samba_->PutShare(std::string(uuid), v.as_object(), admins));
  }
  for (const auto& [name, v] : ChildOf(state, "userShares")) {
    if (v.is_object()) PX_TRY(samba_->PutUserShare(std::string(name), StrField(v.as_object(), "root_path"), admins));
  }
  return pellix::Ok();
}

// Without a real server the SID is made once and kept in the state, so later calls give the same
// one. That path runs an Update of its own, so call this outside another edit.
pellix::Result<std::string> Service::MachineSid() {
  // The real server's own domain SID; the records then use it as well.
  if (samba_) return samba_->LocalSid();
  std::string sid;
  PX_TRY(Update([&](boost::json::object& s) -> pellix::Status {
    auto it = s.find("machineSid");
    if (it != s.end() && it->value().is_string()) {
      sid = it->value().as_string();
      return pellix::Ok();
    }
    auto id = tavix::drive_config::codec::NewId();
    // Reads four bytes as one number, highest first: 0, 0, 1, 2 give 258. The casts come before
    // the shifts so that a high first byte does not run into the sign of an int.
    auto part = [&](int i) {
      return static_cast<std::uint32_t>(id[i]) << 24 | static_cast<std::uint32_t>(id[i + 1]) << 16 |
             static_cast<std::uint32_t>(id[i + 2]) << 8 | id[i + 3];
    };
    sid = fmt::format("S-1-5-21-{}-{}-{}", part(0), part(4), part(8));
    s["machineSid"] = sid;
    return pellix::Ok();
  }));
  return sid;
}

}  // namespace tavsim::configsvc
