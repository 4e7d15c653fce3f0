#include "pkg/osext/readdir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "pellix/fileio/beneath.h"

namespace tavix::osext {
namespace {

pellix::Error SysError(std::string_view op, const std::string& what, int err) {
  if (err == ENOENT) return pellix::Error(pellix::kNotFound, fmt::format("{} {}: {}", op, what, std::strerror(err)));
  if (err == EACCES || err == EPERM) {
    return pellix::Error(pellix::fileio::kAccessDenied, fmt::format("{} {}: {}", op, what, std::strerror(err)));
  }
  return pellix::Errorf("{} {}: {}", op, what, std::strerror(err));
}

// A record as getdents64 writes it.
struct KernelDirent {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// Lists the directory read through fd, from its current position, in batches; the
// descriptor stays the caller's. Records come from the kernel straight into a buffer
// on this call's stack: no directory stream is made and freed per listing.
pellix::Status List(const pellix::Context& ctx, int fd, const std::string& what, const DirVisitor& visit) {
  alignas(KernelDirent) char buf[32 * 1024];
  std::vector<DirEntry> batch;
  long got = 0, at = 0;
  bool end = false;
  for (;;) {
    if (ctx.Done()) return pellix::Fail(ctx.Err());
    batch.clear();
    int err = 0;
    while (batch.size() < kReadDirBatch) {
      if (at >= got) {
        if (end) break;
        got = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
        at = 0;
        if (got <= 0) {
          if (got < 0) err = errno;
          got = 0;
          end = true;
          break;
        }
      }
      const auto* e = reinterpret_cast<const KernelDirent*>(buf + at);
      at += e->d_reclen;
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      DirEntry entry{.name = e->d_name, .type = e->d_type, .ino = e->d_ino};
      if (entry.type == DT_UNKNOWN) {  // the file system does not say: ask, without following a link
        struct stat st{};
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          entry.type = static_cast<unsigned char>(IFTODT(st.st_mode));
        }
      }
      batch.push_back(std::move(entry));
    }
    for (const auto& entry : batch) {
      if (!visit(entry)) return pellix::Ok();
    }
    if (err != 0) return pellix::Fail(SysError("read directory", what, err));
    if (end) return pellix::Ok();
  }
}

// The same, closing fd on every way out.
pellix::Status ListOwned(const pellix::Context& ctx, int fd, const std::string& what, const DirVisitor& visit) {
  auto st = List(ctx, fd, what, visit);
  ::close(fd);
  return st;
}

}  // namespace

bool DirEntry::IsDir() const { return type == DT_DIR; }

pellix::Status ReadDir(const pellix::Context& ctx, const std::string& path, const DirVisitor& visit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return pellix::Fail(SysError("open directory", path, errno));
  return ListOwned(ctx, fd, path, visit);
}

pellix::Status ReadDirAt(const pellix::Context& ctx, int dirfd, const DirVisitor& visit) {
  // A fresh open of "." gives a descriptor with its own read position.
  const int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return pellix::Fail(SysError("open directory", "descriptor", errno));
  return ListOwned(ctx, fd, "descriptor", visit);
}

}  // namespace tavix::osext
