// Owners of files as names of the system's user database, and user ids by name.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "pellix/error.h"

namespace tavix::osext {

// The user name of a numeric user id; pellix::kNotFound when the database has none.
[[nodiscard]] pellix::Result<std::string> UserNameOfUID(uid_t uid);
// UserNameOfUID's answers (a name, or none such) kept while the user database's file is
// unchanged (its device, inode, size and change time): a look-up then costs one status
// call instead of a read of the file. Without that file every call looks up. With a
// `recheck` time the file's status is read at most that often, and a kept answer may lag
// a change of the file by that long.
class CachedUserNames {
 public:
  using Clock = std::chrono::steady_clock;
  explicit CachedUserNames(std::string passwd = "/etc/passwd",
                           std::function<pellix::Result<std::string>(uid_t)> lookup = UserNameOfUID,
                           std::chrono::milliseconds recheck = {}, std::function<Clock::time_point()> now = {})
      : passwd_(std::move(passwd)), lookup_(std::move(lookup)), recheck_(recheck), now_(std::move(now)) {}
  [[nodiscard]] pellix::Result<std::string> Of(uid_t uid);

 private:
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime = 0, ctime = 0;
    bool operator==(const Stamp&) const = default;
  };
  const std::string passwd_;
  const std::function<pellix::Result<std::string>(uid_t)> lookup_;
  const std::chrono::milliseconds recheck_;
  const std::function<Clock::time_point()> now_;
  std::mutex mu_;
  Stamp stamp_;  // what the kept answers were read under; guarded by mu_
  std::optional<Clock::time_point> checked_;  // when the file's status was last read as stamp_; guarded by mu_
  std::unordered_map<uid_t, pellix::Result<std::string>> names_;  // guarded by mu_
};

// The user name of the path's owner (a link itself is not followed).
[[nodiscard]] pellix::Result<std::string> GetOwner(const std::string& path);
// The owner of an open file.
[[nodiscard]] pellix::Result<std::string> GetOwnerFd(int fd);
// The numeric id of a user name, as decimal text; pellix::kNotFound for an unknown name.
[[nodiscard]] pellix::Result<std::string> GetUserID(const std::string& name);
// The same as a number; -1 on any failure.
[[nodiscard]] std::int64_t GetUserIDInt(const std::string& name);

}  // namespace tavix::osext
