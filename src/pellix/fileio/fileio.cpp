/*
 * Reads, copies and atomically replaces files with plain POSIX calls, turning errno values into
 * errors that name the path or the call. WriteFileAtomicAt, WriteFileAtomic and CopyFile share one
 * route: ReplaceAt creates a temporary file, lets a callback fill it, syncs it and renames it over
 * the target. The callers that take a path get there through ReplacePath, which opens the parent
 * folder so that it can be synced after the rename.
 */
#include "pellix/fileio/fileio.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace pellix::fileio {
namespace {

// Only ENOENT is tagged kNotFound here, so that callers can test for it with Is.
Error SysError(std::string_view what, std::string_view path, int err) {
  if (err == ENOENT) return Error(kNotFound, fmt::format("{} {}: no such file or folder", what, path));
  return Errorf("{} {}: {}", what, path, std::strerror(err));
}

// "a/b" gives {"a", "b"}, "b" gives {".", "b"} and "/b" gives {"/", "b"}; a trailing slash leaves
// the name empty.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("write: {}", std::strerror(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

Result<std::string> ReadAll(int fd, std::size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("read: {}", std::strerror(errno));
    }
    if (n == 0) return out;
    // Checked before the append, so out never grows past the limit; input of exactly `limit` bytes
    // still passes.
    if (out.size() + static_cast<std::size_t>(n) > limit) return Failf("read: larger than {} bytes", limit);
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Result<std::string> ReadFile(const std::string& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(SysError("open", path, errno));
  auto data = ReadAll(fd.get(), limit);
  if (!data) return Fail(Wrap(data.error(), path));
  return data;
}

namespace {

// Fills a new temporary file next to `name` and renames it over `name`.
Status ReplaceAt(int dir, const std::string& name, mode_t mode, const std::function<Status(int)>& fill) {
  std::string tmp;
  UniqueFd fd;
  // Only a name already taken (EEXIST) is tried again, with a fresh random number; the ninth
  // clash, at attempt 8, gives up.
  for (int attempt = 0; !fd; ++attempt) {
    unsigned long long r = 0;
    if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) r ^= static_cast<unsigned long long>(::getpid()) + static_cast<unsigned>(attempt);
    // The temporary file stays in the folder of `name`, as a rename cannot cross file systems:
    // "a/conf" is written as "a/.conf.tmp" plus 16 hex digits.
    const auto slash = name.rfind('/');
    tmp = name.substr(0, slash == std::string::npos ? 0 : slash + 1) + "." +
          name.substr(slash == std::string::npos ? 0 : slash + 1) + fmt::format(".tmp{:016x}", r);
    fd.Reset(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd && (errno != EEXIST || attempt >= 8)) return Fail(SysError("create", tmp, errno));
  }
  // Removes the temporary file on every failure after its creation; the error is built before the
  // unlink can change errno.
  auto fail = [&](Error err) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return Fail(std::move(err));
  };
  // The umask may have cut the mode given to openat; fchmod sets it exactly.
  if (::fchmod(fd.get(), mode) != 0) return fail(SysError("chmod", tmp, errno));
  if (auto st = fill(fd.get()); !st) return fail(Wrap(st.error(), tmp));
  // Synced before the rename, so that after a crash the name does not lead to data that never
  // reached the disk.
  if (::fsync(fd.get()) != 0) return fail(SysError("sync", tmp, errno));
  // Released first, so the destructor does not close the same number again, while the result of
  // close is still checked.
  if (::close(fd.Release()) != 0) return fail(SysError("close", tmp, errno));
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) return fail(SysError("rename", name, errno));
  return Ok();
}

Status ReplacePath(const std::string& path, mode_t mode, const std::function<Status(int)>& fill) {
  auto [parent, name] = SplitPath(path);
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Fail(SysError("open", parent, errno));
  PX_TRY(ReplaceAt(dir.get(), name, mode, fill));
  ::fsync(dir.get());  // the rename itself reaches the disk; a folder that cannot be synced is no error
  return Ok();
}

}  // namespace

Status WriteFileAtomicAt(int dir, const std::string& name, std::string_view data, mode_t mode) {
  return ReplaceAt(dir, name, mode, [&](int fd) { return WriteAll(fd, data); });
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return ReplacePath(path, mode, [&](int fd) { return WriteAll(fd, data); });
}

Status CopyFd(int from, int to) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("read: {}", std::strerror(errno));
    }
    if (n == 0) return Ok();
    PX_TRY(WriteAll(to, std::string_view(buf, static_cast<std::size_t>(n))));
  }
}

Status CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Fail(SysError("open", from, errno));
  struct stat st{};
  if (::fstat(in.get(), &st) != 0) return Fail(SysError("stat", from, errno));
  // Tested on the open descriptor, so the file checked is the file copied, and before ReplacePath
  // creates anything.
  if (!S_ISREG(st.st_mode)) return Failf("copy {}: not a regular file", from);
  return ReplacePath(to, mode, [&](int fd) -> Status {
    if (auto st = CopyFd(in.get(), fd); !st) return Fail(Wrap(st.error(), from));
    return Ok();
  });
}

}  // namespace pellix::fileio
