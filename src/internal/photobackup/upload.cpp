// Indexing uploaded files: their attributes, and, in a backup folder, their index entries
// committed together with the removal of their pending-index marker. Also the wait of a
// lookup for uploads still being indexed, and the devices' preferences.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "brevane/pkg/util/rfc3339.h"
#include "internal/photobackup/internal.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/strconv/strconv.h"

namespace tavix::photobackup {

namespace {

pellix::Status FsyncFile(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW makes it fail on a symlink.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return pellix::Failf("open {}: {}", path, std::strerror(errno));
  int rc = ::fsync(fd);
  // Saved at once, because close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return pellix::Failf("fsync {}: {}", path, std::strerror(err));
  return pellix::Ok();
}

}  // namespace

// When shutdown has begun or no task can be started, the upload is released from pending_ so that
// waiting lookups do not hang on it, and its indexing is left to the next start.
void PhotoBackup::OnFileUploadAsync(const fileupload::LandedUpload& upload) {
  auto left = [&] {
    pending_.Done(upload.upload_id);
    log_->Info("on file upload: shutting down, {} left for replay at next start", upload.final_path);
  };
  if (lifetime_.Done()) return left();
  // The upload is captured by copy, as the task may run after the caller's object is gone.
  if (auto st = Spawn("on file upload", [this, upload](const pellix::Context&) { IndexAndLog(upload); }); !st) {
    left();
  }
}

void PhotoBackup::IndexAndLog(const fileupload::LandedUpload& upload) {
  // Exceptions end here instead of leaving the task. The handlers call Done because a throw skips
  // the release that IndexUploadedFile does on its own error returns.
  try {
    auto st = IndexUploadedFile(upload);
    if (!st && pellix::Is(st.error(), kShuttingDownMarkerKept)) {
      log_->Info("on file upload: shutting down, {} left for replay at next start", upload.final_path);
    } else if (!st) {
      log_->Error("on file upload: failed to index {}: {}", upload.final_path, st.error());
    }
  } catch (const std::exception& e) {
    pending_.Done(upload.upload_id);
    log_->Error("on file upload: recovered from panic indexing {}: {}, left for replay at next start",
                upload.final_path, e.what());
  } catch (...) {
    pending_.Done(upload.upload_id);
    log_->Error("on file upload: recovered from panic indexing {}: unknown exception, left for replay at next start",
                upload.final_path);
  }
}

// Stores the attributes, registers the media asset and then commits the checksum. The error
// returns here release the upload from pending_; on success CommitUploadHash has already dealt
// with it.
pellix::Status PhotoBackup::IndexUploadedFile(const fileupload::LandedUpload& upload) {
  const std::string& path = upload.final_path;
  if (!upload.local_id.empty()) {
    if (auto st = SetAttr(path, kAttrClientLocalID, upload.local_id); !st) {
      pending_.Done(upload.upload_id);
      return pellix::Fail(pellix::Wrapf(st.error(), "set xattr {} of file {}", kAttrClientLocalID, path));
    }
  }
  std::optional<CreateTime> created;
  if (!upload.create_date.empty()) {
    // The date sent with the upload wins; the file's own metadata is read just when that date is
    // absent or cannot be parsed.
    if (auto t = brevane::util::ParseRFC3339(upload.create_date)) {
      created = *t;
    } else {
      log_->Warn("on file upload: unparseable photo-backup-create-date {} for {}, falling back to EXIF",
                 pellix::strconv::Quote(upload.create_date), path);
    }
  }
  if (!created) created = MediaCreationTime(lifetime_, path, nullptr);
  // A failed write is logged and no more, since the date still reaches the index through
  // CommitUploadHash.
  if (auto st = StoreCreateTime(path, *created); !st) {
    log_->Error("on file upload: failed to write create time to file {}: {}", path, st.error());
  }
  auto asset = IndexMediaAsset(upload);
  // A failed asset does not stop the checksum from being committed, but it is passed on so that
  // the marker stays for a replay. If both fail, the commit error is returned.
  auto st = CommitUploadHash(upload, !asset, *created);
  if (!st || !asset) {
    pending_.Done(upload.upload_id);
    return !st ? st : asset;
  }
  return pellix::Ok();
}

pellix::Status PhotoBackup::IndexMediaAsset(const fileupload::LandedUpload& upload) {
  // Uploads that are not part of a live photo have nothing to register and count as success, as
  // does a role that is neither still nor paired video.
  if (upload.asset_id.empty() || upload.asset_type != kAssetTypeLivePhoto) return pellix::Ok();
  auto srv = tvpath::ParseServicePath(upload.final_path);
  if (!srv) return pellix::Fail(pellix::Wrapf(srv.error(), "parse service path {} for media-asset", upload.final_path));
  const std::string pool = srv->first.StoragePoolID();
  if (upload.asset_role == kRoleStillPhoto) {
    if (auto st = OnStillUploaded({pool, upload.asset_id, upload.final_path}); !st) {
      return pellix::Fail(pellix::Wrapf(st.error(), "media-asset OnStillUploaded for {}", upload.final_path));
    }
  } else if (upload.asset_role == kRolePairedVideo) {
    if (auto st = OnPairedVideoUploaded({pool, upload.asset_id, upload.final_path}); !st) {
      return pellix::Fail(pellix::Wrapf(st.error(), "media-asset OnPairedVideoUploaded for {}", upload.final_path));
    }
  }
  return pellix::Ok();
}

pellix::Status PhotoBackup::CommitUploadHash(const fileupload::LandedUpload& upload, bool asset_failed,
                                             CreateTime create_time) {
  const std::string& path = upload.final_path;
  auto m = backup_paths_.Get(path);
  // The path lies in no registered backup folder, so there is no index entry to write and the
  // pending one is dropped.
  if (m.devices.empty()) {
    DropPendingIndex(upload.upload_id, path);
    return pellix::Ok();
  }
  std::optional<std::string> value;
  auto attr = GetAttr(path, kAttrFileInfo);
  if (!attr && !pellix::Is(attr.error(), pellix::kNotFound)) {
    return pellix::Fail(pellix::Wrapf(attr.error(), "read file-info xattr for {}", path));
  }
  if (attr) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return pellix::Failf("stat {}: {}", path, std::strerror(errno));
    auto info = ParseFileHashInfo(*attr);
    // A stored checksum is reused only while it still describes the file. If it was taken at size
    // 3 and the file now has 7 bytes, value stays empty and the file is hashed anew; an unreadable
    // attribute leads there too.
    if (info && info->mtime == st.st_mtim.tv_sec && info->size == st.st_size) value = *attr;
  }
  if (!value) {
    // Hashing can take long, so it is not begun during shutdown. IndexAndLog knows this error and
    // logs it as information.
    if (lifetime_.Done()) return pellix::Fail(kShuttingDownMarkerKept);
    auto fresh = WriteFileHash(path);
    if (!fresh) return pellix::Fail(pellix::Wrapf(fresh.error(), "hash {}", path));
    value = *fresh;
  }
  auto info = ParseFileHashInfo(*value);
  if (!info) return pellix::Fail(pellix::Wrapf(info.error(), "parse file-info xattr for {}", path));
  auto file = tvpath::ParseDriveFilePath(path);
  if (!file) return pellix::Fail(pellix::Wrapf(file.error(), "parse file path {}", path));
  const std::string pool = file->GetDrivePath()->GetServicePath().StoragePoolID();
  // A default CreateTime stands for an unknown date and is indexed as 0.
  const std::int64_t created =
      create_time == CreateTime{} ? 0
                                  : std::chrono::duration_cast<std::chrono::seconds>(create_time.time_since_epoch()).count();
  std::string indexed = path;
  // The index holds paths relative to the backup folder: with a folder ending in "/Pixel", the
  // file a.txt in it becomes "/a.txt".
  if (path.starts_with(m.folder)) indexed = path.substr(m.folder.size());
  // Flushed before the commit, so that after a power loss the index does not list a file whose
  // content never reached the disk. A failure is logged and the commit goes on.
  if (auto st = FsyncFile(path); !st) {
    log_->Warn("on file upload: failed to fsync {} before index commit: {}, continuing", path, st.error());
  }
  if (lifetime_.Done()) return pellix::Fail(kShuttingDownMarkerKept);
  // An empty upload id, passed when the asset failed, commits the entries without removing a
  // marker.
  if (auto st = db_.CommitUploadIndex(lifetime_, pool, m.user_id, m.devices, {info->mtime, info->size, created},
                                      indexed, info->hash, asset_failed ? std::string() : upload.upload_id);
      !st) {
    return pellix::Fail(pellix::Wrapf(st.error(), "commit index for {}", path));
  }
  // Released after the commit, so a lookup woken by it finds the new entries.
  pending_.Done(upload.upload_id);
  return pellix::Ok();
}

