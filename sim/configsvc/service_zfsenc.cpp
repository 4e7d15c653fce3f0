// Native dataset encryption on ZFS pools (pools whose record has "fsType": "zfs"), as
// far as the drive encryptor sees it. A drive created with an encryption password is an
// encrypted dataset whose key is that password; only a salted digest of it is kept (in
// the drive's record, so it follows renames and goes with deletion). On these pools:
//
// - A created dataset's folder (its mount point) belongs to its owner and group: their
//   recorded account's id, else kUnknownOwnerId.
// - Locking a dataset unloads its key and unmounts it: its files move to a hidden holding
//   folder of the pool (<pool>/.zfsenc-unmounted/<id>; on an image pool, where the dataset
//   is a subvolume, the subvolume itself goes there and the mount point left is an empty
//   subvolume, which can be renamed as the dataset can) and the empty mount point belongs
//   to 0:0 with mode 0755, as an unmounted dataset's mount point does. Unlocking with the
//   right password mounts it again (files back, owner back); a wrong password is 403 and
//   changes nothing; unlocking a mounted dataset only checks the password. Both refuse a
//   dataset without a key (400). A mount point that holds anything while its dataset is
//   unmounted is not mounted over: the unlock is refused (409) and nothing moves. The
//   files move all or none, the holding folder recorded before the first of them.
// - A create whose owner or key cannot be set deletes the dataset again.
// - Property reads answer only for datasets (a recorded drive, a workspace, the service
//   folder or the pool's folder): another folder is 404. Every dataset reports its
//   `encryption` (off when created without a key).
// - Deleting a locked dataset also drops its held files.
#include <sys/stat.h>

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <boost/json/array.hpp>

#include "sim/configsvc/json.h"
#include "sim/configsvc/service.h"
#include "sim/configsvc/subvolume.h"
#include "tavix-drive-config/internal/codec/codec.h"

namespace tavsim::configsvc {
namespace {

using boost::json::object;

// The owner id of a dataset whose owner has no recorded account.
constexpr std::int64_t kUnknownOwnerId = 1000;
// Where an unmounted dataset's files wait, inside the pool's folder.
constexpr std::string_view kHoldDir = ".zfsenc-unmounted";

std::string Hex(const unsigned char* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

pellix::Result<std::string> KeyDigest(const std::string& password, const std::string& salt) {
  unsigned char out[32];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), 10000, EVP_sha256(), sizeof(out), out) != 1) {
    return pellix::Failf("derive the dataset key");
  }
  return Hex(out, sizeof(out));
}

