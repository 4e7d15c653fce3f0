// Loaded into the SMB server's process (LD_PRELOAD in its environment only): rename,
// renameat and renameat2 refuse, with EPERM, to move a folder that holds a sealed file
// (see guard.h); every other rename goes to the C library's own function unchanged.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "sim/wormguard/guard.h"

namespace {

using RenameFn = int (*)(const char*, const char*);
using RenameatFn = int (*)(int, const char*, int, const char*);
using Renameat2Fn = int (*)(int, const char*, int, const char*, unsigned);

// The C library's own function, looked up once (a second lookup by a racing thread finds
// the same).
template <typename Fn>
Fn Next(Fn& cached, const char* name) {
  Fn fn = __atomic_load_n(&cached, __ATOMIC_ACQUIRE);
  if (fn == nullptr) {
    fn = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
    __atomic_store_n(&cached, fn, __ATOMIC_RELEASE);
  }
  return fn;
}

RenameFn next_rename = nullptr;
RenameatFn next_renameat = nullptr;
Renameat2Fn next_renameat2 = nullptr;

#ifndef RENAME_EXCHANGE
constexpr unsigned RENAME_EXCHANGE = 1U << 1;
#endif

// Whether the rename moves a folder holding a sealed file: its source, and with an
// exchange its target too, which moves the other way.
bool Refused(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned flags) {
  if (tavsim::wormguard::FolderHoldsSealedFile(olddirfd, oldpath)) return true;
  return (flags & RENAME_EXCHANGE) != 0 && tavsim::wormguard::FolderHoldsSealedFile(newdirfd, newpath);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int rename(const char* oldpath, const char* newpath) noexcept {
  const RenameFn next = Next(next_rename, "rename");
  if (Refused(AT_FDCWD, oldpath, AT_FDCWD, newpath, 0)) {
    errno = EPERM;
    return -1;
  }
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return next(oldpath, newpath);
}

__attribute__((visibility("default"))) int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) noexcept {
  const RenameatFn next = Next(next_renameat, "renameat");
  if (Refused(olddirfd, oldpath, newdirfd, newpath, 0)) {
    errno = EPERM;
    return -1;
  }
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return next(olddirfd, oldpath, newdirfd, newpath);
}

__attribute__((visibility("default"))) int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                                                     unsigned flags) noexcept {
  const Renameat2Fn next = Next(next_renameat2, "renameat2");
  if (Refused(olddirfd, oldpath, newdirfd, newpath, flags)) {
    errno = EPERM;
    return -1;
  }
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return next(olddirfd, oldpath, newdirfd, newpath, flags);
}

}  // extern "C"
