/*
 * Turns user ids into names and names into ids through the C library's reentrant calls, and finds
 * a file's owner from its status. LookUp runs either call and tells an unknown user from a failed
 * look-up. CachedUserNames puts a map in front of a look-up and empties it when the status of the
 * passwd file differs from the one kept with it; one mutex guards that shared state and is not
 * held during the look-up itself.
 */
#include "pkg/osext/owner.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace tavix::osext {
namespace {

// Runs getpwuid_r / getpwnam_r with a buffer that grows until the record fits.
template <typename Lookup>
pellix::Result<passwd> LookUp(std::vector<char>& buf, std::string_view what, Lookup lookup) {
  // sysconf gives -1 when it has no size to suggest, and 1024 is the start then. The size doubles
  // on ERANGE until it reaches 1 MiB, where ERANGE becomes a failure like the others.
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  buf.resize(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  for (;;) {
    // The strings in pw point into buf, which the caller owns and must keep alive while it uses
    // them.
    passwd pw{};
    passwd* found = nullptr;
    const int err = lookup(&pw, buf.data(), buf.size(), &found);
    if (err == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err != 0) return pellix::Fail(pellix::Errorf("user {}: {}", what, std::strerror(err)));
    // No error and no record is how these calls report an unknown user.
    if (found == nullptr) return pellix::Fail(pellix::Error(pellix::kNotFound, fmt::format("user {}: unknown", what)));
    return pw;
  }
}

}  // namespace

pellix::Result<std::string> UserNameOfUID(uid_t uid) {
  std::vector<char> buf;
  PX_ASSIGN_OR_RETURN(auto pw, LookUp(buf, std::to_string(uid), [uid](passwd* pw, char* b, std::size_t n, passwd** out) {
                        return ::getpwuid_r(uid, pw, b, n, out);
                      }));
  return std::string(pw.pw_name);
}

pellix::Result<std::string> CachedUserNames::Of(uid_t uid) {
  // Taken before the status is read, so the lag is counted from the earlier moment.
  const Clock::time_point at = recheck_.count() > 0 ? (now_ ? now_() : Clock::now()) : Clock::time_point{};
  if (recheck_.count() > 0) {
    std::lock_guard lock(mu_);
    if (checked_ && at - *checked_ < recheck_) {
      if (auto it = names_.find(uid); it != names_.end()) return it->second;
    }
  }
  struct stat st{};
  if (::stat(passwd_.c_str(), &st) != 0) return lookup_(uid);
  const Stamp now{.dev = st.st_dev,
                  .ino = st.st_ino,
                  .size = st.st_size,
                  .mtime = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
                  .ctime = st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
  {
    std::lock_guard lock(mu_);
    if (now != stamp_) {
      names_.clear();
      stamp_ = now;
    }
    if (recheck_.count() > 0) checked_ = at;
    if (auto it = names_.find(uid); it != names_.end()) return it->second;
  }
  // The status was read before this look-up: if the file changes in between, the newer answer is
  // kept under the old stamp and goes once a status read shows the change. The lock is free here,
  // so a slow look-up does not block other callers.
  auto name = lookup_(uid);
  std::lock_guard lock(mu_);
  // A bounded set: the accounts of one console; past that, nothing more is kept. A
  // failure other than "no such user" is asked again.
  const bool answer = name || pellix::Is(name.error(), pellix::kNotFound);
  // If another thread has since seen a changed file, stamp_ differs and this answer, perhaps from
  // the older file, is returned but not kept.
  if (answer && stamp_ == now && names_.size() < 65536) names_.emplace(uid, name);
  return name;
}

pellix::Result<std::string> GetOwner(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    // Saved first, since the formatting below may change errno.
    const int e = errno;
    const std::string text = fmt::format("get owner, stat: {}: {}", path, std::strerror(e));
    return pellix::Fail(e == ENOENT ? pellix::Error(pellix::kNotFound, text) : pellix::Error(text));
  }
  auto name = UserNameOfUID(st.st_uid);
  if (!name) return pellix::Fail(pellix::Wrap(std::move(name).error(), "get owner, lookup"));
  return name;
}

pellix::Result<std::string> GetOwnerFd(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return pellix::Fail(pellix::Errorf("get owner, stat: {}", std::strerror(errno)));
  auto name = UserNameOfUID(st.st_uid);
  if (!name) return pellix::Fail(pellix::Wrap(std::move(name).error(), "get owner, lookup"));
  return name;
}

pellix::Result<std::string> GetUserID(const std::string& name) {
  std::vector<char> buf;
  PX_ASSIGN_OR_RETURN(auto pw, LookUp(buf, name, [&name](passwd* pw, char* b, std::size_t n, passwd** out) {
                        return ::getpwnam_r(name.c_str(), pw, b, n, out);
                      }));
  return std::to_string(pw.pw_uid);
}

std::int64_t GetUserIDInt(const std::string& name) {
  auto id = GetUserID(name);
  // No id can be mistaken for this, as uid_t is unsigned and its largest value stays positive in
  // 64 bits.
  if (!id) return -1;
  return std::stoll(*id);
}

}  // namespace tavix::osext
