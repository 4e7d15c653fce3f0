#include "internal/encryption/system/base.h"

#include <utility>

#include <fmt/format.h>

#include "internal/model/shared_drive.h"

namespace tavix::encryption::system {

std::string_view PhaseName(Phase p) {
  switch (p) {
    case Phase::kUnknown: return "unknown";
    case Phase::kPreparing: return "preparing";
    case Phase::kEncrypting: return "encrypting";
    case Phase::kEncrypted: return "encrypted";
    case Phase::kDecryptPreparing: return "decrypt-preparing";
    case Phase::kDecrypting: return "decrypting";
    case Phase::kDecrypted: return "decrypted";
  }
  return "";
}

std::string_view StatusOf(Phase p) {
  switch (p) {
    case Phase::kUnknown: return model::kEncryptionUnknown;
    case Phase::kPreparing:
    case Phase::kEncrypting: return model::kEncryptionEncrypting;
    case Phase::kEncrypted: return model::kEncryptionEncrypted;
    case Phase::kDecryptPreparing:
    case Phase::kDecrypting: return model::kEncryptionDecrypting;
    case Phase::kDecrypted: return model::kEncryptionUnencrypted;
  }
  return "";
}

LockOption WithLockStoragePoolDrives(std::string pool_id) {
  return [pool_id = std::move(pool_id)](LockConfig& c) { c.storage_pool_id = pool_id; };
}
LockOption WithLockDrives(std::vector<std::string> paths) {
  return [paths = std::move(paths)](LockConfig& c) { c.drive_paths = paths; };
}
LockOption WithLockSnapshots(std::vector<std::string> paths) {
  return
      [paths = std::move(paths)](LockConfig& c) { c.snapshot_paths.insert(c.snapshot_paths.end(), paths.begin(), paths.end()); };
}

UnlockOption WithUnlockStoragePoolDrives(std::string pool_id) {
  return [pool_id = std::move(pool_id)](UnlockConfig& c) { c.storage_pool_id = pool_id; };
}
UnlockOption WithUnlockDrives(std::vector<std::string> paths) {
  return [paths = std::move(paths)](UnlockConfig& c) { c.drive_paths = paths; };
}
UnlockOption WithUnlockSnapshots(std::vector<std::string> paths) {
  return [paths = std::move(paths)](UnlockConfig& c) {
    c.snapshot_paths.insert(c.snapshot_paths.end(), paths.begin(), paths.end());
  };
}
UnlockOption WithUnlockProgress(UnlockProgressChannel ch) {
  return [ch = std::move(ch)](UnlockConfig& c) { c.progress = ch; };
}

CheckOption WithCheckStat(StatFn fn) {
  return [fn = std::move(fn)](CheckConfig& c) { c.stat = fn; };
}

pellix::Error CopyError(const std::string& src, const std::string& dst, const std::string& output, const pellix::Error& cause) {
  return pellix::WithDetail(pellix::Wrapf(cause, "copy {} to {}: {}, err", src, dst, output),
                            CopyFailure{.src_path = src, .dst_path = dst, .output = output});
}

}  // namespace tavix::encryption::system
