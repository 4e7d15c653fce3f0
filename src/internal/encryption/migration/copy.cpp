/*
 * Copies a regular file or symbolic link, checks the copy by checksum and turns failures into the
 * codes reported for them. CopyFile sends links to CopySymlink and everything else to
 * CopyFileWithSourceCRC32, which takes the CRC-32 while it streams; FileCRC32 then reads the
 * destination again by name. The caller's stat record is the reference: the source must match it
 * when opened and stay unchanged until the data is copied. Failed system calls travel as SysError
 * values, whose number HasSysErrno finds again inside wrapped and joined errors. A failed copy can
 * leave its destination behind, and removing it is up to the caller.
 */
#include "internal/encryption/migration/copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include <boost/crc.hpp>
#include <fmt/format.h>

#include "internal/encryption/migration/mode/opcenter.h"
#include "internal/encryption/system/utils.h"
#include "pellix/fileio/fileio.h"
#include "pkg/osext/classify.h"

namespace tavix::encryption::migration {
namespace {

constexpr const char* kNTACL = "security.NTACL";
constexpr std::size_t kBufSize = 1 << 20;

// Calls f again while it fails with EINTR. It fits calls that return 0 or an error; a byte count
// from read would look like a failure, so the read loops here test EINTR themselves.
template <typename F>
int Retry(F f) {
  int rc = 0;
  do {
    rc = f();
  } while (rc != 0 && errno == EINTR);
  return rc;
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether the open source is still the file that was listed, unchanged.
bool Unchanged(const struct stat& listed, const struct stat& now) {
  // The change time is compared too, because a program can set the modification time back but not
  // the change time. The mode is left out, so a caller may pass a record with altered permission
  // bits, as MigrateFiles does.
  return listed.st_dev == now.st_dev && listed.st_ino == now.st_ino && listed.st_size == now.st_size &&
         SameTime(listed.st_mtim, now.st_mtim) && SameTime(listed.st_ctim, now.st_ctim);
}

// Streams src into dst, feeding the digest with what was read.
pellix::Status CopyData(int src, int dst, boost::crc_32_type& crc) {
  std::vector<char> buf(kBufSize);
  for (;;) {
    ssize_t n = ::read(src, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pellix::Fail(SysError("read", errno));
    if (n == 0) return pellix::Ok();
    // The digest takes the bytes before they are written, so it describes the source even if the
    // destination ends up different. After a short read just the first n bytes of the buffer are
    // valid.
    crc.process_bytes(buf.data(), static_cast<std::size_t>(n));
    PX_TRY(pellix::fileio::WriteAll(dst, std::string_view(buf.data(), static_cast<std::size_t>(n))));
  }
}

// Gives dst the NT ACL of src, when src has one.
pellix::Status CopyNTACL(int src, int dst, const std::string& dst_path) {
  // The first call has no buffer and asks for the size alone. If the attribute grows before the
  // second call, that call fails with ERANGE and so does the copy; if it shrinks, the resize below
  // cuts the value to what was read.
  ssize_t len = ::fgetxattr(src, kNTACL, nullptr, 0);
  if (len < 0) {
    if (errno == ENODATA || errno == ENOTSUP) return pellix::Ok();
    return pellix::Fail(SysError("read nt acl", errno));
  }
  std::string value(static_cast<std::size_t>(len), '\0');
  len = ::fgetxattr(src, kNTACL, value.data(), value.size());
  if (len < 0) return pellix::Fail(SysError("read nt acl", errno));
  value.resize(static_cast<std::size_t>(len));
  if (::fsetxattr(dst, kNTACL, value.data(), value.size(), 0) == 0) return pellix::Ok();
  if (errno != EPERM) return pellix::Fail(SysError("write nt acl", errno));
  // Without the right to write the attribute ourselves the privileged tool writes it.
  return system::SetXattrPrivileged(dst_path, kNTACL, value);
}

}  // namespace

pellix::Error SysError(std::string_view what, int number) {
  std::string text = fmt::format("{}: {}", what, std::strerror(number));
  // ENOENT also gets the not-found kind. The number is attached as detail in both cases, so
  // HasSysErrno can match it without reading the text.
  pellix::Error err = number == ENOENT ? pellix::Error(pellix::kNotFound, std::move(text)) : pellix::Error(std::move(text));
  return pellix::WithDetail(std::move(err), SysErrno{number});
}

bool HasSysErrno(const pellix::Error& err, int number) {
  // Follows the chain of causes and, at each link, descends into the errors joined there, since
  // one failed copy can join several. any_cast on a pointer gives null for a detail of another
  // type, so such details are passed over.
  for (const pellix::Error* e = &err; e != nullptr; e = e->cause()) {
    if (const std::any* d = e->detail()) {
      if (const auto* n = std::any_cast<SysErrno>(d); n != nullptr && n->number == number) return true;
    }
    for (const pellix::Error& j : e->joined()) {
      if (HasSysErrno(j, number)) return true;
    }
  }
  return false;
}

// Leading zeros are kept, so 0x1a2b becomes "00001a2b" and two checksums can be compared as text.
std::string ChecksumText(unsigned int crc) { return fmt::format("{:08x}", crc); }

pellix::Result<std::string> FileCRC32(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the type check below then
  // refuses it before a byte is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return pellix::Fail(pellix::Wrapf(SysError("open", errno), "checksum {}", path));
  boost::crc_32_type crc;
  std::vector<char> buf(kBufSize);
  pellix::Status st = pellix::Ok();
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    st = pellix::Fail(SysError("stat", errno));
  } else if (!S_ISREG(info.st_mode)) {
    st = pellix::Failf("not a file");
  }
  while (st) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) st = pellix::Fail(SysError("read", errno));
    // Both end of file and a failed read leave the loop here; `st` tells them apart once the
    // descriptor is closed.
    if (n <= 0) break;
    crc.process_bytes(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!st) return pellix::Fail(pellix::Wrapf(std::move(st).error(), "checksum {}", path));
  return ChecksumText(crc.checksum());
}

pellix::Status CopyFile(const struct stat& info, const std::string& src, const std::string& dst,
                        const std::function<void(int fd)>& after_data) {
  if (S_ISLNK(info.st_mode)) return CopySymlink(info, src, dst);
  PX_ASSIGN_OR_RETURN(const std::string src_crc, CopyFileWithSourceCRC32(info, src, dst, after_data));
  PX_ASSIGN_OR_RETURN(const std::string dst_crc, FileCRC32(dst));
  if (src_crc != dst_crc) return pellix::Fail(kErrChecksumNotMatch);
  return pellix::Ok();
}

pellix::Result<std::string> CopyFileWithSourceCRC32(const struct stat& info, const std::string& src,
                                                    const std::string& dst,
                                                    const std::function<void(int fd)>& after_data) {
  // O_NOFOLLOW: a link put in place of the listed file is refused, never read through.
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (in < 0) return pellix::Fail(pellix::Wrap(SysError("open", errno), "open src"));
  // Errors are collected instead of returned at once, so the descriptors are closed on each path
  // and a late failure of fsync or close is reported together with the first one.
  std::vector<pellix::Error> errs;
  boost::crc_32_type crc;
  struct stat before {};
  if (::fstat(in, &before) != 0) {
    errs.push_back(pellix::Wrap(SysError("stat", errno), "open src"));
  } else if (!S_ISREG(before.st_mode)) {
    errs.push_back(pellix::Errorf("open src: not a regular file"));
  } else if (!Unchanged(info, before)) {
    errs.push_back(pellix::Error(kErrSourceChanged));
  }
  int out = -1;
  if (errs.empty()) {
    // Made here and nowhere else: whatever already stands under the name (a file, a link
    // planted since the name was chosen) fails the copy instead of being written through.
    out = ::open(dst.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (out < 0) errs.push_back(pellix::Wrap(SysError("open", errno), "create dst"));
  }
  // Records a failed call and says whether to go on. It reads errno itself, so nothing that might
  // change errno may come between the call and this.
  auto step = [&](int rc, std::string_view what, std::string_view prefix) {
    if (rc != 0) errs.push_back(pellix::Wrap(SysError(what, errno), std::string(prefix)));
    return rc == 0;
  };
  if (out >= 0) {
    if (auto st = CopyData(in, out, crc); !st) {
      errs.push_back(pellix::Wrap(std::move(st).error(), "copy data"));
    } else {
      if (after_data) after_data(out);
      struct stat after {};
      // The source is examined again through the same descriptor: a write that landed during the
      // streaming shows in its size or times, and the possibly mixed copy is refused.
      if (::fstat(in, &after) != 0) {
        errs.push_back(pellix::Wrap(SysError("stat", errno), "copy data"));
      } else if (!Unchanged(before, after)) {
        errs.push_back(pellix::Error(kErrSourceChanged));
      }
    }
    if (errs.empty() && step(Retry([&] { return ::fchown(out, info.st_uid, static_cast<gid_t>(-1)); }), "chown", "chown") &&
        // After the owner: a change of owner clears the set-id bits.
        step(::fchmod(out, info.st_mode & 07777), "chmod", "chmod dst")) {
      if (auto st = CopyNTACL(in, out, dst); !st) errs.push_back(pellix::Wrap(std::move(st).error(), "copy nt acl"));
      // The time is set after the data, as each write would move it again. UTIME_OMIT leaves the
      // access time alone.
      const struct timespec times[2] = {{0, UTIME_OMIT}, info.st_mtim};
      if (errs.empty()) step(::futimens(out, times), "utimens", "set mtime on dst");
    }
    // Runs even after an earlier error on the destination. A write may be reported as failed as
    // late as fsync or close, so both results count.
    step(::fsync(out), "fsync", "sync");
    step(::close(out), "close", "close dst");
  }
  step(::close(in), "close", "close src");
  if (!errs.empty()) return pellix::Fail(pellix::Join(std::move(errs)));
  return ChecksumText(crc.checksum());
}

pellix::Status CopySymlink(const struct stat& info, const std::string& src, const std::string& dst) {
  // readlink cuts a long target without an error, so a result shorter than the buffer is what
  // proves it whole. The listed size is a first guess: 22 gives 278 bytes and 0 gives 256; a
  // target that fills the buffer doubles it for another try.
  std::string target(static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)) + 256, '\0');
  ssize_t n = 0;
  for (;;) {
    n = ::readlink(src.c_str(), target.data(), target.size());
    if (n < 0) return pellix::Fail(SysError("readlink " + src, errno));
    if (static_cast<std::size_t>(n) < target.size()) break;
    target.resize(target.size() * 2);
  }
  target.resize(static_cast<std::size_t>(n));
  if (Retry([&] { return ::symlink(target.c_str(), dst.c_str()); }) != 0) {
    return pellix::Fail(pellix::Wrap(SysError("symlink", errno), "copy simlink"));
  }
  if (Retry([&] { return ::lchown(dst.c_str(), info.st_uid, static_cast<gid_t>(-1)); }) != 0) {
    return pellix::Fail(pellix::Wrap(SysError("lchown", errno), "chown dst symlink"));
  }
  // Cuts a time to whole microseconds: 123456789 ns becomes 123456000 ns.
  auto micro = [](struct timespec t) {
    t.tv_nsec = t.tv_nsec / 1000 * 1000;
    return t;
  };
  const struct timespec times[2] = {micro(info.st_atim), micro(info.st_mtim)};
  if (::utimensat(AT_FDCWD, dst.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return pellix::Fail(pellix::Wrap(SysError("utimensat", errno), "update symlink timestamps"));
  }
  return pellix::Ok();
}

std::string ToErrorCode(const pellix::Error& err) {
  // Lack of space is tested first, so a joined error that holds it among other failures still gets
  // the capacity code.
  if (osext::IsNoSpaceLeftOnDevice(&err) || HasSysErrno(err, ENOSPC)) return std::string(kCodeInsufficientCapacity);
  if (pellix::Is(err, kErrMigratingAlready)) return std::string(kCodeMigratingAlready);
  if (pellix::Is(err, mode::kErrTakingSnapshot)) return std::string(kCodeDriveSnapshotInProgress);
  return std::string(kCodeUnknown);
}

bool IsInputOutputError(const pellix::Error& err) {
  std::string text = err.message();
  // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes,
  // hence the unsigned parameter.
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find("input/output error") != std::string::npos;
}

}  // namespace tavix::encryption::migration