pellix::Status PhotoBackup::WaitForPendingHashes(const pellix::Context& ctx, const std::string& folder,
                                                 const std::string& device_id,
                                                 const std::function<pellix::Status()>& lookup,
                                                 const std::function<std::size_t()>& still_missing) {
  // Only uploads pending at this moment are waited for; later ones cannot prolong the call. With
  // none pending, the lookup runs once and the call returns.
  const auto waiters = pending_.Snapshot(folder);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    // Taken before the count and the lookup, so an upload that finishes in between still wakes the
    // wait below.
    auto changes = pending_.Changes(folder);
    std::size_t released = 0;
    for (const auto& w : waiters) {
      // Counts just the finished ones at the front. With three waiters and the second unfinished,
      // released is 1, and it equals the total only when all are done.
      if (!w->Released()) break;
      ++released;
    }
    // Runs after the count, so once all waiters were seen released, this lookup has had their
    // entries to find.
    PX_TRY(lookup());
    if (still_missing() == 0 || released == waiters.size()) return pellix::Ok();
    // The deadline covers the whole call, not one round. Running out of time is no error: the
    // caller keeps the result of the last lookup. A cancelled context returns its own error.
    if (!changes->WaitUntil(ctx, deadline)) {
      if (ctx.Done()) return ctx.Check();
      log_->Warn("quick query files: timed out waiting for pending indexing, device id {}, continuing", device_id);
      return pellix::Ok();
    }
  }
}

pellix::Result<DevicePreferences> PhotoBackup::GetDevicePreferences(const pellix::Context& ctx,
                                                                    const model::User& user,
                                                                    const std::string& device_id) {
  if (!user.applied_policy) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "no applied policy"));
  PX_ASSIGN_OR_RETURN(bool on, db_.GetDevicePreferences(ctx, UserID(user), PoolOf(user), device_id));
  return DevicePreferences{on};
}

pellix::Status PhotoBackup::SetDevicePreferences(const pellix::Context& ctx, const model::User& user,
                                                 const std::string& device_id, const DevicePreferences& prefs) {
  if (!user.applied_policy) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "no applied policy"));
  return db_.SetDevicePreferences(ctx, UserID(user), PoolOf(user), device_id, prefs.organize_enabled);
}

}  // namespace tavix::photobackup
