// Encrypted folders, bind mounts and drive locks, shown on plain folders. Nothing is
// mounted: a mount moves what its source holds onto the mount point (what the point held
// before is kept aside beside the point and comes back when it is unmounted), and an
// unmount moves it back. So a mounted plain view shows the plain files, an unmounted one
// shows what lay beneath, and a locked drive's files are nowhere in its sub-folders.
//
// A source on another file system than its point (on an image pool every drive and
// snapshot is a subvolume of its own, and files cannot be renamed between them) is
// copied onto the point instead; its unmount writes the point's files back into the
// source, unless the source cannot be written (a read-only snapshot), and empties the
// point.
//
// The cipher-text folder keeps the signature of its password in a key file, written by
// its first mount; a mount with another password is refused. A bind mount also shows
// its source's permission bits on the mount point (as the root of the mounted tree
// would). A bind whose source lay inside an encrypted mount that went away first puts
// its files back into that mount's cipher-text folder, at the same place.
//
// Unlocking a drive D mounts D/.encrypted on D/.unencrypted and binds each plain
// sub-folder on D/<sub>; locking unmounts them in the reverse order. Unmounting what is
// not mounted, unlocking an unlocked drive and locking a locked one succeed.
//
// A folder that moves (a deferred deletion, a rename, a move to the trash) takes the
// mounts inside it along, as on a console: they are listed and unmounted at their new
// place, still reporting the source they were mounted from.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "sim/configsvc/json.h"
#include "sim/configsvc/service.h"
#include "tavix-drive-config/internal/codec/codec.h"

namespace tavsim::configsvc {
namespace {

using boost::json::object;

constexpr std::string_view kKeyFile = ".tavsim-ecryptfs-key";
constexpr std::string_view kStashDir = ".tavsim-mounts";
constexpr std::array<std::string_view, 3> kSubDirs{".data", ".trashcan", ".uploads"};

std::string Hex(const unsigned char* data, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", data[i]);
  return out;
}

// The signature of a password under a salt: SHA-256 of both, in hex.
std::string Signature(const std::string& salt, const std::string& password) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int n = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, salt.data(), salt.size());
  EVP_DigestUpdate(ctx, password.data(), password.size());
  EVP_DigestFinal_ex(ctx, md.data(), &n);
  EVP_MD_CTX_free(ctx);
  return Hex(md.data(), n);
}

bool Under(const std::string& path, const std::string& dir) { return path == dir || path.starts_with(dir + "/"); }

// Where a mount's source lies now: where it was mounted from unless a move took it along.
std::string LowerOf(const object& rec) {
  if (const auto* lower = rec.if_contains("lower"); lower != nullptr && lower->is_string()) return std::string(lower->as_string());
  return std::string(rec.at("source").as_string());
}

std::string NewName() { return tavix::drive_config::codec::IdText(tavix::drive_config::codec::NewId()); }

// Where what a move into `to` sets aside is kept: beside `to`, on its file system.
std::string HolderOf(const std::string& to) {
  return to.substr(0, to.find_last_of('/')) + "/" + std::string(kStashDir);
}

// The holder folder goes once nothing is kept in it.
void DropHolderIfEmpty(const core::Tree& tree, const std::string& holder) {
  auto names = tree.List(holder);
  if (names && names->empty()) (void)tree.RemoveTree(holder);
}

pellix::Result<struct stat> StatDir(const core::Tree& tree, const std::string& abs) {
  PX_ASSIGN_OR_RETURN(auto fd, tree.OpenAt(abs, O_RDONLY | O_DIRECTORY));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return pellix::Failf("stat {}: {}", abs, std::strerror(errno));
  return st;
}

// Whether a new file can be made in the folder abs (not in a read-only snapshot).
bool Writable(const core::Tree& tree, const std::string& abs) {
  const std::string probe = abs + "/.tavsim-probe-" + NewName();
  if (!tree.OpenAt(probe, O_WRONLY | O_CREAT | O_EXCL, 0600)) return false;
  (void)tree.RemoveTree(probe);
  return true;
}

pellix::Status RemoveEntries(const core::Tree& tree, const std::string& dir, std::string_view keep,
                             const std::vector<std::string>& spare = {}) {
  PX_ASSIGN_OR_RETURN(auto names, tree.List(dir));
  for (const auto& name : names) {
    if (name == keep || std::find(spare.begin(), spare.end(), name) != spare.end()) continue;
    PX_TRY(tree.RemoveTree(dir + "/" + name));
  }
  return pellix::Ok();
}