bool SameDigest(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

void Service::AddZfsEncHandlers() {
  // Whether the place lies in a pool of the ZFS kind.
  auto zfs = [this](const Place& p) -> bool {
    auto pools = host_.Pools();
    if (!pools) return false;
    for (const auto& pool : *pools) {
      if (pool.fs_type == "zfs" && core::CleanAbsolute(pool.mount_point) == p.tree.root()) return true;
    }
    return false;
  };
  auto account_id = [this](const std::string& name) -> std::int64_t {
    auto accounts = ChildOf(Read(), "accounts");
    if (auto* a = accounts.if_contains(name); a != nullptr && a->is_object()) {
      if (std::int64_t uid = IntField(a->as_object(), "uid"); uid > 0) return uid;
    }
    return kUnknownOwnerId;
  };
  auto set_owner = [](const Place& p, std::int64_t uid, std::int64_t gid, mode_t mode) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(auto fd, p.tree.OpenAt(p.path, O_RDONLY | O_DIRECTORY));
    if (::fchown(fd.get(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
      return pellix::Failf("chown {}: {}", p.path, std::strerror(errno));
    }
    if (mode != 0 && ::fchmod(fd.get(), mode) != 0) return pellix::Failf("chmod {}: {}", p.path, std::strerror(errno));
    return pellix::Ok();
  };
  auto record = [this](const Place& p) -> std::optional<object> {
    auto drives = ChildOf(Read(), "drives");
    if (auto* d = drives.if_contains(p.path); d != nullptr && d->is_object()) return d->as_object();
    return std::nullopt;
  };
  auto hold_dir = [](const Place& p, const std::string& id) { return p.tree.root() + "/" + std::string(kHoldDir) + "/" + id; };
  auto move_entries = [](const core::Tree& tree, const std::string& from, const std::string& to) {
    return MoveEntries(tree, from, to, {.dir_mode = 0700, .keep = {}, .aside = {}});
  };

  // The handlers these wrap on other pools (and partly on ZFS pools); registered before.
  auto previous = [this](v1::Op op) -> Handler {
    if (auto it = handlers_.find(op); it != handlers_.end() && it->second) return it->second;
    return [](const v1::Request&, v1::Reply&) -> pellix::Status { return pellix::Fail(Bad("operation not served")); };
  };
  Handler create = previous(v1::OP_DRIVE_CREATE);
  Handler drop = previous(v1::OP_DRIVE_DELETE);
  On(v1::OP_DRIVE_CREATE, [=, this](const v1::Request& req, v1::Reply& reply) -> pellix::Status {
    const auto& m = req.drive_create();
    PX_ASSIGN_OR_RETURN(Place p, Locate(m.path()));
    if (!zfs(p)) return create(req, reply);
    const bool keyed = !m.with_encryption_password().empty();
    const auto enc = m.has_prop() ? m.prop().encryption() : v1::PROP_ENCRYPTION_UNSPECIFIED;
    if (keyed && enc == v1::PROP_ENCRYPTION_OFF)
      return pellix::Fail(Bad("an encryption key was given for an unencrypted dataset"));
    if (!keyed && enc > v1::PROP_ENCRYPTION_OFF) return pellix::Fail(Bad("an encrypted dataset needs a key"));
    v1::Request with_prop = req;
    auto* prop = with_prop.mutable_drive_create()->mutable_prop();
    if (prop->encryption() == v1::PROP_ENCRYPTION_UNSPECIFIED) {
      prop->set_encryption(keyed ? v1::PROP_ENCRYPTION_ON : v1::PROP_ENCRYPTION_OFF);
    }
    PX_TRY(create(with_prop, reply));
    // A dataset whose owner or key could not be set is not left behind half made.
    auto finish = [&]() -> pellix::Status {
      PX_TRY(set_owner(p, account_id(m.uid()), account_id(m.gid()), 0755));
      if (!keyed) return pellix::Ok();
      auto salt_bytes = tavix::drive_config::codec::NewId();
      const std::string salt = Hex(salt_bytes.data(), salt_bytes.size());
      PX_ASSIGN_OR_RETURN(std::string digest, KeyDigest(m.with_encryption_password(), salt));
      return Update([&](object& s) {
        auto& d = Child(Child(s, "drives"), p.path);
        d["keySalt"] = salt;
        d["keyDigest"] = digest;
        return pellix::Ok();
      });
    };
    auto st = finish();
    if (!st) {
      v1::Request undo;
      undo.mutable_drive_delete()->set_path(p.path);
      v1::Reply ignored;
      (void)drop(undo, ignored);
    }
    return st;
  });

  Handler lock = previous(v1::OP_DRIVE_ENCRYPTION_LOCK);
  On(v1::OP_DRIVE_ENCRYPTION_LOCK, [=, this](const v1::Request& req, v1::Reply& reply) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(Place p, Locate(req.drive_encryption_lock().path()));
    if (!zfs(p)) return lock(req, reply);
    PX_TRY(MustExist(p));
    auto rec = record(p);
    if (!rec || StrField(*rec, "keyDigest").empty())
      return pellix::Fail(Bad(fmt::format("{} is not an encrypted dataset", p.path)));
    if (StrField(*rec, "unmountedAs").empty()) {
      // The holding folder is recorded before anything moves into it, so that no file
      // is ever where the dataset's record does not lead.
      const std::string id = tavix::drive_config::codec::IdText(tavix::drive_config::codec::NewId());
      auto mark = [&](bool on) {
        return Update([&](object& s) {
          auto& d = Child(Child(s, "drives"), p.path);
          if (on) {
            d["unmountedAs"] = id;
          } else {
            d.erase("unmountedAs");
          }
          return pellix::Ok();
        });
      };
      // A dataset that is a subvolume keeps its files, and its limit, where they are:
      // it goes to the holding folder whole and an empty mount point takes its place.
      PX_ASSIGN_OR_RETURN(bool whole, subvolume::IsSubvolume(p.tree, p.path));
      whole = whole && p.subvolumes;
      if (whole) PX_TRY(p.tree.MakeDirs(p.tree.root() + "/" + std::string(kHoldDir), 0700));
      PX_TRY(mark(true));
      if (whole) {
        if (auto st = subvolume::Move(p.tree, p.path, hold_dir(p, id)); !st) {
          (void)mark(false);
          return st;
        }
        // The mount point is an empty subvolume of its own, so that the unmounted
        // dataset can still be renamed anywhere in the pool, as on ZFS.
        if (auto st = subvolume::Create(p.tree, p.path); !st) {
          if (subvolume::Move(p.tree, hold_dir(p, id), p.path)) (void)mark(false);
          return st;
        }
      } else if (auto st = move_entries(p.tree, p.path, hold_dir(p, id)); !st) {
        // Everything went back (else the record still leads to what stayed held).
        if (auto held = p.tree.List(hold_dir(p, id)); held && held->empty()) {
          (void)p.tree.RemoveTree(hold_dir(p, id));
          (void)mark(false);
        }
        return st;
      }
      PX_TRY(set_owner(p, 0, 0, 0755));
    }
    return Update([&](object& s) {
      Child(s, "locks")[p.path] = true;
      return pellix::Ok();
    });
  });

  Handler unlock = previous(v1::OP_DRIVE_ENCRYPTION_UNLOCK);
  On(v1::OP_DRIVE_ENCRYPTION_UNLOCK, [=, this](const v1::Request& req, v1::Reply& reply) -> pellix::Status {
    const auto& m = req.drive_encryption_unlock();
    PX_ASSIGN_OR_RETURN(Place p, Locate(m.path()));
    if (!zfs(p)) return unlock(req, reply);
    PX_TRY(MustExist(p));
    auto rec = record(p);
    if (!rec || StrField(*rec, "keyDigest").empty())
      return pellix::Fail(Bad(fmt::format("{} is not an encrypted dataset", p.path)));
    PX_ASSIGN_OR_RETURN(std::string digest, KeyDigest(m.password(), StrField(*rec, "keySalt")));
    if (!SameDigest(digest, StrField(*rec, "keyDigest"))) {
      return pellix::Fail(pellix::Error(kForbidden, fmt::format("incorrect key for {}", p.path)));
    }
    if (const std::string id = StrField(*rec, "unmountedAs"); !id.empty()) {
      // A dataset is not mounted over files: what lies in the mount point stays there and
      // the dataset stays locked.
      PX_ASSIGN_OR_RETURN(auto present, p.tree.List(p.path));
      if (!present.empty()) {
        return pellix::Fail(Taken(fmt::format("cannot mount {}: directory is not empty", p.path)));
      }
      PX_ASSIGN_OR_RETURN(bool whole, subvolume::IsSubvolume(p.tree, hold_dir(p, id)));
      if (p.subvolumes && whole) {
        // The held subvolume takes its mount point's place again.
        PX_TRY(subvolume::RemoveAll(p.tree, p.path));
        if (auto st = subvolume::Move(p.tree, hold_dir(p, id), p.path); !st) {
          (void)subvolume::Create(p.tree, p.path);
          return st;
        }
      } else {
        PX_TRY(move_entries(p.tree, hold_dir(p, id), p.path));
        PX_TRY(p.tree.RemoveTree(hold_dir(p, id)));
      }
      PX_TRY(set_owner(p, account_id(StrField(*rec, "owner")), account_id(StrField(*rec, "group")), 0755));
    }
    return Update([&](object& s) {
      Child(Child(s, "drives"), p.path).erase("unmountedAs");
      Child(s, "locks")[p.path] = false;
      return pellix::Ok();
    });
  });

  Handler remove = previous(v1::OP_DRIVE_DELETE);
  On(v1::OP_DRIVE_DELETE, [=, this](const v1::Request& req, v1::Reply& reply) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(Place p, Locate(req.drive_delete().path()));
    if (!zfs(p)) return remove(req, reply);
    // The held files of this dataset and of the datasets below it.
    std::vector<std::string> held;
    for (const auto& [path, v] : ChildOf(Read(), "drives")) {
      std::string key(path);
      if ((key == p.path || key.starts_with(p.path + "/")) && v.is_object()) {
        if (auto id = StrField(v.as_object(), "unmountedAs"); !id.empty()) held.push_back(hold_dir(p, id));
      }
    }
    PX_TRY(remove(req, reply));
    // The dataset is gone either way.
    for (const auto& dir : held) (void)(p.subvolumes ? subvolume::RemoveAll(p.tree, dir) : p.tree.RemoveTree(dir));
    return pellix::Ok();
  });

  Handler prop_get = previous(v1::OP_DRIVE_PROP_GET);
  On(v1::OP_DRIVE_PROP_GET, [=, this](const v1::Request& req, v1::Reply& reply) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(Place p, Locate(req.drive_prop_get().path()));
    if (!zfs(p)) return prop_get(req, reply);
    const bool dataset =
        p.path == p.tree.root() || p.path == p.service || record(p).has_value() || ChildOf(Read(), "workspaces").contains(p.path);
    if (!dataset) return pellix::Fail(Missing(fmt::format("{} is not a dataset", p.path)));
    return prop_get(req, reply);
  });
}

}  // namespace tavsim::configsvc
