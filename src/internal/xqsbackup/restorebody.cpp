/*
 * Puts file bodies and symbolic links at their destinations, working on a name inside an open
 * folder descriptor instead of on a full path. Each entry point splits the destination with
 * PlaceBelow and opens its folder with OpenParent. File bodies then pass through InstallAt, which
 * lets a step fill a temporary file and renames it only after the step and the flush succeed; for
 * RestoreFile that step is DownloadBlobToTarget. Metadata is applied last, through the same folder
 * descriptor.
 */
#include "internal/xqsbackup/restorebody.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "internal/xqsbackup/meta.h"
#include "internal/xqsbackup/writer.h"
#include "pellix/fileio/beneath.h"
#include "pellix/fileio/fd.h"
#include "pellix/fileio/fileio.h"
#include "pellix/path/path.h"
#include "pellix/strconv/strconv.h"

namespace tavix::xqsbackup {

namespace {

using pellix::fileio::UniqueFd;

// The destination split into its folder relative to the landing directory and its last
// element; a destination that is not strictly below the landing directory is refused.
struct Placement {
  std::string parent_rel;  // "." for the landing directory itself
  // Holds no slash, so the calls that use it act directly in the opened folder.
  std::string leaf;
};

// Works on the cleaned text only and touches no disk. With landing "/r/x", the destination
// "/r/x/a/b" gives parent "a" and leaf "b", and "/r/x/b" gives "." and "b".
pellix::Result<Placement> PlaceBelow(const std::string& landing, const std::string& destination) {
  const std::string root = pellix::path::Clean(landing);
  const std::string dest = pellix::path::Clean(destination);
  // The trailing slash keeps "/r/xy" from counting as below "/r/x". The root directory already
  // ends in one.
  const std::string prefix = root == "/" ? root : root + "/";
  // The size check matters for landing "/", where the destination "/" does start with the prefix
  // but leaves no name.
  if (!dest.starts_with(prefix) || dest.size() == prefix.size()) {
    return pellix::Fail(pellix::Error(pellix::fileio::kOutsideRoot,
                                      fmt::format("target {} escapes root {}", pellix::strconv::Quote(destination),
                                                  pellix::strconv::Quote(landing))));
  }
  const std::string rel = dest.substr(prefix.size());
  const auto slash = rel.rfind('/');
  if (slash == std::string::npos) return Placement{".", rel};
  return Placement{rel.substr(0, slash), rel.substr(slash + 1)};
}

// Opens (and with `create`, makes with 0755) the destination's folder beneath the
// landing directory, passing no link on the way.
pellix::Result<UniqueFd> OpenParent(const BodyRestorer* env, const std::string& landing, const Placement& place,
                                    bool create) {
  // A null env or an empty open_landing opens the landing directory by its path.
  PX_ASSIGN_OR_RETURN(UniqueFd root, env != nullptr && env->open_landing ? env->open_landing(landing)
                                                                         : pellix::fileio::OpenRoot(landing));
  if (create) {
    // There is nothing to create for the landing directory itself, so its own descriptor is handed
    // on.
    if (place.parent_rel == ".") return root;
    return pellix::fileio::MkdirAllBeneath(root.get(), place.parent_rel, 0755);
  }
  return pellix::fileio::OpenDirBeneath(root.get(), place.parent_rel, pellix::fileio::Links::kNone);
}

// Whether anything (a link included, never followed) is at the destination.
bool ExistsAt(const BodyRestorer& env, const std::string& landing, const Placement& place) {
  // A folder that cannot be opened counts as nothing there. RestoreFile then goes on to open it
  // with create set, and that call reports the real error.
  auto parent = OpenParent(&env, landing, place, false);
  if (!parent) return false;
  struct stat st{};
  return ::fstatat(parent->get(), place.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

pellix::Result<std::string> TempName() {
  std::array<unsigned char, 12> bytes{};
  std::size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so the loop continues from what
  // it already has.
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pellix::Fail(pellix::Wrap(SysError(errno), "rand tempname"));
    }
    got += static_cast<std::size_t>(n);
  }
  std::string name(kRestoreTempPrefix);
  // Two digits per byte keep the length fixed: 0x0a becomes "0a", and 12 bytes give 24 digits.
  for (unsigned char b : bytes) name += fmt::format("{:02x}", b);
  return name;
}

// The installation into the open folder `dir` under `leaf`.
pellix::Status InstallAt(int dir, const std::string& leaf, const DownloadStep& step) {
  PX_ASSIGN_OR_RETURN(const std::string tmp, TempName());
  // O_EXCL makes a name already in use an error instead of writing into that file. Creating it in
  // the destination's folder keeps the later rename within one directory.
  UniqueFd file(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return pellix::Fail(pellix::Wrap(SysError(errno), "openat tempfile"));
  // Serves the failures up to and including the rename, while the temporary name still exists.
  auto fail = [&](pellix::Error err) -> pellix::Status {
    file.Reset();
    ::unlinkat(dir, tmp.c_str(), 0);
    return pellix::Fail(std::move(err));
  };
  if (auto st = step(file.get()); !st) return fail(st.error());
  // The contents are flushed before the rename, so that after a crash the final name does not
  // stand for data that was never written out.
  if (::fsync(file.get()) != 0) return fail(pellix::Wrap(SysError(errno), "sync tempfile"));
  // Release gives up ownership first, so neither fail nor the destructor closes the same
  // descriptor number again.
  if (::close(file.Release()) != 0) return fail(pellix::Wrap(SysError(errno), "close tempfile"));
  if (::renameat(dir, tmp.c_str(), dir, leaf.c_str()) != 0) return fail(pellix::Wrap(SysError(errno), "renameat"));
  // Makes the rename itself durable. The temporary name is gone by now, so fail has nothing to
  // remove.
  if (::fsync(dir) != 0) return pellix::Fail(pellix::Wrap(SysError(errno), "fsync parent"));
  return pellix::Ok();
}

// Streams the whole object into `fd`, starting over (file, credit and hash) each time the
// store hands over a new stream, and checks the bytes against `sha_hex` at the end.
pellix::Status DownloadBlobToTarget(const pellix::Context& ctx, xqs::CloudStorage& store, const std::string& key,
                                    const std::string& sha_hex, FileCredit* credit, int fd) {
  // Lives outside consume because the store may call consume more than once; the digest describes
  // the last stream only.
  Sha256Stream hash;
  auto consume = [&](xqs::Reader& content) -> pellix::Status {
    if (credit != nullptr) credit->Reset();
    // Truncating does not move the file offset. Without the seek, a second stream would start
    // writing where the first one stopped and leave a gap of zeros before it.
    if (::ftruncate(fd, 0) != 0) return pellix::Fail(pellix::Wrap(SysError(errno), "truncate tempfile"));
    if (::lseek(fd, 0, SEEK_SET) != 0) return pellix::Fail(pellix::Wrap(SysError(errno), "rewind tempfile"));
    hash.Reset();
    std::array<std::byte, 64 * 1024> buf{};
    for (;;) {
      // Checked before every read, so cancellation takes effect within one buffer of at most 64
      // KiB.
      if (ctx.Done()) return pellix::Fail(ctx.Err());
      PX_ASSIGN_OR_RETURN(const std::size_t n, content.Read(buf));
      // A stream that ends early looks like a normal end here; the hash comparison after the
      // download catches it.
      if (n == 0) return pellix::Ok();
      const std::string_view chunk(reinterpret_cast<const char*>(buf.data()), n);
      if (auto st = pellix::fileio::WriteAll(fd, chunk); !st) return pellix::Fail(pellix::Wrap(st.error(), "write tempfile"));
      hash.Update(chunk);
      if (credit != nullptr) credit->Write(static_cast<std::int64_t>(n));
    }
  };
  if (auto st = store.DownloadTo(ctx, key, consume); !st) return st;
  if (const std::string got = hash.HexDigest(); got != sha_hex) return pellix::Fail(BlobHashMismatch(key, sha_hex, got));
  return pellix::Ok();
}

}  // namespace

// Unlike RestoreFile, this creates no folders: the destination's folder must already exist.
pellix::Status StreamCloudBlobToTarget(const std::string& landing, const std::string& destination,
                                       const DownloadStep& step) {
  auto place = PlaceBelow(landing, destination);
  if (!place) return pellix::Fail(pellix::Wrap(place.error(), "open parent"));
  auto dir = OpenParent(nullptr, landing, *place, false);
  if (!dir) return pellix::Fail(pellix::Wrap(dir.error(), "open parent"));
  return InstallAt(dir->get(), place->leaf, step);
}

pellix::Result<bool> RestoreFile(const pellix::Context& ctx, const BodyRestorer& env, const std::string& landing,
                                 const std::string& destination, const TreeNode& meta, FileCredit* credit,
                                 const Uuid& drive_id, std::string_view /*in_drive_path*/, const TreeNode& stored) {
  auto place = PlaceBelow(landing, destination);
  if (!place) return pellix::Fail(pellix::Wrap(place.error(), "mkdir parent"));
  // Decided before the content reference is decoded, so a skipped file needs neither a valid
  // reference nor a store.
  if (env.skip_existing && ExistsAt(env, landing, *place)) return false;
  auto sha = DecodeShaRef(stored.content);
  if (!sha) return pellix::Fail(pellix::Wrap(sha.error(), "decode content sha"));
  PX_ASSIGN_OR_RETURN(const std::string key, BlobKey(*sha, env.task_id));
  auto dir = OpenParent(&env, landing, *place, true);
  if (!dir) return pellix::Fail(pellix::Wrap(dir.error(), "mkdir parent"));
  if (env.store == nullptr) return pellix::Fail(pellix::Wrapf(pellix::Error(kErrCloudStorageNotConfigured), "download {}", key));
  auto installed = InstallAt(dir->get(), place->leaf, [&](int fd) {
    return DownloadBlobToTarget(ctx, *env.store, key, *sha, credit, fd);
  });
  if (!installed) return pellix::Fail(pellix::Wrapf(installed.error(), "download {}", key));
  // The file is already installed, so a failure here changes only whether a warning is recorded;
  // the result stays true.
  if (auto st = ApplyFileMetaAt(dir->get(), place->leaf, meta); !st && env.record_warning) {
    env.record_warning(destination, kFileMetaWarning, pellix::Wrap(st.error(), "apply meta"), drive_id);
  }
  return true;
}

pellix::Status RestoreSymlink(const BodyRestorer& env, const std::string& landing, const std::string& destination,
                              const TreeNode& meta, const Uuid& drive_id, const TreeNode& stored) {
  auto place = PlaceBelow(landing, destination);
  if (!place) return pellix::Fail(pellix::Wrap(place.error(), "mkdir parent"));
  auto dir = OpenParent(&env, landing, *place, true);
  if (!dir) return pellix::Fail(pellix::Wrap(dir.error(), "mkdir parent"));
  const int pfd = dir->get();
  // Returns the error number by value, so later calls that change errno cannot disturb it.
  auto link = [&]() {
    int rc = 0;
    do {
      rc = ::symlinkat(stored.target.c_str(), pfd, place->leaf.c_str());
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
  };
  auto link_error = [&](int err) {
    return pellix::Fail(pellix::Wrapf(SysError(err), "symlink: symlink {} {}", stored.target, destination));
  };
  // Tries to create the link first and reacts to EEXIST, which leaves no gap between a check and
  // the creation.
  int err = link();
  if (err == EEXIST) {
    // Returns before the metadata step, so the entry that was kept also keeps its owner and times.
    if (env.skip_existing) return pellix::Ok();
    if (::unlinkat(pfd, place->leaf.c_str(), 0) != 0) {
      const int first = errno;
      // A folder refuses plain unlinking with EISDIR or EPERM, so it is retried as a folder
      // removal, which succeeds only on an empty one.
      if ((first != EISDIR && first != EPERM) || ::unlinkat(pfd, place->leaf.c_str(), AT_REMOVEDIR) != 0) {
        // Reports the second attempt's error if there was one: EISDIR followed by ENOTEMPTY
        // reports ENOTEMPTY, while EACCES on the first attempt is reported itself.
        return pellix::Fail(pellix::Wrapf(SysError(first == EISDIR || first == EPERM ? errno : first),
                                          "remove existing symlink: remove {}", destination));
      }
    }
    // Tried once more only; if the name has been taken again, the EEXIST is returned as a link
    // error.
    err = link();
  }
  if (err != 0) return link_error(err);
  if (auto st = ApplySymlinkMetaAt(pfd, place->leaf, meta); !st && env.record_warning) {
    env.record_warning(destination, kSymlinkMetaWarning, pellix::Wrap(st.error(), "apply symlink meta"), drive_id);
  }
  return pellix::Ok();
}

}  // namespace tavix::xqsbackup