// Copies every entry of from (but keep) into the folder to; a failed copy removes what
// it copied.
pellix::Status CopyEntries(const core::Tree& tree, const std::string& from, const std::string& to, std::string_view keep) {
  PX_ASSIGN_OR_RETURN(auto names, tree.List(from));
  std::vector<std::string> copied;
  for (const auto& name : names) {
    if (name == keep) continue;
    if (auto st = tree.CopyTree(from + "/" + name, to + "/" + name, false); !st) {
      for (const auto& c : copied) (void)tree.RemoveTree(to + "/" + c);
      return st;
    }
    copied.push_back(name);
  }
  return pellix::Ok();
}

}  // namespace

// An entry already in `to` under a moving entry's name is replaced; a failed move puts
// everything back as it was.
pellix::Status Service::MoveChildren(const Place& p, const std::string& from, const std::string& to, bool skip_key) {
  const std::string holder = HolderOf(to);
  auto st = MoveEntries(p.tree, from, to,
                        {.dir_mode = 0755, .keep = skip_key ? kKeyFile : std::string_view{}, .aside = holder + "/" + NewName() + ".replaced"});
  DropHolderIfEmpty(p.tree, holder);
  return st;
}

// The point's files go back into the source of a copied mount, in place of what the
// source held: copied next to it first, so that a failed copy leaves the source as it was.
pellix::Status Service::WriteBack(const Place& p, const std::string& point, const std::string& source, bool skip_key) {
  const std::string_view keep = skip_key ? kKeyFile : std::string_view{};
  const std::string holder = HolderOf(source);
  const std::string fresh = holder + "/" + NewName() + ".back";
  PX_TRY(p.tree.MakeDirs(fresh, 0700));
  auto st = [&]() -> pellix::Status {
    PX_TRY(CopyEntries(p.tree, point, fresh, keep));
    PX_ASSIGN_OR_RETURN(auto names, p.tree.List(fresh));
    PX_TRY(MoveChildren(p, fresh, source, skip_key));
    // What was deleted on the point is deleted in the source too.
    return RemoveEntries(p.tree, source, keep, names);
  }();
  (void)p.tree.RemoveTree(fresh);
  DropHolderIfEmpty(p.tree, holder);
  return st;
}

pellix::Result<mode_t> Service::ModeOf(const Place& p, const std::string& abs) {
  PX_ASSIGN_OR_RETURN(auto st, StatDir(p.tree, abs));
  return st.st_mode & 07777;
}

pellix::Status Service::SetMode(const Place& p, const std::string& abs, mode_t mode) {
  PX_ASSIGN_OR_RETURN(auto fd, p.tree.OpenAt(abs, O_RDONLY | O_DIRECTORY));
  if (::fchmod(fd.get(), mode) != 0) return pellix::Failf("chmod {}: {}", abs, std::strerror(errno));
  return pellix::Ok();
}

pellix::Status Service::CheckPassword(const Place& lower, const std::string& password) {
  if (password.empty()) return pellix::Fail(pellix::Error(kForbidden, "no password given"));
  const std::string key = lower.path + "/" + std::string(kKeyFile);
  PX_ASSIGN_OR_RETURN(bool known, lower.tree.Exists(key));
  if (!known) {
    std::array<unsigned char, 16> salt{};
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return pellix::Failf("no random salt");
    const std::string s = Hex(salt.data(), salt.size());
    return lower.tree.WriteFile(key, s + " " + Signature(s, password) + "\n", 0600);
  }
  PX_ASSIGN_OR_RETURN(std::string rec, lower.tree.ReadFile(key, 4096));
  auto space = rec.find(' ');
  if (space == std::string::npos) return pellix::Failf("{} is damaged", key);
  std::string want = rec.substr(space + 1);
  while (!want.empty() && want.back() == '\n') want.pop_back();
  const std::string got = Signature(rec.substr(0, space), password);
  unsigned char diff = want.size() == got.size() ? 0 : 1;
  for (std::size_t i = 0; i < std::min(want.size(), got.size()); ++i) diff |= static_cast<unsigned char>(want[i] ^ got[i]);
  if (diff != 0) return pellix::Fail(pellix::Error(kForbidden, "wrong password for the encrypted folder"));
  return pellix::Ok();
}

