// Live-photo media assets: a still photo and its paired video kept together as one asset.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "internal/photobackup/internal.h"
#include "internal/photobackup/livephoto.h"
#include "pellix/fileio/beneath.h"

namespace tavix::photobackup {

namespace {

// Three outcomes matter to callers: exists, error set (unknown), or neither, which means the file
// is known to be gone. Only the last lets a path be dropped from a record. The size is filled in
// only when the file exists.
struct Examined {
  bool exists = false;
  std::optional<pellix::Error> error;  // set when it could not be examined for another reason
  std::int64_t size = 0;
};

// The file's status through a descriptor opened beneath its drive (a link as the file, or
// one that leaves the drive, is no file of the asset).
pellix::Result<struct stat> StatInDrive(const std::string& path) {
  // O_PATH gives a handle that is good for fstat without needing read permission on the file.
  // Together with O_NOFOLLOW it can open a final link itself instead of failing, which is why the
  // S_ISLNK check below is needed.
  PX_ASSIGN_OR_RETURN(auto fd, OpenInDrive(path, O_PATH | O_NOFOLLOW));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return pellix::Failf("stat {}: {}", path, std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return pellix::Fail(pellix::Error(pellix::fileio::kLinkRefused, fmt::format("{}: link refused", path)));
  return st;
}

// An empty path counts as gone without touching the disk, so a record with no primary path needs
// no special case. Not-found is split from the other errors so that, say, a permission failure is
// not mistaken for a deletion.
Examined Examine(const std::string& path) {
  if (path.empty()) return {};
  auto st = StatInDrive(path);
  if (st) return {.exists = true, .size = static_cast<std::int64_t>(st->st_size)};
  if (pellix::Is(st.error(), pellix::kNotFound)) return {};
  return {.exists = false, .error = st.error()};
}

// Present, or not known to be gone.
bool PathExistsOrTransient(const std::string& path) {
  auto e = Examine(path);
  return e.exists || e.error.has_value();
}

// Unlike Examine, absence is an error here: a caller about to record a size must not store 0 for a
// file that is gone.
pellix::Result<std::int64_t> AssetFileSize(const std::string& path) {
  PX_ASSIGN_OR_RETURN(auto st, StatInDrive(path));
  return static_cast<std::int64_t>(st.st_size);
}

// An iterator equal to the end iterator right after opening means the folder has no entries. A
// folder with entries is left alone and still reported as Ok.
pellix::Status RemoveIfEmptyDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return pellix::Fail(pellix::Error(fmt::format("read dir {}: {}", dir, ec.message())));
  if (it != std::filesystem::directory_iterator()) return pellix::Ok();
  // rmdir itself refuses a folder that is not empty, so a file created after the check above is
  // not lost. ENOENT means the folder has already gone, which is the wanted result.
  if (::rmdir(dir.c_str()) != 0 && errno != ENOENT)
    return pellix::Fail(pellix::Error(fmt::format("remove {}: {}", dir, std::strerror(errno))));
  return pellix::Ok();
}

// An attribute that cannot be read and one that is empty both come back as "", so callers have a
// single case to test.
std::string Attr(const std::string& path, const char* name) { return GetAttr(path, name).value_or(std::string()); }

// Replaces the first paired video in place and appends only when there is none, so repeated events
// for one asset do not grow the list. Resources with other roles are untouched.
void SetPairedVideo(AssetValue& v, const std::string& path, std::int64_t size) {
  for (auto& r : v.resources) {
    if (r.role == kRolePairedVideo) {
      r = AssetResource{.role = std::string(kRolePairedVideo), .path = path, .size = size};
      return;
    }
  }
  v.resources.push_back(AssetResource{.role = std::string(kRolePairedVideo), .path = path, .size = size});
}

// The record, or a new one when there is none.
pellix::Result<AssetValue> GetOrNew(Store& store, const std::string& asset_id) {
  // Only kMediaAssetNotFound leads to a new record. If another read error did too, the caller's
  // next PutAsset would overwrite an existing record with a nearly empty one. The new record is
  // not stored here; that is left to the caller, and it lets the still and the video arrive in
  // either order.
  auto v = GetAsset(store, asset_id);
  if (!v && pellix::Is(v.error(), kMediaAssetNotFound)) return AssetValue{.type = std::string(kAssetTypeLivePhoto)};
  if (!v) return pellix::Fail(pellix::Wrap(v.error(), "get asset"));
  return v;
}

// Works on the text alone: "/a/b.mov" gives "/a", "/b.mov" gives "/", and "b.mov" gives ".".
std::string ParentDir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string DeriveAssetState(const std::string& primary, const std::string& video) {
  const bool still = PathExistsOrTransient(primary);
  const bool clip = PathExistsOrTransient(video);
  if (still && clip) return "complete";
  if (!still && clip) return "video_orphan";
  return "photo_only";
}

// The attributes go onto the file before the database is touched. If a later step fails, the file
// still carries its id, type and role, from which ReconcileAssetFile can build the record.
pellix::Status PhotoBackup::OnStillUploaded(const StillUploadEvent& event) {
  if (auto st = WriteMediaAssetXattrs(event.still_path, event.asset_id, std::string(kAssetTypeLivePhoto),
                                      std::string(kRoleStillPhoto));
      !st)
    return pellix::Fail(pellix::Wrap(st.error(), "write still xattrs"));
  auto store = db_.Open(lifetime_, event.pool_id);
  if (!store) return pellix::Fail(pellix::Wrap(store.error(), "open db"));
  // Held from the read to the put. The still and video events of one asset can run at once, and
  // without the lock the later put would erase what the other had just added.
  auto lock = LockAsset(event.pool_id, event.asset_id);
  PX_ASSIGN_OR_RETURN(AssetValue v, GetOrNew(**store, event.asset_id));
  v.type = std::string(kAssetTypeLivePhoto);
  v.primary_path = event.still_path;
  if (auto st = PutAsset(**store, event.asset_id, v); !st) return pellix::Fail(pellix::Wrap(st.error(), "put asset"));
  log_->Info("media-asset still uploaded: id={} path={}", event.asset_id, event.still_path);
  return pellix::Ok();
}

pellix::Status PhotoBackup::OnPairedVideoUploaded(const PairedVideoUploadEvent& event) {
  if (auto st = WriteMediaAssetXattrs(event.path, event.asset_id, std::string(kAssetTypeLivePhoto),
                                      std::string(kRolePairedVideo));
      !st)
    return pellix::Fail(pellix::Wrap(st.error(), "write paired video xattrs"));
  auto store = db_.Open(lifetime_, event.pool_id);
  if (!store) return pellix::Fail(pellix::Wrap(store.error(), "open db"));
  auto lock = LockAsset(event.pool_id, event.asset_id);
  PX_ASSIGN_OR_RETURN(AssetValue v, GetOrNew(**store, event.asset_id));
  // Measured before anything is stored, so a video that cannot be examined fails the event and
  // leaves the record as it was.
  auto size = AssetFileSize(event.path);
  if (!size) return pellix::Fail(pellix::Wrap(size.error(), "stat paired video"));
  SetPairedVideo(v, event.path, *size);
  if (auto st = PutAsset(**store, event.asset_id, v); !st) return pellix::Fail(pellix::Wrap(st.error(), "put asset"));
  log_->Info("media-asset paired video uploaded: id={} path={}", event.asset_id, event.path);
  return pellix::Ok();
}

// Needs both a non-empty id and one of the two known roles. The type attribute is not looked at
// here, whereas ReconcileAssetFile does check it.
std::optional<AssetIdentity> PhotoBackup::GetAssetIdentity(const std::string& path) {
  const std::string id = Attr(path, kAttrAssetID);
  if (id.empty()) return std::nullopt;
  const std::string role = Attr(path, kAttrAssetRole);
  if (role != kRoleStillPhoto && role != kRolePairedVideo) return std::nullopt;
  return AssetIdentity{.asset_id = id, .role = role};
}

// A failed lookup also becomes nullopt, so an empty result does not prove that the file has no
// asset. The role is the one on the file itself, not one taken from the record.
std::optional<AssetMatch> PhotoBackup::LookupAssetByPath(const std::string& pool_id, const std::string& path) {
  auto ident = GetAssetIdentity(path);
  if (!ident) return std::nullopt;
  auto asset = LookupAsset(pool_id, ident->asset_id);
  if (!asset) return std::nullopt;
  return AssetMatch{.asset = std::move(*asset), .role = ident->role};
}

// A read that may write: paths known to be gone are removed from the record and the repaired
// record is stored, which is why the asset lock is taken. A record left with no paths keeps its
// row; ReconcileAssetPool is what deletes it.
pellix::Result<Asset> PhotoBackup::LookupAsset(const std::string& pool_id, const std::string& asset_id) {
  auto store = db_.Open(lifetime_, pool_id);
  if (!store) return pellix::Fail(pellix::Wrap(store.error(), "open db"));
  auto lock = LockAsset(pool_id, asset_id);
  PX_ASSIGN_OR_RETURN(AssetValue v, GetAsset(**store, asset_id));
  bool changed = false;
  std::vector<AssetResource> kept;
  for (auto& r : v.resources) {
    auto e = Examine(r.path);
    if (e.error) {
      // A path whose state is unknown falls through to kept, so a folder that is unreadable for a
      // while does not cost the asset its video.
      log_->Warn("lazy repair: stat resource {} id={} role={}: {} (keeping)", r.path, asset_id, r.role, *e.error);
    } else if (!e.exists) {
      changed = true;
      continue;
    }
    kept.push_back(std::move(r));
  }
  v.resources = std::move(kept);
  if (!v.primary_path.empty()) {
    auto e = Examine(v.primary_path);
    if (e.error) {
      log_->Warn("lazy repair: stat primary {} id={}: {} (keeping)", v.primary_path, asset_id, *e.error);
    } else if (!e.exists) {
      v.primary_path.clear();
      changed = true;
    }
  }
  if (changed) {
    // A failed put is only logged. The caller still gets the repaired view, and the next lookup
    // finds the same paths gone and tries again.
    if (auto st = PutAsset(**store, asset_id, v); !st) log_->Warn("lazy repair: put {}: {}", asset_id, st.error());
  }
  // Stays empty when no paired video is left, which DeriveAssetState treats as absent.
  std::string video;
  for (const auto& r : v.resources) {
    if (r.role == kRolePairedVideo) {
      video = r.path;
      break;
    }
  }
  Asset a{.id = asset_id, .type = v.type, .primary_path = v.primary_path, .resources = v.resources};
  a.state = DeriveAssetState(v.primary_path, video);
  return a;
}

// Changes the record only; no file is moved here. The still gets new_path, and resources below its
// old folder are carried to the new one: with a still going from /d/P/a.HEIC to /d/Q/a.HEIC,
// /d/P/.livephoto/x/v.mov becomes /d/Q/.livephoto/x/v.mov.
pellix::Status PhotoBackup::OnStillMoved(const std::string& pool_id, const std::string& asset_id,
                                         const std::string& old_path, const std::string& new_path) {
  auto store = db_.Open(lifetime_, pool_id);
  if (!store) return pellix::Fail(pellix::Wrap(store.error(), "open db"));
  auto lock = LockAsset(pool_id, asset_id);
  auto v = GetAsset(**store, asset_id);
  if (!v) return pellix::Fail(pellix::Wrap(v.error(), "get asset"));
  // The trailing slash makes the match end at a folder boundary, so a still in /d/P does not drag
  // along a resource in /d/P2.
  const std::string prefix = ParentDir(old_path) + "/";
  const std::string folder = ParentDir(new_path);
  for (auto& r : v->resources) {
    if (r.path.starts_with(prefix)) r.path = folder + "/" + r.path.substr(prefix.size());
  }
  v->primary_path = new_path;
  if (auto st = PutAsset(**store, asset_id, *v); !st) return pellix::Fail(pellix::Wrap(st.error(), "put asset"));
  log_->Info("media-asset still moved: id={} {} -> {}", asset_id, old_path, new_path);
  return pellix::Ok();
}

// Sets the still's path alone. Resources keep theirs, unlike in OnStillMoved. An asset without a
// record is an error in both.
pellix::Status PhotoBackup::UpdateStillPrimaryPath(const std::string& pool_id, const std::string& asset_id,
                                                   const std::string& new_path) {
  auto store = db_.Open(lifetime_, pool_id);
  if (!store) return pellix::Fail(pellix::Wrap(store.error(), "open db"));
  auto lock = LockAsset(pool_id, asset_id);
  auto v = GetAsset(**store, asset_id);
  if (!v) return pellix::Fail(pellix::Wrap(v.error(), "get asset"));
  v->primary_path = new_path;
  if (auto st = PutAsset(**store, asset_id, *v); !st) return pellix::Fail(pellix::Wrap(st.error(), "put asset"));
  log_->Info("media-asset still primary path updated: id={} -> {}", asset_id, new_path);
  return pellix::Ok();
}

// Removes the companions and then the row; the still itself is not touched. The row goes last
// because it holds the companions' paths: if its deletion fails, a repeated call can still find
// them. A missing record is success, so calling this twice does no harm.
pellix::Status PhotoBackup::OnStillDeleted(const std::string& pool_id, const std::string& asset_id) {
  auto store = db_.Open(lifetime_, pool_id);
  if (!store) return pellix::Fail(pellix::Wrap(store.error(), "open db"));
  auto lock = LockAsset(pool_id, asset_id);
  auto v = GetAsset(**store, asset_id);
  if (!v && pellix::Is(v.error(), kMediaAssetNotFound)) return pellix::Ok();
  if (!v) return pellix::Fail(pellix::Wrap(v.error(), "get asset"));
  for (const auto& r : v->resources) {
    // A companion that has already gone is fine, and another failure is logged without stopping
    // the loop or keeping the row.
    if (::unlink(r.path.c_str()) != 0 && errno != ENOENT)
      log_->Warn("remove companion {}: {}", r.path, std::strerror(errno));
    (void)RemoveIfEmptyDir(ParentDir(r.path));  // a folder that still holds something stays
  }
  if (auto st = (*store)->Update([&](Txn& txn) { return txn.Delete(AssetKey(asset_id)); }); !st)
    return pellix::Fail(pellix::Wrap(st.error(), "delete asset row"));
  log_->Info("media-asset still deleted: id={}", asset_id);
  return pellix::Ok();
}

// Rebuilds one member of a record from the attributes on its file. A file without an id is an
// ordinary file and gives Ok, while an id with an unsupported type or role is an error. The type
// is tested first, so it is the one reported when both are wrong.
pellix::Status PhotoBackup::ReconcileAssetFile(const std::string& pool_id, const std::string& path) {
  const std::string id = Attr(path, kAttrAssetID);
  if (id.empty()) return pellix::Ok();
  const std::string type = Attr(path, kAttrAssetType);
  if (type != kAssetTypeLivePhoto)
    return pellix::Fail(pellix::Error(fmt::format("reconcile {}: unsupported media-asset type {:?}", path, type)));
  const std::string role = Attr(path, kAttrAssetRole);
  if (role != kRoleStillPhoto && role != kRolePairedVideo)
    return pellix::Fail(pellix::Error(fmt::format("reconcile {}: unknown role {:?}", path, role)));
  auto store = db_.Open(lifetime_, pool_id);
  if (!store) return pellix::Fail(pellix::Wrap(store.error(), "open db"));
  PX_ASSIGN_OR_RETURN(AssetValue v, GetOrNew(**store, id));
  if (role == kRoleStillPhoto) {
    v.primary_path = path;
  } else {
    auto size = AssetFileSize(path);
    if (!size) return pellix::Fail(pellix::Wrapf(size.error(), "stat paired video for reconcile {}", path));
    SetPairedVideo(v, path, *size);
  }
  if (auto st = PutAsset(**store, id, v); !st) return pellix::Fail(pellix::Wrap(st.error(), "put asset"));
  return pellix::Ok();
}

// Works in two phases: a read-only scan collects the rows to change, then each change is written
// in a step of its own after the scan has ended.
pellix::Status PhotoBackup::ReconcileAssetPool(const std::string& pool_id) {
  auto store = db_.Open(lifetime_, pool_id);
  if (!store) return pellix::Fail(pellix::Wrap(store.error(), "open db"));
  std::vector<std::pair<std::string, AssetValue>> updates;
  std::vector<std::string> deletes;
  auto walked = (*store)->View([&](Txn& txn) {
    return txn.Scan(kAssetPrefix, "", [&](std::string_view key, std::string_view value) {
      const std::string id(key.substr(kAssetPrefix.size()));
      auto v = DecodeAsset(value);
      if (!v) {
        // A row that cannot be decoded is logged and left as it is, neither updated nor deleted.
        log_->Warn("reconcile: unmarshal {}: {}", id, v.error());
        return true;
      }
      bool alive = false;
      if (!v->primary_path.empty()) {
        auto e = Examine(v->primary_path);
        if (e.error) log_->Warn("reconcile: stat primary {} id={}: {} (keeping)", v->primary_path, id, *e.error);
        alive = e.exists || e.error.has_value();
      }
      bool dropped = false;
      std::vector<AssetResource> kept;
      for (auto& r : v->resources) {
        auto e = Examine(r.path);
        if (e.error) {
          log_->Warn("reconcile: stat resource {} id={} role={}: {} (keeping)", r.path, id, r.role, *e.error);
        } else if (!e.exists) {
          dropped = true;
          continue;
        }
        kept.push_back(std::move(r));
      }
      // The row goes only when the still is unset or known to be gone and no resource was kept.
      // One path in an unknown state is enough to save it.
      if (!alive && kept.empty()) {
        deletes.push_back(id);
      } else if (dropped || (!v->primary_path.empty() && !alive)) {
        // Reached only when something was really lost, so an intact row causes no write. The
        // primary path is cleared only if the still is gone; a dropped video leaves it in place.
        if (!alive) v->primary_path.clear();
        v->resources = std::move(kept);
        updates.emplace_back(id, std::move(*v));
      }
      return true;
    });
  });
  if (!walked) return pellix::Fail(pellix::Wrap(walked.error(), "iterate asset rows"));
  for (const auto& [id, v] : updates) {
    // One failed write does not stop the others or change the Ok result. The totals logged below
    // count the rows chosen, not the writes that succeeded.
    if (auto st = PutAsset(**store, id, v); !st) log_->Warn("reconcile: put {}: {}", id, st.error());
  }
  for (const auto& id : deletes) {
    if (auto st = (*store)->Update([&](Txn& txn) { return txn.Delete(AssetKey(id)); }); !st)
      log_->Warn("reconcile: delete {}: {}", id, st.error());
  }
  log_->Info("media-asset reconcile pool={}: {} updates, {} deletes", pool_id, updates.size(), deletes.size());
  return pellix::Ok();
}

// The pool is part of the key, so equal asset ids in two pools do not block each other. Keep the
// returned Held in a named local: a discarded one would end the lock at once.
pellix::thread::KeyLocks::Held PhotoBackup::LockAsset(const std::string& pool_id, const std::string& asset_id) {
  return asset_locks_.Lock(pool_id + ":" + asset_id);
}

}  // namespace tavix::photobackup
