// Checksums of files: the upload checksum (CRC-32) and the index hash (XXH64), cached
// with the file's time and size in its file-info attribute.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/photobackup/attrs.h"
#include "internal/photobackup/internal.h"
#include "pellix/fileio/beneath.h"
#include "internal/photobackup/xxh64.h"
#include "pellix/fileio/fd.h"

namespace tavix::photobackup {

namespace {

// What one pass over a file yields. The time and size belong to the same open file as the hashes,
// and crc32 stays 0 when the caller did not ask for it.
struct Digests {
  std::uint64_t xxh64 = 0;
  std::uint32_t crc32 = 0;
  std::int64_t mtime = 0;
  std::int64_t size = 0;
};

// Reads the file once, opened beneath its drive: a link as the file, or one on the way
// that leaves the drive, is no file of the backup, and nothing but a regular file is read
// (a pipe never blocks the open).
pellix::Result<Digests> HashFile(const std::string& path, bool with_crc) {
  auto opened = OpenInDrive(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!opened) {
    const auto& err = opened.error();
    // A refused link gets the same answer as a folder or a pipe, so callers have one error to test
    // for. Other open errors pass through unchanged.
    if (pellix::Is(err, pellix::fileio::kLinkRefused) || pellix::Is(err, pellix::fileio::kOutsideRoot)) {
      return pellix::Fail(kNotAFile);
    }
    return pellix::Fail(std::move(opened).error());
  }
  pellix::fileio::UniqueFd owned = std::move(*opened);
  const int fd = owned.get();
  struct stat st{};
  // Asking the descriptor and not the path ties type, time and size to the very file that is read,
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return pellix::Failf("stat {}: {}", path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return pellix::Fail(kNotAFile);
  XXH64 h;
  uLong crc = crc32(0L, Z_NULL, 0);
  // One buffer of 1 MiB (1 << 20 bytes) is reused, so memory does not grow with the file, and each
  // count fits zlib's uInt.
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A read interrupted by a signal has transferred nothing, so it is simply repeated.
      if (errno == EINTR) continue;
      return pellix::Failf("read {}: {}", path, std::strerror(errno));
    }
    if (n == 0) break;
    h.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    if (with_crc) crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(n));
  }
  Digests d;
  d.xxh64 = h.Digest();
  d.crc32 = static_cast<std::uint32_t>(crc);
  // Taken before the read. If a write during hashing moves the whole second or the size, the
  // stored pair no longer matches and GetOrUpdateFileHash hashes again.
  d.mtime = st.st_mtim.tv_sec;
  d.size = st.st_size;
  return d;
}

// Pads with zeros to the fixed width of the file-info hash: 0xab becomes "00000000000000ab".
std::string Hex16(std::uint64_t v) { return fmt::format("{:016x}", v); }

}  // namespace

// After shutdown has begun this succeeds without writing, so a time cut short is not stored and
// the attribute stays as it was.
pellix::Status PhotoBackup::StoreCreateTime(const std::string& path, CreateTime t) {
  // Shutdown cuts the tools short: what they said then is no answer about the file.
  if (lifetime_.Done()) return pellix::Ok();
  return WriteCreateTime(path, t);
}

// Computes both hashes in one read, so a later scan can use the stored index hash. Failing to
// store it is only logged, because the checksum asked for is already known; 0x1f is returned as
// "0000001f".
pellix::Result<std::string> PhotoBackup::UploadChecksum(const std::string& path) {
  PX_ASSIGN_OR_RETURN(auto d, HashFile(path, true));
  if (auto st = WriteFileHashInfo(path, {Hex16(d.xxh64), d.mtime, d.size}); !st) {
    log_->Error("failed to write file hash to file {}: {}", path, st.error());
  }
  return fmt::format("{:08x}", d.crc32);
}

// Here the stored value is the result, so a failed write is returned as an error, unlike in
// UploadChecksum.
pellix::Result<std::string> PhotoBackup::WriteFileHash(const std::string& path) {
  PX_ASSIGN_OR_RETURN(auto d, HashFile(path, false));
  return WriteFileHashInfo(path, {Hex16(d.xxh64), d.mtime, d.size});
}