// Shows `source` on `point`; a point that is mounted already is refused.
pellix::Status Service::MountMoving(const std::string& source, const std::string& point, const std::string& fstype,
                                    const std::string& options, bool bind) {
  PX_ASSIGN_OR_RETURN(Place from, Locate(source));
  PX_ASSIGN_OR_RETURN(Place at, Locate(point));
  if (from.tree.root() != at.tree.root()) return pellix::Fail(Bad("a mount stays in its pool"));
  PX_TRY(MustExist(from));
  PX_TRY(at.tree.MakeDirs(at.path));
  auto mounts = ChildOf(Read(), "mounts");
  if (mounts.contains(at.path)) return pellix::Fail(Taken(fmt::format("{} is already mounted", at.path)));
  const std::string id = NewName();
  const std::string stash = HolderOf(at.path) + "/" + id;
  object rec{{"source", from.path}, {"fstype", fstype}, {"options", options}, {"stash", stash}, {"id", id}};
  PX_ASSIGN_OR_RETURN(auto point_st, StatDir(at.tree, at.path));
  PX_ASSIGN_OR_RETURN(auto source_st, StatDir(from.tree, from.path));
  rec["pointMode"] = point_st.st_mode & 07777;
  const bool copied = point_st.st_dev != source_st.st_dev;
  if (copied) rec["copied"] = true;
  // A bind of a folder inside an encrypted mount remembers that mount.
  for (const auto& [target, v] : mounts) {
    const auto& m = v.as_object();
    std::string t(target);
    if (bind && m.at("fstype").as_string() == "ecryptfs" && Under(from.path, t) && from.path != t) {
      rec["within"] = t;
      rec["withinId"] = m.at("id");
      rec["withinLower"] = LowerOf(m) + from.path.substr(t.size());
    }
  }
  PX_TRY(MoveChildren(at, at.path, stash, false));
  auto shown = copied ? CopyEntries(at.tree, from.path, at.path, bind ? std::string_view{} : kKeyFile)
                      : MoveChildren(at, from.path, at.path, !bind);
  if (!shown) {
    // The point gets back what it held, so a failed mount changes nothing.
    if (auto back = MoveChildren(at, stash, at.path, false); !back) {
      return pellix::Fail(pellix::Join({std::move(shown).error(), pellix::Wrap(std::move(back).error(), "restore mount point")}));
    }
    (void)at.tree.RemoveTree(stash);  // empty now; a leftover folder only takes a name
    DropHolderIfEmpty(at.tree, HolderOf(at.path));
    return shown;
  }
  if (bind) {
    PX_ASSIGN_OR_RETURN(mode_t source_mode, ModeOf(from, from.path));
    PX_TRY(SetMode(at, at.path, source_mode));
  }
  return Update([&](object& s) {
    Child(s, "mounts")[at.path] = std::move(rec);
    return pellix::Ok();
  });
}

pellix::Status Service::UnmountMoving(const std::string& point) {
  PX_ASSIGN_OR_RETURN(Place at, Locate(point));
  auto mounts = ChildOf(Read(), "mounts");
  auto it = mounts.find(at.path);
  if (it == mounts.end()) return pellix::Ok();
  for (const auto& [target, _] : mounts) {
    std::string t(target);
    if (t != at.path && Under(t, at.path))
      return pellix::Fail(Taken(fmt::format("{} is busy: {} is mounted inside", at.path, t)));
  }
  const object rec = it->value().as_object();
  std::string back = LowerOf(rec);
  if (const auto* within = rec.if_contains("within")) {
    auto parent = mounts.find(within->as_string());
    const bool gone = parent == mounts.end() || parent->value().as_object().at("id") != rec.at("withinId");
    if (gone) back = std::string(rec.at("withinLower").as_string());
  }
  PX_ASSIGN_OR_RETURN(bool back_exists, at.tree.IsDir(back));
  const bool copied = rec.contains("copied");
  const bool bind = rec.at("fstype").as_string() == "none";
  if (back_exists && !copied) {
    PX_TRY(MoveChildren(at, at.path, back, false));
  } else {
    // A copied source that can be written gets the point's files; otherwise nothing is
    // left to hold them (the encrypted folder was removed, or is a read-only snapshot).
    if (back_exists && Writable(at.tree, back)) PX_TRY(WriteBack(at, at.path, back, !bind));
    PX_TRY(RemoveEntries(at.tree, at.path, {}));
  }
  const std::string stash(rec.at("stash").as_string());
  PX_ASSIGN_OR_RETURN(bool stashed, at.tree.IsDir(stash));
  if (stashed) {
    PX_TRY(MoveChildren(at, stash, at.path, false));
    PX_TRY(at.tree.RemoveTree(stash));
    DropHolderIfEmpty(at.tree, HolderOf(at.path));
  }
  if (const auto* mode = rec.if_contains("pointMode")) {
    PX_TRY(SetMode(at, at.path, static_cast<mode_t>(mode->to_number<std::int64_t>())));
  }
  return Update([&](object& s) {
    Child(s, "mounts").erase(at.path);
    return pellix::Ok();
  });
}

