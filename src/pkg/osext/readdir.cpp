#include "pkg/osext/readdir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "pellix/fileio/beneath.h"

namespace tavix::osext {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

pellix::Error SysError(std::string_view op, const std::string& what, int err) {
  if (err == ENOENT) return pellix::Error(pellix::kNotFound, fmt::format("{} {}: {}", op, what, std::strerror(err)));
  if (err == EACCES || err == EPERM) {
    return pellix::Error(pellix::fileio::kAccessDenied, fmt::format("{} {}: {}", op, what, std::strerror(err)));
  }
  return pellix::Errorf("{} {}: {}", op, what, std::strerror(err));
}

// Takes ownership of fd.
pellix::Status List(const pellix::Context& ctx, int fd, const std::string& what, const DirVisitor& visit) {
  DirPtr dir(::fdopendir(fd));
  if (!dir) {
    const int err = errno;
    ::close(fd);
    return pellix::Fail(SysError("read directory", what, err));
  }
  std::vector<DirEntry> batch;
  batch.reserve(kReadDirBatch);
  for (;;) {
    if (ctx.Done()) return pellix::Fail(ctx.Err());
    batch.clear();
    int err = 0;
    while (batch.size() < kReadDirBatch) {
      errno = 0;
      const dirent* e = ::readdir(dir.get());
      if (e == nullptr) {
        err = errno;
        break;
      }
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      DirEntry entry{.name = e->d_name, .type = e->d_type, .ino = e->d_ino};
      if (entry.type == DT_UNKNOWN) {  // the file system does not say: ask, without following a link
        struct stat st{};
        if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          entry.type = static_cast<unsigned char>(IFTODT(st.st_mode));
        }
      }
      batch.push_back(std::move(entry));
    }
    for (const auto& entry : batch) {
      if (!visit(entry)) return pellix::Ok();
    }
    if (err != 0) return pellix::Fail(SysError("read directory", what, err));
    if (batch.size() < kReadDirBatch) return pellix::Ok();
  }
}

}  // namespace

bool DirEntry::IsDir() const { return type == DT_DIR; }

pellix::Status ReadDir(const pellix::Context& ctx, const std::string& path, const DirVisitor& visit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return pellix::Fail(SysError("open directory", path, errno));
  return List(ctx, fd, path, visit);
}

pellix::Status ReadDirAt(const pellix::Context& ctx, int dirfd, const DirVisitor& visit) {
  // A fresh open of "." gives a descriptor with its own read position.
  const int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return pellix::Fail(SysError("open directory", "descriptor", errno));
  return List(ctx, fd, "descriptor", visit);
}

}  // namespace tavix::osext