// The hash comes first: if it fails, the media tools are not run. A create time that cannot be
// stored does not spoil the hash.
pellix::Result<std::string> PhotoBackup::UpdateFileHash(const std::string& path) {
  PX_ASSIGN_OR_RETURN(auto value, WriteFileHash(path));
  CreateTime t = MediaCreationTime(lifetime_, path, nullptr);
  if (auto st = StoreCreateTime(path, t); !st) log_->Error("failed to write create time to file {}: {}", path, st.error());
  return value;
}

// Reports what the attributes hold and has no error result; a field that cannot be read keeps its
// default. A missing hash or time is not computed, but a time in the legacy form is worked out
// again and stored.
PhotoXattrs PhotoBackup::GetFilePhotoXattrs(const std::string& path) {
  PhotoXattrs out;
  if (auto v = GetAttr(path, kAttrFileInfo)) {
    if (auto info = ParseFileHashInfo(*v)) out.hash = info->hash;
  }
  auto t = ReadCreateTime(path);
  if (!t && pellix::Is(t.error(), kLegacyCreateTime)) {
    CreateTime fresh = MediaCreationTime(lifetime_, path, nullptr);
    if (auto st = StoreCreateTime(path, fresh); !st) {
      log_->Warn("get file photo xattrs: upgrade create time {}: {}", path, st.error());
    }
    out.create_time = fresh;
  } else if (t) {
    out.create_time = *t;
  }
  return out;
}

// Returns the cached hash while the caller's mtime and size match the stored ones, and otherwise
// hashes the file again. The create time is handled separately, so one can be renewed without the
// other.
pellix::Result<HashedFile> PhotoBackup::GetOrUpdateFileHash(const std::string& path, std::int64_t mtime,
                                                            std::int64_t size, ScanStats* stats) {
  std::optional<FileHashInfo> info;
  auto value = GetAttr(path, kAttrFileInfo);
  // Only a missing attribute means "not hashed yet". Other read errors end the call before the
  // file is read.
  if (!value && !pellix::Is(value.error(), pellix::kNotFound)) {
    return pellix::Failf("get xattr of file {}: {}", path, value.error());
  }
  if (value) {
    auto parsed = ParseFileHashInfo(*value);
    if (!parsed) {
      // A difference of one second in either direction counts, so a file replaced by an older copy
      // is noticed too: stored 100 against 99 or 101 is a change, as is any other size.
      log_->Error("get or update file hash: failed to parse photo backup file hash of file {}: {}; updating file hash",
                  path, parsed.error());
    } else if (parsed->mtime - mtime >= 1 || mtime - parsed->mtime >= 1 || parsed->size != size) {
      log_->Info("get or update file hash: file {} modified; updating file hash", path);
    } else {
      info = *parsed;
    }
  }
  if (!info) {
    auto fresh = UpdateFileHash(path);
    if (!fresh) return pellix::Failf("update photo backup file hash of file {}: {}", path, fresh.error());
    auto parsed = ParseFileHashInfo(*fresh);
    if (!parsed) return pellix::Failf("parse photo backup file hash of file {} after update: {}", path, parsed.error());
    info = *parsed;
  }
  // After an update these are the values found while hashing, which may be newer than the mtime
  // and size passed in.
  HashedFile out{.hash = info->hash, .mtime = info->mtime, .size = info->size};
  auto t = ReadCreateTime(path);
  // A stored "0" reads as the epoch and counts as an answer, so a file without a known date does
  // not run the media tools on each scan.
  if (t) {
    out.create_time = *t;
  } else {
    // A missing or legacy value is expected and not logged. Every failed read, logged or not,
    // leads to a new computation.
    if (!pellix::Is(t.error(), pellix::kNotFound) && !pellix::Is(t.error(), kLegacyCreateTime)) {
      log_->Error("get or update file hash: failed to read create time of file {}: {}", path, t.error());
    }
    out.create_time = MediaCreationTime(lifetime_, path, stats);
    if (auto st = StoreCreateTime(path, out.create_time); !st) {
      log_->Error("get or update file hash: failed to write create time of file {}: {}", path, st.error());
    }
  }
  return out;
}

}  // namespace tavix::photobackup