std::string Service::MountHolding(const std::string& abs) const {
  for (const auto& [target, v] : ChildOf(Read(), "mounts")) {
    const std::string t(target);
    if (Under(t, abs)) return t;
    if (!v.is_object()) continue;
    const object& rec = v.as_object();
    if (Under(LowerOf(rec), abs)) return t;
    if (const auto* lower = rec.if_contains("withinLower"); lower != nullptr && lower->is_string() &&
                                                             Under(std::string(lower->as_string()), abs)) {
      return t;
    }
  }
  return "";
}

void Service::FollowMove(object& mounts, const std::string& from, const std::string& to) {
  const auto moved = [&](const std::string& path) { return Under(path, from) ? to + path.substr(from.size()) : path; };
  const auto follow = [&](object& rec, std::string_view key) {
    if (auto* v = rec.if_contains(key); v != nullptr && v->is_string()) *v = moved(std::string(v->as_string()));
  };
  std::vector<std::pair<std::string, object>> records;
  for (const auto& [target, v] : mounts) {
    object rec = v.as_object();
    follow(rec, "stash");
    follow(rec, "within");
    follow(rec, "withinLower");
    if (const std::string lower = LowerOf(rec); Under(lower, from)) rec["lower"] = moved(lower);
    records.emplace_back(moved(std::string(target)), std::move(rec));
  }
  mounts.clear();
  for (auto& [target, rec] : records) mounts[target] = std::move(rec);
}

void Service::AddEcryptfsHandlers() {
  On(v1::OP_DRIVE_ECRYPTFS_MOUNT, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    const auto& m = req.drive_ecryptfs_mount();
    PX_ASSIGN_OR_RETURN(Place lower, Locate(m.encrypted_dir()));
    PX_TRY(MustExist(lower));
    PX_TRY(CheckPassword(lower, m.password()));
    std::string type = m.has_mount_type() ? v1::EcryptfsMountType_Name(m.mount_type()) : "";
    return MountMoving(m.encrypted_dir(), m.mount_point(), "ecryptfs", "rw," + type, false);
  });
  On(v1::OP_DRIVE_BIND_MOUNT, [this](const v1::Request& req, v1::Reply&) {
    return MountMoving(req.drive_bind_mount().source_dir(), req.drive_bind_mount().mount_point(), "none", "rw,bind", true);
  });
  On(v1::OP_DRIVE_ECRYPTFS_UNMOUNT,
     [this](const v1::Request& req, v1::Reply&) { return UnmountMoving(req.drive_ecryptfs_unmount().mount_point()); });

  On(v1::OP_DRIVE_ENCRYPTION_UNLOCK, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    const auto& m = req.drive_encryption_unlock();
    PX_ASSIGN_OR_RETURN(Place p, Locate(m.path()));
    PX_TRY(MustExist(p));
    const std::string lower = p.path + "/.encrypted";
    const std::string plain = p.path + "/.unencrypted";
    PX_ASSIGN_OR_RETURN(bool encrypted, p.tree.IsDir(lower));
    if (!encrypted) return pellix::Fail(Bad(fmt::format("{} is not encrypted", p.path)));
    if (ChildOf(Read(), "mounts").contains(plain)) return pellix::Ok();
    PX_ASSIGN_OR_RETURN(Place lp, Locate(lower));
    PX_TRY(CheckPassword(lp, m.password()));
    std::string type = m.has_mount_type() ? v1::EcryptfsMountType_Name(m.mount_type()) : "";
    PX_TRY(MountMoving(lower, plain, "ecryptfs", "rw," + type, false));
    for (auto sub : kSubDirs) {
      const std::string src = plain + "/" + std::string(sub);
      const std::string dst = p.path + "/" + std::string(sub);
      PX_ASSIGN_OR_RETURN(bool has_src, p.tree.IsDir(src));
      PX_ASSIGN_OR_RETURN(bool has_dst, p.tree.IsDir(dst));
      if (has_src && has_dst) PX_TRY(MountMoving(src, dst, "none", "rw,bind", true));
    }
    return Update([&](object& s) {
      Child(s, "locks")[p.path] = false;
      return pellix::Ok();
    });
  });

  On(v1::OP_DRIVE_ENCRYPTION_LOCK, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(Place p, Locate(req.drive_encryption_lock().path()));
    PX_TRY(MustExist(p));
    for (auto sub : kSubDirs) PX_TRY(UnmountMoving(p.path + "/" + std::string(sub)));
    PX_TRY(UnmountMoving(p.path + "/.unencrypted"));
    return Update([&](object& s) {
      Child(s, "locks")[p.path] = true;
      return pellix::Ok();
    });
  });
}

}  // namespace tavsim::configsvc
