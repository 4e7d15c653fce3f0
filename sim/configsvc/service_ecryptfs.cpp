// Encrypted folders, bind mounts and drive locks, shown on plain folders. Nothing is
// mounted: a mount moves what its source holds onto the mount point (what the point held
// before is kept aside and comes back when it is unmounted), and an unmount moves it
// back. So a mounted plain view shows the plain files, an unmounted one shows what lay
// beneath, and a locked drive's files are nowhere in its sub-folders.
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
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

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

}  // namespace

// An entry already in `to` under a moving entry's name is replaced; a failed move puts
// everything back as it was.
pellix::Status Service::MoveChildren(const Place& p, const std::string& from, const std::string& to, bool skip_key) {
  const std::string aside = p.service + "/" + std::string(kStashDir) + "/" +
                            tavix::drive_config::codec::IdText(tavix::drive_config::codec::NewId()) + ".replaced";
  return MoveEntries(p.tree, from, to, {.dir_mode = 0755, .keep = skip_key ? kKeyFile : std::string_view{}, .aside = aside});
}

pellix::Result<mode_t> Service::ModeOf(const Place& p, const std::string& abs) {
  PX_ASSIGN_OR_RETURN(auto fd, p.tree.OpenAt(abs, O_RDONLY | O_DIRECTORY));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return pellix::Failf("stat {}: {}", abs, std::strerror(errno));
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
  const std::string id = tavix::drive_config::codec::IdText(tavix::drive_config::codec::NewId());
  const std::string stash = at.service + "/" + std::string(kStashDir) + "/" + id;
  object rec{{"source", from.path}, {"fstype", fstype}, {"options", options}, {"stash", stash}, {"id", id}};
  PX_ASSIGN_OR_RETURN(mode_t point_mode, ModeOf(at, at.path));
  rec["pointMode"] = point_mode;
  // A bind of a folder inside an encrypted mount remembers that mount.
  for (const auto& [target, v] : mounts) {
    const auto& m = v.as_object();
    std::string t(target);
    if (bind && m.at("fstype").as_string() == "ecryptfs" && Under(from.path, t) && from.path != t) {
      rec["within"] = t;
      rec["withinId"] = m.at("id");
      rec["withinLower"] = std::string(m.at("source").as_string()) + from.path.substr(t.size());
    }
  }
  PX_TRY(MoveChildren(at, at.path, stash, false));
  if (auto moved = MoveChildren(at, from.path, at.path, !bind); !moved) {
    // The point gets back what it held, so a failed mount changes nothing.
    if (auto back = MoveChildren(at, stash, at.path, false); !back) {
      return pellix::Fail(pellix::Join({std::move(moved).error(), pellix::Wrap(std::move(back).error(), "restore mount point")}));
    }
    (void)at.tree.RemoveTree(stash);  // empty now; a leftover folder only takes a name
    return moved;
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
  std::string back(rec.at("source").as_string());
  if (const auto* within = rec.if_contains("within")) {
    auto parent = mounts.find(within->as_string());
    const bool gone = parent == mounts.end() || parent->value().as_object().at("id") != rec.at("withinId");
    if (gone) back = std::string(rec.at("withinLower").as_string());
  }
  PX_ASSIGN_OR_RETURN(bool back_exists, at.tree.IsDir(back));
  if (back_exists) {
    PX_TRY(MoveChildren(at, at.path, back, false));
  } else {
    // Nothing is left to hold the files (the encrypted folder was removed).
    PX_ASSIGN_OR_RETURN(auto names, at.tree.List(at.path));
    for (const auto& name : names) PX_TRY(at.tree.RemoveTree(at.path + "/" + name));
  }
  const std::string stash(rec.at("stash").as_string());
  PX_ASSIGN_OR_RETURN(bool stashed, at.tree.IsDir(stash));
  if (stashed) {
    PX_TRY(MoveChildren(at, stash, at.path, false));
    PX_TRY(at.tree.RemoveTree(stash));
  }
  if (const auto* mode = rec.if_contains("pointMode")) {
    PX_TRY(SetMode(at, at.path, static_cast<mode_t>(mode->to_number<std::int64_t>())));
  }
  return Update([&](object& s) {
    Child(s, "mounts").erase(at.path);
    return pellix::Ok();
  });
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
